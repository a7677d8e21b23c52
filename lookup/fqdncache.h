/*
 * The FQDN cache: IPv4 addresses to host names (reverse lookups), with
 * positive and negative answers, waiting callers, an LRU purge and the
 * "fqdncache" page. Lookups go to the resolver helpers (lookup/dns.h). Used
 * by the domain ACLs, the logs, the client database, the client side and the
 * redirectors.
 */
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <ctime>

#include "lib/hash.h"
#include "lib/util.h"

/* Host names an entry has room for; a resolver reply fills only the first. */
#define FQDN_MAX_NAMES 5

/*
 * Answer of a reverse lookup: the host name, or NULL on failure (the reason,
 * possibly NULL, in dns_error_message of lookup/ipcache.h). The name belongs
 * to the cache and is valid only during the call.
 */
typedef void FqdncacheCallback(const char *name, void *data);

enum fqdncache_status_t {
    FQDN_CACHED = 0,          /* 'C' */
    FQDN_NEGATIVE_CACHED = 1, /* 'N' */
    FQDN_PENDING = 2,         /* 'P' */
    FQDN_DISPATCHED = 3       /* 'D' */
};

/* Flag of fqdncache_gethostbyaddr: start a background lookup on a miss. */
#define FQDN_LOOKUP_IF_MISS 0x01

/* A resolver "$name" reply, parsed. */
struct fqdncache_reply {
    fqdncache_status_t status; /* FQDN_CACHED or FQDN_NEGATIVE_CACHED */
    time_t expires;
    int name_count;
    char *names[FQDN_MAX_NAMES]; /* owned by the caller afterwards */
    char *error_message;         /* owned by the caller afterwards, or NULL */
};

/* Parses a reply line (NULL: no reply) into out. */
void fqdncacheParse(const char *reply, fqdncache_reply *out);

/* Start-up: counters, marks, table and the "fqdncache" page; nothing when
 * the table exists already. */
void fqdncacheInit(void);

/* After a reconfiguration: recomputes the marks from "fqdncache_size". */
void fqdncacheReconfigure(void);

/*
 * Non-blocking reverse lookup. The handler (required) runs exactly once: at
 * once, before this returns, for a cached answer or an invalid address;
 * later otherwise, unless cancelled with fqdncacheUnregister. handlerData
 * is neither locked nor checked: a caller whose data may go away must
 * cancel.
 */
void fqdncache_nbgethostbyaddr(struct in_addr addr, FqdncacheCallback *handler, void *handlerData);

/* Cached-only lookup: the cached name or NULL (also while a lookup is
 * pending). With FQDN_LOOKUP_IF_MISS a miss starts a background lookup. */
const char *fqdncache_gethostbyaddr(struct in_addr addr, int flags);

/* Cancels the waiting callers of addr that carry data; returns how many. */
int fqdncacheUnregister(struct in_addr addr, void *data);

/* With "log_fqdn" on and a name cached, that name; else the dotted quad in a
 * static buffer that the next call overwrites. */
const char *fqdncacheHostOrAddr(struct in_addr addr);

/* Event "fqdncache_purgelru": queues itself again in 10 s, then releases
 * settled unlocked entries from the LRU end down to the low mark. */
void fqdncache_purgelru(void *unused);

/* The "fqdncache" page. */
struct Packer;
void fqdnStats(Packer *p);

/* Releases every entry and the table, so that fqdncacheInit can start
 * afresh. REQUIRES: no lookup is outstanding (the resolver pool is gone). */
void fqdncacheFreeMemory(void);
