// The client's command line, request text, usage text and ping statistics,
// driven through client_request's interface alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/client/client_request.h"

namespace {

// Parses argv (program name first) into fresh settings; false for usage.
bool parse(std::vector<std::string> args, ClientSettings *s)
{
    // The settings keep pointers into argv for the method and the body file name, so the strings
    // live in static storage. The next call replaces them, so read those two fields of earlier
    // settings before parsing again.
    static std::vector<std::string> keep; // argv must outlive s
    keep = std::move(args);
    static std::vector<char *> argv;
    argv.clear();
    // Pointers are taken after the move into keep: a short string may store its characters inside
    // the object itself, so a pointer taken from args would not stay valid.
    for (auto &a : keep)
        argv.push_back(a.data());
    // The terminating null follows the C convention for argv and is not counted in the argc passed
    // below.
    argv.push_back(nullptr);
    clientSettingsInit(s);
    // The capture has to be ended before returning, since googletest allows one stderr capture at
    // a time and the usage test starts its own.
    testing::internal::CaptureStderr(); // getopt's own notes
    int ok = clientParseCommandLine(s, (int)keep.size(), argv.data());
    testing::internal::GetCapturedStderr();
    return ok != 0;
}

// Builds the request for a command line. A refused command line gives "usage", which equals no
// expected request text, so the caller's comparison fails visibly. The default body_size of -1
// stands for no body file.
std::string request(std::vector<std::string> args, int64_t body_size = -1)
{
    ClientSettings s;
    if (!parse(std::move(args), &s))
        return "usage";
    char buf[CLIENT_BUFSZ];
    size_t n = clientBuildRequest(&s, body_size, buf, sizeof(buf));
    // The returned length must agree with the terminator, also when the text was cut to fit the
    // buffer.
    EXPECT_EQ(n, strlen(buf));
    return std::string(buf, n);
}

// The settings as "key=value" words, for cases that name only what they test.
std::string summary(const ClientSettings &s)
{
    // URL and host can take 5119 characters each, which leaves 5122 bytes for the method, the body
    // file name, the numbers and the terminator.
    char buf[3 * CLIENT_BUFSZ];
    // The text begins and ends with a blank so that a word can be searched with blanks on both
    // sides: " port=80 " is then not found in " port=8080 ". The extra headers are left out
    // because they may contain blanks and line ends themselves.
    snprintf(buf, sizeof(buf),
             " method=%s url=%s host=%s port=%d ims=%lld maxfwd=%d stdout=%d ka=%d noaccept=%d "
             "reload=%d verbose=%d ping=%d count=%d interval=%d body=%s ",
             s.method, s.url, s.host, s.port, (long long)s.ims, s.max_forwards, s.to_stdout,
             s.keep_alive, s.no_accept, s.reload, s.verbose, s.ping, s.ping_count,
             s.ping_interval_msec, s.body_file ? s.body_file : "-");
    return buf;
}

// Runs one command line per case and checks just the words listed, so a field that a case does not
// name may hold anything. Intervals are converted from seconds to whole milliseconds: 0.25 gives
// 250, while 0.0004 is less than one millisecond and is refused.
TEST(ClientCommandLine, OptionsAppliedInOrder)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expect; // words of summary(); empty: usage text
    } cases[] = {
        {{"client", "http://o/"},
         {"method=GET", "url=http://o/", "host=localhost", "port=3128", "ims=0", "maxfwd=-1",
          "stdout=1", "ka=0", "noaccept=0", "reload=0", "verbose=0", "ping=0", "interval=1000",
          "body=-"}},
        {{"client"}, {}},
        {{"client", "-s"}, {}},
        {{"client", "http://o/", "-s"}, {}},
        {{"client", "-x", "http://o/"}, {}},
        {{"client", "-?", "http://o/"}, {}},
        {{"client", "-a", "-k", "-r", "-s", "-v", "-v", "u"},
         {"noaccept=1", "ka=1", "reload=1", "stdout=0", "verbose=2"}},
        {{"client", "-h", "proxy.test", "-m", "PUT", "-P", "/tmp/b", "u"},
         {"host=proxy.test", "method=PUT", "body=/tmp/b", "url=u"}},
        // the last argument is the URL even when an option takes it too
        {{"client", "-h", "u"}, {"host=u", "url=u"}},
        {{"client", "-i", "784111777", "u"}, {"ims=784111777"}},
        {{"client", "-i", "junk", "u"}, {"ims=0"}},
        {{"client", "-i", "4102444800", "u"}, {"ims=4102444800"}},
        // ports: 0 and below mean 3128, text that is no number changes nothing
        {{"client", "-p", "8080", "u"}, {"port=8080"}},
        {{"client", "-p", "0", "u"}, {"port=3128"}},
        {{"client", "-p", "80", "-p", "-5", "u"}, {"port=3128"}},
        {{"client", "-p", "80", "-p", "abc", "u"}, {"port=80"}},
        {{"client", "-p", "81x", "u"}, {"port=81"}},
        {{"client", "-p", "65535", "u"}, {"port=65535"}},
        {{"client", "-p", "65536", "u"}, {}},
        {{"client", "-p", "99999999999999999999", "u"}, {}},
        // trace and method: the later option wins, Max-Forwards stays
        {{"client", "-t", "3", "u"}, {"method=TRACE", "maxfwd=3"}},
        {{"client", "-t", "3", "-m", "GET", "u"}, {"method=GET", "maxfwd=3"}},
        {{"client", "-m", "GET", "-t", "0", "u"}, {"method=TRACE", "maxfwd=0"}},
        // ping mode is silent; the interval is in seconds, fractions allowed
        {{"client", "-g", "3", "u"}, {"ping=1", "count=3", "stdout=0", "interval=1000"}},
        {{"client", "-g", "0", "-I", "2", "u"}, {"ping=1", "count=0", "interval=2000"}},
        {{"client", "-I", "0.25", "u"}, {"interval=250", "ping=0"}},
        {{"client", "-g", "-1", "u"}, {}},
        {{"client", "-I", "0", "u"}, {}},
        {{"client", "-I", "0.0004", "u"}, {}},
        {{"client", "-I", "-1", "u"}, {}},
        {{"client", "-I", "junk", "u"}, {}},
        {{"client", "-I", "nan", "u"}, {}},
        {{"client", "-I", "1e300", "u"}, {}},
        // the cache-manager short form takes the final proxy host
        {{"client", "mgr:info"}, {"url=cache_object://localhost/info"}},
        {{"client", "-h", "cache.test", "mgr:info"}, {"url=cache_object://cache.test/info"}},
        {{"client", "mgr:"}, {"url=cache_object://localhost/"}},
        {{"client", "xmgr:info"}, {"url=xmgr:info"}},
    };
    for (const Case &c : cases) {
        // The joined command line serves the failure messages alone; parse gets its own copy of
        // the arguments.
        std::string argv;
        for (auto &a : c.args)
            argv += a + " ";
        ClientSettings s;
        bool ok = parse(c.args, &s);
        if (c.expect.empty()) {
            // The summary can be printed even after a refusal, because parse sets the defaults
            // before it reads the command line.
            EXPECT_FALSE(ok) << argv << "gave" << summary(s);
            continue;
        }
        // A command line refused by mistake ends the whole test here, as its half-applied settings
        // would only add misleading failures.
        ASSERT_TRUE(ok) << argv;
        std::string got = summary(s);
        for (auto &w : c.expect)
            EXPECT_NE(got.find(" " + w + " "), std::string::npos) << argv << ": " << w << " in" << got;
    }
}

