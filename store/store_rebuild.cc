/*
 * The index rebuild at start-up: reads each cache directory's swap log from
 * its end and then writes it again, or scans its swap files when it has no
 * usable log, a few dozen entries per timed event and the directories in
 * turn; then validates the index one bucket per event (a few in an index
 * grown past STORE_WALK_STEPS buckets). Requests are served all the while.
 */
#include "store/store_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/cache_cf.h"
#include "lib/hash.h"
#include "lib/util.h"
#include "runtime/StatCounters.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_swapmeta.h"

int store_rebuilding = 1;

struct RebuildState RebuildState;

/* Bytes of a swap file read by the scan. */
static const int REBUILD_READ_SZ = 8192;
/* Counts are reported at every multiple of this. */
static const int REBUILD_REPORT_MASK = 0xFFFF;
/* A drop of more entries than this since the last clean rewrite is reported. */
static const int REBUILD_LOST_WARN = 200;
/* A record stored or used more than this many seconds after now is damage. */
static const int64_t REBUILD_FUTURE_SLACK = 86400;

/* 1 for an entry made by this rebuild that nothing has used yet: only such
 * an entry may be replaced or cancelled by what the logs and files say. */
static int storeRebuildRestored(const StoreEntry *e)
{
    return !EBIT_TEST(e->flags, ENTRY_VALIDATED) && e->mem_obj == NULL && e->lock_count == 0;
}

/* Takes back an entry restored earlier: expired, marked for release, its
 * number and its size given up. The swap file itself stays. */
static void storeRebuildCancel(StoreEntry *e)
{
    storeExpireNow(e);
    storeReleaseRequest(e);
    if (e->swap_file_number > -1) {
        storeDirAdjustSize(e->swap_file_number, e->swap_file_sz, -1);
        storeDirMapClear(e->swap_file_number);
        e->swap_file_number = -1;
    }
}

/* An entry for a swap file, not yet validated; it joins store_lru at the
 * tail when oldest, else at the head. */
static StoreEntry *storeRebuildAddEntry(const StoreKey *key, int file_number, const SwapMetaEntryBlock *b,
                                        int oldest)
{
    debug(20, 5)("StoreAddDiskRestore: %s, fileno=%08X\n", storeKeyText(key), (unsigned int)file_number);
    StoreEntry *e = new_StoreEntry(0, NULL, NULL);
    e->store_status = STORE_OK;
    e->mem_status = NOT_IN_MEMORY;
    e->swap_status = SWAPOUT_DONE;
    e->swap_file_number = file_number;
    e->swap_file_sz = b->swap_file_sz;
    e->lock_count = 0;
    e->lastref = b->lastref;
    e->timestamp = b->timestamp;
    e->expires = b->expires;
    e->lastmod = b->lastmod;
    e->refcount = b->refcount;
    e->flags = b->flags;
    EBIT_SET(e->flags, ENTRY_CACHABLE);
    EBIT_CLR(e->flags, RELEASE_REQUEST);
    EBIT_CLR(e->flags, KEY_PRIVATE);
    EBIT_CLR(e->flags, ENTRY_VALIDATED);
    /* Flags of a fetch in progress mean nothing for an object on disk, and
     * with them readers would wait for data forever or be refused. */
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    EBIT_CLR(e->flags, ENTRY_DELAY_SENDING);
    EBIT_CLR(e->flags, ENTRY_ABORTED);
    e->ping_status = PING_NONE;
    storeDirMapSet(file_number);
    /* Counted at once, not when validated: a full directory is full from
     * its first records on, so that the store admits no new objects past
     * its size while the rebuild lasts. */
    storeDirAdjustSize(file_number, b->swap_file_sz, 1);
    if (oldest)
        storeHashInsertOldest(e, key);
    else
        storeHashInsert(e, key);
    return e;
}

StoreEntry *StoreAddDiskRestore(const StoreKey *key, int file_number, uint32_t size, time_t expires,
                                time_t timestamp, time_t lastref, time_t lastmod, uint16_t refcount,
                                uint16_t flags)
{
    SwapMetaEntryBlock b;
    b.timestamp = (int32_t)timestamp;
    b.lastref = (int32_t)lastref;
    b.expires = (int32_t)expires;
    b.lastmod = (int32_t)lastmod;
    b.swap_file_sz = size;
    b.refcount = refcount;
    b.flags = flags;
    return storeRebuildAddEntry(key, file_number, &b, 0);
}

/* ---- reading a swap log from its end ---- */

/*
 * A log says, record after record, what each swap file came to hold (ADD)
 * and that it holds nothing any more (DEL); the latest record of a file
 * says what it holds now. Read from its end, the latest record of each file
 * comes first and the older ones are passed over, so every entry that comes
 * back has its file's final record, and the records appended last (the
 * objects stored last before a crash, the objects used last before a clean
 * rewrite, which writes the least recently used first) come back first.
 * Of two files holding one key, the one with the later lastref is kept, on
 * a tie the later record's.
 */

/* Records read from a log at once, and by the first pass (below); the
 * first pass reads up to REBUILD_HOLD_STEP_RECORDS a step. */
static const int REBUILD_CHUNK_RECORDS = 1024;
static const int REBUILD_PASS_RECORDS = 1024;
static const int REBUILD_HOLD_STEP_RECORDS = 65536;

