/*
 * The local store digest: its capacity, the admission of store entries,
 * the rebuild and rewrite chains of events and the "store_digest" page.
 * Debug section 71.
 */
#include "peering/store_digest.h"

#include <cstdlib>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/internal_url.h"
#include "http/url.h"
#include "lib/hash.h"
#include "lib/util.h"
#include "peering/CacheDigest.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "store/refresh.h"
#include "store/store.h"
#include "store/store_dir.h"
#include "store/store_packer.h"

// Summarises the store's keys in a bit mask and publishes that mask as a store entry, using two
// chains of events that requeue themselves. A rebuild empties the mask and passes the entries of
// each hash bucket through the admission test; a rewrite appends a reply header, a control block
// and then the mask in slices. Both share sd_state, whose locks keep the mask from changing while
// it is being written. Each job's finish drops its own lock, queues its next start and then
// resumes the other job if that one is waiting. storeDigestInit must come first, because the jobs
// assert that the digest exists.
CacheDigest *store_digest = nullptr;
StoreDigestState sd_state;
StoreDigestStats sd_stats;

static EventHandler storeDigestRebuildStep;
static EventHandler storeDigestSwapOutStep;
static void storeDigestRebuildResume(void);
static void storeDigestRewriteResume(void);

// Takes the number of store entries in memory, or the estimate from the configured cache size when
// there are none, and raises it to the estimate from the space in use. With an average size of 13
// and 260000 in use, lo_cap is 20001, so 15000 entries still give 20001. hi_cap is only the
// fallback and a logged figure; the result may exceed it.
int storeDigestCalcCap(void)
{
    /* A zero average (a configuration mistake) must not divide by zero. */
    const unsigned int avg = Config.store_avg_object_size > 0 ? (unsigned int)Config.store_avg_object_size : 1;
    const int hi_cap = (int)((unsigned int)Config.cache_swap / avg);
    // The added 1 keeps the capacity positive even when the store is empty and both other figures
    // are 0.
    const int lo_cap = 1 + (int)((unsigned int)store_swap_size / avg);
    const int e_count = memInUse(MEM_STOREENTRY);
    int cap = e_count ? e_count : hi_cap;
    debug(71, 2)("storeDigestCalcCap: have: %d, want %d entries; limits: [%d, %d]\n", e_count, cap, lo_cap,
                 hi_cap);
    if (cap < lo_cap)
        cap = lo_cap;
    return cap;
}

/* Resizes the digest when the wanted capacity differs from its own by more
 * than a tenth; returns 1 when it did (the digest is then empty). */
static int storeDigestResize(void)
{
    const int cap = storeDigestCalcCap();
    xassert(store_digest);
    const int diff = abs(cap - store_digest->capacity);
    debug(71, 2)("storeDigestResize: %d -> %d; change: %d (%d%%)\n", store_digest->capacity, cap, diff,
                 xpercentRounded(diff, store_digest->capacity));
    // Integer division sets the threshold: at a capacity of 1005 it is 100, so a difference of 100
    // keeps the current size and 101 resizes.
    if (diff > store_digest->capacity / 10) {
        debug(71, 2)("storeDigestResize: big change, resizing.\n");
        cacheDigestChangeCap(store_digest, cap);
        return 1;
    }
    debug(71, 2)("storeDigestResize: small change, will not resize.\n");
    return 0;
}

// Schedules nothing: both chains stay idle until storeDigestNoteStoreReady. The capacity chosen
// here is reconsidered at each rebuild.
void storeDigestInit(void)
{
    store_digest = cacheDigestCreate(storeDigestCalcCap(), CACHE_DIGEST_BITS_PER_ENTRY);
    debug(71, 1)("Local cache digest enabled; rebuild/rewrite every %d/%d sec\n", STORE_DIGEST_REBUILD_PERIOD,
                 STORE_DIGEST_REWRITE_PERIOD);
    memset(&sd_state, 0, sizeof(sd_state));
    memset(&sd_stats, 0, sizeof(sd_stats));
    quelmarRegister("store_digest", "Store Digest", storeDigestReport, 0, 1);
}

void storeDigestNoteStoreReady(void)
{
    xassert(store_digest);
    // The order matters: the rebuild takes its lock and only queues its first step, so the rewrite
    // started next finds the lock set, creates its entry and waits. The first digest published
    // therefore comes from a completed scan.
    storeDigestRebuildStart(nullptr);
    storeDigestRewriteStart(nullptr);
}

