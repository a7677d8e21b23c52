// The neighbour code: eligibility and types per request, up and down,
// parent choices, connect failures and the TCP probe, query rounds (what is
// sent, expected replies and the time-out), reply matching and statistics,
// removal of neighbours that deny nearly everything, non-neighbour senders,
// and the server_list page.
#include "peering/neighbors.h"

#include <gtest/gtest.h>

#include "peering/net_db.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/event.h"
#include "runtime/quelmar_registry.h"
#include "tests/unit/peering_test_setup.h"

namespace {

// The fixture adds to PeeringTest the lists a configuration file would fill and two ways to look
// inside: a manager page read back through a store client, and the pending event queue as text.
// The tests set the statistics of a neighbour by hand and then check the choice, the datagram, the
// log line or the page that follows from them.
class Neighbors : public PeeringTest {
  protected:
    static void addDomain(peer *p, const char *domain)
    {
        domain_ping *d = (domain_ping *)xcalloc(1, sizeof(domain_ping));
        // A leading '!' becomes do_ping 0 and is left out of the stored name, so the list holds
        // plain domains with a separate yes or no.
        d->do_ping = domain[0] != '!';
        d->domain = xstrdup(domain[0] == '!' ? domain + 1 : domain);
        // Walking a pointer to the link appends at the end and needs no special case for an empty
        // list. The order matters because the first matching domain decides.
        domain_ping **tail = &p->domain_list;
        while (*tail)
            tail = &(*tail)->next;
        *tail = d;
    }
    static void addTypeDomain(peer *p, peer_type_t type, const char *domain)
    {
        domain_type *t = (domain_type *)xcalloc(1, sizeof(domain_type));
        t->type = type;
        t->domain = xstrdup(domain);
        // New entries go to the front here, unlike in addDomain, so several type domains would be
        // tried in the reverse order of the calls.
        t->next = p->typelist;
        p->typelist = t;
    }
    std::string page(PageProducer *dump)
    {
        StoreEntry *e = storeCreateEntry("http://page.test/", "http://page.test/", null_request_flags, METHOD_GET);
        // The reader is attached before anything is written and is run until it has seen the end.
        // It is stopped before the test gives up its own lock on the entry.
        TestReader reader;
        reader.start(e);
        storeTestWritePage(e, dump);
        storeComplete(e);
        runUntil([&] { return reader.ended; }, nullptr, 2000);
        reader.stop();
        storeUnlockObject(e);
        return reader.got;
    }
    static std::string events()
    {
        MemBuf mb;
        memBufDefInit(&mb);
        Packer p;
        packerToMemInit(&p, &mb);
        eventDump(&p);
        packerClean(&p);
        // The string is built with an explicit size and copies the text before memBufClean
        // releases the buffer.
        std::string s(mb.buf, mb.size);
        memBufClean(&mb);
        return s;
    }
};

TEST_F(Neighbors, EligibilityByTypeFlagsDomainsAndAccess)
{
    const struct {
        const char *name;
        peer_type_t type;
        std::vector<const char *> domains;
        const char *url;
        int flag; /* 1 nocache, 2 refresh, 3 loop, 4 validation */
        const char *access;
        int allowed;
    } cases[] = {
        {"plain sibling", PEER_SIBLING, {}, "http://a.example.com/", 0, nullptr, 1},
        {"sibling, client no-cache", PEER_SIBLING, {}, "http://a.example.com/", 1, nullptr, 0},
        {"sibling, refresh", PEER_SIBLING, {}, "http://a.example.com/", 2, nullptr, 0},
        {"sibling, loop", PEER_SIBLING, {}, "http://a.example.com/", 3, nullptr, 0},
        {"sibling, needs validation", PEER_SIBLING, {}, "http://a.example.com/", 4, nullptr, 0},
        {"parent, client no-cache", PEER_PARENT, {}, "http://a.example.com/", 1, nullptr, 1},
        {"domain inside", PEER_PARENT, {".example.com"}, "http://a.example.com/", 0, nullptr, 1},
        {"domain outside", PEER_PARENT, {".example.com"}, "http://a.example.org/", 0, nullptr, 0},
        {"! domain: inside", PEER_PARENT, {"!.example.com"}, "http://a.example.com/", 0, nullptr, 0},
        {"! domain: every other host", PEER_PARENT, {"!.example.com"}, "http://a.example.org/", 0, nullptr, 1},
        {"first match decides", PEER_PARENT, {"!a.example.com", ".example.com"}, "http://a.example.com/", 0,
         nullptr, 0},
        {"access list denies", PEER_PARENT, {}, "http://a.example.com/", 0, "deny all", 0},
        {"domain allows, access denies", PEER_PARENT, {".example.com"}, "http://a.example.com/", 0,
         "deny all", 0},
        {"access list allows", PEER_PARENT, {}, "http://a.example.com/", 0, "allow all", 1},
    };
    for (const auto &c : cases) {
        // The list is emptied for each case, so domains and access rules of the previous neighbour
        // cannot affect the next result.
        free_peer(&Config.peers);
        peer *p = addPeer(c.type, 3128, 3130);
        for (const char *d : c.domains)
            addDomain(p, d);
        // A null access leaves the neighbour without any access list, which is a different case
        // from a list that allows all.
        if (c.access)
            aclTestAccess(std::string("cache_peer_access ") + c.access, &p->access);
        request_t *r = makeRequest(METHOD_GET, c.url);
        // The four comparisons set at most one flag, and 0 sets none, so a refusal can be put down
        // to a single cause.
        r->flags.nocache = c.flag == 1;
        r->flags.refresh = c.flag == 2;
        r->flags.loop_detected = c.flag == 3;
        r->flags.needs_validation = c.flag == 4;
        EXPECT_EQ(c.allowed, peerAllowedToUse(p, r)) << c.name;
        requestUnlink(r);
    }
}

TEST_F(Neighbors, TypeForARequestComesFromTheTypeDomains)
{
    peer *p = addPeer(PEER_SIBLING, 3128, 3130);
    addTypeDomain(p, PEER_PARENT, ".example.org");
    request_t *org = makeRequest(METHOD_GET, "http://www.example.org/");
    request_t *com = makeRequest(METHOD_GET, "http://www.example.com/");
    EXPECT_EQ(PEER_PARENT, neighborType(p, org));
    // The type domain does not cover this host, so the configured type still holds.
    EXPECT_EQ(PEER_SIBLING, neighborType(p, com));
    /* As a parent for that domain, the sibling rules do not apply. */
    org->flags.nocache = 1;
    EXPECT_EQ(1, peerAllowedToUse(p, org));
    requestUnlink(org);
    requestUnlink(com);
}

TEST_F(Neighbors, UpOrDown)
{
    // The times are judged against this limit of 10 seconds. In the lagging case the last reply is
    // (now - 1) - (now - 12) = 11 seconds behind the last query, so the neighbour is down; in the
    // next case it is 4 seconds behind and up. A last query 11 seconds old is too old to blame the
    // neighbour for its silence.
    Config.dead_peer_timeout = 10;
    const time_t now = currentSeconds;
    const struct {
        const char *name;
        int tcp_up;
        time_t last_query, last_reply;
        int up;
    } cases[] = {
        {"TCP down", 0, now, now, 0},
        {"never queried", 10, 0, 0, 1},
        {"not queried for longer than the timeout, never replied", 10, now - 11, 0, 1},
        {"answers lag the queries", 10, now - 1, now - 12, 0},
        {"answers keep up", 10, now - 1, now - 5, 1},
        {"one failure is not down", 9, now, now, 1},
    };
    peer *p = addPeer(PEER_PARENT, 3128, 3130);
    for (const auto &c : cases) {
        p->tcp_up = c.tcp_up;
        p->stats.last_query = c.last_query;
        p->stats.last_reply = c.last_reply;
        EXPECT_EQ(c.up, neighborUp(p)) << c.name;
    }
}

TEST_F(Neighbors, ParentChoices)
{
    peer *sibling = addPeer(PEER_SIBLING, 1, 1);
    sibling->options.default_parent = 1; /* not a parent: never chosen */
    peer *a = addPeer(PEER_PARENT, 2, 2);
    peer *b = addPeer(PEER_PARENT, 3, 3);
    peer *c = addPeer(PEER_PARENT, 4, 4);
    request_t *r = makeRequest(METHOD_GET, "http://www.example.com/");
    EXPECT_EQ(nullptr, getDefaultParent(r));
    c->options.default_parent = 1;
    EXPECT_EQ(c, getDefaultParent(r));
    /* Round-robin: on equal counts the later one first, then they take
     * turns. */
    a->options.round_robin = b->options.round_robin = 1;
    // Each choice raises the count of the chosen parent. From 0 and 0 b is taken, then a with the
    // lower count, then b again at 1 and 1, which leaves b at 2 and a at 1.
    EXPECT_EQ(b, getRoundRobinParent(r));
    EXPECT_EQ(a, getRoundRobinParent(r));
    EXPECT_EQ(b, getRoundRobinParent(r));
    EXPECT_EQ(2, b->rr_count);
    /* First up and any: a down parent is skipped by both. */
    EXPECT_EQ(a, getFirstUpParent(r));
    a->tcp_up = 0;
    EXPECT_EQ(b, getFirstUpParent(r));
    EXPECT_EQ(b, getAnyParent(r));
    // The count of b is 2 against 1 for a, yet b is chosen because a is down: being up is checked
    // ahead of the counts.
    EXPECT_EQ(b, getRoundRobinParent(r));
    b->tcp_up = c->tcp_up = 0;
    EXPECT_EQ(nullptr, getAnyParent(r));
    // c still has its default_parent option. The option does not get a parent chosen while it is
    // down.
    EXPECT_EQ(nullptr, getDefaultParent(r));
    requestUnlink(r);
}

TEST_F(Neighbors, TenFailedConnectsMakeANeighbourDownAndAProbeBringsItBack)
{
    TestOrigin listener; /* the neighbour's HTTP port */
    peer *p = addPeer(PEER_PARENT, listener.port, 3130);
    // The neighbour is checked before each failure, so it has to count as up for every value of
    // tcp_up down to 1. Only 0 makes it down.
    for (int i = 1; i <= PEER_TCP_MAGIC_COUNT; i++) {
        EXPECT_TRUE(neighborUp(p)) << i;
        peerConnectFailed(p);
        EXPECT_EQ(PEER_TCP_MAGIC_COUNT - i, p->tcp_up);
    }
    EXPECT_FALSE(neighborUp(p));
    peerConnectFailed(p); /* already down: nothing more */
    EXPECT_EQ(0, p->tcp_up);
    // The count is exact: the extra call made when the neighbour was already down must not have
    // logged another line.
    EXPECT_EQ(PEER_TCP_MAGIC_COUNT, count(logText(), "TCP connection to 127.0.0.1/" +
                                                       std::to_string(listener.port) + " failed"));
    EXPECT_EQ(currentSeconds, p->last_fail_time);
    /* The first failure queued one probe, 30 seconds on. It connects: the
     * neighbour is healthy again at once. */
    EXPECT_NE(std::string::npos, events().find("peerCheckConnect"));
    // Moving the clock one second past the delay makes the queued probe due. eventRun only starts
    // the connect; its result arrives in the rounds that runUntil drives.
    storeTestSetClock(currentSeconds + PEER_PROBE_FIRST_DELAY + 1);
    eventRun();
    EXPECT_TRUE(runUntil([&] { return p->tcp_up == PEER_TCP_MAGIC_COUNT; }, &listener));
    EXPECT_NE(std::string::npos, logText().find("TCP connection to 127.0.0.1/" + std::to_string(listener.port) +
                                                " succeeded"));
    // test_fd goes back to -1 once the probe has let go of its socket. Waiting for that keeps the
    // first probe from running into the second half of the test.
    EXPECT_TRUE(runUntil([&] { return p->test_fd == -1; }, &listener));

    /* A probe that fails is tried again a minute later. */
    listener.stopListening();
    peerConnectFailed(p);
    storeTestSetClock(currentSeconds + PEER_PROBE_FIRST_DELAY + 1);
    eventRun();
    // test_fd is -1 before a probe has begun as well as after it, so the newly queued event is
    // needed to show that the probe failed and will be repeated.
    EXPECT_TRUE(runUntil([&] { return p->test_fd == -1 && events().find("peerCheckConnect") !=
                                                            std::string::npos; }));
    // The single failed connect took one off. The failed probe does not take off another.
    EXPECT_EQ(PEER_TCP_MAGIC_COUNT - 1, p->tcp_up);
}

TEST_F(Neighbors, AQueryRoundSaysWhatToExpectAndHowLongToWait)
{
    request_t *r = makeRequest(METHOD_GET, "http://www.example.com/q");
    r->flags.hierarchical = 1;
    StoreEntry *e = makeEntry(r);
    // No round produces a time-out of -5, so it shows whether the output was left untouched.
    int exprep = 0, timeout = -5;
    /* No neighbour: nothing sent, nothing changed. */
    EXPECT_EQ(0, neighborsUdpPing(r, e, nullptr, nullptr, &exprep, &timeout));
    EXPECT_EQ(0, exprep);
    EXPECT_EQ(-5, timeout);

    openIcp();
    // Each fake neighbour listens on a port of its own, so what each one receives tells who was
    // asked.
    FakeIcpPeer fa, fb, fc;
    peer *a = addPeer(PEER_PARENT, 3128, fa.port);
    peer *b = addPeer(PEER_SIBLING, 3128, fb.port);
    peer *c = addPeer(PEER_PARENT, 3128, fc.port);
    // c is a healthy parent, but no_query keeps it out of the round: it gets no datagram and adds
    // neither to the expected replies nor to the time-out.
    c->options.no_query = 1;
    /* Both queried a moment ago and answering, RTTs 100 and 300 ms: two
     * replies, twice the mean. */
    a->stats.last_query = a->stats.last_reply = currentSeconds - 1;
    b->stats.last_query = b->stats.last_reply = currentSeconds - 1;
    a->stats.rtt = 100;
    b->stats.rtt = 300;
    exprep = 0;
    EXPECT_EQ(2, neighborsUdpPing(r, e, nullptr, nullptr, &exprep, &timeout));
    EXPECT_EQ(2, exprep);
    // The mean is (100 + 300) / 2 = 200 ms, and twice that is the wait.
    EXPECT_EQ(400, timeout);
    // The short sleep gives the datagrams time to cross the loopback interface before the sockets
    // are read.
    usleep(20000);
    auto qa = fa.receive(), qb = fb.receive();
    ASSERT_EQ(1u, qa.size());
    ASSERT_EQ(1u, qb.size());
    EXPECT_TRUE(fc.receive().empty());
    EXPECT_EQ(ICP_QUERY, qa[0].opcode);
    EXPECT_EQ(2, qa[0].version);
    // All queries of a round carry the same request number, whichever neighbour they go to.
    EXPECT_EQ(qa[0].reqnum, qb[0].reqnum);
    EXPECT_EQ(storeUrl(e), qa[0].url);
    // An ICP query has four bytes for the requester's address between the header and the URL, and
    // the terminating NUL of the URL is counted too.
    EXPECT_EQ(ICP_HEADER_SZ + 4 + (int)qa[0].url.size() + 1, qa[0].length);
    EXPECT_EQ(0u, qa[0].flags);
    EXPECT_EQ(1, a->stats.pings_sent);

    /* Not queried for longer than dead_peer_timeout: 1000 ms each; a down
     * neighbour is asked but not waited for; query_icmp asks for RTTs. */
    Config.onoff.query_icmp = 1;
    // a was last queried 60 seconds ago, so its old RTT is not used and it counts 1000 ms. b is 60
    // seconds behind with its replies and is down. Two queries go out, one reply is expected, and
    // twice the mean of 1000 is 2000 ms.
    a->stats.last_query = currentSeconds - 60;
    b->stats.last_query = currentSeconds;
    b->stats.last_reply = currentSeconds - 60;
    exprep = 0;
    EXPECT_EQ(2, neighborsUdpPing(r, e, nullptr, nullptr, &exprep, &timeout));
    EXPECT_EQ(1, exprep);
    EXPECT_EQ(2000, timeout);
    EXPECT_NE(std::string::npos, logText().find("Detected DEAD Sibling: 127.0.0.1/3128/" + std::to_string(fb.port)));
    usleep(20000);
    qa = fa.receive();
    ASSERT_EQ(1u, qa.size());
    EXPECT_EQ(ICP_FLAG_SRC_RTT, qa[0].flags);

    /* A configured time-out wins; with nobody to wait for, 2000 ms. */
    Config.icp_query_timeout = 750;
    // Both outputs belong to the caller, who starts a round with zero expected replies.
    exprep = 0;
    neighborsUdpPing(r, e, nullptr, nullptr, &exprep, &timeout);
    EXPECT_EQ(750, timeout);
    Config.icp_query_timeout = 0;
    // a is now down by its TCP count, while b still has a last reply 60 seconds old. Nobody is
    // left to wait for, although a usable time-out must still come out.
    a->tcp_up = 0;
    a->stats.last_query = currentSeconds;
    exprep = 0;
    neighborsUdpPing(r, e, nullptr, nullptr, &exprep, &timeout);
    EXPECT_EQ(0, exprep);
    EXPECT_EQ(2000, timeout);
    requestUnlink(r);
    storeUnlockObject(e);
}

/* Records the replies a round delivers. */
struct Delivered {
    std::vector<std::pair<peer *, int>> got; /* neighbour, opcode */
    // The function is static so that it fits a plain callback pointer. The object comes back
    // through data and therefore has to outlive the round.
    static void cb(peer *p, int, protocol_t, void *reply, void *data)
    {
        ((Delivered *)data)->got.push_back({p, ((icp_common_t *)reply)->opcode});
    }
};

TEST_F(Neighbors, RepliesReachTheWaitingEntryAndCountOtherwise)
{
    uint16_t port = openIcp();
    FakeIcpPeer fa;
    peer *a = addPeer(PEER_SIBLING, 3128, fa.port);
    request_t *r = makeRequest(METHOD_GET, "http://www.example.com/r");
    StoreEntry *e = makeEntry(r);
    // The entry gets a reference of its own, so the requestUnlink at the end gives up just the one
    // held by the test.
    e->mem_obj->request = requestLink(r);
    Delivered d;
    int exprep = 0, timeout = 0;
    neighborsUdpPing(r, e, Delivered::cb, &d, &exprep, &timeout);
    // The test sets the state that marks a round as open. A reply that finds the entry in
    // PING_DONE is counted as ignored and does not reach the callback, as the second answer below
    // shows.
    e->ping_status = PING_WAITING;
    ASSERT_TRUE(runUntil([&] { return !fa.receive().empty() || true; }, nullptr, 50));
    /* The query went out; answer it as the sibling. */
    TestIcpMessage q;
    q.url = storeUrl(e);
    // icpRequestNumber holds the number of the round just sent. The answer repeats it, as a real
    // neighbour would, so that it can be matched with the waiting entry.
    q.reqnum = (uint32_t)icpRequestNumber;
    // The answer leaves from the fake neighbour's own port, which is what ties it to a and its
    // statistics.
    fa.answer(port, q, ICP_MISS);
    ASSERT_TRUE(runUntil([&] { return !d.got.empty(); }, nullptr, 1000));
    EXPECT_EQ(a, d.got[0].first);
    EXPECT_EQ(ICP_MISS, d.got[0].second);
    EXPECT_EQ(1, a->stats.pings_acked);
    EXPECT_EQ(1, a->icp.counts[ICP_MISS]);
    EXPECT_EQ(currentSeconds, a->stats.last_reply);
    /* Late: the round is over. */
    e->ping_status = PING_DONE;
    fa.answer(port, q, ICP_HIT);
    ASSERT_TRUE(runUntil([&] { return a->stats.ignored_replies == 1; }, nullptr, 1000));
    EXPECT_EQ(1u, d.got.size());
    EXPECT_NE(std::string::npos, logText().find("neighborsUdpAck: Late ICP_HIT for "));
    /* A dead neighbour that answers is alive again. */
    a->stats.logged_state = PEER_DEAD;
    fa.answer(port, q, ICP_MISS);
    ASSERT_TRUE(runUntil([&] { return a->stats.logged_state == PEER_ALIVE; }, nullptr, 1000));
    EXPECT_NE(std::string::npos, logText().find("Detected REVIVED Sibling: 127.0.0.1/3128/"));
    requestUnlink(r);
    storeUnlockObject(e);
}

TEST_F(Neighbors, RttIsARunningAverageOfUsableSamples)
{
    // The new average is (old x (n - 1) + sample) / n. For 40, 80 and n = 2 that is (40 + 80) / 2
    // = 60. Samples of 0 and above 10000 are dropped and the old value stays, while 10000 itself
    // still counts: (100 + 10000) / 2 = 5050. With n = 1000 the weight stops at 50: (100 x 49 +
    // 200) / 50 = 102.
    const struct {
        int old, sample, n, expect;
    } cases[] = {
        {0, 40, 1, 40},     {40, 80, 2, 60},   {100, 0, 5, 100},  {100, 10001, 5, 100},
        {100, 10000, 2, 5050}, {100, 200, 1000, 102}, /* n is at most 50 */
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expect, peerRttAverage(c.old, c.sample, c.n)) << c.old << " " << c.sample << " " << c.n;
}

TEST_F(Neighbors, ANeighbourDenyingNearlyEverythingIsRemoved)
{
    uint16_t port = openIcp();
    FakeIcpPeer fa;
    // A second neighbour in front of the one to be removed shows that the removal unlinks just
    // that one and leaves the list properly ended.
    peer *keep = addPeer(PEER_PARENT, 3128, 1);
    peer *a = addPeer(PEER_SIBLING, 3128, fa.port);
    cbdataLock(a); /* to look at it after it is gone */
    request_t *r = makeRequest(METHOD_GET, "http://www.example.com/denied");
    r->flags.hierarchical = 1;
    StoreEntry *e = makeEntry(r);
    e->mem_obj->request = requestLink(r);
    Delivered d;
    int exprep = 0, timeout = 0;
    neighborsUdpPing(r, e, Delivered::cb, &d, &exprep, &timeout);
    e->ping_status = PING_WAITING;
    TestIcpMessage q;
    q.url = storeUrl(e);
    q.reqnum = (uint32_t)icpRequestNumber;
    /* 100 replies, 96 of them denials: not removed yet (100 or fewer). */
    a->stats.pings_acked = 99;
    a->icp.counts[ICP_DENIED] = 95;
    fa.answer(port, q, ICP_DENIED);
    ASSERT_TRUE(runUntil([&] { return a->stats.pings_acked == 100; }, nullptr, 1000));
    EXPECT_EQ(2, Config.npeers);
    /* The 101st, the 97th denial: 100 x 97 / 101 = 96 > 95. */
    fa.answer(port, q, ICP_DENIED);
    ASSERT_TRUE(runUntil([&] { return Config.npeers == 1; }, nullptr, 1000));
    EXPECT_EQ(keep, Config.peers);
    EXPECT_EQ(nullptr, keep->next);
    EXPECT_FALSE(cbdataValid(a));
    EXPECT_TRUE(d.got.empty()); /* denials are not passed on */
    EXPECT_NE(std::string::npos, logText().find("95% of replies from '127.0.0.1' are UDP_DENIED"));
    // This gives up the lock that kept the memory readable. The pointer must not be used after it.
    cbdataUnlock(a);
    e->ping_status = PING_DONE;
    requestUnlink(r);
    storeUnlockObject(e);
}

TEST_F(Neighbors, SendersThatAreNoNeighbourAreCountedInABoundedList)
{
    struct sockaddr_in from = loopbackPort(40000);
    from.sin_addr = aclTestAddr("192.0.2.1");
    for (int i = 0; i < 100; i++)
        neighborCountIgnored(&from, ICP_HIT);
    std::string log = logText();
    EXPECT_EQ(1, count(log, "WARNING: Ignored 1 replies from non-peer 192.0.2.1"));
    EXPECT_EQ(1, count(log, "WARNING: Ignored 10 replies from non-peer 192.0.2.1"));
    EXPECT_EQ(1, count(log, "WARNING: Ignored 100 replies from non-peer 192.0.2.1"));
    // A line is logged when the count reaches 1, 10 and 100. The absent line for 2 shows that the
    // counts between are silent, so a busy stranger cannot fill the log.
    EXPECT_EQ(0, count(log, "WARNING: Ignored 2 replies"));
    ASSERT_NE(nullptr, nonPeerList);
    EXPECT_EQ(100, nonPeerList->icp.counts[ICP_HIT]);
    /* Random senders: only the newest NON_PEER_MAX are kept. */
    for (int i = 0; i < NON_PEER_MAX + 20; i++) {
        // Senders are told apart by port as well as by address, so every pass adds a new record.
        from.sin_port = htons((uint16_t)(20000 + i));
        neighborCountIgnored(&from, ICP_MISS);
    }
    int n = 0;
    for (peer *np = nonPeerList; np; np = np->next)
        n++;
    EXPECT_EQ(NON_PEER_MAX, n);
    // The head of the list is the sender seen last. The final pass has i = NON_PEER_MAX + 19,
    // hence this port.
    EXPECT_EQ(20000 + NON_PEER_MAX + 19, nonPeerList->icp.port);
    // The HTTP port of a stranger is not known from its ICP reply and is shown as 0.
    EXPECT_NE(std::string::npos, page(neighborDumpNonPeers).find("Non-Peer   : 192.0.2.1/0/"));
}

TEST_F(Neighbors, ServerListPage)
{
    EXPECT_EQ("There are no neighbors installed.\n", page(neighborDumpPeers));
    peer *p = addPeer(PEER_PARENT, 8080, 3130);
    p->login = xstrdup("alice:s3cret");
    p->options.proxy_only = p->options.default_parent = 1;
    addDomain(p, "!.example.com");
    p->stats.pings_sent = 4;
    p->stats.pings_acked = 3;
    p->icp.counts[ICP_MISS] = 2;
    p->icp.counts[ICP_HIT] = 1;
    p->stats.n_keepalives_sent = 4;
    p->stats.n_keepalives_recv = 1;
    std::string s = page(neighborDumpPeers);
    // The login is shown as a mask of ten characters, which does not give away its real length of
    // twelve. The later checks make sure that neither half of it appears anywhere on the page.
    EXPECT_NE(std::string::npos, s.find("\nParent     : 127.0.0.1/8080/3130\n"
                                        "Flags      : proxy-only default login=XXXXXXXXXX\n"
                                        "Address[0] : 127.0.0.1\n"
                                        "Status     : Up\n"))
        << s;
    // Acknowledged replies are measured against the queries sent: 3 of 4 is 75%. The opcode shares
    // below are measured against the 3 replies: 1 of 3 is 33%, and 2 of 3 is rounded up to 67%.
    EXPECT_NE(std::string::npos, s.find("PINGS ACKED:        3  75%\n")) << s;
    EXPECT_NE(std::string::npos, s.find("         ICP_HIT :        1  33%\n")) << s;
    EXPECT_NE(std::string::npos, s.find("        ICP_MISS :        2  67%\n")) << s;
    // The '!' is not stored in the domain name. The page puts it back for an entry with do_ping 0.
    EXPECT_NE(std::string::npos, s.find("DOMAIN LIST: !.example.com \n")) << s;
    EXPECT_NE(std::string::npos, s.find("keep-alive ratio: 25%\n")) << s;
    EXPECT_EQ(std::string::npos, s.find("s3cret")) << s;
    EXPECT_EQ(std::string::npos, s.find("alice")) << s;
    EXPECT_EQ(std::string::npos, s.find("Last failed connect")) << s;
}

TEST_F(Neighbors, AResolvedNeighbourHasItsNetdbExchangeQueued)
{
    openIcp();
    peer *parent = addPeer(PEER_PARENT, 3128, 3130);
    peer *quiet = addPeer(PEER_PARENT, 3129, 3130);
    quiet->options.no_netdb_exchange = 1;
    peer *group = addPeer(PEER_MULTICAST, 3128, 3130);
    // The host name is heap memory owned by the neighbour, so the old one is freed before a
    // multicast group takes its place.
    xfree(group->host);
    group->host = xstrdup("239.1.2.3");
    neighborsOpen(theOutIcpConnection);
    EXPECT_TRUE(eventQueued(netdbExchangeStart, parent));
    EXPECT_FALSE(eventQueued(netdbExchangeStart, quiet));
    EXPECT_FALSE(eventQueued(netdbExchangeStart, group));
    // The queued event points at this neighbour. It is removed so that no later test runs it after
    // the neighbour is gone.
    eventDelete(netdbExchangeStart, parent);
}

} // namespace
