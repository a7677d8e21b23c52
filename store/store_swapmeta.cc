/*
 * The swap-file header: building it from an entry, packing it into bytes,
 * and parsing it back; the codec of the entry block that the swap log's
 * records hold too. All integers are little-endian on disk.
 */
#include "store/store_swapmeta.h"

#include <cstring>

#include "http/url.h"
#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "store/store.h"

// Turns a store entry into the bytes at the front of its swap file, and such bytes back into a
// list of elements. storeSwapMetaBuild fills an entry block, encodes it and chains it between the
// key and the URL; storeSwapMetaPack then measures and writes that list, and storeSwapMetaUnpack
// makes a new list from file bytes. List and packed buffer are separate allocations, so either may
// be freed first. Integers are written byte by byte with shifts, which fixes the order on disk
// whatever the host's byte order.
void storeSwapPutInt32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
    p[2] = (unsigned char)((v >> 16) & 0xFF);
    p[3] = (unsigned char)((v >> 24) & 0xFF);
}

static void put_le16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

uint32_t storeSwapGetInt32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint16_t get_le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

void storeSwapMetaEntryFill(SwapMetaEntryBlock *b, const StoreEntry *e)
{
    // The times are narrowed to signed 32 bits, so an expires of -1 stays -1 and packs as four
    // 0xFF bytes.
    b->timestamp = (int32_t)e->timestamp;
    b->lastref = (int32_t)e->lastref;
    b->expires = (int32_t)e->expires;
    b->lastmod = (int32_t)e->lastmod;
    b->swap_file_sz = e->swap_file_sz;
    b->refcount = e->refcount;
    b->flags = e->flags;
}

void storeSwapMetaEntryPack(const SwapMetaEntryBlock *b, unsigned char *out)
{
    storeSwapPutInt32(out + 0, (uint32_t)b->timestamp);
    storeSwapPutInt32(out + 4, (uint32_t)b->lastref);
    storeSwapPutInt32(out + 8, (uint32_t)b->expires);
    storeSwapPutInt32(out + 12, (uint32_t)b->lastmod);
    storeSwapPutInt32(out + 16, b->swap_file_sz);
    put_le16(out + 20, b->refcount);
    put_le16(out + 22, b->flags);
}

void storeSwapMetaEntryUnpack(const unsigned char *in, SwapMetaEntryBlock *b)
{
    b->timestamp = (int32_t)storeSwapGetInt32(in + 0);
    b->lastref = (int32_t)storeSwapGetInt32(in + 4);
    b->expires = (int32_t)storeSwapGetInt32(in + 8);
    b->lastmod = (int32_t)storeSwapGetInt32(in + 12);
    b->swap_file_sz = storeSwapGetInt32(in + 16);
    b->refcount = get_le16(in + 20);
    b->flags = get_le16(in + 22);
}

// Appends a copy of value at *tail, so the caller may pass a stack block or a pointer into a file
// buffer. The caller moves tail on to the new element's next before adding another.
static SwapMetaTlv *storeSwapTLVAdd(int type, const void *value, int length, SwapMetaTlv **tail)
{
    SwapMetaTlv *t = (SwapMetaTlv *)xcalloc(1, sizeof(SwapMetaTlv));
    t->type = (int8_t)type;
    t->length = length;
    // An empty element still gets one byte, so xmalloc is never asked for zero.
    t->value = xmalloc(length > 0 ? (size_t)length : 1);
    if (length > 0)
        memcpy(t->value, value, (size_t)length);
    *tail = t;
    return t;
}

SwapMetaTlv *storeSwapMetaBuild(const StoreEntry *e)
{
    xassert(e->mem_obj != NULL);
    xassert(e->swap_status == SWAPOUT_WRITING);
    const char *url = storeUrl(e);
    debug(20, 3)("storeSwapMetaBuild: %s\n", urlLogForm(url));
    SwapMetaEntryBlock b;
    storeSwapMetaEntryFill(&b, e);
    unsigned char block[STORE_HDR_METASIZE];
    storeSwapMetaEntryPack(&b, block);
    SwapMetaTlv *head = NULL;
    SwapMetaTlv **tail = &head;
    tail = &storeSwapTLVAdd(SWAP_META_KEY, e->key, MD5_DIGEST_CHARS, tail)->next;
    tail = &storeSwapTLVAdd(SWAP_META_ENTRY, block, STORE_HDR_METASIZE, tail)->next;
    storeSwapTLVAdd(SWAP_META_URL, url, (int)strlen(url) + 1, tail);
    return head;
}

