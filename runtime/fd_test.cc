// The descriptor table: opening over an open entry, descriptions, byte
// counters, the highest open descriptor, the descriptor reserve and the log
// of open descriptors.
#include "runtime/fd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/comm_test_setup.h"

namespace {

using FdTest = CommTest;

// The second fd_open finds the entry open and runs fd_close on it first, so nothing recorded for
// the first descriptor may reach the second.
TEST_F(FdTest, OpeningAnOpenEntryWarnsAndStartsAfresh)
{
    fd_open(7, FD_SOCKET, "first");
    fd_count_bytes(7, 100, FD_READ);
    fd_count_bytes(7, 50, FD_WRITE);
    // Set directly, to show that the whole entry is cleared and not just the counters and the
    // description.
    fd_table[7].timeout = 99;
    int open_before = Open_FD_Count;

    fd_open(7, FD_FILE, "second");

    // The number is printed with %4d, hence the four spaces before the 7.
    EXPECT_NE(logText().find("WARNING: Closing open FD    7"), std::string::npos);
    EXPECT_EQ(fd_table[7].bytes_read, 0);
    EXPECT_EQ(fd_table[7].bytes_written, 0);
    EXPECT_EQ(fd_table[7].timeout, 0);
    EXPECT_EQ(fd_table[7].type, FD_FILE);
    EXPECT_STREQ(fd_table[7].description, "second");
    // The close inside fd_open takes one off the count and the open adds one back, so the total
    // stays the same.
    EXPECT_EQ(Open_FD_Count, open_before);
    fd_close(7);
}

// The limit is FD_DESC_SZ less the terminating NUL: of 100 characters 63 are kept, both by fd_open
// and by fd_describe.
TEST_F(FdTest, DescriptionsKeepAtMost63Characters)
{
    const std::string longText(100, 'd');
    const struct {
        const char *text;
        size_t kept;
    } cases[] = {
        {"", 0},
        {"short", 5},
        {longText.c_str(), 63},
    };
    for (const auto &c : cases) {
        fd_open(9, FD_SOCKET, c.text);
        EXPECT_EQ(std::strlen(fd_table[9].description), c.kept) << c.text;
        fd_describe(9, longText.c_str());
        EXPECT_EQ(std::strlen(fd_table[9].description), 63u);
        fd_close(9);
    }
}

TEST_F(FdTest, ByteCountersIgnoreFailedTransfers)
{
    fd_open(8, FD_SOCKET, "counted");
    // The expected values are running totals on one descriptor, so the order of the rows matters.
    const struct {
        int len;
        int type;
        int64_t read;
        int64_t written;
    } steps[] = {
        {10, FD_READ, 10, 0},
        {-1, FD_READ, 10, 0},
        {7, FD_WRITE, 10, 7},
        {-1, FD_WRITE, 10, 7},
        {-1, 99, 10, 7}, /* a negative length is ignored before the selector */
        {0, FD_READ, 10, 7},
    };
    for (const auto &s : steps) {
        fd_count_bytes(8, s.len, s.type);
        EXPECT_EQ(fd_table[8].bytes_read, s.read);
        EXPECT_EQ(fd_table[8].bytes_written, s.written);
    }
    fd_close(8);
}

// Each call passes the largest int; three of them make 6442450941, which needs the 64-bit counter.
TEST_F(FdTest, ByteCountersDoNotOverflowOnLongLivedDescriptors)
{
    fd_open(8, FD_SOCKET, "busy");
    for (int i = 0; i < 3; i++)
        fd_count_bytes(8, 0x7fffffff, FD_WRITE);
    EXPECT_EQ(fd_table[8].bytes_written, 3 * int64_t{0x7fffffff});
    fd_close(8);
}

TEST_F(FdTest, ClosingTheHighestWalksDownPastClosedEntries)
{
    const int below = Biggest_Open_FD; /* 0, 1, 2 and the select loop's wait set */
    ASSERT_GE(below, 3);
    // Descriptors 10 to 13 must lie above everything already open, or the expected highest values
    // would not hold.
    ASSERT_LT(below, 10);
    fd_open(10, FD_SOCKET, "a");
    fd_open(11, FD_SOCKET, "b");
    fd_open(12, FD_SOCKET, "c");
    fd_open(13, FD_SOCKET, "d");
    EXPECT_EQ(Biggest_Open_FD, 13);
    // Closing 11 and 12 leaves the highest alone, because fdUpdateBiggest returns at once for a
    // number below it. Only the close of 13 walks down, past the cleared 12 and 11, and stops at
    // 10.
    fd_close(11);
    fd_close(12);
    EXPECT_EQ(Biggest_Open_FD, 13);
    fd_close(13);
    EXPECT_EQ(Biggest_Open_FD, 10);
    fd_close(10);
    EXPECT_EQ(Biggest_Open_FD, below);
}

TEST_F(FdTest, FreeCountLeavesOutOpeningFiles)
{
    int base = fdFreeCount();
    fd_open(20, FD_SOCKET, "x");
    Opening_FD_Count = 2;
    // One open entry and two opens in progress are taken off the limit.
    EXPECT_EQ(fdFreeCount(), base - 3);
    Opening_FD_Count = 0;
    fd_close(20);
}

// With a limit of 1024 the margin is min(25, 1024 / 16) = 25. The counts are set by hand, since
// fdRaiseReserve reads only the totals and never looks at the table.
TEST_F(FdTest, ReserveRisesToTheFreeDescriptorsPlusAMarginAndNeverFalls)
{
    const struct {
        int open;
        int before;
        int after;
    } cases[] = {
        {900, 100, 149},  /* 1024 - 900 + 25 */
        {1000, 100, 100}, /* 49 is below the reserve */
        {900, 149, 149},  /* the same failure again changes nothing */
        {900, 200, 200},  /* never lowered */
        {10, 100, 979},   /* held at 1024 - 20 - 25 */
    };
    for (const auto &c : cases) {
        Open_FD_Count = c.open;
        Reserved_FD_Count = c.before;
        fdRaiseReserve();
        EXPECT_EQ(Reserved_FD_Count, c.after) << "open " << c.open << " before " << c.before;
    }
    EXPECT_NE(logText().find("Reserved FD adjusted from 100 to 149 due to failures"),
              std::string::npos);
    // Comes from the last row: 1024 - 10 + 25 = 1039 exceeds the cap of 979.
    EXPECT_NE(logText().find("serious shortage of filedescriptors"), std::string::npos);
    Open_FD_Count = 3;
}

// With a limit of 16 the margin is 1, so 16 - 3 + 1 = 14 is wanted, but the cap is 16 - 20 - 1 =
// -5. The second comparison, made after capping, keeps the reserve at 4 instead of letting it turn
// negative.
TEST_F(FdTest, ReserveIsNeverLoweredWithATinyDescriptorLimit)
{
    Brelk_MaxFD = 16;
    Open_FD_Count = 3;
    Reserved_FD_Count = 4;
    fdRaiseReserve();
    EXPECT_EQ(Reserved_FD_Count, 4);
    Brelk_MaxFD = BRELK_MAXFD_LIMIT;
}

TEST_F(FdTest, InitialReserveIsAQuarterOfTheLimitAtMost100)
{
    const struct {
        int maxfd;
        int reserve;
    } cases[] = {{1024, 100}, {256, 64}, {64, 16}};
    for (const auto &c : cases) {
        // commInitDescriptors overwrites fd_table without freeing it, so the old table has to go
        // first.
        fdFreeTable();
        Brelk_MaxFD = c.maxfd;
        commInitDescriptors();
        EXPECT_EQ(Reserved_FD_Count, c.reserve);
    }
    fdFreeTable();
    Brelk_MaxFD = BRELK_MAXFD_LIMIT;
    commInitDescriptors();
    // commInitDescriptors does not reset these two; they must match the new, empty table before
    // the standard streams are entered again.
    Open_FD_Count = 0;
    Biggest_Open_FD = -1;
    fd_open(0, FD_LOG, "stdin");
    fd_open(1, FD_LOG, "stdout");
    fd_open(2, FD_LOG, "stderr");
}

// What the freed-descriptor hooks saw, in call order.
std::string hookCalls;
void hookA(void) { hookCalls += "A"; }
void hookB(void) { hookCalls += "B"; }
// removes B, then adds A again (already set: not added twice)
void hookRemovesB(void)
{
    hookCalls += "R";
    fdRemoveFreedHook(hookB);
    fdAddFreedHook(hookA);
}

TEST_F(FdTest, FreedHooksAreCalledInOrderUnlessRemovedMeanwhile)
{
    // Hooks run from a copy of the list, and each is looked up again just before its call. In the
    // fifth row B is removed before its turn and never runs; in the last row B has already run
    // when it is removed, so it is missing only from the second close.
    const struct {
        std::vector<FdFreedHook *> hooks;
        const char *calls; // of the first close, then of the second
    } cases[] = {
        {{}, "|"},
        {{hookA}, "A|A"},
        {{hookA, hookA}, "A|A"},
        {{hookA, hookB}, "AB|AB"},
        {{hookA, hookRemovesB, hookB}, "AR|AR"},
        {{hookB, hookRemovesB, hookA}, "BRA|RA"},
    };
    for (const auto &c : cases) {
        for (FdFreedHook *h : c.hooks)
            fdAddFreedHook(h);
        hookCalls.clear();
        for (const char *end : {"|", ""}) {
            fd_open(40, FD_SOCKET, "hooked");
            fd_close(40);
            hookCalls += end;
        }
        EXPECT_EQ(hookCalls, c.calls) << c.hooks.size() << " hooks";
        // The hook list outlives each row, so it is emptied here for the next one.
        for (FdFreedHook *h : {hookA, hookB, hookRemovesB})
            fdRemoveFreedHook(h);
        fdRemoveFreedHook(hookA); // not set: nothing
    }
}

TEST_F(FdTest, LogOfOpenDescriptorsSkipsTheCacheLogAndNamesTheState)
{
    int logfd = fileno(logFile);
    fd_open(logfd, FD_LOG, "the cache log");
    fd_open(30, FD_SOCKET, "both");
    fd_count_bytes(30, 1, FD_READ);
    fd_count_bytes(30, 1, FD_WRITE);
    fd_open(31, FD_SOCKET, "reader");
    fd_count_bytes(31, 1, FD_READ);
    fd_open(32, FD_SOCKET, "writer");
    fd_count_bytes(32, 1, FD_WRITE);

    fdLogOpen();

    std::string log = logText();
    EXPECT_EQ(log.find("the cache log"), std::string::npos);
    // The stream has no traffic, so its state is empty and padded to ten columns; READ/WRITE fills
    // those columns exactly.
    EXPECT_NE(log.find("Open FD               0 stdin"), std::string::npos);
    EXPECT_NE(log.find("Open FD READ/WRITE   30 both"), std::string::npos);
    EXPECT_NE(log.find("Open FD READING      31 reader"), std::string::npos);
    EXPECT_NE(log.find("Open FD WRITING      32 writer"), std::string::npos);
    // fd_close clears only the table entry, so the log file itself stays open.
    for (int fd : {30, 31, 32, logfd})
        fd_close(fd);
}

TEST_F(FdTest, MisuseEndsTheProcess)
{
    COMM_EXPECT_DEATH(fd_open(-1, FD_SOCKET, "x"), "fd >= 0");
    COMM_EXPECT_DEATH(fd_open(Brelk_MaxFD, FD_SOCKET, "x"), "fd < Brelk_MaxFD");
    // A length of zero or more does reach the selector check, unlike the negative length with
    // selector 99 in the counter test.
    COMM_EXPECT_DEATH(fd_count_bytes(1, 5, 7), "type == FD_READ \\|\\| type == FD_WRITE");
    fd_open(40, FD_FILE, "file with a handler");
    // Only entries of type FD_FILE are checked for leftover handlers, so the type given to fd_open
    // matters here.
    fd_table[40].read_handler = [](int, void *) {};
    COMM_EXPECT_DEATH(fd_close(40), "F->read_handler == NULL");
    // With the handler gone, the same close passes its check and entry 40 is not left open.
    fd_table[40].read_handler = nullptr;
    fd_close(40);
}

}  // namespace
