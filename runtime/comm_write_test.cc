// Buffered socket writes over real sockets: large writes to a slow reader,
// empty writes, buffer ownership, closing mid-write, peer resets and broken
// pipes (never SIGPIPE), transient failures and invalid callback data.
#include "runtime/comm.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/MemBuf.h"
#include "runtime/comm_test_setup.h"
#include "runtime/tools.h"

namespace {

struct WriteResult {
    int calls = 0;
    const char *buf = nullptr;
    int size = -1;
    int status = 99;
    int freed_before_callback = -1;
};

WriteResult result;
int freeCalls = 0;

void recordWrite(int, const char *buf, int size, int status, void *)
{
    result.calls++;
    result.buf = buf;
    result.size = size;
    result.status = status;
    result.freed_before_callback = freeCalls;
}

void countingFreeBuf(void *p)
{
    freeCalls++;
    xfree(p);
}

class CommWriteTest : public CommTest {
  protected:
    int fd = -1;   /* in the table */
    int peer = -1; /* raw */

    void SetUp() override
    {
        CommTest::SetUp();
        result = WriteResult{};
        freeCalls = 0;
        /* Writes must fail with an error, never end the process. */
        signal(SIGPIPE, SIG_DFL);
    }

    void TearDown() override
    {
        if (peer >= 0)
            close(peer);
        CommTest::TearDown();
    }

    void makeSocketPair(int sndbuf = 0)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd = sv[0];
        peer = sv[1];
        if (sndbuf)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        fd_open(fd, FD_SOCKET, "writer");
        commSetNonBlocking(fd);
    }

    /* Fills the socket's send path until the system refuses more. */
    void fillUp()
    {
        std::string chunk(65536, 'f');
        while (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
};

/* The events the select loop's epoll set holds for fd, read from the
 * kernel's description of the set (/proc/self/fdinfo); -1 when fd is not
 * in it. */
int waitSetEvents(int fd)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -2;
    int found = -1;
    while (struct dirent *d = readdir(dir)) {
        char link[64];
        std::string path = std::string("/proc/self/fd/") + d->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        if (strcmp(link, "anon_inode:[eventpoll]") != 0)
            continue;
        FILE *f = fopen((std::string("/proc/self/fdinfo/") + d->d_name).c_str(), "r");
        char line[256];
        while (f && fgets(line, sizeof(line), f)) {
            int tfd;
            unsigned int events;
            if (sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd)
                found = (int)events;
        }
        if (f)
            fclose(f);
    }
    closedir(dir);
    return found;
}

struct SlowReader {
    int fd;
    std::string got;
};

void slowRead(int fd, void *data)
{
    SlowReader *r = static_cast<SlowReader *>(data);
    char buf[1000];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0)
        r->got.append(buf, (size_t)n);
    if (n != 0)
        commSetSelect(fd, COMM_SELECT_READ, slowRead, r, 0);
}

TEST_F(CommWriteTest, LargeWriteToASlowReaderEndsWithOneCallback)
{
    makeSocketPair(4096);
    fd_open(peer, FD_SOCKET, "slow reader");
    commSetNonBlocking(peer);
    const int size = 300000;
    char *buf = static_cast<char *>(xmalloc(size));
    for (int i = 0; i < size; i++)
        buf[i] = (char)('a' + i % 26);
    std::string expected(buf, size);
    SlowReader reader{peer, {}};
    commSetSelect(peer, COMM_SELECT_READ, slowRead, &reader, 0);
    int writes = statCounter.syscalls.sock.writes;

    comm_write(fd, buf, size, recordWrite, nullptr, countingFreeBuf);
    EXPECT_EQ(statCounter.syscalls.sock.writes, writes); /* nothing before the select loop */

    ASSERT_TRUE(runUntil([&] { return result.calls > 0 && (int)reader.got.size() == size; },
                         20000));
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_OK);
    EXPECT_EQ(result.size, size);
    EXPECT_EQ(result.buf, nullptr); /* freed: it came with a free function */
    EXPECT_EQ(freeCalls, 1);
    EXPECT_GT(statCounter.syscalls.sock.writes - writes, 1);
    EXPECT_EQ(reader.got, expected);
    EXPECT_EQ(fd_table[fd].bytes_written, size);
    EXPECT_EQ(fd_table[fd].rwstate, nullptr);
    comm_close(peer);
    peer = -1;
}

