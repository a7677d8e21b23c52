/*
 * Process tools: current time, signal installation, the descriptor limit,
 * the pid file, privileges, host names, safe rename and unlink, resource
 * usage, arithmetic helpers, byte counters, linked lists and text helpers.
 */
#include "runtime/tools.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/cache_cf.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

/* Buffer of the pid file's text, and of the announced host name. */
#define PID_TEXT_SZ 32
#define HOSTNAME_SZ 128
/* gbText results: this many buffers used in turn. */
#define GB_TEXT_BUFFERS 5
#define GB_TEXT_SZ 32

time_t currentTimeUpdate(void)
{
    gettimeofday(&currentTime, nullptr);
    currentSeconds = currentTime.tv_sec;
    currentTimeDouble = (double)currentTime.tv_sec + (double)currentTime.tv_usec / 1000000.0;
    return currentSeconds;
}

/* The signals whose last signalInstall ignored them. */
static sigset_t ignoredSignals;

void signalInstall(int sig, SignalHandler *handler, int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    /* not ignored while the change is under way, nor when it failed */
    sigdelset(&ignoredSignals, sig);
    if (sigaction(sig, &sa, nullptr) < 0)
        debug(50, 0)("sigaction: sig=%d func=%p: %s\n", sig, (void *)handler, xstrerror());
    else if (handler == SIG_IGN)
        sigaddset(&ignoredSignals, sig);
}

int signalIgnored(int sig)
{
    return sigismember(&ignoredSignals, sig) == 1;
}

void reconfigureSignal(int)
{
    reconfigureRequested = 1;
}

void rotateSignal(int)
{
    rotateRequested = 1;
}

void shutdownSignal(int sig)
{
    shutdownRequested = (sig == SIGINT) ? -1 : 1;
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

void setMaxFD(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        debug(50, 0)("setMaxFD: getrlimit: %s\n", xstrerror());
        return;
    }
    rlim_t want = BRELK_MAXFD_CEILING;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want)
        want = rl.rlim_max;
    if (rl.rlim_cur != want) {
        struct rlimit nl = rl;
        nl.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &nl) < 0)
            debug(50, 0)("setMaxFD: setrlimit: %s\n", xstrerror());
        else
            rl = nl;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (rlim_t)BRELK_MAXFD_CEILING)
        Brelk_MaxFD = BRELK_MAXFD_CEILING;
    else
        Brelk_MaxFD = (int)rl.rlim_cur;
    debug(21, 1)("setMaxFD: descriptor limit is %d\n", Brelk_MaxFD);
}

static int pidFileConfigured(void)
{
    return Config.pid_filename && strcmp(Config.pid_filename, "none") != 0;
}

void pidFileWrite(void)
{
    if (!pidFileConfigured())
        return;
    const char *f = Config.pid_filename;
    enter_suid();
    mode_t old_umask = umask(022);
    /* No symbolic link is followed and a FIFO does not block the open; what
     * is opened must be a regular file before it is truncated. */
    int fd = open(f, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    int xerrno = errno;
    umask(old_umask);
    leave_suid();
    if (fd >= 0) {
        struct stat sb;
        if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
            close(fd);
            fd = -1;
            xerrno = EINVAL;
        }
    }
    if (fd < 0) {
        errno = xerrno;
        debug(50, 0)("%s: %s\n", f, xerrno == EINVAL ? "not a regular file" : xstrerror());
        warnOrDump("Could not write pid file");
        return;
    }
    char buf[PID_TEXT_SZ];
    int len = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
    if (ftruncate(fd, 0) < 0 || write(fd, buf, (size_t)len) != len) {
        debug(50, 0)("%s: %s\n", f, xstrerror());
        warnOrDump("Could not write pid file");
    }
    close(fd);
}

[[noreturn]] static void pidFileReadFailed(const char *f, const char *why)
{
    fprintf(stderr, "%s: ERROR: Could not read pid file\n", programName);
    fprintf(stderr, "\t%s: %s\n", f, why);
    exit(1);
}

