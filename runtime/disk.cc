/*
 * The disk layer: immediate opens, per-descriptor write queues drained by
 * the select loop (every queued block in one write system call), and
 * one pending read per descriptor, at the offset it names, that leaves the
 * wait for the disk to a later pass.
 */
#include "runtime/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/comm_write.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"

/* What file_open keeps while the open completes: on its stack, for the
 * open completes before it returns. */
struct open_ctrl_t {
    DiskOpenCallback *callback;
    void *callback_data;
    const char *path; /* the caller's */
    int mode;         /* the open(2) flags */
};

MEM_RECORD_SIZE(MEM_DWRITE_Q, dwrite_q);
MEM_RECORD_SIZE(MEM_DREAD_CTRL, dread_ctrl);

static CommHandler diskHandleWrite;
static CommHandler diskHandleRead;

int file_fstat(int fd, struct stat *sb)
{
    int r = fstat(fd, sb);
    if (r == 0 && S_ISREG(sb->st_mode))
        commSelectNoteUnpollable(fd);
    return r;
}

/* Only a FIFO or a socket raises SIGPIPE on a write: the writes to any other
 * file go without the signal-mask calls that guard against it. */
static void diskNoteNoSigpipe(int fd)
{
    struct stat sb;
    if (file_fstat(fd, &sb) == 0 && !S_ISFIFO(sb.st_mode) && !S_ISSOCK(sb.st_mode))
        fd_table[fd].flags.no_sigpipe = 1;
}

static void fileOpenComplete(open_ctrl_t *ctrl, int fd, int errcode, bool regular)
{
    debug(6, 5)("fileOpenComplete: FD %d, data %p, errcode %d\n", fd, (void *)ctrl, errcode);
    statCounter.syscalls.disk.opens++;
    Opening_FD_Count--;
    if (fd < 0) {
        errno = errcode;
        debug(50, 3)("fileOpenComplete: error opening file %s: %s\n", ctrl->path, xstrerror());
        if (ctrl->callback)
            ctrl->callback(ctrl->callback_data, -1, errcode);
    } else {
        debug(6, 5)("fileOpenComplete: FD %d\n", fd);
        fd_open(fd, FD_FILE, ctrl->path);
        if (regular) {
            fd_table[fd].flags.no_sigpipe = 1;
            commSelectNoteUnpollable(fd);
        } else if ((ctrl->mode & O_ACCMODE) != O_RDONLY) {
            diskNoteNoSigpipe(fd);
        }
        if (ctrl->callback)
            ctrl->callback(ctrl->callback_data, fd, errcode);
    }
}

static int fileOpen(const char *path, int mode, DiskOpenCallback *callback, void *data, bool regular)
{
    open_ctrl_t ctrl;
    ctrl.callback = callback;
    ctrl.callback_data = data;
    ctrl.path = path;
    ctrl.mode = mode;
    if ((mode & O_ACCMODE) == O_WRONLY)
        mode |= O_APPEND;
    /* close-on-exec set by the open itself: one call fewer per hit read
     * from disk than setting it afterwards */
    mode |= O_NONBLOCK | O_CLOEXEC;
    Opening_FD_Count++;
    errno = 0;
    int fd = open(path, mode, 0644);
    if (fd < 0 && errno == EPERM && (mode & O_NOATIME)) {
        /* only the file's owner may leave its access time alone */
        errno = 0;
        fd = open(path, mode & ~O_NOATIME, 0644);
    }
    int errcode = errno;
    if (fd >= Brelk_MaxFD) {
        /* The table cannot hold it: refused as the system refuses at its limit. */
        close(fd);
        fd = -1;
        errcode = EMFILE;
    }
    fileOpenComplete(&ctrl, fd, errcode, regular);
    return fd < 0 ? -1 : fd;
}

int file_open(const char *path, int mode, DiskOpenCallback *callback, void *data)
{
    return fileOpen(path, mode, callback, data, false);
}

