/*
 * Child process start: makes the link (a local stream socket, a connected
 * pair of datagram sockets or two pipes), starts the helper without waiting
 * for it and accepts it only once its greeting has arrived in time.
 */
#include "runtime/ipc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rfc1738.h"
#include "lib/util.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

extern char **environ;

int ipcGreetingTimeoutMsec = 10000;

/* Size of the greeting read buffer and of the extra argument text. */
#define IPC_BUF_SZ 32
/* At most this many caller arguments are passed on. */
#define IPC_MAX_ARGS 64
/* Where the child finds its ends: the read (or socket) end, then the write end. */
#define IPC_CHILD_FD_READ 3
#define IPC_CHILD_FD_WRITE 4

/* The four descriptors of a link; crfd == cwfd and prfd == pwfd for sockets. */
struct ipc_link {
    int prfd;
    int pwfd;
    int crfd;
    int cwfd;
    pid_t pid;
    char sockdir[64]; /* private directory of the stream socket, or empty */
};

/* Milliseconds a child that failed its greeting is given to end by itself,
 * so that its exit status can be logged. */
#define IPC_EXIT_WAIT_MSEC 1000

/* Logs how the child of a failed start ended: waits a little for one that
 * closed its link (it is on its way out), stops one still running. Called
 * with SIGCHLD blocked, so that the server's reaper does not take the
 * status first. */
