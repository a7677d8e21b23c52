/*
 * Internal URLs: recognising "/brelk-internal-" paths and building absolute
 * internal URLs for this proxy and for a neighbour.
 */
#include "http/internal_url.h"

#include <cstring>

#include "config/cache_cf.h"
#include "http/url.h"
#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/fatal.h"
#include "runtime/tools.h"

int internalCheck(const char *urlpath)
{
    // A path shorter than the prefix fails at its terminator, and the comparison is
    // case-sensitive.
    return strncmp(urlpath, INTERNAL_PREFIX, strlen(INTERNAL_PREFIX)) == 0;
}

int internalStaticCheck(const char *urlpath)
{
    // This prefix extends INTERNAL_PREFIX, so a path that passes here also passes internalCheck,
    // but not the reverse.
    return strncmp(urlpath, INTERNAL_STATIC_PREFIX, strlen(INTERNAL_STATIC_PREFIX)) == 0;
}

const char *internalRemoteUri(const char *host, unsigned short port, const char *dir,
                              const char *name)
{
    static MemBuf mb = MemBufNULL;
    static char lc_host[INTERNAL_HOST_SZ];
    xassert(host && port && name);
    xstrncpy(lc_host, host, sizeof(lc_host));
    strLowerInPlace(lc_host);
    // The buffer outlives the call, so the previous URL must be dropped before the appends below.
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

const char *internalHostname(void)
{
    // Separate from the buffers of internalRemoteUri, so building a URL leaves this text intact.
    static char host[INTERNAL_HOST_SZ];
    xstrncpy(host, getMyHostname() ? getMyHostname() : "localhost", sizeof(host));
    strLowerInPlace(host);
    return host;
}
