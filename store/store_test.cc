// Store entries: keys and the index, creation, locking and the fate of an
// entry at its last unlock, appends, completion and abort, the entry's
// times, release (also during the rebuild) and the cachability gate.
#include "store/store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/rfc1123.h"
#include "runtime/MemPool.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "store/stmem.h"
#include "store/store_client.h"
#include "store/store_test_setup.h"

namespace {

// Drives store entries through their whole life on an in-memory store and checks, after a step,
// what the entry, the index and the global counters hold. The usual path is create, append,
// complete or abort, then unlock, and the last unlock decides whether the entry stays. Fixture
// tests start from storeTestInit and end by running queued events and dropping the entries left
// over. State is shared through globals such as use_private_keys, currentSeconds, Config and
// store_table, so a test that changes one either puts it back or relies on the next setup. Order
// matters: an entry still pending at its last unlock is marked and not freed, so tests complete or
// abort it first.
request_flags flagsOf(bool cachable, bool hierarchical)
{
    request_flags f = {};
    f.cachable = cachable;
    f.hierarchical = hierarchical;
    return f;
}

// Reads the table's own count, so entries under a private key are counted as well as public ones.
// The tests use it to tell an entry that was destroyed from one that merely lost its public key.
int entriesInIndex()
{
    return store_table->count;
}

/*
 * Completes a small public entry the way storeComplete does, without waking
 * the swap-out: these tests have no cache directory, and writing swap files
 * is the disk store's business.
 */
void completeInMemory(StoreEntry *e)
{
    // The size is frozen at the bytes appended so far, so call this after the last append: after a
    // 5-byte append object_sz becomes 5. No length check runs here, so a reply with a wrong
    // Content-Length is not marked.
    e->mem_obj->object_sz = e->mem_obj->inmem_hi;
    e->store_status = STORE_OK;
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { storeTestInit(); }
    void TearDown() override
    {
        // Events go first, so that a callback queued by a storeAbort in the test body fires here
        // and is not left to run in the middle of the next test.
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
    // The entry comes back pending and with one lock, which the caller owes back through
    // storeUnlockObject. With use_private_keys at its usual 1 the key is private, so a second
    // create for the same URL does not disturb an entry that is already public.
    StoreEntry *create(const char *url, bool cachable = true, bool hierarchical = true)
    {
        return storeCreateEntry(url, url, flagsOf(cachable, hierarchical), METHOD_GET);
    }
    // The key is chosen while the entry is created, so the global needs to be 0 just for that
    // call. It is set back to 1 because the other tests count on create giving private keys.
    StoreEntry *createPublic(const char *url)
    {
        use_private_keys = 0;
        StoreEntry *e = create(url);
        use_private_keys = 1;
        return e;
    }
};

TEST_F(StoreTest, CreatedEntryKeyAndFlagsFollowTheRequestFlags)
{
    // A public key needs all three conditions at once: cachable, hierarchical and use_private_keys
    // at 0. The third row fails on hierarchical alone and gets a private key although the entry
    // stays cachable. A request that is not cachable gives an entry marked for release from the
    // start.
    struct Case {
        bool cachable, hierarchical;
        int private_keys;
        bool public_key, cachable_bit, release_request;
    } cases[] = {
        {true, true, 0, true, true, false},
        {true, true, 1, false, true, false},
        {true, false, 0, false, true, false},
        {false, true, 0, false, false, true},
        {false, false, 1, false, false, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A URL of its own for each row keeps a public entry of an earlier row, still locked in
        // the index, from answering this row's lookup.
        std::string url = "http://create/" + std::to_string(n++);
        use_private_keys = c.private_keys;
        StoreEntry *e = create(url.c_str(), c.cachable, c.hierarchical);
        use_private_keys = 1;
        EXPECT_EQ(e->store_status, STORE_PENDING);
        EXPECT_EQ(e->lock_count, 1);
        EXPECT_EQ(e->swap_file_number, -1);
        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_VALIDATED));
        EXPECT_EQ(!EBIT_TEST(e->flags, KEY_PRIVATE), c.public_key) << url;
        EXPECT_EQ(!!EBIT_TEST(e->flags, ENTRY_CACHABLE), c.cachable_bit) << url;
        EXPECT_EQ(!!EBIT_TEST(e->flags, RELEASE_REQUEST), c.release_request) << url;
        // Comparing the found pointer with e tests both directions: a public entry must be the one
        // found, and for a private one the public lookup must give something else.
        EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET) == e, c.public_key) << url;
        EXPECT_EQ(storeGet(e->key), e);
        EXPECT_EQ(e->lastref, currentSeconds);
        // Creation stores a real 0 here. It differs from the "none" of a zero-filled entry, whose
        // times read as -1.
        EXPECT_EQ(e->timestamp, 0);
    }
}

TEST_F(StoreTest, IndexStartsAtTheEstimateAndGrowsWithTheEntries)
{
    // The rate is 86400 divided by the buckets, rounded down: 86400 / 8192 gives 10, 86400 / 32768
    // gives 2 and 86400 / 65536 gives 1. A larger cache therefore gets more buckets and a shorter
    // interval.
    struct {
        int64_t cache_swap_kb;
        int buckets;
        int rate;
    } sizing[] = {
        {.cache_swap_kb = 102400, .buckets = 8192, .rate = 10},
        {.cache_swap_kb = 13LL * 1024 * 1024, .buckets = 32768, .rate = 2}, // a million 13 KB objects
        {.cache_swap_kb = 200LL * 1024 * 1024, .buckets = 65536, .rate = 1},
    };
    for (const auto &c : sizing) {
        Config.cache_swap = c.cache_swap_kb;
        storeSizeHashTable();
        EXPECT_EQ(store_bucket_count, c.buckets) << c.cache_swap_kb;
        EXPECT_EQ(store_maintain_rate, c.rate) << c.cache_swap_kb;
    }
    // The loop above left the sizes of the largest cache behind. Setting the store up again puts
    // the index back to 8192 buckets, the known start for the growth below.
    storeTestInit();
    ASSERT_EQ(store_table->size, 8192u);
    const int n = 20000;
    std::vector<StoreEntry *> entries;
    for (int i = 0; i < n; i++) {
        entries.push_back(createPublic(("http://grow/" + std::to_string(i)).c_str()));
        // Every entry added so far is looked up again, not just the latest thousand, because an
        // entry lost while its bucket was split would be an older one. Doing it after each
        // insertion would make the test quadratic in full, so it is done 20 times.
        if (i % 1000 == 999) {
            for (StoreEntry *e : entries)
                ASSERT_EQ(storeGet(e->key), e) << "after " << i + 1 << " entries";
        }
    }
    // Ending at exactly 20000 shows that the index grows bucket by bucket: doubling from 8192
    // would have ended at 16384 or 32768. The rate follows the growth, 86400 / 20000 being 4.
    EXPECT_EQ(store_table->size, (unsigned int)n) << "one bucket per entry";
    EXPECT_EQ(store_bucket_count, n);
    EXPECT_EQ(store_maintain_rate, 86400 / n);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(storeGetPublic(("http://grow/" + std::to_string(i)).c_str(), METHOD_GET), entries[i]) << i;
    // Aborting first gives the entry a final status, without which the unlock would just mark it.
    // The vector keeps the old pointers after this loop, so its first 20000 elements must not be
    // read again.
    for (StoreEntry *e : entries) {
        storeAbort(e);
        storeUnlockObject(e);
    }
    EXPECT_EQ(entriesInIndex(), 0);
    EXPECT_EQ(store_bucket_count, n) << "the index keeps its buckets";
    // past 86400 buckets the rate stays at 1 second
    for (int i = 0; i < 90000; i++)
        entries.push_back(createPublic(("http://grow/more/" + std::to_string(i)).c_str()));
    // With 90000 buckets the plain division 86400 / 90000 would give 0, so this checks the lower
    // bound of 1.
    EXPECT_EQ(store_maintain_rate, 1);
    // seen carries the table size from one walk step to the next. Starting it at 0 means no
    // earlier step, so the first call returns the plain 2 buckets and does not count all 90000 as
    // newly gained.
    unsigned int seen = 0;
    EXPECT_EQ(storeHashWalkBuckets(&seen), 2) << "a walk takes two buckets a step past 65536";
    EXPECT_EQ(seen, store_table->size);
    for (int i = 0; i < 10; i++)
        entries.push_back(createPublic(("http://grow/last/" + std::to_string(i)).c_str()));
    // The ten insertions added ten buckets to an index that was already full, so the step is 2 +
    // 10 = 12. A walk that ignored the growth would fall behind an index that keeps growing.
    EXPECT_EQ(storeHashWalkBuckets(&seen), 2 + 10) << "and the buckets the index gained since its last step";
}

