/*
 * The CONNECT tunnel: a raw two-way byte stream between a client and the
 * host and port named by its CONNECT request, relayed through two bounded
 * buffers with back-pressure, reached directly or through a parent cache.
 * The client side hands each allowed CONNECT request to sslStart; the
 * tunnel owns the client connection from then on and closes it at the end.
 * Nothing is cached; the tunnel's error pages are written straight to the
 * client socket.
 */
#pragma once

#include <cstdint>

#include "peering/peer_select.h"

struct request_t;

/* Size of each direction's buffer: a side is not read while its buffer is
 * full, which holds the faster peer back. */
#define SSL_BUFSIZE 16384
/* The answer a client gets once a direct connection stands. */
#define SSL_CONNECTED_REPLY "HTTP/1.0 200 Connection established\r\n\r\n"

/* One end of the tunnel: its descriptor and the bytes read from it that
 * wait to be written to the other end. */
struct SslSide {
    int fd;    /* -1 once closed */
    int len;   /* bytes waiting in buf */
    char *buf; /* at least SSL_BUFSIZE bytes; owned */
};

/*
 * One tunnel, from sslStart until both descriptors are closed. Registered
 * as callback data. Invariants: 0 <= client.len, server.len; each
 * direction's data waits in the buffer of the side it came from.
 */
struct SslState {
    char *url;            /* copy of the request's URL (host:port); owned */
    const char *host;     /* host connected to: the parent's or the request's; borrowed */
    unsigned short port;  /* port connected to */
    request_t *request;   /* linked */
    FwdServer *servers;   /* the selection's list; owned */
    SslSide client;       /* the client's descriptor, and its bytes for the server */
    SslSide server;       /* the server's descriptor, and its bytes for the client */
    int64_t *size_ptr;    /* the caller's count of bytes written to the client, or NULL */
    int *status_ptr;      /* the caller's record of the status the client got, or NULL */
    int answer_seen;      /* the first bytes relayed to the client were looked at */
};

/*
 * Starts a tunnel for the CONNECT request `request` (URL `url`, host:port)
 * read on client descriptor fd. The tunnel removes the client side's read
 * handler, takes the descriptor over and closes it at the end; the client
 * side keeps only its close handlers on it. The bytes the client sent after
 * the request header must be in request->body (body_sz bytes): they are the
 * first data sent to the server. *size_ptr (when given) grows by every byte
 * written to the client: the "200 Connection established" answer, the relay
 * and an error page. *status_ptr (when given) becomes the status the client
 * got: an error page's, 200 for a direct connection, the status line a
 * parent answered with (left as it is when that answer has none). Both must
 * stay valid while fd is open. Failures before the connection stands are
 * answered with an error page written to fd, which is then closed; the
 * page may be under way when this returns.
 * REQUIRES: fd is an open client connection; request is the parsed
 * CONNECT request (host and port set).
 */
void sslStart(int fd, const char *url, request_t *request, int64_t *size_ptr, int *status_ptr);

/*
 * The server list of the tunnel's selection (PeerSelectCallback; data: the
 * SslState): an empty list is answered with ERR_CANNOT_FORWARD; otherwise
 * the first server is connected to. Takes the list over.
 */
void sslServerListReady(FwdServer *servers, void *data);
