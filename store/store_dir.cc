/*
 * Cache directories and their swap logs: swap-file numbers and paths, the
 * file maps, the choice of a directory for each new swap file, the disk-use
 * counters, the check and creation of the tree, the "storedir" page, and the
 * journal of ADD and DEL records with its rebuild log and clean rewrite.
 */
#include "store/store_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/molvane.h"
#include "store/store.h"
#include "store/store_rebuild.h"
#include "store/store_swapin.h"

int store_swap_size = 0;
int n_disk_objects = 0;

const char *swapLogOpNames[] = {"SWAP_LOG_NOP", "SWAP_LOG_ADD", "SWAP_LOG_DEL", "SWAP_LOG_MAX"};

/* Mode of every directory the server creates: no access for other users. */
static const mode_t SWAP_DIR_MODE = 0750;
/* Buffer of the clean rewrite per directory. */
static const int CLEAN_BUF_SZ = 16384;
/* Assumed when "store_avg_object_size" is 0, which would divide by zero. */
static const unsigned int STORE_AVG_OBJECT_SIZE_DEFAULT = 13;
/* Numbers a directory's map may grow to, per KB of the directory: each swap
 * file counts at least 1 KB, so a directory within its size holds at most
 * one file per KB; the rest is room for swap-outs under way, removals the
 * unlink helper has not answered yet, and a store over its size. */
static const int SWAP_DIR_NUMBERS_PER_KB = 4;
/* Part of the free space of a full disk left to the logs (the swap log's
 * appends and its rewrite, and the other logs on the same disk): a 64th of
 * the directory's configured size, at least SWAP_DIR_LOG_ROOM_MIN_KB. */
static const int SWAP_DIR_LOG_ROOM_PART = 64;
static const int SWAP_DIR_LOG_ROOM_MIN_KB = 256;
/* Seconds after a full-disk error before the directory trusts its disk's
 * free space again, and between two rewrites of a log that lost records. */
static const time_t SWAP_DIR_FULL_RETRY = 10;

static int nconfigured(void)
{
    return Config.cacheSwap.n_configured;
}

static SwapDir *swapDir(int dirn)
{
    return &Config.cacheSwap.swapDirs[dirn];
}

/* The directory number of a swap-file number, or -1 when not configured. */
static int filenoDir(int fileno)
{
    if (fileno < 0)
        return -1;
    int dirn = fileno >> SWAP_DIR_SHIFT;
    return dirn < nconfigured() ? dirn : -1;
}

int storeDirMakeFileno(int dirn, int n)
{
    return (int)(((unsigned int)dirn << SWAP_DIR_SHIFT) + ((unsigned int)n & SWAP_FILE_MASK));
}

/* Writes "/" and v in upper-case hexadecimal digits, at least width of them,
 * at p; returns the characters written (at most 9). */
