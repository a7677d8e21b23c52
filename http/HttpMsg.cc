/*
 * Whole-message helpers: isolating the header block, the persistence
 * decision for a connection and the names of the framing fields.
 */
#include "http/HttpMsg.h"

#include <cstring>
#include <strings.h>

#include "http/HttpHeaderTools.h"
#include "http/mime_hdrs.h"
#include "runtime/fatal.h"

int httpMsgIsolateHeaders(const char **parse_start, const char **blk_start, const char **blk_end)
{
    xassert(parse_start && *parse_start && blk_start && blk_end);
    const char *text = *parse_start;
    const size_t end = mimeHeadersEnd(text, strlen(text));
    if (end) {
        *blk_start = text;
        const char *e = text + end - 1;
        xassert(*e == '\n');
        while (e > text && *(e - 1) == '\r')
            --e;
        xassert(e > text && *(e - 1) == '\n');
        *blk_end = e;
        *parse_start = text + end;
        return 1;
    }
    if (*text != '\r' && *text != '\n')
        return 0; /* wait for more */
    /* No header lines at all: the text starts with the empty line. */
    *blk_start = *blk_end = text;
    while (*text == '\r')
        ++text;
    if (*text == '\n')
        ++text;
    *parse_start = text;
    return 1;
}

int httpMsgIsPersistent(float http_ver, const HttpHeader *hdr)
{
    xassert(hdr);
    /* Compared as floats: the version read from "HTTP/1.1" is 1.1f. */
    if (http_ver >= 1.1f)
        return !httpHeaderHasConnectionDirective(hdr, "close");
    const char *agent = httpHeaderGetStr(hdr, HDR_USER_AGENT);
    if (agent && !httpHeaderHas(hdr, HDR_VIA)) {
        /* These agents ask for keep-alive but cannot handle it through a proxy. */
        if (!strncasecmp(agent, "Mozilla/3.", 10) || !strncasecmp(agent, "Netscape/3.", 11))
            return 0;
    }
    return httpHeaderHasConnectionDirective(hdr, "keep-alive");
}

int httpMsgIsFramingName(const char *name)
{
    xassert(name);
    return !strcasecmp(name, "Content-Length") || !strcasecmp(name, "Transfer-Encoding");
}
