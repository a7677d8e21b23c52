/*
 * Process tools shared by the whole server: the current time, the pid file,
 * giving up and regaining root, the announced host names, signal
 * installation, safe rename and unlink, resource usage, percentages and
 * running averages, byte counters that do not overflow, and small text
 * helpers. The main program and nearly every module call them.
 */
#pragma once

#include <cstddef>
#include <ctime>
#include <netinet/in.h>

#include "lib/util.h"

struct hostent;
struct Packer;

/* ---- time and signals ---- */

/* Reads the time of day into currentTime, currentSeconds and
 * currentTimeDouble (runtime/globals.h); returns currentSeconds. */
time_t currentTimeUpdate(void);

typedef void SignalHandler(int sig);

/* Installs handler (or SIG_IGN / SIG_DFL cast to SignalHandler *) for sig
 * with an empty signal mask and the given sigaction flags; a failure is
 * logged at section 50. */
void signalInstall(int sig, SignalHandler *handler, int flags);
/* 1 when the last signalInstall for sig ignored it (SIG_IGN) and succeeded;
 * a disposition set otherwise (signal, sigaction) is not seen here. */
int signalIgnored(int sig);

/* Operator requests; each handler only sets its flag of runtime/globals.h,
 * which the main loop acts on within one select wait. */
void reconfigureSignal(int sig); /* SIGHUP: reconfigureRequested = 1 */
void rotateSignal(int sig);      /* SIGUSR1: rotateRequested = 1 */
/* SIGTERM, SIGINT, and the cache manager's "shutdown" action (sig 0):
 * shutdownRequested = -1 for SIGINT (no grace time), else 1 (after
 * "shutdown_lifetime"); SIGTERM and SIGINT get their default action back, so
 * a second one ends the process at once. */
void shutdownSignal(int sig);

/* Takes the descriptor limit: raises the soft RLIMIT_NOFILE to the hard one
 * (lowered to BRELK_MAXFD_CEILING when it is higher or unlimited) and sets
 * Brelk_MaxFD to the soft limit that holds then, so no descriptor at or
 * above Brelk_MaxFD can appear. A refused raise keeps the soft limit. */
void setMaxFD(void);

/* ---- pid file ---- */

/* Writes "%d\n" with the process id to "pid_filename" (nothing when it is
 * unset or "none"). A symbolic link or a non-regular file at the path is
 * refused; a failure is a warning (a core dump with "-C", warnOrDump). */
void pidFileWrite(void);

/* The pid of the running copy: the number in the pid file, 0 when it holds
 * none, -1 when the file does not exist. Exits with status 1 (after a message
 * on stderr) when no pid file name is configured or the file cannot be read,
 * is a symbolic link or is not a regular file. */
int pidFileRead(void);

/* Removes the pid file (when one is configured) with root regained around
 * the unlink; used by the normal shutdown. */
void pidFileRemove(void);

/* A running server holds an exclusive lock on its pid file (flock) until it
 * ends, so a pid file left by a crash, or naming a process that is not a
 * server on this file, never counts as running. */

/* The server that holds the lock of "pid_filename": the pid in the file, or
 * -1 when the file names none yet; 0 when no process holds the lock, the file
 * does not exist or cannot be opened, or no pid file is configured. Takes
 * nothing and creates nothing. */
int pidFileLockHolder(void);

/* Takes the lock for this process, kept until it ends, creating the file when
 * it is missing (mode 0644, as pidFileWrite) and writing this process id into
 * it at once when it can. Returns 0 when this process holds the lock, and
 * also when it cannot be taken because no pid file is configured or the file
 * cannot be opened (pidFileWrite reports that later); else what
 * pidFileLockHolder returns for the process that holds it. The descriptor is
 * closed on exec, so started helpers do not hold the lock. */
int pidFileLock(void);

/* The descriptor by which this process holds the lock, -1 when it holds
 * none; the caller may enter it in the descriptor table, never close it. */
int pidFileLockDescriptor(void);

/* ---- privileges ---- */

/* When running as root with "cache_effective_user" set to a known user: sets
 * the supplementary groups, the group ("cache_effective_group" or the user's
 * primary group) and the user, real and effective. A failing step ends the
 * process through fatal() rather than leave it running as root. Otherwise
 * does nothing. */
