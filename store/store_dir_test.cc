// Cache directories: swap-file numbers and paths, ranges, the directory
// choice, map sizing, size accounting, the tree, log names and records, and
// the clean rewrite of the swap logs (decoded here independently), a full
// disk, swap files counted while they are written, and a log that lost records.
#include "store/store_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_rebuild.h"
#include "store/store_swapmeta.h"

namespace {

/* Configures n cache directories; paths are given or made up. */
struct DirsFixture {
    // Config.cacheSwap points into this vector's storage, so it must not grow or move while the
    // fixture lives.
    std::vector<SwapDir> dirs;
    // Owns the strings that each record's path points to. It is filled before the loop takes its
    // c_str() pointers and is not changed afterwards.
    std::vector<std::string> paths;

    // Stands in for the configuration parser: fills the records, publishes them in Config, clears
    // the global counters that an earlier test may have left, and lets storeDirConfigure make the
    // maps.
    DirsFixture(std::vector<std::string> p, int l1, int l2, int max_kb) : dirs(p.size()), paths(p)
    {
        for (size_t i = 0; i < p.size(); i++) {
            // Counters, map pointers and flags must start at zero: storeDirConfigure takes a null
            // map as one still to be created.
            memset(&dirs[i], 0, sizeof(SwapDir));
            dirs[i].path = (char *)paths[i].c_str();
            dirs[i].l1 = l1;
            dirs[i].l2 = l2;
            dirs[i].max_size = max_kb;
            // Zero would be a valid descriptor number, so a closed log has to be marked with -1.
            dirs[i].swaplog_fd = -1;
        }
        Config.cacheSwap.swapDirs = dirs.data();
        Config.cacheSwap.n_configured = (int)dirs.size();
        Config.cacheSwap.n_allocated = (int)dirs.size();
        // With 13 KB per object a map starts with 2 x max_size / 13 numbers, for example 160 for
        // 1040 KB. The map sizes expected in the tests rest on this value.
        Config.store_avg_object_size = 13;
        Config.cache_swap_high = 95;
        // Without a base name the swap logs lie inside each directory, as <path>/swap.state.
        Config.cache_swap_log = nullptr;
        store_swap_size = 0;
        n_disk_objects = 0;
        // Must come last, as it reads the directory records and the average object size set above.
        storeDirConfigure();
    }
    // Frees the maps only; the path strings belong to the paths vector and go with it.
    ~DirsFixture()
    {
        for (auto &d : dirs)
            file_map_destroy(d.map);
        // Config is global and outlives the fixture, so it must not keep a pointer to the vector
        // that is about to be freed.
        Config.cacheSwap.swapDirs = nullptr;
        Config.cacheSwap.n_configured = 0;
    }
};

/* A made-up temporary directory, removed with everything in it. */
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/brelk-dir-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        (void)system(cmd.c_str());
    }
};

// Decodes a little-endian number without the module's own unpacking, so that a mistake made alike
// in packing and unpacking still shows. The bytes CD AB 00 01 give 0x0100ABCD. The casts come
// before the shifts because a top byte of 0x80 or more, shifted by 24 as an int, would reach the
// sign bit.
uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A file that cannot be opened gives an empty vector, just like an empty file; a test that must
// tell them apart asks exists() as well.
std::vector<unsigned char> readFile(const std::string &path)
{
    std::vector<unsigned char> v;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return v;
    // An int, because a char could not tell the byte 0xFF from EOF, and binary records hold such
    // bytes.
    int c;
    while ((c = fgetc(fp)) != EOF)
        v.push_back((unsigned char)c);
    fclose(fp);
    return v;
}

/* Works in dir for the life of the guard (swap.count goes to the working
 * directory). */
struct ChdirGuard {
    char old[4096];
    // Declare the guard after the TempDir it enters: destructors run in reverse order, so the
    // process leaves the directory before it is removed.
    explicit ChdirGuard(const std::string &dir)
    {
        if (!getcwd(old, sizeof(old)))
            strcpy(old, "/");
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~ChdirGuard()
    {
        EXPECT_EQ(chdir(old), 0);
    }
};

// Follows symbolic links, and is also false when stat fails for another reason than a missing
// file.
bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

} // namespace

TEST(StoreDir, SwapFileNumbersAndPaths)
{
    // With 256 second-level directories, 0x12345 / 256 = 0x123, whose remainder by 256 is 0x23
    // (second level), and 0x12345 / 65536 = 1 (first level): 01/23. For 0xFFFFFF the first-level
    // quotient is 0xFF, and its remainder by 16 is 0x0F.
    DirsFixture f({"/a", "/b", "/x", "/c"}, 16, 256, 1024);
    struct {
        int dirn;
        int n;
        int fileno;
        const char *path;
    } cases[] = {
        {3, 0x12345, 0x03012345, "/c/01/23/00012345"},
        {0, 0, 0x00000000, "/a/00/00/00000000"},
        {1, 0xFF, 0x010000FF, "/b/00/00/000000FF"},
        {1, 0x100, 0x01000100, "/b/00/01/00000100"},
        {2, 0xFFFFFF, 0x02FFFFFF, "/x/0F/FF/00FFFFFF"},
        {0, 0x1000000, 0x00000000, "/a/00/00/00000000"}, /* only the low 24 bits count */
    };
    for (auto &c : cases) {
        int fileno = storeDirMakeFileno(c.dirn, c.n);
        EXPECT_EQ(fileno, c.fileno) << c.path;
        char buf[SWAP_PATH_SZ];
        // Both ways of calling must give the same path: the caller's buffer here, the static one
        // below.
        EXPECT_STREQ(storeSwapFilePath(fileno, buf), c.path);
        EXPECT_STREQ(storeSwapFilePath(fileno, nullptr), c.path);
    }
}

TEST(StoreDir, PathsWalkTheTreeWithSmallLevels)
{
    // With l1 = 2 and l2 = 3 the second level is n / 3 mod 3 and the first is n / 9 mod 2. Number
    // 11 gives 11 / 3 = 3, so 00, and 11 / 9 = 1, so 01: /s/01/00.
    DirsFixture f({"/s"}, 2, 3, 1024);
    // Runs of l2 numbers per second-level directory; the tree is walked
    // every l1 x l2 x l2 numbers.
    const char *expect[] = {"/s/00/00", "/s/00/00", "/s/00/00", "/s/00/01", "/s/00/01", "/s/00/01",
                            "/s/00/02", "/s/00/02", "/s/00/02", "/s/01/00", "/s/01/00", "/s/01/00"};
    for (int n = 0; n < 12; n++) {
        std::string p = storeSwapFilePath(n, nullptr);
        EXPECT_EQ(p.substr(0, 8), expect[n]) << n;
        // In "/s/0a/0b" the characters at 4 and 7 are the last digits of the two levels, enough
        // here as both stay below ten.
        EXPECT_TRUE(storeDirFilenoInPlace(n, 0, expect[n][4] - '0', expect[n][7] - '0')) << n;
        // One minus the first-level digit names the other of the two first-level directories,
        // where the same file must be reported as out of place.
        EXPECT_FALSE(storeDirFilenoInPlace(n, 0, 1 - (expect[n][4] - '0'), expect[n][7] - '0')) << n;
    }
    // 18 is 2 x 3 x 3, one whole walk of the tree, so the numbers start again at the first
    // directory.
    EXPECT_EQ(std::string(storeSwapFilePath(18, nullptr)).substr(0, 8), "/s/00/00");
}

