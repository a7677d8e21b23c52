/*
 * Store entries and their life cycle: the index of keyed entries, creation,
 * locking, appends, completion and abort, the entry's times, release and the
 * cachability gate, and the store's start-up. Memory and disk replacement are
 * in store_maintain.cc, the readers in store_client.cc.
 */
#include "http/url.h"
#include "store/store.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpHdrCc.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/Stack.h"
#include "lib/hash.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"
#include "store/molvane.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_log.h"
#include "store/store_rebuild.h"
#include "store/store_swapin.h"
#include "store/store_swapout.h"

const char *memStatusStr[] = {"NOT_IN_MEMORY", "IN_MEMORY"};
const char *pingStatusStr[] = {"PING_NONE", "PING_WAITING", "PING_DONE"};
const char *storeStatusStr[] = {"STORE_OK", "STORE_PENDING"};
const char *swapStatusStr[] = {"SWAPOUT_NONE", "SWAPOUT_OPENING", "SWAPOUT_WRITING", "SWAPOUT_DONE"};

MEM_RECORD_SIZE_CHUNKED(MEM_STOREENTRY, StoreEntry);
MEM_RECORD_SIZE(MEM_MEMOBJECT, MemObject);

hash_table *store_table = nullptr;
int store_bucket_count = 0;
int store_maintain_rate = 0;
dlink_list store_lru = {nullptr, nullptr};
dlink_list inmem_lru = {nullptr, nullptr};
int store_hot_objects = 0;

/* Bounded formatting buffer of storeAppendVPrintf. */
#define STORE_PRINTF_BUF_SZ 4096

/* Entries released while the index is rebuilt, each holding one lock. */
static Stack late_release_stack;
static int late_release_count = 0;
/* Late releases carried out per run of the event. */
#define LATE_RELEASE_BATCH 10

/* Outcomes of storeCheckCachable, in page order. */
static struct {
    int non_get;
    int not_entry_cachable;
    int release_request;
    int wrong_content_length;
    int negative_cached;
    int too_big;
    int private_key;
    int too_many_open_files;
    int too_many_open_fds;
    int lru_age_too_low;
    int yes_default;
} store_check_cachable_hist;

/* ---- index ---- */

/* The lookup of hash_lookup, with the keys compared in place and inline:
 * every hit and miss, and every record the rebuild replays, takes one. */
static StoreEntry *storeHashFind(const StoreKey *key)
{
    for (StoreEntry *e = (StoreEntry *)hash_key_chain(store_table, key); e; e = e->next) {
        if (memcmp(e->key, key, MD5_DIGEST_CHARS) == 0)
            return e;
    }
    return nullptr;
}

StoreEntry *storeGet(const StoreKey *key)
{
    debug(20, 3)("storeGet: looking up %s\n", storeKeyText(key));
    return storeHashFind(key);
}

StoreEntry *storeGetPublic(const char *url, method_t method)
{
    return storeGet(storeKeyPublic(url, method));
}

/* The bucket count and the replacement rate derived from it follow the
 * index as it grows; the rate stays at least 1. */
static void storeNoteBucketCount(int buckets)
{
    store_bucket_count = buckets;
    store_maintain_rate = std::max(1, STORE_MAINTAIN_DAY / buckets);
}

/* The index reads the key in place and links through next alone. */
static_assert(offsetof(StoreEntry, next) == offsetof(hash_link, next), "the entry starts as a hash_link");
static_assert(offsetof(StoreEntry, key) >= sizeof(hash_link), "the key lies beyond the link");

void storeHashCreate(void)
{
    store_table = hash_create_inline(storeKeyHashCmp, store_bucket_count, storeKeyHashHash,
                                     (unsigned int)offsetof(StoreEntry, key));
}

void storeHashInsert(StoreEntry *e, const StoreKey *key)
{
    debug(20, 3)("storeHashInsert: Inserting Entry %p key '%s'\n", (void *)e, storeKeyText(key));
    xassert(!e->keyed);
    storeKeyCopy(e->key, key);
    e->keyed = 1;
    hash_join(store_table, (hash_link *)e);
    dlinkAddHead(e, &e->lru, &store_lru);
    if (store_table->size != (unsigned int)store_bucket_count)
        storeNoteBucketCount((int)store_table->size);
}

void storeHashReserve(int count)
{
    if (count <= 0)
        return;
    hash_reserve(store_table, (unsigned int)std::min<int64_t>((int64_t)store_table->count + count, UINT_MAX));
    if (store_table->size != (unsigned int)store_bucket_count)
        storeNoteBucketCount((int)store_table->size);
}

void storeHashInsertOldest(StoreEntry *e, const StoreKey *key)
{
    storeHashInsert(e, key);
    dlinkRemove(&e->lru, &store_lru);
    dlinkAddTail(e, &e->lru, &store_lru);
}

int storeHashWalkDone(unsigned int next, unsigned int seen_size)
{
    return next >= store_table->size || (seen_size > 0 && next >= seen_size);
}

int storeHashWalkBuckets(unsigned int *seen_size)
{
    unsigned int size = store_table->size;
    unsigned int gained = *seen_size && size > *seen_size ? size - *seen_size : 0;
    *seen_size = size;
    return (int)((size + STORE_WALK_STEPS - 1) / STORE_WALK_STEPS + gained);
}

void storeHashDelete(StoreEntry *e)
{
    hash_remove_link(store_table, (hash_link *)e);
    dlinkRemove(&e->lru, &store_lru);
    memset(e->key, 0, sizeof(e->key));
    e->keyed = 0;
}

