// Replacement: water marks, the replacement age, which entries count as
// expired, the bounded disk-replacement walk and its schedule, and memory
// replacement keeping the bytes held near the "cache_mem" budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/debug.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "store/store_test_setup.h"

namespace {

void dropMaintainEvent()
{
    while (eventQueued(storeMaintainSwapSpace, nullptr))
        eventDelete(storeMaintainSwapSpace, nullptr);
}

class StoreMaintainTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        Config.cache_swap = 100000;
        storeConfigure();
        store_swap_size = 0;
    }
    void TearDown() override
    {
        dropMaintainEvent();
        storeTestRunEvents();
        storeTestDropAllEntries();
        store_swap_size = 0;
    }
    // An unlocked, complete entry that only the index holds.
    StoreEntry *idle(time_t lastref)
    {
        StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
        e->store_status = STORE_OK;
        e->lastref = lastref;
        storeSetPrivateKey(e);
        return e;
    }
};

TEST_F(StoreMaintainTest, ConfigureDerivesMarksAndPageBudget)
{
    EXPECT_EQ(store_swap_high, 95000);
    EXPECT_EQ(store_swap_low, 90000);
    EXPECT_EQ(store_mem_pages_max, 2048);
    Config.cache_swap = 101;
    Config.cache_mem = 4096 * 3 + 100;
    storeConfigure();
    EXPECT_EQ(store_swap_high, 95);
    EXPECT_EQ(store_swap_low, 90);
    EXPECT_EQ(store_mem_pages_max, 3);
}

TEST_F(StoreMaintainTest, ReferenceAgeShrinksAsTheDiskFills)
{
    struct Case {
        int reference_age, swap_size, age;
    } cases[] = {
        {31536000, 0, 31536000},     {31536000, 90000, 31536000}, {31536000, 92500, 43498},
        {31536000, 93750, 1615},     {31536000, 95000, 60},       {31536000, 200000, 60},
        {604800, 92500, 6023},       {604800, 0, 604800},         {300, 0, 300},
    };
    for (const Case &c : cases) {
        Config.reference_age = c.reference_age;
        store_swap_size = c.swap_size;
        EXPECT_EQ(storeExpiredReferenceAge(), c.age) << c.reference_age << " " << c.swap_size;
    }
}

TEST_F(StoreMaintainTest, EqualWaterMarksDoNotDivideByZero)
{
    Config.cache_swap_low = Config.cache_swap_high = 90;
    storeConfigure();
    store_swap_size = 89999;
    EXPECT_EQ(storeExpiredReferenceAge(), 31536000);
    store_swap_size = 90000;
    EXPECT_EQ(storeExpiredReferenceAge(), 60);
}

TEST_F(StoreMaintainTest, WhichEntriesCountAsExpired)
{
    const time_t now = currentSeconds;
    const int age = storeExpiredReferenceAge();
    struct Case {
        const char *name;
        time_t lastref;
        int flags;
        time_t expires;
        int lock_count;
        swap_status_t swap_status;
        store_status_t store_status;
        int expired;
    } cases[] = {
        {"used exactly the age ago", now - age, 0, -1, 0, SWAPOUT_DONE, STORE_OK, 0},
        {"one second older", now - age - 1, 0, -1, 0, SWAPOUT_DONE, STORE_OK, 1},
        {"marked for release", now, 1 << RELEASE_REQUEST, -1, 0, SWAPOUT_DONE, STORE_OK, 1},
        {"negative, at its expiry", now, 1 << ENTRY_NEGCACHED, now, 0, SWAPOUT_NONE, STORE_OK, 1},
        {"negative, before its expiry", now, 1 << ENTRY_NEGCACHED, now + 1, 0, SWAPOUT_NONE, STORE_OK, 0},
        {"locked", now - age - 1, 1 << RELEASE_REQUEST, -1, 1, SWAPOUT_DONE, STORE_OK, 0},
        {"being swapped out", now - age - 1, 0, -1, 0, SWAPOUT_WRITING, STORE_OK, 0},
        {"opening its swap file", now - age - 1, 0, -1, 0, SWAPOUT_OPENING, STORE_OK, 0},
        {"pending", now - age - 1, 0, -1, 0, SWAPOUT_NONE, STORE_PENDING, 0},
        {"special with a public key", now - age - 1, 1 << ENTRY_SPECIAL, -1, 0, SWAPOUT_DONE, STORE_OK, 0},
        {"special with a private key", now - age - 1, (1 << ENTRY_SPECIAL) | (1 << KEY_PRIVATE), -1, 0,
         SWAPOUT_DONE, STORE_OK, 1},
    };
    for (const Case &c : cases) {
        StoreEntry e = {};
        e.lastref = c.lastref;
        e.flags = (uint16_t)c.flags;
        e.expires = c.expires;
        e.lock_count = (uint16_t)c.lock_count;
        e.swap_status = c.swap_status;
        e.store_status = c.store_status;
        EXPECT_EQ(storeCheckExpired(&e), c.expired) << c.name;
    }
}

