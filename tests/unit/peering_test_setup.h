/*
 * Set-up shared by the unit tests of the neighbour code, the ICP server and
 * peer selection: the runtime of the forwarding tests, the directives these
 * modules read, neighbour records made as the configuration makes them,
 * an ICP socket of this cache on loopback, fake neighbours that answer ICP
 * over real UDP sockets, and the cache log read back.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "configure/cf_acl.h"
#include "configure/cf_types.h"
#include "forward/fwd_test_setup.h"
#include "lookup/acl_test_setup.h"
#include "peering/client_db.h"
#include "peering/icp_v2.h"
#include "peering/neighbors.h"
#include "peering/peer_select.h"
#include "runtime/cbdata.h"
#include "runtime/mem.h"
#include "tests/unit/server_test_setup.h"

/* A decoded ICP datagram. */
struct TestIcpMessage {
    int opcode = -1;
    int version = 0;
    int length = 0;
    uint32_t reqnum = 0;
    uint32_t flags = 0;
    uint32_t pad = 0;
    std::string url;
    int size = 0; /* bytes received */
};

inline TestIcpMessage testIcpDecode(const char *buf, int n)
{
    TestIcpMessage m;
    m.size = n;
    if (n < ICP_HEADER_SZ)
        return m;
    icp_common_t h;
    memcpy(&h, buf, sizeof(h));
    m.opcode = h.opcode;
    m.version = h.version;
    m.length = ntohs(h.length);
    m.reqnum = ntohl(h.reqnum);
    m.flags = ntohl(h.flags);
    m.pad = ntohl(h.pad);
    int off = ICP_HEADER_SZ + (h.opcode == ICP_QUERY ? ICP_QUERY_ADDR_SZ : 0);
    if (n > off)
        m.url.assign(buf + off, strnlen(buf + off, (size_t)(n - off)));
    return m;
}

/* An ICP datagram built by hand; a query carries the requester address.
 * length < 0: the real length; nul: whether the URL ends with a NUL. */
inline std::string testIcpMessage(int opcode, const std::string &url, uint32_t reqnum = 7, int version = 2,
                                  uint32_t flags = 0, int length = -1, bool nul = true, uint32_t pad = 0)
{
    std::string body = (opcode == ICP_QUERY ? std::string(4, '\0') : std::string()) + url;
    if (nul)
        body.push_back('\0');
    icp_common_t h;
    h.opcode = (unsigned char)opcode;
    h.version = (unsigned char)version;
    h.length = htons((unsigned short)(length < 0 ? ICP_HEADER_SZ + (int)body.size() : length));
    h.reqnum = htonl(reqnum);
    h.flags = htonl(flags);
    h.pad = htonl(pad);
    h.shostid = 0;
    return std::string((const char *)&h, sizeof(h)) + body;
}

/* A UDP socket on 127.0.0.1 standing for another cache: it receives what
 * this cache sends it and answers from its own port. Not in the
 * descriptor table. */
class FakeIcpPeer {
  public:
    int fd = -1;
    uint16_t port = 0;
    struct sockaddr_in last_from = {};

    explicit FakeIcpPeer(const char *address = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, (struct sockaddr *)&a, sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, (struct sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~FakeIcpPeer()
    {
        if (fd >= 0)
            close(fd);
    }
    /* Every datagram waiting now. */
    std::vector<TestIcpMessage> receive()
    {
        std::vector<TestIcpMessage> out;
        char buf[65536];
        for (;;) {
            socklen_t l = sizeof(last_from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&last_from, &l);
            if (n < 0)
                return out;
            out.push_back(testIcpDecode(buf, (int)n));
        }
    }
    void sendTo(uint16_t to_port, const std::string &datagram)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to_port);
        sendto(fd, datagram.data(), datagram.size(), 0, (struct sockaddr *)&a, sizeof(a));
    }
    /* Answers a query it received with opcode. */
    void answer(uint16_t to_port, const TestIcpMessage &q, int opcode, uint32_t flags = 0, uint32_t pad = 0)
    {
        sendTo(to_port, testIcpMessage(opcode, q.url, q.reqnum, 2, flags, -1, true, pad));
    }
};