void storeSetPrivateKey(StoreEntry *e)
{
    if (e->keyed) {
        if (EBIT_TEST(e->flags, KEY_PRIVATE))
            return;
        /* The public key is given up: the swap log forgets the file. */
        if (e->swap_file_number > -1)
            storeDirSwapLog(e, SWAP_LOG_DEL);
        storeHashDelete(e);
    }
    if (store_key_counter == INT_MAX)
        store_key_counter = 1;
    else
        store_key_counter++;
    MemObject *mem = e->mem_obj;
    const StoreKey *newkey;
    if (mem) {
        mem->id = store_key_counter;
        newkey = storeKeyPrivate(mem->url, mem->method, mem->id);
    } else {
        newkey = storeKeyPrivate("JUNK", METHOD_NONE, store_key_counter);
    }
    xassert(hash_lookup(store_table, newkey) == NULL);
    EBIT_SET(e->flags, KEY_PRIVATE);
    storeHashInsert(e, newkey);
}

/* Moves e, which holds no public key, under the public key key. */
static void storeTakePublicKey(StoreEntry *e, const StoreKey *key)
{
    if (e->keyed)
        storeHashDelete(e);
    EBIT_CLR(e->flags, KEY_PRIVATE);
    storeHashInsert(e, key);
    if (e->swap_file_number > -1)
        storeDirSwapLog(e, SWAP_LOG_ADD);
}

/*
 * A copy set aside. A new object does not yet stand in the place of the
 * copy whose key it takes while it is still arriving: its client may reset,
 * its server fail, the swap-out refuse it. Released at once, the copy would
 * be lost for every other client by what one request did. So it waits,
 * locked, under the aside key of its URL (at most one copy per URL and
 * method), for the entry that holds the URL's public key: it is released
 * once that entry stands, and takes the key back when the entry gives it
 * up without standing. Only a pending entry waits for such a copy.
 */

/* Copies kept aside now: none nearly always, and then an entry's end
 * looks for none. */
static int store_aside_count = 0;

/* A copy kept aside waits for the entry that holds its URL's public key. */
static int storeHoldsPublicKey(const StoreEntry *e)
{
    return e->keyed && !EBIT_TEST(e->flags, KEY_PRIVATE);
}

StoreEntry *storeDisplacedCopy(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (store_aside_count == 0 || mem == nullptr || mem->url == nullptr)
        return nullptr;
    return storeHashFind(storeKeyAside(mem->url, mem->method));
}

/* 1 when old, the holder of the key that pending e takes, is a copy worth
 * keeping aside: complete, kept, not a negative reply, and no swap-out of
 * its own under way (which would refuse it under a key that is not
 * public). */
static int storeMaySetAside(const StoreEntry *e, const StoreEntry *old)
{
    if (e->store_status != STORE_PENDING || storeDisplacedCopy(e) != nullptr)
        return 0;
    if (old->store_status != STORE_OK || old->swap_status == SWAPOUT_OPENING ||
        old->swap_status == SWAPOUT_WRITING)
        return 0;
    return !EBIT_TEST(old->flags, RELEASE_REQUEST) && !EBIT_TEST(old->flags, ENTRY_ABORTED) &&
           !EBIT_TEST(old->flags, ENTRY_NEGCACHED);
}

/* e takes the public key from old: old goes aside, or is made private and
 * released. */
static void storeDisplace(StoreEntry *e, StoreEntry *old)
{
    const MemObject *mem = e->mem_obj;
    if (!storeMaySetAside(e, old)) {
        storeSetPrivateKey(old);
        storeRelease(old);
        return;
    }
    debug(20, 3)("storeDisplace: '%s' kept aside until the new object stands\n", urlLogForm(mem->url));
    /* The public key is given up: the swap log forgets the file until the
     * copy takes the key back. */
    if (old->swap_file_number > -1)
        storeDirSwapLog(old, SWAP_LOG_DEL);
    storeHashDelete(old);
    EBIT_SET(old->flags, KEY_PRIVATE);
    if (old->mem_obj)
        old->mem_obj->id = 0;
    storeHashInsert(old, storeKeyAside(mem->url, mem->method));
    storeLockObject(old);
    store_aside_count++;
}

/* The copy kept aside for the URL of e, taken from its aside key (keyless
 * until it is given a key again), or none. */
static StoreEntry *storeDisplacedTake(StoreEntry *e)
{
    StoreEntry *old = storeDisplacedCopy(e);
    if (old == nullptr)
        return nullptr;
    storeHashDelete(old);
    store_aside_count--;
    return old;
}

/* e, which holds the public key, stands in the place of the copy kept
 * aside, or is released on purpose: the copy goes. */
static void storeDisplacedRelease(StoreEntry *e)
{
    StoreEntry *old = storeDisplacedTake(e);
    if (old == nullptr)
        return;
    storeSetPrivateKey(old);
    storeReleaseRequest(old);
    storeUnlockObject(old);
}

/* e, which held the public key, will not stand: the copy kept aside takes
 * the key back (from e, which may still hold it), unless another entry
 * holds it by now or the copy was itself given up meanwhile. */
static void storeDisplacedRestore(StoreEntry *e)
{
    StoreEntry *old = storeDisplacedTake(e);
    if (old == nullptr)
        return;
    const MemObject *mem = e->mem_obj;
    if (storeHashFind(storeKeyPublic(mem->url, mem->method)) == e)
        storeSetPrivateKey(e);
    const StoreKey *key = storeKeyPublic(mem->url, mem->method);
    if (!EBIT_TEST(old->flags, RELEASE_REQUEST) && !EBIT_TEST(old->flags, ENTRY_ABORTED) &&
        storeHashFind(key) == nullptr) {
        debug(20, 3)("storeDisplacedRestore: the copy kept aside takes '%s' back\n", urlLogForm(mem->url));
        storeTakePublicKey(old, key);
    } else {
        storeSetPrivateKey(old);
        storeReleaseRequest(old);
    }
    storeUnlockObject(old);
}

