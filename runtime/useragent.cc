/*
 * The user-agent log: a buffered stream over a descriptor of the disk
 * layer, written synchronously one line per request. Debug section 40;
 * failed system calls 50.
 */
#include "runtime/useragent.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/rfc1123.h"
#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

/* Numbered copies are named "%s.%d" in buffers of this size. */
#define USERAGENT_ROTATE_NAME_SZ 260
#define USERAGENT_TIME_SZ 128

static FILE *useragentStream = nullptr;
static int useragentFd = -1;
static char useragentTime[USERAGENT_TIME_SZ];
static time_t useragentTimeSecond = -1;

static int useragentConfigured(void)
{
    return Config.useragent_log && strcmp(Config.useragent_log, "none") != 0;
}

void useragentLogClose(void)
{
    if (useragentStream == nullptr)
        return;
    /* The stream owns the descriptor: flush it, drop the descriptor's table
     * entry, and let fclose close it once (closing through the disk layer
     * first would lose the buffered lines and close it twice). */
    fflush(useragentStream);
    fd_close(useragentFd);
    fclose(useragentStream);
    useragentStream = nullptr;
    useragentFd = -1;
}

void useragentOpenLog(void)
{
    logsFlushSetHook(useragentLogFlush);
    useragentLogClose();
    if (useragentConfigured()) {
        int fd = file_open(Config.useragent_log, O_WRONLY | O_CREAT, nullptr, nullptr);
        if (fd < 0) {
            debug(50, 0)("useragentOpenLog: %s: %s\n", Config.useragent_log, xstrerror());
        } else if ((useragentStream = fdopen(fd, "a")) == nullptr) {
            debug(50, 0)("useragentOpenLog: %s: %s\n", Config.useragent_log, xstrerror());
            file_close(fd);
        } else {
            useragentFd = fd;
        }
    }
    if (useragentStream == nullptr)
        debug(40, 1)("User-Agent logging is disabled.\n");
}

void useragentRotateLog(void)
{
    if (!useragentConfigured())
        return;
    const char *fname = Config.useragent_log;
    struct stat sb;
    if (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    debug(40, 1)("useragentRotateLog: Rotating.\n");
    char from[USERAGENT_ROTATE_NAME_SZ];
    char to[USERAGENT_ROTATE_NAME_SZ];
    for (int i = Config.logfile_rotate - 1; i >= 1; i--) {
        snprintf(from, sizeof(from), "%s.%d", fname, i - 1);
        snprintf(to, sizeof(to), "%s.%d", fname, i);
        rename(from, to);
    }
    useragentLogClose();
    if (Config.logfile_rotate > 0) {
        snprintf(to, sizeof(to), "%s.0", fname);
        rename(fname, to);
    }
    useragentOpenLog();
}

/* The agent text as written: control bytes and double quotes as "%xx", so
 * that a client's text can neither end the line nor the quoted field. */
static void useragentWriteQuoted(FILE *f, const char *agent)
{
    for (const unsigned char *p = (const unsigned char *)agent; *p; p++) {
        if (*p < 0x20 || *p == 0x7F || *p == '"')
            fprintf(f, "%%%02x", *p);
        else
            fputc(*p, f);
    }
}

void useragentLogLine(const char *client, const char *agent)
{
    if (useragentStream == nullptr)
        return;
    if (useragentTimeSecond != currentSeconds) {
        xstrncpy(useragentTime, httpdLogTime(&currentSeconds), sizeof(useragentTime));
        useragentTimeSecond = currentSeconds;
    }
    fprintf(useragentStream, "%s [%s] \"", client, useragentTime);
    useragentWriteQuoted(useragentStream, agent);
    fputs("\"\n", useragentStream);
    if (!Config.onoff.buffered_logs)
        fflush(useragentStream);
}

void useragentLogFlush(void)
{
    if (useragentStream)
        fflush(useragentStream);
}