/* ---- admission ---- */

int storeDigestAddable(const StoreEntry *e)
{
    debug(71, 6)("storeDigestAddable: checking entry, key: %s\n", storeEntryKeyText(e));
    if (!EBIT_TEST(e->flags, ENTRY_CACHABLE)) {
        debug(71, 6)("storeDigestAddable: NO: not cachable\n");
        return 0;
    }
    if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(71, 6)("storeDigestAddable: NO: private key\n");
        return 0;
    }
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED)) {
        debug(71, 6)("storeDigestAddable: NO: negative cached\n");
        return 0;
    }
    if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        debug(71, 6)("storeDigestAddable: NO: release requested\n");
        return 0;
    }
    // The bad-length flag counts only once the entry is complete; a pending entry passes this
    // test.
    if (e->store_status == STORE_OK && EBIT_TEST(e->flags, ENTRY_BAD_LENGTH)) {
        debug(71, 6)("storeDigestAddable: NO: wrong content-length\n");
        return 0;
    }
    // Both sizes are compared as unsigned 32-bit values, so a size of -1 becomes 4294967295 and
    // exceeds any smaller limit. A size equal to the maximum is accepted.
    if ((uint32_t)e->swap_file_sz > (uint32_t)Config.maximum_object_size) {
        debug(71, 6)("storeDigestAddable: NO: too big\n");
        return 0;
    }
    if (refreshCheckDigest(e, STORE_DIGEST_FRESH_AHEAD)) {
        debug(71, 6)("storeDigestAdd: entry expires within %d secs, ignoring\n", STORE_DIGEST_FRESH_AHEAD);
        return 0;
    }
    return 1;
}

static void storeDigestAdd(const StoreEntry *e)
{
    xassert(store_digest);
    if (storeDigestAddable(e)) {
        sd_stats.added++;
        // Must be tested before the add, since afterwards the key's own bits would make every
        // entry look like a collision.
        if (cacheDigestTest(store_digest, e->key))
            sd_stats.add_collisions++;
        cacheDigestAdd(store_digest, e->key);
        debug(71, 6)("storeDigestAdd: added entry, key: %s\n", storeEntryKeyText(e));
    } else {
        sd_stats.rejected++;
        // Tested against the mask as filled so far, so the count depends on where in the scan the
        // rejected entry comes.
        if (cacheDigestTest(store_digest, e->key))
            sd_stats.reject_collisions++;
    }
}

/* ---- rebuild ---- */

void storeDigestRebuildStart(void *)
{
    xassert(store_digest);
    // Returning without queueing an event does not break the chain, because the finish of the
    // running or waiting rebuild queues the next start.
    if (sd_state.rebuild_lock) {
        debug(71, 1)("storeDigestRebuildStart: overlap detected, consider increasing rebuild period\n");
        return;
    }
    // Taken before the rewrite is checked: if this rebuild has to wait, the lock is what tells
    // storeDigestRewriteFinish to resume it.
    sd_state.rebuild_lock = 1;
    debug(71, 2)("storeDigestRebuildStart: rebuild #%d\n", sd_state.rebuild_count + 1);
    if (sd_state.rewrite_lock) {
        debug(71, 2)("storeDigestRebuildStart: waiting for Rewrite to finish.\n");
        return;
    }
    storeDigestRebuildResume();
}

// Begins the scan proper, either straight from the start or from the end of the rewrite it waited
// for. From here the mask is incomplete until storeDigestRebuildFinish.
static void storeDigestRebuildResume(void)
{
    xassert(sd_state.rebuild_lock);
    xassert(!sd_state.rewrite_lock);
    sd_state.rebuild_offset = 0;
    // A resize already leaves the digest empty, so clearing is needed only when the size is kept.
    // Without either, the bits of objects that have left the store would remain set.
    if (!storeDigestResize())
        cacheDigestClear(store_digest);
    memset(&sd_stats, 0, sizeof(sd_stats));
    eventAdd("storeDigestRebuildStep", storeDigestRebuildStep, nullptr, 0.0, 1);
}

