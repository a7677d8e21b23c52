// The index rebuild: crafted swap logs give the summary counts, scanned swap
// files are accepted or refused, the logs that replace the old ones, clean
// and dirty logs, the validation pass, and a reconfiguration meanwhile.
#include "store/store_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/disk_store_test_setup.h"
#include "store/store_swapin.h"

namespace {

const int ADD = SWAP_LOG_ADD;
const int DEL = SWAP_LOG_DEL;
const uint16_t PRIV = 1 << KEY_PRIVATE;

struct Counts {
    int loaded, cancelled, duplicates, clashes, invalid, invalid_flags, read;
};

Counts countsNow()
{
    return {RebuildState.objects_loaded,    RebuildState.objects_cancelled, RebuildState.duplicates_purged,
            RebuildState.clashes_avoided,   RebuildState.invalid_entries,   RebuildState.invalid_flags,
            RebuildState.log_entries_read};
}

class RebuildTest : public DiskStoreTest {
  protected:
    void start()
    {
        store_rebuilding = 1;
        storeDirOpenSwapLogs();
        storeRebuildStart();
    }

    /* An entry made since start-up whose swap-out of key k completed: in the
     * index and the log, as a swap-out leaves it. */
    static StoreEntry *storedSinceStartUp(int k, int lastref)
    {
        int n = storeDirAllocateFileno();
        EXPECT_GE(n, 0);
        StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
        e->store_status = STORE_OK;
        e->swap_status = SWAPOUT_DONE;
        e->swap_file_number = n;
        e->swap_file_sz = 300;
        e->lastref = lastref;
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        std::vector<unsigned char> kb = key(k);
        storeHashInsert(e, kb.data());
        storeDirSwapLog(e, SWAP_LOG_ADD);
        return e;
    }

    /* The keys of store_lru from its head (most recently used) on. */
    static std::vector<int> lruKeys()
    {
        std::vector<int> v;
        for (dlink_node *m = store_lru.head; m; m = m->next) {
            const StoreEntry *e = (const StoreEntry *)m->data;
            if (!EBIT_TEST(e->flags, KEY_PRIVATE))
                v.push_back(e->key[1] | (e->key[2] << 8));
        }
        return v;
    }
};

} // namespace

// The log is read from its end: the latest record of each file decides what
// the file holds, and older ones are passed over.
TEST_F(RebuildTest, CraftedLogsGiveTheSummaryCounts)
{
    const int soon = (int)time(nullptr); /* the clock the test's directories set */
    struct {
        const char *what;
        std::vector<Rec> recs;
        Counts expect;
        std::vector<std::pair<int, int>> present; /* key and file of each entry that survives with a swap file */
    } cases[] = {
        {"ADD then DEL", {{ADD, 1, 5, 10, 300, 1, 0, 1}, {DEL, 1, 5, 10, 300, 1, 0, 1}}, {0, 1, 0, 0, 0, 0, 1}, {}},
        {"duplicate with a newer lastref",
         {{ADD, 1, 5, 10, 300, 1, 0, 1}, {ADD, 1, 6, 20, 400, 1, 0, 1}},
         {1, 0, 1, 0, 0, 0, 2},
         {{1, 6}}},
        {"duplicate with an older lastref: the larger lastref wins",
         {{ADD, 1, 5, 20, 300, 1, 0, 1}, {ADD, 1, 6, 10, 400, 1, 0, 1}},
         {2, 0, 1, 0, 0, 0, 2},
         {{1, 5}}},
        {"duplicate with the same lastref: the later record wins",
         {{ADD, 1, 5, 10, 300, 1, 0, 1}, {ADD, 1, 6, 10, 400, 1, 0, 1}},
         {1, 0, 1, 0, 0, 0, 2},
         {{1, 6}}},
        {"the latest record of a file wins over an earlier one of another key",
         {{ADD, 1, 5, 10, 300, 1, 0, 1}, {ADD, 2, 6, 10, 300, 1, 0, 1}, {ADD, 1, 6, 30, 300, 1, 0, 1}},
         {1, 0, 1, 0, 0, 0, 3},
         {{1, 6}}},
        {"a file taken by another key, without a DEL between",
         {{ADD, 1, 5, 30, 300, 1, 0, 1}, {ADD, 2, 5, 10, 300, 1, 0, 1}},
         {1, 0, 0, 0, 0, 0, 2},
         {{2, 5}}},
        {"a file given up and taken by another key",
         {{ADD, 1, 5, 10, 300, 1, 0, 1}, {DEL, 1, 5, 10, 300, 1, 0, 1}, {ADD, 2, 5, 20, 300, 1, 0, 1}},
         {1, 0, 0, 0, 0, 0, 2},
         {{2, 5}}},
        {"a file given up and taken again by its key",
         {{ADD, 1, 5, 10, 300, 1, 0, 1}, {DEL, 1, 5, 10, 300, 1, 0, 1}, {ADD, 1, 5, 20, 300, 1, 0, 1}},
         {1, 0, 0, 0, 0, 0, 2},
         {{1, 5}}},
        {"a DEL gives the file up, whatever key it names",
         {{ADD, 1, 5, 10, 300, 1, 0, 1}, {DEL, 2, 5, 10, 300, 1, 0, 1}},
         {0, 1, 0, 0, 0, 0, 1},
         {}},
        /* The map is sized for 160 numbers and may grow to 4 x 1040. */
        {"numbers beyond what the map may grow to",
         {{ADD, 1, 0x00FFFFFF, 10, 300, 1, 0, 1}, {ADD, 2, 4160, 10, 300, 1, 0, 1}},
         {0, 0, 0, 0, 2, 0, 2},
         {}},
        {"numbers beyond the map's size, in range: the map grows",
         {{ADD, 1, 160, 10, 300, 1, 0, 1}, {ADD, 2, 4159, 10, 300, 1, 0, 1}, {ADD, 3, 4159, 10, 300, 1, 0, 1}},
         {2, 0, 0, 0, 0, 0, 3},
         {{1, 160}, {3, 4159}}},
        /* The directory holds 1040 KB: a record may claim that much, no more. */
        {"sizes beyond the directory",
         {{ADD, 1, 5, 10, 1040 * 1024 + 1, 1, 0, 1}, {ADD, 2, 6, 10, 0xFFFFFFFFu, 1, 0, 1},
          {ADD, 3, 7, 10, 0x80000000u, 1, 0, 1}, {ADD, 4, 8, 10, 1040 * 1024, 1, 0, 1}},
         {1, 0, 0, 0, 3, 0, 4},
         {{4, 8}}},
        {"a damaged record is no latest record: the earlier one of the file counts",
         {{ADD, 1, 5, 10, 300, 1, 0, 1}, {ADD, 2, 5, 20, 0xFFFFFFFFu, 1, 0, 1}, {ADD, 3, 5, 20, 300, 1, PRIV, 1}},
         {1, 0, 0, 0, 1, 1, 3},
         {{1, 5}}},
        /* A record may be stamped up to a day after now (a clock set back),
         * no later. */
        {"times far in the future",
         {{ADD, 1, 5, soon + 86400 + 3600, 300, 1, 0, 1}, {ADD, 2, 6, 10, 300, 1, 0, soon + 86400 + 3600},
          {ADD, 3, 7, soon + 3600, 300, 1, 0, soon + 3600}},
         {1, 0, 0, 0, 2, 0, 3},
         {{3, 7}}},
        {"private key in the record", {{ADD, 1, 5, 10, 300, 1, PRIV, 1}}, {0, 0, 0, 0, 0, 1, 1}, {}},
        {"DEL for another file of the key", {{ADD, 1, 5, 10, 300, 1, 0, 1}, {DEL, 1, 6, 10, 300, 1, 0, 1}}, {1, 0, 0, 0, 0, 0, 1}, {{1, 5}}},
        {"DEL without entry, NOP and bad op skipped",
         {{DEL, 9, 5, 10, 300, 1, 0, 1}, {0, 1, 5, 10, 300, 1, 0, 1}, {7, 1, 5, 10, 300, 1, 0, 1}},
         {0, 0, 0, 0, 0, 0, 0},
         {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        makeDirs(1, 2, 2, 1040); /* 160 numbers */
        writeLog(0, c.recs);
        start();
        ASSERT_TRUE(runRebuild());
        Counts g = countsNow();
        EXPECT_EQ(g.loaded, c.expect.loaded);
        EXPECT_EQ(g.cancelled, c.expect.cancelled);
        EXPECT_EQ(g.duplicates, c.expect.duplicates);
        EXPECT_EQ(g.clashes, c.expect.clashes);
        EXPECT_EQ(g.invalid, c.expect.invalid);
        EXPECT_EQ(g.invalid_flags, c.expect.invalid_flags);
        EXPECT_EQ(g.read, c.expect.read);
        std::vector<std::pair<int, int>> present;
        for (int k = 0; k < 10; k++) {
            StoreEntry *e = entryOf(k);
            if (e && e->swap_file_number >= 0)
                present.push_back({k, e->swap_file_number});
        }
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(storeDirMapBitsInUse(), (int)present.size());
        storeDirCloseSwapLogs();
        storeTestDropAllEntries();
        file_map_destroy(dirs[0].map);
        dirs[0].map = nullptr;
    }
}

// Of two files of one key, the one whose later record comes first in the
// reading gives way to an earlier record with a larger lastref: its entry is
// taken back, and its file is free once the log is read.
TEST_F(RebuildTest, CancelledEntryIsExpiredMarkedAndItsBitCleared)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 5, 20, 300, 1, 0, 1}, {ADD, 1, 6, 10, 300, 1, 0, 1}});
    start();
    ASSERT_TRUE(runRebuild());
    ASSERT_NE(entryOf(1), nullptr);
    EXPECT_EQ(entryOf(1)->swap_file_number, 5);
    EXPECT_EQ(storeDirMapTest(6), 0);
    int marked = 0;
    for (dlink_node *m = store_lru.head; m; m = m->next) {
        StoreEntry *e = (StoreEntry *)m->data;
        if (e == entryOf(1))
            continue;
        EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE)) << "the public key is given up";
        EXPECT_EQ(e->expires, currentSeconds);
        EXPECT_EQ(e->swap_file_number, -1);
        marked++;
    }
    EXPECT_EQ(marked, 1);
    // The new log says so: the file's ADD, then its DEL.
    std::vector<Got> log = decodeLog(0);
    EXPECT_EQ(log, (std::vector<Got>{{ADD, 5, 1}, {ADD, 6, 1}, {DEL, 6, 1}}));
}

