/*
 * The back half of the client side: the reply loop that sends every answer
 * from the request's store entry (a first piece of CLIENT_SOCK_SZ bytes with
 * the header, then pieces of CLIENT_BODY_PIECE_SZ bytes), the
 * rewriting of the reply header on the way out, the keep-alive decision and
 * the turn to the next request of a connection, and the completion of each
 * request: its access-log line, the counters, the client database and the
 * failure ratio behind hit-only mode.
 */
#include <climits>
#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpMsg.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/mime_hdrs.h"
#include "lookup/acl.h"
#include "peering/client_db.h"
#include "client/client_side_private.h"
#include "runtime/StatCounters.h"
#include "runtime/StatHist.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_swapin.h"

double requestFailureRatio = 0.0;

/* Idle wait for the next request of a kept-alive connection, in seconds. */
#define CLIENT_KEEPALIVE_IDLE_TIMEOUT 15
/* The failure ratio moves 1/this of the way towards each new outcome. */
#define FAILURE_RATIO_WEIGHT 100.0
/* Hit-only mode: how long it lasts and where the ratio starts again. */
#define HIT_ONLY_MODE_SECONDS 300
#define FAILURE_RATIO_RESTART 0.8

/*
 * The piece asked for at out.offset: the first one (offset 0, with the reply
 * header) is one client buffer; every later one is a body piece of
 * CLIENT_BODY_PIECE_SZ bytes. out.offset does not move between a copy and
 * its callback, so the callback frees by the same rule.
 */
static int clientBodyPiece(const clientHttpRequest *http)
{
    return http->out.offset > 0;
}

/* Body pieces freed and not yet taken again. A piece is too large for the
 * heap to keep its pages mapped between requests (each new one faults its
 * pages in again), and a memory pool would clear every piece returned.
 * Under the address sanitizer none is kept (MEM_SEPARATE_OBJECTS). */
static char *clientBodyPieceIdle[CLIENT_BODY_PIECE_IDLE_MAX];
static int clientBodyPieceIdleCount = 0;

char *clientBodyPieceAlloc(void)
{
    if (clientBodyPieceIdleCount > 0)
        return clientBodyPieceIdle[--clientBodyPieceIdleCount];
    return static_cast<char *>(xmalloc(CLIENT_BODY_PIECE_SZ));
}

void clientFreeBodyPiece(void *buf)
{
    if (!MEM_SEPARATE_OBJECTS && clientBodyPieceIdleCount < CLIENT_BODY_PIECE_IDLE_MAX)
        clientBodyPieceIdle[clientBodyPieceIdleCount++] = static_cast<char *>(buf);
    else
        xfree(buf);
}

int clientBodyPiecesIdle(void)
{
    return clientBodyPieceIdleCount;
}

static void clientFreePiece(char *buf, int body_piece)
{
    if (!buf)
        return;
    if (body_piece)
        clientFreeBodyPiece(buf);
    else
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
}

int clientSwapFileSendFits(int64_t head, int64_t rest)
{
    return rest >= CLIENT_SENDFILE_MIN && head >= 0 && rest < (int64_t)INT_MAX - head;
}

/*
 * The swap file of a complete object, open for sending the rest of its body
 * straight to the socket (comm_write_file), instead of piece by piece
 * through the store client: no copy into a piece and out of it again. Only
 * for a plain GET whose rest after http->out.offset goes as one file send
 * after head bytes (clientSwapFileSendFits), with descriptors to spare and
 * a swap file of the size the entry records. Sets *from (the file position
 * of the rest) and *left (its bytes; the pieces would carry the same);
 * returns the file descriptor, or -1 when the pieces go on instead.
 */
static int clientSwapFileForRest(const clientHttpRequest *http, StoreEntry *e, int64_t head, int64_t *from,
                                 int *left)
{
    const MemObject *mem = e->mem_obj;
    if (http->request->range || http->request->method != METHOD_GET || e->store_status != STORE_OK)
        return -1;
    const int64_t rest = mem->object_sz - http->out.offset;
    if (!clientSwapFileSendFits(head, rest) || fdFreeCount() < Reserved_FD_Count)
        return -1;
    /* the file the hit's first piece came from, else one opened for the rest */
    int file_fd = storeSwapFileTakeFromReader(e, const_cast<clientHttpRequest *>(http));
    if (file_fd < 0)
        file_fd = storeSwapFileOpenComplete(e);
    if (file_fd < 0)
        return -1;
    debug(33, 5)("clientSwapFileForRest: FD %d: %d bytes from FD %d\n", http->conn->fd, (int)rest, file_fd);
    *from = mem->swap_hdr_sz + http->out.offset;
    *left = (int)rest;
    return file_fd;
}

