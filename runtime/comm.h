/*
 * The socket layer: the one place where sockets are created, configured,
 * accepted and closed; close handlers, time-outs and read deferral per
 * descriptor; the connect step of an outgoing connection (the connect by
 * host name, with its retries, is lookup/comm_connect.h); and buffered
 * writes. Everything above it registers a one-shot handler and
 * returns to the select loop (runtime/comm_select.h). Per-descriptor state
 * lives in the descriptor table (runtime/fd.h).
 */
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "lib/util.h"
#include "runtime/fd.h"

struct MemBuf;


/* Result codes of the operations and statuses given to callbacks. */
enum comm_result_t {
    COMM_OK = 0,
    COMM_ERROR = -1,
    COMM_AGAIN = -3,          /* comm_accept: transient failure, try again later */
    COMM_TIMEOUT = -4,        /* comm_select: nothing became ready in time */
    COMM_SHUTDOWN = -5,       /* comm_select: no descriptor has a handler */
    COMM_INPROGRESS = -6,     /* comm_connect_addr: not yet connected */
    COMM_CONNECT_FAILED = -7, /* every connect attempt failed */
    COMM_DNS_FAILED = -8,     /* the host name could not be resolved */
    COMM_CLOSING = -9         /* a pending buffered write ended by comm_close */
};

/* Select types of commSetSelect (bits; both may be given). */
#define COMM_SELECT_READ 1
#define COMM_SELECT_WRITE 2

/* Option bits of comm_open. */
#define COMM_NONBLOCKING 1 /* make the socket non-blocking */
#define COMM_NOCLOEXEC 2   /* leave it inheritable by child processes */
#define COMM_REUSEADDR 4   /* set address reuse */

/*
 * End of a buffered write. buf is the caller's buffer when no free function
 * came with it, else none (already freed); size is the bytes written;
 * status is COMM_OK, COMM_ERROR or COMM_CLOSING.
 */
typedef void CommWriteCallback(int fd, const char *buf, int size, int status, void *data);

/* One registered close handler; the list hangs from fd_entry.close_handlers. */
struct close_handler {
    CommHandler *handler;
    void *data; /* locked while registered */
    close_handler *next;
};

/* Closes the file of a comm_write_file when its write ends. */
typedef void CommFileCloser(int file_fd);

/* The pending buffered write of one descriptor (fd_entry.rwstate). */
struct CommWriteStateData {
    const char *buf;            /* not copied; freed with free_func when given */
    int size;                   /* bytes to write */
    int offset;                 /* bytes written so far */
    CommWriteCallback *handler; /* or none */
    void *handler_data;         /* locked until the write has ended */
    FreeFunc *free_func;        /* frees buf when the write ends, or none */
    int file_fd;                /* bytes come from this file (after head_size of buf), or -1 */
    int head_size;              /* bytes of buf sent before the file's */
    int64_t file_offset;        /* file position of the next byte from the file */
    CommFileCloser *file_closer; /* closes file_fd when the write ends */
};

/* 1 for EINTR, EAGAIN/EWOULDBLOCK, EINPROGRESS and EALREADY, else 0. Every
 * "try again later" decision of the socket, select and disk layers uses it. */
int commErrnoIsTransient(int err);

/*
 * Creates an IPv4 socket (sock_type 1 stream, 2 datagram) described by note
 * and returns its descriptor, or COMM_ERROR (nothing is left open). Binds it
 * to addr:port unless addr is addr_none (port 0: an ephemeral port; the
 * descriptor's local_port then stays 0 until comm_local_port asks). flags:
 * COMM_NONBLOCKING, COMM_NOCLOEXEC, COMM_REUSEADDR. A descriptor the system
 * hands out at or above Brelk_MaxFD is refused like EMFILE.
 */
int comm_open(int sock_type, int proto, struct in_addr addr, uint16_t port, int flags,
              const char *note);

/* Listens with a backlog of Brelk_MaxFD / 4. Returns fd, or the negative
 * result of the system call. */
int comm_listen(int fd);

/*
 * Accepts one connection on the listening fd: the new descriptor (open,
 * described "HTTP Request", non-blocking, close-on-exec), COMM_AGAIN after a
 * transient failure or COMM_ERROR. peer and me (either may be none) receive
 * the addresses. A connection whose descriptor would be at or above
 * Brelk_MaxFD is closed at once and COMM_ERROR returned.
 */
int comm_accept(int fd, struct sockaddr_in *peer, struct sockaddr_in *me);

/* Local port of the socket (asked from the system once), 0 on failure. */
uint16_t comm_local_port(int fd);

/*
 * Registers handler (one-shot) for readability and/or writability of fd;
 * none withdraws the interest. A non-zero timeout sets the deadline to now
 * plus timeout seconds, leaving the time-out handler as it is.
 * REQUIRES: fd is open.
 */
void commSetSelect(int fd, unsigned int type, CommHandler *handler, void *data, time_t timeout);

