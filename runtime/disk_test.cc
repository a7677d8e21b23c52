// The disk layer: opens that complete at once, queued blocks written in one
// call, partial writes, a full disk with and without a handler (reported
// when writes begin to fail, once a minute, and when they succeed again),
// reads that seek only when needed, reads of bytes still on the disk that
// leave the wait to the next pass, a pending read dropped with the file
// left open, closing with work pending, writes
// that cannot raise SIGPIPE, and the queues dropped at the shutdown's end.
#include "runtime/disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/MemBuf.h"
#include "runtime/comm_test_setup.h"

namespace {

struct WriteCall {
    int status;
    int len;
};
std::vector<WriteCall> writeCalls;
void recordDiskWrite(int, int status, int len, void *) { writeCalls.push_back({status, len}); }

struct ReadCall {
    int len;
    int status;
    std::string data;
};
std::vector<ReadCall> readCalls;
void recordDiskRead(int, char *buf, int len, int status, void *)
{
    readCalls.push_back({len, status, std::string(buf, (size_t)len)});
}

int freed = 0;
void countingFree(void *p)
{
    freed++;
    xfree(p);
}

int released = 0;
void countingRelease(void *p, int)
{
    released++;
    xfree(p);
}

class DiskTest : public CommTest {
  protected:
    std::string dir;

    void SetUp() override
    {
        CommTest::SetUp();
        char tmpl[] = "/tmp/disk_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        writeCalls.clear();
        readCalls.clear();
        freed = 0;
    }

    void TearDown() override
    {
        CommTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const char *name) { return dir + "/" + name; }

    static std::string contents(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static char *copy(const std::string &s)
    {
        char *b = static_cast<char *>(xmalloc(s.size()));
        std::memcpy(b, s.data(), s.size());
        return b;
    }
};

struct OpenResult {
    int calls = 0;
    int fd = 0;
    int err = 0;
};
void recordOpen(void *data, int fd, int err)
{
    OpenResult *r = static_cast<OpenResult *>(data);
    r->calls++;
    r->fd = fd;
    r->err = err;
}

TEST_F(DiskTest, OpenCallsBackBeforeItReturns)
{
    const struct {
        const char *name;
        int mode;
        int ok;
        int err;
    } cases[] = {
        {"missing", O_RDONLY, 0, ENOENT},
        {"created", O_WRONLY | O_CREAT, 1, 0},
        {"created", O_RDONLY, 1, 0},
    };
    for (const auto &c : cases) {
        OpenResult r;
        int opening = Opening_FD_Count;
        int fd = file_open(path(c.name).c_str(), c.mode, recordOpen, &r);
        EXPECT_EQ(r.calls, 1) << c.name;
        EXPECT_EQ(Opening_FD_Count, opening);
        if (!c.ok) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(r.fd, -1);
            EXPECT_EQ(r.err, c.err);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(r.fd, fd);
        EXPECT_EQ(fd_table[fd].type, FD_FILE);
        EXPECT_EQ(fd_table[fd].description, path(c.name));
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_APPEND) != 0, (c.mode & O_ACCMODE) == O_WRONLY);
        file_close(fd);
    }
    mode_t mask = umask(0);
    umask(mask);
    struct stat sb;
    ASSERT_EQ(stat(path("created").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u & ~mask);
}

// Only a FIFO (or a socket) raises SIGPIPE: writes to any other file skip the
// signal-mask calls, and a FIFO whose reader left still fails without one.
TEST_F(DiskTest, OnlyAFifoOpenedForWritingKeepsTheSigpipeGuard)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const struct {
        const char *name;
        int mode;
        unsigned int no_sigpipe;
    } cases[] = {
        {"file", O_WRONLY | O_CREAT, 1},
        {"file", O_RDWR, 1},
        {"file", O_RDONLY, 0}, // never written
        {"/dev/null", O_WRONLY, 1},
        {"fifo", O_WRONLY, 0},
    };
    int fifo = -1;
    for (const auto &c : cases) {
        std::string p = c.name[0] == '/' ? std::string(c.name) : path(c.name);
        int fd = file_open(p.c_str(), c.mode, nullptr, nullptr);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(fd_table[fd].flags.no_sigpipe, c.no_sigpipe) << c.name << " " << c.mode;
        if (std::string(c.name) == "fifo")
            fifo = fd;
        else
            file_close(fd);
    }
    auto *disposition = signal(SIGPIPE, SIG_DFL);
    close(reader);
    file_write(fifo, 0, copy("lost"), 4, recordDiskWrite, nullptr, countingFree);
    ASSERT_TRUE(runUntil([fifo] { return diskWritesDone(fifo); }, 2000));
    ASSERT_EQ(writeCalls.size(), 1u);
    EXPECT_EQ(writeCalls[0].status, DISK_ERROR);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    file_close(fifo);
    signal(SIGPIPE, disposition);
}

