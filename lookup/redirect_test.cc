// Redirectors: the request line with every field escaped, and requests
// through real pools (our url_rewrite with a table, and a scripted
// redirector that shows what it received): rewritten URLs, redirect answers,
// empty and blank-led replies, replies cut at their first blank, no program,
// and a requester that went away.
#include "lookup/redirect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/http_test_setup.h"
#include "lookup/lookup_test_setup.h"
#include "runtime/MemBuf.h"
#include "runtime/StatCounters.h"
#include "runtime/tools.h"

namespace {

struct in_addr addr(const char *dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

TEST(RedirectLine, EveryFieldStaysOneWord)
{
    httpTestInit();
    // NULL and "" as ident both come out as "-". An existing %41 in the URL passes through
    // unchanged while the raw tab after it becomes %09, so text that is already escaped is not
    // escaped twice.
    const struct {
        const char *url;
        const char *client;
        const char *fqdn;
        const char *ident;
        const char *method;
        const char *line;
    } cases[] = {
        {"http://a.example/x", "10.1.2.3", nullptr, nullptr, "GET", "http://a.example/x 10.1.2.3/- - GET\n"},
        {"http://a.example/x", "10.1.2.3", "host.example", "alice", "POST",
         "http://a.example/x 10.1.2.3/host.example alice POST\n"},
        {"http://a.example/x", "10.1.2.3", nullptr, "", "GET", "http://a.example/x 10.1.2.3/- - GET\n"},
        // an ident answer, a host name or a URL cannot add fields or lines
        {"http://a.example/x y", "10.1.2.3", "evil host", "bob http://other/ 1.1.1.1/- - GET\nx", "GET",
         "http://a.example/x%20y 10.1.2.3/evil%20host bob%20http://other/%201.1.1.1/-%20-%20GET%0Ax GET\n"},
        {"http://a.example/%41\t", "10.1.2.3", "h\r", "\x01", "GET",
         "http://a.example/%41%09 10.1.2.3/h%0D %01 GET\n"},
    };
    for (const auto &c : cases) {
        MemBuf mb;
        memBufDefInit(&mb);
        redirectFormatLine(&mb, c.url, addr(c.client), c.fqdn, c.ident, c.method);
        // Built from pointer and size, so a stray byte after the newline would fail the comparison
        // too.
        EXPECT_EQ(c.line, std::string(mb.buf, mb.size));
        memBufClean(&mb);
    }
}

// The URL itself selects the behaviour. Text after "reply=" is percent-decoded and sent back, so
// %20 travels as one word and returns as a real blank; "exit" ends the process without an answer;
// any other URL returns the received fields joined by "|".
const char kScript[] = LOOKUP_TEST_SCRIPT_HEAD R"PY(
for line in c.makefile("rb"):
    fields = line.rstrip(b"\n").split(b" ")
    url = fields[0]
    if b"reply=" in url:
        c.sendall(urllib.parse.unquote_to_bytes(url.split(b"reply=", 1)[1]) + b"\n")
    elif b"exit" in url:
        sys.exit(0)
    else:
        c.sendall(b"http://seen/" + b"|".join(fields) + b"\n")
)PY";

// The none flag tells an answer of "unchanged" from an empty string; calls, from the base, shows
// whether the answer came at all and came once.
struct Requester : TestRequester {
    bool none = false;
    std::string url;
};

// The text is copied because result is valid only during the call.
void keepResult(void *data, char *result)
{
    Requester *r = static_cast<Requester *>(data);
    r->calls++;
    r->none = result == nullptr;
    if (result)
        r->url = result;
}

class Redirect : public ::testing::Test {
  protected:
    std::vector<std::string> files;
    // Config.redirect_program points into this string, so it has to live as a member until
    // TearDown clears the pointer.
    std::string program;
    struct {
        struct in_addr log_addr;
        char ident[64];
    } conn = {}; // what the client connection gives a query

