/*
 * Swap-out: copies a cachable object from its memory pages into a new swap
 * file while it arrives, in blocks of at most 8192 bytes, frees the memory
 * that every reader has passed and that is on disk, and records the finished
 * file in the store log and the swap log. Driven by the store's appends and
 * completions and by the disk layer's write completions.
 */
#pragma once

#include <cstdint>

struct MemObject;
struct StoreEntry;

/* Largest block written per check; a pending object is written in whole
 * blocks only. */
#define SWAP_BUF 8192

/* An object of at most this many bytes (and at most an eighth of
 * "cache_mem") keeps all its pages while it is written to disk, as long as
 * the page budget allows: it stays a hot object, and its hits are served
 * from memory rather than from its swap file. */
#define STORE_KEEP_WHOLE_MAX (1024 * 1024)

/* One swap-out in progress; registered callback data. */
struct SwapOutCtrl {
    char *path; /* owned copy of the swap file's path */
    int old_swap_status;
    StoreEntry *entry;
    int fileno;     /* the number claimed_kb is counted for (storeDirClaim) */
    int claimed_kb; /* KB the file counts in its directory while it is written */
};

/* 1 when e is, or may become, written to disk. */
int storeSwapOutAble(const StoreEntry *e);

/* 1 when the swap-out leaves every page of e in memory (see
 * STORE_KEEP_WHOLE_MAX): nothing has been freed yet, the object's length
 * (as announced, else as received so far) is within the limit, and the
 * pages in use are within the budget. REQUIRES: e has a MemObject. */
int storeSwapOutKeepsWhole(const StoreEntry *e);

/* The main step: frees memory behind the readers, starts the swap-out or
 * queues the next block, and finishes it when everything is on disk. A swap
 * file counts in its directory while it is written, as far as its size is
 * known (the whole object when its length is); one that would take the
 * directory past its size is not started, or is given up, and the object is
 * then not kept. */
void storeCheckSwapOut(StoreEntry *e);

/* Ends a swap-out whose file is open: closes it, frees the control record and
 * drops the lock the start took. Nothing when no file is open. REQUIRES: e
 * has a MemObject. */
void storeSwapOutFileClose(StoreEntry *e);

/* 1 while writes handed to the disk layer are not finished. */
int storeSwapOutWritesPending(const MemObject *mem);

/* Object bytes (header excluded) written to the swap file so far. */
int64_t storeSwapOutBytesOnDisk(const MemObject *mem);

/* Open callback of a swap-out (DiskOpenCallback). */
void storeSwapOutFileOpened(void *data, int fd, int errcode);

/* Write callback of a swap-out (DiskWriteCallback). */
void storeSwapOutHandle(int fd, int errflag, int len, void *data);