/* Reads records first .. end - 1 of d's log into its chunk; 0 when they
 * cannot all be read. */
static int storeRebuildReadChunk(RebuildDir *d, int64_t first, int64_t end)
{
    const size_t len = (size_t)(end - first) * SWAP_LOG_ENTRY_SZ;
    ssize_t got = pread(fileno(d->log), d->chunk, len, (off_t)(first * SWAP_LOG_ENTRY_SZ));
    if (got != (ssize_t)len) {
        debug(50, 1)("storeRebuildFromSwapLog: cache_dir #%d: read: %s\n", d->dirn,
                     got < 0 ? xstrerror() : "the log is shorter than it was");
        return 0;
    }
    d->chunk_first = first;
    return 1;
}

/* Bit arrays of n bits, zero at first, and their bits. A caller never
 * passes a bit at or beyond n. */
static uint64_t *rebuildBitsCreate(int64_t n)
{
    return (uint64_t *)xcalloc((size_t)(n / 64 + 1), sizeof(uint64_t));
}
static inline int rebuildBitTest(const uint64_t *bits, int64_t i)
{
    return (int)((bits[i >> 6] >> (i & 63)) & 1);
}
static inline void rebuildBitSet(uint64_t *bits, int64_t i)
{
    bits[i >> 6] |= (uint64_t)1 << (i & 63);
}
static inline void rebuildBitClear(uint64_t *bits, int64_t i)
{
    bits[i >> 6] &= ~((uint64_t)1 << (i & 63));
}

/*
 * The first pass over a log: every number whose latest record is an ADD is
 * held back from new swap files until the reading ends, so that no object
 * stored under it is overwritten before its record is read (a log written
 * as things happen names many numbers that hold nothing now). The pass
 * reads from the start, a part per step of the reading from the end, and
 * ends where the two meet: a record that the reading from the end has read
 * needs no holding back (the entry it gave holds its number in the map, or
 * the number holds nothing). Until then the directory gives no number, and
 * one asked for completes the pass at once (storeRebuildHoldHook), so that
 * hits are served from the first step on and nothing waits for the pass
 * unless it needs it. The numbers may lie beyond the size the
 * configuration gives the map (a map grows when it fills).
 */
static void storeRebuildHoldsKnown(RebuildDir *d)
{
    SwapDir *sd = &Config.cacheSwap.swapDirs[d->dirn];
    sd->flags.holding = 0;
    xfree(d->hold_buf);
    d->hold_buf = NULL;
    debug(20, 2)("storeRebuild: cache_dir #%d: numbers held back known after %lld records\n", d->dirn,
                 (long long)d->hold_next);
    /* The index takes the size of what is still to come back once it is
     * known: joins that split buckets as the entries come back load entries
     * from all over memory to share their chains out. Not at the start: the
     * first step's entries would fault in pages all over a bucket array
     * sized for the whole log (some 10 ms for a million), ahead of the
     * first hits. */
    if (sd->held)
        storeHashReserve(sd->held->n_files_in_map);
}

/* Up to max more records of the first pass. */
static void storeRebuildHoldSome(RebuildDir *d, int64_t max)
{
    if (!Config.cacheSwap.swapDirs[d->dirn].flags.holding)
        return;
    fileMap *held = storeDirHoldMap(d->dirn);
    if (!d->hold_buf)
        d->hold_buf = (unsigned char *)xmalloc((size_t)SWAP_LOG_ENTRY_SZ * REBUILD_PASS_RECORDS);
    int64_t done = 0;
    while (d->hold_next < d->next_record && done < max) {
        const int64_t want = std::min({(int64_t)REBUILD_PASS_RECORDS, d->next_record - d->hold_next, max - done});
        ssize_t got = pread(fileno(d->log), d->hold_buf, (size_t)want * SWAP_LOG_ENTRY_SZ,
                            (off_t)(d->hold_next * SWAP_LOG_ENTRY_SZ));
        const int64_t n_recs = got > 0 ? got / SWAP_LOG_ENTRY_SZ : 0;
        for (int64_t i = 0; i < n_recs; i++) {
            const unsigned char *rec = d->hold_buf + (size_t)i * SWAP_LOG_ENTRY_SZ;
            if (rec[0] != SWAP_LOG_ADD && rec[0] != SWAP_LOG_DEL)
                continue;
            int n = (int)(storeSwapGetInt32(rec + SWAP_LOG_NUMBER_OFFSET) & SWAP_FILE_MASK);
            /* A file whose latest record is a DEL holds nothing to keep; a
             * number beyond the map's limit changes nothing. */
            if (rec[0] == SWAP_LOG_ADD)
                file_map_mark(held, n);
            else
                file_map_clear(held, n);
        }
        d->hold_next += n_recs;
        done += n_recs;
        /* What cannot be read now waits for the reading from the end. */
        if (n_recs < want)
            break;
    }
    if (d->hold_next >= d->next_record)
        storeRebuildHoldsKnown(d);
}

/* The hook of storeDirAllocateFileno: completes the first pass of directory
 * dirn's log when it can. */
static void storeRebuildHoldHook(int dirn)
{
    for (RebuildDir *d = RebuildState.rebuild_dirs; d; d = d->next) {
        if (d->dirn == dirn && d->step == storeRebuildFromSwapLog)
            storeRebuildHoldSome(d, INT64_MAX);
    }
}

