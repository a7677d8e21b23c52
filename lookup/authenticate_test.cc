// Proxy authentication: credentials decoded whole or refused; full checks
// against our real passwd_auth helper (bcrypt and yescrypt accepted, other
// hashes and plain text never), the verdict cache with its time to live and
// password changes, verdicts that count for one check only, the reply words
// of a scripted authenticator, requesters and processes that go away; and
// no password in the cache log at any level.
#include "lookup/authenticate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lookup/acl.h"
#include "lookup/acl_test_setup.h"
#include "lookup/lookup_test_setup.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"

namespace {

// "Basic " and the base64 of credentials, of any length.
std::string basic(const std::string &credentials)
{
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    size_t i = 0;
    for (; i + 2 < credentials.size(); i += 3) {
        unsigned v = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8 |
                     (unsigned char)credentials[i + 2];
        out += {abc[v >> 18], abc[v >> 12 & 63], abc[v >> 6 & 63], abc[v & 63]};
    }
    if (i + 1 == credentials.size()) {
        unsigned v = (unsigned char)credentials[i] << 16;
        out += {abc[v >> 18], abc[v >> 12 & 63], '=', '='};
    } else if (i + 2 == credentials.size()) {
        unsigned v = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8;
        out += {abc[v >> 18], abc[v >> 12 & 63], abc[v >> 6 & 63], '='};
    }
    return out;
}

// Forgets every cached verdict, so that each test starts with none.
void emptyVerdictCache()
{
    if (proxy_auth_cache == nullptr)
        return;
    std::vector<hash_link *> links;
    hash_walk_start(proxy_auth_cache);
    for (hash_link *l; (l = hash_walk_next(proxy_auth_cache)) != nullptr;)
        links.push_back(l);
    for (hash_link *l : links) {
        hash_remove_link(proxy_auth_cache, l);
        aclProxyAuthUserFree(reinterpret_cast<acl_proxy_auth_user *>(l));
    }
}

TEST(ProxyAuthDecode, CredentialsAreTakenWholeOrRefused)
{
    aclTestInit();
    const std::string name63(63, 'n');
    const std::string long_pw(8000, 'p');
    const struct {
        std::string value;
        bool null_value;
        int ok;
        std::string user;
        std::string passwd;
    } cases[] = {
        {"", true, 0, "", ""},
        {"Basic", false, 0, "", ""},
        {"Basic xyz", false, 0, "", ""}, // decodes to no ":"
        {basic("alice:secret"), false, 1, "alice", "secret"},
        {basic("alice:"), false, 1, "alice", ""},
        {basic("alice"), false, 0, "", ""},
        {basic("alice:pass word:with:colons"), false, 1, "alice", "pass word:with:colons"},
        {basic("bob:pw") + "\nignored", false, 1, "bob", "pw"},
        // never shortened: a cut password would let its prefixes in
        {basic(name63 + ":pw"), false, 1, name63, "pw"},
        {basic(name63 + "n:pw"), false, 0, "", ""},
        {basic("alice:" + long_pw), false, 1, "alice", long_pw},
        {basic("alice:" + long_pw + std::string(200, 'p')), false, 0, "", ""},
        // a name the authenticator could not tell from the password
        {basic("al ice:pw"), false, 0, "", ""},
        {basic("al\tice:pw"), false, 0, "", ""},
        {basic("al\x01ice:pw"), false, 0, "", ""},
        {basic("al\x7fice:pw"), false, 0, "", ""},
        {"Basic YWxpY2U6cAB3", false, 0, "", ""}, // "alice:p\0w"
        {"Basic YWxpY2U6eAp5", false, 1, "alice", "x\ny"}, // refused later, unsent
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 60));
        ProxyAuthCredentials cred;
        int ok = aclDecodeProxyAuth(c.null_value ? nullptr : c.value.c_str(), &cred);
        EXPECT_EQ(c.ok, ok);
        if (ok) {
            EXPECT_EQ(c.user, cred.user);
            EXPECT_EQ(c.passwd, cred.passwd);
        } else {
            EXPECT_EQ(nullptr, cred.passwd);
        }
        aclProxyAuthCredentialsClean(&cred);
    }
}

