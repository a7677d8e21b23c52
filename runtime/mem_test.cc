// Typed memory pools: reuse, the idle limit, the two-phase shrink, the string
// size classes and the text of the page "mem".
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "runtime/MemBuf.h"
#include "runtime/MemPool.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/globals.h"

// Exercises the pools through memAllocate, memFree and the lower-level memPool calls, then checks
// the meters, the idle stacks and the text of the page "mem". The tests share one registry and one
// set of global meters, so each calls initOnce first, and those that depend on idle memory start
// from emptyIdle and choose their limit with configure. Cumulative meters are compared with a
// value read beforehand, since other tests may have run earlier. Pools are found by label in
// memPoolRegistry; a slot may be null once a test has destroyed its pool, so lookups skip nulls,
// and an unknown label gives null.
static MemPool *poolNamed(const char *label)
{
    for (int i = 0; i < memPoolRegistry.count; ++i) {
        MemPool *p = static_cast<MemPool *>(memPoolRegistry.items[i]);
        if (p && strcmp(p->label, label) == 0)
            return p;
    }
    return nullptr;
}

// The pool keeps and hands out again the objects given back, as every pool
// does in a build without the address sanitizer (where each pool starts
// separate: its own tests are at the end). REQUIRES: no object made yet.
static MemPool *recycling(MemPool *pool)
{
    // The high-water mark is checked instead of the current level because it stays above zero
    // after the last object is returned, so a pool that was used and then emptied is caught too.
    EXPECT_EQ(pool->meter.alloc.hwater_level, 0u) << pool->label;
    pool->separate = 0;
    return pool;
}

// Whichever test runs first does the set-up, so a single test can be run alone or the tests in
// another order. cbdataInit has to come before memInit, and the three buffer pools are switched to
// recycling here, before a test can take an object from them.
static void initOnce()
{
    static bool done = false;
    if (!done) {
        cbdataInit();
        memInit();
        // the pools of the tests of idle stacks, the idle limit and the shrink
        for (const char *label : {"2K Buffer", "4K Buffer", "8K Buffer"})
            recycling(poolNamed(label));
        done = true;
    }
}

// Applies a configuration: pools on or off and a limit in bytes (0 = none).
static void configure(int on, uint32_t limit)
{
    // memConfigure takes its settings from Config, so both fields are set before the call.
    Config.onoff.memory_pools = on;
    Config.memory_pools_limit = limit;
    memConfigure();
}

// Starts from empty idle stacks.
static void emptyIdle()
{
    // With the pools off the idle limit is 0, so memConfigure shrinks every idle stack to nothing.
    // A failed ASSERT here leaves only this helper; the calling test still goes on.
    configure(0, 0);
    ASSERT_EQ(TheMeter.idle.level, 0u);
}

