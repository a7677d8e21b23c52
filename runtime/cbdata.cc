/*
 * The callback-data registry: a hash table of the registered pointers with
 * their validity and lock counts, growing with their number, and the page
 * "cbdata".
 */
#include "runtime/cbdata.h"

#include <cstdint>

#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

/*
 * The registry is one open-addressed table of entries held in place, found
 * by linear probing from the slot of the pointer's hash and kept at most
 * half full. A request's records are locked, checked and unlocked some
 * thirty times; with thousands of connections the table is far larger than
 * the processor's cache, and a lookup here reads one line where a chained
 * table read its bucket and then the entry (and called its hash and compare
 * functions through pointers).
 */
#define CBDATA_SLOTS_INITIAL 512

struct CbdataEntry {
    const void *key; /* the registered pointer; none for an empty slot */
    int valid;
    int locks;
    CbdataFreeFunc *free_func;
    int id;
};

static CbdataEntry *slots = nullptr;
static unsigned int slotCount = 0; /* a power of two */
int cbdataCount = 0;

static uint32_t cbdataMix(const void *p)
{
    /* Fibonacci hashing: the multiplication carries every bit of the
     * pointer into the high half, so records a few bytes apart (small ones
     * from one pool chunk) land in different slots. */
    return static_cast<uint32_t>((static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >> 32);
}

unsigned int cbdataHash(const void *p, unsigned int size)
{
    return cbdataMix(p) % size;
}

/* cbdataHash(p, slotCount), the count being a power of two. */
static unsigned int cbdataHome(const void *p)
{
    return cbdataMix(p) & (slotCount - 1);
}

static CbdataEntry *cbdataSlotsNew(unsigned int count)
{
    return static_cast<CbdataEntry *>(xcalloc(count, sizeof(CbdataEntry)));
}

/* The slot holding p, or the empty slot where a probe for it ends. */
static CbdataEntry *cbdataProbe(const void *p)
{
    const unsigned int mask = slotCount - 1;
    for (unsigned int i = cbdataHome(p);; i = (i + 1) & mask) {
        CbdataEntry *c = &slots[i];
        if (c->key == p || c->key == nullptr)
            return c;
    }
}

/* Twice the slots, every entry moved to its place there. */
static void cbdataGrow(void)
{
    CbdataEntry *old = slots;
    const unsigned int old_count = slotCount;
    slotCount *= 2;
    slots = cbdataSlotsNew(slotCount);
    for (unsigned int i = 0; i < old_count; i++)
        if (old[i].key)
            *cbdataProbe(old[i].key) = old[i];
    xfree(old);
}

/* Empties slot c; the entries after it in its run move up where a probe
 * from their own slot would otherwise stop at the hole. */
static void cbdataRemoveSlot(CbdataEntry *c)
{
    const unsigned int mask = slotCount - 1;
    unsigned int hole = (unsigned int)(c - slots);
    for (unsigned int i = (hole + 1) & mask; slots[i].key; i = (i + 1) & mask) {
        const unsigned int home = cbdataHome(slots[i].key);
        /* moves unless its home lies cyclically in (hole, i] */
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots[hole] = slots[i];
            hole = i;
        }
    }
    slots[hole] = CbdataEntry{};
}

void cbdataInit(void)
{
    debug(45, 3)("cbdataInit\n");
    slotCount = CBDATA_SLOTS_INITIAL;
    slots = cbdataSlotsNew(slotCount);
}

void cbdataAdd(void *p, CbdataFreeFunc *free_func, int id)
{
    xassert(p);
    debug(45, 3)("cbdataAdd: %p\n", p);
    xassert(slots != NULL);
    if (2 * (unsigned int)(cbdataCount + 1) > slotCount)
        cbdataGrow();
    CbdataEntry *c = cbdataProbe(p);
    xassert(c->key == NULL);
    *c = CbdataEntry{p, 1, 0, free_func, id};
    cbdataCount++;
}

static CbdataEntry *cbdataLookup(const void *p)
{
    CbdataEntry *c = cbdataProbe(p);
    return c->key ? c : nullptr;
}

/* The entry goes before the free routine runs, so that the routine may use
 * the registry itself and the address may be registered again. */
static void cbdataReallyFree(CbdataEntry *c)
{
    void *p = const_cast<void *>(c->key);
    CbdataFreeFunc *free_func = c->free_func;
    int id = c->id;
    cbdataRemoveSlot(c);
    cbdataCount--;
    debug(45, 3)("cbdataReallyFree: Freeing %p\n", p);
    if (free_func)
        free_func(p, id);
}

void cbdataFree(void *p)
{
    xassert(p);
    CbdataEntry *c = cbdataLookup(p);
    debug(45, 3)("cbdataFree: %p\n", p);
    xassert(c != NULL);
    c->valid = 0;
    if (c->locks) {
        debug(45, 3)("cbdataFree: %p has %d locks, not freeing\n", p, c->locks);
        return;
    }
    cbdataReallyFree(c);
}

void cbdataLock(const void *p)
{
    if (p == nullptr)
        return;
    CbdataEntry *c = cbdataLookup(p);
    debug(45, 3)("cbdataLock: %p\n", p);
    xassert(c != NULL);
    c->locks++;
}

void cbdataUnlock(const void *p)
{
    if (p == nullptr)
        return;
    CbdataEntry *c = cbdataLookup(p);
    debug(45, 3)("cbdataUnlock: %p\n", p);
    xassert(c != NULL);
    xassert(c->locks > 0);
    c->locks--;
    if (c->valid || c->locks)
        return;
    cbdataReallyFree(c);
}

int cbdataValid(const void *p)
{
    if (p == nullptr)
        return 0;
    CbdataEntry *c = cbdataLookup(p);
    debug(45, 3)("cbdataValid: %p\n", p);
    xassert(c != NULL);
    xassert(c->locks > 0);
    return c->valid;
}

void cbdataXfree(void *p, int)
{
    xfree(p);
}

void cbdataReport(Packer *p)
{
    packerPrintf(p, "%d cbdata entries\n", cbdataCount);
    for (unsigned int i = 0; i < slotCount; ++i) {
        const CbdataEntry *c = &slots[i];
        if (c->key)
            packerPrintf(p, "%20p %10s %d locks\n", c->key, c->valid ? "VALID" : "NOT VALID", c->locks);
    }
}
