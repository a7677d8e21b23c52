/*
 * Peer digests: the state per neighbour, the fetch schedule, the fetch in
 * its stages with the end test that every stage runs first, the control
 * block check, the finish of a fetch and the departure of a neighbour, and
 * the per-neighbour report. Debug section 72.
 */
#include "peering/peer_digest.h"

#include <cstring>

#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/internal_url.h"
#include "http/mime_hdrs.h"
#include "http/url.h"
#include "lib/util.h"
#include "peering/CacheDigest.h"
#include "peering/neighbors.h"
#include "peering/store_digest.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_fetch.h"

// Keeps a copy of each neighbour's cache digest up to date. A timed check either queues itself
// again or starts a fetch, whose stages are store callbacks that each ask for the next piece:
// reply headers, stored headers, control block, mask. Every stage runs the same end test first,
// and each fetch that gets as far as the store leaves through one finish routine, which queues the
// next check before it frees the fetch. The state per neighbour outlives its fetches, and its
// requested flag keeps it from being destroyed while one is running.
MEM_RECORD_SIZE(MEM_PEERDIGEST, PeerDigest);
MEM_RECORD_SIZE(MEM_DIGESTFETCHSTATE, DigestFetchState);

// Shared by the states of all neighbours, so that requests to different neighbours are spaced too.
// It starts at 0, which lies far enough back that the first request is not held up.
time_t pd_last_req_time = 0;

/* The reason a fetch ends with when the body stops short of the digest. */
static const char *const PEER_DIGEST_PREMATURE_END = "premature end of digest?!";

static void peerDigestSetCheck(PeerDigest *pd, time_t delay);
static void peerDigestRequest(PeerDigest *pd);
static StoreCopyCallback peerDigestFetchReply;
static StoreCopyCallback peerDigestSwapInHeaders;
static StoreCopyCallback peerDigestSwapInCBlock;
static StoreCopyCallback peerDigestSwapInMask;
static int peerDigestFetchedEnough(DigestFetchState *fetch, ssize_t size, const char *step_name);
static void peerDigestFetchStop(DigestFetchState *fetch, const char *reason);
static void peerDigestFetchAbort(DigestFetchState *fetch, const char *reason);
static void peerDigestReqFinish(DigestFetchState *fetch, int fcb_valid, int pdcb_valid, int pcb_valid,
                                const char *reason, int err);

static void peerDigestFreeMemory(void *p, int id)
{
    // Serves both record types: id is the pool that was named in cbdataAdd, so the memory goes
    // back to where memAllocate took it from.
    memFree(p, (mem_type)id);
}

/* ---- the state ---- */

PeerDigest *peerDigestCreate(peer *p)
{
    // The zeroed state means no digest, nothing requested and times.received at 0, so the first
    // check sees a huge gap since the last reply and may fetch at once. The lock on the neighbour
    // is held until peerDigestDestroy. The host name is copied so that messages can still name the
    // neighbour after it has gone.
    xassert(p);
    PeerDigest *pd = (PeerDigest *)memAllocate(MEM_PEERDIGEST);
    memset(pd, 0, sizeof(*pd));
    cbdataAdd(pd, peerDigestFreeMemory, MEM_PEERDIGEST);
    pd->peer = p;
    cbdataLock(p);
    pd->host = xstrdup(p->host);
    pd->times.initialized = currentSeconds;
    return pd;
}

static void peerDigestDestroy(PeerDigest *pd)
{
    // Reached only through peerDigestNotePeerGone, which makes sure that no fetch is running: a
    // fetch may be reading straight into the mask that is freed here.
    xassert(pd);
    // The neighbour is told only when it is still valid and still points at this very state. Its
    // lock is dropped after that test, because the test reads the record.
    peer *p = pd->peer;
    pd->peer = nullptr;
    if (p) {
        /* The record is still ours to read while we hold its lock. */
        if (cbdataValid(p) && p->digest == pd)
            peerNoteDigestGone(p);
        cbdataUnlock(p);
    }
    if (pd->cd) {
        cacheDigestDestroy(pd->cd);
        pd->cd = nullptr;
    }
    xfree(pd->host);
    pd->host = nullptr;
    cbdataFree(pd);
}

void peerDigestNotePeerGone(PeerDigest *pd)
{
    // With a fetch running, the state stays. The next store callback then finds the neighbour
    // invalid, and peerDigestPDFinish calls here again with the flag cleared, which destroys the
    // state.
    if (pd->flags.requested) {
        debug(72, 2)("peerDigest: peer %s gone, will destroy after fetch.\n", pd->host);
        return;
    }
    debug(72, 2)("peerDigest: peer %s is gone, destroying now.\n", pd->host);
    peerDigestDestroy(pd);
}

void peerDigestNeeded(PeerDigest *pd)
{
    xassert(pd);
    // May run once per state: nothing here clears the needed flag, so a second call fails this
    // assertion. The fetch is not started directly but through an event with no delay.
    xassert(!pd->flags.needed);
    xassert(!pd->cd);
    pd->flags.needed = 1;
    pd->times.needed = currentSeconds;
    peerDigestSetCheck(pd, 0);
}

