// ACL tests by type against requests and checks: addresses with masks and
// ranges, domains, patterns, ports, protocols, methods, times of day under
// a fixed clock and zone, browsers, users, the waiting rule with its
// fallbacks, and the reordering of matched values.
#include "lookup/acl.h"
#include "lookup/acl_private.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lookup/acl_test_setup.h"
#include "lookup/asn.h"
#include "runtime/wordlist.h"

namespace {

// Runs single "acl" configuration lines through the parser, fills in a check by hand and compares
// the answer of aclMatchAcl with a table. A plain "no" and an undecided check both answer 0, so
// most tests also look at value_missing and at the per-type lookup slots in check.state. The tests
// share the global list Config.aclList, which define() empties and refills, so an ACL pointer is
// valid only until the next define(). No test starts a lookup: the slots are set by hand to stand
// for its stages. Later tests cover the order of values and the trees, which matching itself
// rearranges.
class AclMatching : public ::testing::Test {
protected:
    void SetUp() override
    {
        aclTestInit();
        ipcache_init();
        fqdncacheInit();
    }
    void TearDown() override
    {
        // Config.aclList is global, so the list is emptied here to keep one test's ACLs out of the
        // next.
        aclDestroyAcls(&Config.aclList);
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
    }

    // The one ACL defined by line.
    static acl *define(const std::string &line)
    {
        // The old list has to go first. Otherwise a line with the same ACL name would add its
        // values to the existing ACL, and the head of the list might not be the ACL just defined.
        // Pointers returned by earlier calls dangle from here on.
        aclDestroyAcls(&Config.aclList);
        aclTestAcl(line);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a pointer.
        EXPECT_NE(nullptr, Config.aclList) << line;
        return Config.aclList;
    }
};

struct Request {
    const char *url;
    method_t method;
};

// One ACL line against requests, with the client, local address and
// User-Agent text of the check; no lookups are involved.
TEST_F(AclMatching, TestsByType)
{
    const struct {
        const char *acl;
        // For dstdomain, example.com covers itself and its subdomains, whereas .example.com covers
        // subdomains only. Both compare at label borders, so badexample.com never matches. The
        // regex rows depend on how the URL is rebuilt: the host is lowercased, the default port 80
        // is dropped so ":80/" is not found, and urlpath_regex sees the path unescaped, so
        // "/a%20b" is tested as "/a b".
        const char *url;
        // A CONNECT request has a bare "host:port" as its URL, so its rows carry no scheme.
        method_t method;
        const char *src;
        const char *me;
        // An empty text stands for a request without a User-Agent. Even the pattern "." must not
        // match it, since there is no character to match.
        const char *browser;
        int match;
    } cases[] = {
        {"acl a src 10.0.0.0/8", "http://h/", METHOD_GET, "10.200.1.1", "1.1.1.1", "", 1},
        {"acl a src 10.0.0.0/8", "http://h/", METHOD_GET, "11.0.0.1", "1.1.1.1", "", 0},
        {"acl a src 10.1.2.0", "http://h/", METHOD_GET, "10.1.2.77", "1.1.1.1", "", 1},
        {"acl a src 10.1.2.0", "http://h/", METHOD_GET, "10.1.3.77", "1.1.1.1", "", 0},
        {"acl a src 10.1.2.3", "http://h/", METHOD_GET, "10.1.2.3", "1.1.1.1", "", 1},
        {"acl a src 10.1.2.3", "http://h/", METHOD_GET, "10.1.2.4", "1.1.1.1", "", 0},
        {"acl a src 10.0.0.5-10.0.0.9", "http://h/", METHOD_GET, "10.0.0.5", "1.1.1.1", "", 1},
        {"acl a src 10.0.0.5-10.0.0.9", "http://h/", METHOD_GET, "10.0.0.9", "1.1.1.1", "", 1},
        {"acl a src 10.0.0.5-10.0.0.9", "http://h/", METHOD_GET, "10.0.0.10", "1.1.1.1", "", 0},
        {"acl a src 10.0.0.5-10.0.0.9", "http://h/", METHOD_GET, "10.0.0.4", "1.1.1.1", "", 0},
        {"acl a src 10.0.0.0-10.0.3.0/255.255.255.0", "http://h/", METHOD_GET, "10.0.2.200", "1.1.1.1", "", 1},
        {"acl a src 10.0.0.0-10.0.3.0/255.255.255.0", "http://h/", METHOD_GET, "10.0.4.0", "1.1.1.1", "", 0},
        {"acl a src 0.0.0.0/0.0.0.0", "http://h/", METHOD_GET, "255.255.255.255", "1.1.1.1", "", 1},
        {"acl a src 1.0.0.0/8 2.0.0.0/8 3.0.0.0/8 4.0.0.0/8", "http://h/", METHOD_GET, "3.3.3.3", "1.1.1.1", "", 1},
        {"acl a src 1.0.0.0/8 2.0.0.0/8 3.0.0.0/8 4.0.0.0/8", "http://h/", METHOD_GET, "5.3.3.3", "1.1.1.1", "", 0},
        {"acl a myip 192.168.7.0/24", "http://h/", METHOD_GET, "10.0.0.1", "192.168.7.1", "", 1},
        {"acl a myip 192.168.7.0/24", "http://h/", METHOD_GET, "192.168.7.1", "192.168.8.1", "", 0},
        {"acl a dst 10.1.0.0/16", "http://10.1.2.3/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a dst 10.1.0.0/16", "http://10.2.2.3/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dstdomain example.com", "http://example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a dstdomain example.com", "http://a.example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a dstdomain example.com", "http://A.EXAMPLE.COM/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a dstdomain example.com", "http://badexample.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dstdomain example.com", "http://example.com.org/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dstdomain .example.com", "http://a.example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a dstdomain .example.com", "http://example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dstdomain .example.com", "http://badexample.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dstdomain a.example.com", "http://example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dstdomain a.example.com", "http://b.a.example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a dstdomain badexample.com", "http://example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dstdomain x.org y.org .example.com z.org", "http://w.example.com/", METHOD_GET, "1.1.1.1",
         "1.1.1.1", "", 1},
        {"acl a dstdomain x.org y.org .example.com z.org", "http://w.example.net/", METHOD_GET, "1.1.1.1",
         "1.1.1.1", "", 0},
        {"acl a dstdom_regex ^www\\.", "http://www.example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a dstdom_regex ^www\\.", "http://ftp.example.com/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a url_regex ^http://h/a", "http://h/abc", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a url_regex ^http://h/a", "http://H/Abc", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a url_regex -i ^http://h/a", "http://h/Abc", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a url_regex :8080/", "http://h:8080/x", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a url_regex :80/", "http://h:80/x", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a urlpath_regex \\.gif$", "http://h/x/y.gif", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a urlpath_regex \\.gif$", "http://h/x/y.GIF", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a urlpath_regex -i \\.gif$", "http://h/x/y.GIF", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a urlpath_regex ^/a b$", "http://h/a%20b", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a urlpath_regex ^http", "http://h/x", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a port 80", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a port 80", "http://h:8080/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a port 1024-65535", "http://h:1024/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a port 1024-65535", "http://h:1023/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a port 1-65535", "ftp://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a port 443 563", "h:563", METHOD_CONNECT, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a proto ftp", "ftp://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a proto ftp", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a proto cache_object", "cache_object://h/info", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a method CONNECT", "h:443", METHOD_CONNECT, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a method CONNECT", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a method get", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a method POST PUT", "http://h/", METHOD_PUT, "1.1.1.1", "1.1.1.1", "", 1},
        {"acl a browser ^Mozilla/4", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "Mozilla/4.0 (x)", 1},
        {"acl a browser ^Mozilla/4", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "Lynx/2", 0},
        {"acl a browser -i lynx", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "Lynx/2", 1},
        {"acl a browser .", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a src_as 100", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a dst_as 100", "http://10.0.0.1/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
        {"acl a src_rtt 5", "http://h/", METHOD_GET, "1.1.1.1", "1.1.1.1", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.acl) + " / " + c.url);
        acl *a = define(c.acl);
        request_t *r = aclTestRequest(c.url, c.method);
        ASSERT_NE(nullptr, r);
        aclCheck_t check = aclTestChecklist(r, c.src, c.me);
        // The browser text is a field of the check itself, so it is filled in after the check is
        // built and before the match reads it.
        xstrncpy(check.browser, c.browser, sizeof(check.browser));
        EXPECT_EQ(c.match, aclMatchAcl(a, &check));
        // Together with a 0 answer this proves a real "no". An undecided test also answers 0 but
        // sets value_missing to 1.
        EXPECT_EQ(0, check.value_missing);
        // All slots are examined, not just that of the type under test, so a lookup requested
        // under the wrong type is noticed too.
        for (int i = 0; i < ACL_TYPE_COUNT; i++)
            EXPECT_EQ(ACL_LOOKUP_NONE, check.state[i]) << "no lookup for slot " << i;
        requestUnlink(r);
    }
}

TEST_F(AclMatching, UsersAndIdent)
{
    // REQUIRED accepts any name except "-", and it does so wherever it stands in the list: "x
    // REQUIRED" matches "y". Other words must equal the whole name with the same case, so "Bob"
    // fails against "bob" and "alicex" against "alice". A "-" listed as a word does match the name
    // "-".
    const struct {
        const char *words;
        const char *ident;
        int match;
    } cases[] = {
        {"REQUIRED", "alice", 1}, {"REQUIRED", "-", 0},     {"alice bob", "bob", 1},
        {"alice bob", "Bob", 0},  {"-", "-", 1},            {"alice", "alicex", 0},
        {"x REQUIRED", "y", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.words) + " / " + c.ident);
        acl *a = define(std::string("acl i ident ") + c.words);
        // The name is read from the check, so no request is needed here.
        aclCheck_t check = aclTestChecklist(nullptr);
        xstrncpy(check.ident, c.ident, sizeof(check.ident));
        EXPECT_EQ(c.match, aclMatchAcl(a, &check));
        EXPECT_EQ(ACL_LOOKUP_NONE, check.state[ACL_IDENT]);
    }
    // A null or empty name cannot come through aclMatchAcl as a name to test, because that path
    // asks for a lookup instead. The helper is therefore called directly, with a list this test
    // owns and must destroy.
    wordlist *w = nullptr;
    wordlistAdd(&w, "REQUIRED");
    EXPECT_EQ(0, aclMatchUser(w, nullptr));
    EXPECT_EQ(0, aclMatchUser(w, ""));
    wordlistDestroy(&w);

    // no name yet: the lookup is needed and the value missing
    acl *a = define("acl i ident REQUIRED");
    aclCheck_t check = aclTestChecklist(nullptr);
    // Ident has no fallback name. Even a slot already marked PENDING goes back to NEEDED while the
    // name is empty, unlike the types in WaitingRuleAndFallbacks, which then test a substitute
    // value.
    check.state[ACL_IDENT] = ACL_LOOKUP_PENDING;
    EXPECT_EQ(0, aclMatchAcl(a, &check));
    EXPECT_EQ(ACL_LOOKUP_NEEDED, check.state[ACL_IDENT]);
    EXPECT_EQ(1, check.value_missing);
}

// Values that need a lookup: asked for while the slot is untouched (or
// only marked), tested with the fallback once the lookup was made.
TEST_F(AclMatching, WaitingRuleAndFallbacks)
{
    const struct {
        const char *acl;
        const char *url;
        // The slot the type waits on. It is not always the type's own: dstdom_regex shares
        // ACL_DSTDOMAIN with dstdomain, and srcdom_regex shares ACL_SRCDOMAIN with srcdomain, so
        // one name lookup serves both.
        acl_type_t slot;
        int fallback_match;
    } cases[] = {
        {"acl a dst 0.0.0.0/0.0.0.0", "http://unresolved.example/", ACL_DST, 1},
        {"acl a dst 10.0.0.0/8", "http://unresolved.example/", ACL_DST, 0},
        {"acl a dst_as 100", "http://unresolved.example/", ACL_DST_AS, 0},
        {"acl a dstdomain none", "http://10.1.2.3/", ACL_DSTDOMAIN, 1},
        {"acl a dstdomain .example.com", "http://10.1.2.3/", ACL_DSTDOMAIN, 0},
        {"acl a dstdom_regex ^no", "http://10.1.2.3/", ACL_DSTDOMAIN, 1},
        {"acl a srcdomain none", "http://h/", ACL_SRCDOMAIN, 1},
        {"acl a srcdomain .example.com", "http://h/", ACL_SRCDOMAIN, 0},
        {"acl a srcdom_regex ^none$", "http://h/", ACL_SRCDOMAIN, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.acl) + " / " + c.url);
        acl *a = define(c.acl);
        request_t *r = aclTestRequest(c.url);
        ASSERT_NE(nullptr, r);
        // Both states mean that no lookup was started yet, so the test must ask for one. A new
        // check is built for each state because the match changes the slot and value_missing.
        for (acl_lookup_state_t before : {ACL_LOOKUP_NONE, ACL_LOOKUP_NEEDED}) {
            aclCheck_t check = aclTestChecklist(r);
            check.state[c.slot] = before;
            LogCapture log(ACL_DEBUG_SECTION, 3);
            EXPECT_EQ(0, aclMatchAcl(a, &check));
            EXPECT_EQ(1, check.value_missing);
            EXPECT_EQ(ACL_LOOKUP_NEEDED, check.state[c.slot]);
            EXPECT_TRUE(log.contains("Can't yet compare 'a' ACL for ")) << log.text();
        }
        // PENDING and DONE both count as "already asked". The slot must keep its state: putting it
        // back to NEEDED would request the same lookup again, and a host that never resolves would
        // never get an answer.
        for (acl_lookup_state_t after : {ACL_LOOKUP_PENDING, ACL_LOOKUP_DONE}) {
            aclCheck_t check = aclTestChecklist(r);
            check.state[c.slot] = after;
            EXPECT_EQ(c.fallback_match, aclMatchAcl(a, &check));
            EXPECT_EQ(0, check.value_missing);
            EXPECT_EQ(after, check.state[c.slot]);
        }
        requestUnlink(r);
    }
}