/* Sends the rest of the body from the swap file when it can go that way;
 * returns 0 when the pieces go on instead. */
static int clientSendRestFromSwapFile(clientHttpRequest *http, StoreEntry *e)
{
    int64_t from;
    int left;
    const int file_fd = clientSwapFileForRest(http, e, 0, &from, &left);
    if (file_fd < 0)
        return 0;
    http->out.offset += left;
    comm_write_file(http->conn->fd, file_fd, from, left, clientWriteComplete, http, storeSwapFileClose);
    return 1;
}

static void clientAskForMore(clientHttpRequest *http, StoreEntry *e)
{
    if (clientBodyPiece(http)) {
        if (clientSendRestFromSwapFile(http, e))
            return;
        storeClientCopy(e, http->out.offset, http->out.offset, CLIENT_BODY_PIECE_SZ,
                        clientBodyPieceAlloc(), clientSendMoreData, http);
        return;
    }
    storeClientCopy(e, http->out.offset, http->out.offset, CLIENT_SOCK_SZ,
                    static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)), clientSendMoreData, http);
}

/* 1 when the stored reply has no body by the request's method or its
 * status (HEAD; 1xx, 204, 304): it is complete at the end of its header,
 * whatever its Content-Length says or the lack of one. */
static int clientReplyHasNoBody(const clientHttpRequest *http)
{
    const HttpReply *reply = http->entry->mem_obj->reply;
    return reply->hdr_sz > 0 && httpReplyHasNoBody(reply, http->request->method);
}

/* ---- header rewriting ---- */

/* Deletes every field named in the reply's Connection list but the framing
 * ones, then the Connection fields themselves. Content-Length stays: without
 * it a reply kept alive would run on into the next one on the connection. */
static void clientDeleteConnectionFields(HttpHeader *hdr)
{
    if (!httpHeaderHas(hdr, HDR_CONNECTION))
        return;
    String list = httpHeaderGetList(hdr, HDR_CONNECTION);
    const char *item;
    int ilen;
    const char *pos = nullptr;
    while (strListGetItem(&list, ',', &item, &ilen, &pos)) {
        char name[256];
        if (ilen <= 0 || ilen >= (int)sizeof(name))
            continue;
        memcpy(name, item, (size_t)ilen);
        name[ilen] = '\0';
        if (!httpMsgIsFramingName(name))
            httpHeaderDelByName(hdr, name);
    }
    stringClean(&list);
    httpHeaderDelById(hdr, HDR_CONNECTION);
}

