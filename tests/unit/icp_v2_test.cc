// The ICP server over real UDP sockets on loopback: what each query is
// answered, which datagrams are dropped, the read burst, the key ring and
// request numbers, private keys, the cut-off of denied neighbours, the
// retry queue, and source RTT answers from the measurements.
#include "peering/icp_v2.h"

#include <gtest/gtest.h>

#include <climits>

#include "lib/rfc1123.h"
#include "peering/net_db.h"
#include "tests/unit/netdb_test_setup.h"
#include "tests/unit/peering_test_setup.h"

namespace {

// The fixture runs the real ICP server on a loopback socket and plays its neighbour from a second
// one. A test usually builds a datagram, passes it to ask(), which sends it and runs the event
// loop until an answer arrives, and then compares the decoded fields. Other tests skip the loop
// and call the read handler, the key ring, the send queue or the message builder directly. Much of
// the server's state is global, such as the access list, the private-key switch and the hit-only
// settings, so several tests put it back by hand.
class Icp : public PeeringTest {
  protected:
    uint16_t icp_port = 0;
    FakeIcpPeer client;

    void SetUp() override
    {
        PeeringTest::SetUp();
        icp_port = openIcp();
    }

    /* Sends datagram to the ICP socket and returns what comes back. */
    std::vector<TestIcpMessage> ask(const std::string &datagram, int msec = 300)
    {
        client.sendTo(icp_port, datagram);
        std::vector<TestIcpMessage> got;
        // The loop stops at the first batch of answers, or gives up after msec. An empty result
        // therefore means only that nothing came in that time, which is how the tests recognise a
        // dropped datagram.
        runUntil([&] {
            for (auto &m : client.receive())
                got.push_back(m);
            return !got.empty();
        }, nullptr, msec);
        return got;
    }

    void allowAll()
    {
        aclTestAccess("icp_access allow all", &Config.icp_access);
    }

