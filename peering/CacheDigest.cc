/*
 * Cache digests: sizing, the key-to-bit mapping, add and test, clearing and
 * resizing, utilisation and the report pages, and the control block's wire
 * form. Debug section 70.
 */
#include "peering/CacheDigest.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/StatHist.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

// Keeps a lossy set of store keys as a bit mask: adding a key sets a few bits picked by the key
// itself, and testing checks that those bits are all on. A test can therefore say yes for a key
// that was never added, but not no for one added since the last clear or resize. Create sizes and
// zeroes the mask, add and test share one key-to-bit mapping, and the reports read the mask and
// counters without changing them. The control block carries the sizes and counts in a fixed
// big-endian layout.
MEM_RECORD_SIZE(MEM_CACHEDIGEST, CacheDigest);


// Rounds the bits up to whole bytes: 10 entries at 5 bits make 50 bits, and (50 + 7) >> 3 gives 7
// bytes, so 56 usable positions.
int cacheDigestCalcMaskSize(int capacity, int bits_per_entry)
{
    return (int)(((uint32_t)capacity * (uint32_t)bits_per_entry + 7) >> 3);
}

/* The sizing step of create and change-capacity. */
static void cacheDigestInit(CacheDigest *cd, int capacity, int bpe)
{
    const int mask_size = cacheDigestCalcMaskSize(capacity, bpe);
    xassert(cd);
    xassert(capacity > 0 && bpe > 0);
    xassert(mask_size > 0);
    cd->capacity = capacity;
    cd->bits_per_entry = bpe;
    cd->mask_size = mask_size;
    // Zeroed memory is an empty digest. The old pointer is overwritten without being freed, so a
    // caller that resizes must free the mask first.
    cd->mask = (unsigned char *)xcalloc((size_t)mask_size, 1);
    debug(70, 2)("cacheDigestInit: capacity: %d entries, bpe: %d; size: %d bytes\n", cd->capacity,
                 cd->bits_per_entry, cd->mask_size);
}

CacheDigest *cacheDigestCreate(int capacity, int bpe)
{
    CacheDigest *cd = (CacheDigest *)memAllocate(MEM_CACHEDIGEST);
    // cacheDigestInit does not touch the counters, so they get their zeros here.
    memset(cd, 0, sizeof(*cd));
    cacheDigestInit(cd, capacity, bpe);
    return cd;
}

// The mask and the record come from different allocators, so each is returned to its own; the mask
// goes first, while cd can still be read.
void cacheDigestDestroy(CacheDigest *cd)
{
    xassert(cd);
    xfree(cd->mask);
    cd->mask = nullptr;
    memFree(cd, MEM_CACHEDIGEST);
}

// Empties the digest but keeps its size and mask memory; use cacheDigestChangeCap when the
// capacity has to change.
void cacheDigestClear(CacheDigest *cd)
{
    xassert(cd);
    cd->count = cd->del_count = 0;
    memset(cd->mask, 0, (size_t)cd->mask_size);
}

// Bits cannot be carried over, since a position depends on the mask size and the keys are not
// kept. The digest comes back empty, even if new_cap equals the old capacity, and the owner has to
// add its keys again.
void cacheDigestChangeCap(CacheDigest *cd, int new_cap)
{
    xassert(cd);
    xfree(cd->mask);
    cd->mask = nullptr;
    cacheDigestInit(cd, new_cap, cd->bits_per_entry);
    cd->count = cd->del_count = 0;
}

// Splits the key into consecutive 4-byte words, one per position, so the key must hold 4 *
// CacheDigestHashFuncCount bytes. With a 7-byte mask, a word of 100 gives 100 % 56 = 44. Positions
// depend on the mask size, so two digests agree on them only when their masks are equally long.
void cacheDigestHashKey(const CacheDigest *cd, const StoreKey *key, uint32_t pos[CacheDigestHashFuncCount])
{
    const uint32_t bit_count = (uint32_t)cd->mask_size * 8;
    for (int i = 0; i < CacheDigestHashFuncCount; i++) {
        uint32_t word;
        // Copied because the key need not be aligned for a 32-bit read. ntohl then makes the value
        // the same on every host, which digests exchanged between machines rely on.
        memcpy(&word, key + 4 * i, sizeof(word));
        pos[i] = ntohl(word) % bit_count;
    }
    debug(70, 9)("cacheDigestHashKey: %s -(%d)-> %d %d %d %d\n", storeKeyText(key), (int)bit_count,
                 (int)pos[0], (int)pos[1], (int)pos[2], (int)pos[3]);
}

