// Hot paths of the foundation: MemBuf appends and formatted appends, String
// building, pooled allocation, hash-table lookups with both text hashes, and
// the callback-data registry with many records.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "lib/hash.h"
#include "runtime/MemBuf.h"
#include "runtime/String.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/mem.h"

// The benchmark library may call one benchmark function several times while it settles the
// iteration count, so the static flag keeps the modules from being set up twice in a process.
static void initOnce()
{
    static bool done = false;
    if (!done) {
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = -1;
        cbdataInit();
        memInit();
        // Both settings come before memConfigure, which is passed nothing and has to find them in
        // Config.
        Config.onoff.memory_pools = 1;
        Config.memory_pools_limit = 0;
        memConfigure();
        done = true;
    }
}

// Each iteration starts with a new buffer, so the cost of growing it is timed along with the
// copying: 64 pieces of 1024 bytes make 65536 bytes.
static void BM_MemBufAppend(benchmark::State &state)
{
    initOnce();
    const std::string piece(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        MemBuf mb;
        memBufDefInit(&mb);
        for (int i = 0; i < 64; ++i)
            memBufAppend(&mb, piece.data(), static_cast<int>(piece.size()));
        benchmark::DoNotOptimize(mb.buf);
        memBufClean(&mb);
    }
    state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_MemBufAppend)->Arg(16)->Arg(128)->Arg(1024);

static void BM_MemBufPrintfHeaderLines(benchmark::State &state)
{
    initOnce();
    for (auto _ : state) {
        MemBuf mb;
        memBufDefInit(&mb);
        // A formatted line is 18 + 2 + 34 + 2 = 56 bytes, so an iteration writes 1120 bytes.
        for (int i = 0; i < 20; ++i)
            memBufPrintf(&mb, "%s: %s\r\n", "X-Some-Header-Name", "a typical value of moderate length");
        benchmark::DoNotOptimize(mb.buf);
        memBufClean(&mb);
    }
}
BENCHMARK(BM_MemBufPrintfHeaderLines);

static void BM_StringInitAppendClean(benchmark::State &state)
{
    initOnce();
    for (auto _ : state) {
        String s;
        stringInit(&s, "text/html");
        // The lengths, 20 here and 27 below, are counted by hand and must change with their
        // literals.
        stringAppend(&s, "; charset=iso-8859-1", 20);
        stringAppend(&s, ", more, and more list items", 27);
        benchmark::DoNotOptimize(s.buf);
        stringClean(&s);
    }
}
BENCHMARK(BM_StringInitAppendClean);

static void BM_PooledAllocFree(benchmark::State &state)
{
    initOnce();
    // The object is freed before the next request for one, so at most one is in use here.
    for (auto _ : state) {
        void *p = memAllocate(MEM_4K_BUFFER);
        benchmark::DoNotOptimize(p);
        memFree(p, MEM_4K_BUFFER);
    }
}
BENCHMARK(BM_PooledAllocFree);

// The key points into name, and the table links to the hash member, so an item must neither move
// nor change its name while joined.
struct Named {
    hash_link hash;
    std::string name;
};

static int cmpText(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

template <HashFunc *H>
static void BM_HashLookup(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    hash_table *t = hash_create(cmpText, hash_prime_near(n), H);
    // Sized in full beforehand: growth after a join would move items the table points to.
    std::vector<Named> items(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        items[i].name = "http://host" + std::to_string(i % 97) + ".example.com/path/" + std::to_string(i);
        items[i].hash.key = items[i].name.data();
        hash_join(t, &items[i].hash);
    }
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash_lookup(t, items[i].name.c_str()));
        // Wrapping by comparison keeps a division out of the timed loop; every key looked up was
        // joined above.
        if (++i == n)
            i = 0;
    }
    // The table goes first, while the items it links to still exist.
    hash_destroy(t);
}
BENCHMARK_TEMPLATE(BM_HashLookup, hash_string_times33)->Arg(1000)->Arg(50000);
BENCHMARK_TEMPLATE(BM_HashLookup, hash_string_xor271)->Arg(1000)->Arg(50000);

/* A lock, validity test and unlock of one of n registered records, as every
 * callback makes; n grows with the connections served at once. */
static void BM_CbdataLockValidUnlock(benchmark::State &state)
{
    initOnce();
    const int n = static_cast<int>(state.range(0));
    std::vector<void *> recs(static_cast<size_t>(n));
    for (void *&p : recs) {
        p = xcalloc(1, 96);
        cbdataAdd(p, cbdataXfree, 0);
    }
    size_t i = 0;
    for (auto _ : state) {
        cbdataLock(recs[i]);
        benchmark::DoNotOptimize(cbdataValid(recs[i]));
        // Each lock is paired with an unlock, so this loop leaves no record locked when cbdataFree
        // gets it.
        cbdataUnlock(recs[i]);
        if (++i == recs.size())
            i = 0;
    }
    for (void *p : recs)
        cbdataFree(p);
}
BENCHMARK(BM_CbdataLockValidUnlock)->Arg(100)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