TEST_F(StoreMaintainTest, DiskReplacementIsBoundedByTheFill)
{
    struct Case {
        int swap_size;
        int removed;
        int next_run_ms;
    } cases[] = {
        {0, 10, 1000},
        {90000, 10, 1000},
        {92500, 45, 500},
        {95000, 80, 0},
        {300000, 80, 0},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 100; i++)
            idle(currentSeconds - 2 * 31536000);
        store_swap_size = c.swap_size;
        storeMaintainSwapSpace(nullptr);
        EXPECT_EQ(store_table->count, 100 - c.removed) << c.swap_size;
        EXPECT_EQ(eventQueued(storeMaintainSwapSpace, nullptr), 1);
        EXPECT_EQ(eventNextDelay(), c.next_run_ms) << c.swap_size;
        dropMaintainEvent();
        storeTestDropAllEntries();
        store_lru.head = store_lru.tail = nullptr;
    }
}

// A run that removes less than it may does not come back at once, which
// near the high water mark would be at every turn of the main loop: over the
// mark it waits until the first entry it left may go, from 0.1 to 1 second;
// below it it keeps the fill's schedule, but waits 0.1 second at least. One
// that removes all it may keeps the fill's schedule.
TEST_F(StoreMaintainTest, ARunThatRemovesLessWaitsUntilRemovalCanProgress)
{
    struct Group {
        int n;
        int idle_for; /* seconds since lastref */
        int negative_expires_in;
        int locked;
    };
    struct Case {
        const char *name;
        int swap_size;
        long usec; /* of the clock's current second */
        std::vector<Group> groups;
        int removed;
        int next_run_ms;
    } cases[] = {
        {.name = "all used now", .swap_size = 95000, .usec = 0, .groups = {{.n = 60}}, .removed = 0,
         .next_run_ms = 1000},
        {.name = "the oldest at the age, 0.6 s into the second", .swap_size = 95000, .usec = 600000,
         .groups = {{.n = 30}, {.n = 1, .idle_for = 60}}, .removed = 0, .next_run_ms = 400},
        {.name = "the oldest about to go", .swap_size = 95000, .usec = 950000,
         .groups = {{.n = 1, .idle_for = 60}}, .removed = 0, .next_run_ms = 100},
        {.name = "a negative entry expiring first", .swap_size = 95000, .usec = 700000,
         .groups = {{.n = 10, .idle_for = 30}, {.n = 1, .negative_expires_in = 1}}, .removed = 0,
         .next_run_ms = 300},
        {.name = "some expired, the rest used now", .swap_size = 95000, .usec = 0,
         .groups = {{.n = 30, .idle_for = 100000}, {.n = 30}}, .removed = 30, .next_run_ms = 1000},
        {.name = "only entries in use", .swap_size = 95000, .usec = 0, .groups = {{.n = 10, .locked = 1}},
         .removed = 0, .next_run_ms = 1000},
        {.name = "an empty index", .swap_size = 95000, .usec = 0, .groups = {}, .removed = 0, .next_run_ms = 1000},
        {.name = "all it may", .swap_size = 95000, .usec = 0, .groups = {{.n = 100, .idle_for = 100000}},
         .removed = 80, .next_run_ms = 0},
        {.name = "half full, all used now", .swap_size = 92500, .usec = 0, .groups = {{.n = 10}}, .removed = 0,
         .next_run_ms = 500},
        {.name = "just below the high mark, all used now", .swap_size = 94990, .usec = 0,
         .groups = {{.n = 10}}, .removed = 0, .next_run_ms = 100},
    };
    for (const Case &c : cases) {
        storeTestSetClock(1000000000, c.usec);
        store_swap_size = c.swap_size;
        std::vector<StoreEntry *> made;
        for (const Group &g : c.groups) {
            for (int i = 0; i < g.n; i++) {
                StoreEntry *e = idle(currentSeconds - g.idle_for);
                if (g.negative_expires_in) {
                    EBIT_SET(e->flags, ENTRY_NEGCACHED);
                    e->expires = currentSeconds + g.negative_expires_in;
                }
                e->lock_count = (uint16_t)g.locked;
                made.push_back(e);
            }
        }
        storeMaintainSwapSpace(nullptr);
        EXPECT_EQ((int)made.size() - store_table->count, c.removed) << c.name;
        EXPECT_EQ(eventQueued(storeMaintainSwapSpace, nullptr), 1) << c.name;
        EXPECT_NEAR(eventNextDelay(), c.next_run_ms, 1) << c.name;
        for (dlink_node *m = store_lru.head; m; m = m->next)
            ((StoreEntry *)m->data)->lock_count = 0;
        dropMaintainEvent();
        storeTestDropAllEntries();
        store_lru.head = store_lru.tail = nullptr;
    }
}