int file_open_regular(const char *path, int mode, DiskOpenCallback *callback, void *data)
{
    return fileOpen(path, mode, callback, data, true);
}

int file_dup(int fd, const char *desc)
{
    xassert(fd >= 0 && fd_table[fd].flags.open);
    int nfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (nfd < 0)
        return -1;
    if (nfd >= Brelk_MaxFD) {
        close(nfd);
        errno = EMFILE;
        return -1;
    }
    statCounter.syscalls.disk.opens++;
    fd_open(nfd, FD_FILE, desc);
    fd_table[nfd].flags.read_may_wait = fd_table[fd].flags.read_may_wait;
    /* a copy of a regular file is no more pollable than the file */
    commSelectNoteUnpollable(nfd);
    return nfd;
}

/* Drops every queued block of fd, freeing each buffer through its free function. */
static void diskDropQueue(fd_entry *F)
{
    while (dwrite_q *q = F->disk.write_q) {
        F->disk.write_q = q->next;
        if (q->free_func)
            q->free_func(q->buf);
        memFree(q, MEM_DWRITE_Q);
    }
    F->disk.write_q_tail = nullptr;
}

/* Most queued blocks one write system call takes as they are: well below
 * IOV_MAX. A longer queue (many small log lines of one busy pass) is first
 * put into one block, so that a write still takes everything queued. */
static const int DISK_WRITE_IOV_MAX = 64;

/* Puts the remaining bytes of every queued block into one block. */
static void diskMergeWrites(fd_disk_state *fdd)
{
    if (fdd->write_q == nullptr || fdd->write_q->next == nullptr)
        return;
    size_t total = 0;
    for (dwrite_q *q = fdd->write_q; q; q = q->next)
        total += (size_t)(q->len - q->buf_offset);
    dwrite_q *merged = static_cast<dwrite_q *>(memAllocate(MEM_DWRITE_Q));
    merged->buf = static_cast<char *>(xmalloc(total));
    merged->len = 0;
    merged->buf_offset = 0;
    merged->next = nullptr;
    merged->free_func = xfree;
    while (dwrite_q *q = fdd->write_q) {
        int part = q->len - q->buf_offset;
        std::memcpy(merged->buf + merged->len, q->buf + q->buf_offset, (size_t)part);
        merged->len += part;
        fdd->write_q = q->next;
        if (q->free_func)
            q->free_func(q->buf);
        memFree(q, MEM_DWRITE_Q);
    }
    fdd->write_q = merged;
    fdd->write_q_tail = merged;
}

void file_write(int fd, int64_t offset, const void *buf, int len, DiskWriteCallback *handler,
                void *data, FreeFunc *free_func)
{
    (void)offset;
    xassert(fd >= 0);
    fd_entry *F = &fd_table[fd];
    xassert(F->flags.open);
    dwrite_q *wq = static_cast<dwrite_q *>(memAllocate(MEM_DWRITE_Q));
    wq->buf = static_cast<char *>(const_cast<void *>(buf));
    wq->len = len;
    wq->buf_offset = 0;
    wq->next = nullptr;
    wq->free_func = free_func;
    if (len <= 0) {
        /* Nothing to write: a block of no bytes could never leave the queue. */
        if (free_func)
            free_func(wq->buf);
        memFree(wq, MEM_DWRITE_Q);
        return;
    }
    if (F->flags.write_queued && data != F->disk.write_data) {
        /* The lock held for the busy queue moves to the new data; otherwise
         * the next completion would unlock data that was never locked. */
        cbdataLock(data);
        cbdataUnlock(F->disk.write_data);
    }
    F->disk.write_handler = handler;
    F->disk.write_data = data;
    if (F->disk.write_q == nullptr) {
        F->disk.write_q = wq;
        F->disk.write_q_tail = wq;
    } else {
        F->disk.write_q_tail->next = wq;
        F->disk.write_q_tail = wq;
    }
    if (!F->flags.write_queued) {
        cbdataLock(data);
        commSetSelect(fd, COMM_SELECT_WRITE, diskHandleWrite, nullptr, 0);
        F->flags.write_queued = 1;
    }
}

