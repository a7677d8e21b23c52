/*
 * What the client side's files (client_side.cc, client_side_hit.cc,
 * client_side_range.cc, client_side_reply.cc) share: the handlers of a
 * connection and of a request's steps, the parser, the hit and range
 * helpers and the reply loop. Only those files and their tests include it;
 * everyone else uses client/client_side.h.
 */
#pragma once

#include "client/client_side.h"

/* Size of every client buffer and of every store copy the client side asks
 * for up to the end of the first piece of a reply (the one with its header);
 * such a delivery is never larger. */
#define CLIENT_SOCK_SZ 4096
/* Size of the store copies that follow the first piece of a reply: the body
 * moves in larger pieces, each written to the client as delivered, so a big
 * object costs few rounds of the select loop. */
#define CLIENT_BODY_PIECE_SZ 65536
/* The rest of a complete object's body is sent from its swap file once at
 * least this many bytes are left: below it, the open and the size check of
 * the file cost more than the copies they save. */
#define CLIENT_SENDFILE_MIN 32768
/* At most this many freed body pieces are kept for the next ones. */
#define CLIENT_BODY_PIECE_IDLE_MAX 64
/* At most this many requests of one connection are in progress. */
#define CLIENT_MAX_CONCURRENT_REQUESTS 2
/* A lingering close reads and drops what the client still sends for at
 * most this many seconds and bytes. */
#define CLIENT_LINGER_TIMEOUT 5
#define CLIENT_LINGER_BYTES (1024 * 1024)
/* At most this many connections are accepted per call of httpAccept. Ten
 * a call left 5,000 clients connecting at once waiting up to a second for
 * their first answer while those accepted first were served again and
 * again; an accept costs a few microseconds, so a call of a thousand holds
 * the loop for a few milliseconds at most. */
#define CLIENT_MAX_ACCEPT_PER_CALL 1000
/* A request head shorter than this is cut up on the stack while parsed;
 * a longer one in a heap copy. */
#define CLIENT_PARSE_STACK_SZ 4096

/* ---- connections ---- */

/* Read handler of a listening socket: accepts up to
 * CLIENT_MAX_ACCEPT_PER_CALL connections; data points at an int to which
 * one is added per accepted connection. */
void httpAccept(int fd, void *data);

/*
 * Read handler of a client connection (data: the ConnStateData): reads what
 * arrived and takes every complete request from the buffer, starting the
 * access check of each. Also called directly to resume reading after a
 * reply or a request body. May close the connection.
 */
void clientReadRequest(int fd, void *data);

/* Read-defer check: 1 while the connection's defer.until is in the future. */
int clientReadDeferCheck(int fd, void *data);

/*
 * Ends the connection of http once its reply is out and no other request
 * may follow. When the client may still be sending (a body that nobody
 * reads, bytes not parsed), the sending side is shut first and what
 * arrives is read and dropped for at most CLIENT_LINGER_TIMEOUT seconds and
 * CLIENT_LINGER_BYTES bytes, so that the close does not reset the
 * connection before the client has read the reply. The connection's
 * requests are freed (and logged) at once either way.
 */
void clientCloseAfterReply(clientHttpRequest *http);

/* Ident answer for the connection (data): user or NULL ("-" is kept). */
void clientIdentReply(const char *ident, void *data);

/* Time-out handler of a client connection (data: the ConnStateData): closes
 * it, or answers 408 to a client that never completed a request. */
void requestTimeout(int fd, void *data);

/* ---- request parsing ---- */

/*
 * Cuts the next request out of conn's buffer. Returns NULL with *status 0
 * while the header block is incomplete; else a new record, on conn's list
 * of active requests but not yet on conn->chr, with *status 1 (complete) or
 * -1 (invalid: its uri names the reason and req_sz covers the whole
 * buffer). *method is the method once recognised, *prefix_p a new
 * terminated copy of the request's bytes (the caller frees it; none when
 * incomplete), *req_line_sz_p the length of the request line with its line
 * end.
 */
clientHttpRequest *parseHttpRequest(ConnStateData *conn, method_t *method, int *status,
                                    char **prefix_p, int64_t *req_line_sz_p);

