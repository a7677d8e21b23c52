// The local store digest: which store entries qualify, the rebuild in
// slices of a tenth of the buckets, the resize rule, the rewrite into its
// internal URL in 4096-byte slices after the control block, the two jobs
// waiting for each other, and the "store_digest" page.
#include "peering/store_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/HttpReply.h"
#include "http/internal_url.h"
#include "peering/CacheDigest.h"
#include "tests/unit/digest_test_setup.h"

namespace {

// Drives the local store digest by hand: a test puts entries into the store, calls a start
// function, then runs the event queue and inspects the digest, the counters, the log or the stored
// object. The digest, its state and its counters are globals shared by the tests of the program,
// so SetUp brings the digest back to a capacity of 100 and TearDown drains and unschedules what a
// test set going. The start functions take their lock before any event runs, which lets tests look
// at the state between start and finish.
class StoreDigestTest : public DigestTest {
  protected:
    void SetUp() override
    {
        DigestTest::SetUp();
        // storeDigestInit must run once per program although SetUp runs before each test, hence
        // the static flag; later tests reuse the same digest.
        static bool once = false;
        if (!once) {
            storeDigestInit();
            once = true;
        }
        ASSERT_NE(store_digest, nullptr);
        // The slice sizes expected by the rebuild test (820 and 812 buckets) follow from this
        // table size, so a different size should stop the test here.
        ASSERT_EQ(store_table->size, 8192u);
        // Several tests look for the digest's messages in the captured log, which needs this debug
        // level.
        debugLevels[71] = 3;
        cacheDigestChangeCap(store_digest, 100);
    }
    void TearDown() override
    {
        // Unfinished rebuild or rewrite steps must run before the locks are checked, since a job
        // in progress still holds its lock.
        runEvents();
        EXPECT_EQ(sd_state.rebuild_lock, 0);
        EXPECT_EQ(sd_state.rewrite_lock, nullptr);
        // A finished job schedules its own next start, and running the events leaves that one
        // queued. It is removed here so that it can't fire in a later test.
        while (eventQueued(storeDigestRebuildStart, nullptr))
            eventDelete(storeDigestRebuildStart, nullptr);
        while (eventQueued(storeDigestRewriteStart, nullptr))
            eventDelete(storeDigestRewriteStart, nullptr);
        DigestTest::TearDown();
    }

    static void runEvents() { storeTestRunEvents(); }


    // A cached object as the index rebuild leaves it (complete, no
    // MemObject, no lock), public unless asked otherwise.
    static StoreEntry *object(const std::string &url, bool make_public = true)
    {
        StoreEntry *e = new_StoreEntry(0, url.c_str(), url.c_str());
        e->store_status = STORE_OK;
        e->swap_status = SWAPOUT_DONE;
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        e->timestamp = currentSeconds;
        e->lastref = currentSeconds;
        // Two hours ahead, well past the one-hour limit that the "stale within the hour" case
        // falls under with 1800 seconds.
        e->expires = currentSeconds + 7200;
        e->swap_file_sz = 100;
        if (make_public) {
            storeHashInsert(e, storeKeyPublic(url.c_str(), METHOD_GET));
        } else {
            storeHashInsert(e, storeKeyPrivate(url.c_str(), METHOD_GET, 1));
            EBIT_SET(e->flags, KEY_PRIVATE);
        }
        return e;
    }

    static std::string digestUrl() { return internalLocalUri(STORE_DIGEST_DIR, "store_digest"); }