/* ---- the schedule ---- */

static void peerDigestSetCheck(PeerDigest *pd, time_t delay)
{
    eventAdd("peerDigestCheck", peerDigestCheck, pd, (double)delay, 1);
    pd->times.next_check = currentSeconds + delay;
    debug(72, 3)("peerDigestSetCheck: will check peer %s in %d secs\n", pd->host, (int)delay);
}

void peerDigestCheck(void *data)
{
    PeerDigest *pd = (PeerDigest *)data;
    // One check or one fetch is under way at a time. The next check is queued only when a fetch
    // finishes or is put off, so a set flag here would mean two overlapping schedules.
    xassert(!pd->flags.requested);
    pd->times.next_check = 0;
    /* The state holds a lock on its neighbour, so the record may be read. */
    if (!cbdataValid(pd->peer)) {
        peerDigestNotePeerGone(pd);
        return;
    }
    debug(72, 3)("peerDigestCheck: peer %s:%d\n", pd->peer->host, pd->peer->http_port);
    debug(72, 3)("peerDigestCheck: time: %d, last received: %d (%+d)\n", (int)currentSeconds,
                 (int)pd->times.received, (int)(currentSeconds - pd->times.received));
    // The request time is pushed back first by the gap to this neighbour's last reply, then by the
    // gap to the last request to anyone. Say the gaps were 300 and 60 seconds: a reply 100 seconds
    // ago gives now + 200. With an old reply but a request to another neighbour 10 seconds ago,
    // the result is now + 50.
    time_t req_time = currentSeconds;
    if (currentSeconds - pd->times.received < PEER_DIGEST_REQ_MIN_GAP) {
        debug(72, 2)("peerDigestCheck: %s, avoiding close peer requests (%d < %d secs).\n", pd->host,
                     (int)(currentSeconds - pd->times.received), PEER_DIGEST_REQ_MIN_GAP);
        req_time = pd->times.received + PEER_DIGEST_REQ_MIN_GAP;
    }
    if (req_time - pd_last_req_time < PEER_DIGEST_GLOBAL_REQ_MIN_GAP) {
        debug(72, 2)("peerDigestCheck: %s, avoiding close requests (%d < %d secs).\n", pd->host,
                     (int)(req_time - pd_last_req_time), PEER_DIGEST_GLOBAL_REQ_MIN_GAP);
        req_time = pd_last_req_time + PEER_DIGEST_GLOBAL_REQ_MIN_GAP;
    }
    // After a wait both gaps are tested afresh. When several neighbours wake in the same second,
    // the first one to send moves pd_last_req_time and the others are put off again.
    if (req_time <= currentSeconds)
        peerDigestRequest(pd);
    else
        peerDigestSetCheck(pd, req_time - currentSeconds);
}

/* ---- the fetch ---- */

static void peerDigestRequest(PeerDigest *pd)
{
    peer *p = pd->peer;
    pd->req_result = nullptr;
    pd->flags.requested = 1;
    char url[MAX_URL];
    xstrncpy(url, internalRemoteUri(p->host, p->http_port, STORE_DIGEST_DIR, StoreDigestFileName), sizeof(url));
    StoreKey key[MD5_DIGEST_CHARS];
    storeKeyCopy(key, storeKeyPublic(url, METHOD_GET));
    debug(72, 2)("peerDigestRequest: %s key: %s\n", url, storeKeyText(key));
    // urlParse works on its own copy, so that url stays whole for the message and for the store
    // calls below, whatever the parser does to its input.
    char parse_buf[MAX_URL];
    xstrncpy(parse_buf, url, sizeof(parse_buf));
    request_t *req = urlParse(METHOD_GET, parse_buf);
    if (req == nullptr) {
        /* A configured host name that makes no URL: no fetch can work, and
         * it must not end the process. Retried like any failed fetch. */
        debug(72, 1)("peerDigestRequest: cannot make a request of '%s'\n", url);
        // The flag has to be cleared before the next check, which asserts that it is not set. No
        // fetch exists yet at this point, so peerDigestReqFinish cannot do this work. The retry
        // delay is set if it was 0 but, unlike there, it is not doubled.
        pd->flags.requested = 0;
        pd->req_result = "bad digest URL";
        pd->times.received = currentSeconds;
        pd->times.retry_delay = pd->times.retry_delay ? pd->times.retry_delay : PEER_DIGEST_RETRY_DELAY;
        peerDigestSetCheck(pd, pd->times.retry_delay);
        return;
    }
    xassert(!req->header.len);
    httpHeaderPutStr(&req->header, HDR_ACCEPT, StoreDigestMimeStr);
    httpHeaderPutStr(&req->header, HDR_ACCEPT, "text/html");
    req->flags.cachable = 1;
    req->flags.refresh = 1;

    DigestFetchState *fetch = (DigestFetchState *)memAllocate(MEM_DIGESTFETCHSTATE);
    memset(fetch, 0, sizeof(*fetch));
    cbdataAdd(fetch, peerDigestFreeMemory, MEM_DIGESTFETCHSTATE);
    fetch->request = requestLink(req);
    fetch->pd = pd;
    fetch->offset = 0;
    fetch->start_time = currentSeconds;
    pd->times.requested = currentSeconds;
    pd_last_req_time = currentSeconds;

    // An older copy is looked up under the public key, then locked and registered for this fetch,
    // so that it stays available until the reply tells whether it is still good.
    StoreEntry *old_e = storeGet(key);
    if (old_e) {
        debug(72, 5)("peerDigestRequest: found old entry\n");
        storeLockObject(old_e);
        storeCreateMemObject(old_e, url, url);
        storeClientRegister(old_e, fetch);
        fetch->old_entry = old_e;
    }
    StoreEntry *e = storeCreateEntry(url, url, req->flags, req->method);
    // The new entry must not sit under the public key yet: the older copy may still be found
    // there, and a 304 reply would make that copy the one to use.
    xassert(EBIT_TEST(e->flags, KEY_PRIVATE));
    fetch->entry = e;
    storeClientRegister(e, fetch);
    /* The request then carries If-Modified-Since with the copy's time. */
    if (old_e)
        e->lastmod = old_e->lastmod;
    debug(72, 3)("peerDigestRequest: forwarding to fwdStart...\n");
    storeFetchStart(e, req);
    // Both locks are needed before the first copy, since the callbacks ask cbdataValid about the
    // fetch and its state. The lock on the state is released in peerDigestPDFinish, the one on the
    // fetch in peerDigestFetchFinish.
    cbdataLock(fetch);
    cbdataLock(fetch->pd);
    fetch->buf = (char *)memAllocate(MEM_4K_BUFFER);
    /* May call back (and end the fetch) before it returns. */
    storeClientCopy(e, 0, 0, PEER_DIGEST_BUF_SZ, fetch->buf, peerDigestFetchReply, fetch);
}

