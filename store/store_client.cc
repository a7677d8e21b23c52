/*
 * Store clients: registration, copies served from memory or handed to the
 * swap-in, the zero-delay re-entry event, unregistration and quick abort.
 * The reads of swap files are in store_swapin.cc.
 */
#include "store/store_client.h"

#include <cinttypes>

#include "config/cache_cf.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "store/store_swapin.h"
#include "store/store_swapout.h"

// Keeps the readers of a store entry and answers their copy requests, one at a time for each
// reader. A reader sits on its MemObject's list, which keeps the order of joining, and in a hashed
// index that finds it by callback data. A request stays in the reader's record until
// storeClientCopy2 can answer it from memory, from the swap file, or with an end or error size, so
// InvokeHandlers can retry it. Flags in the record prevent recursion, a second queued event and a
// second disk operation. The last reader to leave hands the entry to the quick-abort rules.
MEM_RECORD_SIZE(MEM_STORE_CLIENT, store_client);

int store_open_disk_files = 0;

/* Release routine of a client's callback data: back to its pool. */
static void storeClientFree(void *data, int id)
{
    memFree(data, (mem_type)id);
}

/*
 * The reader index: every registered reader, chained by slot of (MemObject,
 * callback data). An object read by a thousand clients at once would
 * otherwise be walked at every registration, copy and unregistration.
 */
#define STORE_CLIENT_INDEX_BITS 12
#define STORE_CLIENT_INDEX_SZ (1 << STORE_CLIENT_INDEX_BITS)
static store_client *storeClientIndex[STORE_CLIENT_INDEX_SZ];

// Mixes both addresses and keeps the top 12 bits of the result, where the multiplications have
// spread the input bits, giving a slot from 0 to 4095. Insertion, search and removal must pass the
// same pair, or they look in different chains.
static unsigned int storeClientIndexSlot(const MemObject *mem, const void *data)
{
    uint64_t h = (uint64_t)(uintptr_t)data * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t)(uintptr_t)mem * 0xC2B2AE3D27D4EB4Full;
    return (unsigned int)(h >> (64 - STORE_CLIENT_INDEX_BITS));
}

/* The entry may have let go of mem already (mem is being destroyed). */
static void storeClientIndexRemove(const MemObject *mem, store_client *sc)
{
    // The slot comes from the mem passed in, as sc->entry->mem_obj may be null by now. T points at
    // the link that leads to sc, so the head of the chain needs no case of its own.
    store_client **T = &storeClientIndex[storeClientIndexSlot(mem, sc->callback_data)];
    while (*T && *T != sc)
        T = &(*T)->index_next;
    xassert(*T == sc);
    *T = sc->index_next;
    sc->index_next = nullptr;
}

store_client *storeClientListSearch(const MemObject *mem, void *data)
{
    for (store_client *sc = storeClientIndex[storeClientIndexSlot(mem, data)]; sc; sc = sc->index_next) {
        // Both must match: a slot can hold unrelated readers, and the same callback data may read
        // two entries. sc->entry is followed here, so a record must leave the index before its
        // entry goes away.
        if (sc->callback_data == data && sc->entry->mem_obj == mem)
            return sc;
    }
    return nullptr;
}

/* Takes sc out of its MemObject's list. */
static void storeClientListUnlink(MemObject *mem, store_client *sc)
{
    // At an end of the list the head or tail pointer of mem moves in place of a neighbour's link.
    // A sole reader takes both else branches and leaves both pointers null.
    if (sc->prev)
        sc->prev->next = sc->next;
    else
        mem->clients = sc->next;
    if (sc->next)
        sc->next->prev = sc->prev;
    else
        mem->clients_tail = sc->prev;
    sc->next = sc->prev = nullptr;
}

void storeClientListForget(MemObject *mem)
{
    while (store_client *sc = mem->clients) {
        storeClientIndexRemove(mem, sc);
        storeClientListUnlink(mem, sc);
    }
}

int storeClientCopyPending(StoreEntry *e, void *data)
{
    if (e->mem_obj == nullptr)
        return 0;
    store_client *sc = storeClientListSearch(e->mem_obj, data);
    if (sc == nullptr)
        return 0;
    return sc->callback != nullptr;
}