/* Sets up the reading of d's log: counts its records, and holds back every
 * number until the first pass knows which. */
static void storeRebuildSetUpLog(RebuildDir *d)
{
    struct stat sb;
    d->log_records = fstat(fileno(d->log), &sb) == 0 ? (int64_t)sb.st_size / SWAP_LOG_ENTRY_SZ : 0;
    /* Records are counted in an int. */
    d->log_records = std::min<int64_t>(d->log_records, INT_MAX);
    d->next_record = d->log_records;
    d->chunk = (unsigned char *)xmalloc((size_t)SWAP_LOG_ENTRY_SZ * REBUILD_CHUNK_RECORDS);
    d->chunk_first = d->log_records;
    /* By number, for every number a record can carry: what the map may grow
     * to changes with a reconfiguration while the log is read. Pages that no
     * number touches are never written. */
    d->seen = rebuildBitsCreate(SWAP_FILE_NUMBERS);
    d->deleted = rebuildBitsCreate(SWAP_FILE_NUMBERS);
    d->kept = rebuildBitsCreate(d->log_records);
    d->rewrite_fd = -1;
    d->hold_next = 0;
    storeDirHoldMap(d->dirn);
    Config.cacheSwap.swapDirs[d->dirn].flags.holding = d->log_records > 0;
}

/* 1 when a record's times lie further in the future than a clock set back
 * would explain: the time it was stored or last used. (An origin's dates
 * may lie anywhere.) */
static int storeRebuildTimesImpossible(const SwapMetaEntryBlock *b)
{
    const int64_t latest = (int64_t)currentSeconds + REBUILD_FUTURE_SLACK;
    return b->timestamp > latest || b->lastref > latest;
}

/* A DEL record of number n. */
static void storeRebuildReadDel(RebuildDir *d, int n)
{
    if (rebuildBitTest(d->seen, n))
        return;
    rebuildBitSet(d->seen, n);
    rebuildBitSet(d->deleted, n);
}

/* The latest record of a file that is an ADD, or an older one. Returns 1
 * when an entry came back from it. */
static int storeRebuildReadAdd(RebuildDir *d, const unsigned char *rec, int n)
{
    if ((++RebuildState.log_entries_read & REBUILD_REPORT_MASK) == 0)
        debug(20, 1)("  %7d Entries read so far.\n", RebuildState.log_entries_read);
    SwapLogEntry s;
    storeSwapLogUnpack(rec, &s);
    s.swap_file_number = storeDirMakeFileno(d->dirn, n);
    if (!storeDirFilenoInRange(s.swap_file_number)) {
        /* The file holds what this directory cannot index now; its older
         * records are passed over, should a reconfiguration let the map
         * grow to the number while the log is read. */
        RebuildState.invalid_entries++;
        rebuildBitSet(d->seen, n);
        return 0;
    }
    /* Fields that cannot be right are damage, not an object: a size the
     * directory could never hold, believed, would be counted against the
     * directory and the store. The record is passed over, and an older one
     * of the file counts. */
    if (!storeDirSizePossible(s.swap_file_number, s.entry.swap_file_sz) ||
        storeRebuildTimesImpossible(&s.entry)) {
        RebuildState.invalid_entries++;
        return 0;
    }
    if (EBIT_TEST(s.entry.flags, KEY_PRIVATE)) {
        RebuildState.invalid_flags++;
        return 0;
    }
    if (rebuildBitTest(d->seen, n)) {
        /* An older record of the file: what it held was given up, or it
         * came to hold something else. */
        if (rebuildBitTest(d->deleted, n)) {
            RebuildState.objects_cancelled++;
            rebuildBitClear(d->deleted, n); /* once per file */
        }
        return 0;
    }
    rebuildBitSet(d->seen, n);
    if (storeDirMapTest(s.swap_file_number)) {
        /* An entry made since start-up took the number. */
        RebuildState.clashes_avoided++;
        return 0;
    }
    StoreEntry *e = storeGet(s.key);
    if (e) {
        /* An entry in use since start-up is never replaced by a record. */
        if (s.entry.lastref <= e->lastref || !storeRebuildRestored(e)) {
            RebuildState.duplicates_purged++;
            return 0;
        }
        storeRebuildCancel(e);
        RebuildState.duplicates_purged++;
    }
    RebuildState.objects_loaded++;
    storeRebuildAddEntry(s.key, s.swap_file_number, &s.entry, 1);
    return 1;
}

/* Microseconds since start on the monotonic clock. */
static int64_t rebuildUsecSince(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(now.tv_sec - start->tv_sec) * 1000000 + (now.tv_nsec - start->tv_nsec) / 1000;
}

/* 1 when a step of a log's reading that has handled count records goes
 * on: up to least records always, then while the step has taken less than
 * its time. */
static int storeRebuildReplayGoesOn(int least, int count, const struct timespec *start)
{
    if (count < least)
        return 1;
    if (count >= REBUILD_STEP_MAX)
        return 0;
    if (count % REBUILD_SPEED != 0)
        return 1;
    return rebuildUsecSince(start) < REBUILD_STEP_USEC;
}

