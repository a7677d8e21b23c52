/*
 * Cache directories: the SwapDir records, swap-file numbers and their paths,
 * the choice of a directory for a new swap file, the disk-usage counters, the
 * check and creation of the directory tree, the "storedir" page, and each
 * directory's swap log (the journal of ADD and DEL records, the temporary log
 * of the rebuild and the clean rewrite). The configuration fills the SwapDir
 * records; the store, swap-out, the rebuild and the release use the rest.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "store/filemap.h"
#include "store/store_swapmeta.h"

struct Packer;
struct StoreEntry;

/* Longest swap-file path, terminating NUL included. */
#define SWAP_PATH_SZ 256
/* Path buffer used while creating the tree. */
#define SWAP_DIR_CREATE_PATH_SZ 260

/* Swap-file numbers: directory in bits 24-31, file number in the low 24. */
#define SWAP_DIR_SHIFT 24
#define SWAP_FILE_MASK 0x00FFFFFF
/* The file numbers a directory may have: every number a record can carry. */
#define SWAP_FILE_NUMBERS (SWAP_FILE_MASK + 1)

/* One cache directory, one per "cache_dir" line. The parser fills path,
 * max_size, l1, l2, flags.read_only and swaplog_fd (-1); the other fields
 * start at zero and belong to this module. */
struct SwapDir {
    char *path;      /* owned */
    int l1;          /* first-level subdirectories, at least 1 */
    int l2;          /* second-level subdirectories in each, at least 1 */
    int cur_size;    /* KB held by this directory's swap files and claimed by
                      * its swap-outs under way */
    int max_size;    /* KB configured (storeDirMaxSize: KB allowed now) */
    int fileno_hint; /* where the next search for a free number starts */
    fileMap *map;    /* owned; none until the first storeDirConfigure */
    int swaplog_fd;  /* the open swap log, -1 when closed */
    fileMap *held;   /* owned; while the log is replayed, the numbers it names */
    int pending_size;   /* KB of cur_size claimed by swap-outs under way */
    int full_size;      /* while flags.disk_full: KB the disk has room for */
    time_t full_at;     /* the last full-disk error of this directory */
    time_t log_tried;   /* the last rewrite of a log that lost records */
    struct {
        unsigned int selected : 1;   /* queued by the last directory choice */
        unsigned int read_only : 1;  /* "read-only" on the cache_dir line */
        unsigned int rebuilding : 1; /* swaplog_fd is the rebuild's ".new" log */
        unsigned int holding : 1;    /* held is not complete yet: no number is given */
        unsigned int disk_full : 1;  /* the disk refused a write: full_size holds */
        unsigned int log_lost : 1;   /* records of the swap log were not written */
    } flags;
};

/* KB held by all swap files that the index counts. */
extern int store_swap_size;
/* Number of swap files counted. */
extern int n_disk_objects;

/* ---- swap-file numbers, paths and maps ---- */

/* dirn x 2^24 + (n AND 0xFFFFFF). */
int storeDirMakeFileno(int dirn, int n);

/*
 * The path of a swap file, "%s/%02X/%02X/%08X", cut at 255 characters. With a
 * buffer (at least SWAP_PATH_SZ bytes) the path is written there and the
 * buffer returned; without one a static buffer is used, overwritten by the
 * next such call. The directory is (fileno >> 24) mod the number configured.
 * REQUIRES: at least one directory is configured.
 */
char *storeSwapFilePath(int fileno, char *buf);

/* file_map_test / file_map_set on the map of directory (fileno >> 24) with the
 * low 24 bits; 0 / -1 for a directory that is not configured. A set number
 * beyond the map's capacity but in range grows the map. */
int storeDirMapTest(int fileno);
int storeDirMapSet(int fileno);

/*
 * Gives up a number held by its caller. While the unlink helper still has a
 * removal of the number's file outstanding, the number stays reserved and is
 * cleared when the helper has answered for it, so that no new swap file is
 * written under a path that is about to be removed.
 */
void storeDirMapClear(int fileno);

/* Chooses a directory (storeDirPick) and allocates a number from its map,
 * never one that the directory holds back; a map with no free number grows.
 * Returns the whole swap-file number, or -1 when the map is full and at its
 * limit (the object then is not swapped out). */
int storeDirAllocateFileno(void);

/*
 * While a directory's swap log is replayed, new swap files must not take the
 * numbers of records not read yet, or the new file would overwrite a stored
 * object and the record would then be skipped as a clash. storeDirHoldBack
 * holds a number back (hold 1) or lets it go again (hold 0; a number out of
 * range: nothing); storeDirHoldNone ends that for directory dirn once its
 * log is read.
 */
