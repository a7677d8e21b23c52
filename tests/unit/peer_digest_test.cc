// Peer digests against a scripted neighbour on loopback: the first fetch
// when selection needs the digest, the request it sends, the lookups once
// it is usable, the schedule (expiry plus the gap, the per-neighbour and
// the global gaps with the clock set, the doubling retry delays), the
// control-block and body checks, the 304 that re-uses a stored copy, the
// neighbour going away, and the report.
#include "peering/peer_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configure/cf_types.h"
#include "lib/rfc1123.h"
#include "peering/CacheDigest.h"
#include "peering/neighbors.h"
#include "runtime/cbdata.h"
#include "tests/unit/digest_test_setup.h"

namespace {

// Each test makes its neighbours with addDigestPeer, sets origin.script to the replies they should
// give, and then drives the schedule itself, through a lookup, fetchNow or a direct
// peerDigestCheck. Results are read from the PeerDigest fields and from the log text.
class PeerDigestTest : public DigestTest {
  protected:
    TestOrigin origin;

    void SetUp() override
    {
        DigestTest::SetUp();
        // The tests search logText() for messages about digests, so this debug section has to be
        // verbose enough to print them.
        debugLevels[72] = 3;
        // This time is a global that outlives a test. Left at a recent value, it would put off the
        // next test's first fetch by the 60 second gap between requests.
        pd_last_req_time = 0;
    }
    void TearDown() override
    {
        // The neighbours go first, while the origin and the event loop still work. The predicate
        // below never holds, so the loop runs to its limit and a fetch still under way can end and
        // release its state before the base fixture is taken down.
        free_peer(&Config.peers);
        Config.npeers = 0;
        runUntil([] { return false; }, &origin, 50);
        DigestTest::TearDown();
    }

    // A sibling at the scripted origin's port with its digest state, as a
    // cache_peer line without "no-digest" makes it.
    peer *addDigestPeer()
    {
        peer *p = addPeer(PEER_SIBLING, origin.port, 3130);
        p->digest = peerDigestCreate(p);
        // This lock counts the neighbour's own pointer to the state.
        cbdataLock(p->digest);
        return p;
    }

    static std::string cblock(const DigestCBlock &cb)
    {
        // The packed block is binary and may contain zero bytes, so the string is built with an
        // explicit size rather than up to a terminator.
        unsigned char buf[CACHE_DIGEST_CBLOCK_SZ];
        cacheDigestCBlockPack(&cb, buf);
        return std::string((const char *)buf, sizeof(buf));
    }
    // A digest reply: header, control block, mask (less `cut` bytes).
    static std::string digestReply(const std::string &body, time_t expires)
    {
        /* One date at a time: the formatter's text is static. */
        const std::string date = rfc1123Format(currentSeconds);
        const std::string lmt = rfc1123Format(currentSeconds - 10);
        const std::string exp = rfc1123Format(expires);
        // Content-Length is that of the body actually given. A body with a shortened mask is
        // therefore still a complete HTTP reply, and the shortage shows up only against the mask
        // size in the control block.
        return "HTTP/1.0 200 Cache Digest OK\r\nContent-Type: application/cache-digest\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nDate: " + date + "\r\nLast-Modified: " + lmt +
               "\r\nExpires: " + exp + "\r\n\r\n" + body;
    }
    static std::string digestBody(const CacheDigest *cd)
    {
        return cblock(cacheDigestCBlockOf(cd)) + std::string((const char *)cd->mask, (size_t)cd->mask_size);
    }
    static TestOrigin::Reply reply(const std::string &bytes) { return TestOrigin::Reply{bytes, true}; }
    static TestOrigin::Reply notFound()
    {
        return reply("HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nno\n");
    }

    // Starts a fetch now, whatever the schedule said, and waits for its end.
    bool fetchNow(PeerDigest *pd)
    {
        // A check may already be queued from a lookup or an earlier fetch. All of them are removed
        // so that the direct call below is the one that starts the fetch, and no second one fires
        // during the wait.
        while (eventQueued(peerDigestCheck, pd))
            eventDelete(peerDigestCheck, pd);
        // Zeroing both times makes both gaps long past. With received left at the present second,
        // for example, the check would be put off by 300 seconds instead of fetching.
        pd->times.received = 0;
        pd_last_req_time = 0;
        peerDigestCheck(pd);
        // The flag is already set when peerDigestCheck returns. That matters for the wait below,
        // which ends when the flag clears and would otherwise be over before the fetch began.
        EXPECT_TRUE(pd->flags.requested);
        return runUntil([&] { return !pd->flags.requested; }, &origin);
    }