void clientRewriteReplyHeader(clientHttpRequest *http, HttpReply *rep)
{
    HttpHeader *hdr = &rep->header;
    request_t *request = http->request;
    StoreEntry *e = http->entry;
    const int is_hit = logTypeIsHit(http->log_type);
    httpHeaderDelById(hdr, HDR_PROXY_CONNECTION);
    httpHeaderDelByName(hdr, "Keep-Alive");
    /* A cookie is for the client whose request brought the reply: never for
     * another served from the cache, in the old form either. */
    if (is_hit) {
        httpHeaderDelById(hdr, HDR_SET_COOKIE);
        if (CBIT_TEST(hdr->mask, HDR_OTHER))
            httpHeaderDelByName(hdr, "Set-Cookie2");
    }
    clientDeleteConnectionFields(hdr);
    if (request->range)
        clientBuildRangeHeader(http, rep);
    if (e->timestamp > 0) {
        time_t age = currentSeconds > e->timestamp ? currentSeconds - e->timestamp : 0;
        httpHeaderDelById(hdr, HDR_AGE);
        httpHeaderPutInt(hdr, HDR_AGE, age > INT_MAX ? INT_MAX : (int)age);
    }
    /* "%s from %s" and "%s from %s:%d", put together without printf: every
     * reply has them. The text keeps its room from one reply to the next,
     * so none of them allocates it again. */
    const char *host = getMyHostname();
    static std::string text;
    text = is_hit ? "HIT from " : "MISS from ";
    text += host;
    httpHeaderPutStr(hdr, HDR_X_CACHE, text.c_str());
    text = http->lookup_type ? http->lookup_type : "NONE";
    text += " from ";
    text += host;
    text += ':';
    text += std::to_string(Config.Port.http ? (int)Config.Port.http->i : 0);
    httpHeaderPutStr(hdr, HDR_X_CACHE_LOOKUP, text.c_str());
    /* Without a length the end of the reply is shown by closing, unless
     * it has no body; so it is for a multipart range reply, whose length
     * is not worked out. */
    if (!clientReplyHasNoBody(http) && e->mem_obj->reply->content_length < 0)
        request->flags.client_keepalive = 0;
    if (request->range && request->range->specs.count > 1)
        request->flags.client_keepalive = 0;
    httpHeaderPutStr(hdr, http->flags.accel ? HDR_CONNECTION : HDR_PROXY_CONNECTION,
                     request->flags.client_keepalive ? "keep-alive" : "close");
}

/* ---- sending ---- */

int clientFirstPieceFromParsedReply(const clientHttpRequest *http, ssize_t size)
{
    const MemObject *mem = http->entry->mem_obj;
    return mem && mem->reply_is_stored_header && mem->reply->pstate == psParsed && mem->reply->hdr_sz <= size &&
           mem->reply->hdr_sz < CLIENT_SOCK_SZ;
}

/* The reply that starts the first piece, or none when the piece does not
 * start with a complete reply header; *hdr_sz becomes the size of that
 * header in the stored object. */
static HttpReply *clientParseFirstPiece(clientHttpRequest *http, const char *buf, ssize_t size, int64_t *hdr_sz)
{
    /* A stored header already parsed in memory, that would parse from this
     * piece, is served from a copy of that parse (its lone reader takes the
     * fields, which the entry drops once idle anyway); when the object was idle
     * its reply holds no fields, and they are parsed from the piece, up to
     * where that header ends, beside a copy of its values. */
    const MemObject *mem = http->entry->mem_obj;
    const int stored = clientFirstPieceFromParsedReply(http, size);
    if (stored && !mem->reply->fields_dropped) {
        *hdr_sz = mem->reply->hdr_sz;
        return storeReplyReaderCopy(http->entry);
    }
    /* the parser wants a terminated text */
    char text[CLIENT_SOCK_SZ + 1];
    HttpReply *rep;
    if (stored) {
        memcpy(text, buf, (size_t)mem->reply->hdr_sz);
        text[mem->reply->hdr_sz] = '\0';
        if ((rep = httpReplyParseStored(mem->reply, text))) {
            *hdr_sz = rep->hdr_sz;
            return rep;
        }
    }
    memcpy(text, buf, (size_t)size);
    text[size] = '\0';
    rep = httpReplyCreate();
    if (httpReplyParse(rep, text) && rep->hdr_sz <= size) {
        *hdr_sz = rep->hdr_sz;
        return rep;
    }
    httpReplyDestroy(rep);
    /* A header block longer than one piece that the store already holds
     * parsed is rewritten from that copy: passed on as it is, a hit would
     * hand one client's Set-Cookie to another. */
    rep = clientStoredReplyCopy(http, size);
    if (rep)
        *hdr_sz = rep->hdr_sz;
    return rep;
}