// A socket with no write pending takes a small write whole: the loop tries
// it at the next pass without asking the kernel, so the socket never enters
// the wait set for writing, and that pass does not block.
TEST_F(CommWriteTest, SmallWriteGoesOutWithoutWaitingForWritability)
{
    makeSocketPair();
    static const char text[] = "reply";
    int writes = statCounter.syscalls.sock.writes;
    comm_write(fd, text, 5, recordWrite, nullptr, nullptr);
    EXPECT_EQ(statCounter.syscalls.sock.writes - writes, 0) << "written before the loop ran";
    EXPECT_EQ(comm_select(1000), COMM_OK);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_OK);
    EXPECT_EQ(result.size, 5);
    EXPECT_EQ(statCounter.syscalls.sock.writes - writes, 1);
    EXPECT_EQ(waitSetEvents(fd), -1) << "the socket was waited for";
    char got[8] = {};
    EXPECT_EQ(read(peer, got, sizeof(got)), 5);
    EXPECT_STREQ(got, "reply");
}

// A full socket: the first try finds no room, and the rest waits for the
// kernel to report the socket writable.
TEST_F(CommWriteTest, WriteToAFullSocketWaitsForWritability)
{
    makeSocketPair(4096);
    fillUp();
    static const char text[] = "more";
    comm_write(fd, text, 4, recordWrite, nullptr, nullptr);
    EXPECT_EQ(comm_select(0), COMM_OK);
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT) << "a full socket was tried again without a wait";
    EXPECT_NE(waitSetEvents(fd) & EPOLLOUT, 0);
    fcntl(peer, F_SETFL, O_NONBLOCK);
    std::string drained(1 << 16, '\0');
    EXPECT_TRUE(runUntil([&] {
        while (read(peer, drained.data(), drained.size()) > 0) {
        }
        return result.calls > 0;
    }, 2000));
    EXPECT_EQ(result.status, COMM_OK);
}

TEST_F(CommWriteTest, EmptyWriteCompletesAfterOneWriteCall)
{
    makeSocketPair();
    static const char nothing[] = "";
    int writes = statCounter.syscalls.sock.writes;
    comm_write(fd, nothing, 0, recordWrite, nullptr, nullptr);
    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 2000));
    EXPECT_EQ(result.status, COMM_OK);
    EXPECT_EQ(result.size, 0);
    EXPECT_EQ(result.buf, nothing); /* no free function: the caller's buffer */
    EXPECT_EQ(statCounter.syscalls.sock.writes - writes, 1);
}

TEST_F(CommWriteTest, ClosingMidWriteFreesTheBufferThenReportsClosing)
{
    makeSocketPair(4096);
    const int size = 1 << 20;
    char *buf = static_cast<char *>(xcalloc(1, size));
    comm_write(fd, buf, size, recordWrite, nullptr, countingFreeBuf);
    comm_select(0); /* some of it goes out, the rest waits */
    ASSERT_EQ(result.calls, 0);
    int64_t written = fd_table[fd].bytes_written;
    ASSERT_GT(written, 0);

    comm_close(fd);

    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_CLOSING);
    EXPECT_EQ(result.size, written);
    EXPECT_EQ(result.buf, nullptr);
    EXPECT_EQ(freeCalls, 1);
    EXPECT_EQ(result.freed_before_callback, 1);
}

TEST_F(CommWriteTest, PeerResetIsAnErrorNotADeath)
{
    /* A TCP peer that closes with unread data answers with a reset. */
    int lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, 0, "listener");
    ASSERT_EQ(comm_listen(lfd), lfd);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(comm_local_port(lfd));
    sa.sin_addr = addr_loopback;
    ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    int afd;
    ASSERT_TRUE(runUntil([&] { return (afd = comm_accept(lfd, nullptr, nullptr)) >= 0; }, 2000));
    ASSERT_EQ(write(afd, "unread", 6), 6);
    usleep(20000);
    struct linger lg = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(s);
    usleep(20000);
    fd = afd;
    const int size = 1 << 20;
    char *buf = static_cast<char *>(xcalloc(1, size));

    comm_write(fd, buf, size, recordWrite, nullptr, xfree);

    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 3000));
    EXPECT_EQ(result.status, COMM_ERROR);
    EXPECT_LT(result.size, size);
}

