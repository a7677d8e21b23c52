/*
 * Set-up shared by the disk store's unit tests: the descriptor table and
 * select loop of the runtime tests, the store of the store tests, and cache
 * directories in a temporary directory that is also the working directory
 * (where "swap.count" goes). Helpers write swap files and swap logs byte by
 * byte, independently of the code under test.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/comm_test_setup.h"
#include "runtime/event.h"
#include "store/store_dir.h"
#include "store/store_rebuild.h"
#include "store/store_swapin.h"
#include "store/store_test_setup.h"

/* Gives each disk store test a private root directory, cache directories below it and a clean set
   of store globals. A test calls makeDirs first, then places hand-built logs and swap files with
   writeLog and writeSwapFile, and drives the rebuild with runRebuild. Results are read back
   through decodeLog and entryOf. Config points into the fixture's own vectors, so TearDown
   detaches it before they are destroyed. */
class DiskStoreTest : public CommTest {
  protected:
    std::string root;
    std::vector<SwapDir> dirs;
    std::vector<std::string> paths;
    char oldCwd[4096];

    void SetUp() override
    {
        CommTest::SetUp();
        storeTestInit();
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = 1;
        debug_log = logFile;
        char tmpl[] = "/tmp/brelk-disk-XXXXXX";
        root = mkdtemp(tmpl);
        if (!getcwd(oldCwd, sizeof(oldCwd)))
            strcpy(oldCwd, "/");
        /* Relative file names used by the store now land under root; TearDown returns to oldCwd
           before deleting the tree. */
        EXPECT_EQ(chdir(root.c_str()), 0);
        foregroundRebuild = 0;
        storeDoubleCheck = 0;
        store_swap_size = 0;
        n_disk_objects = 0;
    }

    void TearDown() override
    {
        storeDirCloseSwapLogs();
        storeSwapFileForgetAll();
        storeTestRunEvents();
        storeTestDropAllEntries();
        for (auto &d : dirs)
            file_map_destroy(d.map);
        /* The array belongs to dirs, which dies with the fixture; a pointer left here would dangle
           into the next test. */
        Config.cacheSwap.swapDirs = nullptr;
        Config.cacheSwap.n_configured = 0;
        store_rebuilding = 0;
        EXPECT_EQ(chdir(oldCwd), 0);
        std::string cmd = "rm -rf '" + root + "'";
        (void)system(cmd.c_str());
        CommTest::TearDown();
    }

    /* n cache directories root/c0 ... with the given levels and size, their
     * trees made. */
    void makeDirs(int n, int l1, int l2, int max_kb)
    {
        dirs.assign(n, SwapDir{});
        paths.clear();
        for (int i = 0; i < n; i++)
            paths.push_back(root + "/c" + std::to_string(i));
        /* A second loop, because path borrows the characters of a string in paths. Taking c_str()
           while the vector still grows could leave pointers to strings that have since moved. */
        for (int i = 0; i < n; i++) {
            dirs[i].path = (char *)paths[i].c_str();
            dirs[i].l1 = l1;
            dirs[i].l2 = l2;
            dirs[i].max_size = max_kb;
            /* Marks the log as not open; the zero left by SwapDir{} would be a valid descriptor
               number. */
            dirs[i].swaplog_fd = -1;
        }
        Config.cacheSwap.swapDirs = dirs.data();
        Config.cacheSwap.n_configured = n;
        Config.cacheSwap.n_allocated = n;
        Config.cache_swap_log = nullptr;
        storeDirConfigure();
        storeCreateSwapDirectories();
    }

    /* Runs timed events until the rebuild and its validation have ended. */
    bool runRebuild(int max_runs = 200000)
    {
        /* The bound turns a rebuild that never finishes into a false result instead of a hang. */
        for (int i = 0; i < max_runs && store_rebuilding; i++)
            eventRun();
        return store_rebuilding == 0;
    }

    /* Appends x lowest byte first whatever the host's byte order: 77 becomes 4D 00 00 00. */
    static void putLe32(std::vector<unsigned char> &v, uint32_t x)
    {
        for (int i = 0; i < 4; i++)
            v.push_back((unsigned char)((x >> (8 * i)) & 0xFF));
    }
    static uint32_t le32(const unsigned char *p)
    {
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }

    /* A 16-byte key made from a small number. */
    static std::vector<unsigned char> key(int k)
    {
        /* The number sits in bytes 1 to 3, low byte first, so 258 gives 5A 02 01 00 and then
           zeros. Bits above the 24th are dropped, so numbers that differ only there share a key. */
        std::vector<unsigned char> v(16, 0);
        v[0] = 0x5A;
        v[1] = (unsigned char)k;
        v[2] = (unsigned char)(k >> 8);
        v[3] = (unsigned char)(k >> 16);
        return v;
    }

    struct Rec {
        int op;
        int key;
        int fileno;
        int lastref;
        uint32_t size;
        uint16_t refcount;
        uint16_t flags;
        int timestamp;
    };

