/*
 * Cache digests: a lossy summary of a set of store keys, a bit array in
 * which every key sets four bits. A test never answers "absent" for a key
 * that was added, and answers "present" for some that were not. This module
 * owns the record with its sizing rule, the key-to-bit mapping, add, test,
 * clear and resize (there is no removal), the utilisation figures and
 * reports, and the 128-byte control block that precedes a digest on the
 * wire. The local store digest (store_digest.h) and the neighbours' digests
 * (peer_digest.h) are built on it. Debug section 70.
 */
#pragma once

#include <cstdint>

#include "runtime/globals.h"
#include "store/store_key_md5.h"

struct CacheDigestGuessStats;
struct Packer;

/* Bytes of the control block on the wire. */
#define CACHE_DIGEST_CBLOCK_SZ 128
/* Bytes of the control block's fields; the rest is reserved (zero). */
#define CACHE_DIGEST_CBLOCK_USED 22
/* The format versions (CacheDigestVersionCurrent, the one this cache
 * writes and the highest required version it reads, and
 * CacheDigestVersionRequired, the oldest it accepts and announces) and the
 * bit positions per key (CacheDigestHashFuncCount) are in runtime/globals.h. */
/* Bits per entry of the digests this cache builds. */
#define CACHE_DIGEST_BITS_PER_ENTRY 5
/* The largest digest accepted from a neighbour: its control block is
 * refused before anything is allocated when it announces more. */
#define CACHE_DIGEST_MAX_CAPACITY (64 * 1024 * 1024)
#define CACHE_DIGEST_MAX_MASK_SIZE (64 * 1024 * 1024)

/* One digest, from the "CacheDigest" pool; the mask comes from the heap.
 * Both belong to whoever created the digest. */
struct CacheDigest {
    unsigned char *mask; /* mask_size bytes */
    int mask_size;       /* bytes; at least 1 */
    int capacity;        /* entries the digest was sized for; at least 1 */
    int bits_per_entry;  /* at least 1 */
    int count;           /* insertions since creation, clear or resize */
    int del_count;       /* deletion attempts (a neighbour's, else 0) */
};

/* The control block in host order; the wire form is network order at the
 * offsets of the fields' order below. */
struct DigestCBlock {
    int16_t current_version;  /* offset 0 */
    int16_t required_version; /* 2 */
    int32_t capacity;         /* 4 */
    int32_t count;            /* 8 */
    int32_t del_count;        /* 12 */
    int32_t mask_size;        /* 16 */
    uint8_t bits_per_entry;   /* 20 */
    uint8_t hash_func_count;  /* 21; 22..127 reserved */
};

/*
 * A new empty digest for capacity entries of bits_per_entry bits. Ends the
 * process when memory is exhausted. REQUIRES: capacity > 0 and
 * bits_per_entry > 0 with a non-zero mask size.
 */
CacheDigest *cacheDigestCreate(int capacity, int bits_per_entry);
/* Frees the mask and the record. REQUIRES: cd. */
void cacheDigestDestroy(CacheDigest *cd);
/* Empties the digest; its size and capacity stay. */
void cacheDigestClear(CacheDigest *cd);
/* Sizes the digest again for new_capacity (same bits per entry) and empties
 * it. REQUIRES: new_capacity > 0. */
void cacheDigestChangeCap(CacheDigest *cd, int new_capacity);
/* Sets the four bits of key and counts one insertion (also for a key added
 * before); the number of newly set bits goes to cd.insert_bits_hist. */
void cacheDigestAdd(CacheDigest *cd, const StoreKey *key);
/* 1 when all four bits of key are set, else 0. */
int cacheDigestTest(const CacheDigest *cd, const StoreKey *key);
/*
 * The four bit positions of key for cd's mask size: bytes 0-3, 4-7, 8-11
 * and 12-15 read as big-endian numbers, each modulo mask_size x 8.
 */
void cacheDigestHashKey(const CacheDigest *cd, const StoreKey *key, uint32_t pos[CacheDigestHashFuncCount]);
/* (capacity x bits_per_entry + 7) / 8 in unsigned 32-bit arithmetic (the
 * product wraps). */
int cacheDigestCalcMaskSize(int capacity, int bits_per_entry);
/* Set bits in percent of all positions, rounded. */
int cacheDigestBitUtil(const CacheDigest *cd);
/* Appends the five report lines of cd to a page; label may be NULL. */
void cacheDigestReport(const CacheDigest *cd, const char *label, Packer *p);
/* Appends the guess table of stats to a page. REQUIRES: label. */
void cacheDigestGuessStatsReport(const CacheDigestGuessStats *stats, Packer *p, const char *label);

/* The control block this cache writes for cd: versions 5 and 3, cd's
 * capacity, counts and mask size, 5 bits per entry, 4 hash functions. */
DigestCBlock cacheDigestCBlockOf(const CacheDigest *cd);
/* Writes cb into CACHE_DIGEST_CBLOCK_SZ bytes of buf, reserved bytes zero. */
void cacheDigestCBlockPack(const DigestCBlock *cb, unsigned char *buf);
/* Reads a control block from CACHE_DIGEST_CBLOCK_SZ bytes of buf. */
DigestCBlock cacheDigestCBlockUnpack(const unsigned char *buf);