void clientSendMoreData(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *entry = http->entry;
    ConnStateData *conn = http->conn;
    int fd = conn->fd;
    const int body_piece = clientBodyPiece(http);
    debug(33, 5)("clientSendMoreData: %s, %d bytes\n", http->log_uri, (int)size);
    xassert(size <= (body_piece ? CLIENT_BODY_PIECE_SZ : CLIENT_SOCK_SZ));
    xassert(http->request != nullptr);
    xassert(http->state == CLIENT_REQ_SENDING || http->state == CLIENT_REQ_DONE);
    dlinkRemove(&http->active, &ClientActiveRequests);
    dlinkAddHead(http, &http->active, &ClientActiveRequests);
    debug(33, 5)("clientSendMoreData: FD %d '%s', out.offset=%d \n", fd, http->log_uri, (int)http->out.offset);
    if (conn->chr != http) {
        /* not this request's turn: asked for again when it comes */
        debug(33, 1)("clientSendMoreData: Deferring %s\n", http->log_uri);
        clientFreePiece(buf, body_piece);
        return;
    }
    if (entry == nullptr || EBIT_TEST(entry->flags, ENTRY_ABORTED) || size <= 0) {
        clientFreePiece(buf, body_piece);
        clientWriteComplete(fd, nullptr, 0, COMM_OK, http);
        return;
    }
    const char *body_buf = buf;
    ssize_t body_size = size;
    HttpReply *rep = nullptr;
    int64_t hdr_sz = 0;
    if (http->out.offset == 0) {
        if (Config.onoff.log_mime_hdrs) {
            size_t k = mimeHeadersEnd(buf, (size_t)size);
            if (k) {
                xfree(const_cast<char *>(http->al.rep_headers));
                char *copy = static_cast<char *>(xmalloc(k + 1));
                memcpy(copy, buf, k);
                copy[k] = '\0';
                http->al.rep_headers = copy;
            }
        }
        rep = clientParseFirstPiece(http, buf, size, &hdr_sz);
        if (rep) {
            rep->sline.version = 1.0;
            clientRewriteReplyHeader(http, rep);
            if (http->request->range)
                httpStatusLineSet(&rep->sline, rep->sline.version, HTTP_PARTIAL_CONTENT, nullptr);
        } else if (http->request->range) {
            clientBuildRangeHeader(http, nullptr);
        }
        if (rep) {
            /* a header longer than the piece leaves no body in it */
            const int64_t in_piece = hdr_sz < size ? hdr_sz : size;
            body_buf = buf + in_piece;
            body_size = size - in_piece;
            http->range_iter.prefix_size = hdr_sz;
            debug(33, 3)("clientSendMoreData: Appending %d bytes after %d bytes of headers\n", (int)body_size,
                         (int)hdr_sz);
        } else if (size < CLIENT_SOCK_SZ && entry->store_status == STORE_PENDING) {
            /* the header block is not all there yet */
            storeClientCopy(entry, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, buf,
                            clientSendMoreData, http);
            return;
        }
        http->range_iter.pos = HttpHdrRangeInitPos;
    }
    if (http->request->method == METHOD_HEAD) {
        if (rep)
            body_size = 0;
        http->flags.copy_done = 1;
    }
    if (body_piece && !http->request->range && http->request->method != METHOD_HEAD) {
        /* a body piece goes out as it came, without a copy */
        http->out.offset += size;
        comm_write(fd, buf, (int)size, clientWriteComplete, http, clientFreeBodyPiece);
        return;
    }
    MemBuf mb;
    if (rep) {
        mb = httpReplyPack(rep);
        http->out.offset += hdr_sz;
        httpReplyDestroy(rep);
    } else {
        memBufDefInit(&mb);
    }
    if (rep && !http->request->range && !http->flags.copy_done) {
        /* the reply's head, then the whole body from the swap file in the
         * same write: no pass of the loop and no callback between them,
         * and the body bytes of the piece are neither copied behind the
         * head nor sent from user memory */
        int64_t from;
        int left;
        const int file_fd = clientSwapFileForRest(http, entry, mb.size, &from, &left);
        if (file_fd >= 0) {
            http->out.offset += left;
            comm_write_membuf_file(fd, &mb, file_fd, from, left, clientWriteComplete, http, storeSwapFileClose);
            clientFreePiece(buf, body_piece);
            return;
        }
    }
    if (http->request->range) {
        /* only GET requests have one */
        if (!clientPackMoreRanges(http, body_buf, body_size, &mb))
            http->flags.copy_done = 1;
    } else if (body_size > 0) {
        memBufAppend(&mb, body_buf, (int)body_size);
        http->out.offset += body_size;
    }
    comm_write_membuf(fd, &mb, clientWriteComplete, http);
    clientFreePiece(buf, body_piece);
}

