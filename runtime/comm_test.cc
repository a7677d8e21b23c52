// The socket layer over real loopback sockets: open and bind, accept, local
// ports, close handlers, comm_close, time-outs, shutdown closing, the
// descriptor limit and the connect step.
#include "runtime/comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/comm_test_setup.h"

namespace {

using CommSocketTest = CommTest;

// Asks the kernel rather than fd_table, so a test can compare the two. The address is zeroed
// first: a failed getsockname() gives port 0, the same answer as for a socket that was never
// bound. The result is in host byte order.
uint16_t boundPort(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    std::memset(&sa, 0, sizeof(sa));
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

/* A raw client connected to 127.0.0.1:port (blocking). */
int rawConnect(uint16_t port)
{
    // The descriptor never enters fd_table, so TearDown does not find it: the caller has to close
    // it. A failed connect closes it here and gives -1.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// addr_none means no bind at all, while addr_any with port 0 binds and lets the kernel choose the
// port.
TEST_F(CommSocketTest, OpenBindsOnlyWhenAnAddressIsGiven)
{
    int unbound = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "unbound");
    ASSERT_GE(unbound, 0);
    EXPECT_EQ(boundPort(unbound), 0);
    EXPECT_EQ(fd_table[unbound].local_port, 0);
    EXPECT_EQ(fd_table[unbound].type, FD_SOCKET);
    EXPECT_STREQ(fd_table[unbound].description, "unbound");

    int ephemeral = comm_open(SOCK_STREAM, 0, addr_any, 0, 0, "ephemeral");
    ASSERT_GE(ephemeral, 0);
    EXPECT_NE(boundPort(ephemeral), 0);
    EXPECT_EQ(fd_table[ephemeral].local_port, 0); /* not asked yet */
    // comm_local_port() looks the port up and stores it in the entry, so the check for a stored 0
    // has to come before this call.
    EXPECT_EQ(comm_local_port(ephemeral), boundPort(ephemeral));
    EXPECT_EQ(fd_table[ephemeral].local_port, boundPort(ephemeral));
    comm_close(unbound);
    comm_close(ephemeral);
}

TEST_F(CommSocketTest, OpenSetsTheRequestedOptions)
{
    // Each row holds the flags and then the expected state. Close-on-exec is the default and has
    // to be switched off: flags 0 expect 1 in that column, COMM_NOCLOEXEC expects 0. The last row
    // shows that the flags combine.
    const struct {
        int flags;
        int nonblocking;
        int cloexec;
        int reuse;
    } cases[] = {
        {0, 0, 1, 0},
        {COMM_NONBLOCKING, 1, 1, 0},
        {COMM_NOCLOEXEC, 0, 0, 0},
        {COMM_REUSEADDR, 0, 1, 1},
        {COMM_NONBLOCKING | COMM_NOCLOEXEC | COMM_REUSEADDR, 1, 0, 1},
    };
    for (const auto &c : cases) {
        int fd = comm_open(SOCK_STREAM, 0, addr_none, 0, c.flags, "opts");
        ASSERT_GE(fd, 0);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblocking != 0) << c.flags;
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, c.cloexec != 0) << c.flags;
        int reuse = 0;
        socklen_t len = sizeof(reuse);
        getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
        EXPECT_EQ(reuse != 0, c.reuse != 0) << c.flags;
        comm_close(fd);
    }
}

TEST_F(CommSocketTest, FailedBindClosesTheSocketAndPrintsTheAnyAddressAsStar)
{
    int first = comm_open(SOCK_STREAM, 0, addr_any, 0, 0, "first");
    ASSERT_GE(first, 0);
    uint16_t port = boundPort(first);
    ASSERT_EQ(comm_listen(first), first);
    // Both counts are taken once the first socket listens, so they measure the failed open alone.
    // The table's count and the kernel's are kept apart because a descriptor could leak from
    // either one.
    int open_before = Open_FD_Count;
    int sys_before = commTestOpenDescriptors();
    reuseAddress = 0;

    EXPECT_EQ(comm_open(SOCK_STREAM, 0, addr_any, port, 0, "second"), COMM_ERROR);

    reuseAddress = 1;
    EXPECT_EQ(Open_FD_Count, open_before);
    EXPECT_EQ(commTestOpenDescriptors(), sys_before);
    // With port 40123, for example, the log must contain "to *:40123:" and not 0.0.0.0.
    std::string expected = "to *:" + std::to_string(port) + ":";
    EXPECT_NE(logText().find("commBind: Cannot bind socket FD"), std::string::npos);
    EXPECT_NE(logText().find(expected), std::string::npos) << logText();
    comm_close(first);
}

