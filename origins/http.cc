/*
 * The HTTP server side: the per-fetch record, the outgoing request line and
 * header, the body hand-off to the pump, and the reply reader with its
 * header accumulator, cachability rules and persistent-connection hand-over.
 *
 * The reply header's state (reply_hdr_state) moves:
 *   READING -> END_FOUND  the empty line that ends it arrived, or the server
 *                         closed (what is held is the whole header);
 *   END_FOUND -> PARSED   parsed into the entry's reply (a malformed one ends
 *                         the fetch with an error page);
 *   READING -> PARSED     a reply that does not begin with "HTTP/" is passed
 *                         on as it is, with status 600;
 *   PARSED -> READING     an interim (1xx) reply is skipped: the final
 *                         header follows.
 * The reader enters only in READING or PARSED; END_FOUND lasts one call.
 */
#include "origins/http.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "forward/pconn.h"
#include "forward/pump.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpMsg.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/mime_hdrs.h"
#include "lib/base64.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "pages/errorpage.h"
#include "peering/neighbors.h"
#include "runtime/IOStats.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/refresh.h"
#include "store/store.h"
#include "store/store_key_md5.h"

MEM_RECORD_SIZE(MEM_HTTPSTATEDATA, HttpStateData);

/* Every read goes here; its data is appended to the entry before the next
 * read can happen. */
static char httpReadBuf[HTTP_READ_BUF_SZ];

static CommWriteCallback httpSendComplete;
static CommWriteCallback httpSendRequestEntry;
static CommWriteCallback httpSendRequestEntryDone;

static void httpStateFreeMemory(void *p, int id)
{
    memFree(p, (mem_type)id);
}

/* Releases everything the record holds; the close handler and the
 * hand-over to the idle pool both end here. */
static void httpStateFree(HttpStateData *httpState)
{
    if (httpState == nullptr)
        return;
    storeUnlockObject(httpState->entry);
    httpState->entry = nullptr;
    if (httpState->reply_hdr) {
        memFree(httpState->reply_hdr, MEM_8K_BUFFER);
        httpState->reply_hdr = nullptr;
    }
    xfree(httpState->reply_hdr_out);
    httpState->reply_hdr_out = nullptr;
    requestUnlink(httpState->request);
    requestUnlink(httpState->orig_request);
    httpState->request = nullptr;
    httpState->orig_request = nullptr;
    cbdataFree(httpState);
}

static void httpStateRelease(int, void *data)
{
    httpStateFree((HttpStateData *)data);
}

int httpMethodCachable(method_t method)
{
    return method == METHOD_GET || method == METHOD_HEAD;
}

/* A URL text logged without its password. */
static const char *httpLogUrl(const HttpStateData *httpState)
{
    return urlCanonicalCleanForm(httpState->orig_request);
}

/* ---- cachability ---- */

static int httpCcHas(const HttpHdrCc *cc, HttpHdrCcDirective d)
{
    return cc && (cc->mask & (1 << d)) != 0;
}

int httpReplyCachability(HttpStateData *httpState)
{
    const HttpReply *rep = httpState->entry->mem_obj->reply;
    const HttpHdrCc *cc = rep->cache_control;
    if (httpCcHas(cc, CC_PRIVATE) || httpCcHas(cc, CC_NO_CACHE) || httpCcHas(cc, CC_NO_STORE))
        return 0;
    if (httpState->request->flags.auth && !httpCcHas(cc, CC_PUBLIC))
        return 0;
    if (httpHeaderHas(&rep->header, HDR_VARY))
        return 0;
    if (httpHeaderHas(&rep->header, HDR_PRAGMA)) {
        String s = httpHeaderGetList(&rep->header, HDR_PRAGMA);
        int no_cache = strListHasDirective(&s, "no-cache", ',');
        stringClean(&s);
        if (no_cache)
            return 0;
    }
    if (strBuf(rep->content_type) &&
        strncasecmp(strBuf(rep->content_type), "multipart/x-mixed-replace", 25) == 0)
        return 0;
    switch (rep->sline.status) {
    case HTTP_OK:
    case HTTP_NON_AUTHORITATIVE_INFORMATION:
    case HTTP_MULTIPLE_CHOICES:
    case HTTP_MOVED_PERMANENTLY:
    case HTTP_GONE:
        if (!refreshIsCachable(httpState->entry))
            return 0;
        /* A neighbour's copy without any date may be arbitrarily old. */
        if (rep->date > -1 || rep->last_modified > -1 || httpState->peer == nullptr ||
            rep->expires > -1)
            return 1;
        return 0;
    case HTTP_MOVED_TEMPORARILY:
        return rep->expires > -1 ? 1 : 0;
    case HTTP_BAD_REQUEST:
    case HTTP_FORBIDDEN:
    case HTTP_INTERNAL_SERVER_ERROR:
    case HTTP_BAD_GATEWAY:
    case HTTP_SERVICE_UNAVAILABLE:
    case HTTP_GATEWAY_TIMEOUT:
        /* These answer what one client sent, or the moment it was sent,
         * not the URL; none is heuristically cachable. Kept, one client's
         * error would be every client's. */
        return 0;
    case HTTP_NO_CONTENT:
    case HTTP_USE_PROXY:
    case HTTP_NOT_FOUND:
    case HTTP_METHOD_NOT_ALLOWED:
    case HTTP_REQUEST_URI_TOO_LARGE:
    case HTTP_NOT_IMPLEMENTED:
        /* Kept at most as long as the reply's own freshness says (max-age,
         * Expires against Date), and not at all once that is over. */
        if (httpState->entry->expires >= 0 && httpState->entry->expires <= currentSeconds)
            return 0;
        return -1;
    default:
        return 0;
    }
}

/* A GET reply that is to be stored under its URL's public key makes the
 * URL's public HEAD copy stale: a HEAD finds that one before the GET's.
 * The older copy under the reply's own key is not released here: the
 * store keeps it aside until the new object stands in its place
 * (storeSetPublicKey), and a reply that is not to be stored there releases
 * nothing. */
static void httpReleaseOlderPublic(StoreEntry *entry)
{
    const MemObject *mem = entry->mem_obj;
    if (!EBIT_TEST(entry->flags, KEY_PRIVATE) || mem->method != METHOD_GET)
        return;
    StoreEntry *old = storeGetPublic(mem->url, METHOD_HEAD);
    if (old && old != entry)
        storeRelease(old);
}

/* 1 when an entry other than this one holds a cached copy of its URL
 * that serves the same requests: the public entry of its method (or, for
 * a HEAD, of the GET, which answers a HEAD too) that is not itself a
 * negatively cached reply, or the copy the store keeps aside while a new
 * object takes its place (storeSetPublicKey). */