TEST_F(AclMatching, DomainOfANamedHostNeedsNoLookup)
{
    acl *a = define("acl a dstdomain .example.com");
    request_t *r = aclTestRequest("http://a.example.com/");
    aclCheck_t check = aclTestChecklist(r);
    EXPECT_EQ(1, aclMatchAcl(a, &check));
    EXPECT_EQ(ACL_LOOKUP_NONE, check.state[ACL_DSTDOMAIN]);
    requestUnlink(r);
    // A numeric host has no name to compare, so dstdomain needs a reverse lookup, while the named
    // host above was decided from the URL alone.
    r = aclTestRequest("http://10.1.2.3/");
    // The check is built again because the old one was made for the request that has just been
    // released.
    check = aclTestChecklist(r);
    LogCapture log(ACL_DEBUG_SECTION, 3);
    EXPECT_EQ(0, aclMatchAcl(a, &check));
    EXPECT_EQ(ACL_LOOKUP_NEEDED, check.state[ACL_DSTDOMAIN]);
    EXPECT_TRUE(log.contains("aclMatchAcl: Can't yet compare 'a' ACL for '10.1.2.3'")) << log.text();
    requestUnlink(r);
}

// src_as and dst_as ask the AS database: the client's address, and each
// address of a numeric URL host.
TEST_F(AclMatching, AsNumbersMatchThroughTheAsDatabase)
{
    asnInit(); // no src_as/dst_as ACL yet: nothing is fetched
    asnAddNet("10.0.0.0/8", 64500);
    asnAddNet("10.1.0.0/16", 64501);
    const struct {
        const char *acl;
        const char *url;
        const char *src;
        int match;
    } cases[] = {
        {"acl a src_as 64500", "http://h/", "10.2.3.4", 1},
        {"acl a src_as 64500", "http://h/", "10.1.3.4", 0}, // inside the more specific network
        {"acl a src_as 64499 64501", "http://h/", "10.1.3.4", 1},
        {"acl a src_as 64500", "http://h/", "11.0.0.1", 0},
        {"acl a dst_as 64500", "http://10.200.0.1/", "11.0.0.1", 1},
        {"acl a dst_as 64500", "http://192.0.2.1/", "10.2.3.4", 0},
    };
    for (const auto &c : cases) {
        acl *a = define(c.acl);
        request_t *r = aclTestRequest(c.url);
        aclCheck_t check = aclTestChecklist(r, c.src);
        EXPECT_EQ(c.match, aclMatchAcl(a, &check)) << c.acl << " " << c.url << " from " << c.src;
        requestUnlink(r);
    }
    // The fixture's TearDown does not release the AS database, so the test that fills it also
    // empties it.
    asnFreeMemory();
}

