/*
 * The select loop: the one place where the server waits. It waits for every
 * descriptor with a read or write handler, calls the handlers of the ready
 * ones, scans descriptor time-outs once a second, and polls the HTTP and ICP
 * listening sockets on an adaptive schedule of their own. Called by the main
 * loop; the interest sets follow the handlers of the descriptor table.
 */
#pragma once

#include <sys/select.h>

#include "runtime/fd.h"

struct Packer;

/* Slots of httpListenFds. */
#define MAXHTTPPORTS 12

/*
 * The listening sockets served by the incoming polls instead of the main
 * dispatch. The client side fills httpListenFds/httpListenCount (-1 marks a
 * closed slot; every slot starts at -1, the count at 0); the ICP module sets
 * the ICP descriptors (-1 while closed; both equal when there is no separate
 * outgoing socket). Their read handlers are called with a pointer to an int
 * counter as data and add the number of messages they handled.
 */
extern int httpListenFds[MAXHTTPPORTS];
extern int httpListenCount;
extern int theInIcpConnection;
extern int theOutIcpConnection;

/* Start-up, right after commInitDescriptors: clears the interest sets. */
void commSelectInit(void);

/*
 * Waits up to msec milliseconds (each select at most 1000 ms; a negative
 * msec waits once up to 1000 ms) and dispatches the handlers of the ready
 * descriptors. Returns COMM_OK (handlers were dispatched), COMM_TIMEOUT,
 * COMM_ERROR (select failed with a hard error; the bad descriptors have been
 * withdrawn) or COMM_SHUTDOWN (no descriptor has a handler; only while
 * shutting down, otherwise an assertion).
 */
int comm_select(int msec);

/* A handler puts fd into the read (write) interest set, none takes it out. */
void commUpdateReadInterest(int fd, CommHandler *handler);
void commUpdateWriteInterest(int fd, CommHandler *handler);

/* One zero-timeout poll of count listening descriptors; returns the
 * messages their handlers report. */
int comm_select_incoming(int count, const int *fds);

/* The HTTP and ICP polls (adapt their own intervals). */
void comm_select_http_incoming(void);
void comm_select_icp_incoming(void);

/* Time-out scan: calls the time-out handler of every expired descriptor, or
 * closes it when it has none. */
void checkTimeouts(void);

/* Diagnosis after a hard select failure: every descriptor of the sets that
 * the system calls invalid gets its close (or time-out) handler, loses its
 * handlers and is withdrawn from the sets and from the interest sets. */
void examine_select(fd_set *readfds, fd_set *writefds);

/* The "comm_incoming" page. */
void commIncomingStatsPage(Packer *p);
