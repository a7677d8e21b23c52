// File maps: capacity, allocation from a hint, set/test/clear, growth, and
// the behaviour of a full map (it grows up to its limit; there allocation
// fails instead of ending the process).
#include "store/filemap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "runtime/debug.h"

namespace {

/* What the file maps log at level 1 from its making to stop(). */
struct FileMapLog {
    FILE *file = tmpfile();
    // Members are initialised in declaration order, before the constructor body runs, so these two
    // hold the stream and the section 8 level as they were before the redirection.
    FILE *saved_log = debug_log;
    int saved_level = debugLevels[8];
    bool stopped = false;

    FileMapLog()
    {
        debug_log = file;
        debugLevels[8] = 1;
    }
    // Puts the saved stream and level back on the first call only, so a test may call it early and
    // the destructor may call it again. The text is read from the start of the file each time. The
    // rewind is also what permits reading a stream that was just written.
    std::string stop()
    {
        if (!stopped) {
            debug_log = saved_log;
            debugLevels[8] = saved_level;
            stopped = true;
        }
        std::string text;
        rewind(file);
        // An int holds every byte value as well as EOF; a char could confuse the two.
        for (int c; (c = fgetc(file)) != EOF;)
            text.push_back((char)c);
        return text;
    }
    // Restoring comes before closing, so debug_log does not point at a closed file, even when a
    // failed ASSERT leaves the test early.
    ~FileMapLog()
    {
        stop();
        fclose(file);
    }
};

} // namespace

// The division rounds down: 100 gives 3 words and a capacity of 96, while max_n_files stays 100.
// With 31 there is no whole word and the capacity is 0.
TEST(FileMap, CapacityIsWholeWordsOfTheRequestedSize)
{
    struct {
        int n;
        int nwords;
    } cases[] = {{0, 0}, {31, 0}, {32, 1}, {100, 3}, {64, 2}, {65, 2}};
    for (auto &c : cases) {
        fileMap *fm = file_map_create(c.n);
        EXPECT_EQ(fm->max_n_files, c.n) << c.n;
        EXPECT_EQ(fm->nwords, c.nwords) << c.n;
        EXPECT_EQ(file_map_capacity(fm), 32 * c.nwords) << c.n;
        EXPECT_EQ(fm->n_files_in_map, 0);
        file_map_destroy(fm);
    }
}

// A map for 100 numbers holds 0 to 95, so hints 96 and 99 are outside it although they are below
// max_n_files. A taken hint restarts at bit 0 of its word, not just after the hint: 17 taken gives
// 0, and with 32 and 33 taken, word 1 gives its bit 2, which is 34.
TEST(FileMap, AllocateFromHint)
{
    struct {
        const char *what;
        std::set<int> preset;
        int hint;
        int expect;
    } cases[] = {
        {"free hint is returned", {}, 17, 17},
        {"taken hint: first free bit of its word", {17}, 17, 0},
        {"taken hint: search starts at bit 0 of its word", {33, 32}, 33, 34},
        {"hint at capacity restarts at 0", {}, 96, 0},
        {"hint above capacity restarts at 0", {}, 99, 0},
        {"negative hint restarts at 0", {}, -4, 0},
    };
    for (auto &c : cases) {
        fileMap *fm = file_map_create(100);
        for (int n : c.preset)
            EXPECT_EQ(file_map_set(fm, n), n);
        EXPECT_EQ(file_map_allocate(fm, c.hint), c.expect) << c.what;
        EXPECT_TRUE(file_map_test(fm, c.expect)) << c.what;
        EXPECT_EQ(fm->n_files_in_map, (int)c.preset.size() + 1) << c.what;
        file_map_destroy(fm);
    }
}

// The range is half open: numbers(0, 32) is exactly word 0.
static std::set<int> numbers(int from, int to)
{
    std::set<int> v;
    for (int n = from; n < to; n++)
        v.insert(n);
    return v;
}