/* The end of a log's reading: its numbers are no longer held back, and the
 * rewrite begins. */
static void storeRebuildLogRead(RebuildDir *d)
{
    debug(20, 1)("Done reading Cache Dir #%d swaplog (%d entries)\n", d->dirn, d->records_read);
    storeDirHoldNone(d->dirn);
    xfree(d->hold_buf);
    d->hold_buf = NULL;
    xfree(d->seen);
    xfree(d->deleted);
    d->seen = d->deleted = NULL;
    d->rewrite_fd = storeDirOpenRewriteSwapLog(d->dirn);
    /* No entry came from records that could not be read. */
    d->rewrite_next = d->next_record;
    d->step = storeRebuildRewriteLog;
}

int storeRebuildFromSwapLog(RebuildDir *d)
{
    int count;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int least = d->records_read == 0 ? std::max(d->speed, REBUILD_FIRST_STEP) : d->speed;
    for (count = 0; storeRebuildReplayGoesOn(least, count, &start); count++) {
        if (d->next_record == d->chunk_first) {
            const int64_t first = std::max<int64_t>(0, d->next_record - REBUILD_CHUNK_RECORDS);
            if (d->next_record == 0 || !storeRebuildReadChunk(d, first, d->next_record)) {
                storeRebuildLogRead(d);
                return count;
            }
        }
        const int64_t index = --d->next_record;
        const unsigned char *rec = d->chunk + (size_t)(index - d->chunk_first) * SWAP_LOG_ENTRY_SZ;
        d->records_read++;
        const int op = rec[0];
        if (op != SWAP_LOG_ADD && op != SWAP_LOG_DEL)
            continue;
        const int n = (int)(storeSwapGetInt32(rec + SWAP_LOG_NUMBER_OFFSET) & SWAP_FILE_MASK);
        debug(20, 3)("storeRebuildFromSwapLog: %s %s %08X\n", swapLogOpNames[op],
                     storeKeyText(rec + SWAP_LOG_KEY_OFFSET), (unsigned int)storeDirMakeFileno(d->dirn, n));
        if (op == SWAP_LOG_DEL) {
            storeRebuildReadDel(d, n);
        } else if (storeRebuildReadAdd(d, rec, n)) {
            rebuildBitSet(d->kept, index);
        }
    }
    storeRebuildHoldSome(d, REBUILD_HOLD_STEP_RECORDS);
    return count;
}

int storeRebuildRewriteLog(RebuildDir *d)
{
    int count = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned char *out = (unsigned char *)xmalloc((size_t)SWAP_LOG_ENTRY_SZ * REBUILD_CHUNK_RECORDS);
    /* A chunk at least, then chunks while the step is short. A rewrite that
     * fails (a full disk) is given up by the directory, which keeps its old
     * log (rewrite_fd -1). */
    while (d->rewrite_fd >= 0 && d->rewrite_next < d->log_records &&
           (count < d->speed || rebuildUsecSince(&start) < REBUILD_STEP_USEC)) {
        const int64_t end = std::min<int64_t>(d->log_records, d->rewrite_next + REBUILD_CHUNK_RECORDS);
        if (!storeRebuildReadChunk(d, d->rewrite_next, end))
            fatal("storeRebuildRewriteLog: Failed to read the swap log again.");
        int fill = 0;
        for (int64_t i = d->rewrite_next; i < end; i++) {
            if (!rebuildBitTest(d->kept, i))
                continue;
            unsigned char *rec = out + (size_t)fill++ * SWAP_LOG_ENTRY_SZ;
            memcpy(rec, d->chunk + (size_t)(i - d->chunk_first) * SWAP_LOG_ENTRY_SZ, SWAP_LOG_ENTRY_SZ);
            /* The number the entry took, of this directory. */
            const uint32_t n = storeSwapGetInt32(rec + SWAP_LOG_NUMBER_OFFSET) & SWAP_FILE_MASK;
            storeSwapPutInt32(rec + SWAP_LOG_NUMBER_OFFSET, (uint32_t)storeDirMakeFileno(d->dirn, (int)n));
        }
        if (storeDirWriteRewriteSwapLog(d->dirn, d->rewrite_fd, out, fill * SWAP_LOG_ENTRY_SZ) < 0)
            d->rewrite_fd = -1;
        count += (int)(end - d->rewrite_next);
        d->rewrite_next = end;
    }
    xfree(out);
    if (d->rewrite_fd >= 0 && d->rewrite_next < d->log_records)
        return count;
    fclose(d->log);
    d->log = NULL;
    if (d->rewrite_fd >= 0)
        storeDirCloseRewriteSwapLog(d->dirn, d->rewrite_fd);
    d->rewrite_fd = -1;
    return -1;
}

int storeRebuildMaySwapIn(const StoreEntry *e)
{
    if (EBIT_TEST(e->flags, ENTRY_VALIDATED))
        return 1;
    return !storeDoubleCheck && e->swap_file_number >= 0;
}

/* ---- scan of the swap files ---- */

/* The number at the start of a name, as "%x" reads it; -1 when the name does
 * not begin with a hexadecimal digit. */
static int rebuildNameNumber(const char *name)
{
    if (!isxdigit((unsigned char)name[0]))
        return -1;
    unsigned long n = strtoul(name, NULL, 16);
    return (int)(n & 0x7FFFFFFF);
}