static int cacheDigestBitIsSet(const CacheDigest *cd, uint32_t bit)
{
    // Bit 0 is the lowest bit of byte 0. Position 44 is byte 5 (44 >> 3), bit 4 (44 & 7);
    // cacheDigestAdd must use the same split.
    return (cd->mask[bit >> 3] & (1 << (bit & 7))) != 0;
}

// Bits are shared between keys, which is why there is no way to take a single key out again.
void cacheDigestAdd(CacheDigest *cd, const StoreKey *key)
{
    xassert(cd && key);
    uint32_t pos[CacheDigestHashFuncCount];
    cacheDigestHashKey(cd, key, pos);
    int on_xition_cnt = 0;
    for (uint32_t bit : pos) {
        // Counts only bits that go from off to on. If two positions of one key coincide, the
        // second finds the bit already set, so the histogram may get any value from 0 to
        // CacheDigestHashFuncCount.
        if (!cacheDigestBitIsSet(cd, bit)) {
            cd->mask[bit >> 3] |= (unsigned char)(1 << (bit & 7));
            on_xition_cnt++;
        }
    }
    statHistCount(&statCounter.cd.insert_bits_hist, on_xition_cnt);
    // Counts calls, not distinct keys: adding the same key twice raises it by 2 while the mask
    // stays the same.
    cd->count++;
}

// One clear bit proves the key was not added. All bits set means only "probably", as other keys
// may have set them between them.
int cacheDigestTest(const CacheDigest *cd, const StoreKey *key)
{
    xassert(cd && key);
    uint32_t pos[CacheDigestHashFuncCount];
    cacheDigestHashKey(cd, key, pos);
    for (uint32_t bit : pos)
        if (!cacheDigestBitIsSet(cd, bit))
            return 0;
    return 1;
}

// Walks the whole mask on each call, so the cost grows with the digest size; nothing is cached.
static int cacheDigestBitsOn(const CacheDigest *cd)
{
    int on = 0;
    for (int i = 0; i < cd->mask_size; i++)
        on += __builtin_popcount(cd->mask[i]);
    return on;
}

// Share of mask bits that are on, in whole percent. The fuller the mask, the more often
// cacheDigestTest says yes by chance.
int cacheDigestBitUtil(const CacheDigest *cd)
{
    xassert(cd);
    return xpercentRounded(cacheDigestBitsOn(cd), (double)cd->mask_size * 8);
}

/* Runs of equal bits from the highest position down; see the report. */
static void cacheDigestBitRuns(const CacheDigest *cd, int *runs, double *avg_len)
{
    const int bit_count = cd->mask_size * 8;
    int cur_bit = 1;
    int seq_len = 0;
    int seq_count = 0;
    double sum = 0;
    for (int i = bit_count - 1; i >= 0; i--) {
        const int b = cacheDigestBitIsSet(cd, (uint32_t)i);
        if (b != cur_bit || i == 0) {
            sum += seq_len;
            seq_count++;
            cur_bit = b;
            seq_len = 0;
        }
        seq_len++;
    }
    *runs = seq_count;
    *avg_len = xdiv(sum, seq_count);
}

void cacheDigestReport(const CacheDigest *cd, const char *label, Packer *p)
{
    xassert(cd && p);
    // Counted once and used for both the number and the percentage, so the two figures on the
    // "bits" line agree.
    const int on = cacheDigestBitsOn(cd);
    int runs = 0;
    double avg = 0;
    cacheDigestBitRuns(cd, &runs, &avg);
    packerPrintf(p, "%s digest: size: %d bytes\n", label ? label : "", cd->mask_size);
    packerPrintf(p, "\t entries: count: %d capacity: %d util: %d%%\n", cd->count, cd->capacity,
                 xpercentRounded(cd->count, cd->capacity));
    packerPrintf(p, "\t deletion attempts: %d\n", cd->del_count);
    packerPrintf(p, "\t bits: per entry: %d on: %d capacity: %d util: %d%%\n", cd->bits_per_entry, on,
                 cd->mask_size * 8, xpercentRounded(on, (double)cd->mask_size * 8));
    packerPrintf(p, "\t bit-seq: count: %d avg.len: %.2f\n", runs, avg);
}

