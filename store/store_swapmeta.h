/*
 * The swap-file header: a run of type-length-value elements between a start
 * byte and an end byte at the front of every swap file, naming the object
 * that the file holds. Built by the swap-out, parsed by the directory scan of
 * the rebuild and by the first read of a swap-in.
 */
#pragma once

#include <cstdint>

struct StoreEntry;

/* First and last byte of a header. */
#define SWAP_META_MAGIC 0x03
#define SWAP_META_END 0x08

/* Element types. */
enum swap_meta_type {
    SWAP_META_VOID = 0,
    SWAP_META_KEY = 3,   /* the 16-byte store key */
    SWAP_META_URL = 4,   /* the URL with its terminating zero byte */
    SWAP_META_ENTRY = 5  /* the 24-byte entry block */
};

/* Bytes of the entry block. */
#define STORE_HDR_METASIZE 24
/* Bytes of an element before its value: type and length. */
#define SWAP_META_TLV_HDR_SZ 5

/* One element in memory; a header is a list of them in file order. */
struct SwapMetaTlv {
    int8_t type;
    int length;
    void *value; /* owned copy of length bytes */
    SwapMetaTlv *next;
};

/* Little-endian 32-bit integers, as every on-disk format of the store holds
 * them (swap-file headers, swap-log records, "swap.count"). */
void storeSwapPutInt32(unsigned char *p, uint32_t v);
uint32_t storeSwapGetInt32(const unsigned char *p);

/* The entry block: an entry's times, size, refcount and flags in 24
 * little-endian bytes, in this order. The swap-file header holds it as its
 * SWAP_META_ENTRY element, and a swap-log record (store_dir.h) at its offset
 * SWAP_LOG_BLOCK_OFFSET. */
struct SwapMetaEntryBlock {
    int32_t timestamp;
    int32_t lastref;
    int32_t expires;
    int32_t lastmod;
    uint32_t swap_file_sz;
    uint16_t refcount;
    uint16_t flags;
};

/* The block of e's current values. */
void storeSwapMetaEntryFill(SwapMetaEntryBlock *b, const StoreEntry *e);
/* Encodes and decodes the 24 bytes of an entry block. */
void storeSwapMetaEntryPack(const SwapMetaEntryBlock *b, unsigned char *out);
void storeSwapMetaEntryUnpack(const unsigned char *in, SwapMetaEntryBlock *b);

/* The elements key, entry block and URL of e. The caller owns the list.
 * REQUIRES: e has a MemObject and is SWAPOUT_WRITING. */
SwapMetaTlv *storeSwapMetaBuild(const StoreEntry *e);

/* Packs the list into a new buffer of exactly *length bytes; the caller frees
 * it with xfree. REQUIRES: length is given. */
char *storeSwapMetaPack(const SwapMetaTlv *list, int *length);

/* The length of the header that storeSwapMetaPack makes of
 * storeSwapMetaBuild's elements of e, before they are built (a swap-out
 * counts its file before the file is opened). REQUIRES: e has a MemObject. */
int storeSwapMetaLength(const StoreEntry *e);

/*
 * Parses the header at the start of buf, of which available bytes were read.
 * Returns the elements (the caller frees them with storeSwapMetaFree) and sets
 * *header_length; returns none for a wrong start byte, a length of 5 or less
 * or a header longer than available (header_length unchanged), and for a
 * header without elements (header_length set). An element that runs past the
 * header ends parsing; the elements before it are returned.
 */
SwapMetaTlv *storeSwapMetaUnpack(const char *buf, int available, int *header_length);

/* The header length announced by the first bytes of a swap file, or -1 when
 * fewer than 5 bytes are given or the start byte is wrong. */
int storeSwapMetaHeaderLength(const char *buf, int available);

/* Frees every element and its value; none is allowed. */
void storeSwapMetaFree(SwapMetaTlv *list);