// An entry's times in 32 bits: every time up to 2106 as it is, past 2038
// too, none (-1) for a zero-filled entry and for any earlier time.
TEST(StoreTimeTest, HoldsEveryTimeFrom1970To2106)
{
    // All-zero bits must read as -1, which uses up one of the 2^32 values. That leaves 0 through
    // UINT32_MAX - 1 for real times, and so the greatest time is one below UINT32_MAX.
    const time_t last = (time_t)UINT32_MAX - 1; // 2106-02-07 06:28:14
    struct {
        time_t set;
        time_t reads;
    } cases[] = {
        {.set = -1, .reads = -1},
        {.set = 0, .reads = 0},
        {.set = 1, .reads = 1},
        {.set = 1766000000, .reads = 1766000000},               // 2025
        {.set = (time_t)INT32_MAX, .reads = (time_t)INT32_MAX}, // 2038-01-19 03:14:07
        {.set = (time_t)INT32_MAX + 1, .reads = (time_t)INT32_MAX + 1},
        {.set = 4102444800, .reads = 4102444800}, // 2100
        {.set = last, .reads = last},
        {.set = last + 1, .reads = last},
        {.set = 253402300799, .reads = last}, // 9999-12-31, the latest date a header holds
        {.set = -2, .reads = -1},
        {.set = INT64_MIN, .reads = -1},
    };
    // A value outside the range is clamped and does not wrap: last + 1 reads back as last, and -2
    // or INT64_MIN reads back as -1. Wrapping would turn a far future date into one near 1970.
    for (const auto &c : cases) {
        StoreTime t = {};
        EXPECT_EQ((time_t)t, -1) << "zero-filled";
        t = c.set;
        EXPECT_EQ((time_t)t, c.reads) << c.set;
    }
    // The same zero-filled start applies to the fields of a whole entry, so an entry cleared to
    // zeros has no times and needs no separate initialisation of them.
    StoreEntry e = {};
    EXPECT_EQ(e.timestamp, -1);
    EXPECT_EQ(e.expires, -1);
    e.expires = e.lastmod = (time_t)INT32_MAX + 86400;
    EXPECT_EQ(e.lastmod, (time_t)INT32_MAX + 86400);
    EXPECT_GT(e.expires, (time_t)INT32_MAX) << "a date after 2038 stays after it";
}

// A crowd of readers on one object: its lock count must not wrap round to 0
// and release the entry while they still hold it.
TEST_F(StoreTest, ManyMoreLocksThanAShortCountHoldsKeepTheEntry)
{
    // This ties the width of the lock count to the highest number of descriptors at compile time:
    // 2^25 is 33554432, and a ceiling raised to that or beyond stops the build here.
    static_assert((1u << 25) > BRELK_MAXFD_CEILING, "a lock per descriptor fits the count");
    // The number must exceed 65535 to mean anything. A 16-bit count would hold 70001 as 4465 and
    // would reach 0 after 4465 of the unlocks below, with tens of thousands of readers still to
    // go.
    const int readers = 70000;
    StoreEntry *e = createPublic("http://crowd/");
    for (int i = 0; i < readers; i++)
        storeLockObject(e);
    EXPECT_EQ(e->lock_count, (unsigned)readers + 1);
    for (int i = 0; i < readers; i++)
        storeUnlockObject(e);
    EXPECT_EQ(e->lock_count, 1u);
    EXPECT_EQ(storeGetPublic("http://crowd/", METHOD_GET), e) << "released while locked";
    storeAbort(e);
    storeUnlockObject(e);
}

// The entry holds its key: no record of its own, the bytes in the entry
// while it is in the index and zeros once it has left.
TEST_F(StoreTest, TheEntryHoldsItsKeyWhileInTheIndex)
{
    EXPECT_LE(sizeof(StoreEntry), 88u) << "one per cached object: it must not grow";
    const MemPool *pool = nullptr;
    // The pool is looked up by its label because the registry is a plain list of untyped pointers.
    // A slot may be null, so p is tested before its label is read.
    for (int i = 0; i < memPoolRegistry.count && !pool; i++) {
        const MemPool *p = static_cast<const MemPool *>(memPoolRegistry.items[i]);
        if (p && strcmp(p->label, "StoreEntry") == 0)
            pool = p;
    }
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(pool->chunked) << "entries lie side by side, with no header each";
    // The count of separate digest records is taken before the entry exists. It must be unchanged
    // after a change of key too, which would show a record allocated for either the private or the
    // public key.
    const int digests = memInUse(MEM_MD5_DIGEST);
    StoreEntry *e = create("http://held/");
    EXPECT_TRUE(e->keyed);
    EXPECT_EQ(storeGet(e->key), e);
    StoreKey priv[MD5_DIGEST_CHARS];
    // The bytes are copied because the public key is written over them inside the entry. A pointer
    // to e->key kept from here would read the new key afterwards.
    storeKeyCopy(priv, e->key);
    storeSetPublicKey(e);
    EXPECT_EQ(storeKeyHashCmp(e->key, storeKeyPublic("http://held/", METHOD_GET)), 0);
    EXPECT_EQ(storeGet(priv), nullptr) << "the private key left with the entry's old key";
    EXPECT_EQ(storeGetPublic("http://held/", METHOD_GET), e);
    EXPECT_EQ(memInUse(MEM_MD5_DIGEST), digests);
    // This takes the entry out of the index and clears its key but does not free it, so e can
    // still be read below and put back.
    storeHashDelete(e);
    EXPECT_FALSE(e->keyed);
    EXPECT_EQ(storeKeyNull(e->key), 1);
    EXPECT_STREQ(storeEntryKeyText(e), "[null_key]");
    EXPECT_EQ(storeGetPublic("http://held/", METHOD_GET), nullptr);
    EXPECT_EQ(entriesInIndex(), 0);
    // The entry goes back under its saved private key, so that the abort and the last unlock find
    // it indexed as they would any other entry.
    storeHashInsert(e, priv);
    EXPECT_EQ(storeGet(priv), e);
    storeAbort(e);
    storeUnlockObject(e);
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, PrivateKeyTakesTheNextIdAndWraps)
{
    // Starting one below the limit makes the first entry take INT_MAX and the second wrap. The
    // wrap must go to 1: adding one to INT_MAX would overflow a signed int, which is undefined.
    store_key_counter = INT_MAX - 1;
    StoreEntry *a = create("http://wrap/");
    EXPECT_EQ(a->mem_obj->id, INT_MAX);
    EXPECT_EQ(storeKeyHashCmp(a->key, storeKeyPrivate("http://wrap/", METHOD_GET, INT_MAX)), 0);
    // The URL and method are the same as for a, so the id alone keeps the two private keys apart.
    StoreEntry *b = create("http://wrap/");
    EXPECT_EQ(b->mem_obj->id, 1);
    EXPECT_EQ(storeKeyHashCmp(b->key, storeKeyPrivate("http://wrap/", METHOD_GET, 1)), 0);
    // an entry that already has a private key keeps it and the counter
    StoreKey before[16];
    storeKeyCopy(before, b->key);
    storeSetPrivateKey(b);
    EXPECT_EQ(store_key_counter, 1);
    EXPECT_EQ(storeKeyHashCmp(b->key, before), 0);
}

TEST_F(StoreTest, PrivateKeyWithoutMemObjectUsesJunk)
{
    // Without a MemObject there is no URL, method or id to build the key from. The key is made
    // from fixed text and the next counter value instead, here 6 + 1 = 7, so such entries still
    // get keys that differ from one another.
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    store_key_counter = 6;
    storeSetPrivateKey(e);
    EXPECT_EQ(storeKeyHashCmp(e->key, storeKeyPrivate("JUNK", METHOD_NONE, 7)), 0);
    EXPECT_EQ(storeGet(e->key), e);
    // Giving the entry a key also puts it in the index and at the head of the LRU list. It holds
    // no lock, so the release below destroys it at once.
    EXPECT_EQ(store_lru.head, &e->lru);
    storeRelease(e);
    EXPECT_EQ(entriesInIndex(), 0);
}

/* A complete copy of url, idle in memory under its public key. */
StoreEntry *idleCopy(const char *url)
{
    // Both the create and the setting back are written out because this helper is a free function,
    // outside the fixture and its createPublic.
    use_private_keys = 0;
    StoreEntry *e = storeCreateEntry(url, url, flagsOf(true, true), METHOD_GET);
    use_private_keys = 1;
    storeAppend(e, "old copy", 8);
    completeInMemory(e);
    // The only lock is given up here. The entry survives because it is complete and whole in
    // memory, so the returned pointer stays good just as long as the index keeps the entry.
    EXPECT_EQ(storeUnlockObject(e), 0);
    return e;
}

/* (The copy released once the new object stands, and the swap log of
 * both, are in store_swapout_test.cc, which has a cache directory.) */
