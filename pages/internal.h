/*
 * Internal objects: the producer that forwarding starts for internal
 * requests (paths under "/brelk-internal-", http/internal_url.h) that the
 * store does not hold.
 */
#pragma once

struct request_t;
struct StoreEntry;

/*
 * Produces the object of an internal request into entry: the network
 * measurement database for "/brelk-internal-dynamic/netdb", else a 404
 * ERR_INVALID_REQ page. REQUIRES: request and a pending entry with no data.
 */
void internalStart(request_t *request, StoreEntry *entry);
