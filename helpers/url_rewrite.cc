/*
 * url_rewrite: the sample redirector of brelk. Started as redirect_program
 * on the helper start-up convention, it reads a table of "prefix
 * replacement" lines from the file named by the environment variable
 * URL_REWRITE_TABLE (by default url_rewrite.table in the configuration
 * directory). For each request line "URL addr/fqdn ident method" it answers
 * the replacement followed by the rest of the URL after the first prefix
 * that begins the URL (table order), or an empty line when none does. A
 * replacement may begin with "301:" or "302:" to have the client redirected
 * instead. Blank lines and lines starting with "#" are skipped. The table is
 * read once, at start: the server starts new processes when it is
 * reconfigured.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "helpers/helper_link.h"

/* Longest request line read. */
static const size_t URL_REWRITE_LINE_MAX = 16384;
/* Longest URL answered; a longer rewritten URL is not answered (the server
 * takes no longer URL, and its reply buffer must hold the line). */
static const size_t URL_REWRITE_URL_MAX = 4095;

typedef std::vector<std::pair<std::string, std::string>> RewriteTable;

static std::vector<std::string> urlRewriteWords(const std::string &line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t\r", pos)) != std::string::npos) {
        size_t end = line.find_first_of(" \t\r", pos);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

/* Reads the table; false when it cannot be read. Lines without exactly two
 * words are reported on standard error and left out. */
static bool urlRewriteRead(const char *path, RewriteTable *table)
{
    return helperLinkReadFile("url_rewrite", path, [&](std::string &l, int lineno) {
        std::vector<std::string> w = urlRewriteWords(l);
        if (w.empty() || w[0][0] == '#')
            return;
        if (w.size() != 2) {
            fprintf(stderr, "url_rewrite: %s line %d: expected \"prefix replacement\", ignored\n", path, lineno);
            return;
        }
        table->emplace_back(w[0], w[1]);
    });
}

static std::string urlRewriteAnswer(const RewriteTable &table, const std::string &line, bool too_long)
{
    if (too_long)
        return "";
    std::string url = line.substr(0, line.find(' '));
    for (const auto &rule : table) {
        if (url.compare(0, rule.first.size(), rule.first) != 0)
            continue;
        std::string rewritten = rule.second + url.substr(rule.first.size());
        return rewritten.size() <= URL_REWRITE_URL_MAX ? rewritten : "";
    }
    return "";
}

int main(int argc, char **argv)
{
    HelperLink link;
    std::vector<std::string> args = helperLinkArgs(argc, argv, &link);
    if (!args.empty()) {
        fprintf(stderr, "usage: url_rewrite (the table is named by URL_REWRITE_TABLE)\n");
        return 1;
    }
    const char *path = getenv("URL_REWRITE_TABLE");
    if (path == nullptr || *path == '\0')
        path = BRELK_SYSCONFDIR "/url_rewrite.table";
    RewriteTable table;
    if (!urlRewriteRead(path, &table) || !helperLinkOpen("url_rewrite", &link))
        return 1;
    helperLinkServe(link, URL_REWRITE_LINE_MAX, [&](const std::string &line, bool too_long) {
        return urlRewriteAnswer(table, line, too_long);
    });
    return 0;
}
