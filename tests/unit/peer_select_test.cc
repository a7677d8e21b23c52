// Peer selection with fake neighbours answering ICP over loopback: the
// lists that always_direct, never_direct, loops and prefer_direct give, a
// hit ending the wait, the weighted first parent miss, the time-out, a
// requester that goes away, and a selection without a store entry; with the
// network database, the parent closest by its reports, and the closest
// parent miss or a direct fetch from the parents' source RTT answers.
#include "peering/peer_select.h"

#include <gtest/gtest.h>

#include "peering/net_db.h"
#include "tests/unit/netdb_test_setup.h"
#include "tests/unit/peering_test_setup.h"

namespace {

/* The receiver of one selection, registered as callback data. */
struct Selection {
    // Stays false until the callback runs, so a test can tell an empty answer from no answer at
    // all.
    bool called = false;
    std::vector<std::pair<peer *, hier_code>> servers;

    static Selection *create()
    {
        // Placement new over xcalloc memory: the vector needs a constructor, while the record is
        // released as raw memory by xfree. Hence destroy() runs the destructor by hand before it
        // frees.
        Selection *s = new (xcalloc(1, sizeof(Selection))) Selection();
        cbdataAdd(s, destroy, 0);
        return s;
    }
    static void destroy(void *p, int)
    {
        ((Selection *)p)->~Selection();
        xfree(p);
    }
    // Copies the list into plain pairs and then frees the list, so the tests can compare results
    // without owning any FwdServer. A null peer in a pair stands for going direct.
    static void done(FwdServer *list, void *data)
    {
        Selection *s = (Selection *)data;
        s->called = true;
        for (FwdServer *fs = list; fs; fs = fs->next)
            s->servers.push_back({fs->peer, fs->code});
        fwdServerListFree(&list);
    }
};

// Fixture holding one request, entry and receiver. TearDown releases whichever of them is set, so
// a test that frees one itself must null the pointer, and a test that makes its own locals must
// release them itself.
class PeerSelect : public PeeringTest {
  protected:
    uint16_t icp_port = 0;
    request_t *request = nullptr;
    StoreEntry *entry = nullptr;
    Selection *sel = nullptr;

    void SetUp() override
    {
        PeeringTest::SetUp();
        // This must follow the base SetUp, which sets Config.Port.icp back to 0. The fakes send
        // their answers to the port kept here.
        icp_port = openIcp();
        sel = Selection::create();
    }
    void TearDown() override
    {
        if (sel)
            cbdataFree(sel);
        if (entry)
            storeUnlockObject(entry);
        if (request)
            requestUnlink(request);
        PeeringTest::TearDown();
    }
    /* Starts a selection for url as forwarding does (with an entry). */
    void start(const char *url, bool with_entry = true)
    {
        request = makeRequest(METHOD_GET, url);
        request->flags.hierarchical = 1;
        if (with_entry) {
            entry = makeEntry(request);
            // The entry gets a link of its own to the request, apart from the one that TearDown
            // gives up with requestUnlink.
            entry->mem_obj->request = requestLink(request);
        }
        // Without an entry the member is still null here, and that null is what peerSelect gets.
        peerSelect(request, entry, Selection::done, sel);
    }
    // Gives a braced list the type of Selection::servers, since EXPECT_EQ cannot deduce a type
    // from bare braces.
    std::vector<std::pair<peer *, hier_code>> list(std::initializer_list<std::pair<peer *, hier_code>> l)
    {
        return l;
    }
    /* Turns of the loop until both fake neighbours have a query. */
    bool queriesArrive(FakeIcpPeer &fa, std::vector<TestIcpMessage> &qa, FakeIcpPeer &fb,
                       std::vector<TestIcpMessage> &qb)
    {
        // receive() empties the socket, so a side that already has its query is not read again: a
        // second read would replace the stored query with an empty vector while the loop still
        // waits for the other side.
        return runUntil([&] {
            if (qa.empty())
                qa = fa.receive();
            if (qb.empty())
                qb = fb.receive();
            return !qa.empty() && !qb.empty();
        }, nullptr, 1000);
    }
};

TEST_F(PeerSelect, AlwaysDirectGivesDirectAloneWithoutQueries)
{
    FakeIcpPeer fs;
    // The sibling has a real ICP port and may be queried, so the silence checked below comes from
    // always_direct.
    addPeer(PEER_SIBLING, 3128, fs.port);
    aclTestAccess("always_direct allow godirect", &Config.always_direct);
    start("http://www.example.com/direct/x");
    ASSERT_TRUE(runUntil([&] { return sel->called; }, nullptr, 1000));
    EXPECT_EQ(list({{nullptr, HIER_DIRECT}}), sel->servers);
    // Gives a query sent by mistake 20 ms to reach the fake before the socket is found empty.
    usleep(20000);
    EXPECT_TRUE(fs.receive().empty());
    EXPECT_EQ(PING_DONE, entry->ping_status);
}

TEST_F(PeerSelect, NeverDirectWithoutAUsableParentGivesNothing)
{
    aclTestAccess("never_direct allow all", &Config.never_direct);
    FakeIcpPeer fs;
    // With no_query set and no parent configured, neither ICP nor the peer list can offer a
    // source, and never_direct rules out the last one.
    addPeer(PEER_SIBLING, 3128, fs.port)->options.no_query = 1;
    start("http://www.example.com/y");
    // The requester is still called back when nothing was found, with an empty list.
    ASSERT_TRUE(runUntil([&] { return sel->called; }, nullptr, 1000));
    EXPECT_TRUE(sel->servers.empty());
    std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("Failed to select source for 'http://www.example.com/y'"));
    EXPECT_NE(std::string::npos, log.find("   never_direct = 1\n"));
}