static int httpOtherCopyCached(const StoreEntry *entry)
{
    const MemObject *mem = entry->mem_obj;
    if (storeDisplacedCopy(entry))
        return 1;
    const StoreEntry *old = storeGetPublic(mem->url, mem->method);
    if (old == nullptr && mem->method == METHOD_HEAD)
        old = storeGetPublic(mem->url, METHOD_GET);
    return old && old != entry && !EBIT_TEST(old->flags, ENTRY_NEGCACHED);
}

/* Keeps the reply under the URL's public key (1), not at all (0), or
 * negatively (-1), by its cachability. */
static void httpApplyCachability(HttpStateData *httpState, int cachable)
{
    StoreEntry *entry = httpState->entry;
    /* A reply kept only negatively never takes the place of a cached copy
     * (a reload or a revalidation answered with an error the request
     * itself may have caused): the client it answers gets it, the copy
     * stays for the others. */
    if (cachable == -1 && httpOtherCopyCached(entry))
        cachable = 0;
    switch (cachable) {
    case 1:
        if (!EBIT_TEST(entry->flags, ENTRY_CACHABLE))
            break;
        if (use_private_keys)
            httpReleaseOlderPublic(entry);
        storeSetPublicKey(entry);
        break;
    case 0:
        storeExpireNow(entry);
        storeReleaseRequest(entry);
        break;
    case -1:
        storeNegativeCache(entry);
        if (EBIT_TEST(entry->flags, ENTRY_CACHABLE))
            storeSetPublicKey(entry);
        break;
    }
}

/* A reply held back while forwarding could ask another server stands once
 * its readers get it (forwarding kept it, or it grew too large to hold):
 * what its cachability says is done now. Nothing for a reply discarded
 * (the entry still waits for the next one) or abandoned. */
static void httpHeldReplyStands(HttpStateData *httpState)
{
    StoreEntry *entry = httpState->entry;
    if (!httpState->cachability_held || EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT) ||
        EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return;
    httpState->cachability_held = 0;
    EBIT_CLR(entry->flags, ENTRY_NEGCACHED); /* the mark it was held with */
    httpApplyCachability(httpState, httpState->held_cachability);
}

/* ---- the reply header ---- */

/* How the Transfer-Encoding fields of a reply frame its body. */
enum http_transfer_coding_t {
    HTTP_CODING_NONE,    /* no Transfer-Encoding: Content-Length or the close */
    HTTP_CODING_CHUNKED, /* chunked alone */
    HTTP_CODING_OTHER    /* any other list of codings, empty included */
};

/* A field named Transfer-Encoding, case ignored, and blanks after the name
 * too: a server that writes one there means the field. */
static int httpIsTransferEncoding(const HttpHeaderEntry *e)
{
    static const char name[] = "Transfer-Encoding";
    const char *n = strBuf(e->name);
    if (n == nullptr || strncasecmp(n, name, sizeof(name) - 1) != 0)
        return 0;
    for (n += sizeof(name) - 1; *n; n++)
        if (*n != ' ' && *n != '\t')
            return 0;
    return 1;
}

static http_transfer_coding_t httpReplyTransferCoding(const HttpHeader *hdr)
{
    int fields = 0, codings = 0, chunked_last = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        if (!httpIsTransferEncoding(e))
            continue;
        fields++;
        /* the list of all the fields, empty items left out */
        const char *v = strBuf(e->value) ? strBuf(e->value) : "";
        while (*v) {
            const size_t blank = strspn(v, " \t,");
            v += blank;
            if (!*v)
                break;
            size_t len = strcspn(v, ",");
            const char *next = v + len;
            while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t'))
                len--;
            codings++;
            chunked_last = len == 7 && strncasecmp(v, "chunked", 7) == 0;
            v = next;
        }
    }
    if (fields == 0)
        return HTTP_CODING_NONE;
    return codings == 1 && chunked_last ? HTTP_CODING_CHUNKED : HTTP_CODING_OTHER;
}

/* A reply with Transfer-Encoding (which a server may send although it is
 * spoken to in HTTP/1.0): its Content-Length does not frame it, and
 * neither field may reach an HTTP/1.0 client or the store, where a hit
 * would be taken for a body of that length. The header is stored rebuilt
 * without both, parsed again from that text, and a chunked body is
 * decoded as it comes; its end is then shown to clients by the close.
 * Returns 0 when the reply cannot be passed on: a body in any other coding,
 * which could be neither undone nor announced to the client. */
static int httpTakeTransferCoding(HttpStateData *httpState, http_transfer_coding_t coding, size_t hdr_end)
{
    HttpReply *reply = httpState->entry->mem_obj->reply;
    const int no_body = httpReplyHasNoBody(reply, httpState->request->method);
    if (coding == HTTP_CODING_OTHER && !no_body) {
        debug(11, 2)("httpProcessReplyHeader: FD %d: body in a transfer coding other than chunked from %s\n",
                     httpState->fd, httpLogUrl(httpState));
        return 0;
    }
    /* Framing that a server should never send (Transfer-Encoding in
     * HTTP/1.0, or with Content-Length) leaves the connection in doubt:
     * it is not used again. */
    if (reply->sline.version < 1.05f || httpHeaderHas(&reply->header, HDR_CONTENT_LENGTH))
        httpState->no_reuse = 1;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&reply->header, &pos))) {
        if (httpIsTransferEncoding(e))
            httpHeaderDelAt(&reply->header, pos);
    }
    httpHeaderDelById(&reply->header, HDR_CONTENT_LENGTH);
    MemBuf mb = httpReplyPack(reply);
    std::string text(mb.buf, (size_t)mb.size);
    memBufClean(&mb);
    if (!httpReplyParseWindow(reply, text.c_str(), text.size() + 1) || reply->hdr_sz != (int64_t)text.size())
        return 0;
    httpState->reply_hdr_out = (char *)xmalloc(text.size());
    memcpy(httpState->reply_hdr_out, text.data(), text.size());
    httpState->reply_hdr_out_len = (int)text.size();
    httpState->reply_hdr_in_len = (int)hdr_end;
    if (!no_body) {
        httpState->chunked = 1;
        httpChunkDecoderInit(&httpState->chunk);
    }
    return 1;
}

/* Parses the held header text (its first hdr_end bytes) into the entry's
 * reply and, for a final reply, classifies the entry. A reply whose status
 * line or header does not parse, or whose length is malformed, negative or
 * given twice differently, is refused before anything about the entry is
 * decided: the proxy and its clients could disagree on where it ends. */