TEST(Mem, EveryTypeHasItsPoolInOrder)
{
    // The enum has 60 usable numbers below MEM_MAX, and slot 31 has no pool, which leaves 59 typed
    // pools at indexes 0 to 58 and the string pools at 59 to 61. Registry order is not enum order:
    // "Client Socket Buffer" is type 16 but stands at index 3, ahead of "acl", which is type 4.
    initOnce();
    const char *first[] = {"2K Buffer", "4K Buffer", "8K Buffer", "Client Socket Buffer", "acl"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(static_cast<MemPool *>(memPoolRegistry.items[i])->label, first[i]);
    // At least, not exactly, 62: other tests add pools of their own behind these. The check also
    // guards the fixed indexes read below.
    ASSERT_GE(memPoolRegistry.count, 59 + 3) << "59 typed pools and 3 string pools";
    EXPECT_STREQ(static_cast<MemPool *>(memPoolRegistry.items[61])->label, "Long Strings");
    EXPECT_STREQ(static_cast<MemPool *>(memPoolRegistry.items[57])->label, "helper_server");
    EXPECT_STREQ(static_cast<MemPool *>(memPoolRegistry.items[58])->label, "clientHttpRequest");
    EXPECT_STREQ(static_cast<MemPool *>(memPoolRegistry.items[59])->label, "Short Strings");
    struct {
        const char *label;
        size_t size;
    } sizes[] = {{"2K Buffer", 2048}, {"4K Buffer", 4096},       {"8K Buffer", 8192},
                 {"Client Socket Buffer", 4096}, {"Disk I/O Buffer", 8192}, {"Store Mem Buffer", 4096},
                 {"MD5 digest", 16}, {"Long Strings", 512}};
    for (const auto &s : sizes)
        EXPECT_EQ(poolNamed(s.label)->obj_size, s.size) << s.label;
}

TEST(Mem, PoolsOffReturnEveryObject)
{
    initOnce();
    emptyIdle();
    EXPECT_EQ(memIdleLimit, 0u);
    MemPool *pool = poolNamed("2K Buffer");
    // The saved count only grows over the life of the process, so the test keeps its starting
    // value and expects no change.
    size_t saved = pool->meter.saved.count;
    int inuse = memInUse(MEM_2K_BUFFER);
    void *p[3];
    for (void *&x : p)
        x = memAllocate(MEM_2K_BUFFER);
    EXPECT_EQ(memInUse(MEM_2K_BUFFER), inuse + 3);
    for (void *x : p)
        memFree(x, MEM_2K_BUFFER);
    EXPECT_EQ(pool->meter.idle.level, 0u);
    EXPECT_EQ(pool->pstack.count, 0);
    // One more round trip after the three frees: had any of those objects stayed idle, this
    // allocation would be served from the stack and raise the saved count.
    memFree(memAllocate(MEM_2K_BUFFER), MEM_2K_BUFFER);
    EXPECT_EQ(pool->meter.saved.count, saved) << "nothing is served from an idle stack";
}

TEST(Mem, ReuseIsZeroFilledAndCounted)
{
    initOnce();
    emptyIdle();
    configure(1, 0);
    EXPECT_EQ(memIdleLimit, 2147483648u) << "no limit set: 2^31 bytes";
    MemPool *pool = poolNamed("4K Buffer");
    char *a = static_cast<char *>(memAllocate(MEM_4K_BUFFER));
    // The object is dirtied in full, so that the zero check after its reuse proves that the pool
    // cleared it and not that it was still clean from its first allocation.
    memset(a, 0xAA, 4096);
    memFree(a, MEM_4K_BUFFER);
    EXPECT_EQ(pool->meter.idle.level, 1u);
    // A reuse is counted twice, in the pool's own meter and in TheMeter for all pools; the global
    // one also adds up bytes, here one object of 4096.
    size_t saved = pool->meter.saved.count, global_saved = TheMeter.saved.count;
    size_t global_saved_bytes = gbValue(&TheMeter.saved);
    char *b = static_cast<char *>(memAllocate(MEM_4K_BUFFER));
    EXPECT_EQ(b, a) << "the idle object is reused";
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(pool->meter.saved.count, saved + 1);
    EXPECT_EQ(TheMeter.saved.count, global_saved + 1);
    EXPECT_EQ(gbValue(&TheMeter.saved), global_saved_bytes + 4096);
    EXPECT_EQ(pool->meter.idle.level, 0u);
    memFree(b, MEM_4K_BUFFER);
    emptyIdle();
}

TEST(Mem, TheIdleLimitIsGlobal)
{
    initOnce();
    emptyIdle();
    // The limit covers the idle bytes of all pools together. Two 8K buffers make 16384 and stay;
    // the third would make 24576, above 20000, and goes back to the C library. The 2K buffer freed
    // afterwards brings the sum to 18432 and is kept, although the 8K pool has just been refused.
    configure(1, 20000);
    void *e[3], *t;
    for (void *&x : e)
        x = memAllocate(MEM_8K_BUFFER);
    t = memAllocate(MEM_2K_BUFFER);
    for (void *x : e)
        memFree(x, MEM_8K_BUFFER);
    EXPECT_EQ(poolNamed("8K Buffer")->meter.idle.level, 2u) << "16384 bytes fit, 24576 do not";
    EXPECT_EQ(TheMeter.idle.level, 16384u);
    memFree(t, MEM_2K_BUFFER);
    EXPECT_EQ(poolNamed("2K Buffer")->meter.idle.level, 1u) << "18432 bytes still fit";
    EXPECT_LE(poolNamed("8K Buffer")->meter.idle.level, poolNamed("8K Buffer")->meter.alloc.level);
    emptyIdle();
}

TEST(Mem, LoweringTheLimitShrinksInProportion)
{
    initOnce();
    emptyIdle();
    // 8 MB is more than the 6 MB freed below, so nothing is turned away before the limit is
    // lowered.
    configure(1, 8 << 20);
    struct {
        mem_type type;
        const char *label;
        int objects;
        unsigned int left;
    } pools[] = {
        {MEM_2K_BUFFER, "2K Buffer", 1024, 682}, // 2 MB each: 6 MB idle
        {MEM_4K_BUFFER, "4K Buffer", 512, 341},  // shrunk to 4 MB: each
        {MEM_8K_BUFFER, "8K Buffer", 256, 170},  // keeps 4/6 of its objects
    };
    for (const auto &p : pools) {
        // All objects of a pool are taken before the first is freed. Freeing each one at once
        // would hand the same object out again and leave just one idle.
        std::vector<void *> objs;
        for (int i = 0; i < p.objects; ++i)
            objs.push_back(memAllocate(p.type));
        for (void *o : objs)
            memFree(o, p.type);
    }
    EXPECT_EQ(TheMeter.idle.level, 6u << 20);
    // Each pool keeps 4/6 of its objects, rounded down: 1024 gives 682, 512 gives 341 and 256
    // gives 170. That leaves 1396736 + 1396736 + 1392640 = 4186112 bytes, just under the limit of
    // 4194304.
    configure(1, 4 << 20);
    EXPECT_EQ(memIdleLimit, 4u << 20);
    for (const auto &p : pools) {
        EXPECT_EQ(poolNamed(p.label)->meter.idle.level, p.left) << p.label;
        EXPECT_EQ(poolNamed(p.label)->pstack.count, static_cast<int>(p.left));
    }
    EXPECT_LE(TheMeter.idle.level, 4u << 20);

    // once the goal is met the remaining pools keep everything: 2048 + 8192
    // idle bytes lowered to 9000; the 2K pool's share rounds down to nothing
    emptyIdle();
    configure(1, 8 << 20);
    void *small = memAllocate(MEM_2K_BUFFER), *big = memAllocate(MEM_8K_BUFFER);
    memFree(small, MEM_2K_BUFFER);
    memFree(big, MEM_8K_BUFFER);
    // The share is 9000/10240, about 0.88, so a pool with one idle object would keep none. The 2K
    // pool is shrunk first, which leaves 8192 bytes; that is already within 9000, so the 8K pool
    // is not touched.
    configure(1, 9000);
    EXPECT_EQ(poolNamed("2K Buffer")->meter.idle.level, 0u);
    EXPECT_EQ(poolNamed("8K Buffer")->meter.idle.level, 1u) << "the goal was met before this pool";
    EXPECT_EQ(TheMeter.idle.level, 8192u);
    emptyIdle();
    // Objects dropped from an idle stack must leave the allocated count as well, so with nothing
    // idle the pool holds exactly what is in use.
    EXPECT_EQ(poolNamed("8K Buffer")->meter.alloc.level, static_cast<unsigned>(memInUse(MEM_8K_BUFFER)));
}

TEST(Mem, StringSizeClasses)
{
    initOnce();
    // The sizes sit on both sides of each class limit: 36 and 37, 128 and 129, 512 and 513. A
    // length of 0 still gets a block of the smallest class, and above 512 the gross size equals
    // the net size.
    struct {
        size_t net;
        size_t gross;
    } cases[] = {{0, 36}, {10, 36}, {36, 36}, {37, 128}, {128, 128}, {129, 512}, {512, 512}, {513, 513}, {70000, 70000}};
    unsigned int count = stringCountMeter.level, volume = stringVolumeMeter.level;
    for (const auto &c : cases) {
        size_t gross = 0;
        char *s = static_cast<char *>(memAllocString(c.net, &gross));
        EXPECT_EQ(gross, c.gross) << c.net;
        // The check runs to the gross size, not the requested one: the spare bytes at the end of
        // the class have to be zero too.
        for (size_t i = 0; i < gross; ++i)
            ASSERT_EQ(s[i], 0) << "zero-filled, byte " << i << " of " << gross;
        EXPECT_EQ(stringCountMeter.level, count + 1);
        EXPECT_EQ(stringVolumeMeter.level, volume + gross);
        memFreeString(gross, s);
        EXPECT_EQ(stringCountMeter.level, count);
        EXPECT_EQ(stringVolumeMeter.level, volume);
    }
    size_t gross;
    // 100 bytes come from the 128-byte class. Giving back the net size leads to that same class,
    // whose object size is not 100, so the assertion stops the program. The death test runs in a
    // child process, so here the block is still held and is freed with its gross size.
    void *s = memAllocString(100, &gross);
    EXPECT_DEATH(memFreeString(100, s), "\"size == StrPoolsAttrs\\[i\\].obj_size\"");
    memFreeString(gross, s);
}

TEST(Mem, MisuseFails)
{
    // The three bad types are the number below the first pool, the reserved gap in the middle and
    // the number just past the last one.
    initOnce();
    EXPECT_DEATH(memAllocate(MEM_NONE), "assertion failed: mem:");
    EXPECT_DEATH(memAllocate(static_cast<mem_type>(31)), "assertion failed: mem:");
    EXPECT_DEATH(memAllocate(MEM_MAX), "assertion failed: mem:");
    EXPECT_DEATH(memFreeString(0, nullptr), "\"size && buf\"");
}

// Runs a report function with its packer writing into a memory buffer. The text is copied out by
// length before memBufClean, because the buffer's memory is gone after that.
static std::string pageText(void (*report)(Packer *))
{
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerToMemInit(&p, &mb);
    report(&p);
    std::string text(mb.buf, mb.size);
    packerClean(&p);
    memBufClean(&mb);
    return text;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", and a final newline adds
// no empty line at the end.
static std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(Mem, PoolPageText)
{
    initOnce();
    emptyIdle();
    configure(1, 0);
    // The clock stands still for the whole test, so the pool's peak is no time ago and its "high
    // (hrs)" column reads 0.00.
    currentSeconds = 1000000;
    // plenty of other memory in use, so the test pool's shares round to 0
    std::vector<void *> ballast;
    // 100 buffers of 4096 bytes are 409600 bytes, against 300 in the test pool: less than 0.1
    // percent.
    for (int i = 0; i < 100; ++i)
        ballast.push_back(memAllocate(MEM_STORE_MEM_BUFFER));
    MemPool *pool = recycling(memPoolCreate("TestPool", 100));
    void *a = memPoolAlloc(pool), *b = memPoolAlloc(pool), *c = memPoolAlloc(pool);
    memPoolFree(pool, c);
    c = memPoolAlloc(pool); // served from the idle stack: 1 of 4 saved

    std::vector<std::string> l = lines(pageText(memReport));
    // Three heading lines, at least one pool, the Total line and three closing lines make 8.
    ASSERT_GE(l.size(), 8u);
    EXPECT_EQ(l[0], "Current memory usage:");
    EXPECT_EQ(l[1], "Pool\t Obj Size\tAllocated\t\t\t\t\t In Use\t\t\t\t Idle\t\t\t Allocations Saved\t\t Hit Rate\t");
    EXPECT_EQ(l[2], " \t (bytes)\t(#)\t (KB)\t high (KB)\t high (hrs)\t impact (%total)\t(#)\t (KB)\t high (KB)\t "
                    "portion (%alloc)\t(#)\t (KB)\t high (KB)\t(%number)\t (%volume)\t(%number)");
    bool found = false, acl = false;
    size_t total_line = 0;
    for (size_t i = 3; i < l.size(); ++i) {
        // Here rfind with position 0 tests only for a prefix. Labels are padded to 20 columns and
        // the object size to 5.
        if (l[i].rfind("TestPool            \t  100\t ", 0) == 0) {
            found = true;
            // Three objects of 100 bytes are 300 bytes and print as 1 KB, so sizes round up. The
            // idle columns show 0 objects now but a high of 1 KB, from the moment when c waited on
            // the stack. The last column is the hit rate: 1 of 4 allocations, 25 percent.
            EXPECT_EQ(l[i], "TestPool            \t  100\t 3\t 1\t 1\t 0.00\t 0\t 3\t 1\t 1\t 100\t 0\t 0\t 1\t 0\t 0\t 25");
        }
        // The space after the label keeps longer names that begin with "acl" from matching. The
        // check needs every test in this program to leave MEM_ACL unused.
        if (l[i].rfind("acl ", 0) == 0)
            acl = true;
        if (l[i].rfind("Total               \t -   \t ", 0) == 0)
            total_line = i;
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(acl) << "pools that never created an object are left out";
    ASSERT_GT(total_line, 3u);
    ASSERT_EQ(l.size(), total_line + 4);
    EXPECT_EQ(l[total_line + 1].rfind("Cumulative allocated volume: ", 0), 0u);
    EXPECT_NE(l[total_line + 1].find(" MB"), std::string::npos);
    EXPECT_EQ(l[total_line + 2].rfind("Current overhead: ", 0), 0u);
    EXPECT_EQ(l[total_line + 3], "Idle pool limit: 2048.00 MB");

    // the Total line sums the counts of the listed pools only
    int alloc = 0, inuse = 0, idle = 0;
    // The same choice as the page makes: a pool is counted once its high-water mark shows that it
    // has ever held an object, even if it is empty now.
    for (int i = 0; i < memPoolRegistry.count; ++i) {
        MemPool *p = static_cast<MemPool *>(memPoolRegistry.items[i]);
        if (p && p->meter.alloc.hwater_level) {
            alloc += p->meter.alloc.level;
            inuse += p->meter.inuse.level;
            idle += p->meter.idle.level;
        }
    }
    char head[64];
    // The tab after the number ends it, so a total of 12 cannot match a line that says 123.
    snprintf(head, sizeof(head), "Total               \t -   \t %d\t ", alloc);
    EXPECT_EQ(l[total_line].rfind(head, 0), 0u) << l[total_line];

    memPoolFree(pool, a);
    memPoolFree(pool, b);
    memPoolFree(pool, c);
    for (void *x : ballast)
        memFree(x, MEM_STORE_MEM_BUFFER);
    emptyIdle();
}

TEST(Mem, StringPageText)
{
    initOnce();
    // The page shows shares of all strings now held, so a single string left over from elsewhere
    // would change each percentage below.
    ASSERT_EQ(stringCountMeter.level, 0u);
    size_t g1, g2, g3;
    void *s1 = memAllocString(20, &g1), *s2 = memAllocString(100, &g2);
    // The volume shares use gross sizes: 36 and 128 of 164 bytes are 22 and 78 percent.
    EXPECT_EQ(pageText(memStringStats), "String Pool\t Impact\t\t\n \t (%strings)\t (%volume)\n"
                                        "Short Strings       \t 50\t 22\n"
                                        "Medium Strings      \t 50\t 78\n"
                                        "Long Strings        \t 0\t 0\n"
                                        "Other Strings       \t 0\t 0\n");
    void *s3 = memAllocString(600, &g3);
    // 600 bytes are above the largest class and count under "Other Strings". Of 764 bytes the
    // shares are 4.7, 16.8 and 78.5 percent, printed as 5, 17 and 79. Each figure is rounded by
    // itself, so the three counts of 33 need not add up to 100.
    EXPECT_EQ(pageText(memStringStats), "String Pool\t Impact\t\t\n \t (%strings)\t (%volume)\n"
                                        "Short Strings       \t 33\t 5\n"
                                        "Medium Strings      \t 33\t 17\n"
                                        "Long Strings        \t 0\t 0\n"
                                        "Other Strings       \t 33\t 79\n");
    memFreeString(g1, s1);
    memFreeString(g2, s2);
    memFreeString(g3, s3);
}

// A chunked pool: objects side by side in chunks, reused when a plain pool
// would free them, and the meters as for a plain pool; destroyed whole.
TEST(Mem, AChunkedPoolCarvesObjectsSideBySide)
{
    initOnce();
    emptyIdle();
    const size_t size = 84; // lies 88 bytes apart
    MemPool *pool = recycling(memPoolCreate("chunked test", size));
    memPoolSetChunked(pool);
    const unsigned int alloc0 = TheMeter.alloc.level;
    // Each chunk gives up the room of one pointer before its objects are laid out. An object of 84
    // bytes takes 88, the next multiple of 8, which keeps its neighbour aligned.
    const size_t per_chunk = (MEM_POOL_CHUNK_SIZE - sizeof(void *)) / 88;
    std::vector<char *> objs;
    // One object more than two full chunks hold, so the pool has to start a third.
    for (size_t i = 0; i < 2 * per_chunk + 1; i++) {
        objs.push_back(static_cast<char *>(memPoolAlloc(pool)));
        for (size_t b = 0; b < size; b++)
            ASSERT_EQ(objs.back()[b], 0) << "object " << i << " byte " << b;
        // Filling each object before the next is made also shows any overlap: the next one would
        // not read as zero.
        memset(objs.back(), 0x5A, size);
    }
    EXPECT_EQ(objs[1] - objs[0], 88);
    EXPECT_EQ(objs[per_chunk - 1] - objs[0], (ptrdiff_t)(88 * (per_chunk - 1))) << "one chunk";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(objs[per_chunk]) % sizeof(void *), 0u) << "the next chunk";
    EXPECT_EQ(pool->meter.alloc.level, objs.size());
    EXPECT_EQ(pool->meter.inuse.level, objs.size());
    // The meters count the object size of 84, not the 88 bytes that an object takes up in its
    // chunk.
    EXPECT_EQ(TheMeter.alloc.level - alloc0, objs.size() * size);
    // pools off: a freed object leaves the meters and is the next one made
    memPoolFree(pool, objs[5]);
    EXPECT_EQ(pool->meter.alloc.level, objs.size() - 1);
    EXPECT_EQ(pool->meter.idle.level, 0u);
    // The freed place in the chunk is used before a new one is carved, so the same address comes
    // back, cleared.
    char *again = static_cast<char *>(memPoolAlloc(pool));
    EXPECT_EQ(again, objs[5]);
    for (size_t b = 0; b < size; b++)
        ASSERT_EQ(again[b], 0) << "byte " << b;
    // pools on: it waits idle, as in a plain pool, and a shrink moves it on
    configure(1, 0);
    memPoolFree(pool, objs[6]);
    EXPECT_EQ(pool->meter.idle.level, 1u);
    EXPECT_EQ(memPoolAlloc(pool), objs[6]);
    memPoolFree(pool, objs[6]);
    // Shrinking takes the object off the idle stack and returns it to its chunk. It no longer
    // counts as idle, yet it is still the next one handed out.
    memPoolShrink(pool, 0);
    EXPECT_EQ(pool->meter.idle.level, 0u);
    EXPECT_EQ(memPoolAlloc(pool), objs[6]);
    // objs[5] and objs[6] were both taken again above, so every pointer in the list is in use here
    // and is freed exactly once.
    for (char *o : objs)
        memPoolFree(pool, o);
    EXPECT_EQ(pool->meter.inuse.level, 0u);
#ifdef __SANITIZE_ADDRESS__
    // the sanitizer still sees a use of a record given back
    configure(0, 0);
    char *gone = static_cast<char *>(memPoolAlloc(pool));
    memPoolFree(pool, gone);
    // A chunk stays allocated while its pool lives, so a freed record in it is poisoned in place
    // and the report is "use-after-poison", not "heap-use-after-free".
    EXPECT_DEATH(gone[40] = 1, "use-after-poison");
    configure(1, 0);
#endif
    // The pools are on, so the freed objects wait on the idle stack and are the only memory this
    // pool still adds to the global meter.
    EXPECT_EQ(TheMeter.alloc.level - alloc0, pool->meter.idle.level * size);
    // the pool goes with its chunks (the leak check at exit sees any left)
    for (int i = 0; i < memPoolRegistry.count; ++i) {
        // The slot is cleared before the pool is destroyed, because lookups and reports walk the
        // registry and would otherwise reach a pool that is gone. The later entries keep their
        // indexes.
        if (memPoolRegistry.items[i] == pool)
            memPoolRegistry.items[i] = nullptr;
    }
    memPoolDestroy(pool);
    EXPECT_EQ(TheMeter.alloc.level, alloc0);
    emptyIdle();
}

#ifdef __SANITIZE_ADDRESS__
// Takes the pool out of the registry before destroying it, so that no later walk finds a dangling
// pointer.
static void poolForget(MemPool *pool)
{
    for (int i = 0; i < memPoolRegistry.count; ++i) {
        if (memPoolRegistry.items[i] == pool)
            memPoolRegistry.items[i] = nullptr;
    }
    memPoolDestroy(pool);
}

// In the sanitizer build every pool, chunked or not, gives each object a
// block of its own and frees it there: with the pools keeping what is freed
// ("memory_pools on"), a use of a freed object, its first bytes too, is
// still reported after the pool has handed out others, and nothing counts
// as idle or saved. A string is the same.
TEST(Mem, TheSanitizerBuildSeesAUseOfAFreedObject)
{
    initOnce();
    emptyIdle();
    configure(1, 0);
    const size_t size = 84;
    for (const int chunked : {0, 1}) {
        SCOPED_TRACE(chunked ? "chunked" : "plain");
        MemPool *pool = memPoolCreate("separate test", size);
        // No call to recycling here: the test wants the state in which this build creates a pool.
        EXPECT_TRUE(pool->separate);
        if (chunked)
            memPoolSetChunked(pool);
        const unsigned int alloc0 = TheMeter.alloc.level;
        // The pointer is to volatile, so the compiler has to perform the read gone[0] in the death
        // test although its result is thrown away.
        volatile char *gone = static_cast<char *>(memPoolAlloc(pool));
        memset(const_cast<char *>(gone), 0x5A, size);
        memPoolFree(pool, const_cast<char *>(gone));
        EXPECT_EQ(pool->meter.inuse.level, 0u);
        EXPECT_EQ(pool->meter.alloc.level, 0u);
        EXPECT_EQ(pool->meter.idle.level, 0u);
        EXPECT_EQ(TheMeter.alloc.level, alloc0);
        std::vector<char *> next;
        // A recycling pool would hand the freed block out again as the first of these three, and
        // the stale pointer would then reach a live object without a report.
        for (int i = 0; i < 3; i++) {
            next.push_back(static_cast<char *>(memPoolAlloc(pool)));
            for (size_t b = 0; b < size; b++)
                ASSERT_EQ(next.back()[b], 0) << "byte " << b;
        }
        EXPECT_EQ(pool->meter.saved.count, 0u);
        EXPECT_EQ(pool->meter.inuse.level, 3u);
        EXPECT_EQ(pool->meter.alloc.level, 3u);
        EXPECT_EQ(TheMeter.alloc.level, alloc0 + 3 * size);
        EXPECT_DEATH((void)gone[0], "heap-use-after-free");
        EXPECT_DEATH(gone[40] = 1, "heap-use-after-free");
        for (char *o : next)
            memPoolFree(pool, o);
        poolForget(pool);
        EXPECT_EQ(TheMeter.alloc.level, alloc0);
    }
    size_t gross;
    // Both requests for 20 bytes get a gross size of 36, so the one variable serves for freeing
    // either string.
    volatile char *s = static_cast<char *>(memAllocString(20, &gross));
    memFreeString(gross, const_cast<char *>(s));
    void *again = memAllocString(20, &gross);
    EXPECT_DEATH((void)s[0], "heap-use-after-free");
    memFreeString(gross, again);
    emptyIdle();
}
#endif