// Each word is searched as the OR of both maps. In the wrapping row, hint 70 lies in word 2, which
// is full; word 0 is held back, so word 1 gives 32. A held-back map of 64 has two words, so word 2
// is judged by the map's own bits and gives 64. The last row cannot grow, because a new map's
// limit equals its capacity.
TEST(FileMap, AllocationOutsideHeldBackNumbers)
{
    struct {
        const char *what;
        std::set<int> preset;
        std::set<int> held;
        int held_map_size;
        int hint;
        int expect;
    } cases[] = {
        {"held-back hint: first free bit of its word", {}, {17}, 100, 17, 0},
        {"held back or in use: skipped alike", {0, 2}, {1, 3}, 100, 0, 4},
        {"a word of held-back numbers is skipped", {}, numbers(0, 32), 100, 5, 32},
        {"the search wraps round past held-back words", numbers(64, 96), numbers(0, 32), 100, 70, 32},
        {"a smaller held-back map holds back nothing beyond it", {}, numbers(0, 64), 64, 0, 64},
        {"everything held back or in use: none", numbers(64, 96), numbers(0, 64), 100, 0, -1},
    };
    for (auto &c : cases) {
        fileMap *fm = file_map_create(100);
        fileMap *held = file_map_create(c.held_map_size);
        for (int n : c.preset)
            file_map_set(fm, n);
        for (int n : c.held)
            file_map_set(held, n);
        EXPECT_EQ(file_map_allocate_outside(fm, c.hint, held), c.expect) << c.what;
        EXPECT_EQ(fm->n_files_in_map, (int)c.preset.size() + (c.expect >= 0 ? 1 : 0)) << c.what;
        EXPECT_EQ(held->n_files_in_map, (int)c.held.size()) << c.what << ": the held-back map is not changed";
        file_map_destroy(held);
        file_map_destroy(fm);
    }
}

TEST(FileMap, SearchSkipsFullWordsAndWraps)
{
    fileMap *fm = file_map_create(96);
    for (int n = 32; n < 96; n++)
        file_map_set(fm, n);
    // With 0 taken as well, the answer 1 shows that the bits of the word reached by wrapping are
    // examined, and not just that the search restarts at 0.
    file_map_set(fm, 0);
    // Words 1 and 2 are full: the search from 40 wraps to word 0, bit 1.
    EXPECT_EQ(file_map_allocate(fm, 40), 1);
    file_map_destroy(fm);
}

TEST(FileMap, NumbersBeyondCapacityAreNeverTouched)
{
    fileMap *fm = file_map_create(100);
    // 96, 97 and 99 are below the 100 asked for but beyond the three whole words. Without a raised
    // growth limit the set is refused rather than growing the map.
    for (int n : {96, 97, 99, 1000, -1}) {
        EXPECT_EQ(file_map_set(fm, n), -1) << n;
        EXPECT_EQ(file_map_test(fm, n), 0) << n;
        file_map_clear(fm, n);
    }
    EXPECT_EQ(fm->n_files_in_map, 0);
    // Every number handed out lies below the capacity, up to exhaustion.
    std::set<int> got;
    // Hint 97 is outside the capacity, so each search starts at 0. The set drops duplicates, so a
    // size of 96 afterwards proves that no number was given twice.
    for (int i = 0; i < 96; i++) {
        int n = file_map_allocate(fm, 97);
        ASSERT_GE(n, 0);
        ASSERT_LT(n, 96);
        got.insert(n);
    }
    EXPECT_EQ(got.size(), 96u);
    EXPECT_EQ(file_map_allocate(fm, 0), -1);
    EXPECT_EQ(fm->n_files_in_map, 96);
    file_map_destroy(fm);
}

TEST(FileMap, SetAndClearCountOncePerBit)
{
    fileMap *fm = file_map_create(64);
    EXPECT_EQ(file_map_set(fm, 7), 7);
    EXPECT_EQ(file_map_set(fm, 7), 7);
    EXPECT_EQ(fm->n_files_in_map, 1);
    // Clearing a bit that was never set must leave the count alone, or the map would seem to have
    // room it lacks.
    file_map_clear(fm, 8);
    EXPECT_EQ(fm->n_files_in_map, 1);
    file_map_clear(fm, 7);
    file_map_clear(fm, 7);
    EXPECT_EQ(fm->n_files_in_map, 0);
    EXPECT_EQ(file_map_test(fm, 7), 0);
    file_map_destroy(fm);
}

// The threshold is 7 * 64 / 8 = 56 and the comparison is strict, so the 57th number is the first
// to warn. The full warning is a separate branch, reached here at the 64th number because the
// capacity equals the limit.
TEST(FileMap, WarnsAtSevenEighthsAndRefusesWhenFull)
{
    fileMap *fm = file_map_create(64);
    for (int i = 0; i < 56; i++)
        file_map_allocate(fm, i);
    EXPECT_EQ(fm->warned, 0) << "56 of 64 is not above 7/8";
    file_map_allocate(fm, 56);
    EXPECT_EQ(fm->warned, 1) << "the 57th number is above 7/8";
    for (int i = 57; i < 64; i++)
        ASSERT_GE(file_map_allocate(fm, i), 0);
    EXPECT_EQ(fm->n_files_in_map, 64);
    EXPECT_EQ(fm->full_warned, 1);
    // The server goes on: there is simply no number left, and the refusals
    // of later objects write nothing more to the log.
    FileMapLog log;
    // A refused allocation sets no bit, so the utilisation check is not run; its only message is
    // at level 3, above the level captured here.
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(file_map_allocate(fm, i), -1);
    EXPECT_EQ(log.stop(), "");
    // Clearing a number also resets full_warned. Hint 50 is taken and word 1 is full, so the
    // search wraps to word 0 and finds bit 3.
    file_map_clear(fm, 3);
    EXPECT_EQ(file_map_allocate(fm, 50), 3);
    file_map_destroy(fm);
}

