// cache_object requests served into store entries: the menu, 404 for
// unknown, hidden and disabled actions, 401 challenges whose realm is the
// action, passwords from the URL and from Basic credentials, "none",
// "disable" and "all", shutdown, and no password in the cache log.
#include "manager/cache_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "forward/fwd_test_setup.h"
#include "lib/base64.h"
#include "manager/cache_manager_test_setup.h"
#include "origins/protocols.h"

namespace {

// A fixed body that lets a test tell that this page, and not the menu or an error page, was
// served.
void pageOpen(Packer *p)
{
    packerPrintf(p, "open page body\n");
}

// Registered with pw_req set, so its text may appear only after the password check has passed.
void pageSecret(Packer *p)
{
    packerPrintf(p, "secret page body\n");
}

class ObjectCache : public FwdTest {
  protected:
    void SetUp() override
    {
        FwdTest::SetUp();
        // SetUp runs for each test, but the built-in actions and protocol rows are registered just
        // once per process, hence the static flag.
        static bool rows = false;
        if (!rows) {
            rows = true;
            quelmarInit();
            protocolsInit();
        }
        // The last two arguments are pw_req and atomic: test_open is public without a password
        // line, test_secret is hidden.
        quelmarRegister("test_open", "Open Test Page", pageOpen, 0, 1);
        quelmarRegister("test_secret", "Secret Test Page", pageSecret, 1, 1);
    }

    struct Answer {
        int status;
        std::string text;
    };

