/*
 * The socket layer: creating, binding, listening, accepting and closing
 * sockets, the close handlers, time-outs and read deferral of a descriptor,
 * datagram sends, the socket option setters and the connect step.
 */
#include "runtime/comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm_select.h"
#include "runtime/comm_write.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"

MEM_RECORD_SIZE(MEM_CLOSE_HANDLER, close_handler);

// Tells "try again later" from a real failure, for accept as well as connect. Zero is not
// transient, so a caller that may hold errno 0 has to test for success first, as comm_connect_addr
// does.
int commErrnoIsTransient(int err)
{
    switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since two case labels of the same value are an
    // error.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
        return 1;
    default:
        return 0;
    }
}

// Null data means a handler without a record and counts as valid, whereas cbdataValid answers 0
// for null. Any other pointer must be registered and locked, or the assertion in cbdataValid
// fails.
int commDataValid(const void *data)
{
    return data == nullptr || cbdataValid(data);
}

/* Dotted text of an address, "*" for 0.0.0.0 as the bind messages print it. */
static const char *addrTextOrStar(struct in_addr addr, char *buf, size_t size)
{
    // The result is either a literal or buf itself, so it may be used only as long as the caller's
    // buffer lives.
    if (addr.s_addr == INADDR_ANY)
        return "*";
    return inet_ntop(AF_INET, &addr, buf, size) ? buf : "?";
}

/* Closes a descriptor that the system handed out at or above Brelk_MaxFD:
 * the table and the select sets cannot hold it, so it is refused like the
 * system refuses one at its limit. */
static int refuseHighDescriptor(int fd)
{
    if (fd < Brelk_MaxFD)
        return 0;
    close(fd);
    // Set after close(), which may change errno itself. Callers then treat the refusal like the
    // system's own EMFILE.
    errno = EMFILE;
    return 1;
}

// Returns the new descriptor or COMM_ERROR. Once fd_open has entered it in the table, every
// failure leaves through comm_close, so that the table entry and the system's descriptor go
// together.
int comm_open(int sock_type, int proto, struct in_addr addr, uint16_t port, int flags,
              const char *note)
{
    statCounter.syscalls.sock.sockets++;
    int fd = socket(AF_INET, sock_type, proto);
    if (fd >= 0 && refuseHighDescriptor(fd))
        fd = -1;
    if (fd < 0) {
        // Running out of descriptors is logged at level 1, any other failure at level 0.
        if (errno == ENFILE || errno == EMFILE)
            debug(50, 1)("comm_open: socket failure: %s\n", xstrerror());
        else
            debug(50, 0)("comm_open: socket failure: %s\n", xstrerror());
        fdRaiseReserve();
        return COMM_ERROR;
    }
    debug(5, 5)("comm_open: FD %d is a new socket\n", fd);
    // Must come before the steps that can fail: comm_close asserts that the entry is open.
    fd_open(fd, FD_SOCKET, note);
    if (!(flags & COMM_NOCLOEXEC))
        commMarkCloseOnExec(fd);
    if (flags & COMM_REUSEADDR)
        commSetReuseAddr(fd);
    // A fixed port is reused unless "-R" cleared reuseAddress; COMM_REUSEADDR above asks for reuse
    // whatever that option says.
    if (port != 0) {
        commSetNoLinger(fd);
        if (reuseAddress)
            commSetReuseAddr(fd);
    }
    // addr_none means no bind at all. Port 0 with a real address still binds, and the system picks
    // the port.
    if (addr.s_addr != addr_none.s_addr) {
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        sa.sin_port = htons(port);
        statCounter.syscalls.sock.binds++;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
            char abuf[INET_ADDRSTRLEN];
            debug(50, 0)("commBind: Cannot bind socket FD %d to %s:%d: %s\n", fd,
                         addrTextOrStar(addr, abuf, sizeof(abuf)), (int)port, xstrerror());
            comm_close(fd);
            return COMM_ERROR;
        }
    }
    // When the system picks the port this stores 0, which comm_local_port takes as "not known yet"
    // and looks up on demand.
    fd_table[fd].local_port = port;
    if (flags & COMM_NONBLOCKING) {
        if (commSetNonBlocking(fd) == COMM_ERROR) {
            /* Closed here so a failed open never leaves a descriptor behind. */
            comm_close(fd);
            return COMM_ERROR;
        }
    }
    // TCP options, so datagram sockets skip them. The receive buffer is set before any listen or
    // connect because TCP settles its window scale while a connection is set up; a size of 0 keeps
    // the system's default.
    if (sock_type == SOCK_STREAM) {
        commSetTcpNoDelay(fd);
        if (Config.tcp_recv_bufsize)
            commSetTcpRcvbuf(fd, (int)Config.tcp_recv_bufsize);
    }
    return fd;
}

