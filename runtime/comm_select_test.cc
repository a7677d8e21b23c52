// The select loop: wait lengths, the end of all handlers, read deferral,
// one-shot dispatch, the incoming polls of listening sockets, time-out scans
// and the recovery from a descriptor that went bad behind its owner's back.
#include "runtime/comm_select.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/comm_test_setup.h"

namespace {

using SelectTest = CommTest;

double nowSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* A socket pair whose first end is in the table; the other is raw. */
struct Pair {
    int fd;
    int peer;
};

Pair makePair(const char *desc)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, desc);
    commSetNonBlocking(sv[0]);
    return {sv[0], sv[1]};
}

void neverCalled(int fd, void *)
{
    ADD_FAILURE() << "handler of FD " << fd << " called";
}

TEST_F(SelectTest, WaitsInSelectsOfAtMostOneSecondUntilTheTimeIsUp)
{
    Pair p = makePair("idle");
    commSetSelect(p.fd, COMM_SELECT_READ, neverCalled, nullptr, 0);
    const struct {
        int msec;
        int selects;
        double min_seconds;
        double max_seconds;
    } cases[] = {
        {0, 1, 0.0, 0.2},     /* one select with a zero wait */
        {-1, 1, 0.95, 1.3},   /* one wait of 1000 ms; the end lies in the past */
        {1500, 2, 1.45, 2.3}, /* 1000 ms, then what is left (at most 1000) */
    };
    for (const auto &c : cases) {
        int loops = statCounter.select_loops;
        currentTimeUpdate();
        double t0 = nowSeconds();
        EXPECT_EQ(comm_select(c.msec), COMM_TIMEOUT) << c.msec;
        double took = nowSeconds() - t0;
        EXPECT_EQ(statCounter.select_loops - loops, c.selects) << c.msec;
        EXPECT_GE(took, c.min_seconds) << c.msec;
        EXPECT_LE(took, c.max_seconds) << c.msec;
    }
    close(p.peer);
}

TEST_F(SelectTest, NoHandlerLeftIsTheEndOnlyWhileShuttingDown)
{
    shutting_down = 1;
    EXPECT_EQ(comm_select(10), COMM_SHUTDOWN);
    shutting_down = 0;
    COMM_EXPECT_DEATH(comm_select(10), "shutting_down");
}

