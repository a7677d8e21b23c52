/*
 * Requests: creation, link counts, packing the request line and header, and
 * the filter of fields passed on to the next hop.
 */
#include "http/HttpRequest.h"

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpMsg.h"
#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

// Handles the life of a request record and the text form of its request line and header. A record
// starts with no links, holders add and drop links, and the drop to zero destroys it with all it
// owns. Parsing fills the header that packing later writes out, and the length function predicts
// the packed size from the same parts without writing anything.
MEM_RECORD_SIZE(MEM_REQUEST_T, request_t);

request_t *requestCreate(method_t method, protocol_t protocol, const char *aUrlpath)
{
    request_t *req = static_cast<request_t *>(memAllocate(MEM_REQUEST_T));
    req->method = method;
    req->protocol = protocol;
    if (aUrlpath) {
        const int fits = stringReset(&req->urlpath, aUrlpath);
        xassert(fits);
    }
    // A new record is zeroed, and 0 is a real Max-Forwards value, so absence needs its own mark.
    req->max_forwards = -1;
    httpHeaderInit(&req->header, hoRequest);
    return req;
}

request_t *requestLink(request_t *request)
{
    xassert(request);
    request->link_count++;
    return request;
}

void requestUnlink(request_t *request)
{
    if (!request)
        return;
    xassert(request->link_count > 0);
    if (--request->link_count > 0)
        return;
    requestDestroy(request);
}

void requestDestroy(request_t *req)
{
    xassert(req);
    xfree(req->body);
    req->body = nullptr;
    xfree(req->canonical);
    req->canonical = nullptr;
    stringClean(&req->urlpath);
    httpHeaderClean(&req->header);
    if (req->cache_control)
        httpHdrCcDestroy(req->cache_control);
    if (req->range)
        httpHdrRangeDestroy(req->range);
    memFree(req, MEM_REQUEST_T);
}

int httpRequestParseHeader(request_t *req, const char *parse_start)
{
    xassert(req && parse_start);
    const char *blk_start, *blk_end;
    // This advances the local parse_start, so the caller's pointer stays where it was.
    if (!httpMsgIsolateHeaders(&parse_start, &blk_start, &blk_end))
        return 0;
    return httpHeaderParse(&req->header, blk_start, blk_end);
}

void httpRequestPackInto(const request_t *req, Packer *p)
{
    xassert(req && p);
    /* The version sent is 1.0, whatever the client spoke. */
    packerPrintf(p, "%s %s HTTP/1.0\r\n", methodNames[req->method],
                 strBuf(req->urlpath) ? strBuf(req->urlpath) : "");
    httpHeaderPackInto(&req->header, p);
    packerAppend(p, "\r\n", 2);
}

int httpRequestPrefixLen(const request_t *req)
{
    xassert(req);
    // The 14 is the blank after the method (1), " HTTP/1.0\r\n" (11) and the closing "\r\n" (2);
    // change it together with the format in httpRequestPackInto.
    return (int)strlen(methodNames[req->method]) + strLen(req->urlpath) + req->header.len + 14;
}

int httpRequestHdrAllowed(const HttpHeaderEntry *e, const String *strConn)
{
    xassert(e);
    if (CBIT_TEST(Config.anonymize_headers, e->id))
        return 0;
    // Whole list elements are compared, ignoring case: "X-Foo" in the list stops x-foo but not
    // X-Foobar.
    if (strConn && strListIsMember(strConn, strBuf(e->name), ','))
        return 0;
    return 1;
}
