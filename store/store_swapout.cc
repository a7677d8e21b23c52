/*
 * Swap-out: writes a cachable object into a new swap file while it arrives,
 * frees the memory that every reader has passed once it is on disk, and
 * records the finished file in the store log and the swap log.
 */
#include "store/store_swapout.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "lib/util.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_log.h"
#include "store/store_swapmeta.h"

/* A swap file is written in units of SWAP_OUT_UNIT bytes of the file, each
 * ending at a multiple of it, while its object grows: the page cache then
 * holds the file in folios of that size, which a hit's sendfile takes some
 * five times faster than the 4 and 8 KB folios of smaller or unaligned
 * writes. One check queues one unit at most, in SWAP_BUF blocks that the
 * disk queue writes with one call. */
static const int SWAP_OUT_UNIT = 64 * 1024;

/* KB of a swap file of bytes bytes, as the directories count them. */
static int storeSwapOutKb(int64_t bytes)
{
    return (int)std::min<int64_t>((bytes + 1023) / 1024, INT_MAX);
}

/* Bytes of e's swap file as far as they are known once queue_end object
 * bytes are queued: its header and those bytes, or the whole object when
 * its length is known (complete, or announced by its reply). */
static int64_t storeSwapOutFileSize(const StoreEntry *e, int64_t hdr_sz, int64_t queue_end)
{
    const MemObject *mem = e->mem_obj;
    int64_t len = queue_end;
    if (e->store_status == STORE_OK)
        len = std::max(len, storeObjectLen(e));
    else if (mem->reply->hdr_sz > 0 && mem->reply->content_length >= 0)
        len = std::max(len, httpReplyBodyEnd(mem->reply));
    return std::min(len, INT64_MAX / 2) + hdr_sz;
}

/* Counts e's swap file in its directory as far as its size is known once
 * queue_end object bytes are queued; 0, with nothing more counted, when
 * that takes the directory past its size. */
static int storeSwapOutClaim(StoreEntry *e, int64_t queue_end)
{
    SwapOutCtrl *ctrl = e->mem_obj->swapout.ctrl;
    const int kb = storeSwapOutKb(storeSwapOutFileSize(e, e->mem_obj->swap_hdr_sz, queue_end));
    const int more = kb - ctrl->claimed_kb;
    if (more <= 0)
        return 1;
    if (!storeDirHasRoom(ctrl->fileno, more))
        return 0;
    storeDirClaim(ctrl->fileno, more);
    ctrl->claimed_kb = kb;
    return 1;
}

/* The swap-out ends: its file no longer counts as one being written. */
static void storeSwapOutUnclaim(SwapOutCtrl *ctrl)
{
    if (ctrl->claimed_kb != 0)
        storeDirClaim(ctrl->fileno, -ctrl->claimed_kb);
    ctrl->claimed_kb = 0;
}

int storeSwapOutAble(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (e->swap_status == SWAPOUT_OPENING)
        return 1;
    if (mem->swapout.fd > -1)
        return 1;
    if (mem->inmem_lo > 0)
        return 0;
    for (const store_client *sc = mem->clients; sc; sc = sc->next) {
        if (sc->type == STORE_DISK_CLIENT)
            return 1;
    }
    return EBIT_TEST(e->flags, ENTRY_CACHABLE) ? 1 : 0;
}

int storeSwapOutKeepsWhole(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem->inmem_lo > 0)
        return 0;
    int64_t len = mem->inmem_hi;
    if (e->store_status == STORE_PENDING && mem->reply->hdr_sz > 0 && mem->reply->content_length >= 0)
        len = std::max(len, httpReplyBodyEnd(mem->reply));
    if (len > STORE_KEEP_WHOLE_MAX || len > (int64_t)(Config.cache_mem / 8))
        return 0;
    return store_mem_bytes <= (int64_t)store_mem_pages_max * SM_PAGE_SIZE;
}

int storeSwapOutWritesPending(const MemObject *mem)
{
    int64_t queued = mem->swapout.queue_offset;
    int64_t hdr = mem->swap_hdr_sz;
    int64_t done = mem->swapout.done_offset;
    xassert(queued + hdr >= done);
    return queued + hdr > done ? 1 : 0;
}

int64_t storeSwapOutBytesOnDisk(const MemObject *mem)
{
    if (mem->swapout.done_offset > mem->swap_hdr_sz)
        return mem->swapout.done_offset - mem->swap_hdr_sz;
    return 0;
}

