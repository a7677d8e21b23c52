/*
 * Message bodies held in memory.
 */
#include "http/HttpBody.h"

#include "runtime/Packer.h"
#include "runtime/fatal.h"

// Hands one buffer through init, set and clean; the null MemBuf marks an empty body, so clean
// restores it and a filled body must be cleaned before the next set.
void httpBodyInit(HttpBody *body)
{
    xassert(body);
    body->mb = MemBufNULL;
}

void httpBodyClean(HttpBody *body)
{
    xassert(body);
    if (!memBufIsNull(&body->mb))
        memBufClean(&body->mb);
    body->mb = MemBufNULL;
}

void httpBodySet(HttpBody *body, MemBuf *mb)
{
    xassert(body && mb);
    xassert(memBufIsNull(&body->mb));
    body->mb = *mb;
}

void httpBodyPackInto(const HttpBody *body, Packer *p)
{
    xassert(body && p);
    if (body->mb.size)
        packerAppend(p, body->mb.buf, (int)body->mb.size);
}