int clientTransferDone(clientHttpRequest *http)
{
    StoreEntry *entry = http->entry;
    if (entry == nullptr)
        return 0;
    if (http->flags.copy_done)
        return 1;
    if (entry->store_status == STORE_OK)
        return http->out.offset >= storeObjectLen(entry);
    const HttpReply *reply = entry->mem_obj->reply;
    if (reply->hdr_sz == 0)
        return 0;
    int send_body;
    const int status = reply->sline.status;
    if (status == HTTP_OK)
        send_body = 1;
    else if (status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED || status < HTTP_OK)
        send_body = 0;
    else
        send_body = http->request->method != METHOD_HEAD;
    int64_t expected;
    if (!send_body) {
        expected = reply->hdr_sz;
    } else {
        if (reply->content_length < 0)
            return 0;
        expected = httpReplyBodyEnd(reply);
    }
    return http->out.offset >= expected;
}

int clientShortDelivery(clientHttpRequest *http)
{
    if (clientReplyHasNoBody(http))
        return 0;
    /* ranges still asked for once the header went out were served: the
     * packer sets copy_done only when the last one is sent */
    if (http->request->range && http->flags.copy_done)
        return 0;
    const HttpReply *reply = http->entry->mem_obj->reply;
    xassert(reply->content_length >= 0);
    return http->out.offset < httpReplyBodyEnd(reply);
}

void clientWriteComplete(int fd, const char *, int size, int errflag, void *data)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *entry = http->entry;
    xassert(http->state == CLIENT_REQ_SENDING || http->state == CLIENT_REQ_DONE);
    if (size > 0)
        http->out.size += size;
    debug(33, 5)("clientWriteComplete: FD %d, sz %d, err %d, off %d, len %d\n", fd, size, errflag,
                 (int)http->out.offset, entry && entry->mem_obj ? (int)storeObjectLen(entry) : 0);
    if (size > 0) {
        kbIncrement(&statCounter.client_http.kbytes_out, (size_t)size);
        if (logTypeIsHit(http->log_type))
            kbIncrement(&statCounter.client_http.hit_kbytes_out, (size_t)size);
    }
    if (errflag || entry == nullptr || EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        /* the close handler completes and logs the request */
        comm_close(fd);
        return;
    }
    if (size == 0 || clientTransferDone(http)) {
        debug(33, 5)("clientWriteComplete: FD %d transfer is DONE\n", fd);
        if (entry->mem_obj->reply->content_length < 0 && !clientReplyHasNoBody(http) &&
            EBIT_TEST(entry->flags, ENTRY_BAD_LENGTH)) {
            /* Only the close tells the client where this body ends, and
             * it was cut short (a chunked body without its last chunk, a
             * server gone mid-way): a reset says so, where a plain close
             * would pass it for whole. */
            debug(33, 3)("clientWriteComplete: FD %d: resetting after a cut body\n", fd);
            commSetResetOnClose(fd);
            comm_close(fd);
        } else if (entry->mem_obj->reply->content_length < 0 && !clientReplyHasNoBody(http)) {
            debug(33, 5)("clientWriteComplete: closing, content_length < 0\n");
            clientCloseAfterReply(http);
        } else if (!clientTransferDone(http)) {
            debug(33, 5)("clientWriteComplete: closing, !done\n");
            comm_close(fd);
        } else if (clientShortDelivery(http)) {
            debug(33, 5)("clientWriteComplete: client didn't get all it expected\n");
            comm_close(fd);
        } else if (http->request->flags.client_keepalive && !http->flags.body_unread) {
            /* a request body nobody read would be taken for the next request */
            debug(33, 5)("clientWriteComplete: FD %d Keeping Alive\n", fd);
            clientKeepaliveNextRequest(http);
        } else {
            clientCloseAfterReply(http);
        }
        return;
    }
    clientAskForMore(http, entry);
}

