/*
 * The store log: one line per object swapped out or released, queued on the
 * disk write queue of the log's descriptor so that the store never waits for
 * it; opening, rotation and closing.
 */
#include "store/store_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "runtime/MemBuf.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/globals.h"
#include "store/store.h"

const char *storeLogTags[] = {"CREATE", "SWAPIN", "SWAPOUT", "RELEASE"};

int store_log_fd = -1;

/* Size of the buffers that hold the names of rotated copies. */
#define STORE_LOG_PATH_SZ 260

void storeLog(int tag, StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (store_log_fd < 0)
        return;
    if (mem == nullptr)
        return;
    if (mem->log_url == nullptr) {
        debug(20, 1)("storeLog: NULL log_url for %s\n", urlLogForm(mem->url));
        storeMemObjectDump(mem);
        mem->log_url = xstrdup(mem->url);
    }
    const HttpReply *reply = mem->reply;
    const char *ctype = strLen(reply->content_type) ? strBuf(reply->content_type) : "unknown";
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "%9d.%03d %-7s %08X %4d %9d %9d %9d %s %" PRId64 "/%" PRId64 " %s %s\n",
                 (int)currentTime.tv_sec, (int)(currentTime.tv_usec / 1000), storeLogTags[tag],
                 (unsigned int)e->swap_file_number, (int)reply->sline.status, (int)reply->date,
                 (int)reply->last_modified, (int)reply->expires, ctype, (int64_t)reply->content_length,
                 mem->inmem_hi - reply->hdr_sz, methodNames[mem->method], urlLogForm(mem->log_url));
    file_write_membuf(store_log_fd, -1, &mb, nullptr, nullptr);
}

void storeLogOpen(void)
{
    if (Config.cache_store_log && strcmp(Config.cache_store_log, "none") == 0)
        store_log_fd = -1;
    else if (Config.cache_store_log)
        store_log_fd = file_open(Config.cache_store_log, O_WRONLY | O_CREAT, nullptr, nullptr);
    else
        store_log_fd = -1;
    if (store_log_fd < 0)
        debug(20, 1)("Store logging disabled\n");
}

void storeLogRotate(void)
{
    const char *fname = Config.cache_store_log;
    if (store_log_fd > -1) {
        file_close(store_log_fd);
        store_log_fd = -1;
    }
    if (fname == nullptr || strcmp(fname, "none") == 0)
        return;
    struct stat sb;
    if (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    debug(20, 1)("storeLogRotate: Rotating.\n");
    char from[STORE_LOG_PATH_SZ];
    char to[STORE_LOG_PATH_SZ];
    int n = Config.logfile_rotate;
    for (int i = n - 1; i >= 1; i--) {
        snprintf(from, sizeof(from), "%s.%d", fname, i - 1);
        snprintf(to, sizeof(to), "%s.%d", fname, i);
        (void)rename(from, to);
    }
    if (n > 0) {
        snprintf(to, sizeof(to), "%s.%d", fname, 0);
        (void)rename(fname, to);
    }
    store_log_fd = file_open(fname, O_WRONLY | O_CREAT, nullptr, nullptr);
    if (store_log_fd < 0) {
        debug(50, 0)("storeLogRotate: %s: %s\n", fname, xstrerror());
        debug(20, 1)("Store logging disabled\n");
    }
}

void storeLogClose(void)
{
    if (store_log_fd < 0)
        return;
    file_close(store_log_fd);
    store_log_fd = -1;
}