TEST(StoreDir, PathsOfWideLevelsTakeMoreDigits)
{
    // The two hex digits are a minimum width: 0x3FFFF / 512 = 511 is written 1FF. The next number,
    // 0x40000, is 512 x 512 and so moves to first-level directory 01.
    DirsFixture f({"/w"}, 2, 512, 1024);
    EXPECT_STREQ(storeSwapFilePath(0x3FFFF, nullptr), "/w/00/1FF/0003FFFF");
    EXPECT_STREQ(storeSwapFilePath(0x40000, nullptr), "/w/01/00/00040000");
}

TEST(StoreDir, LongPathsAreCut)
{
    std::string longp(300, 'p');
    longp[0] = '/';
    // The directory name alone is longer than the buffer, so the cut must leave 255 characters and
    // the terminating NUL, and nothing of the file's own name.
    DirsFixture f({longp}, 16, 256, 1024);
    char buf[SWAP_PATH_SZ];
    storeSwapFilePath(1, buf);
    EXPECT_EQ(strlen(buf), 255u);
}

TEST(StoreDir, NumbersInRange)
{
    // 2 x 106496 / 13 = 16384 numbers: capacity 16384. The map may grow to
    // 4 x 106496 = 425984 (0x68000) numbers: those are in range.
    DirsFixture f({"/a", "/b"}, 16, 256, 106496);
    ASSERT_EQ(file_map_capacity(f.dirs[0].map), 16384);
    ASSERT_EQ(f.dirs[0].map->growth_limit, 0x68000);
    // Each limit is tried on both sides: 0x3FFF and 0x4000 around the present capacity, which must
    // make no difference, and 0x67FFF and 0x68000 around the growth limit. The last three rows
    // name directories that are not configured, -1 among them.
    struct {
        int fileno;
        int in_range;
    } cases[] = {{0x00000000, 1}, {0x00003FFF, 1}, {0x00004000, 1}, {0x00067FFF, 1},
                 {0x00068000, 0}, {0x00FFFFFF, 0}, {0x01067FFF, 1}, {0x01068000, 0},
                 {0x02000000, 0}, {-1, 0},         {0x7F000001, 0}};
    for (auto &c : cases)
        EXPECT_EQ(storeDirFilenoInRange(c.fileno), c.in_range) << std::hex << c.fileno;
    // A number beyond the map but in range grows the map; beyond the range
    // nothing changes.
    EXPECT_EQ(storeDirMapSet(0x00004000), 0x4000);
    // 0x4000 is 16384, the first number beyond the map, and one doubling makes room for it.
    EXPECT_EQ(file_map_capacity(f.dirs[0].map), 32768);
    EXPECT_EQ(storeDirMapTest(0x00004000), 1);
    // The limit is itself the first number out of range, so the map neither grows nor takes the
    // bit.
    EXPECT_EQ(storeDirMapSet(0x00068000), -1);
    EXPECT_EQ(storeDirMapTest(0x00068000), 0);
    EXPECT_EQ(file_map_capacity(f.dirs[0].map), 32768);
    storeDirMapClear(0x00004000);
    // Map operations on numbers of directories that do not exist change nothing.
    EXPECT_EQ(storeDirMapSet(0x02000001), -1);
    EXPECT_EQ(storeDirMapTest(0x02000001), 0);
    storeDirMapClear(0x02000001);
    // The result is the number within the directory's map, without the directory bits: 0x01000005
    // gives 5.
    EXPECT_EQ(storeDirMapSet(0x01000005), 0x5);
    EXPECT_EQ(storeDirMapTest(0x01000005), 1);
    // Equal low bits in another directory are another file, so directory 0 must not show the bit.
    EXPECT_EQ(storeDirMapTest(0x00000005), 0);
    // Only the bit just set in directory 1 counts: 0x4000 was cleared again and the refused
    // numbers left no trace.
    EXPECT_EQ(storeDirMapBitsInUse(), 1);
    storeDirMapClear(0x01000005);
    EXPECT_EQ(storeDirMapTest(0x01000005), 0);
}