static void storeDigestRebuildFinish(void)
{
    xassert(sd_state.rebuild_lock);
    // Cleared before the waiting rewrite is resumed, because storeDigestRewriteResume asserts that
    // no rebuild holds its lock.
    sd_state.rebuild_lock = 0;
    sd_state.rebuild_count++;
    debug(71, 2)("storeDigestRebuildFinish: done.\n");
    // The period runs from the end of the scan, so successive starts are 3600 seconds apart plus
    // the time a rebuild takes or waits.
    eventAdd("storeDigestRebuildStart", storeDigestRebuildStart, nullptr, (double)STORE_DIGEST_REBUILD_PERIOD, 1);
    if (sd_state.rewrite_lock)
        storeDigestRewriteResume();
}

static void storeDigestRebuildStep(void *)
{
    xassert(sd_state.rebuild_lock);
    const int buckets = (int)store_table->size;
    // Rounding up guarantees progress on small tables: 5 buckets give 1 per step, not 0. With 7951
    // buckets a step covers 796, and the tenth is cut to the remaining 787.
    int count = (buckets * STORE_DIGEST_REBUILD_CHUNK_PERCENT + 99) / 100;
    if (sd_state.rebuild_offset + count > buckets)
        count = buckets - sd_state.rebuild_offset;
    debug(71, 3)("storeDigestRebuildStep: buckets: %d offset: %d chunk: %d buckets\n", buckets,
                 sd_state.rebuild_offset, count);
    while (count-- > 0) {
        // The cast relies on every link in store_table belonging to a StoreEntry. An entry added
        // to a bucket already passed is not seen by this scan and has to wait for the next
        // rebuild.
        for (hash_link *link = hash_bucket_head(store_table, (unsigned int)sd_state.rebuild_offset); link;
             link = link->next)
            storeDigestAdd((const StoreEntry *)link);
        sd_state.rebuild_offset++;
    }
    if (sd_state.rebuild_offset < buckets)
        eventAdd("storeDigestRebuildStep", storeDigestRebuildStep, nullptr, 0.0, 1);
    else
        storeDigestRebuildFinish();
}

/* ---- rewrite ---- */

void storeDigestRewriteStart(void *)
{
    xassert(store_digest);
    if (sd_state.rewrite_lock) {
        debug(71, 1)("storeDigestRewrite: overlap detected, consider increasing rewrite period\n");
        return;
    }
    debug(71, 2)("storeDigestRewrite: start rewrite #%d\n", sd_state.rewrite_count + 1);
    // A private copy is needed because the URL builder returns a static buffer that its next call
    // overwrites.
    char *url = xstrdup(internalLocalUri(STORE_DIGEST_DIR, StoreDigestFileName));
    request_flags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry(url, url, flags, METHOD_GET);
    xassert(e);
    // The entry pointer doubles as the lock, which is why the entry is created even when the
    // rewrite must then wait for a rebuild.
    sd_state.rewrite_lock = e;
    /* The swap-out events hold the entry; the store owns its memory. */
    cbdataAdd(e, nullptr, 0);
    debug(71, 3)("storeDigestRewrite: url: %s key: %s\n", url, storeEntryKeyText(e));
    request_t *req = urlParse(METHOD_GET, url);
    // If the URL does not parse, the entry goes on without a request; storeDigestRewriteFinish
    // allows for that.
    if (req)
        e->mem_obj->request = requestLink(req);
    xfree(url);
    if (sd_state.rebuild_lock) {
        debug(71, 2)("storeDigestRewriteStart: waiting for rebuild to finish.\n");
        return;
    }
    storeDigestRewriteResume();
}

// Writes everything that precedes the mask and queues the first slice. It must not run before a
// pending rebuild ends, since a resize could change the mask size announced in the header.
static void storeDigestRewriteResume(void)
{
    StoreEntry *e = sd_state.rewrite_lock;
    xassert(sd_state.rewrite_lock);
    xassert(!sd_state.rebuild_lock);
    sd_state.rewrite_offset = 0;
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    /* Takes the key from the previous digest object, which goes. */
    storeSetPublicKey(e);
    HttpReply *rep = e->mem_obj->reply;
    httpReplyReset(rep);
    // The announced length must equal what is appended afterwards: the control block here plus all
    // mask slices. The expiry time is one rewrite period ahead, counted from now.
    httpReplySetHeaders(rep, 1.0, HTTP_OK, "Cache Digest OK", StoreDigestMimeStr,
                        (int64_t)store_digest->mask_size + CACHE_DIGEST_CBLOCK_SZ, currentSeconds,
                        currentSeconds + STORE_DIGEST_REWRITE_PERIOD);
    debug(71, 3)("storeDigestRewrite: entry expires on %d (%+d)\n", (int)rep->expires,
                 (int)(rep->expires - currentSeconds));
    storeBuffer(e);
    httpReplySwapOut(rep, e);
    unsigned char cblock[CACHE_DIGEST_CBLOCK_SZ];
    const DigestCBlock cb = cacheDigestCBlockOf(store_digest);
    cacheDigestCBlockPack(&cb, cblock);
    storeAppend(e, (const char *)cblock, sizeof(cblock));
    storeBufferFlush(e);
    eventAdd("storeDigestSwapOutStep", storeDigestSwapOutStep, e, 0.0, 1);
}