/* Sets the request's client_keepalive flag when its version and header ask
 * for a persistent connection. REQUIRES: http->request. */
void clientSetKeepaliveFlag(clientHttpRequest *http);

/*
 * The Content-Length of a request header as the request-framing rules see
 * it: -1 when absent; -2 when any field is malformed, negative or differs
 * from another Content-Length field; else the length.
 */
int64_t clientRequestContentLength(const request_t *request);

/* 1 when the header text (the lines after the request line, up to the blank
 * line or the end) has a field whose name is not a token (empty, or holding
 * a blank, a control byte, a byte above 127 or a separator), or a line that
 * starts with a blank or a tab (a folded line), or a CR that is not the one
 * before its line's LF, else 0. Lines without a ":" are not looked at. */
int clientHeaderHasBadFieldName(const char *hdr_text);

/* The If-Modified-Since date a request is answered by: -1 when absent or
 * not a date, and whenever the request carries If-None-Match, which then
 * decides alone (entity tags are not evaluated here: such a request is
 * answered with the object or forwarded). */
time_t clientRequestIms(const HttpHeader *req_hdr);

/* 1 when the request's Expect fields ask for "100-continue". */
int clientExpectsContinue(const request_t *request);

/* ---- access and redirector hand-off ---- */

/* Starts the http_access check of the request, or refuses it at once. */
void clientAclCheckStart(clientHttpRequest *http);

/* Answer of the http_access check (AclCheckCallback; data: the request). */
void clientAclCheckDone(int answer, void *data);

/* Answer of the redirector (data: the request; result: the new URL, or NULL
 * to keep the URL). */
void clientRedirectDone(void *data, char *result);

/* ---- interpretation and dispatch ---- */

/* Reads the caching-related request fields into the request's flags and
 * values. REQUIRES: http->request. */
void clientInterpretRequestHeaders(clientHttpRequest *http);
/* 1 when the reply to the request may be cached. */
int clientRequestCachable(clientHttpRequest *http);
/* 1 when neighbour caches may be asked for the request. */
int clientRequestHierarchical(clientHttpRequest *http);

/* Dispatches an allowed request: tunnel, PURGE, local TRACE, hit or miss. */
void clientProcessRequest(clientHttpRequest *http);
/* Store lookup and hit/miss decision: sets http->entry (a hit) or leaves it
 * none, and lookup_type; returns the tag. */
enum log_type clientProcessRequest2(clientHttpRequest *http);
/* Answers a PURGE request. */
void clientPurgeRequest(clientHttpRequest *http);
/* Starts fetching the object of a request the store cannot serve; gives up
 * a leftover entry first. */
void clientProcessMiss(clientHttpRequest *http);
/* The 504 answer to an only-if-cached request that missed. */
void clientProcessOnlyIfCachedMiss(clientHttpRequest *http);

/*
 * A new pending store entry for the request (creating an empty request of
 * the method when the record has none), with the record registered as its
 * reader and the first copy asked for into a new client buffer, delivered
 * to clientSendMoreData. The caller stores the result in http->entry.
 */
StoreEntry *clientCreateEntry(clientHttpRequest *http, method_t m, request_flags flags);

/* Stops reading e (an outstanding copy is called back with -1 first) and
 * drops the request's lock on it. The caller has already taken e out of the
 * request record, so that the callback finds it gone. */
void clientLeaveEntry(clientHttpRequest *http, StoreEntry *e);

/* Takes the entry out of *slot (http->entry or http->old_entry) and leaves
 * it as clientLeaveEntry does; nothing when the slot is empty. */
void clientReleaseEntry(clientHttpRequest *http, StoreEntry **slot);

/* ---- hits and revalidation (client_side_hit.cc) ---- */

/*
 * Where the hit module hands a request on: the reply loop, the miss path,
 * the only-if-cached answer, the creation of a new entry and forwarding.
 * Set to those functions; the hit module's own tests put recorders in their
 * place to see each decision where it leaves the module.
 */
