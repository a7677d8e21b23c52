/*
 * Cache hits and revalidation: once the stored reply's header of a hit is
 * known, decides how the hit is served (negative hit, plain or in-memory
 * hit, 304 to an If-Modified-Since request) or, for a stale copy, asks the
 * origin server again and chooses between the old copy and the new reply.
 * The dispatch of the client side starts it with the first copy of a hit;
 * it hands the chosen entry to the reply loop, or a miss back to the
 * dispatch.
 */
#include <cstring>

#include "client/client_side_private.h"
#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHdrCc.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/protocol_table.h"
#include "http/url.h"
#include "runtime/MemBuf.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/refresh.h"
#include "store/store.h"
#include "store/store_client.h"

ClientHitHandoff clientHitHandoff = {
    .send_more_data = clientSendMoreData,
    .process_miss = clientProcessMiss,
    .only_if_cached_miss = clientProcessOnlyIfCachedMiss,
    .create_entry = clientCreateEntry,
    .fwd_start = fwdStart,
};

static void clientCacheHitWindow(void *data, char *buf, ssize_t size);
static void clientHandleIMSReplyWindow(void *data, char *buf, ssize_t size);

/* Hands the piece in buf to the reply loop: the request is sending now. */
static void clientHitSend(clientHttpRequest *http, char *buf, ssize_t size)
{
    http->state = CLIENT_REQ_SENDING;
    clientHitHandoff.send_more_data(http, buf, size);
}

int clientStoredHeaderKnown(const HttpReply *rep)
{
    /* A status line parsed without its header block (the block did not fit
     * the parse) is not a known header; status 600 marks a reply stored as
     * received because it was not HTTP. */
    return rep->sline.status != HTTP_STATUS_NONE && rep->pstate != psAwaitingHeaders;
}

HttpReply *clientStoredReplyCopy(clientHttpRequest *http, ssize_t size)
{
    StoreEntry *e = http->entry;
    if (!e || !e->mem_obj)
        return nullptr;
    const HttpReply *stored = e->mem_obj->reply;
    if (stored->pstate != psParsed || stored->hdr_sz <= size)
        return nullptr;
    MemBuf mb = httpReplyPack(storeReplyFields(e));
    const size_t len = mb.size;
    memBufAppend(&mb, "", 1); /* a terminated text for the parse */
    HttpReply *rep = httpReplyCreate();
    const int ok = httpReplyParseWindow(rep, mb.buf, len + 1);
    memBufClean(&mb);
    if (!ok) {
        httpReplyDestroy(rep);
        return nullptr;
    }
    /* offsets into the object follow the header as it is stored */
    rep->hdr_sz = stored->hdr_sz;
    return rep;
}

/* Gives up the hit's entry and fetches the object instead. */
static void clientHitToMiss(clientHttpRequest *http, log_type tag)
{
    http->log_type = tag;
    clientReleaseEntry(http, &http->entry);
    clientHitHandoff.process_miss(http);
}

/* Starts reading the stored header of e with a window as large as the
 * HTTP server side stores, into a buffer of the 8 KB pool; the copy ends in
 * callback. */
static void clientReadHeaderWindow(clientHttpRequest *http, StoreEntry *e, int64_t seen, char *wbuf,
                                   StoreCopyCallback *callback)
{
    if (!wbuf)
        wbuf = static_cast<char *>(memAllocate(MEM_8K_BUFFER));
    storeClientCopy(e, seen, 0, CLIENT_REPLY_HDR_WINDOW - 1, wbuf, callback, http);
}

/*
 * Parses the header of e from the window copy wbuf (size bytes from offset
 * 0; the buffer has room for a terminator). 1 when the stored reply is
 * known now; 0 when more of the object is on its way and a new window copy
 * was asked for (wbuf goes with it); -1 when the header cannot be read.
 * Except for 0 the caller frees wbuf.
 */