int pidFileRead(void)
{
    if (!pidFileConfigured()) {
        fprintf(stderr, "%s: ERROR: No pid file name defined\n", programName);
        exit(1);
    }
    const char *f = Config.pid_filename;
    int fd = open(f, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        pidFileReadFailed(f, strerror(errno));
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        pidFileReadFailed(f, "not a regular file");
    }
    char buf[PID_TEXT_SZ];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    int xerrno = errno;
    close(fd);
    if (n < 0)
        pidFileReadFailed(f, strerror(xerrno));
    buf[n] = '\0';
    int pid = 0;
    if (sscanf(buf, "%d", &pid) != 1)
        pid = 0;
    return pid;
}

void pidFileRemove(void)
{
    if (!pidFileConfigured())
        return;
    const char *f = Config.pid_filename;
    enter_suid();
    struct stat sb;
    if (lstat(f, &sb) == 0 && !S_ISREG(sb.st_mode))
        debug(21, 0)("WARNING: %s is not a regular file; pid file left in place\n", f);
    else
        safeunlink(f, 0);
    leave_suid();
}

/* The descriptor by which this process holds the pid file's lock; -1 until
 * pidFileLock takes it. It stays open, so the lock ends with the process. */
static int pidLockFd = -1;

/* Opens the pid file for the lock with the safe forms of pidFileWrite: no
 * symbolic link is followed, a FIFO does not block, and only a regular file
 * is kept. -1 when it cannot be opened so. */
static int pidFileOpenForLock(int flags)
{
    int fd = open(Config.pid_filename, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The pid that the pid file open at fd names; -1 when it names none. */
static int pidFileLockedPid(int fd)
{
    char buf[PID_TEXT_SZ];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    int pid = 0;
    if (sscanf(buf, "%d", &pid) != 1 || pid <= 0)
        return -1;
    return pid;
}

int pidFileLockHolder(void)
{
    if (!pidFileConfigured())
        return 0;
    int fd = pidFileOpenForLock(O_RDONLY);
    if (fd < 0)
        return 0;
    int holder = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK)
        holder = pidFileLockedPid(fd);
    close(fd);
    return holder;
}

int pidFileLockDescriptor(void)
{
    return pidLockFd;
}

int pidFileLock(void)
{
    if (pidLockFd >= 0 || !pidFileConfigured())
        return 0;
    enter_suid();
    mode_t old_umask = umask(022);
    int fd = pidFileOpenForLock(O_RDWR | O_CREAT);
    umask(old_umask);
    leave_suid();
    int writable = fd >= 0;
    /* A file that this user may not write can still show a running server. */
    if (fd < 0)
        fd = pidFileOpenForLock(O_RDONLY);
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int holder = errno == EWOULDBLOCK ? pidFileLockedPid(fd) : 0;
        close(fd);
        return holder;
    }
    pidLockFd = fd;
    /* Written at once, so that a second server names the holder even before
     * pidFileWrite runs; a failure here is reported by pidFileWrite. */
    if (writable) {
        char buf[PID_TEXT_SZ];
        int len = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
        if (ftruncate(fd, 0) < 0 || pwrite(fd, buf, (size_t)len, 0) != len)
            debug(50, 1)("pidFileLock: %s: %s\n", Config.pid_filename, xstrerror());
    }
    return 0;
}

