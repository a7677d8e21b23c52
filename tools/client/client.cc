/*
 * client: sends one HTTP/1.0 request, or in ping mode a timed series of them,
 * to the proxy and copies each reply unchanged to the standard output. Every
 * request has its own connection; the proxy's address is looked up once. The
 * settings, request text and ping statistics come from client_request; this
 * file does the sockets, the body file and the two signal handlers, which only
 * set a flag and write(2).
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/util.h"
#include "tools/client/client_request.h"

/* Usage text, socket, connection and write errors. */
static const int ExitFailure = 1;
/* The body file cannot be opened, or the broken-pipe handler installed
 * (255 as a process status). */
static const int ExitBodyFile = -1;

static volatile sig_atomic_t interrupted = 0;

/* What carries over from one request of a run to the next. */
struct ClientRun {
    const ClientSettings *s;
    const char *request;
    size_t request_len;
    int body_fd; /* -1: no body */
    struct sockaddr_in addr;
    int have_addr;
};

/* Writes a fixed message from a signal handler, leaving errno as it was for
 * the call the signal interrupted. */
static void signalSay(const char *text)
{
    int saved = errno;
    if (write(STDERR_FILENO, text, strlen(text)) < 0) {
        /* nothing more can be said */
    }
    errno = saved;
}

static void clientInterruptHandler(int)
{
    interrupted = 1;
    signalSay("Interrupted.\n");
}

static void clientPipeHandler(int)
{
    signalSay("SIGPIPE received.\n");
}

/* Without automatic restart, so that a read in progress ends at once. */
static int installHandler(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    return sigaction(sig, &sa, nullptr) == 0;
}

/* The interrupt handler, unless whoever started us chose what SIGINT does. */
static void installInterruptHandler(void)
{
    struct sigaction old;
    if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        installHandler(SIGINT, clientInterruptHandler);
}

/* Monotonic time as a time value, so that a step of the wall clock does not
 * change a measured request time. */
static struct timeval monotonicNow(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
    return tv;
}

/* Writes all of buf unless a write returns 0 or less; 1 when all went. */
static int writeAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n <= 0)
            return 0;
        buf += n;
        len -= (size_t)n;
    }
    return 1;
}

/* The proxy's IPv4 address, into *out; 0 when the name does not resolve. */
static int lookupProxy(const char *host, int port, struct sockaddr_in *out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return 0;
    memcpy(out, res->ai_addr, sizeof(*out));
    out->sin_port = htons((uint16_t)port);
    freeaddrinfo(res);
    return 1;
}

/* The body file from its start, in blocks; a failure is reported and the
 * reply is read all the same. */
static void sendBody(int sock, int body_fd)
{
    char buf[CLIENT_BUFSZ];
    int ended = 0;
    /* a file that cannot seek (a pipe) goes on from where it is */
    (void)lseek(body_fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(body_fd, buf, sizeof(buf));
        if (n == 0) {
            ended = 1;
            break;
        }
        if (n < 0 || !writeAll(sock, buf, (size_t)n))
            break;
    }
    if (!ended)
        fprintf(stderr, "client: ERROR: Cannot send file.\n");
}

/* Reads the reply until the proxy closes or a read fails (an interrupt ends
 * it so), copying each block unchanged to the standard output when asked. A
 * standard output that fails is not written again. */
static void readReply(int sock, int copy)
{
    char buf[CLIENT_BUFSZ];
    for (;;) {
        ssize_t n = read(sock, buf, sizeof(buf));
        if (n <= 0)
            break;
        if (copy && !writeAll(STDOUT_FILENO, buf, (size_t)n))
            copy = 0;
    }
}

/* One connect-send-receive-close cycle. Returns 1 when the request went
 * through, 0 when an interrupt cut it short; ends the program on errors. */
