/*
 * The descriptor table: one entry per descriptor the server uses (sockets,
 * files, pipes, the log and the standard streams), indexed by the descriptor
 * number. An entry carries the kind and description of its descriptor, its
 * traffic counters and everything the socket layer, the select loop and the
 * disk layer keep per descriptor. Owned by the runtime; read everywhere.
 */
#pragma once

#include <cstdint>
#include <ctime>

struct close_handler;
struct dwrite_q;
struct CommWriteStateData;

/* Read, write, time-out and close handlers of a descriptor. */
typedef void CommHandler(int fd, void *data);
/* Non-zero: the select loop does not wait for reading fd in this pass. */
typedef int CommDeferCheck(int fd, void *data);
/* Called after each write system call of a disk write queue (runtime/disk.h):
 * status is a disk_status_t, len the bytes of that call (0 after an error). */
typedef void DiskWriteCallback(int fd, int status, int len, void *data);

/* The kind of a descriptor; fdTypeNames holds the printed names. */
enum fd_type_t {
    FD_NONE = 0,   /* a closed (cleared) entry */
    FD_LOG = 1,    /* descriptors 0, 1, 2 and the cache log */
    FD_FILE = 2,   /* files opened by file_open */
    FD_SOCKET = 3, /* sockets of comm_open and comm_accept, helper sockets */
    FD_PIPE = 4,   /* the pipes of a helper link */
    FD_UNKNOWN = 5
};

/* "None", "Log", "File", "Socket", "Pipe", "Unknown", indexed by fd_type_t. */
extern const char *fdTypeNames[];

/* Selectors of fd_count_bytes. */
#define FD_READ 0
#define FD_WRITE 1

/* Sizes of the text fields of an entry, terminating NUL included. */
#define FD_DESC_SZ 64
#define FD_REMOTE_ADDR_SZ 16

/* The disk-write state of a file (runtime/disk.h drives it). */
struct fd_disk_state {
    DiskWriteCallback *write_handler; /* the latest file_write caller's callback */
    void *write_data;                 /* its callback data */
    dwrite_q *write_q;                /* first queued block */
    dwrite_q *write_q_tail;           /* last queued block */
    int64_t dropped;                  /* bytes dropped since the writes began to fail */
    time_t fail_reported;             /* when the failing writes were last reported */
};

struct fd_entry {
    fd_type_t type;
    uint16_t local_port;                  /* host order; 0 until known */
    uint16_t remote_port;                 /* host order */
    char remote_addr[FD_REMOTE_ADDR_SZ];  /* peer's dotted IPv4 address */
    char description[FD_DESC_SZ];         /* at most 63 characters */
    struct {
        unsigned int open : 1;           /* the entry is in use */
        unsigned int write_queued : 1;   /* disk blocks queued, write handler set */
        unsigned int closing : 1;        /* comm_close or file_close has begun */
        unsigned int peer_eof : 1;       /* the client closed its sending side */
        unsigned int helper_link : 1;    /* one end of a helper link */
        unsigned int connect_called : 1; /* connect started on this socket */
        unsigned int no_sigpipe : 1;     /* a file whose writes cannot raise SIGPIPE (no FIFO) */
        unsigned int read_may_wait : 1;  /* a file whose reads cannot be asked not to wait (disk.h) */
        unsigned int write_failing : 1;  /* the last disk write failed (disk.h) */
    } flags;
    /* Traffic counters; 64 bits so a long-lived descriptor cannot overflow them. */
    int64_t bytes_read;
    int64_t bytes_written;
    int uses;                 /* times forwarding took this server connection into use */
    fd_disk_state disk;
    CommHandler *read_handler; /* one-shot: cleared before it is called */
    void *read_data;
    CommHandler *write_handler; /* one-shot: cleared before it is called */
    void *write_data;
    CommHandler *timeout_handler;
    time_t timeout;            /* absolute seconds; 0 = no time-out */
    void *timeout_data;
    close_handler *close_handlers; /* most recently added first */
    CommDeferCheck *read_defer;    /* none: never defer */
    void *read_defer_data;
    CommWriteStateData *rwstate;   /* the pending buffered write, or none */
};

/* Brelk_MaxFD entries; allocated by commInitDescriptors, freed by fdFreeTable.
 * An entry that is not open is entirely zero. */
extern fd_entry *fd_table;

extern int Open_FD_Count;     /* entries that are open */
extern int Biggest_Open_FD;   /* highest open descriptor, -1 when none */
extern int Opening_FD_Count;  /* file opens in progress (runtime/disk.h) */
extern int Reserved_FD_Count; /* descriptors kept free for work already accepted */

/*
 * Allocates fd_table zero-filled (Brelk_MaxFD entries) and sets the reserve
 * to min(100, Brelk_MaxFD / 4). Called once at start-up before any descriptor
 * is opened. REQUIRES: 0 < Brelk_MaxFD <= BRELK_MAXFD_CEILING.
 */
void commInitDescriptors(void);

/*
 * Marks fd open with its kind and description (none keeps it empty; at most
 * 63 characters kept). An entry that is still open is first closed and
 * cleared, with a warning. REQUIRES: 0 <= fd < Brelk_MaxFD.
 */
void fd_open(int fd, fd_type_t type, const char *desc);

/*
 * Marks fd closed, drops its read and write interest and its registration
 * from the select loop (commSelectForget) and clears the whole entry. Does not close the system descriptor. The records
 * the entry owns (close handlers, pending write, disk blocks) must already
 * have been released by their owners. REQUIRES: a file has no handlers left.
 */
void fd_close(int fd);

/* Replaces the description (at most 63 characters kept). */
void fd_describe(int fd, const char *desc);

/* Adds len to bytes_read (FD_READ) or bytes_written (FD_WRITE); a negative
 * len is ignored. */
void fd_count_bytes(int fd, int len, int type);

/* Brelk_MaxFD - Open_FD_Count - Opening_FD_Count. */
int fdFreeCount(void);

/* Raises Reserved_FD_Count after the system refused a descriptor, to the
 * descriptors free at that moment plus a margin; never lowers it. */
void fdRaiseReserve(void);

/* Called after a descriptor is marked closed, with the entry cleared; it may
 * register handlers on other descriptors, and add or remove hooks. */
typedef void FdFreedHook(void);

/* Most hooks set at once: one per module that waits for descriptors. */
#define FD_FREED_HOOKS_MAX 4

/* Adds hook to those fd_close calls, in the order added; a hook already set
 * is not added again. Modules set one only while they wait for descriptors
 * (the client side while it has stopped accepting, forwarding while a
 * connection waits for a socket), so an ordinary close costs one test.
 * REQUIRES: fewer than FD_FREED_HOOKS_MAX hooks are set. */
void fdAddFreedHook(FdFreedHook *hook);
/* Removes hook; nothing when it is not set. A hook removed while the hooks
 * of a close are being called is not called after its removal. */
void fdRemoveFreedHook(FdFreedHook *hook);

/* Logs every open descriptor but the cache log's own (shutdown). */
void fdLogOpen(void);

/* Frees fd_table if allocated and sets it to none (end of the shutdown). */
void fdFreeTable(void);
