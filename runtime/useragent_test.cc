// The user-agent log: the line, the time text kept per second, texts that
// could break a line, "none" and unopenable paths, and rotation.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/comm_test_setup.h"
#include "runtime/useragent.h"

namespace {

// Drives the user-agent log against a real file in a temporary directory and reads that file back
// to check it. SetUp fixes the clock and the time zone and points Config.useragent_log at a path
// there, but leaves opening the log to each test. TearDown closes the log before it frees the path
// and removes the directory.
class UseragentTest : public CommTest {
  protected:
    std::string dir;
    std::string log;
    void SetUp() override
    {
        CommTest::SetUp();
        // The expected lines carry +0000, so the zone must not depend on the host; tzset makes the
        // C library take up the new TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/useragent_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/useragent.log";
        // A heap copy, because TearDown and the test that swaps in other paths release it with
        // xfree.
        Config.useragent_log = xstrdup(log.c_str());
        Config.logfile_rotate = 2;
        currentSeconds = 1000000000;
    }
    void TearDown() override
    {
        useragentLogClose();
        xfree(Config.useragent_log);
        Config.useragent_log = nullptr;
        CommTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static std::string contents(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(UseragentTest, LinesCarryTheClientTheSecondAndTheQuotedAgent)
{
    useragentOpenLog();
    useragentLogLine("10.0.0.1", "Agent/1.0 (x)");
    useragentLogLine("host.example", "Other \"quoted\"\tagent");
    // 1000000000 is 01:46:40 UTC, so 61 seconds later is 01:47:41. The changed second makes
    // useragentLogLine format its kept time text again.
    currentSeconds += 61;
    useragentLogLine("10.0.0.1", "Agent/1.0");
    EXPECT_EQ(contents(log), /* each line is flushed at once */
              "10.0.0.1 [09/Sep/2001:01:46:40 +0000] \"Agent/1.0 (x)\"\n"
              "host.example [09/Sep/2001:01:46:40 +0000] \"Other %22quoted%22%09agent\"\n"
              "10.0.0.1 [09/Sep/2001:01:47:41 +0000] \"Agent/1.0\"\n");
}

TEST_F(UseragentTest, OffByConfigurationOrFailureIsNeverFatal)
{
    /* "none": one message at the open, and the rotation does nothing. An
     * unopenable path: a message at the open and again at the reopen of
     * the rotation. */
    struct {
        const char *path;
        int messages;
    } cases[] = {{"none", 1}, {"/nonexistent-dir/ua.log", 2}};
    for (const auto &c : cases) {
        // Only log text written after this offset is counted, so one case's messages do not add to
        // the next one's.
        size_t start = logText().size();
        xfree(Config.useragent_log);
        Config.useragent_log = xstrdup(c.path);
        useragentOpenLog();
        useragentLogLine("10.0.0.1", "Agent");
        useragentRotateLog();
        std::string text = logText().substr(start);
        int seen = 0;
        for (size_t at = 0; (at = text.find("User-Agent logging is disabled.\n", at)) != std::string::npos; at++)
            seen++;
        EXPECT_EQ(seen, c.messages) << c.path << "\n" << text;
    }
    struct stat sb;
    EXPECT_NE(stat("none", &sb), 0); /* the word is not a file name */
}

TEST_F(UseragentTest, RotationShiftsCopiesAndReopens)
{
    useragentOpenLog();
    useragentLogLine("a", "first");
    useragentRotateLog();
    useragentLogLine("b", "second");
    // With logfile_rotate at 2, this second rotation moves ".0" (first) to ".1", then the live
    // file (second) to ".0"; "third" goes to the reopened file.
    useragentRotateLog();
    useragentLogLine("c", "third");
    useragentLogClose();
    EXPECT_NE(contents(log).find("\"third\""), std::string::npos);
    EXPECT_NE(contents(log + ".0").find("\"second\""), std::string::npos);
    EXPECT_NE(contents(log + ".1").find("\"first\""), std::string::npos);
    EXPECT_NE(logText().find("useragentRotateLog: Rotating.\n"), std::string::npos);
}

TEST_F(UseragentTest, BufferedLinesReachTheFileWhenFlushedOrClosed)
{
    Config.onoff.buffered_logs = 1;
    useragentOpenLog();
    useragentLogLine("a", "buffered");
    // The line is still in the stream's buffer, so a separate read of the file finds nothing yet.
    EXPECT_EQ(contents(log), "");
    useragentLogFlush();
    EXPECT_NE(contents(log).find("\"buffered\""), std::string::npos);
    useragentLogLine("a", "at-close");
    useragentLogClose();
    EXPECT_NE(contents(log).find("\"at-close\""), std::string::npos);
    Config.onoff.buffered_logs = 0;
}

} // namespace