// Types that read the request cannot be decided by a check without one.
TEST_F(AclMatching, ChecksWithoutARequest)
{
    const char *needRequest[] = {
        "acl a dst 0.0.0.0/0",          "acl a dstdomain .x",   "acl a dstdom_regex .",
        "acl a urlpath_regex .",        "acl a url_regex .",    "acl a port 1-65535",
        "acl a proto http",             "acl a method GET",     "acl a dst_as 1",
    };
    for (const char *line : needRequest) {
        SCOPED_TRACE(line);
        acl *a = define(line);
        aclCheck_t check = aclTestChecklist(nullptr);
        EXPECT_EQ(0, aclMatchAcl(a, &check));
        EXPECT_EQ(1, check.value_missing);
    }
    acl *a = define("acl a src 10.0.0.0/8");
    // The client address is stored in the check, so src is decided without a request.
    aclCheck_t check = aclTestChecklist(nullptr, "10.0.0.1");
    EXPECT_EQ(1, aclMatchAcl(a, &check));
    EXPECT_EQ(0, check.value_missing);
    // Without a request proxy_auth answers -1, not 0 with value_missing as the types above do.
    // Callers must therefore not treat the answer as a plain true or false, since -1 is also
    // nonzero.
    a = define("acl a proxy_auth REQUIRED");
    EXPECT_EQ(-1, aclMatchAcl(a, &check));
    // A null ACL answers 0 instead of being dereferenced.
    EXPECT_EQ(0, aclMatchAcl(nullptr, &check));
}