static size_t storeDirHexPart(char *p, unsigned int v, int width)
{
    char digits[8];
    int k = 0;
    do {
        digits[k++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    size_t len = 0;
    p[len++] = '/';
    for (int pad = width - k; pad > 0; pad--)
        p[len++] = '0';
    while (k > 0)
        p[len++] = digits[--k];
    return len;
}

char *storeSwapFilePath(int fileno, char *buf)
{
    static char path_buf[SWAP_PATH_SZ];
    if (!buf)
        buf = path_buf;
    xassert(nconfigured() > 0);
    int dirn = (int)(((unsigned int)fileno >> SWAP_DIR_SHIFT) % (unsigned int)nconfigured());
    const SwapDir *sd = swapDir(dirn);
    int n = fileno & SWAP_FILE_MASK;
    /* "%s/%02X/%02X/%08X", cut to the buffer: formatted by hand, as every
     * swap-in and swap-out asks for it */
    char tail[3 * 9 + 1];
    size_t t = storeDirHexPart(tail, (unsigned int)(((n / sd->l2) / sd->l2) % sd->l1), 2);
    t += storeDirHexPart(tail + t, (unsigned int)((n / sd->l2) % sd->l2), 2);
    t += storeDirHexPart(tail + t, (unsigned int)n, 8);
    const size_t room = SWAP_PATH_SZ - 1;
    const size_t plen = std::min(strlen(sd->path), room);
    memcpy(buf, sd->path, plen);
    const size_t tlen = std::min(t, room - plen);
    memcpy(buf + plen, tail, tlen);
    buf[plen + tlen] = '\0';
    return buf;
}

int storeDirMapTest(int fileno)
{
    int dirn = filenoDir(fileno);
    if (dirn < 0 || !swapDir(dirn)->map)
        return 0;
    return file_map_test(swapDir(dirn)->map, fileno & SWAP_FILE_MASK);
}

int storeDirMapSet(int fileno)
{
    int dirn = filenoDir(fileno);
    if (dirn < 0 || !swapDir(dirn)->map)
        return -1;
    return file_map_set(swapDir(dirn)->map, fileno & SWAP_FILE_MASK);
}

/* Numbers whose clear waits for the unlink helper's answer, by path. */
static std::unordered_map<std::string, int> *deferredClears = NULL;

static void storeDirMapClearNow(int fileno)
{
    int dirn = filenoDir(fileno);
    if (dirn < 0 || !swapDir(dirn)->map)
        return;
    file_map_clear(swapDir(dirn)->map, fileno & SWAP_FILE_MASK);
}

static void storeDirUnlinkAnswered(const char *path)
{
    if (!deferredClears || molvaneUnlinkPending(path))
        return;
    auto it = deferredClears->find(path);
    if (it == deferredClears->end())
        return;
    int fileno = it->second;
    deferredClears->erase(it);
    debug(47, 5)("storeDirUnlinkAnswered: %08X released\n", fileno);
    storeDirMapClearNow(fileno);
}

void storeDirMapClear(int fileno)
{
    if (filenoDir(fileno) < 0)
        return;
    /* a number given up may be handed out for another object */
    storeSwapFileForget(fileno);
    const char *path = storeSwapFilePath(fileno, NULL);
    if (molvaneUnlinkPending(path)) {
        if (!deferredClears)
            deferredClears = new std::unordered_map<std::string, int>();
        (*deferredClears)[path] = fileno;
        molvaneSetAnsweredHook(storeDirUnlinkAnswered);
        debug(47, 5)("storeDirMapClear: %08X reserved until its unlink is answered\n", fileno);
        return;
    }
    storeDirMapClearNow(fileno);
}

/* ---- directory choice ---- */

static int dirPickBuiltFor = 0;
static int dirPickQueueLen = 0;
static int *dirPickQueue = NULL;
static double *dirPickUtil = NULL;

static const double DIR_UTIL_UNUSABLE = 1.1;

int storeDirPick(void)
{
    int n = nconfigured();
    if (n == 1)
        return 0;
    if (n != dirPickBuiltFor) {
        xfree(dirPickQueue);
        xfree(dirPickUtil);
        dirPickBuiltFor = n;
        dirPickQueueLen = n * 3 / 4;
        dirPickQueue = (int *)xcalloc(dirPickQueueLen > 0 ? dirPickQueueLen : 1, sizeof(int));
        dirPickUtil = (double *)xcalloc(n > 0 ? n : 1, sizeof(double));
        for (int j = 0; j < dirPickQueueLen; j++)
            dirPickQueue[j] = -1;
    }
    for (int j = 0; j < dirPickQueueLen; j++) {
        if (dirPickQueue[j] >= 0) {
            int dirn = dirPickQueue[j];
            dirPickQueue[j] = -1;
            return dirn;
        }
    }
    for (int i = 0; i < n; i++) {
        SwapDir *sd = swapDir(i);
        dirPickUtil[i] = DIR_UTIL_UNUSABLE;
        sd->flags.selected = 0;
        const int max_size = storeDirMaxSize(i);
        if (sd->flags.read_only || max_size <= 0)
            continue;
        double u = (double)sd->cur_size / (double)max_size;
        if (u <= Config.cache_swap_high / 100.0)
            dirPickUtil[i] = u;
    }
    for (int j = 0; j < dirPickQueueLen; j++) {
        int best = -1;
        for (int i = 0; i < n; i++) {
            if (dirPickUtil[i] < 1.0 && (best < 0 || dirPickUtil[i] < dirPickUtil[best]))
                best = i;
        }
        if (best < 0)
            break;
        dirPickQueue[j] = best;
        dirPickUtil[best] = DIR_UTIL_UNUSABLE;
        swapDir(best)->flags.selected = 1;
    }
    int dirn = 0;
    if (dirPickQueueLen > 0 && dirPickQueue[0] >= 0)
        dirn = dirPickQueue[0];
    if (dirPickQueueLen > 0)
        dirPickQueue[0] = -1;
    return dirn;
}

static StoreDirHoldHook *storeDirHoldHook = nullptr;

void storeDirSetHoldHook(StoreDirHoldHook *hook)
{
    storeDirHoldHook = hook;
}

int storeDirAllocateFileno(void)
{
    if (nconfigured() == 0)
        return -1;
    int dirn = storeDirPick();
    SwapDir *sd = swapDir(dirn);
    if (!sd->map)
        return -1;
    if (sd->flags.holding && storeDirHoldHook)
        storeDirHoldHook(dirn);
    if (sd->flags.holding) {
        debug(47, 3)("storeDirAllocateFileno: cache_dir #%d does not know yet which numbers its log names\n",
                     dirn);
        return -1;
    }
    int n = file_map_allocate_outside(sd->map, sd->fileno_hint, sd->held);
    if (n < 0) {
        debug(47, 3)("storeDirAllocateFileno: no free swap file number in cache_dir #%d\n", dirn);
        return -1;
    }
    sd->fileno_hint = n + 1;
    return storeDirMakeFileno(dirn, n);
}

fileMap *storeDirHoldMap(int dirn)
{
    SwapDir *sd = swapDir(dirn);
    xassert(sd->map);
    if (!sd->held) {
        sd->held = file_map_create(file_map_capacity(sd->map));
        file_map_set_growth_limit(sd->held, SWAP_FILE_NUMBERS);
    }
    return sd->held;
}

void storeDirHoldBack(int fileno, int hold)
{
    int dirn = filenoDir(fileno);
    if (dirn < 0 || !swapDir(dirn)->map)
        return;
    fileMap *held = storeDirHoldMap(dirn);
    if (hold)
        file_map_mark(held, fileno & SWAP_FILE_MASK);
    else
        file_map_clear(held, fileno & SWAP_FILE_MASK);
}

void storeDirHoldNone(int dirn)
{
    if (dirn < 0 || dirn >= nconfigured())
        return;
    file_map_destroy(swapDir(dirn)->held);
    swapDir(dirn)->held = NULL;
    swapDir(dirn)->flags.holding = 0;
}

int storeDirFilenoInRange(int fileno)
{
    int dirn = filenoDir(fileno);
    if (dirn < 0 || !swapDir(dirn)->map)
        return 0;
    int n = fileno & SWAP_FILE_MASK;
    return n < swapDir(dirn)->map->growth_limit ? 1 : 0;
}

int storeDirSizePossible(int fileno, uint64_t size)
{
    int dirn = filenoDir(fileno);
    if (dirn < 0)
        return 0;
    int64_t max_kb = swapDir(dirn)->max_size;
    return max_kb > 0 && size <= (uint64_t)max_kb * 1024 ? 1 : 0;
}

int storeDirFilenoInPlace(int fileno, int dirn, int d1, int d2)
{
    int F0 = dirn;
    xassert(F0 < Config.cacheSwap.n_configured);
    const SwapDir *sd = swapDir(F0);
    int n = fileno & SWAP_FILE_MASK;
    int F1 = ((n / sd->l2) / sd->l2) % sd->l1;
    int F2 = (n / sd->l2) % sd->l2;
    return F1 == d1 && F2 == d2;
}

/* The directory of a swap-file number, as the size counters take it. */
static int sizeDir(int fileno)
{
    return (int)(((unsigned int)fileno >> SWAP_DIR_SHIFT) % (unsigned int)nconfigured());
}

void storeDirAdjustSize(int fileno, int64_t size_in_bytes, int sign)
{
    if (nconfigured() <= 0)
        return;
    int dirn = sizeDir(fileno);
    int k = (int)(((uint64_t)size_in_bytes + 1023) / 1024) * sign;
    swapDir(dirn)->cur_size += k;
    store_swap_size += k;
    if (sign > 0)
        n_disk_objects++;
    else if (sign < 0)
        n_disk_objects--;
}

void storeDirClaim(int fileno, int kb)
{
    if (nconfigured() <= 0)
        return;
    SwapDir *sd = swapDir(sizeDir(fileno));
    sd->cur_size += kb;
    sd->pending_size += kb;
    store_swap_size += kb;
}

int storeDirHasRoom(int fileno, int kb)
{
    if (nconfigured() <= 0)
        return 0;
    int dirn = sizeDir(fileno);
    return (int64_t)swapDir(dirn)->cur_size + kb <= storeDirMaxSize(dirn) ? 1 : 0;
}

int storeDirMaxSize(int dirn)
{
    const SwapDir *sd = swapDir(dirn);
    if (sd->flags.disk_full && sd->full_size < sd->max_size)
        return sd->full_size;
    return sd->max_size;
}

/* Config.cache_swap from the sizes the directories may hold now, and the
 * water marks that follow from it. */
static void storeDirSumSizes(void)
{
    Config.cache_swap = 0;
    for (int i = 0; i < nconfigured(); i++)
        Config.cache_swap += storeDirMaxSize(i);
    storeConfigure();
}

/* Free KB for the server on the file system of path (none when no file
 * can be made there); -1 when it cannot be told. */
static int64_t storeDirFreeKb(const char *path)
{
    struct statvfs sv;
    if (statvfs(path, &sv) < 0) {
        debug(50, 2)("storeDirFreeKb: statvfs %s: %s\n", path, xstrerror());
        return -1;
    }
    if (sv.f_files > 0 && sv.f_favail == 0)
        return 0;
    return (int64_t)((uint64_t)sv.f_bavail * (uint64_t)sv.f_frsize / 1024);
}

/*
 * The size a directory whose disk is full may hold, measured again: what
 * its complete files hold and what its disk has free, less the logs' part.
 * While the disk claims room for the configured size, or cannot tell, but
 * refused a write a moment ago, the directory keeps to what it holds.
 * Returns 1 when the size changed.
 */
static int storeDirMeasureRoom(int dirn)
{
    SwapDir *sd = swapDir(dirn);
    const int before = storeDirMaxSize(dirn);
    const int64_t held = (int64_t)sd->cur_size - sd->pending_size;
    const int64_t free_kb = storeDirFreeKb(sd->path);
    const int64_t log_room = std::max<int64_t>(sd->max_size / SWAP_DIR_LOG_ROOM_PART, SWAP_DIR_LOG_ROOM_MIN_KB);
    int64_t room = held + free_kb - log_room;
    if (free_kb < 0 || room >= sd->max_size) {
        if (currentSeconds - sd->full_at >= SWAP_DIR_FULL_RETRY) {
            sd->flags.disk_full = 0;
            debug(20, 1)("cache_dir #%d: the disk has room again: back to %d KB\n", dirn, sd->max_size);
            return before != sd->max_size;
        }
        room = held;
    }
    sd->full_size = (int)std::clamp<int64_t>(room, 0, sd->max_size);
    return before != storeDirMaxSize(dirn);
}

void storeDirNoteDiskFull(int fileno)
{
    if (nconfigured() <= 0)
        return;
    int dirn = sizeDir(fileno);
    SwapDir *sd = swapDir(dirn);
    sd->full_at = currentSeconds;
    const int entering = !sd->flags.disk_full;
    if (entering) {
        sd->flags.disk_full = 1;
        sd->full_size = sd->max_size;
    }
    int changed = storeDirMeasureRoom(dirn);
    if (entering)
        debug(20, 1)("WARNING: Shrinking cache_dir #%d to %d KB\n", dirn, storeDirMaxSize(dirn));
    if (changed)
        storeDirSumSizes();
}

/* The swap logs that lost records are rewritten clean when the disk of
 * each has room for its records. */
static void storeDirMendLogs(void)
{
    int due = 0;
    for (int i = 0; i < nconfigured(); i++) {
        SwapDir *sd = swapDir(i);
        if (!sd->flags.log_lost || currentSeconds - sd->log_tried < SWAP_DIR_FULL_RETRY)
            continue;
        /* the ".clean" file is written beside the log it replaces */
        const int64_t need_kb = (sd->map ? (int64_t)sd->map->n_files_in_map : 0) * SWAP_LOG_ENTRY_SZ / 1024 + 1;
        const int64_t free_kb = storeDirFreeKb(storeDirSwapLogPath(i, NULL));
        if (free_kb >= 0 && free_kb < need_kb)
            continue;
        sd->log_tried = currentSeconds;
        due = 1;
    }
    if (!due)
        return;
    debug(20, 1)("storeDirCheckRoom: a swap log lost records: rewriting the logs\n");
    storeDirWriteCleanLogs(1);
}

void storeDirCheckRoom(void)
{
    static time_t last_check = -1;
    if (currentSeconds == last_check)
        return;
    last_check = currentSeconds;
    int changed = 0;
    for (int i = 0; i < nconfigured(); i++) {
        if (swapDir(i)->flags.disk_full)
            changed |= storeDirMeasureRoom(i);
    }
    if (changed)
        storeDirSumSizes();
    if (!store_rebuilding)
        storeDirMendLogs();
}

void storeDirConfigure(void)
{
    /* the directories and their paths may have changed */
    storeSwapFileForgetAll();
    unsigned int avg = (unsigned int)Config.store_avg_object_size;
    if (avg == 0) {
        debug(47, 1)("storeDirConfigure: store_avg_object_size is 0, assuming %u KB\n",
                     STORE_AVG_OBJECT_SIZE_DEFAULT);
        avg = STORE_AVG_OBJECT_SIZE_DEFAULT;
    }
    Config.cache_swap = 0;
    for (int i = 0; i < nconfigured(); i++) {
        SwapDir *sd = swapDir(i);
        Config.cache_swap += storeDirMaxSize(i);
        unsigned int max = sd->max_size > 0 ? (unsigned int)sd->max_size : 0;
        uint64_t wanted = (2 * (uint64_t)max) / avg;
        int n = (int)std::min(wanted, (uint64_t)SWAP_FILE_NUMBERS);
        if (!sd->map) {
            sd->map = file_map_create(n);
        } else if (sd->map->max_n_files < n) {
            file_map_grow(sd->map, n);
            sd->map->warned = 0;
        }
        /* Objects smaller than the average fill the map before the disk:
         * it grows then, up to a bound that only a directory far over its
         * size could reach. The limit never cuts a map below its size. */
        uint64_t limit = (uint64_t)max * SWAP_DIR_NUMBERS_PER_KB;
        file_map_set_growth_limit(sd->map, (int)std::min(limit, (uint64_t)SWAP_FILE_NUMBERS));
    }
}

int storeDirMapBitsInUse(void)
{
    int n = 0;
    for (int i = 0; i < nconfigured(); i++) {
        if (swapDir(i)->map)
            n += swapDir(i)->map->n_files_in_map;
    }
    return n;
}

const char *storeSwapDir(int dirn)
{
    xassert(0 <= dirn && dirn < Config.cacheSwap.n_configured);
    return swapDir(dirn)->path;
}

static int storeVerifyDirectory(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) < 0) {
        debug(20, 0)("%s: %s\n", path, xstrerror());
        return -1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        debug(20, 0)("%s is not a directory\n", path);
        return -1;
    }
    return 0;
}