static store_client_type_t storeClientType(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    // The start of the object has left memory, so a reader beginning at offset 0 needs the swap
    // file.
    if (mem->inmem_lo)
        return STORE_DISK_CLIENT;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        /* ENTRY_ABORTED entries have no swap file to read */
        debug(20, 1)("storeClientType: adding to ENTRY_ABORTED entry\n");
        return STORE_MEM_CLIENT;
    }
    if (e->store_status == STORE_OK)
        return mem->inmem_hi > 0 ? STORE_MEM_CLIENT : STORE_DISK_CLIENT;
    /* The first reader of a fetch reads from memory; later ones from the
     * swap file once their bytes have left memory. */
    return mem->nclients == 1 ? STORE_MEM_CLIENT : STORE_DISK_CLIENT;
}

void storeClientRegister(StoreEntry *e, void *data)
{
    MemObject *mem = e->mem_obj;
    xassert(mem);
    if (storeClientListSearch(mem, data) != nullptr)
        return;
    // Counted before storeClientType runs, which takes nclients == 1 as the first reader.
    mem->nclients++;
    store_client *sc = (store_client *)memAllocate(MEM_STORE_CLIENT);
    cbdataAdd(sc, storeClientFree, MEM_STORE_CLIENT);
    sc->callback_data = data;
    sc->seen_offset = 0;
    sc->copy_offset = 0;
    sc->swapin_fd = -1;
    sc->flags.disk_io_pending = 0;
    sc->copy_place = MemPageCursor{};
    sc->entry = e;
    sc->type = storeClientType(e);
    if (sc->type == STORE_DISK_CLIENT)
        xassert(e->swap_file_number > -1 || storeSwapOutAble(e));
    sc->prev = mem->clients_tail;
    sc->next = nullptr;
    if (mem->clients_tail)
        mem->clients_tail->next = sc;
    else
        mem->clients = sc;
    mem->clients_tail = sc;
    const unsigned int slot = storeClientIndexSlot(mem, data);
    sc->index_next = storeClientIndex[slot];
    storeClientIndex[slot] = sc;
}

/* Clears the outstanding callback before calling it, so that the callback
 * may start the next copy at once. */
static void storeClientCallback(store_client *sc, ssize_t sz)
{
    StoreCopyCallback *callback = sc->callback;
    char *buf = sc->copy_buf;
    xassert(callback != NULL);
    sc->callback = nullptr;
    callback(sc->callback_data, buf, sz);
}

void storeClientCopyEvent(void *data)
{
    store_client *sc = (store_client *)data;
    debug(20, 3)("storeClientCopyEvent: Running\n");
    // Cleared first, or storeClientCopy2 would take the event as still to come and return without
    // serving.
    sc->flags.copy_event_pending = 0;
    if (sc->callback == nullptr)
        return;
    storeClientCopy2(sc->entry, sc);
}

void storeClientCopy(StoreEntry *e, int64_t seen_offset, int64_t copy_offset, size_t size, char *buf,
                     StoreCopyCallback *callback, void *data)
{
    xassert(!EBIT_TEST(e->flags, ENTRY_ABORTED));
    debug(20, 3)("storeClientCopy: %s, seen %" PRId64 ", want %" PRId64 ", size %d, cb %p, cbdata %p\n",
                 storeEntryKeyText(e), seen_offset, copy_offset, (int)size, (void *)callback, data);
    xassert(e->mem_obj != NULL);
    store_client *sc = storeClientListSearch(e->mem_obj, data);
    xassert(sc != NULL);
    xassert(sc->callback == NULL);
    sc->copy_offset = copy_offset;
    sc->seen_offset = seen_offset;
    sc->callback = callback;
    sc->copy_buf = buf;
    sc->copy_size = size;
    // This may run the callback, which may unregister the reader, so sc is not used afterwards.
    storeClientCopy2(e, sc);
}