void storeSwapOutFileClose(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    xassert(mem != NULL);
    debug(20, 3)("storeSwapOutFileClose: %s\n", storeKeyText(e->key));
    if (mem->swapout.fd < 0)
        return;
    SwapOutCtrl *ctrl = mem->swapout.ctrl;
    int fd = mem->swapout.fd;
    /* Detach before closing: the close writes what is still queued, and
     * those completions must find the swap-out already ended. */
    mem->swapout.fd = -1;
    mem->swapout.ctrl = NULL;
    if (ctrl) {
        storeSwapOutUnclaim(ctrl);
        xfree(ctrl->path);
        ctrl->path = NULL;
        cbdataFree(ctrl);
    }
    file_close(fd);
    store_open_disk_files--;
    storeUnlockObject(e);
}

/* Gives up the swap file of a swap-out that cannot go on: the file is
 * removed, its number released and the entry marked for release. */
static void storeSwapOutAbandon(StoreEntry *e)
{
    if (e->swap_file_number > -1) {
        storeUnlinkFileno(e->swap_file_number);
        storeDirMapClear(e->swap_file_number);
        e->swap_file_number = -1;
    }
    e->swap_status = SWAPOUT_NONE;
    storeReleaseRequest(e);
    storeSwapOutFileClose(e);
}

/* Every byte is on disk and the entry is complete. */
static void storeSwapOutComplete(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 5)("storeSwapOutHandle: SwapOut complete: '%s' to %s.\n", urlLogForm(storeUrl(e)),
                 storeSwapFilePath(e->swap_file_number, NULL));
    e->swap_file_sz = (uint32_t)(storeObjectLen(e) + mem->swap_hdr_sz);
    e->swap_status = SWAPOUT_DONE;
    if (mem->swapout.ctrl)
        storeSwapOutUnclaim(mem->swapout.ctrl);
    storeDirAdjustSize(e->swap_file_number, e->swap_file_sz, 1);
    if (storeCheckCachable(e)) {
        storeLog(STORE_LOG_SWAPOUT, e);
        storeDirSwapLog(e, SWAP_LOG_ADD);
    }
    storeSwapOutFileClose(e);
}

static void storeSwapOutStart(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    xassert(mem->swapout.fd == -1);
    xassert(mem->inmem_lo == 0);
    if (!storeCheckCachable(e))
        return;
    int fileno = storeDirAllocateFileno();
    if (fileno < 0) {
        /* No free number: the object is served but not kept. */
        storeReleaseRequest(e);
        return;
    }
    /* The file counts from its start, as far as its size is known: swap-outs
     * begun together must not take the directory past its size. */
    const int kb = storeSwapOutKb(storeSwapOutFileSize(e, storeSwapMetaLength(e), mem->swapout.queue_offset));
    if (!storeDirHasRoom(fileno, kb)) {
        debug(20, 2)("storeSwapOutStart: cache_dir #%d has no room for %d KB: '%s' is not kept\n",
                     (int)((unsigned int)fileno >> SWAP_DIR_SHIFT), kb, storeKeyText(e->key));
        storeDirMapClear(fileno);
        storeReleaseRequest(e);
        return;
    }
    SwapOutCtrl *ctrl = (SwapOutCtrl *)xcalloc(1, sizeof(SwapOutCtrl));
    cbdataAdd(ctrl, cbdataXfree, 0);
    ctrl->fileno = fileno;
    ctrl->claimed_kb = kb;
    storeDirClaim(fileno, kb);
    storeLockObject(e);
    e->swap_file_number = fileno;
    ctrl->path = xstrdup(storeSwapFilePath(fileno, NULL));
    ctrl->entry = e;
    ctrl->old_swap_status = e->swap_status;
    e->swap_status = SWAPOUT_OPENING;
    mem->swapout.ctrl = ctrl;
    store_open_disk_files++;
    file_open_regular(ctrl->path, O_WRONLY | O_CREAT | O_TRUNC, storeSwapOutFileOpened, ctrl);
}

