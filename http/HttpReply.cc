/*
 * Replies: the record, its incremental parser, the values cached from the
 * header, packing, the standard and redirect builders, and 304 handling.
 */
#include "http/HttpReply.h"

#include <cstring>

#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"

MEM_RECORD_SIZE(MEM_HTTPREPLY, HttpReply);

/* Fields a 304 answer may not change in a cached reply. */
static HttpHeaderMask NotModifiedDenyMask;
static const int NotModifiedDenyArr[] = {
    HDR_ALLOW, HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE, HDR_CONTENT_LENGTH,
    HDR_CONTENT_LOCATION, HDR_CONTENT_RANGE, HDR_LAST_MODIFIED, HDR_LINK, HDR_OTHER};

/* Fields copied into a packed 304 answer, in this order. */
static const HttpHeaderFieldId NotModifiedCopyArr[] = {
    HDR_DATE, HDR_CONTENT_TYPE, HDR_EXPIRES, HDR_LAST_MODIFIED};

/* The parse copy: a status line and header block longer than this never parse. */
static const size_t REPLY_PARSE_BUF_SZ = MEM_4K_BUFFER_SIZE;
/* The media type of a Content-Type value ends before the first of these. */
static const char HTTP_REPLY_MEDIA_TYPE_END[] = "; \t";

static void httpReplyCacheHeaderValues(HttpReply *rep);

void httpReplyInitModule(void)
{
    httpHeaderMaskInit(&NotModifiedDenyMask, 0);
    httpHeaderCalcMask(&NotModifiedDenyMask, NotModifiedDenyArr,
                       (int)(sizeof(NotModifiedDenyArr) / sizeof(NotModifiedDenyArr[0])));
}

static void httpReplyInit(HttpReply *rep)
{
    xassert(rep);
    rep->hdr_sz = 0;
    rep->fields_dropped = 0;
    rep->fields_counted = 0;
    rep->pstate = psAwaitingStartLine;
    httpBodyInit(&rep->body);
    httpHeaderInit(&rep->header, hoReply);
    httpReplyCacheHeaderValues(rep);
    httpStatusLineInit(&rep->sline);
}

static void httpReplyFreeHeaderValues(HttpReply *rep)
{
    stringClean(&rep->content_type);
    if (rep->cache_control)
        httpHdrCcDestroy(rep->cache_control);
    rep->cache_control = nullptr;
    if (rep->content_range)
        httpHdrContRangeDestroy(rep->content_range);
    rep->content_range = nullptr;
}

static void httpReplyClean(HttpReply *rep)
{
    xassert(rep);
    httpBodyClean(&rep->body);
    httpReplyFreeHeaderValues(rep);
    /* dropped fields were freed and counted when they went */
    if (rep->fields_dropped)
        rep->fields_dropped = 0;
    else if (rep->fields_counted)
        httpHeaderCleanUncounted(&rep->header);
    else
        httpHeaderClean(&rep->header);
    httpStatusLineClean(&rep->sline);
}

HttpReply *httpReplyCreate(void)
{
    HttpReply *rep = static_cast<HttpReply *>(memAllocate(MEM_HTTPREPLY));
    debug(58, 7)("creating rep: %p\n", (void *)rep);
    httpReplyInit(rep);
    return rep;
}

void httpReplyDestroy(HttpReply *rep)
{
    xassert(rep);
    debug(58, 7)("destroying rep: %p\n", (void *)rep);
    httpReplyClean(rep);
    memFree(rep, MEM_HTTPREPLY);
}

void httpReplyReset(HttpReply *rep)
{
    httpReplyClean(rep);
    httpReplyInit(rep);
}

void httpReplyAbsorb(HttpReply *rep, HttpReply *new_rep)
{
    xassert(rep);
    xassert(new_rep);
    httpReplyClean(rep);
    *rep = *new_rep;
    /* The parts now belong to rep; the record goes back without a clean. */
    memset(new_rep, 0, sizeof(*new_rep));
    memFree(new_rep, MEM_HTTPREPLY);
}

