// The access log: exact native and common lines for HTTP and ICP records,
// TIMEOUT_ marks, the ident column, columns from outside that could break
// a line, the header brackets and their escape, the hit set, hierarchyNote,
// and rotation into numbered copies (also with none, and for a device).

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "peering/access_log.h"
#include "runtime/MemBuf.h"
#include "runtime/comm_test_setup.h"

namespace {

// Builds log records, formats them through accessLogFormat and compares the text with literal
// lines, then drives accessLogOpen, accessLogWrite, accessLogRotate and accessLogClose on real
// files. The time, zone and format switches are globals, so the fixture pins them before each test
// and the tests change only what they examine. Records start from httpRecord or icpRecord and are
// altered per case. The file tests build on the same fixture, adding a temporary directory and a
// configured log name that must be in place before the log is opened.
const time_t kNow = 1000000000; /* 2001-09-09 01:46:40 UTC */

class AccessLogTest : public CommTest {
  protected:
    void SetUp() override
    {
        // The base fixture goes first; the settings below are then laid over whatever it has set
        // up.
        CommTest::SetUp();
        setenv("TZ", "UTC", 1);
        // setenv alone need not reach the C library's zone data; tzset makes it reread TZ, so the
        // common format shows 01:46:40 +0000 on a machine in any zone.
        tzset();
        Config.onoff.emulate_httpd_log = 0;
        Config.onoff.log_mime_hdrs = 0;
        Config.onoff.log_fqdn = 0;
        currentTime.tv_sec = kNow;
        // 123999 microseconds must print as .123. Rounding to milliseconds would give .124, so
        // this value also proves that the fraction is truncated.
        currentTime.tv_usec = 123999;
        currentSeconds = kNow;
    }
    void TearDown() override
    {
        Config.onoff.emulate_httpd_log = 0;
        Config.onoff.log_mime_hdrs = 0;
        CommTest::TearDown();
    }

