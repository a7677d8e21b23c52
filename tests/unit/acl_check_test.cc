// Access lists and checks: the parser of access lines with its messages
// and the fatal unknown name, the fast check (first match, the opposite of
// the last line, missing values never granting access), the full check
// (answers through its callback, possibly at once; waits for real resolver
// answers and resumes; survives its requester, its list and its owner going
// away), and the deny_info pages.
#include "configure/cf_acl.h"
#include "lookup/acl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "client/client_side.h"
#include "lookup/acl_test_setup.h"
#include "lookup/dns.h"
#include "lookup/ident.h"
#include "lookup/lookup_test_setup.h"
#include "pages/errorpage.h"
#include "runtime/cbdata.h"
#include "runtime/comm_select.h"
#include "runtime/fd.h"
#include "runtime/tools.h"

namespace {

// The ACLs every case below may name.
const char *const kAcls[] = {
    "acl all src 0.0.0.0/0.0.0.0",
    "acl a src 10.1.0.0/16",
    "acl b src 10.0.0.0/8",
    "acl c myip 10.9.9.9",
    "acl names srcdomain .example.com",
    "acl numeric dstdomain .example.com",
    "acl users proxy_auth REQUIRED",
    "acl who ident REQUIRED",
    "acl failed ident -",
    "acl Foo port 80",
};

// Gives every test the same freshly made ACLs. A line's entries point at the ACL objects
// themselves, so the access lists must be freed before the ACLs, and TearDown keeps that order.
class AclLists : public ::testing::Test {
protected:
    // Heads of the lists the fixture has to free, null for a list without lines. Tests may destroy
    // an element in place, because TearDown passes the same element on again.
    std::vector<acl_access *> lists;

    void SetUp() override
    {
        aclTestInit();
        ipcache_init();
        fqdncacheInit();
        cfg_filename = "test.conf";
        config_lineno = 7;
        for (const char *l : kAcls)
            aclTestAcl(l);
    }
    void TearDown() override
    {
        for (acl_access *&l : lists)
            aclDestroyAccessList(&l);
        aclDestroyAcls(&Config.aclList);
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
    }