struct ClientHitHandoff {
    void (*send_more_data)(void *data, char *buf, ssize_t size);
    void (*process_miss)(clientHttpRequest *http);
    void (*only_if_cached_miss)(clientHttpRequest *http);
    StoreEntry *(*create_entry)(clientHttpRequest *http, method_t m, request_flags flags);
    void (*fwd_start)(int fd, StoreEntry *e, request_t *r, struct in_addr client_addr, struct in_addr my_addr);
};
extern ClientHitHandoff clientHitHandoff;

/* The largest stored reply header read: the HTTP server side stores header
 * blocks of up to this many characters less one. A header that does not fit
 * one CLIENT_SOCK_SZ piece is read again with a window of this size. */
#define CLIENT_REPLY_HDR_WINDOW (HTTP_REPLY_HDR_MAX + 1)

/*
 * Store copy callback of the first piece of a hit (data: the request; buf a
 * client buffer that this call passes on or frees). Once the stored header
 * is known it serves the hit (negative, plain or in-memory hit, 304 to an
 * If-Modified-Since request), revalidates a stale copy
 * (clientProcessExpired), or gives the entry up and starts a miss. Sets
 * http->log_type. REQUIRES: state CLIENT_REQ_HIT; log_type LOG_TCP_HIT; the
 * request registered as a reader of http->entry and holding a lock on it.
 */
void clientCacheHit(void *data, char *buf, ssize_t size);

/*
 * Revalidates the stale copy in http->entry: it becomes old_entry (still
 * locked and read), a new entry carrying its last-modification time is
 * fetched through forwarding, and its answer goes to clientHandleIMSReply.
 * An only-if-cached request gets the 504 answer instead.
 * REQUIRES: state CLIENT_REQ_HIT; http->entry->lastmod >= 0.
 */
void clientProcessExpired(clientHttpRequest *http);

/*
 * Store copy callback of the revalidation entry (data: the request; buf a
 * client buffer, passed on or freed). Chooses between the old copy and the
 * new reply (clientGetsOldEntry), updates the old copy on a confirming 304,
 * gives the other entry up, clears old_entry and sends the chosen one. A
 * failed or aborted fetch sends the old copy (LOG_TCP_REF_FAIL_HIT).
 */
void clientHandleIMSReply(void *data, char *buf, ssize_t size);

/* 1 when the old copy is sent rather than the new reply: the new reply is
 * broken (no status, or not HTTP), a 5xx, or a 304 the client cannot use
 * (it sent no If-Modified-Since, or the old copy changed after its time). */
int clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request);

/* 1 when the entry's object (lastmod, else timestamp; changed when neither
 * is known) is newer than the request's If-Modified-Since time. */
int modifiedSince(StoreEntry *entry, request_t *request);

/* 1 when the reply's header is known: it has a status and its header block
 * is not half parsed. Status 600 (stored as received, not HTTP) counts as
 * known. */
int clientStoredHeaderKnown(const HttpReply *rep);

/*
 * For the reply loop: a new copy of the stored reply of http->entry when the
 * first piece (size bytes) ends inside the stored header block, that is when
 * the stored header is larger than one piece; its hdr_sz is the stored one,
 * so the loop skips the whole stored header. None when the stored header is
 * not parsed or fits the piece. The caller destroys the copy.
 */
HttpReply *clientStoredReplyCopy(clientHttpRequest *http, ssize_t size);

/* 1 when the reply loop takes a copy of the entry's reply for the first
 * piece (size bytes) of http->entry instead of parsing the piece: the reply
 * is the parse of the header the stored data starts with, unchanged since,
 * and that whole header lies in the piece. Hits and misses alike: a miss's
 * reply is the server side's parse of the header it stored. */
int clientFirstPieceFromParsedReply(const clientHttpRequest *http, ssize_t size);

/* ---- range replies (client_side_range.cc) ---- */

/*
 * Decides whether the request's ranges can be served from the reply about to
 * be sent (rep, or none when it did not parse) and the stored reply: if so
 * rewrites rep's header for one range (Content-Range, Content-Length) or
 * several (multipart/byteranges with range_iter.boundary); else drops the
 * request's range. REQUIRES: http->request->range.
 */
void clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep);

/* 1 when the request's If-Range matches: an equal strong ETag of rep, or a
 * date not earlier than the entry's last-modification time (which must be
 * known). */