/* 1 when no more bytes will come: a complete entry hands back the same
 * bytes on every copy, so asking again for more would never end. */
static int peerDigestEntryEnded(const DigestFetchState *fetch)
{
    return fetch->entry->store_status != STORE_PENDING;
}

/* The end of the header block in the size bytes at the object's start, or
 * 0 when it is not there yet: then the fetch asks again for more (with
 * stage as the callback), or ends with too_big once the buffer is full, or
 * ends when the entry has no more bytes. */
static size_t peerDigestHeaderEnd(DigestFetchState *fetch, const char *buf, ssize_t size, const char *too_big,
                                  StoreCopyCallback *stage)
{
    // The header block is read again from byte 0 each time, not continued. If 1000 bytes arrive
    // without its end, the next copy passes 1000 as already seen but again starts at 0, so the
    // buffer then holds the block from its start.
    const size_t hdr_size = mimeHeadersEnd(buf, (size_t)size);
    if (hdr_size)
        return hdr_size;
    if (size >= PEER_DIGEST_BUF_SZ)
        peerDigestFetchAbort(fetch, too_big);
    else if (peerDigestEntryEnded(fetch))
        peerDigestFetchAbort(fetch, PEER_DIGEST_PREMATURE_END);
    else
        storeClientCopy(fetch->entry, size, 0, PEER_DIGEST_BUF_SZ, fetch->buf, stage, fetch);
    // On 0 the fetch is either waiting for another callback or already finished and freed, so the
    // caller has to return without touching it.
    return 0;
}

/* Stage 1: the reply's headers decide what happens to the fetch. */
static void peerDigestFetchReply(void *data, char *buf, ssize_t size)
{
    DigestFetchState *fetch = (DigestFetchState *)data;
    if (peerDigestFetchedEnough(fetch, size, "peerDigestFetchReply"))
        return;
    xassert(fetch->offset == 0);
    PeerDigest *pd = fetch->pd;
    const size_t hdr_size = peerDigestHeaderEnd(fetch, buf, size, "reply header too big", peerDigestFetchReply);
    if (hdr_size == 0)
        return;
    HttpReply *reply = fetch->entry->mem_obj->reply;
    httpReplyParseWindow(reply, buf, hdr_size + 1);
    const int status = reply->sline.status;
    debug(72, 3)("peerDigestFetchReply: %s status: %d, expires: %d (%+d)\n", pd->host, status,
                 (int)reply->expires, (int)(reply->expires - currentSeconds));
    // A 304 counts only when an older copy exists. Its headers are merged into that copy, which
    // then takes the place of the new entry.
    if (status == HTTP_NOT_MODIFIED && fetch->old_entry) {
        StoreEntry *old = fetch->old_entry;
        if (old->mem_obj->request == nullptr)
            old->mem_obj->request = requestLink(fetch->request);
        httpReplyUpdateOnNotModified(storeReplyFields(old), reply);
        old->mem_obj->reply_is_stored_header = 0;
        storeTimestampsSet(old);
        storeUnregister(fetch->entry, fetch);
        storeUnlockObject(fetch->entry);
        // From here on entry is the stored copy, so the later stages read its body and
        // peerDigestReqFinish takes the next check time from its updated expiry. old_entry is
        // cleared because peerDigestFetchFinish would otherwise release the copy that is now in
        // use.
        fetch->entry = old;
        fetch->old_entry = nullptr;
        fetch->reused = 1;
        // With the digest still in memory nothing has to be read. It is missing after a failed
        // fetch, for example, and is then rebuilt from the stored copy by the remaining stages.
        if (pd->cd) {
            peerDigestFetchStop(fetch, "Not modified");
            return;
        }
    } else if (status == HTTP_OK) {
        if (fetch->old_entry) {
            debug(72, 3)("peerDigestFetchReply: got new digest, releasing old one\n");
            storeUnregister(fetch->old_entry, fetch);
            storeReleaseRequest(fetch->old_entry);
            storeUnlockObject(fetch->old_entry);
            fetch->old_entry = nullptr;
        }
    } else {
        /* Also a 304 to a request that carried no condition (no older copy
         * was found): there is nothing to read. */
        peerDigestFetchAbort(fetch, httpStatusLineReason(&reply->sline));
        return;
    }
    // Starts at byte 0 again because entry may have changed: after a 304 the buffer holds the
    // headers of the 304 reply, not those of the stored copy.
    storeClientCopy(fetch->entry, 0, 0, PEER_DIGEST_BUF_SZ, fetch->buf, peerDigestSwapInHeaders, fetch);
}

