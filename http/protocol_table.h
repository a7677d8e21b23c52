/*
 * The protocol table: one row per URL scheme the server speaks, with what
 * forwarding, the client side, peer selection and the error pages decide by
 * scheme. The modules that speak a scheme fill its row when they start
 * (origins/protocols.cc, and the cache manager its own); the readers ask
 * protocolRowOf and know no scheme by name. The names and default ports of
 * the schemes stay in the URL module (http/url.h).
 */
#pragma once

#include "http/url.h"

struct FwdState;
struct StoreEntry;
struct peer;

/* Fetches fwd->request over the connected server connection fwd->server_fd,
 * which it then owns; the outcome reaches forwarding through fwdComplete,
 * fwdFail or an error page stored into fwd->entry. */
typedef void ProtocolStart(FwdState *fwd);
/* Answers request into entry here, with no server connection; fd is the
 * client descriptor (-1 for the cache's own fetches). */
typedef void ProtocolAnswer(int fd, request_t *request, StoreEntry *entry);
/* 1 when the reply to request (whose URL text is url) may be cached and
 * asked of neighbours. */
typedef int ProtocolCachable(const request_t *request, const char *url);
/* The neighbour that fetches the scheme in this cache's stead, or NULL when
 * none is configured. */
typedef peer *ProtocolRelay(void);
/* The request's URL as error pages show it ("%B"), a static text, or NULL
 * when the scheme has no such form. */
typedef const char *ProtocolErrorUrl(const request_t *request);

struct ProtocolRow {
    protocol_t scheme;
    ProtocolStart *start;         /* from the origin server or relay; NULL: not fetched */
    ProtocolAnswer *answer;       /* answered here, never fetched; NULL: fetched */
    ProtocolCachable *cachable;   /* NULL: any method but CONNECT and TRACE */
    ProtocolRelay *relay;         /* set: fetched only through the relay it names */
    ProtocolErrorUrl *error_url;  /* NULL: no "%B" form */
    int revalidates;              /* a stale hit is revalidated with the server */
    int accelerated;              /* served by an accelerator-only cache too */
};

/* Sets the row of row.scheme (copied), replacing any earlier one.
 * REQUIRES: PROTO_NONE < row.scheme < PROTO_MAX. */
void protocolRegister(const ProtocolRow &row);

/* The row of protocol, or NULL when no module speaks it. */
const ProtocolRow *protocolRowOf(protocol_t protocol);

/* 1 when the reply to request may be cached: its row's cachable, or any
 * method but CONNECT and TRACE when it has none. url is request's text. */
int protocolCachable(const request_t *request, const char *url);

/* Sets how a request of any scheme is fetched from a neighbour cache. */
void protocolSetNeighbourStart(ProtocolStart *start);

/* How a request is fetched from a neighbour cache; NULL until set. */
ProtocolStart *protocolNeighbourStart(void);

/* Forgets every row and the neighbour fetch (for tests). */
void protocolTableClear(void);