void storeSetPublicKey(StoreEntry *e)
{
    if (e->keyed && !EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    MemObject *mem = e->mem_obj;
    xassert(mem);
    xassert(!EBIT_TEST(e->flags, RELEASE_REQUEST));
    const StoreKey *newkey = storeKeyPublic(mem->url, mem->method);
    StoreEntry *e2 = storeHashFind(newkey);
    if (e2 != nullptr) {
        debug(20, 3)("storeSetPublicKey: Making old '%s' private.\n", urlLogForm(mem->url));
        storeDisplace(e, e2);
        newkey = storeKeyPublic(mem->url, mem->method);
    }
    storeTakePublicKey(e, newkey);
}

void storeSizeHashTable(void)
{
    unsigned int avg = (unsigned int)Config.store_avg_object_size;
    int per_bucket = Config.store_objects_per_bucket;
    /* A zero divisor is taken as "no estimate": the smallest table. */
    unsigned int objects = avg ? (unsigned int)Config.cache_swap / avg : 0;
    debug(20, 1)("Swap maxSize %d KB, estimated %d objects\n", (int)Config.cache_swap, (int)objects);
    int wanted = per_bucket > 0 ? (int)objects / per_bucket : 0;
    debug(20, 1)("Target number of buckets: %d\n", wanted);
    storeNoteBucketCount(storeKeyHashBuckets(wanted));
    xassert(store_maintain_rate > 0);
    debug(20, 1)("Using %d Store buckets, replacement runs every %d second%s\n", store_bucket_count,
                 store_maintain_rate, store_maintain_rate == 1 ? "" : "s");
    debug(20, 1)("Max Mem  size: %d KB\n", (int)(Config.cache_mem / 1024));
    debug(20, 1)("Max Swap size: %d KB\n", (int)Config.cache_swap);
}

/* ---- creation and destruction ---- */

MemObject *new_MemObject(const char *url, const char *log_url)
{
    MemObject *mem = (MemObject *)memAllocate(MEM_MEMOBJECT);
    mem->reply = httpReplyCreate();
    mem->url = xstrdup(url);
    mem->log_url = log_url ? xstrdup(log_url) : nullptr;
    mem->swapout.fd = -1;
    mem->object_sz = -1;
    mem->fd = -1;
    debug(20, 3)("new_MemObject: returning %p\n", (void *)mem);
    return mem;
}

StoreEntry *new_StoreEntry(int mem_obj_flag, const char *url, const char *log_url)
{
    StoreEntry *e = (StoreEntry *)memAllocate(MEM_STOREENTRY);
    if (mem_obj_flag)
        e->mem_obj = new_MemObject(url, log_url);
    debug(20, 3)("new_StoreEntry: returning %p\n", (void *)e);
    e->expires = e->lastmod = e->lastref = e->timestamp = -1;
    e->swap_file_number = -1;
    return e;
}

void storeCreateMemObject(StoreEntry *e, const char *url, const char *log_url)
{
    if (e->mem_obj)
        return;
    e->mem_obj = new_MemObject(url, log_url);
}

void destroy_MemObject(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    int ctx = ctxEnter(mem->log_url ? mem->log_url : mem->url); /* passwords masked */
    debug(20, 3)("destroy_MemObject: destroying %p\n", (void *)mem);
    e->mem_obj = nullptr;
    if (!shutting_down)
        xassert(mem->swapout.fd == -1);
    memFreeAllPages(&mem->data);
    xassert(mem->fd == -1 || mem->clients == NULL);
    storeClientListForget(mem);
    httpReplyDestroy(mem->reply);
    mem->reply = nullptr;
    if (mem->request) {
        requestUnlink(mem->request);
        mem->request = nullptr;
    }
    ctxExit(ctx);
    xfree(mem->url);
    xfree(mem->log_url);
    memFree(mem, MEM_MEMOBJECT);
}

StoreEntry *storeCreateEntry(const char *url, const char *log_url, request_flags flags, method_t method)
{
    /* The logged form: passwords in the URL are masked there. */
    debug(20, 3)("storeCreateEntry: '%s'\n", log_url ? log_url : url);
    StoreEntry *e = new_StoreEntry(1, url, log_url);
    e->lock_count = 1;
    MemObject *mem = e->mem_obj;
    mem->method = method;
    /* pending before it takes a key: a copy whose public key it takes is
     * kept aside until it stands */
    e->store_status = STORE_PENDING;
    if (use_private_keys == 0 && flags.hierarchical)
        storeSetPublicKey(e);
    else
        storeSetPrivateKey(e);
    if (flags.cachable) {
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        EBIT_CLR(e->flags, RELEASE_REQUEST);
    } else {
        EBIT_CLR(e->flags, ENTRY_CACHABLE);
        storeReleaseRequest(e);
    }
    storeSetMemStatus(e, NOT_IN_MEMORY);
    e->swap_status = SWAPOUT_NONE;
    e->swap_file_number = -1;
    e->refcount = 0;
    e->lastref = currentSeconds;
    e->timestamp = 0;
    e->ping_status = PING_NONE;
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    return e;
}

/* ---- use ---- */

void storeLockObject(StoreEntry *e)
{
    if (e->lock_count++ == 0 && e->keyed) {
        dlinkRemove(&e->lru, &store_lru);
        dlinkAddHead(e, &e->lru, &store_lru);
    }
    debug(20, 3)("storeLockObject: key '%s' count=%d\n", storeEntryKeyText(e),
                 (int)e->lock_count);
    e->lastref = currentSeconds;
}

/* The whole object is still in memory, so the entry can stay a hot object. */
static int storeKeepInMemory(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    if (mem->data.head == nullptr)
        return 0;
    return mem->inmem_lo == 0;
}

/* Frees the header fields of an entry going idle in memory when its reply
 * is the parse of the header its pages start with: storeReplyFields parses
 * them again from there. A hit parses its own copy from its first piece. */
static void storeReplyDropFields(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    HttpReply *rep = mem->reply;
    if (!mem->reply_is_stored_header || rep->pstate != psParsed || rep->fields_dropped)
        return;
    if (mem->data.origin_offset != 0 || mem->inmem_hi < rep->hdr_sz || rep->hdr_sz <= 0)
        return;
    httpReplyDropFields(rep);
}

HttpReply *storeReplyFields(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    xassert(mem != NULL);
    HttpReply *rep = mem->reply;
    if (!rep->fields_dropped)
        return rep;
    const int64_t len = rep->hdr_sz;
    char page[SM_PAGE_SIZE + 1];
    char *text = len < (int64_t)sizeof(page) ? page : (char *)xmalloc((size_t)len + 1);
    const int copied = mem->data.origin_offset == 0 && memCopy(&mem->data, 0, text, (size_t)len) == len;
    text[copied ? len : 0] = '\0';
    const int restored = httpReplyRestoreFields(rep, text);
    if (text != page)
        xfree(text);
    if (!restored) {
        /* cannot happen while the pages hold what was parsed; the object
         * goes rather than be served without its fields */
        debug(20, 1)("storeReplyFields: the stored header of %s no longer parses\n", storeEntryKeyText(e));
        mem->reply_is_stored_header = 0;
        storeReleaseRequest(e);
    }
    return rep;
}

HttpReply *storeReplyReaderCopy(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    HttpReply *rep = mem->reply;
    xassert(mem->reply_is_stored_header && rep->pstate == psParsed && !rep->fields_dropped);
    const int pages_hold_header = mem->data.origin_offset == 0 && mem->inmem_lo == 0 && rep->hdr_sz > 0 &&
                                  mem->inmem_hi >= rep->hdr_sz;
    if (e->store_status == STORE_OK && mem->nclients == 1 && pages_hold_header)
        return httpReplyTakeFields(rep);
    return httpReplyClone(rep);
}

int storeUnlockObject(StoreEntry *e)
{
    xassert(e->lock_count > 0);
    e->lock_count--;
    debug(20, 3)("storeUnlockObject: key '%s' count=%d\n", storeEntryKeyText(e),
                 (int)e->lock_count);
    if (e->lock_count)
        return (int)e->lock_count;
    if (e->store_status == STORE_PENDING)
        EBIT_SET(e->flags, RELEASE_REQUEST);
    xassert(storePendingNClients(e) == 0);
    if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        storeRelease(e);
        return 0;
    }
    if (storeKeepInMemory(e)) {
        storeSetMemStatus(e, IN_MEMORY);
        if (e->mem_obj->request) {
            requestUnlink(e->mem_obj->request);
            e->mem_obj->request = nullptr;
        }
        storeReplyDropFields(e);
        return 0;
    }
    if (e->mem_obj) {
        debug(20, 3)("storePurgeMem: Freeing memory-copy of %s\n", storeEntryKeyText(e));
        storeSetMemStatus(e, NOT_IN_MEMORY);
        destroy_MemObject(e);
        if (e->swap_status != SWAPOUT_DONE) {
            /* may destroy e */
            storeRelease(e);
            return 0;
        }
    }
    if (e->keyed && EBIT_TEST(e->flags, KEY_PRIVATE)) {
        dlinkRemove(&e->lru, &store_lru);
        dlinkAddTail(e, &e->lru, &store_lru);
    }
    return 0;
}

