/*
 * Persistent server connections: idle HTTP connections to servers, kept by
 * host and port after a persistent reply was read completely, so that the
 * next request to the same server reuses one (oldest first). An idle
 * connection that becomes readable or stays idle for "pconn_timeout" is
 * closed. Also the histograms of requests per client and per server
 * connection behind the page "pconn". The HTTP reply reader pushes,
 * forwarding pops, the client side and the socket layer count.
 */
#pragma once

#include <cstdint>

struct Packer;

/* Longest key "host.port" (137 characters and the terminator). */
#define PCONN_KEY_SZ 138
/* Bins of each requests-per-connection histogram; larger counts go into
 * the last bin. */
#define PCONN_HIST_SZ 65536
/* Bytes read and discarded from an idle connection that became readable. */
#define PCONN_READ_SZ 256
/* Buckets of the table of idle connections. */
#define PCONN_TABLE_SZ 229

/* Start-up, once: creates the table, clears the histograms, makes comm_close
 * count each server connection's uses, registers the page "pconn". */
void pconnInit(void);

/*
 * Offers the open, idle server connection fd to host:port. The pool takes
 * it over: it keeps it (watching for readability and the idle time-out) or
 * closes it at once when descriptors are short or the server shuts down.
 * REQUIRES: fd has no read handler, time-out or close handler of the caller.
 */
void pconnPush(int fd, const char *host, uint16_t port);

/* An idle connection to host:port (the one idle longest), with no handlers
 * and no time-out left, which the caller now owns; -1 when none. */
int pconnPop(const char *host, uint16_t port);

/* Closes every idle connection (the start of a shutdown: an idle
 * connection is no transfer to wait for). */
void pconnCloseAll(void);

/* Counts one connection that carried i requests: what 0 for a client
 * connection, 1 for a server connection. REQUIRES: what is 0 or 1. */
void pconnHistCount(int what, int i);

/* The page "pconn". */
void pconnHistogramsDump(Packer *p);