TEST_F(AclMatching, ProxyAuthHeadersAndAcceleration)
{
    acl *a = define("acl p proxy_auth REQUIRED");
    const struct {
        int accelerated;
        int internal;
        HttpHeaderFieldId field; // where the credentials are sent
        // As answered by aclMatchAcl: -1 means that the ACL does not apply to this request at all,
        // while 0 here means that the slot tells what is still to be done.
        int result;
        // NEEDED means credentials were found and must be validated. AUTH_REQUIRED means none were
        // found in the header this kind of request uses, so the client has to send them. NONE
        // stays when the ACL does not apply.
        int slot;
    } cases[] = {
        // a user nobody has validated yet: the authenticator must be asked
        {0, 0, HDR_PROXY_AUTHORIZATION, 0, ACL_LOOKUP_NEEDED},
        {1, 1, HDR_AUTHORIZATION, 0, ACL_LOOKUP_NEEDED},
        // an internal URL of an accelerator reads Authorization only
        {1, 1, HDR_PROXY_AUTHORIZATION, 0, ACL_LOOKUP_AUTH_REQUIRED},
        {1, 0, HDR_PROXY_AUTHORIZATION, -1, ACL_LOOKUP_NONE},
    };
    for (const auto &c : cases) {
        // The trace number packs the row into digits: accelerated, internal, and whether the field
        // is Authorization. The second row shows as 111, the last as 100 and the first as 0.
        SCOPED_TRACE(c.accelerated * 100 + c.internal * 10 + (c.field == HDR_AUTHORIZATION));
        request_t *r = aclTestRequest("http://h/");
        r->flags.accelerated = c.accelerated;
        r->flags.internal = c.internal;
        httpHeaderPutStr(&r->header, c.field, "Basic YWxpY2U6c2VjcmV0");
        aclCheck_t check = aclTestChecklist(r);
        LogCapture log(ACL_DEBUG_SECTION, 1);
        EXPECT_EQ(c.result, aclMatchAcl(a, &check));
        EXPECT_EQ(c.slot, check.state[ACL_PROXY_AUTH]);
        // Holds in both directions: value_missing is 1 exactly when the slot is NEEDED. With
        // AUTH_REQUIRED no lookup could help, so the value does not count as missing.
        EXPECT_EQ(c.slot == ACL_LOOKUP_NEEDED, check.value_missing == 1);
        // The request is marked as soon as proxy_auth applies to it, even when the credentials are
        // absent as in the third row. Only the -1 case leaves the mark at 0.
        EXPECT_EQ(c.result == -1 ? 0u : 1u, r->flags.proxy_auth_used);
        if (c.result == -1) {
            EXPECT_TRUE(log.contains("aclMatchAcl: proxy_auth p not applicable on accelerated requests.\n"))
                << log.text();
        }
        requestUnlink(r);
    }
}

