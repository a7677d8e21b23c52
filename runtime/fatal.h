/*
 * Fatal errors, assertions and the handlers of the signals that end the
 * process. Every module ends the process only through these functions.
 */
#pragma once

[[noreturn]] void fatal(const char *message);
[[noreturn]] void fatalPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fatalCommon(const char *message);
[[noreturn]] void fatalDump(const char *message);
void warnOrDump(const char *message);
void serverSocketsRelease(void);

/* Target of every xassert(); returns only while shutting down. file is the
 * source path as __FILE__ gives it; the report names it without directory and
 * extension. */
void assertFailed(const char *expression, const char *file, int line);

/* The server's own assertion: logs "assertion failed: FILE:LINE: "EXPR"" and
 * aborts unless shutting down. */
#define xassert(EX) ((EX) ? (void)0 : assertFailed(#EX, __FILE__, __LINE__))

void deathSignal(int sig);
void childReapSignal(int sig);
