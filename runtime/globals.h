/*
 * Process-wide state of the server: the current time, the flags of the main
 * loop, the command-line option variables, the well-known addresses and the
 * program-wide constants. The main program and the process tools set them;
 * every module reads them.
 */
#pragma once

#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>

/* The current time, refreshed only by currentTimeUpdate() (runtime/tools.h):
 * at start, at every wake-up of the select loop and by the few modules that
 * need a fresher value. Every module reads these instead of the clock. */
extern struct timeval currentTime;   /* seconds and microseconds since 1970 */
extern time_t currentSeconds;        /* currentTime.tv_sec */
extern double currentTimeDouble;     /* seconds + microseconds / 1e6 */

/* Time of day at which the process started; read by the statistics pages. */
extern struct timeval startTime;

/* The size of fd_table and of the select loop's sets: the process's
 * descriptor limit, taken by setMaxFD at start-up (BRELK_MAXFD_LIMIT until
 * then), never above BRELK_MAXFD_CEILING. No descriptor at or above it is
 * handed out: the soft RLIMIT_NOFILE is set to it. */
#define BRELK_MAXFD_LIMIT 1024
/* The kernel's default ceiling of any descriptor limit; a higher (or
 * unlimited) limit is lowered to it, which keeps fd_table at 256 MB of
 * address space at most, touched only as far as descriptors are used. */
#define BRELK_MAXFD_CEILING (1 << 20)
extern int Brelk_MaxFD;

/* Main-loop state. */
extern int shutting_down;   /* 1 from the beginning of the shutdown on */
extern int reconfiguring;   /* 1 while serverReconfigure() runs */
extern int configured_once; /* 1 once the first start-up has completed */

/* Requests set by the signal handlers and acted on by the main loop. */
extern volatile sig_atomic_t reconfigureRequested; /* SIGHUP */
extern volatile sig_atomic_t rotateRequested;      /* SIGUSR1 */
extern volatile sig_atomic_t shutdownRequested;    /* 1 SIGTERM, -1 SIGINT, 0 none */

/* The end of the current hit-only mode (0 = none): the client side sets it
 * when too many forwarded requests fail; the ICP server then answers
 * ICP_MISS_NOFETCH. */
extern time_t hitOnlyModeUntil;

/* Command-line option variables (set by parseCommandLine, runtime/cmdline.h). */
extern char *configFileName;      /* "-f", else a copy of defaultConfigFile */
extern int httpPortOverride;      /* "-a"; 1 = no override */
extern int icpPortOverride;       /* "-u"; 1 = no override, 0 disables ICP */
extern int debugToStderr;         /* "-d" level copied to stderr; -1 = none */
extern int catchSignals;          /* cleared by "-C" */
extern int dnsTestsEnabled;       /* cleared by "-D" */
extern int foregroundRebuild;     /* "-F" */
extern int noDaemon;              /* "-N" */
extern int reuseAddress;          /* cleared by "-R" */
extern int storeDoubleCheck;      /* "-S" */
extern int &acceleratorVirtualHost; /* "-V": accel_virtual_host of the configuration record */
extern int reloadHitOnly;         /* "-Y" */
extern int createSwapDirs;        /* "-z" */
extern int signalToSend;          /* "-k" word; -1 = none */
extern int parseOnly;             /* "-k parse" */

/* Well-known IPv4 addresses, set by main before anything uses them. */
extern struct in_addr addr_loopback; /* 127.0.0.1 */
extern struct in_addr addr_any;      /* 0.0.0.0 */
extern struct in_addr addr_none;     /* 255.255.255.255: no address configured */

/* Program-wide constants. */
extern const char *const defaultConfigFile;   /* the installed "brelk.conf" */
extern const char *const programName;         /* "brelk" */
extern const char *const versionString;       /* version text of the build */
extern const char *const fullProgramName;     /* "Brelk/" + version text */
extern const char *const buildPlatform;       /* the platform the server was built for */
extern const char *const dashString;          /* "-": empty field of a log line */
extern const char *const emptyString;         /* "" */
extern const char *const loopbackAddressText; /* "127.0.0.1" */

/* Cache-digest constants shared by the local and the peer digests. */
#define CacheDigestHashFuncCount 4
#define CacheDigestVersionCurrent 5
#define CacheDigestVersionRequired 3
extern const char *const StoreDigestFileName; /* "store_digest" */
extern const char *const StoreDigestMimeStr;  /* "application/cache-digest" */