int storeGetNextFile(RebuildDir *d, int *fileno)
{
    const SwapDir *sd = &Config.cacheSwap.swapDirs[d->dirn];
    int fd = -1;
    int used = 0;
    debug(20, 3)("storeGetNextFile: flag=%d, %d: /%02X/%02X\n", d->flag, d->dirn, d->l1_index, d->l2_index);
    if (d->done)
        return -2;
    while (fd < 0 && d->done == 0) {
        fd = -1;
        if (d->flag == 0) {
            d->done = 0;
            d->l1_index = d->l2_index = 0;
            d->dir_entries = 0;
            d->flag = 1;
        }
        if (d->dir_entries == 0) {
            snprintf(d->dir_path, sizeof(d->dir_path), "%s/%02X/%02X", sd->path, d->l1_index, d->l2_index);
            if (d->dir_stream)
                closedir(d->dir_stream);
            d->dir_stream = opendir(d->dir_path);
            if (!d->dir_stream) {
                debug(50, 1)("storeGetNextFile: opendir: %s: %s\n", d->dir_path, xstrerror());
            } else {
                /* "." and ".." are skipped by name below: the file system
                 * does not promise to list them first. */
                debug(20, 3)("storeGetNextFile: Directory %s\n", d->dir_path);
            }
        }
        if (d->dir_stream && (d->dirent = readdir(d->dir_stream)) != NULL) {
            d->dir_entries++;
            int n = rebuildNameNumber(d->dirent->d_name);
            if (n < 0) {
                debug(20, 3)("storeGetNextFile: invalid %s\n", d->dirent->d_name);
                continue;
            }
            d->fileno = storeDirMakeFileno(d->dirn, n);
            if (!storeDirFilenoInPlace(d->fileno, d->dirn, d->l1_index, d->l2_index) ||
                !storeDirFilenoInRange(d->fileno)) {
                debug(20, 3)("storeGetNextFile: %08X does not belong in %d/%d/%d\n", (unsigned int)d->fileno,
                             d->dirn, d->l1_index, d->l2_index);
                continue;
            }
            used = storeDirMapTest(d->fileno);
            if (used) {
                debug(20, 3)("storeGetNextFile: Locked, continuing with next.\n");
                continue;
            }
            int plen = snprintf(d->file_path, sizeof(d->file_path), "%s/%s", d->dir_path, d->dirent->d_name);
            if (plen < 0 || plen >= (int)sizeof(d->file_path)) {
                /* A cut path would name another file. */
                debug(20, 3)("storeGetNextFile: invalid %s\n", d->dirent->d_name);
                continue;
            }
            debug(20, 3)("storeGetNextFile: Opening %s\n", d->file_path);
            fd = file_open(d->file_path, O_RDONLY, NULL, NULL);
            if (fd < 0)
                debug(50, 1)("storeGetNextFile: %s: %s\n", d->file_path, xstrerror());
            else
                store_open_disk_files++;
            continue;
        }
        d->dir_entries = 0;
        if (++d->l2_index >= sd->l2) {
            d->l2_index = 0;
            if (++d->l1_index >= sd->l1) {
                d->l1_index = 0;
                d->done = 1;
            }
        }
    }
    if (d->done && d->dir_stream) {
        closedir(d->dir_stream);
        d->dir_stream = NULL;
    }
    *fileno = d->fileno;
    return fd;
}

static void storeRebuildCloseFile(int fd)
{
    file_close(fd);
    store_open_disk_files--;
}

/* What the scan found in one swap file. */
struct ScannedFile {
    unsigned char key[MD5_DIGEST_CHARS];
    SwapMetaEntryBlock block;
    int header_length;
};

/* Parses the header of the bytes read; 0 when the file is not usable. */
static int storeRebuildParseFile(const char *buf, int len, ScannedFile *f)
{
    memset(f, 0, sizeof(*f));
    SwapMetaTlv *tlv_list = storeSwapMetaUnpack(buf, len, &f->header_length);
    if (tlv_list == NULL) {
        debug(20, 1)("storeRebuildFromDirectory: failed to get meta data\n");
        return 0;
    }
    debug(20, 3)("storeRebuildFromDirectory: successful swap meta unpacking\n");
    int ok = 1;
    for (SwapMetaTlv *t = tlv_list; t; t = t->next) {
        if (t->type == SWAP_META_KEY) {
            if (t->length != MD5_DIGEST_CHARS)
                ok = 0;
            else
                memcpy(f->key, t->value, MD5_DIGEST_CHARS);
        } else if (t->type == SWAP_META_ENTRY) {
            if (t->length != STORE_HDR_METASIZE)
                ok = 0;
            else
                storeSwapMetaEntryUnpack((const unsigned char *)t->value, &f->block);
        }
    }
    storeSwapMetaFree(tlv_list);
    if (!ok)
        debug(20, 1)("storeRebuildFromDirectory: failed to get meta data\n");
    return ok;
}

/* Removes a scanned file that no entry will own. Its number stays taken
 * until the unlink helper has answered, or a new object could be given the
 * number, write its file first and then lose it to the late removal. */
static void storeRebuildRemoveFile(int fileno)
{
    storeDirMapSet(fileno);
    storeUnlinkFileno(fileno);
    storeDirMapClear(fileno);
}