TEST_F(RebuildTest, EntriesComeBackWithTheirValuesAndAreValidated)
{
    makeDirs(1, 2, 2, 1040);
    // The directory byte of the first record names another directory: it is
    // taken as a file of the directory being read.
    writeLog(0, {{ADD, 1, 0x05000003, 10, 3000, 2, 0, 111}, {ADD, 2, 7, 12, 1025, 0, 0, 222},
                 {ADD, 2, 7, 40, 1025, 3, 0, 333}});
    start();
    ASSERT_TRUE(runRebuild());
    StoreEntry *a = entryOf(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->swap_file_number, 3);
    EXPECT_EQ(a->swap_file_sz, 3000u);
    EXPECT_EQ(a->timestamp, 111);
    EXPECT_EQ(a->lastref, 10);
    EXPECT_EQ(a->lastmod, 77);
    EXPECT_EQ(a->expires, -1);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(a->store_status, STORE_OK);
    EXPECT_EQ(a->swap_status, SWAPOUT_DONE);
    EXPECT_TRUE(EBIT_TEST(a->flags, ENTRY_VALIDATED));
    EXPECT_TRUE(EBIT_TEST(a->flags, ENTRY_CACHABLE));
    // A newer record for the same key and number updates in place.
    StoreEntry *b = entryOf(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->lastref, 40);
    EXPECT_EQ(b->timestamp, 333);
    EXPECT_EQ(b->refcount, 3);
    EXPECT_EQ(RebuildState.objects_loaded, 2);
    // Validation counts the sizes: 3 KB + 2 KB.
    EXPECT_EQ(store_swap_size, 5);
    EXPECT_EQ(n_disk_objects, 2);
    EXPECT_EQ(dirs[0].cur_size, 5);
    // The new log holds one ADD per kept entry.
    std::vector<Got> log = decodeLog(0);
    EXPECT_EQ(log, (std::vector<Got>{{ADD, 3, 1}, {ADD, 7, 2}}));
    EXPECT_FALSE(exists(paths[0] + "/swap.state.new"));
}

// The sizes that the log's records announce count in the directory's use as
// they are replayed, before the validation pass: a full directory is full
// from the first step on. An entry cancelled by a later record gives its
// size back, and so does a release.
TEST_F(RebuildTest, SizesCountAsTheLogIsReplayed)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 5, 10, 3000, 1, 0, 1}, {ADD, 2, 6, 10, 1025, 1, 0, 1}, {DEL, 2, 6, 10, 1025, 1, 0, 1},
                 {ADD, 1, 7, 20, 5000, 1, 0, 1}, {ADD, 3, 8, 10, 100, 1, 0, 1}});
    start();
    runRebuild(1); /* the first step reads the whole log */
    ASSERT_EQ(store_rebuilding, 1);
    ASSERT_NE(RebuildState.rebuild_dirs, nullptr);
    ASSERT_EQ(RebuildState.rebuild_dirs->step, storeRebuildRewriteLog) << "the log is read, not yet written again";
    auto expectCounted = [this](int kb, int objects, const char *when) {
        EXPECT_EQ(store_swap_size, kb) << when;
        EXPECT_EQ(dirs[0].cur_size, kb) << when;
        EXPECT_EQ(n_disk_objects, objects) << when;
    };
    expectCounted(5 + 1, 2, "replayed");
    ASSERT_TRUE(runRebuild());
    expectCounted(5 + 1, 2, "validated");
    ASSERT_NE(entryOf(3), nullptr);
    storeRelease(entryOf(3));
    expectCounted(5, 1, "released");
}

