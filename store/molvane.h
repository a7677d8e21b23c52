/*
 * The unlink helper client: swap files are removed by the helper program
 * "molvane" so that the server never waits for the disk. One path per line
 * goes to the helper, which answers one line per request, in order. When the
 * helper is not running or a request cannot be written, the server removes
 * the file itself.
 */
#pragma once

/* Outstanding requests above which a new request first waits (up to 100 ms)
 * for answers. */
#define MOLVANE_QUEUE_LIMIT 20

/* Starts the helper; ends the process when it cannot be started. */
void molvaneStart(void);

/* Has the file at path removed; never waits for the disk. */
void molvaneUnlink(const char *path);

/* Closes the pipes; the helper ends when its input ends. REQUIRES: the helper
 * is running. */
void molvaneStop(void);

/* Requests written whose answer has not been counted yet. */
int molvaneQueueLength(void);

/* 1 while a removal of path has been sent and not yet answered. */
int molvaneUnlinkPending(const char *path);

/*
 * Called once for every answered request, in request order, with its path;
 * the cache directories use it to release numbers kept reserved. None
 * unsets it.
 */
typedef void MolvaneAnsweredHook(const char *path);
void molvaneSetAnsweredHook(MolvaneAnsweredHook *hook);