void storeClientCopy2(StoreEntry *e, store_client *sc)
{
    if (sc->flags.copy_event_pending)
        return;
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(20, 5)("storeClientCopy2: returning because ENTRY_FWD_HDR_WAIT set\n");
        return;
    }
    if (sc->flags.store_copying) {
        /* called from inside this client's own callback: never recurse */
        sc->flags.copy_event_pending = 1;
        debug(20, 3)("storeClientCopy2: Queueing storeClientCopyEvent()\n");
        eventAdd("storeClientCopyEvent", storeClientCopyEvent, sc, 0.0, 0);
        return;
    }
    // The callback may unregister the reader and so call cbdataFree on sc, yet its flags are
    // written again below. The lock keeps the memory until cbdataUnlock.
    cbdataLock(sc);
    sc->flags.store_copying = 1;
    debug(20, 3)("storeClientCopy2: %s\n", storeEntryKeyText(e));
    xassert(sc->callback != NULL);
    MemObject *mem = e->mem_obj;
    // The end is tested first. In a complete object of 1000 bytes, offsets 1000 and 2000 both give
    // size 0 here, while 999 goes on to the copying branches.
    if (e->store_status != STORE_PENDING && mem->object_sz >= 0 && sc->copy_offset >= mem->object_sz) {
        /* end of object */
        sc->flags.disk_io_pending = 0;
        storeClientCallback(sc, 0);
    } else if (e->store_status == STORE_PENDING && sc->seen_offset >= mem->inmem_hi) {
        // The callback stays set, so InvokeHandlers can retry the request later. The test uses
        // seen_offset: a reader that has seen 3 of 3 bytes waits, even if it asks from offset 0
        // again.
        debug(20, 3)("storeClientCopy2: Waiting for more\n");
    } else if (sc->copy_offset >= mem->inmem_lo && sc->copy_offset < mem->inmem_hi) {
        debug(20, 3)("storeClientCopy2: Copying from memory\n");
        int64_t sz = memCopyAt(&mem->data, &sc->copy_place, sc->copy_offset, sc->copy_buf, sc->copy_size);
        sc->flags.disk_io_pending = 0;
        storeClientCallback(sc, (ssize_t)sz);
    } else if (sc->swapin_fd < 0) {
        debug(20, 3)("storeClientCopy2: Need to open swap in file\n");
        xassert(sc->type == STORE_DISK_CLIENT);
        /* The bytes asked for left memory, and a swap file given up meanwhile
         * no longer holds them. */
        if (storeTooManyDiskFilesOpen() || e->swap_file_number < 0 ||
            (e->swap_status != SWAPOUT_WRITING && e->swap_status != SWAPOUT_DONE)) {
            storeClientCallback(sc, -1);
        } else if (!sc->flags.disk_io_pending) {
            // Set before the call, so that another attempt while the open is under way ends in the
            // branch below and opens no second file.
            sc->flags.disk_io_pending = 1;
            storeClientSwapInStart(sc);
        } else {
            debug(20, 2)("storeClientCopy2: Averted multiple fd operation\n");
        }
    } else {
        debug(20, 3)("storeClientCopy: reading from disk FD %d\n", sc->swapin_fd);
        xassert(sc->type == STORE_DISK_CLIENT);
        // A wake-up while disk I/O is under way must not start a second read for the same request.
        if (!sc->flags.disk_io_pending)
            storeClientFileRead(sc);
        else
            debug(20, 2)("storeClientCopy2: Averted multiple fd operation\n");
    }
    sc->flags.store_copying = 0;
    cbdataUnlock(sc);
}

int storeUnregister(StoreEntry *e, void *data)
{
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    debug(20, 3)("storeUnregister: called for '%s'\n", storeEntryKeyText(e));
    store_client *sc = storeClientListSearch(mem, data);
    if (sc == nullptr)
        return 0;
    if (sc == mem->clients) {
        /* the fetch no longer has the connection of the reader that started it */
        mem->fd = -1;
    }
    // Index, list and count are settled before the callback below, so code called from there no
    // longer finds or counts this reader.
    storeClientIndexRemove(mem, sc);
    storeClientListUnlink(mem, sc);
    mem->nclients--;
    sc->flags.disk_io_pending = 0;
    if (e->store_status == STORE_OK && e->swap_status != SWAPOUT_DONE)
        storeCheckSwapOut(e);
    storeClientFileClose(sc);
    // sc is still valid, as cbdataFree comes after this. storeClientCallback clears the field
    // before calling, so the reader hears -1 once.
    if (sc->callback != nullptr) {
        debug(20, 3)("storeUnregister: store_client for %s has a callback\n", urlLogForm(mem->url));
        storeClientCallback(sc, -1);
    }
    cbdataFree(sc);
    xassert(e->lock_count > 0);
    if (mem->nclients == 0)
        CheckQuickAbort(e);
    return 1;
}

int storePendingNClients(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    int npend = mem == nullptr ? 0 : mem->nclients;
    debug(20, 3)("storePendingNClients: returning %d\n", npend);
    return npend;
}

