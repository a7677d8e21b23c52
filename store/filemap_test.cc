// File maps: capacity, allocation from a hint, set/test/clear, growth, and
// the behaviour of a full map (allocation fails instead of ending the process).
#include "store/filemap.h"

#include <gtest/gtest.h>

#include <set>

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

TEST(FileMap, SearchSkipsFullWordsAndWraps)
{
    fileMap *fm = file_map_create(96);
    for (int n = 32; n < 96; n++)
        file_map_set(fm, n);
    file_map_set(fm, 0);
    // Words 1 and 2 are full: the search from 40 wraps to word 0, bit 1.
    EXPECT_EQ(file_map_allocate(fm, 40), 1);
    file_map_destroy(fm);
}

TEST(FileMap, NumbersBeyondCapacityAreNeverTouched)
{
    fileMap *fm = file_map_create(100);
    for (int n : {96, 97, 99, 1000, -1}) {
        EXPECT_EQ(file_map_set(fm, n), -1) << n;
        EXPECT_EQ(file_map_test(fm, n), 0) << n;
        file_map_clear(fm, n);
    }
    EXPECT_EQ(fm->n_files_in_map, 0);
    // Every number handed out lies below the capacity, up to exhaustion.
    std::set<int> got;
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
    file_map_clear(fm, 8);
    EXPECT_EQ(fm->n_files_in_map, 1);
    file_map_clear(fm, 7);
    file_map_clear(fm, 7);
    EXPECT_EQ(fm->n_files_in_map, 0);
    EXPECT_EQ(file_map_test(fm, 7), 0);
    file_map_destroy(fm);
}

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
    // The server goes on: there is simply no number left.
    EXPECT_EQ(file_map_allocate(fm, 3), -1);
    file_map_clear(fm, 3);
    EXPECT_EQ(file_map_allocate(fm, 50), 3);
    file_map_destroy(fm);
}

TEST(FileMap, CopyKeepsEveryBitIntoALargerMap)
{
    fileMap *old_map = file_map_create(64);
    for (int n : {0, 31, 32, 63})
        file_map_set(old_map, n);
    fileMap *grown = file_map_create(200);
    file_map_copy(old_map, grown);
    for (int n = 0; n < file_map_capacity(grown); n++)
        EXPECT_EQ(file_map_test(grown, n), (n == 0 || n == 31 || n == 32 || n == 63) ? 1 : 0) << n;
    EXPECT_EQ(grown->n_files_in_map, 4);
    file_map_destroy(old_map);
    file_map_destroy(grown);
}