TEST_F(StoreTest, ACopyWhoseKeyAPendingEntryTakesComesBackWhenTheNewOneDoesNotStand)
{
    struct Case {
        const char *name;
        // Called when neu is pending, holds the public key and has one lock. It must leave neu
        // with one lock again, since the loop unlocks it once afterwards.
        void (*end)(StoreEntry *neu); /* how the new object ends */
        bool copy_back;               /* the copy holds the key again */
    } cases[] = {
        /* these tests have no cache directory: the swap-out refuses it */
        {"completes where no swap file can take it", [](StoreEntry *n) { storeComplete(n); }, true},
        {"aborted: its client reset", [](StoreEntry *n) { storeAbort(n); }, true},
        {"refused while it arrives",
         [](StoreEntry *n) {
             storeReleaseRequest(n);
             storeComplete(n);
         },
         true},
        {"completes longer than its reply says",
         [](StoreEntry *n) {
             // The reply now promises 4 + 2 = 6 bytes while the loop has appended 8, so
             // storeComplete finds the object two bytes too long and refuses it.
             n->mem_obj->reply->hdr_sz = 4;
             n->mem_obj->reply->content_length = 2;
             storeComplete(n);
         },
         true},
        {"cut short: its producer marks it so",
         [](StoreEntry *n) {
             // The mark is set before completion, so the entry is already known to be bad when
             // storeComplete decides whether the copy aside may go.
             EBIT_SET(n->flags, ENTRY_BAD_LENGTH);
             storeComplete(n);
             storeReleaseRequest(n);
         },
         true},
        {"left by its last holder, then completed",
         [](StoreEntry *n) {
             // The unlock takes the count to 0 while neu is pending, which marks it and leaves it
             // in place. It is locked again before completion so that the loop's own unlock has a
             // lock to give up.
             storeUnlockObject(n);
             EXPECT_EQ(storeGetPublic(storeUrl(n), METHOD_GET), n) << "marked, it keeps the key meanwhile";
             storeLockObject(n);
             storeComplete(n);
         },
         true},
        {"purged",
         [](StoreEntry *n) {
             // A purge is aimed at the URL, not at one fetch of it. Bringing the old copy back
             // would undo the purge, so this is the one row where the copy must go as well.
             storeRelease(n);
             storeComplete(n);
         },
         false},
    };
    int i = 0;
    for (const Case &c : cases) {
        const std::string url = "http://aside/" + std::to_string(i++);
        StoreEntry *old = idleCopy(url.c_str());
        // The new entry starts under a private key and leaves the old copy public. The copy is
        // displaced later, when storeSetPublicKey gives neu the same key.
        StoreEntry *neu = create(url.c_str());
        storeAppend(neu, "new copy", 8);
        storeSetPublicKey(neu);
        EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET), neu) << c.name;
        ASSERT_EQ(storeDisplacedCopy(neu), old) << c.name;
        EXPECT_TRUE(EBIT_TEST(old->flags, KEY_PRIVATE)) << c.name;
        // The lock is the one the pending entry holds on the copy it set aside. It keeps the idle
        // copy from being freed while its fate is open, and the private key keeps it from being
        // served.
        EXPECT_EQ(old->lock_count, 1) << c.name;
        EXPECT_EQ(entriesInIndex(), 2) << c.name;
        c.end(neu);
        EXPECT_EQ(storeDisplacedCopy(neu), nullptr) << c.name;
        if (c.copy_back) {
            EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET), old) << c.name;
            // The lock held for the waiting time has been given back too. A count left at 1 would
            // keep the copy in the index for good.
            EXPECT_EQ(old->lock_count, 0) << c.name;
            EXPECT_FALSE(EBIT_TEST(old->flags, RELEASE_REQUEST)) << c.name;
            EXPECT_EQ(storeTestEntryText(old), "old copy") << c.name;
        } else {
            EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET), nullptr) << c.name;
            EXPECT_EQ(entriesInIndex(), 1) << c.name << ": the copy is released";
        }
        storeUnlockObject(neu);
        // The copy that came back is idle and would stay in the index. It has to go before the
        // next row, which expects exactly two entries.
        storeTestDropAllEntries();
    }
}

TEST_F(StoreTest, OnlyACompleteKeptCopyWaitsAside)
{
    struct Case {
        const char *name;
        // Each row breaks one condition for waiting aside and leaves the others met, so a failure
        // points to that condition. The first three change the old copy, and the last completes
        // the new entry instead.
        void (*make_old)(StoreEntry *old);
        bool new_complete;
    } cases[] = {
        {"a negative reply", [](StoreEntry *o) { EBIT_SET(o->flags, ENTRY_NEGCACHED); }, false},
        {"still being fetched", [](StoreEntry *o) { o->store_status = STORE_PENDING; }, false},
        {"still being written to disk", [](StoreEntry *o) { o->swap_status = SWAPOUT_WRITING; }, false},
        {"for a new object already complete", [](StoreEntry *) {}, true},
    };
    int i = 0;
    for (const Case &c : cases) {
        const std::string url = "http://notaside/" + std::to_string(i++);
        StoreEntry *old = idleCopy(url.c_str());
        // An idle copy without a lock could be destroyed as soon as the new entry takes its key.
        // This lock keeps old readable for the checks that follow.
        storeLockObject(old);
        c.make_old(old);
        StoreEntry *neu = create(url.c_str());
        if (c.new_complete)
            completeInMemory(neu);
        storeSetPublicKey(neu);
        EXPECT_EQ(storeDisplacedCopy(neu), nullptr) << c.name;
        EXPECT_TRUE(EBIT_TEST(old->flags, RELEASE_REQUEST)) << c.name;
        // The states changed by make_old are set back first. An entry that looks pending would be
        // marked by the unlock and stay, and one that looks half written has no real write that
        // would ever finish.
        old->store_status = STORE_OK;
        old->swap_status = SWAPOUT_NONE;
        EXPECT_EQ(storeUnlockObject(old), 0) << c.name;
        EXPECT_EQ(entriesInIndex(), 1) << c.name << ": the old holder is released";
        storeTestDropAllEntries();
    }
}

TEST_F(StoreTest, ANewerFetchThatTakesTheKeyInheritsTheCopyAside)
{
    // Three entries share one URL here: old waits, first displaces it and second displaces first.
    // The copy must move along the chain, or the first abort would bring it back while second is
    // still fetching.
    StoreEntry *old = idleCopy("http://overtaken/");
    StoreEntry *first = create("http://overtaken/");
    storeSetPublicKey(first);
    ASSERT_EQ(storeDisplacedCopy(first), old);
    StoreEntry *second = create("http://overtaken/");
    // first is pending and so cannot wait aside itself; it is marked for release. What it held,
    // the old copy and its lock, passes to second.
    storeSetPublicKey(second);
    EXPECT_EQ(storeGetPublic("http://overtaken/", METHOD_GET), second);
    EXPECT_TRUE(EBIT_TEST(first->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeDisplacedCopy(second), old);
    // the overtaken fetch ends: the copy still waits for the second
    storeAbort(first);
    storeUnlockObject(first);
    EXPECT_EQ(storeDisplacedCopy(second), old);
    EXPECT_EQ(storeGetPublic("http://overtaken/", METHOD_GET), second);
    // second holds both the key and the copy, so its abort is the one that gives the key back to
    // old.
    storeAbort(second);
    EXPECT_EQ(storeGetPublic("http://overtaken/", METHOD_GET), old);
    storeUnlockObject(second);
    storeRelease(old);
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, NewPublicKeyMakesALockedOldHolderPrivate)
{
    // old is pending, so it cannot wait aside for the new entry. It is locked as well, so it
    // cannot be freed: it moves to a private key, where its own holder still finds it, and expires
    // at once.
    StoreEntry *old = createPublic("http://clash2/");
    StoreEntry *neu = create("http://clash2/");
    storeSetPublicKey(neu);
    EXPECT_EQ(storeGetPublic("http://clash2/", METHOD_GET), neu);
    EXPECT_TRUE(EBIT_TEST(old->flags, KEY_PRIVATE));
    EXPECT_TRUE(EBIT_TEST(old->flags, RELEASE_REQUEST));
    EXPECT_EQ(old->expires, currentSeconds);
    EXPECT_EQ(storeGet(old->key), old);
    storeAbort(old);
    storeUnlockObject(old);
    storeAbort(neu);
    storeUnlockObject(neu);
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, LockMovesToTheHeadOfTheLru)
{
    StoreEntry *a = create("http://lru/a");
    StoreEntry *b = create("http://lru/b");
    EXPECT_EQ(store_lru.head, &b->lru);
    // The count is set by hand so that the next lock is a first one. A real unlock would also run
    // the last-unlock handling and mark this pending entry for release.
    a->lock_count = 0;
    storeLockObject(a);
    EXPECT_EQ(store_lru.head, &a->lru);
    // a lock that is not the first does not move it
    storeLockObject(b);
    EXPECT_EQ(store_lru.head, &a->lru);
    // The clock moves so that lastref can be seen to change. Every lock renews it, even one that
    // leaves the place in the LRU list alone.
    storeTestSetClock(currentSeconds + 5);
    storeLockObject(b);
    EXPECT_EQ(b->lastref, currentSeconds);
}

TEST_F(StoreTest, UnlockingAPendingEntryMarksItButKeepsIt)
{
    StoreEntry *e = createPublic("http://pending/");
    // Moving the clock first makes the expiry check below mean something: it can match the new
    // time only if the unlock itself has set it.
    storeTestSetClock(currentSeconds + 3);
    EXPECT_EQ(storeUnlockObject(e), 0);
    EXPECT_EQ(entriesInIndex(), 1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(e->expires, currentSeconds);
    // only the bit is set: the key stays, but the entry may not be served
    EXPECT_EQ(storeGetPublic("http://pending/", METHOD_GET), e);
    EXPECT_EQ(storeEntryValidToSend(e), 0);
    // the producer finishes; the next unlock releases it
    storeLockObject(e);
    storeComplete(e);
    EXPECT_EQ(storeUnlockObject(e), 0);
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, LastUnlockKeepsAWholeObjectInMemory)
{
    StoreEntry *e = createPublic("http://hot/");
    // The request is linked twice, once for this test and once for the entry. After the last
    // unlock a link count of 1 shows that the entry gave up its own link and left the test's
    // alone.
    request_t *r = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
    e->mem_obj->request = requestLink(r);
    storeAppend(e, "hello", 5);
    completeInMemory(e);
    // The number of hot objects is global and is compared with this start value, so the test does
    // not depend on what was counted before.
    int hot = store_hot_objects;
    EXPECT_EQ(storeUnlockObject(e), 0);
    EXPECT_EQ(e->mem_status, IN_MEMORY);
    EXPECT_EQ(store_hot_objects, hot + 1);
    EXPECT_EQ(e->mem_obj->request, nullptr);
    EXPECT_EQ(r->link_count, 1);
    EXPECT_EQ(inmem_lru.head, &e->mem_obj->lru);
    EXPECT_EQ(storeGetPublic("http://hot/", METHOD_GET), e);
    requestUnlink(r);
    storeRelease(e);
    EXPECT_EQ(store_hot_objects, hot);
    EXPECT_EQ(entriesInIndex(), 0);
}

/* The header a server sent for a 1 KB object, as the HTTP module stores it. */
const char storedHead[] = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Tue, 15 Dec 2026 22:00:00 GMT\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Length: 1024\r\n"
                          "Last-Modified: Sun, 15 Nov 2026 22:00:00 GMT\r\nConnection: keep-alive\r\n"
                          "ETag: \"6553a2c0-400\"\r\nAccept-Ranges: bytes\r\n\r\n";

/* A public entry holding storedHead and a 1 KB body, with the reply parsed
 * from that header as the HTTP module parses it; complete, locked once. */
StoreEntry *storedObject(const std::string &url)
{
    // The public key is needed so that the object stays in memory, findable, after its last
    // unlock.
    use_private_keys = 0;
    StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), flagsOf(true, true), METHOD_GET);
    use_private_keys = 1;
    const std::string text = storedHead + std::string(1024, 'b');
    // The parse and the append below use the same text. Parsing the stored bytes again must
    // therefore give the same reply, which is the promise made by the flag set next.
    EXPECT_EQ(httpReplyParse(e->mem_obj->reply, text.c_str()), 1);
    // This tells the store that the reply holds nothing beyond what its pages hold, so the header
    // fields may be dropped when the entry goes idle. For a reply that was built or changed by
    // hand the flag must stay 0.
    e->mem_obj->reply_is_stored_header = 1;
    storeAppend(e, text.data(), (int64_t)text.size());
    completeInMemory(e);
    memTrimTail(&e->mem_obj->data);
    return e;
}

