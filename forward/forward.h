/*
 * Forwarding: fetches one object that the store does not hold (or must
 * revalidate) into its pending store entry. It checks miss_access, diverts
 * cache-manager and internal URLs, takes the server list of the selection,
 * connects (reusing an idle persistent connection when there is one), hands
 * the connection to the protocol module of the URL's scheme, and retries
 * the next server within fixed limits. The client side and the proxy's own
 * fetches start it; the protocol modules report back through fwdFail and
 * fwdComplete. Also the "forward" page.
 */
#pragma once

#include <netinet/in.h>

#include <ctime>

#include "http/HttpStatusLine.h"
#include "lib/util.h"
#include "peering/peer_select.h"

struct ErrorState;
struct StatServerCounters;
struct Packer;
struct StoreEntry;
struct request_t;

/* Retry limits: connections beyond the first that may be started, and the
 * seconds after the start within which a failed connection is retried. */
#define FWD_MAX_RETRIES 10
#define FWD_MAX_RETRY_SECONDS 120
/* A server's reads pause while the entry holds more than this many bytes
 * beyond what its slowest in-memory reader has taken. */
#define FWD_READ_AHEAD_GAP 16383
/* Size of the reply-status table of the "forward" page: attempts 1 .. 10
 * (later ones count as the tenth) by status 0 .. 600. */
#define FWD_REPLY_ROWS 10
#define FWD_REPLY_STATUSES 601

/* Where a forwarding is in its life (FwdState.state; see forward.cc). */
enum fwd_state_t {
    FWD_SELECTING = 0, /* the server list is being selected */
    FWD_CONNECTING,    /* a connection to the first server is being made */
    FWD_WAITING,       /* no descriptor was free for that connection: it waits for one */
    FWD_DISPATCHED,    /* a protocol module fetches over server_fd */
    FWD_RETRYING,      /* the next server is to be tried */
    FWD_DONE           /* the reply stands; the record goes with the descriptor */
};

/*
 * One forwarded request, from the "FwdState" pool, registered as callback
 * data. Lives from fwdStart until the reply is complete or has failed; the
 * protocol module reads entry, request and server_fd.
 */
struct FwdState {
    fwd_state_t state;
    int client_fd;      /* the asking client connection, -1 for own fetches; diagnostics */
    StoreEntry *entry;  /* locked for the life of the record */
    request_t *request; /* linked for the life of the record */
    FwdServer *servers; /* candidates; the first is the server in use; owned */
    int server_fd;      /* current server connection, -1 when none is registered */
    ErrorState *err;    /* the last recorded failure, owned, or NULL */
    time_t start;       /* when forwarding started */
    int n_tries;        /* server connections started (new or reused) */
    dlink_node fd_wait; /* in the list of forwardings waiting for a descriptor */
    struct {
        unsigned int dont_retry : 1;   /* the name did not resolve: no further server */
        unsigned int fd_wait_armed : 1; /* the end of the wait for a descriptor is queued */
        unsigned int request_sent : 1; /* a request with a body went to a server: never again */
    } flags;
};

/*
 * Starts fetching request into entry. entry is pending, has a MemObject and
 * holds no data; the caller keeps its own lock. client_addr is the client's
 * address, or addr_none for fetches the proxy makes for itself (then
 * miss_access is not asked); my_addr is the local address the client
 * connected to; fd is the client descriptor or -1. Every outcome reaches the
 * entry (reply data or an error page), possibly before this returns. Links
 * the request into the entry's MemObject and records fd there.
 */
void fwdStart(int fd, StoreEntry *entry, request_t *request, struct in_addr client_addr,
              struct in_addr my_addr);

/*
 * Records a failure; the last one recorded becomes the error page when no
 * server delivers. Takes over err and frees the one recorded before.
 * REQUIRES: the entry still waits for its reply header (ENTRY_FWD_HDR_WAIT).
 */
void fwdFail(FwdState *fwd, ErrorState *err);

/*
 * The protocol module's reply is complete (all data appended, or the server
 * closed after sending data). Either the reply stands and the entry is
 * completed, or (a re-forwardable status still held back from readers) it
 * is discarded and the next server is asked. When the module had already
 * unregistered its descriptor the record is freed inside this call;
 * otherwise when the module closes that descriptor, which it does next.
 * REQUIRES: the entry is pending.
 */
void fwdComplete(FwdState *fwd);

/*
 * The protocol module starts writing the request to the server connection:
 * from then on the server may hold it and act on it. A request with a body
 * (pumpMethod) is then never sent to a server again: no retry when the
 * connection closes, no other server asked after a failing reply; the
 * client gets the error page of the failure. Other requests are unaffected.
 */
void fwdRequestSent(FwdState *fwd);

/* Detaches the server descriptor without closing it (the close handler is
 * removed, server_fd becomes -1); the caller owns fd from then on.
 * REQUIRES: fd is the registered server descriptor. */
void fwdUnregister(int fd, FwdState *fwd);

/* Read-defer check of server descriptors (data: the StoreEntry): 1 while
 * the entry holds more than FWD_READ_AHEAD_GAP bytes beyond its slowest
 * memory reader; never while the reply header is still awaited. */
int fwdShouldDeferRead(int fd, void *data);

/* 1 for 403, 500, 501, 502, 503 and 504: replies that another server may
 * still replace. */
int fwdStatusIsReforwardable(http_status status);

/* Start-up, once: registers the page "forward", and becomes the store's hook
 * for the fetches the cache makes for itself (store/store_fetch.h) and the
 * builder of the request headers of HTCP queries (peering/htcp.h). */
void fwdInit(void);

/* The page "forward": replies by status and attempt number. */
void fwdStatsDump(Packer *p);

/* Counts one reply status for attempt number tries (>= 1); statuses above
 * 600 are ignored. */
void fwdCountReplyStatus(int tries, http_status status);

/* Counts one read of len bytes (below 0: failed) from server descriptor fd
 * in the counters of group and of all servers; a read with data re-arms
 * the descriptor's read_timeout deadline. For the protocol modules. */
void fwdCountServerRead(int fd, ssize_t len, StatServerCounters *group);

/* Counts size bytes written to a server (none for size <= 0). */
void fwdCountServerWrite(int size, StatServerCounters *group);
