/*
 * FTP listing pages: the page head (title, the server's latest message,
 * links to every level of the path), one HTML line per listing line (Unix
 * long lines, DOS lines, EPLF lines and the bare names of NLST, with icons
 * and view and download links from the MIME table, the name cut to the
 * column width and followed by a dotted leader, date and size), and the
 * foot. Every text from the server or the URL is HTML-escaped on the page.
 * The data transfer calls ftpListingStart, ftpParseListing and
 * ftpListingFinish.
 */
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "lib/rfc1123.h"
#include "lib/rfc1738.h"
#include "origins/ftp_private.h"
#include "pages/errorpage.h"
#include "pages/mime.h"
#include "runtime/debug.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"
#include "store/store.h"

static const char *const ftpMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* text HTML-escaped, as a copy (html_quote's buffer is reused). */
static std::string ftpHtml(const std::string &text)
{
    return html_quote(text.c_str());
}

static void ftpAppend(StoreEntry *e, const std::string &text)
{
    storeAppend(e, text.data(), (int64_t)text.size());
}

int ftpListWidth(void)
{
    int w = Config.ftp_list_width;
    if (w < FTP_LIST_WIDTH_MIN)
        return FTP_LIST_WIDTH_MIN;
    if (w > FTP_LIST_WIDTH_MAX)
        return FTP_LIST_WIDTH_MAX;
    return w;
}

/* ---- parsing one line ---- */

static int ftpIsMonth(const std::string &token)
{
    for (const char *m : ftpMonthNames)
        if (strcasecmp(token.c_str(), m) == 0)
            return 1;
    return 0;
}

static int ftpStartsWithDigit(const std::string &token)
{
    return !token.empty() && isdigit((unsigned char)token[0]);
}

/* A decimal size; 0 when the text holds none or it is out of range. */
static int64_t ftpListSize(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < 0)
        return 0;
    return (int64_t)v;
}

/* text padded with blanks to width, on the left (right-aligned) or right. */
static std::string ftpPad(const std::string &text, size_t width, int left)
{
    if (text.size() >= width)
        return text;
    std::string pad(width - text.size(), ' ');
    return left ? pad + text : text + pad;
}

/* One or more characters of set at *p; advances *p. */
static int ftpSpan(const char **p, const char *set)
{
    size_t n = strspn(*p, set);
    *p += n;
    return n > 0;
}

/* "dd-dd-dd" (any counts of digits), as a DOS listing dates its lines. */
static int ftpIsDosDate(const std::string &token)
{
    const char *p = token.c_str();
    return ftpSpan(&p, "0123456789") && *p++ == '-' && ftpSpan(&p, "0123456789") &&
           *p++ == '-' && ftpSpan(&p, "0123456789");
}

/* "hh:mmAM" or "hh:mmPM", any case. */
static int ftpIsDosTime(const std::string &token)
{
    const char *p = token.c_str();
    return ftpSpan(&p, "0123456789") && *p++ == ':' && ftpSpan(&p, "0123456789") &&
           ftpSpan(&p, "AaPp") && ftpSpan(&p, "Mm");
}

static void ftpPartsSetName(FtpListParts *p, std::string name)
{
    if (name.empty())
        return;
    p->name = xstrdup(name.c_str());
}

/* A Unix long line: mode, links, owner, group, size, date, name. */
static void ftpParseUnix(FtpListParts *p, const char *line, const std::vector<std::string> &tokens,
                         int skip_whitespace)
{
    const size_t n = tokens.size();
    for (size_t i = 3; i + 2 < n; i++) {
        if (!ftpIsMonth(tokens[i]) || !ftpStartsWithDigit(tokens[i - 1]) ||
            !ftpStartsWithDigit(tokens[i + 1]))
            continue;
        if (!ftpStartsWithDigit(tokens[i + 2]) && tokens[i + 2][0] != ':')
            continue;
        p->type = tokens[0][0];
        p->size = ftpListSize(tokens[i - 1].c_str());
        std::string date = tokens[i] + " " + ftpPad(tokens[i + 1], 2, 1) + " " +
                           ftpPad(tokens[i + 2], 5, 1);
        const char *at = strstr(line, date.c_str());
        if (at == nullptr) {
            date = tokens[i] + " " + ftpPad(tokens[i + 1], 2, 1) + " " +
                   ftpPad(tokens[i + 2], 5, 0);
            at = strstr(line, date.c_str());
        }
        if (at) {
            p->date = xstrdup(date.c_str());
            /* The left-aligned form ends in padding that may already be
             * the blank before the name ("Jan 01 2020 name"): past the
             * date's padding, one more blank is the separator, and the
             * name's own first character is never taken for it. */
            const char *name = at + date.size();
            if (skip_whitespace)
                name += strspn(name, " \t\r\n");
            else if (*name == ' ' || *name == '\t')
                name++;
            std::string nm = name;
            size_t arrow = nm.find(" -> ");
            if (arrow != std::string::npos) {
                p->link = xstrdup(nm.c_str() + arrow + 4);
                nm.resize(arrow);
            }
            ftpPartsSetName(p, nm);
        }
        return;
    }
}

