/*
 * Internal objects: producing the objects of internal requests that the
 * store does not hold. Debug section 76.
 */
#include "pages/internal.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/internal_url.h"
#include "http/url.h"
#include "pages/errorpage.h"
#include "peering/net_db.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/tools.h"

/* The request for the debug log, credentials and cookies masked. */
static void internalPackRequest(void *obj, Packer *p)
{
    const request_t *r = (const request_t *)obj;
    packerPrintf(p, "%s %s HTTP/%3.1f\r\n", methodNames[r->method],
                 strLen(r->urlpath) ? strBuf(r->urlpath) : "/", (double)r->http_ver);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&r->header, &pos))) {
        const char *name = strBuf(e->name);
        if (e->id == HDR_AUTHORIZATION || e->id == HDR_PROXY_AUTHORIZATION ||
            strcasecmp(name, "Cookie") == 0)
            packerPrintf(p, "%s: %s\r\n", name, CONFIG_PASSWORD_MASK);
        else
            httpHeaderEntryPackInto(e, p);
    }
    packerPrintf(p, "\r\n");
}

void internalStart(request_t *request, StoreEntry *entry)
{
    const char *upath = strLen(request->urlpath) ? strBuf(request->urlpath) : "";
    debug(76, 3)("internalStart: %s requesting '%s'\n", inet_ntoa(request->client_addr), upath);
    if (strcmp(upath, INTERNAL_NETDB_PATH) == 0) {
        netdbBinaryExchange(entry);
        return;
    }
    debugPackedObject(76, 1, "internalStart: unknown request:\n", request, internalPackRequest);
    ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_NOT_FOUND);
    err->request = requestLink(request);
    errorAppendToEntry(entry, err);
}