    std::string page()
    {
        StoreEntry *e = storeCreateEntry("http://page.test/", "http://page.test/", null_request_flags, METHOD_GET);
        storeTestWritePage(e, storeDigestReport);
        // The text is copied out before the unlock, because the entry may go away once its lock is
        // dropped.
        std::string s = stored(e);
        storeUnlockObject(e);
        return s;
    }
};

TEST_F(StoreDigestTest, OnlyQualifyingEntriesAreAdded)
{
    // Each row breaks one condition of an otherwise qualifying entry. The private key is chosen
    // through make_public rather than spoil, because the key is settled when the entry is hashed,
    // before spoil runs.
    const struct {
        const char *name;
        void (*spoil)(StoreEntry *e);
        bool make_public;
    } cases[] = {
        {"fresh public object", [](StoreEntry *) {}, true},
        {"not cachable", [](StoreEntry *e) { EBIT_CLR(e->flags, ENTRY_CACHABLE); }, true},
        {"private key", [](StoreEntry *) {}, false},
        {"negatively cached", [](StoreEntry *e) { EBIT_SET(e->flags, ENTRY_NEGCACHED); }, true},
        {"release requested", [](StoreEntry *e) { EBIT_SET(e->flags, RELEASE_REQUEST); }, true},
        {"complete with a wrong length", [](StoreEntry *e) { EBIT_SET(e->flags, ENTRY_BAD_LENGTH); }, true},
        {"too big", [](StoreEntry *e) { e->swap_file_sz = (uint32_t)Config.maximum_object_size + 1; }, true},
        {"stale within the hour", [](StoreEntry *e) { e->expires = currentSeconds + 1800; }, true},
    };
    std::vector<StoreEntry *> entries;
    for (const auto &c : cases) {
        StoreEntry *e = object(std::string("http://o.example/") + c.name, c.make_public);
        c.spoil(e);
        entries.push_back(e);
    }
    storeDigestRebuildStart(nullptr);
    runEvents();
    // Of the eight rows just the first qualifies, so the other seven count as rejected; the page's
    // percentage below is 7 / 8 = 87.50 %.
    EXPECT_EQ(sd_stats.added, 1);
    EXPECT_EQ(sd_stats.rejected, 7);
    for (size_t i = 0; i < entries.size(); i++)
        EXPECT_EQ(cacheDigestTest(store_digest, entries[i]->key), i == 0 ? 1 : 0) << cases[i].name;
    EXPECT_EQ(store_digest->count, 1);
    const std::string p = page();
    EXPECT_NE(p.find("store digest: size: "), std::string::npos) << p;
    EXPECT_NE(p.find("\t added: 1 rejected: 7 ( 87.50 %) del-ed: 0\n"), std::string::npos) << p;
}

TEST_F(StoreDigestTest, RebuildScansATenthOfTheBucketsPerStepAndRearms)
{
    const int before = sd_state.rebuild_count;
    storeDigestRebuildStart(nullptr);
    // The lock is held as soon as the start function returns, before the event loop has run.
    EXPECT_EQ(sd_state.rebuild_lock, 1);
    runEvents();
    const std::string log = logText();
    // A tenth of 8192 is 819.2, rounded up to 820. Nine slices cover 9 * 820 = 7380 buckets, and
    // the tenth takes the remaining 8192 - 7380 = 812.
    EXPECT_EQ(count(log, "storeDigestRebuildStep: buckets: 8192 offset: "), 10) << log;
    EXPECT_EQ(count(log, " chunk: 820 buckets\n"), 9) << log;
    EXPECT_NE(log.find("offset: 7380 chunk: 812 buckets\n"), std::string::npos) << log;
    EXPECT_EQ(sd_state.rebuild_count, before + 1);
    EXPECT_TRUE(eventQueued(storeDigestRebuildStart, nullptr));
    // A second start while the first runs only logs the overlap.
    storeDigestRebuildStart(nullptr);
    storeDigestRebuildStart(nullptr);
    runEvents();
    EXPECT_EQ(count(logText(), "storeDigestRebuildStart: overlap detected"), 1);
    // Three starts were made in all, but the overlapping one does not count as a rebuild, so the
    // counter rises by two.
    EXPECT_EQ(sd_state.rebuild_count, before + 2);
}

TEST_F(StoreDigestTest, ResizesOnlyForAChangeOfMoreThanATenth)
{
    std::vector<StoreEntry *> entries;
    // The pool's count takes in every live StoreEntry, not just those made here, so the loop tops
    // it up to 110 instead of creating a fixed number. The resize rule works from this count.
    while (memInUse(MEM_STOREENTRY) < 110)
        entries.push_back(object("http://r.example/" + std::to_string(entries.size())));
    ASSERT_EQ(memInUse(MEM_STOREENTRY), 110);
    // With 110 entries, capacity 100 is off by 10, which is not more than its tenth, so it stays.
    // Capacity 99 is off by 11, more than 9.9, so it becomes 110.
    const struct {
        int capacity;
        int after;
        const char *message;
    } cases[] = {
        {100, 100, "storeDigestResize: small change, will not resize.\n"}, // exactly a tenth: cleared
        {99, 110, "storeDigestResize: big change, resizing.\n"},
        {110, 110, "storeDigestResize: small change, will not resize.\n"},
    };
    for (const auto &c : cases) {
        cacheDigestChangeCap(store_digest, c.capacity);
        // The log keeps growing across the rows, so each row searches just the part written after
        // this point; otherwise an earlier row's message could satisfy it.
        const size_t from = logText().size();
        storeDigestRebuildStart(nullptr);
        runEvents();
        const std::string log = logText().substr(from);
        EXPECT_EQ(store_digest->capacity, c.after) << c.capacity;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.capacity << "\n" << log;
        EXPECT_EQ(store_digest->count, 110) << "the rebuild fills the cleared or resized digest";
    }
}

TEST_F(StoreDigestTest, RewriteStoresHeaderControlBlockAndMaskInSlices)
{
    cacheDigestChangeCap(store_digest, 16000); // a mask of 10000 bytes
    // The keys go straight into the digest with no store entries behind them, as a rewrite
    // publishes the mask as it stands and does not scan the store.
    for (int i = 0; i < 100; i++)
        cacheDigestAdd(store_digest, storeKeyPublic(("http://m.example/" + std::to_string(i)).c_str(), METHOD_GET));
    // At 5 bits per entry, 16000 entries need 80000 bits, or 10000 bytes. The copy is taken before
    // the rewrite so that the published body can be compared with it.
    const std::string mask((const char *)store_digest->mask, 10000);
    const int before = sd_state.rewrite_count;
    storeDigestRewriteStart(nullptr);
    StoreEntry *e = sd_state.rewrite_lock;
    ASSERT_NE(e, nullptr);
    // The rewrite lets go of its entry when it ends. This extra lock keeps e readable until the
    // end of the test, even after a newer object has replaced it.
    storeLockObject(e);
    runEvents();
    const std::string log = logText();
    EXPECT_NE(log.find("storeDigestSwapOutStep: size: 10000 offset: 0 chunk: 4096 bytes\n"), std::string::npos);
    EXPECT_NE(log.find("storeDigestSwapOutStep: size: 10000 offset: 4096 chunk: 4096 bytes\n"), std::string::npos);
    EXPECT_NE(log.find("storeDigestSwapOutStep: size: 10000 offset: 8192 chunk: 1808 bytes\n"), std::string::npos)
        << log;
    EXPECT_EQ(sd_state.rewrite_count, before + 1);
    EXPECT_TRUE(eventQueued(storeDigestRewriteStart, nullptr));

    // A complete public special object at the internal URL.
    EXPECT_EQ(storeGetPublic(digestUrl().c_str(), METHOD_GET), e);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_SPECIAL));
    const std::string obj = stored(e);
    const size_t hdr_end = obj.find("\r\n\r\n");
    ASSERT_NE(hdr_end, std::string::npos);
    const std::string head = obj.substr(0, hdr_end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.0 200 Cache Digest OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: application/cache-digest\r\n"), std::string::npos) << head;
    // 128 bytes of control block plus 10000 of mask.
    EXPECT_NE(head.find("Content-Length: 10128\r\n"), std::string::npos) << head;
    const HttpReply *rep = e->mem_obj->reply;
    EXPECT_EQ(rep->expires - rep->last_modified, 3600);
    EXPECT_EQ(e->expires, rep->expires);
    const std::string body = obj.substr(hdr_end + 4);
    ASSERT_EQ(body.size(), 10128u);
    unsigned char cblock[CACHE_DIGEST_CBLOCK_SZ];
    const DigestCBlock cb = cacheDigestCBlockOf(store_digest);
    cacheDigestCBlockPack(&cb, cblock);
    EXPECT_EQ(body.substr(0, 128), std::string((const char *)cblock, 128));
    EXPECT_EQ(body.substr(128), mask);

    // The next rewrite takes the URL over; the older object goes.
    storeDigestRewriteStart(nullptr);
    runEvents();
    StoreEntry *newer = storeGetPublic(digestUrl().c_str(), METHOD_GET);
    ASSERT_NE(newer, nullptr);
    EXPECT_NE(newer, e);
    // The replaced entry is marked for release but still exists, thanks to the lock taken above,
    // so its flags can be read.
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    storeUnlockObject(e);
}