void leave_suid(void)
{
    debug(21, 3)("leave_suid: PID %d called\n", (int)getpid());
    if (getuid() != 0)
        return;
    if (!Config.cache_effective_user)
        return;
    struct passwd *pwd = getpwnam(Config.cache_effective_user);
    if (!pwd)
        return;
    uid_t uid = pwd->pw_uid;
    gid_t gid = pwd->pw_gid;
    if (Config.cache_effective_group) {
        struct group *grp = getgrnam(Config.cache_effective_group);
        if (grp)
            gid = grp->gr_gid;
    }
    /* Each step must succeed: going on would leave the server running with
     * root's groups or as root itself. */
    if (setgroups(1, &gid) < 0) {
        debug(50, 0)("leave_suid: setgroups: %s\n", xstrerror());
        fatal("leave_suid: cannot give up root's groups");
    }
    if (setgid(gid) < 0) {
        debug(50, 0)("leave_suid: setgid: %s\n", xstrerror());
        fatal("leave_suid: cannot give up root's group");
    }
    debug(21, 3)("leave_suid: PID %d giving up root, becoming '%s'\n", (int)getpid(),
                 pwd->pw_name);
    if (setuid(uid) < 0) {
        debug(50, 0)("leave_suid: setuid: %s\n", xstrerror());
        fatal("leave_suid: cannot give up root");
    }
    if (uid != 0 && (getuid() == 0 || geteuid() == 0))
        fatal("leave_suid: root privileges remain after setuid");
}

void enter_suid(void)
{
    debug(21, 3)("enter_suid: PID %d taking root priveleges\n", (int)getpid());
    if (setuid(0) < 0) {
        /* Root was given up for good; the privileged step runs as the
         * configured user. */
    }
}

const char *getMyHostname(void)
{
    static char host[HOSTNAME_SZ];
    static int present = 0;
    if (Config.visible_hostname)
        return Config.visible_hostname;
    if (present)
        return host;
    if (gethostname(host, sizeof(host)) < 0) {
        debug(50, 1)("getMyHostname: gethostname failed: %s\n", xstrerror());
        host[0] = '\0';
        return nullptr;
    }
    host[sizeof(host) - 1] = '\0';
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname)
            xstrncpy(host, res->ai_canonname, sizeof(host));
        freeaddrinfo(res);
    }
    present = 1;
    return host;
}

const char *uniqueHostnameGet(void)
{
    if (Config.unique_hostname)
        return Config.unique_hostname;
    return getMyHostname();
}

int safeRename(const char *from, const char *to)
{
    if (rename(from, to) == 0)
        return 0;
    /* Where a rename cannot replace its target, remove a writable target and
     * try again; but never when the source is missing, which would lose the
     * target for nothing. */
    int xerrno = errno;
    struct stat sb;
    if ((xerrno == EEXIST || xerrno == ENOTEMPTY) && lstat(from, &sb) == 0 &&
        access(to, W_OK) == 0) {
        unlink(to);
        if (rename(from, to) == 0)
            return 0;
        return -1;
    }
    errno = xerrno;
    return -1;
}

void safeunlink(const char *path, int quiet)
{
    statCounter.syscalls.disk.unlinks++;
    if (unlink(path) < 0 && !quiet)
        debug(50, 1)("safeunlink: Couldn't delete %s: %s\n", path, xstrerror());
}

static LogFlushHook *logFlushHook = nullptr;

void logsFlushSetHook(LogFlushHook *hook)
{
    logFlushHook = hook;
}

void logsFlush(void)
{
    if (debug_log)
        fflush(debug_log);
    if (logFlushHook)
        logFlushHook();
}

void rusageGet(struct rusage_record *r)
{
    memset(r, 0, sizeof(*r));
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) < 0)
        return;
    r->utime_sec = (int)ru.ru_utime.tv_sec;
    r->utime_usec = (int)ru.ru_utime.tv_usec;
    r->stime_sec = (int)ru.ru_stime.tv_sec;
    r->stime_usec = (int)ru.ru_stime.tv_usec;
    r->maxrss_kb = (int)ru.ru_maxrss; /* already KB on this platform */
    r->majflt = (int)ru.ru_majflt;
}

double rusageCpuSeconds(const struct rusage_record *r)
{
    return (double)r->utime_sec + (double)r->stime_sec +
           ((double)r->utime_usec + (double)r->stime_usec) / 1000000.0;
}

int rusageMaxRss(const struct rusage_record *r)
{
    return r->maxrss_kb;
}

