/*
 * The disk layer: file access in the callback style of the socket layer.
 * Opens complete at once; writes go through a per-descriptor queue of blocks
 * that the select loop drains while the file is writable (the queued blocks
 * go out together, in one writev call); each descriptor has at most
 * one pending read, at the offset it names (the file position is never
 * used), which waits for the disk in a later pass of the loop rather than
 * in this one. Used by the store, the logs and the pid file.
 */
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "lib/util.h"
#include "runtime/fd.h"

struct MemBuf;


/* Statuses given to the read and write callbacks. */
enum disk_status_t {
    DISK_OK = 0,
    DISK_ERROR = -1,
    DISK_EOF = -2,     /* the read found the end of the file */
    DISK_NO_SPACE = -6 /* the write failed with ENOSPC */
};

/* End of file_open: fd is the new descriptor or -1 (errcode says why). */
typedef void DiskOpenCallback(void *data, int fd, int errcode);
/* End of one read: len bytes are in buf (0 at end of file and after an error). */
typedef void DiskReadCallback(int fd, char *buf, int len, int status, void *data);
/* DiskWriteCallback is in runtime/fd.h. */

/* One queued write block. */
struct dwrite_q {
    char *buf;           /* owned by the block when free_func is set */
    int len;             /* the block's length */
    int buf_offset;      /* bytes already written; below len while queued */
    dwrite_q *next;
    FreeFunc *free_func; /* frees buf when the block is done or dropped, or none */
};

/* One pending read. */
struct dread_ctrl {
    int fd;
    int64_t offset;            /* file position to read from */
    int req_len;               /* bytes wanted */
    char *buf;                 /* the caller's buffer */
    DiskReadCallback *handler;
    void *client_data;         /* locked while the read is pending */
    int waited;                /* 1 once a try found the bytes still on the disk */
};

/*
 * Opens path with the open(2) flags in mode (write-only opens are made in
 * append mode; every open is non-blocking; created files get 0644; one with
 * O_NOATIME refused, as for a file of another owner, is made again without
 * it). The callback, when given, runs before this returns, without a
 * validity test of data. Returns the descriptor (open as FD_FILE, close-on-exec) or -1, with
 * nothing left open. A descriptor at or above Brelk_MaxFD is refused as EMFILE.
 */
int file_open(const char *path, int mode, DiskOpenCallback *callback, void *data);

/*
 * file_open for a regular file of the server's own (a swap file): its type
 * is not asked (an fstat per object stored), it is marked as always ready
 * for the select loop, and its writes are made without the SIGPIPE guard.
 */
int file_open_regular(const char *path, int mode, DiskOpenCallback *callback, void *data);

/*
 * A second descriptor of the regular file fd, open through file_open or this
 * (close-on-exec, as FD_FILE with description desc, closed by file_close):
 * it shares the file and its flags, but no pending read or queued write.
 * Returns it, or -1 (errno set; EMFILE at or above Brelk_MaxFD).
 */
int file_dup(int fd, const char *desc);

/*
 * fstat(2) of a file open through file_open. A regular file is marked for
 * the select loop as always ready, which spares its reads and writes the
 * refused registration the loop would otherwise learn that from. Returns
 * what fstat returns.
 */
int file_fstat(int fd, struct stat *sb);

/*
 * Closes a file: a pending read is dropped (its callback never runs, its data
 * is unlocked), queued blocks are all written first (their callbacks run as
 * usual), then the descriptor is closed and its entry cleared.
 * REQUIRES: fd is open.
 */
void file_close(int fd);

/*
 * Queues len bytes of buf for writing at the file's current position (offset
 * is kept for the callers' bookkeeping only). handler, when given, is called
 * after every write system call of the queue while its data is valid, and
 * replaces the handler of earlier calls. free_func, when given, takes over
 * buf and is called exactly once. A write that fails for good (a full disk)
 * drops everything queued for fd; the handler, if any, is told so
 * (DISK_NO_SPACE or DISK_ERROR). The failure is logged when the writes of
 * fd begin to fail and then once a minute, with the bytes dropped when there
 * is no handler, and the first write that succeeds again says how many were
 * lost. Returns at once. REQUIRES: fd is open; data registered or none.
 */
void file_write(int fd, int64_t offset, const void *buf, int len, DiskWriteCallback *handler,
                void *data, FreeFunc *free_func);

/* file_write of the MemBuf's contents, taking over its storage: the caller
 * must not free or reuse mb afterwards (only initialise it again). */
void file_write_membuf(int fd, int64_t offset, MemBuf *mb, DiskWriteCallback *handler,
                       void *data);

/*
 * Reads up to len bytes at offset into buf once fd is readable and calls
 * handler (while data is valid). One read per descriptor may be pending.
 * A read whose first bytes are not in the system's page cache does not stop
 * the loop: the system starts to fetch them, and the read is made again in
 * the next pass, by then waiting for what is left of the transfer. The bytes
 * handed to handler are as one read(2) gives them: fewer than len only at
 * the end of the file. Returns DISK_OK. REQUIRES: fd is open; buf stays
 * valid until the callback.
 */
int file_read(int fd, char *buf, int len, int64_t offset, DiskReadCallback *handler, void *data);

/*
 * Drops the pending read of fd, if there is one: its callback never runs,
 * its data is unlocked, and its buffer is not written to. The descriptor
 * stays open for another read. REQUIRES: fd is open.
 */
void file_read_cancel(int fd);

/* 1 when no block is queued for fd, else 0. */
int diskWritesDone(int fd);

/*
 * The end of the shutdown: drops the blocks still queued on every open file
 * (their buffers freed, their data unlocked, no callback), which no later
 * pass of the loop would write: a swap-out begun while the last sockets
 * were closed. Files closed through file_close have no queue left.
 */
void diskDropQueuedWrites(void);
