// The network measurement database: networks shared by hosts, the rolling
// averages, the purge, neighbour reports, the "netdb" page, the state file
// (saved by its event, reloaded with malformed lines), the exchange it
// serves and the exchange it fetches from a neighbour over HTTP.
#include "peering/net_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pages/internal.h"
#include "peering/neighbors.h"
#include "runtime/event.h"
#include "tests/unit/netdb_test_setup.h"

namespace {

/* One exchange record with its fields in the given order. */
std::string exRecord(const char *network, uint32_t rtt_x1000, uint32_t hops_x1000, const char *order = "NRH")
{
    // Each letter of order adds one type byte and a value of four bytes, so "NRH" gives 3 x 5 = 15
    // bytes. Numbers go through htonl; the address does not, because inet_pton already delivers it
    // in network byte order.
    std::string r;
    for (const char *o = order; *o; o++) {
        uint32_t v = 0;
        char type = 0;
        if (*o == 'N') {
            struct in_addr a;
            inet_pton(AF_INET, network, &a);
            r.push_back(NETDB_EX_NETWORK);
            r.append((const char *)&a.s_addr, 4);
            continue;
        }
        if (*o == 'R') {
            type = NETDB_EX_RTT;
            v = htonl(rtt_x1000);
        } else {
            type = NETDB_EX_HOPS;
            v = htonl(hops_x1000);
        }
        r.push_back(type);
        r.append((const char *)&v, 4);
    }
    return r;
}

TEST_F(NetdbTest, HostsOfOneNetworkShareItsEntry)
{
    measure("10.1.2.3", {10});
    measure("10.1.2.200");
    EXPECT_EQ(10, netdbHostRtt("10.1.2.3"));
    // The second host never had a reply of its own. It reports 10 because the figure belongs to
    // the network, and the address in the next check, one network further on, has none.
    EXPECT_EQ(10, netdbHostRtt("10.1.2.200"));
    EXPECT_EQ(0, netdbHostRtt("10.1.3.3"));
    std::vector<std::string> lines = netdbLines();
    ASSERT_EQ(1u, lines.size());
    // one ping for the network: the second host's network was not yet due
    EXPECT_EQ("10.1.2.0            1/   1    10.0   0.0 10.1.2.200 10.1.2.3", lines[0]);
    std::string p = page(netdbDump);
    EXPECT_EQ(0u, p.find("Network DB Statistics:\nNetwork          recv/sent     RTT  Hops Hostnames\n")) << p;
}

TEST_F(NetdbTest, AveragesRollOverFiveReplies)
{
    measure("10.4.4.4");
    struct sockaddr_in from = netdbTestAddr("10.4.4.9"); /* any address of the network */
    // Up to the fifth reply this is the plain mean: (15 x 2 + 30) / 3 = 20. From then on the
    // weight stays at 5, so the sixth reply gives (30 x 4 + 60) / 5 = 36, where a plain mean would
    // be 35. The hops come to (6 x 4 + 12) / 5 = 7.2 and are reported as 7.
    struct {
        int rtt, hops;
        int avg_rtt, avg_hops;
    } steps[] = {
        {10, 2, 10, 2}, {20, 4, 15, 3}, {30, 6, 20, 4}, {40, 8, 25, 5}, {50, 10, 30, 6}, {60, 12, 36, 7},
    };
    for (const auto &s : steps) {
        netdbHandlePingReply(&from, s.hops, s.rtt);
        EXPECT_EQ(s.avg_rtt, netdbHostRtt("10.4.4.4")) << s.rtt;
        EXPECT_EQ(s.avg_hops, netdbHostHops("10.4.4.4")) << s.rtt;
    }
    int samples = -1, rtt = -1, hops = -1;
    netdbHostData("10.4.4.4", &samples, &rtt, &hops);
    // The number of samples is the full count of replies. Only the weight in the average stops at
    // five.
    EXPECT_EQ(6, samples);
    EXPECT_EQ(36, rtt);
    EXPECT_EQ(7, hops);
    // unknown hosts leave the outputs alone
    netdbHostData("10.9.9.9", &samples, &rtt, &hops);
    EXPECT_EQ(6, samples);

    // an rtt of 0 counts as 1; a reply for an unknown network changes nothing
    measure("10.5.5.5", {0});
    EXPECT_EQ(1, netdbHostRtt("10.5.5.5"));
    struct sockaddr_in stranger = netdbTestAddr("10.6.6.6");
    netdbHandlePingReply(&stranger, 1, 5);
    EXPECT_EQ(2u, netdbLines().size());
}

TEST_F(NetdbTest, PingsAreSentOncePerPeriod)
{
    // One end of a datagram socket pair stands in for the pinger link. The other end lets the test
    // read each ping as one whole message.
    int peer[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, peer));
    fd_open(peer[0], FD_SOCKET, "test pinger link");
    icmp_sock = peer[0];
    measure("10.7.7.7");
    measure("10.7.7.8");
    // The period is 300 seconds for each network, not for each host. The first host is pinged at
    // once and the second finds the network not yet due. At 299 seconds nothing is sent; one
    // second later the second host triggers the next ping, so its name is the second one.
    storeTestSetClock(currentSeconds + 299);
    measure("10.7.7.7");
    storeTestSetClock(currentSeconds + 1);
    measure("10.7.7.8");
    std::vector<std::string> sent;
    char buf[9000];
    ssize_t n;
    // MSG_DONTWAIT ends the loop as soon as the queue is empty. The host name is what follows the
    // fixed header of each message.
    while ((n = recv(peer[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        sent.emplace_back(buf + PINGER_ECHO_HDR_SZ, (size_t)n - PINGER_ECHO_HDR_SZ);
    EXPECT_EQ((std::vector<std::string>{"10.7.7.7", "10.7.7.8"}), sent);
    // The global is reset before the descriptor is closed, so that no later measurement writes to
    // a closed or reused number.
    icmp_sock = -1;
    fd_close(peer[0]);
    close(peer[0]);
    close(peer[1]);
}

TEST_F(NetdbTest, PurgeDropsTheNetworksUsedLongestAgo)
{
    // Four stored networks are not above the high mark, so the fifth is added without losing the
    // first. The sixth finds five, and the purge leaves only the recently used one, fewer than the
    // low mark; with the new network that makes two.
    Config.netdb_high = 4;
    Config.netdb_low = 2;
    time_t t0 = currentSeconds;
    const char *hosts[] = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.5.1"};
    for (int i = 0; i < 5; i++) {
        storeTestSetClock(t0 + i);
        measure(hosts[i], {5 + i});
    }
    // 10.0.1.0 was used again, so it is not among the oldest
    storeTestSetClock(t0 + 10);
    // Asking for the RTT is already a use: it moves the network's last-used time forward without
    // any new measurement.
    netdbHostRtt("10.0.1.1");
    storeTestSetClock(t0 + 11);
    measure("10.0.6.1", {50});
    std::vector<std::string> nets;
    for (const std::string &l : netdbLines())
        nets.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ((std::vector<std::string>{"10.0.1.0", "10.0.6.0"}), nets);
    EXPECT_EQ(0, netdbHostRtt("10.0.2.1"));
}

TEST_F(NetdbTest, NeighbourReportsAreSortedByRtt)
{
    measure("10.8.0.1", {7}, 3);
    static char names[3][16] = {"far.peer", "near.peer", "mid.peer"};
    peer peers[3];
    memset(peers, 0, sizeof(peers));
    int rtts[] = {90, 20, 40};
    request_t *r = makeRequest(METHOD_GET, "http://10.8.0.1/x");
    for (int i = 0; i < 3; i++) {
        peers[i].host = names[i];
        netdbUpdatePeer(r, &peers[i], rtts[i], i + 1);
    }
    // The reports were 90, 20 and 40. The new figure of 30 has to move far.peer from last place to
    // between near.peer and mid.peer, so a replacement must also sort again.
    netdbUpdatePeer(r, &peers[0], 30, 9); /* a new report replaces the old */
    request_t *unknown = makeRequest(METHOD_GET, "http://10.99.0.1/x");
    // Reports are kept only for networks already in the database. This one is unknown, so it adds
    // no line.
    netdbUpdatePeer(unknown, &peers[0], 5, 5);
    std::vector<std::string> lines = netdbLines();
    EXPECT_EQ((std::vector<std::string>{
                  "10.8.0.0            1/   1     7.0   3.0 10.8.0.1",
                  "    near.peer                 20.0   2.0",
                  "    far.peer                  30.0   9.0",
                  "    mid.peer                  40.0   3.0",
              }),
              lines);
    requestUnlink(r);
    requestUnlink(unknown);
}

TEST_F(NetdbTest, DeletingAnAddressForgetsItsNetwork)
{
    measure("10.3.0.1", {4});
    measure("10.3.1.1", {4});
    struct in_addr a;
    // No host was measured under this address. Only its network part is used to find the entry.
    inet_pton(AF_INET, "10.3.0.77", &a);
    netdbDeleteAddrNetwork(a);
    netdbDeleteAddrNetwork(a); /* unknown now: nothing */
    EXPECT_EQ(0, netdbHostRtt("10.3.0.1"));
    EXPECT_EQ(4, netdbHostRtt("10.3.1.1"));
    ASSERT_EQ(1u, netdbLines().size());
    // the host name is free to join another network afterwards
    measure("10.3.0.1", {6});
    EXPECT_EQ(6, netdbHostRtt("10.3.0.1"));
}

TEST_F(NetdbTest, ServedExchangeHoldsMeasuredNetworksUpTo60000Ms)
{
    measure("10.10.0.1", {60000}, 2);
    // The mean of the two replies is just above the limit and keeps the network out, while the
    // exact 60000 of the network before it is still sent.
    measure("10.10.1.1", {60000, 60001}); /* 60000.5 */
    measure("10.10.2.1");                 /* no reply: rtt 0 */
    measure("10.10.3.1", {12}, 7);
    StoreEntry *e = storeCreateEntry("http://x/brelk-internal-dynamic/netdb", "x", null_request_flags, METHOD_GET);
    netdbBinaryExchange(e);
    EXPECT_EQ(STORE_OK, e->store_status);
    std::string s = stored(e);
    size_t hdr = s.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, hdr);
    std::string head = s.substr(0, hdr);
    EXPECT_EQ(0u, head.find("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("Content-Type")) << head;
    EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
    EXPECT_NE(std::string::npos, head.find("Expires:")) << head;
    std::string body = s.substr(hdr + 4);
    ASSERT_EQ(2u * NETDB_EX_RECORD_SZ, body.size());
    // Figures travel multiplied by 1000: 60000 ms becomes 60000000 and 2 hops become 2000.
    std::string a = exRecord("10.10.0.0", 60000000, 2000);
    std::string b = exRecord("10.10.3.0", 12000, 7000);
    // The order in which the networks are walked is not part of the format, so both orders are
    // accepted.
    EXPECT_TRUE(body == a + b || body == b + a);
    storeUnlockObject(e);
}

TEST_F(NetdbTest, InternalNetdbPathServesTheExchange)
{
    measure("10.11.0.1", {3}, 1);
    request_t *r = makeRequest(METHOD_GET, "http://x/brelk-internal-dynamic/netdb");
    StoreEntry *e = makeEntry(r);
    // Here the request goes in by its URL path, which shows that the internal page dispatcher
    // leads to the same exchange.
    internalStart(r, e);
    std::string s = stored(e);
    EXPECT_EQ(200, status(e));
    EXPECT_EQ(exRecord("10.11.0.0", 3000, 1000), s.substr(s.find("\r\n\r\n") + 4));
    storeUnlockObject(e);
    requestUnlink(r);
}

TEST_F(NetdbTest, ReloadSkipsMalformedLines)
{
    // The end of this overlong line looks like a complete record of its own. If the reader took
    // the line in pieces, that tail would be loaded as a network; neither half may appear.
    std::string longline = "10.20.9.0 1 1 1.0 1.0 0 0 " + std::string(5000, 'h') + " 10.20.8.0 1 1 1.0 1.0 0 0\n";
    // The columns are network, pings sent, replies received, hops, RTT, time of the next ping,
    // time of last use and then the host names.
    writeFile(statePath(),
              "10.20.1.0 9 4    2.00000   15.50000 1000000300 999999000 a.example b.example\n"
              "\n"
              "not-an-address 1 1 1.0 1.0 0 0 c.example\n"
              "10.20.2.0 5 0 1.0 1.0 0 0 zero.example\n"          /* nothing received */
              "10.20.1.0 3 3 1.0 99.0 0 0 dup.example\n"          /* network known */
              "10.20.3.0 3 3 1.0\n"                                /* fields missing */
              "10.20.4.0 3 3 1.0 -4.0 0 0\n"                       /* negative rtt */
              "10.20.5.0 3 3 300.0 4.0 0 0\n"                      /* hops out of range */
              "10.20.6.0 3 3 nan 4.0 0 0\n"
              "10.20.7.0 3 x 1.0 4.0 0 0\n" +
                  longline +
                  "10.20.10.7 2 2 3.0 8.0 0 0 a.example c.example\n"); /* a.example is taken */
    LogCapture log(1);
    // Freeing the database and starting it again makes the state file the only source of what is
    // checked below.
    netdbFreeMemory();
    netdbInit();
    EXPECT_TRUE(log.contains("NETDB state reloaded; 2 entries, ")) << log.text();
    // Reloaded networks start with counts of 1 and 1 whatever the file said, here 9 and 4. The
    // last address is cut to its network, and it gets only c.example, because a host name belongs
    // to one network. The lines come out by rising RTT.
    EXPECT_EQ((std::vector<std::string>{
                  "10.20.10.0          1/   1     8.0   3.0 c.example",
                  "10.20.1.0           1/   1    15.5   2.0 b.example a.example",
              }),
              netdbLines());
}

TEST_F(NetdbTest, SaveEventWritesTheStateFileThatReloadReadsBack)
{
    // A fixed clock makes the times in the file predictable: the last use is this second and the
    // next ping is 300 seconds on.
    storeTestSetClock(1700000000);
    measure("10.30.0.1", {10, 13}, 3);
    // One ping with two replies is saved as "1 2", with the unrounded mean (10 + 13) / 2 = 11.5.
    measure("10.30.0.2");
    measure("10.30.1.1"); /* never answered: not saved */
    measure("10.30.2.1", {1});
    netdbHostRtt("10.30.2.1");
    LogCapture log(1);
    netdbSaveState(nullptr);
    // The file is written in the background while the event loop runs, so the log line is what
    // tells that the save has finished.
    ASSERT_TRUE(runUntil([&] { return log.contains("NETDB state saved; 2 entries"); })) << log.text();
    storeTestSetClock(1700000000);
    EXPECT_TRUE(eventQueued(netdbSaveState, nullptr));
    // The data is first written under the .new name and then takes the place of the state file, so
    // nothing remains under the temporary name.
    EXPECT_EQ("", readFile(statePath() + ".new"));
    std::string saved = readFile(statePath());
    EXPECT_TRUE(saved.find("10.30.0.0 1 2    3.00000   11.50000 1700000300 1700000000 10.30.0.2 10.30.0.1\n") !=
                std::string::npos)
        << saved;
    EXPECT_TRUE(saved.find("10.30.2.0 1 1    0.00000    1.00000 1700000300 1700000000 10.30.2.1\n") !=
                std::string::npos)
        << saved;
    EXPECT_EQ(2, (int)std::count(saved.begin(), saved.end(), '\n'));

    netdbFreeMemory();
    netdbInit();
    EXPECT_EQ(12, netdbHostRtt("10.30.0.2")); /* 11.5 rounds up */
    EXPECT_EQ(3, netdbHostHops("10.30.0.1"));
    std::vector<std::string> lines = netdbLines();
    EXPECT_EQ((std::vector<std::string>{
                  "10.30.2.0           1/   1     1.0   0.0 10.30.2.1",
                  "10.30.0.0           1/   1    11.5   3.0 10.30.0.1 10.30.0.2",
              }),
              lines);
    // the times came back: the network is not due for a ping yet
    int peer[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, peer));
    fd_open(peer[0], FD_SOCKET, "test pinger link");
    icmp_sock = peer[0];
    measure("10.30.0.1");
    char buf[64];
    // An empty queue gives -1: the next ping time from the file was kept, so measuring the host
    // again right after a restart sends nothing.
    EXPECT_EQ(-1, recv(peer[1], buf, sizeof(buf), MSG_DONTWAIT));
    icmp_sock = -1;
    fd_close(peer[0]);
    close(peer[0]);
    close(peer[1]);
}

TEST_F(NetdbTest, SaveThatCannotOpenItsFileStopsTheSaves)
{
    measure("10.31.0.1", {1});
    swap_dir.path = (char *)"/nonexistent/netdb-test";
    // Start-up may have queued a save already. It is removed first, so the check at the end sees
    // only what this call leaves behind.
    if (eventQueued(netdbSaveState, nullptr))
        eventDelete(netdbSaveState, nullptr);
    LogCapture log(1);
    netdbSaveState(nullptr);
    EXPECT_TRUE(log.contains("netdbSaveState: /nonexistent/netdb-test/netdb_state.new: ")) << log.text();
    EXPECT_FALSE(eventQueued(netdbSaveState, nullptr));
    // The usable directory is put back, so whatever runs after this test finds its paths again.
    swap_dir.path = cache_dir.data();
}

/* A neighbour on the scripted origin, registered as callback data. */
struct TestPeer {
    peer *p;
    explicit TestPeer(unsigned short port)
    {
        static char host[] = "127.0.0.1";
        p = (peer *)xcalloc(1, sizeof(peer));
        // Registering the structure lets a test free it during a fetch and have the fetch notice
        // that its neighbour is no longer valid.
        cbdataAdd(p, cbdataXfree, 0);
        p->host = host;
        p->http_port = port;
    }
    ~TestPeer()
    {
        // The pointer is null when fetch has already freed the neighbour, which prevents a second
        // free.
        if (p)
            cbdataFree(p);
    }
};

// The fixture runs a complete fetch against a scripted HTTP origin. It then reads the outcome from
// the dump page, keeping just the reports filed under the test neighbour.
class NetdbExchangeTest : public NetdbTest {
  protected:
    /* Fetches the exchange body from a neighbour answering status; true
     * when the fetch ended (its buffer went back to the pool). */
    bool fetch(const std::string &body, const char *status = "200 OK", bool drop_peer = false)
    {
        TestOrigin origin;
        origin.script = [&](int, const std::string &) {
            return TestOrigin::Reply{std::string("HTTP/1.0 ") + status + "\r\n\r\n" + body, true};
        };
        TestPeer tp(origin.port);
        // The number is taken before the start, so the fetch's own buffer counts as extra until it
        // is returned.
        int buffers = memInUse(MEM_4K_BUFFER);
        netdbExchangeStart(tp.p);
        // The neighbour is dropped before the event loop has run once, so the whole reply arrives
        // with the neighbour already invalid.
        if (drop_peer) {
            cbdataFree(tp.p);
            tp.p = nullptr;
        }
        bool ended = runUntil([&] { return memInUse(MEM_4K_BUFFER) == buffers; }, &origin);
        requests = origin.requests;
        return ended;
    }
    std::vector<std::string> requests;

    /* The networks with a report from the test neighbour, as "network rtt hops". */
    static std::vector<std::string> reports()
    {
        std::vector<std::string> out;
        std::string network;
        for (const std::string &l : netdbLines()) {
            // A line without the four-space indent names a network. It is remembered because the
            // report lines below it do not repeat it.
            if (l.compare(0, 4, "    ") != 0) {
                network = l.substr(0, l.find(' '));
                continue;
            }
            char name[64];
            double rtt, hops;
            if (sscanf(l.c_str(), "%63s %lf %lf", name, &rtt, &hops) == 3 && strcmp(name, "127.0.0.1") == 0) {
                char buf[128];
                snprintf(buf, sizeof(buf), "%s %.1f %.1f", network.c_str(), rtt, hops);
                out.push_back(buf);
            }
        }
        // The page is not in text order, so the result is sorted to compare with the fixed lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(NetdbExchangeTest, RecordsBecomeTheNeighboursReports)
{
    // Received figures are divided by 1000, so 12500 is 12.5 ms. An RTT of 0 or above 60000 ms,
    // 256 hops or an all-zero network drops the record, while 60000 ms and 255 hops are still
    // accepted. Four stray bytes at the end are ignored. An unknown type byte costs its whole
    // record of 15 bytes, so the next record is read from its proper start.
    struct {
        const char *name;
        std::string body;
        const char *status;
        std::vector<std::string> expected;
    } cases[] = {
        {"two records", exRecord("10.40.1.0", 12500, 3000) + exRecord("10.40.2.0", 7000, 1000), "200 OK",
         {"10.40.1.0 12.5 3.0", "10.40.2.0 7.0 1.0"}},
        {"fields in any order", exRecord("10.40.3.0", 9000, 2000, "HNR") + exRecord("10.40.4.0", 4000, 0, "RHN"),
         "200 OK", {"10.40.3.0 9.0 2.0", "10.40.4.0 4.0 0.0"}},
        {"a length that is no multiple of 15",
         exRecord("10.40.5.0", 1000, 1000) + exRecord("10.40.6.0", 2000, 1000) + std::string("\x01\x0a\x28\x07", 4),
         "200 OK", {"10.40.5.0 1.0 1.0", "10.40.6.0 2.0 1.0"}},
        {"an unknown type byte skips its record",
         exRecord("10.40.7.0", 1000, 1000) + std::string(1, '\x09') + exRecord("10.40.8.0", 1000, 1000).substr(1) +
             exRecord("10.40.9.0", 3000, 1000),
         "200 OK", {"10.40.7.0 1.0 1.0", "10.40.9.0 3.0 1.0"}},
        {"figures out of range are not believed",
         exRecord("10.41.1.0", 0, 1000) + exRecord("10.41.2.0", 60000001, 1000) +
             exRecord("10.41.3.0", 1000, 256000) + exRecord("0.0.0.0", 1000, 1000) + exRecord("10.41.4.0", 60000000, 255000),
         "200 OK", {"10.41.4.0 60000.0 255.0"}},
        {"a failing neighbour changes nothing", exRecord("10.42.1.0", 1000, 1000), "404 Not Found", {}},
    };
    for (const auto &c : cases) {
        netdbFreeMemory();
        netdbInit();
        ASSERT_TRUE(fetch(c.body, c.status)) << c.name;
        // No network was measured beforehand, so the exchange adds the networks itself. A single
        // report through netdbUpdatePeer does not do that.
        EXPECT_EQ(c.expected, reports()) << c.name;
    }
    // fetch overwrites this list each time, so it holds the request of the last case.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(0u, requests[0].find("GET /brelk-internal-dynamic/netdb HTTP/1.0\r\n")) << requests[0];
}

TEST_F(NetdbExchangeTest, LargeExchangeIsReadWhole)
{
    std::string body;
    // The 700 records make 10500 bytes, more than one 4K buffer holds. As 4096 is not a multiple
    // of 15, a record can be split between two reads and has to be joined again.
    for (int i = 0; i < 700; i++) {
        char net[32];
        // The two middle numbers keep all networks distinct: i = 699 gives 52 and 199.
        snprintf(net, sizeof(net), "10.%d.%d.0", 50 + i / 250, i % 250);
        body += exRecord(net, 1000 + (uint32_t)i, 2000);
    }
    ASSERT_TRUE(fetch(body));
    EXPECT_EQ(700u, reports().size());
}

TEST_F(NetdbExchangeTest, NeighbourThatBecomesInvalidEndsTheFetch)
{
    // Two things are needed here: the fetch has to end and return its buffer, and a valid record
    // from a neighbour that is gone must not be stored.
    ASSERT_TRUE(fetch(exRecord("10.43.1.0", 1000, 1000), "200 OK", true));
    EXPECT_TRUE(reports().empty());
}

} // namespace