static int clientParseHeaderWindow(clientHttpRequest *http, StoreEntry *e, char *wbuf, ssize_t size,
                                   StoreCopyCallback *callback)
{
    if (size <= 0)
        return -1;
    wbuf[size] = '\0';
    HttpReply *rep = e->mem_obj->reply;
    if (httpReplyParseWindow(rep, wbuf, CLIENT_REPLY_HDR_WINDOW))
        return 1;
    const int can_grow = e->store_status == STORE_PENDING && !EBIT_TEST(e->flags, ENTRY_ABORTED);
    if (rep->sline.status == HTTP_INVALID_HEADER || size >= CLIENT_REPLY_HDR_WINDOW - 1 || !can_grow)
        return -1;
    clientReadHeaderWindow(http, e, size, wbuf, callback);
    return 0;
}

int modifiedSince(StoreEntry *entry, request_t *request)
{
    debug(33, 3)("modifiedSince: '%s'\n", urlLogForm(storeUrl(entry)));
    time_t mod_time = entry->lastmod;
    if (mod_time < 0)
        mod_time = entry->timestamp;
    debug(33, 3)("modifiedSince: mod_time = %d\n", (int)mod_time);
    if (mod_time < 0)
        return 1;
    if (mod_time > request->ims) {
        debug(33, 3)("--> YES: entry newer than client\n");
        return 1;
    }
    if (mod_time < request->ims) {
        debug(33, 3)("-->  NO: entry older than client\n");
        return 0;
    }
    debug(33, 3)("-->  NO: same LMT, no client length\n");
    return 0;
}

/* Answers an If-Modified-Since request for an unchanged object with a 304
 * built from the stored reply, through a new entry of its own. */
static void clientSendNotModified(clientHttpRequest *http)
{
    StoreEntry *e = http->entry;
    MemBuf mb = httpReplyPack304(storeReplyFields(e));
    const int64_t len = mb.size;
    memBufAppend(&mb, "", 1); /* a terminated text for the parse, whatever its length */
    http->log_type = LOG_TCP_IMS_HIT;
    clientReleaseEntry(http, &http->entry);
    request_t *r = http->request;
    StoreEntry *ne = clientHitHandoff.create_entry(http, r->method, null_request_flags);
    http->entry = ne;
    httpReplyParseWindow(ne->mem_obj->reply, mb.buf, (size_t)len + 1);
    storeAppend(ne, mb.buf, len);
    memBufClean(&mb);
    storeComplete(ne);
}

/* 1 when a stale hit of the request's scheme is revalidated with its
 * server rather than fetched again. */
static int clientSchemeRevalidates(const request_t *request)
{
    const ProtocolRow *row = protocolRowOf(request->protocol);
    return row && row->revalidates;
}

