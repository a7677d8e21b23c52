/*
 * Binds each URL scheme to the functions that serve it, by filling the shared protocol table once
 * at start-up. A scheme gets either a start function that fetches or an answer function that
 * replies without one, plus optional hooks for cachability, relay and error URL. The small static
 * functions adapt existing calls to the signatures those hooks need. Later lookups go through the
 * table, so the rows must stand before a request is dispatched.
 */
#include "origins/protocols.h"

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/protocol_table.h"
#include "origins/ftp.h"
#include "origins/gopher.h"
#include "origins/http.h"
#include "origins/urn.h"
#include "origins/wais.h"
#include "origins/whois.h"
#include "pages/internal.h"
#include "peering/htcp.h"

static int protocolHttpCachable(const request_t *request, const char *)
{
    return httpMethodCachable(request->method);
}

static int protocolGopherCachable(const request_t *, const char *url)
{
    return gopherCachable(url);
}

static int protocolNeverCachable(const request_t *, const char *)
{
    return 0;
}

static peer *protocolWaisRelay(void)
{
    // Read at each call, so a changed configuration takes effect without registering again; null
    // when no relay is set.
    return Config.wais_relay_peer;
}

static void protocolUrnAnswer(int, request_t *request, StoreEntry *entry)
{
    urnStart(request, entry);
}

static void protocolInternalAnswer(int, request_t *request, StoreEntry *entry)
{
    internalStart(request, entry);
}

/* The header of an HTCP query: the one a direct fetch of the request would
 * send, with no client descriptor. */
static void protocolQueryHeader(request_t *request, StoreEntry *entry, HttpHeader *hdr)
{
    HttpStateFlags flags;
    // Every flag must be zero, since the struct is a local with indeterminate contents.
    memset(&flags, 0, sizeof(flags));
    httpBuildRequestHeader(request, request, entry, hdr, -1, flags);
}

void protocolsInit(void)
{
    // Members left out of an initializer are null or 0.
    protocolRegister({.scheme = PROTO_HTTP,
                      .start = httpStart,
                      .cachable = protocolHttpCachable,
                      .revalidates = 1});
    protocolRegister({.scheme = PROTO_FTP, .start = ftpStart, .error_url = ftpUrlWith2f});
    protocolRegister({.scheme = PROTO_GOPHER, .start = gopherStart, .cachable = protocolGopherCachable});
    /* WAIS is fetched only through the relay. */
    protocolRegister({.scheme = PROTO_WAIS,
                      .start = waisStart,
                      .cachable = protocolNeverCachable,
                      .relay = protocolWaisRelay});
    protocolRegister({.scheme = PROTO_WHOIS, .start = whoisStart});
    protocolRegister({.scheme = PROTO_URN, .answer = protocolUrnAnswer});
    protocolRegister({.scheme = PROTO_INTERNAL, .answer = protocolInternalAnswer});
    protocolSetNeighbourStart(httpStart);
    htcpSetRequestHeaderHook(protocolQueryHeader);
}
