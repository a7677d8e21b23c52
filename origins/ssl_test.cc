// The CONNECT tunnel over loopback: the answer and the byte order the
// client sees, data sent right after the request header, large streams in
// both directions with bounded buffers, a side closing with data still
// pending for the other, idle time-outs, and the descriptors and records
// left once a tunnel has ended.
#include "origins/ssl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "forward/relay_test_setup.h"
#include "http/HttpRequest.h"
#include "pages/errorpage.h"

namespace {

const std::string kEstablished = SSL_CONNECTED_REPLY;

// Each test plays both ends of one tunnel inside a single process: the listener stands in for the
// origin server, and a socket pair stands in for the client. sslStart is given c_fd, the tests
// read and write client and server, and runUntil or turn lets the tunnel make progress between
// those steps.
class SslTest : public RelayTest {
  protected:
    int listener = -1;
    uint16_t port = 0;
    request_t *req = nullptr;
    int c_fd = -1;
    int client = -1;
    int server = -1; /* the accepted end of the tunnel's server connection */
    // sslStart gets pointers to size and status and may write through them as long as c_fd is
    // open, so they live in the fixture and not in a test's local scope.
    int64_t size = 0;
    int status = 0;

    void SetUp() override
    {
        RelayTest::SetUp();
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        // The address was bound with port 0, so the kernel picked a free port; it has to be read
        // back before a URL can name it.
        socklen_t len = sizeof(sa);
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        rawPeers.push_back(listener);
    }

    void TearDown() override
    {
        closeAllSockets();
        // A test that has already dropped its request sets req to null, which keeps it from being
        // unlinked twice here.
        if (req)
            requestUnlink(req);
        req = nullptr;
        RelayTest::TearDown();
    }

    /* A CONNECT for the test's listener whose client sent early after the
     * header, started on a new client pair. */
    void startTunnel(const std::string &early)
    {
        char url[64];
        snprintf(url, sizeof(url), "127.0.0.1:%d", port);
        req = requestLink(urlParse(METHOD_CONNECT, url));
        ASSERT_NE(req, nullptr);
        if (!early.empty()) {
            // The body has no terminating zero; body_sz alone gives its length. Both must be set
            // before sslStart, which takes them as the first data for the server.
            req->body = static_cast<char *>(xmalloc(early.size()));
            memcpy(req->body, early.data(), early.size());
            req->body_sz = early.size();
        }
        client = socketPair(&c_fd, "client");
        size = 0;
        status = 0;
        sslStart(c_fd, url, req, &size, &status);
        // The listener is non-blocking, so accept4 gives -1 until the tunnel's connection arrives
        // and the loop keeps turning meanwhile.
        ASSERT_TRUE(runUntil([&] {
            server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            return server >= 0;
        }));
        rawPeers.push_back(server);
    }

    /* The tunnel's own server descriptor (described by the URL). */
    int tunnelServerFd()
    {
        char url[64];
        snprintf(url, sizeof(url), "127.0.0.1:%d", port);
        for (int fd = 3; fd <= Biggest_Open_FD; fd++)
            if (fd_table[fd].flags.open && strcmp(fd_table[fd].description, url) == 0)
                return fd;
        return -1;
    }

