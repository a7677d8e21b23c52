/*
 * Growable byte and text buffers on the 2K, 4K and 8K buffer pools, moving to
 * heap storage beyond 8 KB.
 */
#include "runtime/MemBuf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/fatal.h"
#include "runtime/mem.h"

/* Grows the storage to at least min_cap bytes (doubling, limited to
 * max_capacity), keeping the content and the zeros after it. */
static void memBufGrow(MemBuf *mb, uint64_t min_cap)
{
    xassert(mb->capacity < min_cap);
    uint64_t new_cap = mb->capacity;
    if (new_cap == 0) {
        new_cap = min_cap;
    } else {
        // Doubling starts from the present capacity, not from a power of two: 2048 with min_cap
        // 5000 passes 4096 and stops at 8192, which the switch below serves from a pool.
        while (new_cap < min_cap)
            new_cap *= 2;
    }
    // Capping can leave less than min_cap. A buffer already at its maximum fails the assertion
    // below; one still under it grows to the maximum, and the caller has to check whether that is
    // enough.
    if (new_cap > mb->max_capacity)
        new_cap = mb->max_capacity;
    xassert(new_cap > mb->capacity);

    MemBuf old_mb = *mb;
    bool new_storage = true;
    switch (new_cap) {
    case MEM_2K_BUFFER_SIZE:
        mb->buf = static_cast<char *>(memAllocate(MEM_2K_BUFFER));
        mb->freefunc = memFree2K;
        break;
    case MEM_4K_BUFFER_SIZE:
        mb->buf = static_cast<char *>(memAllocate(MEM_4K_BUFFER));
        mb->freefunc = memFree4K;
        break;
    case MEM_8K_BUFFER_SIZE:
        mb->buf = static_cast<char *>(memAllocate(MEM_8K_BUFFER));
        mb->freefunc = memFree8K;
        break;
    default:
        // Heap storage reaches this branch only when the new size is not a pool size. A 16-byte
        // heap buffer doubled up to 2048 moves into a pool through the copy below instead.
        if (old_mb.freefunc == xfree) {
            /* heap storage grows in place: no copy */
            mb->buf = static_cast<char *>(xrealloc(mb->buf, new_cap));
            // xrealloc leaves the added bytes undefined, and a formatted append that did not fit
            // has left text after size. Clearing from size, not from the old capacity, removes
            // both.
            memset(mb->buf + mb->size, 0, new_cap - mb->size);
            new_storage = false;
        } else {
            mb->buf = static_cast<char *>(xcalloc(1, new_cap));
            mb->freefunc = xfree;
        }
        break;
    }
    if (new_storage) {
        // The old storage must go back through its own routine, because freefunc already names the
        // one for the new storage. A first allocation has neither buffer nor routine, so there is
        // nothing to copy.
        if (old_mb.buf && old_mb.freefunc) {
            memcpy(mb->buf, old_mb.buf, old_mb.size);
            old_mb.freefunc(old_mb.buf);
        } else {
            xassert(!old_mb.buf && !old_mb.freefunc);
        }
    }
    mb->capacity = static_cast<unsigned int>(new_cap);
}

void memBufInit(MemBuf *mb, unsigned int szInit, unsigned int szMax)
{
    xassert(mb);
    xassert(szInit > 0 && szMax > 0);
    mb->buf = nullptr;
    mb->size = 0;
    mb->max_capacity = szMax;
    mb->capacity = 0;
    mb->freefunc = nullptr;
    memBufGrow(mb, szInit);
}

void memBufDefInit(MemBuf *mb)
{
    memBufInit(mb, MEMBUF_DEFAULT_INIT_SIZE, MEMBUF_DEFAULT_MAX_SIZE);
}

// max_capacity is left set, so a cleaned buffer does not count as null: memBufIsNull and
// memBufReset fail their assertion on it.
void memBufClean(MemBuf *mb)
{
    xassert(mb);
    xassert(mb->buf);
    xassert(mb->freefunc);
    mb->freefunc(mb->buf);
    mb->buf = nullptr;
    mb->freefunc = nullptr;
    mb->size = 0;
    mb->capacity = 0;
}

