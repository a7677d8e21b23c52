/*
 * Fetches the cache makes for itself: the modules below forwarding (the AS
 * table, the network measurements, the neighbours' digests) fill a store
 * entry with an object they ask for through this hook, which forwarding
 * sets when it starts (fwdInit).
 */
#pragma once

struct StoreEntry;
struct request_t;

/* Fetches request into entry with no client: the reply data or an error page
 * reach the entry, possibly before the hook returns. */
typedef void StoreFetchHook(StoreEntry *entry, request_t *request);

/* Sets the hook that storeFetchStart calls (NULL: none, the default). */
void storeFetchSetHook(StoreFetchHook *hook);

/*
 * Starts fetching request into entry for the cache itself. Every outcome
 * reaches the entry, possibly before this returns. REQUIRES: the hook is
 * set; entry is pending, has a MemObject and holds no data; the caller
 * keeps its own lock.
 */
void storeFetchStart(StoreEntry *entry, request_t *request);