TEST_F(CommWriteTest, BrokenPipeIsAnErrorNotADeath)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fd = p[1];
    fd_open(fd, FD_PIPE, "helper pipe");
    commSetNonBlocking(fd);
    close(p[0]);
    static const char text[] = "request\n";

    comm_write(fd, text, 8, recordWrite, nullptr, nullptr);

    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 2000));
    EXPECT_EQ(result.status, COMM_ERROR);
    EXPECT_EQ(result.size, 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(CommWriteTest, TransientFailureWaitsUnlessThePeerHasStoppedSending)
{
    makeSocketPair(4096);
    fillUp();
    static const char text[] = "more";
    comm_write(fd, text, 4, recordWrite, nullptr, nullptr);
    /* Calls the registered write handler the way the select loop does. */
    auto dispatch = [this] {
        fd_entry *F = &fd_table[fd];
        CommHandler *handler = F->write_handler;
        ASSERT_NE(handler, nullptr);
        F->write_handler = nullptr;
        commUpdateWriteInterest(fd, nullptr);
        handler(fd, F->write_data);
    };
    dispatch(); /* EAGAIN: registered again, nothing lost */
    EXPECT_EQ(result.calls, 0);
    EXPECT_NE(fd_table[fd].rwstate, nullptr);
    EXPECT_NE(fd_table[fd].write_handler, nullptr);

    /* The same EAGAIN on a half-closed client connection ends the write. */
    fd_table[fd].flags.peer_eof = 1;
    dispatch();
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_ERROR);
}

TEST_F(CommWriteTest, InvalidDataSkipsTheCallbackButStillFreesTheBuffer)
{
    makeSocketPair();
    void *data = commTestData();
    char *buf = xstrdup("payload");
    comm_write(fd, buf, 7, recordWrite, data, countingFreeBuf);
    cbdataFree(data); /* locked by the write: stays until it ends */
    ASSERT_TRUE(runUntil([] { return freeCalls > 0; }, 2000));
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(fd_table[fd].rwstate, nullptr);
    char got[8] = {};
    EXPECT_EQ(read(peer, got, 7), 7);
    EXPECT_STREQ(got, "payload");
}

TEST_F(CommWriteTest, CallbackMayStartTheNextWrite)
{
    makeSocketPair();
    static const char first[] = "first,";
    static const char second[] = "second";
    static int calls = 0;
    calls = 0;
    comm_write(
        fd, first, 6,
        [](int wfd, const char *, int, int, void *) {
            calls++;
            if (calls == 1)
                comm_write(wfd, second, 6,
                           [](int, const char *, int, int, void *) { calls++; }, nullptr,
                           nullptr);
        },
        nullptr, nullptr);
    ASSERT_TRUE(runUntil([] { return calls == 2; }, 2000));
    char got[16] = {};
    EXPECT_EQ(read(peer, got, sizeof(got)), 12);
    EXPECT_STREQ(got, "first,second");
}

TEST_F(CommWriteTest, NewWriteOverAPendingOneDropsTheOldSilently)
{
    makeSocketPair();
    void *old_data = commTestData();
    char *a = static_cast<char *>(xmalloc(3));
    memcpy(a, "old", 3);
    static const char b[] = "new";
    comm_write(fd, a, 3, recordWrite, old_data, countingFreeBuf); /* handed over */
    static int newCalls = 0;
    newCalls = 0;
    comm_write(fd, b, 3, [](int, const char *, int, int, void *) { newCalls++; }, nullptr,
               nullptr);
    EXPECT_EQ(freeCalls, 1) << "the dropped write's buffer was not freed";
    ASSERT_TRUE(runUntil([] { return newCalls > 0; }, 2000));
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(freeCalls, 1);
    EXPECT_NE(logText().find("rwstate != NULL"), std::string::npos);
    char got[8] = {};
    EXPECT_EQ(read(peer, got, sizeof(got)), 3);
    EXPECT_STREQ(got, "new");
    cbdataFree(old_data); /* its lock was released with the dropped write */
}

TEST_F(CommWriteTest, MembufWriteHandsTheStorageOver)
{
    makeSocketPair();
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s %d", "answer", 42);
    comm_write_membuf(fd, &mb, recordWrite, nullptr);
    EXPECT_EQ(mb.freefunc, nullptr);
    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 2000));
    EXPECT_EQ(result.status, COMM_OK);
    EXPECT_EQ(result.size, 9);
    EXPECT_EQ(result.buf, nullptr);
    char got[16] = {};
    EXPECT_EQ(read(peer, got, sizeof(got)), 9);
    EXPECT_STREQ(got, "answer 42");
}

}  // namespace