TEST(FileMap, CopyKeepsEveryBitIntoALargerMap)
{
    fileMap *old_map = file_map_create(64);
    // These are the first and last bits of both words, where a wrong word or bit index would show.
    for (int n : {0, 31, 32, 63})
        file_map_set(old_map, n);
    // 200 numbers make 6 words. The copy fills the first two, and the other four keep the zeros
    // from creation.
    fileMap *grown = file_map_create(200);
    file_map_copy(old_map, grown);
    for (int n = 0; n < file_map_capacity(grown); n++)
        EXPECT_EQ(file_map_test(grown, n), (n == 0 || n == 31 || n == 32 || n == 63) ? 1 : 0) << n;
    EXPECT_EQ(grown->n_files_in_map, 4);
    file_map_destroy(old_map);
    file_map_destroy(grown);
}

// Growth starts from the present capacity, or from 32 when there is no word, and is cut to the
// limit: 64 doubles to 128, but a limit of 96 cuts it to 96. A limit of 127 loses its remainder of
// 31 and is also 96. With 0 to 127 held back, the first growth to 128 yields nothing free, so a
// second one to 256 gives 128.
TEST(FileMap, AFullMapGrowsUpToItsLimit)
{
    struct {
        const char *what;
        int n;            /* numbers the map is created for */
        int limit;        /* its growth limit */
        int held;         /* numbers 0 .. held-1 held back, none in use */
        int expect;       /* the number allocated once every other is taken */
        int capacity;     /* the capacity after it */
    } cases[] = {
        {"the capacity doubles; the first new number is given", 64, 1024, 0, 64, 128},
        {"doubling stops at the limit", 64, 96, 0, 64, 96},
        {"a limit is taken in whole words", 64, 127, 0, 64, 96},
        {"at its limit it refuses", 64, 64, 0, -1, 64},
        {"a map created without a limit never grows", 64, 0, 0, -1, 64},
        {"a map of no word grows to one", 10, 1024, 0, 0, 32},
        {"free numbers all held back: it grows", 64, 1024, 64, 64, 128},
        {"held back beyond the capacity too: it grows on", 64, 1024, 128, 128, 256},
    };
    for (auto &c : cases) {
        fileMap *fm = file_map_create(c.n);
        file_map_set_growth_limit(fm, c.limit);
        fileMap *held = file_map_create(c.held);
        for (int n = 0; n < c.held; n++)
            file_map_set(held, n);
        // With nothing held back, the map itself is filled so that the allocation must grow it or
        // fail. These sets stay below the capacity and cause no growth themselves.
        if (c.held == 0) {
            for (int n = 0; n < file_map_capacity(fm); n++)
                ASSERT_EQ(file_map_set(fm, n), n) << c.what;
        }
        const int in_use = fm->n_files_in_map;
        EXPECT_EQ(file_map_allocate_outside(fm, 5, held), c.expect) << c.what;
        EXPECT_EQ(file_map_capacity(fm), c.capacity) << c.what;
        // Growth sets max_n_files to the new capacity, while a refusal leaves the size given at
        // creation.
        EXPECT_EQ(fm->max_n_files, c.expect >= 0 ? c.capacity : c.n) << c.what << ": the page shows the new size";
        EXPECT_EQ(fm->n_files_in_map, in_use + (c.expect >= 0 ? 1 : 0)) << c.what;
        for (int n = 0; n < file_map_capacity(fm); n++)
            ASSERT_EQ(file_map_test(fm, n), n < in_use || n == c.expect ? 1 : 0) << c.what << ": bit " << n;
        file_map_destroy(held);
        file_map_destroy(fm);
    }
}

