/*
 * The WAIS relay: the proxy does not speak WAIS itself. "wais" URLs go to
 * the HTTP relay named by wais_relay_host and wais_relay_port, which
 * forwarding connects to; this module sends it the request as HTTP/1.0
 * with the whole URL and copies the relay's answer into the store entry
 * unchanged, its header parsed into the entry's reply. Forwarding calls
 * waisStart.
 */
#pragma once

#include "http/url.h"

struct FwdState;
struct HttpHeader;
struct StoreEntry;
struct request_t;

/* Bytes read from the relay per readiness. */
#define WAIS_READ_SZ 4096
/* The relay's status line and header are looked for in this many first
 * bytes of its answer (the reply parser's window). */
#define WAIS_REPLY_HDR_SZ 4096
/* Room for the entry's URL, its terminator included. */
#define WAIS_URL_SZ 4096

/* One relayed request (xcalloc, callback data). */
struct WaisState {
    int fd;                          /* connection to the relay */
    StoreEntry *entry;               /* locked while the record lives */
    method_t method;
    const HttpHeader *request_hdr;   /* the client request's header */
    char url[WAIS_URL_SZ];           /* the entry's URL (cut to fit) */
    request_t *request;              /* linked while the record lives */
    FwdState *fwd;
};

/*
 * Starts relaying fwd->request on fwd->server_fd (connected to the relay).
 * From then on this module owns the descriptor; the outcome reaches
 * forwarding through fwdComplete, fwdFail or an error page stored in the
 * entry. The relay gets the client's header fields except Proxy-Authorization,
 * the hop-by-hop fields and those the operator anonymises.
 */
void waisStart(FwdState *fwd);
