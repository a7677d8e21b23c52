/*
 * Pools of equal-sized objects: idle stacks bounded by one global idle limit,
 * the per-pool and global meters, the two-phase shrink, and the meter lines
 * of the page "mem".
 */
#include "runtime/MemPool.h"

#include <cstring>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#include "config/cache_cf.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

// Every allocation and release is booked twice: in the pool's own meter by objects, and in
// TheMeter by bytes. Both must change together, since the global idle limit and memShrink go by
// TheMeter while the assertions compare the meters of one pool.
Array memPoolRegistry;
MemPoolMeter TheMeter;
GbCounter memTrafficVolume;
unsigned int memIdleLimit = 0;

#define GB_NORMALIZE_LIMIT ((static_cast<size_t>(1) << 30) - 1)

// count goes up by one per call whatever n is, while bytes sums n. Pool meters pass 1 and so count
// objects in both; the global ones pass the object size.
static void gbAdd(GbCounter *g, size_t n)
{
    if (g->bytes > GB_NORMALIZE_LIMIT || n > GB_NORMALIZE_LIMIT)
        gbNormalize(g);
    g->bytes += n;
    g->count++;
}

static unsigned int toKB(unsigned long long bytes)
{
    // Rounds up, so that a single byte shows as 1 KB and only zero shows as 0.
    return static_cast<unsigned int>((bytes + 1023) / 1024);
}

void memMeterInc(MemMeter *m, unsigned int n)
{
    m->level += n;
    // Only a level above the mark renews the stamp; reaching the same height again keeps the
    // earlier time.
    if (m->level > m->hwater_level) {
        m->hwater_level = m->level;
        m->hwater_stamp = currentSeconds;
    }
}

void memMeterDec(MemMeter *m, unsigned int n)
{
    // The level is unsigned and not checked here, so n must not exceed it; a release without its
    // allocation would wrap it to a huge value.
    m->level -= n;
}

void memPoolModuleInit(void)
{
    memset(&TheMeter, 0, sizeof(TheMeter));
    arrayInit(&memPoolRegistry);
    debug(63, 1)("Memory pools are '%s'; limit: %.2f MB\n", Config.onoff.memory_pools ? "on" : "off",
                 memIdleLimit / 1048576.0);
}

MemPool *memPoolCreate(const char *label, size_t obj_size)
{
    xassert(label && obj_size);
    MemPool *pool = static_cast<MemPool *>(xcalloc(1, sizeof(MemPool)));
    // The label is kept as a pointer, not copied, so its text must outlive the pool.
    pool->label = label;
    pool->obj_size = obj_size;
    arrayInit(&pool->pstack);
    pool->separate = MEM_SEPARATE_OBJECTS;
    arrayAppend(&memPoolRegistry, pool);
    return pool;
}

/* Under the address sanitizer a spare object past its chain, and the rest
 * of a chunk not yet carved, are poisoned: a use of a freed record shows. */
#ifdef __SANITIZE_ADDRESS__
#define CHUNK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CHUNK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CHUNK_POISON(p, n) ((void)(p), (void)(n))
#define CHUNK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

/* Whether pool gives each object a block of its own; never outside a
 * sanitizer build, whose pools so keep the code they had. */
#ifdef __SANITIZE_ADDRESS__
#define POOL_SEPARATE(pool) ((pool)->separate)
#else
#define POOL_SEPARATE(pool) 0
#endif

/* Objects of a chunked pool lie this many bytes apart, 8-byte aligned. */
static size_t memPoolStride(const MemPool *pool)
{
    // Rounds up to a multiple of the pointer size, so that every carved object can hold a link:
    // with 8-byte pointers, 20 bytes become 24, and 24 stay 24.
    return (pool->obj_size + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *);
}

void memPoolSetChunked(MemPool *pool)
{
    // The high-water mark never falls, so it also catches a pool whose objects were all freed
    // again. Such objects came from xcalloc one by one, and chunked release would wrongly chain
    // them. The size check makes room for the link in a spare object.
    xassert(pool && !pool->meter.alloc.hwater_level && pool->obj_size >= sizeof(void *));
    pool->chunked = 1;
}

/* A new zero-filled object: from the C library, or for a chunked pool a
 * spare one or the next of its newest chunk. */
static void *memPoolObjNew(MemPool *pool)
{
    if (!pool->chunked || POOL_SEPARATE(pool))
        return xcalloc(1, pool->obj_size);
    if (pool->spare) {
        void *obj = pool->spare;
        // The object must be unpoisoned before its link is read, and the link read before the
        // clearing below wipes it.
        CHUNK_UNPOISON(obj, pool->obj_size);
        pool->spare = *static_cast<void **>(obj);
        memset(obj, 0, pool->obj_size);
        return obj;
    }
    const size_t stride = memPoolStride(pool);
    // What is left of the old chunk is given up when it cannot hold one more object. With 8-byte
    // pointers and a stride of 24, the 65528 bytes after the link hold 2730 objects and leave 8
    // bytes over.
    if (pool->carve_left < stride) {
        char *chunk = static_cast<char *>(xcalloc(1, MEM_POOL_CHUNK_SIZE));
        *reinterpret_cast<void **>(chunk) = pool->chunks;
        pool->chunks = chunk;
        pool->carve = chunk + sizeof(void *);
        pool->carve_left = MEM_POOL_CHUNK_SIZE - sizeof(void *);
        CHUNK_POISON(pool->carve, pool->carve_left);
    }
    void *obj = pool->carve;
    // No clearing is needed here: the chunk came zero-filled from xcalloc, and these bytes have
    // not been handed out before.
    CHUNK_UNPOISON(obj, pool->obj_size);
    pool->carve += stride;
    pool->carve_left -= stride;
    return obj;
}