static void httpReplyCacheHeaderValues(HttpReply *rep)
{
    const HttpHeader *hdr = &rep->header;
    rep->content_length = httpHeaderGetSize(hdr, HDR_CONTENT_LENGTH);
    /* That reading stops one below the largest value and gives 0 beyond
     * it; a length the framing rules accept stands as it is, or the body
     * the header announces would be cut to nothing. */
    const int64_t framed = httpHeaderGetContentLength(hdr);
    if (framed >= 0)
        rep->content_length = framed;
    rep->date = httpHeaderGetTime(hdr, HDR_DATE);
    rep->last_modified = httpHeaderGetTime(hdr, HDR_LAST_MODIFIED);
    rep->expires = httpHeaderGetTime(hdr, HDR_EXPIRES);
    const char *str = httpHeaderGetStr(hdr, HDR_CONTENT_TYPE);
    if (str)
        stringLimitInit(&rep->content_type, str, (int)strcspn(str, HTTP_REPLY_MEDIA_TYPE_END));
    else
        rep->content_type = StringNull;
    rep->cache_control = httpHeaderGetCc(hdr);
    rep->content_range = httpHeaderGetContRange(hdr);
    rep->keep_alive = (short)httpMsgIsPersistent(rep->sline.version, hdr);
    if (rep->cache_control && rep->cache_control->max_age >= 0)
        rep->expires = currentSeconds + rep->cache_control->max_age;
    else if (rep->expires < 0 && httpHeaderHas(hdr, HDR_EXPIRES))
        rep->expires = currentSeconds; /* an Expires that is not a date: already expired */
}

/* Gives rep, which holds the same fields as src, the values of src as
 * taking them from the fields now would: only the expiry depends on the
 * time they are taken. */
static void httpReplyCopyValues(HttpReply *rep, const HttpReply *src)
{
    httpReplyFreeHeaderValues(rep);
    rep->content_length = src->content_length;
    rep->date = src->date;
    rep->last_modified = src->last_modified;
    if (strBuf(src->content_type))
        stringLimitInit(&rep->content_type, strBuf(src->content_type), strLen(src->content_type));
    if (src->cache_control) {
        rep->cache_control = httpHdrCcCreate();
        *rep->cache_control = *src->cache_control;
    }
    if (src->content_range) {
        rep->content_range = httpHdrContRangeCreate();
        *rep->content_range = *src->content_range;
    }
    rep->keep_alive = src->keep_alive;
    if (rep->cache_control && rep->cache_control->max_age >= 0)
        rep->expires = currentSeconds + rep->cache_control->max_age;
    else if (!httpHeaderHas(&rep->header, HDR_EXPIRES))
        rep->expires = -1;
    else if ((rep->expires = httpHeaderGetTime(&rep->header, HDR_EXPIRES)) < 0)
        rep->expires = currentSeconds; /* an Expires that is not a date: already expired */
}

HttpReply *httpReplyClone(const HttpReply *src)
{
    xassert(src && src->pstate == psParsed);
    xassert(!src->fields_dropped);
    HttpReply *rep = httpReplyCreate();
    rep->sline = src->sline;
    httpHeaderAppend(&rep->header, &src->header);
    httpReplyCopyValues(rep, src);
    rep->hdr_sz = src->hdr_sz;
    rep->pstate = psParsed;
    return rep;
}

HttpReply *httpReplyTakeFields(HttpReply *src)
{
    xassert(src && src->pstate == psParsed);
    xassert(!src->fields_dropped);
    HttpReply *rep = httpReplyCreate();
    rep->sline = src->sline;
    httpHeaderMove(&rep->header, &src->header, !src->fields_counted);
    /* what the clone's copy of the fields counts */
    httpHeaderCountRepeats(&rep->header);
    httpReplyCopyValues(rep, src);
    rep->hdr_sz = src->hdr_sz;
    rep->pstate = psParsed;
    /* no valid header while the fields are away, as after a drop */
    src->header.owner = hoNone;
    src->fields_dropped = 1;
    src->fields_counted = 1;
    return rep;
}

/* The LF that ends the status line, or NULL. A CR anywhere else in the line
 * is part of it (of the reason phrase, which is not kept), as a client
 * reads it: taken for a line end, it would start a header line that the
 * client never sees as one. */
static const char *httpReplyFindStatusLine(const char *text)
{
    return strchr(text, '\n');
}

/* The header block of text, a terminated copy of the hdr_sz bytes that a
 * reply was parsed from: [*blk_start, *blk_end) as the parse isolated it.
 * 0 when text does not end its header block at hdr_sz. */
static int httpReplyStoredBlock(const char *text, int hdr_sz, const char **blk_start, const char **blk_end)
{
    if (hdr_sz <= 0 || memchr(text, '\0', (size_t)hdr_sz) || text[hdr_sz] != '\0')
        return 0;
    const char *start = httpReplyFindStatusLine(text);
    if (!start)
        return 0;
    ++start;
    /* back from the end over the empty line: its LF and any CRs */
    const char *end = text + hdr_sz;
    if (end <= start || end[-1] != '\n')
        return 0;
    --end;
    while (end > start && end[-1] == '\r')
        --end;
    if (end > start && end[-1] != '\n')
        return 0;
    *blk_start = start;
    *blk_end = end;
    return 1;
}