/* Stage 2: the headers of the copy that is used. */
static void peerDigestSwapInHeaders(void *data, char *buf, ssize_t size)
{
    DigestFetchState *fetch = (DigestFetchState *)data;
    if (peerDigestFetchedEnough(fetch, size, "peerDigestSwapInHeaders"))
        return;
    xassert(fetch->offset == 0);
    const size_t hdr_size = peerDigestHeaderEnd(fetch, buf, size, "stored header too big", peerDigestSwapInHeaders);
    if (hdr_size == 0)
        return;
    // After a 200 the reply was already parsed in stage 1. A status of HTTP_STATUS_NONE means that
    // the stored copy's headers have not been parsed yet, so that is done here.
    HttpReply *reply = fetch->entry->mem_obj->reply;
    if (reply->sline.status == HTTP_STATUS_NONE)
        httpReplyParseWindow(reply, buf, hdr_size + 1);
    if (reply->sline.status != HTTP_OK) {
        debug(72, 1)("peerDigestSwapInHeaders: %s status %d got cached!\n", fetch->pd->host,
                     (int)reply->sline.status);
        peerDigestFetchAbort(fetch, "internal status error");
        return;
    }
    // offset counts from the start of the object, headers included. With 300 bytes of headers in a
    // delivery of 4096, the next copy starts at 300 and names 4096 as seen.
    fetch->offset += (int)hdr_size;
    storeClientCopy(fetch->entry, size, fetch->offset, PEER_DIGEST_BUF_SZ, fetch->buf, peerDigestSwapInCBlock,
                    fetch);
}

/* Checks the control block and makes the digest ready to receive the
 * mask; 0 when the block is refused. */
