/*
 * The cache directory cleaner: one second-level directory per pass, taking
 * each cache directory in turn; swap files that no index entry owns are
 * emptied (not removed), at most 10 per pass.
 */
#include "store/store_clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/StatCounters.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/tools.h"
#include "store/store_dir.h"
#include "store/store_rebuild.h"

/* Mode of a second-level directory made again by the cleaner. */
static const mode_t CLEAN_DIR_MODE = 0750;
/* Seconds between passes. */
static const double CLEAN_INTERVAL = 15.0;

static int cleanPosition = 0;

/* The number at the start of a file name, as "%X" reads it; -1 when the name
 * does not begin with a hexadecimal digit. */
static int cleanNameNumber(const char *name)
{
    if (!isxdigit((unsigned char)name[0]))
        return -1;
    unsigned long n = strtoul(name, NULL, 16);
    return (int)(n & 0x7FFFFFFF);
}

/* Empties one file, refusing anything but a regular file reached without
 * following a symbolic link. */
static void cleanTruncate(const char *path)
{
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        if (ftruncate(fd, 0) < 0)
            debug(50, 1)("storeDirClean: %s: %s\n", path, xstrerror());
    }
    close(fd);
}

void storeDirClean(void *unused)
{
    (void)unused;
    eventAdd("storeDirClean", storeDirClean, NULL, CLEAN_INTERVAL, 1);
    if (store_rebuilding)
        return;
    int nconf = Config.cacheSwap.n_configured;
    if (nconf <= 0)
        return;
    int D0 = cleanPosition % nconf;
    const SwapDir *sd = &Config.cacheSwap.swapDirs[D0];
    int p = cleanPosition / nconf;
    int D1 = p % sd->l1;
    int D2 = (p / sd->l1) % sd->l2;
    char dir_path[SWAP_PATH_SZ];
    snprintf(dir_path, sizeof(dir_path), "%s/%02X/%02X", sd->path, D1, D2);
    debug(36, 3)("storeDirClean: Cleaning directory %s\n", dir_path);
    DIR *dp = opendir(dir_path);
    if (dp == NULL) {
        int err = errno;
        cleanPosition++;
        if (err == ENOENT) {
            debug(36, 0)("storeDirClean: WARNING: Creating %s\n", dir_path);
            if (mkdir(dir_path, CLEAN_DIR_MODE) == 0)
                return;
        }
        debug(50, 0)("storeDirClean: %s: %s\n", dir_path, xstrerror());
        safeunlink(dir_path, 1);
        return;
    }
    int files[CLEAN_MAX_CANDIDATES];
    int k = 0;
    struct dirent *de;
    char file_path[2 * SWAP_PATH_SZ + 2]; /* the directory, a slash and any name */
    while (k < CLEAN_MAX_CANDIDATES && (de = readdir(dp)) != NULL) {
        int n = cleanNameNumber(de->d_name);
        if (n < 0)
            continue;
        int fileno = storeDirMakeFileno(D0, n);
        if (storeDirFilenoInRange(fileno) && storeDirMapTest(fileno) && storeDirFilenoInPlace(fileno, D0, D1, D2))
            continue;
        snprintf(file_path, sizeof(file_path), "%s/%s", dir_path, de->d_name);
        struct stat sb;
        if (lstat(file_path, &sb) == 0 && sb.st_size == 0)
            continue;
        files[k++] = n;
    }
    closedir(dp);
    cleanPosition++;
    if (k == 0)
        return;
    std::sort(files, files + k, std::greater<int>());
    int n_cleaned = std::min(k, CLEAN_MAX_FILES);
    for (int i = 0; i < n_cleaned; i++) {
        debug(36, 3)("storeDirClean: Cleaning file %08X\n", (unsigned int)files[i]);
        snprintf(file_path, sizeof(file_path), "%s/%08X", dir_path, (unsigned int)files[i]);
        cleanTruncate(file_path);
        statCounter.swap_files_cleaned++;
    }
    debug(36, 3)("Cleaned %d unused files from %s\n", n_cleaned, dir_path);
}
