/*
 * The resolver helpers: the one pool of "tarnwick" processes that the IP and
 * FQDN caches hand their lookups to, its command line, the request line and
 * the "dns" page. The reply lines are read by the caches.
 */
#pragma once

#include "lookup/helper.h"

/* Longest lookup text accepted by dnsSubmit. */
#define DNS_MAX_LOOKUP_TEXT 254

/* The pool, or NULL while no resolver program is configured at start-up or
 * after the shutdown has released it. */
extern helper *tarnwicks;

/* Starts the pool when "cache_dns_program" is set: creates it the first
 * time, builds its command line and starts "dns_children" processes.
 * Start-up and after every reconfiguration. */
void dnsInit(void);

/* Stops the pool's processes and empties its command line; while shutting
 * down also releases the pool. */
void dnsShutdown(void);

/*
 * Hands "lookup\n" to the pool. With no pool, or a lookup text that is empty,
 * longer than DNS_MAX_LOOKUP_TEXT or holds a CR or LF, the callback is called
 * with NULL before this returns. See helperSubmit for data.
 */
void dnsSubmit(const char *lookup, HelperCallback *callback, void *data);

/* The "dns" page. */
void dnsStats(Packer *p);
