/*
 * File maps: one bit per swap-file number of a cache directory. Set, test and
 * clear are constant time; allocation starts at a hint and skips full words.
 * A map that may grow doubles its capacity when it has no free number left.
 */
#include "store/filemap.h"

#include <cstring>

#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/tools.h"

static const uint32_t FILEMAP_FULL_WORD = 0xFFFFFFFFu;

fileMap *file_map_create(int n)
{
    if (n < 0)
        n = 0;
    fileMap *fm = (fileMap *)xcalloc(1, sizeof(fileMap));
    fm->max_n_files = n;
    fm->nwords = n / FILEMAP_BITS_PER_WORD;
    debug(8, 3)("file_map_create: creating space for %d files\n", n);
    debug(8, 5)("--> %d words of %d bytes each\n", fm->nwords, (int)sizeof(uint32_t));
    /* At least one word is allocated so that the array is never null. */
    fm->file_map = (uint32_t *)xcalloc(fm->nwords > 0 ? fm->nwords : 1, sizeof(uint32_t));
    fm->growth_limit = file_map_capacity(fm);
    return fm;
}

int file_map_capacity(const fileMap *fm)
{
    return fm->nwords * FILEMAP_BITS_PER_WORD;
}

void file_map_set_growth_limit(fileMap *fm, int limit)
{
    if (limit < 0)
        limit = 0;
    limit -= limit % FILEMAP_BITS_PER_WORD;
    fm->growth_limit = limit > file_map_capacity(fm) ? limit : file_map_capacity(fm);
}

void file_map_grow(fileMap *fm, int n)
{
    if (n <= fm->max_n_files)
        return;
    int nwords = n / FILEMAP_BITS_PER_WORD;
    if (nwords > fm->nwords) {
        fm->file_map = (uint32_t *)xrealloc(fm->file_map, (size_t)nwords * sizeof(uint32_t));
        memset(fm->file_map + fm->nwords, 0, (size_t)(nwords - fm->nwords) * sizeof(uint32_t));
        fm->nwords = nwords;
    }
    fm->max_n_files = n;
    if (fm->growth_limit < file_map_capacity(fm))
        fm->growth_limit = file_map_capacity(fm);
}

/* Grows the map, doubling its capacity (from one word), until number n lies
 * below it, never beyond the growth limit. Returns 1 when n then lies below
 * the capacity, 0 when it is negative or at or beyond the limit. Doubling
 * keeps the copies of a map that grows one number at a time to a constant
 * cost per number. */
static int file_map_grow_to_hold(fileMap *fm, int n)
{
    int capacity = file_map_capacity(fm);
    if (n < 0 || (n >= capacity && n >= fm->growth_limit))
        return 0;
    if (n < capacity)
        return 1;
    int64_t want = capacity > 0 ? capacity : FILEMAP_BITS_PER_WORD;
    while (want <= n)
        want *= 2;
    if (want > fm->growth_limit)
        want = fm->growth_limit;
    debug(8, 1)("file_map_grow: space for %d files, %d in use\n", (int)want, fm->n_files_in_map);
    file_map_grow(fm, (int)want);
    return 1;
}

static int file_map_in_capacity(const fileMap *fm, int n)
{
    return n >= 0 && n < file_map_capacity(fm);
}

/* The checks after every new bit: a warning at 7/8 use, once, and a warning
 * when every number is taken and the map may not grow. A full map is not
 * fatal: allocation then fails and the object is served without being
 * cached. */
static void file_map_check_utilisation(fileMap *fm)
{
    if (!fm->warned && fm->n_files_in_map > (7 * fm->max_n_files) / 8) {
        fm->warned = 1;
        debug(8, 0)("WARNING: filemap utilization at %d%%\n"
                    "\tConsider decreasing store_avg_object_size in brelk.conf\n",
                    percentInt(fm->n_files_in_map, fm->max_n_files));
    } else if (fm->n_files_in_map >= file_map_capacity(fm) && file_map_capacity(fm) >= fm->growth_limit &&
               !fm->full_warned) {
        fm->full_warned = 1;
        debug(8, 0)("WARNING: You've run out of swap file numbers; new objects are not cached.\n");
    }
}