static int peerDigestSetCBlock(PeerDigest *pd, const char *buf)
{
    // The tests run from cheap to dependent: versions, signs, limits, then the computed mask size.
    // cacheDigestCalcMaskSize therefore gets only a positive capacity within the limit. A refused
    // block leaves an existing digest untouched here; the caller's abort then drops it.
    const DigestCBlock cblock = cacheDigestCBlockUnpack((const unsigned char *)buf);
    const char *host = pd->host;
    debug(72, 2)("got digest cblock from %s; ver: %d (req: %d)\n", host, (int)cblock.current_version,
                 (int)cblock.required_version);
    debug(72, 2)("\t size: %d bytes, e-cnt: %d, e-util: %d%%\n", cblock.mask_size, cblock.count,
                 xpercentRounded(cblock.count, cblock.capacity));
    // A block from a newer version is accepted as long as it claims to be readable by this one. If
    // CacheDigestVersionCurrent were 5, a block with current 7 and required 5 would pass, and one
    // with current 7 and required 6 would be refused.
    if (cblock.required_version > CacheDigestVersionCurrent) {
        debug(72, 1)("%s digest requires version %d; have: %d\n", host, (int)cblock.required_version,
                     CacheDigestVersionCurrent);
        return 0;
    }
    if (cblock.current_version < CacheDigestVersionRequired) {
        debug(72, 1)("%s digest is version %d; we require: %d\n", host, (int)cblock.current_version,
                     CacheDigestVersionRequired);
        return 0;
    }
    if (cblock.required_version > cblock.current_version || cblock.mask_size <= 0 || cblock.capacity <= 0 ||
        cblock.bits_per_entry <= 0 || cblock.hash_func_count <= 0) {
        debug(72, 0)("%s digest cblock is corrupted.\n", host);
        return 0;
    }
    /* Nothing is allocated for a digest larger than this cache accepts. */
    if (cblock.capacity > CACHE_DIGEST_MAX_CAPACITY || cblock.mask_size > CACHE_DIGEST_MAX_MASK_SIZE) {
        debug(72, 0)("%s digest is too large (capacity %d, %d bytes; limits %d, %d).\n", host, cblock.capacity,
                     cblock.mask_size, CACHE_DIGEST_MAX_CAPACITY, CACHE_DIGEST_MAX_MASK_SIZE);
        return 0;
    }
    // The mask size is stated in the block and also follows from capacity and bits per entry. The
    // digest is created from the latter two, while the block's size is what the sender wrote, so
    // both have to agree before the mask is read.
    const int calc = cacheDigestCalcMaskSize(cblock.capacity, cblock.bits_per_entry);
    if (cblock.mask_size != calc) {
        debug(72, 0)("%s digest cblock is corrupted (mask size mismatch: %d ? %d).\n", host, cblock.mask_size, calc);
        return 0;
    }
    if (cblock.hash_func_count != CacheDigestHashFuncCount) {
        debug(72, 0)("%s digest: unsupported #hash functions: %d ? %d.\n", host, (int)cblock.hash_func_count,
                     CacheDigestHashFuncCount);
        return 0;
    }
    int freed_size = 0;
    // A digest with the same mask size is kept and its mask overwritten in place; only a different
    // size makes a new one. In a first fetch freed_size stays 0 and the whole mask counts as new
    // memory.
    if (pd->cd && pd->cd->mask_size != cblock.mask_size) {
        debug(72, 2)("%s digest changed size: %d -> %d\n", host, pd->cd->mask_size, cblock.mask_size);
        freed_size = pd->cd->mask_size;
        cacheDigestDestroy(pd->cd);
        pd->cd = nullptr;
    }
    if (!pd->cd) {
        debug(72, 2)("creating %s digest; size: %d (%+d) bytes\n", host, cblock.mask_size,
                     cblock.mask_size - freed_size);
        pd->cd = cacheDigestCreate(cblock.capacity, cblock.bits_per_entry);
        if (cblock.mask_size >= freed_size)
            kbIncrement(&statCounter.cd.memory, (size_t)(cblock.mask_size - freed_size));
    }
    xassert(pd->cd);
    pd->cd->count = cblock.count;
    pd->cd->del_count = cblock.del_count;
    return 1;
}

/* Stage 3: the control block. */
static void peerDigestSwapInCBlock(void *data, char *buf, ssize_t size)
{
    DigestFetchState *fetch = (DigestFetchState *)data;
    if (peerDigestFetchedEnough(fetch, size, "peerDigestSwapInCBlock"))
        return;
    // The block is unpacked only when it is there in full. Until then offset stays put and only
    // the seen position grows: with offset 300 and 50 bytes delivered, the next copy again starts
    // at 300 but names 350 as seen.
    if (size < CACHE_DIGEST_CBLOCK_SZ) {
        if (peerDigestEntryEnded(fetch)) {
            peerDigestFetchAbort(fetch, PEER_DIGEST_PREMATURE_END);
            return;
        }
        storeClientCopy(fetch->entry, fetch->offset + size, fetch->offset, PEER_DIGEST_BUF_SZ, fetch->buf,
                        peerDigestSwapInCBlock, fetch);
        return;
    }
    PeerDigest *pd = fetch->pd;
    if (!peerDigestSetCBlock(pd, buf)) {
        peerDigestFetchAbort(fetch, "invalid digest cblock");
        return;
    }
    // Has to be computed before offset moves. Say offset is 300, the delivery 3796 bytes and the
    // block 128: seen becomes 4096 and offset 428. The mask bytes from 428 on that were in this
    // buffer are not moved across; the store delivers them again, straight into the mask.
    const int seen = fetch->offset + (int)size;
    fetch->offset += CACHE_DIGEST_CBLOCK_SZ;
    // The mask needs no buffer in between. The pointer is cleared so that peerDigestReqFinish does
    // not free the buffer a second time.
    memFree(fetch->buf, MEM_4K_BUFFER);
    fetch->buf = nullptr;
    storeClientCopy(fetch->entry, seen, fetch->offset, (size_t)pd->cd->mask_size, (char *)pd->cd->mask,
                    peerDigestSwapInMask, fetch);
}

/* Stage 4: the mask, read straight into the digest. */
static void peerDigestSwapInMask(void *data, char *, ssize_t size)
{
    DigestFetchState *fetch = (DigestFetchState *)data;
    if (peerDigestFetchedEnough(fetch, size, "peerDigestSwapInMask"))
        return;
    PeerDigest *pd = fetch->pd;
    xassert(pd->cd && pd->cd->mask);
    // offset is the position in the stored object, mask_offset the position in the mask. If the
    // mask starts at 428 and 4000 bytes arrive, they become 4428 and 4000.
    fetch->offset += (int)size;
    fetch->mask_offset += (int)size;
    if (fetch->mask_offset >= pd->cd->mask_size) {
        debug(72, 2)("peerDigestSwapInMask: Done! Got %d, expected %d\n", fetch->mask_offset, pd->cd->mask_size);
        // Each copy asks for no more than what is left of the mask, so the count can reach the
        // mask size but not pass it.
        xassert(fetch->mask_offset == pd->cd->mask_size);
        /* The end test with no more data ends the fetch. */
        peerDigestFetchedEnough(fetch, 0, "peerDigestSwapInMask");
        return;
    }
    // Seen and start are equal here, unlike in the earlier stages, since each delivered byte
    // already lies at its place in the mask and none is read twice.
    storeClientCopy(fetch->entry, fetch->offset, fetch->offset, (size_t)(pd->cd->mask_size - fetch->mask_offset),
                    (char *)pd->cd->mask + fetch->mask_offset, peerDigestSwapInMask, fetch);
}