void file_write_membuf(int fd, int64_t offset, MemBuf *mb, DiskWriteCallback *handler,
                       void *data)
{
    xassert(mb != NULL);
    file_write(fd, offset, mb->buf, (int)mb->size, handler, data, memBufFreeFunc(mb));
}

/* Seconds between two reports of a descriptor whose writes keep failing. */
static const time_t DISK_WRITE_FAIL_REPORT_INTERVAL = 60;

/*
 * A write of fd failed for good: what is queued is counted as dropped. The
 * failure is reported when the writes begin to fail and then once a minute
 * while they go on failing, not once per write: a log on a full disk fails
 * at every pass of the loop. A writer without a handler (a log) learns
 * nothing else of it, so its report says how much it has lost.
 */
static void diskNoteWriteFailure(int fd, int errcode)
{
    fd_entry *F = &fd_table[fd];
    for (const dwrite_q *q = F->disk.write_q; q; q = q->next)
        F->disk.dropped += q->len - q->buf_offset;
    const bool report = !F->flags.write_failing ||
                        currentSeconds - F->disk.fail_reported >= DISK_WRITE_FAIL_REPORT_INTERVAL;
    F->flags.write_failing = 1;
    if (!report)
        return;
    F->disk.fail_reported = currentSeconds;
    errno = errcode;
    debug(50, 1)("diskHandleWrite: FD %d: disk write error: %s\n", fd, xstrerror());
    if (F->disk.write_handler == nullptr)
        debug(6, 0)("WARNING: FD %d %s: writes fail; %" PRId64 " bytes dropped so far\n", fd, F->description,
                    F->disk.dropped);
}

static void diskHandleWriteComplete(int fd, int len, int errcode)
{
    fd_entry *F = &fd_table[fd];
    fd_disk_state *fdd = &F->disk;
    debug(6, 3)("diskHandleWriteComplete: FD %d len = %d\n", fd, len);
    statCounter.syscalls.disk.writes++;
    int status = DISK_OK;
    if (fdd->write_q == nullptr)
        return;
    fd_count_bytes(fd, len, FD_WRITE);
    if (len < 0) {
        if (commErrnoIsTransient(errcode)) {
            len = 0;
        } else {
            status = errcode == ENOSPC ? DISK_NO_SPACE : DISK_ERROR;
            diskNoteWriteFailure(fd, errcode);
            diskDropQueue(F);
            len = 0;
        }
    } else if (len > 0 && F->flags.write_failing) {
        debug(6, 1)("FD %d %s: writes succeed again; %" PRId64 " bytes were dropped\n", fd, F->description,
                    fdd->dropped);
        F->flags.write_failing = 0;
        fdd->dropped = 0;
    }
    /* The call's bytes go to the blocks in queue order: the blocks it took
     * whole leave the queue, a block it took in part stays at the head. */
    int left = len;
    while (dwrite_q *q = fdd->write_q) {
        int part = std::min(left, q->len - q->buf_offset);
        q->buf_offset += part;
        left -= part;
        if (q->buf_offset < q->len)
            break;
        fdd->write_q = q->next;
        if (q->free_func)
            q->free_func(q->buf);
        memFree(q, MEM_DWRITE_Q);
    }
    xassert(left == 0);
    if (fdd->write_q == nullptr) {
        fdd->write_q_tail = nullptr;
        F->flags.write_queued = 0;
    } else {
        cbdataLock(fdd->write_data);
        commSetSelect(fd, COMM_SELECT_WRITE, diskHandleWrite, nullptr, 0);
        F->flags.write_queued = 1;
    }
    if (fdd->write_handler) {
        DiskWriteCallback *handler = fdd->write_handler;
        void *data = fdd->write_data;
        int valid = commDataValid(data);
        cbdataUnlock(data);
        if (valid)
            handler(fd, status, len, data);
        /* The handler may have closed fd; the entry is not touched again. */
    }
}