// The limit 1000 becomes 992, since 1000 mod 32 is 8. Setting 500 doubles 64 to 128, 256 and then
// 512 in one call. Setting 991 would lead to 1024 and is cut to 992, which still holds it.
TEST(FileMap, SettingANumberBeyondTheCapacityGrowsTheMap)
{
    struct {
        int n;
        int expect;
        int capacity;
    } cases[] = {
        {63, 63, 64},   /* inside: no growth */
        {64, 64, 128},  /* the next number: doubled once */
        {500, 500, 512},
        {991, 991, 992}, /* the last number below the limit: capped there */
        {992, -1, 64},   /* at the limit: nothing changes */
        {0x00FFFFFF, -1, 64},
        {-1, -1, 64},
    };
    for (auto &c : cases) {
        fileMap *fm = file_map_create(64);
        file_map_set_growth_limit(fm, 1000);
        EXPECT_EQ(fm->growth_limit, 992);
        file_map_set(fm, 3);
        EXPECT_EQ(file_map_set(fm, c.n), c.expect) << c.n;
        EXPECT_EQ(file_map_capacity(fm), c.capacity) << c.n;
        EXPECT_EQ(file_map_test(fm, 3), 1) << c.n << ": the bits set before stay";
        EXPECT_EQ(fm->n_files_in_map, c.expect >= 0 && c.n != 3 ? 2 : 1) << c.n;
        // A map of held-back numbers grows the same way, without warnings.
        fileMap *held = file_map_create(64);
        file_map_set_growth_limit(held, 1000);
        EXPECT_EQ(file_map_mark(held, c.n), c.expect) << c.n;
        EXPECT_EQ(file_map_capacity(held), c.capacity) << c.n;
        file_map_destroy(held);
        file_map_destroy(fm);
    }
}

TEST(FileMap, NumbersAllocatedOneByOneGrowTheMapByDoubling)
{
    fileMap *fm = file_map_create(320);
    file_map_set_growth_limit(fm, 1 << 24);
    std::vector<int> capacities = {file_map_capacity(fm)};
    for (int i = 0; i < 100000; i++) {
        // The hint is free whenever it lies inside the map. When i equals the capacity, the map is
        // full, grows, and gives its first new number, which is again i.
        ASSERT_EQ(file_map_allocate(fm, i), i);
        if (file_map_capacity(fm) != capacities.back())
            capacities.push_back(file_map_capacity(fm));
    }
    // Nine doublings serve 100000 numbers: 81920 is too few and 163840 is enough.
    std::vector<int> expect = {320, 640, 1280, 2560, 5120, 10240, 20480, 40960, 81920, 163840};
    EXPECT_EQ(capacities, expect);
    EXPECT_EQ(fm->n_files_in_map, 100000);
    file_map_destroy(fm);
}

TEST(FileMap, GrowToASizeAndLimitsNeverCutTheMap)
{
    fileMap *fm = file_map_create(100); /* capacity 96 */
    // The last bit of the last old word must survive the reallocation.
    file_map_set(fm, 95);
    file_map_grow(fm, 50);
    EXPECT_EQ(fm->max_n_files, 100) << "never smaller";
    EXPECT_EQ(file_map_capacity(fm), 96);
    // An explicit size is taken directly rather than by doubling: 330 / 32 gives 10 words.
    file_map_grow(fm, 330);
    EXPECT_EQ(fm->max_n_files, 330);
    EXPECT_EQ(file_map_capacity(fm), 320) << "whole words, as a new map of 330";
    EXPECT_EQ(fm->growth_limit, 320) << "the limit follows an explicit size";
    EXPECT_EQ(file_map_test(fm, 95), 1);
    EXPECT_EQ(fm->n_files_in_map, 1);
    // Reallocated memory has no defined content, so the added words must be zeroed or stray
    // numbers would count as in use.
    for (int n = 96; n < 320; n++)
        ASSERT_EQ(file_map_test(fm, n), 0) << n;
    file_map_set_growth_limit(fm, 64);
    EXPECT_EQ(fm->growth_limit, 320) << "a limit below the capacity counts as the capacity";
    file_map_set_growth_limit(fm, -5);
    EXPECT_EQ(fm->growth_limit, 320);
    file_map_destroy(fm);
}

TEST(FileMap, OnlyAFullMapAtItsLimitWarnsThatTheNumbersRanOut)
{
    FileMapLog log;
    fileMap *fm = file_map_create(64);
    file_map_set_growth_limit(fm, 128);
    // At 64 numbers the map is full but below its limit of 128, so the full warning is held back
    // until the 128th number.
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(file_map_allocate(fm, i), i);
    EXPECT_EQ(fm->full_warned, 1);
    EXPECT_EQ(file_map_allocate(fm, 0), -1);
    const std::string text = log.stop();
    // Equal first and last positions mean at most one occurrence. They are equal too when the text
    // is absent, which the next check rules out.
    EXPECT_EQ(text.find("run out of swap file numbers"), text.rfind("run out of swap file numbers")) << text;
    EXPECT_NE(text.find("run out of swap file numbers"), std::string::npos) << text;
    EXPECT_NE(text.find("file_map_grow: space for 128 files, 64 in use"), std::string::npos) << text;
    EXPECT_LT(text.find("file_map_grow"), text.find("run out")) << "not warned when it filled at 64";
    file_map_destroy(fm);
}