TEST(StoreDir, PickTheLeastUsedDirectory)
{
    // The sizes are set against 1000 KB and a high-water mark of 95 percent, so a directory above
    // 950 KB is passed over. With 400, 100, 300 and 200 KB the three least used are queued as 1,
    // 3, 2, and the fourth pick fills the queue anew. Sizes do not change between picks, so the
    // same order repeats.
    struct {
        const char *what;
        std::vector<int> cur;  /* KB of 1000 */
        std::vector<int> read_only;
        std::vector<int> expect; /* successive picks; each case serves whole queues */
    } cases[] = {
        {"one directory, even read-only and full", {2000}, {1}, {0, 0, 0}},
        {"two: the less used, every call", {100, 500}, {0, 0}, {0, 0, 0}},
        {"two: the second when the first fills", {600, 500}, {0, 0}, {1, 1}},
        {"four: three least used in turn, then refilled", {400, 100, 300, 200}, {0, 0, 0, 0}, {1, 3, 2, 1, 3, 2}},
        {"four: read-only skipped", {400, 100, 300, 200}, {0, 1, 0, 0}, {3, 2, 0}},
        {"above the high-water mark skipped", {960, 100}, {0, 0}, {1, 1}},
        {"all unusable: directory 0", {960, 990, 1000}, {0, 0, 0}, {0, 0}},
        {"all read-only: directory 0", {100, 200}, {1, 1}, {0, 0}},
    };
    for (auto &c : cases) {
        std::vector<std::string> p;
        for (size_t i = 0; i < c.cur.size(); i++)
            p.push_back("/d" + std::to_string(i));
        DirsFixture f(p, 16, 256, 1000);
        for (size_t i = 0; i < c.cur.size(); i++) {
            // Set directly and not through storeDirAdjustSize, since the choice is to be tested
            // apart from the accounting.
            f.dirs[i].cur_size = c.cur[i];
            f.dirs[i].flags.read_only = c.read_only[i];
        }
        std::vector<int> got;
        for (size_t k = 0; k < c.expect.size(); k++)
            got.push_back(storeDirPick());
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

TEST(StoreDir, PickMarksTheQueuedDirectories)
{
    DirsFixture f({"/a", "/b", "/c", "/d"}, 16, 256, 1000);
    int cur[] = {400, 100, 300, 200};
    for (int i = 0; i < 4; i++)
        f.dirs[i].cur_size = cur[i];
    // A single pick queues all three directories at once, so the flags show the whole queue and
    // not just the directory returned. Directory 0, with 400 KB the fullest, stays out.
    storeDirPick();
    EXPECT_FALSE(f.dirs[0].flags.selected);
    EXPECT_TRUE(f.dirs[1].flags.selected);
    EXPECT_TRUE(f.dirs[2].flags.selected);
    EXPECT_TRUE(f.dirs[3].flags.selected);
}

TEST(StoreDir, AllocationUsesTheHintGrowsAFullMapAndFailsAtItsLimit)
{
    DirsFixture f({"/a"}, 16, 256, 208); /* 2 x 208 / 13 = 32 numbers, up to 4 x 208 */
    ASSERT_EQ(file_map_capacity(f.dirs[0].map), 32);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(storeDirAllocateFileno(), i);
    // The next search starts just after the last number given, so filling the map does not scan
    // the used numbers again each time.
    EXPECT_EQ(f.dirs[0].fileno_hint, 32);
    EXPECT_EQ(storeDirAllocateFileno(), 32) << "a full map grows";
    EXPECT_EQ(file_map_capacity(f.dirs[0].map), 64);
    for (int i = 33; i < 832; i++)
        ASSERT_EQ(storeDirAllocateFileno(), i);
    // Doubling gives 64, 128, 256 and 512; the next step would be 1024 and is cut to the limit of
    // 4 x 208 = 832.
    EXPECT_EQ(file_map_capacity(f.dirs[0].map), 832);
    EXPECT_EQ(storeDirAllocateFileno(), -1) << "at its limit a full map refuses, it does not end the process";
    storeDirMapClear(7);
    // The freed number lies far below the last one given, so the search has to wrap round to the
    // start of the map to find it.
    EXPECT_EQ(storeDirAllocateFileno(), 7);
}

TEST(StoreDir, ConfigureLimitsTheGrowthOfEachMap)
{
    // The capacity comes in whole groups of 32: 2 x 2048 / 13 = 315 gives 288, and 2 x 8388608 /
    // 13 = 1290555 gives 1290528. The growth limit is 4 x 2048 = 8192 in the first two rows; in
    // the last two, four times the size passes 2^24 and is cut to it, as that is all a 24-bit file
    // number can tell apart.
    struct {
        const char *what;
        int max_kb;
        int avg_kb;
        int capacity;
        int limit;
    } cases[] = {
        {"4 numbers per KB", 2048, 13, 288, 8192},
        {"a small average object", 2048, 1, 4096, 8192},
        {"at most 2^24 numbers", 8 * 1024 * 1024, 13, 1290528, 1 << 24},
        {"the configured size is at most 2^24 too", 16 * 1024 * 1024, 1, 1 << 24, 1 << 24},
    };
    for (auto &c : cases) {
        // Starts with only 64 KB because maps do not shrink: the first map must be smaller than
        // each expected capacity for the second storeDirConfigure to show its own result.
        DirsFixture f({"/a"}, 16, 256, 64);
        Config.store_avg_object_size = c.avg_kb;
        f.dirs[0].max_size = c.max_kb;
        storeDirConfigure();
        EXPECT_EQ(file_map_capacity(f.dirs[0].map), c.capacity) << c.what;
        EXPECT_EQ(f.dirs[0].map->growth_limit, c.limit) << c.what;
        Config.store_avg_object_size = 13;
    }
}

TEST(StoreDir, NoDirectoryGivesNoNumber)
{
    // With no directory there is no map to search, so the allocation has to give up before it
    // touches a record.
    DirsFixture f({}, 16, 256, 208);
    EXPECT_EQ(storeDirAllocateFileno(), -1);
}

TEST(StoreDir, ConfigureGrowsMapsAndKeepsBits)
{
    DirsFixture f({"/a", "/b"}, 16, 256, 1040); /* 160 numbers */
    // The total is the sum over both directories, 1040 + 1040. Each map has 2 x 1040 / 13 = 160
    // numbers.
    EXPECT_EQ(Config.cache_swap, 2080);
    EXPECT_EQ(f.dirs[0].map->max_n_files, 160);
    // The first and last bit of the old map and one between them, to show that growth carries over
    // the whole of it.
    for (int n : {0, 5, 159})
        storeDirMapSet(n);
    f.dirs[0].max_size = 2080; /* 320 numbers */
    storeDirConfigure();
    EXPECT_EQ(Config.cache_swap, 3120);
    EXPECT_EQ(f.dirs[0].map->max_n_files, 320);
    // Also runs through 160 to 319: the part added by the growth must start clear, or numbers
    // would be taken that no file uses.
    for (int n = 0; n < 320; n++)
        EXPECT_EQ(storeDirMapTest(n), (n == 0 || n == 5 || n == 159) ? 1 : 0) << n;
    fileMap *before = f.dirs[0].map;
    f.dirs[0].max_size = 520;
    storeDirConfigure();
    EXPECT_EQ(f.dirs[0].map, before) << "a map never shrinks";
    EXPECT_EQ(f.dirs[0].map->max_n_files, 320);
    // The configured total does follow the smaller size, 520 + 1040, even though the map keeps its
    // 320 numbers.
    EXPECT_EQ(Config.cache_swap, 1560);
}

TEST(StoreDir, AReconfigureNeverCutsAMapThatGrew)
{
    DirsFixture f({"/a"}, 16, 256, 1040); /* 160 numbers, up to 4160 */
    for (int n = 0; n < 4000; n++)
        ASSERT_EQ(storeDirAllocateFileno(), n);
    // 160 doubles to 320, 640, 1280 and 2560; the next doubling, 5120, is cut to 4 x 1040 = 4160.
    EXPECT_EQ(file_map_capacity(f.dirs[0].map), 4160) << "doubled from 160, up to the limit";
    f.dirs[0].max_size = 520; /* 80 numbers, up to 2080 */
    storeDirConfigure();
    EXPECT_EQ(file_map_capacity(f.dirs[0].map), 4160);
    // Four times the new 520 KB would be 2080, below numbers already in use. The limit is
    // therefore held at the map's capacity, or stored files with higher numbers would fall out of
    // range.
    EXPECT_EQ(f.dirs[0].map->growth_limit, 4160);
    EXPECT_EQ(f.dirs[0].map->n_files_in_map, 4000);
    EXPECT_EQ(storeDirMapTest(3999), 1);
    EXPECT_EQ(storeDirFilenoInRange(4159), 1) << "every number of the map stays in range";
    EXPECT_EQ(storeDirAllocateFileno(), 4000);
    f.dirs[0].max_size = 4160; /* 640 numbers, up to 16640 */
    storeDirConfigure();
    EXPECT_EQ(file_map_capacity(f.dirs[0].map), 4160);
    // The larger size raises the limit to 4 x 4160 = 16640, while the 640 numbers it asks for at
    // first are fewer than the map has, so the capacity stays.
    EXPECT_EQ(f.dirs[0].map->growth_limit, 16640);
}

TEST(StoreDir, ConfigureSurvivesAZeroAverageObjectSize)
{
    DirsFixture f({"/a"}, 16, 256, 1300);
    // Zero would be a division by zero in the map sizing. The expected 400 is 2 x 2600 / 13, the
    // result for an average of 13 KB.
    Config.store_avg_object_size = 0;
    f.dirs[0].max_size = 2600;
    storeDirConfigure();
    EXPECT_EQ(f.dirs[0].map->max_n_files, 400);
    Config.store_avg_object_size = 13;
}

TEST(StoreDir, SizeAccountingInWholeKilobytes)
{
    DirsFixture f({"/a", "/b"}, 16, 256, 1000);
    // Sizes round up to whole KB: 1025 bytes count as 2, so directory 1 goes from 1 to 3. An empty
    // file adds no KB but is still an object. The last step takes off 5 KB where only 1 was
    // counted and reaches -4: the counters are not held at zero, so additions and subtractions
    // must match.
    struct {
        int fileno;
        int64_t bytes;
        int sign;
        int kb_a;
        int kb_b;
        int total;
        int objects;
    } steps[] = {
        {0x00000001, 1, 1, 1, 0, 1, 1},       {0x01000001, 1024, 1, 1, 1, 2, 2},
        {0x01000002, 1025, 1, 1, 3, 4, 3},    {0x00000003, 0, 1, 1, 3, 4, 4},
        {0x01000002, 1025, -1, 1, 1, 2, 3},   {0x00000001, 5000, -1, -4, 1, -3, 2},
    };
    for (auto &s : steps) {
        storeDirAdjustSize(s.fileno, s.bytes, s.sign);
        EXPECT_EQ(f.dirs[0].cur_size, s.kb_a);
        EXPECT_EQ(f.dirs[1].cur_size, s.kb_b);
        EXPECT_EQ(store_swap_size, s.total);
        EXPECT_EQ(n_disk_objects, s.objects);
    }
}

// A full disk holds the file's directory within what its disk makes room
// for (its complete files and the free space, less the logs' part of 256
// KB), never above its configured size: a disk that claims room it has just
// refused holds it at its complete files until the retry ten seconds later.
// The size comes back once the disk has room for it; one without room (a
// file system with no free block) keeps the directory small.
TEST(StoreDir, AFullDiskHoldsTheDirectoryWithinItsDiskUntilItHasRoom)
{
    // Lies on a real file system, which is expected to have at least the few hundred KB free that
    // the later values need.
    TempDir roomy;
    // At once, the size held is the complete files, cur less pending (700 - 300 = 400), at most
    // the configured 1000. Where the disk reports no free block, the 256 KB for the logs come off
    // as well: 700 - 256 = 444, and 100 - 256 is below zero and gives 0. With 1300 KB the result,
    // 1044, is cut to 1000, so that directory ends as not limited.
    struct {
        const char *name;
        const char *path; /* of directory #1; none: roomy */
        int cur, pending, rebuilding;
        int held;  /* Maximum Size of #1 at once */
        int later; /* ten seconds later */
    } cases[] = {
        {.name = "room", .path = nullptr, .cur = 700, .pending = 0, .rebuilding = 0, .held = 700, .later = 1000},
        {.name = "while rebuilt", .path = nullptr, .cur = 700, .pending = 0, .rebuilding = 1, .held = 700,
         .later = 1000},
        {.name = "swap-outs under way", .path = nullptr, .cur = 700, .pending = 300, .rebuilding = 0, .held = 400,
         .later = 1000},
        {.name = "over its size", .path = nullptr, .cur = 1200, .pending = 0, .rebuilding = 0, .held = 1000,
         .later = 1000},
        {.name = "no room", .path = "/proc", .cur = 700, .pending = 0, .rebuilding = 0, .held = 444, .later = 444},
        {.name = "no room, over", .path = "/proc", .cur = 1300, .pending = 0, .rebuilding = 0, .held = 1000,
         .later = 1000},
        {.name = "no room at all", .path = "/proc", .cur = 100, .pending = 0, .rebuilding = 0, .held = 0,
         .later = 0},
    };
    for (auto &c : cases) {
        DirsFixture f({"/a", c.path ? c.path : roomy.path}, 16, 256, 1000);
        f.dirs[1].cur_size = c.cur;
        f.dirs[1].pending_size = c.pending;
        store_rebuilding = c.rebuilding;
        // The test moves the clock by hand, so the ten seconds pass without waiting.
        currentSeconds = 1000000;
        // Only the directory bits matter here; no file with this number has to exist.
        storeDirNoteDiskFull(0x01000009);
        EXPECT_EQ(f.dirs[1].max_size, 1000) << c.name << ": the configured size stays";
        EXPECT_EQ(storeDirMaxSize(1), c.held) << c.name;
        EXPECT_EQ(storeDirMaxSize(0), 1000) << c.name;
        // The total that replacement works with must shrink along with the directory, or it would
        // go on filling a disk that refuses writes.
        EXPECT_EQ(Config.cache_swap, 1000 + c.held) << c.name;
        // The held size leaves no KB free in any of the rows, so even a claim of one KB is turned
        // down.
        EXPECT_EQ(storeDirHasRoom(0x01000000, 1), c.cur + 1 <= c.held) << c.name;
        currentSeconds += 9;
        storeDirCheckRoom();
        EXPECT_EQ(storeDirMaxSize(1), c.held) << c.name << ": too soon to trust the disk";
        currentSeconds += 1;
        storeDirCheckRoom();
        EXPECT_EQ(storeDirMaxSize(1), c.later) << c.name;
        EXPECT_EQ(Config.cache_swap, 1000 + c.later) << c.name;
        // The flag stays only where the disk still cannot hold the configured size, so later
        // checks go on measuring that directory.
        EXPECT_EQ(f.dirs[1].flags.disk_full, c.later < 1000) << c.name;
        // A global that the next case and the later tests read.
        store_rebuilding = 0;
    }
}

// Swap files being written count in their directory as they are claimed,
// and only what the directory's size leaves room for may be claimed.
TEST(StoreDir, ClaimsOfSwapOutsCountUntilGivenBack)
{
    DirsFixture f({"/a", "/b"}, 16, 256, 1000);
    // A complete file of 400 KB leaves 600 of the 1000 KB: a claim may fill the directory exactly,
    // but not pass it by one.
    storeDirAdjustSize(0x01000001, 400 * 1024, 1);
    EXPECT_EQ(storeDirHasRoom(0x01000002, 600), 1);
    EXPECT_EQ(storeDirHasRoom(0x01000002, 601), 0);
    storeDirClaim(0x01000002, 550);
    EXPECT_EQ(f.dirs[1].cur_size, 950);
    EXPECT_EQ(f.dirs[1].pending_size, 550);
    // The claim counts in the total too, 400 + 550, so replacement sees the space before the file
    // is complete.
    EXPECT_EQ(store_swap_size, 950);
    EXPECT_EQ(n_disk_objects, 1) << "a file being written is no object on disk yet";
    EXPECT_EQ(storeDirHasRoom(0x01000003, 51), 0);
    EXPECT_EQ(storeDirHasRoom(0x00000003, 1000), 1) << "the other directory";
    // The same amount must be given back as was claimed; afterwards only the complete file counts.
    storeDirClaim(0x01000002, -550);
    EXPECT_EQ(f.dirs[1].cur_size, 400);
    EXPECT_EQ(f.dirs[1].pending_size, 0);
    EXPECT_EQ(store_swap_size, 400);
}

TEST(StoreDir, SwapLogNames)
{
    std::vector<std::string> p;
    // Twelve directories, so that the log names are also seen with a two-digit directory number.
    for (int i = 0; i < 12; i++)
        p.push_back("/cache" + std::to_string(i));
    p[0] = "/cache";
    DirsFixture f(p, 16, 256, 1000);
    // The result is a static buffer that the next call overwrites, so each name is compared before
    // another is asked for.
    EXPECT_STREQ(storeDirSwapLogPath(0, nullptr), "/cache/swap.state");
    EXPECT_STREQ(storeDirSwapLogPath(0, ".new"), "/cache/swap.state.new");
    EXPECT_STREQ(storeDirSwapLogPath(3, ".last-clean"), "/cache3/swap.state.last-clean");
    char base[] = "/var/log/sw";
    Config.cache_swap_log = base;
    EXPECT_STREQ(storeDirSwapLogPath(0, nullptr), "/var/log/sw.00");
    EXPECT_STREQ(storeDirSwapLogPath(11, nullptr), "/var/log/sw.11");
    EXPECT_STREQ(storeDirSwapLogPath(11, ".clean"), "/var/log/sw.11.clean");
    std::string huge(400, 'b');
    Config.cache_swap_log = (char *)huge.c_str();
    // A long base name is cut to 191 characters before the number (3) and the suffix (11) are
    // added. They stay whole, so the logs of two directories, or a log and its marker, cannot end
    // up with one name.
    EXPECT_EQ(strlen(storeDirSwapLogPath(1, ".last-clean")), 191u + 3 + 11);
    // Config must let go of the string before it is destroyed at the end of the test.
    Config.cache_swap_log = nullptr;
}

TEST(StoreDir, SwapLogRecordBytes)
{
    SwapLogEntry s;
    // Every field gets a value whose bytes give away a wrong order, width or sign: four different
    // bytes in the timestamp, a negative lastref, and the top bit set in the size and the
    // reference count.
    memset(&s, 0, sizeof(s));
    s.op = SWAP_LOG_DEL;
    s.swap_file_number = 0x0100ABCD;
    s.entry.timestamp = 0x01020304;
    s.entry.lastref = -2;
    s.entry.expires = 0x7FFFFFFF;
    s.entry.lastmod = 5;
    s.entry.swap_file_sz = 0xDEADBEEF;
    s.entry.refcount = 0xBEEF;
    s.entry.flags = 0x1234;
    for (int i = 0; i < 16; i++)
        s.key[i] = (unsigned char)i;
    unsigned char b[SWAP_LOG_ENTRY_SZ];
    // Filled with a pattern so that a byte the packing leaves out shows up, above all the three
    // after op, which must be written as zero.
    memset(b, 0xAA, sizeof(b));
    storeSwapLogPack(&s, b);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1] | b[2] | b[3], 0);
    EXPECT_EQ(le32(b + 4), 0x0100ABCDu);
    EXPECT_EQ(le32(b + 8), 0x01020304u);
    // -2 is stored in two's complement, so its low byte, FE, comes first on disk.
    EXPECT_EQ(le32(b + 12), 0xFFFFFFFEu);
    EXPECT_EQ(le32(b + 16), 0x7FFFFFFFu);
    EXPECT_EQ(le32(b + 20), 5u);
    EXPECT_EQ(le32(b + 24), 0xDEADBEEFu);
    EXPECT_EQ(b[28] | (b[29] << 8), 0xBEEF);
    EXPECT_EQ(b[30] | (b[31] << 8), 0x1234);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(b[32 + i], i);
    SwapLogEntry back;
    storeSwapLogUnpack(b, &back);
    EXPECT_EQ(back.op, SWAP_LOG_DEL);
    EXPECT_EQ(back.entry.lastref, -2);
    EXPECT_EQ(back.entry.swap_file_sz, 0xDEADBEEFu);
    EXPECT_EQ(memcmp(back.key, s.key, 16), 0);
}