static void diskHandleWrite(int fd, void *)
{
    fd_disk_state *fdd = &fd_table[fd].disk;
    if (fdd->write_q == nullptr)
        return;
    debug(6, 3)("diskHandleWrite: FD %d\n", fd);
    /* Every queued block in one call: a swap file's header and its first
     * blocks, the blocks a swap-out queued in one pass, a pass's log lines. */
    int queued = 0;
    for (dwrite_q *q = fdd->write_q; q && queued <= DISK_WRITE_IOV_MAX; q = q->next)
        queued++;
    if (queued > DISK_WRITE_IOV_MAX)
        diskMergeWrites(fdd);
    struct iovec iov[DISK_WRITE_IOV_MAX];
    int iovcnt = 0;
    int64_t left = 0;
    for (dwrite_q *q = fdd->write_q; q && iovcnt < DISK_WRITE_IOV_MAX && left < INT_MAX - q->len; q = q->next) {
        xassert(q->len > q->buf_offset);
        iov[iovcnt].iov_base = q->buf + q->buf_offset;
        iov[iovcnt].iov_len = (size_t)(q->len - q->buf_offset);
        left += (int64_t)iov[iovcnt].iov_len;
        iovcnt++;
    }
    debug(6, 3)("diskHandleWrite: FD %d writing %d bytes\n", fd, (int)left);
    errno = 0;
    ssize_t len = commWritevNoSignal(fd, iov, iovcnt);
    diskHandleWriteComplete(fd, (int)len, errno);
}

int diskWritesDone(int fd)
{
    return fd_table[fd].disk.write_q == nullptr;
}

void diskDropQueuedWrites(void)
{
    for (int fd = 0; fd <= Biggest_Open_FD; fd++) {
        fd_entry *F = &fd_table[fd];
        if (!F->flags.open || !F->flags.write_queued)
            continue;
        int64_t left = 0;
        for (const dwrite_q *q = F->disk.write_q; q; q = q->next)
            left += q->len - q->buf_offset;
        debug(6, 2)("diskDropQueuedWrites: FD %d: %d bytes not written\n", fd, (int)left);
        diskDropQueue(F);
        cbdataUnlock(F->disk.write_data);
        F->disk.write_handler = nullptr;
        F->disk.write_data = nullptr;
        F->flags.write_queued = 0;
        F->write_handler = nullptr;
        F->write_data = nullptr;
        commUpdateWriteInterest(fd, nullptr);
    }
}

int file_read(int fd, char *buf, int len, int64_t offset, DiskReadCallback *handler, void *data)
{
    xassert(fd >= 0);
    dread_ctrl *ctrl = static_cast<dread_ctrl *>(memAllocate(MEM_DREAD_CTRL));
    ctrl->fd = fd;
    ctrl->offset = offset;
    ctrl->req_len = len;
    ctrl->buf = buf;
    ctrl->handler = handler;
    ctrl->client_data = data;
    ctrl->waited = 0;
    cbdataLock(data);
    commSetSelect(fd, COMM_SELECT_READ, diskHandleRead, ctrl, 0);
    return DISK_OK;
}

static void diskHandleReadFinish(int fd, dread_ctrl *ctrl, int len, int errcode)
{
    statCounter.syscalls.disk.reads++;
    fd_count_bytes(fd, len, FD_READ);
    int status;
    if (len < 0 && commErrnoIsTransient(errcode)) {
        commSetSelect(fd, COMM_SELECT_READ, diskHandleRead, ctrl, 0);
        return;
    }
    if (len < 0) {
        errno = errcode;
        debug(50, 1)("diskHandleRead: FD %d: %s\n", fd, xstrerror());
        status = DISK_ERROR;
        len = 0;
    } else if (len == 0) {
        status = DISK_EOF;
    } else {
        status = DISK_OK;
    }
    if (commDataValid(ctrl->client_data))
        ctrl->handler(fd, ctrl->buf, len, status, ctrl->client_data);
    cbdataUnlock(ctrl->client_data);
    memFree(ctrl, MEM_DREAD_CTRL);
}