// Returns fd itself on success and the negative result of listen() on failure. The backlog grows
// with the descriptor limit: a limit of 1024 gives 256.
int comm_listen(int fd)
{
    int backlog = Brelk_MaxFD / 4;
    int x = listen(fd, backlog);
    if (x < 0) {
        debug(50, 0)("comm_listen: listen(%d, %d): %s\n", backlog, fd, xstrerror());
        return x;
    }
    return fd;
}

// Returns the connected descriptor, COMM_AGAIN when there is nothing to accept just now, or
// COMM_ERROR. peer and me may be null; they are written only on success.
int comm_accept(int fd, struct sockaddr_in *peer, struct sockaddr_in *me)
{
    struct sockaddr_in P;
    socklen_t Plen = sizeof(P);
    std::memset(&P, 0, sizeof(P));
    statCounter.syscalls.sock.accepts++;
    /* non-blocking and close-on-exec from the start: no four fcntl calls */
    int sock = accept4(fd, reinterpret_cast<struct sockaddr *>(&P), &Plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock >= 0 && refuseHighDescriptor(sock))
        sock = -1;
    if (sock < 0) {
        if (commErrnoIsTransient(errno)) {
            debug(50, 5)("comm_accept: FD %d: %s\n", fd, xstrerror());
            return COMM_AGAIN;
        }
        // A descriptor turned away by refuseHighDescriptor arrives here too, as EMFILE.
        if (errno == ENFILE || errno == EMFILE)
            debug(50, 3)("comm_accept: FD %d: %s\n", fd, xstrerror());
        else
            debug(50, 1)("comm_accept: FD %d: %s\n", fd, xstrerror());
        return COMM_ERROR;
    }
    if (peer)
        *peer = P;
    struct sockaddr_in M;
    socklen_t Mlen = sizeof(M);
    std::memset(&M, 0, sizeof(M));
    // A failed lookup is not fatal to the connection: the address is zeroed, local_port becomes 0,
    // and comm_local_port asks again when someone needs it.
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&M), &Mlen) != 0)
        std::memset(&M, 0, sizeof(M));
    if (me)
        *me = M;
    fd_open(sock, FD_SOCKET, "HTTP Request");
    fd_entry *F = &fd_table[sock];
    if (!inet_ntop(AF_INET, &P.sin_addr, F->remote_addr, sizeof(F->remote_addr)))
        F->remote_addr[0] = '\0';
    // The table keeps ports in host byte order, while peer and me keep the network order of the
    // socket calls.
    F->remote_port = ntohs(P.sin_port);
    F->local_port = ntohs(M.sin_port);
    return sock;
}

uint16_t comm_local_port(int fd)
{
    xassert(fd >= 0 && fd < Brelk_MaxFD);
    fd_entry *F = &fd_table[fd];
    if (!F->flags.open) {
        debug(5, 0)("comm_local_port: FD %d has been closed.\n", fd);
        return 0;
    }
    // Zero doubles as "unknown", so a failed lookup is not remembered and the next call tries
    // again.
    if (F->local_port)
        return F->local_port;
    struct sockaddr_in addr;
    socklen_t addr_len = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &addr_len) != 0) {
        debug(50, 1)("comm_local_port: Failed to retrieve TCP/UDP port number for socket: FD %d: %s\n",
                     fd, xstrerror());
        return 0;
    }
    F->local_port = ntohs(addr.sin_port);
    debug(5, 6)("comm_local_port: FD %d: port %d\n", fd, (int)F->local_port);
    return F->local_port;
}