/* The record of an entry, every byte fixed: op, three zero bytes, the number,
 * then the 24-byte entry block the swap-file header holds too, then the key. */
static const unsigned char kGoldenRecord[SWAP_LOG_ENTRY_SZ] = {
    0x01, 0x00, 0x00, 0x00, 0xCD, 0xAB, 0x00, 0x01, /* ADD, 0x0100ABCD */
    0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, /* timestamp, lastref */
    0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0x00, 0x00, /* expires -1, lastmod 1000 */
    0x45, 0x23, 0x01, 0x00, 0x02, 0x01, 0x20, 0x04, /* size, refcount, flags */
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, /* key */
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
};

TEST(StoreDir, SwapLogRecordOfAnEntryInFixedBytes)
{
    unsigned char key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (unsigned char)(0xA0 + i);
    StoreEntry e;
    // Fields not set below are zero, and the entry is put together by hand, without the store's
    // index.
    memset(&e, 0, sizeof(e));
    memcpy(e.key, key, sizeof(e.key));
    // Marks the key bytes copied in above as present.
    e.keyed = 1;
    e.swap_file_number = 0x0100ABCD;
    e.timestamp = 0x11223344;
    e.lastref = 0x55667788;
    e.expires = -1;
    e.lastmod = 1000;
    e.swap_file_sz = 0x12345;
    e.refcount = 0x0102;
    e.flags = 0x0420;
    SwapLogEntry s;
    storeSwapLogFill(&s, &e, SWAP_LOG_ADD);
    unsigned char b[SWAP_LOG_ENTRY_SZ];
    memset(b, 0xAA, sizeof(b));
    storeSwapLogPack(&s, b);
    EXPECT_EQ(memcmp(b, kGoldenRecord, sizeof(b)), 0);
    // Read back and written again, the bytes stay the same.
    SwapLogEntry back;
    // Starts from the fixed bytes and not from the record packed above, so reading is checked
    // against the disk format itself.
    storeSwapLogUnpack(kGoldenRecord, &back);
    memset(b, 0xAA, sizeof(b));
    storeSwapLogPack(&back, b);
    EXPECT_EQ(memcmp(b, kGoldenRecord, sizeof(b)), 0);
    EXPECT_EQ(back.op, SWAP_LOG_ADD);
    EXPECT_EQ(back.swap_file_number, 0x0100ABCD);
    EXPECT_EQ(memcmp(back.key, key, 16), 0);
    // Bytes 8-31 are the entry block of the swap-file header.
    SwapMetaEntryBlock blk;
    // The block starts at offset 8 in the log record; unpacking it with the swap-file header's own
    // function shows that both layouts agree.
    storeSwapMetaEntryUnpack(kGoldenRecord + 8, &blk);
    EXPECT_EQ(blk.timestamp, 0x11223344);
    EXPECT_EQ(blk.lastref, 0x55667788);
    EXPECT_EQ(blk.expires, -1);
    EXPECT_EQ(blk.lastmod, 1000);
    EXPECT_EQ(blk.swap_file_sz, 0x12345u);
    EXPECT_EQ(blk.refcount, 0x0102);
    EXPECT_EQ(blk.flags, 0x0420);
}

