// Outgoing connections over loopback: success, the attempts made against a
// refusing address, unresolvable names, closing the socket while a connect
// is pending, and a caller whose data became invalid.
#include "lookup/comm_connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lookup/ipcache.h"
#include "runtime/comm.h"
#include "runtime/comm_test_setup.h"

namespace {

// The starting values of fd and timeout_at_callback differ from what a successful connect must
// record (the descriptor and 0), so a test cannot pass on fields the callback never set.
struct ConnectResult {
    int calls = 0;
    int fd = -1;
    int status = 99;
    time_t timeout_at_callback = -1;
};
// Global because the captureless lambdas given to runUntil poll result.calls. SetUp resets it, and
// tests that connect in a loop must reset it on each pass, or the previous pass would end the wait
// at once.
ConnectResult result;

// Ignores its data argument, so tests may pass a null pointer. The time-out is copied here, inside
// the callback, because the promise under test is that it has been cleared by the time the
// callback runs.
void recordConnect(int fd, int status, void *)
{
    result.calls++;
    result.fd = fd;
    result.status = status;
    result.timeout_at_callback = fd_table[fd].timeout;
}

int released = 0;
// Release function for registered callback data. It runs only once the data has been freed and its
// last lock dropped, so the counter shows when the connect lets go of the caller's data.
void countingRelease(void *p, int)
{
    released++;
    xfree(p);
}

void timeoutNoop(int, void *) {}

class ConnectTest : public CommTest {
  protected:
    void SetUp() override
    {
        CommTest::SetUp();
        result = ConnectResult{};
        released = 0;
    }

    int outgoing()
    {
        int fd = comm_open(SOCK_STREAM, 0, addr_none, 0, COMM_NONBLOCKING, "outgoing");
        EXPECT_GE(fd, 0);
        return fd;
    }

    /* A loopback port on which nothing listens. */
    static uint16_t closedPort()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one; getsockname reads it back,
        // and closing the socket leaves that port with no listener, so connects to it are refused.
        bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len);
        close(s);
        return ntohs(sa.sin_port);
    }

    /* A raw listener with its accept queue full, so the next connect to it
     * stays pending. */
    static int fullListener(uint16_t *port, std::vector<int> *fillers)
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        listen(l, 0);
        socklen_t len = sizeof(sa);
        getsockname(l, reinterpret_cast<struct sockaddr *>(&sa), &len);
        *port = ntohs(sa.sin_port);
        // With a backlog of 0 the queue holds fewer than these three connects. They are
        // non-blocking, so those that do not fit cannot stall the test, and their results are
        // ignored on purpose. The caller closes the fillers and the listener.
        for (int i = 0; i < 3; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
            fillers->push_back(c);
        }
        // Gives the loopback handshakes time to fill the queue before the test makes its own
        // connect.
        usleep(50000);
        return l;
    }
};

TEST_F(ConnectTest, ConnectsOnceAndClearsTheTimeoutFirst)
{
    int lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, 0, "listener");
    ASSERT_EQ(comm_listen(lfd), lfd);
    uint16_t port = comm_local_port(lfd);
    int fd = outgoing();
    // Sets a time-out first, so that the zero seen in the callback proves it was cleared rather
    // than never set.
    commSetTimeout(fd, 30, timeoutNoop, nullptr);
    void *data = commTestData();

    commConnectStart(fd, "127.0.0.1", port, recordConnect, data);
    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 3000));

    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_OK);
    EXPECT_EQ(result.fd, fd);
    EXPECT_EQ(result.timeout_at_callback, 0);
    EXPECT_EQ(fd_table[fd].timeout_handler, nullptr);
    EXPECT_STREQ(fd_table[fd].remote_addr, "127.0.0.1");
    EXPECT_EQ(fd_table[fd].remote_port, port);
    EXPECT_EQ(fd_table[fd].close_handlers, nullptr); /* the connect's own is gone */
    int c = comm_accept(lfd, nullptr, nullptr);
    EXPECT_GE(c, 0);
    // The connect removed its close handler before reporting, so closing the descriptor now must
    // not report a second time.
    comm_close(fd);
    EXPECT_EQ(result.calls, 1);
    cbdataFree(data);
    comm_close(c);
    comm_close(lfd);
}