/* Gives an object back: to the C library, or for a chunked pool to spare. */
static void memPoolObjRelease(MemPool *pool, void *obj)
{
    if (!pool->chunked || POOL_SEPARATE(pool)) {
        xfree(obj);
        return;
    }
    *static_cast<void **>(obj) = pool->spare;
    pool->spare = obj;
    // The link in the first bytes stays readable; only the rest is poisoned. The object is not
    // cleared here, since memPoolObjNew does that when it hands it out again.
    CHUNK_POISON(static_cast<char *>(obj) + sizeof(void *), pool->obj_size - sizeof(void *));
}

void memPoolDestroy(MemPool *pool)
{
    xassert(pool);
    // Idle objects have to leave the stack first. In a plain pool each is freed here; in a chunked
    // one they only move to spare and go away with their chunks below.
    memPoolShrink(pool, 0);
    arrayClean(&pool->pstack);
    if (pool->chunked) {
        // Objects of a chunked pool lie inside the chunks, so one still in use would lose its
        // memory with them.
        xassert(pool->meter.inuse.level == 0);
        for (void *chunk = pool->chunks, *next; chunk; chunk = next) {
            CHUNK_UNPOISON(chunk, MEM_POOL_CHUNK_SIZE);
            // The link to the next chunk lies in the chunk itself and has to be read before xfree.
            next = *static_cast<void **>(chunk);
            xfree(chunk);
        }
    }
    xfree(pool);
}

void *memPoolAlloc(MemPool *pool)
{
    xassert(pool);
    const unsigned int sz = static_cast<unsigned int>(pool->obj_size);
    memMeterInc(&pool->meter.inuse, 1);
    gbAdd(&pool->meter.total, 1);
    gbAdd(&TheMeter.total, sz);
    memMeterInc(&TheMeter.inuse, sz);
    gbAdd(&memTrafficVolume, sz);
    // An object from the stack already counts in alloc, so it only moves from idle to in use.
    // alloc rises below only when a new object is made.
    if (pool->pstack.count) {
        xassert(pool->meter.idle.level);
        memMeterDec(&pool->meter.idle, 1);
        memMeterDec(&TheMeter.idle, sz);
        gbAdd(&pool->meter.saved, 1);
        gbAdd(&TheMeter.saved, sz);
        return stackPop(&pool->pstack); /* zero-filled when it was pushed */
    }
    xassert(!pool->meter.idle.level);
    memMeterInc(&pool->meter.alloc, 1);
    memMeterInc(&TheMeter.alloc, sz);
    return memPoolObjNew(pool);
}

void memPoolFree(MemPool *pool, void *obj)
{
    xassert(pool && obj);
    const unsigned int sz = static_cast<unsigned int>(pool->obj_size);
    memMeterDec(&pool->meter.inuse, 1);
    memMeterDec(&TheMeter.inuse, sz);
    /* the idle limit is global: a pool keeps an object whenever the total fits */
    if (!POOL_SEPARATE(pool) && static_cast<unsigned long long>(TheMeter.idle.level) + sz <= memIdleLimit) {
        memMeterInc(&pool->meter.idle, 1);
        memMeterInc(&TheMeter.idle, sz);
        // Clearing happens on the way in, which lets memPoolAlloc hand out idle objects without
        // touching them.
        memset(obj, 0, pool->obj_size);
        arrayAppend(&pool->pstack, obj);
    } else {
        // An object that is not kept leaves alloc too, even when a chunked pool holds on to its
        // memory as a spare.
        memMeterDec(&pool->meter.alloc, 1);
        memMeterDec(&TheMeter.alloc, sz);
        memPoolObjRelease(pool, obj);
    }
    xassert(pool->meter.idle.level <= pool->meter.alloc.level);
}

void memPoolShrink(MemPool *pool, unsigned int new_limit)
{
    xassert(pool);
    const unsigned int sz = static_cast<unsigned int>(pool->obj_size);
    // The limit counts objects of this pool, unlike the byte limit of memShrink. Objects in use
    // are never touched, so alloc falls by just as much as idle.
    while (pool->meter.idle.level > new_limit && pool->pstack.count > 0) {
        void *obj = stackPop(&pool->pstack);
        memMeterDec(&pool->meter.alloc, 1);
        memMeterDec(&pool->meter.idle, 1);
        memMeterDec(&TheMeter.idle, sz);
        memMeterDec(&TheMeter.alloc, sz);
        memPoolObjRelease(pool, obj);
    }
    xassert(pool->meter.idle.level <= new_limit);
}