    // Takes the record by value because formatting writes defaults back into it; the caller's
    // record stays as it was and can be formatted again in the other style. The string is built
    // from mb.size, so the whole buffer is compared, and it is copied out before the buffer is
    // freed.
    static std::string line(AccessLogEntry al)
    {
        MemBuf mb;
        memBufDefInit(&mb);
        accessLogFormat(&al, &mb);
        std::string s(mb.buf, mb.size);
        memBufClean(&mb);
        return s;
    }
};

AccessLogEntry httpRecord()
{
    AccessLogEntry al = {};
    al.url = "http://www.example/a";
    al.method = METHOD_GET;
    al.status = 200;
    al.content_type = "text/html";
    al.version = 1.0f;
    inet_aton("10.0.0.7", &al.client_addr);
    al.size = 1234;
    al.log_type = LOG_TCP_MISS;
    al.msec = 56;
    hierarchyNote(&al.hier, HIER_DIRECT, "www.example");
    return al;
}

// Leaves method, status and version at zero. The method column then comes from icp_opcode, here
// ICP_QUERY, and the zero status prints as 000 in the native line but as 0 in the common one.
AccessLogEntry icpRecord()
{
    AccessLogEntry al = {};
    al.url = "http://www.example/a";
    al.icp_opcode = 1;
    inet_aton("10.0.0.9", &al.client_addr);
    al.size = 61;
    al.log_type = LOG_UDP_HIT;
    al.msec = 0;
    return al;
}

// One variation of the baseline record with its expected line in each format. A null change leaves
// the baseline untouched; otherwise the function may edit the record or replace it entirely.
struct LineCase {
    const char *what;
    std::function<void(AccessLogEntry *)> change;
    const char *native;
    const char *common;
};

TEST_F(AccessLogTest, LinesInBothFormatsAreExact)
{
    const std::vector<LineCase> cases = {
        {"http miss", nullptr,
         "1000000000.123     56 10.0.0.7 TCP_MISS/200 1234 GET http://www.example/a - DIRECT/www.example text/html\n",
         "10.0.0.7 - - [09/Sep/2001:01:46:40 +0000] \"GET http://www.example/a HTTP/1.0\" 200 1234 TCP_MISS:DIRECT\n"},
        {"icp query", [](AccessLogEntry *al) { *al = icpRecord(); },
         "1000000000.123      0 10.0.0.9 UDP_HIT/000 61 ICP_QUERY http://www.example/a - NONE/- -\n",
         "10.0.0.9 - - [09/Sep/2001:01:46:40 +0000] \"ICP_QUERY http://www.example/a HTTP/0.0\" 0 61 UDP_HIT:NONE\n"},
        {"no reply, nothing known", [](AccessLogEntry *al) {
             *al = AccessLogEntry{};
             al->log_type = LOG_TCP_DENIED;
         },
         "1000000000.123      0 0.0.0.0 TCP_DENIED/000 0 NONE - - NONE/- -\n",
         "0.0.0.0 - - [09/Sep/2001:01:46:40 +0000] \"NONE - HTTP/0.0\" 0 0 TCP_DENIED:NONE\n"},
        {"timed-out selection", [](AccessLogEntry *al) {
             hierarchyNote(&al->hier, HIER_FIRST_PARENT_MISS, "parent.example");
             // The mark belongs to the native format alone: the same record gives
             // TIMEOUT_FIRST_PARENT_MISS there and plain FIRST_PARENT_MISS in the common line.
             al->hier.ping.timedout = 1;
         },
         "1000000000.123     56 10.0.0.7 TCP_MISS/200 1234 GET http://www.example/a - TIMEOUT_FIRST_PARENT_MISS/parent.example text/html\n",
         "10.0.0.7 - - [09/Sep/2001:01:46:40 +0000] \"GET http://www.example/a HTTP/1.0\" 200 1234 TCP_MISS:FIRST_PARENT_MISS\n"},
        {"ident escaped", [](AccessLogEntry *al) { al->ident = "joe user"; },
         "1000000000.123     56 10.0.0.7 TCP_MISS/200 1234 GET http://www.example/a joe%20user DIRECT/www.example text/html\n",
         "10.0.0.7 joe%20user - [09/Sep/2001:01:46:40 +0000] \"GET http://www.example/a HTTP/1.0\" 200 1234 TCP_MISS:DIRECT\n"},
        {"empty texts", [](AccessLogEntry *al) {
             // An empty text must print as "-", just like a null one, or the line would hold two
             // spaces in a row and lose a column.
             al->ident = "";
             al->content_type = "";
         },
         "1000000000.123     56 10.0.0.7 TCP_MISS/200 1234 GET http://www.example/a - DIRECT/www.example -\n",
         "10.0.0.7 - - [09/Sep/2001:01:46:40 +0000] \"GET http://www.example/a HTTP/1.0\" 200 1234 TCP_MISS:DIRECT\n"},
        {"line breaks from outside", [](AccessLogEntry *al) {
             // A raw space would add a column and a raw newline would split the record in two, so
             // they have to come out as %20 and %0a. The content type appears only in the native
             // line, where CR LF becomes %0d%0a.
             al->url = "http://h/a b\nX";
             al->content_type = "text/x\r\nfake";
         },
         "1000000000.123     56 10.0.0.7 TCP_MISS/200 1234 GET http://h/a%20b%0aX - DIRECT/www.example text/x%0d%0afake\n",
         "10.0.0.7 - - [09/Sep/2001:01:46:40 +0000] \"GET http://h/a%20b%0aX HTTP/1.0\" 200 1234 TCP_MISS:DIRECT\n"},
        {"large size", [](AccessLogEntry *al) { al->size = 5000000000LL; },
         "1000000000.123     56 10.0.0.7 TCP_MISS/200 5000000000 GET http://www.example/a - DIRECT/www.example text/html\n",
         "10.0.0.7 - - [09/Sep/2001:01:46:40 +0000] \"GET http://www.example/a HTTP/1.0\" 200 5000000000 TCP_MISS:DIRECT\n"},
    };
    for (const LineCase &c : cases) {
        AccessLogEntry al = httpRecord();
        // An empty std::function tests false; calling it would throw std::bad_function_call.
        if (c.change)
            c.change(&al);
        // Both styles are set explicitly on every pass, because the previous case leaves the
        // common format switched on.
        Config.onoff.emulate_httpd_log = 0;
        EXPECT_EQ(line(al), c.native) << c.what;
        Config.onoff.emulate_httpd_log = 1;
        EXPECT_EQ(line(al), c.common) << c.what;
    }
}

// Covers what formatting does to the record itself: missing values are replaced by printable
// defaults, and these remain visible to the caller afterwards.
TEST_F(AccessLogTest, WriterNormalisesTheRecordAndCutsTheIdent)
{
    AccessLogEntry al = httpRecord();
    // 70 characters go in and 63 are expected. The leading space in the search text matters:
    // without it a longer run of 'a' would match too, since its last 63 characters fit. The string
    // must outlive the call because the record holds only its pointer.
    std::string ident(70, 'a');
    al.ident = ident.c_str();
    al.hier = HierarchyLogEntry{};
    al.content_type = nullptr;
    std::string l = line(al); /* line() formats a copy */
    EXPECT_NE(l.find(" " + std::string(63, 'a') + " NONE/- -\n"), std::string::npos) << l;

    // Formats the record directly, not through line(), since the defaults would otherwise land in
    // a copy. The fields are read after memBufClean, so they must not point into the buffer.
    AccessLogEntry icp = icpRecord();
    MemBuf mb;
    memBufDefInit(&mb);
    accessLogFormat(&icp, &mb);
    memBufClean(&mb);
    EXPECT_STREQ(icp.method_str, "ICP_QUERY");
    EXPECT_STREQ(icp.ident, "-");
    EXPECT_STREQ(icp.content_type, "-");
    EXPECT_STREQ(icp.hier.host, "-");
}

TEST_F(AccessLogTest, HeadersAreAppendedEscapedInBrackets)
{
    AccessLogEntry al = httpRecord();
    al.req_headers = "GET / HTTP/1.0\r\nX: \"a%b\" #;<>?{}|\\^~`[]\r\n";
    // Null headers still produce their own pair of brackets, so the reply part is an empty [] and
    // the two header columns keep their positions.
    al.rep_headers = nullptr;
    Config.onoff.log_mime_hdrs = 1;
    std::string l = line(al);
    const std::string tail =
        " [GET / HTTP/1.0%0d%0aX: %22a%25b%22 %23%3b%3c%3e%3f%7b%7d%7c%5c%5e%7e%60%5b%5d%0d%0a] []\n";
    ASSERT_GE(l.size(), tail.size());
    EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
    // The first newline has to be the last character: the CR LF pairs inside the headers were
    // escaped and did not break the line.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
}

// Header names are matched without regard to case and as a whole, so "authorization" is masked
// while "X-Cookie" is kept. The value is replaced by ten X whatever its length, and the name stays
// readable.
TEST_F(AccessLogTest, CredentialsAndCookiesInTheHeadersAreMasked)
{
    AccessLogEntry al = httpRecord();
    al.req_headers = "GET / HTTP/1.0\r\nauthorization: Basic Zm9vOmJhcg==\r\n"
                     "Proxy-Authorization: Basic c2VjcmV0\r\nCookie: id=42\r\nAccept: */*\r\n";
    // The reply varies how a header line can begin and end: a tab before the colon, a lone CR or
    // lone LF as the line break, and a leading space. Each of these Set-Cookie values must be
    // masked, while the separators themselves survive in escaped form.
    al.rep_headers = "HTTP/1.0 200 OK\r\nSet-Cookie: sid=7\r\nX-Cookie: kept\r\nSet-Cookie2: a=1\r\n"
                     "Set-Cookie\t: b=2\r\nX-A: a\rSet-Cookie: c=3\r\n Set-Cookie: d=4\nSet-Cookie: e=5\r";
    Config.onoff.log_mime_hdrs = 1;
    std::string l = line(al);
    const std::string tail =
        " [GET / HTTP/1.0%0d%0aauthorization: XXXXXXXXXX%0d%0aProxy-Authorization: XXXXXXXXXX%0d%0a"
        "Cookie: XXXXXXXXXX%0d%0aAccept: */*%0d%0a] [HTTP/1.0 200 OK%0d%0aSet-Cookie: XXXXXXXXXX%0d%0a"
        "X-Cookie: kept%0d%0aSet-Cookie2: XXXXXXXXXX%0d%0aSet-Cookie%09: XXXXXXXXXX%0d%0a"
        "X-A: a%0dSet-Cookie: XXXXXXXXXX%0d%0a Set-Cookie: XXXXXXXXXX%0aSet-Cookie: XXXXXXXXXX%0d]\n";
    ASSERT_GE(l.size(), tail.size());
    EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
}

// The result is a newly allocated string, even for null or empty input, and the caller releases it
// with xfree. Spaces pass unchanged here, unlike in the URL column. Byte 0xff must give %ff, which
// also catches sign extension where char is signed.
TEST(AccessLogQuote, EscapesExactlyTheUnsafeBytes)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"plain text, with: spaces/and=signs!", "plain text, with: spaces/and=signs!"},
        {"\t\x7f\xff", "%09%7f%ff"},
        {"%", "%25"},
        {"\"#%;<>?{}|\\^~`[]", "%22%23%25%3b%3c%3e%3f%7b%7d%7c%5c%5e%7e%60%5b%5d"},
    };
    for (const auto &c : cases) {
        char *q = accessLogQuote(c.in);
        // A null const char * must not be streamed into the failure message, hence the substitute
        // text.
        EXPECT_STREQ(q, c.out) << (c.in ? c.in : "(null)");
        xfree(q);
    }
}

