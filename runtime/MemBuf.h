/*
 * MemBuf: a growable byte and text buffer with printf-style appending. Up to
 * 8 KB its storage comes from the 2K, 4K and 8K buffer pools, beyond that from
 * the allocation wrappers. Its storage can be handed over to a writer together
 * with the routine that frees it (memBufFreeFunc).
 */
#pragma once

#include <cstdarg>

#include "lib/util.h"

struct MemBuf {
    char *buf;             /* storage, or none */
    unsigned int size;     /* bytes of content */
    unsigned int max_capacity;
    unsigned int capacity; /* bytes allocated for buf */
    FreeFunc *freefunc;    /* frees buf; none without buf or once handed over */
};

/* The null buffer: every field zero. */
#define MemBufNULL {nullptr, 0, 0, 0, nullptr}

#define MEMBUF_DEFAULT_INIT_SIZE 2048u
#define MEMBUF_DEFAULT_MAX_SIZE 2097152000u

/* Bytes from size up to capacity are always zero, so the content is a
 * terminated text whenever size is below capacity. */

/* An empty buffer of capacity init_size that may grow to max_size.
 * REQUIRES: init_size > 0 and max_size > 0. */
void memBufInit(MemBuf *mb, unsigned int init_size, unsigned int max_size);
/* memBufInit with 2048 and 2,097,152,000. */
void memBufDefInit(MemBuf *mb);

/* Frees the storage; the buffer must be initialised again before any other
 * use. REQUIRES: an initialised buffer that still owns its storage. */
void memBufClean(MemBuf *mb);

/* A null buffer gets memBufDefInit; otherwise the content is zeroed and size
 * becomes 0, keeping the storage. */
void memBufReset(MemBuf *mb);

/* 1 for the null buffer, 0 for an initialised one. */
int memBufIsNull(MemBuf *mb);

/* Appends count bytes (no terminator is written). Growing beyond max_capacity
 * fails an assertion. REQUIRES: an initialised buffer, bytes, count >= 0. */
void memBufAppend(MemBuf *mb, const char *bytes, int count);

/* Appends text with every blank and control character (0x00-0x20, 0x7F)
 * written as "%XX", so that it stays one word of one line. REQUIRES: text. */
void memBufAppendEscaped(MemBuf *mb, const char *text);

/* Append the whole formatted text, growing as needed. */
void memBufPrintf(MemBuf *mb, const char *format, ...) __attribute__((format(printf, 2, 3)));
void memBufVPrintf(MemBuf *mb, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

/* Hands the storage over: returns its free routine and leaves the buffer
 * without one. The caller then owns buf (size bytes) and frees it with the
 * returned routine; the buffer must be initialised again or dropped, not
 * cleaned. REQUIRES: an initialised buffer that owns its storage. */
FreeFunc *memBufFreeFunc(MemBuf *mb);