std::string packedReply(const HttpReply *rep)
{
    // The packed buffer belongs to the caller. It is copied into a string by its length and then
    // freed, so the result can be compared long after the reply has changed.
    MemBuf mb = httpReplyPack(rep);
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

TEST_F(StoreTest, AnIdleObjectInMemoryKeepsNoHeaderFields)
{
    const int n = 20;
    // These are the records that each idle object keeps one of. Counts are compared as differences
    // from before, since other entries may already have records in the same pools.
    const mem_type kept[] = {MEM_STOREENTRY, MEM_MEMOBJECT, MEM_HTTPREPLY};
    int before[MEM_MAX] = {};
    for (const mem_type t : kept)
        before[t] = memInUse(t);
    before[MEM_HTTPHEADERENTRY] = memInUse(MEM_HTTPHEADERENTRY);
    before[MEM_MD5_DIGEST] = memInUse(MEM_MD5_DIGEST);
    // This is the total taken before the objects are made. The growth is divided by n below, which
    // spreads any one-off allocation over 20 objects.
    const unsigned int pooled = TheMeter.inuse.level;
    std::vector<StoreEntry *> objects;
    for (int i = 0; i < n; i++) {
        objects.push_back(storedObject("http://idle.example/obj/" + std::to_string(i)));
        // The last unlock is the moment when the parsed fields are dropped. Before it each object
        // would hold eight header entries.
        EXPECT_EQ(storeUnlockObject(objects.back()), 0);
        EXPECT_EQ(objects.back()->mem_status, IN_MEMORY);
    }
    for (const mem_type t : kept)
        EXPECT_EQ(memInUse(t) - before[t], n) << t;
    EXPECT_EQ(memInUse(MEM_HTTPHEADERENTRY), before[MEM_HTTPHEADERENTRY]) << "no parsed header fields";
    EXPECT_EQ(memInUse(MEM_MD5_DIGEST), before[MEM_MD5_DIGEST]) << "the entry holds its key";
    /* the records left: the entry with its key, the MemObject, the reply
     * and its media type (the header fields took some 700 bytes more) */
    EXPECT_LE((TheMeter.inuse.level - pooled) / n, 600u);
    // The values that are needed without a lock outlive the fields: status, header size, content
    // length and media type are still in the reply and need no new parse.
    for (StoreEntry *e : objects) {
        const HttpReply *rep = e->mem_obj->reply;
        EXPECT_EQ(rep->sline.status, HTTP_OK);
        EXPECT_EQ(rep->hdr_sz, (int)strlen(storedHead));
        EXPECT_EQ(rep->content_length, 1024);
        EXPECT_STREQ(strBuf(rep->content_type), "application/octet-stream");
        storeRelease(e);
    }
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST(StoreRecords, TheRecordsOfAnIdleObjectLeaveNoHoles)
{
    /* every object held in memory keeps one of each: a hole is paid for
     * once per object, a malloc size class often twice */
    EXPECT_LE(sizeof(MemObject), 232u);
    // Two pointers and two ints with no padding between or after them, which is 24 bytes with
    // 8-byte pointers and 4-byte ints.
    EXPECT_LE(sizeof(mem_node), 2 * sizeof(void *) + 2 * sizeof(int));
}

TEST_F(StoreTest, AnIdleObjectsFieldsComeBackFromItsPagesUntilTheLastUnlock)
{
    StoreEntry *e = storedObject("http://idle.example/again");
    const std::string packed = packedReply(e->mem_obj->reply);
    const time_t expires = e->mem_obj->reply->expires, date = e->mem_obj->reply->date;
    // Counted while the fields are held. The header has eight of them, from Server to
    // Accept-Ranges, so each drop must lower the count by exactly 8 and each return must raise it
    // by 8.
    const int entries = memInUse(MEM_HTTPHEADERENTRY);
    storeUnlockObject(e);
    EXPECT_EQ(memInUse(MEM_HTTPHEADERENTRY), entries - 8);
    // The clock moves on before the fields come back, so that a time taken from the moment of the
    // second parse would differ from the first one.
    storeTestSetClock(currentSeconds + 100);
    // The second round shows that the fields can be dropped and read back more than once: the
    // first return must leave the reply still marked as a parse of its pages.
    for (int round = 0; round < 2; round++) {
        storeLockObject(e);
        // With two locks the first unlock is not the last, which separates "an unlock drops the
        // fields" from the real rule that the last one does.
        storeLockObject(e);
        HttpReply *rep = storeReplyFields(e);
        EXPECT_EQ(rep, e->mem_obj->reply);
        EXPECT_EQ(packedReply(rep), packed) << "the fields as first parsed";
        EXPECT_EQ(rep->expires, expires);
        EXPECT_EQ(rep->date, date);
        EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_SERVER), "nginx/1.22.1");
        // Asking again gives the same reply without a new parse. A second parse into it would show
        // as eight more header entries in the next check.
        EXPECT_EQ(storeReplyFields(e), rep);
        EXPECT_EQ(memInUse(MEM_HTTPHEADERENTRY), entries);
        storeUnlockObject(e);
        EXPECT_EQ(memInUse(MEM_HTTPHEADERENTRY), entries) << "held while a lock is left";
        storeUnlockObject(e);
        EXPECT_EQ(memInUse(MEM_HTTPHEADERENTRY), entries - 8);
    }
    EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    storeRelease(e);
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, ALoneReaderOfACompleteObjectTakesTheFieldsAndOthersCopyThem)
{
    struct Case {
        const char *name;
        int readers;
        int pending;     /* the object is still arriving */
        int freed_start; /* memory was freed from the object's start */
        int taken;
    } cases[] = {
        {.name = "a lone reader", .readers = 1, .pending = 0, .freed_start = 0, .taken = 1},
        {.name = "one of two readers", .readers = 2, .pending = 0, .freed_start = 0, .taken = 0},
        {.name = "a lone reader of a pending object", .readers = 1, .pending = 1, .freed_start = 0, .taken = 0},
        {.name = "a lone reader, the header gone from memory", .readers = 1, .pending = 0, .freed_start = 1,
         .taken = 0},
    };
    // The address of each int stands for one client of the entry; the ints themselves are given no
    // value.
    int readers[2];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreEntry *e = storedObject(std::string("http://reader.example/") + c.name);
        MemObject *mem = e->mem_obj;
        const std::string packed = packedReply(mem->reply);
        if (c.pending)
            e->store_status = STORE_PENDING;
        for (int i = 0; i < c.readers; i++)
            storeClientRegister(e, &readers[i]);
        // Only the offset is moved: it says that byte 0 is gone although the pages are still
        // there. The fields could then not be parsed again, so they have to stay with the stored
        // reply.
        if (c.freed_start)
            mem->inmem_lo = 1;
        const int entries = memInUse(MEM_HTTPHEADERENTRY);
        // A reader that is alone with a complete object gets the fields moved into its copy, and
        // the stored reply is left without them. Otherwise the fields are duplicated, which shows
        // below as 8 more header entries.
        HttpReply *copy = storeReplyReaderCopy(e);
        EXPECT_EQ(packedReply(copy), packed);
        EXPECT_EQ(mem->reply->fields_dropped, c.taken);
        EXPECT_EQ(memInUse(MEM_HTTPHEADERENTRY), entries + (c.taken ? 0 : 8)) << "fields copied or taken";
        /* the stored reply gets its fields back from the pages */
        EXPECT_EQ(packedReply(storeReplyFields(e)), packed);
        EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        // The copy belongs to the reader, so it is destroyed here whether its fields were taken or
        // duplicated.
        httpReplyDestroy(copy);
        // The offset and the status go back to those of a whole, complete object before the
        // readers leave. The last reader to leave a pending fetch could abort it, and a pending
        // entry would outlive the unlock.
        mem->inmem_lo = 0;
        e->store_status = STORE_OK;
        for (int i = 0; i < c.readers; i++)
            storeUnregister(e, &readers[i]);
        // Without this mark the complete object would stay in memory after its last unlock, and
        // the index would not be empty at the end.
        storeReleaseRequest(e);
        storeUnlockObject(e);
    }
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, OnlyAReplyParsedFromTheStoredHeaderIsDropped)
{
    struct Case {
        const char *name;
        int stored_header; /* the reply is the parse of the stored bytes */
        int cut_header;    /* the pages no longer hold what was parsed */
        int dropped;
        int released;
    } cases[] = {
        {.name = "parsed from the stored header", .stored_header = 1, .cut_header = 0, .dropped = 1, .released = 0},
        {.name = "built or changed since", .stored_header = 0, .cut_header = 0, .dropped = 0, .released = 0},
        {.name = "pages changed under it", .stored_header = 1, .cut_header = 1, .dropped = 1, .released = 1},
    };
    for (const Case &c : cases) {
        StoreEntry *e = storedObject(std::string("http://idle.example/") + c.name);
        // The flag decides alone whether the fields may go. With it at 0 the reply stays whole
        // through the idle time, since its pages may say something else.
        e->mem_obj->reply_is_stored_header = c.stored_header;
        const std::string packed = packedReply(e->mem_obj->reply);
        storeUnlockObject(e);
        EXPECT_EQ(e->mem_obj->reply->fields_dropped, c.dropped) << c.name;
        // The header ends in \r\n\r\n, so length - 2 is the \r of the closing blank line. With an
        // x there the header has no end any more and cannot be parsed again.
        if (c.cut_header)
            e->mem_obj->data.head->data[strlen(storedHead) - 2] = 'x';
        storeLockObject(e);
        const HttpReply *rep = storeReplyFields(e);
        EXPECT_FALSE(rep->fields_dropped) << c.name;
        // When the second parse fails the caller still gets a usable reply, with the status line
        // and no fields. The content length survives because it was never dropped, and the entry
        // is marked so that it goes at its next last unlock.
        EXPECT_EQ(packedReply(rep), c.cut_header ? std::string("HTTP/1.1 200 OK\r\n\r\n") : packed) << c.name;
        EXPECT_EQ(rep->content_length, 1024) << c.name;
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, c.released != 0) << c.name;
        EXPECT_EQ(storeUnlockObject(e), 0);
        // The marked entry has been destroyed by the unlock above and must not be touched. The
        // other rows leave an idle object that has to be released here.
        if (!c.released)
            storeRelease(e);
    }
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, LastUnlockDropsPartlyFreedMemory)
{
    struct Case {
        swap_status_t swap_status;
        // Whether the entry stays depends on a full copy on disk. Without one, an object that has
        // lost its first bytes cannot be served at all; with one, its memory can go and the entry
        // remains as a pointer to the file.
        bool stays;
    } cases[] = {{SWAPOUT_NONE, false}, {SWAPOUT_DONE, true}};
    for (const Case &c : cases) {
        StoreEntry *e = createPublic("http://partial/");
        std::string body(5000, 'x');
        storeAppend(e, body.data(), (int64_t)body.size());
        completeInMemory(e);
        // Of the 5000 bytes the first 4096 are freed, and inmem_lo takes the offset where the
        // memory still held begins. An offset above 0 is what tells the unlock that the copy is
        // not whole.
        e->mem_obj->inmem_lo = memFreeUpto(&e->mem_obj->data, 4096);
        e->swap_status = c.swap_status;
        EXPECT_EQ(storeUnlockObject(e), 0);
        EXPECT_EQ(entriesInIndex(), c.stays ? 1 : 0);
        if (c.stays) {
            EXPECT_EQ(e->mem_obj, nullptr);
            EXPECT_EQ(e->mem_status, NOT_IN_MEMORY);
            // No swap file stands behind the status set above, so it is cleared before the
            // release, which then has no file to deal with.
            e->swap_status = SWAPOUT_NONE;
            storeRelease(e);
        }
    }
    // a private survivor goes to the tail of the LRU list, first in line
    StoreEntry *keep = createPublic("http://partial/other");
    completeInMemory(keep);
    keep->swap_status = SWAPOUT_DONE;
    StoreEntry *e = create("http://partial/private");
    storeAppend(e, "abc", 3);
    completeInMemory(e);
    // All three bytes count as freed, so the last unlock drops the memory and keeps the entry for
    // its supposed swap file, as in the second row above.
    e->mem_obj->inmem_lo = 3;
    e->swap_status = SWAPOUT_DONE;
    storeUnlockObject(e);
    EXPECT_EQ(store_lru.tail, &e->lru);
    e->swap_status = SWAPOUT_NONE;
    storeRelease(e);
    storeUnlockObject(keep);
    keep->swap_status = SWAPOUT_NONE;
    storeRelease(keep);
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, AppendPrintfIsCutAt4095Characters)
{
    StoreEntry *e = create("http://printf/");
    std::string big(5000, 'q');
    // The text is passed as an argument and not as the format. Of the 5000 characters 4095 are
    // kept and the other 905 are lost without an error, so a longer text has to be appended in
    // pieces or with storeAppend.
    storeAppendPrintf(e, "%s", big.c_str());
    EXPECT_EQ(e->mem_obj->inmem_hi, 4095);
    storeAppendPrintf(e, "<%d:%s>", 42, "ok");
    // The second text starts right at offset 4095, so the cut left no terminating zero byte in the
    // object.
    EXPECT_EQ(storeTestEntryText(e).substr(4095), "<42:ok>");
    storeAbort(e);
    storeUnlockObject(e);
}