static int peerDigestUseful(const PeerDigest *pd)
{
    // The more bits are set, the more often a lookup matches by chance for an object the neighbour
    // does not have. Above the limit the digest would mislead more than it helps, so the fetch
    // counts as failed.
    const int bit_util = cacheDigestBitUtil(pd->cd);
    if (bit_util > PEER_DIGEST_MAX_BIT_UTIL) {
        debug(72, 0)("Warning: %s peer digest has too many bits on (%d%%).\n", pd->host, bit_util);
        return 0;
    }
    return 1;
}

/* The test every stage runs first: 1 when the fetch has ended (and has
 * been finished here), 0 when the stage goes on. */
static int peerDigestFetchedEnough(DigestFetchState *fetch, ssize_t size, const char *step_name)
{
    /* The fetch holds locks on itself and on its state, and the state on
     * its neighbour: each may be asked whether it is still valid. */
    const int fcb_valid = cbdataValid(fetch);
    // Each level is looked at only when the one that holds it is valid, so a valid neighbour
    // implies a valid state and a valid fetch. peerDigestReqFinish relies on this order.
    const int pdcb_valid = fcb_valid && fetch->pd && cbdataValid(fetch->pd);
    const int pcb_valid = pdcb_valid && cbdataValid(fetch->pd->peer);
    const char *host = pdcb_valid ? fetch->pd->host : "<unknown>";
    const char *reason = nullptr;
    // Set only together with the reason "success"; any other reason from this test is passed on as
    // an error.
    const char *no_bug = nullptr;
    debug(72, 6)("%s: peer %s, offset: %d size: %d.\n", step_name, host, fcb_valid ? fetch->offset : -1,
                 (int)size);
    if (!fcb_valid)
        reason = "fetch aborted?!";
    else if (!fetch->pd)
        reason = "peer digest disappeared?!";
    else if (!pcb_valid)
        reason = "peer disappeared";
    else if (size < 0)
        reason = "swap failure";
    else if (!fetch->entry)
        reason = "swap aborted?!";
    else if (EBIT_TEST(fetch->entry->flags, ENTRY_ABORTED))
        reason = "swap aborted";
    // No more data is a success only when the mask is complete. A digest left from an earlier
    // fetch does not pass for a new one: if the data ends before the mask, mask_offset is still 0
    // and differs from the mask size, which gives a premature end.
    if (!reason && size == 0) {
        PeerDigest *pd = fetch->pd;
        if (!pd->cd)
            reason = "null digest?!";
        else if (fetch->mask_offset != pd->cd->mask_size)
            reason = PEER_DIGEST_PREMATURE_END;
        else if (!peerDigestUseful(pd))
            reason = "useless digest";
        else
            reason = no_bug = "success";
    }
    if (!reason) {
        xassert(fcb_valid && pdcb_valid && pcb_valid);
        return 0;
    }
    // Reasons that contain "?!" are the unexpected ones and are logged at level 1; the others
    // appear only at level 3.
    const int level = strstr(reason, "?!") ? 1 : 3;
    debug(72, level)("%s: peer %s, exiting after '%s'\n", step_name, host, reason);
    // Frees the fetch when it is valid, so a stage that gets 1 back has to return at once.
    peerDigestReqFinish(fetch, fcb_valid, pdcb_valid, pcb_valid, reason, !no_bug);
    return 1;
}

static void peerDigestFetchStop(DigestFetchState *fetch, const char *reason)
{
    xassert(reason);
    debug(72, 2)("peerDigestFetchStop: peer %s, reason: %s\n", fetch->pd->host, reason);
    // The three 1s say that fetch, state and neighbour are valid. The caller has just passed the
    // end test in the same callback, which established that. An error of 0 keeps the digest and
    // marks it usable.
    peerDigestReqFinish(fetch, 1, 1, 1, reason, 0);
}

static void peerDigestFetchAbort(DigestFetchState *fetch, const char *reason)
{
    xassert(reason);
    debug(72, 2)("peerDigestFetchAbort: peer %s, reason: %s\n", fetch->pd->host, reason);
    // An error of 1 drops the digest and lengthens the retry delay. As with peerDigestFetchStop,
    // the fetch is gone afterwards.
    peerDigestReqFinish(fetch, 1, 1, 1, reason, 1);
}

