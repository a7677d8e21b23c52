// Index rebuild: reading a swap log of 100 000 entries, and of a million
// under the public keys of their URLs (as a cache of a million objects has
// them, spread over the index), and scanning the swap files of a directory
// of 100 000 that has no log. Each run includes the validation pass and the
// log's rewrite. Then the check of the swap files after the rebuild, timed
// alone, over 100 000 entries whose files are there.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "store/store_dir.h"
#include "store/store_key_md5.h"
#include "store/store_rebuild.h"
#include "store/store_test_setup.h"

namespace {

const int kEntries = 100000;
const int kMillion = 1000000;

void put32(std::vector<unsigned char> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back((unsigned char)(x >> (8 * i)));
}

std::vector<unsigned char> keyOf(int i)
{
    std::vector<unsigned char> k(16, 0x33);
    k[0] = (unsigned char)i;
    k[1] = (unsigned char)(i >> 8);
    k[2] = (unsigned char)(i >> 16);
    return k;
}

/* The public key of the URL of object i, as a cache of objects has it. */
std::vector<unsigned char> urlKeyOf(int i)
{
    std::string url = "http://bench.test/obj/" + std::to_string(i);
    const StoreKey *k = storeKeyPublic(url.c_str(), METHOD_GET);
    return std::vector<unsigned char>(k, k + MD5_DIGEST_CHARS);
}

/* One cache directory in a temporary directory, for entries entries. */
struct BenchCache {
    std::string root;
    std::string path;
    SwapDir dir = {};
    int entries;

    explicit BenchCache(int n = kEntries) : entries(n)
    {
        static bool runtime_ready = false;
        storeTestInit();
        if (!runtime_ready) {
            Brelk_MaxFD = BRELK_MAXFD_LIMIT;
            commInitDescriptors();
            commSelectInit();
            runtime_ready = true;
        }
        char tmpl[] = "/tmp/brelk-rebuild-bench-XXXXXX";
        root = mkdtemp(tmpl);
        path = root + "/cache";
        dir.path = (char *)path.c_str();
        dir.l1 = 16;
        dir.l2 = 256;
        /* 2 GB: 322638 numbers for 100 000 entries; 4 GB per 300 000 more */
        dir.max_size = 2 * 1024 * 1024 * (1 + (n - 1) / 300000);
        dir.swaplog_fd = -1;
        Config.cacheSwap.swapDirs = &dir;
        Config.cacheSwap.n_configured = 1;
        Config.cache_swap_log = nullptr;
        storeDirConfigure();
        storeCreateSwapDirectories();
    }
    ~BenchCache()
    {
        dropAll();
        file_map_destroy(dir.map);
        Config.cacheSwap.swapDirs = nullptr;
        Config.cacheSwap.n_configured = 0;
        std::string cmd = "rm -rf '" + root + "'";
        (void)system(cmd.c_str());
    }

    std::string logPath() { return path + "/swap.state"; }

    /* The log of a clean rewrite: one ADD per entry, under keys of keyOf,
     * or of urlKeyOf with url_keys. */
    void writeLog(bool url_keys = false)
    {
        std::vector<unsigned char> v;
        for (int i = 0; i < entries; i++) {
            v.push_back(SWAP_LOG_ADD);
            v.push_back(0);
            v.push_back(0);
            v.push_back(0);
            put32(v, (uint32_t)i);
            put32(v, 1000);
            put32(v, 2000);
            put32(v, (uint32_t)-1);
            put32(v, 900);
            put32(v, 5000);
            v.push_back(1);
            v.push_back(0);
            v.push_back(0);
            v.push_back(0);
            std::vector<unsigned char> k = url_keys ? urlKeyOf(i) : keyOf(i);
            v.insert(v.end(), k.begin(), k.end());
        }
        FILE *fp = fopen(logPath().c_str(), "wb");
        fwrite(v.data(), 1, v.size(), fp);
        fclose(fp);
    }