int storeRebuildFromDirectory(RebuildDir *d)
{
    int count;
    debug(20, 3)("storeRebuildFromDirectory: DIR #%d\n", d->dirn);
    for (count = 0; count < d->speed; count++) {
        int fileno = -1;
        int fd = storeGetNextFile(d, &fileno);
        if (fd == -2) {
            debug(20, 1)("storeRebuildFromDirectory: DIR #%d done!\n", d->dirn);
            storeDirCloseTmpSwapLog(d->dirn);
            return -1;
        }
        if (fd < 0)
            continue;
        struct stat sb;
        if (fstat(fd, &sb) < 0) {
            debug(20, 1)("storeRebuildFromDirectory: fstat(FD %d): %s\n", fd, xstrerror());
            storeRebuildCloseFile(fd);
            continue;
        }
        if ((++RebuildState.entries_scanned & REBUILD_REPORT_MASK) == 0)
            debug(20, 1)("  %7d files opened so far.\n", RebuildState.entries_scanned);
        debug(20, 9)("file_in: fd=%d %08X\n", fd, (unsigned int)fileno);
        statCounter.syscalls.disk.reads++;
        char hdr_buf[REBUILD_READ_SZ];
        ssize_t len = pread(fd, hdr_buf, sizeof(hdr_buf), 0);
        if (len < 0) {
            debug(20, 1)("storeRebuildFromDirectory: read(FD %d): %s\n", fd, xstrerror());
            storeRebuildCloseFile(fd);
            continue;
        }
        storeRebuildCloseFile(fd);
        if (sb.st_size == 0)
            continue;
        ScannedFile f;
        if (!storeRebuildParseFile(hdr_buf, (int)len, &f)) {
            storeRebuildRemoveFile(fileno);
            continue;
        }
        if (storeKeyNull(f.key)) {
            debug(20, 1)("storeRebuildFromDirectory: NULL key\n");
            storeRebuildRemoveFile(fileno);
            continue;
        }
        uint32_t size = (uint32_t)sb.st_size;
        if (f.block.swap_file_sz != 0 && f.block.swap_file_sz != size &&
            f.block.swap_file_sz != size - (uint32_t)f.header_length) {
            debug(20, 1)("storeRebuildFromDirectory: SIZE MISMATCH %d!=%d\n", (int)f.block.swap_file_sz, (int)size);
            storeRebuildRemoveFile(fileno);
            continue;
        }
        if (EBIT_TEST(f.block.flags, KEY_PRIVATE)) {
            storeRebuildRemoveFile(fileno);
            RebuildState.invalid_flags++;
            continue;
        }
        StoreEntry *e = storeGet(f.key);
        if (e) {
            if (e->lastref >= f.block.lastref || !storeRebuildRestored(e)) {
                /* The file stays without an owner, for the cleaner. */
                RebuildState.duplicates_purged++;
                continue;
            }
            storeRelease(e);
            RebuildState.duplicates_purged++;
        }
        RebuildState.objects_loaded++;
        debug(20, 5)("storeRebuildFromDirectory: timestamp %d lastref %d expires %d lastmod %d size %u\n",
                     (int)f.block.timestamp, (int)f.block.lastref, (int)f.block.expires, (int)f.block.lastmod,
                     (unsigned int)size);
        e = StoreAddDiskRestore(f.key, fileno, size, f.block.expires, f.block.timestamp, f.block.lastref,
                                f.block.lastmod, f.block.refcount, f.block.flags);
        storeEntryDump(e, 5);
        /* Journalled at once, so that a crash after the scan loses nothing. */
        storeDirSwapLog(e, SWAP_LOG_ADD);
    }
    return count;
}

/* ---- driving the rebuild ---- */

static StoreRebuildDoneHook *storeRebuildDoneHook = nullptr;

void storeRebuildSetDoneHook(StoreRebuildDoneHook *hook)
{
    storeRebuildDoneHook = hook;
}

/* State of the validation pass. */
static int cleanupBucket = -1;
static unsigned int cleanupSeenSize = 0;
static int cleanupValidated = 0;
static int cleanupErrors = 0;

/* State of the check of the swap files after it. */
static int checkBucket = -1;
static unsigned int checkSeenSize = 0;
static int checkFiles = 0;
static int checkReleased = 0;
/* The directories whose files are checked: those rebuilt from a log that
 * was not written clean. A clean log holds what the index held, and a scan
 * reads every file itself; a log written as things happened may end in a
 * torn or damaged record. Checking every file after every restart would
 * stat a million files after a clean one, on a cold disk a disk read each. */
static std::vector<char> checkDirs;

