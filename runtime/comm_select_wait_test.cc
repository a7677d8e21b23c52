// The wait set of the select loop beyond what select(2) could hold:
// descriptors far above 1024 (each served once, a time-out among them),
// readable descriptors kept out of the wait while deferred, events no longer
// waited for, regular files that are always ready (marked so when the disk
// layer finds them regular), and descriptor numbers reused while a copy of
// the old socket lives on.
#include "runtime/comm_select.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "runtime/comm_test_setup.h"

namespace {

/* Socket pairs served by the test: this many, so that the table ends are
 * spread far above the old select set size of 1024. */
#define MANY_PAIRS 1500
#define MANY_TABLE_SIZE 4096

class WaitTest : public CommTest {
  protected:
    int tableSize = BRELK_MAXFD_LIMIT;

    /* A bigger table when the test asks for it and the limit allows it. */
    bool growTable(int size)
    {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return false;
        if (rl.rlim_cur < (rlim_t)size + 64) {
            if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)size + 64)
                return false;
            rl.rlim_cur = size + 64;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                return false;
        }
        fdFreeTable();
        commTestFreshDescriptors(size);
        return true;
    }
};

double nowSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Pair {
    int fd;   /* in the table */
    int peer; /* raw */
};

Pair makePair(const char *desc)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, desc);
    commSetNonBlocking(sv[0]);
    return {sv[0], sv[1]};
}

int timeouts = 0;
void noteTimeout(int, void *) { timeouts++; }

std::vector<int> served; /* times each descriptor's handler ran */
void countRead(int fd, void *)
{
    served[fd]++;
    char b[8];
    while (read(fd, b, sizeof(b)) > 0) {
    }
}

