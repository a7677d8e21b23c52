/*
 * Set-up shared by the object store's unit tests: the runtime the store
 * relies on (callback data, pools, the clock), the configuration values the
 * store reads, an empty index, and helpers to drain the event queue, to
 * throw away whatever entries a test left behind and to write a report page
 * into an entry.
 */
#pragma once

#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "lib/hash.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/runtime_test_init.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_packer.h"
#include "store/store_rebuild.h"

/* Writes a page into e as the cache manager does, through a packer bound to
 * the entry; page is a producer or any callable that takes the packer. */
template <typename Page>
inline void storeTestWritePage(StoreEntry *e, Page page)
{
    Packer p;
    packerToStoreInit(&p, e);
    page(&p);
    packerClean(&p);
}

inline void storeTestSetClock(time_t t, long usec = 0)
{
    currentTime.tv_sec = t;
    currentTime.tv_usec = usec;
    currentSeconds = t;
    currentTimeDouble = (double)t + (double)usec / 1e6;
}

/* The defaults of the directives the store reads. */
inline void storeTestConfigDefaults(void)
{
    Config.cache_swap = 102400;
    Config.cache_swap_high = 95;
    Config.cache_swap_low = 90;
    Config.cache_mem = 8 * 1024 * 1024;
    Config.quick_abort_min = 16;
    Config.quick_abort_max = 16;
    Config.quick_abort_pct = 95;
    Config.reference_age = 31536000;
    Config.negative_ttl = 300;
    Config.maximum_object_size = 4096 * 1024;
    Config.store_avg_object_size = 13;
    Config.store_objects_per_bucket = 50;
    Config.max_open_disk_fds = 0;
    Config.cache_store_log = nullptr;
    Config.logfile_rotate = 10;
    Config.refresh_pattern = nullptr;
    Config.onoff.reload_into_ims = 0;
}

/* Every byte e holds in memory, from its start to inmem_hi.
 * REQUIRES: e has a MemObject and none of its data was freed from memory. */
inline std::string storeTestEntryText(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    std::string s((size_t)mem->inmem_hi, '\0');
    if (mem->inmem_hi > 0)
        memCopy(&mem->data, 0, s.data(), s.size());
    return s;
}

/* Runs the events that are due, and those they queue for now, until none
 * is due; events queued for later stay queued. */
inline void storeTestRunEvents(void)
{
    for (int i = 0; i < 1000000 && eventNextDelay() <= 0; i++)
        eventRun();
}

/* Frees every entry left in the index, whatever its state. */
inline void storeTestDropAllEntries(void)
{
    if (store_table == nullptr)
        return;
    /* removals never fill a bucket already passed */
    unsigned int b = 0;
    for (;;) {
        hash_link *link = nullptr;
        for (; b < store_table->size && (link = hash_bucket_head(store_table, b)) == nullptr; b++)
            ;
        if (link == nullptr)
            break;
        StoreEntry *e = (StoreEntry *)link;
        if (e->mem_obj) {
            storeSetMemStatus(e, NOT_IN_MEMORY);
            e->mem_obj->fd = -1;
            e->mem_obj->swapout.fd = -1;
            destroy_MemObject(e);
        }
        storeHashDelete(e);
        memFree(e, MEM_STOREENTRY);
    }
}

/* A fresh process-like state: runtime once, then an empty index, default
 * configuration, the rebuild over and the clock at a fixed time. */
inline void storeTestInit(void)
{
    static bool runtime_ready = false;
    if (!runtime_ready) {
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = -1;
        runtimeTestInitOnce();
        httpHeaderInitModule();
        httpReplyInitModule();
        urlInitialize();
        runtime_ready = true;
    }
    storeTestDropAllEntries();
    storeTestConfigDefaults();
    storeKeyInit();
    /* an index of the start-up size (8192 buckets for these defaults), as
     * storeInit makes it, whatever an earlier test grew the last one to */
    if (store_table != nullptr)
        hash_destroy(store_table);
    storeSizeHashTable();
    storeHashCreate();
    store_lru.head = store_lru.tail = nullptr;
    inmem_lru.head = inmem_lru.tail = nullptr;
    store_hot_objects = 0;
    use_private_keys = 1;
    store_rebuilding = 0;
    store_open_disk_files = 0;
    storeConfigure();
    storeTestSetClock(1000000000);
}