static http_reply_hdr_t httpParseReplyHeader(HttpStateData *httpState, size_t hdr_end)
{
    StoreEntry *entry = httpState->entry;
    HttpReply *reply = entry->mem_obj->reply;
    xassert(httpState->reply_hdr_state == HTTP_REPLY_HDR_END_FOUND);
    httpState->reply_hdr_state = HTTP_REPLY_HDR_PARSED;
    /* The held bytes may be appended to the entry later: cut the text only
     * for the parse. */
    char saved = httpState->reply_hdr[hdr_end];
    httpState->reply_hdr[hdr_end] = '\0';
    debug(11, 9)("GOT HTTP REPLY HDR:\n---------\n%s\n----------\n", httpState->reply_hdr);
    const int parsed = httpReplyParseWindow(reply, httpState->reply_hdr, HTTP_REPLY_HDR_MAX + 1);
    httpState->reply_hdr[hdr_end] = saved;
    if (!parsed || httpHeaderGetContentLength(&reply->header) == -2) {
        debug(11, 2)("httpProcessReplyHeader: FD %d: malformed reply header from %s\n",
                     httpState->fd, httpLogUrl(httpState));
        httpReplyReset(reply);
        return HTTP_HDR_MALFORMED;
    }
    /* The header text goes to clients as it came: a name that is no token
     * ("Transfer-Encoding\v", "Content-Length\x01") may frame the reply
     * for a client that trims such bytes, and not for this proxy. */
    if (httpHeaderFindBadName(&reply->header)) {
        debug(11, 2)("httpProcessReplyHeader: FD %d: a field name that is no token in the reply from %s\n",
                     httpState->fd, httpLogUrl(httpState));
        httpReplyReset(reply);
        return HTTP_HDR_MALFORMED;
    }
    const http_status status = reply->sline.status;
    debug(11, 3)("httpProcessReplyHeader: HTTP CODE: %d\n", (int)status);
    if (status < HTTP_OK)
        return HTTP_HDR_INTERIM;
    const http_transfer_coding_t coding = httpReplyTransferCoding(&reply->header);
    if (coding != HTTP_CODING_NONE && !httpTakeTransferCoding(httpState, coding, hdr_end)) {
        httpReplyReset(reply);
        return HTTP_HDR_MALFORMED;
    }
    storeTimestampsSet(entry);
    const int cachable = httpReplyCachability(httpState);
    if (fwdStatusIsReforwardable(status) && EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT)) {
        /* Forwarding may still discard this reply for another server's:
         * nothing lasting is decided before it stands. Meanwhile it is
         * marked as a negative reply, which keeps it off the disk without
         * ruling out keeping the next server's reply. */
        storeNegativeCache(entry);
        httpState->cachability_held = 1;
        httpState->held_cachability = cachable;
    } else {
        httpApplyCachability(httpState, cachable);
    }
    if (httpCcHas(reply->cache_control, CC_MUST_REVALIDATE) ||
        httpCcHas(reply->cache_control, CC_PROXY_REVALIDATE))
        EBIT_SET(entry->flags, ENTRY_REVALIDATE);
    if (httpState->peer) {
        if (httpState->flags.keepalive)
            httpState->peer->stats.n_keepalives_sent++;
        if (reply->keep_alive)
            httpState->peer->stats.n_keepalives_recv++;
    }
    /* the held header text goes to the entry as it is */
    entry->mem_obj->reply_is_stored_header = 1;
    if (reply->date > -1 && httpState->peer == nullptr) {
        long skew = (long)(reply->date - currentSeconds);
        if (labs(skew) > HTTP_CLOCK_SKEW_SECONDS)
            debug(11, 3)("%s's clock is skewed by %d seconds!\n", httpState->request->host,
                         (int)skew);
    }
    return HTTP_HDR_FINAL;
}

http_reply_hdr_t httpProcessReplyHeader(HttpStateData *httpState, const char *buf, int size)
{
    debug(11, 3)("httpProcessReplyHeader: key '%s'\n", storeEntryKeyText(httpState->entry));
    if (httpState->reply_hdr == nullptr) {
        httpState->reply_hdr = (char *)memAllocate(MEM_8K_BUFFER);
        httpState->reply_hdr_len = 0;
    }
    if (httpState->reply_hdr_state != HTTP_REPLY_HDR_READING)
        return HTTP_HDR_FINAL;
    int room = HTTP_REPLY_HDR_MAX - httpState->reply_hdr_len;
    int n = size < room ? size : room;
    if (n > 0) {
        memcpy(httpState->reply_hdr + httpState->reply_hdr_len, buf, n);
        httpState->reply_hdr_len += n;
    }
    httpState->reply_hdr[httpState->reply_hdr_len] = '\0';
    /* The version is told without regard to case, as the status line
     * parser reads it: the client side parses what is stored, and must
     * find the same framing. A NUL byte among the first five is no
     * "HTTP/" either. */
    const size_t held = (size_t)httpState->reply_hdr_len;
    if (held > 4 && strncasecmp(httpState->reply_hdr, "HTTP/", 5) != 0) {
        debug(11, 3)("httpProcessReplyHeader: Non-HTTP-compliant header: '%s'\n",
                     httpState->reply_hdr);
        httpState->reply_hdr_state = HTTP_REPLY_HDR_PARSED;
        httpState->entry->mem_obj->reply->sline.status = HTTP_INVALID_HEADER;
        return HTTP_HDR_FINAL;
    }
    /* At the server's close what is held is the whole header. A NUL byte
     * in the header is a malformed reply: the text would end there, and
     * the header's end would never be found. */
    size_t hdr_end = mimeHeadersEnd(httpState->reply_hdr, held);
    if (hdr_end == 0 && httpState->eof)
        hdr_end = held;
    if ((held > 4 || httpState->eof) && memchr(httpState->reply_hdr, '\0', hdr_end ? hdr_end : held)) {
        debug(11, 2)("httpProcessReplyHeader: FD %d: NUL byte in the reply header from %s\n",
                     httpState->fd, httpLogUrl(httpState));
        return HTTP_HDR_MALFORMED;
    }
    if (hdr_end == 0)
        return HTTP_HDR_INCOMPLETE;
    httpState->reply_hdr_state = HTTP_REPLY_HDR_END_FOUND;
    return httpParseReplyHeader(httpState, hdr_end);
}

/*
 * Feeds the reply bytes [*buf, *buf + *len) to the header accumulator,
 * skipping interim (1xx) replies: a server may send them before its final
 * reply although it is spoken to in HTTP/1.0, and they are not the answer.
 * The bytes after a skipped header are kept in rest, and *held, *buf and
 * *len then describe them: the caller stores the first *held bytes of the
 * accumulator, then *len bytes at *buf, once the final header has parsed.
 */
