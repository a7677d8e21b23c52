// The directory cleaner: which files of a second-level directory are emptied,
// the walk over the directories, and what it refuses to touch.
#include "runtime/StatCounters.h"
#include "store/store_clean.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "store/disk_store_test_setup.h"

namespace {

class CleanTest : public DiskStoreTest {
  protected:
    off_t sizeOf(const std::string &p)
    {
        struct stat sb;
        return lstat(p.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
    std::string in00(const char *name) { return paths[0] + "/00/00/" + name; }

    /* Runs passes until one has cleaned c0/00/00 (the cleaner's position
     * carries on from test to test). */
    void cleanFirstDirectory()
    {
        int level = debugLevels[36];
        debugLevels[36] = 3;
        std::string want = "Cleaning directory " + paths[0] + "/00/00\n";
        for (int i = 0; i < 64; i++) {
            size_t from = logText().size();
            storeDirClean(nullptr);
            if (logText().find(want, from) != std::string::npos)
                break;
        }
        debugLevels[36] = level;
    }
};

} // namespace

TEST_F(CleanTest, EmptiesOnlyFilesNoEntryOwns)
{
    makeDirs(1, 1, 2, 1040);
    std::vector<unsigned char> data(100, 'x');
    struct {
        const char *name;
        bool in_map;
        off_t after; /* size after the pass */
    } files[] = {
        {"00000005", true, 100},  /* in the map and in place: an entry's file */
        {"00000007", false, 0},   /* not in the map */
        {"junk", false, 100},     /* not a number */
        {"00000002", true, 0},    /* in the map, but belongs in 00/01 */
        {"00000009", false, 0},
    };
    for (auto &f : files) {
        writeFile(in00(f.name), data);
        if (f.in_map)
            storeDirMapSet((int)strtol(f.name, nullptr, 16));
    }
    store_rebuilding = 0;
    int before = statCounter.swap_files_cleaned;
    cleanFirstDirectory();
    for (auto &f : files)
        EXPECT_EQ(sizeOf(in00(f.name)), f.after) << f.name;
    EXPECT_EQ(statCounter.swap_files_cleaned - before, 3);
    EXPECT_TRUE(eventQueued(storeDirClean, nullptr)) << "the next pass is queued first";
}

TEST_F(CleanTest, NothingWhileRebuildingAndTheWalkOrder)
{
    makeDirs(2, 2, 3, 1040);
    std::vector<unsigned char> data(10, 'x');
    writeFile(paths[0] + "/00/00/00000007", data);
    store_rebuilding = 1;
    storeDirClean(nullptr);
    EXPECT_EQ(sizeOf(paths[0] + "/00/00/00000007"), 10);
    store_rebuilding = 0;
    // Position p visits cache directory p mod 2, then with q = p / 2 the
    // first-level index q mod 2 (fastest) and the second-level (q / 2) mod 3.
    auto pathAt = [&](int p) {
        char b[64];
        int q = p / 2;
        snprintf(b, sizeof(b), "/c%d/%02X/%02X", p % 2, q % 2, (q / 2) % 3);
        return std::string(b);
    };
    debugLevels[36] = 3;
    size_t from = logText().size();
    for (int i = 0; i < 13; i++)
        storeDirClean(nullptr);
    std::string log = logText().substr(from);
    std::vector<std::string> seen;
    for (size_t at = log.find("Cleaning directory "); at != std::string::npos;
         at = log.find("Cleaning directory ", at + 1)) {
        size_t eol = log.find('\n', at);
        seen.push_back(log.substr(at + 19 + root.size(), eol - at - 19 - root.size()));
    }
    ASSERT_EQ(seen.size(), 13u);
    int p0 = -1;
    for (int p = 0; p < 12; p++)
        if (pathAt(p) == seen[0])
            p0 = p;
    ASSERT_GE(p0, 0) << seen[0];
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(seen[i], pathAt(p0 + i)) << i;
    debugLevels[36] = 1;
}

TEST_F(CleanTest, RefusesSymbolicLinksAndKeepsEmptyFiles)
{
    makeDirs(1, 1, 1, 1040);
    std::string target = root + "/precious";
    writeFile(target, std::vector<unsigned char>(50, 'p'));
    ASSERT_EQ(symlink(target.c_str(), in00("00000008").c_str()), 0);
    ASSERT_EQ(mkdir(in00("0000000A").c_str(), 0750), 0);
    writeFile(in00("00000002"), {});
    store_rebuilding = 0;
    cleanFirstDirectory();
    EXPECT_EQ(sizeOf(target), 50) << "a link is never followed";
    struct stat sb;
    EXPECT_EQ(lstat(in00("0000000A").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sizeOf(in00("00000002")), 0);
}

TEST_F(CleanTest, AtMostTenFilesHighestNumbersFirst)
{
    makeDirs(1, 1, 1, 10400);
    std::vector<unsigned char> data(10, 'x');
    for (int n = 0; n < 25; n++) {
        char name[16];
        snprintf(name, sizeof(name), "%08X", n);
        writeFile(in00(name), data);
    }
    store_rebuilding = 0;
    cleanFirstDirectory();
    int emptied = 0;
    for (int n = 0; n < 25; n++) {
        char name[16];
        snprintf(name, sizeof(name), "%08X", n);
        if (sizeOf(in00(name)) == 0)
            emptied++;
    }
    EXPECT_EQ(emptied, 10);
    // Of at most 20 candidates collected, the ten highest numbers go.
    for (int n = 0; n < 10; n++) {
        char name[16];
        snprintf(name, sizeof(name), "%08X", n);
        EXPECT_EQ(sizeOf(in00(name)), 10) << name;
    }
}

TEST_F(CleanTest, AMissingSecondLevelDirectoryIsMadeAgain)
{
    makeDirs(1, 1, 1, 1040);
    ASSERT_EQ(rmdir((paths[0] + "/00/00").c_str()), 0);
    store_rebuilding = 0;
    storeDirClean(nullptr);
    struct stat sb;
    ASSERT_EQ(stat((paths[0] + "/00/00").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0007, 0u);
    EXPECT_NE(logText().find("storeDirClean: WARNING: Creating"), std::string::npos);
}