TEST_F(CommSocketTest, AcceptFillsTheEntryAndReportsTransientFailuresAsAgain)
{
    int lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, COMM_NONBLOCKING, "listener");
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(comm_listen(lfd), lfd);
    struct sockaddr_in peer;
    struct sockaddr_in me;

    // Nothing has connected yet. The listener has to be non-blocking, or this call would wait
    // forever instead of reporting COMM_AGAIN.
    EXPECT_EQ(comm_accept(lfd, &peer, &me), COMM_AGAIN);
    EXPECT_EQ(logText().find("comm_accept"), std::string::npos); /* logged at level 5 only */

    uint16_t port = comm_local_port(lfd);
    // The kernel completes a loopback connect from the listen queue, so this blocking call returns
    // before anyone accepts and one thread can play both ends.
    int client = rawConnect(port);
    ASSERT_GE(client, 0);
    int fd = comm_accept(lfd, &peer, &me);
    ASSERT_GE(fd, 0);
    const fd_entry *F = &fd_table[fd];
    EXPECT_TRUE(F->flags.open);
    EXPECT_EQ(F->type, FD_SOCKET);
    EXPECT_STREQ(F->description, "HTTP Request");
    EXPECT_STREQ(F->remote_addr, "127.0.0.1");
    EXPECT_EQ(F->remote_port, boundPort(client));
    EXPECT_EQ(F->local_port, port);
    EXPECT_EQ(ntohs(me.sin_port), port);
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the accept
    // step has to set it itself.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(client);
    comm_close(fd);
    comm_close(lfd);
}

TEST_F(CommSocketTest, AcceptRefusesDescriptorsTheTableCannotHold)
{
    int lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, COMM_NONBLOCKING, "listener");
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(comm_listen(lfd), lfd);
    uint16_t port = comm_local_port(lfd);
    int client = rawConnect(port);
    ASSERT_GE(client, 0);
    /* Pretend the table ends just above the listener: the next descriptor
     * the system hands out is beyond it. */
    int saved = Brelk_MaxFD;
    // The client was opened first, so it already holds a number of its own. If the listener is 5,
    // the limit becomes 6: the client has 6 and the accepted socket would get 7, outside the
    // table.
    Brelk_MaxFD = Biggest_Open_FD + 1;
    int sys_before = commTestOpenDescriptors();

    EXPECT_EQ(comm_accept(lfd, nullptr, nullptr), COMM_ERROR);

    // The real limit has to be back before the clean-up, since TearDown walks the table up to
    // Brelk_MaxFD.
    Brelk_MaxFD = saved;
    EXPECT_EQ(commTestOpenDescriptors(), sys_before);
    char b;
    // The client blocks on reads, so an accepted descriptor left open would hang the test here
    // instead of giving end of file.
    EXPECT_EQ(read(client, &b, 1), 0); /* the client sees the connection closed */
    close(client);
    comm_close(lfd);
}

// Shared by the close handlers below, which append to it in the order they run; a test that uses
// it clears it first.
struct CloseLog {
    std::vector<std::string> calls;
};
CloseLog closeLog;

void closeA(int, void *) { closeLog.calls.push_back("A"); }
void closeB(int, void *) { closeLog.calls.push_back("B"); }
void closeReentrant(int fd, void *)
{
    closeLog.calls.push_back("reentrant");
    comm_close(fd); /* a close in progress: returns at once */
}

int releasedCount = 0;
// Given to cbdataAdd() as the release function, so the count shows when the registry really lets
// go of the memory and not when cbdataFree() is called.
void countingFree(void *p, int)
{
    releasedCount++;
    xfree(p);
}

