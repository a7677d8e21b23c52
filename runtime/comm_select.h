/*
 * The select loop: the one place where the server waits. It waits for every
 * descriptor with a read or write handler, calls the handlers of the ready
 * ones, scans descriptor time-outs once a second, and polls the HTTP and ICP
 * listening sockets on an adaptive schedule of their own. Called by the main
 * loop; the interest sets follow the handlers of the descriptor table.
 *
 * The wait itself is an epoll set, so any number of descriptors below
 * Brelk_MaxFD can be waited for. It is kept in step with the interest sets
 * lazily: a handler cleared and registered again within one pass costs no
 * system call, and an event no longer waited for stays registered until it
 * is reported once. Descriptors the kernel cannot wait for (regular files)
 * are always ready, as select reports them.
 */
#pragma once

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

/* Start-up, right after commInitDescriptors: clears the interest sets and
 * makes a fresh wait set of Brelk_MaxFD descriptors, whose own descriptor
 * is entered in fd_table as "epoll wait set" (a second call drops the first
 * one's state and descriptor). Fatal when the system gives no epoll set. */
void commSelectInit(void);

/*
 * Waits up to msec milliseconds (each wait at most 1000 ms; a negative
 * msec waits once up to 1000 ms) and dispatches the handlers of the ready
 * descriptors: reads in ascending descriptor order, then writes. Returns
 * COMM_OK (handlers were dispatched), COMM_TIMEOUT, COMM_ERROR (the wait
 * failed with a hard error, or the system called a descriptor with handlers
 * invalid; the bad descriptors have been withdrawn) or COMM_SHUTDOWN (no
 * descriptor has a handler; only while shutting down, otherwise an
 * assertion). A descriptor whose read-defer check answers non-zero is not
 * waited for reading while it does; its handler stays registered. The check
 * is asked when the descriptor is found readable and then once per pass
 * until it answers 0. A descriptor closed behind the table's back is found
 * invalid when its registration next changes.
 */
int comm_select(int msec);

/* A handler puts fd into the read (write) interest set, none takes it out.
 * REQUIRES: 0 <= fd < Brelk_MaxFD as it was at commSelectInit. */
void commUpdateReadInterest(int fd, CommHandler *handler);
void commUpdateWriteInterest(int fd, CommHandler *handler);

/* Marks fd, whose write handler is registered, as writable without asking
 * the kernel: the next pass dispatches that handler without waiting for
 * it and without entering it in the wait set, and does not block. For a
 * socket with no write pending, which almost always takes a small write
 * whole; a write that finds it full registers again and then waits. The
 * mark goes with the write handler. REQUIRES: fd has a write handler. */
void commSelectWriteSoon(int fd);

/* Marks fd as a file the kernel cannot wait for (a regular file): it is
 * always ready, and its handlers run at the next pass without the epoll
 * registration that would be refused. The mark goes with commSelectForget.
 * For descriptors known to be regular files, so that each open of one
 * costs no refused system call. */
void commSelectNoteUnpollable(int fd);

/* Drops fd from both interest sets and from the wait set at once. fd_close
 * calls it, before the system descriptor is closed where it can: a
 * registration left behind would report another descriptor's events once
 * the number is reused while a child still holds the old one. */
void commSelectForget(int fd);

/* Before fd is made to refer to another open file under the same number
 * (dup2 onto it): drops its registration from the wait set and keeps its
 * interest, so the next pass registers the new file. */
void commSelectRenew(int fd);

/* One zero-timeout poll of count listening descriptors (any numbers);
 * returns the messages their handlers report. */
int comm_select_incoming(int count, const int *fds);

/* The HTTP and ICP polls (adapt their own intervals). */
void comm_select_http_incoming(void);
void comm_select_icp_incoming(void);

/* Time-out scan: calls the time-out handler of every expired descriptor, or
 * closes it when it has none. */
void checkTimeouts(void);

/* Diagnosis after a hard failure of the wait: each of the count descriptors
 * that the system calls invalid gets its close (or time-out) handler, loses
 * its handlers and is withdrawn from the interest sets. */
void examine_select(int count, const int *fds);

/* The "comm_incoming" page. */
void commIncomingStatsPage(Packer *p);