TEST_F(DiskTest, QueuedBlocksGoOutTogetherInOneWrite)
{
    int fd = file_open(path("log").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    int writes = statCounter.syscalls.disk.writes;
    file_write(fd, 0, copy("one,"), 4, recordDiskWrite, nullptr, countingFree);
    file_write(fd, 4, copy("two,"), 4, recordDiskWrite, nullptr, countingFree);
    file_write(fd, 8, copy("three"), 5, recordDiskWrite, nullptr, countingFree);
    EXPECT_FALSE(diskWritesDone(fd));

    ASSERT_TRUE(runUntil([fd] { return diskWritesDone(fd); }, 2000));

    EXPECT_EQ(statCounter.syscalls.disk.writes - writes, 1);
    ASSERT_EQ(writeCalls.size(), 1u);
    EXPECT_EQ(writeCalls[0].len, 13);
    EXPECT_EQ(writeCalls[0].status, DISK_OK);
    EXPECT_EQ(freed, 3);
    EXPECT_FALSE(fd_table[fd].flags.write_queued);
    EXPECT_EQ(contents(path("log")), "one,two,three");
    file_close(fd);
}

TEST_F(DiskTest, ALongQueueStillGoesOutInOneWrite)
{
    int fd = file_open(path("many").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string expected;
    for (int i = 0; i < 100; i++) {
        std::string block = std::to_string(i) + ",";
        expected += block;
        file_write(fd, 0, copy(block), (int)block.size(), recordDiskWrite, nullptr, countingFree);
    }
    ASSERT_TRUE(runUntil([fd] { return diskWritesDone(fd); }, 2000));
    /* a busy pass's log lines: a queue that grew faster than one call per
     * pass would empty it would never be written out */
    ASSERT_EQ(writeCalls.size(), 1u);
    EXPECT_EQ(writeCalls[0].len, (int)expected.size());
    EXPECT_EQ(freed, 100);
    EXPECT_EQ(contents(path("many")), expected);
    file_close(fd);
}

TEST_F(DiskTest, PartialWritesLeaveTheRestQueued)
{
    /* A pipe takes at most its capacity per call: one block larger than
     * that, and three blocks of 0.6 of it (the first call ends inside the
     * second block). The rest goes out in one more call. */
    const struct {
        const char *name;
        int blocks;
        int tenths; /* a block's size, in tenths of the pipe's capacity */
        int plus;   /* and bytes more */
        int freed_after_first;
    } cases[] = {
        {"one large block", 1, 10, 1000, 0},
        {"three blocks", 3, 6, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeCalls.clear();
        freed = 0;
        std::string fifo = path(c.name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        int fd = file_open(fifo.c_str(), O_WRONLY, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        int capacity = fcntl(fd, F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        std::string data;
        for (int b = 0; b < c.blocks; b++) {
            std::string block((size_t)capacity * (size_t)c.tenths / 10 + (size_t)c.plus, (char)('a' + b));
            data += block;
            file_write(fd, 0, copy(block), (int)block.size(), recordDiskWrite, nullptr, countingFree);
        }

        ASSERT_TRUE(runUntil([] { return !writeCalls.empty(); }, 2000));
        EXPECT_EQ(writeCalls[0].status, DISK_OK);
        EXPECT_EQ(writeCalls[0].len, capacity);
        EXPECT_FALSE(diskWritesDone(fd));
        EXPECT_EQ(freed, c.freed_after_first);

        std::string got;
        char buf[65536];
        ASSERT_TRUE(runUntil(
            [&] {
                ssize_t n;
                while ((n = read(reader, buf, sizeof(buf))) > 0)
                    got.append(buf, (size_t)n);
                return diskWritesDone(fd) && got.size() == data.size();
            },
            3000));
        EXPECT_EQ(writeCalls.back().len, (int)data.size() - capacity);
        EXPECT_EQ(freed, c.blocks);
        EXPECT_EQ(got, data);
        file_close(fd);
        close(reader);
    }
}

TEST_F(DiskTest, FullDiskDropsTheQueueAndTellsTheHandler)
{
    int fd = file_open("/dev/full", O_WRONLY, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    file_write(fd, 0, copy("aaaa"), 4, recordDiskWrite, nullptr, countingFree);
    file_write(fd, 0, copy("bbbb"), 4, recordDiskWrite, nullptr, countingFree);

    ASSERT_TRUE(runUntil([] { return !writeCalls.empty(); }, 2000));

    ASSERT_EQ(writeCalls.size(), 1u);
    EXPECT_EQ(writeCalls[0].status, DISK_NO_SPACE);
    EXPECT_EQ(writeCalls[0].len, 0);
    EXPECT_EQ(freed, 2);
    EXPECT_TRUE(diskWritesDone(fd));
    EXPECT_TRUE(fd_table[fd].flags.open); /* left to its owner */
    file_close(fd);
}

static int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(DiskTest, FullDiskWithoutAHandlerDropsTheLinesAndReportsOnceAMinute)
{
    int fd = file_open("/dev/full", O_WRONLY, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    /* three passes of a log on a full disk: one report, not three */
    for (int pass = 0; pass < 3; pass++) {
        file_write(fd, 0, copy("log line\n"), 9, nullptr, nullptr, countingFree);
        file_write(fd, 0, copy("another\n"), 8, nullptr, nullptr, countingFree);
        ASSERT_TRUE(runUntil([&] { return diskWritesDone(fd); }, 2000));
    }
    EXPECT_EQ(freed, 6);
    std::string log = logText();
    EXPECT_EQ(countOf(log, "disk write error: (28) No space left on device"), 1) << log;
    EXPECT_EQ(countOf(log, "WARNING: FD " + std::to_string(fd) + " /dev/full: writes fail; 17 bytes dropped so far"), 1)
        << log;

    /* a minute later the failure is reported again, with all it dropped */
    fd_table[fd].disk.fail_reported -= 60;
    file_write(fd, 0, copy("late\n"), 5, nullptr, nullptr, countingFree);
    ASSERT_TRUE(runUntil([&] { return diskWritesDone(fd); }, 2000));
    EXPECT_EQ(countOf(logText(), "writes fail; 56 bytes dropped so far"), 1) << logText();

    /* the disk has room again (the descriptor now names a file) */
    std::string p = path("log");
    int file = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, fd), fd);
    close(file);
    file_write(fd, 0, copy("after\n"), 6, nullptr, nullptr, countingFree);
    ASSERT_TRUE(runUntil([&] { return diskWritesDone(fd); }, 2000));
    EXPECT_EQ(contents(p), "after\n");
    EXPECT_EQ(countOf(logText(), "/dev/full: writes succeed again; 56 bytes were dropped"), 1) << logText();
    EXPECT_FALSE(fd_table[fd].flags.write_failing);
    file_close(fd);
}

TEST_F(DiskTest, ReadsAtAnyOffsetDoNotSeek)
{
    std::string data(8192, 'x');
    data[0] = 'A';
    data[4096] = 'B';
    std::ofstream(path("swap"), std::ios::binary) << data;
    int fd = file_open(path("swap").c_str(), O_RDONLY, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    static char buf[4096];
    const struct {
        int64_t offset;
        int seeks;
        char first;
        int status;
        int len;
    } steps[] = {
        {0, 0, 'A', DISK_OK, 4096},
        {4096, 0, 'B', DISK_OK, 4096},
        {8192, 0, 0, DISK_EOF, 0},
        {0, 0, 'A', DISK_OK, 4096},
        {2, 0, 'x', DISK_OK, 4096},
    };
    for (const auto &s : steps) {
        readCalls.clear();
        int seeks = statCounter.syscalls.disk.seeks;
        EXPECT_EQ(file_read(fd, buf, sizeof(buf), s.offset, recordDiskRead, nullptr), DISK_OK);
        ASSERT_TRUE(runUntil([] { return !readCalls.empty(); }, 2000));
        EXPECT_EQ(statCounter.syscalls.disk.seeks - seeks, s.seeks) << s.offset;
        EXPECT_EQ(readCalls[0].status, s.status) << s.offset;
        EXPECT_EQ(readCalls[0].len, s.len) << s.offset;
        if (s.len) {
            EXPECT_EQ(readCalls[0].data[0], s.first) << s.offset;
        }
    }
    file_close(fd);
}

/* Drops the pages of [from, to) of the file at p from the page cache; 1 when
 * none of them is left there (a file system may keep them: tmpfs does). */
static int dropCachedPages(const std::string &p, off_t from, off_t to)
{
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    fdatasync(fd);
    posix_fadvise(fd, from, to - from, POSIX_FADV_DONTNEED);
    long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(nullptr, (size_t)to, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return 0;
    std::vector<unsigned char> resident((size_t)((to + page - 1) / page));
    int dropped = mincore(map, (size_t)to, resident.data()) == 0;
    for (off_t at = from; dropped && at < to; at += page)
        dropped = !(resident[(size_t)(at / page)] & 1);
    munmap(map, (size_t)to);
    return dropped;
}

TEST_F(DiskTest, BytesStillOnTheDiskAreReadInTheNextPassAndWhole)
{
    /* three pages of distinct bytes, read in one piece larger than the file */
    std::string data;
    for (int i = 0; i < 3 * 4096; i++)
        data += (char)('a' + (i / 4096) * 7 + i % 5);
    std::ofstream(path("swap"), std::ios::binary) << data;
    const struct {
        const char *what;
        off_t drop_from;   /* pages from here on leave the page cache; -1: none */
        int passes_before; /* passes that end without the callback */
    } cases[] = {
        {.what = "all in the page cache", .drop_from = -1, .passes_before = 0},
        {.what = "none in the page cache", .drop_from = 0, .passes_before = 1},
        /* the cached first page must not pass for the whole file */
        {.what = "the first page in the page cache", .drop_from = 4096, .passes_before = 0},
    };
    static char buf[5 * 4096];
    for (const auto &c : cases) {
        if (c.drop_from >= 0 && !dropCachedPages(path("swap"), c.drop_from, (off_t)data.size()))
            GTEST_SKIP() << "this file system keeps its pages in the cache";
        int fd = file_open(path("swap").c_str(), O_RDONLY, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        readCalls.clear();
        file_read(fd, buf, sizeof(buf), 0, recordDiskRead, nullptr);
        for (int i = 0; i < c.passes_before; i++) {
            comm_select(100);
            EXPECT_TRUE(readCalls.empty()) << c.what;
        }
        ASSERT_TRUE(runUntil([] { return !readCalls.empty(); }, 2000)) << c.what;
        EXPECT_EQ(readCalls[0].status, DISK_OK) << c.what;
        EXPECT_EQ(readCalls[0].len, (int)data.size()) << c.what;
        EXPECT_TRUE(readCalls[0].data == data) << c.what;
        file_close(fd);
    }
}

TEST_F(DiskTest, AReadPastTheEndOfAFileInThePageCacheIsOneCall)
{
    /* a read that stops short inside a page stopped at the end of the file;
     * one that stops at a page boundary may have met a page not cached */
    const struct {
        const char *what;
        size_t size; /* of the file */
        int calls;
    } cases[] = {
        {.what = "the end inside the first page", .size = 1300, .calls = 1},
        {.what = "the end inside a later page", .size = 2 * 4096 + 5, .calls = 1},
        {.what = "the end on a page boundary", .size = 4096, .calls = 2},
    };
    static char buf[4 * 4096];
    for (const auto &c : cases) {
        const std::string data(c.size, 'q');
        std::ofstream(path("tail"), std::ios::binary | std::ios::trunc) << data;
        int fd = file_open(path("tail").c_str(), O_RDONLY, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        /* the first read brings the file into the page cache */
        for (int pass = 0; pass < 2; pass++) {
            readCalls.clear();
            const int reads = statCounter.syscalls.disk.reads;
            file_read(fd, buf, sizeof(buf), 0, recordDiskRead, nullptr);
            ASSERT_TRUE(runUntil([] { return !readCalls.empty(); }, 2000)) << c.what;
            EXPECT_EQ(readCalls[0].len, (int)c.size) << c.what;
            EXPECT_EQ(readCalls[0].status, DISK_OK) << c.what;
            /* a file system that cannot read without waiting is read plainly */
            if (pass == 1) {
                EXPECT_EQ(statCounter.syscalls.disk.reads - reads, fd_table[fd].flags.read_may_wait ? 1 : c.calls)
                    << c.what;
            }
        }
        file_close(fd);
    }
}

TEST_F(DiskTest, CloseWritesEverythingQueuedAndDropsAPendingRead)
{
    int wfd = file_open(path("out").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(wfd, 0);
    file_write(wfd, 0, copy("first "), 6, recordDiskWrite, nullptr, countingFree);
    file_write(wfd, 0, copy("second"), 6, recordDiskWrite, nullptr, countingFree);
    file_close(wfd);
    EXPECT_EQ(contents(path("out")), "first second");
    EXPECT_EQ(freed, 2);
    EXPECT_FALSE(writeCalls.empty());

    int rfd = file_open(path("out").c_str(), O_RDONLY, nullptr, nullptr);
    ASSERT_GE(rfd, 0);
    void *data = xcalloc(1, 8);
    cbdataAdd(data, countingRelease, 0);
    static char buf[16];
    file_read(rfd, buf, sizeof(buf), 0, recordDiskRead, data);
    file_close(rfd);
    EXPECT_TRUE(readCalls.empty());
    EXPECT_FALSE(fd_table[rfd].flags.open);
    released = 0;
    cbdataFree(data); /* released at once: the dropped read left no lock */
    EXPECT_EQ(released, 1);
}

TEST_F(DiskTest, ACancelledReadLeavesItsBufferAloneAndTheFileOpenForTheNext)
{
    std::ofstream(path("in"), std::ios::binary) << "abcdef";
    int fd = file_open(path("in").c_str(), O_RDONLY, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    void *data = xcalloc(1, 8);
    cbdataAdd(data, countingRelease, 0);
    static char buf[16];
    memset(buf, '-', sizeof(buf));
    readCalls.clear();
    file_read(fd, buf, sizeof(buf), 0, recordDiskRead, data);
    file_read_cancel(fd);
    file_read_cancel(fd); /* nothing pending: nothing to do */
    EXPECT_EQ(buf[0], '-') << "the dropped read wrote into its buffer";
    EXPECT_TRUE(fd_table[fd].flags.open);
    released = 0;
    cbdataFree(data); /* released at once: the dropped read left no lock */
    EXPECT_EQ(released, 1);
    file_read(fd, buf, sizeof(buf), 2, recordDiskRead, nullptr);
    ASSERT_TRUE(runUntil([] { return !readCalls.empty(); }, 2000));
    ASSERT_EQ(readCalls.size(), 1u) << "the dropped read was made too";
    EXPECT_EQ(readCalls[0].data, "cdef");
    file_close(fd);
}

TEST_F(DiskTest, InvalidWriteDataSkipsTheCallbackAndReleasesTheLock)
{
    int fd = file_open(path("w").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    void *data = commTestData();
    file_write(fd, 0, copy("abc"), 3, recordDiskWrite, data, countingFree);
    cbdataFree(data);
    ASSERT_TRUE(runUntil([fd] { return diskWritesDone(fd); }, 2000));
    EXPECT_TRUE(writeCalls.empty());
    EXPECT_EQ(contents(path("w")), "abc");
    file_close(fd);
}

TEST_F(DiskTest, ALaterCallerTakesOverTheBusyQueuesLock)
{
    int fd = file_open(path("w2").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    void *first = xcalloc(1, 8);
    cbdataAdd(first, countingRelease, 0);
    void *second = commTestData();
    file_write(fd, 0, copy("a"), 1, recordDiskWrite, first, countingFree);
    file_write(fd, 0, copy("b"), 1, recordDiskWrite, second, countingFree);
    released = 0;
    cbdataFree(first); /* no longer locked by the queue: released now */
    EXPECT_EQ(released, 1);
    ASSERT_TRUE(runUntil([fd] { return diskWritesDone(fd); }, 2000));
    ASSERT_EQ(writeCalls.size(), 1u); /* both blocks, the second's data called */
    EXPECT_EQ(writeCalls[0].len, 2);
    EXPECT_EQ(contents(path("w2")), "ab");
    cbdataFree(second);
    file_close(fd);
}

TEST_F(DiskTest, MembufWriteHandsTheStorageOver)
{
    int fd = file_open(path("m").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "line %d\n", 1);
    file_write_membuf(fd, 0, &mb, nullptr, nullptr);
    EXPECT_EQ(mb.freefunc, nullptr);
    ASSERT_TRUE(runUntil([fd] { return diskWritesDone(fd); }, 2000));
    EXPECT_EQ(contents(path("m")), "line 1\n");
    file_close(fd);
}

TEST_F(DiskTest, DroppingTheQueuesAtTheEndFreesEveryBlockWithoutWriting)
{
    int fd = file_open(path("late").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    int idle = file_open(path("idle").c_str(), O_WRONLY | O_CREAT, nullptr, nullptr);
    ASSERT_GE(idle, 0);
    void *data = xcalloc(1, 8);
    cbdataAdd(data, countingRelease, 0);
    file_write(fd, 0, copy("header"), 6, recordDiskWrite, data, countingFree);
    file_write(fd, 0, copy("body"), 4, recordDiskWrite, data, countingFree);
    diskDropQueuedWrites();
    EXPECT_EQ(freed, 2);
    EXPECT_TRUE(diskWritesDone(fd));
    EXPECT_FALSE(fd_table[fd].flags.write_queued);
    EXPECT_TRUE(writeCalls.empty());
    released = 0;
    cbdataFree(data); /* the queue's lock is gone with it */
    EXPECT_EQ(released, 1);
    file_close(fd);
    file_close(idle);
    EXPECT_EQ(contents(path("late")), "");
    EXPECT_TRUE(writeCalls.empty());
}

}  // namespace