void leave_suid(void);

/* Asks for root again; a refusal (the normal case once leave_suid has given
 * root up for good) is ignored. */
void enter_suid(void);

/* ---- host names ---- */

/* "visible_hostname" when set, else the machine's host name resolved to its
 * official name once and cached; none (nullptr) when gethostname fails.
 * Static text owned by this module or the configuration. */
const char *getMyHostname(void);

/* "unique_hostname" when set, else getMyHostname(). */
const char *uniqueHostnameGet(void);

/* ---- files ---- */

/* Renames from onto to, replacing an existing target; 0 on success, -1 with
 * errno set on failure. */
int safeRename(const char *from, const char *to);

/* Unlinks path, counting it in the statistics; a failure is logged at
 * section 50 unless quiet. */
void safeunlink(const char *path, int quiet);

/* Flushes another buffered log stream (the user-agent log). */
typedef void LogFlushHook(void);

/* Sets the hook logsFlush calls after flushing the cache log (NULL: none,
 * the default). The log module that owns the stream sets it. */
void logsFlushSetHook(LogFlushHook *hook);

/* Flushes the buffered log streams (the cache log, then the hook's), so
 * that a started child does not inherit pending text. */
void logsFlush(void);

/* ---- resource usage ---- */

struct rusage_record {
    int utime_sec;
    int utime_usec;
    int stime_sec;
    int stime_usec;
    int maxrss_kb;   /* largest resident size in KB */
    int majflt;      /* page faults with physical input/output */
};

/* Fills r with the process's own resource usage. */
void rusageGet(struct rusage_record *r);
double rusageCpuSeconds(const struct rusage_record *r);
int rusageMaxRss(const struct rusage_record *r);
int rusagePageFaults(const struct rusage_record *r);

/* Writes the three usage lines straight to the cache log (no time stamp). */
void rusageReport(void);

/* ---- arithmetic ---- */

/* 100 * part / whole rounded to the nearest integer; 0 when whole is 0. */
int percentInt(int part, int whole);
/* 100 * part / whole; 0.0 when whole is 0. */
double percentDouble(double part, double whole);

/* (current * (m - 1) + sample) / m with m = min(n, max); n counts the new
 * sample (REQUIRES: n >= 1 and max >= 1). */
int runningAverageInt(int current, int sample, int n, int max);
double runningAverageDouble(double current, double sample, int n, int max);

/* A byte count kept as whole kilobytes and a remainder below 1024. */
struct KbCounter {
    size_t bytes;
    size_t kb;
};
void kbIncrement(KbCounter *k, size_t n);

/* A byte count kept as whole gigabytes (2^30) and a remainder. */
struct GbCounter {
    size_t count;
    size_t bytes;
    size_t gb;
};
void gbNormalize(GbCounter *g);
double gbValue(const GbCounter *g);
/* "%.2f MB", "%.2f GB" or "%.2f TB" (decimal units) in one of five static
 * buffers used in turn: up to five results may be in use at once. */
const char *gbText(const GbCounter *g);

/* ---- doubly linked lists (dlink_list, dlink_node: lib/util.h) ---- */

/* Puts node, holding data, at the head (or the tail) of list. Allocates
 * nothing; the caller owns the node, usually a field of the listed record. */
void dlinkAddHead(void *data, dlink_node *node, dlink_list *list);
void dlinkAddTail(void *data, dlink_node *node, dlink_list *list);
/* Unlinks node from list; the node's own links are left as they were.
 * REQUIRES: node is in list. */
void dlinkRemove(dlink_node *node, dlink_list *list);

/* ---- text ---- */

/* The text, or "(NULL)" for none. */
const char *nullStringGuard(const char *s);
/* 1 when s contains a blank, tab, newline or carriage return. */
int stringHasWhitespace(const char *s);
/* The first address of a host entry of the system's name lookup. */
struct in_addr hostentFirstAddr(const struct hostent *h);

/* A function that writes an object's text form into a packer. */
typedef void ObjPackMethod(void *obj, Packer *p);

/* Builds the text of obj with pm and, when the section's level allows,
 * writes it to the cache log after label. REQUIRES: label, obj, pm. */
void debugPackedObject(int section, int level, const char *label, void *obj, ObjPackMethod *pm);