void storeAppend(StoreEntry *e, const char *buf, int64_t len)
{
    MemObject *mem = e->mem_obj;
    xassert(mem != NULL);
    xassert(len >= 0);
    xassert(e->store_status == STORE_PENDING);
    if (len) {
        debug(20, 5)("storeAppend: appending %" PRId64 " bytes for '%s'\n", len, storeEntryKeyText(e));
        storeGetMemSpace(len);
        memAppend(&mem->data, buf, len);
        mem->inmem_hi += len;
    }
    if (EBIT_TEST(e->flags, ENTRY_DELAY_SENDING))
        return;
    InvokeHandlers(e);
    storeCheckSwapOut(e);
}

void storeAppendVPrintf(StoreEntry *e, const char *fmt, va_list ap)
{
    static char buf[STORE_PRINTF_BUF_SZ];
    buf[0] = '\0';
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0)
        n = 0;
    if (n > (int)sizeof(buf) - 1)
        n = (int)sizeof(buf) - 1;
    storeAppend(e, buf, n);
}

void storeAppendPrintf(StoreEntry *e, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    storeAppendVPrintf(e, fmt, ap);
    va_end(ap);
}

void storeBuffer(StoreEntry *e)
{
    EBIT_SET(e->flags, ENTRY_DELAY_SENDING);
}

void storeBufferFlush(StoreEntry *e)
{
    EBIT_CLR(e->flags, ENTRY_DELAY_SENDING);
    InvokeHandlers(e);
    storeCheckSwapOut(e);
}

