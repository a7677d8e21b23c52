/*
 * The debug log: the level table behind debug(), the line writer, parsing of
 * "debug_options", opening and rotating the cache log, the SIGUSR2 switch to
 * full debugging, and the nesting tracer that reports the context of a line.
 */
#include "runtime/debug.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

// Sends diagnostic lines to a log stream, filtered by a level per section. debugInit fills this
// table from the option text and opens the stream; a statement that passes the test in debug()
// reaches debugPrintf, which first lets ctxReport print context changes and then writes the line.
// Rotation and the full-debug switch reopen the stream through debugOpenLog. The signal handler
// touches nothing but a flag, and debugToggleRun does the work later. The state is in plain
// statics without locks, so callers belong on one thread.
int debugLevels[MAX_DEBUG_SECTIONS];
int debugLevel = 0;
FILE *debug_log = stderr;

// Own copy of the last path given. It stays set when the log falls back to stderr, so
// debugLogRotate still has a path to work on.
static char *debugLogPath = nullptr;

/* Path buffers of the numbered copies of a rotated log. */
#define DEBUG_ROTATE_PATH_SZ 260
/* The nesting tracer keeps this many context descriptions. */
#define CTX_MAX_LEVELS 256

static volatile sig_atomic_t debugTogglePending = 0;
static int debugToggleOn = 0;

static const char *ctxDescriptions[CTX_MAX_LEVELS];
static int ctxCurrentLevel = -1;
// Deepest reported level that has not been left since, never above ctxReportedLevel; the gap
// between the two is the exits still to be printed.
static int ctxValidLevel = -1;
static int ctxReportedLevel = -1;
static int ctxWarnLevel = 32;
static int ctxLock = 0;

static void debugWriteV(FILE *f, const char *stamp, const char *format, va_list ap)
{
    fputs(stamp, f);
    fputs("| ", f);
    vfprintf(f, format, ap);
}

void debugPrintf(const char *format, ...)
{
    FILE *log = debug_log;
    if (!log)
        return;
    // ctxReport prints through this function, so the lock keeps its lines from starting another
    // report.
    if (!ctxLock)
        ctxReport();
    const char *stamp = debugLogTime(currentSeconds ? currentSeconds : time(nullptr));
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // vfprintf consumes ap, so the stderr copy needs its own list, taken before the first write.
    va_copy(ap2, ap);
    debugWriteV(log, stamp, format, ap);
    if (!Config.onoff.buffered_logs)
        fflush(log);
    if (debugToStderr >= debugLevel && log != stderr) {
        debugWriteV(stderr, stamp, format, ap2);
        fflush(stderr);
    }
    va_end(ap2);
    va_end(ap);
}

const char *debugLogTime(time_t t)
{
    static char buf[128];
    static time_t last_t = -1;
    if (t != last_t) {
        struct tm tmv;
        if (localtime_r(&t, &tmv))
            strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tmv);
        else
            buf[0] = '\0';
        last_t = t;
    }
    return buf;
}

/* Reads a decimal number at s the way the option syntax wants it: text that
 * is not a number reads as 0, and values beyond int are held at its bounds. */
static long debugParseNumber(const char *s)
{
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE)
        v = (v < 0) ? INT_MIN : INT_MAX;
    return v;
}

/* Applies one "debug_options" token; returns 0, or -1 for a section number
 * outside -1..99 (which is left unapplied). */
static int debugApplyToken(const char *token, long *bad_section)
{
    long section;
    long level;
    // The level is the text from index 4: "ALL,5" gives 5, while "ALL" and "ALL," are too short
    // and give 0.
    if (strncasecmp(token, "ALL", 3) == 0) {
        section = -1;
        level = strlen(token) > 4 ? debugParseNumber(token + 4) : 0;
    } else {
        section = debugParseNumber(token);
        const char *comma = strchr(token, ',');
        level = comma ? debugParseNumber(comma + 1) : 0;
    }
    if (level < 0)
        level = 0;
    if (level > MAX_DEBUG_LEVEL)
        level = MAX_DEBUG_LEVEL;
    if (section == -1) {
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = (int)level;
        return 0;
    }
    if (section < 0 || section >= MAX_DEBUG_SECTIONS) {
        *bad_section = section;
        return -1;
    }
    debugLevels[section] = (int)level;
    return 0;
}

static void debugOpenLog(const char *logfile)
{
    if (!logfile) {
        if (debug_log && debug_log != stderr)
            fclose(debug_log);
        debug_log = stderr;
        return;
    }
    // A caller may pass the stored pointer itself; freeing it here would destroy the path about to
    // be opened.
    if (logfile != debugLogPath) {
        char *copy = xstrdup(logfile);
        xfree(debugLogPath);
        debugLogPath = copy;
    }
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    debug_log = fopen(debugLogPath, "a+");
    if (!debug_log) {
        // Saved at once, since the first fprintf may change errno before strerror needs it.
        int xerrno = errno;
        fprintf(stderr, "WARNING: Cannot write log file: %s\n", debugLogPath);
        fprintf(stderr, "%s: %s\n", debugLogPath, strerror(xerrno));
        fprintf(stderr, "         messages will be sent to 'stderr'.\n");
        fflush(stderr);
        debug_log = stderr;
    }
}

