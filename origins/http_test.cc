// The HTTP server side without sockets: the rebuilt request header for a
// direct fetch and for a neighbour, and the cachability of parsed replies.
#include "origins/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/fwd_test_setup.h"
#include "http/HttpHdrRange.h"
#include "peering/neighbors.h"
#include "runtime/Packer.h"

namespace {

// Lets a test see the rebuilt header as plain text: build makes a request, runs
// httpBuildRequestHeader on it and packs the result into one string, so a case can search for
// exact lines ending in CRLF. An empty string comes back when makeRequest yields no request.
class HttpHeaderBuild : public FwdTest {
  protected:
    /* The packed header built for url with the client's header lines. */
    std::string build(method_t m, const char *u, const char *hdrs, HttpStateFlags flags,
                      float version = 1.0f, StoreEntry *entry = nullptr,
                      void (*adjust)(request_t *) = nullptr)
    {
        request_t *r = makeRequest(m, u, hdrs, version);
        if (r == nullptr)
            return "";
        // The adjustment has to come before the build, because the builder reads the request's
        // flags and range while it chooses fields.
        if (adjust)
            adjust(r);
        // The proxying bit exists both in the request's flags and in the flags argument. Copying
        // it keeps the two in agreement, so a neighbour case is not built from a request that
        // still looks direct.
        r->flags.proxying = flags.proxying;
        HttpHeader out;
        // The same record goes in as request and orig_request, even for the neighbour cases, which
        // differ by their flags alone. The builder initialises out itself. With -1 as client
        // descriptor the X-Forwarded-For item is "unknown", which the expected strings rely on.
        httpBuildRequestHeader(r, r, entry, &out, -1, flags);
        MemBuf mb;
        memBufDefInit(&mb);
        Packer p;
        packerToMemInit(&p, &mb);
        httpHeaderPackInto(&out, &p);
        packerClean(&p);
        // The text must be copied before memBufClean releases the buffer. Its length comes from
        // mb.size, not from a terminator, and a buffer that was never allocated gives an empty
        // string.
        std::string s(mb.buf ? mb.buf : "", mb.size);
        memBufClean(&mb);
        httpHeaderClean(&out);
        requestUnlink(r);
        return s;
    }
};

// The bits stand in the order proxying, keepalive, only_if_cached. A direct fetch thus asks only
// for a persistent connection, a parent adds proxying, and a sibling sets all three.
const HttpStateFlags kDirect = {0, 1, 0};
const HttpStateFlags kParent = {1, 1, 0};
const HttpStateFlags kSibling = {1, 1, 1};

// Runs one request per row and looks for pieces of text in the packed header. The searches are
// case-sensitive substring matches, so the choice of text matters: "xpect" catches both spellings
// of Expect, "Range" also catches If-Range, and "\r\nConnection:" needs its leading line end so
// that it does not match inside "Proxy-Connection:".
TEST_F(HttpHeaderBuild, FieldsByRule)
{
    const struct {
        const char *name;
        method_t method;
        const char *url;
        const char *hdrs;
        HttpStateFlags flags;
        // Each of these must occur somewhere in the header; their order relative to each other is
        // not checked.
        std::vector<std::string> present;
        // None of these may occur anywhere, whether as a field name, inside a longer name or in a
        // value. "259200", for example, shows that no default max-age was added beside the
        // client's max-age=0.
        std::vector<std::string> absent;
    } cases[] = {
        {"direct fetch on another port", METHOD_GET, "http://h.example:8080/a", "", kDirect,
         {"Host: h.example:8080\r\n", "Connection: keep-alive\r\n", "X-Forwarded-For: unknown\r\n",
          "Via: 1.0 proxy.test:3128 (Brelk/test)\r\n", "Cache-Control: max-age=259200\r\n"},
         {"Proxy-Connection"}},
        {"client Host is replaced by the URL's", METHOD_GET, "http://h.example/a",
         "Host: other.example\r\n", kDirect, {"Host: h.example\r\n"}, {"other.example"}},
        {"Connection names a field", METHOD_GET, "http://h.example/", "Connection: X-Secret\r\nX-Secret: 1\r\nX-Open: 2\r\n",
         kDirect, {"X-Open: 2\r\n"}, {"X-Secret", "Connection: X-Secret"}},
        {"TRACE counts Max-Forwards down", METHOD_TRACE, "http://h.example/", "Max-Forwards: 3\r\n",
         kDirect, {"Max-Forwards: 2\r\n"}, {}},
        {"TRACE at zero sends none", METHOD_TRACE, "http://h.example/", "Max-Forwards: 0\r\n", kDirect,
         {}, {"Max-Forwards"}},
        {"GET never sends Max-Forwards", METHOD_GET, "http://h.example/", "Max-Forwards: 5\r\n", kDirect,
         {}, {"Max-Forwards"}},
        {"client max-age stays", METHOD_GET, "http://h.example/", "Cache-Control: max-age=0\r\n", kDirect,
         {"Cache-Control: max-age=0\r\n"}, {"259200"}},
        {"client Via stays first", METHOD_GET, "http://h.example/", "Via: 1.1 first\r\n", kDirect,
         {"Via: 1.1 first, 1.1 proxy.test:3128 (Brelk/test)\r\n"}, {}},
        {"X-Forwarded-For appends", METHOD_GET, "http://h.example/", "X-Forwarded-For: 10.1.2.3\r\n",
         kDirect, {"X-Forwarded-For: 10.1.2.3, unknown\r\n"}, {}},
        {"proxy credentials never reach an origin", METHOD_GET, "http://h.example/",
         "Proxy-Authorization: Basic Zm9vOmJhcg==\r\n", kDirect, {}, {"Proxy-Authorization"}},
        {"proxy credentials go on to a parent", METHOD_GET, "http://h.example/",
         "Proxy-Authorization: Basic Zm9vOmJhcg==\r\n", kParent,
         {"Proxy-Authorization: Basic Zm9vOmJhcg==\r\n", "Proxy-Connection: keep-alive\r\n"},
         {"\r\nConnection:"}},
        {"URL login becomes Basic credentials", METHOD_GET, "http://user:pw@h.example/", "", kDirect,
         {"Authorization: Basic dXNlcjpwdw==\r\n"}, {}},
        {"no URL login credentials through a parent", METHOD_GET, "http://user:pw@h.example/", "",
         kParent, {}, {"Authorization"}},
        {"sibling gets only-if-cached", METHOD_GET, "http://h.example/", "", kSibling,
         {"only-if-cached"}, {}},
        {"no keep-alive asked", METHOD_GET, "http://h.example/", "", HttpStateFlags{0, 0, 0}, {},
         {"Connection", "keep-alive"}},
        {"a simple range is served here, so not asked for", METHOD_GET, "http://h.example/",
         "Range: bytes=0-10\r\nIf-Range: \"t\"\r\n", kDirect, {}, {"Range"}},
        {"Expect is answered here, never sent to an HTTP/1.0 server", METHOD_POST, "http://h.example/",
         "Expect: 100-continue\r\nexpect: other\r\nContent-Length: 3\r\n", kDirect,
         {"Content-Length: 3\r\n"}, {"xpect"}},
        {"a complex range is asked for", METHOD_GET, "http://h.example/",
         "Range: bytes=20-30,0-10\r\n", kDirect, {"Range: bytes=20-30,0-10\r\n"}, {}},
    };
    for (const auto &c : cases) {
        // The Via item carries the version of the client's request: the first row expects "1.0
        // proxy.test:3128", this one "1.1 proxy.test:3128". The row is picked by its name, so
        // renaming it means changing this string too.
        float version = std::string(c.name) == "client Via stays first" ? 1.1f : 1.0f;
        // Parses the Range field into the request and marks it cachable by hand, so that the two
        // range rows differ in the shape of the range alone. The single range 0-10 is left out of
        // the header, while 20-30,0-10, which runs backwards, is passed on.
        std::string h = build(c.method, c.url, c.hdrs, c.flags, version, nullptr, [](request_t *r) {
            if (httpHeaderHas(&r->header, HDR_RANGE)) {
                r->range = httpHeaderGetRange(&r->header);
                r->flags.cachable = 1;
            }
        });
        // EXPECT is used instead of ASSERT, so one failing piece of text still lets the remaining
        // pieces and rows be checked.
        for (const auto &p : c.present)
            EXPECT_NE(std::string::npos, h.find(p)) << c.name << ": wanted " << p << " in\n" << h;
        for (const auto &a : c.absent)
            EXPECT_EQ(std::string::npos, h.find(a)) << c.name << ": unwanted " << a << " in\n" << h;
    }
}

// The configured agent only fills a gap. The first build has no User-Agent and gets Fake/1.0; the
// second brings Real/2, which stays alone.
TEST_F(HttpHeaderBuild, ConfigurationShapesTheHeader)
{
    Config.fake_user_agent = (char *)"Fake/1.0";
    // A set bit in this mask means that the field is dropped, so the From line of the next build
    // must vanish.
    CBIT_SET(Config.anonymize_headers, HDR_FROM);
    std::string h = build(METHOD_GET, "http://h.example/", "From: me@example\r\n", kDirect);
    EXPECT_NE(std::string::npos, h.find("User-Agent: Fake/1.0\r\n")) << h;
    EXPECT_EQ(std::string::npos, h.find("From:")) << h;
    h = build(METHOD_GET, "http://h.example/", "User-Agent: Real/2\r\n", kDirect);
    EXPECT_NE(std::string::npos, h.find("User-Agent: Real/2\r\n")) << h;
    EXPECT_EQ(std::string::npos, h.find("Fake")) << h;

    // accelerated requests keep the Host the client sent
    h = build(METHOD_GET, "http://backend.example/", "Host: www.example\r\n", kDirect, 1.0f, nullptr,
              [](request_t *r) { r->flags.accelerated = 1; });
    EXPECT_NE(std::string::npos, h.find("Host: www.example\r\n")) << h;
}

// The forwarded body goes with its length whatever would drop the client's
// Content-Length: a server without it reads the body as the next request.
TEST_F(HttpHeaderBuild, BodyLengthSurvivesEveryFilter)
{
    const struct {
        const char *name;
        method_t method;
        const char *hdrs;
        // Installs the row's header mask, or is null when the Connection field alone is what could
        // remove the length.
        void (*mask)(void);
    } cases[] = {
        {"Connection names it", METHOD_POST, "Connection: content-length\r\n", nullptr},
        {"among other names", METHOD_POST, "Connection: keep-alive, Content-Length\r\n", nullptr},
        {"in a second Connection field", METHOD_POST,
         "Connection: keep-alive\r\nConnection: CONTENT-LENGTH\r\n", nullptr},
        {"PUT", METHOD_PUT, "Connection: content-length\r\n", nullptr},
        {"anonymize_headers deny", METHOD_POST, "",
         [] { CBIT_SET(Config.anonymize_headers, HDR_CONTENT_LENGTH); }},
        {"anonymize_headers allow list without it", METHOD_POST, "",
         [] {
             // Setting all bits denies every field, and clearing one bit then allows that field.
             // The result is an allow list holding only Host, which leaves Content-Length among
             // the denied fields.
             memset(Config.anonymize_headers, 0xff, sizeof(Config.anonymize_headers));
             CBIT_CLR(Config.anonymize_headers, HDR_HOST);
         }},
    };
    for (const auto &c : cases) {
        // Each row starts from an empty mask. Otherwise the deny bit of one row would still be set
        // in the next, and its result would no longer come from its own setting.
        memset(Config.anonymize_headers, 0, sizeof(Config.anonymize_headers));
        if (c.mask)
            c.mask();
        const std::string hdrs = std::string("Content-Length: 12\r\n") + c.hdrs;
        std::string h = build(c.method, "http://h.example/up", hdrs.c_str(), kDirect);
        // The length must appear exactly once, since two lengths would leave the body's end in
        // doubt. The second search starts one character past the first hit, so it can find only
        // another one.
        const size_t at = h.find("Content-Length: 12\r\n");
        EXPECT_NE(std::string::npos, at) << c.name << ":\n" << h;
        EXPECT_EQ(std::string::npos, h.find("Content-Length", at + 1)) << c.name << ": two lengths\n" << h;
    }
    // The last row leaves nearly every field denied. Without this reset the mask itself could
    // remove Transfer-Encoding, and the check below would prove nothing about the builder's own
    // rule.
    memset(Config.anonymize_headers, 0, sizeof(Config.anonymize_headers));
    // a framing the body is not sent with never goes on
    std::string h = build(METHOD_GET, "http://h.example/", "Transfer-Encoding: chunked\r\n", kDirect);
    EXPECT_EQ(std::string::npos, h.find("Transfer-Encoding")) << h;
}

// The stored entry and the client both supply a date, and the entry's must win: lastmod is a day
// earlier than the client's Monday date, so the two cannot be mistaken for each other in the
// output.
TEST_F(HttpHeaderBuild, RevalidationSendsOneIfModifiedSince)
{
    request_t *r = makeRequest(METHOD_GET, "http://h.example/r");
    StoreEntry *e = makeEntry(r);
    e->lastmod = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    std::string h = build(METHOD_GET, "http://h.example/r",
                          "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n", kDirect, 1.0f, e);
    EXPECT_NE(std::string::npos, h.find("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n")) << h;
    EXPECT_EQ(std::string::npos, h.find("Mon, 07 Nov")) << h;
    // Teardown goes in this order so that events still pending after the abort run while the test
    // holds the entry and the request. Only then are both given up.
    storeAbort(e);
    storeTestRunEvents();
    storeUnlockObject(e);
    requestUnlink(r);
}

class HttpCachability : public FwdTest {};

// Checks the three results of httpReplyCachability: 1 cachable, 0 not, -1 negatively cachable.
// Several rows differ in a single condition: a plain 200 gives 1 from the origin but 0 from a
// neighbour or with auth set, and Cache-Control: public turns the auth case back to 1. A 404 gives
// -1 with max-age=30, but 0 with max-age=0.
TEST_F(HttpCachability, RulesInOrder)
{
    const struct {
        const char *reply;
        bool from_neighbour;
        bool auth;
        int expect;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", false, false, 1},
        {"HTTP/1.0 200 OK\r\n\r\n", true, false, 0}, // a neighbour's copy with no date at all
        {"HTTP/1.0 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", true, false, 1},
        {"HTTP/1.0 200 OK\r\nCache-Control: private\r\n\r\n", false, false, 0},
        {"HTTP/1.0 200 OK\r\nCache-Control: no-store\r\n\r\n", false, false, 0},
        {"HTTP/1.0 200 OK\r\n\r\n", false, true, 0},
        {"HTTP/1.0 200 OK\r\nCache-Control: public\r\n\r\n", false, true, 1},
        {"HTTP/1.0 200 OK\r\nVary: Accept\r\n\r\n", false, false, 0},
        {"HTTP/1.0 200 OK\r\nPragma: x, no-cache\r\n\r\n", false, false, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: multipart/X-mixed-replace;boundary=a\r\n\r\n", false, false, 0},
        {"HTTP/1.0 302 Found\r\n\r\n", false, false, 0},
        {"HTTP/1.0 302 Found\r\nExpires: Sun, 06 Nov 2094 08:49:37 GMT\r\n\r\n", false, false, 1},
        // these depend on the request or the moment alone
        {"HTTP/1.0 400 Bad Request\r\n\r\n", false, false, 0},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", false, false, 0},
        {"HTTP/1.0 500 Broken\r\n\r\n", false, false, 0},
        {"HTTP/1.0 502 Bad Gateway\r\n\r\n", false, false, 0},
        {"HTTP/1.0 503 Busy\r\n\r\n", false, false, 0},
        {"HTTP/1.0 504 Late\r\n\r\n", false, false, 0},
        {"HTTP/1.0 204 No Content\r\n\r\n", false, false, -1},
        {"HTTP/1.0 305 Use Proxy\r\n\r\n", false, false, -1},
        {"HTTP/1.0 404 Not Found\r\n\r\n", false, false, -1},
        {"HTTP/1.0 405 Not Allowed\r\n\r\n", false, false, -1},
        {"HTTP/1.0 414 Too Long\r\n\r\n", false, false, -1},
        {"HTTP/1.0 501 Not Implemented\r\n\r\n", false, false, -1},
        // kept negatively only while their own freshness lasts
        {"HTTP/1.0 404 Not Found\r\nCache-Control: max-age=30\r\n\r\n", false, false, -1},
        {"HTTP/1.0 404 Not Found\r\nCache-Control: max-age=0\r\n\r\n", false, false, 0},
        {"HTTP/1.0 405 No\r\nCache-Control: max-age=0, must-revalidate\r\n\r\n", false, false, 0},
        {"HTTP/1.0 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", false, false, 0},
        {"HTTP/1.0 414 Too Long\r\nExpires: 0\r\n\r\n", false, false, 0},
        {"HTTP/1.0 204 No Content\r\nExpires: Sun, 06 Nov 2094 08:49:37 GMT\r\n\r\n", false, false, -1},
        {"HTTP/1.0 206 Partial\r\n\r\n", false, false, 0},
        {"HTTP/1.0 304 Not Modified\r\n\r\n", false, false, 0},
        {"HTTP/1.0 401 Who\r\n\r\n", false, false, 0},
    };
    // A zeroed record is enough here: the rows use it only to make hs.peer non-null, which marks
    // the reply as coming from a neighbour.
    peer neighbour = {};
    // every reply is fresh for an hour, so the refresh rules keep each one
    refresh_t rule = {};
    rule.pattern = (char *)".";
    // The pattern "." matches any URL that is not empty, so this one rule covers every row.
    // REG_NOSUB is enough because only match or no match is of interest.
    ASSERT_EQ(0, regcomp(&rule.compiled_pattern, ".", REG_EXTENDED | REG_NOSUB));
    rule.min = 3600;
    rule.max = 7200;
    // The configuration now points at a local variable, so it must be reset before this function
    // returns.
    Config.refresh_pattern = &rule;
    for (const auto &c : cases) {
        request_t *r = makeRequest(METHOD_GET, "http://h.example/c");
        r->flags.auth = c.auth;
        StoreEntry *e = makeEntry(r);
        // The order matters: the reply is parsed first, then the entry's timestamps are set from
        // it, and only then can freshness be judged. ASSERT stops the test on a reply that does
        // not parse, as its result would mean nothing.
        ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, c.reply)) << c.reply;
        storeTimestampsSet(e);
        // The state is built by hand with just the entry, the requests and the peer. Everything
        // else stays zero, so no connection or FwdState takes part in the decision.
        HttpStateData hs = {};
        hs.entry = e;
        hs.request = r;
        hs.orig_request = r;
        hs.peer = c.from_neighbour ? &neighbour : nullptr;
        EXPECT_EQ(c.expect, httpReplyCachability(&hs)) << c.reply << (c.auth ? " (auth)" : "");
        storeAbort(e);
        storeTestRunEvents();
        storeUnlockObject(e);
        requestUnlink(r);
    }
    // Detaches the rule before its compiled pattern is freed, so the configuration never refers to
    // a released pattern or to a local that has gone.
    Config.refresh_pattern = nullptr;
    regfree(&rule.compiled_pattern);
}

// Unlike the test above, this one installs no refresh rule that keeps replies fresh for an hour.
// The same bare 200 that gave 1 there gives 0 here, while a Last-Modified date is enough for 1,
// since the stored copy can later be revalidated with it.
TEST_F(HttpCachability, StaleRepliesWithoutValidatorAreNotStored)
{
    const struct {
        const char *reply;
        int expect;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 0},
        {"HTTP/1.0 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", 1},
    };
    for (const auto &c : cases) {
        request_t *r = makeRequest(METHOD_GET, "http://h.example/s");
        StoreEntry *e = makeEntry(r);
        ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, c.reply));
        storeTimestampsSet(e);
        HttpStateData hs = {};
        hs.entry = e;
        hs.request = r;
        hs.orig_request = r;
        // hs.peer stays null, so both replies count as coming from the origin and the neighbour
        // rule about missing dates cannot be the cause of the 0.
        EXPECT_EQ(c.expect, httpReplyCachability(&hs)) << c.reply;
        storeAbort(e);
        storeTestRunEvents();
        storeUnlockObject(e);
        requestUnlink(r);
    }
}

} // namespace
