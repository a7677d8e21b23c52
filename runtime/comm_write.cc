/*
 * Buffered socket writes: one pending write per descriptor, written in place
 * (or sent from a file) whenever the select loop finds the socket writable,
 * with one callback at the end (done, failed or closed).
 */
#include "runtime/comm_write.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <ctime>

#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/tools.h"

MEM_RECORD_SIZE(MEM_COMMWRITESTATEDATA, CommWriteStateData);

/* Most bytes one sendfile call of comm_write_file may send, and most one
 * pass of the loop sends from a file to one socket. Filling the socket's
 * buffer, as a pass does when the reader keeps up, lets the kernel move the
 * rest as the reader's acknowledgements come in instead of a push through
 * the network stack per call; a pass's limit keeps one large hit from
 * holding the loop for more than about a millisecond. */
static const int COMM_SENDFILE_CHUNK = 2 * 1024 * 1024;
static const int COMM_SENDFILE_PASS = 4 * 1024 * 1024;

static CommHandler commHandleWrite;

/* Runs a write call that has no MSG_NOSIGNAL (a pipe's write, sendfile)
 * with SIGPIPE held back, discarding the one a closed reader raised, so that
 * the call just fails with EPIPE whatever the process's SIGPIPE disposition
 * is. An ignored SIGPIPE (the server's) is discarded as it is raised: the
 * call then runs as it is, without the three system calls around it. */
template <typename WriteCall>
static ssize_t commWithoutSigpipe(WriteCall call)
{
    if (signalIgnored(SIGPIPE))
        return call();
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    int was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t x = call();
    int saved_errno = errno;
    if (x < 0 && saved_errno == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved_errno;
    return x;
}

ssize_t commWriteNoSignal(int fd, const void *buf, size_t len)
{
    const fd_entry *F = &fd_table[fd];
    if (F->type == FD_SOCKET)
        return send(fd, buf, len, MSG_NOSIGNAL);
    if (F->flags.no_sigpipe)
        return write(fd, buf, len);
    return commWithoutSigpipe([&] { return write(fd, buf, len); });
}

ssize_t commWritevNoSignal(int fd, const struct iovec *iov, int iovcnt)
{
    const fd_entry *F = &fd_table[fd];
    if (F->flags.no_sigpipe)
        return writev(fd, iov, iovcnt);
    return commWithoutSigpipe([&] { return writev(fd, iov, iovcnt); });
}

void comm_write(int fd, const char *buf, int size, CommWriteCallback *handler, void *data,
                FreeFunc *free_func)
{
    debug(5, 5)("comm_write: FD %d: sz %d: hndl %p: data %p.\n", fd, size, (void *)handler, data);
    fd_entry *F = &fd_table[fd];
    if (F->rwstate) {
        debug(5, 1)("comm_write: fd_table[%d].rwstate != NULL\n", fd);
        /* The replaced write is dropped without its callback; the buffer it
         * was handed is freed (exactly once, as promised) and its lock
         * released so its data is not kept alive forever. */
        CommWriteStateData *old = F->rwstate;
        F->rwstate = nullptr;
        if (old->free_func)
            old->free_func(const_cast<char *>(old->buf));
        if (old->file_fd >= 0)
            old->file_closer(old->file_fd);
        cbdataUnlock(old->handler_data);
        xfree(old);
    }
    CommWriteStateData *state =
        static_cast<CommWriteStateData *>(xcalloc(1, sizeof(CommWriteStateData)));
    state->buf = buf;
    state->size = size;
    state->offset = 0;
    state->handler = handler;
    state->handler_data = data;
    state->free_func = free_func;
    state->file_fd = -1;
    cbdataLock(data);
    F->rwstate = state;
    commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, state, 0);
    /* with no write pending the socket is almost always writable: the
     * first attempt needs no wait in the kernel's set */
    commSelectWriteSoon(fd);
}

void comm_write_file(int fd, int file_fd, int64_t offset, int size, CommWriteCallback *handler, void *data,
                     CommFileCloser *closer)
{
    xassert(size > 0 && file_fd >= 0 && closer != nullptr);
    comm_write(fd, nullptr, size, handler, data, nullptr);
    CommWriteStateData *state = fd_table[fd].rwstate;
    state->file_fd = file_fd;
    state->file_offset = offset;
    state->file_closer = closer;
}

void comm_write_membuf_file(int fd, MemBuf *mb, int file_fd, int64_t offset, int size,
                            CommWriteCallback *handler, void *data, CommFileCloser *closer)
{
    xassert(mb != NULL && size > 0 && file_fd >= 0 && closer != nullptr);
    xassert((int64_t)mb->size < (int64_t)INT_MAX - size);
    const int head = (int)mb->size;
    comm_write(fd, mb->buf, head + size, handler, data, memBufFreeFunc(mb));
    CommWriteStateData *state = fd_table[fd].rwstate;
    state->head_size = head;
    state->file_fd = file_fd;
    state->file_offset = offset;
    state->file_closer = closer;
}

