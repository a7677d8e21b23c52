/*
 * Memory and disk replacement: the water marks and page budget, memory
 * replacement before every append and before an object read back from disk
 * is kept, the self-rescheduling disk replacement event, and the idle age
 * that decides when an unlocked entry counts as expired.
 */
#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "config/cache_cf.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "store/store_rebuild.h"
#include "store/store_swapout.h"

int store_swap_high = 0;
int store_swap_low = 0;
int store_mem_pages_max = 0;

/* Bounds of the replacement age. */
#define STORE_MIN_REFERENCE_AGE 60
#define STORE_MAX_REFERENCE_AGE 31536000
/* Seconds between two "Disk space over limit" warnings. */
#define STORE_OVER_LIMIT_WARN_INTERVAL 10
/* Bounds of the wait after a disk-replacement run that removed less than it
 * may, in seconds. */
static const double STORE_MAINTAIN_WAIT_MIN = 0.1;
static const double STORE_MAINTAIN_WAIT_MAX = 1.0;

/* Entries of inmem_lru that memory replacement examines at most for each
 * page it makes room for: a page's bytes are at least this many cut last
 * pages of small objects (a reply header alone takes a block of 128
 * bytes). So the work of a run is in proportion to the append it serves,
 * and an overrun that no append explains (the pages kept while the index
 * was rebuilt, a smaller "cache_mem" after a reconfiguration) is worked
 * off over the next appends instead of in one turn of the loop: some ten
 * thousand objects freed at once took 5 ms. */
#define STORE_MEM_SCAN_PER_PAGE 32

static time_t last_over_limit_warning = 0;

void storeConfigure(void)
{
    int64_t total = Config.cache_swap;
    store_swap_high = (int)(total * Config.cache_swap_high / 100);
    store_swap_low = (int)(total * Config.cache_swap_low / 100);
    store_mem_pages_max = (int)(Config.cache_mem / SM_PAGE_SIZE);
}

int storeEntryLocked(const StoreEntry *e)
{
    if (e->lock_count)
        return 1;
    if (e->swap_status == SWAPOUT_OPENING || e->swap_status == SWAPOUT_WRITING)
        return 1;
    if (e->store_status == STORE_PENDING)
        return 1;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL) && !EBIT_TEST(e->flags, KEY_PRIVATE))
        return 1;
    return 0;
}

/*
 * How full the disk is between the water marks: 0 at or below the low mark,
 * 1 at or above the high one. With equal marks the disk counts as full once
 * it reaches them.
 */
static double storeSwapFillFraction(void)
{
    if (store_swap_high <= store_swap_low)
        return store_swap_size >= store_swap_high ? 1.0 : 0.0;
    double f = (double)(store_swap_size - store_swap_low) / (double)(store_swap_high - store_swap_low);
    if (f < 0.0)
        f = 0.0;
    if (f > 1.0)
        f = 1.0;
    return f;
}

int storeExpiredReferenceAge(void)
{
    double x = 1.0 - storeSwapFillFraction();
    double z = pow((double)(Config.reference_age / 60), x);
    int64_t age = (int64_t)(60.0 * z);
    if (age < STORE_MIN_REFERENCE_AGE)
        age = STORE_MIN_REFERENCE_AGE;
    if (age > STORE_MAX_REFERENCE_AGE)
        age = STORE_MAX_REFERENCE_AGE;
    return (int)age;
}

int storeCheckExpired(const StoreEntry *e)
{
    if (storeEntryLocked(e))
        return 0;
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return 1;
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED) && currentSeconds >= e->expires)
        return 1;
    if (currentSeconds - e->lastref > storeExpiredReferenceAge())
        return 1;
    return 0;
}

/* Drops the memory copy of an unused entry; one without a complete swap file
 * goes altogether. */
static void storePurgeMem(StoreEntry *e)
{
    if (e->mem_obj == nullptr)
        return;
    debug(20, 3)("storePurgeMem: Freeing memory-copy of %s\n", storeEntryKeyText(e));
    storeSetMemStatus(e, NOT_IN_MEMORY);
    destroy_MemObject(e);
    if (e->swap_status != SWAPOUT_DONE)
        storeRelease(e);
}

/* 1 when pages_needed more pages keep the bytes held below the budget.
 * Bytes, not pool pages, are compared: a complete object's last page is
 * cut to what it holds (memTrimTail). */
static int storeMemFits(int64_t pages_needed)
{
    return store_mem_bytes + pages_needed * SM_PAGE_SIZE < (int64_t)store_mem_pages_max * SM_PAGE_SIZE;
}

/* Purges idle hot objects from the cold end of inmem_lru until pages_needed
 * more pages fit the budget, examining STORE_MEM_SCAN_PER_PAGE entries a
 * page at most; a locked one met on the way goes to the warm end. Returns
 * the number purged. */
static int storeMemRelease(int64_t pages_needed)
{
    int released = 0;
    const int64_t most = pages_needed * STORE_MEM_SCAN_PER_PAGE;
    int64_t scanned = 0;
    dlink_node *head = inmem_lru.head;
    dlink_node *prev;
    for (dlink_node *m = inmem_lru.tail; m && m != head && scanned < most; m = prev) {
        prev = m->prev;
        scanned++;
        StoreEntry *e = (StoreEntry *)m->data;
        if (storeEntryLocked(e)) {
            dlinkRemove(m, &inmem_lru);
            dlinkAddHead(e, m, &inmem_lru);
            continue;
        }
        released++;
        storePurgeMem(e);
        if (storeMemFits(pages_needed))
            break;
    }
    return released;
}

