/*
 * The WAIS relay: the request to the relay, the reading of its answer,
 * time-outs and the close handler.
 */
#include "origins/wais.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/util.h"
#include "pages/errorpage.h"
#include "runtime/IOStats.h"
#include "runtime/MemBuf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "store/stmem.h"
#include "store/store.h"

/* Every read goes here; its data is appended before the next read. */
static char waisReadBuf[WAIS_READ_SZ];

static CommHandler waisReadReply;

/* Parses the relay's status line and header into the entry's reply, where
 * the access log and the report pages find its status and type, once the
 * answer's first bytes (those stored, then the len bytes at buf about to be)
 * hold them; before the append, so that readers woken by it find the
 * reply. Only the first WAIS_REPLY_HDR_SZ - 1 bytes are looked at; an
 * answer whose header is not there leaves the reply empty. */
static void waisParseReplyHeader(StoreEntry *entry, const char *buf, ssize_t len)
{
    MemObject *mem = entry->mem_obj;
    HttpReply *reply = mem->reply;
    const int64_t stored = mem->inmem_hi;
    if (reply->pstate == psParsed || stored >= WAIS_REPLY_HDR_SZ - 1 || mem->inmem_lo > 0)
        return;
    char text[WAIS_REPLY_HDR_SZ];
    int64_t n = stored > 0 ? memCopy(&mem->data, 0, text, (size_t)stored) : 0;
    const int64_t more = std::min((int64_t)len, (int64_t)sizeof(text) - 1 - n);
    memcpy(text + n, buf, (size_t)more);
    n += more;
    text[n] = '\0';
    if (!httpReplyParse(reply, text))
        httpReplyReset(reply);
}

/* Whether the relay's parsed answer has a body in a transfer coding. The
 * relay is asked in HTTP/1.0 and its answer relayed as it comes, so such
 * framing would reach HTTP/1.0 clients and the cache as body bytes. */
static int waisReplyIsCoded(const WaisState *waisState)
{
    const HttpReply *reply = waisState->entry->mem_obj->reply;
    if (reply->pstate != psParsed || reply->sline.status < HTTP_OK ||
        httpReplyHasNoBody(reply, waisState->method))
        return 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&reply->header, &pos)))
        if (strBuf(e->name) && strcasecmp(strBuf(e->name), "Transfer-Encoding") == 0)
            return 1;
    return 0;
}

/* Offset in the entry at which the relay's answer ends by its parsed
 * header, or -1 when only the relay's close tells (no header, no length, or
 * an interim reply that the final one follows). */
static int64_t waisReplyEnd(const WaisState *waisState)
{
    const HttpReply *reply = waisState->entry->mem_obj->reply;
    if (reply->pstate != psParsed || reply->hdr_sz <= 0 || reply->sline.status < HTTP_OK)
        return -1;
    return httpReplyEndFor(reply, waisState->method);
}

static int waisHopByHop(const HttpHeaderEntry *e)
{
    switch (e->id) {
    case HDR_CONNECTION:
    case HDR_PROXY_CONNECTION:
    case HDR_PROXY_AUTHENTICATE:
    case HDR_PROXY_AUTHORIZATION:
    case HDR_UPGRADE:
        return 1;
    default:
        break;
    }
    static const char *const others[] = {"Keep-Alive", "TE", "Trailer", "Trailers",
                                         "Transfer-Encoding"};
    for (const char *name : others)
        if (strcasecmp(strBuf(e->name), name) == 0)
            return 1;
    return 0;
}

static void waisStateFree(int, void *data)
{
    WaisState *waisState = (WaisState *)data;
    if (waisState == nullptr)
        return;
    storeUnlockObject(waisState->entry);
    waisState->entry = nullptr;
    requestUnlink(waisState->request);
    waisState->request = nullptr;
    cbdataFree(waisState);
}

static const char *waisLogUrl(const WaisState *waisState)
{
    return urlCanonicalCleanForm(waisState->request);
}

static void waisTimeout(int fd, void *data)
{
    WaisState *waisState = (WaisState *)data;
    StoreEntry *entry = waisState->entry;
    debug(24, 4)("waisTimeout: FD %d: '%s'\n", fd, waisLogUrl(waisState));
    if (entry->store_status == STORE_PENDING && entry->mem_obj->inmem_hi == 0)
        fwdFail(waisState->fwd, errorStateCreate(ERR_READ_TIMEOUT, HTTP_GATEWAY_TIMEOUT));
    comm_close(fd);
}

static void waisStoreError(WaisState *waisState, err_type type, http_status status, int xerrno)
{
    ErrorState *err = errorStateCreate(type, status);
    err->xerrno = xerrno;
    err->request = requestLink(waisState->request);
    errorAppendToEntry(waisState->entry, err);
}