TEST_F(StoreTest, SetMemStatusToTheSameStatusChangesNothing)
{
    StoreEntry *e = create("http://same/");
    int hot = store_hot_objects;
    storeSetMemStatus(e, NOT_IN_MEMORY);
    EXPECT_EQ(store_hot_objects, hot);
    storeSetMemStatus(e, IN_MEMORY);
    // The second call must do nothing. Counting it would raise the number of hot objects twice for
    // one entry, and inserting it again would corrupt the list of objects in memory.
    storeSetMemStatus(e, IN_MEMORY);
    EXPECT_EQ(store_hot_objects, hot + 1);
    storeSetMemStatus(e, NOT_IN_MEMORY);
    EXPECT_EQ(store_hot_objects, hot);
    EXPECT_EQ(inmem_lru.head, nullptr);
    storeAbort(e);
    storeUnlockObject(e);
}

TEST_F(StoreTest, ValidLengthFollowsTheReplyHeaders)
{
    // The length is right when header size plus Content-Length equals the object: 200 + 800 = 1000
    // passes and 200 + 900 does not. The check is skipped when either number is unknown. Replies
    // that carry no body by rule, to HEAD or with status 204 or 304, pass whatever Content-Length
    // they state.
    struct Case {
        int64_t object_len;
        int hdr_sz;
        int64_t content_length;
        method_t method;
        http_status status;
        int valid;
        method_t key_method; // the method of the entry's public key; NONE: no key
    } cases[] = {
        {1000, 200, 800, METHOD_GET, HTTP_OK, 1},
        {1000, 200, 900, METHOD_GET, HTTP_OK, 0},   // 100 bytes too small
        {1000, 200, 700, METHOD_GET, HTTP_OK, 0},   // 100 bytes too big
        {1000, 200, -1, METHOD_GET, HTTP_OK, 1},    // no Content-Length
        {1000, 0, 900, METHOD_GET, HTTP_OK, 1},     // no headers parsed
        {200, 200, 900, METHOD_HEAD, HTTP_OK, 1},
        {200, 200, 900, METHOD_GET, HTTP_NOT_MODIFIED, 1},
        {200, 200, 900, METHOD_GET, HTTP_NO_CONTENT, 1},
        {200, 200, 0, METHOD_GET, HTTP_OK, 1},
        {3000000000LL, 200, 2999999800LL, METHOD_GET, HTTP_OK, 1}, // beyond 32 bits
        // read back from disk the MemObject knows no method; the key does
        {200, 200, 900, METHOD_NONE, HTTP_OK, 1, METHOD_HEAD},
        {200, 200, 900, METHOD_NONE, HTTP_OK, 0, METHOD_GET},
        {200, 200, 900, METHOD_NONE, HTTP_OK, 0, METHOD_NONE},
    };
    for (const Case &c : cases) {
        // The entry is made directly, without a request, so it has a MemObject to fill in but no
        // key and no place in the index until a row gives it one.
        StoreEntry *e = new_StoreEntry(1, "http://len/", nullptr);
        e->mem_obj->method = c.method;
        e->mem_obj->object_sz = c.object_len;
        e->mem_obj->reply->hdr_sz = c.hdr_sz;
        e->mem_obj->reply->content_length = c.content_length;
        e->mem_obj->reply->sline.status = c.status;
        if (c.key_method != METHOD_NONE)
            storeHashInsert(e, storeKeyPublic("http://len/", c.key_method));
        EXPECT_EQ(storeEntryValidLength(e), c.valid)
            << c.object_len << " " << c.content_length << " key " << c.key_method;
        // Rows without a key never entered the index, so there is nothing to take out for them.
        if (e->keyed)
            storeHashDelete(e);
        destroy_StoreEntry(e);
    }
}