TEST_F(StoreMaintainTest, DiskReplacementRemovesTheLeastRecentlyUsedFirst)
{
    // new keys go to the head of the LRU list, so the first made are at the tail
    std::vector<StoreEntry *> v;
    for (int i = 0; i < 15; i++)
        v.push_back(idle(currentSeconds - 2 * 31536000));
    StoreEntry *fresh = idle(currentSeconds);
    storeMaintainSwapSpace(nullptr); // below the low mark: at most 10 go
    EXPECT_EQ(store_table->count, 6);
    for (int i = 10; i < 15; i++)
        EXPECT_EQ(storeGet(v[(size_t)i]->key), v[(size_t)i]) << i;
    EXPECT_EQ(storeGet(fresh->key), fresh);
}

TEST_F(StoreMaintainTest, ScanStopsAfterMaxScanEntries)
{
    // 150 locked entries at the tail: the walk gives up after 100 of them
    std::vector<StoreEntry *> locked;
    StoreEntry *expired = idle(currentSeconds - 2 * 31536000);
    for (int i = 0; i < 150; i++) {
        StoreEntry *e = idle(currentSeconds);
        e->lock_count = 1;
        locked.push_back(e);
    }
    // the expired entry must be at the head, behind the locked ones
    dlinkRemove(&expired->lru, &store_lru);
    dlinkAddHead(expired, &expired->lru, &store_lru);
    for (StoreEntry *e : locked) {
        dlinkRemove(&e->lru, &store_lru);
        dlinkAddTail(e, &e->lru, &store_lru);
    }
    storeMaintainSwapSpace(nullptr);
    EXPECT_EQ(store_table->count, 151);
    // with more entries in use than max_scan, the locked ones went to the
    // head, so the next run reaches the expired entry
    dropMaintainEvent();
    storeMaintainSwapSpace(nullptr);
    EXPECT_EQ(store_table->count, 150);
    for (StoreEntry *e : locked)
        e->lock_count = 0;
}