TEST_F(CommSocketTest, CloseHandlersRunNewestFirstOnlyWhileTheirDataIsValid)
{
    closeLog.calls.clear();
    releasedCount = 0;
    int fd = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "handlers");
    void *a = xcalloc(1, 8);
    void *b = xcalloc(1, 8);
    void *gone = xcalloc(1, 8);
    cbdataAdd(a, countingFree, 0);
    cbdataAdd(b, countingFree, 0);
    cbdataAdd(gone, countingFree, 0);
    comm_add_close_handler(fd, closeA, a);
    comm_add_close_handler(fd, closeB, b);
    comm_add_close_handler(fd, closeA, gone); /* same handler, other data: allowed */
    comm_add_close_handler(fd, closeReentrant, nullptr);
    cbdataFree(gone); /* locked by the registration: not released yet */
    EXPECT_EQ(releasedCount, 0);

    comm_close(fd);

    // Registered as A, B, A with gone, reentrant, and run in reverse: reentrant, then gone's
    // record is skipped because its data was freed, then B and A. A handler registered with null
    // data still runs.
    EXPECT_EQ(closeLog.calls, (std::vector<std::string>{"reentrant", "B", "A"}));
    EXPECT_EQ(releasedCount, 1); /* gone: its lock was released with its record */
    EXPECT_FALSE(fd_table[fd].flags.open);
    cbdataFree(a);
    cbdataFree(b);
    EXPECT_EQ(releasedCount, 3);
}

TEST_F(CommSocketTest, RemovedCloseHandlerDoesNotRun)
{
    closeLog.calls.clear();
    int fd = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "removed");
    void *a = commTestData();
    comm_add_close_handler(fd, closeA, a);
    comm_add_close_handler(fd, closeB, a);
    // Handler and data together pick the record: closeB shares the same data and stays registered.
    comm_remove_close_handler(fd, closeA, a);
    comm_close(fd);
    EXPECT_EQ(closeLog.calls, (std::vector<std::string>{"B"}));
    cbdataFree(a);
}

TEST_F(CommSocketTest, CloseHandlerMisuseIsAnAssertion)
{
    int fd = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "misuse");
    void *a = commTestData();
    comm_add_close_handler(fd, closeA, a);
    // The statement of a death test runs in a child process, so the parent's list is unchanged and
    // the plain removal below still finds its record.
    COMM_EXPECT_DEATH(comm_add_close_handler(fd, closeA, a), "c->handler != handler");
    COMM_EXPECT_DEATH(comm_remove_close_handler(fd, closeB, a), "p != NULL");
    comm_remove_close_handler(fd, closeA, a);
    cbdataFree(a);
    comm_close(fd);
}

TEST_F(CommSocketTest, ClosingDuringShutdownToleratesClosedDescriptorsAndFiles)
{
    shutting_down = 1;
    comm_close(200); /* never opened */
    int fd = file_open("/dev/null", O_RDONLY, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    comm_close(fd);
    // During shutdown comm_close() leaves a file alone, so it is still open here and file_close()
    // has to end it.
    EXPECT_TRUE(fd_table[fd].flags.open);
    shutting_down = 0;
    file_close(fd);
    // With the shutdown flag cleared, closing a descriptor that is not open is an assertion again.
    COMM_EXPECT_DEATH(comm_close(201), "F->flags.open");
}

void timeoutNoop(int, void *) {}

TEST_F(CommSocketTest, TimeoutsKeepTheirHandlerUnlessAnotherIsGiven)
{
    int fd = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "timeouts");
    void *d = commTestData();
    EXPECT_EQ(commSetTimeout(fd, 10, timeoutNoop, d), currentSeconds + 10);
    // A null handler moves only the deadline, here from 10 to 30 seconds ahead; the earlier
    // handler and its data stay.
    EXPECT_EQ(commSetTimeout(fd, 30, nullptr, nullptr), currentSeconds + 30);
    EXPECT_EQ(fd_table[fd].timeout_handler, timeoutNoop);
    EXPECT_EQ(fd_table[fd].timeout_data, d);

    commSetSelect(fd, COMM_SELECT_READ, timeoutNoop, nullptr, 0);
    EXPECT_EQ(fd_table[fd].timeout, currentSeconds + 30); /* 0 leaves the deadline */
    commSetSelect(fd, COMM_SELECT_READ, timeoutNoop, nullptr, 5);
    EXPECT_EQ(fd_table[fd].timeout, currentSeconds + 5);
    EXPECT_EQ(fd_table[fd].timeout_handler, timeoutNoop);
    commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);

    // A negative time-out clears the deadline and the handler and returns 0. With no handler left
    // to keep, the next call with a null one trips the assertion.
    EXPECT_EQ(commSetTimeout(fd, -1, nullptr, nullptr), 0);
    EXPECT_EQ(fd_table[fd].timeout, 0);
    EXPECT_EQ(fd_table[fd].timeout_handler, nullptr);
    COMM_EXPECT_DEATH(commSetTimeout(fd, 30, nullptr, nullptr),
                      "handler \\|\\| F->timeout_handler");
    cbdataFree(d);
    comm_close(fd);
}