/* One swap-in of the entry of key 1 (file 3, 3000 bytes) while the rebuild
 * has not validated it: the file descriptor it was answered with, -1 when
 * refused. Called back at once either way. */
static int swapInNow(StoreEntry *e)
{
    static int answer;
    answer = 99;
    storeSwapInStart(e, [](int fd, void *) { answer = fd; }, nullptr);
    return answer;
}

TEST_F(RebuildTest, SwapInBeforeTheValidationGoesAheadOnceTheFilesLatestRecordIsRead)
{
    /* The first step reads REBUILD_FIRST_STEP records, the next ones at
     * least REBUILD_SPEED and at most REBUILD_STEP_MAX; the fillers (records
     * of other numbers) outlast three. */
    const int fillers = REBUILD_FIRST_STEP + 2 * REBUILD_STEP_MAX + 10;
    struct {
        const char *what;
        bool update_last;  /* the record updating the entry's file in place comes last, else second */
        int events;        /* steps run before the swap-in */
        bool double_check; /* "-S" */
        bool opened;
    } cases[] = {
        {.what = "the file's latest record is read, an older one is not", .update_last = true, .events = 1,
         .double_check = false, .opened = true},
        {.what = "the whole log is read", .update_last = false, .events = 3, .double_check = false, .opened = true},
        {.what = "with -S the validation checks the file first", .update_last = true, .events = 3,
         .double_check = true, .opened = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        makeDirs(1, 2, 2, 1040);
        std::vector<Rec> recs = {{ADD, 1, 3, 10, 3000, 2, 0, 111}};
        const Rec update = {ADD, 1, 3, 20, 3000, 1, 0, 112}; /* the same key and file, newer */
        if (!c.update_last)
            recs.push_back(update);
        for (int i = 0; i < (c.update_last ? fillers : 0); i++)
            recs.push_back({ADD, 10 + i, 1000 + i, 10, 300, 1, 0, 1});
        if (c.update_last)
            recs.push_back(update);
        writeLog(0, recs);
        storeDoubleCheck = c.double_check;
        start();
        for (int i = 0; i < c.events; i++)
            eventRun();
        StoreEntry *e = entryOf(1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->lastref, 20) << "the entry has its file's latest record";
        ASSERT_FALSE(EBIT_TEST(e->flags, ENTRY_VALIDATED));
        EXPECT_EQ(store_rebuilding, 1);
        if (c.update_last) {
            EXPECT_EQ(RebuildState.rebuild_dirs->step, storeRebuildFromSwapLog) << "the log is still read";
        }
        writeSwapFile(3, std::vector<unsigned char>(3000, 'x'));
        storeCreateMemObject(e, "http://x/", "http://x/");
        int opened_before = store_open_disk_files;
        int fd = swapInNow(e);
        EXPECT_EQ(fd >= 0, c.opened);
        EXPECT_EQ(store_open_disk_files, opened_before + (c.opened ? 1 : 0));
        EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        if (fd >= 0)
            storeSwapFileClose(fd);
        storeDoubleCheck = 0;
        ASSERT_TRUE(runRebuild());
        EXPECT_EQ(entryOf(1), e) << "the older record of the file changed nothing";
        EXPECT_EQ(e->lastref, 20);
        storeDirCloseSwapLogs();
        storeTestDropAllEntries();
        file_map_destroy(dirs[0].map);
        dirs[0].map = nullptr;
    }
}

TEST_F(RebuildTest, NoNewSwapFileTakesANumberTheLogNames)
{
    makeDirs(1, 2, 2, 1040); /* 160 numbers */
    /* ADD records write numbers 0-119 and 150; a DEL record comes last for
     * 3 and 10, for 20 an ADD after its DEL. */
    std::vector<Rec> recs;
    for (int i = 0; i < 120; i++)
        recs.push_back({ADD, i, i, 10, 300, 1, 0, 1});
    recs.push_back({ADD, 200, 150, 10, 300, 1, 0, 1});
    for (int n : {3, 10, 20})
        recs.push_back({DEL, n, n, 10, 300, 1, 0, 1});
    recs.push_back({ADD, 300, 20, 20, 300, 1, 0, 1});
    writeLog(0, recs);
    start();
    /* Every free number is given once, whatever share of the log each step
     * of the replay read: 3 and 10 in turn once their DEL is replayed. */
    std::set<int> free_numbers = {3, 10};
    for (int n = 120; n < 160; n++)
        if (n != 150)
            free_numbers.insert(n);
    std::set<int> given;
    for (size_t i = 0; i < free_numbers.size(); i++) {
        int n = storeDirAllocateFileno();
        ASSERT_GE(n, 0);
        EXPECT_TRUE(free_numbers.count(n)) << n << " holds an object of the log";
        given.insert(n);
        eventRun();
    }
    EXPECT_EQ(given, free_numbers) << "numbers whose last record is a DEL are free";
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(RebuildState.objects_loaded, 121 - 3 + 1);
    for (int k : {0, 119, 200, 300})
        EXPECT_NE(entryOf(k), nullptr) << "key " << k;
    // Once the log is read, the numbers held back are free to be given again.
    EXPECT_EQ(dirs[0].held, nullptr);
    storeDirMapClear(5);
    dirs[0].fileno_hint = 5;
    EXPECT_EQ(storeDirAllocateFileno(), 5);
}

TEST_F(RebuildTest, ALogOfAMapThatGrewIsReadWhole)
{
    makeDirs(1, 2, 2, 1040); /* 160 numbers, up to 4160 */
    /* The last run's map grew: its log names numbers up to 4159, beyond the
     * map the configuration gives; 4160 is beyond what it may grow to. */
    std::vector<Rec> recs;
    std::set<int> logged;
    for (int n = 0; n < 200; n++)
        logged.insert(n);
    logged.insert(1000);
    logged.insert(4159);
    int k = 0;
    for (int n : logged)
        recs.push_back({ADD, k++, n, 10, 300, 1, 0, 1});
    recs.push_back({ADD, k++, 4160, 10, 300, 1, 0, 1});
    writeLog(0, recs);
    start();
    /* New swap files while the log is replayed take none of its numbers. */
    std::set<int> given;
    for (int i = 0; i < 20; i++) {
        int n = storeDirAllocateFileno();
        ASSERT_GE(n, 0);
        EXPECT_EQ(logged.count(n), 0u) << n << " holds an object of the log";
        given.insert(n);
        eventRun();
    }
    EXPECT_EQ(given.size(), 20u);
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(RebuildState.objects_loaded, (int)logged.size());
    EXPECT_EQ(RebuildState.invalid_entries, 1);
    EXPECT_EQ(RebuildState.clashes_avoided, 0);
    for (int n : {199, 1000, 4159}) {
        EXPECT_EQ(storeDirMapTest(n), 1) << n;
        StoreEntry *e = entryOf(n == 199 ? 199 : n == 1000 ? 200 : 201);
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(e->swap_file_number, n);
    }
    EXPECT_EQ(file_map_capacity(dirs[0].map), 4160) << "the map holds the largest number read";
    EXPECT_EQ(storeDirMapBitsInUse(), (int)(logged.size() + given.size()));
    // The log that replaces the old one names the same numbers.
    std::set<int> relogged;
    for (const Got &g : decodeLog(0))
        relogged.insert(g.fileno);
    for (int n : logged)
        EXPECT_EQ(relogged.count(n), 1u) << n;
}

// A reconfiguration may change what the directory's map may grow to while
// its log is read. Grown, records of numbers beyond the old limit come back
// once they are read, and until then no new swap file takes one of them;
// shrunk, they are passed over. Either way every record read stays within
// the bookkeeping of the reading, and a number's latest record decides,
// also one read while the number was beyond the limit.
TEST_F(RebuildTest, ADirectoryResizedBetweenTwoStepsOfItsLogsReading)
{
    const int tail = REBUILD_FIRST_STEP + 1000; /* numbers 0 .. tail - 1, read first */
    const int beyond = 109400;                  /* and just beyond the limit the reading starts with */
    const int n_beyond = 5000;
    const int reused = beyond + n_beyond + 10;  /* latest record in the tail, an older one read last */
    const int old_key = 90000, new_key = 90001;
    struct {
        const char *what;
        int max_kb; /* after the first step */
        int loaded, invalid;
    } cases[] = {
        {.what = "grown", .max_kb = 60000, .loaded = tail + n_beyond, .invalid = 1},
        {.what = "shrunk", .max_kb = 1040, .loaded = tail, .invalid = n_beyond + 2},
    };
    std::vector<Rec> recs = {{ADD, old_key, reused, 10, 300, 1, 0, 1}};
    std::set<int> logged = {reused};
    for (int i = 0; i < n_beyond; i++) {
        recs.push_back({ADD, i, beyond + i, 10, 300, 1, 0, 1});
        logged.insert(beyond + i);
    }
    for (int i = 0; i < tail; i++) {
        recs.push_back({ADD, n_beyond + i, i, 10, 300, 1, 0, 1});
        logged.insert(i);
    }
    recs.push_back({ADD, new_key, reused, 20, 300, 1, 0, 1});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        makeDirs(1, 2, 2, 27300); /* 4192 numbers, up to 109200 */
        writeLog(0, recs);
        start();
        eventRun(); /* the first step: most of the tail */
        ASSERT_EQ(RebuildState.objects_loaded, REBUILD_FIRST_STEP - 1);
        ASSERT_EQ(RebuildState.invalid_entries, 1) << "the latest record of the reused number";
        dirs[0].max_size = c.max_kb; /* up to 240000 numbers, or to what the map holds */
        storeDirConfigure();
        /* Every number new swap files can have, while the rest of the log is
         * unread. */
        int given = 0;
        std::vector<int> taken;
        for (int f; (f = storeDirAllocateFileno()) >= 0 && f <= reused; given++) {
            if (logged.count(f))
                taken.push_back(f);
        }
        EXPECT_GT(given, 10000);
        EXPECT_EQ(taken.size(), 0u) << "numbers of objects of the log given, from " << (taken.empty() ? 0 : taken[0]);
        ASSERT_TRUE(runRebuild());
        EXPECT_EQ(RebuildState.objects_loaded, c.loaded);
        EXPECT_EQ(RebuildState.invalid_entries, c.invalid);
        EXPECT_EQ(RebuildState.clashes_avoided, 0);
        StoreEntry *e = entryOf(n_beyond - 1);
        EXPECT_EQ(e != nullptr, c.max_kb > 27300);
        if (e) {
            EXPECT_EQ(e->swap_file_number, beyond + n_beyond - 1);
        }
        EXPECT_EQ(entryOf(old_key), nullptr) << "an older record of the reused number came back";
        storeDirCloseSwapLogs();
        storeTestDropAllEntries();
        file_map_destroy(dirs[0].map);
        dirs[0].map = nullptr;
    }
}