static void ipcReportExit(ipc_link *L, const char *program)
{
    const char *slash = strrchr(program, '/');
    const char *name = slash ? slash + 1 : program;
    int status = 0;
    pid_t got = 0;
    for (int waited = 0; (got = waitpid(L->pid, &status, WNOHANG)) == 0 && waited < IPC_EXIT_WAIT_MSEC;
         waited += 10)
        poll(nullptr, 0, 10);
    if (got == 0) {
        kill(L->pid, SIGTERM);
        while ((got = waitpid(L->pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    if (got != L->pid)
        return;
    L->pid = -1;
    if (WIFEXITED(status))
        debug(54, 0)("ipcCreate: %s ended with status %d\n", name, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        debug(54, 0)("ipcCreate: %s ended by signal %d\n", name, WTERMSIG(status));
}

/* Closes every descriptor of the link that is still open (each once) and
 * stops a child that was started but not accepted. */
static int ipcFail(ipc_link *L)
{
    int fds[4] = {L->prfd, L->pwfd, L->crfd, L->cwfd};
    for (int i = 0; i < 4; i++) {
        int fd = fds[i];
        if (fd < 0)
            continue;
        int seen = 0;
        for (int j = 0; j < i; j++)
            seen |= fds[j] == fd;
        if (!seen && fd_table[fd].flags.open)
            comm_close(fd);
    }
    if (L->sockdir[0])
        rmdir(L->sockdir);
    /* Only a child that is still running is signalled: one already reaped
     * may have had its process id given to another process. */
    if (L->pid > 0 && waitpid(L->pid, nullptr, WNOHANG) == 0)
        kill(L->pid, SIGTERM);
    return -1;
}

/* A descriptor of the link that the table cannot hold is refused like one
 * the system refuses at its limit. */
static int ipcTableFits(int fd)
{
    if (fd >= 0 && fd >= Brelk_MaxFD) {
        close(fd);
        errno = EMFILE;
        return 0;
    }
    return fd >= 0;
}

/*
 * The stream link: a listening local socket inside a directory only this
 * process can enter, so that no other local process can connect to it
 * before the parent does; the parent connects at once (the connection waits
 * in the backlog for the child) and the name is removed again.
 */
static int ipcMakeStreamLink(ipc_link *L, const char *name)
{
    std::snprintf(L->sockdir, sizeof(L->sockdir), "%s/brelk-ipc-XXXXXX", P_tmpdir);
    if (mkdtemp(L->sockdir) == nullptr) {
        debug(50, 0)("ipcCreate: mkdtemp: %s\n", xstrerror());
        L->sockdir[0] = '\0';
        return 0;
    }
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/s", L->sockdir);

    statCounter.syscalls.sock.sockets++;
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ipcTableFits(c)) {
        debug(50, 0)("ipcCreate: socket: %s\n", xstrerror());
        debug(54, 0)("ipcCreate: Failed to create child FD.\n");
        return 0;
    }
    fd_open(c, FD_SOCKET, name);
    L->crfd = L->cwfd = c;
    statCounter.syscalls.sock.sockets++;
    int p = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ipcTableFits(p)) {
        debug(50, 0)("ipcCreate: socket: %s\n", xstrerror());
        debug(54, 0)("ipcCreate: Failed to create server FD.\n");
        return 0;
    }
    fd_open(p, FD_SOCKET, name);
    L->prfd = L->pwfd = p;

    statCounter.syscalls.sock.binds++;
    if (bind(c, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) != 0) {
        debug(50, 0)("ipcCreate: bind %s: %s\n", sun.sun_path, xstrerror());
        return 0;
    }
    debug(54, 3)("ipcCreate: FD %d sockaddr %s\n", c, sun.sun_path);
    if (listen(c, 1) < 0) {
        debug(50, 1)("ipcCreate: listen FD %d: %s\n", c, xstrerror());
        unlink(sun.sun_path);
        return 0;
    }
    debug(54, 3)("ipcCreate: FD %d listening...\n", c);
    statCounter.syscalls.sock.connects++;
    int x;
    do {
        x = connect(p, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun));
    } while (x < 0 && errno == EINTR);
    int connect_errno = errno;
    unlink(sun.sun_path);
    rmdir(L->sockdir);
    L->sockdir[0] = '\0';
    if (x < 0) {
        errno = connect_errno;
        debug(50, 0)("ipcCreate: connect FD %d: %s\n", p, xstrerror());
        return 0;
    }
    return 1;
}

/* The datagram link: two loopback sockets connected to each other before
 * the child starts, so that nothing else can send to either and the child's
 * greeting always has its destination. */
static int ipcMakeDatagramLink(ipc_link *L, const char *name)
{
    L->crfd = L->cwfd = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, 0, name);
    if (L->crfd < 0) {
        debug(54, 0)("ipcCreate: Failed to create child FD.\n");
        return 0;
    }
    L->prfd = L->pwfd = comm_open(SOCK_DGRAM, 0, addr_loopback, 0, 0, name);
    if (L->pwfd < 0) {
        debug(54, 0)("ipcCreate: Failed to create server FD.\n");
        return 0;
    }
    struct sockaddr_in PS;
    struct sockaddr_in CS;
    socklen_t len = sizeof(PS);
    std::memset(&PS, 0, sizeof(PS));
    if (getsockname(L->pwfd, reinterpret_cast<struct sockaddr *>(&PS), &len) < 0) {
        debug(50, 0)("ipcCreate: getsockname: %s\n", xstrerror());
        return 0;
    }
    char abuf[INET_ADDRSTRLEN];
    debug(54, 3)("ipcCreate: FD %d sockaddr %s:%d\n", L->pwfd,
                 inet_ntop(AF_INET, &PS.sin_addr, abuf, sizeof(abuf)) ? abuf : "?",
                 (int)ntohs(PS.sin_port));
    len = sizeof(CS);
    std::memset(&CS, 0, sizeof(CS));
    if (getsockname(L->crfd, reinterpret_cast<struct sockaddr *>(&CS), &len) < 0) {
        debug(50, 0)("ipcCreate: getsockname: %s\n", xstrerror());
        return 0;
    }
    debug(54, 3)("ipcCreate: FD %d sockaddr %s:%d\n", L->crfd,
                 inet_ntop(AF_INET, &CS.sin_addr, abuf, sizeof(abuf)) ? abuf : "?",
                 (int)ntohs(CS.sin_port));
    if (comm_connect_addr(L->pwfd, &CS) == COMM_ERROR)
        return 0;
    if (comm_connect_addr(L->crfd, &PS) == COMM_ERROR)
        return 0;
    return 1;
}

static int ipcMakePipes(ipc_link *L)
{
    int p2c[2] = {-1, -1};
    int c2p[2] = {-1, -1};
    if (pipe2(c2p, O_CLOEXEC) < 0) {
        debug(50, 0)("ipcCreate: pipe: %s\n", xstrerror());
        return 0;
    }
    if (pipe2(p2c, O_CLOEXEC) < 0) {
        debug(50, 0)("ipcCreate: pipe: %s\n", xstrerror());
        close(c2p[0]);
        close(c2p[1]);
        return 0;
    }
    int fds[4] = {c2p[0], c2p[1], p2c[0], p2c[1]};
    for (int i = 0; i < 4; i++) {
        if (fds[i] >= Brelk_MaxFD) {
            for (int j = 0; j < 4; j++)
                close(fds[j]);
            errno = EMFILE;
            debug(50, 0)("ipcCreate: pipe: %s\n", xstrerror());
            return 0;
        }
    }
    L->prfd = c2p[0];
    L->cwfd = c2p[1];
    L->crfd = p2c[0];
    L->pwfd = p2c[1];
    fd_open(L->prfd, FD_PIPE, "IPC FIFO Parent Read");
    fd_open(L->cwfd, FD_PIPE, "IPC FIFO Child Write");
    fd_open(L->crfd, FD_PIPE, "IPC FIFO Child Read");
    fd_open(L->pwfd, FD_PIPE, "IPC FIFO Parent Write");
    return 1;
}

/* A scratch descriptor number at or above low that is neither a nor b. */
static int ipcScratch(int low, int a, int b)
{
    int s = low;
    while (s == a || s == b)
        s++;
    return s;
}

/*
 * Starts the child with only 0, 1, 2 and its own ends: the ends are moved to
 * IPC_CHILD_FD_READ (and IPC_CHILD_FD_WRITE) through scratch numbers, which
 * works whatever numbers they had, and everything above is closed. Its
 * standard error is the cache log when the log is a file. Signal
 * dispositions and the mask go back to their defaults in the child.
 */
static int ipcSpawn(ipc_link *L, const char *program, char *const argv[], int two_ends)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    /* First, while the log's number is still its own: what a helper says on
     * its standard error (why it could not start, above all) belongs in the
     * cache log beside the server's own words about it. */
    if (debug_log && debug_log != stderr)
        posix_spawn_file_actions_adddup2(&fa, fileno(debug_log), 2);
    if (two_ends) {
        int s1 = ipcScratch(IPC_CHILD_FD_WRITE + 1, L->crfd, L->cwfd);
        int s2 = ipcScratch(s1 + 1, L->crfd, L->cwfd);
        posix_spawn_file_actions_adddup2(&fa, L->crfd, s1);
        posix_spawn_file_actions_adddup2(&fa, L->cwfd, s2);
        posix_spawn_file_actions_adddup2(&fa, s1, IPC_CHILD_FD_READ);
        posix_spawn_file_actions_adddup2(&fa, s2, IPC_CHILD_FD_WRITE);
        posix_spawn_file_actions_addclosefrom_np(&fa, IPC_CHILD_FD_WRITE + 1);
    } else {
        int s = ipcScratch(IPC_CHILD_FD_READ + 1, L->crfd, L->crfd);
        posix_spawn_file_actions_adddup2(&fa, L->crfd, s);
        posix_spawn_file_actions_adddup2(&fa, s, IPC_CHILD_FD_READ);
        posix_spawn_file_actions_addclosefrom_np(&fa, IPC_CHILD_FD_READ + 1);
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int err = posix_spawn(&L->pid, program, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        L->pid = -1;
        errno = err;
        debug(50, 1)("ipcCreate: spawn: %s\n", xstrerror());
        return 0;
    }
    return 1;
}

/* Milliseconds left until deadline (currentTimeDouble is not used: the
 * main loop's clock does not move while this blocks). */
static int ipcMsecLeft(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000 +
                   (deadline->tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : (int)ms;
}

/*
 * Reads the greeting from fd into buf (IPC_BUF_SZ bytes, zeroed): one
 * datagram, or stream bytes until a newline, a full buffer or end of file.
 * Waits at most ipcGreetingTimeoutMsec in all; EINTR is retried. Returns the
 * bytes read, or -1 with errno (ETIMEDOUT when the child stayed silent).
 */
static int ipcReadGreeting(int fd, int datagram, char *buf)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ipcGreetingTimeoutMsec / 1000;
    deadline.tv_nsec += (long)(ipcGreetingTimeoutMsec % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    int got = 0;
    while (got < IPC_BUF_SZ) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, ipcMsecLeft(&deadline));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t x;
        if (datagram)
            x = recv(fd, buf, IPC_BUF_SZ, 0);
        else
            x = read(fd, buf + got, (size_t)(IPC_BUF_SZ - got));
        if (x < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += (int)x;
        if (datagram || x == 0 || std::memchr(buf, '\n', (size_t)got))
            break;
    }
    return got;
}

/* Starts the child and waits for its greeting: 0 once it is accepted, -1
 * (the link closed, the child's end logged) when it is not. */
static int ipcStartChild(ipc_link *L, int type, const char *program, const char **argv)
{
    if (!ipcSpawn(L, program, const_cast<char *const *>(argv), type == IPC_FIFO))
        return ipcFail(L);

    /* The parent keeps no copy of the child's ends. */
    if (type == IPC_FIFO) {
        comm_close(L->crfd);
        comm_close(L->cwfd);
    } else {
        comm_close(L->crfd);
    }
    L->crfd = L->cwfd = -1;

    char hello[IPC_BUF_SZ + 1];
    std::memset(hello, 0, sizeof(hello));
    int x = ipcReadGreeting(L->prfd, type == IPC_UDP_SOCKET, hello);
    if (x < 0) {
        debug(50, 0)("ipcCreate: PARENT: hello read test failed\n");
        debug(50, 0)("--> read: %s\n", xstrerror());
        ipcReportExit(L, program);
        return ipcFail(L);
    }
    if (std::strcmp(hello, helperGreeting) != 0) {
        debug(54, 0)("ipcCreate: PARENT: hello read test failed\n");
        debug(54, 0)("--> got '%s'\n", rfc1738Escape(hello));
        ipcReportExit(L, program);
        return ipcFail(L);
    }
    return 0;
}

int ipcCreate(int type, const char *program, const char *const args[], const char *name,
              int *rfd, int *wfd)
{
    if (rfd)
        *rfd = -1;
    if (wfd)
        *wfd = -1;
    ipc_link L;
    std::memset(&L, 0, sizeof(L));
    L.prfd = L.pwfd = L.crfd = L.cwfd = -1;
    L.pid = -1;

    int made = 0;
    switch (type) {
    case IPC_TCP_SOCKET:
        made = ipcMakeStreamLink(&L, name);
        break;
    case IPC_UDP_SOCKET:
        made = ipcMakeDatagramLink(&L, name);
        break;
    case IPC_FIFO:
        made = ipcMakePipes(&L);
        break;
    default:
        xassert(IPC_NONE);
        return -1;
    }
    debug(54, 3)("ipcCreate: prfd FD %d\n", L.prfd);
    debug(54, 3)("ipcCreate: pwfd FD %d\n", L.pwfd);
    debug(54, 3)("ipcCreate: crfd FD %d\n", L.crfd);
    debug(54, 3)("ipcCreate: cwfd FD %d\n", L.cwfd);
    if (!made)
        return ipcFail(&L);

    logsFlush();

    char extra[IPC_BUF_SZ];
    const char *argv[IPC_MAX_ARGS + 2];
    int argc = 0;
    if (type == IPC_FIFO) {
        std::snprintf(extra, sizeof(extra), " %d %d %d %d", IPC_CHILD_FD_READ,
                      IPC_CHILD_FD_WRITE, L.prfd, L.pwfd);
        argv[argc++] = "(molvane.exe)";
        argv[argc++] = extra;
    } else {
        std::snprintf(extra, sizeof(extra), "-s %d -p %d", IPC_CHILD_FD_READ, L.prfd);
        if (args == nullptr || args[0] == nullptr)
            argv[argc++] = program;
        else
            for (; argc < IPC_MAX_ARGS && args[argc]; argc++)
                argv[argc] = args[argc];
        argv[argc++] = extra;
    }
    argv[argc] = nullptr;
    /* Held until the child is accepted or its end is logged. */
    sigset_t chld;
    sigset_t saved_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &saved_mask);
    int x = ipcStartChild(&L, type, program, argv);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    if (x < 0)
        return -1;
    commSetTimeout(L.prfd, -1, nullptr, nullptr);
    commSetNonBlocking(L.prfd);
    commSetNonBlocking(L.pwfd);
    if (rfd)
        *rfd = L.prfd;
    if (wfd)
        *wfd = L.pwfd;
    fd_table[L.prfd].flags.helper_link = 1;
    fd_table[L.pwfd].flags.helper_link = 1;
    return L.pwfd;
}
