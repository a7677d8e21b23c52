/*
 * Packers bound to a MemBuf; the store binds them to its entries
 * (store/store_packer.h).
 */
#include "runtime/Packer.h"

#include "runtime/MemBuf.h"
#include "runtime/fatal.h"

/* The sink's own functions, called through the packer's untyped handler. */
static void packerMemAppend(void *sink, const char *bytes, int size)
{
    memBufAppend(static_cast<MemBuf *>(sink), bytes, size);
}

static void packerMemVPrintf(void *sink, const char *format, va_list args)
{
    memBufVPrintf(static_cast<MemBuf *>(sink), format, args);
}

void packerToMemInit(Packer *p, MemBuf *mb)
{
    xassert(p && mb);
    p->append = packerMemAppend;
    p->vprintf = packerMemVPrintf;
    p->real_handler = mb;
}

void packerClean(Packer *p)
{
    xassert(p);
    p->append = nullptr;
    p->vprintf = nullptr;
    p->real_handler = nullptr;
}

void packerAppend(Packer *p, const char *bytes, int size)
{
    xassert(p);
    xassert(p->real_handler && p->append);
    p->append(p->real_handler, bytes, size);
}

void packerPrintf(Packer *p, const char *format, ...)
{
    xassert(p);
    xassert(p->real_handler && p->vprintf);
    va_list args;
    va_start(args, format);
    p->vprintf(p->real_handler, format, args);
    va_end(args);
}