    /* A public entry for url that is fresh for an hour. Nothing is
     * appended: the tests have no cache directory to swap out to. */
    StoreEntry *cached(const char *url)
    {
        request_flags f = null_request_flags;
        f.cachable = 1;
        StoreEntry *e = storeCreateEntry(url, url, f, METHOD_GET);
        // The public key is what lets a query find the entry by its URL; without it the query
        // would be answered as a miss.
        storeSetPublicKey(e);
        // The three times make the entry fresh: received now, last changed a day ago and expiring
        // in 3600 seconds. The caller gets it locked and must unlock it.
        e->timestamp = currentSeconds;
        e->lastmod = currentSeconds - 86400;
        e->expires = currentSeconds + 3600;
        return e;
    }
};

TEST_F(Icp, QueriesAreAnsweredByTheRules)
{
    const char *url = "http://origin.example/page";
    StoreEntry *hit = cached("http://origin.example/held");
    const struct {
        const char *name;
        std::string query;
        bool allow;
        int opcode;
        std::string url;
    } cases[] = {
        {"a miss", testIcpMessage(ICP_QUERY, url, 11), true, ICP_MISS, url},
        {"a hit", testIcpMessage(ICP_QUERY, "http://origin.example/held", 12), true, ICP_HIT,
         "http://origin.example/held"},
        {"version 3 is answered the same", testIcpMessage(ICP_QUERY, url, 13, 3), true, ICP_MISS, url},
        {"denied", testIcpMessage(ICP_QUERY, url, 14), false, ICP_DENIED, url},
        {"white space in the URL", testIcpMessage(ICP_QUERY, "http://a b/c", 15), true, ICP_ERR,
         "http://a%20b/c"},
        {"not a URL", testIcpMessage(ICP_QUERY, "no-url-here", 16), true, ICP_ERR, "no-url-here"},
        {"URL without its NUL", testIcpMessage(ICP_QUERY, url, 17, 2, 0, -1, false), true, ICP_ERR, ""},
        {"too short for a URL", testIcpMessage(ICP_QUERY, "", 18, 2, 0, 22, false).substr(0, 22), true,
         ICP_ERR, ""},
        {"bytes after the message are not part of it",
         testIcpMessage(ICP_QUERY, url, 19, 2, 0, 20 + 4 + (int)strlen(url) + 1) + "garbage", true, ICP_MISS,
         url},
    };
    for (const auto &c : cases) {
        // The previous row's list is freed first, so that each query is judged by its own rule
        // alone.
        aclDestroyAccessList(&Config.icp_access);
        if (c.allow)
            allowAll();
        else
            aclTestAccess("icp_access deny all", &Config.icp_access);
        auto got = ask(c.query);
        ASSERT_EQ(1u, got.size()) << c.name;
        const TestIcpMessage &m = got[0];
        EXPECT_EQ(c.opcode, m.opcode) << c.name;
        EXPECT_EQ(ICP_VERSION_2, m.version) << c.name;
        // The expected number is decoded from the query itself, so even the error replies to
        // damaged queries must echo it.
        EXPECT_EQ(testIcpDecode(c.query.data(), (int)c.query.size()).reqnum, m.reqnum) << c.name;
        EXPECT_EQ(c.url, m.url) << c.name;
        EXPECT_EQ(ICP_HEADER_SZ + (int)c.url.size() + 1, m.length) << c.name;
        EXPECT_EQ(m.length, m.size) << c.name;
        EXPECT_EQ(0u, m.flags) << c.name;
        EXPECT_EQ(0u, m.pad) << c.name;
    }
    storeUnlockObject(hit);
}

TEST_F(Icp, MalformedDatagramsAreDroppedAndTheServerGoesOn)
{
    allowAll();
    const char *url = "http://origin.example/x";
    const struct {
        const char *name;
        std::string datagram;
    } drops[] = {
        {"shorter than a header", std::string("\x01\x02\x00\x0a\x00\x00\x00", 7)},
        {"unknown version", testIcpMessage(ICP_QUERY, url, 1, 9)},
        {"length beyond the datagram", testIcpMessage(ICP_QUERY, url, 1, 2, 0, 600)},
        {"length shorter than a header", testIcpMessage(ICP_QUERY, url, 1, 2, 0, 12)},
        {"unknown opcode", testIcpMessage(ICP_SEND, url)},
        {"ICP_ERR", testIcpMessage(ICP_ERR, url)},
        {"ICP_INVALID", testIcpMessage(ICP_INVALID, url)},
        {"a reply from a sender that is no neighbour", testIcpMessage(ICP_HIT, url)},
    };
    for (const auto &d : drops)
        EXPECT_TRUE(ask(d.datagram, 150).empty()) << d.name;
    // A valid query after the bad ones shows that the socket is still being read. Its number, 99,
    // is used by none of the rows above, so a late answer to one of them could not pass for this
    // one.
    auto got = ask(testIcpMessage(ICP_QUERY, url, 99));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ICP_MISS, got[0].opcode);
    EXPECT_EQ(99u, got[0].reqnum);
    std::string log = logText();
    // The text searched for ends at the colon because the client's port is not fixed.
    EXPECT_NE(std::string::npos, log.find("WARNING: Unused ICP version 9 received from 127.0.0.1:"));
    EXPECT_NE(std::string::npos, log.find("icpHandleIcpV2: UNKNOWN OPCODE: 5 from 127.0.0.1"));
    /* The stranger's reply is only counted. */
    ASSERT_NE(nullptr, nonPeerList);
    EXPECT_EQ(client.port, nonPeerList->icp.port);
    EXPECT_EQ(1, nonPeerList->icp.counts[ICP_HIT]);
}

TEST_F(Icp, ATooSmallDatagramEndsTheReadBurst)
{
    allowAll();
    /* Read straight from the handler: the select loop must not see the
     * socket in between. */
    commSetSelect(theInIcpConnection, COMM_SELECT_READ, nullptr, nullptr, 0);
    client.sendTo(icp_port, testIcpMessage(ICP_QUERY, "http://a.example/1", 1));
    // This is one byte short of the 20-byte header.
    client.sendTo(icp_port, std::string(19, '\x01'));
    client.sendTo(icp_port, testIcpMessage(ICP_QUERY, "http://a.example/2", 2));
    // The wait lets all three datagrams queue up on the socket, so that only the handler decides
    // how far the burst goes.
    usleep(50000);
    int counter = 0;
    icpHandleUdp(theInIcpConnection, &counter);
    // The short datagram is counted too, but it ends the burst: the first query and the short one
    // make 2, and the third datagram stays in the socket until the handler is called again.
    EXPECT_EQ(2, counter);
    usleep(50000);
    auto first = client.receive();
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(1u, first[0].reqnum);
    icpHandleUdp(theInIcpConnection, &counter);
    EXPECT_EQ(3, counter);
    usleep(50000);
    auto second = client.receive();
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ(2u, second[0].reqnum);
    EXPECT_NE(std::string::npos, logText().find("icpHandleUdp: Ignoring too-small UDP packet"));
}

