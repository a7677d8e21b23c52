/*
 * The IP cache: host names to lists of IPv4 addresses. Keeps positive and
 * negative answers with the resolver's time to live, lets any number of
 * callers wait on one outstanding lookup, answers dotted quads at once and
 * remembers which addresses failed to connect. Lookups go to the resolver
 * helpers (lookup/dns.h). Used by the connect step of the socket layer, the
 * access checks, the neighbour code and the client side.
 */
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <cstdint>
#include <ctime>

#include "lib/hash.h"
#include "lib/util.h"

/* At most this many addresses are kept from one resolver answer. */
#define IPCACHE_MAX_ADDRS 32

/* The addresses of one host. Callers read it; only the IP cache changes it. */
struct ipcache_addr_list {
    struct in_addr *in_addrs; /* count addresses, in the resolver's order */
    unsigned char *bad_mask;  /* count bytes, non-zero: failed to connect */
    unsigned char count;      /* number of addresses */
    unsigned char cur;        /* index of the address to use next (< count when count > 0) */
    unsigned char badcount;   /* addresses marked bad */
};

/*
 * Answer of a lookup: the address list, or NULL on failure (then
 * dns_error_message holds the reason, possibly NULL). The list belongs to the
 * cache and is valid only during the call.
 */
typedef void IpcacheCallback(const ipcache_addr_list *addrs, void *data);

enum ipcache_status_t {
    IP_CACHED = 0,          /* 'C': positive answer */
    IP_NEGATIVE_CACHED = 1, /* 'N': failure */
    IP_PENDING = 2,         /* 'P': created, not yet sent */
    IP_DISPATCHED = 3       /* 'D': sent to a resolver */
};

/* Flag of ipcache_gethostbyname: start a background lookup on a miss. */
#define IP_LOOKUP_IF_MISS 0x01

/* Text of the last failed lookup, or NULL; set by the IP and FQDN caches
 * before each waiter is called. Not owned by the reader. */
extern const char *dns_error_message;

/* Sets dns_error_message to a private copy of text (NULL: no text), so the
 * message stays readable after the entry it came from is gone. */
void ipcacheSetErrorMessage(const char *text);

/* A resolver "$addr" reply, parsed. */
struct ipcache_reply {
    ipcache_status_t status;   /* IP_CACHED or IP_NEGATIVE_CACHED */
    time_t expires;
    int count;
    struct in_addr addrs[IPCACHE_MAX_ADDRS];
    char *error_message;       /* owned by the caller afterwards, or NULL */
};

/* Parses a reply line (NULL: no reply) into out. A "$addr" line without a
 * usable address is a failure with a text, not an empty list. */
void ipcacheParse(const char *reply, ipcache_reply *out);

/* Start-up: counters, the blocking start-up DNS tests (unless -D), the marks,
 * the table and the "ipcache" page. Ends the process when every test name
 * fails to resolve. */
void ipcache_init(void);

/* After a reconfiguration: recomputes the high and low marks; entries stay. */
void ipcache_restart(void);

/*
 * Non-blocking lookup of name. The callback (required) runs exactly once: at
 * once, before this returns, for a dotted quad, an invalid name or a cached
 * answer; later otherwise. data is locked as callback data while the caller
 * waits, and the callback is skipped when data has become invalid.
 * REQUIRES: data is registered callback data (or NULL).
 */
void ipcache_nbgethostbyname(const char *name, IpcacheCallback *handler, void *data);

/*
 * Cached-only lookup: the cached list with at least one address, the list of
 * a dotted quad, or NULL (negative entry: dns_error_message is set; miss:
 * with IP_LOOKUP_IF_MISS a background lookup starts). Never blocks.
 */
const ipcache_addr_list *ipcache_gethostbyname(const char *name, int flags);

/* Cancels the waiting callers of name that carry data; returns how many. The
 * cancelled callers are never called; their data's lock is released when the
 * answer arrives. */
int ipcacheUnregister(const char *name, void *data);

/* Moves cur to the next address not marked bad (circularly); when all are bad
 * every mark is cleared and cur becomes 0. With addrs NULL the positive entry
 * of name is used (nothing happens when there is none). */
void ipcacheCycleAddr(const char *name, ipcache_addr_list *addrs);

/* Marks addr of name's entry bad (once) and cycles; nothing when the name or
 * the address is not cached. */
void ipcacheMarkBadAddr(const char *name, struct in_addr addr);

/* Clears the bad mark of addr in name's entry; nothing when not found. */
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr);

/* Drops a negative entry of name (re-keyed when locked). */
void ipcacheReleaseInvalid(const char *name);

/* Event "ipcache_purgelru": queues itself again in 10 s, then releases
 * settled unlocked entries from the LRU end down to the low mark. */
void ipcache_purgelru(void *unused);

/* The "ipcache" page. */
struct Packer;
void ipcache_stats(Packer *p);

/* 1 when name is exactly four decimal numbers 0..255 separated by dots; the
 * address is stored in *out when out is not NULL. */
int ipcacheIsDottedQuad(const char *name, struct in_addr *out);

/* Releases every entry and the table, so that ipcache_init can start afresh.
 * REQUIRES: no lookup is outstanding (the resolver pool is gone). */
void ipcacheFreeMemory(void);