// A clean log holds the least recently used entry first. Read from its end,
// it gives back store_lru as it was, behind the entries made since start-up;
// the log written again holds the records the entries came from in the same
// order, then what was appended meanwhile, so that reading it again gives
// the same order.
TEST_F(RebuildTest, TheLruOrderComesBackAndTheLogKeepsIt)
{
    makeDirs(1, 2, 2, 27300); /* 4192 numbers */
    const int n = REBUILD_FIRST_STEP + 2 * REBUILD_STEP_MAX + 100;
    std::vector<Rec> recs;
    for (int i = 0; i < n; i++)
        recs.push_back({ADD, i, i, 100 + i, 300, 1, 0, 1});
    writeLog(0, recs);
    start();
    eventRun(); /* one step: the end of the log */
    ASSERT_LT(RebuildState.objects_loaded, n);
    EXPECT_NE(entryOf(n - 1), nullptr) << "the last record comes back first";
    EXPECT_EQ(entryOf(0), nullptr);
    const StoreEntry *fresh = storedSinceStartUp(n + 1000, 999999);
    while (RebuildState.rebuild_dirs && RebuildState.rebuild_dirs->step == storeRebuildFromSwapLog)
        eventRun();
    ASSERT_NE(RebuildState.rebuild_dirs, nullptr);
    const StoreEntry *during_rewrite = storedSinceStartUp(n + 1001, 999999);
    ASSERT_TRUE(runRebuild());
    std::vector<int> want = {n + 1001, n + 1000};
    for (int i = n - 1; i >= 0; i--)
        want.push_back(i);
    EXPECT_EQ(lruKeys(), want);
    // The log: the records read, in their order, then the two swap-outs.
    std::vector<Got> log = decodeLog(0);
    ASSERT_EQ(log.size(), (size_t)n + 2);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(log[i], (Got{ADD, i, i})) << i;
    EXPECT_EQ(log[n], (Got{ADD, fresh->swap_file_number, n + 1000}));
    EXPECT_EQ(log[n + 1], (Got{ADD, during_rewrite->swap_file_number, n + 1001}));
    EXPECT_FALSE(exists(paths[0] + "/swap.state.new"));
    EXPECT_FALSE(exists(paths[0] + "/swap.state.clean"));
    // Read again (as after a crash), the order is the same.
    storeDirCloseSwapLogs();
    storeTestDropAllEntries();
    file_map_destroy(dirs[0].map);
    dirs[0].map = nullptr;
    storeDirConfigure();
    start();
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(lruKeys(), want);
    EXPECT_EQ(decodeLog(0).size(), (size_t)n + 2);
}