int storeVerifyCacheDirs(void)
{
    char name[SWAP_DIR_CREATE_PATH_SZ];
    for (int i = 0; i < nconfigured(); i++) {
        const SwapDir *sd = swapDir(i);
        if (storeVerifyDirectory(sd->path) < 0)
            return -1;
        for (int j = 0; j < sd->l1; j++) {
            snprintf(name, sizeof(name), "%s/%02X", sd->path, j);
            if (storeVerifyDirectory(name) < 0)
                return -1;
        }
    }
    return 0;
}

/* One directory of the tree: returns 1 when it was made, 0 when it existed. */
static int storeCreateDirectory(const char *path, int should_exist)
{
    struct stat st;
    currentTimeUpdate();
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            debug(20, should_exist ? 3 : 1)("%s exists\n", path);
            return 0;
        }
        fatalPrintf("Swap directory %s is not a directory.", path);
    }
    if (mkdir(path, SWAP_DIR_MODE) == 0) {
        debug(20, should_exist ? 1 : 3)("%s created\n", path);
        return 1;
    }
    fatalPrintf("Failed to make swap directory %s: %s", path, xstrerror());
}

static void storeCreateSubDirectories(int dirn)
{
    const SwapDir *sd = swapDir(dirn);
    char name[SWAP_DIR_CREATE_PATH_SZ];
    for (int i = 0; i < sd->l1; i++) {
        snprintf(name, sizeof(name), "%s/%02X", sd->path, i);
        int should_exist = storeCreateDirectory(name, 0) ? 0 : 1;
        debug(47, 1)("Making directories in %s\n", name);
        for (int k = 0; k < sd->l2; k++) {
            snprintf(name, sizeof(name), "%s/%02X/%02X", sd->path, i, k);
            storeCreateDirectory(name, should_exist);
        }
    }
}