    // An access list of lines such as "allow a !b".
    acl_access *list(const std::vector<std::string> &lines)
    {
        // Starts as null and stays so when there are no lines, which gives the empty list that the
        // checks answer with allowed.
        acl_access *head = nullptr;
        for (const std::string &l : lines)
            aclTestAccess("http_access " + l, &head);
        // Pushed even when null, so lists.back() is the list made last; several tests use it to
        // check the same list again.
        lists.push_back(head);
        return head;
    }
};

using AclListsDeathTest = AclLists;

TEST_F(AclLists, AccessLinesAndTheirMessages)
{
    const struct {
        const char *line;
        const char *message; // nullptr: the line is kept
    } cases[] = {
        {"http_access", "aclParseAccessLine: missing 'allow' or 'deny'.\n"},
        {"http_access Allow all", "aclParseAccessLine: expecting 'allow' or 'deny', got 'Allow'.\n"},
        {"http_access permit all", "aclParseAccessLine: expecting 'allow' or 'deny', got 'permit'.\n"},
        {"http_access deny", "aclParseAccessLine: Access line contains no ACL's, skipping\n"},
        {"http_access allow A !B", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        acl_access *head = nullptr;
        LogCapture log(ACL_DEBUG_SECTION, 3);
        aclTestAccess(c.line, &head);
        if (c.message) {
            // A refused line must leave the head untouched, and the log must carry both the reason
            // and the line as it was written, with its place.
            EXPECT_EQ(nullptr, head);
            EXPECT_TRUE(log.contains(c.message)) << log.text();
            EXPECT_TRUE(log.contains(std::string("test.conf line 7: ") + c.line + "\n")) << log.text();
            continue;
        }
        ASSERT_NE(nullptr, head);
        lists.push_back(head);
        // The line names "A" and "B" while the ACLs are "a" and "b": names are found without
        // regard to case, but cfgline keeps the spelling of the configuration.
        EXPECT_EQ(1, head->allow);
        EXPECT_STREQ("http_access allow A !B", head->cfgline);
        ASSERT_NE(nullptr, head->acl_list);
        // op is 1 for a plain name and 0 for one written with "!", so "A !B" gives 1 and then 0,
        // in the order of the line.
        EXPECT_EQ(1, head->acl_list->op);
        EXPECT_EQ(aclFindByName("a"), head->acl_list->acl);
        ASSERT_NE(nullptr, head->acl_list->next);
        EXPECT_EQ(0, head->acl_list->next->op);
        EXPECT_EQ(aclFindByName("b"), head->acl_list->next->acl);
        EXPECT_EQ(nullptr, head->acl_list->next->next);
        // The name is looked up without its "!".
        EXPECT_TRUE(log.contains("aclParseAccessLine: looking for ACL name 'B'\n")) << log.text();
    }
    // Lines are chained in the order they are added; the check depends on it, because the first
    // matching line decides.
    acl_access *head = list({"deny a", "allow b", "deny all"});
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(0, head->allow);
    ASSERT_NE(nullptr, head->next);
    EXPECT_EQ(1, head->next->allow);
    ASSERT_NE(nullptr, head->next->next);
    EXPECT_EQ(nullptr, head->next->next->next);
}

// Leaving an unknown name out would widen the line; it is a bad line.
TEST_F(AclListsDeathTest, AnUnknownNameEndsTheProcess)
{
    // The unknown name stands first, last, negated, and as the empty name left after a lone "!". A
    // known ACL on the same line does not rescue it.
    const char *lines[] = {"http_access allow nosuch a", "http_access deny a nosuch",
                           "http_access allow !nosuch", "http_access allow !"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        acl_access *head = nullptr;
        // The parse runs in a child process, so head stays null here. The line becomes part of a
        // regular expression, so new cases must escape any special characters.
        EXPECT_EXIT(aclTestFeed(line, [&head] { parse_acl_access(&head); }), ::testing::ExitedWithCode(1),
                    "Bungled test\\.conf line 7: " + std::string(line));
    }
}

// The fast check against the client address (and a few other values).
TEST_F(AclLists, FastCheckFirstMatchAndTheOppositeOfTheLastLine)
{
    const struct {
        std::vector<std::string> lines;
        const char *src;
        int answer;
    } cases[] = {
        {{"allow a", "deny all"}, "10.1.2.3", 1},
        {{"allow a", "deny all"}, "10.2.2.3", 0},
        {{"deny a"}, "10.2.2.3", 1},
        {{"deny a"}, "10.1.2.3", 0},
        {{"allow a"}, "10.2.2.3", 0},
        {{"allow a"}, "10.1.2.3", 1},
        {{}, "10.1.2.3", 1},
        {{"allow !a b"}, "10.2.0.1", 1},
        {{"allow !a b"}, "10.1.0.1", 0},
        {{"allow !a b"}, "11.0.0.1", 0},
        {{"deny a", "allow b"}, "10.1.0.1", 0},
        {{"deny a", "allow b"}, "10.2.0.1", 1},
        {{"deny a", "allow b"}, "11.0.0.1", 0},
        {{"allow a c"}, "10.1.0.1", 1},
        {{"allow a !c"}, "10.1.0.1", 0},
        // a proxy_auth test without a verdict just does not match here
        {{"allow users"}, "10.1.0.1", 0},
        {{"deny users", "allow all"}, "10.1.0.1", 1},
    };
    for (const auto &c : cases) {
        std::string trace = c.src;
        for (const std::string &l : c.lines)
            trace += " | " + l;
        SCOPED_TRACE(trace);
        request_t *r = aclTestRequest("http://a.example.com/");
        // The last argument is the local address, which ACL c tests: "allow a c" matches with it
        // and "allow a !c" does not.
        aclCheck_t check = aclTestChecklist(r, c.src, "10.9.9.9");
        EXPECT_EQ(c.answer, aclCheckFast(list(c.lines), &check));
        requestUnlink(r);
    }
}

// When a line's outcome depends on a value not known yet, the fast check
// answers denied: a negated ACL on an allow line, or a deny line that a
// missing value would skip, must not grant access.
TEST_F(AclLists, FastCheckNeverGrantsOnAMissingValue)
{
    const struct {
        std::vector<std::string> lines;
        const char *url;
        int answer;
        acl_type_t slot; // the lookup it leaves marked, or ACL_NONE
    } cases[] = {
        {{"allow !names"}, "http://h/", 0, ACL_SRCDOMAIN},
        {{"deny names", "allow all"}, "http://h/", 0, ACL_SRCDOMAIN},
        {{"deny numeric", "allow all"}, "http://10.1.2.3/", 0, ACL_DSTDOMAIN},
        {{"deny numeric", "allow all"}, "http://www.example.org/", 1, ACL_NONE},
        {{"deny numeric", "allow all"}, "http://www.example.com/", 0, ACL_NONE},
        {{"allow all", "deny names"}, "http://h/", 1, ACL_NONE},
        // b fails first: the domain is never asked for
        {{"allow b names", "deny all"}, "http://h/", 0, ACL_NONE},
        {{"allow !who"}, "http://h/", 0, ACL_IDENT},
        {{"deny failed", "allow all"}, "http://h/", 0, ACL_IDENT},
    };
    for (const auto &c : cases) {
        std::string trace = c.url;
        for (const std::string &l : c.lines)
            trace += " | " + l;
        SCOPED_TRACE(trace);
        request_t *r = aclTestRequest(c.url);
        aclCheck_t check = aclTestChecklist(r, "192.168.1.1");
        EXPECT_EQ(c.answer, aclCheckFast(list(c.lines), &check));
        // Looks at every slot, so a lookup marked without need fails the test as much as one that
        // is not marked.
        for (int i = 0; i < ACL_TYPE_COUNT; i++)
            EXPECT_EQ(c.slot != ACL_NONE && i == c.slot ? ACL_LOOKUP_NEEDED : ACL_LOOKUP_NONE, check.state[i]) << "slot " << i;
        // asked again with the slot left marked, the answer stays the same
        EXPECT_EQ(c.answer, aclCheckFast(lists.back(), &check));
        requestUnlink(r);
    }
    // a known ident name decides
    acl_access *A = list({"allow !who"});
    aclCheck_t check = aclTestChecklist(nullptr);
    // The name "-" stands for an ident lookup that failed. It is a known value that "who" does not
    // match, so "allow !who" grants. With "alice", "who" matches, the negation fails, and the
    // opposite of "allow" is 0.
    xstrncpy(check.ident, "-", sizeof(check.ident));
    EXPECT_EQ(1, aclCheckFast(A, &check));
    xstrncpy(check.ident, "alice", sizeof(check.ident));
    EXPECT_EQ(0, aclCheckFast(A, &check));
}

// On an accelerated request neither "users" nor "!users" matches, so both lines are passed over
// and the opposite of the last one answers: 0 after two allow lines, 1 after two deny lines. Had
// either form matched, both results would be reversed.
TEST_F(AclLists, ProxyAuthThatCannotBeTestedFailsBothWays)
{
    request_t *r = aclTestRequest("http://h/");
    r->flags.accelerated = 1;
    aclCheck_t check = aclTestChecklist(r);
    EXPECT_EQ(0, aclCheckFast(list({"allow users", "allow !users"}), &check));
    EXPECT_EQ(1, aclCheckFast(list({"deny users", "deny !users"}), &check));
    requestUnlink(r);
}

TEST_F(AclLists, MatchedNameNamesTheDecidingAclAndOutlivesTheAcls)
{
    acl_access *A = list({"allow a Foo", "deny c", "allow all"});
    request_t *r = aclTestRequest("http://h:8080/");
    aclCheck_t check = aclTestChecklist(r, "10.1.0.1", "10.9.9.9");
    EXPECT_EQ(0, aclCheckFast(A, &check));
    ASSERT_NE(nullptr, AclMatchedName);
    EXPECT_STREQ("c", AclMatchedName);
    check.src_addr = aclTestAddr("10.1.0.1");
    check.my_addr = aclTestAddr("10.9.9.8");
    EXPECT_EQ(1, aclCheckFast(A, &check));
    EXPECT_STREQ("all", AclMatchedName);
    requestUnlink(r);
    r = aclTestRequest("http://h/");
    // The previous request has been given up, so the checklist must point at the new one before it
    // is used again.
    check.request = r;
    EXPECT_EQ(1, aclCheckFast(A, &check));
    EXPECT_STREQ("Foo", AclMatchedName);
    requestUnlink(r);
    // the configuration goes; the name stays readable
    for (acl_access *&l : lists)
        aclDestroyAccessList(&l);
    // The ACLs go after the lists that point at them. AclMatchedName must not rely on the name
    // stored in a freed ACL.
    aclDestroyAcls(&Config.aclList);
    EXPECT_STREQ("Foo", AclMatchedName);
}

TEST_F(AclLists, DenyInfoPagesByExactName)
{
    // Drops pages reserved earlier, so the first page reserved here gets the number ERR_MAX.
    errorFreeAll();
    acl_deny_info_list *head = nullptr;
    const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"deny_info", "aclParseDenyInfoLine: missing 'error page' parameter.\n"},
        {"deny_info ERR_X", "aclParseDenyInfoLine: deny_info line contains no ACL's, skipping\n"},
        {"deny_info ERR_FIRST foo undefined", nullptr},
        {"deny_info ERR_SECOND Foo foo", nullptr},
    };
    for (const auto &c : cases) {
        LogCapture log(ACL_DEBUG_SECTION, 0);
        aclTestFeed(c.line, [&head] { parse_deny_info(&head); });
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
    }
    ASSERT_NE(nullptr, head);
    ASSERT_NE(nullptr, head->next);
    EXPECT_EQ(nullptr, head->next->next);
    EXPECT_STREQ("ERR_FIRST", head->err_page_name);
    EXPECT_EQ(ERR_MAX, head->err_page_id) << "skipped lines reserve no page";
    EXPECT_EQ(ERR_MAX + 1, head->next->err_page_id);
    // "foo" is on both lines and the first one wins. "Foo" is only on the second, and "FOO" on
    // neither, because names are compared exactly here; the result is then -1.
    EXPECT_EQ(ERR_MAX, aclGetDenyInfoPage(head, "foo"));
    EXPECT_EQ(ERR_MAX + 1, aclGetDenyInfoPage(head, "Foo"));
    EXPECT_EQ(ERR_MAX, aclGetDenyInfoPage(head, "undefined"));
    EXPECT_EQ(-1, aclGetDenyInfoPage(head, "FOO"));
    EXPECT_EQ(-1, aclGetDenyInfoPage(head, nullptr));
    EXPECT_EQ(-1, aclGetDenyInfoPage(nullptr, "foo"));
    aclDestroyDenyInfoList(&head);
    EXPECT_EQ(nullptr, head);
    errorFreeAll();