static http_reply_hdr_t httpTakeReplyHeader(HttpStateData *httpState, int *held,
                                            const char **buf, ssize_t *len, std::string &rest)
{
    http_reply_hdr_t got = httpProcessReplyHeader(httpState, *buf, (int)*len);
    while (got == HTTP_HDR_INTERIM) {
        xassert(httpState->reply_hdr_state == HTTP_REPLY_HDR_PARSED);
        HttpReply *reply = httpState->entry->mem_obj->reply;
        debug(11, 3)("httpTakeReplyHeader: FD %d: interim reply %d skipped\n", httpState->fd,
                     (int)reply->sline.status);
        std::string stream(httpState->reply_hdr, (size_t)*held);
        if (*len > 0)
            stream.append(*buf, (size_t)*len);
        const size_t skip = reply->hdr_sz > 0 ? (size_t)reply->hdr_sz : stream.size();
        httpState->interim_replies++;
        httpState->interim_bytes += (int)std::min(skip, (size_t)HTTP_INTERIM_BYTES_MAX + 1);
        if (httpState->interim_replies > HTTP_INTERIM_REPLIES_MAX ||
            httpState->interim_bytes > HTTP_INTERIM_BYTES_MAX) {
            debug(11, 2)("httpTakeReplyHeader: FD %d: more than %d interim replies or %d bytes of them from %s\n",
                         httpState->fd, HTTP_INTERIM_REPLIES_MAX, HTTP_INTERIM_BYTES_MAX,
                         httpLogUrl(httpState));
            httpReplyReset(reply);
            return HTTP_HDR_MALFORMED;
        }
        rest = skip < stream.size() ? stream.substr(skip) : std::string();
        httpReplyReset(reply);
        httpState->reply_hdr_len = 0;
        httpState->reply_hdr_state = HTTP_REPLY_HDR_READING;
        *held = 0;
        *buf = rest.data();
        *len = (ssize_t)rest.size();
        /* With the server gone, what is left is the whole of the rest. */
        if (rest.empty())
            return HTTP_HDR_INCOMPLETE;
        got = httpProcessReplyHeader(httpState, *buf, (int)*len);
    }
    return got;
}

/* Offset in the entry at which the reply ends, from its parsed header; -1
 * when only the server's close tells. */
static int64_t httpReplyEnd(const HttpStateData *httpState)
{
    const HttpReply *rep = httpState->entry->mem_obj->reply;
    if (httpState->reply_hdr_state != HTTP_REPLY_HDR_PARSED || rep->hdr_sz <= 0)
        return -1;
    return httpReplyEndFor(rep, httpState->request->method);
}

int httpPconnTransferDone(HttpStateData *httpState)
{
    const MemObject *mem = httpState->entry->mem_obj;
    const HttpReply *reply = mem->reply;
    debug(11, 3)("httpPconnTransferDone: FD %d\n", httpState->fd);
    if (!httpState->flags.keepalive || !reply->keep_alive || httpState->no_reuse)
        return 0;
    debug(11, 5)("httpPconnTransferDone: content_length=%d\n", (int)reply->content_length);
    if (httpState->reply_hdr_state != HTTP_REPLY_HDR_PARSED)
        return 0;
    if (httpState->request->method == METHOD_HEAD)
        return 1;
    const int status = reply->sline.status;
    if (status < 200 || status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED)
        return 1;
    if (httpState->chunked)
        return httpState->chunk.state == HTTP_CHUNK_DONE;
    if (reply->content_length < 0)
        return 0;
    return mem->inmem_hi >= httpReplyBodyEnd(reply);
}

/* Appends reply bytes, never beyond the end the reply header announces:
 * what a server sends past it is not part of this reply, and the
 * connection is then not used again. */
static void httpStoreReplyData(HttpStateData *httpState, const char *buf, int64_t len)
{
    StoreEntry *entry = httpState->entry;
    const int64_t end = httpReplyEnd(httpState);
    if (end >= 0) {
        int64_t room = end - entry->mem_obj->inmem_hi;
        if (room < 0)
            room = 0;
        if (len > room) {
            debug(11, 3)("httpStoreReplyData: FD %d: %d bytes beyond the reply's end dropped\n",
                         httpState->fd, (int)(len - room));
            len = room;
            httpState->no_reuse = 1;
        }
    }
    if (len > 0)
        storeAppend(entry, buf, len);
}

/* One run of decoded chunk data (HttpChunkDataCallback). */
static void httpStoreDecoded(void *data, const char *buf, size_t n)
{
    HttpStateData *httpState = (HttpStateData *)data;
    /* a reader woken by an earlier run may have abandoned the entry */
    if (!EBIT_TEST(httpState->entry->flags, ENTRY_ABORTED))
        storeAppend(httpState->entry, buf, (int64_t)n);
}

/* Stores body bytes of the reply: a chunked body decoded, the chunk
 * framing never; what follows its end is not part of the reply. */
static void httpStoreReplyBody(HttpStateData *httpState, const char *buf, int64_t len)
{
    if (!httpState->chunked) {
        httpStoreReplyData(httpState, buf, len);
        return;
    }
    if (len <= 0)
        return;
    StoreEntry *entry = httpState->entry;
    /* the readers are woken once for all the chunks of a read */
    const int buffered = EBIT_TEST(entry->flags, ENTRY_DELAY_SENDING);
    if (!buffered)
        storeBuffer(entry);
    size_t used = 0;
    const http_chunk_result_t got =
        httpChunkDecode(&httpState->chunk, buf, (size_t)len, &used, httpStoreDecoded, httpState);
    if (got == HTTP_CHUNK_END && (int64_t)used < len) {
        debug(11, 3)("httpStoreReplyBody: FD %d: %d bytes beyond the last chunk dropped\n",
                     httpState->fd, (int)(len - (int64_t)used));
        httpState->no_reuse = 1;
    }
    if (got == HTTP_CHUNK_MALFORMED)
        debug(11, 2)("httpStoreReplyBody: FD %d: malformed chunked body from %s\n", httpState->fd,
                     httpLogUrl(httpState));
    if (!buffered && !EBIT_TEST(entry->flags, ENTRY_ABORTED))
        storeBufferFlush(entry);
}

/* Stores a reply whose header has just parsed, from the bytes held before
 * this read (the first held of reply_hdr) and those of this read (len at
 * buf): the header (the server's, or the one rebuilt in its place) and the
 * body that follows it. */