TEST(AccessLogTags, HitSetAndNames)
{
    const log_type hits[] = {LOG_TCP_HIT, LOG_TCP_REFRESH_HIT, LOG_TCP_REF_FAIL_HIT, LOG_TCP_IMS_HIT,
                             LOG_TCP_NEGATIVE_HIT, LOG_TCP_MEM_HIT, LOG_TCP_OFFLINE_HIT};
    // Runs through LOG_TYPE_MAX inclusive, so the end marker is also checked to be no hit and to
    // have a name. A tag added later fails here if logTypeIsHit accepts it without an entry in the
    // list above.
    for (int t = LOG_NONE; t <= LOG_TYPE_MAX; t++) {
        bool expect = false;
        for (log_type h : hits)
            expect = expect || h == t;
        EXPECT_EQ(logTypeIsHit((log_type)t), expect ? 1 : 0) << logTypeNames[t];
    }
    EXPECT_STREQ(logTypeNames[LOG_TCP_OFFLINE_HIT], "TCP_OFFLINE_HIT");
    EXPECT_STREQ(logTypeNames[LOG_UDP_MISS_NOFETCH], "UDP_MISS_NOFETCH");
    EXPECT_STREQ(logTypeNames[LOG_TYPE_MAX], "LOG_TYPE_MAX");
    EXPECT_STREQ(hierCodeName(HIER_ANY_PARENT), "ANY_PARENT");
    // The first code past the valid range and one far beyond it both get the fallback text instead
    // of an index outside the name table.
    EXPECT_STREQ(hierCodeName(HIER_MAX), "INVALID CODE");
    EXPECT_STREQ(hierCodeName(99), "INVALID CODE");
}