// Pre-computed hashes of our test users; every password is the user name
// and "-pw" except carol's, which holds a blank.
const char kPasswordFile[] =
    "# users of the tests\n"
    "\n"
    "alice:$2y$04$nPpZYSAFB4tYno2Bf1RbSe1S2JRBQ9YNOou2fwc0dNC8emOLVDjK2\n"
    "bob:$y$j9T$Gh6uDr0SSocMjHq.EikW81$0mp6URt2a3NSLqXpeSzHNMdhdfG2dbjGuoae10XGqH9\n"
    "carol:$2b$04$wJ8.0YJ7eBDuiqSeQAWyyuuKo8pfAuxK84mYWuphUb9tsFcejZEAS\n"
    "eve:$6$GZSOtWEPHsqsNneA$1qgdOGmcB46TrcodIrw1oVAldbLLeHZJIZqisq/06WkvPWuTX0qngTcwyPX6TBzxigJc6xSKq.EM.r6NKmJBw/\n"
    "dave:dave-pw\n";

// A scripted authenticator: the reply is the password it was sent, so a
// test chooses the reply line; the password "exit" ends the process.
const char kScript[] = LOOKUP_TEST_SCRIPT_HEAD R"PY(
for line in c.makefile("rb"):
    user, _, pw = line.rstrip(b"\n").partition(b" ")
    if pw == b"exit":
        sys.exit(0)
    c.sendall(pw + b"\n")
)PY";

using Requester = AclTestRequester;

class ProxyAuth : public ::testing::Test {
protected:
    std::vector<acl_access *> lists;
    std::vector<std::string> files;

    static void SetUpTestSuite()
    {
        aclTestInit();
        lookupTestCommInit();
    }
    void SetUp() override
    {
        aclTestInit();
        currentTimeUpdate();
        Config.restart_times = 0;
        Config.authenticate_ttl = 3600;
        for (const char *l : {"acl all src 0.0.0.0/0.0.0.0", "acl users proxy_auth REQUIRED",
                              "acl onlybob proxy_auth bob", "acl elsewhere src 10.99.0.0/16"})
            aclTestAcl(l);
        emptyVerdictCache();
    }
    void TearDown() override
    {
        stopPool();
        for (acl_access *&l : lists)
            aclDestroyAccessList(&l);
        aclDestroyAcls(&Config.aclList);
        for (const std::string &f : files)
            unlink(f.c_str());
    }
    // Starts a pool of n processes of program with its arguments.
    void startPool(const std::vector<std::string> &cmdline, int n)
    {
        for (const std::string &w : cmdline)
            wordlistAdd(&Config.authenticate_program, w.c_str());
        Config.authenticate_children = n;
        authenticateInit();
        ASSERT_NE(nullptr, authenticators);
        ASSERT_EQ(n, authenticators->n_running);
    }
    void startPasswdAuth(int n = 1)
    {
        files.push_back(lookupTestWriteFile("authtest-passwd", kPasswordFile, 0600));
        startPool({std::string(BRELK_BINARY_DIR) + "/helpers/passwd_auth", files.back()}, n);
    }
    void stopPool()
    {
        shutting_down = 1;
        authenticateShutdown();
        shutting_down = 0;
        wordlistDestroy(&Config.authenticate_program);
    }
    acl_access *list(const std::vector<std::string> &lines)
    {
        acl_access *head = nullptr;
        for (const std::string &l : lines)
            aclTestAccess("http_access " + l, &head);
        lists.push_back(head);
        return head;
    }
    // One full check of A for a request carrying credentials (none: no
    // header); returns the answer, the user name the request recorded, and
    // how many requests the authenticators were sent meanwhile.
    struct Outcome {
        int answer;
        std::string user;
        int asked;
    };
    Outcome check(acl_access *A, const char *credentials)
    {
        int before = authenticators ? authenticators->stats.requests : 0;
        request_t *r = aclTestRequest("http://h/");
        if (credentials)
            httpHeaderPutStr(&r->header, HDR_PROXY_AUTHORIZATION, basic(credentials).c_str());
        Requester who;
        aclCheck_t *ch = aclChecklistCreate(A, r, aclTestAddr("10.1.0.1"), aclTestAddr("10.9.9.9"), nullptr, nullptr);
        aclCheckStart(ch, aclTestRecordAnswer, &who);
        EXPECT_TRUE(lookupTestRunUntil([&who] { return who.calls > 0; }));
        EXPECT_EQ(1, who.calls);
        Outcome o = {who.answer, r->auth_user_name, (authenticators ? authenticators->stats.requests : 0) - before};
        requestUnlink(r);
        return o;
    }
};

