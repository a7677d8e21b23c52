/*
 * Store clients: the readers of a store entry. A reader registers under its
 * own callback data, then asks for one copy at a time; the store answers from
 * memory, from the swap file (the disk reads are in store/store_swapin.h), or
 * when more data arrives. When the last reader of a pending fetch leaves, the
 * quick-abort rules decide whether the fetch goes on.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/store.h"

enum store_client_type_t { STORE_MEM_CLIENT = 1, STORE_DISK_CLIENT = 2 };

/* One reader of one entry; registered as callback data. */
struct store_client {
    store_client_type_t type;
    int64_t copy_offset; /* first byte wanted by the outstanding copy */
    int64_t seen_offset; /* what the reader has already received */
    size_t copy_size;    /* size of copy_buf */
    char *copy_buf;      /* the reader's buffer, owned by the reader */
    MemPageCursor copy_place; /* where its last copy from memory ended */
    StoreCopyCallback *callback; /* set while a copy is outstanding */
    void *callback_data; /* identifies the client */
    StoreEntry *entry;
    int swapin_fd; /* this client's open swap file, -1 when none */
    struct {
        unsigned int disk_io_pending : 1;
        unsigned int store_copying : 1;
        unsigned int copy_event_pending : 1;
        unsigned int swapin_whole : 1; /* swapin_fd opened complete, its size checked */
        unsigned int swapin_unchecked : 1; /* swapin_fd complete, its size left to its first read */
    } flags;
    store_client *next; /* next client of the MemObject, in registration order */
    store_client *prev; /* the one before, or none for the first */
    store_client *index_next; /* next client in the same slot of the reader index */
};

/* Adds a reader identified by data; registering twice changes nothing.
 * REQUIRES: e has a MemObject. */
void storeClientRegister(StoreEntry *e, void *data);

/*
 * Starts one copy for the reader of data: up to size bytes from copy_offset
 * into buf, delivered through callback (possibly before this returns, when
 * the bytes are in memory or the object ended). seen_offset is what the
 * reader already has. REQUIRES: e not aborted, the reader registered, no copy
 * outstanding for it.
 */
void storeClientCopy(StoreEntry *e, int64_t seen_offset, int64_t copy_offset, size_t size, char *buf,
                     StoreCopyCallback *callback, void *data);

/*
 * Removes the reader of data; an outstanding copy is called back with -1
 * first. Returns 1 when a reader was removed. The last reader leaving a
 * pending entry may abort it. REQUIRES: the caller still holds a lock on e.
 */
int storeUnregister(StoreEntry *e, void *data);

/* Number of readers (0 without a MemObject). */
int storePendingNClients(const StoreEntry *e);
/* The lowest copy offset of the memory readers, or inmem_hi without any. */
int64_t storeLowestMemReaderOffset(const StoreEntry *e);
/* 1 when the reader of data has a copy outstanding. */
int storeClientCopyPending(StoreEntry *e, void *data);
/* The reader of data, or none. Readers are indexed by (MemObject, data), so
 * the search costs the same whatever the number of readers. */
store_client *storeClientListSearch(const MemObject *mem, void *data);
/* Forgets the readers still listed on mem (called when mem is destroyed). */
void storeClientListForget(MemObject *mem);
/* Serves every reader with an outstanding copy. */
void InvokeHandlers(StoreEntry *e);
/* 1 when "max_open_disk_fds" is set and more swap files are open. */
int storeTooManyDiskFilesOpen(void);

/* Handler of the zero-delay event "storeClientCopyEvent". */
void storeClientCopyEvent(void *data);

/*
 * Serves the outstanding copy of sc now if it can (also used by the disk
 * readers after an open). Not recursive: a call from inside sc's own callback
 * queues "storeClientCopyEvent".
 */
void storeClientCopy2(StoreEntry *e, store_client *sc);

/* Quick abort: aborts e when nobody reads it any more and the rules say so. */
void CheckQuickAbort(StoreEntry *e);
/* The quick-abort decision: 1 abort, 0 go on. REQUIRES: a MemObject. */
int CheckQuickAbort2(const StoreEntry *e);