HttpReply *httpReplyParseStored(const HttpReply *src, const char *text)
{
    xassert(src && text && src->pstate == psParsed);
    const char *blk_start, *blk_end;
    if (!httpReplyStoredBlock(text, src->hdr_sz, &blk_start, &blk_end))
        return nullptr;
    HttpReply *rep = httpReplyCreate();
    if (!httpHeaderParse(&rep->header, blk_start, blk_end)) {
        httpReplyDestroy(rep);
        return nullptr;
    }
    rep->sline = src->sline;
    httpReplyCopyValues(rep, src);
    rep->hdr_sz = src->hdr_sz;
    rep->pstate = psParsed;
    return rep;
}

static int httpReplyParseFailed(HttpReply *rep)
{
    httpReplyReset(rep);
    rep->sline.status = HTTP_INVALID_HEADER;
    return -1;
}


/* One parse step over the terminated text: 1 parsed, 0 more text needed,
 * -1 failed. */
static int httpReplyParseStep(HttpReply *rep, const char *buf)
{
    const char *parse_start = buf;
    if (rep->pstate == psAwaitingStartLine) {
        const char *lf = httpReplyFindStatusLine(parse_start);
        if (!lf)
            return 0;
        const char *line_end = lf;
        while (line_end > parse_start && line_end[-1] == '\r')
            --line_end;
        const char *next = lf + 1;
        if (!httpStatusLineParse(&rep->sline, parse_start, line_end))
            return httpReplyParseFailed(rep);
        parse_start = next;
        rep->hdr_sz = (int)(parse_start - buf);
        rep->pstate = psAwaitingHeaders;
    }
    if (rep->pstate == psAwaitingHeaders) {
        const char *blk_start, *blk_end;
        if (!httpMsgIsolateHeaders(&parse_start, &blk_start, &blk_end))
            return 0;
        if (!httpHeaderParse(&rep->header, blk_start, blk_end))
            return httpReplyParseFailed(rep);
        httpReplyFreeHeaderValues(rep);
        httpReplyCacheHeaderValues(rep);
        rep->hdr_sz = (int)(parse_start - buf);
        rep->pstate = psParsed;
    }
    return 1;
}

void httpReplyDropFields(HttpReply *rep)
{
    xassert(rep && rep->pstate == psParsed);
    xassert(!rep->fields_dropped);
    debug(58, 7)("dropping the fields of rep: %p\n", (void *)rep);
    if (rep->fields_counted)
        httpHeaderCleanUncounted(&rep->header);
    else
        httpHeaderClean(&rep->header);
    httpHeaderInit(&rep->header, hoReply);
    /* no valid header while the fields are away: a read of it asserts */
    rep->header.owner = hoNone;
    rep->fields_dropped = 1;
    rep->fields_counted = 1;
}

int httpReplyRestoreFields(HttpReply *rep, const char *text)
{
    xassert(rep && text);
    xassert(rep->fields_dropped && rep->pstate == psParsed);
    rep->header.owner = hoReply;
    rep->fields_dropped = 0;
    const char *blk_start, *blk_end;
    if (!httpReplyStoredBlock(text, rep->hdr_sz, &blk_start, &blk_end))
        return 0;
    if (!httpHeaderParseUncounted(&rep->header, blk_start, blk_end))
        return 0;
    debug(58, 7)("restored the fields of rep: %p\n", (void *)rep);
    return 1;
}

int httpReplyParse(HttpReply *rep, const char *str)
{
    xassert(rep && str);
    char *buf = static_cast<char *>(memAllocate(MEM_4K_BUFFER));
    httpReplyReset(rep);
    xstrncpy(buf, str, REPLY_PARSE_BUF_SZ);
    const int success = httpReplyParseStep(rep, buf);
    memFree(buf, MEM_4K_BUFFER);
    return success == 1;
}

int httpReplyParseWindow(HttpReply *rep, const char *str, size_t window)
{
    xassert(rep && str && window > 0);
    /* A copy of the text the window holds, no larger: a block of the whole
     * window (8 KB for every reply from a server) came from the top of the
     * heap and went back to it, a page fault and more each time. */
    const size_t len = strnlen(str, window - 1);
    char *buf = static_cast<char *>(xmalloc(len + 1));
    httpReplyReset(rep);
    xstrncpy(buf, str, len + 1);
    const int success = httpReplyParseStep(rep, buf);
    xfree(buf);
    return success == 1;
}