    void writeSwapFiles()
    {
        std::string body(200, 'b');
        for (int i = 0; i < kEntries; i++) {
            std::string url = "http://bench.test/" + std::to_string(i);
            std::vector<unsigned char> v;
            v.push_back(3);
            put32(v, (uint32_t)(62 + url.size()));
            v.push_back(3);
            put32(v, 16);
            std::vector<unsigned char> k = keyOf(i);
            v.insert(v.end(), k.begin(), k.end());
            v.push_back(5);
            put32(v, 24);
            put32(v, 1000);
            put32(v, 2000);
            put32(v, (uint32_t)-1);
            put32(v, 900);
            put32(v, 0);
            v.push_back(1);
            v.push_back(0);
            v.push_back(0);
            v.push_back(0);
            v.push_back(4);
            put32(v, (uint32_t)url.size() + 1);
            v.insert(v.end(), url.begin(), url.end());
            v.push_back(0);
            v.push_back(8);
            v.insert(v.end(), body.begin(), body.end());
            int fd = open(storeSwapFilePath(i, nullptr), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (write(fd, v.data(), v.size()) != (ssize_t)v.size())
                abort();
            close(fd);
        }
    }

    /* The files the log names, of the size it gives them (with no blocks
     * of their own: the check reads only their size). */
    void writeLoggedFiles()
    {
        for (int i = 0; i < entries; i++) {
            int fd = open(storeSwapFilePath(i, nullptr), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ftruncate(fd, 5000) < 0)
                abort();
            close(fd);
        }
    }

    /* Frees every entry, one bucket after the other. */
    static void dropAll()
    {
        for (unsigned int b = 0; b < store_table->size; b++) {
            while (hash_link *link = hash_bucket_head(store_table, b)) {
                StoreEntry *e = (StoreEntry *)link;
                storeHashDelete(e);
                memFree(e, MEM_STOREENTRY);
            }
        }
    }

    /* Forgets the index and the map bits of the last run. */
    void reset()
    {
        storeDirCloseSwapLogs();
        dropAll();
        store_lru.head = store_lru.tail = nullptr;
        file_map_destroy(dir.map);
        dir.map = nullptr;
        storeDirConfigure();
        store_swap_size = 0;
        n_disk_objects = 0;
    }

    void rebuild()
    {
        store_rebuilding = 1;
        storeDirOpenSwapLogs();
        storeRebuildStart();
        while (store_rebuilding)
            eventRun();
        storeDirCloseSwapLogs();
    }
};

void BM_RebuildFromSwapLog(benchmark::State &state)
{
    BenchCache c;
    c.writeLog();
    for (auto _ : state) {
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
        c.rebuild();
    }
    if (RebuildState.objects_loaded != kEntries)
        state.SkipWithError("not every entry came back");
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RebuildFromSwapLog)->Unit(benchmark::kMillisecond)->Iterations(3);

/* The reading in one event ("-F"): no step depends on the clock, so that
 * callgrind counts the same instructions in every run. */
void BM_RebuildFromSwapLogInOneEvent(benchmark::State &state)
{
    BenchCache c;
    c.writeLog();
    foregroundRebuild = 1;
    for (auto _ : state) {
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
        c.rebuild();
    }
    foregroundRebuild = 0;
    if (RebuildState.objects_loaded != kEntries)
        state.SkipWithError("not every entry came back");
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RebuildFromSwapLogInOneEvent)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RebuildFromSwapLogOfAMillionObjects(benchmark::State &state)
{
    BenchCache c(kMillion);
    c.writeLog(true);
    for (auto _ : state) {
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
        c.rebuild();
    }
    if (RebuildState.objects_loaded != kMillion)
        state.SkipWithError("not every entry came back");
    state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_RebuildFromSwapLogOfAMillionObjects)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckFilesAfterTheRebuild(benchmark::State &state)
{
    BenchCache c;
    c.writeLog();
    c.writeLoggedFiles();
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        c.reset();
        c.rebuild();
        state.ResumeTiming();
        while (eventQueued(storeRebuildCheckFiles, nullptr)) {
            eventRun();
            runs++;
        }
    }
    if (n_disk_objects != kEntries)
        state.SkipWithError("the check released entries whose files are there");
    state.counters["runs"] = benchmark::Counter(runs, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_CheckFilesAfterTheRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RebuildByScan(benchmark::State &state)
{
    BenchCache c;
    c.writeSwapFiles();
    for (auto _ : state) {
        state.PauseTiming();
        c.reset();
        /* No log: the scan journals what it finds, so empty it again. */
        if (truncate(c.logPath().c_str(), 0) < 0 && errno != ENOENT)
            abort();
        state.ResumeTiming();
        c.rebuild();
    }
    if (RebuildState.objects_loaded != kEntries)
        state.SkipWithError("not every entry came back");
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RebuildByScan)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