TEST_F(PeerSelect, PreferDirectOrdersDirectAndTheDefaultParent)
{
    peer *p = addPeer(PEER_PARENT, 3128, 1);
    // Port 1 has no fake behind it. With no_query the parent can get into the list only by its
    // configuration, here as the default parent.
    p->options.no_query = p->options.default_parent = 1;
    // Each round has its own receiver, request and entry, so only the setting differs. Both
    // sources are expected in both rounds, in opposite order.
    for (int prefer : {1, 0}) {
        Config.onoff.prefer_direct = prefer;
        Selection *s = Selection::create();
        request_t *r = makeRequest(METHOD_GET, "http://www.example.com/z");
        StoreEntry *e = makeEntry(r);
        peerSelect(r, e, Selection::done, s);
        ASSERT_TRUE(runUntil([&] { return s->called; }, nullptr, 1000));
        if (prefer)
            EXPECT_EQ(list({{nullptr, HIER_DIRECT}, {p, HIER_DEFAULT_PARENT}}), s->servers);
        else
            EXPECT_EQ(list({{p, HIER_DEFAULT_PARENT}, {nullptr, HIER_DIRECT}}), s->servers);
        cbdataFree(s);
        storeUnlockObject(e);
        requestUnlink(r);
    }
}

TEST_F(PeerSelect, ALoopGoesDirectWithoutQueries)
{
    FakeIcpPeer fp;
    addPeer(PEER_PARENT, 3128, fp.port);
    request = makeRequest(METHOD_GET, "http://www.example.com/loop");
    request->flags.hierarchical = 1;
    // The parent is queryable and the request hierarchical, as in the tests that do send queries.
    // The loop flag alone makes the difference.
    request->flags.loop_detected = 1;
    entry = makeEntry(request);
    peerSelect(request, entry, Selection::done, sel);
    ASSERT_TRUE(runUntil([&] { return sel->called; }, nullptr, 1000));
    EXPECT_EQ(list({{nullptr, HIER_DIRECT}}), sel->servers);
    usleep(20000);
    EXPECT_TRUE(fp.receive().empty());
}

TEST_F(PeerSelect, ASiblingHitEndsTheWaitAtOnce)
{
    FakeIcpPeer fs, fp;
    peer *s = addPeer(PEER_SIBLING, 3128, fs.port);
    peer *p = addPeer(PEER_PARENT, 3128, fp.port);
    start("http://www.example.com/hit");
    // Already true when peerSelect returns: the wait begins inside the call, before the event loop
    // has turned.
    EXPECT_EQ(PING_WAITING, entry->ping_status);
    std::vector<TestIcpMessage> q;
    ASSERT_TRUE(runUntil([&] { return !(q = fs.receive()).empty(); }, nullptr, 1000));
    // The answer repeats the query's URL and request number. The parent's fake stays silent, so
    // the selection can end early only because of this hit.
    fs.answer(icp_port, q[0], ICP_HIT);
    ASSERT_TRUE(runUntil([&] { return sel->called; }, nullptr, 1000));
    // The hit comes first. Direct precedes the parent because the fixture leaves prefer_direct at
    // 1.
    EXPECT_EQ(list({{s, HIER_SIBLING_HIT}, {nullptr, HIER_DIRECT}, {p, HIER_FIRST_UP_PARENT}}), sel->servers);
    EXPECT_EQ(0, request->hier.ping.timedout);
    // One reply out of two queries, without a time-out, shows that the wait was cut short.
    EXPECT_EQ(1, request->hier.ping.n_recv);
    EXPECT_EQ(2, request->hier.ping.n_sent);
    EXPECT_EQ(HIER_SELECT_ICP, request->hier.select_method);
    EXPECT_EQ(PING_DONE, entry->ping_status);
}

