// An echo server built on the socket layer and the select loop, driven over
// loopback by hundreds of concurrent clients in a second thread (the server
// itself stays on the test's main thread): every client gets its bytes back,
// idle connections are closed about a second after their deadline, and more
// connections than descriptors are refused cleanly.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/comm_test_setup.h"

namespace {

/* ---- the server ---- */

#define ECHO_BUF_SZ 4096
// Caps one handler call at ten accepts, so a burst of new connections cannot keep the loop away
// from the clients already connected. The rest wait in the kernel's queue for the next call.
#define ECHO_ACCEPTS_PER_CALL 10

// One per accepted connection, allocated by echoAccept and freed by the close handler echoClosed.
// The single buffer serves both directions: reading is not armed again until the echo has been
// written, so bytes still going out are not overwritten.
struct EchoConn {
    int fd;
    char buf[ECHO_BUF_SZ];
};

int echoIdleTimeout = 30;
int echoAccepted = 0;
int echoRefused = 0;
// Holds the deadline given at accept time. Later extensions in echoRead are not recorded here, and
// a reused descriptor number overwrites its earlier entry.
std::map<int, time_t> echoDeadlines; /* descriptor -> absolute deadline */

CommHandler echoRead;

// The one place where the connection state is freed. The other handlers just call comm_close and
// must not touch the state afterwards.
void echoClosed(int, void *data)
{
    cbdataFree(data);
}

void echoTimedOut(int fd, void *)
{
    comm_close(fd);
}

void echoWritten(int fd, const char *, int, int status, void *data)
{
    // COMM_CLOSING means the descriptor is already on its way out, so closing it here would be a
    // second close. Any other failure has to be turned into a close, or the connection would
    // linger until its timeout.
    if (status != COMM_OK) {
        if (status != COMM_CLOSING)
            comm_close(fd);
        return;
    }
    commSetSelect(fd, COMM_SELECT_READ, echoRead, data, 0);
}

// Reads at most 4096 bytes, then does one of three things: waits again, closes, or passes the
// bytes to comm_write, whose callback echoWritten arms the next read. A message of 6002 bytes
// therefore needs at least two rounds, such as 4096 and then 1906.
void echoRead(int fd, void *data)
{
    EchoConn *c = static_cast<EchoConn *>(data);
    ssize_t n = read(fd, c->buf, sizeof(c->buf));
    if (n < 0 && commErrnoIsTransient(errno)) {
        commSetSelect(fd, COMM_SELECT_READ, echoRead, c, 0);
        return;
    }
    // Zero is the client's orderly close and a negative count a lasting error, since transient
    // ones returned above. Both end the connection.
    if (n <= 0) {
        comm_close(fd);
        return;
    }
    fd_count_bytes(fd, (int)n, FD_READ);
    // Traffic moves the idle deadline on, so the timeout counts from the last bytes received and
    // not from the accept.
    commSetTimeout(fd, echoIdleTimeout, nullptr, nullptr);
    // The buffer lies inside c, so c must outlive the write and the buffer must stay untouched
    // until echoWritten runs.
    comm_write(fd, c->buf, (int)n, echoWritten, c, nullptr);
}

/* The accept handler of the listening socket, called by the incoming poll
 * with the poll's message counter. */
void echoAccept(int lfd, void *data)
{
    int *counter = static_cast<int *>(data);
    // Registered before the loop, so connections left over after ten accepts or an early break
    // bring another call. The null data given here is not what the handler works with: it needs
    // the poll's counter, which it increments through the pointer.
    commSetSelect(lfd, COMM_SELECT_READ, echoAccept, nullptr, 0);
    for (int i = 0; i < ECHO_ACCEPTS_PER_CALL; i++) {
        // Below the reserve nothing more is accepted; waiting connections stay in the kernel's
        // queue and are tried again on a later call.
        if (fdFreeCount() < Reserved_FD_Count)
            break;
        int fd = comm_accept(lfd, nullptr, nullptr);
        if (fd == COMM_AGAIN)
            break;
        // A refused connection does not end the loop, because others may be queued behind it, but
        // it does use up one of the ten turns.
        if (fd < 0) {
            echoRefused++;
            continue;
        }
        echoAccepted++;
        (*counter)++;
        EchoConn *c = static_cast<EchoConn *>(xcalloc(1, sizeof(EchoConn)));
        // The state is registered before it is handed out as callback data, with a release
        // function that suits memory from xcalloc.
        cbdataAdd(c, cbdataXfree, 0);
        c->fd = fd;
        comm_add_close_handler(fd, echoClosed, c);
        echoDeadlines[fd] = commSetTimeout(fd, echoIdleTimeout, echoTimedOut, c);
        commSetSelect(fd, COMM_SELECT_READ, echoRead, c, 0);
    }
}

/* ---- the clients (raw sockets, second thread) ---- */

double monotonicNow()
{
    // The monotonic clock keeps a change of the system time from stretching or cutting the
    // clients' time limit. Its values mean something only as differences.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A client leaves CLIENT_PENDING once and is not polled after that. CLIENT_CLOSED covers a lasting
// receive error as well as an end of stream, and a client still pending at the end ran out of
// time.
enum ClientOutcome { CLIENT_PENDING, CLIENT_ECHOED, CLIENT_CLOSED, CLIENT_WRONG };

struct Client {
    int fd = -1;
    std::string out;
    std::string in;
    size_t sent = 0;
    ClientOutcome outcome = CLIENT_PENDING;
};

/* Connects n clients, sends each its own message and waits for the echo (or
 * the server's close), at most seconds in all. */
void runClients(uint16_t port, int n, size_t msg_size, double seconds, std::vector<Client> *out)
{
    std::vector<Client> &clients = *out;
    clients.resize(n);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
        Client &c = clients[i];
        // Non-blocking sockets let all n handshakes overlap. The result of connect is not looked
        // at, since a failed one shows up later as a poll event followed by a receive error.
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c.fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        // The index makes messages differ even where the letter repeats. With msg_size 100, client
        // 1 sends 100 times B and "1\n", client 27 sends 100 times B and "27\n", so bytes that
        // strayed between connections would be noticed.
        c.out.assign(msg_size, (char)('A' + i % 26));
        c.out += std::to_string(i) + "\n";
    }
    double end = monotonicNow() + seconds;
    std::vector<struct pollfd> pfds(n);
    for (;;) {
        int open = 0;
        for (int i = 0; i < n; i++) {
            Client &c = clients[i];
            // poll skips entries with a negative descriptor, so finished clients drop out while
            // pfds and clients keep the same indexes.
            pfds[i].fd = c.outcome == CLIENT_PENDING ? c.fd : -1;
            pfds[i].events = POLLIN | (c.sent < c.out.size() ? POLLOUT : 0);
            pfds[i].revents = 0;
            open += c.outcome == CLIENT_PENDING;
        }
        if (open == 0 || monotonicNow() > end)
            break;
        if (poll(pfds.data(), n, 50) <= 0)
            continue;
        for (int i = 0; i < n; i++) {
            Client &c = clients[i];
            if (!pfds[i].revents)
                continue;
            if ((pfds[i].revents & POLLOUT) && c.sent < c.out.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; a
                // SIGPIPE would kill the whole test program. The count may be short, so sent
                // remembers where to go on.
                ssize_t x = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                 MSG_NOSIGNAL);
                if (x > 0)
                    c.sent += (size_t)x;
            }
            if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[8192];
                ssize_t x = recv(c.fd, buf, sizeof(buf), 0);
                if (x > 0) {
                    c.in.append(buf, (size_t)x);
                    // The verdict waits until at least as many bytes are back as were to be sent.
                    // Surplus bytes in the same read make the strings differ and count as wrong.
                    if (c.in.size() >= c.out.size())
                        c.outcome = c.in == c.out ? CLIENT_ECHOED : CLIENT_WRONG;
                } else if (x == 0 || !commErrnoIsTransient(errno)) {
                    c.outcome = CLIENT_CLOSED;
                }
            }
        }
    }
    // Sockets of finished clients stay open until here, so the server keeps carrying those
    // connections while the slower clients are still at work.
    for (Client &c : clients)
        close(c.fd);
}

