/*
 * File maps: the bitmap of swap-file numbers in use in one cache directory.
 * Owned by each SwapDir; swap-out allocates numbers from it, releases and the
 * index rebuild set and clear them.
 */
#pragma once

#include <cstdint>

/* Bits per word of a file map. */
#define FILEMAP_BITS_PER_WORD 32

/* The set of file numbers in use in one directory. Bit b is bit (b mod 32),
 * counted from the least significant, of word (b / 32). The capacity is
 * 32 x nwords numbers; no number at or above it is ever set, tested or
 * cleared. A map may grow, up to growth_limit numbers: setting a number
 * beyond the capacity, or allocating from a map with no free number, first
 * doubles the capacity until the number fits. It never shrinks. */
struct fileMap {
    int max_n_files;    /* numbers the map is sized for */
    int n_files_in_map; /* bits set */
    int warned;         /* 1 once the high-utilisation warning was logged */
    int nwords;         /* max_n_files / 32, rounded down */
    uint32_t *file_map; /* nwords words, zero-filled at creation */
    int full_warned;    /* 1 once the map-full warning was logged */
    int growth_limit;   /* the most numbers it may grow to, whole words; at
                         * least the capacity */
};

/* A new, empty map for n numbers (capacity 32 x (n / 32)), which does not
 * grow until file_map_set_growth_limit lets it. The caller owns it; release
 * it with file_map_destroy. n below 0 counts as 0. */
fileMap *file_map_create(int n);

/* Lets the map grow up to limit numbers (rounded down to whole words); a
 * limit below the capacity counts as the capacity. */
void file_map_set_growth_limit(fileMap *fm, int limit);

/* Sizes the map for at least n numbers (capacity 32 x (n / 32)), keeping
 * every bit; nothing when it is sized for n or more already. The growth
 * limit is raised to the new capacity when below it. */
void file_map_grow(fileMap *fm, int n);

/*
 * Sets and returns a free number: the hint itself when its bit is clear,
 * else the first clear bit from the hint's word on, skipping full words and
 * wrapping round. A hint outside the capacity counts as 0. With no free
 * number, the map grows (doubling, up to its limit) and the number is the
 * first of the new ones. Returns -1 when every number is in use and the map
 * is at its limit: the caller then does without a swap file.
 */
int file_map_allocate(fileMap *fm, int hint);

/* As file_map_allocate, but never a number whose bit is set in taken (a map
 * of numbers held back; none holds back nothing): a map whose free numbers
 * are all held back grows as a full one does. Returns -1 when every number
 * is in use or held back and the map is at its limit. */
int file_map_allocate_outside(fileMap *fm, int hint, const fileMap *taken);

/* Sets bit n and counts it (a bit already set is not counted twice); returns
 * n. A number beyond the capacity but below the growth limit grows the map
 * first; one at or beyond the limit, or negative, changes nothing: -1. */
int file_map_set(fileMap *fm, int n);

/* As file_map_set, without the utilisation warnings: for a map of numbers
 * held back rather than in use. */
int file_map_mark(fileMap *fm, int n);

/* 1 if bit n is set, else 0 (also for n outside the capacity). */
int file_map_test(const fileMap *fm, int n);

/* Clears bit n and uncounts it; nothing for a clear bit or n outside the
 * capacity. */
void file_map_clear(fileMap *fm, int n);

/* Copies the words and the count of old into the start of new_map.
 * REQUIRES: old->max_n_files <= new_map->max_n_files and new_map is empty. */
void file_map_copy(const fileMap *old, fileMap *new_map);

/* Frees the words and the record; none is allowed. */
void file_map_destroy(fileMap *fm);

/* The capacity: 32 x nwords. */
int file_map_capacity(const fileMap *fm);