static void waisReadReply(int fd, void *data)
{
    WaisState *waisState = (WaisState *)data;
    StoreEntry *entry = waisState->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    errno = 0;
    ssize_t len = read(fd, waisReadBuf, sizeof(waisReadBuf));
    const int xerrno = errno;
    fwdCountServerRead(fd, len, &statCounter.server.other);
    statIOCountRead(&IOStats.Wais, len);
    debug(24, 5)("waisReadReply: FD %d read len:%d\n", fd, (int)len);
    if (len < 0) {
        debug(50, 1)("waisReadReply: FD %d: read failure: %s.\n", fd, xstrerror());
        if (commErrnoIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, waisReadReply, waisState, 0);
            return;
        }
        EBIT_CLR(entry->flags, ENTRY_CACHABLE);
        storeReleaseRequest(entry);
        if (entry->mem_obj->inmem_hi == 0)
            waisStoreError(waisState, ERR_READ_ERROR, HTTP_INTERNAL_SERVER_ERROR, xerrno);
        comm_close(fd);
    } else if (len == 0 && entry->mem_obj->inmem_hi == 0) {
        waisStoreError(waisState, ERR_ZERO_SIZE_OBJECT, HTTP_SERVICE_UNAVAILABLE, xerrno);
        comm_close(fd);
    } else if (len == 0) {
        /* The relay's answer is stale at once. */
        entry->expires = currentSeconds;
        fwdComplete(waisState->fwd);
        comm_close(fd);
    } else {
        /* Readers wait until the relay has answered something, so that a
         * relay that fails first still gets an error page. */
        EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
        waisParseReplyHeader(entry, waisReadBuf, len);
        if (waisReplyIsCoded(waisState)) {
            debug(24, 2)("waisReadReply: FD %d: answer in a transfer coding from the relay for '%s'\n", fd,
                         waisLogUrl(waisState));
            EBIT_CLR(entry->flags, ENTRY_CACHABLE);
            storeReleaseRequest(entry);
            if (entry->mem_obj->inmem_hi == 0) {
                httpReplyReset(entry->mem_obj->reply);
                waisStoreError(waisState, ERR_READ_ERROR, HTTP_BAD_GATEWAY, 0);
            }
            comm_close(fd);
            return;
        }
        /* Bytes past the end the answer's header announces are not part of
         * it: clients are told that length and would take them for the next
         * reply. The answer is then whole. */
        const int64_t end = waisReplyEnd(waisState);
        const int64_t room = end < 0 ? len : std::max<int64_t>(0, end - entry->mem_obj->inmem_hi);
        const int past_end = len > room;
        if (past_end) {
            debug(24, 3)("waisReadReply: FD %d: %d bytes beyond the answer's end dropped\n", fd,
                         (int)(len - room));
            len = (ssize_t)room;
        }
        if (len > 0)
            storeAppend(entry, waisReadBuf, len);
        if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
            return;
        if (past_end) {
            entry->expires = currentSeconds;
            fwdComplete(waisState->fwd);
            comm_close(fd);
            return;
        }
        commSetSelect(fd, COMM_SELECT_READ, waisReadReply, waisState, 0);
    }
}

static void waisSendComplete(int fd, const char *, int size, int errflag, void *data)
{
    WaisState *waisState = (WaisState *)data;
    const int xerrno = errno;
    debug(24, 5)("waisSendComplete: FD %d size: %d errflag: %d\n", fd, size, errflag);
    fwdCountServerWrite(size, &statCounter.server.other);
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        waisStoreError(waisState, ERR_WRITE_ERROR, HTTP_SERVICE_UNAVAILABLE, xerrno);
        comm_close(fd);
        return;
    }
    commSetSelect(fd, COMM_SELECT_READ, waisReadReply, waisState, 0);
    commSetReadDefer(fd, fwdShouldDeferRead, waisState->entry);
}

static void waisSendRequest(int fd, void *data)
{
    WaisState *waisState = (WaisState *)data;
    debug(24, 5)("waisSendRequest: FD %d\n", fd);
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s ", methodNames[waisState->method]);
    /* Bytes that would end or split the request line go percent-escaped. */
    for (const unsigned char *p = (const unsigned char *)waisState->url; *p; p++) {
        if (*p <= 0x20 || *p == 0x7f)
            memBufPrintf(&mb, "%%%02X", *p);
        else
            memBufAppend(&mb, (const char *)p, 1);
    }
    memBufAppend(&mb, " HTTP/1.0\r\n", 11);
    String strConnection = httpHeaderGetList(waisState->request_hdr, HDR_CONNECTION);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(waisState->request_hdr, &pos))) {
        if (waisHopByHop(e) || !httpRequestHdrAllowed(e, &strConnection))
            continue;
        memBufPrintf(&mb, "%s: %s\r\n", strBuf(e->name), strBuf(e->value));
    }
    stringClean(&strConnection);
    memBufAppend(&mb, "\r\n", 2);
    if (debugLevels[24] >= 6) {
        std::string text(mb.buf, mb.size);
        char *masked = httpHeaderMaskSecrets(text.c_str());
        debug(24, 6)("waisSendRequest: buf: %s\n", masked);
        xfree(masked);
    }
    comm_write_membuf(fd, &mb, waisSendComplete, waisState);
    if (EBIT_TEST(waisState->entry->flags, ENTRY_CACHABLE))
        storeSetPublicKey(waisState->entry);
}

void waisStart(FwdState *fwd)
{
    request_t *request = fwd->request;
    StoreEntry *entry = fwd->entry;
    int fd = fwd->server_fd;
    debug(24, 3)("waisStart: \"%s %s\"\n", methodNames[request->method],
                 urlCanonicalCleanForm(request));
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    WaisState *waisState = (WaisState *)xcalloc(1, sizeof(WaisState));
    cbdataAdd(waisState, cbdataXfree, 0);
    waisState->method = request->method;
    waisState->request_hdr = &request->header;
    waisState->fd = fd;
    waisState->entry = entry;
    xstrncpy(waisState->url, storeUrl(entry), sizeof(waisState->url));
    waisState->request = requestLink(request);
    waisState->fwd = fwd;
    comm_add_close_handler(fd, waisStateFree, waisState);
    storeLockObject(entry);
    commSetSelect(fd, COMM_SELECT_WRITE, waisSendRequest, waisState, 0);
    commSetTimeout(fd, Config.read_timeout, waisTimeout, waisState);
}
