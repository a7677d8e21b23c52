/*
 * Range replies: decides from the stored reply whether the byte ranges of a
 * GET request can be served, rewrites the reply header for one range or for
 * a multipart/byteranges reply, and cuts the requested bytes out of the body
 * pieces as the reply loop passes them through. The reply loop calls it for
 * every request that still has a range.
 */
#include <cinttypes>
#include <cstring>

#include "client/client_side_private.h"
#include "http/ETag.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/String.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "store/store.h"

// Joins the program name, a colon and the text of the entry's store key. The caller owns the
// returned String and has to stringClean it. The same text has to stand in the reply's
// Content-Type and before each part, so clientBuildRangeHeader keeps it in range_iter.boundary for
// the packer.
String httpHdrRangeBoundaryStr(clientHttpRequest *http)
{
    xassert(http && http->entry);
    String b = StringNull;
    stringInit(&b, fullProgramName);
    stringAppend(&b, ":", 1);
    const char *key = storeEntryKeyText(http->entry);
    stringAppend(&b, key, (int)strlen(key));
    return b;
}

// Returns nonzero when the client's partial copy still fits the object. Zero makes
// clientBuildRangeHeader drop the ranges, so the client gets the whole object instead of a piece
// that may not fit. A value that is neither a tag nor a date counts as no match.
int clientIfRangeMatch(clientHttpRequest *http, HttpReply *rep)
{
    const TimeOrTag spec = httpHeaderGetTimeOrTag(&http->request->header, HDR_IF_RANGE);
    if (!spec.valid)
        return 0;
    if (spec.tag.str) {
        const ETag rep_tag = httpHeaderGetETag(&rep->header, HDR_ETAG);
        debug(33, 3)("clientIfRangeMatch: ETags: %s and %s\n", spec.tag.str,
                     rep_tag.str ? rep_tag.str : "<none>");
        if (!rep_tag.str)
            return 0;
        // Weak tags only promise equivalent content, not equal bytes, so pieces joined on the
        // strength of one could be garbled.
        if (spec.tag.weak || rep_tag.weak) {
            debug(33, 1)("clientIfRangeMatch: Weak ETags are not allowed in If-Range: %s ? %s\n",
                         spec.tag.str, rep_tag.str);
            return 0;
        }
        return etagStrongEqual(&rep_tag, &spec.tag);
    }
    /* A date proves nothing about an object whose modification time is
     * unknown: the whole object goes out. */
    const StoreEntry *e = http->entry;
    if (!e || e->lastmod < 0)
        return 0;
    // A date equal to the modification time matches; a date one second earlier does not.
    return e->lastmod <= spec.time;
}

/* The stored reply of the entry being sent, with its fields, or none. */
static const HttpReply *clientStoredReply(const clientHttpRequest *http)
{
    if (!http->entry || !http->entry->mem_obj)
        return nullptr;
    return storeReplyFields(http->entry);
}