TEST_F(Icp, SourceRttIsOnlyAnsweredWhenMeasured)
{
    allowAll();
    /* Nothing is measured yet: version 2 and version 3 both get flags 0
     * and pad 0. */
    for (int version : {2, 3}) {
        auto got = ask(testIcpMessage(ICP_QUERY, "http://far.example/", 5, version, ICP_FLAG_SRC_RTT));
        ASSERT_EQ(1u, got.size()) << version;
        EXPECT_EQ(ICP_MISS, got[0].opcode) << version;
        EXPECT_EQ(0u, got[0].flags) << version;
        EXPECT_EQ(0u, got[0].pad) << version;
    }
}

TEST_F(Icp, SourceRttComesFromTheMeasurements)
{
    allowAll();
    // The database starts out empty, so the single measurement, an RTT of 37 at 5 hops, is all it
    // can answer from.
    netdbTestRestart();
    netdbTestMeasure("10.90.0.1", {37}, 5);
    // The RTT is given only to a version 2 query that asks for it by flag. The hops go into the
    // upper 16 bits of pad and the RTT into the lower: (5 << 16) + 37 = 327717.
    struct {
        int version;
        uint32_t query_flags;
        uint32_t flags, pad;
    } cases[] = {
        {2, ICP_FLAG_SRC_RTT, ICP_FLAG_SRC_RTT, (5u << 16) | 37u},
        {3, ICP_FLAG_SRC_RTT, 0, 0},
        {2, 0, 0, 0},
    };
    uint32_t reqnum = 20;
    for (const auto &c : cases) {
        // The URL's host is the measured address itself, so no name lookup stands between the
        // query and the measurement.
        auto got = ask(testIcpMessage(ICP_QUERY, "http://10.90.0.1/page", reqnum++, c.version, c.query_flags));
        ASSERT_EQ(1u, got.size()) << c.version;
        EXPECT_EQ(ICP_MISS, got[0].opcode);
        EXPECT_EQ(c.flags, got[0].flags) << c.version << " " << c.query_flags;
        EXPECT_EQ(c.pad, got[0].pad) << c.version << " " << c.query_flags;
    }
    // with test_reachability an unmeasured host's network is pinged
    Config.onoff.test_reachability = 1;
    // The -1 values show whether the lookup wrote anything: an unknown host leaves them alone,
    // while a known host without a reply sets samples to 0.
    int samples = -1, rtt = -1, hops = -1;
    netdbHostData("10.91.0.1", &samples, &rtt, &hops);
    EXPECT_EQ(-1, samples);
    // The answer itself is not examined. The call matters because it runs the loop until the query
    // has been handled, which enters the host into the database.
    ask(testIcpMessage(ICP_QUERY, "http://10.91.0.1/page", reqnum++, 2, 0));
    netdbHostData("10.91.0.1", &samples, &rtt, &hops);
    EXPECT_EQ(0, samples) << "the host is known and waits for its reply";
    netdbFreeMemory();
}

TEST_F(Icp, MissNoFetchInHitOnlyModeAndWhileRebuildingWithY)
{
    allowAll();
    const struct {
        const char *name;
        time_t hit_only_until;
        int rebuilding;
        int reload_hit_only;
        int opcode;
    } cases[] = {
        {"normal", 0, 0, 0, ICP_MISS},
        {"hit-only mode", currentSeconds + 300, 0, 0, ICP_MISS_NOFETCH},
        {"hit-only mode over", currentSeconds - 1, 0, 0, ICP_MISS},
        {"rebuilding without -Y", 0, 1, 0, ICP_MISS},
        {"rebuilding with -Y", 0, 1, 1, ICP_MISS_NOFETCH},
    };
    // All three globals are set in every row, so no row depends on what the one before it left
    // behind. The mode ends by time alone: one second in the past already gives a plain miss.
    for (const auto &c : cases) {
        hitOnlyModeUntil = c.hit_only_until;
        store_rebuilding = c.rebuilding;
        reloadHitOnly = c.reload_hit_only;
        auto got = ask(testIcpMessage(ICP_QUERY, "http://origin.example/m", 3));
        ASSERT_EQ(1u, got.size()) << c.name;
        EXPECT_EQ(c.opcode, got[0].opcode) << c.name;
    }
    // These settings outlive the fixture's objects and would turn misses in later tests into
    // ICP_MISS_NOFETCH.
    hitOnlyModeUntil = 0;
    store_rebuilding = 0;
    reloadHitOnly = 0;
}