int timeoutCalls = 0;
// The handler closes the descriptor itself, since the shutdown pass leaves that to the owner of a
// time-out.
void closingTimeout(int fd, void *)
{
    timeoutCalls++;
    comm_close(fd);
}

TEST_F(CommSocketTest, ShutdownClosingSparesHelperLinksAndHandsOverToTimeoutHandlers)
{
    timeoutCalls = 0;
    int plain = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "plain");
    int helper = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "helper");
    int owned = comm_open(SOCK_STREAM, 0, addr_none, 0, 0, "owned");
    int file = file_open("/dev/null", O_RDONLY, nullptr, nullptr);
    fd_table[helper].flags.helper_link = 1;
    commSetTimeout(owned, 60, closingTimeout, nullptr);

    // The owned socket's handler is called at once, not after its 60 seconds. The helper link and
    // the file are passed over, so the test closes them itself.
    commCloseAllSockets();

    EXPECT_FALSE(fd_table[plain].flags.open);
    EXPECT_TRUE(fd_table[helper].flags.open);
    EXPECT_FALSE(fd_table[owned].flags.open);
    EXPECT_EQ(timeoutCalls, 1);
    EXPECT_TRUE(fd_table[file].flags.open);
    file_close(file);
    comm_close(helper);
}

TEST_F(CommSocketTest, TransientErrorsAreTheFourRetryableOnes)
{
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so the five transient rows hold four
    // distinct values. An errno of 0 is not transient.
    const struct {
        int err;
        int transient;
    } cases[] = {
        {EINTR, 1},   {EAGAIN, 1},      {EWOULDBLOCK, 1}, {EINPROGRESS, 1}, {EALREADY, 1},
        {EPIPE, 0},   {ECONNRESET, 0},  {EBADF, 0},       {ENOSPC, 0},      {0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commErrnoIsTransient(c.err), c.transient) << c.err;
}

TEST_F(CommSocketTest, DatagramSendReportsTheBytesOrAnError)
{
    int a = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, 0, "udp a");
    int b = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, 0, "udp b");
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr = addr_loopback;
    to.sin_port = htons(comm_local_port(b));
    EXPECT_EQ(comm_udp_sendto(a, &to, sizeof(to), "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(recv(b, buf, sizeof(buf), 0), 5);
    // The kernel refuses to send to port 0, which gives a failure without needing an unreachable
    // host.
    to.sin_port = 0;
    EXPECT_EQ(comm_udp_sendto(a, &to, sizeof(to), "x", 1), COMM_ERROR);
    EXPECT_NE(logText().find("comm_udp_sendto: FD"), std::string::npos);
    comm_close(a);
    comm_close(b);
}

TEST_F(CommSocketTest, SecondConnectStepAsksForTheOutcomeOfThePendingConnect)
{
    int lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, 0, "listener");
    ASSERT_EQ(comm_listen(lfd), lfd);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr = addr_loopback;
    to.sin_port = htons(comm_local_port(lfd));
    int fd = comm_open(SOCK_STREAM, 0, addr_none, 0, COMM_NONBLOCKING, "outgoing");
    ASSERT_GE(fd, 0);
    int connects = statCounter.syscalls.sock.connects;
    int first = comm_connect_addr(fd, &to);
    // A non-blocking connect over loopback may finish at once or still be pending, so both results
    // are accepted.
    EXPECT_TRUE(first == COMM_OK || first == COMM_INPROGRESS) << first;
    // Gives the handshake time to finish. Nobody accepts: a place in the listen queue is enough
    // for the connect to succeed.
    usleep(20000);
    EXPECT_EQ(comm_connect_addr(fd, &to), COMM_OK);
    EXPECT_EQ(comm_connect_addr(fd, &to), COMM_OK);
    // Three steps but one connect() call: the later two only ask how the first ended, and
    // repeating the question still gives COMM_OK.
    EXPECT_EQ(statCounter.syscalls.sock.connects - connects, 1);
    to.sin_port = 0;
    COMM_EXPECT_DEATH(comm_connect_addr(fd, &to), "ntohs\\(address->sin_port\\) != 0");
    comm_close(fd);
    comm_close(lfd);
}

}  // namespace