    EXPECT_TRUE(aclIsProxyAuth("users"));
    // Unlike the deny_info search, this one finds the ACL by name without regard to case. An ACL
    // of another type, an unknown name and null all give false.
    EXPECT_TRUE(aclIsProxyAuth("USERS"));
    EXPECT_FALSE(aclIsProxyAuth("who"));
    EXPECT_FALSE(aclIsProxyAuth("nobody"));
    EXPECT_FALSE(aclIsProxyAuth(nullptr));
}

// ---- the full check ----

using Requester = AclTestRequester;
// Goes to aclCheckStart together with a Requester, which counts the calls and keeps the last
// answer; the answer is -1 until the first call.
constexpr AclCheckCallback *recordRequester = aclTestRecordAnswer;

// The socket layer and the ident table, made once for the whole program.
void aclTestCommOnce()
{
    lookupTestCommInit();
    identInit();
}

// Adds the socket layer to the fixture but starts no resolver helper, so destination lookups fail
// at once and the callback has run by the time aclCheckStart returns.
class AclFullCheck : public AclLists {
protected:
    static void SetUpTestSuite() { aclTestCommOnce(); }
};

TEST_F(AclFullCheck, AnswersBeforeStartReturnsWhenNothingIsLookedUp)
{
    const struct {
        std::vector<std::string> lines;
        const char *url;
        const char *src;
        int answer;
    } cases[] = {
        {{"allow a", "deny all"}, "http://h/", "10.1.0.1", ACL_ALLOWED},
        {{"allow a", "deny all"}, "http://h/", "10.2.0.1", ACL_DENIED},
        {{"deny a"}, "http://h/", "10.2.0.1", ACL_ALLOWED},
        {{}, "http://h/", "10.2.0.1", ACL_ALLOWED},
        {{"allow !a b"}, "http://h/", "10.2.0.1", ACL_ALLOWED},
        // credentials are required even on a deny line or a negated reference
        {{"allow users"}, "http://h/", "10.1.0.1", ACL_AUTH_REQUIRED},
        {{"deny !users", "allow all"}, "http://h/", "10.1.0.1", ACL_AUTH_REQUIRED},
        {{"allow a users", "deny all"}, "http://h/", "10.2.0.1", ACL_DENIED},
        // an ident lookup needs the client connection
        {{"allow who"}, "http://h/", "10.1.0.1", ACL_DENIED},
        {{"deny !who", "allow all"}, "http://h/", "10.1.0.1", ACL_DENIED},
        // an unresolvable destination is answered at once and tested as
        // 255.255.255.255, which only "all" holds
        {{"deny !numeric", "allow all"}, "http://10.1.2.3/", "10.1.0.1", ACL_DENIED},
        {{"allow numeric"}, "http://10.1.2.3/", "10.1.0.1", ACL_DENIED},
    };
    for (const auto &c : cases) {
        std::string trace = std::string(c.url) + " " + c.src;
        for (const std::string &l : c.lines)
            trace += " | " + l;
        SCOPED_TRACE(trace);
        Requester who;
        request_t *r = aclTestRequest(c.url);
        aclCheck_t *check =
            aclChecklistCreate(list(c.lines), r, aclTestAddr(c.src), aclTestAddr("10.9.9.9"), nullptr, nullptr);
        // Hands the check over. The tests look at it again only while no answer has been given,
        // and never free an answered one.
        aclCheckStart(check, recordRequester, &who);
        EXPECT_EQ(1, who.calls);
        EXPECT_EQ(c.answer, who.answer);
        requestUnlink(r);
    }
}

