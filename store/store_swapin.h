/*
 * Swap-in: opens an entry's swap file for a store client, and the disk reads
 * of store clients (the header on the first read, then the object's bytes).
 * Called by the store clients when the bytes they want are not in memory.
 */
#pragma once

struct StoreEntry;
struct store_client;

/* fd is the open swap file, owned by the receiver from then on, or -1. */
typedef void StoreSwapInCallback(int fd, void *data);

/* One swap-in open in progress. The open completes before file_open
 * returns, so the record and its path live on the stack of the start. */
struct SwapInCtrl {
    StoreEntry *entry;
    const char *path; /* the start's copy of the swap file path */
    StoreSwapInCallback *callback;
    void *callback_data;
    int size_checked; /* 1: a kept file's, its size checked already, or
                       * left to the reader's first read */
};

/*
 * Opens e's swap file for reading and answers through callback, which may run
 * before this returns: -1 when e is not yet validated, the file cannot be
 * opened, or its size disagrees with the entry (then e is marked for
 * release). REQUIRES: e is NOT_IN_MEMORY with a MemObject and a swap file
 * being written or done.
 */
void storeSwapInStart(StoreEntry *e, StoreSwapInCallback *callback, void *callback_data);

/*
 * The swap-in of a store client that needs the file: as storeSwapInStart,
 * answering storeClientFileOpened. Its reads ask for no more than the file
 * holds, so that a small object is read by one read call. The size of a
 * complete file is checked by the open, or, when the first read reaches the
 * file's recorded end with room to spare, by that read, which then asks for
 * one byte more than the file should hold: no fstat for a small object.
 * The client may read through a kept file's own descriptor, which it
 * gives back by storeClientFileClose. REQUIRES: as storeSwapInStart.
 */
void storeClientSwapInStart(store_client *sc);

/*
 * Closes the swap file of sc, if it has one open (its pending read is
 * dropped), or gives a kept file's descriptor back to the kept files.
 */
void storeClientFileClose(store_client *sc);

/*
 * Opens the complete swap file of e for reading and checks its size against
 * the entry, as the swap-in does: returns the descriptor, counted in
 * store_open_disk_files until storeSwapFileClose, or -1 when e has no
 * validated complete file, too many swap files are open, the open fails or
 * the size disagrees (then e is marked for release). The caller reads the
 * object from file offset swap_hdr_sz on, by offset (pread, sendfile with an
 * offset): the descriptor may be a kept file's, shared by several sends.
 * REQUIRES: e has a MemObject.
 */
int storeSwapFileOpenComplete(StoreEntry *e);
/*
 * The open swap file of the reader data of e, handed over to the caller as
 * storeSwapFileOpenComplete would open it, so that a file the reader's copies
 * read is not opened again: only while e has a validated complete file, the
 * reader opened it complete (its size checked) and has no read outstanding.
 * Returns -1 otherwise. The reader no longer holds the file: a later copy of
 * its own opens it again. REQUIRES: e has a MemObject.
 */
int storeSwapFileTakeFromReader(StoreEntry *e, void *data);
/* Closes a file from storeSwapFileOpenComplete or
 * storeSwapFileTakeFromReader (a CommFileCloser). */
void storeSwapFileClose(int fd);

/*
 * The complete swap files of objects hit more than once stay open, up to 64
 * (at most a sixteenth of the descriptor table, none while descriptors are
 * short), the least lately used given up for a new one; the descriptor kept
 * is the one its first reader or send opened. After the same size check,
 * storeSwapFileOpenComplete of a kept file returns the kept descriptor
 * itself (a send names its offsets; storeSwapFileClose ends its use), and so
 * does the swap-in of a store client while no other client reads through
 * it (storeClientFileClose ends that use); other swap-ins take a copy of it
 * (file_dup), instead of opening the file. storeSwapFileForget gives up the
 * kept file of a number, to be called when the number is unlinked or given
 * up; storeSwapFileForgetAll gives them all up. A file given up is closed at
 * once, or when the last use of it ends. storeSwapFilesKept counts the
 * files kept and not given up.
 */
void storeSwapFileForget(int fileno);
void storeSwapFileForgetAll(void);
int storeSwapFilesKept(void);

/* Open callback of a swap-in (DiskOpenCallback). */
void storeSwapInFileOpened(void *data, int fd, int errcode);

/* Swap-in open callback of a store client (data is the store_client): -1
 * fails the outstanding copy, else the file is kept and read. */
void storeClientFileOpened(int fd, void *data);

/*
 * Queues the read for the outstanding copy of sc: the header first while its
 * length is unknown, else the wanted bytes after it. REQUIRES: sc has a copy
 * outstanding and its swap file open; while e is being written only bytes
 * already on disk are asked for.
 */
void storeClientFileRead(store_client *sc);

/* Read callbacks of a store client (DiskReadCallback; data is the client). */
void storeClientReadHeader(int fd, char *buf, int len, int flag, void *data);
void storeClientReadBody(int fd, char *buf, int len, int flag, void *data);