TEST_F(ProxyAuth, TheRealAuthenticatorCachesVerdictsUntilThePasswordChanges)
{
    startPasswdAuth(2);
    acl_access *A = list({"allow users", "deny all"});
    acl_access *bob_only = list({"allow onlybob", "deny all"});
    const struct {
        acl_access *list;
        const char *credentials;
        int answer;
        const char *user; // recorded for the access log
        int asked;
    } cases[] = {
        {A, "alice:alice-pw", ACL_ALLOWED, "alice", 1},
        {A, "alice:alice-pw", ACL_ALLOWED, "alice", 0},        // from the cache
        {A, "alice:wrong", ACL_AUTH_REQUIRED, "alice", 1},     // drops the cached verdict
        {A, "alice:alice-pw", ACL_ALLOWED, "alice", 1},        // so it is asked again
        {A, "alice:alice-pw-and-more", ACL_AUTH_REQUIRED, "alice", 1},
        {A, "alice:alice-p", ACL_AUTH_REQUIRED, "alice", 1},
        {A, "bob:bob-pw", ACL_ALLOWED, "bob", 1},              // yescrypt
        {A, "carol:carol pw", ACL_ALLOWED, "carol", 1},        // bcrypt $2b$, a blank inside
        {A, "eve:eve-pw", ACL_AUTH_REQUIRED, "eve", 1},        // another hash kind
        {A, "dave:dave-pw", ACL_AUTH_REQUIRED, "dave", 1},     // plain text never matches
        {A, "mallory:x", ACL_AUTH_REQUIRED, "mallory", 1},
        {A, ":alice-pw", ACL_AUTH_REQUIRED, "", 1},
        {A, "alice:alice-pw", ACL_ALLOWED, "alice", 1},        // the wrong ones dropped it
        {A, "alice:x\ny", ACL_AUTH_REQUIRED, "alice", 0},      // never sent: a second line
        {A, "al ice:alice-pw", ACL_AUTH_REQUIRED, "", 0},
        {A, nullptr, ACL_AUTH_REQUIRED, "", 0},
        {bob_only, "bob:bob-pw", ACL_ALLOWED, "bob", 0},
        {bob_only, "alice:alice-pw", ACL_DENIED, "alice", 1},  // accepted, not listed
        {bob_only, "alice:alice-pw", ACL_DENIED, "alice", 0},
    };
    int records = memInUse(MEM_ACL_PROXY_AUTH_USER);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.credentials ? c.credentials : "(none)");
        Outcome o = check(c.list, c.credentials);
        EXPECT_EQ(c.answer, o.answer);
        EXPECT_EQ(c.user, o.user);
        EXPECT_EQ(c.asked, o.asked);
    }
    EXPECT_EQ(records + 3, memInUse(MEM_ACL_PROXY_AUTH_USER)) << "alice, bob and carol are cached, once each";
}

TEST_F(ProxyAuth, AVerdictLapsesAfterItsTimeToLive)
{
    startPasswdAuth();
    acl_access *A = list({"allow users"});
    Config.authenticate_ttl = 100;
    EXPECT_EQ(1, check(A, "bob:bob-pw").asked);
    currentSeconds += 99;
    EXPECT_EQ(0, check(A, "bob:bob-pw").asked);
    currentSeconds += 200;
    Outcome o = check(A, "bob:bob-pw");
    EXPECT_EQ(ACL_ALLOWED, o.answer);
    EXPECT_EQ(1, o.asked) << "lapsed";
}

TEST_F(ProxyAuth, WithoutATimeToLiveAVerdictCountsForItsOwnCheckOnly)
{
    startPasswdAuth();
    // the first line takes the verdict and then fails on its other ACL; the
    // second line needs the same verdict again
    acl_access *A = list({"allow users elsewhere", "allow users", "deny all"});
    int records = memInUse(MEM_ACL_PROXY_AUTH_USER);
    for (int ttl : {0, -5}) {
        SCOPED_TRACE(ttl);
        Config.authenticate_ttl = ttl;
        for (int round = 0; round < 2; round++) {
            Outcome o = check(A, "carol:carol pw");
            EXPECT_EQ(ACL_ALLOWED, o.answer);
            EXPECT_EQ(1, o.asked) << "once per check, and nothing cached";
        }
        EXPECT_EQ(ACL_AUTH_REQUIRED, check(A, "carol:wrong").answer);
    }
    EXPECT_EQ(records, memInUse(MEM_ACL_PROXY_AUTH_USER)) << "every record went with its check";
}

