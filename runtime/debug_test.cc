// The debug log: option parsing, line format, the stderr copy, opening
// failures, rotation, the SIGUSR2 switch and the nesting tracer.
#include "runtime/debug.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config/cache_cf.h"
#include "runtime/globals.h"

namespace {

// Exercises the debug log from option text to output: tests set levels with debugInit, print
// through debug() and read back the file or the captured stderr. The fixture gives its tests a
// fresh temporary directory and resets shared Config fields; teardown moves the log to stderr
// before the directory goes. Levels, contexts and the toggle are process-wide, so tests close the
// contexts they enter and switch the toggle back. The last tests call the tracer and the time
// stamp without the fixture. The reading helper returns an empty string for a missing file, so
// existence is checked separately.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

int countOf(const std::string &hay, const std::string &needle)
{
    int n = 0;
    // Advances by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

class DebugLogTest : public ::testing::Test {
  protected:
    std::string dir;
    std::string log;

    void SetUp() override
    {
        char tmpl[] = "/tmp/debug_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/cache.log";
        // Makes debugPrintf flush after the line, so a test can read the file while the log is
        // still open.
        Config.onoff.buffered_logs = 0;
        Config.cache_log = nullptr;
        Config.debug_options = nullptr;
        // Below level 0, so nothing is copied to stderr unless a test raises it.
        debugToStderr = -1;
    }

    void TearDown() override
    {
        // Closes the log file before its directory is removed, and leaves later tests with level 1
        // throughout.
        debugInit(nullptr, "ALL,1");
        // Tests point this into strings that die with the test, so it must not outlast them.
        Config.cache_log = nullptr;
        Config.debug_options = nullptr;
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

struct LevelCase {
    const char *options;
    // Exceptions to others; a section listed here is expected at its own level.
    std::vector<std::pair<int, int>> sections; // section -> expected level
    int others;                                // level of every other section
};

TEST_F(DebugLogTest, OptionsSetSectionLevels)
{
    // Covers the edges of the syntax: "x,3" reads as section 0, "3,15" is held at 10, "-1,4" acts
    // like ALL, and of two tokens for section 4 the later wins. The 22-digit section overflows, is
    // held at INT_MAX and so is refused.
    const LevelCase cases[] = {
        {"ALL,1", {}, 1},
        {"ALL,1 5,3", {{5, 3}}, 1},
        {"ALL,1 28,9", {{28, 9}}, 1},
        {"9", {{9, 0}}, -1},
        {"3,15", {{3, 10}}, -1},
        {"5,-3", {{5, 0}}, -1},
        {"all,2", {}, 2},
        {"ALL", {}, 0},
        {"ALL,", {}, 0},
        {"-1,4", {}, 4},
        {"x,3", {{0, 3}}, -1},
        {"99,4 0,7", {{99, 4}, {0, 7}}, -1},
        {"ALL,1\t7,2\r\n 8,3", {{7, 2}, {8, 3}}, 1},
        {"100,5 -2,3 1000000000000000000000,2", {}, -1},
        {"4,2 4,6", {{4, 6}}, -1},
        {"", {}, -1},
        {nullptr, {}, -1},
    };
    for (const LevelCase &c : cases) {
        // Starts again from -1 in all sections, so one case cannot leak into the next.
        debugInit(nullptr, c.options);
        for (int s = 0; s < MAX_DEBUG_SECTIONS; s++) {
            int want = c.others;
            for (auto &p : c.sections)
                if (p.first == s)
                    want = p.second;
            EXPECT_EQ(debugLevels[s], want) << "options '" << (c.options ? c.options : "(none)")
                                            << "' section " << s;
        }
    }
}

// The level test is inclusive: section 5 at level 3 prints a level 3 statement and drops a level 4
// one, while section 1 stops after level 1.
TEST_F(DebugLogTest, LineCarriesTimeStampAndOnlyEnabledLevels)
{
    debugInit(log.c_str(), "ALL,1 5,3");
    debug(1, 1)("hello %d\n", 5);
    debug(1, 2)("hidden\n");
    debug(5, 3)("section five\n");
    debug(5, 4)("too detailed\n");
    std::vector<std::string> lines;
    std::istringstream in(readFile(log));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    const std::string bodies[] = {"hello 5", "section five"};
    for (size_t i = 0; i < 2; i++) {
        const std::string &l = lines[i];
        // "YYYY/MM/DD HH:MM:SS| " then the message.
        ASSERT_EQ(l.size(), 21 + bodies[i].size()) << l;
        for (size_t k = 0; k < 19; k++) {
            // Expected character by position in the stamp; '0' stands for any digit, since the
            // actual time is not known.
            char want = k == 4 || k == 7 ? '/' : k == 10 ? ' ' : k == 13 || k == 16 ? ':' : '0';
            if (want == '0')
                EXPECT_TRUE(isdigit((unsigned char)l[k])) << l;
            else
                EXPECT_EQ(l[k], want) << l;
        }
        EXPECT_EQ(l.substr(19), "| " + bodies[i]);
    }
}

// Naming section 5 alone leaves section 6 at -1, which is less than 0, so even its level 0
// statement fails the test.
TEST_F(DebugLogTest, UnnamedSectionWritesNothingNotEvenLevelZero)
{
    debugInit(log.c_str(), "5,3");
    debug(6, 0)("section six\n");
    debug(5, 0)("section five\n");
    std::string text = readFile(log);
    EXPECT_EQ(text.find("section six"), std::string::npos) << text;
    EXPECT_NE(text.find("section five"), std::string::npos) << text;
}

// The macro chooses between a void expression and the call, so count() runs once, for the enabled
// line.
TEST_F(DebugLogTest, ArgumentsOfSkippedLinesAreNotEvaluated)
{
    debugInit(log.c_str(), "ALL,1");
    int calls = 0;
    auto count = [&calls]() { return ++calls; };
    debug(1, 2)("%d\n", count());
    EXPECT_EQ(calls, 0);
    debug(1, 1)("%d\n", count());
    EXPECT_EQ(calls, 1);
}

// The two thresholds are independent: level 5 lets all three lines into the log, while
// debugToStderr 2 copies levels 0 and 2 but not 3.
TEST_F(DebugLogTest, StderrCopyFollowsTheDashDLevel)
{
    debugToStderr = 2;
    debugInit(log.c_str(), "ALL,5");
    testing::internal::CaptureStderr();
    debug(1, 0)("level zero\n");
    debug(1, 2)("level two\n");
    debug(1, 3)("level three\n");
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = readFile(log);
    EXPECT_EQ(countOf(text, "level "), 3) << text;
    EXPECT_EQ(countOf(err, "level zero"), 1) << err;
    EXPECT_EQ(countOf(err, "level two"), 1) << err;
    EXPECT_EQ(countOf(err, "level three"), 0) << err;
}

// Level 0 would qualify for the stderr copy; the comparison of log with stderr is what prevents a
// second line.
TEST_F(DebugLogTest, LogOnStderrIsWrittenOnce)
{
    debugToStderr = 2;
    debugInit(nullptr, "ALL,5");
    testing::internal::CaptureStderr();
    debug(1, 0)("only once\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "only once"), 1) << err;
}

TEST_F(DebugLogTest, UnopenableLogFallsBackToStderr)
{
    // Opening for append creates a missing file but not missing directories, so the open fails.
    std::string bad = dir + "/missing/dir/cache.log";
    testing::internal::CaptureStderr();
    debugInit(bad.c_str(), "ALL,1");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug_log, stderr);
    EXPECT_NE(err.find("WARNING: Cannot write log file: " + bad + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("         messages will be sent to 'stderr'.\n"), std::string::npos) << err;
}

// With three copies .1 moves to .2, .0 to .1 and the log to .0. Nothing reaches .3, as the shift
// starts at nkeep - 1.
TEST_F(DebugLogTest, RotationShiftsNumberedCopies)
{
    writeFile(log + ".0", "zero\n");
    writeFile(log + ".1", "one\n");
    Config.cache_log = const_cast<char *>(log.c_str());
    Config.logfile_rotate = 3;
    debugInit(log.c_str(), "ALL,1");
    debug(1, 1)("current\n");
    debugLogRotate();
    EXPECT_EQ(readFile(log + ".2"), "one\n");
    EXPECT_EQ(readFile(log + ".1"), "zero\n");
    EXPECT_NE(readFile(log + ".0").find("| current\n"), std::string::npos);
    EXPECT_FALSE(exists(log + ".3"));
    EXPECT_EQ(readFile(log), "");
    // Had the old stream stayed open, this line would follow the renamed file into .0.
    debug(1, 1)("after\n");
    EXPECT_NE(readFile(log).find("| after\n"), std::string::npos);
    EXPECT_EQ(readFile(log + ".0").find("after"), std::string::npos);
}

TEST_F(DebugLogTest, RotationWithGapKeepsOlderCopies)
{
    // No L.0 exists: moving the missing L.0 onto L.1 must not remove L.1.
    writeFile(log + ".1", "one\n");
    Config.cache_log = const_cast<char *>(log.c_str());
    Config.logfile_rotate = 2;
    debugInit(log.c_str(), "ALL,1");
    debug(1, 1)("current\n");
    debugLogRotate();
    EXPECT_EQ(readFile(log + ".1"), "one\n");
    EXPECT_NE(readFile(log + ".0").find("current"), std::string::npos);
}

// With nkeep 0 neither the shift nor the move runs; the reopen appends, so the line written before
// it is still there.
TEST_F(DebugLogTest, RotationWithZeroCopiesOnlyReopens)
{
    Config.cache_log = const_cast<char *>(log.c_str());
    Config.logfile_rotate = 0;
    debugInit(log.c_str(), "ALL,1");
    debug(1, 1)("before\n");
    debugLogRotate();
    debug(1, 1)("after\n");
    EXPECT_FALSE(exists(log + ".0"));
    std::string text = readFile(log);
    EXPECT_NE(text.find("before"), std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);
}

TEST_F(DebugLogTest, NonRegularLogIsNeverMoved)
{
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Config.cache_log = const_cast<char *>(fifo.c_str());
    Config.logfile_rotate = 3;
    // The "a+" mode opens the FIFO for reading and writing, so on Linux the open does not wait for
    // another process at the far end.
    debugInit(fifo.c_str(), "ALL,1");
    // Confirms that the FIFO was really opened; otherwise the test would be rotating while the log
    // is on stderr.
    ASSERT_NE(debug_log, stderr);
    debugLogRotate();
    EXPECT_TRUE(exists(fifo));
    EXPECT_FALSE(exists(fifo + ".0"));
    EXPECT_NE(debug_log, stderr);
}

TEST_F(DebugLogTest, ToggleSwitchesFullDebuggingAndBack)
{
    Config.cache_log = const_cast<char *>(log.c_str());
    Config.debug_options = const_cast<char *>("ALL,1 3,2");
    debugInit(log.c_str(), Config.debug_options);
    debugToggleRun(); // nothing pending: no change
    EXPECT_EQ(debugLevels[7], 1);
    // Calls the handler directly, without raising a signal, which shows that it leaves the levels
    // alone until debugToggleRun.
    debugToggleSignal(SIGUSR2);
    EXPECT_EQ(debugLevels[7], 1) << "the switch waits for the main loop";
    debugToggleRun();
    for (int s = 0; s < MAX_DEBUG_SECTIONS; s++)
        ASSERT_EQ(debugLevels[s], 10) << s;
    // The second switch restores Config.debug_options and also leaves the static toggle off for
    // later tests.
    debugToggleSignal(SIGUSR2);
    debugToggleRun();
    EXPECT_EQ(debugLevels[7], 1);
    EXPECT_EQ(debugLevels[3], 2);
    debug(1, 1)("still logging\n");
    EXPECT_NE(readFile(log).find("still logging"), std::string::npos);
}

// Contexts are printed lazily. Leaving levels 2 and 1 gives one combined exit line before "outer",
// and a context entered and left with no line in between leaves no trace.
TEST_F(DebugLogTest, TracerReportsContextsBeforeTheNextLine)
{
    debugInit(log.c_str(), "ALL,1");
    int a = ctxEnter("first");
    int b = ctxEnter("second");
    int c = ctxEnter("third");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(c, 2);
    debug(1, 1)("inside\n");
    EXPECT_EQ(ctxExit(c), 1);
    EXPECT_EQ(ctxExit(b), 0);
    debug(1, 1)("outer\n");
    ctxExit(a);
    int quiet = ctxEnter("never reported");
    ctxExit(quiet);
    debug(1, 1)("top\n");

    std::vector<std::string> lines;
    std::istringstream in(readFile(log));
    // Cuts the time stamp off, so the lines can be compared as fixed text.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l.substr(l.find("| ") + 2));
    const std::vector<std::string> want = {
        "ctx: enter level  0: 'first'",
        "ctx: enter level  1: 'second'",
        "ctx: enter level  2: 'third'",
        "inside",
        "ctx: exit levels from  2 down to  1",
        "outer",
        "ctx: exit level  0",
        "top",
    };
    EXPECT_EQ(lines, want);
}

// 65 entries reach levels 0 to 64, so the warning fires at 32, doubles its threshold and fires
// once more at 64. The threshold is not lowered on exit, so the counts depend on no earlier test
// having nested this deep.
TEST_F(DebugLogTest, TracerWarnsOfDeepNestingAtDoublingDepths)
{
    debugInit(log.c_str(), "ALL,1");
    std::vector<int> levels;
    for (int i = 0; i < 65; i++)
        levels.push_back(ctxEnter("deep"));
    for (int i = 64; i >= 0; i--)
        ctxExit(levels[i]);
    std::string text = readFile(log);
    EXPECT_EQ(countOf(text, "# ctx: suspiciously deep (32) nesting:"), 1) << text;
    EXPECT_EQ(countOf(text, "# ctx: suspiciously deep (64) nesting:"), 1);
    EXPECT_EQ(countOf(text, "suspiciously deep"), 2);
}

TEST(DebugTracer, DescriptionsOutsideTheTableAreLost)
{
    EXPECT_STREQ(ctxDescription(-1), "<lost>");
    // The table holds indexes 0 to 255, so 256 is the first one past its end.
    EXPECT_STREQ(ctxDescription(256), "<lost>");
    int l = ctxEnter(nullptr);
    EXPECT_STREQ(ctxDescription(l), "<null>");
    ctxExit(l);
}

TEST(DebugTracerDeathTest, NegativeExitLevelIsAnAssertion)
{
    // The statement runs in a child process, so the change to shutting_down does not reach the
    // other tests.
    EXPECT_DEATH(
        {
            shutting_down = 0;
            ctxExit(-1);
        },
        "assertion failed: debug:[0-9]+: \"ctx >= 0\"");
}

// During shutdown the failed assertion lets ctxExit carry on, and its fallback for negative input
// sets the level to -1 where ctx - 1 would give -2.
TEST(DebugTracer, NegativeExitLevelWhileShuttingDownResets)
{
    shutting_down = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ctxExit(-1), -1);
    testing::internal::GetCapturedStderr();
    // Put back so that failed assertions are fatal again in later tests.
    shutting_down = 0;
}

TEST(DebugLogTime, FormatsLocalTime)
{
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so the new zone is applied explicitly.
    tzset();
    // 946771200 is midnight of 2 January 2000 in UTC; the remaining 11045 seconds are 3 h, 4 min
    // and 5 s. The next call, for another second, must replace the cached text.
    EXPECT_STREQ(debugLogTime(946782245), "2000/01/02 03:04:05");
    EXPECT_STREQ(debugLogTime(0), "1970/01/01 00:00:00");
}

} // namespace