// In these literals "\\n" is a backslash followed by the letter n, as a shell user would type it,
// and it becomes carriage return plus line feed. Other backslashes stay, so of two backslashes
// before an n the first is kept and the second belongs to the line end. A later -H replaces the
// earlier text, except that an empty one leaves it alone.
TEST(ClientCommandLine, ExtraHeaderText)
{
    struct Case {
        std::vector<std::string> args;
        std::string headers;
    } cases[] = {
        {{"client", "-H", "A: b\\nC: d\\n", "u"}, "A: b\r\nC: d\r\n"},
        {{"client", "-H", "A: b\\nC: d", "u"}, "A: b\r\nC: d"},
        {{"client", "-H", "back\\slash \\\\n\\", "u"}, "back\\slash \\\r\n\\"},
        {{"client", "-H", "X: 1\\n", "-H", "Y: 2\\n", "u"}, "Y: 2\r\n"},
        {{"client", "-H", "X: 1\\n", "-H", "", "u"}, "X: 1\r\n"},
    };
    for (const Case &c : cases) {
        ClientSettings s;
        ASSERT_TRUE(parse(c.args, &s)) << c.args[2];
        EXPECT_EQ(s.extra_headers, c.headers) << c.args[2];
    }
}

TEST(ClientCommandLine, LongTextsAreCut)
{
    ClientSettings s;
    std::string url(6000, 'u');
    // 6000 characters exceed the 5119 that fit, and the command line is still accepted rather than
    // refused.
    ASSERT_TRUE(parse({"client", url}, &s));
    EXPECT_EQ(std::string(s.url), url.substr(0, CLIENT_BUFSZ - 1));

    std::string host(6000, 'h');
    ASSERT_TRUE(parse({"client", "-h", host, "mgr:info"}, &s));
    EXPECT_EQ(std::string(s.host), host.substr(0, CLIENT_BUFSZ - 1));
    EXPECT_EQ(std::string(s.url), ("cache_object://" + host).substr(0, CLIENT_BUFSZ - 1));

    // a cut inside "\n" keeps the carriage return alone, as the text would
    std::string hdr = std::string(CLIENT_BUFSZ - 2, 'x') + "\\nmore";
    // The 5118 x characters leave room for one more, which the carriage return takes.
    ASSERT_TRUE(parse({"client", "-H", hdr, "u"}, &s));
    EXPECT_EQ(std::string(s.extra_headers), std::string(CLIENT_BUFSZ - 2, 'x') + "\r");
}