void clientCacheHit(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    debug(33, 3)("clientCacheHit: %s, %d bytes\n", urlLogForm(http->uri), (int)size);
    StoreEntry *e = http->entry;
    if (e == nullptr) {
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
        debug(33, 3)("clientCacheHit: request aborted\n");
        return;
    }
    xassert(http->state == CLIENT_REQ_HIT);
    if (size < 0) {
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
        debug(33, 3)("clientCacheHit: swapin failure for %s\n", urlLogForm(http->uri));
        clientHitToMiss(http, LOG_TCP_SWAPFAIL_MISS);
        return;
    }
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        /* the fetch this hit joined has failed: what it holds is truncated */
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
        clientHitToMiss(http, LOG_TCP_MISS);
        return;
    }
    MemObject *mem = e->mem_obj;
    request_t *r = http->request;
    if (!clientStoredHeaderKnown(mem->reply)) {
        if (size < CLIENT_SOCK_SZ && e->mem_status != IN_MEMORY && e->store_status == STORE_PENDING) {
            debug(33, 3)("clientCacheHit: waiting for HTTP reply headers\n");
            storeClientCopy(e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, buf, clientCacheHit,
                            http);
            return;
        }
        /* The header may go on beyond this piece (a first piece read from
         * disk is also cut short by the swap file's own header): read it
         * again with the window, which ends in a miss when even that holds
         * no complete header. */
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
        clientReadHeaderWindow(http, e, 0, nullptr, clientCacheHitWindow);
        return;
    }
    xassert(http->log_type == LOG_TCP_HIT);
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED) && e->expires > currentSeconds && e->store_status == STORE_OK) {
        http->log_type = LOG_TCP_NEGATIVE_HIT;
        clientHitSend(http, buf, size);
        return;
    }
    if (r->method == METHOD_HEAD) {
        /* no validation for HEAD */
        if (e->mem_status == IN_MEMORY)
            http->log_type = LOG_TCP_MEM_HIT;
        clientHitSend(http, buf, size);
        return;
    }
    if (refreshCheckHTTP(e, r) && !http->flags.internal) {
        debug(33, 5)("clientCacheHit: in refreshCheck() block\n");
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
        if (e->lastmod < 0)
            clientHitToMiss(http, LOG_TCP_MISS);
        else if (r->flags.nocache)
            clientHitToMiss(http, LOG_TCP_CLIENT_REFRESH_MISS);
        else if (clientSchemeRevalidates(r)) {
            http->log_type = LOG_TCP_REFRESH_MISS;
            clientProcessExpired(http);
        } else
            clientHitToMiss(http, LOG_TCP_MISS);
        return;
    }
    if (r->flags.ims) {
        if (mem->reply->sline.status != HTTP_OK) {
            debug(33, 4)("clientCacheHit: Reply code %d != 200\n", (int)mem->reply->sline.status);
            memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
            clientHitToMiss(http, LOG_TCP_MISS);
            return;
        }
        if (modifiedSince(e, r)) {
            http->log_type = LOG_TCP_IMS_HIT;
            clientHitSend(http, buf, size);
            return;
        }
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
        clientSendNotModified(http);
        return;
    }
    if (e->mem_status == IN_MEMORY)
        http->log_type = LOG_TCP_MEM_HIT;
    else if (Config.onoff.offline_mode)
        http->log_type = LOG_TCP_OFFLINE_HIT;
    clientHitSend(http, buf, size);
}

/* The window copy of a hit whose header did not fit its first piece. */
static void clientCacheHitWindow(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *e = http->entry;
    if (e == nullptr) {
        memFree(buf, MEM_8K_BUFFER);
        return;
    }
    xassert(http->state == CLIENT_REQ_HIT);
    if (size < 0) {
        memFree(buf, MEM_8K_BUFFER);
        debug(33, 3)("clientCacheHit: swapin failure for %s\n", urlLogForm(http->uri));
        clientHitToMiss(http, LOG_TCP_SWAPFAIL_MISS);
        return;
    }
    const int parsed = EBIT_TEST(e->flags, ENTRY_ABORTED)
                           ? -1
                           : clientParseHeaderWindow(http, e, buf, size, clientCacheHitWindow);
    if (parsed == 0)
        return;
    memFree(buf, MEM_8K_BUFFER);
    if (parsed < 0) {
        debug(33, 3)("clientCacheHit: cannot read the stored header of %s\n", urlLogForm(http->uri));
        clientHitToMiss(http, LOG_TCP_MISS);
        return;
    }
    /* the header is known now: the hit starts over with its first piece */
    storeClientCopy(e, 0, 0, CLIENT_SOCK_SZ, static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)),
                    clientCacheHit, http);
}

/* Sends the request's entry from out.offset, or ends the request when the
 * entry has been aborted (the reply loop then closes the connection). */
