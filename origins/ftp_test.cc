// The FTP gateway's rules that need no server: the reply parser (multi-line
// replies, replies split over reads, long replies), the logins from the URL
// and the Authorization field with the refused CR, LF and NUL, the URL
// path's suffix and kind, the title and "/%2f" URLs, and the 227 scanner.
#include "origins/ftp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/fwd_test_setup.h"
#include "origins/ftp_private.h"
#include "runtime/wordlist.h"

namespace {

// Copies the keys in list order, so a test can compare a whole reply with one EXPECT_EQ. A null
// list gives an empty vector. The list itself stays with the caller, who still has to destroy it.
std::vector<std::string> words(const wordlist *w)
{
    std::vector<std::string> v;
    for (; w; w = w->next)
        v.push_back(w->key);
    return v;
}

// Fixture for tests that need a record but no connection. Each record made by state() is
// remembered in states and released in TearDown, so a test may end early on a failed ASSERT
// without cleaning up.
class FtpTest : public FwdTest {
  protected:
    void SetUp() override
    {
        FwdTest::SetUp();
        // The anonymous row of the login test expects exactly this password, so the two must
        // change together.
        Config.ftp_user = (char *)"Brelk@";
    }
    void TearDown() override
    {
        // The records are plain xcalloc memory without destructors, so what they own is released
        // by hand. Only request and title_url are covered; a test that makes a record own anything
        // else has to release that too.
        for (FtpStateData *s : states) {
            requestUnlink(s->request);
            xfree(s->title_url);
            xfree(s);
        }
        FwdTest::TearDown();
    }

    /* A record for url with the request header lines hdrs. */
    FtpStateData *state(const char *url, const char *hdrs = "")
    {
        // Zeroed memory is the starting state the tests rely on: all flags clear, typecode 0,
        // empty user and password, and no title_url.
        FtpStateData *s = (FtpStateData *)xcalloc(1, sizeof(FtpStateData));
        s->request = makeRequest(METHOD_GET, url, hdrs);
        // Zero is a valid descriptor number, so the zeroed field has to be set to -1 to mean that
        // no data connection is open.
        s->data.fd = -1;
        states.push_back(s);
        return s;
    }