int readCalls = 0;
void countingRead(int fd, void *)
{
    readCalls++;
    char buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

int deferAnswer = 1;
int deferCheck(int, void *) { return deferAnswer; }

TEST_F(SelectTest, DeferredDescriptorIsNotWaitedForButKeepsItsHandler)
{
    readCalls = 0;
    Pair p = makePair("deferred");
    ASSERT_EQ(write(p.peer, "x", 1), 1);
    commSetSelect(p.fd, COMM_SELECT_READ, countingRead, nullptr, 0);
    commSetReadDefer(p.fd, deferCheck, nullptr);
    deferAnswer = 1;

    EXPECT_EQ(comm_select(0), COMM_TIMEOUT);
    EXPECT_EQ(readCalls, 0);
    EXPECT_EQ(fd_table[p.fd].read_handler, countingRead);

    deferAnswer = 0;
    EXPECT_EQ(comm_select(0), COMM_OK);
    EXPECT_EQ(readCalls, 1);
    EXPECT_EQ(fd_table[p.fd].read_handler, nullptr); /* one-shot */
    close(p.peer);
}

std::vector<int> order;
int pairPeer[3];
void closeOthers(int fd, void *)
{
    order.push_back(fd);
    /* The first handler closes the second descriptor and re-registers the
     * third with another handler: the pass reads each entry afresh. */
    comm_close(pairPeer[1]);
}
void recordFd(int fd, void *) { order.push_back(-fd); }

TEST_F(SelectTest, DispatchReadsEachEntryAtTheMomentOfDispatch)
{
    order.clear();
    Pair a = makePair("a");
    Pair b = makePair("b");
    Pair c = makePair("c");
    for (Pair *p : {&a, &b, &c})
        ASSERT_EQ(write(p->peer, "x", 1), 1);
    pairPeer[1] = b.fd;
    commSetSelect(a.fd, COMM_SELECT_READ, closeOthers, nullptr, 0);
    commSetSelect(b.fd, COMM_SELECT_READ, neverCalled, nullptr, 0);
    commSetSelect(c.fd, COMM_SELECT_READ, recordFd, nullptr, 0);

    EXPECT_EQ(comm_select(0), COMM_OK);

    EXPECT_EQ(order, (std::vector<int>{a.fd, -c.fd}));
    for (Pair *p : {&a, &b, &c})
        close(p->peer);
}

int soonWrites = 0;
void countingWrite(int, void *) { soonWrites++; }

// A writer marked to write soon is dispatched once in the next pass, also
// when the kernel reports it writable from an older registration and when
// it was marked twice, and it counts once among the ready descriptors.
TEST_F(SelectTest, AWriterMarkedToWriteSoonRunsOnceInTheNextPass)
{
    readCalls = 0;
    soonWrites = 0;
    Pair p = makePair("soon");
    commSetSelect(p.fd, COMM_SELECT_WRITE, countingWrite, nullptr, 0);
    EXPECT_EQ(comm_select(0), COMM_OK); /* registered and reported writable */
    ASSERT_EQ(soonWrites, 1);
    ASSERT_EQ(write(p.peer, "x", 1), 1);
    commSetSelect(p.fd, COMM_SELECT_READ, countingRead, nullptr, 0);
    commSetSelect(p.fd, COMM_SELECT_WRITE, countingWrite, nullptr, 0);
    commSelectWriteSoon(p.fd);
    commSetSelect(p.fd, COMM_SELECT_WRITE, nullptr, nullptr, 0);
    commSetSelect(p.fd, COMM_SELECT_WRITE, countingWrite, nullptr, 0);
    commSelectWriteSoon(p.fd);
    int *ones = &statCounter.ready_fds_hist.bins[statHistBin(&statCounter.ready_fds_hist, 1)];
    int before = *ones;

    EXPECT_EQ(comm_select(1000), COMM_OK);

    EXPECT_EQ(soonWrites, 2);
    EXPECT_EQ(readCalls, 1);
    EXPECT_EQ(*ones - before, 1) << "counted as one ready descriptor";
    commSetSelect(p.fd, COMM_SELECT_READ, countingRead, nullptr, 0);
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT);
    EXPECT_EQ(soonWrites, 2);
    commSetSelect(p.fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    close(p.peer);
}

int *lastCounter = nullptr;
void *lastData = nullptr;
void acceptAll(int fd, void *data)
{
    lastData = data;
    int *n = static_cast<int *>(data);
    lastCounter = n;
    for (;;) {
        int c = comm_accept(fd, nullptr, nullptr);
        if (c < 0)
            break;
        comm_close(c);
        (*n)++;
    }
    commSetSelect(fd, COMM_SELECT_READ, acceptAll, nullptr, 0);
}

TEST_F(SelectTest, ReadyHttpListenerIsServedByThePollWithAMessageCounter)
{
    int lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, COMM_NONBLOCKING, "HTTP Socket");
    ASSERT_EQ(comm_listen(lfd), lfd);
    httpListenFds[0] = lfd;
    httpListenCount = 1;
    int registered = 42;
    commSetSelect(lfd, COMM_SELECT_READ, acceptAll, &registered, 0);
    uint16_t port = comm_local_port(lfd);
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr = addr_loopback;
        ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
        clients.push_back(s);
    }
    lastData = nullptr;

    /* The poll may come before the main wait or at the end of its pass. */
    ASSERT_TRUE(runUntil([] { return lastData != nullptr; }, 2000));

    EXPECT_NE(lastData, &registered); /* the poll's counter, not the registered data */
    EXPECT_EQ(fd_table[lfd].read_handler, acceptAll);
    for (int s : clients) {
        char b;
        EXPECT_EQ(read(s, &b, 1), 0);
        close(s);
    }
}

TEST_F(SelectTest, HttpPollSkipsDeferredListeners)
{
    int lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, COMM_NONBLOCKING, "HTTP Socket");
    ASSERT_EQ(comm_listen(lfd), lfd);
    httpListenFds[0] = -1; /* a closed slot */
    httpListenFds[1] = lfd;
    httpListenCount = 2;
    commSetSelect(lfd, COMM_SELECT_READ, acceptAll, nullptr, 0);
    commSetReadDefer(lfd, deferCheck, nullptr);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(comm_local_port(lfd));
    sa.sin_addr = addr_loopback;
    ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    lastData = nullptr;

    deferAnswer = 1;
    comm_select_http_incoming();
    EXPECT_EQ(lastData, nullptr);
    deferAnswer = 0;
    comm_select_http_incoming();
    EXPECT_NE(lastData, nullptr);
    close(s);
}

int incomingDatagrams = 0;
void readDatagrams(int fd, void *data)
{
    int *n = static_cast<int *>(data);
    char buf[64];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        (*n)++;
        incomingDatagrams++;
    }
    commSetSelect(fd, COMM_SELECT_READ, readDatagrams, nullptr, 0);
}

TEST_F(SelectTest, ReadyIcpSocketIsPolledNotDispatched)
{
    incomingDatagrams = 0;
    int in = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, 0, "ICP Socket");
    int out = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, 0, "Outgoing ICP Socket");
    theInIcpConnection = in;
    theOutIcpConnection = out;
    commSetSelect(in, COMM_SELECT_READ, readDatagrams, nullptr, 0);
    commSetSelect(out, COMM_SELECT_READ, readDatagrams, nullptr, 0);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr = addr_loopback;
    for (int fd : {in, out}) {
        to.sin_port = htons(comm_local_port(fd));
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(comm_udp_sendto(out, &to, sizeof(to), "q", 1), 1);
    }

    /* Dispatched directly, the handler would get its registered data (none)
     * instead of the poll's counter. */
    EXPECT_TRUE(runUntil([] { return incomingDatagrams == 4; }, 2000));
}

