// Process tools: arithmetic and counters, linked lists, text helpers, safe
// rename, the pid file with its safe forms, privileges and the descriptor
// limit.
#include "runtime/StatCounters.h"
#include "runtime/tools.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/cache_cf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/globals.h"
#include "runtime/mem.h"

namespace {

// Runs the process tools against real files, limits, signals and child processes. Tests that need
// paths use the TempDir fixture, which makes a scratch directory and puts the configuration and
// the log into a known state; the others are plain tests. Steps that would end the process, give
// up root or lower the descriptor limit run in a child, through EXPECT_EXIT or inChild, so that
// later tests are not affected. Configuration, request flags and the log hook are process-wide, so
// the fixture or the test that sets them resets them. File contents are compared through readFile,
// which gives an empty string for a file it cannot open.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The unnamed stream is destroyed at the end of the statement, which closes the file, so the text
// is there for the next call. An existing file is truncated in place and stays the same inode; the
// lock test depends on that when it rewrites a file that another process has locked.
void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Gives each test an empty directory of its own and removes it afterwards with whatever the test
// left in it. SetUp resets the globals that the previous test may have changed.
class TempDir : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tools_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        Config.onoff.buffered_logs = 0;
        // Without a configured user leave_suid returns early. Otherwise, in a run as root, the
        // first pidFileWrite or pidFileRemove would give up root for the whole test program.
        Config.cache_effective_user = nullptr;
        Config.cache_effective_group = nullptr;
        // With this set, a pid file that cannot be written is only a warning; with 0 the process
        // aborts.
        catchSignals = 1;
        // No file name sends the log to stderr, where the tests capture it. Level 1 lets the level
        // 1 message of safeunlink through.
        debugInit(nullptr, "ALL,1");
    }
    void TearDown() override
    {
        // Tests point this at the text of a local string, which is gone once the test body
        // returns.
        Config.pid_filename = nullptr;
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST(ToolsArithmetic, PercentIntRoundsToNearest)
{
    // 1/200 and 1/201 lie on either side of the rounding point: 0.5 + 0.5 = 1.0 truncates to 1,
    // while 0.4975 + 0.5 = 0.9975 truncates to 0. {5, 0} takes the early return that avoids
    // dividing by zero.
    const struct {
        int a, b, want;
    } cases[] = {{1, 3, 33}, {2, 3, 67}, {5, 0, 0}, {0, 7, 0}, {7, 7, 100}, {1, 200, 1}, {1, 201, 0}};
    for (auto &c : cases)
        EXPECT_EQ(percentInt(c.a, c.b), c.want) << c.a << "/" << c.b;
    EXPECT_DOUBLE_EQ(percentDouble(1, 4), 25.0);
    EXPECT_DOUBLE_EQ(percentDouble(3, 0), 0.0);
}

TEST(ToolsArithmetic, RunningAverageWeighsByCappedCount)
{
    // The weight m is the smaller of n and max. For n = 100 and max = 50, m is 50 and the result
    // is (100 * 49 + 200) / 50 = 102, the same as for n = 50. In the last row 2000000000 * 49 does
    // not fit an int, so the product must be formed in a wider type.
    const struct {
        int cur, sample, n, max, want;
    } cases[] = {
        {100, 200, 1, 50, 200},
        {100, 200, 2, 50, 150},
        {100, 200, 100, 50, 102},
        {100, 200, 50, 50, 102},
        {0, 7, 0, 50, 7}, // a count of 0 is taken as 1, never a division by zero
        {2000000000, 2000000000, 50, 50, 2000000000}, // no overflow inside
    };
    for (auto &c : cases)
        EXPECT_EQ(runningAverageInt(c.cur, c.sample, c.n, c.max), c.want)
            << c.cur << " " << c.sample << " " << c.n << " " << c.max;
    // Uncapped, (1.0 * 3 + 2.0) / 4 = 1.25; capped at 2, (1.0 * 1 + 2.0) / 2 = 1.5.
    EXPECT_DOUBLE_EQ(runningAverageDouble(1.0, 2.0, 4, 50), 1.25);
    EXPECT_DOUBLE_EQ(runningAverageDouble(1.0, 2.0, 4, 2), 1.5);
}

TEST(ToolsCounters, KbCounterKeepsRemainderBelow1024)
{
    KbCounter k = {0, 0};
    // 1500 is 1024 + 476. Adding 548 brings the remainder to exactly 1024, which must carry into
    // kb and leave 0.
    kbIncrement(&k, 1500);
    EXPECT_EQ(k.kb, 1u);
    EXPECT_EQ(k.bytes, 476u);
    kbIncrement(&k, 548);
    EXPECT_EQ(k.kb, 2u);
    EXPECT_EQ(k.bytes, 0u);
    // The cast comes before the shift, because 5 << 30 overflows an int.
    kbIncrement(&k, (size_t)5 << 30);
    EXPECT_EQ(k.kb, 2u + 5u * 1024 * 1024) << "transfers beyond 4 GB do not wrap";
    EXPECT_EQ(k.bytes, 0u);
}

TEST(ToolsCounters, GbTextChoosesDecimalUnits)
{
    // Whole gigabytes are counted in units of 2^30, but the text uses powers of ten. 1500000000 is
    // split into gb = 1 and bytes = 426258176, and gbValue joins them again before the division by
    // 1e9 gives 1.50.
    const struct {
        size_t bytes;
        const char *want;
    } cases[] = {
        {0, "0.00 MB"},
        {1500000, "1.50 MB"},
        {1500000000, "1.50 GB"},
        {(size_t)2500000000000ull, "2.50 TB"},
    };
    for (auto &c : cases) {
        // The raw count starts in bytes, the second field; gbNormalize then moves whole units into
        // gb.
        GbCounter g = {0, c.bytes, 0};
        gbNormalize(&g);
        EXPECT_LT(g.bytes, (size_t)1 << 30);
        EXPECT_DOUBLE_EQ(gbValue(&g), (double)c.bytes);
        EXPECT_STREQ(gbText(&g), c.want);
    }
}

TEST(ToolsCounters, GbTextKeepsFiveResults)
{
    GbCounter g[6];
    const char *t[6];
    // The buffer index is static and may start anywhere after earlier calls, so only relative
    // positions are tested: results i and i + 5 share a buffer whatever the start. After the loop
    // t[0] therefore reads as the sixth value, and t[1] to t[4] are intact.
    for (int i = 0; i < 6; i++) {
        g[i] = {0, (size_t)(i + 1) * 1000000, 0};
        t[i] = gbText(&g[i]);
    }
    EXPECT_STREQ(t[1], "2.00 MB");
    EXPECT_STREQ(t[4], "5.00 MB");
    EXPECT_EQ(t[0], t[5]) << "the sixth result reuses the first buffer";
}

// Holds its own list node, whose data pointer leads back to the item. The list owns neither, so an
// item must outlive its membership.
struct Item {
    int v;
    dlink_node node;
};

// Collects the values from head to tail and checks on the way that each prev names the node just
// left. The last node visited must be the tail, so an empty list passes only with a null tail.
std::vector<int> walk(const dlink_list &l)
{
    std::vector<int> out;
    const dlink_node *prev = nullptr;
    for (dlink_node *n = l.head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(static_cast<Item *>(n->data)->v);
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    return out;
}

TEST(ToolsLists, HeadTailAndRemoveKeepBothDirections)
{
    Item it[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    dlink_list l = {nullptr, nullptr};
    // The first add meets an empty list and must set head as well as tail.
    dlinkAddTail(&it[1], &it[1].node, &l);
    dlinkAddHead(&it[0], &it[0].node, &l);
    dlinkAddTail(&it[2], &it[2].node, &l);
    dlinkAddTail(&it[3], &it[3].node, &l);
    EXPECT_EQ(walk(l), (std::vector<int>{1, 2, 3, 4}));
    // The four removals take different paths through dlinkRemove: neither end moves, then head,
    // then tail, and finally both ends become null together.
    dlinkRemove(&it[1].node, &l); // middle
    EXPECT_EQ(walk(l), (std::vector<int>{1, 3, 4}));
    dlinkRemove(&it[0].node, &l); // head
    EXPECT_EQ(walk(l), (std::vector<int>{3, 4}));
    dlinkRemove(&it[3].node, &l); // tail
    EXPECT_EQ(walk(l), (std::vector<int>{3}));
    dlinkRemove(&it[2].node, &l); // last one
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
}

TEST(ToolsText, GuardsAndWhitespace)
{
    EXPECT_STREQ(nullStringGuard(nullptr), "(NULL)");
    EXPECT_STREQ(nullStringGuard("x"), "x");
    // A vertical tab does not count although isspace would accept it: the search looks only for
    // the characters in w_space.
    const struct {
        const char *s;
        int want;
    } cases[] = {{"plain", 0}, {"a b", 1}, {"a\tb", 1}, {"a\n", 1}, {"\r", 1}, {"", 0}, {"a\vb", 0}};
    for (auto &c : cases)
        EXPECT_EQ(stringHasWhitespace(c.s), c.want) << c.s;
}

TEST(ToolsTime, CurrentTimeValuesAgree)
{
    time_t before = time(nullptr);
    time_t now = currentTimeUpdate();
    EXPECT_GE(now, before);
    EXPECT_EQ(now, currentSeconds);
    EXPECT_EQ(currentTime.tv_sec, currentSeconds);
    // The tolerance allows for rounding, as a double near present-day epoch seconds resolves only
    // about 2.4e-7.
    EXPECT_NEAR(currentTimeDouble, (double)currentTime.tv_sec + currentTime.tv_usec / 1e6, 1e-6);
}

int logFlushes = 0;
void countLogFlush(void)
{
    logFlushes++;
}

TEST(ToolsLogs, LogsFlushCallsTheHookOfTheOtherLog)
{
    logsFlush(); // no hook: the cache log alone
    logsFlushSetHook(countLogFlush);
    logsFlush();
    logsFlush();
    EXPECT_EQ(logFlushes, 2);
    // The hook stays set for the process, so it is cleared here; the call after it shows that a
    // null hook is skipped.
    logsFlushSetHook(nullptr);
    logsFlush();
    EXPECT_EQ(logFlushes, 2);
}

TEST_F(TempDir, SafeRenameReplacesAnExistingTarget)
{
    writeFile(dir + "/a", "new");
    writeFile(dir + "/b", "old");
    // On POSIX systems rename itself replaces a regular file, so this takes the direct path and
    // not the unlink-and-retry one.
    EXPECT_EQ(safeRename((dir + "/a").c_str(), (dir + "/b").c_str()), 0);
    EXPECT_EQ(readFile(dir + "/b"), "new");
    EXPECT_NE(access((dir + "/a").c_str(), F_OK), 0);
}

TEST_F(TempDir, SafeRenameOfAMissingSourceKeepsTheTarget)
{
    writeFile(dir + "/b", "old");
    // The rename fails with ENOENT, which is not among the errors that let safeRename unlink the
    // target and try again.
    EXPECT_NE(safeRename((dir + "/missing").c_str(), (dir + "/b").c_str()), 0);
    EXPECT_EQ(readFile(dir + "/b"), "old");
}

TEST_F(TempDir, PidFileRoundTripAndContents)
{
    std::string pf = dir + "/brelk.pid";
    Config.pid_filename = const_cast<char *>(pf.c_str());
    EXPECT_EQ(pidFileRead(), -1) << "a missing file reads as -1";
    mode_t old = umask(0);
    pidFileWrite();
    umask(old);
    struct stat sb;
    ASSERT_EQ(stat(pf.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u) << "created with mask 022 whatever the caller's mask";
    EXPECT_EQ(readFile(pf), std::to_string(getpid()) + "\n");
    EXPECT_EQ(pidFileRead(), getpid());
    // This is longer than a pid line, so a write without truncation would leave its tail behind
    // the new number.
    writeFile(pf, "stale text that is longer than a pid\n");
    pidFileWrite();
    EXPECT_EQ(readFile(pf), std::to_string(getpid()) + "\n") << "old content is truncated";

    // An empty file and plain text give sscanf no number, and both read as 0, distinct from the -1
    // of a missing file. Leading blanks are skipped by %d.
    const struct {
        const char *text;
        int want;
    } cases[] = {{"1234\n", 1234}, {"", 0}, {"junk\n", 0}, {"  77", 77}};
    for (auto &c : cases) {
        writeFile(pf, c.text);
        EXPECT_EQ(pidFileRead(), c.want) << "'" << c.text << "'";
    }
    pidFileRemove();
    EXPECT_NE(access(pf.c_str(), F_OK), 0);
}

// Runs body in a child process and returns its exit status.
template <typename F>
int inChild(F body)
{
    // The child works on a copy of this process's memory, so what body changes there is not seen
    // here. _exit skips exit handlers and stdio flushing, so the child neither runs the test
    // program's clean-up nor writes inherited buffered text again.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit status keeps only the low 8 bits, so body must return small values. A child ended by
    // a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lock of a running server: held until its process ends, whatever the
// file says; a stale pid in the file counts for nothing.
TEST_F(TempDir, PidFileLockIsHeldUntilTheHolderEnds)
{
    std::string pf = dir + "/brelk.pid";
    Config.pid_filename = const_cast<char *>(pf.c_str());
    EXPECT_EQ(pidFileLockHolder(), 0) << "no file, no holder";
    EXPECT_NE(access(pf.c_str(), F_OK), 0) << "the test creates nothing";

    // The holder writes its byte only after pidFileLock has returned, so the checks below cannot
    // run before the lock attempt is over.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char c = pidFileLock() == 0 && pidFileLockDescriptor() >= 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        // Keeps the process, and with it the locked descriptor, alive until the SIGKILL below.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(c, 'y');
    // The descriptor is a static variable, set only in the child's copy after the fork.
    EXPECT_EQ(pidFileLockDescriptor(), -1) << "this process holds no lock";
    EXPECT_EQ(readFile(pf), std::to_string(holder) + "\n") << "the holder's pid is written at once";
    EXPECT_EQ(pidFileLockHolder(), holder);
    // Run in a child because a lock taken by mistake would stay with this process and make later
    // pidFileLock calls return 0 at once. The refused call returns the pid it reads from the file.
    EXPECT_EQ(inChild([&] { return pidFileLock() == holder ? 0 : 1; }), 0) << "a second one is refused";
    // The lock belongs to the open file and not to its text, so emptying the file leaves it held.
    // Reading zero bytes then yields -1.
    writeFile(pf, "");
    EXPECT_EQ(pidFileLockHolder(), -1) << "held, but naming no process";

    // SIGKILL leaves the holder no chance to clean up; the system drops the lock when it closes
    // the descriptor. Waiting first makes sure that has happened before the lock is tested again.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    writeFile(pf, std::to_string(holder) + "\n");
    EXPECT_EQ(pidFileLockHolder(), 0) << "the file of a killed server names a stale pid";
    // The new holder must also have replaced the stale number. getpid is called inside the child,
    // so it names the process that took the lock.
    EXPECT_EQ(inChild([&] { return pidFileLock() == 0 && pidFileRead() == getpid() ? 0 : 1; }), 0);

    Config.pid_filename = const_cast<char *>("none");
    EXPECT_EQ(pidFileLockHolder(), 0);
    EXPECT_EQ(inChild([] { return pidFileLock(); }), 0);
}

TEST_F(TempDir, PidFileNoneWritesAndRemovesNothing)
{
    Config.pid_filename = const_cast<char *>("none");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // "none" would be a relative path if it were taken as a file name, so the test moves into the
    // scratch directory, where such a file would show up and be removed.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    pidFileWrite();
    pidFileRemove();
    EXPECT_NE(access("none", F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EXIT(pidFileRead(), testing::ExitedWithCode(1), "brelk: ERROR: No pid file name defined");
    Config.pid_filename = nullptr;
    EXPECT_EXIT(pidFileRead(), testing::ExitedWithCode(1), "brelk: ERROR: No pid file name defined");
}

TEST_F(TempDir, PidFileIsNeverWrittenThroughASymlink)
{
    std::string target = dir + "/victim";
    std::string pf = dir + "/brelk.pid";
    writeFile(target, "precious\n");
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
    // target is never opened or truncated.
    ASSERT_EQ(symlink(target.c_str(), pf.c_str()), 0);
    Config.pid_filename = const_cast<char *>(pf.c_str());
    testing::internal::CaptureStderr();
    pidFileWrite();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_NE(err.find("WARNING: Could not write pid file"), std::string::npos) << err;
    EXPECT_EXIT(pidFileRead(), testing::ExitedWithCode(1), "Could not read pid file");
    pidFileRemove(); // removes only the link
    EXPECT_EQ(readFile(target), "precious\n");
}

TEST_F(TempDir, PidFileThatIsNotARegularFileIsRefused)
{
    std::string pf = dir + "/brelk.pid";
    ASSERT_EQ(mkfifo(pf.c_str(), 0644), 0);
    Config.pid_filename = const_cast<char *>(pf.c_str());
    testing::internal::CaptureStderr();
    // With O_NONBLOCK, opening a FIFO for writing while nobody reads it fails at once instead of
    // waiting for a reader.
    pidFileWrite(); // must neither block on the FIFO nor write into it
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not write pid file"), std::string::npos) << err;
    // Opening for reading succeeds at once on a FIFO, so here the fstat check is what refuses it.
    EXPECT_EXIT(pidFileRead(), testing::ExitedWithCode(1), "not a regular file");
    pidFileRemove();
    struct stat sb;
    EXPECT_EQ(lstat(pf.c_str(), &sb), 0) << "a FIFO at the path is left alone";
}

TEST_F(TempDir, PidFileWriteFailureDumpsWithoutCatchingSignals)
{
    std::string pf = dir + "/no/such/dir/brelk.pid";
    Config.pid_filename = const_cast<char *>(pf.c_str());
    // Set before the child is forked, so that the child inherits it and the failed write ends in
    // an abort.
    catchSignals = 0;
    EXPECT_EXIT(pidFileWrite(), testing::KilledBySignal(SIGABRT), "Could not write pid file");
    catchSignals = 1;
}

TEST_F(TempDir, LeaveSuidDropsGroupsGidAndUidForGood)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    struct passwd *pw = getpwnam("nobody");
    struct group *gr = getgrnam("nogroup");
    if (!pw || !gr)
        GTEST_SKIP() << "needs the user nobody and the group nogroup";
    // Copied now because getpwnam and getgrnam return static storage, which the lookups inside
    // leave_suid may overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = gr->gr_gid;
    Config.cache_effective_user = const_cast<char *>("nobody");
    Config.cache_effective_group = const_cast<char *>("nogroup");
    // Giving up root cannot be undone, so it happens in a child. Called by root, setuid changes
    // the real, effective and saved user ids together, which is why enter_suid is refused
    // afterwards. Exactly one supplementary group must remain, or some of root's groups would have
    // survived.
    EXPECT_EXIT(
        {
            leave_suid();
            gid_t groups[64];
            int n = getgroups(64, groups);
            bool ok = getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid &&
                      n == 1 && groups[0] == gid;
            enter_suid();
            ok = ok && geteuid() == uid; // root cannot be taken back
            _exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(TempDir, LeaveSuidWithAnUnknownUserChangesNothing)
{
    // As root, this reaches the failed name lookup, after which leave_suid returns without a
    // change; any other user returns earlier, at the uid check.
    Config.cache_effective_user = const_cast<char *>("no-such-user-brelk-test");
    uid_t before = getuid();
    leave_suid();
    EXPECT_EQ(getuid(), before);
}

/* In a child: sets the limits, takes them with setMaxFD and exits 0 when
 * both the soft limit and Brelk_MaxFD are the hard limit. */
[[noreturn]] static void setMaxFDFrom(rlim_t soft, rlim_t hard)
{
    // Must run in a child: an ordinary process cannot raise its hard limit again once it is
    // lowered. Status 2 means that the limits could not be set up, 3 that setMaxFD left a wrong
    // value.
    struct rlimit rl;
    rl.rlim_cur = soft;
    rl.rlim_max = hard;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        _exit(2);
    Brelk_MaxFD = BRELK_MAXFD_LIMIT;
    setMaxFD();
    getrlimit(RLIMIT_NOFILE, &rl);
    _exit(rl.rlim_cur == hard && Brelk_MaxFD == (int)hard ? 0 : 3);
}

TEST(ToolsLimits, SetMaxFDRaisesTheSoftLimitToTheHardOne)
{
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    const struct {
        rlim_t soft;
        rlim_t hard;
    } cases[] = {
        {.soft = 256, .hard = 4096},  /* raised past the old select set size */
        {.soft = 4096, .hard = 4096}, /* already there */
        {.soft = 64, .hard = 100},    /* a tiny limit is the table size too */
    };
    for (const auto &c : cases) {
        // Raising the hard limit needs privilege, so a case above the machine's own limit cannot
        // be set up. The skip returns from the whole test and drops the remaining cases too.
        if (now.rlim_max != RLIM_INFINITY && now.rlim_max < c.hard)
            GTEST_SKIP() << "hard descriptor limit below " << c.hard;
        EXPECT_EXIT(setMaxFDFrom(c.soft, c.hard), testing::ExitedWithCode(0), "")
            << c.soft << " / " << c.hard;
    }
}

TEST_F(TempDir, SafeunlinkCountsAndReportsFailures)
{
    std::string f = dir + "/f";
    writeFile(f, "x");
    // Earlier calls in this program may have counted already, so only the difference is checked.
    // It is 3 because failed and quiet attempts count like the successful one.
    int before = statCounter.syscalls.disk.unlinks;
    safeunlink(f.c_str(), 0);
    EXPECT_NE(access(f.c_str(), F_OK), 0);
    testing::internal::CaptureStderr();
    safeunlink(f.c_str(), 1);
    std::string quiet = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    safeunlink(f.c_str(), 0);
    std::string loud = testing::internal::GetCapturedStderr();
    EXPECT_EQ(statCounter.syscalls.disk.unlinks, before + 3);
    EXPECT_EQ(quiet, "");
    EXPECT_NE(loud.find("safeunlink: Couldn't delete " + f), std::string::npos) << loud;
}

TEST(ToolsHostnames, ConfiguredNamesComeFirst)
{
    Config.visible_hostname = nullptr;
    Config.unique_hostname = nullptr;
    const char *mine = getMyHostname();
    ASSERT_NE(mine, nullptr);
    EXPECT_GT(strlen(mine), 0u);
    EXPECT_EQ(getMyHostname(), mine) << "looked up once and kept";
    EXPECT_STREQ(uniqueHostnameGet(), mine);
    // The setting is tested before the cached name, so it takes effect even after the lookup. It
    // also serves as the unique name until that has a setting of its own.
    Config.visible_hostname = const_cast<char *>("visible.example");
    EXPECT_STREQ(getMyHostname(), "visible.example");
    EXPECT_STREQ(uniqueHostnameGet(), "visible.example");
    Config.unique_hostname = const_cast<char *>("unique.example");
    EXPECT_STREQ(uniqueHostnameGet(), "unique.example");
    EXPECT_STREQ(getMyHostname(), "visible.example");
    Config.visible_hostname = nullptr;
    Config.unique_hostname = nullptr;
}

int packs = 0;
void packInt(void *obj, Packer *p)
{
    packs++;
    packerPrintf(p, "x=%d\n", *static_cast<int *>(obj));
}

TEST_F(TempDir, PackedObjectIsBuiltAlwaysAndWrittenByLevel)
{
    cbdataInit();
    memInit();
    std::string log = dir + "/cache.log";
    // Sends the log to a file that can be read back. At level 1 the first object is written and
    // the second, at level 2, is not.
    debugInit(log.c_str(), "ALL,1");
    int v = 5;
    debugPackedObject(1, 1, "obj: ", &v, packInt);
    debugPackedObject(1, 2, "hidden: ", &v, packInt);
    EXPECT_EQ(packs, 2) << "the text is built even when the line is not written";
    std::string text = readFile(log);
    EXPECT_NE(text.find("| obj: x=5\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    // Leaves the file before TearDown deletes its directory.
    debugInit(nullptr, "ALL,1");
}

TEST(ToolsSignals, OperatorSignalsOnlySetTheirFlags)
{
    reconfigureRequested = 0;
    rotateRequested = 0;
    shutdownRequested = 0;
    reconfigureSignal(SIGHUP);
    rotateSignal(SIGUSR1);
    EXPECT_EQ(reconfigureRequested, 1);
    EXPECT_EQ(rotateRequested, 1);
    const struct {
        // Only SIGINT gives -1. The 0 stands for a call that comes from no signal and must act
        // like SIGTERM.
        int sig, want;
    } cases[] = {{SIGINT, -1}, {SIGTERM, 1}, {0, 1}};
    for (auto &c : cases) {
        // Both are set to ignored anew in each round, so the default action found afterwards can
        // only come from shutdownSignal.
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        shutdownSignal(c.sig);
        EXPECT_EQ(shutdownRequested, c.want) << c.sig;
        struct sigaction sa;
        sigaction(SIGTERM, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL) << "SIGTERM gets its default action back";
        sigaction(SIGINT, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL) << "SIGINT gets its default action back";
    }
    reconfigureRequested = 0;
    rotateRequested = 0;
    shutdownRequested = 0;
}

void ignoredTestHandler(int) {}

// signalIgnored follows the last signalInstall of each signal: an install
// that fails or that sets anything but SIG_IGN leaves the signal counted as
// not ignored, and other signals keep their own state.
TEST(ToolsSignals, IgnoredFollowsTheLastInstall)
{
    // The steps run in order on shared state: SIGUSR2 alternates so that each change must
    // overwrite the previous one. For SIGKILL sigaction fails, and signalInstall marks a signal as
    // ignored only after success.
    const struct {
        int sig;
        SignalHandler *handler;
        int ignored;
    } steps[] = {
        {SIGUSR2, SIG_IGN, 1},
        {SIGUSR2, SIG_DFL, 0},
        {SIGUSR2, SIG_IGN, 1},
        {SIGUSR2, ignoredTestHandler, 0},
        {SIGUSR2, SIG_IGN, 1},
        {SIGKILL, SIG_IGN, 0}, /* refused by the system */
    };
    for (const auto &st : steps) {
        signalInstall(st.sig, st.handler, 0);
        EXPECT_EQ(signalIgnored(st.sig), st.ignored) << "signal " << st.sig;
    }
    EXPECT_EQ(signalIgnored(SIGUSR2), 1) << "another signal's install changes nothing";
    // Restores the default action, since the disposition would otherwise last for the rest of the
    // program.
    signalInstall(SIGUSR2, SIG_DFL, 0);
    EXPECT_EQ(signalIgnored(SIGUSR2), 0);
}

} // namespace
