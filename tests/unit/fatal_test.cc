// The fatal paths: exit statuses, where the report goes, warnings, assertion
// failures, the death notice of the fatal-signal handler, and the child
// reaper.
#include "runtime/fatal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/cache_cf.h"
#include "runtime/debug.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "store/store_rebuild.h"

namespace {

// A file that does not exist reads as an empty string, and several tests rely on that: a log that
// was not opened or a hook file that was not written compares like an empty one.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search moves on by one character after each hit, so overlapping hits count: "aa" occurs
// twice in "aaa".
int countOf(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

/* In a death-test child: sends stderr (or stdout) to a file. */
void redirect(int fd, const std::string &path)
{
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    close(f);
}

// EXPECT_EXIT runs its statement in a child process. Globals changed there do not reach the
// parent, which sees just the exit status, the stderr text and the files the child left in dir.
// Changes a test makes in the parent are undone by the next SetUp.
class FatalTest : public ::testing::Test {
  protected:
    std::string dir;
    std::string log;
    std::string err;
    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/fatal_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/cache.log";
        err = dir + "/stderr";
        Config.onoff.buffered_logs = 0;
        Config.cache_mgr = nullptr;
        store_rebuilding = 1; // no clean swap logs from these tests
        shutting_down = 0;
        catchSignals = 1;
        debugToStderr = -1;
        debugInit(nullptr, "ALL,1");
    }
    void TearDown() override
    {
        // Takes the debug log off the file before the directory that holds it is removed.
        debugInit(nullptr, "ALL,1");
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(FatalTest, ExitStatusDependsOnShuttingDown)
{
    EXPECT_EXIT(fatal("boom"), testing::ExitedWithCode(1), "FATAL: boom");
    // The flag is set inside the child, so the parent's copy stays 0.
    EXPECT_EXIT(
        {
            shutting_down = 1;
            fatal("late boom");
        },
        testing::ExitedWithCode(0), "FATAL: late boom");
}

TEST_F(FatalTest, ReportGoesToTheLogAndToStderrUnlessDashDZero)
{
    // Each case gives the "-d" value, whether the log has a file of its own, and how often the
    // message is expected in the log file and in stderr.
    const struct {
        int dashd;
        bool to_file;
        int in_log, in_stderr;
    } cases[] = {
        {-1, true, 1, 1}, // default: both
        {0, true, 1, 0},  // "-d 0": the log only
        {3, true, 1, 1},
        {-1, false, 0, 1}, // the log is stderr: once
    };
    for (auto &c : cases) {
        unlink(log.c_str());
        EXPECT_EXIT(
            {
                redirect(2, err);
                debugToStderr = c.dashd;
                debugInit(c.to_file ? log.c_str() : nullptr, "ALL,1");
                fatal("disk on fire");
            },
            testing::ExitedWithCode(1), "");
        std::string l = readFile(log), e = readFile(err);
        EXPECT_EQ(countOf(l, "FATAL: disk on fire\n"), c.in_log) << "-d " << c.dashd << "\n" << l;
        EXPECT_EQ(countOf(e, "FATAL: disk on fire\n"), c.in_stderr) << "-d " << c.dashd << "\n" << e;
        // The rest of the report is looked for wherever the log went, which is stderr when there
        // is no log file.
        std::string where = c.to_file ? l : e;
        EXPECT_NE(where.find("FATAL: disk on fire\nBrelk Cache (Version " + std::string(versionString) +
                             "): Terminated abnormally.\nCPU Usage: "),
                  std::string::npos)
            << where;
        EXPECT_NE(where.find("Maximum Resident Size: "), std::string::npos);
        EXPECT_NE(where.find("Page faults with physical i/o: "), std::string::npos);
    }
}

TEST_F(FatalTest, ACommandNoteTakesThePlaceOfTheAbnormalEnd)
{
    EXPECT_EXIT(
        {
            redirect(2, err);
            fatalSetCommandNote("no signal sent");
            fatal("Bungled brelk.conf line 3: x");
        },
        testing::ExitedWithCode(1), "");
    // Comparing the complete output also proves that the version line and the resource usage of an
    // abnormal end are absent.
    EXPECT_EQ(readFile(err), "FATAL: Bungled brelk.conf line 3: x\nno signal sent\n");
}

TEST_F(FatalTest, FatalPrintfCutsLongMessages)
{
    std::string big(6000, 'x');
    EXPECT_EXIT(
        {
            debugInit(log.c_str(), "ALL,1");
            fatalPrintf("%s", big.c_str());
        },
        testing::ExitedWithCode(1), "");
    std::string l = readFile(log);
    // Of the 6000 characters exactly 5119 survive and the newline still follows. The second check
    // makes sure no longer run slipped through.
    EXPECT_NE(l.find("FATAL: " + std::string(5119, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(l.find(std::string(5120, 'x')), std::string::npos);
}

TEST_F(FatalTest, WarnOrDumpWarnsWhenSignalsAreCaught)
{
    debugInit(log.c_str(), "ALL,1");
    // With signals caught the call returns, so it can run in the test process itself. The aborting
    // variant below needs a child.
    warnOrDump("odd state");
    EXPECT_NE(readFile(log).find("| WARNING: odd state\n"), std::string::npos);
    EXPECT_EXIT(
        {
            catchSignals = 0;
            warnOrDump("odd state");
        },
        testing::KilledBySignal(SIGABRT), "FATAL: odd state");
}

TEST_F(FatalTest, FatalDumpAbortsWithOrWithoutAMessage)
{
    // Set in the parent, so both children inherit it.
    catchSignals = 0;
    EXPECT_EXIT(fatalDump("out of memory"), testing::KilledBySignal(SIGABRT), "FATAL: out of memory");
    EXPECT_EXIT(
        {
            redirect(2, err);
            fatalDump(nullptr);
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(readFile(err).find("FATAL"), std::string::npos);
}

/* Death hooks registered once for the whole program; they write only while a
 * test names a file. */
std::string hookFile;
// Appends the hook's name and argument, for example "A1 ". The file is opened and closed on every
// call, so the text is written out before the process dies.
void hookNote(const char *name, int orderly)
{
    if (hookFile.empty())
        return;
    FILE *f = fopen(hookFile.c_str(), "a");
    fprintf(f, "%s%d ", name, orderly);
    fclose(f);
}
void hookA(int orderly) { hookNote("A", orderly); }
void hookB(int orderly) { hookNote("B", orderly); }

TEST_F(FatalTest, DeathHooksRunInOrderOnTheFatalPaths)
{
    // Hooks stay registered as long as the program runs. Without this flag a repeated run of the
    // test would add them again and get "A1 B1 A1 B1 ".
    static bool added = false;
    if (!added) {
        fatalAddHook(hookA);
        fatalAddHook(hookB);
        added = true;
    }
    hookFile = dir + "/hooks";
    const struct {
        const char *path;
        int catch_signals;
        const char *expect;
    } cases[] = {
        {"fatal", 1, "A1 B1 "},
        {"fatal", 0, "A1 B1 "},
        {"dump", 1, "A0 B0 "},
        {"dump", 0, ""}, // no hooks unless fatal signals are caught
    };
    for (const auto &c : cases) {
        unlink(hookFile.c_str());
        // fatal does not return, so fatalDump is reached just for the "dump" cases. Any exit
        // status is accepted because the hook file is what counts here.
        EXPECT_EXIT(
            {
                redirect(2, err);
                catchSignals = c.catch_signals;
                if (std::string(c.path) == "fatal")
                    fatal("hooked");
                fatalDump("hooked");
            },
            [](int) { return true; }, "");
        EXPECT_EQ(readFile(hookFile), c.expect) << c.path << " catch " << c.catch_signals;
    }
    // An empty name silences the hooks for the tests that follow.
    hookFile.clear();
}

TEST_F(FatalTest, AssertionFailureAbortsUnlessShuttingDown)
{
    EXPECT_EXIT(xassert(1 + 1 == 3), testing::KilledBySignal(SIGABRT),
                "assertion failed: fatal_test:[0-9]+: \"1 \\+ 1 == 3\"");
    debugInit(log.c_str(), "ALL,1");
    // While shutting down a failed assertion is logged and execution goes on, which is why this
    // one can run in the parent. The flag is reset at once, as children started later would
    // inherit it.
    shutting_down = 1;
    xassert(2 + 2 == 5);
    shutting_down = 0;
    EXPECT_NE(readFile(log).find("assertion failed: fatal_test:"), std::string::npos);
    EXPECT_NE(readFile(log).find("\"2 + 2 == 5\"\n"), std::string::npos);
}

TEST(FatalDeathNotice, WindowIsOpenUpTo863999SecondsAfterTheReference)
{
    const long ref = 1000000000;
    const struct {
        // The window closes at 864000 seconds, which is 10 times 86400, and 863999 is the last
        // second inside it. Times before the reference count as inside.
        long now;
        int want;
    } cases[] = {{ref - 5000, 1}, {ref, 1}, {ref + 863999, 1}, {ref + 864000, 0}, {ref + 10000000, 0}};
    for (auto &c : cases)
        EXPECT_EQ(deathNoticeWindowOpen(c.now, ref), c.want) << c.now - ref;
}

TEST(FatalDeathNotice, ReferenceIsMidnightOfTheBuildDay)
{
    long ref = deathNoticeReferenceTime();
    // A time divisible by 86400 is midnight in UTC. The lower bound further down catches a
    // reference that came out as zero or far too old.
    EXPECT_EQ(ref % 86400, 0);
    EXPECT_LE(ref, (long)time(nullptr));
    EXPECT_GT(ref, 1700000000L);
}

// Adds a private PATH directory with a recording mail command and an empty TMPDIR, so a test can
// see whether a notice was mailed, what it said, and whether a temporary file was left behind.
class DeathSignalTest : public FatalTest {
  protected:
    std::string bin, tmp, out;
    void SetUp() override
    {
        FatalTest::SetUp();
        bin = dir + "/bin";
        tmp = dir + "/tmp";
        out = dir + "/stdout";
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        // A stand-in for the mail command that records how it was called.
        std::ofstream(bin + "/mail") << "#!/bin/sh\n"
                                     << "printf '%s\\n' \"$@\" > " << dir << "/mail.args\n"
                                     << "/bin/cat > " << dir << "/mail.body\n";
        // Without the execute bit the script could not be run. It names cat by its full path
        // because crash() reduces PATH to this one directory.
        chmod((bin + "/mail").c_str(), 0700);
    }

    // Raises the signal in a child with the handlers installed. The child is expected to end with
    // SIGABRT whichever signal was raised, because the handler aborts after its report.
    void crash(const char *cache_mgr, int sig)
    {
        EXPECT_EXIT(
            {
                redirect(1, out);
                setenv("PATH", bin.c_str(), 1);
                setenv("TMPDIR", tmp.c_str(), 1);
                Config.cache_mgr = const_cast<char *>(cache_mgr);
                debugInit(log.c_str(), "ALL,1");
                signalInstall(SIGSEGV, deathSignal, 0);
                signalInstall(SIGBUS, deathSignal, 0);
                raise(sig);
            },
            testing::KilledBySignal(SIGABRT), "");
    }

    // Names starting with a dot are skipped, which leaves out "." and ".." but would also leave
    // out a hidden file.
    bool tmpIsEmpty()
    {
        DIR *d = opendir(tmp.c_str());
        int n = 0;
        for (struct dirent *e; (e = readdir(d));)
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
        return n == 0;
    }
};

TEST_F(DeathSignalTest, SegmentViolationLogsAndMailsTheNotice)
{
    crash("admin@example.org", SIGSEGV);
    std::string l = readFile(log);
    EXPECT_NE(l.find("FATAL: Received Segment Violation...dying.\n"), std::string::npos) << l;
    EXPECT_NE(l.find("CPU Usage: "), std::string::npos);
    EXPECT_TRUE(tmpIsEmpty()) << "the notice file is removed";
    // Whether a notice is sent depends on the age of the build, so the test follows the same
    // window function and expects no mail once it has closed.
    if (!deathNoticeWindowOpen((long)time(nullptr), deathNoticeReferenceTime())) {
        EXPECT_NE(access((dir + "/mail.args").c_str(), F_OK), 0) << "no notice after the window";
        return;
    }
    EXPECT_EQ(readFile(dir + "/mail.args"), "admin@example.org\n");
    std::string body = readFile(dir + "/mail.body");
    std::string v = versionString;
    EXPECT_EQ(body.find("From: brelk\nTo: admin@example.org\nSubject: The Brelk Cache (version " + v +
                        ") died.\n\n"),
              0u)
        << body;
    EXPECT_NE(body.find("version " + v + "."), std::string::npos) << body;
}

TEST_F(DeathSignalTest, AddressThatLooksLikeAnOptionIsNotMailed)
{
    crash("-Fsomething", SIGBUS);
    EXPECT_NE(readFile(log).find("FATAL: Received Bus Error...dying.\n"), std::string::npos);
    EXPECT_NE(access((dir + "/mail.args").c_str(), F_OK), 0);
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(DeathSignalTest, WithoutCacheMgrTheNoticeGoesToStdout)
{
    crash(nullptr, SIGSEGV);
    EXPECT_NE(access((dir + "/mail.args").c_str(), F_OK), 0);
    // Outside the window there is no notice to look for, so stdout is checked only while the
    // window is open.
    if (deathNoticeWindowOpen((long)time(nullptr), deathNoticeReferenceTime())) {
        EXPECT_NE(readFile(out).find("The Brelk Cache (version "), std::string::npos);
    }
}

TEST(FatalChildReaper, OneSignalReapsEveryEndedChild)
{
    pid_t kids[4];
    for (pid_t &k : kids) {
        k = fork();
        if (k == 0)
            _exit(0);
        ASSERT_GT(k, 0);
    }
    // Wait until every child has ended (is a zombie) without reaping it.
    for (pid_t k : kids) {
        siginfo_t si;
        // WNOWAIT leaves the ended child in place. All four must have ended before the handler is
        // called, since a single call cannot collect a child that is still running.
        ASSERT_EQ(waitid(P_PID, (id_t)k, &si, WEXITED | WNOWAIT), 0);
    }
    // A recognisable value that shows whether the handler's own system calls leak into the errno
    // of the interrupted code.
    errno = 1234;
    childReapSignal(SIGCHLD);
    EXPECT_EQ(errno, 1234) << "the handler keeps errno";
    int status;
    // -1 with ECHILD means no children are left. 0 would mean one is still running, and a positive
    // result one that the handler missed.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