    std::vector<FtpStateData *> states;
};

// Each row gives the bytes held, the code and lines expected from them, and how many bytes the
// reply uses up. The used count matters as much as the lines: it tells where the next reply
// starts. In the row with two replies it is 7, the length of "200 a" and its line end, which
// leaves "331 b" untouched.
TEST_F(FtpTest, ReplyParserTakesTheFirstCompleteReply)
{
    const struct {
        // A std::string, because one row holds a NUL byte and needs an explicit length of 17.
        // There the key reads back as "a", since words() stops at the NUL, while the used count
        // still covers all 17 bytes.
        std::string text;
        int code; // 0: no complete reply yet
        std::vector<std::string> lines;
        size_t used;
    } cases[] = {
        {"220 ready\r\n", 220, {"ready"}, 11},
        {"230-Welcome\r\n230-Second\r\n230 Done\r\n", 230, {"Welcome", "Second", "Done"}, 35},
        // continuation lines without a code are kept whole
        {"230-Welcome\r\n  plain text\r\n230 Done\r\n", 230, {"Welcome", "  plain text", "Done"}, 37},
        // the final line's code need not be the first line's
        {"230-a\r\n220 b\r\n", 220, {"a", "b"}, 14},
        // line ends before and after are taken with the reply
        {"\r\n\n220 x\r\n\r\n", 220, {"x"}, 12},
        // only the first of two replies, so the second stays held
        {"200 a\r\n331 b\r\n", 200, {"a"}, 7},
        // a bare CR ends a line too
        {"220 x\r", 220, {"x"}, 6},
        // short lines are kept whole
        {"12\r\n200 ok\r\n", 200, {"12", "ok"}, 12},
        // a NUL byte is an ordinary byte, not the end of the text
        {std::string("200-a\0b\r\n200 ok\r\n", 17), 200, {"a", "ok"}, 17},
        {"220 ready", 0, {}, 0},
        {"230-Welcome\r\n230 Do", 0, {}, 0},
        {"230-Welcome\r\n", 0, {}, 0},
        {"\n", 0, {}, 0},
        {"", 0, {}, 0},
    };
    for (const auto &c : cases) {
        // Reset for each row, so that a value left by the previous row cannot satisfy a check.
        int code = -1;
        size_t used = 0;
        wordlist *w = ftpParseControlReply(c.text.data(), c.text.size(), &code, &used);
        if (c.code == 0) {
            EXPECT_EQ(nullptr, w) << c.text;
            // EXPECT lets the loop go on after a failure, so a list returned against expectation
            // is still released here.
            wordlistDestroy(&w);
            continue;
        }
        ASSERT_NE(nullptr, w) << c.text;
        EXPECT_EQ(c.code, code) << c.text;
        EXPECT_EQ(c.lines, words(w)) << c.text;
        EXPECT_EQ(c.used, used) << c.text;
        wordlistDestroy(&w);
    }
}

// Feeds each prefix of a three-line reply, from 1 byte up to all 35, as if the rest had not
// arrived yet. Prefixes that end after a complete "230-" line must still give no reply.
TEST_F(FtpTest, ReplySplitOverReadsIsCompleteOnlyWithItsFinalLine)
{
    const std::string reply = "230-Welcome\r\n230-Second\r\n230 Done\r\n";
    // This is 33, the length up to and including "Done". With 33 bytes the final line could still
    // grow, so no reply is expected; the CR, as byte 34, completes it.
    const size_t final_end = reply.size() - 2; // the CR after "230 Done"
    for (size_t n = 1; n <= reply.size(); n++) {
        int code = 0;
        size_t used = 0;
        wordlist *w = ftpParseControlReply(reply.data(), n, &code, &used);
        if (n <= final_end) {
            EXPECT_EQ(nullptr, w) << n << " bytes";
        } else {
            ASSERT_NE(nullptr, w) << n << " bytes";
            EXPECT_EQ(230, code);
            // With 34 bytes the CR alone ends the reply and 34 are used; with 35 the LF is taken
            // along as well. So the used count equals the prefix length in both cases.
            EXPECT_EQ(n, used);
        }
        wordlistDestroy(&w);
    }
}

// A reply may span several buffer sizes, and the parser has to return it whole, with no line lost
// or cut.
TEST_F(FtpTest, ReplyLongerThanOneBuffer)
{
    std::string reply;
    for (int i = 0; i < 80; i++)
        reply += "230-line " + std::to_string(i) + " " + std::string(90, 'x') + "\r\n";
    reply += "230 end\r\n";
    // Guards the test's own premise. The 80 lines take 103 or 104 bytes each and the last one 9,
    // 8319 in all, just above twice 4096. Shortening the lines or raising the buffer size would
    // make this fail first.
    ASSERT_GT(reply.size(), 2u * FTP_CTRL_BUF_SZ);
    int code = 0;
    size_t used = 0;
    wordlist *w = ftpParseControlReply(reply.data(), reply.size(), &code, &used);
    ASSERT_NE(nullptr, w);
    std::vector<std::string> lines = words(w);
    EXPECT_EQ(81u, lines.size());
    // Index 79 is the last continuation line, directly before "end", so this shows that the order
    // holds and the text is uncut far into the reply.
    EXPECT_EQ("line 79 " + std::string(90, 'x'), lines[79]);
    EXPECT_EQ("end", lines.back());
    EXPECT_EQ(reply.size(), used);
    wordlistDestroy(&w);
}

// Covers each way a login is found or refused. The rows with an Authorization field name a user
// without a password in the URL, since only then is the field looked at.
TEST_F(FtpTest, LoginFromTheUrlOrTheAuthorizationField)
{
    const struct {
        const char *url;
        const char *hdrs;
        FtpAuthResult result;
        // Null in the rows that expect FTP_AUTH_UNSAFE, where the buffers may be half filled and
        // their content is not checked. Refused rows do check it: the URL's user name must be
        // there with an empty password.
        const char *user;
        const char *password;
        bool authenticated;
    } cases[] = {
        {"ftp://h/", "", FTP_AUTH_ACCEPTED, "anonymous", "Brelk@", false},
        {"ftp://joe:pw@h/", "", FTP_AUTH_ACCEPTED, "joe", "pw", false},
        {"ftp://j%40e:p%3Aw@h/", "", FTP_AUTH_ACCEPTED, "j@e", "p:w", false},
        {"ftp://:pw@h/", "", FTP_AUTH_ACCEPTED, "", "pw", false},
        {"ftp://joe@h/", "", FTP_AUTH_REFUSED, "joe", "", false},
        // Basic am9lOnNlY3JldA== is joe:secret
        {"ftp://joe@h/", "Authorization: Basic am9lOnNlY3JldA==\r\n", FTP_AUTH_ACCEPTED, "joe",
         "secret", true},
        // ann:x names another user than the URL
        {"ftp://joe@h/", "Authorization: Basic YW5uOng=\r\n", FTP_AUTH_REFUSED, "joe", "", true},
        // "joe" without a colon: an empty password
        {"ftp://joe@h/", "Authorization: Basic am9l\r\n", FTP_AUTH_ACCEPTED, "joe", "", true},
        // credentials of another scheme are no credentials
        {"ftp://joe@h/", "Authorization: Digest x\r\n", FTP_AUTH_REFUSED, "joe", "", false},
        // a decoded CR, LF or NUL would end or split a command
        {"ftp://jo%0D%0Ae:pw@h/", "", FTP_AUTH_UNSAFE, nullptr, nullptr, false},
        {"ftp://joe:p%0aw@h/", "", FTP_AUTH_UNSAFE, nullptr, nullptr, false},
        {"ftp://joe:p%00w@h/", "", FTP_AUTH_UNSAFE, nullptr, nullptr, false},
        {"ftp://%00joe@h/", "", FTP_AUTH_UNSAFE, nullptr, nullptr, false},
        // joe:p<CR><LF>w
        {"ftp://joe@h/", "Authorization: Basic am9lOnANCnc=\r\n", FTP_AUTH_UNSAFE, nullptr,
         nullptr, true},
    };
    for (const auto &c : cases) {
        FtpStateData *s = state(c.url, c.hdrs);
        ASSERT_NE(nullptr, s->request) << c.url;
        EXPECT_EQ(c.result, ftpCheckAuth(s, &s->request->header)) << c.url << " " << c.hdrs;
        if (c.user) {
            EXPECT_STREQ(c.user, s->user) << c.url << " " << c.hdrs;
            EXPECT_STREQ(c.password, s->password) << c.url << " " << c.hdrs;
        }
        // Checked for every row, the failing ones included. The flag is set as soon as Basic
        // credentials are found, so it is true for ann:x, although that login is refused, and
        // false when the URL's own login is already unsafe.
        EXPECT_EQ(c.authenticated, (bool)s->flags.authenticated) << c.url << " " << c.hdrs;
    }
}

// Shows that the suffix is matched without regard to case, that only the text after the last ";"
// counts, and that the path's kind is judged after the suffix is gone: "/pub/;type=d" is a
// directory because "/pub/" remains.
TEST_F(FtpTest, UrlPathSuffixAndKind)
{
    const struct {
        const char *url;
        // Zero when no type is given. That includes "/f;type=", where nothing follows the "=" but
        // the suffix is still removed from the path.
        char typecode;
        const char *path;
        bool isdir, root_dir, use_base;
    } cases[] = {
        {"ftp://h/", 0, "/", true, true, false},
        {"ftp://h/pub/", 0, "/pub/", true, false, false},
        {"ftp://h/pub", 0, "/pub", false, false, true},
        {"ftp://h/%2f/", 0, "/%2f/", true, true, false},
        {"ftp://h/pub/;type=d", 'D', "/pub/", true, false, false},
        {"ftp://h/f.txt;TYPE=i", 'I', "/f.txt", false, false, true},
        {"ftp://h/a;b/f;Type=a", 'A', "/a;b/f", false, false, true},
        {"ftp://h/f;type=", 0, "/f", false, false, true},
        {"ftp://h/f;typo=a", 0, "/f;typo=a", false, false, true},
    };
    for (const auto &c : cases) {
        FtpStateData *s = state(c.url);
        ftpCheckUrlpath(s);
        EXPECT_EQ(c.typecode, s->typecode) << c.url;
        EXPECT_STREQ(c.path, strBuf(s->request->urlpath)) << c.url;
        EXPECT_EQ(c.isdir, (bool)s->flags.isdir) << c.url;
        EXPECT_EQ(c.root_dir, (bool)s->flags.root_dir) << c.url;
        EXPECT_EQ(c.use_base, (bool)s->flags.use_base) << c.url;
    }
}

TEST_F(FtpTest, PathsThatCouldChangeACommandAreRefused)
{
    // FTP_ARG_MAX is 1024 - 8 = 1016, so this component of 1017 characters is one too long by
    // itself. The longest accepted row has 1015 letters, because the whole path with its "/" must
    // fit as well: 1 + 1015 = 1016.
    const std::string too_long = "/" + std::string(FTP_ARG_MAX + 1, 'a');
    const struct {
        std::string path;
        int safe;
    } cases[] = {
        {"/pub/file.txt", 1},
        {"/pub/a%20b/", 1},
        {"/%2f/", 1},
        {"/", 1},
        {"/pub%0d%0aDELE%20x/file", 0},
        {"/pub/x%0Ay", 0},
        {"/pub/x%00y", 0},
        {"/pub/x%0d", 0},
        {"/" + std::string(FTP_ARG_MAX - 1, 'a'), 1},
        {too_long, 0},
        {"/x" + too_long, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.safe, ftpUrlPathIsSafe(c.path.c_str())) << c.path;
}

TEST_F(FtpTest, TitleUrlNeverShowsThePassword)
{
    const struct {
        const char *url;
        const char *title;
    } cases[] = {
        {"ftp://h/pub/", "ftp://h/pub/"},
        {"ftp://anonymous:me@h/pub/", "ftp://h/pub/"},
        {"ftp://joe:secret@h:2121/pub/", "ftp://joe@h:2121/pub/"},
    };
    for (const auto &c : cases) {
        FtpStateData *s = state(c.url);
        // The login has to be settled first, because the title takes its user name from the record
        // and not from the URL.
        ASSERT_EQ(FTP_AUTH_ACCEPTED, ftpCheckAuth(s, &s->request->header)) << c.url;
        ftpCheckUrlpath(s);
        ftpBuildTitleUrl(s);
        EXPECT_STREQ(c.title, s->title_url) << c.url;
    }
}

TEST_F(FtpTest, UrlWith2fForErrorPages)
{
    const struct {
        const char *url;
        const char *with2f; // nullptr: not an FTP request
    } cases[] = {
        {"ftp://h/pub/f", "ftp://h/%2f/pub/f"},
        {"ftp://joe:pw@h:2121/a?q=1", "ftp://joe@h:2121/%2f/a"},
        {"file://h/x", "ftp://h/%2f/x"},
        {"http://h/x", nullptr},
    };
    for (const auto &c : cases) {
        // Made without state(), so the fixture does not know this request and the loop has to
        // unlink it itself.
        request_t *r = makeRequest(METHOD_GET, c.url);
        // The result is a static buffer that the next call overwrites, so it is compared within
        // the same round.
        const char *got = ftpUrlWith2f(r);
        if (c.with2f)
            EXPECT_STREQ(c.with2f, got) << c.url;
        else
            EXPECT_EQ(nullptr, got) << c.url;
        requestUnlink(r);
    }
}

// The port is p1 * 256 + p2: 4,1 gives 1025 and 200,10 gives 51210. The last row holds a valid
// address behind 1024 blanks, so only the length limit can refuse it.
TEST_F(FtpTest, PassiveReplyAddress)
{
    const struct {
        std::string text;
        const char *host; // nullptr: refused
        unsigned short port;
    } cases[] = {
        {"Entering Passive Mode (10,0,0,1,4,1)", "10.0.0.1", 1025},
        {"=127,0,0,1,200,10", "127.0.0.1", 51210},
        {"Entering Passive Mode ( 10, 0, 0, 1, 4, 1)", "10.0.0.1", 1025},
        {"Entering Passive Mode (10,0,0,1,256,1)", nullptr, 0},
        {"Entering Passive Mode (10,0,0,1,4,-1)", nullptr, 0},
        {"Entering Passive Mode (10,0,0,1,0,0)", nullptr, 0},
        {"Entering Passive Mode (10,0,0,1,4)", nullptr, 0},
        {"Entering Passive Mode (300,0,0,1,4,1)", nullptr, 0},
        {"Entering Passive Mode (99999999999999999999,0,0,1,4,1)", nullptr, 0},
        {"127,0,0,1,4,1", nullptr, 0}, // the numbers must follow some text
        {"Entering Passive Mode", nullptr, 0},
        {std::string(FTP_PASV_REPLY_MAX, ' ') + "(10,0,0,1,4,1)", nullptr, 0},
    };
    for (const auto &c : cases) {
        char host[64] = "unset";
        unsigned short port = 0;
        int ok = ftpParsePasvReply(c.text.c_str(), host, sizeof(host), &port);
        // Success has to be exactly 1; any other value counts as a refusal.
        EXPECT_EQ(c.host != nullptr, ok == 1) << c.text;
        if (c.host) {
            EXPECT_STREQ(c.host, host) << c.text;
            EXPECT_EQ(c.port, port) << c.text;
        }
    }
}

// The masked form is a fixed text without a line end, while other commands come back unchanged, CR
// and LF included. A null command, as before the first one is sent, gives null.
TEST_F(FtpTest, PassCommandsAreShownMasked)
{
    EXPECT_STREQ("PASS <yourpassword>", ftpCommandShown("PASS secret\r\n"));
    EXPECT_STREQ("USER joe\r\n", ftpCommandShown("USER joe\r\n"));
    EXPECT_EQ(nullptr, ftpCommandShown(nullptr));
}

} // namespace