/* A DOS or Windows NT line: date, time, "<DIR>" or the size, name. */
static void ftpParseDos(FtpListParts *p, const char *line, const std::vector<std::string> &tokens)
{
    if (!ftpIsDosDate(tokens[0]) || !ftpIsDosTime(tokens[1]))
        return;
    const std::string &t2 = tokens[2];
    if (strcasecmp(t2.c_str(), "<dir>") == 0) {
        p->type = 'd';
        const char *at = strstr(line, t2.c_str());
        const char *name = at + t2.size();
        name += strspn(name, " \t\r\n");
        ftpPartsSetName(p, name);
    } else {
        p->type = '-';
        p->size = ftpListSize(t2.c_str());
        /* Names may hold single blanks: the name runs from after the size
         * to the end of the line. */
        std::string probe = " " + t2 + " " + tokens[3];
        const char *at = strstr(line, probe.c_str());
        ftpPartsSetName(p, at ? at + 1 + t2.size() + 1 : tokens[3]);
    }
    if (p->name)
        p->date = xstrdup((tokens[0] + " " + tokens[1]).c_str());
}

/* An EPLF line: "+", facts separated by ",", the name after a tab. */
static void ftpParseEplf(FtpListParts *p, const char *line)
{
    p->type = '-';
    std::string_view facts = line + 1;
    while (!facts.empty()) {
        size_t comma = facts.find(',');
        std::string fact(facts.substr(0, comma));
        if (!fact.empty()) {
            switch (fact[0]) {
            case '\t':
                ftpPartsSetName(p, fact.substr(1));
                break;
            case 's':
                p->size = ftpListSize(fact.c_str() + 1);
                break;
            case 'm': {
                char *end = nullptr;
                errno = 0;
                long long v = strtoll(fact.c_str() + 1, &end, 10);
                char when[64];
                time_t t = (time_t)v;
                if (end != fact.c_str() + 1 && errno != ERANGE && ctime_r(&t, when)) {
                    when[strcspn(when, "\n")] = '\0';
                    xfree(p->date);
                    p->date = xstrdup(when);
                }
                break;
            }
            case '/':
                p->type = 'd';
                break;
            case 'r':
                p->type = '-';
                break;
            default:
                break; /* "i" and the rest say nothing shown here */
            }
            if (fact[0] == '\t')
                return;
        }
        if (comma == std::string_view::npos)
            break;
        facts.remove_prefix(comma + 1);
    }
}

FtpListParts *ftpListParseParts(const char *line, int tried_nlst, int skip_whitespace)
{
    if (line == nullptr || *line == '\0')
        return nullptr;
    FtpListParts *p = (FtpListParts *)xcalloc(1, sizeof(FtpListParts));
    if (tried_nlst) {
        p->type = 0;
        p->name = xstrdup(line);
        return p;
    }
    std::vector<std::string> tokens;
    std::string_view rest = line;
    while (tokens.size() < FTP_LIST_TOKENS_MAX) {
        size_t b = rest.find_first_not_of(" \t\r\n");
        if (b == std::string_view::npos)
            break;
        rest.remove_prefix(b);
        size_t e = rest.find_first_of(" \t\r\n");
        tokens.emplace_back(rest.substr(0, e));
        if (e == std::string_view::npos)
            break;
        rest.remove_prefix(e);
    }
    ftpParseUnix(p, line, tokens, skip_whitespace);
    if (p->name == nullptr && tokens.size() > 3) {
        xfree(p->date);
        p->date = nullptr;
        p->size = 0;
        ftpParseDos(p, line, tokens);
    }
    if (p->name == nullptr && line[0] == '+') {
        xfree(p->date);
        p->date = nullptr;
        p->size = 0;
        ftpParseEplf(p, line);
    }
    if (p->name == nullptr) {
        ftpListPartsFree(p);
        return nullptr;
    }
    return p;
}

void ftpListPartsFree(FtpListParts *parts)
{
    if (parts == nullptr)
        return;
    xfree(parts->date);
    xfree(parts->name);
    xfree(parts->showname);
    xfree(parts->link);
    xfree(parts);
}

/* ---- one HTML line ---- */

/* The icon URL of a name, escaped for an attribute; names the table does
 * not know get the unknown icon. */
static std::string ftpIconUrl(const char *name)
{
    const char *url = mimeGetIconURL(name);
    if (url == nullptr)
        url = mimeGetIconURL("internal-unknown");
    return ftpHtml(url ? url : "");
}

