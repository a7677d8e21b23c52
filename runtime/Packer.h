/*
 * Packer: an output sink with "append bytes" and "append formatted text",
 * bound to a MemBuf here or to a store entry by the store
 * (store/store_packer.h), so that one packing routine (a header, a status
 * line, a reply, a report page) writes into memory or into the cache
 * without knowing which. A packer does not own its sink.
 */
#pragma once

#include <cstdarg>

struct MemBuf;

typedef void PackerAppendFunc(void *sink, const char *bytes, int size);
typedef void PackerVPrintfFunc(void *sink, const char *format, va_list args);

struct Packer {
    PackerAppendFunc *append;
    PackerVPrintfFunc *vprintf;
    void *real_handler; /* the sink: a MemBuf, a StoreEntry, ... */
};

/* Binds p to the buffer (memBufAppend, memBufVPrintf). REQUIRES: p, mb. */
void packerToMemInit(Packer *p, MemBuf *mb);
/* Unbinds p; the sink is untouched. */
void packerClean(Packer *p);

/* REQUIRES: a bound packer. */
void packerAppend(Packer *p, const char *bytes, int size);
void packerPrintf(Packer *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