/* The fetch's own statistics. */
static void peerDigestFetchSetStats(DigestFetchState *fetch)
{
    const StoreEntry *e = fetch->entry;
    fetch->sent.bytes = fetch->request ? httpRequestPrefixLen(fetch->request) : 0;
    // Each finished fetch counts as one request and one reply, even when it ended before a reply
    // came.
    fetch->sent.msg = fetch->recv.msg = 1;
    fetch->resp_time = (int)(currentSeconds - fetch->start_time);
    if (e == nullptr)
        return;
    // An entry still being received has no final length, so what has arrived so far is counted. A
    // finished entry gives its object length or, without a MemObject, the size of its swap file.
    if (e->store_status == STORE_PENDING && e->mem_obj)
        fetch->recv.bytes = (int)e->mem_obj->inmem_hi;
    else
        fetch->recv.bytes = e->mem_obj ? (int)storeObjectLen(e) : (int)e->swap_file_sz;
    fetch->expires = e->expires;
    debug(72, 3)("peerDigestFetchFinish: recv %d bytes in %d secs\n", fetch->recv.bytes, fetch->resp_time);
    debug(72, 3)("peerDigestFetchFinish: expires: %d (%+d), lmt: %d (%+d)\n", (int)fetch->expires,
                 (int)(fetch->expires - currentSeconds), (int)e->lastmod, (int)(e->lastmod - currentSeconds));
}

/* The state learns the outcome. */
static void peerDigestPDFinish(DigestFetchState *fetch, int pcb_valid, int err)
{
    PeerDigest *pd = fetch->pd;
    const char *host = pd->host;
    // Set after failures as well, so the gap that peerDigestCheck keeps runs from the end of any
    // attempt.
    pd->times.received = currentSeconds;
    pd->times.req_delay = fetch->resp_time;
    kbIncrement(&pd->stats.sent.kbytes, (size_t)fetch->sent.bytes);
    kbIncrement(&pd->stats.recv.kbytes, (size_t)fetch->recv.bytes);
    pd->stats.sent.msgs += fetch->sent.msg;
    pd->stats.recv.msgs += fetch->recv.msg;
    if (err) {
        debug(72, 1)("%sdisabling (%s) digest from %s\n", pcb_valid ? "temporary " : "", pd->req_result, host);
        // The failed fetch may have overwritten part of the mask, so the digest is destroyed
        // rather than kept with old and new bits mixed.
        if (pd->cd) {
            cacheDigestDestroy(pd->cd);
            pd->cd = nullptr;
        }
        pd->flags.usable = 0;
        fetch->pd = nullptr;
        if (!pcb_valid)
            peerDigestNotePeerGone(pd);
    } else {
        xassert(pcb_valid);
        pd->flags.usable = 1;
        /* Whether a 304 sent us to the stored copy: a new reply may well
         * be complete by now too, so its state does not tell. */
        if (fetch->reused)
            debug(72, 2)("re-used old digest from %s\n", host);
        else
            debug(72, 2)("received valid digest from %s\n", host);
        fetch->pd = nullptr;
    }
    // Releases the lock taken in peerDigestRequest and has to come last: when the neighbour is
    // gone, peerDigestNotePeerGone has just destroyed the state, and this lock is what kept its
    // memory until now.
    cbdataUnlock(pd);
}

/* The fetch's own end: stores, counters, memory. */
static void peerDigestFetchFinish(DigestFetchState *fetch)
{
    // Still set only when neither a 304 nor a 200 settled what to do with the older copy, as after
    // another status or an early abort. The copy is then released too, so the next fetch does not
    // build on it.
    if (fetch->old_entry) {
        debug(72, 2)("peerDigestFetchFinish: deleting old entry\n");
        storeUnregister(fetch->old_entry, fetch);
        storeReleaseRequest(fetch->old_entry);
        storeUnlockObject(fetch->old_entry);
        fetch->old_entry = nullptr;
    }
    kbIncrement(&statCounter.cd.kbytes_sent, (size_t)fetch->sent.bytes);
    kbIncrement(&statCounter.cd.kbytes_recv, (size_t)fetch->recv.bytes);
    statCounter.cd.msgs_sent += fetch->sent.msg;
    statCounter.cd.msgs_recv += fetch->recv.msg;
    StoreEntry *e = fetch->entry;
    fetch->entry = nullptr;
    if (e) {
        storeUnregister(e, fetch);
        storeUnlockObject(e);
    }
    requestUnlink(fetch->request);
    fetch->request = nullptr;
    // Holds when peerDigestPDFinish has run first and let go of the state.
    xassert(fetch->pd == nullptr);
    cbdataUnlock(fetch);
    cbdataFree(fetch);
}

