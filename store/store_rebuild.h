/*
 * The index rebuild at start-up: each cache directory is read from its swap
 * log or, without a usable log, by scanning its swap files, a few dozen
 * entries per timed event while the server already serves; then a validation
 * pass walks the index and marks every entry. A log is read from its end, so
 * that the objects used or stored last come back first, and is then written
 * again from the records the index kept, in the order it had them.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include <dirent.h>

#include "store/store_dir.h"
#include "store/store_key_md5.h"

struct StoreEntry;
struct RebuildDir;

/* 1 from process start until the rebuild and its validation have ended. */
extern int store_rebuilding;

/* Records or files handled per directory per step. */
#define REBUILD_SPEED 50
#define REBUILD_SPEED_FOREGROUND (1 << 30)
/* A step of a log's replay goes on in runs of REBUILD_SPEED records while it
 * has taken less than REBUILD_STEP_USEC microseconds, up to REBUILD_STEP_MAX
 * records: a record costs about a microsecond, and a loop pass between two
 * steps as much as a few hundred of them under load. */
#define REBUILD_STEP_USEC 1000
#define REBUILD_STEP_MAX 4000
/* The first step of a log's reading reads at least this many records from
 * its end, whatever they take: the objects used last before a clean
 * shutdown, or stored last before a crash, are hits for the first requests
 * after a restart. */
#define REBUILD_FIRST_STEP 16384

/* Counts of one rebuild, printed by storeRebuildDone. */
struct RebuildState {
    RebuildDir *rebuild_dirs; /* the queue, worked round-robin */
    int objects_loaded;
    int objects_expired;
    int log_entries_read;
    int entries_scanned;
    int clashes_avoided;
    int duplicates_purged;
    int objects_cancelled;
    int invalid_entries;
    int invalid_flags;
    time_t start;
};

/* The counts of the current rebuild (the variable hides the type's name). */
extern struct RebuildState RebuildState;

typedef int RebuildStepFn(RebuildDir *d);

/* The reading state of one directory. */
struct RebuildDir {
    int dirn;
    int records_read;
    FILE *log; /* the old swap log being replayed, or none */
    int speed;
    int clean;
    int l1_index;
    int l2_index;
    int flag; /* 0 until the scan is set up */
    int done; /* the scan passed the last second-level directory */
    int dir_entries;
    int fileno;
    struct dirent *dirent;
    DIR *dir_stream;
    RebuildStepFn *step;
    RebuildDir *next;
    /* A log is read from its end: records are counted from its start, and
     * those before next_record are still to be read. Then it is written
     * again, from record rewrite_next on. */
    int64_t log_records;  /* whole records in the log */
    int64_t next_record;
    unsigned char *chunk; /* owned; records read at once, from chunk_first on */
    int64_t chunk_first;
    /* Bit arrays, owned: by number (every number a record can carry), the
     * numbers whose latest record has been read and those of them whose
     * latest record is a DEL; by record, the records entries came back
     * from. */
    uint64_t *seen;
    uint64_t *deleted;
    uint64_t *kept;
    int rewrite_fd;   /* the log written again, -1 */
    int64_t rewrite_next;
    /* The first pass, from the log's start, reads the records before
     * hold_next into hold_buf (owned), while the directory is holding. */
    int64_t hold_next;
    unsigned char *hold_buf;
    char dir_path[SWAP_PATH_SZ];
    char file_path[SWAP_PATH_SZ];
};

/* Sets the rebuild up and queues the event "storeRebuild". */
void storeRebuildStart(void);

/* What runs once the rebuild and its validation have ended. The main
 * program sets it to the first rebuild of this cache's digest before the
 * store starts (NULL: nothing, the default). */
typedef void StoreRebuildDoneHook(void);
void storeRebuildSetDoneHook(StoreRebuildDoneHook *hook);

/* The event "storeRebuild": one step of the first queued directory. */
void storeRebuildStep(void *unused);

/*
 * Reads up to speed records of the log from its end (more while the step is
 * short), the latest record of each swap file first: it alone counts, older
 * ones naming the file are passed over. An entry comes back at the tail of
 * store_lru, behind every entry already there. Once the log is read, the
 * step becomes storeRebuildRewriteLog. Returns the number of records read.
 */
int storeRebuildFromSwapLog(RebuildDir *d);

/*
 * Writes the log again, a part per step: the records entries came back
 * from, in the order of the log, then the records appended meanwhile (the
 * ".new" log); the result replaces the log. Returns the records copied, or
 * -1 when done.
 */
int storeRebuildRewriteLog(RebuildDir *d);

/* Reads up to speed swap files; the number tried, or -1 when done. */
int storeRebuildFromDirectory(RebuildDir *d);

/* The next swap file to read: its descriptor and *fileno, -1 when this call
 * found none, or -2 when the directory is done. */
int storeGetNextFile(RebuildDir *d, int *fileno);

/*
 * 1 when a swap-in of e may go ahead: e is validated, or, without "-S"
 * (whose checks of the file come first), it has a swap file. Nothing the
 * rebuild has still to read can give e's file to another entry: a log is
 * read from its end, so the record an entry came back from is the latest
 * that names its file, and a scan opens each file once. The swap-in itself
 * checks the file's size and key, as for any entry; the validation pass
 * after the reading only marks entries.
 */
int storeRebuildMaySwapIn(const StoreEntry *e);

/* Adds an entry for a swap file to the index (STORE_OK, NOT_IN_MEMORY,
 * SWAPOUT_DONE, not yet validated), sets its map bit and counts its size in
 * its directory's use. */
StoreEntry *StoreAddDiskRestore(const StoreKey *key, int file_number, uint32_t size, time_t expires,
                                time_t timestamp, time_t lastref, time_t lastmod, uint16_t refcount,
                                uint16_t flags);

/* Writes the summary and queues the validation pass. */
void storeRebuildDone(void);

/* The event "storeCleanup": validates one bucket of the index per run, more
 * in an index grown past STORE_WALK_STEPS buckets or growing meanwhile.
 * Once the pass ends, queues storeRebuildCheckFiles when a directory was
 * rebuilt from a log not written clean (not with "-S", whose pass checked
 * every file). */
void storeCleanup(void *unused);

/*
 * The event "storeRebuildCheckFiles", once the rebuild is over: walks the
 * index, buckets for about REBUILD_STEP_USEC a run, and checks the swap file
 * of each complete entry that nothing uses (a reader checks its file
 * itself) in a directory whose log was not written clean: an entry whose
 * file is missing or has another size than the entry counts (a damaged log
 * names sizes that no file has) is released, so that the directory's use is
 * what its files hold. Logs the counts when the walk ends.
 */
void storeRebuildCheckFiles(void *unused);
