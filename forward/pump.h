/*
 * The request-body pump: copies the body of a POST or PUT request from the
 * client connection to the server. The client side hands the connection's
 * reading to it when it accepts such a request; the body is kept in a
 * private store entry, from which the pieces for the server are taken. The
 * HTTP module asks it to send the body once the request header is written;
 * forwarding asks it, before it tries another server for a request not yet
 * sent, whether the body is still there from its first byte.
 */
#pragma once

#include <cstdint>

#include "http/url.h"
#include "runtime/comm.h"

struct FwdState;
struct StoreEntry;
struct request_t;

/* Size of the module's buffer for client reads: one read takes at most this. */
#define PUMP_READ_BUF_SZ 16384
/* Size of each piece copied from the body's entry to the server. */
#define PUMP_COPY_SZ 4096
/* The client is not read while more received bytes than this wait to be
 * written to the server. */
#define PUMP_MAX_UNSENT 32767

/*
 * One request with a body, from pumpInit until its client connection
 * closes. Registered as callback data; on the module's list, newest first.
 * Invariants: sent <= rcvd <= cont_len; s_fd is set (and callback, cbdata
 * and reply_entry held) exactly while a send is in progress.
 */
struct PumpStateData {
    FwdState *fwd;              /* forwarding state of the current send; locked while held */
    request_t *req;             /* linked */
    int c_fd;                   /* client descriptor; -1 once closed */
    int s_fd;                   /* server descriptor of the current send; -1 when none */
    int64_t rcvd;               /* body bytes received, those that came with the header included */
    int64_t sent;               /* body bytes written to the server in the current send */
    int64_t cont_len;           /* the request's Content-Length */
    StoreEntry *request_entry;  /* the private entry holding the body; locked */
    StoreEntry *reply_entry;    /* the entry being fetched; locked during a send */
    CommWriteCallback *callback; /* called once the whole body was written */
    void *cbdata;               /* its argument; locked during a send */
    struct {
        unsigned int closing : 1; /* pumpClose is under way */
    } flags;
    PumpStateData *next;
};

/* 1 for POST and PUT (the methods whose requests carry a body), else 0. */
int pumpMethod(method_t method);

/* The number of body bytes the pump sends for request r: the length its
 * pump took, or before pumpInit the request's Content-Length; -1 when it
 * has none. */
int64_t pumpBodyLength(const request_t *r);

/*
 * Sets up the pump of request r read on client descriptor fd, with URL uri:
 * creates the body's private entry, links r, registers a close handler on
 * fd and removes fd's read handler; from now on the pump reads the body and
 * closes fd when the body cannot be had. Nothing is read before pumpStart.
 * REQUIRES: r carries a valid Content-Length of 0 or more; r->body holds
 * the body bytes that came with the header (at most Content-Length of them).
 */
void pumpInit(int fd, request_t *r, const char *uri);

/*
 * Sends the body of fwd->request to server descriptor s_fd: the rest of the
 * body is read from the client meanwhile. When all of it was written,
 * callback(s_fd, NULL, bytes sent, COMM_OK, cbdata) is called, only while
 * cbdata is valid; with an empty body before this returns. When the body
 * cannot be sent (no pump for the request, or its first bytes already gone
 * from memory), callback(s_fd, NULL, 0, COMM_ERROR, cbdata) is called before
 * this returns. A failure during the send, and the client connection
 * closing during it, close both connections and record ERR_READ_ERROR for
 * a fetch still waiting for its reply header; the server closing during
 * the send closes the client connection. From this call on, forwarding
 * never sends the request to a server again (fwdRequestSent).
 * REQUIRES: cbdata is registered callback data; s_fd is open.
 */
void pumpStart(int s_fd, FwdState *fwd, CommWriteCallback *callback, void *cbdata);

/* 1 when the body of r can be sent again from its first byte (its pump is
 * alive and holds the body from offset 0), else 0. */
int pumpRestart(request_t *r);