void debugInit(const char *logfile, const char *options)
{
    int bad_tokens = 0;
    long bad_section = 0;
    // Sections the options do not name stay at -1, below level 0, and settings of an earlier call
    // do not survive.
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = -1;
    if (options) {
        char *work = xstrdup(options);
        char *save = nullptr;
        for (char *t = strtok_r(work, w_space, &save); t; t = strtok_r(nullptr, w_space, &save))
            if (debugApplyToken(t, &bad_section) < 0)
                bad_tokens++;
        xfree(work);
    }
    debugOpenLog(logfile);
    // Waits for the new log to be open so that the warning lands there, and skips the level test
    // because section levels may be -1. Several bad tokens give one line, naming the last.
    if (bad_tokens)
        debugPrintf("WARNING: debug_options: section %ld is outside 0-99 and was ignored\n",
                    bad_section);
}

/* Moves path to path.0 after shifting the older copies up by one, keeping
 * nkeep copies. */
static void debugShiftCopies(const char *path, int nkeep)
{
    char from[DEBUG_ROTATE_PATH_SZ];
    char to[DEBUG_ROTATE_PATH_SZ];
    // Goes from the oldest down so that no copy is overwritten before it has moved: with nkeep 3,
    // .1 becomes .2, then .0 becomes .1.
    for (int i = nkeep - 1; i >= 1; i--) {
        snprintf(from, sizeof(from), "%s.%d", path, i - 1);
        snprintf(to, sizeof(to), "%s.%d", path, i);
        safeRename(from, to);
    }
}

void debugLogRotate(void)
{
    if (!debugLogPath)
        return;
    struct stat sb;
    /* A device or the like is reopened but never moved. */
    int movable = !(stat(debugLogPath, &sb) == 0 && !S_ISREG(sb.st_mode));
    int nkeep = Config.logfile_rotate;
    if (movable)
        debugShiftCopies(debugLogPath, nkeep);
    if (movable && nkeep > 0) {
        if (debug_log && debug_log != stderr)
            fclose(debug_log);
        // Without a stream debugPrintf returns early, so a line printed during the rename cannot
        // reach the closed file.
        debug_log = nullptr;
        char to[DEBUG_ROTATE_PATH_SZ];
        snprintf(to, sizeof(to), "%s.%d", debugLogPath, 0);
        safeRename(debugLogPath, to);
    }
    // The move used the path the log was opened with; the reopen takes the configured one, so a
    // changed setting takes effect here.
    debugOpenLog(Config.cache_log);
}

void debugToggleSignal(int)
{
    debugTogglePending = 1;
}

void debugToggleRun(void)
{
    if (!debugTogglePending)
        return;
    // Cleared before the switch, so a signal arriving during it stays pending for the next call.
    // Signals that pile up before a call count as one.
    debugTogglePending = 0;
    if (!debugToggleOn) {
        debugInit(Config.cache_log, "ALL,10");
        debugToggleOn = 1;
    } else {
        debugInit(Config.cache_log, Config.debug_options);
        debugToggleOn = 0;
    }
}

int ctxEnter(const char *descr)
{
    ctxCurrentLevel++;
    // Stored before the warning below, whose output makes ctxReport print this level. From level
    // 256 on, depth is counted but the text is not kept.
    if (ctxCurrentLevel < CTX_MAX_LEVELS)
        ctxDescriptions[ctxCurrentLevel] = descr;
    if (ctxCurrentLevel == ctxWarnLevel) {
        debug(0, 0)("# ctx: suspiciously deep (%d) nesting:\n", ctxWarnLevel);
        ctxWarnLevel *= 2;
    }
    return ctxCurrentLevel;
}

// Takes the level ctxEnter returned and drops it with anything nested deeper. ctxReportedLevel
// stays, so the next report can print the exits.
int ctxExit(int ctx)
{
    xassert(ctx >= 0);
    ctxCurrentLevel = (ctx >= 0) ? ctx - 1 : -1;
    if (ctxValidLevel > ctxCurrentLevel)
        ctxValidLevel = ctxCurrentLevel;
    return ctxCurrentLevel;
}

void ctxReport(void)
{
    ctxLock = 1;
    // With level 2 reported and levels 2 and 1 left since, ctxValidLevel is 0 and the line reads
    // "from 2 down to 1". Both counters are then equal and climb together below.
    if (ctxValidLevel < ctxReportedLevel) {
        if (ctxReportedLevel != ctxValidLevel + 1)
            debugPrintf("ctx: exit levels from %2d down to %2d\n", ctxReportedLevel,
                        ctxValidLevel + 1);
        else
            debugPrintf("ctx: exit level %2d\n", ctxReportedLevel);
        ctxReportedLevel = ctxValidLevel;
    }
    while (ctxReportedLevel < ctxCurrentLevel) {
        ctxReportedLevel++;
        ctxValidLevel++;
        debugPrintf("ctx: enter level %2d: '%s'\n", ctxReportedLevel,
                    ctxDescription(ctxReportedLevel));
    }
    ctxLock = 0;
}

const char *ctxDescription(int level)
{
    if (level < 0 || level >= CTX_MAX_LEVELS)
        return "<lost>";
    return ctxDescriptions[level] ? ctxDescriptions[level] : "<null>";
}
