/*
 * Internal URLs: recognising "/brelk-internal-" paths, building absolute
 * internal URLs, and producing the objects of internal requests that the
 * store does not hold. Debug section 76.
 */
#include "proxy/internal.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/util.h"
#include "peering/net_db.h"
#include "proxy/errorpage.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/tools.h"

// Recognises internal paths by prefix, builds absolute URLs for them and answers the internal
// requests handed to it. The local builder delegates to the remote one, so both return the same
// static buffer and a result must be used or copied before either is called again. Requests are
// dispatched on the exact path: one path yields the network measurement data, anything else is
// logged with its secrets masked and answered with an error page.
int internalCheck(const char *urlpath)
{
    return strncmp(urlpath, INTERNAL_PREFIX, strlen(INTERNAL_PREFIX)) == 0;
}

// This prefix extends the general one, so a path accepted here also passes internalCheck.
int internalStaticCheck(const char *urlpath)
{
    return strncmp(urlpath, INTERNAL_STATIC_PREFIX, strlen(INTERNAL_STATIC_PREFIX)) == 0;
}

const char *internalRemoteUri(const char *host, unsigned short port, const char *dir,
                              const char *name)
{
    static MemBuf mb = MemBufNULL;
    static char lc_host[INTERNAL_HOST_SZ];
    xassert(host && port && name);
    // Lower-casing works on a copy, so the caller's host text stays unchanged and differently
    // cased names give the same URL.
    xstrncpy(lc_host, host, sizeof(lc_host));
    strLowerInPlace(lc_host);
    memBufReset(&mb);
    memBufPrintf(&mb, "http://%s", lc_host);
    if (port != urlDefaultPortOf(PROTO_HTTP))
        memBufPrintf(&mb, ":%d", port);
    if (dir)
        memBufPrintf(&mb, "%s", dir);
    memBufPrintf(&mb, "%s", name);
    return mb.buf;
}

const char *internalLocalUri(const char *dir, const char *name)
{
    xassert(Config.Port.http != nullptr);
    return internalRemoteUri(getMyHostname() ? getMyHostname() : "localhost",
                             Config.Port.http->i, dir, name);
}

// Uses its own buffer, so building a URL does not disturb the returned name.
const char *internalHostname(void)
{
    static char host[INTERNAL_HOST_SZ];
    xstrncpy(host, getMyHostname() ? getMyHostname() : "localhost", sizeof(host));
    strLowerInPlace(host);
    return host;
}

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
        // The two authorization headers are recognised by id and Cookie by its name in any letter
        // case. Their names are still printed, with the mask in place of the value.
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
    // Only an exact match counts; a longer path that merely begins with this one gets the 404
    // page.
    if (strcmp(upath, INTERNAL_NETDB_PATH) == 0) {
        netdbBinaryExchange(entry);
        return;
    }
    debugPackedObject(76, 1, "internalStart: unknown request:\n", request, internalPackRequest);
    ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_NOT_FOUND);
    // The error state gets its own link to the request, separate from the caller's.
    err->request = requestLink(request);
    errorAppendToEntry(entry, err);
}