TEST_F(WaitTest, ServesEveryDescriptorFarAboveTheOldSelectSetSize)
{
    if (!growTable(MANY_TABLE_SIZE))
        GTEST_SKIP() << "descriptor limit below " << MANY_TABLE_SIZE;
    served.assign(MANY_TABLE_SIZE, 0);
    std::vector<Pair> pairs;
    for (int i = 0; i < MANY_PAIRS; i++) {
        Pair p = makePair("many");
        ASSERT_LT(p.fd, MANY_TABLE_SIZE);
        ASSERT_EQ(write(p.peer, "x", 1), 1);
        commSetSelect(p.fd, COMM_SELECT_READ, countRead, nullptr, 0);
        pairs.push_back(p);
    }
    ASSERT_GT(pairs.back().fd, 2048);
    /* The highest one idles until its time-out. */
    Pair idle = makePair("idle, highest");
    commSetSelect(idle.fd, COMM_SELECT_READ, countRead, nullptr, 0);
    commSetTimeout(idle.fd, 1, noteTimeout, nullptr);
    timeouts = 0;

    /* More ready descriptors than one wait returns: a few passes. */
    auto allServed = [&] {
        for (const Pair &p : pairs)
            if (served[p.fd] == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(runUntil(allServed, 5000));
    for (const Pair &p : pairs) {
        EXPECT_EQ(served[p.fd], 1) << "FD " << p.fd;
        EXPECT_EQ(fd_table[p.fd].read_handler, nullptr) << "one-shot, FD " << p.fd;
    }
    /* With no handler left they are not waited for: nothing runs again. */
    for (const Pair &p : pairs)
        ASSERT_EQ(write(p.peer, "y", 1), 1);
    commSetSelect(pairs[0].fd, COMM_SELECT_READ, countRead, nullptr, 0);
    EXPECT_EQ(comm_select(100), COMM_OK);
    EXPECT_EQ(served[pairs[0].fd], 2);
    for (size_t i = 1; i < pairs.size(); i++)
        EXPECT_EQ(served[pairs[i].fd], 1) << "FD " << pairs[i].fd;

    EXPECT_TRUE(runUntil([] { return timeouts == 1; }, 3000));
    EXPECT_EQ(served[idle.fd], 0);
    for (const Pair &p : pairs)
        close(p.peer);
    close(idle.peer);
}

int deferring = 1;
int deferWhileAsked(int, void *) { return deferring; }

TEST_F(WaitTest, ADeferredReadableDescriptorDoesNotWakeTheWaitAgain)
{
    served.assign(BRELK_MAXFD_LIMIT, 0);
    Pair p = makePair("deferred");
    ASSERT_EQ(write(p.peer, "x", 1), 1);
    commSetSelect(p.fd, COMM_SELECT_READ, countRead, nullptr, 0);
    commSetReadDefer(p.fd, deferWhileAsked, nullptr);
    deferring = 1;

    int loops = statCounter.select_loops;
    double t0 = nowSeconds();
    EXPECT_EQ(comm_select(300), COMM_TIMEOUT);
    EXPECT_GE(nowSeconds() - t0, 0.25);
    EXPECT_LE(statCounter.select_loops - loops, 2); /* found once, then left out */
    EXPECT_EQ(served[p.fd], 0);

    deferring = 0;
    EXPECT_EQ(comm_select(300), COMM_OK);
    EXPECT_EQ(served[p.fd], 1);
    close(p.peer);
}

int writes = 0;
void noteWrite(int, void *) { writes++; }

TEST_F(WaitTest, AnEventNoLongerWaitedForDoesNotKeepTheWaitAwake)
{
    served.assign(BRELK_MAXFD_LIMIT, 0);
    writes = 0;
    Pair p = makePair("reply then read");
    commSetSelect(p.fd, COMM_SELECT_WRITE, noteWrite, nullptr, 0);
    EXPECT_EQ(comm_select(0), COMM_OK);
    EXPECT_EQ(writes, 1);

    /* Still writable, now waiting to read only, as after a reply. */
    commSetSelect(p.fd, COMM_SELECT_READ, countRead, nullptr, 0);
    int loops = statCounter.select_loops;
    double t0 = nowSeconds();
    EXPECT_EQ(comm_select(300), COMM_TIMEOUT);
    EXPECT_GE(nowSeconds() - t0, 0.25);
    EXPECT_LE(statCounter.select_loops - loops, 2);
    EXPECT_EQ(writes, 1);

    ASSERT_EQ(write(p.peer, "x", 1), 1);
    EXPECT_EQ(comm_select(300), COMM_OK);
    EXPECT_EQ(served[p.fd], 1);
    close(p.peer);
}

TEST_F(WaitTest, RegularFilesAreAlwaysReady)
{
    served.assign(BRELK_MAXFD_LIMIT, 0);
    char path[] = "/tmp/brelk-wait-XXXXXX";
    int raw = mkstemp(path);
    ASSERT_GE(raw, 0);
    close(raw);
    int fd = file_open(path, O_RDONLY, nullptr, nullptr);
    unlink(path);
    ASSERT_GE(fd, 0);
    Pair idle = makePair("idle");
    commSetSelect(idle.fd, COMM_SELECT_READ, countRead, nullptr, 0);

    for (int round = 1; round <= 2; round++) {
        commSetSelect(fd, COMM_SELECT_READ, countRead, nullptr, 0);
        double t0 = nowSeconds();
        EXPECT_EQ(comm_select(1000), COMM_OK);
        EXPECT_LE(nowSeconds() - t0, 0.5);
        EXPECT_EQ(served[fd], round);
    }
    EXPECT_EQ(served[idle.fd], 0);
    file_close(fd);
    close(idle.peer);
}

TEST_F(WaitTest, OnlyARegularFileTheDiskLayerStatsIsMarkedReadyUntilItCloses)
{
    struct {
        const char *what;
        bool regular;
    } cases[] = {
        {"a regular file: always ready", true},
        {"a socket: waited for", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        served.assign(BRELK_MAXFD_LIMIT, 0);
        int fd = -1, peer = -1;
        if (c.regular) {
            char path[] = "/tmp/brelk-wait-XXXXXX";
            int raw = mkstemp(path);
            ASSERT_GE(raw, 0);
            close(raw);
            fd = file_open(path, O_RDONLY, nullptr, nullptr);
            unlink(path);
        } else {
            Pair p = makePair("stat'ed socket");
            fd = p.fd;
            peer = p.peer;
        }
        ASSERT_GE(fd, 0);
        struct stat sb;
        ASSERT_EQ(file_fstat(fd, &sb), 0);
        commSetSelect(fd, COMM_SELECT_READ, countRead, nullptr, 0);
        EXPECT_EQ(comm_select(c.regular ? 1000 : 100), c.regular ? COMM_OK : COMM_TIMEOUT);
        EXPECT_EQ(served[fd], c.regular ? 1 : 0);
        if (c.regular)
            file_close(fd);
        else
            comm_close(fd);
        if (peer >= 0)
            close(peer);

        /* the mark goes with the descriptor: a socket given the number next
         * is waited for */
        Pair next = makePair("next on the number");
        ASSERT_EQ(next.fd, fd);
        commSetSelect(next.fd, COMM_SELECT_READ, countRead, nullptr, 0);
        served.assign(BRELK_MAXFD_LIMIT, 0);
        EXPECT_EQ(comm_select(100), COMM_TIMEOUT);
        EXPECT_EQ(served[next.fd], 0);
        ASSERT_EQ(write(next.peer, "x", 1), 1);
        EXPECT_EQ(comm_select(1000), COMM_OK);
        EXPECT_EQ(served[next.fd], 1);
        comm_close(next.fd);
        close(next.peer);
    }
}

int reusedCalls = 0;
void noteReused(int, void *) { reusedCalls++; }

TEST_F(WaitTest, AReusedNumberCarriesNoReadinessOfItsOldSocket)
{
    reusedCalls = 0;
    Pair old = makePair("old");
    /* Another holder of the old socket, as a child started meanwhile is. */
    int copy = fcntl(old.fd, F_DUPFD_CLOEXEC, old.peer + 1);
    ASSERT_GE(copy, 0);
    commSetSelect(old.fd, COMM_SELECT_READ, noteReused, nullptr, 0);
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT); /* now in the wait set */
    int number = old.fd;
    comm_close(old.fd);

    Pair fresh = makePair("fresh");
    ASSERT_EQ(fresh.fd, number) << "the lowest free number is handed out again";
    commSetSelect(fresh.fd, COMM_SELECT_READ, noteReused, nullptr, 0);
    ASSERT_EQ(write(old.peer, "x", 1), 1); /* the old socket becomes readable */

    EXPECT_EQ(comm_select(200), COMM_TIMEOUT);
    EXPECT_EQ(reusedCalls, 0);
    ASSERT_EQ(write(fresh.peer, "y", 1), 1);
    EXPECT_EQ(comm_select(200), COMM_OK);
    EXPECT_EQ(reusedCalls, 1);
    close(copy);
    close(old.peer);
    close(fresh.peer);
}

}  // namespace
