/*
 * The callback-data registry: a hash table of the registered pointers with
 * their validity and lock counts, growing with their number, and the page
 * "cbdata".
 */
#include "runtime/cbdata.h"

#include <cstdint>

#include "lib/hash.h"
#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

/* Buckets at start; the table grows to one per registered pointer, so that
 * thousands of connections do not make every lookup walk a long chain. */
#define CBDATA_HASH_SIZE 256

struct CbdataEntry {
    hash_link link; /* key: the registered pointer */
    int valid;
    int locks;
    CbdataFreeFunc *free_func;
    int id;
};

static hash_table *htable = nullptr;
int cbdataCount = 0;

/* The entries looked up last, one per slot of the pointer's hash: a
 * request's records are locked, checked and unlocked many times in a row
 * (some thirty lookups for a miss), and the registry's own table is too
 * large to stay in the processor's cache with thousands of connections.
 * A slot is emptied when its entry goes. */
#define CBDATA_RECENT_SLOTS 256
struct CbdataRecent {
    const void *p;
    struct CbdataEntry *c;
};
static CbdataRecent cbdataRecent[CBDATA_RECENT_SLOTS];
static_assert(CBDATA_RECENT_SLOTS == 256, "the slot is the top byte of the pointer's hash");

/* Entries given back, kept for the next registrations (chained through
 * link.next): every request registers and frees a few, which would
 * otherwise be as many heap calls. At most CBDATA_FREE_MAX are kept. */
#define CBDATA_FREE_MAX 1024
static hash_link *cbdataFreeEntries = nullptr;
static int cbdataFreeCount = 0;

static CbdataEntry *cbdataEntryNew(void)
{
    if (hash_link *l = cbdataFreeEntries) {
        cbdataFreeEntries = l->next;
        cbdataFreeCount--;
        CbdataEntry *c = reinterpret_cast<CbdataEntry *>(l);
        *c = CbdataEntry{};
        return c;
    }
    return static_cast<CbdataEntry *>(xcalloc(1, sizeof(CbdataEntry)));
}

static void cbdataEntryDelete(CbdataEntry *c)
{
    if (cbdataFreeCount >= CBDATA_FREE_MAX) {
        xfree(c);
        return;
    }
    c->link.next = cbdataFreeEntries;
    cbdataFreeEntries = &c->link;
    cbdataFreeCount++;
}

/* Pointers equal only when their values are equal. */
static int cbdata_cmp(const void *p1, const void *p2)
{
    return p1 != p2;
}

unsigned int cbdataHash(const void *p, unsigned int size)
{
    /* Fibonacci hashing: the multiplication carries every bit of the
     * pointer into the high half, so records a few bytes apart (small ones
     * from one pool chunk) land in different buckets. */
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned int>(x >> 32) % size;
}

static CbdataRecent *cbdataRecentSlot(const void *p)
{
    const uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return &cbdataRecent[x >> 56];
}

void cbdataInit(void)
{
    debug(45, 3)("cbdataInit\n");
    htable = hash_create_growing(cbdata_cmp, CBDATA_HASH_SIZE, cbdataHash);
}

void cbdataAdd(void *p, CbdataFreeFunc *free_func, int id)
{
    xassert(p);
    debug(45, 3)("cbdataAdd: %p\n", p);
    xassert(htable != NULL);
    xassert(hash_lookup(htable, p) == NULL);
    CbdataEntry *c = cbdataEntryNew();
    c->link.key = p;
    c->valid = 1;
    c->locks = 0;
    c->free_func = free_func;
    c->id = id;
    hash_join(htable, &c->link);
    cbdataCount++;
    *cbdataRecentSlot(p) = CbdataRecent{p, c};
}

static CbdataEntry *cbdataLookup(const void *p)
{
    CbdataRecent *r = cbdataRecentSlot(p);
    if (r->p == p)
        return r->c;
    CbdataEntry *c = reinterpret_cast<CbdataEntry *>(hash_lookup(htable, p));
    if (c)
        *r = CbdataRecent{p, c};
    return c;
}

/* The entry goes before the free routine runs, so that the routine may use
 * the registry itself and the address may be registered again. */
static void cbdataReallyFree(CbdataEntry *c)
{
    void *p = c->link.key;
    CbdataFreeFunc *free_func = c->free_func;
    int id = c->id;
    CbdataRecent *r = cbdataRecentSlot(p);
    if (r->p == p)
        *r = CbdataRecent{nullptr, nullptr};
    hash_remove_link(htable, &c->link);
    cbdataCount--;
    cbdataEntryDelete(c);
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
    if (!htable)
        return;
    for (unsigned int i = 0; i < htable->size; ++i) {
        for (hash_link *l = hash_bucket_head(htable, i); l; l = l->next) {
            const CbdataEntry *c = reinterpret_cast<const CbdataEntry *>(l);
            packerPrintf(p, "%20p %10s %d locks\n", c->link.key, c->valid ? "VALID" : "NOT VALID",
                         c->locks);
        }
    }
}