static void clientSendEntryFromStart(clientHttpRequest *http, char *buf)
{
    StoreEntry *e = http->entry;
    http->state = CLIENT_REQ_SENDING;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        clientHitHandoff.send_more_data(http, buf, 0);
        return;
    }
    storeClientCopy(e, http->out.offset, http->out.offset, CLIENT_SOCK_SZ, buf, clientHitHandoff.send_more_data, http);
}

/* The revalidation could not be done (aborted, unreadable or failed
 * copy): the stale copy becomes the request's entry again and is sent. */
static void clientRevalidationFailed(clientHttpRequest *http, char *buf)
{
    StoreEntry *ne = http->entry;
    StoreEntry *oe = http->old_entry;
    xassert(oe != nullptr);
    http->log_type = LOG_TCP_REF_FAIL_HIT;
    http->entry = oe;
    clientLeaveEntry(http, ne);
    oe->refcount++;
    http->old_entry = nullptr;
    clientSendEntryFromStart(http, buf);
}

void clientProcessExpired(clientHttpRequest *http)
{
    debug(33, 3)("clientProcessExpired: '%s'\n", urlLogForm(http->uri));
    request_t *r = http->request;
    xassert(http->entry && http->entry->lastmod >= 0);
    xassert(http->state == CLIENT_REQ_HIT);
    if (r->cache_control && EBIT_TEST(r->cache_control->mask, CC_ONLY_IF_CACHED)) {
        clientHitHandoff.only_if_cached_miss(http);
        return;
    }
    /* the stale copy stays locked and read by this request until the
     * answer decides between it and the new reply */
    http->old_entry = http->entry;
    http->state = CLIENT_REQ_REVALIDATING;
    StoreEntry *e = storeCreateEntry(http->uri, http->log_uri, r->flags, r->method);
    storeClientRegister(e, http);
    e->lastmod = http->old_entry->lastmod;
    debug(33, 5)("clientProcessExpired: lastmod %d\n", (int)e->lastmod);
    e->refcount++;
    http->entry = e;
    http->out.offset = 0;
    clientHitHandoff.fwd_start(http->conn->fd, e, r, http->conn->peer.sin_addr, http->conn->me.sin_addr);
    char *buf = static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER));
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        debug(33, 0)("clientProcessExpired: found ENTRY_ABORTED object\n");
        clientRevalidationFailed(http, buf);
        return;
    }
    storeClientCopy(e, 0, 0, CLIENT_SOCK_SZ, buf, clientHandleIMSReply, http);
}

int clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request)
{
    const HttpReply *rep = new_entry->mem_obj->reply;
    const int status = (int)rep->sline.status;
    /* a reply that was not HTTP at all is as broken as one without status */
    if (status == HTTP_STATUS_NONE || status == HTTP_INVALID_HEADER) {
        debug(33, 5)("clientGetsOldEntry: YES, broken HTTP reply\n");
        return 1;
    }
    if (status >= 500 && status < 600) {
        debug(33, 2)("clientGetsOldEntry: YES, failure reply=%d\n", status);
        return 1;
    }
    if (status != HTTP_NOT_MODIFIED) {
        debug(33, 5)("clientGetsOldEntry: NO, reply=%d\n", status);
        return 0;
    }
    if (!request->flags.ims) {
        debug(33, 5)("clientGetsOldEntry: YES, no client IMS\n");
        return 1;
    }
    if (modifiedSince(old_entry, request)) {
        debug(33, 5)("clientGetsOldEntry: YES, modified since %d\n", (int)request->ims);
        return 1;
    }
    debug(33, 5)("clientGetsOldEntry: NO, new one is fine\n");
    return 0;
}

/* The answer of the revalidation confirms the stale copy: its stored reply
 * takes over the new reply's fields and it becomes the request's entry. */