static int sendOnce(ClientRun *run, struct timeval *start)
{
    const ClientSettings *s = run->s;
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        fprintf(stderr, "client: socket: %s\n", xstrerror());
        exit(ExitFailure);
    }
    if (!run->have_addr) {
        if (!lookupProxy(s->host, s->port, &run->addr)) {
            fprintf(stderr, "client: ERROR: Cannot connect to %s:%d: Host unknown.\n", s->host,
                    s->port);
            exit(ExitFailure);
        }
        run->have_addr = 1;
    }
    *start = monotonicNow();
    if (connect(sock, (struct sockaddr *)&run->addr, sizeof(run->addr)) < 0) {
        if (interrupted) {
            close(sock);
            return 0;
        }
        fprintf(stderr, "client: ERROR: Cannot connect to %s:%d: %s\n", s->host, s->port,
                xstrerror());
        exit(ExitFailure);
    }
    ssize_t w = write(sock, run->request, run->request_len);
    if (w < 0 || (size_t)w != run->request_len) {
        if (interrupted) {
            close(sock);
            return 0;
        }
        if (w < 0)
            fprintf(stderr, "client: ERROR: write: %s\n", xstrerror());
        else
            fprintf(stderr, "client: ERROR: Cannot send request?: %s\n", run->request);
        exit(ExitFailure);
    }
    if (run->body_fd >= 0)
        sendBody(sock, run->body_fd);
    readReply(sock, s->to_stdout);
    close(sock);
    return !interrupted;
}

static void pauseMsec(int msec)
{
    struct timeval tv;
    tv.tv_sec = msec / 1000;
    tv.tv_usec = (msec % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

/* Ping mode: count requests (for ever with 0) at the interval, one report
 * line each, and the summary after at least one. */
static void pingRun(ClientRun *run)
{
    const ClientSettings *s = run->s;
    PingStats stats;
    pingStatsInit(&stats);
    for (int n = 1; !interrupted && (s->ping_count == 0 || n <= s->ping_count); n++) {
        struct timeval start;
        if (!sendOnce(run, &start))
            break;
        struct timeval end = monotonicNow();
        time_t wall = time(nullptr);
        int elapsed = tvDiffMsec(start, end);
        char line[256];
        pingFormatLine(line, sizeof(line), wall, n, elapsed);
        fputs(line, stderr);
        pingStatsAdd(&stats, elapsed);
        int pause = pingPauseMsec(s, n, elapsed);
        if (pause > 0)
            pauseMsec(pause);
    }
    if (stats.count > 0) {
        char line[256];
        pingFormatSummary(line, sizeof(line), &stats);
        fputs(line, stderr);
    }
}

int main(int argc, char **argv)
{
    ClientSettings s;
    clientSettingsInit(&s);
    if (!clientParseCommandLine(&s, argc, argv)) {
        clientUsage(argv[0]);
        return ExitFailure;
    }

    ClientRun run;
    memset(&run, 0, sizeof(run));
    run.s = &s;
    run.body_fd = -1;
    int64_t body_size = -1;
    if (s.body_file) {
        run.body_fd = open(s.body_file, O_RDONLY);
        int open_errno = errno;
        if (!installHandler(SIGPIPE, clientPipeHandler)) {
            fprintf(stderr, "Cannot set PIPE signal.\n");
            exit(ExitBodyFile);
        }
        struct stat sb;
        memset(&sb, 0, sizeof(sb));
        if (run.body_fd >= 0 && fstat(run.body_fd, &sb) < 0) {
            open_errno = errno;
            close(run.body_fd);
            run.body_fd = -1;
        }
        if (run.body_fd < 0) {
            errno = open_errno;
            fprintf(stderr, "%s: can't open file (%s)\n", argv[0], xstrerror());
            exit(ExitBodyFile);
        }
        body_size = (int64_t)sb.st_size;
    }

    static char request[CLIENT_BUFSZ];
    run.request = request;
    run.request_len = clientBuildRequest(&s, body_size, request, sizeof(request));
    if (s.verbose)
        fprintf(stderr, "headers: '%s'\n", request);

    if (s.ping) {
        installInterruptHandler();
        pingRun(&run);
    } else {
        struct timeval start;
        sendOnce(&run, &start);
    }
    return 0;
}