// Sets the handler for reading, writing or both, each replacing the one before. The data is stored
// without a cbdata lock, so the caller must see that it outlives the handler.
void commSetSelect(int fd, unsigned int type, CommHandler *handler, void *data, time_t timeout)
{
    xassert(fd >= 0);
    xassert(fd < Brelk_MaxFD);
    fd_entry *F = &fd_table[fd];
    xassert(F->flags.open);
    debug(5, 5)("commSetSelect: FD %d type %d\n", fd, (int)type);
    if (type & COMM_SELECT_READ) {
        F->read_handler = handler;
        F->read_data = data;
        commUpdateReadInterest(fd, handler);
    }
    if (type & COMM_SELECT_WRITE) {
        F->write_handler = handler;
        F->write_data = data;
        commUpdateWriteInterest(fd, handler);
    }
    // A timeout of 0 leaves the present deadline alone. Others are turned into an absolute time:
    // 30 at second 1000 gives 1030. Only the deadline moves; the time-out handler comes from
    // commSetTimeout.
    if (timeout)
        F->timeout = currentSeconds + timeout;
}

// Returns the new absolute deadline, or 0 after a negative number of seconds, which removes
// deadline and handler together.
time_t commSetTimeout(int fd, int seconds, CommHandler *handler, void *data)
{
    debug(5, 3)("commSetTimeout: FD %d timeout %d\n", fd, seconds);
    xassert(fd >= 0);
    xassert(fd < Brelk_MaxFD);
    fd_entry *F = &fd_table[fd];
    xassert(F->flags.open);
    if (seconds < 0) {
        F->timeout_handler = nullptr;
        F->timeout_data = nullptr;
        F->timeout = 0;
        return 0;
    }
    // Null for both handler and data keeps the stored pair and moves only the deadline, so there
    // must already be a handler to keep.
    xassert(handler || F->timeout_handler);
    if (handler || data) {
        F->timeout_handler = handler;
        F->timeout_data = data;
    }
    F->timeout = currentSeconds + seconds;
    return F->timeout;
}

// Only records the check and its data. No lock is taken, so the data must stay alive while it is
// set.
void commSetReadDefer(int fd, CommDeferCheck *check, void *data)
{
    xassert(fd >= 0 && fd < Brelk_MaxFD);
    fd_entry *F = &fd_table[fd];
    F->read_defer = check;
    F->read_defer_data = data;
}

// Handlers are put at the head of the list, so they run in the reverse of the order in which they
// were added. Non-null data must be registered with cbdataAdd, since it is locked here.
void comm_add_close_handler(int fd, CommHandler *handler, void *data)
{
    xassert(fd >= 0 && fd < Brelk_MaxFD);
    close_handler *newch = static_cast<close_handler *>(xcalloc(1, sizeof(close_handler)));
    debug(5, 5)("comm_add_close_handler: FD %d, handler=%p, data=%p\n", fd, (void *)handler,
                data);
    // The pair of handler and data is the key by which comm_remove_close_handler finds an entry,
    // so it may be present only once.
    for (close_handler *c = fd_table[fd].close_handlers; c; c = c->next)
        xassert(c->handler != handler || c->data != data);
    newch->handler = handler;
    newch->data = data;
    newch->next = fd_table[fd].close_handlers;
    fd_table[fd].close_handlers = newch;
    // Held until the handler has run or been removed; it keeps the record's memory in place even
    // if the owner calls cbdataFree meanwhile.
    cbdataLock(data);
}

void comm_remove_close_handler(int fd, CommHandler *handler, void *data)
{
    xassert(fd >= 0 && fd < Brelk_MaxFD);
    debug(5, 5)("comm_remove_close_handler: FD %d, handler=%p, data=%p\n", fd, (void *)handler,
                data);
    close_handler *p = nullptr;
    close_handler *last = nullptr;
    // last trails one entry behind p and stays null when the match is the head, in which case the
    // list head itself must be changed.
    for (p = fd_table[fd].close_handlers; p; last = p, p = p->next)
        if (p->handler == handler && p->data == data)
            break;
    xassert(p != NULL);
    if (p == nullptr)
        return;
    if (last)
        last->next = p->next;
    else
        fd_table[fd].close_handlers = p->next;
    // This may be the last lock on a record already declared freed, and then releases it; the data
    // must not be touched afterwards.
    cbdataUnlock(p->data);
    xfree(p);
}