void memBufReset(MemBuf *mb)
{
    xassert(mb);
    if (memBufIsNull(mb)) {
        memBufDefInit(mb);
        return;
    }
    /* storage handed over to a writer is no longer this buffer's to clear */
    xassert(mb->freefunc);
    memset(mb->buf, 0, mb->capacity);
    mb->size = 0;
}

int memBufIsNull(MemBuf *mb)
{
    xassert(mb);
    if (!mb->buf && !mb->max_capacity && !mb->capacity && !mb->size)
        return 1;
    xassert(mb->buf && mb->max_capacity && mb->capacity);
    return 0;
}

void memBufAppend(MemBuf *mb, const char *buf, int sz)
{
    xassert(mb && buf && sz >= 0);
    xassert(mb->buf);
    xassert(mb->freefunc);
    if (sz == 0)
        return;
    // The sum is taken in 64 bits, so that size plus sz cannot wrap and slip past the capacity
    // test.
    uint64_t need = static_cast<uint64_t>(mb->size) + static_cast<uint64_t>(sz);
    if (need > mb->capacity) {
        memBufGrow(mb, need);
        xassert(mb->size + static_cast<uint64_t>(sz) <= mb->capacity);
    }
    memcpy(mb->buf + mb->size, buf, static_cast<size_t>(sz));
    mb->size += static_cast<unsigned int>(sz);
}

void memBufVPrintf(MemBuf *mb, const char *fmt, va_list vargs)
{
    xassert(mb && fmt);
    xassert(mb->buf);
    xassert(mb->freefunc);
    int sz;
    for (;;) {
        unsigned int free_space = mb->capacity - mb->size;
        va_list ap;
        // Each pass needs its own copy, since vsnprintf uses up the argument list and the text may
        // have to be formatted again.
        va_copy(ap, vargs);
        sz = vsnprintf(mb->buf + mb->size, free_space, fmt, ap);
        va_end(ap);
        if (sz < 0) {
            /* a formatting error, not a lack of room: append nothing rather
             * than grow until the limit */
            memset(mb->buf + mb->size, 0, free_space);
            return;
        }
        // Equality is not enough: vsnprintf also needs room for the terminator, so 2048 characters
        // do not fit into 2048 free bytes.
        if (static_cast<unsigned int>(sz) < free_space)
            break;
        // Asking for one byte more doubles the capacity, up to the maximum, and the loop tries
        // again. Growth copies only size bytes, so the cut-off text of the failed try is dropped.
        memBufGrow(mb, static_cast<uint64_t>(mb->capacity) + 1);
    }
    mb->size += static_cast<unsigned int>(sz);
    // A text that itself ends in a NUL, as "%c" with 0 does, loses that byte from size. Otherwise
    // the byte at size must be the terminator.
    if (mb->size > 0 && mb->buf[mb->size - 1] == '\0')
        mb->size--;
    else
        xassert(!mb->buf[mb->size]);
}

void memBufAppendEscaped(MemBuf *mb, const char *text)
{
    // Reading the bytes as unsigned keeps 0x80 to 0xFF above the tests, so they pass unchanged
    // even where char is signed.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p <= 0x20 || *p == 0x7f)
            memBufPrintf(mb, "%%%02X", *p);
        else
            memBufAppend(mb, (const char *)p, 1);
    }
}

void memBufPrintf(MemBuf *mb, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    memBufVPrintf(mb, fmt, args);
    va_end(args);
}

FreeFunc *memBufFreeFunc(MemBuf *mb)
{
    xassert(mb);
    xassert(mb->buf);
    xassert(mb->freefunc);
    FreeFunc *ff = mb->freefunc;
    // Clearing only the routine marks the storage as given away: buf and size stay readable for
    // the new owner, while append, reset and clean now fail their assertions.
    mb->freefunc = nullptr;
    return ff;
}