void storeCreateSwapDirectories(void)
{
    for (int i = 0; i < nconfigured(); i++) {
        const SwapDir *sd = swapDir(i);
        debug(47, 3)("Creating swap space in %s\n", sd->path);
        storeCreateDirectory(sd->path, 0);
        storeCreateSubDirectories(i);
    }
}

void storeDirReport(Packer *p)
{
    packerPrintf(p, "Store Directory Statistics:\n");
    packerPrintf(p, "Store Entries          : %d\n", memInUse(MEM_STOREENTRY));
    packerPrintf(p, "Maximum Swap Size      : %8d KB\n", (int)Config.cache_swap);
    packerPrintf(p, "Current Store Swap Size: %8d KB\n", store_swap_size);
    packerPrintf(p, "Current Capacity       : %d%% used, %d%% free\n",
                 percentInt(store_swap_size, (int)Config.cache_swap),
                 percentInt((int)Config.cache_swap - store_swap_size, (int)Config.cache_swap));
    for (int i = 0; i < nconfigured(); i++) {
        const SwapDir *sd = swapDir(i);
        packerPrintf(p, "\n");
        packerPrintf(p, "Store Directory #%d: %s\n", i, sd->path);
        packerPrintf(p, "First level subdirectories: %d\n", sd->l1);
        packerPrintf(p, "Second level subdirectories: %d\n", sd->l2);
        const int max_size = storeDirMaxSize(i);
        packerPrintf(p, "Maximum Size: %d KB\n", max_size);
        packerPrintf(p, "Current Size: %d KB\n", sd->cur_size);
        packerPrintf(p, "Percent Used: %0.2f%%\n", max_size > 0 ? 100.0 * sd->cur_size / max_size : 0.0);
        int used = sd->map ? sd->map->n_files_in_map : 0;
        int max = sd->map ? sd->map->max_n_files : 0;
        packerPrintf(p, "Filemap bits in use: %d of %d (%d%%)\n", used, max, percentInt(used, max));
        packerPrintf(p, "Flags:");
        if (sd->flags.selected)
            packerPrintf(p, " SELECTED");
        if (sd->flags.read_only)
            packerPrintf(p, " READ-ONLY");
        packerPrintf(p, "\n");
    }
}