/*
 * One read at offset that does not wait for the disk: -1 with EAGAIN when
 * the first bytes are not in the page cache, which starts their transfer.
 * Bytes that follow those the cache held are read at once, waiting for the
 * disk, so that a short count still means the end of the file. A file whose
 * system cannot read without waiting is read as usual from then on.
 */
static ssize_t diskReadNoWait(int fd, char *buf, int len, off_t offset)
{
    struct iovec iov = {buf, (size_t)len};
    ssize_t got = preadv2(fd, &iov, 1, offset, RWF_NOWAIT);
    if (got < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        fd_table[fd].flags.read_may_wait = 1;
        errno = 0;
        return pread(fd, buf, (size_t)len, offset);
    }
    if (got <= 0 || got >= len)
        return got;
    /* Short: at a page the cache lacks (the read below waits for the rest),
     * or at the end of the file. A read that does not wait copies whole
     * pages of the cache, so a count that ends inside a page is the end of
     * the file: a read that asks for more than the file holds needs no
     * second call to learn it. */
    static const long page = sysconf(_SC_PAGESIZE);
    if (page > 0 && (offset + got) % page != 0)
        return got;
    statCounter.syscalls.disk.reads++;
    ssize_t more = pread(fd, buf + got, (size_t)(len - got), offset + got);
    return more > 0 ? got + more : got;
}

static void diskHandleRead(int fd, void *data)
{
    dread_ctrl *ctrl = static_cast<dread_ctrl *>(data);
    if (fd < 0) {
        cbdataUnlock(ctrl->client_data);
        memFree(ctrl, MEM_DREAD_CTRL);
        return;
    }
    fd_entry *F = &fd_table[fd];
    /* Reads name their offset: readers of one file at different places
     * need no seek between them. */
    const off_t offset = (off_t)ctrl->offset;
    errno = 0;
    ssize_t len;
    if (ctrl->waited || F->flags.read_may_wait) {
        len = pread(fd, ctrl->buf, (size_t)ctrl->req_len, offset);
    } else {
        len = diskReadNoWait(fd, ctrl->buf, ctrl->req_len, offset);
        if (len < 0 && errno == EAGAIN) {
            /* The refused read has set the system fetching the bytes (as
             * read-ahead); the loop serves the other descriptors meanwhile,
             * and the next pass reads them, waiting if it must. */
            statCounter.syscalls.disk.reads++;
            ctrl->waited = 1;
            commSetSelect(fd, COMM_SELECT_READ, diskHandleRead, ctrl, 0);
            return;
        }
    }
    int errcode = errno;
    diskHandleReadFinish(fd, ctrl, (int)len, errcode);
}

void file_read_cancel(int fd)
{
    xassert(fd >= 0);
    fd_entry *F = &fd_table[fd];
    xassert(F->flags.open);
    if (CommHandler *read_handler = F->read_handler) {
        void *read_data = F->read_data;
        F->read_handler = nullptr;
        F->read_data = nullptr;
        commUpdateReadInterest(fd, nullptr);
        read_handler(-1, read_data);
    }
}

void file_close(int fd)
{
    xassert(fd >= 0);
    fd_entry *F = &fd_table[fd];
    xassert(F->flags.open);
    /* A write callback of the drain below may close the file again. */
    if (F->flags.closing)
        return;
    F->flags.closing = 1;
    file_read_cancel(fd);
    if (F->flags.write_queued) {
        /* Blocking for the drain, so a pipe that is full waits instead of
         * spinning on EAGAIN. */
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        while (!diskWritesDone(fd))
            diskHandleWrite(fd, nullptr);
        F->write_handler = nullptr;
        F->write_data = nullptr;
        commUpdateWriteInterest(fd, nullptr);
    }
    close(fd);
    debug(6, 5)("file_close: FD %d, really closing\n", fd);
    fd_close(fd);
    statCounter.syscalls.disk.closes++;
}