void storeSetMemStatus(StoreEntry *e, mem_status_t new_status)
{
    MemObject *mem = e->mem_obj;
    if (new_status == e->mem_status)
        return;
    xassert(mem != NULL);
    if (new_status == IN_MEMORY) {
        xassert(mem->inmem_lo == 0);
        dlinkAddHead(e, &mem->lru, &inmem_lru);
        store_hot_objects++;
    } else {
        dlinkRemove(&mem->lru, &inmem_lru);
        store_hot_objects--;
    }
    e->mem_status = new_status;
}

int64_t storeObjectLen(const StoreEntry *e)
{
    xassert(e->mem_obj != NULL);
    return e->mem_obj->object_sz;
}

int64_t storeContentLen(const StoreEntry *e)
{
    xassert(e->mem_obj != NULL);
    xassert(e->mem_obj->reply != NULL);
    return e->mem_obj->object_sz - e->mem_obj->reply->hdr_sz;
}

const char *storeUrl(const StoreEntry *e)
{
    if (e == nullptr)
        return "[null_entry]";
    if (e->mem_obj == nullptr)
        return "[null_mem_obj]";
    return e->mem_obj->url;
}

/* The words of the set flag bits, in bit order, comma separated; the same
 * text the statistics pages print. Static, reused by the next call. */
const char *storeEntryFlags(const StoreEntry *e)
{
    static const char *const words[] = {"SPECIAL", "REVALIDATE", "DELAY_SENDING", "RELEASE_REQUEST",
                                        "REFRESH_REQUEST", "CACHABLE", "DISPATCHED", "PRIVATE",
                                        "FWD_HDR_WAIT", "NEGCACHED", "VALIDATED", "BAD_LENGTH", "ABORTED"};
    static char buf[256];
    buf[0] = '\0';
    for (int bit = 0; bit < (int)(sizeof(words) / sizeof(words[0])); bit++) {
        if (!EBIT_TEST(e->flags, bit))
            continue;
        if (buf[0])
            strcat(buf, ",");
        strcat(buf, words[bit]);
    }
    return buf;
}

void storeEntryDump(const StoreEntry *e, int l)
{
    debug(20, l)("StoreEntry->key: %s\n", e->keyed ? storeEntryKeyText(e) : "[null]");
    debug(20, l)("StoreEntry->next: %p\n", (void *)e->next);
    debug(20, l)("StoreEntry->mem_obj: %p\n", (void *)e->mem_obj);
    debug(20, l)("StoreEntry->timestamp: %d\n", (int)e->timestamp);
    debug(20, l)("StoreEntry->lastref: %d\n", (int)e->lastref);
    debug(20, l)("StoreEntry->expires: %d\n", (int)e->expires);
    debug(20, l)("StoreEntry->lastmod: %d\n", (int)e->lastmod);
    debug(20, l)("StoreEntry->swap_file_sz: %d\n", (int)e->swap_file_sz);
    debug(20, l)("StoreEntry->refcount: %d\n", (int)e->refcount);
    debug(20, l)("StoreEntry->flags: %s\n", storeEntryFlags(e));
    debug(20, l)("StoreEntry->swap_file_number: %d\n", (int)e->swap_file_number);
    debug(20, l)("StoreEntry->lock_count: %d\n", (int)e->lock_count);
    debug(20, l)("StoreEntry->mem_status: %d\n", (int)e->mem_status);
    debug(20, l)("StoreEntry->ping_status: %d\n", (int)e->ping_status);
    debug(20, l)("StoreEntry->store_status: %d\n", (int)e->store_status);
    debug(20, l)("StoreEntry->swap_status: %d\n", (int)e->swap_status);
}

void storeMemObjectDump(MemObject *mem)
{
    debug(20, 1)("MemObject->data.head: %p\n", (void *)mem->data.head);
    debug(20, 1)("MemObject->data.tail: %p\n", (void *)mem->data.tail);
    debug(20, 1)("MemObject->data.origin_offset: %" PRId64 "\n", mem->data.origin_offset);
    debug(20, 1)("MemObject->start_ping: %d.%06d\n", (int)mem->start_ping.tv_sec, (int)mem->start_ping.tv_usec);
    debug(20, 1)("MemObject->inmem_hi: %" PRId64 "\n", mem->inmem_hi);
    debug(20, 1)("MemObject->inmem_lo: %" PRId64 "\n", mem->inmem_lo);
    debug(20, 1)("MemObject->clients: %p\n", (void *)mem->clients);
    debug(20, 1)("MemObject->nclients: %d\n", mem->nclients);
    debug(20, 1)("MemObject->swapout.fd: %d\n", mem->swapout.fd);
    debug(20, 1)("MemObject->reply: %p\n", (void *)mem->reply);
    debug(20, 1)("MemObject->request: %p\n", (void *)mem->request);
    debug(20, 1)("MemObject->log_url: %p %s\n", (void *)mem->log_url, mem->log_url ? mem->log_url : "(NULL)");
}

/* ---- start-up ---- */

static StoreIndexHook *storeIndexHook = nullptr;

void storeSetIndexHook(StoreIndexHook *hook)
{
    storeIndexHook = hook;
}

void storeInit(void)
{
    storeKeyInit();
    storeSizeHashTable();
    storeHashCreate();
    if (storeIndexHook)
        storeIndexHook();
    storeLogOpen();
    if (storeVerifyCacheDirs() < 0) {
        fatal("\tFailed to verify one of the swap directories, Check cache.log\n"
              "\tfor details.  Run 'brelk -z' to create swap directories\n"
              "\tif needed, or if running Brelk for the first time.");
    }
    storeDirOpenSwapLogs();
    store_lru.head = store_lru.tail = nullptr;
    inmem_lru.head = inmem_lru.tail = nullptr;
    arrayInit(&late_release_stack);
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
    storeRebuildStart();
    quelmarRegister("storedir", "Store Directory Stats", storeDirReport, 0, 1);
    quelmarRegister("store_check_cachable_stats", "storeCheckCachable() Stats", storeCheckCachableStats, 0, 1);
}