    // Shrinks the send buffer of the writing end a and the receive buffer of the reading end b, so
    // that unread data backs up into the tunnel instead of resting in the kernel.
    static void smallBuffers(int a, int b)
    {
        int small = 4096;
        setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
};

TEST_F(SslTest, BothDirectionsArriveIntactAfterTheAnswer)
{
    struct Case {
        const char *name;
        size_t early;
        size_t up;   /* client to server after the early bytes */
        size_t down; /* server to client */
    };
    const Case cases[] = {
        {"server speaks only", 0, 0, 100},
        {"early bytes only", 5, 0, 0},
        {"a megabyte each way", 300, 1 << 20, 1 << 20},
        {"more early bytes than a buffer holds", SSL_BUFSIZE + 5000, 1000, 70000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string upstream = relayTestBytes(c.early + c.up, 41);
        std::string downstream = relayTestBytes(c.down, 43);
        // Counted before the tunnel exists, so that the same count at the end of the case shows
        // its callback data was freed.
        int records = cbdataCount;
        startTunnel(upstream.substr(0, c.early));
        int s_fd = tunnelServerFd();
        ASSERT_GE(s_fd, 0);
        std::string at_server, at_client;
        // The early bytes already travel in req->body, so feeding starts behind them. With 300
        // early bytes and a megabyte up, upstream holds 1048876 bytes and feed begins at offset
        // 300; starting at 0 would send the first 300 twice.
        size_t up_off = c.early, down_off = 0;
        // Both ends are fed and drained in every pass: an end left undrained would fill the
        // bounded buffers and stall its direction.
        ASSERT_TRUE(runUntil([&] {
            feed(client, upstream, &up_off);
            feed(server, downstream, &down_off);
            drain(server, &at_server);
            drain(client, &at_client);
            return at_server.size() == upstream.size() &&
                   at_client.size() == kEstablished.size() + downstream.size();
        }, 20000)) << at_server.size() << " up, " << at_client.size() << " down";
        EXPECT_TRUE(at_server == upstream) << "the server got other bytes than the client sent";
        EXPECT_EQ(at_client.substr(0, kEstablished.size()), kEstablished);
        EXPECT_TRUE(at_client.substr(kEstablished.size()) == downstream);
        EXPECT_EQ(size, (int64_t)(kEstablished.size() + downstream.size()));
        EXPECT_EQ(status, 200);
        EXPECT_EQ(req->hier.code, HIER_DIRECT);
        EXPECT_STREQ(req->hier.host, "127.0.0.1");

        /* The client leaves: the server connection follows, nothing stays. */
        closePeer(client);
        std::string rest;
        EXPECT_TRUE(runUntil([&] { return drain(server, &rest) == 0; }));
        EXPECT_FALSE(isOpen(c_fd));
        EXPECT_FALSE(isOpen(s_fd));
        closePeer(server);
        // The next case's startTunnel overwrites req, so this case's reference has to go now.
        requestUnlink(req);
        req = nullptr;
        EXPECT_EQ(cbdataCount, records) << "the tunnel's record outlived it";
    }
}

TEST_F(SslTest, AClosedServersDataReachesTheClientBeforeItIsClosed)
{
    /* Less than a buffer, but more than the client's socket takes. */
    const size_t n = 12000;
    std::string downstream = relayTestBytes(n, 47);
    startTunnel("");
    int s_fd = tunnelServerFd();
    smallBuffers(c_fd, client);
    size_t off = 0;
    ASSERT_TRUE(runUntil([&] {
        feed(server, downstream, &off);
        return off == n;
    }));
    closePeer(server);
    /* The client reads nothing for a while: the server's end is seen, its
     * data waits in the tunnel, the client stays open. */
    EXPECT_TRUE(runUntil([&] { return !isOpen(s_fd); }));
    // Extra turns give a tunnel that closes the client too early the chance to do so before the
    // check.
    for (int i = 0; i < 10; i++)
        turn();
    EXPECT_TRUE(isOpen(c_fd)) << "the client was closed with data still pending";
    /* What the client sends meanwhile is still read. */
    std::string late = relayTestBytes(1000, 53);
    size_t late_off = 0;
    feed(client, late, &late_off);
    EXPECT_TRUE(runUntil([&] { return fd_table[c_fd].bytes_read == (int64_t)late.size(); }));
    std::string got;
    // The stream may end only after the answer and all 12000 bytes, which got collects along the
    // way.
    EXPECT_TRUE(runUntil([&] { return drain(client, &got) == 0; }, 10000));
    EXPECT_EQ(got.size(), kEstablished.size() + n);
    EXPECT_TRUE(got.substr(kEstablished.size()) == downstream);
    EXPECT_FALSE(isOpen(c_fd));
}

TEST_F(SslTest, AClientThatDoesNotReadHoldsTheServerBack)
{
    const size_t n = 1 << 20;
    std::string downstream = relayTestBytes(n, 59);
    startTunnel("");
    int s_fd = tunnelServerFd();
    smallBuffers(c_fd, client);
    size_t off = 0;
    int64_t max_held = 0;
    std::vector<int64_t> reads;
    for (int i = 0; i < 100; i++) {
        feed(server, downstream, &off);
        turn();
        // Bytes taken from the server but not yet passed on; the answer is subtracted because it
        // never came from the server. With a 39-byte answer, 20000 read and 3655 written give
        // 20000 - (3655 - 39) = 16384, exactly one full buffer.
        int64_t held = fd_table[s_fd].bytes_read - (fd_table[c_fd].bytes_written - (int64_t)kEstablished.size());
        max_held = std::max(max_held, held);
        reads.push_back(fd_table[s_fd].bytes_read);
    }
    EXPECT_LE(max_held, SSL_BUFSIZE) << "the tunnel held more than one buffer";
    EXPECT_EQ(max_held, SSL_BUFSIZE) << "the tunnel's buffer never filled";
    // By pass 60 everything between server and client has filled up, so the remaining passes must
    // not read a byte more.
    EXPECT_EQ(reads[60], reads[99]) << "the server was still read with a full buffer";
    EXPECT_LT(reads[99], (int64_t)n);
    std::string got;
    EXPECT_TRUE(runUntil([&] {
        feed(server, downstream, &off);
        drain(client, &got);
        return got.size() == kEstablished.size() + n;
    }, 20000)) << got.size() << " received";
    EXPECT_TRUE(got.substr(kEstablished.size()) == downstream);
}

TEST_F(SslTest, AFailedConnectRecordsThePageTheClientGot)
{
    Config.error_directory = (char *)BRELK_SOURCE_DIR "/share/errors";
    errorFreeAll();
    errorInitialize();
    /* A port nothing listens on any more. */
    char url[64];
    snprintf(url, sizeof(url), "127.0.0.1:%d", port);
    // startTunnel does not fit here, as it waits for an accepted connection that never comes.
    closePeer(listener);
    req = requestLink(urlParse(METHOD_CONNECT, url));
    ASSERT_NE(req, nullptr);
    client = socketPair(&c_fd, "client");
    sslStart(c_fd, url, req, &size, &status);
    std::string got;
    ASSERT_TRUE(runUntil([&] {
        drain(client, &got);
        return !isOpen(c_fd);
    }, 10000));
    // Picks up bytes still waiting in the socket after the tunnel closed its end; without them the
    // size comparison could fall short.
    drain(client, &got);
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.0 503 "), 0) << got.substr(0, 200);
    EXPECT_NE(got.find("ERR_CONNECT_FAIL"), std::string::npos);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(size, (int64_t)got.size()) << "the page's bytes are the bytes the client got";
    errorFreeAll();
    Config.error_directory = nullptr;
}

TEST_F(SslTest, AnIdleTunnelTimesOut)
{
    Config.read_timeout = 1;
    startTunnel("");
    int s_fd = tunnelServerFd();
    std::string got;
    EXPECT_TRUE(runUntil([&] {
        drain(client, &got);
        return !isOpen(c_fd) && !isOpen(s_fd);
    }, 4000));
    // Neither end sends anything, so only the time-out can end this tunnel; the client must see
    // the answer and no error page after it.
    EXPECT_EQ(got, kEstablished);
    EXPECT_NE(logText().find("sslTimeout: FD"), std::string::npos);
}

} // namespace