// Must change together with storeSwapMetaBuild and storeSwapMetaPack. The fixed part is 5 + (5+16)
// + (5+24) + 5 + 1 + 1 = 62 bytes, so a 9-character URL gives 71.
int storeSwapMetaLength(const StoreEntry *e)
{
    xassert(e->mem_obj != NULL);
    /* start byte and length, the key, entry block and URL elements, end byte */
    return 1 + 4 + SWAP_META_TLV_HDR_SZ + MD5_DIGEST_CHARS + SWAP_META_TLV_HDR_SZ + STORE_HDR_METASIZE +
           SWAP_META_TLV_HDR_SZ + (int)strlen(storeUrl(e)) + 1 + 1;
}

char *storeSwapMetaPack(const SwapMetaTlv *list, int *length)
{
    xassert(length != NULL);
    int buflen = 1 + 4;
    for (const SwapMetaTlv *t = list; t; t = t->next)
        buflen += SWAP_META_TLV_HDR_SZ + t->length;
    buflen++;
    unsigned char *buf = (unsigned char *)xmalloc((size_t)buflen);
    int j = 0;
    buf[j++] = SWAP_META_MAGIC;
    // The announced length counts the whole header, its own four bytes and the start and end bytes
    // included.
    storeSwapPutInt32(buf + j, (uint32_t)buflen);
    j += 4;
    for (const SwapMetaTlv *t = list; t; t = t->next) {
        buf[j++] = (unsigned char)t->type;
        storeSwapPutInt32(buf + j, (uint32_t)t->length);
        j += 4;
        if (t->length > 0)
            memcpy(buf + j, t->value, (size_t)t->length);
        j += t->length;
    }
    buf[j++] = SWAP_META_END;
    xassert((int)j == buflen);
    *length = buflen;
    return (char *)buf;
}

int storeSwapMetaHeaderLength(const char *buf, int available)
{
    const unsigned char *p = (const unsigned char *)buf;
    if (available < 5 || p[0] != SWAP_META_MAGIC)
        return -1;
    // The number is returned as found, possibly negative or larger than the file, so the caller
    // has to check its range.
    return (int)storeSwapGetInt32(p + 1);
}

SwapMetaTlv *storeSwapMetaUnpack(const char *buf, int available, int *header_length)
{
    const unsigned char *p = (const unsigned char *)buf;
    if (available < 1 || p[0] != SWAP_META_MAGIC)
        return NULL;
    if (available < 5)
        return NULL;
    int buflen = (int)storeSwapGetInt32(p + 1);
    // A length with its top bit set became negative above and is refused here with the short ones.
    if (buflen <= 5 || buflen > available)
        return NULL;
    SwapMetaTlv *head = NULL;
    SwapMetaTlv **tail = &head;
    int j = 5;
    // An element needs its 5 bytes plus at least one more, normally the end byte. In a 71-byte
    // header the last value ends at 70, and the single byte left stops the loop.
    while (buflen - j > SWAP_META_TLV_HDR_SZ) {
        int type = (int8_t)p[j];
        int length = (int)storeSwapGetInt32(p + j + 1);
        j += SWAP_META_TLV_HDR_SZ;
        /* Compared in 64 bits: a length near INT_MAX must not wrap. */
        if (length < 0 || (int64_t)j + length > buflen) {
            debug(20, 0)("storeSwapMetaUnpack: overflow!\n");
            debug(20, 0)("\ttype=%d, length=%d, buflen=%d, offset=%d\n", type, length, buflen, j);
            break;
        }
        tail = &storeSwapTLVAdd(type, p + j, length, tail)->next;
        j += length;
    }
    *header_length = buflen;
    return head;
}

void storeSwapMetaFree(SwapMetaTlv *list)
{
    while (list) {
        // The link is read before its element is freed.
        SwapMetaTlv *next = list->next;
        xfree(list->value);
        xfree(list);
        list = next;
    }
}