void memShrink(unsigned int new_limit)
{
    // The starting total is kept, because TheMeter.idle falls while the loop runs and later pools
    // would otherwise get too large a share. It cannot be zero at the division, since the loop
    // runs only while idle bytes exceed new_limit.
    const unsigned int start_limit = TheMeter.idle.level;
    debug(63, 1)("memShrink: started with %u KB goal: %u KB\n", toKB(start_limit), toKB(new_limit));
    /* first each pool gives up its share, in proportion to what it holds */
    for (int i = 0; i < memPoolRegistry.count && TheMeter.idle.level > new_limit; ++i) {
        MemPool *pool = static_cast<MemPool *>(memPoolRegistry.items[i]);
        if (!pool)
            continue;
        // The share is in objects and rounded down. With 40000 idle bytes and a goal of 25000, a
        // pool holding 30 objects of 1000 bytes keeps 18 and one holding 10 keeps 6, which leaves
        // 24000. The product is taken in 64 bits so that it cannot wrap.
        const unsigned long long share =
            static_cast<unsigned long long>(pool->meter.idle.level) * new_limit / start_limit;
        memPoolShrink(pool, static_cast<unsigned int>(share));
    }
    debug(63, 1)("memShrink: 1st phase done with %u KB left\n", toKB(TheMeter.idle.level));
    /* then pools are emptied in order until the goal is met */
    for (int i = 0; i < memPoolRegistry.count && TheMeter.idle.level > new_limit; ++i) {
        MemPool *pool = static_cast<MemPool *>(memPoolRegistry.items[i]);
        if (pool)
            memPoolShrink(pool, 0);
    }
    debug(63, 1)("memShrink: 2nd phase done with %u KB left\n", toKB(TheMeter.idle.level));
    xassert(TheMeter.idle.level <= new_limit);
}

int memPoolInUseCount(const MemPool *pool)
{
    xassert(pool);
    return static_cast<int>(pool->meter.inuse.level);
}

void memPoolDescribe(const MemPool *pool)
{
    xassert(pool);
    debug(63, 2)("%-20s: %6d x %4d bytes = %5d KB\n", pool->label, memPoolInUseCount(pool),
                 static_cast<int>(pool->obj_size),
                 static_cast<int>(toKB(static_cast<unsigned long long>(pool->obj_size) * pool->meter.inuse.level)));
}

void memPoolMeterReport(const MemPoolMeter *pm, size_t size, int alloc_count, int inuse_count,
                        int idle_count, Packer *p)
{
    xassert(pm);
    // size turns levels into bytes, so a pool's meter needs its object size, and TheMeter, which
    // holds bytes already, needs 1. The 64-bit type keeps the products from wrapping. The first
    // percentage is the share of all allocated bytes, while the in-use one relates to this meter's
    // own alloc level.
    const unsigned long long sz = size;
    packerPrintf(p, "%d\t %d\t %d\t %.2f\t %d\t %d\t %d\t %d\t %d\t %d\t %d\t %d\t %d\t %d\t %d\n",
                 /* alloc */
                 alloc_count, toKB(sz * pm->alloc.level), toKB(sz * pm->alloc.hwater_level),
                 static_cast<double>(currentSeconds - pm->alloc.hwater_stamp) / 3600.0,
                 xpercentRounded(static_cast<double>(sz * pm->alloc.level), TheMeter.alloc.level),
                 /* in use */
                 inuse_count, toKB(sz * pm->inuse.level), toKB(sz * pm->inuse.hwater_level),
                 xpercentRounded(pm->inuse.level, pm->alloc.level),
                 /* idle */
                 idle_count, toKB(sz * pm->idle.level), toKB(sz * pm->idle.hwater_level),
                 /* saved */
                 xpercentRounded(pm->saved.count, memTrafficVolume.count),
                 xpercentRounded(gbValue(&pm->saved) * static_cast<double>(sz), gbValue(&memTrafficVolume)),
                 xpercentRounded(pm->saved.count, pm->total.count));
}

void memCleanModule(void)
{
    int dirty_count = 0;
    for (int i = 0; i < memPoolRegistry.count; ++i) {
        MemPool *pool = static_cast<MemPool *>(memPoolRegistry.items[i]);
        if (!pool)
            continue;
        // A pool with objects still out keeps its record, because memPoolFree needs it when they
        // come back.
        if (memPoolInUseCount(pool)) {
            memPoolDescribe(pool);
            dirty_count++;
        } else {
            memPoolDestroy(pool);
            // memPoolDestroy leaves the slot pointing at the freed record, so it is cleared here;
            // loops over the registry skip empty slots.
            memPoolRegistry.items[i] = nullptr;
        }
    }
    if (dirty_count)
        debug(63, 2)("memCleanModule: %d pools are left dirty\n", dirty_count);
    arrayClean(&memPoolRegistry);
    // Leaves an empty registry that memPoolCreate can append to again.
    arrayInit(&memPoolRegistry);
}