// Compares whole requests, which pins the order of the header lines as well as their text. A time
// of 0 and a negative hop count drop their lines, yet -t still sets the method to TRACE.
// Keep-alive is sent as Proxy-Connection with the default port and as Connection with port 80.
TEST(ClientRequest, TextInOrder)
{
    struct Case {
        std::vector<std::string> args;
        // Passed straight to clientBuildRequest, so the file named by -P need not exist. The case
        // with 12 has no -P at all and still expects a Content-length line: the size decides, not
        // the file name.
        int64_t body;
        std::string text;
    } cases[] = {
        {{"client", "http://o/f"}, -1, "GET http://o/f HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"client", "-a", "http://o/f"}, -1, "GET http://o/f HTTP/1.0\r\n\r\n"},
        {{"client", "-i", "0", "-t", "-1", "u"}, -1, "TRACE u HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"client", "mgr:menu"}, -1,
         "GET cache_object://localhost/menu HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"client", "-r", "-i", "784111777", "-t", "3", "-m", "OPTIONS", "-k", "-H",
          "A: b\\nC: d\\n", "u"},
         12,
         "OPTIONS u HTTP/1.0\r\nPragma: no-cache\r\nContent-length: 12\r\nAccept: */*\r\n"
         "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nMax-Forwards: 3\r\n"
         "Proxy-Connection: keep-alive\r\nA: b\r\nC: d\r\n\r\n"},
        {{"client", "-a", "-i", "4102444800", "u"}, -1,
         "GET u HTTP/1.0\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n"},
        {{"client", "-k", "-p", "80", "u"}, -1,
         "GET u HTTP/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n"},
        // a body file never changes the method; its length is 64-bit
        {{"client", "-P", "f", "u"}, 0, "GET u HTTP/1.0\r\nContent-length: 0\r\nAccept: */*\r\n\r\n"},
        {{"client", "-m", "PUT", "-P", "f", "u"}, 5000000000LL,
         "PUT u HTTP/1.0\r\nContent-length: 5000000000\r\nAccept: */*\r\n\r\n"},
        // without the final "\n" the request has no empty line
        {{"client", "-a", "-H", "A: b\\nC: d", "u"}, -1, "GET u HTTP/1.0\r\nA: b\r\nC: d\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(request(c.args, c.body), c.text) << c.args.back();
}

TEST(ClientRequest, StopsGrowingAtBufferSize)
{
    // header text filling the buffer leaves no room for the empty line
    std::string hdr(CLIENT_BUFSZ - 1, 'x');
    std::string text = request({"client", "-a", "-H", hdr, "u"});
    // The request line with its line end takes 16 characters, so 5103 of the 5119 header
    // characters fit. The size is asserted first because back() must not be called on an empty
    // string.
    ASSERT_EQ(text.size(), (size_t)CLIENT_BUFSZ - 1);
    EXPECT_EQ(text.substr(0, 16), "GET u HTTP/1.0\r\n");
    EXPECT_EQ(text.back(), 'x');

    // a long URL cuts the request line itself; later lines are missing
    std::string url(CLIENT_BUFSZ - 1, 'u');
    text = request({"client", "-r", url});
    ASSERT_EQ(text.size(), (size_t)CLIENT_BUFSZ - 1);
    EXPECT_EQ(text, "GET " + url.substr(0, CLIENT_BUFSZ - 5));

    // a small buffer is always terminated
    ClientSettings s;
    ASSERT_TRUE(parse({"client", "u"}, &s));
    char small[8];
    // Eight bytes hold seven characters and the terminator. The result is the length written, not
    // the length the full text would have had, unlike snprintf.
    EXPECT_EQ(clientBuildRequest(&s, -1, small, sizeof(small)), 7u);
    EXPECT_STREQ(small, "GET u H");
}

TEST(ClientUsage, ExactText)
{
    testing::internal::CaptureStderr();
    clientUsage("./client");
    // The match is exact, so a change to an option's help text or to the defaults it mentions has
    // to be made here too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Usage: ./client [-arsv] [-i IMS] [-h host] [-p port] [-m method] [-t count] "
              "[-I ping-interval] [-H 'strings'] url\n"
              "Options:\n"
              "    -P file      PUT request.\n"
              "    -a           Do NOT include Accept: header.\n"
              "    -r           Force cache to reload URL.\n"
              "    -s           Silent.  Do not print data to stdout.\n"
              "    -v           Verbose. Print outgoing message to stderr.\n"
              "    -i IMS       If-Modified-Since time (in Epoch seconds).\n"
              "    -h host      Retrieve URL from cache on hostname.  Default is localhost.\n"
              "    -p port      Port number of cache.  Default is 3128.\n"
              "    -m method    Request method, default is GET.\n"
              "    -t count     Trace count cache-hops\n"
              "    -g count     Ping mode, \"count\" iterations (0 to loop until interrupted).\n"
              "    -I interval  Ping interval in seconds (default 1 second).\n"
              "    -H 'string'  Extra headers to send. Use '\\n' for new lines.\n");
}

// The times 1500, 1000 and 2001 add up to 4501, and a third of that is cut to 1500, printed as
// 1.500. Three times 2000000000 is 6000000000, which a 32-bit sum could not hold.
TEST(ClientPing, Statistics)
{
    struct Case {
        std::vector<int> times;
        const char *summary;
    } cases[] = {
        {{7}, "1 requests, round-trip (secs) min/avg/max = 0.007/0.007/0.007\n"},
        // the first time sets both bounds; the average rounds down
        {{1500, 1000, 2001}, "3 requests, round-trip (secs) min/avg/max = 1.000/1.500/2.001\n"},
        {{0, 0, 1}, "3 requests, round-trip (secs) min/avg/max = 0.000/0.000/0.001\n"},
        {{2000000000, 2000000000, 2000000000},
         "3 requests, round-trip (secs) min/avg/max = 2000000.000/2000000.000/2000000.000\n"},
    };
    for (const Case &c : cases) {
        PingStats st;
        pingStatsInit(&st);
        for (int t : c.times)
            pingStatsAdd(&st, t);
        char buf[256];
        pingFormatSummary(buf, sizeof(buf), &st);
        EXPECT_STREQ(buf, c.summary);
    }
}

TEST(ClientPing, ReportLineInLocalTime)
{
    const char *old = getenv("TZ");
    // A copy is needed because the setenv calls below may invalidate the text getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value, which not every local time conversion does by
    // itself.
    tzset();
    char buf[256];
    pingFormatLine(buf, sizeof(buf), 784111777, 2, 1005);
    EXPECT_STREQ(buf, "1994-11-06 08:49:37 [2]: 1.005 secs\n");
    // In POSIX notation the sign counts westward, so CET-1 is one hour ahead of UTC and 08:49:37
    // becomes 09:49:37.
    setenv("TZ", "CET-1", 1);
    tzset();
    pingFormatLine(buf, sizeof(buf), 784111777, 12, 42);
    EXPECT_STREQ(buf, "1994-11-06 09:49:37 [12]: 0.042 secs\n");
    // An unset TZ and an empty one are different settings, so the variable is removed if it was
    // not there before. The checks above use EXPECT, which carries on after a failure, so this
    // restoring is still reached.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The pause is the interval less the time already spent, 1000 - 200 = 800, and never negative:
// 4000 ms spent gives 0, not -3000. With a count of 0 no request is the last, so request 500 is
// still followed by a pause.
TEST(ClientPing, PauseToTheInterval)
{
    struct Case {
        int count, interval, done, elapsed, pause;
    } cases[] = {
        {3, 1000, 1, 200, 800},
        {3, 1000, 2, 999, 1},
        {3, 1000, 1, 1000, 0},  // a slow request is followed at once
        {3, 1000, 1, 4000, 0},
        {3, 1000, 3, 200, 0},   // none follows the last
        {0, 1000, 500, 10, 990}, // until interrupted
        {1, 5000, 1, 0, 0},
    };
    for (const Case &c : cases) {
        ClientSettings s;
        // The settings are filled in directly instead of through parse, so the fields the case
        // does not set need their defaults first.
        clientSettingsInit(&s);
        s.ping = 1;
        s.ping_count = c.count;
        s.ping_interval_msec = c.interval;
        EXPECT_EQ(pingPauseMsec(&s, c.done, c.elapsed), c.pause)
            << c.count << " " << c.done << " " << c.elapsed;
    }
}

} // namespace
