/*
 * Chained hash tables, fixed or growing one bucket split at a time, with
 * keys behind a pointer or inline in the records, and a walk cursor that
 * survives removals; the two text hash functions and the prime bucket-count
 * picker.
 */
#undef NDEBUG /* the library's invariant checks stay on in every build */
#include <cassert>

#include "lib/hash.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

static const int hashPrimes[] = {103,  229,  467,   977,   1979,  4019,
                                 6037, 7951, 12149, 16231, 33493, 65357};

/* Growth stops at this round size, so that twice it still fits the hash
 * functions' unsigned size. */
#define HASH_MAX_ROUND_SIZE (1u << 30)
/* Splits per join: one keeps pace with the joins, the second catches up on
 * those deferred while a walk ran. */
#define HASH_SPLITS_PER_JOIN 2

static hash_table *hash_new(HashCompareFunc *cmp, int size, HashFunc *hash, int grows)
{
    hash_table *hid = static_cast<hash_table *>(xcalloc(1, sizeof(hash_table)));
    hid->size = size > 0 ? static_cast<unsigned int>(size) : HASH_DEFAULT_SIZE;
    hid->buckets = static_cast<hash_link **>(xcalloc(static_cast<int>(hid->size), sizeof(hash_link *)));
    hid->cmp = cmp;
    hid->hash = hash;
    hid->current_slot = 0;
    hid->next = nullptr;
    hid->count = 0;
    hid->round_size = hid->size;
    hid->split = 0;
    hid->capacity = hid->size;
    hid->grows = grows;
    return hid;
}

hash_table *hash_create(HashCompareFunc *cmp, int size, HashFunc *hash)
{
    return hash_new(cmp, size, hash, 0);
}

hash_table *hash_create_growing(HashCompareFunc *cmp, int size, HashFunc *hash)
{
    return hash_new(cmp, size, hash, 1);
}

hash_table *hash_create_inline(HashCompareFunc *cmp, int size, HashFunc *hash, unsigned int key_offset)
{
    assert(key_offset >= sizeof(hash_link));
    hash_table *hid = hash_new(cmp, size, hash, 1);
    hid->key_offset = key_offset;
    return hid;
}

/* The key of a link: in its record for a table of inline keys. */
static inline const void *hash_key_of(const hash_table *hid, const hash_link *l)
{
    return hid->key_offset ? reinterpret_cast<const char *>(l) + hid->key_offset : l->key;
}

/* The bucket of key: in the wider address of the round when its bucket of the
 * round has been split already. A fixed table has split 0. */
static unsigned int hash_bucket_of(const hash_table *hid, const void *key)
{
    unsigned int b = hid->hash(key, hid->round_size);
    if (b < hid->split)
        b = hid->hash(key, hid->round_size * 2);
    return b;
}

/* Divides bucket split between itself and bucket round_size + split, each
 * chain keeping its order. The slot array doubles when it is full; the new
 * slots are written when their buckets are made. */
static void hash_split_one(hash_table *hid)
{
    if (hid->size == hid->capacity) {
        hid->capacity *= 2;
        hid->buckets = static_cast<hash_link **>(xrealloc(hid->buckets, hid->capacity * sizeof(hash_link *)));
    }
    const unsigned int from = hid->split;
    const unsigned int to = hid->round_size + hid->split;
    const unsigned int wide = hid->round_size * 2;
    hash_link *stay = nullptr, **stay_tail = &stay;
    hash_link *move = nullptr, **move_tail = &move;
    for (hash_link *l = hid->buckets[from], *next; l != NULL; l = next) {
        next = l->next;
        unsigned int b = hid->hash(hash_key_of(hid, l), wide);
        assert(b == from || b == to);
        if (b == to) {
            *move_tail = l;
            move_tail = &l->next;
        } else {
            *stay_tail = l;
            stay_tail = &l->next;
        }
    }
    *stay_tail = nullptr;
    *move_tail = nullptr;
    hid->buckets[from] = stay;
    hid->buckets[to] = move;
    hid->size++;
    if (++hid->split == hid->round_size) {
        hid->round_size = wide;
        hid->split = 0;
    }
}

/* Splits while the table has fewer buckets than links. Not during a walk: the
 * cursor's chain would be rearranged under it. */
static void hash_grow(hash_table *hid)
{
    for (int i = 0; i < HASH_SPLITS_PER_JOIN; i++) {
        if (hid->next != NULL || static_cast<unsigned int>(hid->count) <= hid->size)
            return;
        if (hid->round_size >= HASH_MAX_ROUND_SIZE)
            return;
        hash_split_one(hid);
    }
}