// The index grown well past its start-up size: successive runs still reach
// every expired entry and leave the ones in use.
TEST_F(StoreMaintainTest, DiskReplacementReachesEveryEntryOfAGrownIndex)
{
    std::vector<StoreEntry *> used;
    for (int i = 0; i < 20000; i++) {
        StoreEntry *e = idle(currentSeconds - 2 * 31536000);
        if (i % 100 == 0) {
            e->lock_count = 1;
            used.push_back(e);
        }
    }
    ASSERT_EQ(store_table->size, 20000u);
    store_swap_size = 95000; // at the high mark: 500 scanned and 80 removed a run
    int runs = 0;
    while (store_table->count > (int)used.size() && runs < 1000) {
        dropMaintainEvent();
        storeMaintainSwapSpace(nullptr);
        runs++;
    }
    EXPECT_EQ(store_table->count, (int)used.size()) << "after " << runs << " runs";
    EXPECT_LE(runs, (20000 - 200) / 80 + 2);
    for (StoreEntry *e : used) {
        EXPECT_EQ(storeGet(e->key), e);
        e->lock_count = 0;
    }
}

TEST_F(StoreMaintainTest, NothingIsRemovedWhileTheIndexIsRebuilt)
{
    for (int i = 0; i < 20; i++)
        idle(currentSeconds - 2 * 31536000);
    store_rebuilding = 1;
    storeMaintainSwapSpace(nullptr);
    EXPECT_EQ(store_table->count, 20);
    EXPECT_EQ(eventNextDelay(), 1000);
    store_rebuilding = 0;
}

TEST_F(StoreMaintainTest, OverLimitWarningAtMostEveryTenSeconds)
{
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    FILE *saved = debug_log;
    debug_log = log;
    debugLevels[20] = 0;
    store_swap_size = Config.cache_swap;
    for (int s = 0; s < 25; s++) {
        storeTestSetClock(2000000000 + s);
        storeMaintainSwapSpace(nullptr);
        dropMaintainEvent();
    }
    debugLevels[20] = -1;
    debug_log = saved;
    fflush(log);
    rewind(log);
    char line[512];
    int warnings = 0;
    while (fgets(line, sizeof(line), log)) {
        if (strstr(line, "WARNING: Disk space over limit: 100000 KB > 100000 KB"))
            warnings++;
    }
    fclose(log);
    EXPECT_EQ(warnings, 3); // at 0, 10 and 20 seconds
}

/*
 * Completes a small public entry without waking the swap-out: there is no
 * cache directory here, so the objects are kept in memory only.
 */
void completeInMemory(StoreEntry *e)
{
    e->mem_obj->object_sz = e->mem_obj->inmem_hi;
    e->store_status = STORE_OK;
}

int inmemListLength()
{
    int n = 0;
    for (dlink_node *m = inmem_lru.head; m; m = m->next)
        n++;
    return n;
}

TEST_F(StoreMaintainTest, MemoryReplacementKeepsPagesNearTheBudget)
{
    Config.cache_mem = 64 * 4096;
    storeConfigure();
    const int base = memInUse(MEM_STORE_MEM_BUFFER);
    std::string body(6000, 'm'); // two pages each
    int max_pages = 0;
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    use_private_keys = 0;
    for (int i = 0; i < 300; i++) {
        storeTestSetClock(1000000000 + i);
        std::string url = "http://churn/" + std::to_string(i);
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
        storeAppend(e, body.data(), (int64_t)body.size());
        completeInMemory(e);
        storeUnlockObject(e);
        ASSERT_EQ(e->mem_status, IN_MEMORY);
        max_pages = std::max(max_pages, memInUse(MEM_STORE_MEM_BUFFER) - base);
    }
    use_private_keys = 1;
    EXPECT_LE(max_pages, 64 + 2);
    EXPECT_GE(store_hot_objects, 25);
    EXPECT_EQ(store_hot_objects, inmemListLength());
    // the newest objects are the ones kept
    EXPECT_NE(storeGetPublic("http://churn/299", METHOD_GET), nullptr);
    EXPECT_EQ(storeGetPublic("http://churn/0", METHOD_GET), nullptr);
}