static void httpStoreReplyStart(HttpStateData *httpState, int held, const char *buf, int64_t len)
{
    if (httpState->reply_hdr_out == nullptr) {
        httpStoreReplyData(httpState, httpState->reply_hdr, held);
        httpStoreReplyData(httpState, buf, len);
        return;
    }
    storeAppend(httpState->entry, httpState->reply_hdr_out, httpState->reply_hdr_out_len);
    xfree(httpState->reply_hdr_out);
    httpState->reply_hdr_out = nullptr;
    /* the server's header is the first reply_hdr_in_len bytes of the two */
    int64_t skip = httpState->reply_hdr_in_len;
    if (skip < held) {
        httpStoreReplyBody(httpState, httpState->reply_hdr + skip, held - skip);
        skip = 0;
    } else {
        skip -= held;
    }
    if (skip < len && !EBIT_TEST(httpState->entry->flags, ENTRY_ABORTED))
        httpStoreReplyBody(httpState, buf + skip, len - skip);
}

/* 1 once the whole reply the header announced has been stored. */
static int httpReplyStored(const HttpStateData *httpState)
{
    const int64_t end = httpReplyEnd(httpState);
    return end >= 0 && httpState->entry->mem_obj->inmem_hi >= end;
}

/* 1 once the reply is complete by its own framing, though the server keeps
 * the connection: the last chunk of a chunked body; the header of a reply
 * without a body by the method or its status; or the length announced,
 * with more sent beyond it. */
static int httpReplyComplete(const HttpStateData *httpState)
{
    if (httpState->reply_hdr_state != HTTP_REPLY_HDR_PARSED)
        return 0;
    if (httpState->chunked)
        return httpState->chunk.state == HTTP_CHUNK_DONE;
    const HttpReply *reply = httpState->entry->mem_obj->reply;
    if (reply->hdr_sz > 0 && httpReplyHasNoBody(reply, httpState->request->method))
        return httpReplyStored(httpState);
    return httpState->no_reuse && httpReplyStored(httpState);
}

static void httpRecordFailure(HttpStateData *httpState, err_type type, http_status status,
                              int xerrno)
{
    if (!EBIT_TEST(httpState->entry->flags, ENTRY_FWD_HDR_WAIT))
        return;
    ErrorState *err = errorStateCreate(type, status);
    err->xerrno = xerrno;
    fwdFail(httpState->fwd, err);
}

/* The reply is complete on a persistent connection: the connection goes to
 * the idle pool and the record is released here. A request with a body
 * opened the connection for itself and takes none from the pool: its
 * connection is closed, as each one kept would be an idle connection more
 * until its time-out. */
static void httpHandOver(HttpStateData *httpState, int fd)
{
    commSetReadDefer(fd, nullptr, nullptr);
    commSetTimeout(fd, -1, nullptr, nullptr);
    commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    comm_remove_close_handler(fd, httpStateRelease, httpState);
    FwdState *fwd = httpState->fwd;
    fwdUnregister(fd, fwd);
    if (pumpMethod(httpState->orig_request->method))
        comm_close(fd);
    else
        pconnPush(fd, httpState->request->host, httpState->request->port);
    fwdComplete(fwd);
    httpHeldReplyStands(httpState);
    httpState->fd = -1;
    httpStateFree(httpState);
}

void httpReadReply(int fd, void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    StoreEntry *entry = httpState->entry;
    xassert(httpState->reply_hdr_state != HTTP_REPLY_HDR_END_FOUND);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    errno = 0;
    statCounter.syscalls.sock.reads++;
    ssize_t len = read(fd, httpReadBuf, sizeof(httpReadBuf));
    const int xerrno = errno;
    debug(11, 5)("httpReadReply: FD %d: len %d.\n", fd, (int)len);
    const char *buf = httpReadBuf;
    if (len > 0) {
        fd_count_bytes(fd, (int)len, FD_READ);
        kbIncrement(&statCounter.server.all.kbytes_in, (size_t)len);
        kbIncrement(&statCounter.server.http.kbytes_in, (size_t)len);
        commSetTimeout(fd, Config.read_timeout, nullptr, nullptr);
        statIOCountRead(&IOStats.Http, len);
        if (httpState->reply_hdr == nullptr) {
            while (len > 0 && isspace((unsigned char)*buf)) {
                buf++;
                len--;
            }
            if (len == 0) {
                commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
                return;
            }
        }
    }
    if (len < 0) {
        debug(50, 2)("httpReadReply: FD %d: read failure: %s.\n", fd, xstrerror());
        if (commErrnoIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
            return;
        }
        if (entry->mem_obj->inmem_hi == 0)
            httpRecordFailure(httpState, ERR_READ_ERROR, HTTP_INTERNAL_SERVER_ERROR, xerrno);
        comm_close(fd);
        return;
    }
    if (len == 0) {
        httpState->eof = 1;
        if (entry->mem_obj->inmem_hi == 0 && httpState->reply_hdr_len == 0) {
            httpRecordFailure(httpState, ERR_ZERO_SIZE_OBJECT, HTTP_SERVICE_UNAVAILABLE, xerrno);
            comm_close(fd);
            return;
        }
        if (httpState->reply_hdr_state != HTTP_REPLY_HDR_PARSED) {
            /* What is held is the whole header; it reaches the entry now. */
            int held = httpState->reply_hdr_len;
            const char *rest_buf = nullptr;
            ssize_t rest_len = 0;
            std::string rest;
            http_reply_hdr_t got = httpTakeReplyHeader(httpState, &held, &rest_buf, &rest_len, rest);
            if (got == HTTP_HDR_MALFORMED) {
                httpRecordFailure(httpState, ERR_READ_ERROR, HTTP_BAD_GATEWAY, 0);
                comm_close(fd);
                return;
            }
            if (got != HTTP_HDR_FINAL) {
                /* nothing but interim replies: no answer at all */
                httpRecordFailure(httpState, ERR_ZERO_SIZE_OBJECT, HTTP_SERVICE_UNAVAILABLE, 0);
                comm_close(fd);
                return;
            }
            httpStoreReplyStart(httpState, held, rest_buf, rest_len);
            if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
                return;
        }
        /* A chunked body cut before its last chunk is a truncated object:
         * the close alone leaves it to forwarding, which does not keep it. */
        if (!httpState->chunked || httpState->chunk.state == HTTP_CHUNK_DONE) {
            fwdComplete(httpState->fwd);
            httpHeldReplyStands(httpState);
        }
        comm_close(fd);
        return;
    }
    std::string rest; /* what follows skipped interim replies */
    if (httpState->reply_hdr_state != HTTP_REPLY_HDR_PARSED) {
        /* Reply bytes are held back until the header is complete, so a
         * failure before it can still become an error page. */
        int held = httpState->reply_hdr_len;
        http_reply_hdr_t got = httpTakeReplyHeader(httpState, &held, &buf, &len, rest);
        if (got == HTTP_HDR_MALFORMED) {
            httpRecordFailure(httpState, ERR_READ_ERROR, HTTP_BAD_GATEWAY, 0);
            comm_close(fd);
            return;
        }
        if (httpState->reply_hdr_state != HTTP_REPLY_HDR_PARSED) {
            if (httpState->reply_hdr_len >= HTTP_REPLY_HDR_MAX) {
                debug(11, 2)("httpReadReply: FD %d: reply header longer than %d bytes: '%s'\n",
                             fd, HTTP_REPLY_HDR_MAX, httpLogUrl(httpState));
                httpRecordFailure(httpState, ERR_READ_ERROR, HTTP_BAD_GATEWAY, 0);
                comm_close(fd);
                return;
            }
            commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
            return;
        }
        if (!fwdStatusIsReforwardable(entry->mem_obj->reply->sline.status))
            EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
        storeBuffer(entry);
        httpStoreReplyStart(httpState, held, buf, len);
        storeBufferFlush(entry);
    } else {
        httpStoreReplyBody(httpState, buf, len);
    }
    /* A re-forwardable reply is held from readers only while it is small;
     * a larger one is delivered rather than kept whole in memory. */
    if (!EBIT_TEST(entry->flags, ENTRY_ABORTED) && EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT) &&
        entry->mem_obj->inmem_hi > FWD_READ_AHEAD_GAP) {
        EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
        httpHeldReplyStands(httpState);
        storeBufferFlush(entry);
    }
    /* The readers run in the appends and the flush above; the last one to
     * leave may have abandoned the entry. */
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return; /* forwarding's abort handler closes the connection */
    if (httpPconnTransferDone(httpState)) {
        httpHandOver(httpState, fd);
        return;
    }
    if (httpState->chunked && httpState->chunk.state == HTTP_CHUNK_ERROR) {
        /* forwarding does not keep what was stored of it */
        comm_close(fd);
        return;
    }
    if (httpReplyComplete(httpState)) {
        fwdComplete(httpState->fwd);
        httpHeldReplyStands(httpState);
        comm_close(fd);
        return;
    }
    commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
}