TEST_F(StoreDigestTest, StoreReadyRebuildsFirstAndTheRewriteWaits)
{
    std::vector<StoreEntry *> entries = {object("http://a.example/1"), object("http://a.example/2")};
    storeDigestNoteStoreReady();
    // The rewrite's entry exists at once but holds nothing yet.
    StoreEntry *e = sd_state.rewrite_lock;
    ASSERT_NE(e, nullptr);
    // Both jobs hold their locks at this point: the rebuild is running, and the rewrite has its
    // entry but is held back.
    EXPECT_EQ(sd_state.rebuild_lock, 1);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0);
    EXPECT_NE(logText().find("storeDigestRewriteStart: waiting for rebuild to finish.\n"), std::string::npos);
    storeLockObject(e);
    runEvents();
    // What it published is the finished rebuild: both objects present.
    const std::string body = stored(e).substr(stored(e).find("\r\n\r\n") + 4);
    // An empty digest of the same capacity and bits per entry gives keys the same bit positions,
    // so the published mask can be copied in and queried. The size check guards the memcpy that
    // follows.
    CacheDigest *copy = cacheDigestCreate(store_digest->capacity, 5);
    ASSERT_EQ(body.size(), 128u + (size_t)copy->mask_size);
    memcpy(copy->mask, body.data() + 128, (size_t)copy->mask_size);
    for (StoreEntry *o : entries)
        EXPECT_EQ(cacheDigestTest(copy, o->key), 1);
    EXPECT_EQ(cacheDigestCBlockUnpack((const unsigned char *)body.data()).count, 2);
    cacheDigestDestroy(copy);
    storeUnlockObject(e);
}