void commCallCloseHandlers(int fd)
{
    fd_entry *F = &fd_table[fd];
    debug(5, 5)("commCallCloseHandlers: FD %d\n", fd);
    // Each entry is unlinked before its handler is called and the head is read afresh each time. A
    // handler may therefore add or remove others: one added meanwhile still runs, and one removed
    // does not.
    while (F->close_handlers) {
        close_handler *ch = F->close_handlers;
        F->close_handlers = ch->next;
        debug(5, 5)("commCallCloseHandlers: ch->handler=%p\n", (void *)ch->handler);
        // Asked while the lock is still held, as cbdataValid demands. A record already declared
        // freed has its handler skipped, but its lock and list entry are still given up.
        if (commDataValid(ch->data))
            ch->handler(fd, ch->data);
        cbdataUnlock(ch->data);
        xfree(ch);
    }
}

static CommCloseCountHook *closeCountHook = nullptr;

void commSetCloseCountHook(CommCloseCountHook *hook)
{
    closeCountHook = hook;
}

// Ends the pending write, runs the close handlers, reports the use count, then clears the table
// entry and closes the descriptor. The callbacks thus run while the descriptor is still open.
void comm_close(int fd)
{
    debug(5, 5)("comm_close: FD %d\n", fd);
    xassert(fd >= 0);
    xassert(fd < Brelk_MaxFD);
    if (fd < 0 || fd >= Brelk_MaxFD)
        return;
    fd_entry *F = &fd_table[fd];
    // A handler run from below may call comm_close on the same descriptor; this makes the nested
    // call do nothing.
    if (F->flags.closing)
        return;
    // During shutdown a descriptor that is already closed or belongs to a file is passed over
    // quietly; at other times either one fails the assertions below.
    if (shutting_down && (!F->flags.open || F->type == FD_FILE))
        return;
    xassert(F->flags.open);
    xassert(F->type != FD_FILE);
    F->flags.closing = 1;
    commWriteEnd(fd, COMM_CLOSING);
    commCallCloseHandlers(fd);
    // Read before fd_close gives up the entry. Descriptors with no recorded use are not reported.
    if (F->uses > 0 && closeCountHook)
        closeCountHook(F->uses);
    fd_close(fd);
    // Comes after fd_close because the system may hand out the same number again as soon as it is
    // closed, and its table entry must be free by then.
    close(fd);
    statCounter.syscalls.sock.closes++;
}

void commCloseAllSockets(void)
{
    // The limit is read again on every round, so the loop follows it when closes change it.
    for (int fd = 0; fd <= Biggest_Open_FD; fd++) {
        fd_entry *F = &fd_table[fd];
        // Files and the links to helpers are left open.
        if (!F->flags.open || F->type != FD_SOCKET || F->flags.helper_link)
            continue;
        if (F->timeout_handler) {
            debug(5, 5)("commCloseAllSockets: FD %d: Calling timeout handler\n", fd);
            // The handler is cleared before the call so that it cannot fire a second time. It
            // takes the place of comm_close here: whether and when the descriptor closes is up to
            // that handler.
            CommHandler *handler = F->timeout_handler;
            F->timeout_handler = nullptr;
            handler(fd, F->timeout_data);
        } else {
            debug(5, 5)("commCloseAllSockets: FD %d: calling comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

int commSetNonBlocking(int fd)
{
    // The present flags are read first and O_NONBLOCK added, since F_SETFL replaces the whole set.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        debug(50, 0)("FD %d: fcntl F_GETFL: %s\n", fd, xstrerror());
        return COMM_ERROR;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        debug(50, 0)("commSetNonBlocking: FD %d: %s\n", fd, xstrerror());
        return COMM_ERROR;
    }
    return COMM_OK;
}

// Failures are only logged; the descriptor stays usable but would be inherited by programs started
// later.
void commMarkCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0) {
        debug(50, 0)("FD %d: fcntl F_GETFL: %s\n", fd, xstrerror());
        return;
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        debug(50, 0)("FD %d: set close-on-exec failed: %s\n", fd, xstrerror());
}

// Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
void commSetReuseAddr(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        debug(50, 1)("commSetReuseAddr: FD %d: %s\n", fd, xstrerror());
}

/* SO_LINGER on (with no time: a close resets) or off; a failure is logged
 * at level under the caller's name. */
static void commSetLinger(int fd, int onoff, const char *caller, int level)
{
    struct linger L;
    L.l_onoff = onoff;
    L.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) < 0)
        debug(50, level)("%s: FD %d: %s\n", caller, fd, xstrerror());
}

