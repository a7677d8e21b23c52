/*
 * How the server ends when it cannot go on: fatal errors, core-dumping
 * variants, warnings for conditions that should not happen, assertion
 * failures, and the handlers of SIGSEGV/SIGBUS (with the death notice mailed
 * to the cache administrator) and SIGCHLD.
 */
#include "runtime/fatal.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

extern char **environ;

/* Size of a formatted fatal message and of the death notice text. */
#define FATAL_MSG_SZ 5120
#define DEATH_NOTICE_SZ 1024
/* Seconds the fatal-signal handler may take before the alarm ends it: a
 * second fault or a deadlock inside its steps must not leave a hung process
 * that the watchdog cannot restart. */
#define DEATH_SIGNAL_ALARM 15
/* Where the death notice asks the administrator to report a stack trace. */
#define DEATH_NOTICE_REPORT_ADDRESS "brelk-bugs@example.org"

static DeathHook *deathHooks[FATAL_MAX_HOOKS];
static int deathHookCount = 0;

void fatalAddHook(DeathHook *hook)
{
    xassert(deathHookCount < FATAL_MAX_HOOKS);
    deathHooks[deathHookCount++] = hook;
}

static void fatalRunHooks(int orderly)
{
    for (int i = 0; i < deathHookCount; i++)
        deathHooks[i](orderly);
}

static const char deathNoticeFormat[] =
    "The Brelk Cache (version %s) died.\n"
    "\n"
    "You've encountered a fatal error in the Brelk Cache version %s.\n"
    "If a core file was created (possibly in the swap directory),\n"
    "please run 'gdb brelk core', type 'bt full', and report the\n"
    "trace to " DEATH_NOTICE_REPORT_ADDRESS ".\n"
    "\n"
    "Thanks!\n";

/* Set while a fatal path runs, so that a fatal error raised by its own steps
 * (the clean swap-log writer, say) ends the process instead of recursing. */
static int fatalInProgress = 0;

/* What a command process reports instead of the abnormal end; none in the
 * server. */
static const char *fatalCommandNote = nullptr;

void fatalSetCommandNote(const char *note)
{
    fatalCommandNote = note;
}

static FILE *fatalLog(void)
{
    return debug_log ? debug_log : stderr;
}

void serverSocketsRelease(void)
{
    for (int i = 0; i < httpListenCount && i < MAXHTTPPORTS; i++)
        if (httpListenFds[i] >= 0)
            close(httpListenFds[i]);
    if (theInIcpConnection >= 0)
        close(theInIcpConnection);
    if (theOutIcpConnection >= 0 && theOutIcpConnection != theInIcpConnection)
        close(theOutIcpConnection);
}

void fatalCommon(const char *message)
{
    FILE *log = fatalLog();
    fprintf(log, "FATAL: %s\n", message);
    if (debugToStderr != 0 && log != stderr) {
        fprintf(stderr, "FATAL: %s\n", message);
        fflush(stderr);
    }
    if (fatalCommandNote) {
        fprintf(log, "%s\n", fatalCommandNote);
        fflush(log);
        return;
    }
    fprintf(log, "Brelk Cache (Version %s): Terminated abnormally.\n", versionString);
    fflush(log);
    rusageReport();
}

void fatal(const char *message)
{
    int first = !fatalInProgress;
    fatalInProgress = 1;
    if (first) {
        serverSocketsRelease();
        fatalRunHooks(1);
    }
    fatalCommon(message);
    exit(shutting_down ? 0 : 1);
}

void fatalPrintf(const char *format, ...)
{
    char buf[FATAL_MSG_SZ];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    fatal(buf);
}

void fatalDump(const char *message)
{
    int first = !fatalInProgress;
    fatalInProgress = 1;
    if (first)
        serverSocketsRelease();
    if (message)
        fatalCommon(message);
    if (first && catchSignals)
        fatalRunHooks(0);
    abort();
}