TEST_F(PeerSelect, TheFirstParentMissIsWeightedByRtt)
{
    FakeIcpPeer fa, fb;
    peer *a = addPeer(PEER_PARENT, 3128, fa.port);
    peer *b = addPeer(PEER_PARENT, 3128, fb.port);
    b->weight = 2;
    start("http://www.example.com/miss");
    std::vector<TestIcpMessage> qa, qb;
    ASSERT_TRUE(queriesArrive(fa, qa, fb, qb));
    /* a answers after about 100 ms (100 / 1), b after about 160 (80 / 2). */
    runUntil([] { return false; }, nullptr, 100);
    // The waits before both answers use a condition that is never true, so the loop keeps running
    // for the given time instead of the process sleeping.
    fa.answer(icp_port, qa[0], ICP_MISS);
    runUntil([] { return false; }, nullptr, 60);
    // The later answer wins: b's 160 ms divided by its weight 2 gives 80, less than a's 100
    // divided by 1.
    fb.answer(icp_port, qb[0], ICP_MISS);
    ASSERT_TRUE(runUntil([&] { return sel->called; }, nullptr, 1000));
    EXPECT_EQ(list({{b, HIER_FIRST_PARENT_MISS}, {nullptr, HIER_DIRECT}, {a, HIER_FIRST_UP_PARENT}}),
              sel->servers);
    // The bounds enclose b's 80 and shut out a, whose weighted value cannot be below its 100 ms
    // delay. They leave about 20 ms for a slow machine.
    EXPECT_GE(request->hier.ping.best_weighted_rtt, 70);
    EXPECT_LT(request->hier.ping.best_weighted_rtt, 100);
}

TEST_F(PeerSelect, NoReplyBeforeTheTimeOut)
{
    Config.icp_query_timeout = 150;
    FakeIcpPeer fs;
    addPeer(PEER_SIBLING, 3128, fs.port);
    // The counter is global and other tests may have moved it, so only the difference is checked.
    int before = peerSelectTimeouts;
    start("http://www.example.com/silent");
    ASSERT_TRUE(runUntil([&] { return sel->called; }, nullptr, 2000));
    EXPECT_EQ(list({{nullptr, HIER_DIRECT}}), sel->servers);
    EXPECT_EQ(1, request->hier.ping.timedout);
    EXPECT_EQ(150, request->hier.ping.timeout);
    EXPECT_EQ(before + 1, peerSelectTimeouts);
    // Allows 10 ms less than the configured 150 for rounding in the timer and clock.
    EXPECT_GE(tvDiffMsec(request->hier.ping.start, request->hier.ping.stop), 140);
    /* The answer that comes after the end is late. */
    auto q = fs.receive();
    // The fake has not read its socket until now, so the query from the start of the selection is
    // still waiting there, and it is the only one.
    ASSERT_EQ(1u, q.size());
    fs.answer(icp_port, q[0], ICP_HIT);
    ASSERT_TRUE(runUntil([&] { return Config.peers->stats.ignored_replies == 1; }, nullptr, 1000));
}

TEST_F(PeerSelect, ARequesterThatWentAwayGetsNoCallback)
{
    Config.icp_query_timeout = 100;
    FakeIcpPeer fs;
    addPeer(PEER_SIBLING, 3128, fs.port);
    start("http://www.example.com/gone");
    EXPECT_EQ(PING_WAITING, entry->ping_status);
    Selection *gone = sel;
    // The lock keeps the memory readable after cbdataFree, which then only marks the record
    // invalid. Without it, reading gone->called below would touch freed memory.
    cbdataLock(gone);
    cbdataFree(gone);
    // Keeps TearDown from freeing the record a second time.
    sel = nullptr;
    // No callback will come to wait for, so the entry's ping status has to show that the selection
    // has ended.
    ASSERT_TRUE(runUntil([&] { return entry->ping_status == PING_DONE; }, nullptr, 2000));
    EXPECT_FALSE(gone->called);
    EXPECT_EQ(1, entry->lock_count); /* the selection let go of it */
    // Gives up the last lock, which lets the record be destroyed at last.
    cbdataUnlock(gone);
}