// Time ACLs are tested against local time, which depends on the TZ variable of the whole process.
// This fixture fixes the zone for each test and puts the old one back, so that neither the
// machine's zone nor the order of tests changes a result.
class AclTimes : public AclMatching {
protected:
    std::string savedTz;
    // Tells an unset TZ from one set to an empty text. savedTz is empty in both cases, but they
    // have to be restored differently.
    bool hadTz = false;
    void SetUp() override
    {
        AclMatching::SetUp();
        // The text is copied because the pointer from getenv may no longer be valid after the
        // setenv below.
        if (const char *tz = getenv("TZ")) {
            hadTz = true;
            savedTz = tz;
        }
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again. localtime_r is not required to do so by itself, so a
        // changed variable could otherwise go unnoticed.
        tzset();
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        AclMatching::TearDown();
    }
};

TEST_F(AclTimes, DaysAndMinutesOfTheLocalTime)
{
    // 2024-01-01 was a Monday
    const time_t monday = 1704067200;
    const int minute = 60;
    const int day = 86400;
    const struct {
        // The end minute belongs to the range as a whole: with 17:00 as the end, 17:00:59 matches
        // and 17:01:00 does not. In the same way "12:00-12:00" lasts one minute. Days without
        // hours cover the full day, so "SA" still holds on Sunday at 23:59 and stops at the next
        // midnight. Hours without days apply to every day.
        const char *values;
        // Seconds since 1970, built from Monday midnight UTC. For example, monday + 5 * day + 9 *
        // 60 * minute is Saturday 09:00, which is inside the hours of the first range but outside
        // its days.
        time_t when;
        int match;
    } cases[] = {
        {"MTWHF 08:00-17:00", monday + 8 * 60 * minute, 1},
        {"MTWHF 08:00-17:00", monday + 17 * 60 * minute, 1},
        {"MTWHF 08:00-17:00", monday + 17 * 60 * minute + 59, 1},
        {"MTWHF 08:00-17:00", monday + 17 * 60 * minute + minute, 0},
        {"MTWHF 08:00-17:00", monday + 7 * 60 * minute + 59 * minute, 0},
        {"MTWHF 08:00-17:00", monday + 5 * day + 9 * 60 * minute, 0},
        {"MTWHF 08:00-17:00", monday + 4 * day + 9 * 60 * minute, 1},
        {"SA", monday + 5 * day, 1},
        {"SA", monday + 6 * day + 23 * 60 * minute + 59 * minute, 1},
        {"SA", monday + 7 * day, 0},
        {"D", monday + 2 * day + 1, 1},
        {"12:00-12:00", monday + 12 * 60 * minute + 30, 1},
        {"12:00-12:00", monday + 12 * 60 * minute + minute, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.values) + " at " + std::to_string((long)c.when));
        acl *a = define(std::string("acl t time ") + c.values);
        // The time test reads this global clock, not the system's, so it has to be set before the
        // match.
        currentSeconds = c.when;
        aclCheck_t check = aclTestChecklist(nullptr);
        EXPECT_EQ(c.match, aclMatchAcl(a, &check));
    }
    // the zone counts: 08:00 UTC on Monday is 03:00 in New York
    setenv("TZ", "America/New_York", 1);
    tzset();
    acl *a = define("acl t time MTWHF 08:00-17:00");
    currentSeconds = monday + 8 * 60 * minute + 1;
    aclCheck_t check = aclTestChecklist(nullptr);
    EXPECT_EQ(0, aclMatchAcl(a, &check));
    // 13:00 UTC is 08:00 in New York in January, exactly the first minute of the range, so the
    // same ACL and check now match.
    currentSeconds = monday + 13 * 60 * minute;
    EXPECT_EQ(1, aclMatchAcl(a, &check));
    // only the first time range of the ACL is tested
    aclTestAcl("acl t time SA");
    // The line before was added without define(), so SA became a second range of the same ACL "t".
    // The clock now says Saturday noon UTC, 07:00 in New York and still Saturday. SA alone would
    // match, but the first range MTWHF is the one tested and gives 0.
    currentSeconds = monday + 5 * day + 12 * 60 * minute;
    EXPECT_EQ(0, aclMatchAcl(Config.aclList, &check));
}

