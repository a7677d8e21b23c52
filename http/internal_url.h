/*
 * Internal URLs: the paths under "/brelk-internal-" at which this proxy
 * serves objects itself (icons, the network measurement database, the cache
 * digest), the tests that recognise them, and the builders of absolute
 * internal URLs for this proxy and for a neighbour. The client side, the
 * MIME table, the digests and the network measurements call it; the
 * producer of internal objects is pages/internal.h.
 */
#pragma once

#define INTERNAL_PREFIX "/brelk-internal-"
#define INTERNAL_STATIC_PREFIX "/brelk-internal-static"
#define INTERNAL_NETDB_PATH "/brelk-internal-dynamic/netdb"
/* Host names are kept lower-cased in buffers of this size (127 characters). */
#define INTERNAL_HOST_SZ 128

/* 1 when urlpath begins with "/brelk-internal-", else 0. REQUIRES: urlpath. */
int internalCheck(const char *urlpath);
/* 1 when urlpath begins with "/brelk-internal-static", else 0. */
int internalStaticCheck(const char *urlpath);

/*
 * "http://" + host lower-cased (127 characters kept) + ":port" unless the
 * port is 80 + dir (may be NULL) + name. A static text valid until the next
 * call of either builder. REQUIRES: host, port != 0, name.
 */
const char *internalRemoteUri(const char *host, unsigned short port, const char *dir,
                              const char *name);
/* internalRemoteUri with this proxy's host name and first http_port. */
const char *internalLocalUri(const char *dir, const char *name);
/* This proxy's host name, lower-cased (127 characters kept); static text
 * valid until the next call. */
const char *internalHostname(void);