void warnOrDump(const char *message)
{
    if (catchSignals) {
        debugPrintf("WARNING: %s\n", message);
        return;
    }
    serverSocketsRelease();
    fatalCommon(message);
    abort();
}

void assertFailed(const char *expression, const char *file, int line)
{
    /* The source file's name without directory and extension. */
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    char name[256];
    xstrncpy(name, base, sizeof(name));
    char *dot = strrchr(name, '.');
    if (dot && dot != name)
        *dot = '\0';
    debug(0, 0)("assertion failed: %s:%d: \"%s\"\n", name, line, expression);
    if (!shutting_down)
        abort();
}

/* Days from 1970-01-01 to the given civil date (proleptic Gregorian). */
static long daysFromCivil(long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long)doe - 719468;
}

long deathNoticeReferenceTime(void)
{
    /* __DATE__ is "Mmm dd yyyy"; midnight UTC of that day, computed without
     * the time-zone machinery so that it is safe inside a signal handler. */
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__;
    unsigned m = 1;
    for (unsigned i = 0; i < 12; i++)
        if (strncmp(months + 3 * i, date, 3) == 0)
            m = i + 1;
    unsigned d = (unsigned)atoi(date + 4);
    long y = atol(date + 7);
    return daysFromCivil(y, m, d) * 86400L;
}

int deathNoticeWindowOpen(long now, long reference)
{
    return now <= reference + DEATH_NOTICE_WINDOW;
}

/* Writes the notice to a private temporary file and hands it to "mail" on
 * its standard input, the address being a plain argument (no shell). */
static void deathNoticeMail(const char *address, const char *notice)
{
    /* An address that mail would read as an option is not passed. */
    if (address[0] == '-' || strlen(address) > 255)
        return;
    const char *tmpdir = getenv("TMPDIR");
    if (!tmpdir || !*tmpdir)
        tmpdir = "/tmp";
    char path[512];
    if (snprintf(path, sizeof(path), "%s/%sXXXXXX", tmpdir, programName) >= (int)sizeof(path))
        return;
    int fd = mkstemp(path);
    if (fd < 0)
        return;
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(path);
        return;
    }
    fprintf(fp, "From: %s\n", programName);
    fprintf(fp, "To: %s\n", address);
    fprintf(fp, "Subject: %s\n", notice);
    fclose(fp);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, path, O_RDONLY, 0);
    char *argv[3];
    argv[0] = const_cast<char *>("mail");
    argv[1] = const_cast<char *>(address);
    argv[2] = nullptr;
    pid_t pid;
    if (posix_spawnp(&pid, "mail", &fa, nullptr, argv, environ) == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    unlink(path);
}

static void deathNotice(void)
{
    if (!deathNoticeWindowOpen((long)time(nullptr), deathNoticeReferenceTime()))
        return;
    char notice[DEATH_NOTICE_SZ];
    snprintf(notice, sizeof(notice), deathNoticeFormat, versionString, versionString);
    if (Config.cache_mgr)
        deathNoticeMail(Config.cache_mgr, notice);
    else {
        fputs(notice, stdout);
        fflush(stdout);
    }
}

static void signalDefault(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void deathSignal(int sig)
{
    signalDefault(SIGALRM);
    alarm(DEATH_SIGNAL_ALARM);
    FILE *log = fatalLog();
    if (sig == SIGSEGV)
        fprintf(log, "FATAL: Received Segment Violation...dying.\n");
    else if (sig == SIGBUS)
        fprintf(log, "FATAL: Received Bus Error...dying.\n");
    else
        fprintf(log, "FATAL: Received signal %d...dying.\n", sig);
    fflush(log);
    signalDefault(SIGSEGV);
    signalDefault(SIGBUS);
    signalDefault(sig);
    /* The mail child must be waited for here, not by the reaper. */
    signalDefault(SIGCHLD);
    fatalInProgress = 1;
    serverSocketsRelease();
    fatalRunHooks(0);
    rusageReport();
    deathNotice();
    abort();
}

void childReapSignal(int)
{
    int saved = errno;
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    errno = saved;
}