TEST_F(AclMatching, MatchedValuesMoveToTheSecondPlace)
{
    const struct {
        const char *line;
        const char *url;
        method_t method;
        // The expected order after one match. A value found behind the head is unlinked and put
        // right after it: p4 turns p1 p2 p3 p4 into p1 p4 p2 p3. The head keeps its place, a value
        // already second stays there, and a miss moves nothing. For "/p1p4" the search ends at p1,
        // so p4 is not moved although it occurs in the URL.
        std::vector<std::string> after;
    } cases[] = {
        {"acl r url_regex p1 p2 p3 p4", "http://h/p4", METHOD_GET, {"p1", "p4", "p2", "p3"}},
        {"acl r url_regex p1 p2 p3 p4", "http://h/p2", METHOD_GET, {"p1", "p2", "p3", "p4"}},
        {"acl r url_regex p1 p2 p3 p4", "http://h/p1p4", METHOD_GET, {"p1", "p2", "p3", "p4"}},
        {"acl r url_regex p1 p2 p3 p4", "http://h/none", METHOD_GET, {"p1", "p2", "p3", "p4"}},
        {"acl r port 1 2 3 80", "http://h/", METHOD_GET, {"1", "80", "2", "3"}},
        {"acl r port 1 2 3 80", "http://h:2/", METHOD_GET, {"1", "2", "3", "80"}},
        {"acl r method PUT POST HEAD GET", "http://h/", METHOD_HEAD, {"PUT", "HEAD", "POST", "GET"}},
        {"acl r proto gopher wais ftp http", "http://h/", METHOD_GET, {"gopher", "http", "wais", "ftp"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.url);
        acl *a = define(c.line);
        request_t *r = aclTestRequest(c.url, c.method);
        aclCheck_t check = aclTestChecklist(r);
        // The answer is ignored because only the side effect on the list matters here.
        aclMatchAcl(a, &check);
        EXPECT_EQ(c.after, aclTestWords(a));
        requestUnlink(r);
    }
}

TEST_F(AclMatching, TreesFindTheirEntriesAfterEverySplay)
{
    acl *a = define("acl a src 10.0.0.0/8 172.16.0.0/12 192.168.1.0/24 1.2.3.4 5.6.7.8-5.6.7.20");
    const struct {
        const char *addr;
        int match;
    } probes[] = {
        {"10.9.9.9", 1}, {"172.20.0.1", 1}, {"172.32.0.1", 0}, {"192.168.1.99", 1}, {"192.168.2.1", 0},
        {"1.2.3.4", 1},  {"1.2.3.5", 0},    {"5.6.7.8", 1},    {"5.6.7.20", 1},     {"5.6.7.21", 0},
        {"10.9.9.9", 1}, {"0.0.0.0", 0},    {"255.255.255.255", 0},
    };
    // Each search may change the shape of the tree. Repeating the probes runs them against the
    // shapes left by the earlier ones, so an entry lost or misplaced by a splay shows up in a
    // later round.
    for (int round = 0; round < 3; round++) {
        for (const auto &p : probes) {
            aclCheck_t check = aclTestChecklist(nullptr, p.addr);
            EXPECT_EQ(p.match, aclMatchAcl(a, &check)) << p.addr << " round " << round;
        }
    }
    // Words with and without a leading dot are mixed in one tree, so the search order has to work
    // for both: a.example itself is refused while b.example is accepted.
    a = define("acl d dstdomain .a.example b.example c.example .d.example");
    const struct {
        const char *host;
        int match;
    } hosts[] = {
        {"x.a.example", 1}, {"a.example", 0}, {"b.example", 1}, {"x.b.example", 1}, {"c.example", 1},
        {"xc.example", 0},  {"y.d.example", 1}, {"e.example", 0}, {"b.example", 1},
    };
    for (int round = 0; round < 3; round++) {
        for (const auto &h : hosts) {
            // aclMatchDomainList may replace the root and needs a SplayNode ** to do so. a->data
            // is an untyped pointer, so the root is copied to a typed variable for the call.
            SplayNode *tree = static_cast<SplayNode *>(a->data);
            EXPECT_EQ(h.match, aclMatchDomainList(&tree, h.host)) << h.host << " round " << round;
            // The new root must be stored back. Otherwise a->data would still point to the old
            // root, now possibly an inner node, and the entries above it would be out of reach for
            // later searches and for the final destroy.
            a->data = tree;
        }
    }
}

}  // namespace