    // Asks about one URL with a throwaway request and entry, both released before returning. What
    // stays behind is the effect on the neighbour's digest state, such as flags.needed and the
    // check queued by a first lookup.
    digest_lookup_t lookup(peer *p, const std::string &url)
    {
        request_t *r = makeRequest(METHOD_GET, url.c_str());
        r->flags.hierarchical = 1;
        StoreEntry *e = makeEntry(r);
        digest_lookup_t l = peerDigestLookup(p, r, e);
        storeUnlockObject(e);
        requestUnlink(r);
        return l;
    }

    // 1000 entries at 5 bits each give a mask of 5000 bits, or 625 bytes. Keys are made for GET,
    // the method lookup() uses. The caller destroys the result.
    static CacheDigest *digestOf(const std::vector<std::string> &urls)
    {
        CacheDigest *cd = cacheDigestCreate(1000, 5);
        for (const auto &u : urls)
            cacheDigestAdd(cd, storeKeyPublic(u.c_str(), METHOD_GET));
        return cd;
    }
};

TEST_F(PeerDigestTest, FirstNeedFetchesTheDigestWhichThenAnswersLookups)
{
    peer *p = addDigestPeer();
    PeerDigest *pd = p->digest;
    CacheDigest *cd = digestOf({"http://o.example/held"});
    time_t expires = currentSeconds + 3600;
    // The script refers to cd and expires rather than copying them, so cd has to live until the
    // reply has been served.
    origin.script = [&](int, const std::string &) { return reply(digestReply(digestBody(cd), expires)); };

    // Not needed before: the lookup notes the need and answers none.
    EXPECT_FALSE(pd->flags.needed);
    EXPECT_EQ(lookup(p, "http://o.example/held"), LOOKUP_NONE);
    EXPECT_TRUE(pd->flags.needed);
    EXPECT_TRUE(eventQueued(peerDigestCheck, pd));
    ASSERT_TRUE(runUntil([&] { return pd->flags.usable; }, &origin));
    EXPECT_NE(logText().find("received valid digest from 127.0.0.1\n"), std::string::npos) << logText();
    ASSERT_EQ(origin.requests.size(), 1u);
    const std::string &req = origin.requests[0];
    // rfind from position 0 compared with 0 is a prefix test; the minor HTTP version is left open.
    EXPECT_EQ(req.rfind("GET /brelk-internal-periodic/store_digest HTTP/1.", 0), 0u) << req;
    EXPECT_NE(req.find("Accept: application/cache-digest\r\nAccept: text/html\r\n"), std::string::npos) << req;
    // Nothing is stored yet for this digest, so the request must not be conditional.
    EXPECT_EQ(req.find("If-Modified-Since"), std::string::npos) << req;

    ASSERT_NE(pd->cd, nullptr);
    // The mask is compared over its full 625 bytes, since nearly all of them are zero.
    EXPECT_EQ(std::string((const char *)pd->cd->mask, 625), std::string((const char *)cd->mask, 625));
    EXPECT_EQ(pd->cd->count, 1);
    EXPECT_EQ(lookup(p, "http://o.example/held"), LOOKUP_HIT);
    // One key sets at most 4 of the 5000 bits, so another URL matching by chance is very unlikely,
    // and as the keys are fixed the answer is the same on each run.
    EXPECT_EQ(lookup(p, "http://o.example/other"), LOOKUP_MISS);
    EXPECT_STREQ(pd->req_result, "success");
    EXPECT_EQ(pd->times.retry_delay, 0);
    // Next check: the digest's expiry plus the gap.
    EXPECT_EQ(pd->times.next_check, expires + PEER_DIGEST_REQ_MIN_GAP);

    // Selection picks the neighbour whose digest says hit, and records it.
    request_t *r = makeRequest(METHOD_GET, "http://o.example/held");
    r->flags.hierarchical = 1;
    StoreEntry *e = makeEntry(r);
    EXPECT_EQ(neighborsDigestSelect(r, e), p);
    EXPECT_EQ(r->hier.digest_lookup, LOOKUP_HIT);
    EXPECT_STREQ(r->hier.digest_host, "127.0.0.1");
    storeUnlockObject(e);
    requestUnlink(r);

    StoreEntry *page = storeCreateEntry("http://page.test/", "http://page.test/", null_request_flags, METHOD_GET);
    // Inside the producer p is the Packer and hides the neighbour of the same name; the report
    // gets its subject from pd.
    storeTestWritePage(page, [&](Packer *p) { peerDigestStatsReport(pd, p); });
    const std::string text = stored(page);
    storeUnlockObject(page);
    for (const char *line : {"\npeer digest from 127.0.0.1\n", "no guess stats for 127.0.0.1 available\n",
                             "\nevent\t timestamp\t secs from now\t secs from init\n",
                             "\tneeded: yes, usable: yes, requested:  no\n", "\tlast request result: success\n",
                             "\trequests sent: 1, volume: 0 KB\n", "\treplies recv:  1, volume: 0 KB\n",
                             "\npeer digest structure:\n127.0.0.1 digest: size: 625 bytes\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    cacheDigestDestroy(cd);
}

TEST_F(PeerDigestTest, ChecksKeepThePerNeighbourAndTheGlobalGaps)
{
    // The origin has no script here because no request may reach it: each check below has to end
    // in a postponement.
    peer *a = addDigestPeer();
    peer *b = addDigestPeer();
    const time_t T = 1500000000;
    storeTestSetClock(T);
    // Fetched 100 seconds ago: not again for another 200, whatever the
    // digest's expiry.
    a->digest->times.received = T - 100;
    // The last request time is still 0, so the global gap is long past and the neighbour's own gap
    // decides alone: T - 100 + 300 = T + 200.
    peerDigestCheck(a->digest);
    EXPECT_FALSE(a->digest->flags.requested);
    EXPECT_EQ(a->digest->times.next_check, T + 200);
    EXPECT_NE(logText().find("avoiding close peer requests (100 < 300 secs)"), std::string::npos);
    // Another neighbour's fetch started now: this one 60 seconds later.
    pd_last_req_time = T;
    // This neighbour has never received a digest, so its own gap does not hold it back and the
    // global one gives T + 60.
    peerDigestCheck(b->digest);
    EXPECT_FALSE(b->digest->flags.requested);
    EXPECT_EQ(b->digest->times.next_check, T + 60);
    EXPECT_NE(logText().find("avoiding close requests (0 < 60 secs)"), std::string::npos);
    // Both gaps: the later of the two counts.
    pd_last_req_time = T + 250;
    // The earlier check queued a follow-up, which is removed before checking by hand again. The
    // neighbour's own gap still ends at T + 200, while the global one now ends at T + 250 + 60 = T
    // + 310 and wins.
    eventDelete(peerDigestCheck, a->digest);
    peerDigestCheck(a->digest);
    EXPECT_EQ(a->digest->times.next_check, T + 310);
    // The postponed checks are taken out of the queue before the real time returns; against T
    // their due times would be long past.
    eventDelete(peerDigestCheck, a->digest);
    eventDelete(peerDigestCheck, b->digest);
    currentTimeUpdate();
}

TEST_F(PeerDigestTest, FailuresDoubleTheRetryDelayAndASuccessResetsIt)
{
    peer *p = addDigestPeer();
    PeerDigest *pd = p->digest;
    CacheDigest *cd = digestOf({"http://o.example/x"});
    std::vector<TestOrigin::Reply> replies = {notFound(), notFound(), notFound(),
                                              reply(digestReply(digestBody(cd), currentSeconds + 3600)),
                                              notFound()};
    // Replies are picked by request number, counted from 0. Five fetches of one request each use
    // up the list exactly, so a sixth request would index past its end.
    origin.script = [&](int n, const std::string &) { return replies[(size_t)n]; };
    // The delay starts at 300 and doubles with each failure in a row. The success in fourth place
    // clears it, so the last failure starts from 300 again instead of going on to 2400.
    const int expected[] = {300, 600, 1200, 0, 300};
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(fetchNow(pd)) << i;
        EXPECT_EQ(pd->times.retry_delay, expected[i]) << i;
        EXPECT_STREQ(pd->req_result, i == 3 ? "success" : "Not Found") << i;
        EXPECT_EQ(pd->flags.usable, i == 3 ? 1u : 0u) << i;
        // After the success there is no retry delay, and the next check depends on the digest's
        // expiry instead.
        if (expected[i]) {
            EXPECT_EQ(pd->times.next_check, currentSeconds + expected[i]) << i;
        }
    }
    // The fourth reply had loaded a digest, so a null pointer here is the work of the fifth.
    EXPECT_EQ(pd->cd, nullptr) << "a failure drops the digest in memory";
    EXPECT_NE(logText().find("temporary disabling (Not Found) digest from 127.0.0.1\n"), std::string::npos);
    cacheDigestDestroy(cd);
}

TEST_F(PeerDigestTest, ControlBlockAndBodyChecks)
{
    peer *p = addDigestPeer();
    PeerDigest *pd = p->digest;
    // A digest of 1000 entries whose first `on` of 5000 bits are set.
    auto withBits = [](int on) {
        // 3300 bits fill 412 whole bytes and half of the next, which is 66% of 5000; 3250 bits are
        // 65%. The two cases stand on either side of the limit.
        CacheDigest *cd = cacheDigestCreate(1000, 5);
        for (int i = 0; i < on; i++)
            cd->mask[i / 8] |= (unsigned char)(1 << (i % 8));
        return cd;
    };
    // The change is applied to a copy of the control block after the mask has been built, so the
    // block can contradict the mask that follows it. A cut shortens the mask alone.
    auto body = [&](void (*change)(DigestCBlock *), int on = 0, int cut = 0) {
        CacheDigest *cd = withBits(on);
        DigestCBlock cb = cacheDigestCBlockOf(cd);
        if (change)
            change(&cb);
        std::string b = cblock(cb) + std::string((const char *)cd->mask, (size_t)cd->mask_size - (size_t)cut);
        cacheDigestDestroy(cd);
        return b;
    };
    // The result must match req_result in full, while the logged text need only occur in the log.
    // The version 2 case lowers required_version too, so that the block passes as readable and
    // fails on its age.
    const struct {
        const char *name;
        std::string reply;
        const char *result;
        const char *logged;
    } cases[] = {
        {"requires version 6", digestReply(body([](DigestCBlock *c) { c->required_version = 6; }), currentSeconds + 3600),
         "invalid digest cblock", "127.0.0.1 digest requires version 6; have: 5\n"},
        {"is version 2", digestReply(body([](DigestCBlock *c) { c->current_version = 2; c->required_version = 2; }),
                                     currentSeconds + 3600),
         "invalid digest cblock", "127.0.0.1 digest is version 2; we require: 3\n"},
        {"3 hash functions", digestReply(body([](DigestCBlock *c) { c->hash_func_count = 3; }), currentSeconds + 3600),
         "invalid digest cblock", "127.0.0.1 digest: unsupported #hash functions: 3 ? 4.\n"},
        {"no bits per entry", digestReply(body([](DigestCBlock *c) { c->bits_per_entry = 0; }), currentSeconds + 3600),
         "invalid digest cblock", "127.0.0.1 digest cblock is corrupted.\n"},
        {"mask size mismatch", digestReply(body([](DigestCBlock *c) { c->mask_size = 626; }), currentSeconds + 3600),
         "invalid digest cblock", "(mask size mismatch: 626 ? 625)"},
        {"beyond the ceiling",
         digestReply(body([](DigestCBlock *c) {
                         c->capacity = CACHE_DIGEST_MAX_CAPACITY + 8;
                         // The size is worked out from the raised capacity, so capacity must be
                         // set first. With the two in agreement the mismatch check has nothing to
                         // object to, and the ceiling is what rejects the block.
                         c->mask_size = cacheDigestCalcMaskSize(c->capacity, 5);
                     }),
                     currentSeconds + 3600),
         "invalid digest cblock", "127.0.0.1 digest is too large"},
        {"one byte short", digestReply(body(nullptr, 100, 1), currentSeconds + 3600), "premature end of digest?!",
         "exiting after 'premature end of digest?!'"},
        {"66 % of the bits", digestReply(body(nullptr, 3300), currentSeconds + 3600), "useless digest",
         "Warning: 127.0.0.1 peer digest has too many bits on (66%).\n"},
        {"65 % of the bits", digestReply(body(nullptr, 3250), currentSeconds + 3600), "success",
         "received valid digest from 127.0.0.1\n"},
        {"header beyond 4096 bytes",
         std::string("HTTP/1.0 200 OK\r\nX-Pad: ") + std::string(5000, 'a') + "\r\nContent-Length: 3\r\n\r\nabc",
         "reply header too big", "reason: reply header too big\n"},
    };
    for (const auto &c : cases) {
        origin.script = [&](int, const std::string &) { return reply(c.reply); };
        // The log keeps growing over the cases. Searching from this offset keeps a message of an
        // earlier case from satisfying this one.
        const size_t from = logText().size();
        ASSERT_TRUE(fetchNow(pd)) << c.name;
        const std::string log = logText().substr(from);
        EXPECT_STREQ(pd->req_result, c.result) << c.name << "\n" << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        const bool ok = std::string(c.result) == "success";
        EXPECT_EQ(pd->flags.usable, ok ? 1u : 0u) << c.name;
        // The order of the cases adds to this check: the oversized header comes right after the
        // accepted digest, so it also shows that a failed fetch drops a digest already loaded.
        EXPECT_EQ(pd->cd != nullptr, ok) << c.name;
    }
}

TEST_F(PeerDigestTest, NotModifiedAfterARestartReusesTheStoredCopy)
{
    peer *p = addDigestPeer();
    CacheDigest *cd = digestOf({"http://o.example/kept"});
    int not_modified = 0;
    // The script answers as a server with an unchanged digest would: in full to a plain request,
    // with a 304 to a conditional one. The counter thus tells how many fetches were made on the
    // strength of a stored copy.
    origin.script = [&](int, const std::string &request) {
        if (request.find("If-Modified-Since: ") != std::string::npos) {
            not_modified++;
            const std::string date = rfc1123Format(currentSeconds);
            const std::string exp = rfc1123Format(currentSeconds + 1800);
            return reply("HTTP/1.0 304 Not Modified\r\nDate: " + date + "\r\nExpires: " + exp + "\r\n\r\n");
        }
        return reply(digestReply(digestBody(cd), currentSeconds + 3600));
    };
    ASSERT_TRUE(fetchNow(p->digest));
    ASSERT_TRUE(p->digest->flags.usable);
    // The neighbour record and its digest state are made again (as a
    // reconfiguration or a restart does); the digest object is still stored.
    free_peer(&Config.peers);
    Config.npeers = 0;
    p = addDigestPeer();
    // With no digest in memory, the hit further down can come only from a digest rebuilt out of
    // the stored object, as the 304 carries no body.
    ASSERT_EQ(p->digest->cd, nullptr);
    const size_t from = logText().size();
    ASSERT_TRUE(fetchNow(p->digest));
    EXPECT_EQ(not_modified, 1);
    EXPECT_NE(logText().substr(from).find("re-used old digest from 127.0.0.1\n"), std::string::npos)
        << logText().substr(from);
    ASSERT_TRUE(p->digest->flags.usable);
    EXPECT_EQ(lookup(p, "http://o.example/kept"), LOOKUP_HIT);
    // With the digest in memory, another 304 ends the fetch at once.
    ASSERT_TRUE(fetchNow(p->digest));
    EXPECT_EQ(not_modified, 2);
    EXPECT_STREQ(p->digest->req_result, "Not modified");
    EXPECT_TRUE(p->digest->flags.usable);
    cacheDigestDestroy(cd);
}

TEST_F(PeerDigestTest, ANeighbourThatGoesAwayTakesItsStateAlong)
{
    // Idle: the state goes with the neighbour.
    addDigestPeer();
    // Counted once the neighbour exists, so the difference after freeing it covers its own two
    // records.
    const int registered = cbdataCount;
    free_peer(&Config.peers);
    Config.npeers = 0;
    EXPECT_NE(logText().find("peerDigest: peer 127.0.0.1 is gone, destroying now.\n"), std::string::npos);
    EXPECT_EQ(cbdataCount, registered - 2) << "the neighbour record and its digest state";

    // During a fetch: the fetch ends, then the state goes.
    peer *p = addDigestPeer();
    PeerDigest *pd = p->digest;
    CacheDigest *cd = digestOf({});
    origin.script = [&](int, const std::string &) { return reply(digestReply(digestBody(cd), currentSeconds + 3600)); };
    // The fetch is started as in fetchNow but without waiting for its end, because the neighbour
    // has to vanish while the request is still open.
    while (eventQueued(peerDigestCheck, pd))
        eventDelete(peerDigestCheck, pd);
    peerDigestCheck(pd);
    ASSERT_TRUE(pd->flags.requested);
    // From here p is gone and pd goes when the fetch ends, so the remaining checks read the log
    // and touch neither.
    free_peer(&Config.peers);
    Config.npeers = 0;
    EXPECT_NE(logText().find("peerDigest: peer 127.0.0.1 gone, will destroy after fetch.\n"), std::string::npos);
    // The idle neighbour above already logged this message once; the second occurrence is the one
    // that belongs to this fetch.
    ASSERT_TRUE(runUntil([&] { return count(logText(), "is gone, destroying now") == 2; }, &origin));
    EXPECT_NE(logText().find("disabling (peer disappeared) digest from 127.0.0.1\n"), std::string::npos)
        << logText();
    // The text searched for above is also part of the "temporary disabling" message, so this
    // second search is needed to tell them apart. The temporary form goes with a retry, and there
    // is no neighbour left to retry.
    EXPECT_EQ(logText().find("temporary disabling (peer disappeared)"), std::string::npos);
    cacheDigestDestroy(cd);
}

} // namespace