void hash_reserve(hash_table *hid, unsigned int n)
{
    assert(hid->grows);
    if (hid->next != NULL || n <= hid->size)
        return;
    if (n > HASH_MAX_ROUND_SIZE)
        n = HASH_MAX_ROUND_SIZE;
    if (hid->count == 0) {
        /* The round of n buckets: its size is the first one's times a power
         * of two (the rule hash_create_growing requires), and the buckets
         * past it are those split so far. */
        unsigned int round = hid->round_size;
        while (round <= n / 2)
            round *= 2;
        xfree(hid->buckets);
        hid->buckets = static_cast<hash_link **>(xcalloc(n, sizeof(hash_link *)));
        hid->size = hid->capacity = n;
        hid->round_size = round;
        hid->split = n - round;
        return;
    }
    if (hid->capacity < n) {
        hid->capacity = n;
        hid->buckets = static_cast<hash_link **>(xrealloc(hid->buckets, hid->capacity * sizeof(hash_link *)));
    }
    while (hid->size < n && hid->round_size < HASH_MAX_ROUND_SIZE)
        hash_split_one(hid);
}

void hash_join(hash_table *hid, hash_link *lnk)
{
    unsigned int i = hash_bucket_of(hid, hash_key_of(hid, lnk));
    lnk->next = hid->buckets[i];
    hid->buckets[i] = lnk;
    hid->count++;
    if (hid->grows)
        hash_grow(hid);
}

hash_link *hash_lookup(hash_table *hid, const void *k)
{
    assert(k != NULL);
    unsigned int b = hash_bucket_of(hid, k);
    for (hash_link *walker = hid->buckets[b]; walker != NULL; walker = walker->next) {
        if (hid->cmp(k, hash_key_of(hid, walker)) == 0)
            return walker;
        assert(walker != walker->next);
    }
    return nullptr;
}

hash_link *hash_key_chain(hash_table *hid, const void *k)
{
    assert(k != NULL);
    return hid->buckets[hash_bucket_of(hid, k)];
}

/* Moves the walk cursor to the head of the next non-empty bucket after
 * current_slot, or to none at the end of the table. */
static void hash_next_bucket(hash_table *hid)
{
    while (hid->next == NULL && ++hid->current_slot < hid->size)
        hid->next = hid->buckets[hid->current_slot];
}

void hash_walk_start(hash_table *hid)
{
    assert(NULL == hid->next);
    hid->current_slot = 0;
    hid->next = hid->buckets[0];
    if (hid->next == NULL)
        hash_next_bucket(hid);
}

hash_link *hash_walk_next(hash_table *hid)
{
    hash_link *current = hid->next;
    if (current == NULL)
        return nullptr;
    hid->next = current->next;
    if (hid->next == NULL)
        hash_next_bucket(hid);
    return current;
}

void hash_remove_link(hash_table *hid, hash_link *hl)
{
    assert(hl != NULL);
    unsigned int i = hash_bucket_of(hid, hash_key_of(hid, hl));
    for (hash_link **P = &hid->buckets[i]; *P; P = &(*P)->next) {
        if (*P != hl)
            continue;
        *P = hl->next;
        if (hid->next == hl) {
            hid->next = hl->next;
            if (hid->next == NULL)
                hash_next_bucket(hid);
        }
        hid->count--;
        return;
    }
    assert(0);
}

hash_link *hash_bucket_head(hash_table *hid, unsigned int i)
{
    if (i >= hid->size)
        return nullptr;
    return hid->buckets[i];
}

unsigned int hash_group_count(const hash_table *hid)
{
    /* Every later round size is this one times a power of two, so a key's
     * bucket, now and after any split, is hash(key, round_size) modulo this
     * round size (the rule hash_create_growing requires). */
    return hid->round_size;
}

void hash_free_all_items(hash_table *hid, FreeFunc *free_func)
{
    int n = hid->count;
    hash_link **list = static_cast<hash_link **>(xcalloc(n, sizeof(hash_link *)));
    int collected = 0;
    hash_walk_start(hid);
    hash_link *l;
    while (collected < n && (l = hash_walk_next(hid)) != NULL)
        list[collected++] = l;
    /* the walk may stop early when count is reached; end it so that the
     * table does not keep a cursor into records about to be freed */
    hid->next = nullptr;
    for (int i = 0; i < collected; ++i)
        free_func(list[i]);
    xfree(list);
}

void hash_destroy(hash_table *hid)
{
    assert(hid);
    if (hid->buckets)
        xfree(hid->buckets);
    xfree(hid);
}

int hash_prime_near(int n)
{
    /* sizes below 1 have no logarithm; they get the smallest table */
    double ln = log(n > 0 ? static_cast<double>(n) : 1.0);
    int best = hashPrimes[0];
    double best_d = fabs(ln - log(static_cast<double>(best)));
    for (int p : hashPrimes) {
        double d = fabs(ln - log(static_cast<double>(p)));
        if (d <= best_d) {
            best = p;
            best_d = d;
        }
    }
    return best;
}

unsigned int hash_string_times33(const void *data, unsigned int size)
{
    const signed char *s = static_cast<const signed char *>(data);
    unsigned int h = 0;
    for (; *s; ++s)
        h = h * 33u + static_cast<unsigned int>(static_cast<int>(*s));
    return h % size;
}

unsigned int hash_string_xor271(const void *data, unsigned int size)
{
    const signed char *s = static_cast<const signed char *>(data);
    unsigned int n = 0;
    unsigned int len = 0;
    for (; *s; ++s, ++len)
        n ^= static_cast<unsigned int>(271 * static_cast<int>(*s));
    return ((len * 271u) ^ n) % size;
}