TEST_F(Icp, ANeighbourDeniedNearlyAlwaysIsCutOff)
{
    aclTestAccess("icp_access deny all", &Config.icp_access);
    /* A sender of its own, new to the client database: 143 denials are
     * answered, the check for the 144th query starts the cut-off. */
    FakeIcpPeer neighbour("127.0.0.77");
    int answered = 0;
    // The limit of 150 lies above the expected cut-off, so the loop should end through silence and
    // not by running out of queries.
    for (int i = 0; i < 150; i++) {
        neighbour.sendTo(icp_port, testIcpMessage(ICP_QUERY, "http://origin.example/d", (uint32_t)i));
        std::vector<TestIcpMessage> got;
        runUntil([&] {
            got = neighbour.receive();
            return !got.empty();
        }, nullptr, 150);
        if (got.empty())
            break;
        EXPECT_EQ(ICP_DENIED, got[0].opcode);
        answered++;
    }
    EXPECT_EQ(143, answered);
    ClientInfo *c = clientdbLookup(aclTestAddr("127.0.0.77"));
    ASSERT_NE(nullptr, c);
    EXPECT_NE(0, c->cutoff.time);
    // The history is one ahead of the answers because the 144th query was counted as denied but
    // got no reply.
    EXPECT_EQ(144, c->Icp.result_hist[LOG_UDP_DENIED]);
    EXPECT_NE(std::string::npos, logText().find("WARNING: Probable misconfigured neighbor at 127.0.0.77"));
    /* The cut-off lasts: no answer, and each query still counts. */
    neighbour.sendTo(icp_port, testIcpMessage(ICP_QUERY, "http://origin.example/d", 500));
    // The condition is never true, so the loop runs for the full 150 ms; silence can only be shown
    // by waiting.
    runUntil([] { return false; }, nullptr, 150);
    EXPECT_TRUE(neighbour.receive().empty());
    EXPECT_EQ(145, c->Icp.result_hist[LOG_UDP_DENIED]);
}

TEST_F(Icp, RequestNumbersWrapAndShareRingSlots)
{
    const StoreKey *k1 = storeKeyPublic("http://one.example/", METHOD_GET);
    StoreKey one[MD5_DIGEST_CHARS];
    // The keys are copied into local arrays at once, so that later calls of storeKeyPublic cannot
    // affect the comparisons.
    storeKeyCopy(one, k1);
    StoreKey two[MD5_DIGEST_CHARS];
    storeKeyCopy(two, storeKeyPublic("http://two.example/", METHOD_GET));

    // The number is raised before use. The first call thus returns INT_MAX, and the second must
    // not overflow: it goes on at 1 and passes over 0, which stands for "no private key" in a
    // reply.
    icpRequestNumber = INT_MAX - 1;
    EXPECT_EQ(INT_MAX, icpSetCacheKey(one));
    EXPECT_EQ(1, icpSetCacheKey(one));
    EXPECT_EQ(0, memcmp(one, icpGetCacheKey("http://ignored/", 1), MD5_DIGEST_CHARS));
    /* 8192 numbers later the slot holds the newer key: a late reply to the
     * older query is matched to the newer one. */
    icpRequestNumber = 1 + ICP_KEY_RING_SZ - 1;
    // The counter stands at 8192, so this call returns 8193, and 8193 modulo 8192 is slot 1 again.
    // The key stored there for number 1 is overwritten.
    EXPECT_EQ(1 + ICP_KEY_RING_SZ, icpSetCacheKey(two));
    EXPECT_EQ(0, memcmp(two, icpGetCacheKey("http://ignored/", 1), MD5_DIGEST_CHARS));
    /* Request number 0, or private keys off: the public key of the URL. */
    const char *u = "http://three.example/";
    StoreKey pub[MD5_DIGEST_CHARS];
    storeKeyCopy(pub, storeKeyPublic(u, METHOD_GET));
    EXPECT_EQ(0, memcmp(pub, icpGetCacheKey(u, 0), MD5_DIGEST_CHARS));
    // Slot 1 still holds a key at this point, so the public key returned next shows that the ring
    // is not consulted while the switch is off.
    use_private_keys = 0;
    EXPECT_EQ(0, memcmp(pub, icpGetCacheKey(u, 1), MD5_DIGEST_CHARS));
    use_private_keys = 1;
    icpRequestNumber = 0;
}