TEST_F(StoreTest, CompletionWithAWrongLengthMarksTheEntry)
{
    StoreEntry *e = createPublic("http://badlen/");
    // The reply promises 10 + 100 = 110 bytes and 13 arrive. The status is still set to complete,
    // since no more data will come, but the entry is marked bad and moved to a private key so that
    // no new request finds it. Its content length is what was received, 13 - 10 = 3.
    e->mem_obj->reply->hdr_sz = 10;
    e->mem_obj->reply->content_length = 100;
    e->mem_obj->reply->sline.status = HTTP_OK;
    storeAppend(e, "0123456789abc", 13);
    storeComplete(e);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(storeObjectLen(e), 13);
    EXPECT_EQ(storeContentLen(e), 3);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
    storeUnlockObject(e);
    EXPECT_EQ(entriesInIndex(), 0);
}

// Counts the runs of countAbort. It is a global because the callback gets no useful argument here,
// so a test must set it to 0 before it relies on it.
int abort_calls;
void countAbort(void *)
{
    abort_calls++;
}

TEST_F(StoreTest, AbortQueuesTheCallbackOnceAndKeepsTheProducersLock)
{
    StoreEntry *e = createPublic("http://abort/");
    abort_calls = 0;
    storeRegisterAbort(e, countAbort, nullptr);
    // The clock moves past the creation time, so that the expiry checked below must have been
    // worked out at the abort.
    storeTestSetClock(currentSeconds + 1);
    storeAppend(e, "abc", 3);
    storeAbort(e);
    EXPECT_EQ(abort_calls, 0); // not from inside storeAbort
    // The producer may still be in the middle of its work and holds its pointer, so an abort must
    // not free the entry. The producer learns of it from the queued callback and gives up its lock
    // itself.
    EXPECT_EQ(e->lock_count, 1);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(storeObjectLen(e), 3);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(e->expires, currentSeconds + Config.negative_ttl);
    // The callback is taken off the entry when it is queued. That is why the second run of the
    // events below does not call it again.
    EXPECT_EQ(e->mem_obj->abort.callback, nullptr);
    storeTestRunEvents();
    EXPECT_EQ(abort_calls, 1);
    storeTestRunEvents();
    EXPECT_EQ(abort_calls, 1);
    // completing an aborted entry without readers changes nothing
    storeComplete(e);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(storeUnlockObject(e), 0);
    EXPECT_EQ(entriesInIndex(), 0);
}

TEST_F(StoreTest, SecondAbortCallbackIsAnAssertion)
{
    StoreEntry *e = create("http://abort2/");
    storeRegisterAbort(e, countAbort, nullptr);
    // The block runs in a child process, so the changed debug levels and the failed assertion stay
    // there. In this process the first callback is still registered, which the next line depends
    // on.
    EXPECT_DEATH(
        {
            for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
                debugLevels[i] = 0;
            storeRegisterAbort(e, countAbort, nullptr);
        },
        "abort.callback == NULL");
    storeUnregisterAbort(e);
    // Once the old callback is removed a new one is accepted: the rule is one at a time, not one
    // per entry.
    storeRegisterAbort(e, countAbort, nullptr);
    storeUnregisterAbort(e);
    storeAbort(e);
    storeUnlockObject(e);
}

TEST_F(StoreTest, ValidToSend)
{
    time_t now = currentSeconds;
    struct Case {
        // The flag names are bit numbers, so each is shifted into place. Release and abort marks
        // refuse an entry whatever its expiry. A negative entry is valid strictly before its
        // expiry: now + 1 passes and now does not.
        int flags;
        time_t expires;
        int valid;
    } cases[] = {
        {0, -1, 1},
        {1 << RELEASE_REQUEST, -1, 0},
        {1 << ENTRY_ABORTED, -1, 0},
        {1 << ENTRY_NEGCACHED, now + 1, 1},
        {1 << ENTRY_NEGCACHED, now, 0},
        {1 << ENTRY_NEGCACHED, now - 1, 0},
        {1 << ENTRY_CACHABLE, now - 100, 1}, // a plain expiry does not count here
    };
    for (const Case &c : cases) {
        // A zero-filled entry on the stack is enough, as the check reads the flags and the expiry
        // and needs neither an index nor a MemObject.
        StoreEntry e = {};
        e.flags = (uint16_t)c.flags;
        e.expires = c.expires;
        EXPECT_EQ(storeEntryValidToSend(&e), c.valid) << c.flags << " " << c.expires - now;
    }
}

TEST_F(StoreTest, ANegativeEntryExpiresWithinNegativeTtlAndNoLaterThanItsReplySays)
{
    const time_t now = currentSeconds, ttl = Config.negative_ttl;
    // The result is the earlier of the reply's expiry and now + ttl, with -1 counting as no limit.
    // An expiry 3 * ttl ahead is cut to ttl, and one already past is kept as it is. The second row
    // needs a Config.negative_ttl above 30 seconds to show that the reply's time wins.
    struct Case {
        const char *name;
        time_t expires; /* from the reply (storeTimestampsSet); -1: none */
        time_t negative;
    } cases[] = {
        {"nothing said", -1, now + ttl},
        {"a shorter max-age", now + 30, now + 30},
        {"a longer one", now + 3 * ttl, now + ttl},
        {"just the ttl", now + ttl, now + ttl},
        {"expired now", now, now},
        {"expired before", now - 60, now - 60},
    };
    for (const Case &c : cases) {
        StoreEntry e = {};
        e.expires = c.expires;
        storeNegativeCache(&e);
        EXPECT_TRUE(EBIT_TEST(e.flags, ENTRY_NEGCACHED)) << c.name;
        EXPECT_EQ(e.expires, c.negative) << c.name;
    }
}

TEST_F(StoreTest, TimestampsComeFromTheReply)
{
    // The reply's date is used when it is known and not later than our clock; otherwise the
    // current time is. 5000 is far in the past and is kept, -1 and currentSeconds + 1 both give
    // currentSeconds. Without a date ahead of us the other two times are copied as they are.
    struct Case {
        time_t date, lastmod, expires;
        time_t timestamp;
    } cases[] = {
        {5000, 4000, 9000, 5000},
        {-1, 4000, -1, currentSeconds},
        {-1, -1, -1, currentSeconds},
        {currentSeconds, -1, -1, currentSeconds},
        /* a server clock ahead of ours would make a fresh reply look stale */
        {currentSeconds + 1, -1, -1, currentSeconds},
    };
    for (const Case &c : cases) {
        StoreEntry *e = new_StoreEntry(1, "http://ts/", nullptr);
        e->mem_obj->reply->date = c.date;
        e->mem_obj->reply->last_modified = c.lastmod;
        e->mem_obj->reply->expires = c.expires;
        storeTimestampsSet(e);
        EXPECT_EQ(e->timestamp, c.timestamp);
        EXPECT_EQ(e->lastmod, c.lastmod);
        EXPECT_EQ(e->expires, c.expires);
        destroy_StoreEntry(e);
    }
}

/* A field line "name: the date secs from now". */
std::string dateField(const char *name, time_t secs)
{
    // A negative number of seconds gives a date in the past. The line ends in CRLF, so several
    // fields can be joined into one header.
    return std::string(name) + ": " + rfc1123Format(currentSeconds + secs) + "\r\n";
}

