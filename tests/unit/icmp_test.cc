// The pinger link: the exact request bytes, results handed to the
// measurement database, bad results dropped, the receive-error count that
// closes the link, and a close that tells the helper and does not wait.
#include "peering/icmp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <climits>
#include <string>

#include "tests/unit/netdb_test_setup.h"

namespace {

// A datagram socket pair stands in for the pinger helper, so no process is started. Requests made
// through the icmp functions leave on link[0] and are read as raw bytes from link[1]; results go
// the other way, written by reply() and taken in by a direct call to icmpRecv. What arrived is
// then checked in the measurement database, in the log or in icmp_sock, the shared descriptor that
// is -1 while the link is closed.
class IcmpTest : public NetdbTest {
  protected:
    int link[2] = {-1, -1}; /* [0] the server's end, [1] the test's pinger */

    void SetUp() override
    {
        NetdbTest::SetUp();
        // Datagram sockets keep message boundaries, so one recv returns exactly one request and
        // its byte count can be checked.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, link));
        fd_open(link[0], FD_SOCKET, "Pinger Socket");
        icmp_sock = link[0];
    }
    void TearDown() override
    {
        // A test may already have closed either end. The link is closed only while icmp_sock still
        // names it, and link[1] only while it is not -1, so no descriptor number is closed twice.
        if (icmp_sock == link[0])
            icmpClose();
        if (link[1] >= 0)
            close(link[1]);
        NetdbTest::TearDown();
    }

    /* A result as the helper writes it; extra bytes are appended, and
     * psize may lie about the payload. */
    void reply(const char *from, int opcode, int rtt, int hops, const std::string &payload,
               int psize = INT_MIN, size_t cut = 0)
    {
        pingerReplyData r;
        memset(&r, 0, sizeof(r));
        inet_pton(AF_INET, from, &r.from);
        r.opcode = (unsigned char)opcode;
        r.rtt = rtt;
        r.hops = hops;
        // INT_MIN stands for "use the true payload length", because other negative values, such as
        // -7, are sizes a test wants to send.
        r.psize = psize != INT_MIN ? psize : (int)payload.size();
        // There is no bounds check here: the payload must fit into r.payload.
        memcpy(r.payload, payload.data(), payload.size());
        // The cut shortens only what is sent, not what psize claims. With a 9-byte payload the
        // full reply is 20 + 9 = 29 bytes, and a cut of 19 leaves 10, less than the header.
        size_t len = PINGER_REPLY_HDR_SZ + payload.size() - cut;
        ASSERT_EQ((ssize_t)len, send(link[1], &r, len, 0));
        icmpRecv(link[0], nullptr);
    }
};

TEST_F(IcmpTest, DomainPingSendsHeaderAndDomain)
{
    struct in_addr to;
    inet_pton(AF_INET, "10.60.0.9", &to);
    icmpDomainPing(to, "abcdefghij");
    icmpDomainPing(to, nullptr);
    // The 16 spare bytes let a request that is too long show up as a larger count instead of being
    // truncated to the expected one.
    char buf[PINGER_ECHO_HDR_SZ + PINGER_PAYLOAD_SZ + 16];
    ssize_t n = recv(link[1], buf, sizeof(buf), MSG_DONTWAIT);
    // The header is 12 bytes and the domain 10, sent without a terminating NUL. The null domain's
    // request is still queued behind this one and is read next.
    ASSERT_EQ(22, n);
    const pingerEchoData *e = (const pingerEchoData *)buf;
    EXPECT_EQ(to.s_addr, e->to.s_addr);
    EXPECT_EQ(PINGER_DOMAIN_PING, e->opcode);
    EXPECT_EQ(10, e->psize);
    EXPECT_EQ("abcdefghij", std::string(buf + 12, 10));
    EXPECT_EQ(PINGER_ECHO_HDR_SZ, recv(link[1], buf, sizeof(buf), MSG_DONTWAIT));
    // a domain longer than the payload is cut to it
    std::string huge(PINGER_PAYLOAD_SZ + 100, 'd');
    icmpDomainPing(to, huge.c_str());
    EXPECT_EQ(PINGER_ECHO_HDR_SZ + PINGER_PAYLOAD_SZ, recv(link[1], buf, sizeof(buf), MSG_DONTWAIT));
}

TEST_F(IcmpTest, ResultsReachTheDatabaseAndBadOnesAreDropped)
{
    measure("10.61.0.1");
    LogCapture log(1);
    struct {
        const char *name;
        int opcode, rtt, psize;
        size_t cut;
        int recorded;
        const char *logged;
    } cases[] = {
        {"domain ping", PINGER_DOMAIN_PING, 30, INT_MIN, 0, 1, nullptr},
        {"plain echo is ignored", PINGER_ECHO, 90, INT_MIN, 0, 0, nullptr},
        {"opcode 2", 2, 90, INT_MIN, 0, 0, "icmpRecv: Bad opcode: 2\n"},
        {"payload longer than received", PINGER_DOMAIN_PING, 90, 500, 0, 0, "icmpRecv: Bad reply of 29 bytes"},
        {"negative payload length", PINGER_DOMAIN_PING, 90, -7, 0, 0, "payload length -7"},
        {"short header", PINGER_DOMAIN_PING, 90, INT_MIN, 19, 0, "icmpRecv: Bad reply of 10 bytes"},
    };
    // This is a running total. Only the first row may add a sample, with an RTT of 30; the later
    // rows carry 90, so one that slipped through would change both the sample count and the RTT.
    int recorded = 0;
    for (const auto &c : cases) {
        reply("10.61.0.1", c.opcode, c.rtt, 1, "10.61.0.1", c.psize, c.cut);
        recorded += c.recorded;
        int samples = 0, rtt = 0, hops = 0;
        netdbHostData("10.61.0.1", &samples, &rtt, &hops);
        EXPECT_EQ(recorded, samples) << c.name;
        EXPECT_EQ(30, rtt) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
        }
        EXPECT_EQ(link[0], icmp_sock) << c.name;
    }
}