    /* The 48 bytes of one swap-log record. */
    static std::vector<unsigned char> record(const Rec &r)
    {
        /* Layout: op and three filler bytes, six 32-bit fields up to offset 28, refcount and flags
           up to 32, then the 16-byte key, 48 in all. decodeLog relies on these offsets. */
        std::vector<unsigned char> v;
        v.push_back((unsigned char)r.op);
        v.push_back(0);
        v.push_back(0);
        v.push_back(0);
        putLe32(v, (uint32_t)r.fileno);
        putLe32(v, (uint32_t)r.timestamp);
        putLe32(v, (uint32_t)r.lastref);
        putLe32(v, (uint32_t)-1); /* expires */
        putLe32(v, 77);           /* lastmod */
        putLe32(v, r.size);
        v.push_back((unsigned char)(r.refcount & 0xFF));
        v.push_back((unsigned char)(r.refcount >> 8));
        v.push_back((unsigned char)(r.flags & 0xFF));
        v.push_back((unsigned char)(r.flags >> 8));
        std::vector<unsigned char> k = key(r.key);
        v.insert(v.end(), k.begin(), k.end());
        return v;
    }

    static void writeFile(const std::string &path, const std::vector<unsigned char> &bytes)
    {
        FILE *fp = fopen(path.c_str(), "wb");
        /* A failed ASSERT returns from this helper only; the calling test goes on with the failure
           recorded. */
        ASSERT_NE(fp, nullptr) << path;
        if (!bytes.empty()) {
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
        }
        fclose(fp);
    }

    static std::vector<unsigned char> readFile(const std::string &path)
    {
        std::vector<unsigned char> v;
        FILE *fp = fopen(path.c_str(), "rb");
        /* A missing file reads as empty, so a caller that must tell the two apart needs exists(). */
        if (!fp)
            return v;
        int c;
        while ((c = fgetc(fp)) != EOF)
            v.push_back((unsigned char)c);
        fclose(fp);
        return v;
    }

    static bool exists(const std::string &path)
    {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0;
    }

    /* Writes the records back to back as the directory's swap.state. trailing_bytes adds a partial
       record at the end: two records and 10 bytes make a 106-byte file. */
    void writeLog(int dirn, const std::vector<Rec> &recs, int trailing_bytes = 0)
    {
        std::vector<unsigned char> bytes;
        for (auto &r : recs) {
            std::vector<unsigned char> b = record(r);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        bytes.insert(bytes.end(), (size_t)trailing_bytes, 0x01);
        writeFile(paths[dirn] + "/swap.state", bytes);
    }

    /* A swap file's header built byte by byte: key, entry block, URL. */
    static std::vector<unsigned char> header(int k, uint32_t block_size, uint16_t flags, int lastref,
                                             const std::string &url)
    {
        /* Each field is a type byte, a 32-bit length and the value. The key takes 21 bytes, the
           entry block 29 and the URL 6 plus its length, so a 20-character URL gives a body of 76. */
        std::vector<unsigned char> body;
        body.push_back(3);
        putLe32(body, 16);
        std::vector<unsigned char> kb = key(k);
        body.insert(body.end(), kb.begin(), kb.end());
        body.push_back(5);
        /* The block's length must match what follows: five 32-bit values and two 16-bit ones, 24
           bytes. */
        putLe32(body, 24);
        putLe32(body, 1000);              /* timestamp */
        putLe32(body, (uint32_t)lastref); /* lastref */
        putLe32(body, (uint32_t)-1);      /* expires */
        putLe32(body, 900);               /* lastmod */
        putLe32(body, block_size);
        body.push_back(4); /* refcount */
        body.push_back(0);
        body.push_back((unsigned char)(flags & 0xFF));
        body.push_back((unsigned char)(flags >> 8));
        body.push_back(4);
        /* The length counts the terminating zero pushed after the URL. */
        putLe32(body, (uint32_t)url.size() + 1);
        body.insert(body.end(), url.begin(), url.end());
        body.push_back(0);
        std::vector<unsigned char> v;
        v.push_back(3);
        /* The total covers the whole header: the body plus the leading byte, these four length
           bytes and the closing byte. A 76-byte body gives 82. */
        putLe32(v, (uint32_t)(body.size() + 6));
        v.insert(v.end(), body.begin(), body.end());
        v.push_back(8);
        return v;
    }

    /* Writes a swap file of directory dirn under its number's path. */
    void writeSwapFile(int fileno, const std::vector<unsigned char> &bytes)
    {
        writeFile(storeSwapFilePath(fileno, nullptr), bytes);
    }

    /* Decoded records of a swap log: (op, fileno, key byte 1). */
    struct Got {
        int op;
        int fileno;
        int key;
        bool operator==(const Got &o) const { return op == o.op && fileno == o.fileno && key == o.key; }
    };
    std::vector<Got> decodeLog(int dirn)
    {
        std::vector<unsigned char> b = readFile(paths[dirn] + "/swap.state");
        std::vector<Got> v;
        /* A partial record at the end is ignored. The key starts at offset 32 with its fixed byte,
           so 33 and 34 hold the low 16 bits of the number given to key(); larger numbers come back
           cut. */
        for (size_t off = 0; off + 48 <= b.size(); off += 48)
            v.push_back({b[off], (int)le32(&b[off + 4]), b[off + 33] | (b[off + 34] << 8)});
        return v;
    }

    StoreEntry *entryOf(int k)
    {
        /* Uses the same key bytes that record() and header() write for k, so a test can name an
           entry by its small number. */
        std::vector<unsigned char> kb = key(k);
        return storeGet(kb.data());
    }
};