/* ---- completion, abort and times ---- */

void storeComplete(StoreEntry *e)
{
    debug(20, 3)("storeComplete: '%s'\n", storeEntryKeyText(e));
    if (e->store_status != STORE_PENDING) {
        /* only an aborted entry that nobody reads may be completed again */
        xassert(EBIT_TEST(e->flags, ENTRY_ABORTED));
        xassert(e->mem_obj->nclients == 0);
        return;
    }
    MemObject *mem = e->mem_obj;
    mem->object_sz = mem->inmem_hi;
    e->store_status = STORE_OK;
    /* nothing more is appended: the last page need not stay a whole one */
    memTrimTail(&mem->data);
    xassert(e->mem_status == NOT_IN_MEMORY);
    if (!storeEntryValidLength(e)) {
        EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
        storeReleaseRequest(e);
    }
    /* The request's forwarding record (hier) takes the store-completion time
     * here (currentTime) once the access-log module defines that record. */
    InvokeHandlers(e);
    storeCheckSwapOut(e);
    /* What the swap-out decided counts: an object it refused does not
     * stand either, nor one its producer found cut short. */
    if (!storeHoldsPublicKey(e))
        return;
    if (!EBIT_TEST(e->flags, RELEASE_REQUEST) && !EBIT_TEST(e->flags, ENTRY_BAD_LENGTH))
        storeDisplacedRelease(e);
    else
        storeDisplacedRestore(e);
}

/* 1 when e holds the reply to a HEAD of its URL by its key. A MemObject
 * made again for an entry read back from disk knows no method; the public
 * key of the entry still tells which method it was stored for. */
static int storeEntryKeyIsHead(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem->method != METHOD_NONE || !e->keyed || mem->url == nullptr ||
        EBIT_TEST(e->flags, KEY_PRIVATE))
        return 0;
    return memcmp(e->key, storeKeyPublic(mem->url, METHOD_HEAD), MD5_DIGEST_CHARS) == 0;
}

int storeEntryValidLength(const StoreEntry *e)
{
    xassert(e->mem_obj != NULL);
    const HttpReply *reply = e->mem_obj->reply;
    /* the key's text is made only for lines that are written */
    debug(20, 3)("storeEntryValidLength: Checking '%s'\n", storeEntryKeyText(e));
    int64_t object_len = storeObjectLen(e);
    int64_t hdr_sz = reply->hdr_sz;
    int64_t content_length = reply->content_length;
    debug(20, 5)("storeEntryValidLength:     object_len = %" PRId64 "\n", object_len);
    debug(20, 5)("storeEntryValidLength:         hdr_sz = %" PRId64 "\n", hdr_sz);
    debug(20, 5)("storeEntryValidLength: content_length = %" PRId64 "\n", content_length);
    if (content_length < 0) {
        debug(20, 5)("storeEntryValidLength: Unspecified content length: %s\n", storeEntryKeyText(e));
        return 1;
    }
    if (hdr_sz == 0) {
        debug(20, 5)("storeEntryValidLength: Zero header size: %s\n", storeEntryKeyText(e));
        return 1;
    }
    if (e->mem_obj->method == METHOD_HEAD) {
        debug(20, 5)("storeEntryValidLength: HEAD request: %s\n", storeEntryKeyText(e));
        return 1;
    }
    if (reply->sline.status == HTTP_NOT_MODIFIED)
        return 1;
    if (reply->sline.status == HTTP_NO_CONTENT)
        return 1;
    int64_t diff = httpReplyBodyEnd(reply) - object_len;
    if (diff == 0)
        return 1;
    /* a HEAD read back from disk: its header alone, whatever its length
     * says (its key is hashed only here, when the length disagrees) */
    if (storeEntryKeyIsHead(e)) {
        debug(20, 5)("storeEntryValidLength: HEAD request: %s\n", storeEntryKeyText(e));
        return 1;
    }
    debug(20, 3)("storeEntryValidLength: %" PRId64 " bytes too %s; '%s'\n", diff < 0 ? -diff : diff,
                 diff < 0 ? "big" : "small", storeEntryKeyText(e));
    return 0;
}

void storeAbort(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    xassert(e->store_status == STORE_PENDING);
    xassert(mem != NULL);
    debug(20, 6)("storeAbort: %s\n", storeEntryKeyText(e));
    storeLockObject(e);
    storeNegativeCache(e);
    /* marked before and still holding the key: not through the mark below */
    if (storeHoldsPublicKey(e))
        storeDisplacedRestore(e);
    storeReleaseRequest(e);
    EBIT_SET(e->flags, ENTRY_ABORTED);
    storeSetMemStatus(e, NOT_IN_MEMORY);
    e->swap_status = SWAPOUT_NONE;
    e->store_status = STORE_OK;
    mem->object_sz = mem->inmem_hi;
    if (mem->abort.callback) {
        /* runs after the current handler has returned, at most once */
        eventAdd("mem->abort.callback", (EventHandler *)mem->abort.callback, mem->abort.data, 0.0, 0);
        mem->abort.callback = nullptr;
        mem->abort.data = nullptr;
    }
    InvokeHandlers(e);
    if (e->swap_file_number > -1 && storeSwapOutWritesPending(mem) == 0)
        storeSwapOutFileClose(e);
    storeUnlockObject(e);
}