// A log written as things happen, as the replay from the start wrote it and
// a crash left it: the rebuild's records of every entry, then the run's own
// records: new objects, releases, an object fetched again into another
// file, a file given up and taken by another object. Each file ends as its
// latest record says.
TEST_F(RebuildTest, ALogWrittenAsThingsHappenedEndsAsItsLatestRecordsSay)
{
    makeDirs(1, 2, 2, 1040);
    std::vector<Rec> recs;
    for (int i = 0; i < 10; i++)
        recs.push_back({ADD, i, i, 100 + i, 300, 1, 0, 1}); /* the rebuild's records */
    recs.push_back({ADD, 20, 20, 200, 300, 1, 0, 1});      /* a new object */
    recs.push_back({DEL, 3, 3, 103, 300, 1, 0, 1});        /* a release */
    recs.push_back({DEL, 5, 5, 105, 300, 1, 0, 1});        /* 5 fetched again: the old file given up */
    recs.push_back({ADD, 5, 21, 210, 300, 1, 0, 1});       /* and its new file */
    recs.push_back({DEL, 7, 7, 107, 300, 1, 0, 1});        /* 7 released, its file taken by 22 */
    recs.push_back({ADD, 22, 7, 220, 300, 1, 0, 1});
    recs.push_back({ADD, 2, 2, 230, 300, 4, 0, 9});        /* 2 rewritten in place, newer */
    writeLog(0, recs);
    start();
    ASSERT_TRUE(runRebuild());
    std::vector<std::pair<int, int>> present;
    for (int k = 0; k < 30; k++) {
        StoreEntry *e = entryOf(k);
        if (e && e->swap_file_number >= 0)
            present.push_back({k, e->swap_file_number});
    }
    EXPECT_EQ(present, (std::vector<std::pair<int, int>>{
                           {0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 21}, {6, 6}, {8, 8}, {9, 9}, {20, 20}, {22, 7}}));
    EXPECT_EQ(entryOf(2)->lastref, 230);
    EXPECT_EQ(entryOf(2)->timestamp, 9);
    EXPECT_EQ(entryOf(2)->refcount, 4) << "the latest record's count";
    EXPECT_EQ(storeDirMapBitsInUse(), (int)present.size());
    EXPECT_EQ(RebuildState.objects_cancelled, 2) << "the files of 3 and 5";
    // The most recently stored first, then the rebuild's entries newest first.
    EXPECT_EQ(lruKeys(), (std::vector<int>{2, 22, 5, 20, 9, 8, 6, 4, 1, 0}));
}

TEST_F(RebuildTest, ALiveEntryIsNeverCancelledByTheLog)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{DEL, 1, 5, 10, 300, 1, 0, 1}, {ADD, 1, 6, 999999999, 300, 1, 0, 1}});
    // An entry made since start-up holds the key, with a swap file number.
    StoreEntry *live = new_StoreEntry(0, nullptr, nullptr);
    live->store_status = STORE_OK;
    live->swap_status = SWAPOUT_DONE;
    live->swap_file_number = 5;
    live->lastref = 50;
    EBIT_SET(live->flags, ENTRY_VALIDATED);
    std::vector<unsigned char> k = key(1);
    storeHashInsert(live, k.data());
    storeDirMapSet(5);
    start();
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(entryOf(1), live);
    EXPECT_FALSE(EBIT_TEST(live->flags, RELEASE_REQUEST));
    EXPECT_EQ(live->swap_file_number, 5);
    EXPECT_EQ(RebuildState.objects_cancelled, 0);
    EXPECT_EQ(RebuildState.duplicates_purged, 1);
    EXPECT_EQ(storeDirMapTest(6), 0);
}

TEST_F(RebuildTest, IncompleteTrailingRecordEndsTheLog)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 5, 10, 300, 1, 0, 1}, {ADD, 2, 6, 10, 300, 1, 0, 1}}, 47);
    start();
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(RebuildState.objects_loaded, 2);
    EXPECT_EQ(RebuildState.log_entries_read, 2);
    EXPECT_EQ(decodeLog(0).size(), 2u);
    EXPECT_EQ(readFile(paths[0] + "/swap.state").size(), 96u);
}

TEST_F(RebuildTest, CleanAndDirtyLogsAndTheOrderOfDirectories)
{
    makeDirs(2, 2, 2, 10400);
    std::vector<Rec> recs;
    for (int i = 0; i < 120; i++)
        recs.push_back({ADD, i, i, 10, 300, 1, 0, 1});
    writeLog(0, recs);
    writeFile(paths[0] + "/swap.state.last-clean", {});
    writeLog(1, {});
    start();
    std::string log = logText();
    size_t p0 = log.find("Rebuilding storage in Cache Dir #0 (CLEAN)");
    size_t p1 = log.find("Rebuilding storage in Cache Dir #1 (DIRTY)");
    EXPECT_NE(p0, std::string::npos);
    EXPECT_NE(p1, std::string::npos);
    EXPECT_FALSE(exists(paths[0] + "/swap.state.last-clean")) << "the log counts as dirty from now on";
    eventRun();
    EXPECT_NE(logText().find("storeRebuildFromDirectory: DIR #1"), std::string::npos)
        << "the last directory is worked first";
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(RebuildState.objects_loaded, 120);
    EXPECT_EQ(decodeLog(0).size(), 120u);
}

TEST_F(RebuildTest, AppendedRecordMakesTheLogDirty)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 5, 10, 300, 1, 0, 1}});
    // The marker first, then one more record: the log is newer.
    writeFile(paths[0] + "/swap.state.last-clean", {});
    usleep(20000);
    std::vector<unsigned char> more = record({ADD, 2, 6, 10, 300, 1, 0, 1});
    FILE *fp = fopen((paths[0] + "/swap.state").c_str(), "ab");
    fwrite(more.data(), 1, more.size(), fp);
    fclose(fp);
    start();
    EXPECT_NE(logText().find("Cache Dir #0 (DIRTY)"), std::string::npos);
    ASSERT_TRUE(runRebuild());
}

TEST_F(RebuildTest, AReconfigurationDuringTheRebuildKeepsTheJournal)
{
    makeDirs(1, 2, 2, 27300); /* 4192 numbers */
    const int n = REBUILD_FIRST_STEP + REBUILD_STEP_MAX + 120;
    std::vector<Rec> recs;
    for (int i = 0; i < n; i++)
        recs.push_back({ADD, i, i, 10, 300, 1, 0, 1});
    writeLog(0, recs);
    start();
    eventRun(); /* one step of the replay: a part of the records */
    ASSERT_GE(RebuildState.objects_loaded, REBUILD_SPEED);
    ASSERT_LT(RebuildState.objects_loaded, n);
    storeDirCloseSwapLogs(); /* what the reconfiguration does around the parse */
    storeDirOpenSwapLogs();
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(RebuildState.objects_loaded, n);
    EXPECT_EQ(decodeLog(0).size(), (size_t)n) << "no record of the rebuild may be lost";
}

