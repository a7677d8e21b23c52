/*
 * Fatal errors, assertions and the handlers of the signals that end the
 * process. Every module ends the process only through these functions.
 */
#pragma once

/* What the process does before it ends on a fatal path, for a module above
 * the runtime that owns the work (the store writes its clean swap logs).
 * orderly is 1 on fatal(), 0 on fatalDump() and the fatal signals. */
typedef void DeathHook(int orderly);

/* Death hooks the registry holds. */
#define FATAL_MAX_HOOKS 4

/* Adds hook to the death hooks, which run in registration order. Start-up
 * only; REQUIRES fewer than FATAL_MAX_HOOKS registered. */
void fatalAddHook(DeathHook *hook);

/* Releases the listening sockets, runs the death hooks (orderly), logs
 * "FATAL: message" and exits: status 0 while shutting down, else 1. */
[[noreturn]] void fatal(const char *message);

/* fatal() with a message formatted into 5120 bytes (longer text is cut). */
[[noreturn]] void fatalPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The report of every fatal path: "FATAL: message", the copy to stderr, the
 * "Terminated abnormally." line and the resource usage (or the command
 * note, below). Returns. */
void fatalCommon(const char *message);

/* Makes the fatal paths of a one-shot command ("-k") report note, one line,
 * in place of the "Terminated abnormally." line and the resource usage,
 * which would read as the end of the running server. note is not copied:
 * REQUIRES it outlives the process (a literal). */
void fatalSetCommandNote(const char *note);

/* Releases the listening sockets, reports message (when not null), runs the
 * death hooks when fatal signals are caught, and aborts (core dump).
 * Also the allocation-failure hook of the allocation wrappers. */
[[noreturn]] void fatalDump(const char *message);

/* For conditions that should not happen: a "WARNING: message" line when fatal
 * signals are caught (returns), else the fatalDump path (never returns). */
void warnOrDump(const char *message);

/* Closes the listening sockets directly (the descriptor table is not
 * updated), so that a restarted server can bind them again. */
void serverSocketsRelease(void);

/* Target of every xassert(); returns only while shutting down. file is the
 * source path as __FILE__ gives it; the report names it without directory and
 * extension. */
void assertFailed(const char *expression, const char *file, int line);

/* The server's own assertion: logs "assertion failed: FILE:LINE: "EXPR"" and
 * aborts unless shutting down. */
#define xassert(EX) ((EX) ? (void)0 : assertFailed(#EX, __FILE__, __LINE__))

/* SIGSEGV and SIGBUS handler: logs, releases the sockets, runs the death
 * hooks, sends the death notice and aborts. A second fault, or a hang inside
 * these steps, ends the process by a short alarm. */
void deathSignal(int sig);

/* SIGCHLD handler: reaps every ended child; touches no shared state. */
void childReapSignal(int sig);

/* The death notice is sent only within this many seconds after the build's
 * reference time (deathNoticeReferenceTime()). */
#define DEATH_NOTICE_WINDOW 863999

/* The reference time of the build: midnight UTC of the day this module was
 * compiled, in seconds since 1970. */
long deathNoticeReferenceTime(void);

/* 1 when a crash at time now is to send the death notice, else 0. */
int deathNoticeWindowOpen(long now, long reference);