void storeRegisterAbort(StoreEntry *e, StoreAbortCallback *cb, void *data)
{
    MemObject *mem = e->mem_obj;
    xassert(mem);
    xassert(mem->abort.callback == NULL);
    mem->abort.callback = cb;
    mem->abort.data = data;
}

void storeUnregisterAbort(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    xassert(mem);
    mem->abort.callback = nullptr;
}

/* 1 when the reply's expiry is the date of its Expires field, a time on
 * the server's clock; a max-age and an Expires that is not a date count on
 * ours. */
static int storeExpiresOnServerClock(const HttpReply *reply)
{
    if (reply->cache_control && reply->cache_control->max_age >= 0)
        return 0;
    return httpHeaderGetTime(&reply->header, HDR_EXPIRES) >= 0;
}

/* A time of the server's clock moved back by skew seconds onto ours; a
 * time that was set stays set (a negative one would mean none). */
static time_t storeTimeOnOurClock(time_t t, time_t skew)
{
    return t < 0 ? t : std::max(t - skew, (time_t)0);
}

void storeTimestampsSet(StoreEntry *e)
{
    const HttpReply *reply = storeReplyFields(e);
    time_t served = reply->date;
    e->expires = reply->expires;
    e->lastmod = reply->last_modified;
    /* A Date later than our clock would give the object a negative age,
     * which counts as stale: a server clock a second ahead would have
     * every fresh reply revalidated. The server's other times move with
     * its Date, so that the lifetime it gave is kept. */
    if (served > currentSeconds) {
        const time_t skew = served - currentSeconds;
        if (storeExpiresOnServerClock(reply))
            e->expires = storeTimeOnOurClock(e->expires, skew);
        e->lastmod = storeTimeOnOurClock(e->lastmod, skew);
        served = currentSeconds;
    } else if (served < 0) {
        served = currentSeconds;
    }
    e->timestamp = served;
}

void storeNegativeCache(StoreEntry *e)
{
    /* An error reply says itself how long it holds when it says so (its
     * max-age, its Expires): negative_ttl never keeps it longer. */
    const time_t until = currentSeconds + Config.negative_ttl;
    if (e->expires < 0 || e->expires > until)
        e->expires = until;
    EBIT_SET(e->flags, ENTRY_NEGCACHED);
}

void storeExpireNow(StoreEntry *e)
{
    debug(20, 3)("storeExpireNow: '%s'\n", storeEntryKeyText(e));
    e->expires = currentSeconds;
}

int storeEntryValidToSend(const StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED) && e->expires <= currentSeconds)
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        return 0;
    return 1;
}

void storeEntryReset(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3)("storeEntryReset: %s\n", urlLogForm(storeUrl(e)));
    xassert(mem->swapout.fd == -1);
    memFreeAllPages(&mem->data);
    mem->inmem_lo = mem->inmem_hi = 0;
    httpReplyDestroy(mem->reply);
    mem->reply = httpReplyCreate();
    mem->reply_is_stored_header = 0;
    /* The discarded reply's mark: the next one is judged on its own. */
    EBIT_CLR(e->flags, ENTRY_NEGCACHED);
}

/* ---- release and cachability ---- */

void storeReleaseRequest(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return;
    debug(20, 3)("storeReleaseRequest: '%s'\n", storeEntryKeyText(e));
    EBIT_SET(e->flags, RELEASE_REQUEST);
    /* nothing may make the key public or swap the object out afterwards */
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    const int held = storeHoldsPublicKey(e);
    storeSetPrivateKey(e);
    if (held)
        storeDisplacedRestore(e);
}

void storeRelease(StoreEntry *e)
{
    debug(20, 3)("storeRelease: Releasing: '%s'\n", storeEntryKeyText(e));
    /* An entry released on purpose takes its copy with it; one marked
     * before (a pending entry left by its last holder) gives it back when
     * it ends. */
    if (!EBIT_TEST(e->flags, RELEASE_REQUEST) && storeHoldsPublicKey(e))
        storeDisplacedRelease(e);
    if (storeEntryLocked(e)) {
        storeExpireNow(e);
        debug(20, 3)("storeRelease: Only setting RELEASE_REQUEST bit\n");
        storeReleaseRequest(e);
        return;
    }
    if (store_rebuilding) {
        /* The swap file stays until the rebuild is over: the index may not
         * yet know every other owner of its number. */
        storeSetPrivateKey(e);
        if (e->mem_obj) {
            storeSetMemStatus(e, NOT_IN_MEMORY);
            destroy_MemObject(e);
        }
        EBIT_SET(e->flags, RELEASE_REQUEST);
        e->lock_count++;
        arrayAppend(&late_release_stack, e);
        return;
    }
    storeLog(STORE_LOG_RELEASE, e);
    if (e->swap_file_number > -1) {
        storeUnlinkFileno(e->swap_file_number);
        storeDirMapClear(e->swap_file_number);
        /* a complete file counts from its swap-out or its restore */
        if (e->swap_status == SWAPOUT_DONE)
            storeDirAdjustSize(e->swap_file_number, e->swap_file_sz, -1);
        if (!EBIT_TEST(e->flags, KEY_PRIVATE))
            storeDirSwapLog(e, SWAP_LOG_DEL);
    }
    storeSetMemStatus(e, NOT_IN_MEMORY);
    destroy_StoreEntry(e);
}