TEST_F(RebuildTest, ForegroundRebuildReadsEverythingInOneEvent)
{
    makeDirs(2, 2, 2, 10400);
    std::vector<Rec> recs;
    for (int i = 0; i < 120; i++)
        recs.push_back({ADD, i, i, 10, 300, 1, 0, 1});
    writeLog(0, recs);
    writeLog(1, recs);
    foregroundRebuild = 1;
    start();
    eventRun();
    EXPECT_EQ(RebuildState.objects_loaded, 120) << "the second directory's records are duplicates";
    EXPECT_NE(logText().find("Finished rebuilding storage disk."), std::string::npos);
    EXPECT_EQ(store_rebuilding, 1) << "the validation pass is still to run";
    ASSERT_TRUE(runRebuild());
    foregroundRebuild = 0;
}

int doneHookCalls = 0;
void countDoneHook(void)
{
    EXPECT_EQ(store_rebuilding, 0) << "the hook runs once the validation has ended";
    doneHookCalls++;
}

TEST_F(RebuildTest, TheDoneHookRunsOnceAfterTheValidation)
{
    makeDirs(1, 2, 2, 10400);
    writeLog(0, {{ADD, 1, 1, 10, 300, 1, 0, 1}, {ADD, 2, 2, 10, 300, 1, 0, 1}});
    doneHookCalls = 0;
    storeRebuildSetDoneHook(countDoneHook);
    foregroundRebuild = 1;
    start();
    eventRun();
    foregroundRebuild = 0;
    EXPECT_EQ(doneHookCalls, 0) << "the validation pass is still to run";
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(doneHookCalls, 1);
    storeRebuildSetDoneHook(nullptr);
}

TEST_F(RebuildTest, LostObjectsWarningAgainstSwapCount)
{
    struct {
        uint32_t count;
        int entries;
        bool warned;
    } cases[] = {{1000, 700, true}, {1000, 850, false}, {1000, 800, false}, {1000, 799, true}};
    for (auto &c : cases) {
        makeDirs(1, 2, 2, 20800);
        std::vector<Rec> recs;
        for (int i = 0; i < c.entries; i++)
            recs.push_back({ADD, i, i, 10, 300, 1, 0, 1});
        writeLog(0, recs);
        std::vector<unsigned char> cnt;
        putLe32(cnt, c.count);
        writeFile(root + "/swap.count", cnt);
        testing::internal::CaptureStdout();
        start();
        ASSERT_TRUE(runRebuild());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("You suddenly have lost more than 200 cache objects!") != std::string::npos, c.warned)
            << c.entries;
        storeDirCloseSwapLogs();
        storeTestDropAllEntries();
        file_map_destroy(dirs[0].map);
        dirs[0].map = nullptr;
    }
}

TEST_F(RebuildTest, ScanAcceptsAndRefusesSwapFiles)
{
    makeDirs(1, 16, 16, 106496); /* 16384 numbers */
    std::string body = "HTTP/1.0 200 OK\r\n\r\nhello";
    auto file = [&](int k, uint32_t block, uint16_t flags, int lastref, size_t extra) {
        std::vector<unsigned char> v = header(k, block, flags, lastref, "http://x/" + std::to_string(k));
        v.insert(v.end(), body.begin(), body.end());
        v.insert(v.end(), extra, 'z');
        return v;
    };
    std::vector<unsigned char> f1 = file(1, 0, 0, 10, 0);
    writeSwapFile(0x11, f1);
    std::vector<unsigned char> f2 = file(2, 0, 0, 10, 0);
    int h2 = (int)le32(&f2[1]);
    f2 = file(2, (uint32_t)(f2.size() - h2), 0, 10, 0); /* block size = S - H */
    writeSwapFile(0x12, f2);
    writeSwapFile(0x13, file(3, 5, 0, 10, 0));           /* size mismatch */
    writeSwapFile(0x14, file(4, 0, PRIV, 10, 0));        /* private key */
    std::vector<unsigned char> nullkey = file(5, 0, 0, 10, 0);
    std::fill(nullkey.begin() + 10, nullkey.begin() + 26, 0);
    writeSwapFile(0x15, nullkey);
    writeSwapFile(0x16, {0x07, 1, 2, 3, 4, 5, 6, 7, 8});  /* not a header */
    writeSwapFile(0x17, {});                              /* empty: left alone */
    writeSwapFile(0x18, file(1, 0, 0, 5, 0));            /* same key, older: left */
    writeSwapFile(0x19, file(6, 0, 0, 10, 0));
    writeSwapFile(0x4010, file(9, 0, 0, 10, 0));         /* beyond the map's size, in range */
    // Not in place: 0x0A belongs in 00/00, written into 00/01.
    writeFile(paths[0] + "/00/01/0000000A", file(7, 0, 0, 10, 0));
    // Beyond the map, though in place: 00FFFFFF in 0F/0F.
    writeFile(paths[0] + "/0F/0F/00FFFFFF", file(8, 0, 0, 10, 0));
    writeFile(paths[0] + "/00/00/junk", {1, 2, 3});
    start();
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(RebuildState.objects_loaded, 4);
    EXPECT_EQ(RebuildState.invalid_flags, 1);
    EXPECT_EQ(RebuildState.duplicates_purged, 1);
    EXPECT_EQ(RebuildState.entries_scanned, 10);
    ASSERT_NE(entryOf(1), nullptr);
    EXPECT_EQ(entryOf(1)->swap_file_number, 0x11);
    EXPECT_EQ(entryOf(1)->swap_file_sz, f1.size());
    EXPECT_EQ(entryOf(1)->lastref, 10);
    EXPECT_EQ(entryOf(1)->timestamp, 1000);
    EXPECT_EQ(entryOf(1)->lastmod, 900);
    EXPECT_EQ(entryOf(1)->refcount, 4);
    ASSERT_NE(entryOf(2), nullptr);
    EXPECT_EQ(entryOf(2)->swap_file_sz, f2.size()) << "a block size of S - H is taken as S";
    EXPECT_NE(entryOf(6), nullptr);
    ASSERT_NE(entryOf(9), nullptr);
    EXPECT_EQ(entryOf(9)->swap_file_number, 0x4010);
    EXPECT_EQ(storeDirMapTest(0x4010), 1);
    EXPECT_EQ(file_map_capacity(dirs[0].map), 32768) << "the map grows to hold the number";
    for (int k : {3, 4, 5, 7, 8})
        EXPECT_EQ(entryOf(k), nullptr) << k;
    // Unusable files are removed (the server does it itself without the helper).
    for (int n : {0x13, 0x14, 0x15, 0x16})
        EXPECT_FALSE(exists(storeSwapFilePath(n, nullptr))) << std::hex << n;
    for (int n : {0x11, 0x12, 0x17, 0x18, 0x19})
        EXPECT_TRUE(exists(storeSwapFilePath(n, nullptr))) << std::hex << n;
    EXPECT_TRUE(exists(paths[0] + "/00/01/0000000A"));
    EXPECT_TRUE(exists(paths[0] + "/0F/0F/00FFFFFF"));
    // Found entries are journalled, so a crash after the scan loses nothing.
    std::vector<Got> log = decodeLog(0);
    std::sort(log.begin(), log.end(), [](const Got &a, const Got &b) { return a.fileno < b.fileno; });
    EXPECT_EQ(log, (std::vector<Got>{{ADD, 0x11, 1}, {ADD, 0x12, 2}, {ADD, 0x19, 6}, {ADD, 0x4010, 9}}));
    EXPECT_EQ(store_swap_size, 4);
}