TEST_F(StoreMaintainTest, MemoryReplacementCountsTheBytesSmallObjectsHold)
{
    Config.cache_mem = 64 * 4096;
    storeConfigure();
    const int64_t base = store_mem_bytes;
    const std::string object(1040, 's');
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    use_private_keys = 0;
    int64_t most = 0;
    for (int i = 0; i < 300; i++) {
        storeTestSetClock(1000000000 + i);
        std::string url = "http://small/" + std::to_string(i);
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
        storeAppend(e, object.data(), (int64_t)object.size());
        completeInMemory(e);
        memTrimTail(&e->mem_obj->data); /* as the completion does */
        storeUnlockObject(e);
        ASSERT_EQ(e->mem_status, IN_MEMORY);
        most = std::max(most, store_mem_bytes - base);
    }
    use_private_keys = 1;
    /* the budget holds about 64 * 4096 / 1040 objects, not 64 */
    EXPECT_LE(most, 64 * 4096 + 4096);
    EXPECT_GE(store_hot_objects, 200);
    EXPECT_EQ(store_hot_objects, inmemListLength());
    /* what replacement counts is exactly what the hot objects hold */
    int64_t held = 0;
    for (dlink_node *m = inmem_lru.head; m; m = m->next)
        held += ((StoreEntry *)m->data)->mem_obj->inmem_hi;
    EXPECT_EQ(store_mem_bytes - base, held);
    EXPECT_NE(storeGetPublic("http://small/299", METHOD_GET), nullptr);
    EXPECT_EQ(storeGetPublic("http://small/0", METHOD_GET), nullptr);
}

/* A public entry of the given URL holding len bytes, complete and unlocked:
 * a hot object at the head of inmem_lru. */
StoreEntry *hotObject(const std::string &url, size_t len)
{
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    use_private_keys = 0;
    StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
    use_private_keys = 1;
    std::string body(len, 'h');
    storeAppend(e, body.data(), (int64_t)body.size());
    completeInMemory(e);
    storeUnlockObject(e);
    return e;
}

/* The URLs of the hot objects, warm end first. */
std::vector<std::string> inmemOrder()
{
    std::vector<std::string> out;
    for (dlink_node *m = inmem_lru.head; m; m = m->next)
        out.push_back(((StoreEntry *)m->data)->mem_obj->url);
    return out;
}

TEST_F(StoreMaintainTest, MemoryReplacementHoldsTheBudgetAtEveryAppendOfOneSecond)
{
    Config.cache_mem = 64 * 4096;
    storeConfigure();
    const int64_t base = store_mem_bytes;
    const std::string piece(1000, 'a');
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    use_private_keys = 0;
    int64_t most = 0;
    int purged = 0;
    // the clock stands still: every object arrives within the same second
    for (int i = 0; i < 300; i++) {
        std::string url = "http://second/" + std::to_string(i);
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
        for (int k = 0; k < 6; k++) {
            const int hot = store_hot_objects;
            storeAppend(e, piece.data(), (int64_t)piece.size());
            purged += hot - store_hot_objects;
            most = std::max(most, store_mem_bytes - base);
        }
        completeInMemory(e);
        storeUnlockObject(e);
    }
    use_private_keys = 1;
    // replacement ran within the second, and the bytes held never passed
    // the budget: each append made room for itself
    EXPECT_GT(purged, 250);
    EXPECT_LT(most, 64 * 4096);
    EXPECT_EQ(store_hot_objects, inmemListLength());
    EXPECT_NE(storeGetPublic("http://second/299", METHOD_GET), nullptr);
    EXPECT_EQ(storeGetPublic("http://second/0", METHOD_GET), nullptr);
}