void storeDirHoldBack(int fileno, int hold);
void storeDirHoldNone(int dirn);
/* While a directory is holding (its held map is not complete yet), a number
 * asked of it calls the hook, which completes the map when it can; a
 * directory still holding then gives none. storeDirHoldNone ends the
 * holding. */
typedef void StoreDirHoldHook(int dirn);
void storeDirSetHoldHook(StoreDirHoldHook *hook);
/* The map of the numbers directory dirn holds back, made empty when it has
 * none, for a caller that marks and clears many numbers (file_map_mark and
 * file_map_clear with numbers without the directory part). It may hold any
 * of the SWAP_FILE_NUMBERS, whatever the directory's map may grow to: a
 * reconfiguration may let the map grow later, and a number held back must
 * stay so. REQUIRES: dirn is configured and has its map. */
fileMap *storeDirHoldMap(int dirn);

/* The directory for the next new swap file; 0 with one directory. */
int storeDirPick(void);

/* 1 when the number's directory is configured and its file number is below
 * the limit that directory's map may grow to, else 0. */
int storeDirFilenoInRange(int fileno);

/* 1 when a swap file of size bytes fits in the number's directory at all
 * (its max_size), else 0, also for a directory that is not configured. */
int storeDirSizePossible(int fileno, uint64_t size);

/* 1 when the file's first- and second-level indexes in directory dirn are d1
 * and d2. REQUIRES: dirn is a configured directory. */
int storeDirFilenoInPlace(int fileno, int dirn, int d1, int d2);

/* Adds (sign +1) or subtracts (sign -1) ceil(size / 1024) KB to the file's
 * directory and to store_swap_size, and counts n_disk_objects. */
void storeDirAdjustSize(int fileno, int64_t size_in_bytes, int sign);

/*
 * The swap file of a swap-out under way counts in its directory's cur_size
 * and in store_swap_size before it is complete, so that the choice of a
 * directory, admission and replacement see it: storeDirClaim adds kb KB to
 * the number's directory (a negative kb gives them back; n_disk_objects is
 * not counted), and storeDirHasRoom is 1 when kb more KB keep the directory
 * within storeDirMaxSize, else 0.
 */
void storeDirClaim(int fileno, int kb);
int storeDirHasRoom(int fileno, int kb);

/* The KB directory dirn may hold now: its configured max_size, or less
 * while its disk is full. REQUIRES: dirn is configured. */
int storeDirMaxSize(int dirn);

/*
 * A write to the file's directory failed with a full disk. Until its disk
 * has room for its whole configured size again (storeDirCheckRoom), the
 * directory may hold (storeDirMaxSize) what its complete swap files and the
 * free space of its file system (statvfs) make, less a part kept for the
 * logs; for a few seconds after the error, and when the disk cannot tell,
 * no more than its complete swap files. Config.cache_swap and the water
 * marks follow (storeConfigure).
 */
void storeDirNoteDiskFull(int fileno);

/*
 * Once a second at most, from the maintenance events: the room of the
 * directories whose disk was full is measured again, and one whose disk
 * has room for its configured size again (and refused no write for a few
 * seconds) gets that size back. Once the store is rebuilt, a swap log that
 * lost records is made whole by a clean rewrite of the logs, when the disk
 * has room for it.
 */
void storeDirCheckRoom(void);

/* Recomputes Config.cache_swap and creates or grows the maps (2 x max_size /
 * store_avg_object_size numbers each; a map never shrinks), and lets each
 * grow when it fills, up to 4 numbers per KB of max_size (at most 2^24). */
void storeDirConfigure(void);

/* Sum of the bits set over all maps. */
int storeDirMapBitsInUse(void);

/* The path of directory dirn. REQUIRES: dirn is configured. */
const char *storeSwapDir(int dirn);

/* Start-up check: every directory and first-level directory exists and is a
 * directory. Returns 0, or -1 after logging the first failure. */
int storeVerifyCacheDirs(void);

/* "-z": creates every directory, first- and second-level directory (mode
 * 0750). Ends the process through fatalPrintf when a path exists but is not a
 * directory, or cannot be made. */
void storeCreateSwapDirectories(void);

/* The "storedir" cache-manager page. */
void storeDirReport(Packer *p);

/* ---- swap logs ---- */

/* Operations of a swap-log record. */
enum swap_log_op {
    SWAP_LOG_NOP = 0,
    SWAP_LOG_ADD = 1,
    SWAP_LOG_DEL = 2,
    SWAP_LOG_MAX = 3
};

/* Names of the operations, indexed by op. */
extern const char *swapLogOpNames[];

