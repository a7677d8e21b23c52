/*
 * The HTTP server side: fetches one object over HTTP/1.0 from an origin
 * server or a neighbour cache on a connection that forwarding opened. It
 * builds and writes the request line and the rebuilt request header (Via,
 * X-Forwarded-For, Cache-Control with a max-age, connection fields), reads
 * the reply into the store entry, decides whether the reply may be cached,
 * and ends the fetch at the server's close or, on a persistent connection,
 * as soon as the reply is complete, handing the connection to the idle
 * pool. Forwarding calls httpStart; the tunnel and HTCP use the header
 * builder.
 */
#pragma once

#include "http/HttpChunked.h"
#include "http/url.h"

struct FwdState;
struct HttpHeader;
struct StoreEntry;
struct peer;
struct request_t;

/* Bytes read from a server per readiness. */
#define HTTP_READ_BUF_SZ 16384
/* The reply header is kept in one 8 KB pool buffer: at most this many
 * characters of it, and a header that has not ended within them fails. */
#define HTTP_REPLY_HDR_MAX 8191
/* Interim (1xx) replies taken before the final one: at most this many,
 * with at most this many header bytes in all. A server that sends more is
 * broken or hostile, and its reply is taken as malformed. */
#define HTTP_INTERIM_REPLIES_MAX 32
#define HTTP_INTERIM_BYTES_MAX 8192
/* Size of the formatted Via item. */
#define HTTP_VIA_SZ 4128
/* Dates further than this from the local clock are reported as skew. */
#define HTTP_CLOCK_SKEW_SECONDS 86400
/* Keep-alive is asked of a neighbour for its first requests, and later
 * while more than half of them were answered with keep-alive. */
#define HTTP_KEEPALIVE_PROBE_COUNT 10

/* The connection flags of one fetch, passed by value to the header builder. */
struct HttpStateFlags {
    unsigned int proxying : 1;       /* the request goes to a neighbour */
    unsigned int keepalive : 1;      /* a persistent connection is asked for */
    unsigned int only_if_cached : 1; /* the neighbour acts as a sibling */
};

/* Where the reader of a reply header is (HttpStateData.reply_hdr_state). */
enum http_reply_hdr_state_t {
    HTTP_REPLY_HDR_READING = 0,   /* the header has not ended; its bytes are held */
    HTTP_REPLY_HDR_END_FOUND = 1, /* its end is found (or the server closed); parsing */
    HTTP_REPLY_HDR_PARSED = 2     /* parsed, or a non-HTTP reply passed on as it is */
};

/*
 * One HTTP fetch, from the "HttpStateData" pool, registered as callback
 * data; released by the server descriptor's close handler, or by the reply
 * reader itself when the connection goes to the idle pool.
 */
struct HttpStateData {
    StoreEntry *entry;        /* locked */
    request_t *request;       /* what is sent: the client's request or one made
                                 for the neighbour; linked */
    char *reply_hdr;          /* 8 KB pool buffer with the reply bytes held while
                                 the header is incomplete; NULL before the first */
    http_reply_hdr_state_t reply_hdr_state;
    struct peer *peer;        /* the neighbour, or NULL for the origin server */
    int eof;                  /* the server closed the connection */
    request_t *orig_request;  /* the client's request; linked */
    int fd;                   /* server descriptor; -1 once handed to the pool */
    HttpStateFlags flags;
    FwdState *fwd;
    int reply_hdr_len;        /* bytes held in reply_hdr (at most HTTP_REPLY_HDR_MAX) */
    int no_reuse;             /* the server sent more than the reply's length */
    int interim_replies;      /* interim (1xx) replies skipped so far */
    int interim_bytes;        /* the header bytes of those */
    char *reply_hdr_out;      /* xmalloc'd header stored in place of the server's
                                 (one with Transfer-Encoding), until stored; NULL:
                                 the server's is stored as it came */
    int reply_hdr_out_len;
    int reply_hdr_in_len;     /* the server's header bytes in reply_hdr, when
                                 reply_hdr_out replaces them */
    int chunked;              /* the body is chunked and decoded on the way in */
    HttpChunkDecoder chunk;
    int cachability_held;     /* the reply is held back from readers while forwarding
                                 may ask another server: held_cachability is applied
                                 once it stands */
    int held_cachability;     /* its httpReplyCachability */
};

/*
 * Starts the fetch of fwd->request into fwd->entry on fwd->server_fd (open
 * and connected). From then on this module owns the descriptor; the outcome
 * reaches forwarding through fwdComplete and fwdFail.
 */
void httpStart(FwdState *fwd);

/*
 * Initialises hdr_out as a request header and fills it for sending request
 * upstream on behalf of orig_request (the same record for a direct fetch):
 * the client's fields less the hop-by-hop, anonymised and consumed ones,
 * then Via, X-Forwarded-For (the address of client descriptor cfd, or
 * "unknown" for -1), Host, credentials, Cache-Control with a max-age and the
 * connection field. entry (may be NULL) supplies the If-Modified-Since of a
 * revalidation and the URL of the max-age lookup. May clear request's auth
 * flag. The caller cleans hdr_out.
 */
void httpBuildRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry,
                            HttpHeader *hdr_out, int cfd, HttpStateFlags flags);

/* 1 for GET and HEAD, else 0. */
int httpMethodCachable(method_t method);

/* Read handler of the server descriptor (data: the HttpStateData). */
void httpReadReply(int fd, void *data);

/* Time-out handler of the server descriptor (data: the HttpStateData). */
void httpTimeout(int fd, void *data);

/* What the reply header accumulator has found. */
enum http_reply_hdr_t {
    HTTP_HDR_INCOMPLETE, /* the header has not ended yet */
    HTTP_HDR_FINAL,      /* the reply (or bytes passed on as they are, status 600) */
    HTTP_HDR_INTERIM,    /* a 1xx reply, which a final one follows */
    HTTP_HDR_MALFORMED   /* a status line or header that does not parse, a NUL
                            byte in it, a malformed, negative or conflicting
                            Content-Length, a body in a transfer coding other
                            than chunked, or too many interim replies */
};

/*
 * Feeds size reply bytes to the header accumulator (size 0 at the server's
 * close takes what is held as the whole header). Sets reply_hdr_state;
 * once it is HTTP_REPLY_HDR_PARSED the entry's reply is parsed, and a final reply classifies
 * the entry (an interim or malformed one leaves it as it was).
 */
http_reply_hdr_t httpProcessReplyHeader(HttpStateData *httpState, const char *buf, int size);

/* 1 cachable, 0 not cachable, -1 negatively cachable, from the parsed reply
 * of the entry and the request. */
int httpReplyCachability(HttpStateData *httpState);

/* 1 when the reply on a persistent connection is complete, so the
 * connection may go to the idle pool. */
int httpPconnTransferDone(HttpStateData *httpState);