TEST(StoreDir, CreateAndVerifyTheTree)
{
    TempDir t;
    std::string root = t.path + "/cache";
    DirsFixture f({root}, 2, 3, 1000);
    // The temporary directory exists but the cache directory in it does not, so the check fails at
    // the top level.
    EXPECT_EQ(storeVerifyCacheDirs(), -1) << "nothing made yet";
    storeCreateSwapDirectories();
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 3; j++) {
            char p[300];
            snprintf(p, sizeof(p), "%s/%02X/%02X", root.c_str(), i, j);
            struct stat sb;
            ASSERT_EQ(stat(p, &sb), 0) << p;
            EXPECT_TRUE(S_ISDIR(sb.st_mode));
            // Only the bits for other users are tested, because the umask of whoever runs the test
            // may take away group bits.
            EXPECT_EQ(sb.st_mode & 0007, 0u) << "no access for other users: " << p;
        }
    }
    EXPECT_EQ(storeVerifyCacheDirs(), 0);
    // A missing second-level directory inside an existing tree is made again.
    ASSERT_EQ(rmdir((root + "/01/02").c_str()), 0);
    // Running it again over an existing tree must accept the directories already there and make
    // just the missing one.
    storeCreateSwapDirectories();
    EXPECT_TRUE(exists(root + "/01/02"));
    // Second-level directories are not verified; first-level ones are.
    ASSERT_EQ(rmdir((root + "/01/02").c_str()), 0);
    EXPECT_EQ(storeVerifyCacheDirs(), 0);
    // Puts a plain file in the place of a first-level directory: the path exists, so a check for
    // existence alone would pass.
    ASSERT_EQ(system(("rm -rf '" + root + "/01' && touch '" + root + "/01'").c_str()), 0);
    EXPECT_EQ(storeVerifyCacheDirs(), -1) << "a first-level file is not a directory";
}