TEST_F(PeerSelect, WithoutAnEntryOnlyParentsAndDirect)
{
    FakeIcpPeer fp;
    peer *p = addPeer(PEER_PARENT, 3128, fp.port);
    // Set to 0 so that the parent is expected ahead of direct, the reverse of the fixture's
    // default.
    Config.onoff.prefer_direct = 0;
    start("http://www.example.com:443", false);
    ASSERT_TRUE(runUntil([&] { return sel->called; }, nullptr, 1000));
    EXPECT_EQ(list({{p, HIER_FIRST_UP_PARENT}, {nullptr, HIER_DIRECT}}), sel->servers);
    usleep(20000);
    // The parent has an ICP port and no_query is unset, yet it gets no query: without an entry the
    // selection goes straight to the list.
    EXPECT_TRUE(fp.receive().empty());
}

class PeerSelectNetdb : public PeerSelect {
  protected:
    void SetUp() override
    {
        PeerSelect::SetUp();
        // Starts from a fresh network database, so measurements and reports of an earlier test
        // cannot decide the choice.
        netdbTestRestart();
    }
    void TearDown() override
    {
        netdbFreeMemory();
        PeerSelect::TearDown();
    }
    peer *parent(const char *name, uint16_t icp_port)
    {
        peer *p = addPeer(PEER_PARENT, 3128, icp_port);
        xfree(p->host);
        p->host = xstrdup(name);
        return p;
    }
};

TEST_F(PeerSelectNetdb, TheParentClosestByItsReportIsChosen)
{
    peer *far = parent("far.parent", 1);
    peer *near = parent("near.parent", 2);
    // No ICP is involved: ports 1 and 2 have no fakes, and the choice must come from the stored
    // reports alone.
    far->options.no_query = near->options.no_query = 1;
    netdbTestMeasure("10.80.0.1");
    request_t *r = makeRequest(METHOD_GET, "http://10.80.0.1/x");
    // The last two arguments are the round trip time and the hops. The farther parent is
    // configured and reported first, so order cannot explain the choice of near.
    netdbUpdatePeer(r, far, 80, 9);
    netdbUpdatePeer(r, near, 20, 3);
    requestUnlink(r);
    struct {
        const char *name;
        std::vector<int> own; /* this cache's measurements of the network */
        bool closest;         /* near.parent comes first as CLOSEST_PARENT */
    } cases[] = {
        {"not measured here", {}, true},
        {"measured farther than the report", {30}, true},
        {"measured nearer than every report", {10, 10}, false},
    };
    for (const auto &c : cases) {
        // The reports of 80 and 20 stay in place through the rounds; only this cache's own samples
        // are added. A sample of 30 is above near's 20, so near is chosen, while samples of 10 are
        // below both reports.
        netdbTestMeasure("10.80.0.1", c.own);
        Selection *s = Selection::create();
        request_t *q = makeRequest(METHOD_GET, "http://10.80.0.1/x");
        q->flags.hierarchical = 1;
        StoreEntry *e = makeEntry(q);
        peerSelect(q, e, Selection::done, s);
        ASSERT_TRUE(runUntil([&] { return s->called; }, nullptr, 1000)) << c.name;
        ASSERT_FALSE(s->servers.empty()) << c.name;
        if (c.closest) {
            EXPECT_EQ(std::make_pair(near, HIER_CLOSEST_PARENT), s->servers[0]) << c.name;
            EXPECT_EQ(HIER_SELECT_NETDB, q->hier.select_method) << c.name;
        } else {
            // Here only the absence of a closest parent is checked, not which source takes its
            // place.
            for (auto &fs : s->servers)
                EXPECT_NE(HIER_CLOSEST_PARENT, fs.second) << c.name;
        }
        cbdataFree(s);
        storeUnlockObject(e);
        requestUnlink(q);
    }
    // a reporting parent that may not be used is passed over
    near->tcp_up = 0;
    Selection *s = Selection::create();
    request_t *q = makeRequest(METHOD_GET, "http://10.80.0.1/y");
    q->flags.hierarchical = 1;
    // The restart drops the earlier samples of 30 and 10, which would beat far's report of 80. The
    // network and both reports must therefore be entered again.
    netdbTestRestart();
    netdbTestMeasure("10.80.0.1");
    netdbUpdatePeer(q, near, 20, 3);
    netdbUpdatePeer(q, far, 80, 9);
    StoreEntry *e = makeEntry(q);
    peerSelect(q, e, Selection::done, s);
    ASSERT_TRUE(runUntil([&] { return s->called; }, nullptr, 1000));
    ASSERT_FALSE(s->servers.empty());
    // far wins with 80 although near reported 20, because near is marked down.
    EXPECT_EQ(std::make_pair(far, HIER_CLOSEST_PARENT), s->servers[0]);
    cbdataFree(s);
    storeUnlockObject(e);
    requestUnlink(q);
}