TEST(AccessLogHierarchy, NoteKeepsAtMost127Characters)
{
    HierarchyLogEntry hl = {};
    std::string host(200, 'h');
    hierarchyNote(&hl, HIER_DEFAULT_PARENT, host.c_str());
    EXPECT_EQ(hl.code, HIER_DEFAULT_PARENT);
    EXPECT_EQ(std::string(hl.host), std::string(127, 'h'));
    // A null host clears the field, so the 127 characters of the previous note cannot remain
    // beside the new code.
    hierarchyNote(&hl, HIER_DIRECT, nullptr);
    EXPECT_STREQ(hl.host, "");
}

/* ---- the file and its rotation ---- */

class AccessLogFileTest : public AccessLogTest {
  protected:
    std::string dir;
    std::string log;
    void SetUp() override
    {
        AccessLogTest::SetUp();
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/access_log_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/access.log";
        // Allocated with xstrdup because TearDown, and the tests that substitute another name,
        // release it with xfree.
        Config.cache_access_log = xstrdup(log.c_str());
        Config.logfile_rotate = 3;
    }
    void TearDown() override
    {
        // Closing comes first, before the name is freed and the directory removed, and covers
        // tests that leave the log open.
        accessLogClose();
        xfree(Config.cache_access_log);
        Config.cache_access_log = nullptr;
        AccessLogTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // A file that cannot be opened yields an empty string, so a missing copy shows up as a failed
    // search in the calling test.
    static std::string contents(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string &p)
    {
        struct stat sb;
        return stat(p.c_str(), &sb) == 0;
    }
    // The URL serves as a label by which a test later recognises the line in whichever file it
    // ended up.
    void writeUrl(const char *url)
    {
        AccessLogEntry al = httpRecord();
        al.url = url;
        accessLogWrite(&al);
    }
};

TEST_F(AccessLogFileTest, LinesAppendInOrderAndNothingIsWrittenWhileClosed)
{
    writeUrl("http://before-open/");
    accessLogOpen();
    writeUrl("http://one/");
    writeUrl("http://two/");
    accessLogClose();
    writeUrl("http://after-close/");
    // Read only after the close, so that lines which may still have been buffered are in the file.
    std::string text = contents(log);
    EXPECT_EQ(text.find("before-open"), std::string::npos);
    EXPECT_EQ(text.find("after-close"), std::string::npos);
    size_t one = text.find("http://one/"), two = text.find("http://two/");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
}

// With logfile_rotate at 3 the copies are .0, .1 and .2. After the fourth rotation gen3 is in .0,
// gen2 in .1 and gen1 in .2, and the live file holds only what was written since.
TEST_F(AccessLogFileTest, RotationKeepsNumberedCopiesNewestFirst)
{
    accessLogOpen();
    for (const char *u : {"http://gen0/", "http://gen1/", "http://gen2/", "http://gen3/"}) {
        writeUrl(u);
        accessLogRotate();
    }
    writeUrl("http://live/");
    accessLogClose();
    EXPECT_NE(contents(log).find("http://live/"), std::string::npos);
    EXPECT_NE(contents(log + ".0").find("http://gen3/"), std::string::npos);
    EXPECT_NE(contents(log + ".1").find("http://gen2/"), std::string::npos);
    EXPECT_NE(contents(log + ".2").find("http://gen1/"), std::string::npos);
    EXPECT_FALSE(exists(log + ".3")); /* gen0 fell off the end */
    EXPECT_NE(logText().find("accessLogRotate: Rotating\n"), std::string::npos);
}

// With zero copies the rotation just closes and reopens the same file. Finding the first line
// afterwards shows that reopening appends and does not truncate.
TEST_F(AccessLogFileTest, WithoutCopiesRotationReopensInPlaceAppending)
{
    Config.logfile_rotate = 0;
    accessLogOpen();
    writeUrl("http://first/");
    accessLogRotate();
    writeUrl("http://second/");
    accessLogClose();
    std::string text = contents(log);
    EXPECT_NE(text.find("http://first/"), std::string::npos);
    EXPECT_NE(text.find("http://second/"), std::string::npos);
    EXPECT_FALSE(exists(log + ".0"));
}

TEST_F(AccessLogFileTest, ADeviceIsNeverMoved)
{
    xfree(Config.cache_access_log);
    Config.cache_access_log = xstrdup("/dev/null");
    accessLogOpen();
    // Nothing may be renamed for a device; the missing "Rotating" message shows that rotation
    // stopped before that step. The write that follows must still be accepted.
    accessLogRotate();
    writeUrl("http://still-open/");
    EXPECT_TRUE(exists("/dev/null"));
    EXPECT_FALSE(exists("/dev/null.0"));
    EXPECT_EQ(logText().find("accessLogRotate: Rotating"), std::string::npos);
}

TEST_F(AccessLogFileTest, UnopenableLogEndsTheProcess)
{
    xfree(Config.cache_access_log);
    // The parent directories do not exist, so the file cannot be created and opening has to fail
    // for any user, including root.
    Config.cache_access_log = xstrdup((dir + "/missing/dir/access.log").c_str());
    COMM_EXPECT_DEATH(accessLogOpen(), "Cannot open .*/missing/dir/access.log");
}

// Uses snprintf as the reference for the number columns. Widths are minimums: second 5 is padded
// to nine places, while 2147483647 ms overruns its six. Status 7 becomes 007, 1000 keeps four
// digits, and -5 becomes -05 because the sign counts towards the width.
TEST_F(AccessLogTest, NativeNumbersAreWrittenAsTheirPrintfFormatsWould)
{
    // "%9ld.%03d %6d ... /%03d %lld": widths, zero padding, signs, extremes
    struct Case {
        long sec;
        long usec;
        int msec;
        int status;
        int64_t size;
    } cases[] = {
        {kNow, 123999, 56, 200, 1234},
        {5, 0, 0, 0, 0},
        {0, 999999, -3, 7, -1},
        {1234567890123L, 5000, 2147483647, 1000, INT64_MAX},
        {kNow, 1000, -2147483647 - 1, -5, INT64_MIN},
    };
    for (const Case &c : cases) {
        currentTime.tv_sec = c.sec;
        currentTime.tv_usec = c.usec;
        AccessLogEntry al = httpRecord();
        al.msec = c.msec;
        al.status = c.status;
        al.size = c.size;
        char want[512];
        snprintf(want, sizeof(want),
                 "%9ld.%03d %6d 10.0.0.7 TCP_MISS/%03d %" PRId64
                 " GET http://www.example/a - DIRECT/www.example text/html\n",
                 c.sec, (int)(c.usec / 1000), c.msec, c.status, c.size);
        EXPECT_EQ(line(al), want);
    }
}

} // namespace
