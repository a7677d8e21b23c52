// The helper pool's argument vector and the lines it refuses to send.
#include "lookup/helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cache_cf.h"

namespace {

/* A command line built from stack nodes, so no pool is needed. */
struct Cmdline {
    std::vector<std::string> words;
    std::vector<wordlist> nodes;
    explicit Cmdline(std::vector<std::string> w) : words(std::move(w)), nodes(words.size())
    {
        for (size_t i = 0; i < words.size(); i++) {
            nodes[i].key = words[i].data();
            nodes[i].next = i + 1 < words.size() ? &nodes[i + 1] : nullptr;
        }
    }
    wordlist *head() { return nodes.empty() ? nullptr : &nodes[0]; }
};

TEST(HelperArgv, FirstArgumentIsTheBaseNameInParentheses)
{
    const struct {
        std::vector<std::string> cmdline;
        std::vector<std::string> argv; // empty: refused
    } cases[] = {
        {{"/usr/lib/brelk/tarnwick", "-D", "-n", "10.0.0.1"}, {"(tarnwick)", "-D", "-n", "10.0.0.1"}},
        {{"tarnwick"}, {"(tarnwick)"}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        Cmdline cl(c.cmdline);
        helper hlp = {};
        hlp.cmdline = cl.head();
        const char *argv[HELPER_MAX_ARGS + 1];
        char procname[64];
        int n = helperBuildArgv(&hlp, argv, procname, sizeof(procname));
        if (c.argv.empty()) {
            EXPECT_EQ(-1, n);
            continue;
        }
        ASSERT_EQ((int)c.argv.size(), n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(c.argv[i], argv[i]);
        EXPECT_EQ(nullptr, argv[n]);
    }
}

TEST(HelperArgv, AtMost62ArgumentsAreAccepted)
{
    for (int extra : {61, 62, 63}) {
        std::vector<std::string> words = {"/bin/prog"};
        for (int i = 0; i < extra; i++)
            words.push_back("a" + std::to_string(i));
        Cmdline cl(words);
        helper hlp = {};
        hlp.cmdline = cl.head();
        const char *argv[HELPER_MAX_ARGS + 1];
        char procname[64];
        int n = helperBuildArgv(&hlp, argv, procname, sizeof(procname));
        if (extra <= HELPER_MAX_ARGS - 2)
            EXPECT_EQ(extra + 1, n) << extra << " arguments";
        else
            EXPECT_EQ(-1, n) << extra << " arguments";
    }
}

int answered = 0;
const char *lastReply = "unset";

void recordReply(void *, char *reply)
{
    answered++;
    lastReply = reply;
}

TEST(HelperSubmit, WithoutPoolTheCallerHearsAtOnce)
{
    answered = 0;
    helperSubmit(nullptr, "www.example.test\n", recordReply, nullptr);
    EXPECT_EQ(1, answered);
    EXPECT_EQ(nullptr, lastReply);
}

TEST(HelperSubmit, LinesThatCouldCarryASecondRequestAreRefused)
{
    helper hlp = {};
    hlp.id_name = "test";
    for (const char *line : {"a\nb\n", "a\r\n", "no newline", "", "\n\n"}) {
        answered = 0;
        lastReply = "unset";
        helperSubmit(&hlp, line, recordReply, nullptr);
        EXPECT_EQ(1, answered) << "line '" << line << "'";
        EXPECT_EQ(nullptr, lastReply);
        EXPECT_EQ(0, hlp.stats.queue_size) << "nothing queued";
    }
}

} // namespace