/* ---- swap-log records ---- */

void storeSwapLogPack(const SwapLogEntry *s, unsigned char *out)
{
    memset(out, 0, SWAP_LOG_ENTRY_SZ);
    out[0] = s->op;
    storeSwapPutInt32(out + SWAP_LOG_NUMBER_OFFSET, (uint32_t)s->swap_file_number);
    storeSwapMetaEntryPack(&s->entry, out + SWAP_LOG_BLOCK_OFFSET);
    memcpy(out + SWAP_LOG_KEY_OFFSET, s->key, sizeof(s->key));
}

void storeSwapLogUnpack(const unsigned char *in, SwapLogEntry *s)
{
    s->op = in[0];
    s->swap_file_number = (int32_t)storeSwapGetInt32(in + SWAP_LOG_NUMBER_OFFSET);
    storeSwapMetaEntryUnpack(in + SWAP_LOG_BLOCK_OFFSET, &s->entry);
    memcpy(s->key, in + SWAP_LOG_KEY_OFFSET, sizeof(s->key));
}

void storeSwapLogFill(SwapLogEntry *s, const StoreEntry *e, int op)
{
    memset(s, 0, sizeof(*s));
    s->op = (uint8_t)op;
    s->swap_file_number = e->swap_file_number;
    storeSwapMetaEntryFill(&s->entry, e);
    if (e->keyed)
        memcpy(s->key, e->key, sizeof(s->key));
}

/* ---- swap-log files ---- */

/* Longest base of a log name, and what may follow it. */
static const int SWAP_LOG_BASE_MAX = 191;

char *storeDirSwapLogPath(int dirn, const char *suffix)
{
    static char path[SWAP_PATH_SZ];
    char base[SWAP_LOG_BASE_MAX + 1];
    char digits[12];
    if (Config.cache_swap_log) {
        xstrncpy(base, Config.cache_swap_log, sizeof(base));
        snprintf(digits, sizeof(digits), "%02d", dirn);
        snprintf(path, sizeof(path), "%s.%s", base, digits);
    } else {
        xstrncpy(base, swapDir(dirn)->path, sizeof(base));
        snprintf(path, sizeof(path), "%s/swap.state", base);
    }
    if (suffix) {
        size_t len = strlen(path);
        snprintf(path + len, sizeof(path) - len, "%.16s", suffix);
    }
    return path;
}

/* Write callback of the swap logs' appends: a record not written (the
 * disk layer has dropped it and those queued behind it) leaves the log
 * without records the index holds, to be made whole by a clean rewrite; a
 * record written in part is cut off, so that the records appended later are
 * read whole. */
static void storeDirSwapLogWritten(int fd, int status, int len, void *data)
{
    (void)len;
    (void)data;
    if (status == DISK_OK)
        return;
    for (int dirn = 0; dirn < nconfigured(); dirn++) {
        SwapDir *sd = swapDir(dirn);
        if (sd->swaplog_fd != fd)
            continue;
        if (!sd->flags.log_lost)
            debug(20, 1)("storeDirSwapLog: cache_dir #%d: swap log records not written; the log is rewritten "
                         "once the disk has room\n",
                         dirn);
        sd->flags.log_lost = 1;
        struct stat sb;
        if (fstat(fd, &sb) == 0 && sb.st_size % SWAP_LOG_ENTRY_SZ != 0 &&
            ftruncate(fd, sb.st_size - sb.st_size % SWAP_LOG_ENTRY_SZ) < 0)
            debug(50, 1)("storeDirSwapLog: cache_dir #%d: ftruncate: %s\n", dirn, xstrerror());
        if (status == DISK_NO_SPACE)
            storeDirNoteDiskFull(storeDirMakeFileno(dirn, 0));
        return;
    }
}