// With lingering off, close() returns at once and the system still delivers the data already
// queued.
void commSetNoLinger(int fd)
{
    commSetLinger(fd, 0, "commSetNoLinger", 0);
}

// Takes effect at the later close: queued data is dropped and the peer sees a reset instead of an
// orderly end.
void commSetResetOnClose(int fd)
{
    commSetLinger(fd, 1, "commSetResetOnClose", 1);
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
void commSetTcpNoDelay(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0)
        debug(50, 1)("commSetTcpNoDelay: FD %d: %s\n", fd, xstrerror());
}

void commSetTcpRcvbuf(int fd, int size)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0)
        debug(50, 1)("commSetTcpRcvbuf: FD %d, SIZE %d: %s\n", fd, size, xstrerror());
}

// Returns the number of bytes sent, or COMM_ERROR after logging the destination. MSG_NOSIGNAL
// turns a possible SIGPIPE into an ordinary error return.
int comm_udp_sendto(int fd, const struct sockaddr_in *to, int addr_len, const void *buf, int len)
{
    statCounter.syscalls.sock.sendtos++;
    ssize_t x = sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(to),
                       addr_len);
    if (x < 0) {
        char abuf[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &to->sin_addr, abuf, sizeof(abuf)))
            abuf[0] = '\0';
        debug(50, 1)("comm_udp_sendto: FD %d, %s, port %d: %s\n", fd, abuf,
                     (int)ntohs(to->sin_port), xstrerror());
        return COMM_ERROR;
    }
    return (int)x;
}

// One step of a non-blocking connect, called again until the answer is not COMM_INPROGRESS. The
// first call typically gets EINPROGRESS; once the socket is writable the next reads SO_ERROR,
// where 0 gives COMM_OK and ECONNREFUSED gives COMM_ERROR.
int comm_connect_addr(int fd, const struct sockaddr_in *address)
{
    xassert(ntohs(address->sin_port) != 0);
    fd_entry *F = &fd_table[fd];
    // The outcome is judged by errno alone, and a successful connect() does not reset it; a
    // leftover value would pass for a failure.
    errno = 0;
    int x = 0;
    if (!F->flags.connect_called) {
        F->flags.connect_called = 1;
        statCounter.syscalls.sock.connects++;
        x = connect(fd, reinterpret_cast<const struct sockaddr *>(address), sizeof(*address));
        if (x < 0)
            debug(5, 9)("connect FD %d: %s\n", fd, xstrerror());
    } else {
        // SO_ERROR is 0 also while the attempt is still under way, so a repeated call before the
        // socket is writable would report a connection too early.
        int err = 0;
        socklen_t errlen = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == 0)
            errno = err;
    }
    int status;
    if (errno == 0 || errno == EISCONN)
        status = COMM_OK;
    else if (commErrnoIsTransient(errno))
        status = COMM_INPROGRESS;
    else
        return COMM_ERROR;
    // The peer is recorded for a pending connection as well, but not after a failure, which has
    // returned above.
    if (!inet_ntop(AF_INET, &address->sin_addr, F->remote_addr, sizeof(F->remote_addr)))
        F->remote_addr[0] = '\0';
    F->remote_port = ntohs(address->sin_port);
    if (status == COMM_OK)
        debug(5, 10)("comm_connect_addr: FD %d connected to %s:%d\n", fd, F->remote_addr,
                     (int)F->remote_port);
    else
        debug(5, 10)("comm_connect_addr: FD %d connection pending\n", fd);
    return status;
}