void clientKeepaliveNextRequest(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    debug(33, 3)("clientKeepaliveNextRequest: FD %d\n", conn->fd);
    xassert(http->state == CLIENT_REQ_SENDING);
    conn->defer.until = 0;
    httpRequestFree(http);
    http = conn->chr;
    if (http == nullptr) {
        debug(33, 5)("clientKeepaliveNextRequest: FD %d reading next req\n", conn->fd);
        fd_describe(conn->fd, "Reading next request");
        commSetTimeout(conn->fd, CLIENT_KEEPALIVE_IDLE_TIMEOUT, requestTimeout, conn);
        /* A request read with the last one is parsed now, as is the end of
         * a client that closed its side. Otherwise the next request is
         * waited for: a client sends it only once the reply has arrived,
         * so a read now would almost always find nothing. */
        if (conn->in.offset > 0 || fd_table[conn->fd].flags.peer_eof)
            clientReadRequest(conn->fd, conn);
        else
            commSetSelect(conn->fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
        return;
    }
    StoreEntry *entry = http->entry;
    if (entry == nullptr) {
        /* its access check or redirector answer is still outstanding; it
         * starts sending when its entry comes */
        return;
    }
    debug(33, 1)("clientKeepaliveNextRequest: FD %d Sending next\n", conn->fd);
    if (storeClientCopyPending(entry, http))
        return;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        debug(33, 0)("clientKeepaliveNextRequest: ENTRY_ABORTED\n");
        comm_close(conn->fd);
        return;
    }
    clientAskForMore(http, entry);
}

/* ---- completion ---- */

void clientLeaveEntry(clientHttpRequest *http, StoreEntry *e)
{
    storeUnregister(e, http);
    storeUnlockObject(e);
}

void clientReleaseEntry(clientHttpRequest *http, StoreEntry **slot)
{
    StoreEntry *e = *slot;
    if (!e)
        return;
    *slot = nullptr;
    clientLeaveEntry(http, e);
}

/* The request's header fields as text for the access log, credentials
 * masked. */
static char *clientPackedRequestHeaders(const request_t *request)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHeaderPackInto(&request->header, &p);
    packerClean(&p);
    /* packed text may fill the buffer to its last byte */
    memBufAppend(&mb, "", 1);
    char *text = clientMaskedHeaders(mb.buf);
    memBufClean(&mb);
    return text;
}

void httpRequestFree(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    request_t *request = http->request;
    debug(33, 3)("httpRequestFree: %s\n", http->log_uri ? http->log_uri : "[none]");
    http->state = CLIENT_REQ_DONE;
    /* The status and type of the reply the client got, taken before an
     * unfinished transfer lets go of its entry: a client that left after
     * the status line went out still got that status. */
    const bool have_reply = http->entry && http->entry->mem_obj;
    int reply_status = 0;
    std::string reply_type;
    if (have_reply) {
        const HttpReply *rep = http->entry->mem_obj->reply;
        reply_status = rep->sline.status;
        if (strBuf(rep->content_type))
            reply_type = strBuf(rep->content_type);
    }
    if (!clientTransferDone(http) && http->entry) {
        /* a fetch abandoned by its only client while it waited for
         * neighbour answers is not kept */
        if (http->entry->ping_status == PING_WAITING)
            storeReleaseRequest(http->entry);
        clientReleaseEntry(http, &http->entry);
    }
    xassert(http->log_type < LOG_TYPE_MAX);
    if (http->out.size > 0 || http->log_type != LOG_NONE) {
        http->al.icp_opcode = 0;
        http->al.url = http->log_uri;
        debug(33, 9)("httpRequestFree: al.url='%s'\n", http->al.url);
        if (have_reply) {
            http->al.status = reply_status;
            http->al.content_type = reply_type.c_str();
        }
        http->al.client_addr = conn->log_addr;
        http->al.size = http->out.size;
        http->al.log_type = http->log_type;
        http->al.msec = tvDiffMsec(http->start, currentTime);
        if (request && request->auth_user_name[0])
            http->al.ident = request->auth_user_name;
        else
            http->al.ident = conn->ident;
        if (request) {
            if (Config.onoff.log_mime_hdrs)
                http->al.req_headers = clientPackedRequestHeaders(request);
            http->al.method = request->method;
            http->al.version = request->http_ver;
            http->al.hier = request->hier;
        }
        accessLogWrite(&http->al);
        clientRequestCounters(http);
        clientdbUpdate(conn->peer.sin_addr, http->log_type, PROTO_HTTP, http->out.size);
    }
    if (http->acl_checklist) {
        aclChecklistFree(http->acl_checklist);
        http->acl_checklist = nullptr;
    }
    if (request)
        clientFailureRatioUpdate(request->err_type, http->al.hier.code);
    xfree(http->uri);
    http->uri = nullptr;
    xfree(http->log_uri);
    http->log_uri = nullptr;
    xfree(const_cast<char *>(http->al.req_headers));
    http->al.req_headers = nullptr;
    xfree(const_cast<char *>(http->al.rep_headers));
    http->al.rep_headers = nullptr;
    xfree(http->redirect.location);
    http->redirect.location = nullptr;
    stringClean(&http->range_iter.boundary);
    clientReleaseEntry(http, &http->entry);
    clientReleaseEntry(http, &http->old_entry);
    requestUnlink(http->request);
    http->request = nullptr;
    xassert(conn->chr != nullptr);
    clientHttpRequest **H = &conn->chr;
    while (*H && *H != http)
        H = &(*H)->next;
    xassert(*H == http);
    *H = http->next;
    http->next = nullptr;
    dlinkRemove(&http->active, &ClientActiveRequests);
    cbdataFree(http);
}

