/*
 * Packers bound to a store entry, and the reply and request packed into one.
 */
#include "store/store_packer.h"

#include <cstdarg>

#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "runtime/Packer.h"
#include "runtime/fatal.h"
#include "store/store.h"

/* The sink's own functions, called through the packer's untyped handler. */
static void packerStoreAppend(void *sink, const char *bytes, int size)
{
    storeAppend(static_cast<StoreEntry *>(sink), bytes, size);
}

static void packerStoreVPrintf(void *sink, const char *format, va_list args)
{
    storeAppendVPrintf(static_cast<StoreEntry *>(sink), format, args);
}

void packerToStoreInit(Packer *p, StoreEntry *e)
{
    xassert(p && e);
    p->append = packerStoreAppend;
    p->vprintf = packerStoreVPrintf;
    p->real_handler = e;
}

void httpReplySwapOut(const HttpReply *rep, StoreEntry *e)
{
    xassert(rep && e);
    Packer p;
    packerToStoreInit(&p, e);
    httpReplyPackInto(rep, &p);
    packerClean(&p);
}

void httpRequestSwapOut(const request_t *req, StoreEntry *e)
{
    xassert(req && e);
    Packer p;
    packerToStoreInit(&p, e);
    httpRequestPackInto(req, &p);
    packerClean(&p);
}