TEST_F(StoreDigestTest, RebuildStartedDuringARewriteWaitsWithoutTouchingTheMask)
{
    // A 10000-byte mask takes three slices to write, which leaves steps between which the waiting
    // rebuild can be observed.
    cacheDigestChangeCap(store_digest, 16000);
    StoreEntry *o = object("http://late.example/");
    storeDigestRewriteStart(nullptr);
    ASSERT_NE(sd_state.rewrite_lock, nullptr);
    storeDigestRebuildStart(nullptr);
    EXPECT_NE(logText().find("storeDigestRebuildStart: waiting for Rewrite to finish.\n"), std::string::npos);
    // The rewrite's steps run; the mask keeps its size and stays empty of
    // the new object until the rewrite has ended.
    for (int i = 0; i < 3 && sd_state.rewrite_lock; i++) {
        EXPECT_EQ(store_digest->capacity, 16000);
        EXPECT_EQ(cacheDigestTest(store_digest, o->key), 0);
        eventRun();
    }
    EXPECT_EQ(sd_state.rewrite_lock, nullptr);
    // With the rewrite over, the rebuild that was put off gets its turn and picks up the object.
    runEvents();
    EXPECT_EQ(sd_state.rebuild_lock, 0);
    EXPECT_EQ(cacheDigestTest(store_digest, o->key), 1);
}

TEST_F(StoreDigestTest, PageBeforeAnyRebuildShowsZeroCounters)
{
    // The counters are global and carry over from earlier tests, so they are cleared to imitate a
    // fresh program.
    memset(&sd_stats, 0, sizeof(sd_stats));
    const std::string p = page();
    // Capacity 100 at 5 bits per entry is 500 bits, or 62.5 bytes, rounded up to 63.
    EXPECT_NE(p.find("store digest: size: 63 bytes\n"), std::string::npos) << p;
    // A percentage of a zero total is printed as -1.00, so an empty digest causes no division by
    // zero.
    EXPECT_NE(p.find("\t added: 0 rejected: 0 ( -1.00 %) del-ed: 0\n"), std::string::npos) << p;
    EXPECT_NE(p.find("\t collisions: on add: -1.00 % on rej: -1.00 %\n"), std::string::npos) << p;
}

} // namespace