class EchoTest : public CommTest {
  protected:
    int lfd = -1;
    uint16_t port = 0;

    void SetUp() override
    {
        CommTest::SetUp();
        echoAccepted = 0;
        echoRefused = 0;
        echoIdleTimeout = 30;
        echoDeadlines.clear();
    }

    void openListener()
    {
        lfd = comm_open(SOCK_STREAM, 0, addr_loopback, 0, COMM_NONBLOCKING, "HTTP Socket");
        ASSERT_GE(lfd, 0);
        ASSERT_EQ(comm_listen(lfd), lfd);
        listen(lfd, 512); /* room for every client's handshake at once */
        // The listener was opened on port 0, so the system picked the number and the clients need
        // it read back.
        port = comm_local_port(lfd);
        httpListenFds[0] = lfd;
        httpListenCount = 1;
        commSetSelect(lfd, COMM_SELECT_READ, echoAccept, nullptr, 0);
    }

    /* Serves until the client thread is done, then until the server has
     * closed every connection it still holds. */
    void serve(std::thread &clients, std::atomic<bool> &done)
    {
        // The server runs on this thread in short turns, so the flag is noticed soon after it is
        // set. The client results may be read only after the join below.
        while (!done.load())
            comm_select(20);
        clients.join();
        runUntil([] { return Open_FD_Count == 5; }, 3000); /* 0, 1, 2, the wait set and the listener */
    }
};