void storeDirSwapLog(const StoreEntry *e, int op)
{
    int dirn = e->swap_file_number >> SWAP_DIR_SHIFT;
    xassert(dirn < Config.cacheSwap.n_configured);
    xassert(!EBIT_TEST(e->flags, KEY_PRIVATE));
    xassert(e->swap_file_number >= 0);
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    xassert(op > SWAP_LOG_NOP && op < SWAP_LOG_MAX);
    debug(20, 3)("storeDirSwapLog: %s %s %08X\n", swapLogOpNames[op], storeKeyText(e->key), e->swap_file_number);
    const SwapDir *sd = swapDir(dirn);
    if (sd->swaplog_fd < 0) {
        /* Only between the final clean rewrite and the exit. */
        debug(20, 1)("storeDirSwapLog: cache_dir #%d log is closed, record dropped\n", dirn);
        return;
    }
    SwapLogEntry s;
    storeSwapLogFill(&s, e, op);
    unsigned char *buf = (unsigned char *)xcalloc(1, SWAP_LOG_ENTRY_SZ);
    storeSwapLogPack(&s, buf);
    file_write(sd->swaplog_fd, -1, buf, SWAP_LOG_ENTRY_SZ, storeDirSwapLogWritten, NULL, xfree);
}

static void storeDirOpenOneSwapLog(int dirn)
{
    SwapDir *sd = swapDir(dirn);
    /* A directory being rebuilt keeps appending to the log that will replace
     * the old one, so a reconfiguration cannot cut the journal. */
    const char *name = storeDirSwapLogPath(dirn, sd->flags.rebuilding ? ".new" : NULL);
    int fd = file_open(name, O_WRONLY | O_CREAT, NULL, NULL);
    if (fd < 0) {
        debug(50, 1)("%s: %s\n", name, xstrerror());
        fatal("storeDirOpenSwapLogs: Failed to open swap log.");
    }
    debug(47, 3)("Cache Dir #%d log opened on FD %d\n", dirn, fd);
    sd->swaplog_fd = fd;
}

void storeDirOpenSwapLogs(void)
{
    for (int i = 0; i < nconfigured(); i++) {
        if (swapDir(i)->swaplog_fd < 0)
            storeDirOpenOneSwapLog(i);
    }
}

void storeDirCloseSwapLogs(void)
{
    for (int i = 0; i < nconfigured(); i++) {
        SwapDir *sd = swapDir(i);
        if (sd->swaplog_fd < 0)
            continue;
        file_close(sd->swaplog_fd);
        debug(47, 3)("Cache Dir #%d log closed on FD %d\n", i, sd->swaplog_fd);
        sd->swaplog_fd = -1;
    }
}

/* 1 when a is not earlier than b. */
static int mtimeNotEarlier(const struct stat *a, const struct stat *b)
{
    if (a->st_mtim.tv_sec != b->st_mtim.tv_sec)
        return a->st_mtim.tv_sec > b->st_mtim.tv_sec;
    return a->st_mtim.tv_nsec >= b->st_mtim.tv_nsec;
}

FILE *storeDirOpenTmpSwapLog(int dirn, int *clean, int *zero)
{
    SwapDir *sd = swapDir(dirn);
    std::string swaplog_path = storeDirSwapLogPath(dirn, NULL);
    std::string clean_path = storeDirSwapLogPath(dirn, ".last-clean");
    std::string new_path = storeDirSwapLogPath(dirn, ".new");
    struct stat log_sb;
    if (stat(swaplog_path.c_str(), &log_sb) < 0) {
        debug(47, 1)("Cache Dir #%d: No log file\n", dirn);
        return NULL;
    }
    *zero = log_sb.st_size == 0 ? 1 : 0;
    if (sd->swaplog_fd >= 0) {
        file_close(sd->swaplog_fd);
        sd->swaplog_fd = -1;
    }
    int fd = file_open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, NULL, NULL);
    if (fd < 0) {
        debug(50, 1)("%s: %s\n", new_path.c_str(), xstrerror());
        fatal("storeDirOpenTmpSwapLog: Failed to open swap log.");
    }
    sd->swaplog_fd = fd;
    sd->flags.rebuilding = 1;
    FILE *fp = fopen(swaplog_path.c_str(), "rb");
    if (!fp) {
        debug(50, 0)("%s: %s\n", swaplog_path.c_str(), xstrerror());
        fatal("Failed to open swap log for reading");
    }
    struct stat clean_sb;
    *clean = (stat(clean_path.c_str(), &clean_sb) == 0 && mtimeNotEarlier(&clean_sb, &log_sb)) ? 1 : 0;
    safeunlink(clean_path.c_str(), 1);
    return fp;
}

void storeDirCloseTmpSwapLog(int dirn)
{
    SwapDir *sd = swapDir(dirn);
    if (!sd->flags.rebuilding) {
        /* No temporary log was made (the directory had no log at all): the
         * records went to the log itself. */
        if (sd->swaplog_fd < 0)
            storeDirOpenOneSwapLog(dirn);
        return;
    }
    std::string swaplog_path = storeDirSwapLogPath(dirn, NULL);
    std::string new_path = storeDirSwapLogPath(dirn, ".new");
    if (sd->swaplog_fd >= 0) {
        file_close(sd->swaplog_fd);
        sd->swaplog_fd = -1;
    }
    sd->flags.rebuilding = 0;
    if (safeRename(new_path.c_str(), swaplog_path.c_str()) < 0) {
        debug(50, 0)("%s,%s: %s\n", new_path.c_str(), swaplog_path.c_str(), xstrerror());
        fatal("storeDirCloseTmpSwapLog: rename failed");
    }
    int fd = file_open(swaplog_path.c_str(), O_WRONLY | O_CREAT, NULL, NULL);
    if (fd < 0) {
        debug(50, 1)("%s: %s\n", swaplog_path.c_str(), xstrerror());
        fatal("storeDirCloseTmpSwapLog: Failed to open swap log.");
    }
    sd->swaplog_fd = fd;
    debug(47, 3)("Cache Dir #%d log opened on FD %d\n", dirn, fd);
}

