// Object store: lookup of an entry by its key (in order and at random),
// the longest insert while the index grows to a million entries, and
// appending an object in 1 KB pieces while 1 or 10 readers copy each piece
// out, and one reader joining, copying and leaving an object with many
// readers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "runtime/mem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_test_setup.h"

namespace {

/* The store with its memory pools on, as the server runs by default. */
void benchInit()
{
    storeTestInit();
    Config.onoff.memory_pools = 1;
    Config.memory_pools_limit = 0;
    memConfigure();
}

/* Lookups of n entries' keys, in the order the entries were made (memory
 * read in order, as the prefetcher likes it) or, with shuffle, at random,
 * as the requests of many clients come. */
void storeGetBench(benchmark::State &state, bool shuffle)
{
    benchInit();
    const int n = (int)state.range(0);
    std::vector<StoreEntry *> entries;
    use_private_keys = 0;
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    for (int i = 0; i < n; i++) {
        std::string url = "http://bench.example.com/object/" + std::to_string(i);
        entries.push_back(storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET));
    }
    use_private_keys = 1;
    std::vector<std::vector<unsigned char>> keys;
    for (StoreEntry *e : entries)
        keys.emplace_back(e->key, e->key + MD5_DIGEST_CHARS);
    if (shuffle)
        std::shuffle(keys.begin(), keys.end(), std::mt19937(54));
    size_t i = 0;
    for (auto _ : state) {
        StoreEntry *e = storeGet(keys[i].data());
        benchmark::DoNotOptimize(e);
        if (++i == keys.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    storeTestDropAllEntries();
}

void BM_StoreGet(benchmark::State &state)
{
    storeGetBench(state, false);
}
BENCHMARK(BM_StoreGet)->Arg(100)->Arg(10000)->Arg(200000)->Arg(1000000);

void BM_StoreGetRandom(benchmark::State &state)
{
    storeGetBench(state, true);
}
BENCHMARK(BM_StoreGetRandom)->Arg(100)->Arg(10000)->Arg(200000)->Arg(1000000);

/* Fills the index from the start-up size to n entries as a rebuild or a run
 * of misses does, timing every insert: the longest is the longest pause the
 * index's growth makes in the loop. */
void BM_StoreHashInsertPause(benchmark::State &state)
{
    benchInit();
    const int n = (int)state.range(0);
    std::vector<StoreEntry *> entries((size_t)n);
    for (int i = 0; i < n; i++)
        entries[(size_t)i] = new_StoreEntry(0, nullptr, nullptr);
    double longest_us = 0, total_us = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            std::string url = "http://bench.example.com/fill/" + std::to_string(i);
            const StoreKey *key = storeKeyPublic(url.c_str(), METHOD_GET);
            struct timespec t0, t1;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            storeHashInsert(entries[(size_t)i], key);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            double us = (double)(t1.tv_sec - t0.tv_sec) * 1e6 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e3;
            total_us += us;
            longest_us = std::max(longest_us, us);
        }
        state.PauseTiming();
        storeTestDropAllEntries();
        for (int i = 0; i < n; i++)
            entries[(size_t)i] = new_StoreEntry(0, nullptr, nullptr);
        state.ResumeTiming();
    }
    for (StoreEntry *e : entries)
        memFree(e, MEM_STOREENTRY);
    state.counters["buckets"] = (double)store_table->size;
    state.counters["longest_insert_us"] = longest_us;
    state.counters["mean_insert_us"] = total_us / ((double)n * (double)state.iterations());
}
BENCHMARK(BM_StoreHashInsertPause)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

/* A reader that takes each piece and asks for the next one after it. */
struct BenchReader {
    StoreEntry *e;
    int64_t offset = 0;
    bool pending = false;
    char buf[4096];
    static void cb(void *data, char *, ssize_t size)
    {
        BenchReader *r = (BenchReader *)data;
        r->pending = false;
        if (size > 0)
            r->offset += size;
    }
    void ask()
    {
        pending = true;
        storeClientCopy(e, offset, offset, sizeof(buf), buf, cb, this);
    }
};

/* Objects are replaced after this many pieces, so memory stays bounded. */
constexpr int kPiecesPerObject = 1024;

void BM_StoreAppendCopy(benchmark::State &state)
{
    benchInit();
    const int nreaders = (int)state.range(0);
    std::string piece(1024, 'b');
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    StoreEntry *e = nullptr;
    std::vector<BenchReader> readers((size_t)nreaders);
    int pieces = 0;
    auto start_object = [&]() {
        e = storeCreateEntry("http://bench.example.com/big", "http://bench.example.com/big", f, METHOD_GET);
        for (BenchReader &r : readers) {
            r.e = e;
            r.offset = 0;
            storeClientRegister(e, &r);
            r.ask();
        }
        pieces = 0;
    };
    auto end_object = [&]() {
        storeComplete(e);
        for (BenchReader &r : readers)
            storeUnregister(e, &r);
        storeUnlockObject(e);
        storeTestRunEvents();
    };
    start_object();
    for (auto _ : state) {
        storeAppend(e, piece.data(), (int64_t)piece.size());
        for (BenchReader &r : readers) {
            if (!r.pending)
                r.ask();
        }
        if (++pieces == kPiecesPerObject) {
            state.PauseTiming();
            end_object();
            start_object();
            state.ResumeTiming();
        }
    }
    end_object();
    state.SetBytesProcessed(state.iterations() * (int64_t)piece.size());
    state.SetLabel("per KB appended");
    storeTestDropAllEntries();
}
BENCHMARK(BM_StoreAppendCopy)->Arg(1)->Arg(10);

/* One request joining, copying from and leaving an object that already has
 * n readers, as a hit on a hot object at high concurrency does. */
void BM_StoreClientJoinCopyLeave(benchmark::State &state)
{
    benchInit();
    const int n = (int)state.range(0);
    request_flags f = {};
    f.cachable = f.hierarchical = 1;
    StoreEntry *e = storeCreateEntry("http://bench.example.com/hot", "http://bench.example.com/hot", f, METHOD_GET);
    std::string piece(1024, 'h');
    storeAppend(e, piece.data(), (int64_t)piece.size());
    std::vector<BenchReader> readers((size_t)n);
    for (BenchReader &r : readers) {
        r.e = e;
        storeClientRegister(e, &r);
    }
    BenchReader me;
    me.e = e;
    for (auto _ : state) {
        storeClientRegister(e, &me);
        me.offset = 0;
        me.ask();
        storeUnregister(e, &me);
    }
    for (BenchReader &r : readers)
        storeUnregister(e, &r);
    storeUnlockObject(e);
    storeTestRunEvents();
    state.SetItemsProcessed(state.iterations());
    storeTestDropAllEntries();
}
BENCHMARK(BM_StoreClientJoinCopyLeave)->Arg(1)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