TEST_F(EchoTest, HundredsOfConcurrentClientsAllGetTheirBytesBack)
{
    openListener();
    const int n = 300;
    // Taken with the listener already open, so the comparison at the end finds it in both counts.
    int sys_before = commTestOpenDescriptors();
    std::vector<Client> clients;
    std::atomic<bool> done{false};
    std::thread t([&] {
        runClients(port, n, 6000, 20.0, &clients);
        done = true;
    });
    serve(t, done);

    int echoed = 0;
    for (const Client &c : clients)
        echoed += c.outcome == CLIENT_ECHOED;
    EXPECT_EQ(echoed, n);
    EXPECT_EQ(echoAccepted, n);
    EXPECT_EQ(echoRefused, 0);
    EXPECT_EQ(Open_FD_Count, 5);
    EXPECT_EQ(commTestOpenDescriptors(), sys_before);
}

TEST_F(EchoTest, IdleConnectionsCloseAboutASecondAfterTheirDeadline)
{
    echoIdleTimeout = 1;
    openListener();
    const int n = 20;
    std::vector<int> socks;
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
        // A blocking connect succeeds here before the server has accepted anything, because the
        // kernel completes handshakes for a listening socket. The sockets turn non-blocking
        // afterwards so that allClosed can probe them without waiting.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
        fcntl(s, F_SETFL, O_NONBLOCK);
        socks.push_back(s);
    }
    ASSERT_TRUE(runUntil([n] { return echoAccepted == n; }, 3000));
    time_t latest_deadline = 0;
    for (const auto &d : echoDeadlines)
        latest_deadline = std::max(latest_deadline, d.second);

    std::vector<double> closed_at(n, 0.0);
    // Both the condition to wait for and the recorder of close times. A read of 0 is the server's
    // close and is stamped once; -1 means still open, and 0.0 in closed_at marks a socket not yet
    // seen closed.
    auto allClosed = [&] {
        int closed = 0;
        for (int i = 0; i < n; i++) {
            char b;
            if (closed_at[i] == 0.0 && read(socks[i], &b, 1) == 0) {
                struct timeval tv;
                // Wall-clock time, because the deadlines it is compared with are absolute time_t
                // values.
                gettimeofday(&tv, nullptr);
                closed_at[i] = tv.tv_sec + tv.tv_usec / 1e6;
            }
            closed += closed_at[i] != 0.0;
        }
        return closed == n;
    };
    ASSERT_TRUE(runUntil(allClosed, 5000));
    for (int i = 0; i < n; i++) {
        // The accepts may straddle a change of second, so a connection's own deadline can lie a
        // second before the latest. With a latest deadline of 1001, closes from 1000.0 to 1002.3
        // pass.
        EXPECT_GE(closed_at[i], (double)latest_deadline - 1.0) << i;
        EXPECT_LE(closed_at[i], (double)latest_deadline + 1.3) << i; /* one scan a second */
        close(socks[i]);
    }
    EXPECT_EQ(Open_FD_Count, 5);
}

TEST_F(EchoTest, MoreConnectionsThanDescriptorsAreRefusedCleanly)
{
    /* A table of 64 descriptors. */
    fdFreeTable();
    // The table has to be replaced before the listener is opened, since the listener is entered in
    // it.
    commTestFreshDescriptors(64);
    openListener();
    int sys_before = commTestOpenDescriptors();

    struct Outcome {
        int echoed = 0;
        int closed = 0;
    };
    // Runs one round of n clients and counts two outcomes. Clients that timed out or got wrong
    // bytes fall in neither count and show up as a shortfall.
    auto phase = [&](int n) {
        std::vector<Client> clients;
        std::atomic<bool> done{false};
        std::thread t([&] {
            runClients(port, n, 100, 8.0, &clients);
            done = true;
        });
        serve(t, done);
        Outcome o;
        for (const Client &c : clients) {
            o.echoed += c.outcome == CLIENT_ECHOED;
            o.closed += c.outcome == CLIENT_CLOSED;
        }
        return o;
    };

    Outcome before = phase(20);
    EXPECT_EQ(before.echoed, 20);

    /* Every number below the limit taken: each connection the server is
     * handed is beyond its table and must be refused. */
    std::vector<int> placeholders;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        // open hands out the lowest free number, so the first one at or above the limit proves
        // that every lower number is taken. The placeholders bypass the server's own table, which
        // is why Open_FD_Count is still expected to be 5 below.
        if (fd >= Brelk_MaxFD) {
            close(fd);
            break;
        }
        placeholders.push_back(fd);
    }
    Outcome during = phase(50);
    EXPECT_EQ(during.closed, 50);
    EXPECT_EQ(echoRefused, 50);
    EXPECT_EQ(Open_FD_Count, 5);
    for (int fd : placeholders)
        close(fd);

    Outcome after = phase(20);
    EXPECT_EQ(after.echoed, 20); /* the server goes on as before */
    EXPECT_LE(Biggest_Open_FD, 63);
    EXPECT_EQ(Open_FD_Count, 5);
    EXPECT_EQ(commTestOpenDescriptors(), sys_before);
}

}  // namespace