namespace {

/* Entries for the clean rewrite, linked into store_lru in the given order
 * (head first = most recently used). */
struct LruFixture {
    // store_lru links these elements by address, so the vector must keep its size for as long as
    // the list is in use.
    std::vector<StoreEntry> entries;
    std::vector<std::vector<unsigned char>> keys;

    explicit LruFixture(int n) : entries(n), keys(n, std::vector<unsigned char>(16))
    {
        // Drops what an earlier test left in the global list, so only this fixture's entries reach
        // the clean rewrite.
        store_lru.head = store_lru.tail = nullptr;
        for (int i = 0; i < n; i++) {
            StoreEntry &e = entries[i];
            memset(&e, 0, sizeof(e));
            for (int k = 0; k < 16; k++)
                keys[i][k] = (unsigned char)(i * 7 + k);
            // The first two bytes hold the index itself, as the pattern alone repeats after 256
            // entries and the boundary test uses more.
            keys[i][0] = (unsigned char)(i & 0xFF);
            keys[i][1] = (unsigned char)(i >> 8);
            memcpy(e.key, keys[i].data(), sizeof(e.key));
            e.keyed = 1;
            e.swap_file_number = i;
            e.swap_status = SWAPOUT_DONE;
            // Sizes and times are derived from the index, so a decoded record tells which entry it
            // came from: entry 7 has size 1007 and timestamp 107.
            e.swap_file_sz = 1000 + i;
            e.timestamp = 100 + i;
            e.lastref = 200 + i;
            e.expires = -1;
            e.lastmod = 50;
            e.refcount = (uint16_t)i;
            EBIT_SET(e.flags, ENTRY_CACHABLE);
            // Added at the tail in index order: entry 0 is the most recently used and the last
            // entry the least, so a log written from the tail starts with the highest index.
            dlinkAddTail(&e, &e.lru, &store_lru);
        }
    }
    ~LruFixture()
    {
        // Only detaches the list; the entries themselves go with the vector.
        store_lru.head = store_lru.tail = nullptr;
    }
};

/* Swap numbers of the ADD records of a log, in file order. */
std::vector<int> logNumbers(const std::vector<unsigned char> &log)
{
    std::vector<int> v;
    // Stops at the last whole record. A part record at the end is passed over, so callers that
    // care about one check the size of the log too.
    for (size_t off = 0; off + SWAP_LOG_ENTRY_SZ <= log.size(); off += SWAP_LOG_ENTRY_SZ) {
        EXPECT_EQ(log[off], SWAP_LOG_ADD);
        v.push_back((int)le32(&log[off + 4]));
    }
    return v;
}

} // namespace