void storeRebuildStart(void)
{
    memset(&RebuildState, 0, sizeof(RebuildState));
    RebuildState.start = currentSeconds;
    cleanupBucket = -1;
    cleanupSeenSize = 0;
    cleanupValidated = 0;
    cleanupErrors = 0;
    checkBucket = -1;
    checkSeenSize = 0;
    checkFiles = 0;
    checkReleased = 0;
    checkDirs.assign((size_t)std::max(Config.cacheSwap.n_configured, 0), 0);
    /* A check left from an earlier rebuild (a test may run several) waits
     * for this one's validation. */
    if (eventQueued(storeRebuildCheckFiles, NULL))
        eventDelete(storeRebuildCheckFiles, NULL);
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        RebuildDir *d = (RebuildDir *)xcalloc(1, sizeof(RebuildDir));
        d->dirn = i;
        d->speed = foregroundRebuild ? REBUILD_SPEED_FOREGROUND : REBUILD_SPEED;
        int clean = 0;
        int zero = 0;
        FILE *fp = storeDirOpenTmpSwapLog(i, &clean, &zero);
        if (fp == NULL || zero) {
            if (fp)
                fclose(fp);
            d->step = storeRebuildFromDirectory;
        } else {
            d->step = storeRebuildFromSwapLog;
            d->log = fp;
            d->clean = clean;
            checkDirs[(size_t)i] = !clean;
            storeRebuildSetUpLog(d);
        }
        d->next = RebuildState.rebuild_dirs;
        RebuildState.rebuild_dirs = d;
        debug(20, 1)("Rebuilding storage in Cache Dir #%d (%s)\n", i, clean ? "CLEAN" : "DIRTY");
    }
    storeDirSetHoldHook(storeRebuildHoldHook);
    eventAdd("storeRebuild", storeRebuildStep, NULL, 0.0, 1);
}

void storeRebuildStep(void *unused)
{
    (void)unused;
    for (;;) {
        RebuildDir *d = RebuildState.rebuild_dirs;
        if (d == NULL) {
            storeRebuildDone();
            return;
        }
        RebuildState.rebuild_dirs = d->next;
        d->next = NULL;
        if (d->step(d) < 0) {
            if (d->dir_stream)
                closedir(d->dir_stream);
            xfree(d->chunk);
            xfree(d->hold_buf);
            xfree(d->seen);
            xfree(d->deleted);
            xfree(d->kept);
            xfree(d);
        } else {
            RebuildDir **T = &RebuildState.rebuild_dirs;
            while (*T)
                T = &(*T)->next;
            *T = d;
        }
        if (!foregroundRebuild)
            break;
    }
    eventAdd("storeRebuild", storeRebuildStep, NULL, 0.0, 1);
}

void storeRebuildDone(void)
{
    time_t dt = currentSeconds - RebuildState.start;
    debug(20, 1)("Finished rebuilding storage disk.\n");
    debug(20, 1)("  %7d Entries read from previous logfile.\n", RebuildState.log_entries_read);
    debug(20, 1)("  %7d Entries scanned from swap files.\n", RebuildState.entries_scanned);
    debug(20, 1)("  %7d Invalid entries.\n", RebuildState.invalid_entries);
    debug(20, 1)("  %7d With invalid flags.\n", RebuildState.invalid_flags);
    debug(20, 1)("  %7d Objects loaded.\n", RebuildState.objects_loaded);
    debug(20, 1)("  %7d Objects expired.\n", RebuildState.objects_expired);
    debug(20, 1)("  %7d Objects cancelled.\n", RebuildState.objects_cancelled);
    debug(20, 1)("  %7d Duplicate URLs purged.\n", RebuildState.duplicates_purged);
    debug(20, 1)("  %7d Swapfile clashes avoided.\n", RebuildState.clashes_avoided);
    debug(20, 1)("  Took %d seconds (%6.1f objects/sec).\n", dt < 0 ? 0 : (int)dt,
                 (double)RebuildState.objects_loaded / (dt < 1 ? 1.0 : (double)dt));
    debug(20, 1)("Beginning Validation Procedure\n");
    eventAdd("storeCleanup", storeCleanup, NULL, 0.0, 1);
}

/* 1 when the entry's swap file passes the "-S" check. */
static int storeCleanupDoubleCheck(const StoreEntry *e)
{
    struct stat sb;
    const char *path = storeSwapFilePath(e->swap_file_number, NULL);
    if (stat(path, &sb) < 0) {
        cleanupErrors++;
        debug(20, 0)("storeCleanup: MISSING SWAP FILE\n");
        debug(20, 0)("storeCleanup: FILENO %08X\n", (unsigned int)e->swap_file_number);
        debug(20, 0)("storeCleanup: PATH %s\n", path);
        storeEntryDump(e, 0);
        return 0;
    }
    if (sb.st_size != (off_t)e->swap_file_sz) {
        cleanupErrors++;
        debug(20, 0)("storeCleanup: SIZE MISMATCH\n");
        debug(20, 0)("storeCleanup: FILENO %08X\n", (unsigned int)e->swap_file_number);
        debug(20, 0)("storeCleanup: PATH %s\n", path);
        debug(20, 0)("storeCleanup: ENTRY SIZE: %d, FILE SIZE: %d\n", (int)e->swap_file_sz, (int)sb.st_size);
        storeEntryDump(e, 0);
        return 0;
    }
    return 1;
}

static void storeCleanupReportLost(void)
{
    FILE *fp = fopen("swap.count", "rb");
    if (!fp)
        return;
    unsigned char b[4];
    if (fread(b, 1, sizeof(b), fp) == sizeof(b)) {
        int count = (int)storeSwapGetInt32(b);
        if (cleanupValidated - count < -REBUILD_LOST_WARN) {
            printf("WARNING! You suddenly have lost more than 200 cache objects!\n"
                   "If this is not OK, please delete swap.* files to rebulid cache!\n");
            fflush(stdout);
            debug(20, 1)("WARNING! You suddenly have lost more than 200 cache objects! If this is not OK, "
                         "please delete swap.* files to rebulid cache!\n");
        }
    }
    fclose(fp);
}