/* Bytes of one swap-log record on disk: op, three zero bytes, the number,
 * the entry block (as the swap-file header holds it), the key. */
#define SWAP_LOG_ENTRY_SZ 48
#define SWAP_LOG_NUMBER_OFFSET 4
#define SWAP_LOG_BLOCK_OFFSET 8
#define SWAP_LOG_KEY_OFFSET 32

/* One swap-log record in memory; storeSwapLogPack and storeSwapLogUnpack
 * convert it to and from its 48 little-endian bytes on disk. */
struct SwapLogEntry {
    uint8_t op;
    int32_t swap_file_number;
    SwapMetaEntryBlock entry;
    unsigned char key[16];
};

/* Writes the record's 48 bytes to out (the three bytes after op are zero). */
void storeSwapLogPack(const SwapLogEntry *s, unsigned char *out);
/* Reads a record from 48 bytes. */
void storeSwapLogUnpack(const unsigned char *in, SwapLogEntry *s);
/* Fills a record (op and the entry's fields). */
void storeSwapLogFill(SwapLogEntry *s, const StoreEntry *e, int op);

/*
 * The swap log's name of directory dirn: "<path>/swap.state", or, with
 * "cache_swap_log", "<base>.%02d"; suffix (".new", ".clean", ".last-clean")
 * is appended when given. A static buffer, overwritten by the next call.
 */
char *storeDirSwapLogPath(int dirn, const char *suffix);

/* Appends one ADD or DEL record for the entry to its directory's log, through
 * the disk write queue. Entries with ENTRY_SPECIAL are never logged. A
 * record that cannot be written (with the records queued behind it) marks
 * the log as having lost records (flags.log_lost; a full disk also calls
 * storeDirNoteDiskFull), and a record written in part is cut off, so that
 * the log keeps whole records. REQUIRES: the entry has a swap-file number of
 * a configured directory and a public key. */
void storeDirSwapLog(const StoreEntry *e, int op);

/* Opens every directory's log for appending; a directory being rebuilt gets
 * its ".new" log again. Ends the process when a log cannot be opened. */
void storeDirOpenSwapLogs(void);

/* Closes every open log (queued records are written first). */
void storeDirCloseSwapLogs(void);

/*
 * Prepares the rebuild of directory dirn: with no log, returns none; else
 * sets *zero (the log is empty) and *clean (the ".last-clean" marker is not
 * older than the log), makes the truncated ".new" log the directory's
 * swaplog_fd and returns the old log opened for reading; the caller closes
 * the stream. Ends the process when a file cannot be opened.
 */
FILE *storeDirOpenTmpSwapLog(int dirn, int *clean, int *zero);

/* End of a directory's rebuild: the ".new" log replaces the log, which is
 * then opened for appending. Ends the process when that fails. */
void storeDirCloseTmpSwapLog(int dirn);

/*
 * The rewrite of a log that the rebuild has read (in place of
 * storeDirCloseTmpSwapLog): storeDirOpenRewriteSwapLog opens the truncated
 * ".clean" file (the clean rewrite does not run while the store rebuilds)
 * and returns its descriptor, storeDirWriteRewriteSwapLog writes len bytes
 * of records to it, and storeDirCloseRewriteSwapLog appends the records of
 * the ".new" log after them, closes it and puts it in place of the log,
 * which is then opened for appending; the ".new" log is removed. When a
 * step fails (a full disk), the rewrite is given up: the descriptor is
 * closed, and the directory keeps its old log, which lacks the records of
 * the ".new" log (flags.log_lost; a full disk also calls
 * storeDirNoteDiskFull), and appends to it again; storeDirOpenRewriteSwapLog
 * then returns -1, and storeDirWriteRewriteSwapLog -1 (else 0).
 */
int storeDirOpenRewriteSwapLog(int dirn);
int storeDirWriteRewriteSwapLog(int dirn, int fd, const unsigned char *buf, int len);
void storeDirCloseRewriteSwapLog(int dirn, int fd);

/*
 * The clean rewrite: writes every swapped-out entry with a public key, least
 * recently used first, to each directory's ".clean" file, makes it durable
 * and renames it over the log (which then has lost no record), leaves the
 * ".last-clean" marker and writes "swap.count". A directory whose ".clean"
 * file cannot be written keeps its log. Reopens the logs when reopen is 1.
 * Does nothing (returns 0) while the store is rebuilding. Returns the number
 * of entries written.
 */
int storeDirWriteCleanLogs(int reopen);

/* The store's death hook (fatalAddHook): the clean rewrite, except on an
 * orderly fatal error while the store is rebuilding, which logs nothing. */
void storeDirDeathHook(int orderly);