void httpReplyPackInto(const HttpReply *rep, Packer *p)
{
    xassert(rep);
    xassert(!rep->fields_dropped);
    httpStatusLinePackInto(&rep->sline, p);
    httpHeaderPackInto(&rep->header, p);
    packerAppend(p, "\r\n", 2);
    httpBodyPackInto(&rep->body, p);
}

int64_t httpReplyBodyEnd(const HttpReply *rep)
{
    /* hdr_sz is never negative: only the upper end can overflow. */
    if (rep->content_length > INT64_MAX - rep->hdr_sz)
        return INT64_MAX;
    return rep->hdr_sz + rep->content_length;
}

int httpReplyHasNoBody(const HttpReply *rep, method_t method)
{
    /* status 0: nothing parsed, which tells nothing of a body */
    const int status = rep->sline.status;
    return method == METHOD_HEAD || (status > 0 && status < HTTP_OK) || status == HTTP_NO_CONTENT ||
           status == HTTP_NOT_MODIFIED;
}

int64_t httpReplyEndFor(const HttpReply *rep, method_t method)
{
    const int status = rep->sline.status;
    if (method == METHOD_HEAD || status < HTTP_OK || status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED)
        return rep->hdr_sz;
    if (rep->content_length < 0)
        return -1;
    return httpReplyBodyEnd(rep);
}

MemBuf httpReplyPack(const HttpReply *rep)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpReplyPackInto(rep, &p);
    packerClean(&p);
    return mb;
}

MemBuf httpReplyPack304(const HttpReply *rep)
{
    xassert(rep);
    xassert(!rep->fields_dropped);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    memBufPrintf(&mb, "%s", "HTTP/1.0 304 Not Modified\r\n");
    for (const HttpHeaderFieldId id : NotModifiedCopyArr) {
        const HttpHeaderEntry *e = httpHeaderFindEntry(&rep->header, id);
        if (e)
            httpHeaderEntryPackInto(e, &p);
    }
    memBufAppend(&mb, "\r\n", 2);
    packerClean(&p);
    return mb;
}

void httpReplySetHeaders(HttpReply *reply, float ver, http_status status, const char *reason,
                         const char *ctype, int64_t clen, time_t lmt, time_t expires)
{
    xassert(reply);
    httpStatusLineSet(&reply->sline, ver, status, reason);
    HttpHeader *hdr = &reply->header;
    httpHeaderPutStr(hdr, HDR_SERVER, fullProgramName);
    httpHeaderPutStr(hdr, HDR_MIME_VERSION, "1.0");
    httpHeaderPutTime(hdr, HDR_DATE, currentSeconds);
    if (ctype)
        httpHeaderPutStr(hdr, HDR_CONTENT_TYPE, ctype);
    if (clen >= 0)
        httpHeaderPutSize(hdr, HDR_CONTENT_LENGTH, clen);
    if (expires >= 0)
        httpHeaderPutTime(hdr, HDR_EXPIRES, expires);
    if (lmt > 0)
        httpHeaderPutTime(hdr, HDR_LAST_MODIFIED, lmt);
    /* the media type alone, as a parse of the same field gives it: the log
     * writes it as one column */
    stringClean(&reply->content_type);
    if (ctype)
        stringLimitInit(&reply->content_type, ctype, (int)strcspn(ctype, HTTP_REPLY_MEDIA_TYPE_END));
    reply->date = currentSeconds;
    reply->content_length = clen;
    reply->expires = expires;
    reply->last_modified = lmt;
}

void httpRedirectReply(HttpReply *rep, http_status status, const char *loc)
{
    xassert(rep && loc);
    httpStatusLineSet(&rep->sline, 1.0f, status, nullptr);
    HttpHeader *hdr = &rep->header;
    httpHeaderPutStr(hdr, HDR_SERVER, fullProgramName);
    httpHeaderPutTime(hdr, HDR_DATE, currentSeconds);
    httpHeaderPutInt(hdr, HDR_CONTENT_LENGTH, 0);
    httpHeaderPutStr(hdr, HDR_LOCATION, loc);
    rep->date = currentSeconds;
    rep->content_length = 0;
}

void httpReplyUpdateOnNotModified(HttpReply *rep, const HttpReply *freshRep)
{
    xassert(rep && freshRep);
    xassert(!rep->fields_dropped);
    httpReplyFreeHeaderValues(rep);
    httpHeaderUpdate(&rep->header, &freshRep->header, &NotModifiedDenyMask);
    httpReplyCacheHeaderValues(rep);
}