/* Writes all of buf, going on after short writes; 0, or -1 with errno. */
static int writeFully(int fd, const unsigned char *buf, int len);

/* A rewrite of the rebuild that cannot be finished (a full disk): the
 * directory keeps its old log, and goes on appending to it; the records
 * appended since the start, in the ".new" log, are not in it. */
static void storeDirAbandonRewrite(int dirn, int fd)
{
    SwapDir *sd = swapDir(dirn);
    debug(20, 0)("storeDirWriteRewriteSwapLog: Failed to write swap log; cache_dir #%d keeps its old log until the "
                 "disk has room\n",
                 dirn);
    if (fd >= 0)
        close(fd);
    safeunlink(storeDirSwapLogPath(dirn, ".clean"), 1);
    if (sd->swaplog_fd >= 0) {
        file_close(sd->swaplog_fd);
        sd->swaplog_fd = -1;
    }
    sd->flags.rebuilding = 0;
    safeunlink(storeDirSwapLogPath(dirn, ".new"), 1);
    sd->flags.log_lost = 1;
    storeDirOpenOneSwapLog(dirn);
}

int storeDirOpenRewriteSwapLog(int dirn)
{
    std::string path = storeDirSwapLogPath(dirn, ".clean");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        debug(50, 0)("%s: %s\n", path.c_str(), xstrerror());
        storeDirAbandonRewrite(dirn, -1);
    }
    return fd;
}

int storeDirWriteRewriteSwapLog(int dirn, int fd, const unsigned char *buf, int len)
{
    if (len > 0 && writeFully(fd, buf, len) < 0) {
        const int full = errno == ENOSPC;
        debug(50, 0)("%s: write: %s\n", storeDirSwapLogPath(dirn, ".clean"), xstrerror());
        storeDirAbandonRewrite(dirn, fd);
        if (full)
            storeDirNoteDiskFull(storeDirMakeFileno(dirn, 0));
        return -1;
    }
    return 0;
}

void storeDirCloseRewriteSwapLog(int dirn, int fd)
{
    SwapDir *sd = swapDir(dirn);
    std::string swaplog_path = storeDirSwapLogPath(dirn, NULL);
    std::string new_path = storeDirSwapLogPath(dirn, ".new");
    std::string rewrite_path = storeDirSwapLogPath(dirn, ".clean");
    /* The records queued for the ".new" log are written first. */
    if (sd->swaplog_fd >= 0) {
        file_close(sd->swaplog_fd);
        sd->swaplog_fd = -1;
    }
    int in = open(new_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        debug(50, 0)("%s: %s\n", new_path.c_str(), xstrerror());
        storeDirAbandonRewrite(dirn, fd);
        return;
    }
    unsigned char buf[CLEAN_BUF_SZ];
    ssize_t got;
    while ((got = read(in, buf, sizeof(buf))) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0 && storeDirWriteRewriteSwapLog(dirn, fd, buf, (int)got) < 0) {
            close(in);
            return;
        }
    }
    if (got < 0) {
        debug(50, 0)("%s: %s\n", new_path.c_str(), xstrerror());
        close(in);
        storeDirAbandonRewrite(dirn, fd);
        return;
    }
    close(in);
    if (close(fd) < 0) {
        debug(50, 0)("%s: %s\n", rewrite_path.c_str(), xstrerror());
        storeDirAbandonRewrite(dirn, -1);
        return;
    }
    sd->flags.rebuilding = 0;
    if (safeRename(rewrite_path.c_str(), swaplog_path.c_str()) < 0) {
        debug(50, 0)("%s,%s: %s\n", rewrite_path.c_str(), swaplog_path.c_str(), xstrerror());
        storeDirAbandonRewrite(dirn, -1);
        return;
    }
    safeunlink(new_path.c_str(), 1);
    storeDirOpenOneSwapLog(dirn);
}

/* ---- the clean rewrite ---- */

struct CleanLogState {
    int fd;               /* the ".clean" file, -1 when not (or no longer) written */
    std::string new_path; /* the ".clean" name */
    std::string cur_path; /* the log's name */
    unsigned char *buf;
    int fill;
};