namespace {

int closerCalls = 0;
int lastClosed = -1;

void countingCloser(int file_fd)
{
    closerCalls++;
    lastClosed = file_fd;
    close(file_fd);
}

/* A temporary file holding size bytes of a pattern, open for reading. */
int patternFile(int size, std::string *content)
{
    char path[] = "/tmp/comm_write_file_XXXXXX";
    int w = mkstemp(path);
    EXPECT_GE(w, 0);
    content->clear();
    for (int i = 0; i < size; i++)
        content->push_back((char)('A' + (i * 7 + i / 1000) % 26));
    EXPECT_EQ(write(w, content->data(), content->size()), (ssize_t)content->size());
    close(w);
    int r = open(path, O_RDONLY);
    unlink(path);
    return r;
}

} // namespace

TEST_F(CommWriteTest, FileWriteSendsTheRangeAndClosesTheFileOnce)
{
    closerCalls = 0;
    for (int size : {1, 5000, 300000, 700000}) {
        SCOPED_TRACE(size);
        result = WriteResult{};
        makeSocketPair(4096);
        fd_open(peer, FD_SOCKET, "slow reader");
        commSetNonBlocking(peer);
        std::string content;
        int file_fd = patternFile(size + 3000, &content);
        SlowReader reader{peer, {}};
        commSetSelect(peer, COMM_SELECT_READ, slowRead, &reader, 0);
        int writes = statCounter.syscalls.sock.writes;
        const int calls_before = closerCalls;

        comm_write_file(fd, file_fd, 1000, size, recordWrite, nullptr, countingCloser);
        EXPECT_EQ(statCounter.syscalls.sock.writes, writes); /* nothing before the select loop */

        ASSERT_TRUE(runUntil([&] { return result.calls > 0 && (int)reader.got.size() == size; }, 20000));
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.status, COMM_OK);
        EXPECT_EQ(result.size, size);
        EXPECT_EQ(result.buf, nullptr);
        EXPECT_EQ(closerCalls - calls_before, 1);
        EXPECT_EQ(lastClosed, file_fd);
        EXPECT_EQ(reader.got, content.substr(1000, (size_t)size));
        EXPECT_EQ(fd_table[fd].bytes_written, size);
        EXPECT_EQ(fd_table[fd].rwstate, nullptr);
        comm_close(peer);
        peer = -1;
        comm_close(fd);
    }
}

TEST_F(CommWriteTest, ClosingMidFileWriteClosesTheFileThenReportsClosing)
{
    closerCalls = 0;
    makeSocketPair(4096);
    std::string content;
    int file_fd = patternFile(1 << 20, &content);
    comm_write_file(fd, file_fd, 0, 1 << 20, recordWrite, nullptr, countingCloser);
    comm_select(0); /* some of it goes out, the rest waits */
    ASSERT_EQ(result.calls, 0);
    int64_t written = fd_table[fd].bytes_written;
    ASSERT_GT(written, 0);
    EXPECT_EQ(closerCalls, 0);

    comm_close(fd);

    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_CLOSING);
    EXPECT_EQ(result.size, written);
    EXPECT_EQ(closerCalls, 1);
    EXPECT_EQ(lastClosed, file_fd);
}