/* Validates the entries of one bucket that have a swap file. */
static void storeCleanupBucket(unsigned int bucket)
{
    for (hash_link *link = hash_bucket_head(store_table, bucket); link; link = link->next) {
        StoreEntry *e = (StoreEntry *)link;
        if (EBIT_TEST(e->flags, ENTRY_VALIDATED))
            continue;
        if (e->swap_file_number < 0)
            continue;
        if (storeDoubleCheck && !storeCleanupDoubleCheck(e))
            continue;
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        if ((++cleanupValidated & REBUILD_REPORT_MASK) == 0)
            debug(20, 1)("  %7d Entries Validated so far.\n", cleanupValidated);
    }
}

void storeCleanup(void *unused)
{
    (void)unused;
    /* The index may grow meanwhile: its splits only move entries to later
     * buckets, which the pass visits still, or has visited before they moved. */
    if (!storeHashWalkDone((unsigned int)(cleanupBucket + 1), cleanupSeenSize)) {
        int n = storeHashWalkBuckets(&cleanupSeenSize);
        for (; n > 0 && cleanupBucket + 1 < (int)store_table->size; n--)
            storeCleanupBucket((unsigned int)++cleanupBucket);
        eventAdd("storeCleanup", storeCleanup, NULL, 0.0, 1);
        return;
    }
    debug(20, 1)("  Completed Validation Procedure\n");
    debug(20, 1)("  Validated %d Entries\n", cleanupValidated);
    debug(20, 1)("  store_swap_size = %dk\n", store_swap_size);
    storeCleanupReportLost();
    store_rebuilding = 0;
    if (storeDoubleCheck && cleanupErrors > 0)
        fatalPrintf("storeCleanup: %d swap files are missing or have the wrong size", cleanupErrors);
    /* "-S" checked every file already. */
    if (!storeDoubleCheck && std::count(checkDirs.begin(), checkDirs.end(), 1) > 0 &&
        !eventQueued(storeRebuildCheckFiles, NULL))
        eventAdd("storeRebuildCheckFiles", storeRebuildCheckFiles, NULL, 0.0, 1);
    if (storeRebuildDoneHook)
        storeRebuildDoneHook();
}

/* ---- the check of the swap files ---- */

/* 1 when the entry's swap file is checked: a complete file that nothing
 * reads (a reader checks the file itself) and nothing is writing. */
static int storeCheckFileWanted(const StoreEntry *e)
{
    if (e->swap_file_number < 0 || e->swap_status != SWAPOUT_DONE || e->mem_obj != NULL || storeEntryLocked(e))
        return 0;
    const size_t dirn = (size_t)(e->swap_file_number >> SWAP_DIR_SHIFT);
    return dirn < checkDirs.size() && checkDirs[dirn];
}

/* 1 when the entry's swap file exists with the size the entry counts. */
static int storeCheckFileAgrees(const StoreEntry *e)
{
    char path[SWAP_PATH_SZ];
    storeSwapFilePath(e->swap_file_number, path);
    struct stat sb;
    if (stat(path, &sb) < 0) {
        debug(20, 2)("storeRebuildCheckFiles: %s: %s\n", path, xstrerror());
        return 0;
    }
    if (sb.st_size != (off_t)e->swap_file_sz) {
        debug(20, 2)("storeRebuildCheckFiles: %s: Size mismatch: %lld(stat) != %u(object)\n", path,
                     (long long)sb.st_size, (unsigned int)e->swap_file_sz);
        return 0;
    }
    return 1;
}

/* Checks the files of one bucket's entries; releases those that disagree
 * once the bucket is walked, as a release takes an entry out of it. */
static void storeCheckBucket(unsigned int bucket)
{
    static std::vector<StoreEntry *> wrong;
    wrong.clear();
    for (hash_link *link = hash_bucket_head(store_table, bucket); link; link = link->next) {
        StoreEntry *e = (StoreEntry *)link;
        if (!storeCheckFileWanted(e))
            continue;
        checkFiles++;
        if (!storeCheckFileAgrees(e))
            wrong.push_back(e);
    }
    for (StoreEntry *e : wrong)
        storeRelease(e);
    checkReleased += (int)wrong.size();
}

void storeRebuildCheckFiles(void *unused)
{
    (void)unused;
    if (!storeHashWalkDone((unsigned int)(checkBucket + 1), checkSeenSize)) {
        storeHashWalkBuckets(&checkSeenSize);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int n = 0; checkBucket + 1 < (int)store_table->size; n++) {
            /* A stat may wait for the disk: the clock is read after each bucket. */
            if (n > 0 && rebuildUsecSince(&start) >= REBUILD_STEP_USEC)
                break;
            storeCheckBucket((unsigned int)++checkBucket);
        }
        eventAdd("storeRebuildCheckFiles", storeRebuildCheckFiles, NULL, 0.0, 1);
        return;
    }
    debug(20, 1)("storeRebuildCheckFiles: %d swap files checked, %d missing or of another size released\n",
                 checkFiles, checkReleased);
}