TEST(StoreDirCleanLog, WritesEligibleEntriesLeastRecentlyUsedFirst)
{
    TempDir t;
    DirsFixture f({t.path}, 16, 256, 100000);
    ChdirGuard cd(t.path);
    store_rebuilding = 0;
    LruFixture l(8);
    // Entries 1..5 must be left out, each for one reason.
    l.entries[1].swap_file_number = -1;
    l.entries[2].swap_status = SWAPOUT_WRITING;
    l.entries[3].swap_file_sz = 0;
    EBIT_SET(l.entries[4].flags, KEY_PRIVATE);
    EBIT_SET(l.entries[5].flags, ENTRY_SPECIAL);
    // Entry 6 is left out as well, because its release was requested, although its number, status
    // and size would do. That leaves entries 0 and 7.
    EBIT_SET(l.entries[6].flags, RELEASE_REQUEST);
    l.entries[6].swap_file_number = 6;
    int n = storeDirWriteCleanLogs(0);
    EXPECT_EQ(n, 2);
    std::string log = t.path + "/swap.state";
    std::vector<unsigned char> bytes = readFile(log);
    ASSERT_EQ(bytes.size(), 2u * SWAP_LOG_ENTRY_SZ);
    EXPECT_EQ(logNumbers(bytes), (std::vector<int>{7, 0})) << "tail (least recently used) first";
    // The record of entry 7, decoded field by field.
    const unsigned char *r = bytes.data();
    EXPECT_EQ(r[1] | r[2] | r[3], 0);
    EXPECT_EQ(le32(r + 8), 107u);
    EXPECT_EQ(le32(r + 12), 207u);
    EXPECT_EQ(le32(r + 16), 0xFFFFFFFFu);
    EXPECT_EQ(le32(r + 20), 50u);
    EXPECT_EQ(le32(r + 24), 1007u);
    EXPECT_EQ(r[28] | (r[29] << 8), 7);
    EXPECT_EQ(memcmp(r + 32, l.keys[7].data(), 16), 0);
    // The marker is not older than the log; no ".clean" is left.
    struct stat log_sb, mark_sb;
    ASSERT_EQ(stat(log.c_str(), &log_sb), 0);
    ASSERT_EQ(stat((log + ".last-clean").c_str(), &mark_sb), 0);
    // Compared down to nanoseconds because both files are written within the same second. A marker
    // older than the log would make the next start treat the log as not clean.
    EXPECT_TRUE(mark_sb.st_mtim.tv_sec > log_sb.st_mtim.tv_sec ||
                (mark_sb.st_mtim.tv_sec == log_sb.st_mtim.tv_sec && mark_sb.st_mtim.tv_nsec >= log_sb.st_mtim.tv_nsec));
    EXPECT_FALSE(exists(log + ".clean"));
    std::vector<unsigned char> count = readFile(t.path + "/swap.count");
    ASSERT_EQ(count.size(), 4u);
    // The file is a single 32-bit little-endian number, the count of entries written.
    EXPECT_EQ(le32(count.data()), 2u);
}

TEST(StoreDirCleanLog, BufferBoundaryAndTwoDirectories)
{
    // 341 records take 16368 bytes and 342 take 16416, just below and just above 16384, so no
    // record may be lost or doubled where a block of that size fills up. The small rows cover a
    // directory with no entry and an empty store.
    struct {
        int entries;
        size_t dir0_bytes;
        size_t dir1_bytes;
    } cases[] = {{341 * 2, 341 * 48, 341 * 48}, {342 * 2, 342 * 48, 342 * 48}, {1, 48, 0}, {0, 0, 0}};
    for (auto &c : cases) {
        TempDir t;
        ASSERT_EQ(mkdir((t.path + "/d0").c_str(), 0750), 0);
        ASSERT_EQ(mkdir((t.path + "/d1").c_str(), 0750), 0);
        DirsFixture f({t.path + "/d0", t.path + "/d1"}, 16, 256, 100000);
        ChdirGuard cd(t.path);
        store_rebuilding = 0;
        LruFixture l(c.entries);
        // Even indexes go to directory 0 and odd ones to directory 1, so both logs are filled in
        // turns from one walk of the list.
        for (int i = 0; i < c.entries; i++)
            l.entries[i].swap_file_number = storeDirMakeFileno(i % 2, i / 2);
        EXPECT_EQ(storeDirWriteCleanLogs(0), c.entries);
        EXPECT_EQ(readFile(t.path + "/d0/swap.state").size(), c.dir0_bytes) << c.entries;
        EXPECT_EQ(readFile(t.path + "/d1/swap.state").size(), c.dir1_bytes) << c.entries;
        if (c.entries > 1) {
            std::vector<int> got = logNumbers(readFile(t.path + "/d1/swap.state"));
            ASSERT_FALSE(got.empty());
            // The least recently used entry has the highest index, odd in these cases and so in
            // directory 1. With 682 entries it is 681, whose file number is 340.
            EXPECT_EQ(got.front(), storeDirMakeFileno(1, (c.entries - 1) / 2));
        }
        }
}

TEST(StoreDirCleanLog, NothingChangesWhileRebuilding)
{
    TempDir t;
    DirsFixture f({t.path}, 16, 256, 100000);
    std::string log = t.path + "/swap.state";
    FILE *fp = fopen(log.c_str(), "wb");
    // Not a valid record: it only has to be recognised afterwards as untouched.
    fputs("old", fp);
    fclose(fp);
    LruFixture l(3);
    // During a rebuild the index holds only part of the entries, so a rewrite from it would drop
    // the records not read yet.
    store_rebuilding = 1;
    EXPECT_EQ(storeDirWriteCleanLogs(0), 0);
    store_rebuilding = 0;
    EXPECT_EQ(readFile(log), (std::vector<unsigned char>{'o', 'l', 'd'}));
    EXPECT_FALSE(exists(log + ".last-clean"));
    EXPECT_FALSE(exists(log + ".clean"));
}

TEST(StoreDirCleanLog, ADirectoryThatCannotBeWrittenKeepsItsLog)
{
    TempDir t;
    ASSERT_EQ(mkdir((t.path + "/ok").c_str(), 0750), 0);
    // The second directory's log lives in a directory that does not exist.
    DirsFixture f({t.path + "/ok", t.path + "/gone"}, 16, 256, 100000);
    ChdirGuard cd(t.path);
    store_rebuilding = 0;
    LruFixture l(4);
    for (int i = 0; i < 4; i++)
        l.entries[i].swap_file_number = storeDirMakeFileno(i % 2, i);
    // Only the two entries of the directory that could be written count; the failure of the other
    // one stops neither the rewrite nor the process.
    EXPECT_EQ(storeDirWriteCleanLogs(0), 2);
    EXPECT_EQ(readFile(t.path + "/ok/swap.state").size(), 2u * SWAP_LOG_ENTRY_SZ);
    EXPECT_FALSE(exists(t.path + "/gone"));
}