TEST_F(CommWriteTest, FileWriteToAClosedPeerIsAnErrorNotADeath)
{
    closerCalls = 0;
    makeSocketPair();
    close(peer);
    peer = -1;
    std::string content;
    int file_fd = patternFile(100000, &content);

    comm_write_file(fd, file_fd, 0, 100000, recordWrite, nullptr, countingCloser);

    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 2000));
    EXPECT_EQ(result.status, COMM_ERROR);
    EXPECT_EQ(closerCalls, 1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// One pass fills the socket from the file, a chunk per call, up to a pass's
// limit: the other clients get their turn before the next 4 MB.
TEST_F(CommWriteTest, FileWriteSendsAtMostAPassWorthPerPassOfTheLoop)
{
    closerCalls = 0;
    makeSocketPair();
    int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    int size = 6 << 20;
    std::string content;
    int file_fd = patternFile(size, &content);
    int writes = statCounter.syscalls.sock.writes;
    comm_write_file(fd, file_fd, 0, size, recordWrite, nullptr, countingCloser);
    comm_select(0);
    int64_t written = fd_table[fd].bytes_written;
    if (written < (4 << 20))
        GTEST_SKIP() << "this system's socket buffers hold only " << written << " bytes";
    EXPECT_EQ(written, 4 << 20);
    EXPECT_EQ(statCounter.syscalls.sock.writes, writes + 2); /* a call per 2 MB chunk */
    EXPECT_EQ(result.calls, 0);
    comm_close(fd);
    EXPECT_EQ(closerCalls, 1);
}

// While the socket takes every chunk whole, the rest of a file write goes
// out a pass's worth per pass without the socket entering the wait set for
// writing, and no pass waits.
TEST_F(CommWriteTest, FileWriteGoesOnWithoutWaitingWhileTheSocketTakesWholeChunks)
{
    closerCalls = 0;
    makeSocketPair();
    int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    const int pass_bytes = 4 << 20;
    const int size = 2 * pass_bytes + 1000;
    std::string content;
    int file_fd = patternFile(size, &content);
    comm_write_file(fd, file_fd, 0, size, recordWrite, nullptr, countingCloser);
    std::string got;
    char buf[65536];
    for (int pass = 1; pass <= 3; pass++) {
        SCOPED_TRACE(pass);
        currentTimeUpdate();
        double start = currentTimeDouble;
        EXPECT_EQ(comm_select(1000), COMM_OK);
        currentTimeUpdate();
        EXPECT_LT(currentTimeDouble - start, 0.5) << "the pass waited";
        if (pass == 1 && fd_table[fd].bytes_written < pass_bytes)
            GTEST_SKIP() << "this system's socket buffers hold only " << fd_table[fd].bytes_written << " bytes";
        EXPECT_EQ(fd_table[fd].bytes_written, std::min(pass * pass_bytes, size));
        EXPECT_EQ(waitSetEvents(fd), -1) << "the socket was waited for";
        ssize_t n;
        while ((n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            got.append(buf, (size_t)n);
    }
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_OK);
    EXPECT_EQ(result.size, size);
    EXPECT_EQ(closerCalls, 1);
    EXPECT_TRUE(got == content) << "the receiver got " << got.size() << " bytes";
}

// A chunk the socket takes only in part: the rest waits for the kernel to
// report the socket writable instead of being tried at once again.
TEST_F(CommWriteTest, FileWriteTakenInPartWaitsForWritability)
{
    closerCalls = 0;
    makeSocketPair(4096);
    std::string content;
    int file_fd = patternFile(1 << 20, &content);
    comm_write_file(fd, file_fd, 0, 1 << 20, recordWrite, nullptr, countingCloser);
    EXPECT_EQ(comm_select(0), COMM_OK);
    int64_t written = fd_table[fd].bytes_written;
    ASSERT_GT(written, 0);
    ASSERT_LT(written, 1 << 20);
    int writes = statCounter.syscalls.sock.writes;
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT) << "a full socket was tried again without a wait";
    EXPECT_EQ(statCounter.syscalls.sock.writes, writes);
    EXPECT_NE(waitSetEvents(fd) & EPOLLOUT, 0);
    EXPECT_EQ(result.calls, 0);
    comm_close(fd);
    EXPECT_EQ(closerCalls, 1);
}

// A head from a MemBuf and then a file range in one write: the receiver
// gets the head's bytes, then the file's, with one callback for the whole,
// the file closed once and the buffer's storage taken over; also through a
// small send buffer that takes the head in parts, and when the socket is
// closed while the head is still going out.
TEST_F(CommWriteTest, HeadThenFileGoesOutAsOneWrite)
{
    for (int head_size : {200, 20000}) {
        SCOPED_TRACE(head_size);
        closerCalls = 0;
        result = WriteResult{};
        makeSocketPair(4096);
        fd_open(peer, FD_SOCKET, "slow reader");
        commSetNonBlocking(peer);
        std::string content;
        int file_fd = patternFile(300000, &content);
        std::string head(head_size, 'h');
        MemBuf mb;
        memBufDefInit(&mb);
        memBufAppend(&mb, head.data(), (int)head.size());
        SlowReader reader{peer, {}};
        commSetSelect(peer, COMM_SELECT_READ, slowRead, &reader, 0);

        comm_write_membuf_file(fd, &mb, file_fd, 5000, 250000, recordWrite, nullptr, countingCloser);

        ASSERT_TRUE(runUntil([&] { return result.calls > 0 && reader.got.size() == head.size() + 250000; },
                             20000));
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.status, COMM_OK);
        EXPECT_EQ(result.size, head_size + 250000);
        EXPECT_EQ(closerCalls, 1);
        EXPECT_TRUE(reader.got == head + content.substr(5000, 250000));
        EXPECT_EQ(fd_table[fd].bytes_written, head_size + 250000);
        comm_close(peer);
        peer = -1;
        comm_close(fd);
    }

    closerCalls = 0;
    result = WriteResult{};
    makeSocketPair(4096);
    std::string content;
    int file_fd = patternFile(100000, &content);
    MemBuf mb;
    memBufDefInit(&mb);
    std::string head(200000, 'h');
    memBufAppend(&mb, head.data(), (int)head.size());
    comm_write_membuf_file(fd, &mb, file_fd, 0, 100000, recordWrite, nullptr, countingCloser);
    comm_select(0);
    ASSERT_GT(fd_table[fd].bytes_written, 0);
    ASSERT_LT(fd_table[fd].bytes_written, 200000);
    comm_close(fd);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_CLOSING);
    EXPECT_EQ(closerCalls, 1);
}