static void peerDigestReqFinish(DigestFetchState *fetch, int fcb_valid, int pdcb_valid, int pcb_valid,
                                const char *reason, int err)
{
    xassert(reason);
    // Cleared before anything else: peerDigestNotePeerGone, reached through peerDigestPDFinish,
    // would otherwise put off the destruction once more with no fetch left to carry it out. The
    // reason is kept as a pointer for the report, so it must be a string that outlives the fetch.
    if (pdcb_valid) {
        fetch->pd->flags.requested = 0;
        fetch->pd->req_result = reason;
    }
    // No check is queued for a neighbour that is gone, because its state is about to be destroyed.
    if (pcb_valid) {
        PeerDigest *pd = fetch->pd;
        time_t delay;
        // Failures double the delay up to the maximum. With a first delay of 600 and a maximum of
        // 86400 it would run 600, 1200 and so on to 76800, then 86400. One success sets it back to
        // 0.
        if (err) {
            if (!pd->times.retry_delay)
                pd->times.retry_delay = PEER_DIGEST_RETRY_DELAY;
            else if (pd->times.retry_delay < PEER_DIGEST_MAX_RETRY_DELAY / 2)
                pd->times.retry_delay *= 2;
            else
                pd->times.retry_delay = PEER_DIGEST_MAX_RETRY_DELAY;
            delay = pd->times.retry_delay;
        } else {
            pd->times.retry_delay = 0;
            if (fetch->entry->expires > 0)
                delay = fetch->entry->expires + PEER_DIGEST_REQ_MIN_GAP - currentSeconds;
            else
                delay = PEER_DIGEST_REQ_MIN_GAP;
            // An expiry long past gives a negative delay, which becomes 0. That does not lead to a
            // fetch at once, since peerDigestCheck still keeps its gap to the reply just received.
            if (delay < 0)
                delay = 0;
        }
        peerDigestSetCheck(pd, delay);
    }
    // The buffer is taken out of the fetch here, because the fetch is freed below, and is given
    // back only after peerDigestFetchFinish has unregistered the fetch from its store entries. It
    // is null when stage 3 has already freed it.
    char *buf = fcb_valid ? fetch->buf : nullptr;
    if (fcb_valid) {
        fetch->buf = nullptr;
        // Has to come before the two finish steps, which add these figures to the totals of the
        // neighbour and of the whole cache, and before the entry they are read from is let go.
        peerDigestFetchSetStats(fetch);
    }
    if (pdcb_valid)
        peerDigestPDFinish(fetch, pcb_valid, err);
    if (fcb_valid)
        peerDigestFetchFinish(fetch);
    if (buf)
        memFree(buf, MEM_4K_BUFFER);
}

/* ---- the report ---- */

static void peerDigestReportTime(Packer *p, const char *label, time_t t, time_t initialized)
{
    /* An unset time (0) lies further back than half the epoch's age: its
     * differences print as 0. */
    const time_t half = currentSeconds / 2;
    // With the clock at 1000000000, a time of 0 differs by -1000000000, beyond the half of
    // 500000000, and prints as +0. The first column still shows the raw 0, which tells an unset
    // time from one that equals now.
    time_t from_now = t - currentSeconds;
    time_t from_init = t - initialized;
    if (from_now > half || from_now < -half)
        from_now = 0;
    if (from_init > half || from_init < -half)
        from_init = 0;
    packerPrintf(p, "%s\t %10d\t %+d\t %+d\n", label, (int)t, (int)from_now, (int)from_init);
}

void peerDigestStatsReport(const PeerDigest *pd, Packer *p)
{
    xassert(pd);
    packerPrintf(p, "\npeer digest from %s\n", pd->host);
    cacheDigestGuessStatsReport(&pd->stats.guess, p, pd->host);
    packerPrintf(p, "\nevent\t timestamp\t secs from now\t secs from init\n");
    peerDigestReportTime(p, "initialized", pd->times.initialized, pd->times.initialized);
    peerDigestReportTime(p, "needed", pd->times.needed, pd->times.initialized);
    peerDigestReportTime(p, "requested", pd->times.requested, pd->times.initialized);
    peerDigestReportTime(p, "received", pd->times.received, pd->times.initialized);
    peerDigestReportTime(p, "next_check", pd->times.next_check, pd->times.initialized);
    packerPrintf(p, "peer digest state:\n");
    packerPrintf(p, "\tneeded: %3s, usable: %3s, requested: %3s\n", pd->flags.needed ? "yes" : "no",
                 pd->flags.usable ? "yes" : "no", pd->flags.requested ? "yes" : "no");
    // Reads 0 after a successful fetch and before the first failure; otherwise it is the wait
    // chosen after the latest failure.
    packerPrintf(p, "\n\tlast retry delay: %d secs\n", pd->times.retry_delay);
    packerPrintf(p, "\tlast request response time: %d secs\n", pd->times.req_delay);
    packerPrintf(p, "\tlast request result: %s\n", pd->req_result ? pd->req_result : "(none)");
    packerPrintf(p, "\npeer digest traffic:\n");
    packerPrintf(p, "\trequests sent: %d, volume: %d KB\n", pd->stats.sent.msgs, (int)pd->stats.sent.kbytes.kb);
    packerPrintf(p, "\treplies recv:  %d, volume: %d KB\n", pd->stats.recv.msgs, (int)pd->stats.recv.kbytes.kb);
    packerPrintf(p, "\npeer digest structure:\n");
    // There is no copy before the first control block has been accepted, nor after a failed fetch,
    // which drops the digest.
    if (pd->cd)
        cacheDigestReport(pd->cd, pd->host, p);
    else
        packerPrintf(p, "\tno in-memory copy\n");
}