/*
 * seconds < 0 clears the time-out and returns 0. Otherwise the deadline is
 * now + seconds; a given handler or data replaces both fields, neither keeps
 * the old ones. Returns the absolute deadline.
 * REQUIRES: fd is open; a handler is given now or was before.
 */
time_t commSetTimeout(int fd, int seconds, CommHandler *handler, void *data);

/* Sets (or with none clears) the read-defer check of fd. */
void commSetReadDefer(int fd, CommDeferCheck *check, void *data);

/*
 * Close handlers run when fd is closed, newest first, each only while its
 * data is valid. data is locked while registered.
 * REQUIRES: the same (handler, data) pair is not registered twice on fd.
 */
void comm_add_close_handler(int fd, CommHandler *handler, void *data);
/* REQUIRES: the pair is registered on fd. */
void comm_remove_close_handler(int fd, CommHandler *handler, void *data);

/* Runs and removes every close handler of fd (also those registered by a
 * running close handler). */
void commCallCloseHandlers(int fd);

/* What to count when a descriptor that carried requests closes: uses is its
 * fd_entry.uses (> 0). The persistent-connection module fills it. */
typedef void CommCloseCountHook(int uses);

/* Sets the hook comm_close calls (NULL: count nothing, the default). */
void commSetCloseCountHook(CommCloseCountHook *hook);

/*
 * Closes a socket or pipe: a second call during the close does nothing; a
 * pending buffered write ends with COMM_CLOSING, then the close handlers run,
 * the close-count hook counts the descriptor's uses, the entry is cleared and the system descriptor closed. Read, write and
 * time-out handlers are not called. While shutting down, a closed descriptor
 * or a file is ignored. REQUIRES: 0 <= fd < Brelk_MaxFD, fd open, not a file.
 */
void comm_close(int fd);

/* Shutdown: closes every socket that is not a helper link; a socket with a
 * time-out handler is given to that handler instead. */
void commCloseAllSockets(void);

/* COMM_OK or COMM_ERROR. */
int commSetNonBlocking(int fd);
void commMarkCloseOnExec(int fd);

/* Socket options; a failure is logged and has no other effect. */
void commSetReuseAddr(int fd);
void commSetNoLinger(int fd);
/* The close of fd then resets the connection (SO_LINGER with no time):
 * unsent data is dropped and the peer sees an error, not an end. */
void commSetResetOnClose(int fd);
void commSetTcpNoDelay(int fd);
void commSetTcpRcvbuf(int fd, int size);

/* Sends one datagram; bytes sent or COMM_ERROR. */
int comm_udp_sendto(int fd, const struct sockaddr_in *to, int addr_len, const void *buf, int len);

/*
 * One connect step: COMM_OK (connected), COMM_INPROGRESS (call again once fd
 * is writable) or COMM_ERROR. A step after the first asks for the outcome of
 * the connect already started. REQUIRES: the port is not 0.
 */
int comm_connect_addr(int fd, const struct sockaddr_in *address);

/*
 * Writes size bytes of buf to the socket in the background and calls handler
 * once at the end (see CommWriteCallback). buf is not copied: the caller
 * keeps it alive until the callback, or hands it over with free_func, which
 * the socket layer calls exactly once (also when fd is closed meanwhile).
 * Nothing is written before the next pass of the select loop, which tries
 * the first write without waiting for fd to be reported writable; what is
 * left after it waits for that. A write still pending on fd is discarded
 * without its callback; its buffer is freed through its free function.
 * data: registered callback data or none. REQUIRES: fd is open.
 */
void comm_write(int fd, const char *buf, int size, CommWriteCallback *handler, void *data,
                FreeFunc *free_func);

/* comm_write of the MemBuf's contents, taking over its storage: the caller
 * must not free or reuse mb afterwards (only initialise it again). */
void comm_write_membuf(int fd, MemBuf *mb, CommWriteCallback *handler, void *data);

/* comm_write of size bytes of the open file file_fd from file position
 * offset, sent with sendfile(2): the bytes go from the file to the socket
 * without a copy through the process. The file is handed over: closer closes
 * it exactly once when the write ends (also when fd is closed meanwhile).
 * The callback gets no buffer. REQUIRES: fd is an open socket, size > 0. */
void comm_write_file(int fd, int file_fd, int64_t offset, int size, CommWriteCallback *handler, void *data,
                     CommFileCloser *closer);

/* comm_write of the MemBuf's contents (taking over its storage) followed by
 * size bytes of file_fd from offset, as comm_write_file sends them, with one
 * callback for the whole: the file's bytes follow the buffer's in the same
 * pass of the loop when the socket took the buffer whole. REQUIRES: as
 * comm_write_file. */
void comm_write_membuf_file(int fd, MemBuf *mb, int file_fd, int64_t offset, int size,
                            CommWriteCallback *handler, void *data, CommFileCloser *closer);
