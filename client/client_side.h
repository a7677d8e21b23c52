/*
 * The client side: the HTTP listening ports, accepted client connections
 * and their input buffers, cutting requests out of the buffered bytes, the
 * hand-off to the access check and the redirector, interpreting and
 * dispatching each request (PURGE, TRACE, hits and misses), sending every
 * answer from the request's own store entry, and completing and logging
 * each request. The select loop drives it; forwarding, the tunnel, the body
 * pump, error pages and the statistics pages read its records. Its own
 * files share the rest through client/client_side_private.h.
 */
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "http/HttpHdrRange.h"
#include "http/HttpStatusLine.h"
#include "http/url.h"
#include "lib/util.h"
#include "origins/http.h"
#include "pages/errorpage.h"
#include "peering/access_log.h"
#include "peering/peer_select.h"
#include "runtime/String.h"

struct aclCheck_t;
struct HttpReply;
struct MemBuf;
struct request_t;
struct StoreEntry;
struct clientHttpRequest;

/* The input buffer starts at this size and grows in steps of it. */
#define CLIENT_REQ_BUF_SZ 4096
/* Room for the ident user name of a connection (63 characters kept). */
#define CLIENT_IDENT_SZ 64
/* Longest access-log URL kept, in characters. */
#define CLIENT_MAX_LOG_URI 4095

/* Where a client request is in its life (clientHttpRequest.state; the
 * transitions are listed in client_side.cc). */
enum client_request_state_t {
    CLIENT_REQ_PARSING = 0,   /* cut from the buffer; its request is being made and checked */
    CLIENT_REQ_ACCESS_CHECK,  /* the http_access check runs */
    CLIENT_REQ_REDIRECTING,   /* the redirector was asked; dispatch follows its answer */
    CLIENT_REQ_HIT,           /* a stored object's header is awaited (clientCacheHit) */
    CLIENT_REQ_REVALIDATING,  /* a stale copy waits for the origin's answer (clientHandleIMSReply) */
    CLIENT_REQ_SENDING,       /* the reply loop sends entry, which may still be filling */
    CLIENT_REQ_TUNNEL,        /* a CONNECT handed to the tunnel */
    CLIENT_REQ_DONE           /* being completed, logged and freed */
};

/* Where the range packer stands in the request's range list. */
struct HttpHdrRangeIter {
    HttpHdrRangePos pos;         /* current spec; HttpHdrRangeInitPos before the first */
    const HttpHdrRangeSpec *spec; /* current spec, or none when all are done */
    int64_t debt_size;           /* bytes of spec still to send; 0 exactly without spec */
    int64_t prefix_size;         /* header size of the stored reply */
    String boundary;             /* multipart boundary, set only for several ranges */
};

/*
 * One accepted client connection, created by httpAccept, registered as
 * callback data and freed by its close handler. Invariants: 0 <= in.offset
 * < in.size; in.buf[in.offset] is NUL after every read; every request on
 * chr points back here and is owned by this record.
 */
struct ConnStateData {
    int fd;
    struct {
        char *buf;      /* owned */
        int64_t offset; /* buffered bytes not yet taken by a request */
        int64_t size;   /* allocated size; CLIENT_REQ_BUF_SZ and its multiples */
    } in;
    clientHttpRequest *chr;  /* requests in progress, oldest (the one sending) first */
    struct sockaddr_in peer; /* client address and port */
    struct sockaddr_in me;   /* local address and port the client connected to */
    struct in_addr log_addr; /* client address AND client_netmask */
    char ident[CLIENT_IDENT_SZ]; /* empty until an ident answer; "-" when it gave none */
    int nrequests;           /* requests taken from this connection */
    int persistent;          /* shown on the active-requests page; always 0 */
    struct {
        int n;        /* times reading was put off after a half-close */
        time_t until; /* reading waits while the current time is before this; 0 = no */
    } defer;
    int64_t linger_left; /* bytes a lingering close still reads and drops */
};

/*
 * One client request, from its parse (or refusal) to its completion.
 * Registered as callback data; owned by its connection; freed by
 * httpRequestFree. uri, log_uri and redirect.location are owned texts.
 */
struct clientHttpRequest {
    ConnStateData *conn;
    request_t *request; /* one link held, or none before a request was made */
    char *uri;          /* the URL worked with (full URL after rewriting) */
    char *log_uri;      /* the URL for the access log, at most CLIENT_MAX_LOG_URI characters */
    struct {
        int64_t offset; /* how far into the stored object (headers included) data was taken */
        int64_t size;   /* bytes written to the client */
    } out;
    HttpHdrRangeIter range_iter;
    int64_t req_sz;        /* bytes of the input buffer this request took */
    StoreEntry *entry;     /* entry being sent: locked, this record is its reader */
    StoreEntry *old_entry; /* stale copy kept during a revalidation: locked, reader */
    enum log_type log_type; /* result tag; LOG_NONE at first */
    const char *lookup_type; /* "HIT" or "MISS" once the store was asked, else none */
    http_status purge_status;
    struct timeval start;
    float http_ver;
    client_request_state_t state;
    aclCheck_t *acl_checklist; /* the access check in progress, or none */
    clientHttpRequest *next;   /* next request of the same connection */
    AccessLogEntry al;
    struct {
        unsigned int accel : 1;     /* rewritten for the accelerator, or internal */
        unsigned int internal : 1;  /* names an internal object */
        unsigned int copy_done : 1; /* sending ended early (HEAD, last range sent) */
        unsigned int body_unread : 1; /* a request body is still in the connection
                                         and nobody is reading it */
    } flags;
    struct {
        http_status status; /* 301 or 302 asked for by the redirector, else 0 */
        char *location;
    } redirect;
    dlink_node active; /* membership in ClientActiveRequests */
};

/* Every request in progress, the most recently served first. */
extern dlink_list ClientActiveRequests;

/* ---- listening ports ---- */

/*
 * Makes httpListenFds (runtime/comm_select.h) hold one listening socket on
 * tcp_incoming_address for every http_port, in order. A socket already open
 * on the same address and port is kept untouched (its handler, its queue of
 * connections); the other open ones are closed; new ones are opened with
 * httpAccept registered. Ports beyond the table are never opened (the
 * configuration refuses more). Ends the process through fatal() when no
 * port could be opened. Start-up and reconfiguration.
 */
void clientOpenHttpPorts(void);

/* Closes every open listening socket and empties the table. Reconfiguration
 * and the start of the shutdown. */
void clientCloseHttpPorts(void);

/* ---- for the other modules ---- */

/*
 * A copy of a header text (field lines, or a request with its request
 * line) in which the values of Authorization, Proxy-Authorization and
 * Cookie fields read "XXXXXXXXXX": the form in which header text is logged.
 * The caller frees it with xfree. NULL gives "".
 */
char *clientMaskedHeaders(const char *text);

/* Failure ratio of forwarded requests; the end of the hit-only mode it
 * sets is hitOnlyModeUntil (runtime/globals.h). */
extern double requestFailureRatio;