static std::string ftpIcon(const char *name, const char *alt)
{
    return "<IMG BORDER=0 SRC=\"" + ftpIconUrl(name) + "\" ALT=\"" + ftpPad(alt, 6, 0) + "\">";
}

static std::string ftpLink(const std::string &href, const std::string &text)
{
    return "<A HREF=\"" + href + "\">" + text + "</A>";
}

/* The line of the parent directory, chosen by where the listing is. */
static std::string ftpDirUpLine(const FtpStateData *ftpState)
{
    const char *link = "../";
    const char *text = "Parent Directory";
    std::string extra;
    if (ftpState->flags.root_dir && ftpState->flags.no_dotdot) {
        text = "Home Directory";
    } else if (ftpState->flags.root_dir) {
        link = "%2e%2e/";
        extra = "(" + ftpLink("%2f/", "Root Directory") + ")";
    } else if (ftpState->flags.no_dotdot) {
        link = "%2e%2e/";
        extra = "(" + ftpLink("../", "Back") + ")";
    }
    const std::string icon = ftpIcon("internal-dirup", "[DIRUP]");
    return ftpLink(link, icon) + " " + ftpLink(link, text) + " " + extra + "\n";
}

const char *ftpHtmlifyListEntry(const char *line, FtpStateData *ftpState)
{
    static std::string html;
    html.clear();
    if (strlen(line) > FTP_LIST_RAW_MAX) {
        html = ftpHtml(line) + "\n";
        return html.c_str();
    }
    if (strcmp(line, "<internal-dirup>") == 0) {
        html = ftpDirUpLine(ftpState);
        return html.c_str();
    }
    FtpListParts *parts =
        ftpListParseParts(line, ftpState->flags.tried_nlst, ftpState->flags.skip_whitespace);
    if (parts == nullptr) {
        html = ftpHtml(line) + "\n";
        if (line[strspn(line, " \t\r\n")] != '\0')
            ftpState->flags.listformat_unknown = 1;
        return html.c_str();
    }
    if (strcmp(parts->name, ".") == 0 || strcmp(parts->name, "..") == 0) {
        ftpListPartsFree(parts);
        return html.c_str();
    }
    const size_t width = (size_t)ftpListWidth();
    /* rounded up; the size may be as large as int64_t holds */
    const int64_t kb = parts->size / 1024 + (parts->size % 1024 != 0);
    std::string showname = parts->name;
    if (showname.size() > width - 1) {
        showname.resize(width);
        showname[width - 1] = '>';
    }
    parts->showname = xstrdup(showname.c_str());
    std::string href = rfc1738Escape(parts->name);
    const std::string text = ftpHtml(showname);
    std::string icon, size_part, dir_part, view_part, download_part, link_part;
    switch (parts->type) {
    case 'd':
        icon = ftpIcon("internal-dir", "[DIR]");
        href += "/";
        break;
    case 'l':
        icon = ftpIcon("internal-link", "[LINK]");
        if (parts->link)
            link_part = " -> " + ftpLink(rfc1738Escape(parts->link), ftpHtml(parts->link));
        break;
    case 0:
        icon = ftpIcon(parts->name, "[UNKNOWN]");
        dir_part = " <A HREF=\"" + href + "/;type=d\"><IMG BORDER=0 SRC=\"" +
                   ftpIconUrl("internal-dir") + "\" ALT=\"[DIR]\"></A>";
        break;
    default: {
        icon = ftpIcon(parts->name, "[FILE]");
        char buf[32];
        snprintf(buf, sizeof(buf), " %6" PRId64 "k", kb);
        size_part = buf;
        break;
    }
    }
    if (parts->type != 'd') {
        if (mimeGetViewOption(parts->name))
            view_part = " <A HREF=\"" + href + ";type=a\"><IMG BORDER=0 SRC=\"" +
                        ftpIconUrl("internal-view") + "\" ALT=\"[VIEW]\"></A>";
        if (mimeGetDownloadOption(parts->name))
            download_part = " <A HREF=\"" + href + ";type=i\"><IMG BORDER=0 SRC=\"" +
                            ftpIconUrl("internal-download") + "\" ALT=\"[DOWNLOAD]\"></A>";
    }
    std::string dots;
    for (size_t col = showname.size(); col < width; col++)
        dots += (col % 2) ? '.' : ' ';
    html = ftpLink(href, icon) + " " + ftpLink(href, text) + dots + " ";
    if (parts->type)
        html += ftpHtml(parts->date ? parts->date : "") + ftpPad(size_part, 8, 1);
    html += dir_part + view_part + download_part + link_part + "\n";
    ftpListPartsFree(parts);
    return html.c_str();
}

/* ---- the page ---- */

