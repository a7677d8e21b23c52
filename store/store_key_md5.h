/*
 * Store keys: 16-byte MD5 digests naming cached objects. Public keys come from
 * the method and the URL so that any later request finds the object; private
 * keys add a counter so that nobody else can, and the aside key, which no
 * counter value gives, holds a copy the store keeps aside. Also the hash and
 * compare functions of the store index. Used by the store, the swap files and
 * logs, ICP and the cache digests.
 */
#pragma once

#include "http/url.h"

#define MD5_DIGEST_CHARS 16

/* A key is MD5_DIGEST_CHARS raw bytes; compared and hashed as bytes. */
typedef unsigned char StoreKey;

/*
 * The public key of (URL, method): MD5 over the method as one byte and the URL
 * without its NUL. Returns a static buffer that the next call overwrites.
 */
const StoreKey *storeKeyPublic(const char *url, method_t method);

/*
 * The private key of (URL, method, id): MD5 over id and method as 4-byte
 * little-endian integers, then the URL. A second static buffer, overwritten by
 * the next call. REQUIRES: id > 0.
 */
const StoreKey *storeKeyPrivate(const char *url, method_t method, int id);

/*
 * The key of the copy of (URL, method) that the store keeps aside while a
 * new object takes its place: the private key with id 0, which the
 * counter never gives. The same static buffer as storeKeyPrivate.
 */
const StoreKey *storeKeyAside(const char *url, method_t method);

/* A new copy from the "MD5 digest" pool; release it with storeKeyFree. */
StoreKey *storeKeyDup(const StoreKey *key);
/* Copies the 16 bytes of src to dst; returns dst. */
StoreKey *storeKeyCopy(StoreKey *dst, const StoreKey *src);
/* Returns a copy made by storeKeyDup to its pool. */
void storeKeyFree(const StoreKey *key);

/* 32 upper-case hexadecimal digits in a static buffer reused by the next call. */
const char *storeKeyText(const StoreKey *key);

/* 1 when the key is 16 zero bytes, else 0. */
int storeKeyNull(const StoreKey *key);
/* Clears the null key; called once by storeInit. */
void storeKeyInit(void);

/* Index hash: the first four key bytes, little-endian, AND (size - 1). */
unsigned int storeKeyHashHash(const void *key, unsigned int size);
/* Index compare: -1, 0 or 1 by the first differing byte, unsigned. */
int storeKeyHashCmp(const void *a, const void *b);
/* The bucket count for a wanted count: 8192, 16384, 32768 or 65536. */
int storeKeyHashBuckets(int nbuckets);

/* The counter of private keys: 1 .. 2147483647, then 1 again. */
extern int store_key_counter;
/* 1 while new entries get private keys; the ICP code may set it to 0. */
extern int use_private_keys;
