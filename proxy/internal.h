/*
 * Internal URLs: the objects this proxy serves itself under paths that begin
 * with "/brelk-internal-" (icons, the network measurement database, the
 * cache digest); the tests that recognise such paths, the builders of
 * absolute internal URLs for this proxy and for a neighbour, and the
 * producer that forwarding starts for internal requests the store does not
 * hold.
 */
#pragma once

struct request_t;
struct StoreEntry;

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

/*
 * Produces the object of an internal request into entry: the network
 * measurement database for "/brelk-internal-dynamic/netdb", else a 404
 * ERR_INVALID_REQ page. REQUIRES: request and a pending entry with no data.
 */
void internalStart(request_t *request, StoreEntry *entry);