void comm_write_membuf(int fd, MemBuf *mb, CommWriteCallback *handler, void *data)
{
    xassert(mb != NULL);
    comm_write(fd, mb->buf, (int)mb->size, handler, data, memBufFreeFunc(mb));
}

void commWriteEnd(int fd, int status)
{
    fd_entry *F = &fd_table[fd];
    CommWriteStateData *state = F->rwstate;
    if (state == nullptr)
        return;
    F->rwstate = nullptr;
    if (state->free_func) {
        state->free_func(const_cast<char *>(state->buf));
        state->buf = nullptr;
    }
    if (state->file_fd >= 0) {
        state->file_closer(state->file_fd);
        state->file_fd = -1;
    }
    CommWriteCallback *handler = state->handler;
    void *data = state->handler_data;
    state->handler = nullptr;
    if (handler && commDataValid(data))
        handler(fd, state->buf, state->offset, status, data);
    cbdataUnlock(data);
    xfree(state);
}

/* Sends up to left bytes of a file write, a chunk per sendfile call, until
 * the socket takes a call only in part, the write is done or a pass's limit
 * is reached. Returns the bytes sent, or what the first call returned when
 * it sent nothing (errno from it); *room says the last call took its chunk
 * whole, so the socket likely has room for more. */
static ssize_t commSendFromFile(int fd, CommWriteStateData *state, int left, bool *room)
{
    off_t pos = (off_t)state->file_offset;
    ssize_t sent = 0;
    *room = false;
    while (sent < left && sent < COMM_SENDFILE_PASS) {
        size_t chunk = (size_t)std::min<ssize_t>(left - sent, COMM_SENDFILE_CHUNK);
        ssize_t x = commWithoutSigpipe([&] { return sendfile(fd, state->file_fd, &pos, chunk); });
        statCounter.syscalls.sock.writes++;
        if (x <= 0) {
            if (sent == 0)
                return x;
            /* the failure, or the end of the file, shows at the next pass */
            *room = false;
            break;
        }
        sent += x;
        *room = (size_t)x == chunk;
        if (!*room)
            break;
    }
    state->file_offset += sent;
    return sent;
}

static void commHandleWrite(int fd, void *data)
{
    CommWriteStateData *state = static_cast<CommWriteStateData *>(data);
    debug(5, 5)("commHandleWrite: FD %d: off %d, sz %d.\n", fd, state->offset, state->size);
    int left = state->size - state->offset;
    ssize_t len;
    bool room = false;
    if (state->file_fd >= 0 && state->offset < state->head_size) {
        /* the head, then the file at once when the socket took it all.
         * The head is not held back for the file's bytes (MSG_MORE): that
         * saves a segment, and was 4-11 % faster for 100 KB hits to 10
         * clients, but 27-35 % slower to 100: the extra time went to the
         * kernel's transmit path, under the pacing of its congestion
         * control (BBR here). */
        const int head_left = state->head_size - state->offset;
        len = send(fd, state->buf + state->offset, (size_t)head_left, MSG_NOSIGNAL);
        statCounter.syscalls.sock.writes++;
        if (len == head_left) {
            ssize_t more = commSendFromFile(fd, state, left - head_left, &room);
            if (more > 0)
                len += more;
        }
    } else if (state->file_fd >= 0) {
        len = commSendFromFile(fd, state, left, &room);
    } else {
        len = commWriteNoSignal(fd, state->buf + state->offset, (size_t)left);
        statCounter.syscalls.sock.writes++;
    }
    int saved_errno = errno;
    debug(5, 5)("commHandleWrite: write() returns %d\n", (int)len);
    fd_count_bytes(fd, (int)len, FD_WRITE);
    if (len == 0) {
        if (left != 0) {
            debug(5, 1)("commHandleWrite: FD %d: write failure: connection closed with %d bytes remaining.\n",
                        fd, left);
            commWriteEnd(fd, COMM_ERROR);
        } else {
            commWriteEnd(fd, COMM_OK);
        }
        return;
    }
    if (len < 0) {
        errno = saved_errno;
        if (fd_table[fd].flags.peer_eof) {
            debug(50, 2)("commHandleWrite: FD %d: write failure: %s.\n", fd, xstrerror());
            commWriteEnd(fd, COMM_ERROR);
        } else if (commErrnoIsTransient(saved_errno)) {
            debug(50, 10)("commHandleWrite: FD %d: write failure: %s.\n", fd, xstrerror());
            commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, state, 0);
        } else {
            debug(50, 2)("commHandleWrite: FD %d: write failure: %s.\n", fd, xstrerror());
            commWriteEnd(fd, COMM_ERROR);
        }
        return;
    }
    state->offset += (int)len;
    if (state->offset < state->size) {
        commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, state, 0);
        /* a pass's limit reached with the socket still taking whole chunks:
         * the next pass tries again without waiting in the kernel's set; a
         * short write waits for writability */
        if (room)
            commSelectWriteSoon(fd);
    } else {
        commWriteEnd(fd, COMM_OK);
    }
}