TEST_F(PeerSelectNetdb, SourceRttRepliesChooseTheClosestParentOrDirect)
{
    // Makes the queries ask for source RTTs, which the flag check on the received query confirms.
    Config.onoff.query_icmp = 1;
    /* The answers are sent only once both queries have arrived: a wait
     * derived from the loopback RTTs of the rounds before (a few ms) could
     * end first. */
    Config.icp_query_timeout = 1000;
    FakeIcpPeer fa, fb;
    parent("a.parent", fa.port);
    peer *b = parent("b.parent", fb.port);
    struct {
        const char *name;
        std::vector<int> own; /* this cache's rtt samples (0 hops when given) */
        int own_hops;
        hier_code first;
    } cases[] = {
        {"the parent reporting the smaller rtt", {}, 0, HIER_CLOSEST_PARENT_MISS},
        {"this cache nearer than the closest parent", {5}, 9, HIER_CLOSEST_DIRECT},
        {"this cache within minimum_direct_hops", {500}, 2, HIER_CLOSEST_DIRECT},
    };
    for (const auto &c : cases) {
        // Both the parents' reports and the own samples of the round before must go, or they would
        // affect the next case.
        netdbTestRestart();
        netdbTestMeasure("10.81.0.1", c.own, c.own_hops);
        Selection *s = Selection::create();
        request_t *q = makeRequest(METHOD_GET, "http://10.81.0.1/page");
        q->flags.hierarchical = 1;
        StoreEntry *e = makeEntry(q);
        e->mem_obj->request = requestLink(q);
        peerSelect(q, e, Selection::done, s);
        std::vector<TestIcpMessage> qa, qb;
        ASSERT_TRUE(queriesArrive(fa, qa, fb, qb)) << c.name;
        EXPECT_EQ(ICP_FLAG_SRC_RTT, qa[0].flags) << c.name;
        // The pad word holds the hops in the upper 16 bits and the RTT in the lower: here 7 hops
        // and 50 ms, and for b 4 hops and 20 ms.
        fa.answer(icp_port, qa[0], ICP_MISS, ICP_FLAG_SRC_RTT, (7u << 16) | 50u);
        fb.answer(icp_port, qb[0], ICP_MISS, ICP_FLAG_SRC_RTT, (4u << 16) | 20u);
        ASSERT_TRUE(runUntil([&] { return s->called; }, nullptr, 1000)) << c.name;
        ASSERT_FALSE(s->servers.empty()) << c.name;
        // With no own samples b's 20 ms wins. An own RTT of 5 beats 20 although 9 hops exceed
        // minimum_direct_hops, which the fixture sets to 4. An own RTT of 500 loses to 20, but 2
        // hops are within the 4, so direct still comes first.
        if (c.first == HIER_CLOSEST_DIRECT)
            EXPECT_EQ(std::make_pair((peer *)nullptr, HIER_CLOSEST_DIRECT), s->servers[0]) << c.name;
        else
            EXPECT_EQ(std::make_pair(b, HIER_CLOSEST_PARENT_MISS), s->servers[0]) << c.name;
        // The best parent's RTT is kept even in the rounds where direct is chosen.
        EXPECT_EQ(20, q->hier.ping.closest_parent_rtt) << c.name;
        cbdataFree(s);
        storeUnlockObject(e);
        requestUnlink(q);
    }
    // both reports were recorded for the next selection
    std::string page = netdbTestPage(netdbDump);
    // The parents are listed by RTT, so b with 20 precedes a with 50 although a was configured
    // first.
    EXPECT_NE(std::string::npos, page.find("    b.parent                  20.0   4.0\n    a.parent                  50.0   7.0\n"))
        << page;
}

} // namespace
