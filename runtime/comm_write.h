/*
 * Inside of the socket layer: the end of a pending buffered write, which
 * comm_close triggers, and the write primitive that never raises SIGPIPE.
 * Only runtime/comm*.cc include this; everyone else uses runtime/comm.h.
 */
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

/*
 * Ends the pending buffered write of fd with status (nothing when none is
 * pending): frees the buffer through its free function, then calls the
 * handler while its data is valid (data none counts as valid) with the
 * bytes written so far, then releases the record. rwstate is cleared first,
 * so the handler may start another write or close fd.
 */
void commWriteEnd(int fd, int status);

/* write(2) for fd that never raises SIGPIPE: a socket is written with
 * MSG_NOSIGNAL, a file marked no_sigpipe (runtime/fd.h) plainly; for other
 * descriptors SIGPIPE is held back during the call and a SIGPIPE it caused
 * is discarded. Returns what the call returned, with errno (EPIPE for a
 * closed reader). */
ssize_t commWriteNoSignal(int fd, const void *buf, size_t len);

/* writev(2) for a file fd (the disk layer's queues), with SIGPIPE kept
 * out as by commWriteNoSignal. */
ssize_t commWritevNoSignal(int fd, const struct iovec *iov, int iovcnt);

/* cbdataValid, except that no data at all counts as valid: callers may
 * register handlers without data. REQUIRES: data is none or locked. */
int commDataValid(const void *data);