void httpTimeout(int fd, void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    StoreEntry *entry = httpState->entry;
    debug(11, 4)("httpTimeout: FD %d: '%s'\n", fd, httpLogUrl(httpState));
    if (entry->store_status == STORE_PENDING && entry->mem_obj->inmem_hi == 0)
        httpRecordFailure(httpState, ERR_READ_TIMEOUT, HTTP_GATEWAY_TIMEOUT, 0);
    comm_close(fd);
}

/* ---- the request ---- */

static void httpHeaderCopy(HttpHeader *hdr_out, const HttpHeaderEntry *e)
{
    httpHeaderAddEntry(hdr_out, httpHeaderEntryClone(e));
}

/* Via: the client's, with this cache added. */
static void httpPutVia(HttpHeader *hdr_out, const request_t *orig_request)
{
    String strVia = httpHeaderGetList(&orig_request->header, HDR_VIA);
    char bbuf[HTTP_VIA_SZ];
    snprintf(bbuf, sizeof(bbuf), "%3.1f %s", orig_request->http_ver, this_cache_text);
    strListAdd(&strVia, bbuf, ',');
    if (strBuf(strVia))
        httpHeaderPutStr(hdr_out, HDR_VIA, strBuf(strVia));
    stringClean(&strVia);
}

/* X-Forwarded-For: the client's, with the address of client descriptor cfd
 * added ("unknown" when it is no open socket). */
static void httpPutForwardedFor(HttpHeader *hdr_out, const request_t *orig_request, int cfd)
{
    String strFwd = httpHeaderGetList(&orig_request->header, HDR_X_FORWARDED_FOR);
    const char *addr = "unknown";
    if (cfd >= 0 && cfd < Brelk_MaxFD && fd_table[cfd].flags.open && fd_table[cfd].type == FD_SOCKET)
        addr = fd_table[cfd].remote_addr;
    strListAdd(&strFwd, addr, ',');
    if (strBuf(strFwd))
        httpHeaderPutStr(hdr_out, HDR_X_FORWARDED_FOR, strBuf(strFwd));
    stringClean(&strFwd);
}

/* Cache-Control: the client's, with a max-age from the refresh rules of the
 * entry's URL (or the request's) when it has none, and only-if-cached when
 * a sibling is asked. */
static void httpPutCacheControl(HttpHeader *hdr_out, request_t *orig_request, const StoreEntry *entry,
                                HttpStateFlags flags)
{
    HttpHdrCc *cc = httpHeaderGetCc(&orig_request->header);
    if (cc == nullptr)
        cc = httpHdrCcCreate();
    if (!httpCcHas(cc, CC_MAX_AGE)) {
        const char *url = entry ? storeUrl(entry) : urlCanonicalForm(orig_request);
        httpHdrCcSetMaxAge(cc, (int)getMaxAge(url));
    }
    if (flags.only_if_cached)
        cc->mask |= 1 << CC_ONLY_IF_CACHED;
    httpHeaderPutCc(hdr_out, cc);
    httpHdrCcDestroy(cc);
}

/* Content-Length and Transfer-Encoding: the fields that say where a
 * message ends. */
static int httpFramesMessage(const HttpHeaderEntry *e)
{
    return e->id == HDR_CONTENT_LENGTH ||
           (e->id == HDR_OTHER && strBuf(e->name) && httpMsgIsFramingName(strBuf(e->name)));
}

