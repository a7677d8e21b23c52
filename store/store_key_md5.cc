/*
 * Store keys: public and private MD5 keys, their text form, the pooled key
 * copies held by entries, and the hash and compare functions of the index.
 */
#include "store/store_key_md5.h"

#include <md5.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/fatal.h"
#include "runtime/mem.h"

// Hashes a request's method and URL with MD5 to make a key, mixing in an id for the private and
// aside forms. The builders return static buffers, so a key that must outlast later calls has to
// be copied with storeKeyDup or storeKeyCopy. For hashing, the leading four digest bytes pick the
// bucket and the whole digest decides equality.
int store_key_counter = 0;
int use_private_keys = 1;

static StoreKey null_key[MD5_DIGEST_CHARS];

// Fixes the byte order, so the digest input is the same on any host: 0x01020304 is written as 04
// 03 02 01.
static void storeKeyPutLE32(unsigned char *out, uint32_t v)
{
    out[0] = (unsigned char)(v & 0xff);
    out[1] = (unsigned char)((v >> 8) & 0xff);
    out[2] = (unsigned char)((v >> 16) & 0xff);
    out[3] = (unsigned char)((v >> 24) & 0xff);
}

const StoreKey *storeKeyPublic(const char *url, method_t method)
{
    static StoreKey digest[MD5_DIGEST_CHARS];
    unsigned char m = (unsigned char)method;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, &m, sizeof(m));
    MD5Update(&ctx, (const uint8_t *)url, strlen(url));
    MD5Final(digest, &ctx);
    return digest;
}

// Private and aside keys share this one buffer, so building either overwrites the other;
// storeKeyPublic has its own.
static const StoreKey *storeKeyOfId(const char *url, method_t method, int id)
{
    static StoreKey digest[MD5_DIGEST_CHARS];
    unsigned char idb[4], mb[4];
    storeKeyPutLE32(idb, (uint32_t)id);
    storeKeyPutLE32(mb, (uint32_t)method);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, idb, sizeof(idb));
    MD5Update(&ctx, mb, sizeof(mb));
    MD5Update(&ctx, (const uint8_t *)url, strlen(url));
    MD5Final(digest, &ctx);
    return digest;
}

const StoreKey *storeKeyPrivate(const char *url, method_t method, int id)
{
    // Id 0 is reserved for storeKeyAside; accepting it here would give both kinds the same key for
    // one URL and method.
    xassert(id > 0);
    return storeKeyOfId(url, method, id);
}

const StoreKey *storeKeyAside(const char *url, method_t method)
{
    return storeKeyOfId(url, method, 0);
}

StoreKey *storeKeyDup(const StoreKey *key)
{
    StoreKey *dup = (StoreKey *)memAllocate(MEM_MD5_DIGEST);
    memcpy(dup, key, MD5_DIGEST_CHARS);
    return dup;
}

StoreKey *storeKeyCopy(StoreKey *dst, const StoreKey *src)
{
    memcpy(dst, src, MD5_DIGEST_CHARS);
    return dst;
}

// Takes only keys from storeKeyDup, since the memory goes back to the MEM_MD5_DIGEST pool; the
// builders' static buffers must not come here.
void storeKeyFree(const StoreKey *key)
{
    memFree((void *)key, MEM_MD5_DIGEST);
}

const char *storeKeyText(const StoreKey *key)
{
    static char buf[MD5_DIGEST_CHARS * 2 + 1];
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        // High nibble first, so byte 0x3A becomes "3A".
        buf[2 * i] = hex[key[i] >> 4];
        buf[2 * i + 1] = hex[key[i] & 0x0f];
    }
    buf[MD5_DIGEST_CHARS * 2] = '\0';
    return buf;
}

int storeKeyNull(const StoreKey *key)
{
    return memcmp(key, null_key, MD5_DIGEST_CHARS) == 0 ? 1 : 0;
}

void storeKeyInit(void)
{
    memset(null_key, 0, sizeof(null_key));
}

unsigned int storeKeyHashHash(const void *key, unsigned int size)
{
    const unsigned char *k = (const unsigned char *)key;
    uint32_t v = (uint32_t)k[0] | ((uint32_t)k[1] << 8) | ((uint32_t)k[2] << 16) | ((uint32_t)k[3] << 24);
    // The mask equals a modulo only when size is a power of two. Leading bytes 01 02 00 00 give
    // 513, which lands in bucket 513 of 8192.
    return v & (size - 1);
}

int storeKeyHashCmp(const void *a, const void *b)
{
    /* memcmp orders by the first differing byte as unsigned, as the keys are ordered */
    const int d = memcmp(a, b, MD5_DIGEST_CHARS);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Returns a power of two, as the mask in storeKeyHashHash needs. An exact bound moves up a step
// (8192 gives 16384), and requests from 32768 up, even 100000, get 65536.
int storeKeyHashBuckets(int nbuckets)
{
    if (nbuckets < 8192)
        return 8192;
    if (nbuckets < 16384)
        return 16384;
    if (nbuckets < 32768)
        return 32768;
    return 65536;
}