TEST_F(StoreTest, AServerClockAheadKeepsTheLifetimeItGave)
{
    // When the Date is ahead, Expires and Last-Modified move back by the same distance. With Date
    // at now + 400, an Expires at now + 300 becomes now - 100. A time that would fall before 1970,
    // such as 10 - 400, becomes 0, because a negative value would be read as "no expiry". A
    // max-age needs no move, as it is counted from our clock: now + 3600.
    const time_t now = currentSeconds;
    struct Case {
        const char *name;
        std::string fields;
        time_t lastmod, expires; /* wanted; -1: none */
    } cases[] = {
        {.name = "expired before its Date",
         .fields = dateField("Date", 400) + dateField("Expires", 300),
         .lastmod = -1, .expires = now - 100},
        {.name = "Expires an hour after a Date a second ahead",
         .fields = dateField("Date", 1) + dateField("Expires", 3600),
         .lastmod = -1, .expires = now + 3599},
        {.name = "max-age counts on our clock",
         .fields = dateField("Date", 400) + dateField("Expires", 300) + "Cache-Control: max-age=3600\r\n",
         .lastmod = -1, .expires = now + 3600},
        {.name = "an Expires that is not a date is expired now",
         .fields = dateField("Date", 400) + "Expires: 0\r\n",
         .lastmod = -1, .expires = now},
        {.name = "Last-Modified moves with the Date",
         .fields = dateField("Date", 600) + dateField("Last-Modified", -86400),
         .lastmod = now - 86400 - 600, .expires = -1},
        {.name = "moved before the epoch: expired, not without expiry",
         .fields = dateField("Date", 400) + "Expires: Thu, 01 Jan 1970 00:00:10 GMT\r\n" +
                   "Last-Modified: Thu, 01 Jan 1970 00:00:10 GMT\r\n",
         .lastmod = 0, .expires = 0},
        {.name = "a Date behind ours stays the server's",
         .fields = dateField("Date", -50) + dateField("Expires", 300) + dateField("Last-Modified", -900),
         .lastmod = now - 900, .expires = now + 300},
        {.name = "no Date",
         .fields = dateField("Expires", 300) + dateField("Last-Modified", -900),
         .lastmod = now - 900, .expires = now + 300},
    };
    for (const Case &c : cases) {
        StoreEntry *e = new_StoreEntry(1, "http://ts/", nullptr);
        HttpReply *reply = e->mem_obj->reply;
        const std::string text = "HTTP/1.0 200 OK\r\n" + c.fields + "\r\n";
        ASSERT_TRUE(httpReplyParse(reply, text.c_str())) << c.name;
        // The parsed values are kept aside to show afterwards that the correction went to the
        // entry alone. A client is still sent the dates of the server.
        const time_t date = reply->date, expires = reply->expires, lastmod = reply->last_modified;
        storeTimestampsSet(e);
        EXPECT_EQ(e->timestamp, date >= 0 && date < now ? date : now) << c.name;
        EXPECT_EQ(e->expires, c.expires) << c.name;
        EXPECT_EQ(e->lastmod, c.lastmod) << c.name;
        /* the reply keeps what the server sent */
        EXPECT_EQ(reply->date, date) << c.name;
        EXPECT_EQ(reply->expires, expires) << c.name;
        EXPECT_EQ(reply->last_modified, lastmod) << c.name;
        destroy_StoreEntry(e);
    }
}

// Counts the runs of resetReader, which ignores its arguments; what was read is checked in the
// buffer instead.
int reset_reader_calls;
void resetReader(void *, char *, ssize_t)
{
    reset_reader_calls++;
}

TEST_F(StoreTest, ResetKeepsKeyLocksAndReaders)
{
    StoreEntry *e = createPublic("http://reset/");
    int reader;
    storeClientRegister(e, &reader);
    storeAppend(e, "first try", 9);
    HttpReply *old_reply = e->mem_obj->reply;
    // A header size other than 0 is planted so that the reset can be seen to clear the reply as
    // well as the data.
    old_reply->hdr_sz = 5;
    StoreKey key[16];
    // A copy, because a reset that rebuilt the key would change the bytes a plain pointer refers
    // to.
    storeKeyCopy(key, e->key);
    storeEntryReset(e);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0);
    EXPECT_EQ(e->mem_obj->inmem_lo, 0);
    EXPECT_EQ(e->mem_obj->data.head, nullptr);
    EXPECT_EQ(e->mem_obj->reply->hdr_sz, 0);
    EXPECT_EQ(storeKeyHashCmp(e->key, key), 0);
    EXPECT_EQ(e->lock_count, 1);
    EXPECT_EQ(storePendingNClients(e), 1);
    // the reader gets the new data from offset 0
    char buf[64];
    reset_reader_calls = 0;
    // No data is held after the reset, so this request waits. The append below delivers to it
    // before it returns, which is why the counter is already 1 on the next line.
    storeClientCopy(e, 0, 0, sizeof(buf), buf, resetReader, &reader);
    storeAppend(e, "second", 6);
    EXPECT_EQ(reset_reader_calls, 1);
    EXPECT_EQ(std::string(buf, 6), "second");
    // the last reader leaving a fetch without Content-Length aborts it
    storeUnregister(e, &reader);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    storeUnlockObject(e);
}