TEST_F(AclFullCheck, DestinationLookupThatFailsUsesTheFallback)
{
    aclTestAcl("acl anywhere dst 0.0.0.0/0.0.0.0");
    aclTestAcl("acl net10 dst 10.0.0.0/8");
    // The failed lookup is tested as 255.255.255.255. "anywhere" holds it and "net10" does not, so
    // the last two lines match nothing and give the opposite of their own verb.
    const struct {
        const char *line;
        int answer;
    } cases[] = {
        {"allow anywhere", ACL_ALLOWED},
        {"allow net10", ACL_DENIED},
        {"deny net10", ACL_ALLOWED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Requester who;
        request_t *r = aclTestRequest("http://unresolved.example/");
        aclCheck_t *check =
            aclChecklistCreate(list({c.line}), r, aclTestAddr("10.1.0.1"), aclTestAddr("10.9.9.9"), nullptr, nullptr);
        aclCheckStart(check, recordRequester, &who);
        EXPECT_EQ(1, who.calls);
        EXPECT_EQ(c.answer, who.answer);
        requestUnlink(r);
    }
}

TEST_F(AclFullCheck, FailedIdentIsKeptWithTheConnection)
{
    ConnStateData *conn = static_cast<ConnStateData *>(xcalloc(1, sizeof(ConnStateData)));
    // Registered as callback data, so the cbdataFree at the end of the test releases it.
    cbdataAdd(conn, cbdataXfree, 0);
    // The proxy holds no such local address, so the ident socket cannot be
    // made and the lookup fails at once.
    conn->me.sin_family = conn->peer.sin_family = AF_INET;
    conn->me.sin_addr = aclTestAddr("192.0.2.1");
    conn->peer.sin_addr = aclTestAddr("192.0.2.2");
    // The failed lookup yields the name "-". REQUIRED does not accept it, so "allow who" ends in
    // the opposite, denied, while the ACL that lists "-" itself matches.
    const struct {
        const char *line;
        int answer;
    } cases[] = {
        {"allow who", ACL_DENIED},
        {"allow failed", ACL_ALLOWED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The case before left "-" here, which would answer this one without a lookup.
        conn->ident[0] = '\0';
        Requester who;
        request_t *r = aclTestRequest("http://h/");
        aclCheck_t *check =
            aclChecklistCreate(list({c.line}), r, aclTestAddr("10.1.0.1"), aclTestAddr("10.9.9.9"), nullptr, nullptr);
        // The check gets the connection's own name buffer and its size, and the outcome is written
        // back there, even when the answer is denied.
        aclChecklistSetConn(check, conn, &conn->me, &conn->peer, conn->ident, sizeof(conn->ident));
        aclCheckStart(check, recordRequester, &who);
        EXPECT_EQ(1, who.calls);
        EXPECT_EQ(c.answer, who.answer);
        EXPECT_STREQ("-", conn->ident);
        requestUnlink(r);
    }
    // a later check starting with the connection's name asks nobody
    Requester who;
    // Only the name is passed, no connection. No lookup could be made, so the allowed answer can
    // come only from the "-" kept earlier.
    aclCheck_t *check =
        aclChecklistCreate(list({"allow failed"}), nullptr, aclTestAddr("10.1.0.1"), aclTestAddr("10.9.9.9"), nullptr,
                           conn->ident);
    aclCheckStart(check, recordRequester, &who);
    EXPECT_EQ(ACL_ALLOWED, who.answer);
    cbdataFree(conn);
}

// ---- with real resolver helpers: lookups that take time ----

class AclResolved : public AclLists {
protected:
    std::string program;
    static void SetUpTestSuite() { aclTestCommOnce(); }
    void SetUp() override
    {
        AclLists::SetUp();
        currentTimeUpdate();
        program = std::string(BRELK_BINARY_DIR) + "/helpers/tarnwick";
        // Config borrows the string's buffer, so the member must stay unchanged until TearDown
        // clears the pointer.
        Config.cache_dns_program = program.data();
        Config.dns_children = 1;
        Config.restart_times = 0;
        Config.dns_nameservers = nullptr;
        dnsInit();
        ASSERT_NE(nullptr, tarnwicks);
        aclTestAcl("acl local srcdomain localhost");
        aclTestAcl("acl loopback dst 127.0.0.0/8");
    }
    void TearDown() override
    {
        // The flag is global and raised only around dnsShutdown; left set, it would still hold in
        // the next test's SetUp.
        shutting_down = 1;
        dnsShutdown();
        shutting_down = 0;
        Config.cache_dns_program = nullptr;
        AclLists::TearDown();
    }
    // Turns the event loop until done() holds, for at most 100 rounds, so a lost answer fails the
    // test instead of hanging it. The condition is asked before each round and once more at the
    // end, so it must bear being called repeatedly.
    static bool runUntil(const std::function<bool()> &done)
    {
        for (int i = 0; i < 100 && !done(); i++)
            comm_select(100);
        return done();
    }
};

TEST_F(AclResolved, WaitsForTheLookupAndResumesOnTheSameLine)
{
    const struct {
        const char *url;
        const char *src;
        std::vector<std::string> lines;
        acl_type_t slot;
        int answer;
    } cases[] = {
        {"http://h/", "127.0.0.1", {"allow local", "deny all"}, ACL_SRCDOMAIN, ACL_ALLOWED},
        {"http://h/", "127.0.0.1", {"deny !local", "allow all"}, ACL_SRCDOMAIN, ACL_ALLOWED},
        {"http://localhost/", "10.1.0.1", {"allow loopback", "deny all"}, ACL_DST, ACL_ALLOWED},
        {"http://localhost/", "10.1.0.1", {"deny loopback", "allow all"}, ACL_DST, ACL_DENIED},
        {"http://127.0.0.1/", "10.1.0.1", {"allow numeric", "deny all"}, ACL_DSTDOMAIN, ACL_DENIED},
    };
    for (const auto &c : cases) {
        std::string trace = std::string(c.url) + " " + c.src;
        for (const std::string &l : c.lines)
            trace += " | " + l;
        SCOPED_TRACE(trace);
        // Empties both caches, or an answer left by an earlier case would be found at once and the
        // check would not wait.
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
        ipcache_init();
        fqdncacheInit();
        Requester who;
        request_t *r = aclTestRequest(c.url);
        aclCheck_t *check =
            aclChecklistCreate(list(c.lines), r, aclTestAddr(c.src), aclTestAddr("10.9.9.9"), nullptr, nullptr);
        aclCheckStart(check, recordRequester, &who);
        ASSERT_EQ(0, who.calls) << "the check waits";
        // Read only after the assertion that no answer was given, since the check is still waiting
        // then. The full check marks the slot pending, where the fast check only marks it needed.
        EXPECT_EQ(ACL_LOOKUP_PENDING, check->state[c.slot]);
        ASSERT_TRUE(runUntil([&who] { return who.calls > 0; }));
        EXPECT_EQ(1, who.calls);
        EXPECT_EQ(c.answer, who.answer);
        // a second check finds the answer cached and needs no lookup
        Requester again;
        // Uses the same list and request but a new check. Its single call must come before
        // aclCheckStart returns, with no turn of the event loop.
        check = aclChecklistCreate(lists.back(), r, aclTestAddr(c.src), aclTestAddr("10.9.9.9"), nullptr, nullptr);
        aclCheckStart(check, recordRequester, &again);
        EXPECT_EQ(1, again.calls);
        EXPECT_EQ(c.answer, again.answer);
        requestUnlink(r);
    }
}

TEST_F(AclResolved, SurvivesItsRequesterItsListAndItsOwner)
{
    enum Gone { REQUESTER, LIST, OWNER };
    const struct {
        Gone gone;
        int calls;
        int answer;
    } cases[] = {
        {REQUESTER, 0, -1},
        {LIST, 1, ACL_DENIED},
        {OWNER, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gone);
        ipcacheFreeMemory();
        fqdncacheFreeMemory();
        ipcache_init();
        fqdncacheInit();
        Requester who;
        aclCheck_t *check = aclChecklistCreate(list({"allow local"}), nullptr, aclTestAddr("127.0.0.1"),
                                               aclTestAddr("10.9.9.9"), nullptr, nullptr);
        aclCheckStart(check, recordRequester, &who);
        ASSERT_EQ(0, who.calls);
        switch (c.gone) {
        case REQUESTER:
            // The Requester object itself lives on, so its counters can still be read after it has
            // left.
            who.leave();
            break;
        case LIST:
            // Destroys the fixture's own element in place, so TearDown does not free the lines a
            // second time.
            aclDestroyAccessList(&lists.back());
            break;
        case OWNER:
            // Freed in the middle of a lookup; the resolver's answer arrives later and must find
            // no check to resume.
            aclChecklistFree(check);
            break;
        }
        // until the resolver has answered and the answer was handed on
        ASSERT_TRUE(runUntil([] { return fqdncache_gethostbyaddr(aclTestAddr("127.0.0.1"), 0) != nullptr; }));
        // A few more rounds give a late or repeated callback the chance to show up in the count.
        for (int i = 0; i < 5; i++)
            comm_select(10);
        EXPECT_EQ(c.calls, who.calls);
        EXPECT_EQ(c.answer, who.answer);
    }
}

}  // namespace