void storeSwapOutFileOpened(void *data, int fd, int errcode)
{
    SwapOutCtrl *ctrl = (SwapOutCtrl *)data;
    StoreEntry *e = ctrl->entry;
    MemObject *mem = e->mem_obj;
    if (fd == -2 && errcode == -2) {
        storeSwapOutUnclaim(ctrl);
        xfree(ctrl->path);
        cbdataFree(ctrl);
        mem->swapout.ctrl = NULL;
        store_open_disk_files--;
        return;
    }
    xassert(e->swap_status == SWAPOUT_OPENING);
    if (fd < 0) {
        debug(20, 0)("storeSwapOutFileOpened: Unable to open swapfile: %s\n\t%s\n", ctrl->path,
                     strerror(errcode));
        /* A number whose file may not be written for lack of permission stays
         * taken, so that it is not handed out again. */
        if (errcode != EPERM)
            storeDirMapClear(e->swap_file_number);
        e->swap_file_number = -1;
        e->swap_status = (swap_status_t)ctrl->old_swap_status;
        storeSwapOutUnclaim(ctrl);
        xfree(ctrl->path);
        cbdataFree(ctrl);
        mem->swapout.ctrl = NULL;
        store_open_disk_files--;
        storeUnlockObject(e);
        return;
    }
    mem->swapout.fd = fd;
    e->swap_status = SWAPOUT_WRITING;
    debug(20, 5)("storeSwapOutFileOpened: Begin SwapOut '%s' to FD %d '%s'\n", urlLogForm(storeUrl(e)), fd,
                 ctrl->path);
    debug(20, 5)("swap_file_number=%08X\n", (unsigned int)e->swap_file_number);
    SwapMetaTlv *tlv = storeSwapMetaBuild(e);
    int hdr_len = 0;
    char *buf = storeSwapMetaPack(tlv, &hdr_len);
    storeSwapMetaFree(tlv);
    mem->swap_hdr_sz = hdr_len;
    file_write(fd, 0, buf, hdr_len, storeSwapOutHandle, ctrl, xfree);
}

void storeSwapOutHandle(int fd, int errflag, int len, void *data)
{
    SwapOutCtrl *ctrl = (SwapOutCtrl *)data;
    StoreEntry *e = ctrl->entry;
    MemObject *mem = e->mem_obj;
    (void)fd;
    debug(20, 3)("storeSwapOutHandle: '%s', len=%d\n", storeKeyText(e->key), len);
    if (errflag < 0) {
        debug(20, 1)("storeSwapOutHandle: SwapOut failure (err code = %d).\n", errflag);
        e->swap_status = SWAPOUT_NONE;
        if (e->swap_file_number > -1) {
            storeUnlinkFileno(e->swap_file_number);
            storeDirMapClear(e->swap_file_number);
            if (errflag == DISK_NO_SPACE)
                storeDirNoteDiskFull(e->swap_file_number);
            e->swap_file_number = -1;
        }
        storeReleaseRequest(e);
        storeSwapOutFileClose(e);
        return;
    }
    xassert(mem != NULL);
    xassert(mem->swap_hdr_sz != 0);
    mem->swapout.done_offset += len;
    if (e->store_status == STORE_PENDING || mem->swapout.done_offset < storeObjectLen(e) + mem->swap_hdr_sz) {
        storeCheckSwapOut(e);
        return;
    }
    storeSwapOutComplete(e);
}