// Runs the checks from the cheapest precondition on: the later ones read rep and need a known
// length, so the order matters. No header field is changed until all of them have passed, so a
// refused reply goes out whole, as it came. The packer relies on the specs being canonized and in
// order.
void clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep)
{
    request_t *request = http->request;
    xassert(request->range);
    const HttpReply *stored = clientStoredReply(http);
    const char *range_err = nullptr;
    if (!rep)
        range_err = "no [parse-able] reply";
    else if (rep->sline.status != HTTP_OK)
        range_err = "wrong status code";
    else if (httpHeaderHas(&rep->header, HDR_CONTENT_RANGE))
        range_err = "origin server does ranges";
    else if (rep->content_length < 0)
        range_err = "unknown length";
    else if (httpReplyBodyEnd(rep) == INT64_MAX)
        /* the parts are placed by their offsets in the stored object */
        range_err = "length beyond any offset";
    else if (!stored || rep->content_length != stored->content_length)
        range_err = "INCONSISTENT length";
    else if (httpHeaderHas(&request->header, HDR_IF_RANGE) && !clientIfRangeMatch(http, rep))
        range_err = "If-Range match failed";
    else if (!httpHdrRangeCanonize(request->range, rep->content_length))
        range_err = "canonization failed";
    else if (httpHdrRangeIsComplex(request->range))
        range_err = "too complex range header";
    if (range_err) {
        debug(33, 2)("clientBuildRangeHeader: will not do ranges: %s.\n", range_err);
        // The null pointer left here is what tells the callers to send the whole body.
        httpHdrRangeDestroy(request->range);
        request->range = nullptr;
        return;
    }
    HttpHeader *hdr = &rep->header;
    const int spec_count = request->range->specs.count;
    debug(33, 2)("clientBuildRangeHeader: range spec count: %d clen: %" PRId64 "\n", spec_count,
                 rep->content_length);
    xassert(spec_count > 0);
    /* The tag names the whole object, not the parts sent. */
    httpHeaderDelById(hdr, HDR_ETAG);
    if (spec_count == 1) {
        // A local position is used so that range_iter.pos still stands before the first spec when
        // packing begins.
        HttpHdrRangePos pos = HttpHdrRangeInitPos;
        const HttpHdrRangeSpec *spec = httpHdrRangeGetSpec(request->range, &pos);
        xassert(spec);
        // For bytes 0-9 of a 100-byte object this gives "bytes 0-9/100" and a Content-Length of
        // 10. The old length is deleted first, so that the header never carries two.
        httpHeaderAddContRange(hdr, spec, rep->content_length);
        httpHeaderDelById(hdr, HDR_CONTENT_LENGTH);
        httpHeaderPutSize(hdr, HDR_CONTENT_LENGTH, spec->length);
        debug(33, 2)("clientBuildRangeHeader: actual content length: %" PRId64 "\n", spec->length);
    } else {
        stringClean(&http->range_iter.boundary);
        http->range_iter.boundary = httpHdrRangeBoundaryStr(http);
        // The object's own type is not lost: clientPackRange takes it from the stored reply and
        // puts it into each part's header.
        httpHeaderDelById(hdr, HDR_CONTENT_TYPE);
        httpHeaderPutStrf(hdr, HDR_CONTENT_TYPE, "multipart/byteranges; boundary=\"%s\"",
                          strBuf(http->range_iter.boundary));
        /* The length of the parts with their headers is not worked out in
         * advance; the end of such a reply is the closing boundary. */
        httpHeaderDelById(hdr, HDR_CONTENT_LENGTH);
    }
}

// Copies what one piece can give to the current spec and moves *buf, *size, debt_size and
// out.offset on together. With 10 bytes owed and 4 in the piece it copies 4 and leaves a debt of
// 6. The caller must already have skipped the gap before the range.
void clientPackRange(clientHttpRequest *http, HttpHdrRangeIter *i, const char **buf, int64_t *size,
                     MemBuf *mb)
{
    const int64_t copy_sz = i->debt_size < *size ? i->debt_size : *size;
    int64_t body_off = http->out.offset - i->prefix_size;
    xassert(*size > 0);
    xassert(i->spec);
    xassert(body_off < i->spec->offset + i->spec->length);
    xassert(body_off + *size > i->spec->offset);
    // A debt equal to the full length means that nothing of this part has been sent. As at least
    // one byte is copied below, the part header is written once even if the part spans several
    // pieces.
    if (http->request->range->specs.count > 1 && i->debt_size == i->spec->length) {
        const HttpReply *stored = clientStoredReply(http);
        xassert(stored);
        debug(33, 5)("clientPackRange: appending boundary: %s\n", strBuf(i->boundary));
        /* The line break belongs to the boundary, not to the previous part. */
        memBufPrintf(mb, "\r\n--%s\r\n", strBuf(i->boundary));
        HttpHeader hdr;
        httpHeaderInit(&hdr, hoReply);
        const char *ctype = httpHeaderGetStr(&stored->header, HDR_CONTENT_TYPE);
        if (ctype)
            httpHeaderPutStr(&hdr, HDR_CONTENT_TYPE, ctype);
        // The total comes from the stored reply; clientBuildRangeHeader has checked that it equals
        // the length of the reply being sent.
        httpHeaderAddContRange(&hdr, i->spec, stored->content_length);
        Packer p;
        packerToMemInit(&p, mb);
        httpHeaderPackInto(&hdr, &p);
        packerClean(&p);
        httpHeaderClean(&hdr);
        memBufAppend(mb, "\r\n", 2);
    }
    debug(33, 3)("clientPackRange: appending %" PRId64 " bytes\n", copy_sz);
    memBufAppend(mb, *buf, (int)copy_sz);
    *buf += copy_sz;
    body_off += copy_sz;
    *size -= copy_sz;
    i->debt_size -= copy_sz;
    http->out.offset = body_off + i->prefix_size;
    xassert(*size >= 0 && i->debt_size >= 0);
}