TEST_F(RebuildTest, ScanReplacesAnOlderEntryByANewerFile)
{
    makeDirs(1, 2, 2, 1040);
    writeSwapFile(0x1, header(1, 0, 0, 5, "http://x/a"));
    writeSwapFile(0x2, header(1, 0, 0, 50, "http://x/a"));
    start();
    ASSERT_TRUE(runRebuild());
    StoreEntry *e = entryOf(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->lastref, 50);
    EXPECT_EQ(e->swap_file_number, 2);
    EXPECT_EQ(RebuildState.duplicates_purged, 1);
    EXPECT_EQ(RebuildState.objects_loaded, 2);
}

TEST_F(RebuildTest, DoubleCheckStopsTheServerOnAMissingSwapFile)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 5, 10, 300, 1, 0, 1}, {ADD, 2, 6, 10, 300, 1, 0, 1}});
    writeSwapFile(5, std::vector<unsigned char>(300, 'x')); /* file 6 is missing */
    storeDoubleCheck = 1;
    EXPECT_EXIT(
        {
            debug_log = stderr;
            start();
            runRebuild();
            exit(0);
        },
        testing::ExitedWithCode(1), "MISSING SWAP FILE");
    storeDoubleCheck = 0;
}

TEST_F(RebuildTest, DoubleCheckValidatesOnlyMatchingFiles)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 5, 10, 300, 1, 0, 1}});
    writeSwapFile(5, std::vector<unsigned char>(300, 'x'));
    storeDoubleCheck = 1;
    start();
    ASSERT_TRUE(runRebuild());
    storeDoubleCheck = 0;
    ASSERT_NE(entryOf(1), nullptr);
    EXPECT_TRUE(EBIT_TEST(entryOf(1)->flags, ENTRY_VALIDATED));
    EXPECT_EQ(store_swap_size, 1);
}

// Requests made while the index is validated add entries, and the index
// grows under the pass: it still validates every entry read from the log,
// and ends although the index grows faster than a bucket a step.
TEST_F(RebuildTest, ValidationMeetsEveryEntryWhileTheIndexGrows)
{
    makeDirs(1, 2, 2, 20800); /* 3200 numbers */
    const int n = 3000;
    std::vector<Rec> recs;
    for (int i = 0; i < n; i++)
        recs.push_back({ADD, i, i, 10, 300, 1, 0, 1});
    writeLog(0, recs);
    start();
    request_flags f = {};
    int added = 0, steps = 0;
    while (store_rebuilding && steps < 100000) {
        bool validating = eventQueued(storeCleanup, nullptr);
        eventRun();
        if (!validating)
            continue;
        steps++;
        for (int k = 0; k < 3 && added < 40000; k++, added++) {
            std::string url = "http://during.validation/" + std::to_string(added);
            storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
        }
    }
    ASSERT_EQ(store_rebuilding, 0) << "after " << steps << " steps";
    EXPECT_GT(store_table->size, 8192u * 2) << "the index grew during the pass";
    EXPECT_LT(steps, 8192 + 100) << "about the steps of the index it started with";
    EXPECT_EQ(n_disk_objects, n);
    int validated = 0;
    for (int i = 0; i < n; i++)
        validated += entryOf(i) && EBIT_TEST(entryOf(i)->flags, ENTRY_VALIDATED);
    EXPECT_EQ(validated, n);
    EXPECT_NE(logText().find("  Validated 3000 Entries\n"), std::string::npos);
}

// An index grown past STORE_WALK_STEPS buckets is validated a few buckets a
// step, in about as many steps as the largest index the estimate makes.
TEST_F(RebuildTest, ValidationOfALargeIndexTakesSeveralBucketsAStep)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 5, 10, 300, 1, 0, 1}});
    request_flags f = {};
    for (int i = 0; i < STORE_WALK_STEPS + 1000; i++) {
        std::string url = "http://before.rebuild/" + std::to_string(i);
        storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
    }
    start();
    int steps = 0;
    unsigned int size = 0;
    while (store_rebuilding && steps < 200000) {
        if (eventQueued(storeCleanup, nullptr) && steps++ == 0)
            size = store_table->size;
        eventRun();
    }
    ASSERT_EQ(store_rebuilding, 0);
    ASSERT_GT(size, (unsigned int)STORE_WALK_STEPS);
    EXPECT_EQ(store_table->size, size);
    EXPECT_EQ(steps, (int)(size + 1) / 2 + 1) << "two buckets a step, then the closing step";
    EXPECT_TRUE(EBIT_TEST(entryOf(1)->flags, ENTRY_VALIDATED));
}

// Once the rebuild is over, the swap file of each entry that nothing uses is
// checked: an entry whose file is missing or has another size than its
// record (a damaged log) is released, and the directory's use comes down to
// what the files hold. An entry in use is left to its reader, which checks
// the file itself.
TEST_F(RebuildTest, TheCheckAfterTheRebuildReleasesEntriesWhoseFileDisagrees)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 1, 10, 3000, 1, 0, 1},     /* its file: kept */
                 {ADD, 2, 2, 10, 5000, 1, 0, 1},     /* no file */
                 {ADD, 3, 3, 10, 400000, 1, 0, 1},   /* a file of 2000 bytes */
                 {ADD, 4, 4, 10, 1000, 1, 0, 1},     /* a file of 1500 bytes */
                 {ADD, 5, 5, 10, 300000, 1, 0, 1}}); /* a file of 100 bytes, in use */
    for (auto [n, size] : {std::pair{1, 3000}, {3, 2000}, {4, 1500}, {5, 100}})
        writeSwapFile(n, std::vector<unsigned char>((size_t)size, 'x'));
    start();
    ASSERT_TRUE(runRebuild());
    EXPECT_EQ(store_swap_size, 3 + 5 + 391 + 1 + 293) << "the records' sizes";
    ASSERT_NE(entryOf(5), nullptr);
    storeLockObject(entryOf(5));
    int runs = 0;
    while (eventQueued(storeRebuildCheckFiles, nullptr) && runs < 1000) {
        eventRun();
        runs++;
    }
    EXPECT_NE(logText().find("storeRebuildCheckFiles: 4 swap files checked, 3 missing or of another size released"),
              std::string::npos);
    EXPECT_NE(entryOf(1), nullptr);
    for (int k : {2, 3, 4})
        EXPECT_EQ(entryOf(k), nullptr) << k;
    EXPECT_NE(entryOf(5), nullptr);
    EXPECT_EQ(store_swap_size, 3 + 293);
    EXPECT_EQ(dirs[0].cur_size, 3 + 293);
    EXPECT_EQ(n_disk_objects, 2);
    for (int n : {2, 3, 4})
        EXPECT_EQ(storeDirMapTest(n), 0) << n;
    EXPECT_FALSE(exists(storeSwapFilePath(3, nullptr)));
    EXPECT_TRUE(exists(storeSwapFilePath(1, nullptr)));
    // The log forgets them.
    storeDirCloseSwapLogs();
    std::vector<Got> log = decodeLog(0);
    for (int n : {2, 3, 4})
        EXPECT_NE(std::find(log.begin(), log.end(), Got{DEL, n, n}), log.end()) << n;
    storeUnlockObject(entryOf(5));
}