static void storeDigestRewriteFinish(StoreEntry *e)
{
    xassert(e == sd_state.rewrite_lock);
    // An aborted entry also ends here and is no longer pending, so it must not be completed.
    if (e->store_status == STORE_PENDING)
        storeComplete(e);
    storeTimestampsSet(e);
    debug(71, 2)("storeDigestRewriteFinish: digest expires at %d (%+d)\n", (int)e->expires,
                 (int)(e->expires - currentSeconds));
    if (e->mem_obj->request) {
        requestUnlink(e->mem_obj->request);
        e->mem_obj->request = nullptr;
    }
    // The registration and the lock pointer are dropped before the entry is unlocked, since the
    // entry may not outlive the unlocking; it is not touched after that.
    cbdataFree(e);
    sd_state.rewrite_lock = nullptr;
    sd_state.rewrite_count++;
    /* Stays in the store as a cachable public object. */
    storeUnlockObject(e);
    // Reached after an aborted write as well, so the chain of rewrites continues.
    eventAdd("storeDigestRewriteStart", storeDigestRewriteStart, nullptr, (double)STORE_DIGEST_REWRITE_PERIOD, 1);
    if (sd_state.rebuild_lock)
        storeDigestRebuildResume();
}

static void storeDigestSwapOutStep(void *data)
{
    StoreEntry *e = (StoreEntry *)data;
    xassert(e == sd_state.rewrite_lock);
    if (e->store_status != STORE_PENDING) {
        /* The store gave up on the entry (aborted it): nothing more can be
         * appended; the next rewrite writes a fresh one. */
        debug(71, 1)("storeDigestSwapOutStep: digest entry aborted at offset %d\n", sd_state.rewrite_offset);
        storeDigestRewriteFinish(e);
        return;
    }
    int chunk_size = STORE_DIGEST_SWAPOUT_CHUNK;
    // Cuts the last slice to what is left: a mask of 10000 bytes goes out as 4096, 4096 and 1808.
    // The size cannot change between steps, because a rebuild waits while the rewrite lock is
    // held.
    if (sd_state.rewrite_offset + chunk_size > store_digest->mask_size)
        chunk_size = store_digest->mask_size - sd_state.rewrite_offset;
    storeAppend(e, (const char *)store_digest->mask + sd_state.rewrite_offset, chunk_size);
    debug(71, 3)("storeDigestSwapOutStep: size: %d offset: %d chunk: %d bytes\n", store_digest->mask_size,
                 sd_state.rewrite_offset, chunk_size);
    sd_state.rewrite_offset += chunk_size;
    if (sd_state.rewrite_offset >= store_digest->mask_size)
        storeDigestRewriteFinish(e);
    else
        eventAdd("storeDigestSwapOutStep", storeDigestSwapOutStep, e, 0.0, 1);
}

/* ---- page ---- */

void storeDigestReport(Packer *p)
{
    if (store_digest == nullptr) {
        packerPrintf(p, "store digest: disabled.\n");
        return;
    }
    cacheDigestReport(store_digest, "store", p);
    // The percentage is the rejected share of all entries scanned: 900 added and 100 rejected give
    // 10.00. During a rebuild the figures cover only the buckets scanned so far.
    packerPrintf(p, "\t added: %d rejected: %d ( %.2f %%) del-ed: %d\n", sd_stats.added, sd_stats.rejected,
                 xpercent(sd_stats.rejected, sd_stats.added + sd_stats.rejected), sd_stats.deleted);
    // Each collision rate has its own base, the added entries for the first and the rejected ones
    // for the second.
    packerPrintf(p, "\t collisions: on add: %.2f %% on rej: %.2f %%\n",
                 xpercent(sd_stats.add_collisions, sd_stats.added),
                 xpercent(sd_stats.reject_collisions, sd_stats.rejected));
}