void httpBuildRequestHeader(request_t *request, request_t *orig_request, StoreEntry *entry,
                            HttpHeader *hdr_out, int cfd, HttpStateFlags flags)
{
    httpHeaderInit(hdr_out, hoRequest);
    if (entry && entry->lastmod >= 0 && request->method == METHOD_GET)
        httpHeaderPutTime(hdr_out, HDR_IF_MODIFIED_SINCE, entry->lastmod);

    int we_do_ranges = 0;
    if (orig_request->range && orig_request->flags.cachable &&
        !httpHdrRangeWillBeComplex(orig_request->range)) {
        /* The offset is compared unsigned: an unknown (-1) one exceeds
         * every limit. */
        uint64_t first = (uint64_t)httpHdrRangeFirstOffset(orig_request->range);
        if (Config.range_offset_limit == (uint32_t)-1 || first <= Config.range_offset_limit)
            we_do_ranges = 1;
    }
    debug(11, 8)("httpBuildRequestHeader: range specs: %p, cachable: %d; we_do_ranges: %d\n",
                 (void *)orig_request->range, (int)orig_request->flags.cachable, we_do_ranges);

    String strConnection = httpHeaderGetList(&orig_request->header, HDR_CONNECTION);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&orig_request->header, &pos))) {
        const int secret = e->id == HDR_AUTHORIZATION || e->id == HDR_PROXY_AUTHORIZATION;
        debug(11, 5)("httpBuildRequestHeader: %s: %s\n", strBuf(e->name),
                     secret ? CONFIG_PASSWORD_MASK : strBuf(e->value));
        /* The framing is rebuilt below whatever the client's Connection
         * names or anonymize_headers removes: without it the server would
         * read the body as a request of its own. */
        if (httpFramesMessage(e))
            continue;
        if (!httpRequestHdrAllowed(e, &strConnection))
            continue;
        /* The server is spoken to in HTTP/1.0, which has no expectations;
         * a client's "100-continue" is answered by the client side. */
        if (e->id == HDR_OTHER && strBuf(e->name) && strcasecmp(strBuf(e->name), "Expect") == 0)
            continue;
        switch (e->id) {
        case HDR_PROXY_AUTHORIZATION:
            /* Proxy credentials are for proxies: an origin server never
             * sees them. */
            if (flags.proxying && !request->flags.proxy_auth_used)
                httpHeaderCopy(hdr_out, e);
            break;
        case HDR_AUTHORIZATION:
            if (request->flags.proxy_auth_used && request->flags.accelerated)
                request->flags.auth = 0;
            else
                httpHeaderCopy(hdr_out, e);
            break;
        case HDR_HOST:
            /* A direct fetch of an absolute URL names the URL's server:
             * another Host would fetch one site and cache it under
             * another's URL. Only accelerated requests keep theirs. */
            if (!flags.proxying && !orig_request->flags.accelerated)
                break;
            if (request->flags.redirected && Config.onoff.redirect_rewrites_host_header)
                break;
            httpHeaderCopy(hdr_out, e);
            break;
        case HDR_IF_MODIFIED_SINCE:
            if (!httpHeaderHas(hdr_out, HDR_IF_MODIFIED_SINCE))
                httpHeaderCopy(hdr_out, e);
            break;
        case HDR_MAX_FORWARDS:
            if (orig_request->method == METHOD_TRACE) {
                int hops = httpHeaderGetInt(&orig_request->header, HDR_MAX_FORWARDS);
                if (hops > 0)
                    httpHeaderPutInt(hdr_out, HDR_MAX_FORWARDS, hops - 1);
            }
            break;
        case HDR_RANGE:
        case HDR_IF_RANGE:
        case HDR_REQUEST_RANGE:
            if (!we_do_ranges)
                httpHeaderCopy(hdr_out, e);
            break;
        case HDR_PROXY_CONNECTION:
        case HDR_CONNECTION:
        case HDR_VIA:
        case HDR_X_FORWARDED_FOR:
        case HDR_CACHE_CONTROL:
            break; /* rebuilt below */
        default:
            httpHeaderCopy(hdr_out, e);
            break;
        }
    }

    /* The body goes by its length alone (the client side refuses other
     * framings): exactly the bytes the pump sends. */
    if (pumpMethod(orig_request->method)) {
        const int64_t body_len = pumpBodyLength(orig_request);
        if (body_len >= 0)
            httpHeaderPutSize(hdr_out, HDR_CONTENT_LENGTH, body_len);
    }

    if (Config.fake_user_agent && !httpHeaderHas(hdr_out, HDR_USER_AGENT))
        httpHeaderPutStr(hdr_out, HDR_USER_AGENT, Config.fake_user_agent);

    httpPutVia(hdr_out, orig_request);
    httpPutForwardedFor(hdr_out, orig_request, cfd);
    if (!httpHeaderHas(hdr_out, HDR_HOST)) {
        if (orig_request->port == urlDefaultPortOf(orig_request->protocol))
            httpHeaderPutStr(hdr_out, HDR_HOST, orig_request->host);
        else
            httpHeaderPutStrf(hdr_out, HDR_HOST, "%s:%d", orig_request->host,
                              (int)orig_request->port);
    }
    if (!httpHeaderHas(hdr_out, HDR_AUTHORIZATION) && !request->flags.proxying &&
        request->login[0])
        httpHeaderPutStrf(hdr_out, HDR_AUTHORIZATION, "Basic %s", base64Encode(request->login));
    if (!httpHeaderHas(hdr_out, HDR_PROXY_AUTHORIZATION) && request->flags.proxying &&
        request->peer_login)
        httpHeaderPutStrf(hdr_out, HDR_PROXY_AUTHORIZATION, "Basic %s",
                          base64Encode(request->peer_login));
    httpPutCacheControl(hdr_out, orig_request, entry, flags);
    if (flags.keepalive) {
        if (flags.proxying)
            httpHeaderPutStr(hdr_out, HDR_PROXY_CONNECTION, "keep-alive");
        else
            httpHeaderPutStr(hdr_out, HDR_CONNECTION, "keep-alive");
    }
    stringClean(&strConnection);
}

/* Appends the request target; bytes that would end or split the request
 * line (control characters, blanks) are sent percent-escaped. */
static void httpAppendRequestTarget(MemBuf *mb, const char *path)
{
    if (path == nullptr || *path == '\0') {
        memBufAppend(mb, "/", 1);
        return;
    }
    memBufAppendEscaped(mb, path);
}

/* The request text for the debug log, credentials masked. */
static void httpLogRequest(int fd, const request_t *request, const HttpHeader *hdr)
{
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s ", methodNames[request->method]);
    httpAppendRequestTarget(&mb, strBuf(request->urlpath));
    memBufPrintf(&mb, " HTTP/1.0\r\n");
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos))) {
        const int secret = e->id == HDR_AUTHORIZATION || e->id == HDR_PROXY_AUTHORIZATION;
        memBufPrintf(&mb, "%s: %s\r\n", strBuf(e->name),
                     secret ? CONFIG_PASSWORD_MASK : strBuf(e->value));
    }
    debug(11, 6)("httpSendRequest: FD %d:\n%s\n", fd, mb.buf);
    memBufClean(&mb);
}

