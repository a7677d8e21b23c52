/*
 * The debug log: sections and levels, the cache log stream, rotation, the
 * SIGUSR2 switch and the nesting tracer. Every module writes its diagnostics
 * through the debug() statement below.
 */
#pragma once

#include <cstdio>
#include <ctime>

#define MAX_DEBUG_SECTIONS 100
#define MAX_DEBUG_LEVEL 10

extern int debugLevels[MAX_DEBUG_SECTIONS]; /* level per section, -1 prints nothing */
extern int debugLevel;                      /* level of the statement being printed */
extern FILE *debug_log;                     /* the cache log stream, or none */

/*
 * debug(section, level)("format\n", args...): prints one line when the level is
 * at most the section's level. The test is made here, so the arguments are
 * evaluated only for lines that are written. The statement is one expression,
 * so it may stand unbraced in an if/else.
 */
#define debug(SECTION, LEVEL)                                              \
    debugLevels[(SECTION)] < (debugLevel = (LEVEL)) ? (void)0 : debugPrintf

/* Writes one line with its time stamp, without a level test; also copies it
 * to stderr when the "-d" level is at least debugLevel and the log is not
 * stderr. The format carries its own newline. Does nothing without a log. */
void debugPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Time stamp of a log line, "%Y/%m/%d %H:%M:%S" in local time; static text,
 * reused while the second does not change. */
const char *debugLogTime(time_t t);

/* Sets the section levels from an options text ("ALL,1 28,9"; levels clamped
 * to 0..10; a section outside -1..99 is reported and ignored) and, when
 * logfile is given, (re)opens the log there for appending; without logfile,
 * or when it cannot be opened, the log is stderr. Either may be null. */
void debugInit(const char *logfile, const char *options);

/* Rotates the cache log: keeps "logfile_rotate" numbered copies (".0" the
 * newest) and reopens "cache_log". A path that is not a regular file is
 * reopened but never moved. */
void debugLogRotate(void);

/* SIGUSR2 handler (and "-X"): asks for the switch between full debugging
 * (ALL,10) and the configured "debug_options". Only sets a flag, so that the
 * log is never reopened while a line is being written; debugToggleRun()
 * applies it. */
void debugToggleSignal(int sig);

/* Applies a pending switch; the main loop calls it once per turn. */
void debugToggleRun(void);

/* Nesting tracer: a context per piece of work, reported before the next line.
 * ctxEnter keeps the description pointer (not a copy): the caller keeps the
 * text alive until the matching ctxExit. */
int ctxEnter(const char *descr);
int ctxExit(int level);
void ctxReport(void);
const char *ctxDescription(int level);