/* Fixture: the forwarding runtime, a private cache log, the directives of
 * the neighbour code, ICP and selection at their defaults, no neighbour
 * and no ICP socket. */
class PeeringTest : public FwdTest {
  protected:
    FILE *logFile = nullptr;

    void SetUp() override
    {
        FwdTest::SetUp();
        serverTestProtocols();
        static bool once = false;
        if (!once) {
            clientdbInit();
            aclTestAcl("acl all src 0.0.0.0/0.0.0.0");
            aclTestAcl("acl godirect urlpath_regex ^/direct/");
            once = true;
        }
        logFile = tmpfile();
        debug_log = getenv("PEERING_TEST_DEBUG") ? stderr : logFile;
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = 1;
        debugLevels[12] = debugLevels[15] = debugLevels[44] = 5;
        Config.icp_query_timeout = 0;
        Config.mcast_icp_query_timeout = 2000;
        Config.dead_peer_timeout = 10;
        Config.onoff.prefer_direct = 1;
        Config.onoff.query_icmp = 0;
        Config.onoff.icp_hit_stale = 0;
        Config.onoff.test_reachability = 0;
        Config.onoff.log_icp_queries = 0;
        Config.onoff.client_db = 1;
        Config.always_direct = nullptr;
        Config.never_direct = nullptr;
        Config.icp_access = nullptr;
        Config.udp_incoming_address = addr_loopback;
        Config.udp_outgoing_address = addr_none;
        Config.Port.icp = 0;
        Config.minimum_direct_hops = 4;
        Config2.accel_on = 0;
        use_private_keys = 1;
        hitOnlyModeUntil = 0;
        reloadHitOnly = 0;
        store_rebuilding = 0;
        Config.peers = nullptr;
        Config.npeers = 0;
        currentTimeUpdate();
    }
    void TearDown() override
    {
        icpConnectionClose();
        free_peer(&Config.peers);
        free_acl_access(&Config.icp_access);
        free_acl_access(&Config.always_direct);
        free_acl_access(&Config.never_direct);
        FwdTest::TearDown();
        debug_log = stderr;
        fclose(logFile);
        logFile = nullptr;
    }

    std::string logText() { return testReadCapture(logFile); }
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    }

    /* Opens this cache's ICP socket on a free loopback port. */
    uint16_t openIcp()
    {
        FakeIcpPeer probe; /* a free port: taken from the probe, then released */
        uint16_t port = probe.port;
        close(probe.fd);
        probe.fd = -1;
        Config.Port.icp = port;
        icpConnectionsOpen();
        EXPECT_GE(theInIcpConnection, 0);
        return port;
    }

    /* A neighbour as a cache_peer line makes it, resolved to 127.0.0.1,
     * appended to Config.peers. */
    static peer *addPeer(peer_type_t type, uint16_t http_port, uint16_t icp_port)
    {
        peer *p = (peer *)memAllocate(MEM_PEER);
        p->host = xstrdup("127.0.0.1");
        p->type = type;
        p->http_port = http_port;
        p->icp.port = icp_port;
        p->icp.version = ICP_VERSION_2;
        p->weight = 1;
        p->tcp_up = PEER_TCP_MAGIC_COUNT;
        p->stats.logged_state = PEER_ALIVE;
        p->test_fd = -1;
        p->n_addresses = 1;
        p->addresses[0] = addr_loopback;
        p->in_addr.sin_family = AF_INET;
        p->in_addr.sin_addr = addr_loopback;
        p->in_addr.sin_port = htons(icp_port);
        cbdataAdd(p, peerDestroy, MEM_PEER);
        peer **tail = &Config.peers;
        while (*tail)
            tail = &(*tail)->next;
        *tail = p;
        Config.npeers++;
        return p;
    }

    static struct sockaddr_in loopbackPort(uint16_t port)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr = addr_loopback;
        a.sin_port = htons(port);
        return a;
    }
};