TEST_F(ProxyAuth, OnlyARepliesFirstWordBeginningWithOkAccepts)
{
    std::string script = lookupTestWriteFile("authtest-script", kScript, 0755);
    files.push_back(script);
    startPool({script}, 1);
    acl_access *A = list({"allow users", "deny all"});
    const struct {
        const char *reply;
        int answer;
    } cases[] = {
        {"OK", ACL_ALLOWED},   {"ok", ACL_ALLOWED},      {"OKAY", ACL_ALLOWED},
        {"Ok fine", ACL_ALLOWED}, {"ERR", ACL_AUTH_REQUIRED}, {"", ACL_AUTH_REQUIRED},
        {" OK", ACL_AUTH_REQUIRED}, {"KO", ACL_AUTH_REQUIRED}, {"O", ACL_AUTH_REQUIRED},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.reply + "'");
        // a new user each time, so that no verdict comes from the cache
        std::string credentials = "user" + std::to_string(n++) + ":" + c.reply;
        Outcome o = check(A, credentials.c_str());
        EXPECT_EQ(c.answer, o.answer);
        EXPECT_EQ(1, o.asked);
    }
}

TEST_F(ProxyAuth, RequestersAndProcessesThatGoAway)
{
    std::string script = lookupTestWriteFile("authtest-script", kScript, 0755);
    files.push_back(script);
    startPool({script}, 2);
    acl_access *A = list({"allow users", "deny all"});
    int records = memInUse(MEM_ACL_PROXY_AUTH_USER);

    // the owner gives the check up while the authenticator works
    Requester who;
    request_t *r = aclTestRequest("http://h/");
    httpHeaderPutStr(&r->header, HDR_PROXY_AUTHORIZATION, basic("zed:OK").c_str());
    aclCheck_t *ch = aclChecklistCreate(A, r, aclTestAddr("10.1.0.1"), aclTestAddr("10.9.9.9"), nullptr, nullptr);
    aclCheckStart(ch, aclTestRecordAnswer, &who);
    ASSERT_EQ(0, who.calls);
    EXPECT_EQ(ACL_LOOKUP_PENDING, ch->state[ACL_PROXY_AUTH]);
    aclChecklistFree(ch);
    EXPECT_TRUE(lookupTestRunUntil([] { return authenticators->stats.replies == 1; }));
    for (int i = 0; i < 3; i++)
        comm_select(10);
    EXPECT_EQ(0, who.calls);
    EXPECT_EQ(nullptr, proxy_auth_cache ? hash_lookup(proxy_auth_cache, "zed") : nullptr);
    EXPECT_EQ(records, memInUse(MEM_ACL_PROXY_AUTH_USER));
    requestUnlink(r);

    // a process that ends before it answers refuses; the pool goes on
    Outcome o = check(A, "yves:exit");
    EXPECT_EQ(ACL_AUTH_REQUIRED, o.answer);
    EXPECT_EQ(1, authenticators->n_running);
    EXPECT_EQ(ACL_ALLOWED, check(A, "yves:OK").answer);
}

TEST_F(ProxyAuth, NoPasswordReachesTheLogAtAnyLevel)
{
    int saved[MAX_DEBUG_SECTIONS];
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        saved[i] = debugLevels[i];
    startPasswdAuth();
    acl_access *A = list({"allow users", "deny all"});
    std::string log;
    {
        LogCapture capture(ACL_DEBUG_SECTION, MAX_DEBUG_LEVEL);
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = MAX_DEBUG_LEVEL;
        check(A, "alice:Sesame-1");   // refused
        check(A, "carol:carol pw");   // accepted
        check(A, "carol:carol pw");   // from the cache
        check(A, "carol:Sesame-2");   // mismatch
        log = capture.text();
    }
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = saved[i];
    EXPECT_NE(std::string::npos, log.find("aclMatchProxyAuth: checking user 'carol'")) << log;
    for (std::string secret : {std::string("Sesame"), std::string("carol pw"), std::string("carol%20pw"),
                               basic("alice:Sesame-1"), basic("carol:carol pw"), basic("carol:Sesame-2")})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in\n" << log;
}

}  // namespace
