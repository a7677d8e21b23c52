/*
 * Fetches the cache makes for itself, handed to the hook that forwarding
 * sets.
 */
#include "store/store_fetch.h"

#include "runtime/fatal.h"

static StoreFetchHook *storeFetchHook = nullptr;

void storeFetchSetHook(StoreFetchHook *hook)
{
    storeFetchHook = hook;
}

void storeFetchStart(StoreEntry *entry, request_t *request)
{
    xassert(storeFetchHook != nullptr);
    storeFetchHook(entry, request);
}