static int writeFully(int fd, const unsigned char *buf, int len)
{
    while (len > 0) {
        ssize_t x = write(fd, buf, (size_t)len);
        if (x < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (x == 0) {
            errno = EIO;
            return -1;
        }
        buf += x;
        len -= (int)x;
    }
    return 0;
}

/* A failed write: the directory keeps its old log. */
static void cleanLogAbandon(CleanLogState *c)
{
    debug(50, 0)("storeDirWriteCleanLogs: %s: write: %s\n", c->new_path.c_str(), xstrerror());
    debug(20, 0)("storeDirWriteCleanLogs: Current swap logfile not replaced.\n");
    close(c->fd);
    c->fd = -1;
    unlink(c->new_path.c_str());
}

static int cleanLogFlush(CleanLogState *c)
{
    if (c->fd < 0 || c->fill == 0)
        return c->fd < 0 ? -1 : 0;
    if (writeFully(c->fd, c->buf, c->fill) < 0) {
        cleanLogAbandon(c);
        return -1;
    }
    c->fill = 0;
    return 0;
}

/* fsync of the directory holding path, so that a rename in it is durable. */
static void syncParentDirectory(const std::string &path)
{
    std::string dir = ".";
    size_t slash = path.rfind('/');
    if (slash == 0)
        dir = "/";
    else if (slash != std::string::npos)
        dir = path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    if (fsync(dfd) < 0)
        debug(50, 1)("storeDirWriteCleanLogs: fsync %s: %s\n", dir.c_str(), xstrerror());
    close(dfd);
}

static void storeDirWriteSwapCount(int count)
{
    FILE *fp = fopen("swap.count", "wb");
    if (!fp)
        return;
    unsigned char b[4];
    storeSwapPutInt32(b, (uint32_t)count);
    if (fwrite(b, 1, sizeof(b), fp) != sizeof(b))
        debug(50, 1)("storeDirWriteCleanLogs: swap.count: %s\n", xstrerror());
    fclose(fp);
}

int storeDirWriteCleanLogs(int reopen)
{
    if (store_rebuilding) {
        debug(20, 1)("Not currently OK to rewrite swap log.\n");
        debug(20, 1)("storeDirWriteCleanLogs: Operation aborted.\n");
        return 0;
    }
    debug(20, 1)("storeDirWriteCleanLogs: Starting...\n");
    time_t start = currentTimeUpdate();
    int N = nconfigured();
    CleanLogState *cl = new CleanLogState[N > 0 ? N : 1];
    for (int dirn = 0; dirn < N; dirn++) {
        CleanLogState *c = &cl[dirn];
        c->new_path = storeDirSwapLogPath(dirn, ".clean");
        c->cur_path = storeDirSwapLogPath(dirn, NULL);
        std::string marker = storeDirSwapLogPath(dirn, ".last-clean");
        unlink(c->new_path.c_str());
        unlink(marker.c_str());
        c->fd = open(c->new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (c->fd < 0) {
            debug(50, 0)("storeDirWriteCleanLogs: %s: %s\n", c->new_path.c_str(), xstrerror());
        } else {
            debug(20, 3)("storeDirWriteCleanLogs: opened %s, FD %d\n", c->new_path.c_str(), c->fd);
        }
        c->buf = (unsigned char *)xcalloc(CLEAN_BUF_SZ, 1);
        c->fill = 0;
    }
    int n = 0;
    for (dlink_node *m = store_lru.tail; m; m = m->prev) {
        const StoreEntry *e = (const StoreEntry *)m->data;
        if (e->swap_file_number < 0)
            continue;
        if (e->swap_status != SWAPOUT_DONE)
            continue;
        if (e->swap_file_sz == 0)
            continue;
        if (EBIT_TEST(e->flags, RELEASE_REQUEST) || EBIT_TEST(e->flags, KEY_PRIVATE) ||
            EBIT_TEST(e->flags, ENTRY_SPECIAL))
            continue;
        int dirn = e->swap_file_number >> SWAP_DIR_SHIFT;
        xassert(dirn < N);
        CleanLogState *c = &cl[dirn];
        if (c->fd < 0)
            continue;
        if (c->fill + SWAP_LOG_ENTRY_SZ > CLEAN_BUF_SZ && cleanLogFlush(c) < 0)
            continue;
        SwapLogEntry s;
        storeSwapLogFill(&s, e, SWAP_LOG_ADD);
        storeSwapLogPack(&s, c->buf + c->fill);
        c->fill += SWAP_LOG_ENTRY_SZ;
        if ((++n & 0xFFFF) == 0) {
            currentTimeUpdate();
            debug(20, 1)("  %7d entries written so far.\n", n);
        }
    }
    for (int dirn = 0; dirn < N; dirn++)
        cleanLogFlush(&cl[dirn]);
    storeDirCloseSwapLogs();
    for (int dirn = 0; dirn < N; dirn++) {
        CleanLogState *c = &cl[dirn];
        if (c->fd < 0)
            continue;
        /* The new log must be on disk before it replaces the old one. */
        if (fsync(c->fd) < 0) {
            cleanLogAbandon(c);
            continue;
        }
        close(c->fd);
        c->fd = -1;
        std::string marker = storeDirSwapLogPath(dirn, ".last-clean");
        int mfd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (mfd >= 0)
            close(mfd);
        if (safeRename(c->new_path.c_str(), c->cur_path.c_str()) < 0) {
            debug(50, 0)("storeDirWriteCleanLogs: rename failed: %s, %s -> %s\n", xstrerror(),
                         c->new_path.c_str(), c->cur_path.c_str());
            /* The old log stays; it must not count as written clean. */
            unlink(marker.c_str());
            continue;
        }
        swapDir(dirn)->flags.log_lost = 0;
        syncParentDirectory(c->cur_path);
    }
    for (int dirn = 0; dirn < N; dirn++)
        xfree(cl[dirn].buf);
    delete[] cl;
    if (reopen)
        storeDirOpenSwapLogs();
    time_t dt = currentTimeUpdate() - start;
    debug(20, 1)("  Finished.  Wrote %d entries.\n", n);
    debug(20, 1)("  Took %d seconds (%6.1f entries/sec).\n", dt < 0 ? 0 : (int)dt,
                 (double)n / (dt < 1 ? 1.0 : (double)dt));
    storeDirWriteSwapCount(n);
    return n;
}

void storeDirDeathHook(int orderly)
{
    if (orderly && store_rebuilding)
        return;
    storeDirWriteCleanLogs(0);
}