/* Runs before every append, so that the bytes held stay within the budget
 * as objects arrive, each run freeing about what its append takes. A check
 * once a second would let a second of misses (14 MB at 9,000 a second) pile
 * up over an 8 MB budget and free them all in one turn of the loop. */
void storeGetMemSpace(int64_t size)
{
    int64_t pages_needed = size / SM_PAGE_SIZE + 1;
    if (storeMemFits(pages_needed))
        return;
    if (store_rebuilding)
        return;
    debug(20, 3)("storeGetMemSpace: Starting, need %d pages\n", (int)pages_needed);
    int released = storeMemRelease(pages_needed);
    debug(20, 3)("storeGetMemSpace stats:\n");
    debug(20, 3)("  %6d HOT objects\n", store_hot_objects);
    debug(20, 3)("  %6d were released\n", released);
}

int storeMemMakeRoom(int64_t size)
{
    int64_t pages_needed = (size + SM_PAGE_SIZE - 1) / SM_PAGE_SIZE;
    if (storeMemFits(pages_needed))
        return 1;
    if (store_rebuilding)
        return 0;
    storeMemRelease(pages_needed);
    return storeMemFits(pages_needed);
}

/*
 * Seconds until the next disk-replacement run. A run that removed all it
 * may comes back on the fill's schedule (at once over the high water mark),
 * so that removal keeps pace with arrival. One that removed less left only
 * entries in use or not yet expired, and another run before more may go
 * would scan the same entries again, at every turn of the main loop near
 * the high water mark. Over it the replacement age is at its least and only
 * time lets more entries go: the run waits for the first of those it saw
 * (soonest_at, 0 when none), within bounds. Below it new objects lower the
 * age too: the fill's schedule stands, but never shorter than the least
 * wait.
 */
static double storeMaintainDelay(double f, int expired, int max_remove, time_t soonest_at)
{
    double delay = 1.0 - f;
    if (expired >= max_remove)
        return delay;
    if (f < 1.0)
        return std::max(delay, STORE_MAINTAIN_WAIT_MIN);
    double wait = soonest_at > 0 ? (double)soonest_at - currentTimeDouble : STORE_MAINTAIN_WAIT_MAX;
    return std::clamp(wait, STORE_MAINTAIN_WAIT_MIN, STORE_MAINTAIN_WAIT_MAX);
}

void storeMaintainSwapSpace(void *)
{
    /* the room of a full disk, before the water marks are read */
    storeDirCheckRoom();
    if (store_rebuilding) {
        eventAdd("MaintainSwapSpace", storeMaintainSwapSpace, nullptr, 1.0, 1);
        return;
    }
    double f = storeSwapFillFraction();
    int max_scan = (int)(f * 400.0 + 100.0);
    int max_remove = (int)(f * 70.0 + 10.0);
    debug(20, 3)("storeMaintainSwapSpace: f=%f, max_scan=%d, max_remove=%d\n", f, max_scan, max_remove);
    int scanned = 0, locked = 0, expired = 0;
    /* what decides when the unused entries left may go: the oldest lastref,
     * and the first expiry of a negatively cached one */
    int left = 0;
    time_t oldest_lastref = 0, first_negative_expiry = 0;
    dlink_node *prev;
    for (dlink_node *m = store_lru.tail; m; m = prev) {
        prev = m->prev;
        StoreEntry *e = (StoreEntry *)m->data;
        scanned++;
        if (storeEntryLocked(e)) {
            locked++;
            /* keep in-use entries out of the next scans */
            if (memInUse(MEM_STOREENTRY) > max_scan) {
                dlinkRemove(&e->lru, &store_lru);
                dlinkAddHead(e, &e->lru, &store_lru);
            }
        } else if (storeCheckExpired(e)) {
            expired++;
            storeRelease(e);
        } else {
            if (left++ == 0 || e->lastref < oldest_lastref)
                oldest_lastref = e->lastref;
            /* not expired: its expiry is still to come */
            if (EBIT_TEST(e->flags, ENTRY_NEGCACHED) &&
                (first_negative_expiry == 0 || e->expires < first_negative_expiry))
                first_negative_expiry = e->expires;
        }
        if (expired >= max_remove)
            break;
        if (scanned >= max_scan)
            break;
    }
    time_t soonest_at = 0;
    if (left)
        soonest_at = oldest_lastref + storeExpiredReferenceAge() + 1;
    if (first_negative_expiry > 0 && (soonest_at == 0 || first_negative_expiry < soonest_at))
        soonest_at = first_negative_expiry;
    double delay = storeMaintainDelay(f, expired, max_remove, soonest_at);
    eventAdd("MaintainSwapSpace", storeMaintainSwapSpace, nullptr, delay, 1);
    debug(20, 3)("storeMaintainSwapSpace stats:\n");
    debug(20, 3)("  %6d objects\n", memInUse(MEM_STOREENTRY));
    debug(20, 3)("  %6d were scanned\n", scanned);
    debug(20, 3)("  %6d were locked\n", locked);
    debug(20, 3)("  %6d were expired\n", expired);
    if (store_swap_size < Config.cache_swap)
        return;
    if (currentSeconds - last_over_limit_warning < STORE_OVER_LIMIT_WARN_INTERVAL)
        return;
    debug(20, 0)("WARNING: Disk space over limit: %d KB > %d KB\n", store_swap_size, (int)Config.cache_swap);
    last_over_limit_warning = currentSeconds;
}