// A log written clean holds what the index held: its directory's files are
// not checked, while those of a directory beside it whose log is dirty are.
TEST_F(RebuildTest, OnlyTheFilesOfADirectoryWhoseLogIsDirtyAreChecked)
{
    makeDirs(2, 2, 2, 10400);
    writeLog(0, {{ADD, 1, 1, 10, 3000, 1, 0, 1}}); /* clean: its missing file goes unnoticed */
    writeFile(paths[0] + "/swap.state.last-clean", {});
    const int other = storeDirMakeFileno(1, 2);
    writeLog(1, {{ADD, other, 2, 10, 5000, 1, 0, 1}}); /* dirty: no file */
    start();
    ASSERT_TRUE(runRebuild());
    int runs = 0;
    while (eventQueued(storeRebuildCheckFiles, nullptr) && runs < 1000) {
        eventRun();
        runs++;
    }
    EXPECT_NE(logText().find("storeRebuildCheckFiles: 1 swap files checked, 1 missing or of another size released"),
              std::string::npos)
        << logText();
    EXPECT_NE(entryOf(1), nullptr);
    EXPECT_EQ(entryOf(2), nullptr);
}

TEST_F(RebuildTest, NoFileIsCheckedWhenEveryLogIsClean)
{
    makeDirs(1, 2, 2, 1040);
    writeLog(0, {{ADD, 1, 1, 10, 3000, 1, 0, 1}});
    writeFile(paths[0] + "/swap.state.last-clean", {});
    start();
    ASSERT_TRUE(runRebuild());
    EXPECT_FALSE(eventQueued(storeRebuildCheckFiles, nullptr));
    EXPECT_NE(entryOf(1), nullptr);
}

// The check reads the clock after each bucket and ends its run after about
// REBUILD_STEP_USEC, so that requests are served between its runs.
TEST_F(RebuildTest, TheCheckAfterTheRebuildRunsInSteps)
{
    const int n = 20000;
    makeDirs(1, 16, 16, 106496);
    std::vector<Rec> recs;
    for (int i = 0; i < n; i++)
        recs.push_back({ADD, i, i, 10, 300, 1, 0, 1});
    writeLog(0, recs);
    for (int i = 0; i < n; i++)
        writeSwapFile(i, std::vector<unsigned char>(300, 'x'));
    start();
    ASSERT_TRUE(runRebuild());
    int runs = 0;
    while (eventQueued(storeRebuildCheckFiles, nullptr) && runs < 100000) {
        eventRun();
        runs++;
    }
    EXPECT_GT(runs, 2) << "the check of " << n << " files ran in one go";
    EXPECT_NE(logText().find("storeRebuildCheckFiles: 20000 swap files checked, 0 missing"), std::string::npos);
    EXPECT_EQ(n_disk_objects, n);
}

// The first pass over a log, which learns the numbers it names, reads a part
// per step from the log's start until it meets the reading from the end, so
// that hits need not wait for it; no new swap file takes a number of the log
// meanwhile. A number asked for before they meet completes the pass at once;
// a pass that cannot read the rest (the log cut short under it) gives no
// number until the reading from the end has read what it could.
TEST_F(RebuildTest, TheFirstPassMeetsTheReadingFromTheEnd)
{
    const int n = 100000; /* more than a step reads from both ends */
    std::vector<Rec> recs;
    for (int i = 0; i < n; i++)
        recs.push_back({ADD, i, i, 100, 300, 1, 0, 1});
    struct {
        const char *what;
        int ask_at_once; /* ask for numbers after the first step */
        int cut_to;      /* records the log is cut to after the start, or 0 */
    } cases[] = {
        {"steps alone", 0, 0},
        {"a number asked for after the first step", 1, 0},
        {"the log cut short", 1, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        makeDirs(1, 2, 2, 27000); /* 4153 numbers, up to 108000 */
        writeLog(0, recs);
        start();
        ASSERT_EQ(dirs[0].flags.holding, 1u);
        if (c.cut_to)
            ASSERT_EQ(truncate((paths[0] + "/swap.state").c_str(), (off_t)c.cut_to * SWAP_LOG_ENTRY_SZ), 0);
        else
            eventRun(); /* one step: a part of the log from either end */
        if (!c.cut_to) {
            EXPECT_EQ(dirs[0].flags.holding, 1u);
            EXPECT_GT(RebuildState.objects_loaded, 0);
        }
        if (c.ask_at_once && c.cut_to) {
            EXPECT_EQ(storeDirAllocateFileno(), -1) << "the numbers of the unread part are not known";
            eventRun(); /* the reading from the end finds the log shorter and ends */
            EXPECT_EQ(dirs[0].flags.holding, 0u);
            EXPECT_GE(storeDirAllocateFileno(), 0);
        } else if (c.ask_at_once) {
            int f = storeDirAllocateFileno();
            EXPECT_GE(f, n) << "a number of the log";
            EXPECT_EQ(dirs[0].flags.holding, 0u);
        } else {
            while (dirs[0].flags.holding && RebuildState.rebuild_dirs &&
                   RebuildState.rebuild_dirs->step == storeRebuildFromSwapLog)
                eventRun();
            EXPECT_EQ(dirs[0].flags.holding, 0u);
            ASSERT_NE(RebuildState.rebuild_dirs, nullptr);
            EXPECT_EQ(RebuildState.rebuild_dirs->step, storeRebuildFromSwapLog) << "they meet before the end";
            EXPECT_LT(RebuildState.objects_loaded, n);
        }
        if (!c.cut_to) {
            for (int i = 0; i < 20; i++)
                EXPECT_GE(storeDirAllocateFileno(), n) << "a number of the log";
        }
        ASSERT_TRUE(runRebuild());
        EXPECT_EQ(RebuildState.objects_loaded, c.cut_to ? 0 : n);
        EXPECT_EQ(RebuildState.clashes_avoided, 0);
        EXPECT_EQ(dirs[0].held, nullptr);
        storeDirCloseSwapLogs();
        storeTestDropAllEntries();
        file_map_destroy(dirs[0].map);
        dirs[0].map = nullptr;
    }
}