void clientRequestCounters(clientHttpRequest *http)
{
    const int svc_time = tvDiffMsec(http->start, currentTime);
    statCounter.client_http.requests++;
    if (logTypeIsHit(http->log_type))
        statCounter.client_http.hits++;
    if (http->request && http->request->err_type != ERR_NONE)
        statCounter.client_http.errors++;
    statHistCount(&statCounter.client_http.all_svc_time, svc_time);
    switch (http->log_type) {
    case LOG_TCP_REFRESH_HIT:
        statHistCount(&statCounter.client_http.nh_svc_time, svc_time);
        break;
    case LOG_TCP_IMS_HIT:
        statHistCount(&statCounter.client_http.nm_svc_time, svc_time);
        break;
    case LOG_TCP_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        statHistCount(&statCounter.client_http.hit_svc_time, svc_time);
        break;
    case LOG_TCP_MISS:
    case LOG_TCP_CLIENT_REFRESH_MISS:
        statHistCount(&statCounter.client_http.miss_svc_time, svc_time);
        break;
    default:
        break;
    }
    /* How peer selection chose the server, when it recorded that. */
    if (!http->request)
        return;
    const HierarchyLogEntry *H = &http->request->hier;
    switch (H->select_method) {
    case HIER_SELECT_DIGEST:
        statCounter.cd.times_used++;
        break;
    case HIER_SELECT_ICP:
        statCounter.icp.times_used++;
        if (H->ping.start.tv_sec && H->ping.stop.tv_sec) {
            statHistCount(&statCounter.icp.query_svc_time, tvDiffUsec(H->ping.start, H->ping.stop));
            if (H->ping.timedout)
                statCounter.icp.query_timeouts++;
        }
        break;
    case HIER_SELECT_NETDB:
        statCounter.netdb.times_used++;
        break;
    default:
        break;
    }
}

void clientFailureRatioUpdate(err_type etype, hier_code hcode)
{
    if (hcode == HIER_NONE)
        return;
    double n_good = FAILURE_RATIO_WEIGHT / (1.0 + requestFailureRatio);
    double n_bad = FAILURE_RATIO_WEIGHT - n_good;
    switch (etype) {
    case ERR_DNS_FAIL:
    case ERR_CONNECT_FAIL:
    case ERR_READ_ERROR:
        n_bad++;
        break;
    default:
        n_good++;
        break;
    }
    requestFailureRatio = n_bad / n_good;
    if (hitOnlyModeUntil > currentSeconds)
        return;
    if (requestFailureRatio < 1.0)
        return;
    debug(33, 0)("Failure Ratio at %4.2f\n", requestFailureRatio);
    debug(33, 0)("Going into hit-only-mode for %d minutes...\n", HIT_ONLY_MODE_SECONDS / 60);
    hitOnlyModeUntil = currentSeconds + HIT_ONLY_MODE_SECONDS;
    requestFailureRatio = FAILURE_RATIO_RESTART;
}
