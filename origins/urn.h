/*
 * URN resolution: "urn:" names become requests of their own protocol, and
 * forwarding hands each such request here. The list of locations for the
 * name is fetched, through this proxy's own store and forwarding, from the
 * N2L resolver named by the URN's first word; the client is answered with a
 * redirect to the location whose network is nearest by the network
 * measurement database, and a page that lists them all.
 */
#pragma once

#include "http/url.h"

struct request_t;
struct StoreEntry;

/* Size of the buffers the resolver URL is built in and its answer read
 * into; only this much of the answer is ever looked at. */
#define URN_BUF_SZ 4096
/* Candidates the list starts with room for; it grows four-fold when full. */
#define URN_INITIAL_CANDIDATES 32

/*
 * Resolves the URN of request into entry (the client's pending entry, with
 * no data): a 302 page listing the resolver's locations, with Location set
 * to the nearest one unless the path began with "menu." or no distance is
 * known for any of several; an ERR_URN_RESOLVE page (404) when the resolver
 * URL is invalid, the resolver fails, its answer is incomplete or holds no
 * location; an ERR_ACCESS_DENIED page (403) when http_access or miss_access
 * deny the client the resolver URL. Every outcome reaches the entry,
 * possibly before this returns. Locks the entry and links the request
 * while it runs.
 */
void urnStart(request_t *request, StoreEntry *entry);