int64_t storeLowestMemReaderOffset(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    int64_t lowest = mem->inmem_hi;
    for (const store_client *sc = mem->clients; sc; sc = sc->next) {
        if (sc->callback_data == nullptr)
            continue;
        // Disk clients can turn to the swap file. With a memory client at 5000 and a disk client
        // at 10, the result is 5000.
        if (sc->type != STORE_MEM_CLIENT)
            continue;
        // The offset of an answered copy still counts, as it stays in the record until the next
        // request.
        if (sc->copy_offset < lowest)
            lowest = sc->copy_offset;
    }
    return lowest;
}

void InvokeHandlers(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    xassert(mem->clients != NULL || mem->nclients == 0);
    debug(20, 3)("InvokeHandlers: %s\n", storeEntryKeyText(e));
    int i = 0;
    store_client *nx;
    for (store_client *sc = mem->clients; sc; sc = nx, i++) {
        /* the client may leave during its callback */
        nx = sc->next;
        debug(20, 3)("InvokeHandlers: checking client #%d\n", i);
        if (sc->callback_data == nullptr)
            continue;
        if (sc->callback == nullptr)
            continue;
        storeClientCopy2(e, sc);
    }
}

int storeTooManyDiskFilesOpen(void)
{
    if (Config.max_open_disk_fds == 0)
        return 0;
    // Strictly greater: with a limit of 1, one open file passes and two are refused.
    return store_open_disk_files > Config.max_open_disk_fds;
}

int CheckQuickAbort2(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    xassert(mem);
    debug(20, 3)("CheckQuickAbort2: entry=%p, mem=%p\n", (const void *)e, (const void *)mem);
    // This rule and the next come before the off switch, so an uncachable or private entry is
    // aborted even with quick_abort_min at -1.
    if (mem->request && !mem->request->flags.cachable) {
        debug(20, 3)("CheckQuickAbort2: YES !mem->request->flags.cachable\n");
        return 1;
    }
    if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(20, 3)("CheckQuickAbort2: YES KEY_PRIVATE\n");
        return 1;
    }
    int64_t expectlen = httpReplyBodyEnd(mem->reply);
    int64_t curlen = mem->inmem_hi;
    /* A reply without a body by the method or its status has all it needs
     * once its header is in, whether or not it gives a length. */
    if (mem->reply->hdr_sz > 0 && httpReplyHasNoBody(mem->reply, mem->method) &&
        curlen >= mem->reply->hdr_sz) {
        debug(20, 3)("CheckQuickAbort2: NO complete at its header\n");
        return 0;
    }
    /* the directive is in KB; -1 switches quick abort off */
    int64_t minlen = (int64_t)(int)Config.quick_abort_min * 1024;
    int64_t maxlen = (int64_t)(int)Config.quick_abort_max * 1024;
    // The cast through int turns a stored 4294967295 back into -1, so minlen is -1024. Widened
    // directly, it would be a huge positive limit.
    if (minlen < 0) {
        debug(20, 3)("CheckQuickAbort2: NO disabled\n");
        return 0;
    }
    if (curlen > expectlen) {
        debug(20, 3)("CheckQuickAbort2: YES bad content length\n");
        return 1;
    }
    // Example with a minimum of 16 and a maximum of 64: at 960000 of 1000000 bytes, 40000 are
    // left. That is neither under 16384 nor over 65536, so the percentage decides.
    if ((expectlen - curlen) < minlen) {
        debug(20, 3)("CheckQuickAbort2: NO only little more left\n");
        return 0;
    }
    if ((expectlen - curlen) > maxlen) {
        debug(20, 3)("CheckQuickAbort2: YES too much left to go\n");
        return 1;
    }
    // Below 100, the divisor expectlen / 100 would be 0.
    if (expectlen < 100) {
        debug(20, 3)("CheckQuickAbort2: NO avoid FPE\n");
        return 0;
    }
    // In the same example 960000 / 10000 is 96, above a limit of 95, so the fetch goes on. At
    // 950000 the result is 95, which is not above it, and the fetch is aborted.
    if ((curlen / (expectlen / 100)) > Config.quick_abort_pct) {
        debug(20, 3)("CheckQuickAbort2: NO past point of no return\n");
        return 0;
    }
    debug(20, 3)("CheckQuickAbort2: YES default, returning 1\n");
    return 1;
}

void CheckQuickAbort(StoreEntry *e)
{
    if (e == nullptr)
        return;
    if (storePendingNClients(e) > 0)
        return;
    if (e->store_status != STORE_PENDING)
        return;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    if (CheckQuickAbort2(e) == 0)
        return;
    statCounter.aborted_requests++;
    storeAbort(e);
}