    /* Serves url (with an Authorization header when auth is given) and
     * returns the stored reply. */
    Answer serve(const char *url, const char *auth = nullptr)
    {
        std::string hdrs;
        // The whole of auth is encoded as it stands, so a case can send credentials without a
        // colon.
        if (auth)
            hdrs = std::string("Authorization: Basic ") + base64Encode(auth) + "\r\n";
        request_t *r = makeRequest(METHOD_GET, url, hdrs.c_str());
        // Status 0 matches no expected status, so a URL that cannot be made into a request fails
        // its case instead of crashing the test.
        if (r == nullptr)
            return {0, ""};
        StoreEntry *e = makeEntry(r);
        // Descriptor -1 makes the client "[unknown]", which the log test looks for.
        objectcacheStart(-1, r, e);
        // Status and text are copied out before the unlock below, after which the entry may no
        // longer exist.
        Answer a{status(e), stored(e)};
        // These pages all use a producer, so every answer, errors included, must be complete when
        // the call returns.
        EXPECT_EQ(STORE_OK, e->store_status) << url;
        // An answer that expires now or earlier cannot be served again as fresh.
        EXPECT_LE(e->expires, currentSeconds) << url;
        storeUnlockObject(e);
        requestUnlink(r);
        storeTestRunEvents();
        return a;
    }
};

TEST_F(ObjectCache, AnswersByActionAndPassword)
{
    // Each row sets the password lines, makes one request and looks for a text in the stored
    // reply. "S3cret" and "s3cre" check that a difference in case or a mere prefix of the password
    // is refused.
    const struct {
        std::vector<std::vector<std::string>> passwords;
        const char *url;
        const char *auth;
        int status;
        const char *contains;
    } cases[] = {
        {{}, "cache_object://localhost/", nullptr, 200, " test_open             \tOpen Test Page\tpublic\n"},
        {{}, "cache_object://localhost", nullptr, 200, " test_secret           \tSecret Test Page\thidden\n"},
        {{}, "cache_object://localhost/test_open", nullptr, 200, "\r\n\r\nopen page body\n"},
        {{}, "cache_object://localhost/no_such_page", nullptr, 404, "ERR_INVALID_URL"},
        // protected and no password line: hidden, not challenged
        {{}, "cache_object://localhost/test_secret", nullptr, 404, "ERR_INVALID_URL"},
        {{{"s3cret", "test_secret"}}, "cache_object://localhost/test_secret", nullptr, 401,
         "WWW-Authenticate: Basic realm=\"test_secret\"\r\n"},
        {{{"s3cret", "test_secret"}}, "cache_object://localhost/test_secret@S3cret", nullptr, 401,
         "ERR_CACHE_MGR_ACCESS_DENIED"},
        {{{"s3cret", "test_secret"}}, "cache_object://localhost/test_secret@s3cre", nullptr, 401,
         "ERR_CACHE_MGR_ACCESS_DENIED"},
        {{{"s3cret", "test_secret"}}, "cache_object://localhost/test_secret@s3cret", nullptr, 200,
         "secret page body\n"},
        // Basic credentials replace the URL's password, whatever it is
        {{{"s3cret", "test_secret"}}, "cache_object://localhost/test_secret@wrong", "admin:s3cret",
         200, "secret page body\n"},
        {{{"s3cret", "test_secret"}}, "cache_object://localhost/test_secret@s3cret", "admin:wrong",
         401, "realm=\"test_secret\""},
        // credentials without a colon are ignored: the URL's password counts
        {{{"s3cret", "test_secret"}}, "cache_object://localhost/test_secret@s3cret", "s3cret", 200,
         "secret page body\n"},
        // a password with colons after the user name
        {{{"a:b:c", "test_secret"}}, "cache_object://localhost/test_secret", "u:a:b:c", 200,
         "secret page body\n"},
        {{{"none", "test_secret"}}, "cache_object://localhost/test_secret", nullptr, 200,
         "secret page body\n"},
        {{{"disable", "test_open"}}, "cache_object://localhost/test_open@x", nullptr, 404,
         "ERR_INVALID_URL"},
        // "disable" on the menu: named, it is not found; implied, it is refused
        {{{"disable", "menu"}}, "cache_object://localhost/menu", nullptr, 404, "ERR_INVALID_URL"},
        {{{"disable", "menu"}}, "cache_object://localhost/", nullptr, 401, "realm=\"menu\""},
        // an earlier "all" line decides
        {{{"early", "all"}, {"late", "test_secret"}}, "cache_object://localhost/test_secret@late",
         nullptr, 401, "realm=\"test_secret\""},
        {{{"early", "all"}, {"late", "test_secret"}}, "cache_object://localhost/test_secret@early",
         nullptr, 200, "secret page body\n"},
    };
    for (const auto &c : cases) {
        QuelmarTestPasswords pw(c.passwords);
        Config.quelmar_passwd = pw.head();
        Answer a = serve(c.url, c.auth);
        // Cleared before the checks, since pw owns the list and is destroyed at the end of this
        // pass.
        Config.quelmar_passwd = nullptr;
        EXPECT_EQ(c.status, a.status) << c.url << (c.auth ? c.auth : "");
        EXPECT_NE(std::string::npos, a.text.find(c.contains))
            << c.url << ": wanted " << c.contains << " in\n" << a.text;
        // Only action pages are plain text by contract here; the error replies are not held to a
        // type.
        if (c.status == 200) {
            EXPECT_NE(std::string::npos, a.text.find("Content-Type: text/plain")) << c.url;
        }
    }
}

TEST_F(ObjectCache, ShutdownWithItsPassword)
{
    // Without this line shutdown would be hidden and give 404, so the line is what makes the 401
    // below possible.
    QuelmarTestPasswords pw(QuelmarTestLines{{"stop-now", "shutdown"}});
    Config.quelmar_passwd = pw.head();
    shutdownRequested = 0;
    EXPECT_EQ(401, serve("cache_object://localhost/shutdown").status);
    // A refused request must not have run the action: the check comes before the producer.
    EXPECT_EQ(0, shutdownRequested);
    Answer a = serve("cache_object://localhost/shutdown@stop-now");
    Config.quelmar_passwd = nullptr;
    EXPECT_EQ(200, a.status);
    EXPECT_EQ(1, shutdownRequested);
    // headers only
    EXPECT_EQ(a.text.size(), a.text.find("\r\n\r\n") + 4) << a.text;
    // The flag and the SIGTERM handling belong to the whole process, so both are put back for the
    // tests that follow.
    shutdownRequested = 0;
    signal(SIGTERM, SIG_DFL);
}

TEST_F(ObjectCache, PasswordsNeverReachTheCacheLog)
{
    // A temporary file stands in for the cache log, so that everything written during the requests
    // can be searched afterwards.
    FILE *log = tmpfile();
    FILE *saved = debug_log;
    int levels[MAX_DEBUG_SECTIONS];
    // The levels are global and are restored below, together with the log stream.
    memcpy(levels, debugLevels, sizeof(levels));
    debug_log = log;
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = 6; /* the store prints its URLs as they are at 7 and above */
    QuelmarTestPasswords pw(QuelmarTestLines{{"Hunter2pw", "test_secret"}});
    Config.quelmar_passwd = pw.head();
    // The four requests take the right and the wrong password from the URL, then Basic credentials
    // with a user, then Basic text without a colon. The last is ignored, which leaves no password
    // and gives 401, but its text must not be logged either.
    EXPECT_EQ(200, serve("cache_object://localhost/test_secret@Hunter2pw").status);
    EXPECT_EQ(401, serve("cache_object://localhost/test_secret@Hunter2px").status);
    EXPECT_EQ(200, serve("cache_object://localhost/test_secret", "me:Hunter2pw").status);
    EXPECT_EQ(401, serve("cache_object://localhost/test_secret", "Hunter2pz").status);
    Config.quelmar_passwd = nullptr;
    // Restored before the file is closed, or later messages would go to a closed stream.
    debug_log = saved;
    memcpy(debugLevels, levels, sizeof(levels));
    fflush(log);
    // A stream that has been written must be flushed and repositioned before it is read.
    rewind(log);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), log)) > 0)
        text.append(buf, n);
    fclose(log);
    // Shows that messages really were captured; with an empty log the search for a leak would pass
    // without proving anything. The user name may be logged, the password may not.
    EXPECT_NE(std::string::npos, text.find("QUELMAR: me@[unknown] requesting 'test_secret'")) << text;
    // All the passwords sent above begin with "Hunter2p" and differ only after it, so one search
    // covers the right and the wrong ones.
    size_t leak = text.find("Hunter2p");
    EXPECT_EQ(std::string::npos, leak) << text.substr(leak == std::string::npos ? 0 : text.rfind("\n", leak), 300);
}

} // namespace