int timeoutFired = 0;
void noteTimeout(int, void *) { timeoutFired++; }

TEST_F(SelectTest, ExpiredDeadlinesCallTheHandlerOnceThenForceTheClose)
{
    timeoutFired = 0;
    Pair p = makePair("expiring");
    commSetSelect(p.fd, COMM_SELECT_READ, neverCalled, nullptr, 0);
    commSetTimeout(p.fd, 1, noteTimeout, nullptr);
    double t0 = nowSeconds();

    ASSERT_TRUE(runUntil([] { return timeoutFired == 1; }, 4000));
    double fired = nowSeconds() - t0;
    EXPECT_GE(fired, 0.0);
    EXPECT_LE(fired, 2.2); /* within about a second of the deadline */
    EXPECT_TRUE(fd_table[p.fd].flags.open);

    /* The handler neither renewed the deadline nor closed: a later scan
     * closes the descriptor. */
    int fd = p.fd;
    debugLevels[5] = 5;
    ASSERT_TRUE(runUntil([fd] { return !fd_table[fd].flags.open; }, 3000));
    debugLevels[5] = 1;
    EXPECT_EQ(timeoutFired, 1);
    EXPECT_NE(logText().find("Forcing comm_close()"), std::string::npos) << logText();
    close(p.peer);
}

int badCloseCalls = 0;
void noteBadClose(int, void *) { badCloseCalls++; }
int goodReads = 0;
void goodRead(int fd, void *)
{
    goodReads++;
    char b[8];
    while (read(fd, b, sizeof(b)) > 0) {
    }
}

TEST_F(SelectTest, ABadDescriptorIsWithdrawnSoTheLoopGoesOn)
{
    badCloseCalls = 0;
    goodReads = 0;
    Pair bad = makePair("goes bad");
    Pair good = makePair("good");
    commSetSelect(bad.fd, COMM_SELECT_READ, neverCalled, nullptr, 0);
    comm_add_close_handler(bad.fd, noteBadClose, nullptr);
    commSetSelect(good.fd, COMM_SELECT_READ, goodRead, nullptr, 0);
    close(bad.fd); /* behind the table's back */

    EXPECT_EQ(comm_select(0), COMM_ERROR);
    EXPECT_EQ(badCloseCalls, 1);
    std::string log = logText();
    EXPECT_NE(log.find("examine_select: Examining open file descriptors"), std::string::npos);
    EXPECT_NE(log.find("has handlers, but it's invalid"), std::string::npos);
    EXPECT_NE(log.find("is a Socket called 'goes bad'"), std::string::npos);

    ASSERT_EQ(write(good.peer, "x", 1), 1);
    EXPECT_EQ(comm_select(500), COMM_OK);
    EXPECT_EQ(goodReads, 1);
    fd_close(bad.fd); /* the entry itself stays open; the test forgets it */
    close(bad.peer);
    close(good.peer);
}

// The wait set's own descriptor has its entry like any other: open,
// described, counted against the free descriptors; a second start drops
// the first set, descriptor and entry alike.
TEST_F(SelectTest, TheWaitSetIsADescriptorOfTheTable)
{
    auto waitSets = [] {
        std::vector<int> fds;
        for (int fd = 0; fd <= Biggest_Open_FD; fd++)
            if (fd_table[fd].flags.open && strcmp(fd_table[fd].description, "epoll wait set") == 0)
                fds.push_back(fd);
        return fds;
    };
    auto isEpoll = [](int fd) {
        char link[64] = "";
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        return n > 0 && std::string(link, (size_t)n) == "anon_inode:[eventpoll]";
    };
    std::vector<int> first = waitSets();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(fd_table[first[0]].type, FD_UNKNOWN);
    EXPECT_TRUE(isEpoll(first[0]));
    EXPECT_EQ(Open_FD_Count, 4) << "0, 1, 2 and the wait set";
    EXPECT_EQ(fdFreeCount(), Brelk_MaxFD - 4);

    Pair p = makePair("other");
    commSelectInit();
    std::vector<int> second = waitSets();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(isEpoll(second[0]));
    EXPECT_EQ(Open_FD_Count, 5) << "0, 1, 2, the pair's end and one wait set";
    EXPECT_EQ(fdFreeCount(), Brelk_MaxFD - 5);
    EXPECT_TRUE(fd_table[p.fd].flags.open);
    // the loop waits in the new set
    commSetSelect(p.fd, COMM_SELECT_READ, neverCalled, nullptr, 0);
    EXPECT_EQ(comm_select(0), COMM_TIMEOUT);
    commSetSelect(p.fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    close(p.peer);
}

}  // namespace