/* One link per level of the title URL: ftp://host/, then each directory. */
static std::string ftpTitleLinks(const std::string &title)
{
    const size_t scheme = strlen("ftp://");
    std::string out;
    size_t pos = scheme;
    while (pos < title.size()) {
        size_t slash = title.find('/', pos);
        size_t end = slash == std::string::npos ? title.size() : slash + 1;
        size_t from = pos == scheme ? 0 : pos;
        size_t to = slash == std::string::npos ? title.size() : slash;
        out += ftpLink(ftpHtml(title.substr(0, end)), ftpHtml(title.substr(from, to - from)));
        if (slash != std::string::npos)
            out += "/";
        pos = end;
    }
    return out;
}

void ftpListingStart(FtpStateData *ftpState)
{
    StoreEntry *e = ftpState->entry;
    const std::string title = ftpState->title_url ? ftpState->title_url : "";
    storeBuffer(e);
    std::string page = "<!-- HTML listing generated by Brelk ";
    page += versionString;
    page += " -->\n<!-- ";
    page += rfc1123Format(currentSeconds);
    page += " -->\n";
    page += "<HTML><HEAD><TITLE>\n";
    page += "FTP Directory: " + ftpHtml(title) + "\n";
    page += "</TITLE>\n";
    if (ftpState->flags.use_base)
        page += "<BASE HREF=\"" + ftpHtml(title) + "\">\n";
    page += "</HEAD><BODY>\n";
    if (ftpState->cwd_message) {
        page += "<PRE>\n";
        for (const wordlist *w = ftpState->cwd_message; w; w = w->next)
            page += ftpHtml(w->key) + "\n";
        page += "</PRE>\n";
        page += "<HR>\n";
        wordlistDestroy(&ftpState->cwd_message);
    }
    page += "<H2>\n";
    page += "FTP Directory: " + ftpTitleLinks(title) + "</H2>\n";
    page += "<PRE>\n";
    page += ftpHtmlifyListEntry("<internal-dirup>", ftpState);
    ftpAppend(e, page);
    storeBufferFlush(e);
    ftpState->flags.html_header_sent = 1;
}

void ftpParseListing(FtpStateData *ftpState, int at_end)
{
    StoreEntry *e = ftpState->entry;
    const size_t len = ftpState->data.offset;
    if (len == 0)
        return;
    std::string_view text(ftpState->data.buf, len);
    size_t usable;
    size_t last = text.find_last_of("\r\n");
    if (at_end || len == ftpState->data.size) {
        /* What is left at the end, or a buffer full of one line, is shown
         * rather than dropped. */
        usable = len;
    } else if (last == std::string_view::npos || last == 0) {
        debug(9, 3)("ftpParseListing: didn't find end for %s\n",
                    urlCanonicalCleanForm(ftpState->request));
        return;
    } else {
        usable = last + 1;
    }
    storeBuffer(e);
    std::string_view lines = text.substr(0, usable);
    size_t s = lines.find_first_not_of("\r\n");
    while (s != std::string_view::npos) {
        size_t eol = lines.find_first_of("\r\n", s);
        std::string line(lines.substr(s, eol == std::string_view::npos ? std::string_view::npos
                                                                        : eol - s));
        if (line.size() > FTP_LIST_LINE_MAX)
            line.resize(FTP_LIST_LINE_MAX);
        if (strncmp(line.c_str(), "total", 5) != 0) {
            const char *html = ftpHtmlifyListEntry(line.c_str(), ftpState);
            storeAppend(e, html, (int64_t)strlen(html));
        }
        if (eol == std::string_view::npos)
            break;
        s = lines.find_first_not_of("\r\n", eol);
    }
    storeBufferFlush(e);
    const size_t rest = len - usable;
    if (rest > 0)
        memmove(ftpState->data.buf, ftpState->data.buf + usable, rest);
    ftpState->data.offset = rest;
}

void ftpListingFinish(FtpStateData *ftpState)
{
    StoreEntry *e = ftpState->entry;
    storeBuffer(e);
    std::string page = "</PRE>\n";
    if (ftpState->flags.listformat_unknown && !ftpState->flags.tried_nlst)
        page += "<A HREF=\"./;type=d\">[As plain directory]</A>\n";
    else if (ftpState->typecode == 'D')
        page += "<A HREF=\"./\">[As extended directory]</A>\n";
    page += "<HR>\n";
    page += "<ADDRESS>\n";
    /* There is no product web site to link: the version text stands alone,
     * as in the error pages' signature. */
    page += "Generated ";
    page += rfc1123Format(currentSeconds);
    page += " by " + ftpHtml(getMyHostname() ? getMyHostname() : "") + " (" + fullProgramName +
            ")\n";
    page += "</ADDRESS></BODY></HTML>\n";
    ftpAppend(e, page);
    storeBufferFlush(e);
}