int clientIfRangeMatch(clientHttpRequest *http, HttpReply *rep);

/*
 * Appends to mb what the ranges need of size body bytes (buf, starting at
 * body offset out.offset - range_iter.prefix_size): part boundaries and
 * headers and the bytes inside the ranges; advances out.offset to the next
 * byte wanted (skipping the bytes between ranges) and appends the closing
 * boundary after the last part. Returns 1 while more data is needed.
 * REQUIRES: a canonized, ordered range; range_iter.prefix_size > 0.
 */
int clientPackMoreRanges(clientHttpRequest *http, const char *buf, int64_t size, MemBuf *mb);

/* Packs the part of *buf (*size bytes) that belongs to the current spec of
 * i, opening the part with its boundary and header first when several specs
 * are sent; advances *buf, *size, i->debt_size and out.offset. REQUIRES: the
 * data overlaps the current spec. */
void clientPackRange(clientHttpRequest *http, HttpHdrRangeIter *i, const char **buf, int64_t *size,
                     MemBuf *mb);

/* The multipart boundary of the request's reply: the full program name, ":"
 * and the key text of http->entry; a new String the caller cleans. */
String httpHdrRangeBoundaryStr(clientHttpRequest *http);

/* ---- reply sending ---- */

/* A body piece of CLIENT_BODY_PIECE_SZ bytes, not cleared: one freed
 * before when there is one. The caller frees it with clientFreeBodyPiece. */
char *clientBodyPieceAlloc(void);
/* Frees a piece from clientBodyPieceAlloc (a FreeFunc): up to
 * CLIENT_BODY_PIECE_IDLE_MAX freed pieces are kept for the next ones (none
 * under the address sanitizer, MEM_SEPARATE_OBJECTS). */
void clientFreeBodyPiece(void *buf);
/* Freed pieces kept now. */
int clientBodyPiecesIdle(void);

/* 1 when the rest bytes of a swap file, after head bytes of the reply's
 * head and first piece in the same write (0 when none), go as one file send:
 * at least CLIENT_SENDFILE_MIN of them, and head and rest together below
 * INT_MAX, the limit of one write's count. Otherwise the head goes alone
 * and the body in pieces, from which a later rest may go from the file. */
int clientSwapFileSendFits(int64_t head, int64_t rest);

/* Store copy callback of every piece sent to the client (data: the
 * request): size > 0 bytes in buf, 0 end of the object, < 0 failure. buf is
 * a client buffer that this call frees. */
void clientSendMoreData(void *data, char *buf, ssize_t size);

/* Rewrites the header of the reply about to be sent for the request:
 * hop-by-hop fields, Set-Cookie of hits, Age, X-Cache, X-Cache-Lookup and
 * the connection field; may clear the request's client_keepalive. */
void clientRewriteReplyHeader(clientHttpRequest *http, HttpReply *rep);

/* End of a write to the client (CommWriteCallback; data: the request). */
void clientWriteComplete(int fd, const char *buf, int size, int errflag, void *data);

/* 1 when the whole reply has been taken for sending. */
int clientTransferDone(clientHttpRequest *http);
/* 1 when less than the stored reply's length was sent; never for a reply
 * without a body by the method or its status (HEAD, 1xx, 204, 304), nor
 * for a range reply whose ranges were all sent (it carries the length of
 * what it sends, however much of the object it leaves out).
 * REQUIRES: the stored reply's content length is known, or it has no body. */
int clientShortDelivery(clientHttpRequest *http);

/* After a complete reply on a kept-alive connection: completes the request
 * and turns to the next one, or reads the next request. */
void clientKeepaliveNextRequest(clientHttpRequest *http);

/* ---- completion ---- */

/* Logs, counts and frees the request, removing it from its connection. */
void httpRequestFree(clientHttpRequest *http);
/* Counts the finished request into the client-side counters. */
void clientRequestCounters(clientHttpRequest *http);
/* Feeds one request's outcome into the failure ratio; requests that were
 * not forwarded (HIER_NONE) change nothing. May start hit-only mode. */
void clientFailureRatioUpdate(err_type etype, hier_code hcode);
