/*
 * Buffered socket writes: one pending write per descriptor, written in place
 * whenever the select loop finds the socket writable, with one callback at
 * the end (done, failed or closed).
 */
#include "runtime/comm_write.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

MEM_RECORD_SIZE(MEM_COMMWRITESTATEDATA, CommWriteStateData);

static CommHandler commHandleWrite;

ssize_t commWriteNoSignal(int fd, const void *buf, size_t len)
{
    if (fd_table[fd].type == FD_SOCKET)
        return send(fd, buf, len, MSG_NOSIGNAL);
    /* A pipe has no MSG_NOSIGNAL: hold SIGPIPE back for the call and discard
     * the one a closed reader raised, so that the write just fails with EPIPE
     * whatever the process's SIGPIPE disposition is. */
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    int was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t x = write(fd, buf, len);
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
    cbdataLock(data);
    F->rwstate = state;
    commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, state, 0);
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
    CommWriteCallback *handler = state->handler;
    void *data = state->handler_data;
    state->handler = nullptr;
    if (handler && commDataValid(data))
        handler(fd, state->buf, state->offset, status, data);
    cbdataUnlock(data);
    xfree(state);
}

static void commHandleWrite(int fd, void *data)
{
    CommWriteStateData *state = static_cast<CommWriteStateData *>(data);
    debug(5, 5)("commHandleWrite: FD %d: off %d, sz %d.\n", fd, state->offset, state->size);
    int left = state->size - state->offset;
    ssize_t len = commWriteNoSignal(fd, state->buf + state->offset, (size_t)left);
    int saved_errno = errno;
    debug(5, 5)("commHandleWrite: write() returns %d\n", (int)len);
    fd_count_bytes(fd, (int)len, FD_WRITE);
    statCounter.syscalls.sock.writes++;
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
    if (state->offset < state->size)
        commSetSelect(fd, COMM_SELECT_WRITE, commHandleWrite, state, 0);
    else
        commWriteEnd(fd, COMM_OK);
}
