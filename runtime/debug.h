/*
 * The debug log: sections and levels, the cache log stream, rotation, the
 * SIGUSR2 switch and the nesting tracer. Every module writes its diagnostics
 * through the debug() statement below.
 */
#pragma once

#include <cstdio>
#include <ctime>

#define MAX_DEBUG_SECTIONS 100

extern int debugLevels[MAX_DEBUG_SECTIONS]; /* level per section, -1 prints nothing */
extern int debugLevel;                      /* level of the statement being printed */
extern FILE *debug_log;                     /* the cache log stream, or none */

/*
 * debug(section, level)("format\n", args...): prints one line when the level is
 * at most the section's level. The test is made here, so the arguments are
 * evaluated only for lines that are written.
 */
#define debug(SECTION, LEVEL)                                              \
    if (debugLevels[(SECTION)] < (debugLevel = (LEVEL))) {                  \
    } else                                                                  \
        debugPrintf

/* Writes one line with its time stamp, without a level test. */
void debugPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Time stamp of a log line, "%Y/%m/%d %H:%M:%S"; static text, reused. */
const char *debugLogTime(time_t t);

/* Sets the section levels from an options text ("ALL,1 28,9") and (re)opens
 * the log at path; either may be null. */
void debugInit(const char *logfile, const char *options);

/* Rotates the cache log, keeping "logfile_rotate" numbered copies. */
void debugLogRotate(void);

/* SIGUSR2 handler: switches full debugging on, or back to the configured levels. */
void debugToggleSignal(int sig);

/* Nesting tracer: a context per piece of work, reported before the next line. */
int ctxEnter(const char *descr);
void ctxExit(int level);
void ctxReport(void);
const char *ctxDescription(int level);
