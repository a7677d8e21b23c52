/*
 * Chained hash tables, of fixed size or growing with their count. A hashed
 * record carries a hash_link as its first field, pointing at its key or, in
 * a table of inline keys, beside the key the record holds itself; the table
 * links and unlinks records but never allocates or frees them. Also the two
 * text hash functions and the prime bucket-count picker.
 *
 * A growing table splits one bucket at a time (linear hashing): when a join
 * takes the count above the bucket count, bucket split of the current round
 * is divided between itself and the new bucket split + round_size; when every
 * bucket of the round has been split the round size doubles. So no join moves
 * more than one chain, and a walk over the buckets in ascending order, even
 * one spread over several turns of the loop with joins in between, meets
 * every link that stays in the table: a split only moves links to a later
 * bucket (a link may then be met twice). A walk by groups (hash_group_count)
 * meets each such link exactly once.
 */
#pragma once

#include "lib/util.h"

/* The chain link every hashed record starts with. key points at the record's
 * key, which the record owns; in a table of inline keys (hash_create_inline)
 * the key lies in the record itself and the link's key field is not used. */
struct hash_link {
    void *key;
    hash_link *next;
};

/* 0 when key and the link's key are equal, anything else when they differ. */
typedef int HashCompareFunc(const void *key, const void *link_key);
/* The bucket of key; must be below size. */
typedef unsigned int HashFunc(const void *key, unsigned int size);

struct hash_table {
    hash_link **buckets;
    HashCompareFunc *cmp;
    HashFunc *hash;
    unsigned int size;         /* number of buckets */
    unsigned int current_slot; /* bucket of the walk cursor */
    hash_link *next;           /* the walk cursor; none when no walk runs */
    int count;                 /* links in the table */
    unsigned int round_size;   /* buckets at the start of this round of splits */
    unsigned int split;        /* next bucket to split; size = round_size + split */
    unsigned int capacity;     /* bucket slots allocated */
    int grows;                 /* 1 for a growing table (hash_create_growing, _inline) */
    unsigned int key_offset;   /* where a record holds its key inline; 0: link->key */
};

/* Default bucket count of hash_create when size is 0. */
#define HASH_DEFAULT_SIZE 7951

/* A new empty table with size buckets (HASH_DEFAULT_SIZE for 0). The caller
 * releases it with hash_destroy. */
hash_table *hash_create(HashCompareFunc *cmp, int size, HashFunc *hash);

/* A new empty table that starts with size buckets (HASH_DEFAULT_SIZE for 0)
 * and grows so that it has at least as many buckets as links; it never
 * shrinks. A join made while a walk is in progress splits nothing; the joins
 * after the walk catch up. The caller releases it with hash_destroy.
 * REQUIRES: hash(key, 2 n) % n == hash(key, n) for every size n the table
 * takes (size x 2^k), as holds for f(key) % n, and for f(key) & (n - 1) when
 * size is a power of two. */
hash_table *hash_create_growing(HashCompareFunc *cmp, int size, HashFunc *hash);

/* A growing table (as hash_create_growing) of records that hold their key
 * in place, key_offset bytes from the start of the record, rather than a
 * pointer to it: the table reads the key there and touches only the next
 * field of a link, so the record may keep a field of its own where a
 * hash_link has its key. That saves a pointer per record, and a lookup
 * finds the key in the record it loads anyway. REQUIRES: key_offset >=
 * sizeof(hash_link), and the rule of hash_create_growing. */
hash_table *hash_create_inline(HashCompareFunc *cmp, int size, HashFunc *hash, unsigned int key_offset);

/* Grows a growing table at once to n buckets, as joins up to n links would
 * (up to the largest round size), for a caller that knows how many links
 * are coming: their joins then split no bucket. Nothing while a walk runs
 * or when the table is as large already. An empty table takes a new zeroed
 * bucket array rather than splitting its empty buckets one by one.
 * REQUIRES: a growing table. */
void hash_reserve(hash_table *table, unsigned int n);

/* Inserts link at the head of its bucket; duplicates are not checked, so the
 * most recently joined of equal keys is found first (also after splits). A
 * growing table may split one or two buckets. */
void hash_join(hash_table *table, hash_link *link);

/* The first link of key's bucket whose key compares equal, or none.
 * REQUIRES: key. */
hash_link *hash_lookup(hash_table *table, const void *key);

/* The first link of the bucket of key: the chain hash_lookup walks, for a
 * caller that compares the keys itself. REQUIRES: key. */
hash_link *hash_key_chain(hash_table *table, const void *key);

/* Unlinks link from its bucket. A walk in progress stays valid: when link is
 * the walk cursor, the cursor moves on. REQUIRES: link is in the table. */
void hash_remove_link(hash_table *table, hash_link *link);

/* Walks visit the buckets in ascending order, each chain from its head. Only
 * one walk per table at a time; a walk ends when hash_walk_next returns none.
 * REQUIRES (start): no walk in progress. */
void hash_walk_start(hash_table *table);
hash_link *hash_walk_next(hash_table *table);

/* The first link of bucket i, or none when i is not below the size. */
hash_link *hash_bucket_head(hash_table *table, unsigned int i);

/*
 * The group count n of a walk by groups that starts now (the round size).
 * Group g of that walk is the buckets g, g + n, g + 2n, ... below the size
 * the table has when the group is taken. A split divides a bucket between
 * itself and one a multiple of n further on, so a link never leaves its
 * group: a walk spread over several turns of the loop that takes each group
 * whole in one turn meets every link that stays in the table exactly once,
 * however the table grows between the groups.
 */
unsigned int hash_group_count(const hash_table *table);

/* Calls free_func once for every link (collected first, so free_func may free
 * the record holding the link). The buckets are left dangling: destroy the
 * table next. */
void hash_free_all_items(hash_table *table, FreeFunc *free_func);

/* Frees the bucket array and the table, not the links. */
void hash_destroy(hash_table *table);

/* The bucket count of the fixed prime table nearest to n on a log scale (the
 * larger one on a tie); n below 1 counts as 1. */
int hash_prime_near(int n);

/* HashFuncs for text keys (key is a terminated text). */
unsigned int hash_string_times33(const void *key, unsigned int size);
unsigned int hash_string_xor271(const void *key, unsigned int size);