static void httpSendRequest(HttpStateData *httpState)
{
    request_t *req = httpState->request;
    StoreEntry *entry = httpState->entry;
    peer *p = httpState->peer;
    debug(11, 5)("httpSendRequest: FD %d: httpState %p.\n", httpState->fd, (void *)httpState);
    CommWriteCallback *sendHeaderDone =
        pumpMethod(req->method) ? httpSendRequestEntry : httpSendComplete;
    int cfd = -1;
    if (forwarded_for && entry->mem_obj)
        cfd = entry->mem_obj->fd;
    if (p == nullptr) {
        httpState->flags.keepalive = 1;
    } else {
        httpState->flags.proxying = 1;
        if (p->stats.n_keepalives_sent < HTTP_KEEPALIVE_PROBE_COUNT ||
            (double)p->stats.n_keepalives_recv / p->stats.n_keepalives_sent > 0.50)
            httpState->flags.keepalive = 1;
        if (neighborType(p, httpState->orig_request) == PEER_SIBLING)
            httpState->flags.only_if_cached = 1;
    }
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%s ", methodNames[req->method]);
    httpAppendRequestTarget(&mb, strBuf(req->urlpath));
    memBufPrintf(&mb, " HTTP/1.0\r\n");
    HttpHeader hdr;
    httpBuildRequestHeader(req, httpState->orig_request, entry, &hdr, cfd, httpState->flags);
    Packer packer;
    packerToMemInit(&packer, &mb);
    httpHeaderPackInto(&hdr, &packer);
    packerClean(&packer);
    if (debugLevels[11] >= 6)
        httpLogRequest(httpState->fd, req, &hdr);
    httpHeaderClean(&hdr);
    memBufAppend(&mb, "\r\n", 2);
    fwdRequestSent(httpState->fwd);
    comm_write_membuf(httpState->fd, &mb, sendHeaderDone, httpState);
}

static void httpCountBytesOut(int size)
{
    if (size <= 0)
        return;
    kbIncrement(&statCounter.server.all.kbytes_out, (size_t)size);
    kbIncrement(&statCounter.server.http.kbytes_out, (size_t)size);
}

/* A write failed: the error goes straight into the entry, and forwarding's
 * close handler then finds it complete and does not retry. */
static void httpWriteFailed(HttpStateData *httpState, int fd, int xerrno)
{
    ErrorState *err = errorStateCreate(ERR_WRITE_ERROR, HTTP_INTERNAL_SERVER_ERROR);
    err->xerrno = xerrno;
    err->request = requestLink(httpState->orig_request);
    errorAppendToEntry(httpState->entry, err);
    comm_close(fd);
}

/* The opening of every write completion of the request: logs and counts
 * the write and says whether its caller goes on (1), or the write ended the
 * fetch (0: the descriptor is closing, or the failure went into the entry).
 * Reads the write's errno first. */
static int httpWriteWentThrough(const char *caller, HttpStateData *httpState, int fd, int size, int errflag)
{
    const int xerrno = errno;
    debug(11, 5)("%s: FD %d: size %d: errflag %d.\n", caller, fd, size, errflag);
    httpCountBytesOut(size);
    if (errflag == COMM_CLOSING)
        return 0;
    if (errflag) {
        httpWriteFailed(httpState, fd, xerrno);
        return 0;
    }
    return 1;
}

static void httpSendComplete(int fd, const char *, int size, int errflag, void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    if (!httpWriteWentThrough("httpSendComplete", httpState, fd, size, errflag))
        return;
    commSetSelect(fd, COMM_SELECT_READ, httpReadReply, httpState, 0);
    commSetTimeout(fd, Config.read_timeout, httpTimeout, httpState);
    commSetReadDefer(fd, fwdShouldDeferRead, httpState->entry);
}

static void httpSendRequestEntry(int fd, const char *, int size, int errflag, void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    if (!httpWriteWentThrough("httpSendRequestEntry", httpState, fd, size, errflag))
        return;
    if (EBIT_TEST(httpState->entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    pumpStart(fd, httpState->fwd, httpSendRequestEntryDone, httpState);
}

static void httpSendRequestEntryDone(int fd, const char *, int size, int errflag, void *data)
{
    HttpStateData *httpState = (HttpStateData *)data;
    if (!httpWriteWentThrough("httpSendRequestEntryDone", httpState, fd, size, errflag))
        return;
    if (Config.broken_posts == nullptr) {
        debug(11, 5)("httpSendRequestEntryDone: No brokenPosts list\n");
        httpSendComplete(fd, nullptr, 0, COMM_OK, data);
        return;
    }
    aclCheck_t *ch = aclChecklistCreate(Config.broken_posts, httpState->request, addr_none,
                                        addr_none, nullptr, nullptr);
    int matched = aclCheckFast(Config.broken_posts, ch);
    aclChecklistFree(ch);
    if (!matched) {
        debug(11, 5)("httpSendRequestEntryDone: didn't match brokenPosts\n");
        httpSendComplete(fd, nullptr, 0, COMM_OK, data);
        return;
    }
    debug(11, 2)("httpSendRequestEntryDone: matched brokenPosts\n");
    comm_write(fd, "\r\n", 2, httpSendComplete, httpState, nullptr);
}

void httpStart(FwdState *fwd)
{
    StoreEntry *entry = fwd->entry;
    request_t *orig_req = fwd->request;
    HttpStateData *httpState = (HttpStateData *)memAllocate(MEM_HTTPSTATEDATA);
    cbdataAdd(httpState, httpStateFreeMemory, MEM_HTTPSTATEDATA);
    debug(11, 3)("httpStart: \"%s %s\"\n", methodNames[orig_req->method],
                 urlCanonicalCleanForm(orig_req));
    storeLockObject(entry);
    httpState->fwd = fwd;
    httpState->entry = entry;
    httpState->fd = fwd->server_fd;
    httpState->peer = fwd->servers ? fwd->servers->peer : nullptr;
    if (httpState->peer) {
        peer *p = httpState->peer;
        /* Through a neighbour the request line carries the whole URL. */
        request_t *proxy_req = requestCreate(orig_req->method, PROTO_NONE, storeUrl(entry));
        xstrncpy(proxy_req->host, p->host, MAX_HOST_LEN + 1);
        proxy_req->port = p->http_port;
        proxy_req->flags = orig_req->flags;
        proxy_req->flags.proxying = 1;
        proxy_req->http_ver = orig_req->http_ver;
        proxy_req->peer_login = p->login;
        httpState->request = requestLink(proxy_req);
        httpState->orig_request = requestLink(orig_req);
        if (p->options.proxy_only)
            storeReleaseRequest(entry);
    } else {
        httpState->request = requestLink(orig_req);
        httpState->orig_request = requestLink(orig_req);
    }
    comm_add_close_handler(httpState->fd, httpStateRelease, httpState);
    statCounter.server.all.requests++;
    statCounter.server.http.requests++;
    httpSendRequest(httpState);
}