int rusagePageFaults(const struct rusage_record *r)
{
    return r->majflt;
}

void rusageReport(void)
{
    FILE *log = debug_log ? debug_log : stderr;
    struct rusage_record r;
    rusageGet(&r);
    fprintf(log, "CPU Usage: %.3f seconds\n", rusageCpuSeconds(&r));
    fprintf(log, "Maximum Resident Size: %d KB\n", rusageMaxRss(&r));
    fprintf(log, "Page faults with physical i/o: %d\n", rusagePageFaults(&r));
    fflush(log);
}

int percentInt(int part, int whole)
{
    if (whole == 0)
        return 0;
    return (int)(100.0 * part / whole + 0.5);
}

double percentDouble(double part, double whole)
{
    if (whole == 0.0)
        return 0.0;
    return 100.0 * part / whole;
}

/* The divisor of a running average, never below 1. */
static int runningAverageWeight(int n, int max)
{
    int m = n < max ? n : max;
    return m < 1 ? 1 : m;
}

int runningAverageInt(int current, int sample, int n, int max)
{
    int m = runningAverageWeight(n, max);
    return (int)(((long long)current * (m - 1) + sample) / m);
}

double runningAverageDouble(double current, double sample, int n, int max)
{
    int m = runningAverageWeight(n, max);
    return (current * (m - 1) + sample) / m;
}

void kbIncrement(KbCounter *k, size_t n)
{
    k->bytes += n;
    k->kb += k->bytes >> 10;
    k->bytes &= 0x3FF;
}

void gbNormalize(GbCounter *g)
{
    g->gb += g->bytes >> 30;
    g->bytes &= (1u << 30) - 1;
}

double gbValue(const GbCounter *g)
{
    return (double)g->gb * (double)(1u << 30) + (double)g->bytes;
}

const char *gbText(const GbCounter *g)
{
    static char bufs[GB_TEXT_BUFFERS][GB_TEXT_SZ];
    static int next = 0;
    char *buf = bufs[next];
    next = (next + 1) % GB_TEXT_BUFFERS;
    double v = gbValue(g);
    if (v < 1e9)
        snprintf(buf, GB_TEXT_SZ, "%.2f MB", v / 1e6);
    else if (v < 1e12)
        snprintf(buf, GB_TEXT_SZ, "%.2f GB", v / 1e9);
    else
        snprintf(buf, GB_TEXT_SZ, "%.2f TB", v / 1e12);
    return buf;
}

void dlinkAddHead(void *data, dlink_node *node, dlink_list *list)
{
    node->data = data;
    node->prev = nullptr;
    node->next = list->head;
    if (list->head)
        list->head->prev = node;
    list->head = node;
    if (!list->tail)
        list->tail = node;
}

void dlinkAddTail(void *data, dlink_node *node, dlink_list *list)
{
    node->data = data;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail)
        list->tail->next = node;
    list->tail = node;
    if (!list->head)
        list->head = node;
}

void dlinkRemove(dlink_node *node, dlink_list *list)
{
    if (node->next)
        node->next->prev = node->prev;
    if (node->prev)
        node->prev->next = node->next;
    if (node == list->head)
        list->head = node->next;
    if (node == list->tail)
        list->tail = node->prev;
}

const char *nullStringGuard(const char *s)
{
    return s ? s : "(NULL)";
}

int stringHasWhitespace(const char *s)
{
    return strpbrk(s, w_space) != nullptr;
}

struct in_addr hostentFirstAddr(const struct hostent *h)
{
    struct in_addr a;
    memcpy(&a, h->h_addr_list[0], sizeof(a));
    return a;
}

void debugPackedObject(int section, int level, const char *label, void *obj, ObjPackMethod *pm)
{
    xassert(label && obj && pm);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    pm(obj, &p);
    debug(section, level)("%s%.*s", label, (int)mb.size, mb.buf ? mb.buf : "");
    packerClean(&p);
    memBufClean(&mb);
}