static void clientRefreshOldEntry(clientHttpRequest *http)
{
    StoreEntry *ne = http->entry;
    StoreEntry *oe = http->old_entry;
    MemObject *mem = ne->mem_obj;
    MemObject *oldmem = oe->mem_obj;
    int lent = 0;
    if (oldmem->request == nullptr && mem->request) {
        oldmem->request = requestLink(mem->request);
        lent = 1;
    }
    httpReplyUpdateOnNotModified(storeReplyFields(oe), mem->reply);
    /* the stored header keeps the old fields */
    oldmem->reply_is_stored_header = 0;
    storeTimestampsSet(oe);
    if (lent) {
        requestUnlink(oldmem->request);
        oldmem->request = nullptr;
    }
    http->entry = oe;
    clientLeaveEntry(http, ne);
    oe->timestamp = currentSeconds;
}

void clientHandleIMSReply(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *e = http->entry;
    debug(33, 3)("clientHandleIMSReply: %s, %d bytes\n", urlLogForm(e ? storeUrl(e) : http->uri), (int)size);
    if (e == nullptr) {
        memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
        return;
    }
    xassert(http->state == CLIENT_REQ_REVALIDATING);
    xassert(http->old_entry != nullptr);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED) || size < 0) {
        /* a failed copy is treated as a failed revalidation: the client
         * gets the stale copy instead of waiting for nothing */
        debug(33, 3)("clientHandleIMSReply: ABORTED '%s'\n", urlLogForm(storeUrl(e)));
        clientRevalidationFailed(http, buf);
        return;
    }
    MemObject *mem = e->mem_obj;
    if (e->store_status == STORE_PENDING && !clientStoredHeaderKnown(mem->reply)) {
        debug(33, 3)("clientHandleIMSReply: Incomplete headers for '%s'\n", urlLogForm(storeUrl(e)));
        if (size >= CLIENT_SOCK_SZ) {
            /* the header may go on beyond this piece */
            memFree(buf, MEM_CLIENT_SOCKET_BUFFER);
            clientReadHeaderWindow(http, e, 0, nullptr, clientHandleIMSReplyWindow);
            return;
        }
        storeClientCopy(e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, buf,
                        clientHandleIMSReply, http);
        return;
    }
    int send_old;
    if (clientGetsOldEntry(e, http->old_entry, http->request)) {
        http->log_type = LOG_TCP_REFRESH_HIT;
        clientRefreshOldEntry(http);
        send_old = 1;
    } else {
        StoreEntry *oe = http->old_entry;
        http->log_type = LOG_TCP_REFRESH_MISS;
        if (mem->reply->sline.status == HTTP_NOT_MODIFIED) {
            oe->timestamp = currentSeconds;
            oe->refcount++;
            http->log_type = LOG_TCP_REFRESH_HIT;
        }
        clientReleaseEntry(http, &http->old_entry);
        send_old = 0;
    }
    http->old_entry = nullptr;
    if (send_old)
        clientSendEntryFromStart(http, buf);
    else
        clientHitSend(http, buf, size);
}

/* The window copy of a revalidation answer whose header did not fit its
 * first piece. */
static void clientHandleIMSReplyWindow(void *data, char *buf, ssize_t size)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    StoreEntry *e = http->entry;
    if (e == nullptr) {
        memFree(buf, MEM_8K_BUFFER);
        return;
    }
    xassert(http->state == CLIENT_REQ_REVALIDATING);
    const int parsed = (EBIT_TEST(e->flags, ENTRY_ABORTED) || size < 0)
                           ? -1
                           : clientParseHeaderWindow(http, e, buf, size, clientHandleIMSReplyWindow);
    if (parsed == 0)
        return;
    memFree(buf, MEM_8K_BUFFER);
    char *cbuf = static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER));
    if (parsed < 0) {
        debug(33, 3)("clientHandleIMSReply: Reply is too large '%s', using old entry\n",
                     urlLogForm(storeUrl(e)));
        clientRevalidationFailed(http, cbuf);
        return;
    }
    storeClientCopy(e, 0, 0, CLIENT_SOCK_SZ, cbuf, clientHandleIMSReply, http);
}