TEST_F(ConnectTest, RefusingSingleAddressGetsTheConfiguredNumberOfAttempts)
{
    for (int tries : {1, 3, 5}) {
        result = ConnectResult{};
        Config.maximum_single_addr_tries = tries;
        uint16_t port = closedPort();
        int fd = outgoing();
        // Both counters are read after outgoing() has opened its socket, so the differences cover
        // the connect alone. With 3 tries allowed, attempts 1 and 2 each renew the socket and
        // attempt 3 gives up: 3 connects, 2 new sockets.
        int connects = statCounter.syscalls.sock.connects;
        int sockets = statCounter.syscalls.sock.sockets;

        commConnectStart(fd, "127.0.0.1", port, recordConnect, nullptr);
        ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 3000)) << tries;

        EXPECT_EQ(result.calls, 1) << tries;
        EXPECT_EQ(result.status, COMM_CONNECT_FAILED) << tries;
        EXPECT_EQ(statCounter.syscalls.sock.connects - connects, tries);
        EXPECT_EQ(statCounter.syscalls.sock.sockets - sockets, tries - 1); /* renewals */
        /* Renewed in place: the same descriptor, its entry kept. */
        EXPECT_TRUE(fd_table[fd].flags.open);
        EXPECT_STREQ(fd_table[fd].description, "outgoing");
        // dup2 puts a new socket under the old number: it starts out blocking and without
        // close-on-exec, so both flags must be set again on every renewal.
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        comm_close(fd);
    }
}

std::vector<in_addr_t> failedAddrs;
void recordFailedAddr(struct in_addr addr)
{
    failedAddrs.push_back(addr.s_addr);
}

TEST_F(ConnectTest, FailedAttemptsCallTheFailHookOnlyWhenTestingReachability)
{
    commConnectSetFailHook(recordFailedAddr);
    Config.maximum_single_addr_tries = 2;
    for (int reach : {0, 1}) {
        result = ConnectResult{};
        failedAddrs.clear();
        Config.onoff.test_reachability = reach;
        int fd = outgoing();
        commConnectStart(fd, "127.0.0.1", closedPort(), recordConnect, nullptr);
        ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 3000)) << reach;
        EXPECT_EQ(result.status, COMM_CONNECT_FAILED);
        std::vector<in_addr_t> expect;
        if (reach)
            expect.assign(2, htonl(INADDR_LOOPBACK)); /* once per failed attempt */
        EXPECT_EQ(failedAddrs, expect) << reach;
        comm_close(fd);
    }
    // The hook and the setting are process-wide and would otherwise carry over into later tests.
    Config.onoff.test_reachability = 0;
    commConnectSetFailHook(nullptr);
}

TEST_F(ConnectTest, UnresolvableNameFailsWithAnErrorText)
{
    int fd = outgoing();
    // Cleared so that the text checked below must come from this failure and not from an earlier
    // lookup.
    dns_error_message = nullptr;
    commConnectStart(fd, "", 80, recordConnect, nullptr);
    ASSERT_TRUE(runUntil([] { return result.calls > 0; }, 2000));
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, COMM_DNS_FAILED);
    ASSERT_NE(dns_error_message, nullptr);
    EXPECT_STRNE(dns_error_message, "");
    comm_close(fd);
}

TEST_F(ConnectTest, ClosingWhileConnectingMeansNoCallback)
{
    uint16_t port;
    std::vector<int> fillers;
    int l = fullListener(&port, &fillers);
    int fd = outgoing();
    void *data = xcalloc(1, 8);
    cbdataAdd(data, countingRelease, 0);

    commConnectStart(fd, "127.0.0.1", port, recordConnect, data);
    comm_select(200);
    ASSERT_EQ(result.calls, 0) << "the connect did not stay pending";
    // A write handler shows that the connect is waiting in the event loop, the state in which the
    // close has to clean up.
    ASSERT_EQ(fd_table[fd].write_handler != nullptr, true);

    // Runs the connect's close handler, which unlocks the caller's data and frees the connect
    // state without calling back.
    comm_close(fd);

    EXPECT_EQ(result.calls, 0);
    cbdataFree(data); /* the connect's lock is gone: released at once */
    EXPECT_EQ(released, 1);
    for (int c : fillers)
        close(c);
    close(l);
}

TEST_F(ConnectTest, InvalidCallerDataMeansNoCallbackAndNoRetry)
{
    // Leaves retries to spare, so a single connect can only mean that the invalid data stopped
    // them.
    Config.maximum_single_addr_tries = 5;
    uint16_t port;
    std::vector<int> fillers;
    int l = fullListener(&port, &fillers);
    int fd = outgoing();
    void *data = xcalloc(1, 8);
    cbdataAdd(data, countingRelease, 0);
    int connects = statCounter.syscalls.sock.connects;

    commConnectStart(fd, "127.0.0.1", port, recordConnect, data);
    comm_select(100);
    ASSERT_EQ(result.calls, 0);
    cbdataFree(data);  /* locked by the connect: kept for now */
    EXPECT_EQ(released, 0);
    close(l);          /* the retransmitted handshake is now refused */

    // The refusal arrives only when the kernel resends the handshake, which can take seconds,
    // hence the long wait. The failed attempt then finds the data invalid, skips the renewal and
    // the callback, and drops the last lock, which releases the data.
    ASSERT_TRUE(runUntil([] { return released == 1; }, 6000));
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(statCounter.syscalls.sock.connects - connects, 1);
    for (int c : fillers)
        close(c);
    // Giving up does not close the descriptor; it still belongs to the caller.
    comm_close(fd);
}

}  // namespace