static void file_map_set_bit(fileMap *fm, int n)
{
    fm->file_map[n / FILEMAP_BITS_PER_WORD] |= (1u << (n % FILEMAP_BITS_PER_WORD));
    fm->n_files_in_map++;
    file_map_check_utilisation(fm);
}

int file_map_test(const fileMap *fm, int n)
{
    if (!file_map_in_capacity(fm, n))
        return 0;
    return (fm->file_map[n / FILEMAP_BITS_PER_WORD] >> (n % FILEMAP_BITS_PER_WORD)) & 1u;
}

int file_map_set(fileMap *fm, int n)
{
    if (!file_map_grow_to_hold(fm, n))
        return -1;
    if (!file_map_test(fm, n))
        file_map_set_bit(fm, n);
    return n;
}

int file_map_mark(fileMap *fm, int n)
{
    if (!file_map_grow_to_hold(fm, n))
        return -1;
    if (!file_map_test(fm, n)) {
        fm->file_map[n / FILEMAP_BITS_PER_WORD] |= (1u << (n % FILEMAP_BITS_PER_WORD));
        fm->n_files_in_map++;
    }
    return n;
}

void file_map_clear(fileMap *fm, int n)
{
    if (!file_map_in_capacity(fm, n) || !file_map_test(fm, n))
        return;
    fm->file_map[n / FILEMAP_BITS_PER_WORD] &= ~(1u << (n % FILEMAP_BITS_PER_WORD));
    fm->n_files_in_map--;
    if (fm->full_warned && fm->n_files_in_map < file_map_capacity(fm))
        fm->full_warned = 0;
}

/* Word w of fm with the numbers that taken holds back. */
static uint32_t file_map_word_used(const fileMap *fm, int w, const fileMap *taken)
{
    uint32_t used = fm->file_map[w];
    if (taken && w < taken->nwords)
        used |= taken->file_map[w];
    return used;
}

/* A free number from the hint on, as file_map_allocate searches, not yet
 * set; -1 when every number is in use or held back. */
static int file_map_search(const fileMap *fm, int hint, const fileMap *taken)
{
    if (fm->nwords == 0)
        return -1;
    if (!file_map_in_capacity(fm, hint))
        hint = 0;
    if (!file_map_test(fm, hint) && !(taken && file_map_test(taken, hint)))
        return hint;
    int word = hint / FILEMAP_BITS_PER_WORD;
    for (int count = 0; count < fm->nwords; count++) {
        if (file_map_word_used(fm, word, taken) != FILEMAP_FULL_WORD)
            break;
        word = (word + 1) % fm->nwords;
    }
    uint32_t used = file_map_word_used(fm, word, taken);
    for (int bit = 0; bit < FILEMAP_BITS_PER_WORD; bit++) {
        if (!(used & (1u << bit)))
            return word * FILEMAP_BITS_PER_WORD + bit;
    }
    return -1;
}

int file_map_allocate_outside(fileMap *fm, int hint, const fileMap *taken)
{
    /* A full map is not searched: it grows at once, or, at its limit
     * (warned of once), refuses at once, without a search of every word
     * and a line in the log for each new object. */
    int n = -1;
    if (fm->n_files_in_map < file_map_capacity(fm))
        n = file_map_search(fm, hint, taken);
    /* The new numbers may be held back too (a rebuild's of a map that
     * grew), so growth goes on until one is free. */
    while (n < 0) {
        int first_new = file_map_capacity(fm);
        if (!file_map_grow_to_hold(fm, first_new)) {
            debug(8, 3)("file_map_allocate: Exceeded filemap limit\n");
            return -1;
        }
        n = file_map_search(fm, first_new, taken);
    }
    file_map_set_bit(fm, n);
    return n;
}

int file_map_allocate(fileMap *fm, int hint)
{
    return file_map_allocate_outside(fm, hint, NULL);
}

void file_map_copy(const fileMap *old, fileMap *new_map)
{
    xassert(old->max_n_files <= new_map->max_n_files);
    xassert(new_map->n_files_in_map == 0);
    for (int i = 0; i < old->nwords; i++)
        new_map->file_map[i] = old->file_map[i];
    new_map->n_files_in_map = old->n_files_in_map;
}

void file_map_destroy(fileMap *fm)
{
    if (!fm)
        return;
    xfree(fm->file_map);
    xfree(fm);
}