// Feeds one body piece to the specs in turn and returns nonzero while more bytes are owed. Between
// calls the state lives in range_iter (pos, spec, debt_size) and in out.offset, which on return
// tells the caller where to read next.
int clientPackMoreRanges(clientHttpRequest *http, const char *buf, int64_t size, MemBuf *mb)
{
    HttpHdrRangeIter *i = &http->range_iter;
    xassert(size >= 0);
    xassert(i->prefix_size > 0);
    xassert(http->request->range);
    // out.offset counts the reply header too, while specs count from the start of the body.
    int64_t body_off = http->out.offset - i->prefix_size;
    while (true) {
        // Done before the size test, so that a piece ending exactly with one range still loads the
        // next; otherwise the zero debt would look like the end of the transfer.
        if (!i->debt_size) {
            i->spec = httpHdrRangeGetSpec(http->request->range, &i->pos);
            if (i->spec)
                i->debt_size = i->spec->length;
        }
        xassert(i->debt_size >= 0);
        xassert(i->spec || !i->debt_size);
        if (!i->spec || !size)
            break;
        // First byte still owed: for offset 20, length 10 and debt 6 it is 24.
        const int64_t start = i->spec->offset + i->spec->length - i->debt_size;
        debug(33, 2)("clientPackMoreRanges: in:  offset: %" PRId64 " size: %" PRId64 "\n", body_off,
                     size);
        debug(33, 2)("clientPackMoreRanges: out: start: %" PRId64 " spec[%d]: [%" PRId64 ", %" PRId64
                     "), len: %" PRId64 " debt: %" PRId64 "\n",
                     start, (int)i->pos, i->spec->offset, i->spec->offset + i->spec->length,
                     i->spec->length, i->debt_size);
        xassert(body_off <= start); /* specs come in order */
        // A piece that ends just before start, such as bytes 0 to 99 with start 100, holds nothing
        // wanted and is dropped whole.
        if (body_off + size > start) {
            const int64_t skip = start - body_off;
            buf += skip;
            size -= skip;
            body_off = start;
        } else {
            body_off += size;
            size = 0;
        }
        if (size) {
            // clientPackRange works from out.offset, so the skip has to be stored before the call
            // and the result read back after it.
            http->out.offset = body_off + i->prefix_size;
            clientPackRange(http, i, &buf, &size, mb);
            body_off = http->out.offset - i->prefix_size;
        }
    }
    debug(33, 2)("clientPackMoreRanges: buf exhausted: in:  offset: %" PRId64 " size: %" PRId64
                 " need_more: %" PRId64 "\n",
                 body_off, size, i->debt_size);
    if (i->debt_size) {
        debug(33, 2)("clientPackMoreRanges: need more: spec[%d]: [%" PRId64 ", %" PRId64
                     "), len: %" PRId64 "\n",
                     (int)i->pos, i->spec->offset, i->spec->offset + i->spec->length, i->spec->length);
        if (i->debt_size == i->spec->length)
            body_off = i->spec->offset; /* the bytes between ranges are never read */
        else
            xassert(body_off == i->spec->offset + i->spec->length - i->debt_size);
    } else if (http->request->range->specs.count > 1) {
        // Reached only when no spec is left, so the closing boundary comes once, after the last
        // part.
        memBufPrintf(mb, "\r\n--%s--\r\n", strBuf(i->boundary));
    }
    http->out.offset = body_off + i->prefix_size;
    return i->debt_size > 0;
}