/* The data segments a TCP socket has sent so far. */
unsigned dataSegmentsSent(int fd)
{
    struct tcp_info info = {};
    socklen_t len = sizeof(info);
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    return info.tcpi_data_segs_out;
}

// Over a TCP connection without Nagle's delay, as a client's is, a short
// head leaves at once in a segment of its own and the file's bytes follow:
// held back for the body (MSG_MORE), medium hits to a hundred clients ran at
// 0.7 of their rate.
TEST_F(CommWriteTest, HeadLeavesAtOnceAheadOfTheFile)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&sa, &sl), 0);
    peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(peer, (struct sockaddr *)&sa, sizeof(sa)), 0);
    fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(fd, 0);
    fd_open(fd, FD_SOCKET, "client");
    commSetNonBlocking(fd);
    commSetTcpNoDelay(fd);
    closerCalls = 0;
    std::string content;
    int file_fd = patternFile(3000, &content);
    std::string head(200, 'h');
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, head.data(), (int)head.size());
    const unsigned before = dataSegmentsSent(fd);

    comm_write_membuf_file(fd, &mb, file_fd, 1000, 1000, recordWrite, nullptr, countingCloser);

    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 2000));
    EXPECT_EQ(result.status, COMM_OK);
    EXPECT_EQ(dataSegmentsSent(fd) - before, 2u);
    std::string got;
    char buf[4096];
    ssize_t n;
    while (got.size() < 1200 && (n = recv(peer, buf, sizeof(buf), 0)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_TRUE(got == head + content.substr(1000, 1000));
    comm_close(fd);
    EXPECT_EQ(closerCalls, 1);
}

// A write whose reader has gone fails with an error, and no SIGPIPE is left
// pending or delivered, whatever signalInstall last made of SIGPIPE: a pipe
// write and a file sent to a socket, for an ignored SIGPIPE, a handler, and
// the default action set again after an ignored one.
static int pipeSignals = 0;
static void countPipeSignal(int) { pipeSignals++; }

TEST_F(CommWriteTest, WriteToAGoneReaderRaisesNoSigpipeWhateverItsDisposition)
{
    const struct {
        const char *name;
        SignalHandler *first;
        SignalHandler *then;
    } cases[] = {
        {"ignored", SIG_IGN, SIG_IGN},
        {"handler", countPipeSignal, countPipeSignal},
        {"default after ignored", SIG_IGN, SIG_DFL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signalInstall(SIGPIPE, c.first, 0);
        signalInstall(SIGPIPE, c.then, 0);
        pipeSignals = 0;
        for (int file : {0, 1}) {
            SCOPED_TRACE(file ? "file to socket" : "pipe");
            result = WriteResult{};
            int file_fd = -1;
            if (file) {
                makeSocketPair();
                std::string content;
                file_fd = patternFile(100000, &content);
            } else {
                int p[2];
                ASSERT_EQ(pipe(p), 0);
                fd = p[1];
                peer = p[0];
                fd_open(fd, FD_PIPE, "helper pipe");
                commSetNonBlocking(fd);
            }
            close(peer);
            peer = -1;
            static const char text[] = "request\n";
            if (file)
                comm_write_file(fd, file_fd, 0, 100000, recordWrite, nullptr, countingCloser);
            else
                comm_write(fd, text, 8, recordWrite, nullptr, nullptr);
            ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 2000));
            EXPECT_EQ(result.status, COMM_ERROR);
            sigset_t pending;
            sigpending(&pending);
            EXPECT_FALSE(sigismember(&pending, SIGPIPE));
            EXPECT_EQ(pipeSignals, 0);
            comm_close(fd);
        }
    }
    signalInstall(SIGPIPE, SIG_DFL, 0);
}
