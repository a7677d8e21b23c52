/*
 * Outgoing connections by host name: the name is resolved through the IP
 * cache, the connect is made without blocking and retried on a renewed
 * socket and on the other addresses, and the outcome reaches the caller
 * exactly once unless the socket is closed first. It sits with the name
 * caches it resolves through, above the socket layer (runtime/comm.h) whose
 * connect step (comm_connect_addr) it drives. Forwarding, the tunnel, FTP
 * data connections, ident and the neighbour probes connect through it.
 */
#pragma once

#include <netinet/in.h>

#include <cstdint>

/* End of an outgoing connect: COMM_OK, COMM_CONNECT_FAILED or COMM_DNS_FAILED. */
typedef void CommConnectCallback(int fd, int status, void *data);

/*
 * Connects the non-blocking stream socket fd (from comm_open) to host:port:
 * the name is resolved through the IP cache, failed attempts are retried on a
 * renewed socket (same descriptor number, handlers kept) and on the other
 * addresses, and callback gets (fd, status, data) exactly once, unless fd is
 * closed first (then never). The callback may run before this returns (a
 * dotted quad or cached name that connects at once). When it runs, the
 * socket's time-out has been cleared. Callers bound the time with their own
 * commSetTimeout. data: registered callback data (locked meanwhile) or none.
 */
void commConnectStart(int fd, const char *host, uint16_t port, CommConnectCallback *callback,
                      void *data);

/* What to forget when a connect attempt to addr fails with
 * "test_reachability" on (the network measurements' entry of its network). */
typedef void CommConnectFailHook(struct in_addr addr);

/* Sets the hook each failed attempt calls (NULL: none, the default). */
void commConnectSetFailHook(CommConnectFailHook *hook);
