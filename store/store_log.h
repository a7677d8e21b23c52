/*
 * The store log: one text line per object written to disk or removed from
 * the cache, queued on the disk layer's write queue. Opened by storeInit,
 * rotated with the other logs, closed at shutdown.
 */
#pragma once

struct StoreEntry;

enum store_log_tag_t { STORE_LOG_CREATE = 0, STORE_LOG_SWAPIN = 1, STORE_LOG_SWAPOUT = 2, STORE_LOG_RELEASE = 3 };

/* The tag words, indexed by store_log_tag_t. */
extern const char *storeLogTags[];

/* Descriptor of the open log, -1 while closed or disabled. */
extern int store_log_fd;

/* Queues one line for e; nothing when the log is closed or e has no MemObject. */
void storeLog(int tag, StoreEntry *e);
/* Opens "cache_store_log" for appending ("none" disables the log). */
void storeLogOpen(void);
/* Closes the log, rotates its numbered copies and reopens it. */
void storeLogRotate(void);
/* Closes the log. */
void storeLogClose(void);