    static void SetUpTestSuite()
    {
        httpTestInit();
        statCountersInit(&statCounter);
        lookupTestCommInit();
    }
    void SetUp() override
    {
        currentTimeUpdate();
        Config.restart_times = 0;
        conn.log_addr = addr("10.1.2.3");
    }
    void TearDown() override
    {
        // redirectShutdown frees the pool only while shutting_down is set, so that the next test
        // starts without one. The flag is reset afterwards because it is global to the whole
        // process.
        shutting_down = 1;
        redirectShutdown();
        shutting_down = 0;
        Config.redirect_program = nullptr;
        unsetenv("URL_REWRITE_TABLE");
        for (const std::string &f : files)
            unlink(f.c_str());
    }
    // Points the configuration at the program and starts n processes, which must all count as
    // running as soon as redirectInit returns.
    void startPool(const std::string &path, int n)
    {
        program = path;
        Config.redirect_program = program.data();
        Config.redirect_children = n;
        redirectInit();
        ASSERT_NE(nullptr, redirectors);
        ASSERT_EQ(n, redirectors->n_running);
    }
    // Asks for the new URL of url; the requester is left for the caller.
    void ask(const char *url, Requester *who, method_t method = METHOD_GET)
    {
        // The query may live on the stack, since redirectStart uses its texts before returning.
        // The requester must stay until it is answered or has left.
        const RedirectQuery query = {
            .url = url, .log_url = nullptr, .client_addr = conn.log_addr, .ident = conn.ident, .method = method};
        redirectStart(&query, keepResult, who);
    }
};

TEST_F(Redirect, WithoutAProgramTheUrlStaysAtOnce)
{
    Requester who;
    ask("http://a.example/", &who);
    // Nothing has run the event loop, so the handler must have been called inside ask.
    EXPECT_EQ(1, who.calls);
    EXPECT_TRUE(who.none);
}

TEST_F(Redirect, OurRewriterFollowsItsTable)
{
    files.push_back(lookupTestWriteFile("redirtest-table",
                              "# prefix replacement\n"
                              "http://old.example/ http://new.example:8080/\n"
                              "http://moved.example/ 302:http://elsewhere.example/\n"
                              "not a valid line\n"
                              "http://old.example/never http://shadowed/\n",
                              0644));
    // Set before the pool starts, because a process gets its environment when it is created.
    setenv("URL_REWRITE_TABLE", files.back().c_str(), 1);
    startPool(std::string(BRELK_BINARY_DIR) + "/helpers/url_rewrite", 2);
    const struct {
        const char *url;
        const char *result; // nullptr: unchanged
    } cases[] = {
        {"http://old.example/a/b?c", "http://new.example:8080/a/b?c"},
        {"http://old.example/never", "http://new.example:8080/never"}, // first rule wins
        {"http://moved.example/x", "302:http://elsewhere.example/x"},
        {"http://other.example/", nullptr},
        {"http://OLD.example/", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Requester who;
        ask(c.url, &who);
        // The answer comes from another process, so the event loop has to run until the handler
        // has been called.
        ASSERT_TRUE(lookupTestRunUntil([&who] { return who.calls > 0; }));
        EXPECT_EQ(1, who.calls);
        if (c.result)
            EXPECT_EQ(c.result, who.url);
        else
            EXPECT_TRUE(who.none) << who.url;
    }
    // One reply for each of the five cases: an answer that leaves the URL unchanged counts as
    // well.
    EXPECT_EQ(5, redirectors->stats.replies);
}

TEST_F(Redirect, RepliesAreCutAtTheirFirstBlank)
{
    files.push_back(lookupTestWriteFile("redirtest-script", kScript, 0755));
    startPool(files.back(), 1);
    // The blank in the name must arrive as %20; otherwise the script would see six fields in place
    // of five.
    xstrncpy(conn.ident, "carol jones", sizeof(conn.ident));
    const struct {
        const char *url;
        method_t method;
        const char *result; // nullptr: unchanged
    } cases[] = {
        {"http://a.example/?reply=http://b.example/%20more%20words", METHOD_GET, "http://b.example/"},
        {"http://a.example/?reply=%20http://b.example/", METHOD_GET, nullptr},
        {"http://a.example/?reply=", METHOD_GET, nullptr},
        {"http://a.example/?reply=http://b.example/%09tab", METHOD_GET, "http://b.example/\ttab"},
        // what the program received: five fields, the ident escaped
        {"http://a.example/show", METHOD_POST, "http://seen/http://a.example/show|10.1.2.3/-|carol%20jones|POST"},
        {"http://a.example/exit", METHOD_GET, nullptr}, // the process ended without answering
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Requester who;
        ask(c.url, &who, c.method);
        ASSERT_TRUE(lookupTestRunUntil([&who] { return who.calls > 0; }));
        if (c.result)
            EXPECT_EQ(c.result, who.url);
        else
            EXPECT_TRUE(who.none) << who.url;
    }
}

TEST_F(Redirect, AnAnswerForARequesterThatWentAwayIsDropped)
{
    files.push_back(lookupTestWriteFile("redirtest-script", kScript, 0755));
    startPool(files.back(), 1);
    Requester who;
    ask("http://a.example/?reply=http://b.example/", &who);
    // Leaves after the request was submitted but before the event loop runs, so the reply finds
    // its requester already invalid.
    who.leave();
    // Waits on the pool's reply count, because who.calls must not change and could not signal the
    // end. The reply is thus known to have arrived when the zero is checked.
    ASSERT_TRUE(lookupTestRunUntil([] { return redirectors->stats.replies == 1; }));
    EXPECT_EQ(0, who.calls);
}

}  // namespace