TEST_F(StoreTest, ReleaseOfALockedEntryOnlyMarksIt)
{
    StoreEntry *e = createPublic("http://locked/");
    storeTestSetClock(currentSeconds + 7);
    // The holder of the lock may still use the entry, so it is not freed. It loses its public key
    // and its cachable flag, so that no new request finds it, and stays in the index under a
    // private key until the last unlock.
    storeRelease(e);
    EXPECT_EQ(entriesInIndex(), 1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
    EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
    EXPECT_EQ(e->expires, currentSeconds);
    EXPECT_EQ(storeGet(e->key), e);
    storeComplete(e);
    storeUnlockObject(e);
    EXPECT_EQ(entriesInIndex(), 0);
}

#ifdef __SANITIZE_ADDRESS__
// A callback that still holds an entry the store has destroyed is reported
// by the sanitizer build when it reads the entry or its memory object, the
// entry's first bytes too, also once the pools have made new ones and while
// they keep what is freed ("memory_pools on", as the server runs).
TEST_F(StoreTest, AUseOfADestroyedEntryIsReported)
{
    Config.onoff.memory_pools = 1;
    // The changed setting takes effect through memConfigure, so the call follows each change, here
    // and at the end.
    memConfigure();
    StoreEntry *e = createPublic("http://gone/");
    MemObject *mem = e->mem_obj;
    storeRelease(e);
    storeComplete(e);
    storeUnlockObject(e);
    ASSERT_EQ(entriesInIndex(), 0);
    // A new entry and MemObject are made so that the pools have a chance to hand out the freed
    // memory again. The old pointers must be reported even then.
    StoreEntry *next = createPublic("http://next/");
    ASSERT_NE(next->mem_obj, nullptr);
    // Reads through a volatile pointer may not be removed by the compiler. Each one dies in a
    // child process of its own, so the test can go on to the next field.
    volatile StoreEntry *held = e;
    volatile MemObject *held_mem = mem;
    EXPECT_DEATH((void)held->mem_obj, "heap-use-after-free");
    EXPECT_DEATH((void)held->swap_file_number, "heap-use-after-free");
    EXPECT_DEATH((void)held_mem->inmem_hi, "heap-use-after-free");
    storeComplete(next);
    storeUnlockObject(next);
    // Other tests run with the pools off, and the setting is global, so it is put back here.
    Config.onoff.memory_pools = 0;
    memConfigure();
}
#endif

// An entry that only the index holds: complete, no memory copy, no swap file.
StoreEntry *idleEntry(const char *url)
{
    // No lock is taken, so a release acts on the entry directly. The private key comes from the
    // counter and not from the URL, so many of these can be made with one URL and all stay in the
    // index.
    StoreEntry *e = new_StoreEntry(0, url, nullptr);
    e->store_status = STORE_OK;
    e->lastref = currentSeconds;
    storeSetPrivateKey(e);
    return e;
}

TEST_F(StoreTest, ReleasesDuringTheRebuildAreCarriedOutLater)
{
    // While this is set the index is still being filled, and storeRelease may not take entries out
    // of it. It marks them and takes a lock instead, and leaves the removal to storeLateRelease.
    store_rebuilding = 1;
    std::vector<StoreEntry *> v;
    for (int i = 0; i < 25; i++)
        v.push_back(idleEntry("http://late/"));
    StoreEntry *hot = createPublic("http://late/hot");
    storeAppend(hot, "x", 1);
    completeInMemory(hot);
    storeUnlockObject(hot);
    ASSERT_EQ(hot->mem_status, IN_MEMORY);
    for (StoreEntry *e : v)
        storeRelease(e);
    storeRelease(hot);
    EXPECT_EQ(entriesInIndex(), 26);
    // The memory of a hot object is freed at once even so. Just the entry itself has to wait.
    EXPECT_EQ(hot->mem_obj, nullptr);
    EXPECT_EQ(hot->mem_status, NOT_IN_MEMORY);
    EXPECT_TRUE(EBIT_TEST(hot->flags, KEY_PRIVATE));
    for (StoreEntry *e : v) {
        EXPECT_EQ(e->lock_count, 1);
        EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    }
    // still rebuilding: nothing goes
    storeLateRelease(nullptr);
    EXPECT_EQ(entriesInIndex(), 26);
    // The call above has queued itself again because the rebuild was not over. That event is
    // removed so that the direct call below is the first to do any work and the counts per run are
    // exact.
    eventDelete(storeLateRelease, nullptr);
    store_rebuilding = 0;
    storeLateRelease(nullptr);
    // One run releases at most 10 entries and queues the next run while any are left: 26 goes to
    // 16, then 6, then 0. After the last run nothing stays queued.
    EXPECT_EQ(entriesInIndex(), 16);
    eventRun();
    EXPECT_EQ(entriesInIndex(), 6);
    eventRun();
    EXPECT_EQ(entriesInIndex(), 0);
    EXPECT_EQ(eventQueued(storeLateRelease, nullptr), 0);
}

TEST_F(StoreTest, CheckCachableRulesInOrder)
{
    struct Case {
        const char *name;
        // Spoils one condition of an entry that would otherwise be accepted, so each refusal has
        // one cause.
        void (*prepare)(StoreEntry *e);
        int result;
        bool marked; // refused entries are marked for release
    } cases[] = {
        {"yes", [](StoreEntry *) {}, 1, false},
        {"not cachable", [](StoreEntry *e) { EBIT_CLR(e->flags, ENTRY_CACHABLE); }, 0, true},
        {"release requested", [](StoreEntry *e) { EBIT_SET(e->flags, RELEASE_REQUEST); }, 0, true},
        {"bad length",
         [](StoreEntry *e) {
             // The status is set as well because a bad length counts only for a complete object.
             // The next row leaves the entry pending with the same flag and is accepted.
             e->store_status = STORE_OK;
             EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
         },
         0, true},
        {"bad length while pending", [](StoreEntry *e) { EBIT_SET(e->flags, ENTRY_BAD_LENGTH); }, 1, false},
        {"negative cached", [](StoreEntry *e) { EBIT_SET(e->flags, ENTRY_NEGCACHED); }, 0, false},
        {"too big", [](StoreEntry *e) { e->mem_obj->inmem_hi = Config.maximum_object_size + 1; }, 0, true},
        {"at the size limit", [](StoreEntry *e) { e->mem_obj->inmem_hi = Config.maximum_object_size; }, 1, false},
        {"beyond what a swap file size can hold",
         [](StoreEntry *e) {
             Config.maximum_object_size = UINT32_MAX;
             // At 4294967195 bytes the object is 100 below the configured maximum, so the size
             // limit does not refuse it. It is refused because its swap file would need a size
             // that does not fit in 32 bits.
             e->mem_obj->inmem_hi = (int64_t)UINT32_MAX - 100;
         },
         0, true},
        {"private key", [](StoreEntry *e) { EBIT_SET(e->flags, KEY_PRIVATE); }, 0, true},
        {"too many disk files",
         [](StoreEntry *) {
             Config.max_open_disk_fds = 1;
             store_open_disk_files = 2;
         },
         0, true},
        {"swap-out started despite the limits",
         [](StoreEntry *e) {
             Config.max_open_disk_fds = 1;
             store_open_disk_files = 2;
             // Two files are open where one is allowed, as in the row before, but this entry is
             // one of those being written. Refusing it now would throw away a swap-out that has
             // already begun.
             e->swap_status = SWAPOUT_WRITING;
         },
         1, false},
        {"replacement age 299",
         [](StoreEntry *) {
             // This row and the next stand on both sides of the lowest accepted age: 299 is
             // refused and 300 is enough.
             Config.reference_age = 299;
             store_swap_size = 0;
         },
         0, true},
        {"replacement age 300",
         [](StoreEntry *) {
             Config.reference_age = 300;
             store_swap_size = 0;
         },
         1, false},
    };
    for (const Case &c : cases) {
        // Rows change Config and the globals, so all of them are set back before each one.
        // storeConfigure comes last because it works from the values set before it.
        storeTestConfigDefaults();
        store_open_disk_files = 0;
        store_swap_size = 0;
        storeConfigure();
        StoreEntry *e = new_StoreEntry(1, "http://cachable/", nullptr);
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        e->store_status = STORE_PENDING;
        // The public key is needed for an accepted result, as an entry under a private key is
        // refused.
        storeSetPublicKey(e);
        c.prepare(e);
        // Taken after prepare, which may itself have cleared the flag. An entry that is not marked
        // must leave the check as it went in, even when it is refused: a negative entry is not
        // written to disk but may still be served from memory.
        bool was_cachable = EBIT_TEST(e->flags, ENTRY_CACHABLE);
        EXPECT_EQ(storeCheckCachable(e), c.result) << c.name;
        EXPECT_EQ(!!EBIT_TEST(e->flags, RELEASE_REQUEST), c.marked) << c.name;
        if (c.result == 0 && c.marked) {
            EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_CACHABLE)) << c.name;
        }
        if (!c.marked) {
            EXPECT_EQ(!!EBIT_TEST(e->flags, ENTRY_CACHABLE), was_cachable) << c.name;
        }
        // The made-up states are cleared before the entry is destroyed, since no fetch or swap-out
        // is really under way.
        e->swap_status = SWAPOUT_NONE;
        e->store_status = STORE_OK;
        destroy_StoreEntry(e);
    }
    store_open_disk_files = 0;
}

TEST_F(StoreTest, CheckCachableStatsPageCountsEachOutcome)
{
    StoreEntry *page = create("http://page/");
    storeTestWritePage(page, storeCheckCachableStats);
    // The counters run on from earlier tests, so two pages are compared and not their absolute
    // numbers. The text is copied because the reset on the next line empties the page for the
    // second writing.
    std::string before = storeTestEntryText(page);
    storeEntryReset(page);
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // beginning of the page.
    EXPECT_EQ(before.rfind("Category\t Count\nno.non_get\t0\nno.not_entry_cachable\t", 0), 0u) << before;

    StoreEntry *e = new_StoreEntry(1, "http://counted/", nullptr);
    storeSetPrivateKey(e);
    EBIT_SET(e->flags, ENTRY_CACHABLE);
    // The same entry is refused for two different reasons. The first refusal clears
    // ENTRY_CACHABLE, and that flag is tested earlier than the key, so the second call stops there
    // and each counter rises by one.
    EXPECT_EQ(storeCheckCachable(e), 0); // private key
    EXPECT_EQ(storeCheckCachable(e), 0); // the refusal made it not cachable
    destroy_StoreEntry(e);

    storeTestWritePage(page, storeCheckCachableStats);
    std::string after = storeTestEntryText(page);
    auto count = [](const std::string &text, const std::string &key) {
        // The leading newline and the trailing tab make the search match a whole name in the first
        // column. The number starts after both, hence the key's length plus 2, and atoi stops at
        // the end of the line.
        size_t p = text.find("\n" + key + "\t");
        return p == std::string::npos ? -1 : atoi(text.c_str() + p + key.size() + 2);
    };
    const char *keys[] = {"no.non_get", "no.not_entry_cachable", "no.release_request",
                          "no.wrong_content_length", "no.negative_cached", "no.too_big", "no.private_key",
                          "no.too_many_open_files", "no.too_many_open_fds", "no.lru_age_too_low", "yes.default"};
    // Every category is checked, not just the two that should change, so a check counted under two
    // headings would show.
    for (const char *k : keys) {
        int delta = count(after, k) - count(before, k);
        int want = (std::string(k) == "no.private_key" || std::string(k) == "no.not_entry_cachable") ? 1 : 0;
        EXPECT_EQ(delta, want) << k;
    }
    EXPECT_EQ(after.substr(after.size() - 1), "\n");
    storeAbort(page);
    storeUnlockObject(page);
}

TEST(StoreEntryFlagsText, NamesTheSetBitsInBitOrder)
{
    // The names follow the bit numbers and not the order in which the flags were set. 0x1fff sets
    // the lowest 13 of the 16 bits, one for each name, and 0xe000 the three above them, which add
    // neither text nor a stray comma.
    const struct {
        uint16_t flags;
        const char *text;
    } cases[] = {
        {0, ""},
        {1 << ENTRY_SPECIAL, "SPECIAL"},
        {(1 << ENTRY_DISPATCHED) | (1 << ENTRY_CACHABLE), "CACHABLE,DISPATCHED"},
        {(1 << ENTRY_ABORTED) | (1 << KEY_PRIVATE) | (1 << RELEASE_REQUEST),
         "RELEASE_REQUEST,PRIVATE,ABORTED"},
        {0x1fff, "SPECIAL,REVALIDATE,DELAY_SENDING,RELEASE_REQUEST,REFRESH_REQUEST,CACHABLE,"
                 "DISPATCHED,PRIVATE,FWD_HDR_WAIT,NEGCACHED,VALIDATED,BAD_LENGTH,ABORTED"},
        {0xe000, ""}, // bits without a name
    };
    for (const auto &c : cases) {
        StoreEntry e = {};
        e.flags = c.flags;
        EXPECT_STREQ(c.text, storeEntryFlags(&e)) << std::hex << c.flags;
    }
}

} // namespace