TEST_F(StoreMaintainTest, MemoryReplacementFreesTheColdEndFirstAndSkipsLockedEntries)
{
    // before an append of one page, room for two: at most five pages stay
    Config.cache_mem = 8 * 4096;
    storeConfigure();
    std::vector<StoreEntry *> v;
    for (int i = 0; i < 6; i++)
        v.push_back(hotObject("http://order/" + std::to_string(i), 4096));
    EXPECT_EQ(inmemOrder(), (std::vector<std::string>{"http://order/5", "http://order/4", "http://order/3",
                                                       "http://order/2", "http://order/1", "http://order/0"}));
    storeLockObject(v[0]); // the oldest is in use
    struct Step {
        const char *url;
        std::vector<std::string> order; // the hot objects afterwards, warm end first
    } steps[] = {
        // the locked oldest goes to the warm end, the next oldest goes
        {"http://order/6",
         {"http://order/6", "http://order/0", "http://order/5", "http://order/4", "http://order/3", "http://order/2"}},
        {"http://order/7",
         {"http://order/7", "http://order/6", "http://order/0", "http://order/5", "http://order/4", "http://order/3"}},
        {"http://order/8",
         {"http://order/8", "http://order/7", "http://order/6", "http://order/0", "http://order/5", "http://order/4"}},
    };
    for (const Step &step : steps) {
        hotObject(step.url, 4096);
        EXPECT_EQ(inmemOrder(), step.order) << step.url;
    }
    EXPECT_EQ(storeGetPublic("http://order/1", METHOD_GET), nullptr);
    EXPECT_EQ(storeGetPublic("http://order/0", METHOD_GET), v[0]);
    EXPECT_EQ(v[0]->mem_status, IN_MEMORY);
    storeUnlockObject(v[0]);
}

TEST_F(StoreMaintainTest, MemoryReplacementWorksOffAnOverrunInBoundedSteps)
{
    Config.cache_mem = 64 * 4096;
    storeConfigure();
    ASSERT_EQ(store_mem_bytes, 0);
    // the rebuild keeps every page: 400 objects over a budget of 64 pages
    store_rebuilding = 1;
    std::vector<StoreEntry *> v;
    for (int i = 0; i < 400; i++)
        v.push_back(hotObject("http://overrun/" + std::to_string(i), 4096));
    store_rebuilding = 0;
    ASSERT_EQ(store_hot_objects, 400);
    storeLockObject(v[0]); // met first, and examined like the others
    request_flags f = {};
    StoreEntry *e = storeCreateEntry("http://overrun/new", "http://overrun/new", f, METHOD_GET);
    struct Step {
        int64_t len;
        int hot_after;
    } steps[] = {
        {.len = 1, .hot_after = 400 - 31},      // room for a page: 32 examined, one of them locked
        {.len = 4096, .hot_after = 369 - 64},   // for two pages: 64
        {.len = 16384, .hot_after = 305 - 160}, // for five: 160
        {.len = 1, .hot_after = 145 - 32},
        {.len = 1, .hot_after = 113 - 32},
        // the budget is met: 61 objects and the last page of the new one,
        // which no reader holds back
        {.len = 1, .hot_after = 61},
        {.len = 1, .hot_after = 61},
    };
    for (const Step &step : steps) {
        std::string piece((size_t)step.len, 'o');
        storeAppend(e, piece.data(), step.len);
        EXPECT_EQ(store_hot_objects, step.hot_after) << step.len;
    }
    EXPECT_LT(store_mem_bytes, 64 * 4096);
    EXPECT_EQ(inmem_lru.head, &v[0]->mem_obj->lru);
    // the locked oldest and the newest are kept
    EXPECT_EQ(storeGetPublic("http://overrun/339", METHOD_GET), nullptr);
    EXPECT_EQ(storeGetPublic("http://overrun/340", METHOD_GET), v[340]);
    storeUnlockObject(v[0]);
    storeAbort(e);
    storeUnlockObject(e);
}

TEST_F(StoreMaintainTest, MemoryReplacementWaitsForTheRebuild)
{
    Config.cache_mem = 2 * 4096;
    storeConfigure();
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    use_private_keys = 0;
    std::string body(4096, 'r');
    for (int i = 0; i < 4; i++) {
        std::string url = "http://rebuild/" + std::to_string(i);
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
        storeTestSetClock(currentSeconds + 1);
        store_rebuilding = 1;
        storeAppend(e, body.data(), (int64_t)body.size());
        store_rebuilding = 0;
        completeInMemory(e);
        storeUnlockObject(e);
    }
    use_private_keys = 1;
    EXPECT_EQ(store_hot_objects, 4);
}

} // namespace