// Every percentage is a share of all guesses, not of its own row or column. With 6 true hits, 2
// true misses, 1 false hit and 1 false miss, the "true" row reads 60, 20 and 80 percent.
void cacheDigestGuessStatsReport(const CacheDigestGuessStats *stats, Packer *p, const char *label)
{
    xassert(stats);
    xassert(label);
    const int true_count = stats->true_hits + stats->true_misses;
    const int false_count = stats->false_hits + stats->false_misses;
    const int hit_count = stats->true_hits + stats->false_hits;
    const int miss_count = stats->true_misses + stats->false_misses;
    const int tot_count = true_count + false_count;
    xassert(tot_count == hit_count + miss_count);
    // Without guesses there is nothing to divide by, so a single line replaces the table.
    if (!tot_count) {
        packerPrintf(p, "no guess stats for %s available\n", label);
        return;
    }
    packerPrintf(p, "Digest guesses stats for %s:\n", label);
    packerPrintf(p, "guess\t hit\t\t miss\t\t total\t\t\n");
    packerPrintf(p, " \t #\t %%\t #\t %%\t #\t %%\t\n");
    const struct {
        const char *name;
        int hit, miss, total;
    } rows[] = {
        {"true", stats->true_hits, stats->true_misses, true_count},
        {"false", stats->false_hits, stats->false_misses, false_count},
        {"all", hit_count, miss_count, tot_count},
    };
    for (const auto &r : rows)
        packerPrintf(p, "%s\t %d\t %.2f\t %d\t %.2f\t %d\t %.2f\n", r.name, r.hit,
                     xpercent(r.hit, tot_count), r.miss, xpercent(r.miss, tot_count), r.total,
                     xpercent(r.total, tot_count));
    // Close hits are shown as a share of the false hits, unlike the rows above, which use the
    // total.
    packerPrintf(p,
                 "\tclose_hits: %d ( %d%%) /* cd said hit, doc was in the peer cache, but we got a miss */\n",
                 stats->close_hits, xpercentRounded(stats->close_hits, stats->false_hits));
}

/* ---- the control block ---- */

DigestCBlock cacheDigestCBlockOf(const CacheDigest *cd)
{
    DigestCBlock cb;
    // Clears padding and any field not set below, so no stray stack bytes are left in the block.
    // The values stay in host order until cacheDigestCBlockPack.
    memset(&cb, 0, sizeof(cb));
    cb.current_version = CacheDigestVersionCurrent;
    cb.required_version = CacheDigestVersionRequired;
    cb.capacity = cd->capacity;
    cb.count = cd->count;
    cb.del_count = cd->del_count;
    cb.mask_size = cd->mask_size;
    cb.bits_per_entry = CACHE_DIGEST_BITS_PER_ENTRY;
    cb.hash_func_count = CacheDigestHashFuncCount;
    return cb;
}

// The detour through unsigned keeps the bit pattern of negative values: -1 is written as FF FF and
// cblockGet16 turns it back into -1. memcpy lets p have any alignment.
static void cblockPut16(unsigned char *p, int16_t v)
{
    uint16_t n = htons((uint16_t)v);
    memcpy(p, &n, sizeof(n));
}

static void cblockPut32(unsigned char *p, int32_t v)
{
    uint32_t n = htonl((uint32_t)v);
    memcpy(p, &n, sizeof(n));
}

static int16_t cblockGet16(const unsigned char *p)
{
    uint16_t n;
    memcpy(&n, p, sizeof(n));
    return (int16_t)ntohs(n);
}

static int32_t cblockGet32(const unsigned char *p)
{
    uint32_t n;
    memcpy(&n, p, sizeof(n));
    return (int32_t)ntohl(n);
}

// Fields go to fixed offsets rather than being copied as a struct, so compiler padding cannot
// change the wire form. A capacity of 1000 becomes 00 00 03 E8 at bytes 4 to 7. Fields end at byte
// 21; the rest of the block is sent as zeros. buf must hold CACHE_DIGEST_CBLOCK_SZ bytes.
void cacheDigestCBlockPack(const DigestCBlock *cb, unsigned char *buf)
{
    memset(buf, 0, CACHE_DIGEST_CBLOCK_SZ);
    cblockPut16(buf + 0, cb->current_version);
    cblockPut16(buf + 2, cb->required_version);
    cblockPut32(buf + 4, cb->capacity);
    cblockPut32(buf + 8, cb->count);
    cblockPut32(buf + 12, cb->del_count);
    cblockPut32(buf + 16, cb->mask_size);
    buf[20] = cb->bits_per_entry;
    buf[21] = cb->hash_func_count;
}

// Mirror of cacheDigestCBlockPack: the offsets in both must change together. It only converts, so
// versions, counts and mask size are returned exactly as received and are for the caller to judge
// before use.
DigestCBlock cacheDigestCBlockUnpack(const unsigned char *buf)
{
    DigestCBlock cb;
    cb.current_version = cblockGet16(buf + 0);
    cb.required_version = cblockGet16(buf + 2);
    cb.capacity = cblockGet32(buf + 4);
    cb.count = cblockGet32(buf + 8);
    cb.del_count = cblockGet32(buf + 12);
    cb.mask_size = cblockGet32(buf + 16);
    cb.bits_per_entry = buf[20];
    cb.hash_func_count = buf[21];
    return cb;
}