TEST_F(Icp, OnlyANeighbourWithRequestNumberZeroSwitchesPrivateKeysOff)
{
    const char *url = "http://origin.example/k";
    /* A stranger's reply changes nothing. */
    client.sendTo(icp_port, testIcpMessage(ICP_MISS, url, 0));
    // There is no event to wait for, as the point is that nothing changes; the loop just gets 100
    // ms to handle the datagram.
    runUntil([] { return false; }, nullptr, 100);
    EXPECT_EQ(1, use_private_keys);
    /* A configured neighbour's does, for good. */
    addPeer(PEER_SIBLING, 3128, client.port);
    // The datagram is the same as before. The difference is that its sender's address and port now
    // belong to a configured neighbour.
    client.sendTo(icp_port, testIcpMessage(ICP_MISS, url, 0));
    runUntil([] { return use_private_keys == 0; }, nullptr, 1000);
    EXPECT_EQ(0, use_private_keys);
    EXPECT_NE(std::string::npos, logText().find("icpHandleIcpV2: Neighbor 127.0.0.1 returned reqnum = 0"));
    EXPECT_NE(std::string::npos, logText().find("icpHandleIcpV2: Disabling use of private keys"));
    // The switch is global and has to be on again for the tests that use private keys.
    use_private_keys = 1;
}

TEST_F(Icp, AFailedSendIsQueuedOnceThenDropped)
{
    /* Broadcast without SO_BROADCAST: every send fails. */
    struct sockaddr_in to = loopbackPort(9);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    int queued = statCounter.icp.replies_queued;
    int dropped = statCounter.icp.replies_dropped;
    // The message is handed over with the call. After the failed send it waits on the queue, so
    // the test does not free it, unlike the messages it builds without sending.
    EXPECT_LT(icpUdpSend(theOutIcpConnection, &to, icpCreateMessage(ICP_MISS, 0, "http://q/", 1, 0),
                         LOG_UDP_MISS, 0), 0);
    EXPECT_EQ(1, icpQueueLength());
    EXPECT_EQ(queued + 1, statCounter.icp.replies_queued);
    // The retry fails as well, and a second failure drops the message instead of queueing it
    // again, so the queue cannot fill up with messages that will never go out.
    icpUdpSendQueue(theOutIcpConnection, nullptr);
    EXPECT_EQ(0, icpQueueLength());
    EXPECT_EQ(dropped + 1, statCounter.icp.replies_dropped);
}

TEST_F(Icp, MessagesAreBuiltAndCounted)
{
    // The address has to be set before the message is built, because icpCreateMessage copies it
    // into shostid, checked below.
    theOutIcpAddr = addr_loopback;
    icp_common_t *q = icpCreateMessage(ICP_QUERY, ICP_FLAG_SRC_RTT, "http://x/", 77, 0);
    // The length is stored in network byte order and must be converted before it can serve as a
    // size.
    TestIcpMessage m = testIcpDecode((const char *)q, ntohs(q->length));
    EXPECT_EQ(ICP_QUERY, m.opcode);
    EXPECT_EQ(2, m.version);
    EXPECT_EQ(20 + 4 + 9 + 1, m.length);
    EXPECT_EQ(77u, m.reqnum);
    EXPECT_EQ(ICP_FLAG_SRC_RTT, m.flags);
    EXPECT_EQ("http://x/", m.url);
    EXPECT_EQ(addr_loopback.s_addr, q->shostid);
    int sent = statCounter.icp.queries_sent;
    int replies = statCounter.icp.replies_sent;
    int hits = statCounter.icp.hits_sent;
    icpCount(q, ICP_COUNT_SENT, m.length, 0);
    icp_common_t *h = icpCreateMessage(ICP_HIT, 0, "http://x/", 77, 0);
    icpCount(h, ICP_COUNT_SENT, ntohs(h->length), 5);
    // At 19 bytes this is one less than a header, so the hit is passed to icpCount twice but
    // raises the reply and hit counters by one only.
    icpCount(h, ICP_COUNT_SENT, 19, 0); /* too short to count */
    EXPECT_EQ(sent + 1, statCounter.icp.queries_sent);
    EXPECT_EQ(replies + 1, statCounter.icp.replies_sent);
    EXPECT_EQ(hits + 1, statCounter.icp.hits_sent);
    // Neither message was passed to icpUdpSend, so both still belong to the test.
    xfree(q);
    xfree(h);
}

} // namespace