TEST_F(IcmpTest, TenReceiveErrorsInARowCloseTheLink)
{
    /* The link's descriptor number stays; what it refers to is switched
     * between a pipe (every recv fails) and the real link. */
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    // The duplicate keeps the real socket open while dup2 puts the pipe in its place under
    // link[0].
    int good = dup(link[0]);
    ASSERT_GE(good, 0);
    auto failures = [&](int n) {
        dup2(pipefd[0], link[0]);
        for (int i = 0; i < n; i++)
            icmpRecv(link[0], nullptr);
        dup2(good, link[0]);
    };
    measure("10.62.0.1");
    failures(9);
    EXPECT_EQ(link[0], icmp_sock);
    reply("10.62.0.1", PINGER_DOMAIN_PING, 5, 0, "");
    // That makes 18 failures in all, but never ten in a row, as the good reply came after the
    // first nine.
    failures(9);
    EXPECT_EQ(link[0], icmp_sock) << "a good receive restarts the count";
    EXPECT_EQ(5, netdbHostRtt("10.62.0.1"));
    // The tenth failure is made by hand because the lambda would end by putting the real socket
    // back under a descriptor number the link has just given up.
    dup2(pipefd[0], link[0]);
    icmpRecv(link[0], nullptr);
    EXPECT_EQ(-1, icmp_sock);
    close(good);
    close(pipefd[0]);
    close(pipefd[1]);
    // requests on a closed link are dropped silently
    struct in_addr to;
    inet_pton(AF_INET, "10.62.0.1", &to);
    icmpDomainPing(to, "x");
}

TEST_F(IcmpTest, CloseTellsTheHelperAndReturnsAtOnce)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    icmpClose();
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_EQ(-1, icmp_sock);
    // The nanosecond difference may be negative and still gives the right sum: from 1.9 s to 2.1 s
    // is 1000 - 800 = 200 ms.
    EXPECT_LT((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000, 500);
    char buf[64];
    ASSERT_EQ(PINGER_CLOSE_LEN, recv(link[1], buf, sizeof(buf), MSG_DONTWAIT));
    EXPECT_EQ(0, memcmp(buf, "$Close", 6));
    icmpClose(); /* closed: nothing */
}

TEST_F(IcmpTest, RefusedSendClosesTheLink)
{
    // With the other end gone the next send fails. One failed send is enough to close the link,
    // whereas receive errors are counted up to ten.
    close(link[1]);
    link[1] = -1;
    struct in_addr to;
    inet_pton(AF_INET, "10.63.0.1", &to);
    icmpDomainPing(to, "gone.example");
    EXPECT_EQ(-1, icmp_sock);
}

TEST_F(IcmpTest, HelperThatCannotStartLeavesTheLinkClosed)
{
    // The fixture's link goes first, so that the -1 checked below is the outcome of icmpOpen.
    icmpClose();
    char missing[] = "/nonexistent/pinger";
    // The setting is put back before the test returns, since it points to a local array that ends
    // with the function.
    char *saved = Config.pinger_program;
    Config.pinger_program = missing;
    icmpOpen();
    EXPECT_EQ(-1, icmp_sock);
    Config.pinger_program = saved;
}

} // namespace