void destroy_StoreEntry(StoreEntry *e)
{
    debug(20, 3)("destroy_StoreEntry: destroying %p\n", (void *)e);
    xassert(e != NULL);
    if (e->mem_obj)
        destroy_MemObject(e);
    if (e->keyed)
        storeHashDelete(e);
    xassert(!e->keyed);
    memFree(e, MEM_STOREENTRY);
}

void storeLateRelease(void *)
{
    if (store_rebuilding) {
        eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
        return;
    }
    for (int i = 0; i < LATE_RELEASE_BATCH; i++) {
        StoreEntry *e = (StoreEntry *)stackPop(&late_release_stack);
        if (e == nullptr) {
            debug(20, 1)("storeLateRelease: released %d objects\n", late_release_count);
            return;
        }
        storeUnlockObject(e);
        late_release_count++;
    }
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 0.0, 1);
}

void storeUnlinkFileno(int fileno)
{
    debug(20, 5)("storeUnlinkFileno: %08X\n", (unsigned int)fileno);
    storeSwapFileForget(fileno);
    molvaneUnlink(storeSwapFilePath(fileno, nullptr));
}

/* Refusal: marked for release, so never swapped out and released at the
 * last unlock; its readers still get all of its data from memory. */
static int storeCheckCachableRefuse(StoreEntry *e)
{
    if (!EBIT_TEST(e->flags, RELEASE_REQUEST))
        storeReleaseRequest(e);
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    return 0;
}

/* Largest object whose swap file size the swap file header and log records
 * can describe (32 bits, including a header of at most a few KB). */
#define STORE_MAX_SWAP_OBJECT_SZ ((int64_t)UINT32_MAX - 65536)

int storeTooBigToCache(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    int64_t size = mem->inmem_hi;
    /* A length announced by the reply counts before its bytes arrive. */
    const HttpReply *rep = mem->reply;
    if (rep && rep->content_length >= 0 && rep->hdr_sz > 0)
        size = std::max(size, httpReplyBodyEnd(rep));
    return (uint64_t)size > (uint64_t)Config.maximum_object_size || size > STORE_MAX_SWAP_OBJECT_SZ;
}

int storeCheckCachable(StoreEntry *e)
{
    if (!EBIT_TEST(e->flags, ENTRY_CACHABLE)) {
        debug(20, 2)("storeCheckCachable: NO: not cachable\n");
        store_check_cachable_hist.not_entry_cachable++;
        return storeCheckCachableRefuse(e);
    }
    if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        debug(20, 2)("storeCheckCachable: NO: release requested\n");
        store_check_cachable_hist.release_request++;
        return storeCheckCachableRefuse(e);
    }
    if (e->store_status == STORE_OK && EBIT_TEST(e->flags, ENTRY_BAD_LENGTH)) {
        debug(20, 2)("storeCheckCachable: NO: wrong content-length\n");
        store_check_cachable_hist.wrong_content_length++;
        return storeCheckCachableRefuse(e);
    }
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED)) {
        debug(20, 3)("storeCheckCachable: NO: negative cached\n");
        store_check_cachable_hist.negative_cached++;
        return 0;
    }
    if (storeTooBigToCache(e)) {
        debug(20, 2)("storeCheckCachable: NO: too big\n");
        store_check_cachable_hist.too_big++;
        return storeCheckCachableRefuse(e);
    }
    if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(20, 3)("storeCheckCachable: NO: private key\n");
        store_check_cachable_hist.private_key++;
        return storeCheckCachableRefuse(e);
    }
    if (e->swap_status != SWAPOUT_NONE)
        return 1;
    if (storeTooManyDiskFilesOpen()) {
        debug(20, 2)("storeCheckCachable: NO: too many disk files open\n");
        store_check_cachable_hist.too_many_open_files++;
        return storeCheckCachableRefuse(e);
    }
    if (fdFreeCount() < Reserved_FD_Count) {
        debug(20, 2)("storeCheckCachable: NO: too many FD's open\n");
        store_check_cachable_hist.too_many_open_fds++;
        return storeCheckCachableRefuse(e);
    }
    int age = storeExpiredReferenceAge();
    if (age <= 299) {
        debug(20, 2)("storeCheckCachable: NO: LRU Age = %d\n", age);
        store_check_cachable_hist.lru_age_too_low++;
        return storeCheckCachableRefuse(e);
    }
    store_check_cachable_hist.yes_default++;
    return 1;
}

void storeCheckCachableStats(Packer *p)
{
    packerPrintf(p, "Category\t Count\n");
    packerPrintf(p, "no.non_get\t%d\n", store_check_cachable_hist.non_get);
    packerPrintf(p, "no.not_entry_cachable\t%d\n", store_check_cachable_hist.not_entry_cachable);
    packerPrintf(p, "no.release_request\t%d\n", store_check_cachable_hist.release_request);
    packerPrintf(p, "no.wrong_content_length\t%d\n", store_check_cachable_hist.wrong_content_length);
    packerPrintf(p, "no.negative_cached\t%d\n", store_check_cachable_hist.negative_cached);
    packerPrintf(p, "no.too_big\t%d\n", store_check_cachable_hist.too_big);
    packerPrintf(p, "no.private_key\t%d\n", store_check_cachable_hist.private_key);
    packerPrintf(p, "no.too_many_open_files\t%d\n", store_check_cachable_hist.too_many_open_files);
    packerPrintf(p, "no.too_many_open_fds\t%d\n", store_check_cachable_hist.too_many_open_fds);
    packerPrintf(p, "no.lru_age_too_low\t%d\n", store_check_cachable_hist.lru_age_too_low);
    packerPrintf(p, "yes.default\t%d\n", store_check_cachable_hist.yes_default);
}