void storeCheckSwapOut(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem == NULL)
        return;
    debug(20, 7)("storeCheckSwapOut: %s\n", urlLogForm(storeUrl(e)));
    debug(20, 7)("storeCheckSwapOut: store_status = %s\n", e->store_status == STORE_OK ? "STORE_OK" : "STORE_PENDING");
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        xassert(EBIT_TEST(e->flags, RELEASE_REQUEST));
        storeSwapOutFileClose(e);
        return;
    }
    debug(20, 7)("storeCheckSwapOut: mem->inmem_lo = %d\n", (int)mem->inmem_lo);
    debug(20, 7)("storeCheckSwapOut: mem->inmem_hi = %d\n", (int)mem->inmem_hi);
    debug(20, 7)("storeCheckSwapOut: swapout.queue_offset = %d\n", (int)mem->swapout.queue_offset);
    debug(20, 7)("storeCheckSwapOut: swapout.done_offset = %d\n", (int)mem->swapout.done_offset);
    xassert(mem->inmem_hi >= mem->swapout.queue_offset);
    int64_t new_mem_lo = storeLowestMemReaderOffset(e);
    debug(20, 7)("storeCheckSwapOut: lowest_offset = %d\n", (int)new_mem_lo);
    xassert(new_mem_lo >= mem->inmem_lo);
    int swapout_able = storeSwapOutAble(e);
    if (swapout_able && storeSwapOutKeepsWhole(e))
        new_mem_lo = mem->inmem_lo;
    else if (swapout_able)
        new_mem_lo = std::min(new_mem_lo, storeSwapOutBytesOnDisk(mem));
    memFreeUpto(&mem->data, new_mem_lo);
    mem->inmem_lo = new_mem_lo;
    if (e->swap_status == SWAPOUT_WRITING)
        xassert(mem->inmem_lo <= mem->swapout.done_offset);
    if (!swapout_able)
        return;
    /* A finished swap file has nothing more to take. */
    if (e->swap_status == SWAPOUT_DONE)
        return;
    /* An object that grows past maximum_object_size (one of unknown length)
     * stops being written at once and leaves the disk: the directory must
     * not grow by whole downloads it will never keep. A file still being
     * opened is given up once it is open. */
    if (e->swap_status == SWAPOUT_WRITING && mem->swapout.fd > -1 && storeTooBigToCache(e)) {
        debug(20, 2)("storeCheckSwapOut: %s is larger than maximum_object_size: swap-out stopped\n",
                     storeKeyText(e->key));
        storeSwapOutAbandon(e);
        return;
    }
    int64_t swapout_size = mem->inmem_hi - mem->swapout.queue_offset;
    debug(20, 7)("storeCheckSwapOut: swapout_size = %d\n", (int)swapout_size);
    if (swapout_size == 0) {
        if (e->store_status != STORE_OK || storeSwapOutWritesPending(mem))
            return;
        debug(20, 7)("storeCheckSwapOut: nothing to write for STORE_OK\n");
        /* The last write ended before the entry completed (an object length
         * that is a whole number of blocks): finish like any other. */
        if (e->swap_status == SWAPOUT_WRITING && mem->swap_hdr_sz > 0 &&
            mem->swapout.done_offset == storeObjectLen(e) + mem->swap_hdr_sz) {
            storeSwapOutComplete(e);
            return;
        }
        storeSwapOutAbandon(e);
        return;
    }
    if (e->store_status == STORE_PENDING) {
        /* a whole first unit, header included, once the file is open */
        if (e->swap_status == SWAPOUT_NONE && swapout_size < SWAP_OUT_UNIT)
            return;
        /* A fetch whose server reads are held back (fwdShouldDeferRead)
         * keeps writing here, so that memory is freed. */
        if (storeTooManyDiskFilesOpen())
            return;
    }
    if (e->swap_status == SWAPOUT_NONE) {
        /* A swap file is written from the first byte: once memory has been
         * freed (a swap-out given up with a disk reader), none can start. */
        if (mem->inmem_lo == 0)
            storeSwapOutStart(e);
        /* A file opened at once has its header queued: the first blocks
         * join it, so that both go out in one write. */
        if (e->swap_status != SWAPOUT_WRITING)
            return;
    }
    if (e->swap_status == SWAPOUT_OPENING)
        return;
    xassert(mem->swapout.fd > -1);
    /* Up to the end of the unit the next byte falls in: only a whole one
     * while the object grows. */
    const int64_t file_at = mem->swap_hdr_sz + mem->swapout.queue_offset;
    const int64_t unit_end = (file_at / SWAP_OUT_UNIT + 1) * SWAP_OUT_UNIT - mem->swap_hdr_sz;
    if (e->store_status == STORE_PENDING && unit_end > mem->inmem_hi)
        return;
    swapout_size = std::min(swapout_size, unit_end - mem->swapout.queue_offset);
    if (!storeSwapOutClaim(e, mem->swapout.queue_offset + swapout_size)) {
        debug(20, 2)("storeCheckSwapOut: the cache_dir of '%s' has no room for it: swap-out stopped\n",
                     storeKeyText(e->key));
        storeSwapOutAbandon(e);
        return;
    }
    while (swapout_size > 0) {
        int64_t len = std::min<int64_t>(swapout_size, SWAP_BUF);
        char *swap_buf = (char *)memAllocate(MEM_DISK_I_O_BUFFER);
        int64_t swap_buf_len = memCopy(&mem->data, mem->swapout.queue_offset, swap_buf, (size_t)len);
        if (swap_buf_len < 0) {
            debug(20, 1)("stmemCopy returned %d for '%s'\n", (int)swap_buf_len, storeKeyText(e->key));
            memFree(swap_buf, MEM_DISK_I_O_BUFFER);
            storeSwapOutAbandon(e);
            return;
        }
        debug(20, 3)("storeCheckSwapOut: swap_buf_len = %d\n", (int)swap_buf_len);
        xassert(swap_buf_len > 0);
        debug(20, 3)("storeCheckSwapOut: swapping out %d bytes from %d\n", (int)swap_buf_len,
                     (int)mem->swapout.queue_offset);
        mem->swapout.queue_offset += swap_buf_len;
        swapout_size -= swap_buf_len;
        file_write(mem->swapout.fd, mem->swapout.queue_offset - swap_buf_len, swap_buf, (int)swap_buf_len,
                   storeSwapOutHandle, mem->swapout.ctrl, memFreeDISK);
    }
}