#include "store/disk_store_test_setup.h"

namespace {

// Adds nothing to DiskStoreTest; it gives these tests a suite name of their own with the
// directories, logs and event loop of that fixture.
class StoreDirPageTest : public DiskStoreTest {};

} // namespace

// A swap log whose appends fail keeps whole records (a record written in
// part is cut off) and is rewritten from the index once it may be: here the
// file may not grow past 116 bytes (RLIMIT_FSIZE), so the first of two
// appended records is cut short and the second refused.
TEST_F(StoreDirPageTest, ASwapLogThatLostRecordsKeepsWholeRecordsAndIsRewrittenLater)
{
    makeDirs(1, 4, 4, 10400);
    // Two whole records, 96 bytes, so the limit set below leaves 20 bytes for the third.
    writeLog(0, {{.op = SWAP_LOG_ADD, .key = 1, .fileno = 1, .lastref = 10, .size = 100},
                 {.op = SWAP_LOG_ADD, .key = 2, .fileno = 2, .lastref = 10, .size = 100}});
    store_rebuilding = 0;
    storeDirOpenSwapLogs();
    std::vector<StoreEntry *> es;
    for (int k = 1; k <= 3; k++) {
        std::vector<unsigned char> kb = key(k);
        // All three entries are in the index, but only the first two are in the log. The later
        // rewrite has to bring in the third from the index.
        es.push_back(StoreAddDiskRestore(kb.data(), k, 100, -1, 10, 10, 10, 1, 0));
    }
    /* the limit holds for every file: the cache log goes to memory meanwhile */
    char *window_log = nullptr;
    size_t window_len = 0;
    debug_log = open_memstream(&window_log, &window_len);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default this signal ends the process; ignored, it lets the write fail with error 27,
    // which the log text is checked for.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
    // again.
    small.rlim_cur = 2 * SWAP_LOG_ENTRY_SZ + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    storeDirSwapLog(es[2], SWAP_LOG_ADD);
    storeDirSwapLog(es[2], SWAP_LOG_DEL);
    const int fd = dirs[0].swaplog_fd;
    // The appends are queued, so the loop must run until they have been tried while the small
    // limit still holds.
    bool drained = runUntil([&] { return diskWritesDone(fd); });
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, SIG_DFL);
    // Closing the stream completes the buffer and its length, so it comes before they are read.
    // The text is then copied to the normal log, where logText finds it.
    fclose(debug_log);
    debug_log = logFile;
    fwrite(window_log, 1, window_len, logFile);
    free(window_log);
    // Checked only now, so that a timeout does not leave the signal and the cache log changed for
    // the tests that follow.
    ASSERT_TRUE(drained);
    EXPECT_NE(logText().find("disk write error: (27) File too large"), std::string::npos) << logText();
    EXPECT_NE(logText().find("cache_dir #0: swap log records not written"), std::string::npos) << logText();
    EXPECT_TRUE(dirs[0].flags.log_lost);
    EXPECT_FALSE(dirs[0].flags.disk_full) << "not a full disk";
    // Without the cut, the 20 stray bytes would shift every record appended later off its 48-byte
    // boundary.
    EXPECT_EQ(readFile(paths[0] + "/swap.state").size(), 2u * SWAP_LOG_ENTRY_SZ) << "the part record is cut off";

    // The limit is lifted and no rebuild is running, so the clean rewrite may go ahead and clear
    // the flag. The lost DEL is not made up for: entry 3 is still in the index, so its ADD is
    // expected.
    storeDirCheckRoom();
    EXPECT_FALSE(dirs[0].flags.log_lost);
    std::vector<Got> got = decodeLog(0);
    ASSERT_EQ(got.size(), 3u) << logText();
    // The order of the records is left open; each entry must be there with its key and number.
    for (int k = 1; k <= 3; k++)
        EXPECT_NE(std::find(got.begin(), got.end(), Got{SWAP_LOG_ADD, k, k}), got.end()) << k;
}

TEST_F(StoreDirPageTest, TheStoredirPage)
{
    makeDirs(2, 2, 3, 1040);
    dirs[0].cur_size = 260;
    dirs[1].flags.read_only = 1;
    // The directory's size and the global total are separate counters and the page shows both, so
    // the test has to set them alike.
    store_swap_size = 260;
    storeDirMapSet(1);
    storeDirMapSet(2);
    request_flags flags = {};
    // The page is itself a store entry, which is why the expected text counts one entry in an
    // otherwise empty store.
    StoreEntry *page = storeCreateEntry("cache_object://localhost/storedir", "storedir", flags, METHOD_GET);
    storeTestWritePage(page, storeDirReport);
    // 260 of 2080 KB is 12.5 percent used and 87.5 free; both round up, so the two figures add up
    // to 101. Against its own 1040 KB directory 0 is at 25 percent, and 2 of 160 map bits, 1.25
    // percent, show as 1.
    std::string expect = "Store Directory Statistics:\n"
                         "Store Entries          : 1\n"
                         "Maximum Swap Size      :     2080 KB\n"
                         "Current Store Swap Size:      260 KB\n"
                         "Current Capacity       : 13% used, 88% free\n"
                         "\n"
                         "Store Directory #0: " + paths[0] + "\n"
                         "First level subdirectories: 2\n"
                         "Second level subdirectories: 3\n"
                         "Maximum Size: 1040 KB\n"
                         "Current Size: 260 KB\n"
                         "Percent Used: 25.00%\n"
                         "Filemap bits in use: 2 of 160 (1%)\n"
                         "Flags:\n"
                         "\n"
                         "Store Directory #1: " + paths[1] + "\n"
                         "First level subdirectories: 2\n"
                         "Second level subdirectories: 3\n"
                         "Maximum Size: 1040 KB\n"
                         "Current Size: 0 KB\n"
                         "Percent Used: 0.00%\n"
                         "Filemap bits in use: 0 of 160 (0%)\n"
                         "Flags: READ-ONLY\n";
    EXPECT_EQ(storeTestEntryText(page), expect);
    // The entry is given up first and the test's own reference after it, so the pointer must not
    // be used beyond the next line.
    storeAbort(page);
    storeUnlockObject(page);
}
