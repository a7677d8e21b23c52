/*
 * The select loop: waits for the descriptors that have handlers, dispatches
 * the ready ones, scans time-outs once a second and polls the HTTP and ICP
 * listening sockets on intervals that adapt to how busy they are.
 */
#include "runtime/comm_select.h"

#include <sys/select.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

int httpListenFds[MAXHTTPPORTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int httpListenCount = 0;
int theInIcpConnection = -1;
int theOutIcpConnection = -1;

/* The interest sets are kept as 64-bit words laid out exactly as the
 * platform's fd_set, so a wait copies only the words below Biggest_Open_FD. */
#define SELECT_WORD_BITS 64
#define SELECT_WORDS (FD_SETSIZE / SELECT_WORD_BITS)
static_assert(sizeof(fd_set) == SELECT_WORDS * sizeof(uint64_t), "fd_set layout");

struct SelectBits {
    uint64_t w[SELECT_WORDS];
};

static SelectBits readInterest;
static SelectBits writeInterest;
static int readInterestCount = 0;
static int writeInterestCount = 0;

/* Polling intervals in 1/32 events: a poll is due when the events counted
 * since the last one exceed interval / 32. */
#define INCOMING_INTERVAL_SHIFT 5
#define INCOMING_INTERVAL_INITIAL 512
#define INCOMING_INTERVAL_MAX 8192
#define ICP_POLL_HIST_MAX 15
#define HTTP_POLL_HIST_MAX 10
/* The longest single wait, in milliseconds. */
#define SELECT_MAX_WAIT_MSEC 1000

static int icpIoEvents = 0;
static int httpIoEvents = 0;
static int icpPollInterval = INCOMING_INTERVAL_INITIAL;
static int httpPollInterval = INCOMING_INTERVAL_INITIAL;
static time_t lastTimeoutCheck = 0;

static int bitIsSet(const SelectBits *s, int fd)
{
    return (s->w[fd / SELECT_WORD_BITS] >> (fd % SELECT_WORD_BITS)) & 1u;
}

static void bitSet(SelectBits *s, int fd)
{
    s->w[fd / SELECT_WORD_BITS] |= uint64_t{1} << (fd % SELECT_WORD_BITS);
}

static void bitClear(SelectBits *s, int fd)
{
    s->w[fd / SELECT_WORD_BITS] &= ~(uint64_t{1} << (fd % SELECT_WORD_BITS));
}

static void updateInterest(SelectBits *set, int *count, int fd, CommHandler *handler)
{
    xassert(fd >= 0 && fd < FD_SETSIZE);
    if (handler) {
        if (!bitIsSet(set, fd)) {
            bitSet(set, fd);
            (*count)++;
        }
    } else if (bitIsSet(set, fd)) {
        bitClear(set, fd);
        (*count)--;
    }
}

void commUpdateReadInterest(int fd, CommHandler *handler)
{
    updateInterest(&readInterest, &readInterestCount, fd, handler);
}

void commUpdateWriteInterest(int fd, CommHandler *handler)
{
    updateInterest(&writeInterest, &writeInterestCount, fd, handler);
}

void commSelectInit(void)
{
    readInterest = SelectBits{};
    writeInterest = SelectBits{};
    readInterestCount = 0;
    writeInterestCount = 0;
}

static int clampInterval(int interval)
{
    if (interval < 0)
        return 0;
    if (interval > INCOMING_INTERVAL_MAX)
        return INCOMING_INTERVAL_MAX;
    return interval;
}

int comm_select_incoming(int count, const int *fds)
{
    int n = 0;
    fd_set readfds;
    fd_set writefds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    int maxfd = -1;
    for (int i = 0; i < count; i++) {
        int fd = fds[i];
        if (fd < 0)
            continue;
        int added = 0;
        if (fd_table[fd].read_handler) {
            FD_SET(fd, &readfds);
            added = 1;
        }
        if (fd_table[fd].write_handler) {
            FD_SET(fd, &writefds);
            added = 1;
        }
        if (added && fd > maxfd)
            maxfd = fd;
    }
    if (maxfd < 0)
        return 0;
    currentTimeUpdate();
    statCounter.syscalls.selects++;
    struct timeval zero = {0, 0};
    if (select(maxfd + 1, &readfds, &writefds, nullptr, &zero) <= 0)
        return 0;
    for (int i = 0; i < count; i++) {
        int fd = fds[i];
        if (fd < 0)
            continue;
        fd_entry *F = &fd_table[fd];
        if (FD_ISSET(fd, &readfds)) {
            CommHandler *handler = F->read_handler;
            if (handler) {
                F->read_handler = nullptr;
                commUpdateReadInterest(fd, nullptr);
                handler(fd, &n);
            } else {
                debug(5, 1)("comm_select_incoming: NULL read handler\n");
            }
        }
        if (FD_ISSET(fd, &writefds)) {
            CommHandler *handler = F->write_handler;
            if (handler) {
                F->write_handler = nullptr;
                commUpdateWriteInterest(fd, nullptr);
                handler(fd, &n);
            } else {
                debug(5, 1)("comm_select_incoming: NULL write handler\n");
            }
        }
    }
    return n;
}

void comm_select_icp_incoming(void)
{
    icpIoEvents = 0;
    int fds[2];
    int nfds = 0;
    if (theInIcpConnection >= 0)
        fds[nfds++] = theInIcpConnection;
    if (theOutIcpConnection != theInIcpConnection && theOutIcpConnection >= 0)
        fds[nfds++] = theOutIcpConnection;
    if (nfds == 0)
        return;
    int n = comm_select_incoming(nfds, fds);
    icpPollInterval = clampInterval(icpPollInterval + Config.incoming_icp_average - n);
    statHistCount(&statCounter.icp_poll_hist, n > ICP_POLL_HIST_MAX ? ICP_POLL_HIST_MAX : n);
}

void comm_select_http_incoming(void)
{
    httpIoEvents = 0;
    int fds[MAXHTTPPORTS];
    int nfds = 0;
    int count = httpListenCount < MAXHTTPPORTS ? httpListenCount : MAXHTTPPORTS;
    for (int i = 0; i < count; i++) {
        int fd = httpListenFds[i];
        if (fd < 0)
            continue;
        const fd_entry *F = &fd_table[fd];
        if (F->read_defer && F->read_defer(fd, F->read_defer_data))
            continue;
        fds[nfds++] = fd;
    }
    int n = comm_select_incoming(nfds, fds);
    httpPollInterval = clampInterval(httpPollInterval + Config.incoming_http_average - n);
    statHistCount(&statCounter.http_poll_hist, n > HTTP_POLL_HIST_MAX ? HTTP_POLL_HIST_MAX : n);
}

/* One event for both polls; each poll runs when its count passes its interval. */
static void incomingPollCheck(void)
{
    if (++icpIoEvents > (icpPollInterval >> INCOMING_INTERVAL_SHIFT))
        comm_select_icp_incoming();
    if (++httpIoEvents > (httpPollInterval >> INCOMING_INTERVAL_SHIFT))
        comm_select_http_incoming();
}

static int isIcpSocket(int fd)
{
    return fd == theInIcpConnection || fd == theOutIcpConnection;
}

static int isHttpSocket(int fd)
{
    int count = httpListenCount < MAXHTTPPORTS ? httpListenCount : MAXHTTPPORTS;
    for (int i = 0; i < count; i++)
        if (httpListenFds[i] == fd)
            return 1;
    return 0;
}

void checkTimeouts(void)
{
    for (int fd = 0; fd <= Biggest_Open_FD; fd++) {
        fd_entry *F = &fd_table[fd];
        if (!F->flags.open || F->timeout == 0 || F->timeout > currentSeconds)
            continue;
        debug(5, 5)("checkTimeouts: FD %d Expired\n", fd);
        if (F->timeout_handler) {
            debug(5, 5)("checkTimeouts: FD %d: Call timeout handler\n", fd);
            CommHandler *handler = F->timeout_handler;
            F->timeout_handler = nullptr;
            handler(fd, F->timeout_data);
        } else {
            debug(5, 5)("checkTimeouts: FD %d: Forcing comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

void examine_select(fd_set *readfds, fd_set *writefds)
{
    debug(5, 0)("examine_select: Examining open file descriptors...\n");
    for (int fd = 0; fd < Brelk_MaxFD; fd++) {
        if (!FD_ISSET(fd, readfds) && !FD_ISSET(fd, writefds))
            continue;
        statCounter.syscalls.selects++;
        struct stat sb;
        errno = 0;
        if (fstat(fd, &sb) == 0) {
            debug(5, 5)("FD %d is valid.\n", fd);
            continue;
        }
        fd_entry *F = &fd_table[fd];
        debug(5, 0)("FD %d: %s\n", fd, xstrerror());
        debug(5, 0)("WARNING: FD %d has handlers, but it's invalid.\n", fd);
        debug(5, 0)("FD %d is a %s called '%s'\n", fd, fdTypeNames[F->type], F->description);
        debug(5, 0)("tmout:%p read:%p write:%p\n", (void *)F->timeout_handler,
                    (void *)F->read_handler, (void *)F->write_handler);
        for (close_handler *ch = F->close_handlers; ch; ch = ch->next)
            debug(5, 0)(" close handler: %p\n", (void *)ch->handler);
        if (F->close_handlers) {
            commCallCloseHandlers(fd);
        } else if (F->timeout_handler) {
            debug(5, 0)("examine_select: Calling Timeout Handler\n");
            CommHandler *handler = F->timeout_handler;
            F->timeout_handler = nullptr;
            handler(fd, F->timeout_data);
        }
        F->close_handlers = nullptr;
        F->timeout_handler = nullptr;
        F->read_handler = nullptr;
        F->write_handler = nullptr;
        /* Withdrawn from the interest sets too: left there, the descriptor
         * would fail every later select and end the process. */
        commUpdateReadInterest(fd, nullptr);
        commUpdateWriteInterest(fd, nullptr);
        FD_CLR(fd, readfds);
        FD_CLR(fd, writefds);
    }
}

/* Calls the handlers of the ready descriptors in one set; sets *icp_ready or
 * *http_ready for listening sockets, which only the incoming polls serve. */
static void dispatchReady(const SelectBits *ready, int nwords, int reading, int *icp_ready,
                          int *http_ready)
{
    for (int wi = 0; wi < nwords; wi++) {
        uint64_t bits = ready->w[wi];
        while (bits) {
            int bit = __builtin_ctzll(bits);
            bits &= bits - 1;
            int fd = wi * SELECT_WORD_BITS + bit;
            if (isIcpSocket(fd)) {
                *icp_ready = 1;
                continue;
            }
            if (isHttpSocket(fd)) {
                *http_ready = 1;
                continue;
            }
            fd_entry *F = &fd_table[fd];
            if (reading) {
                debug(5, 6)("comm_select: FD %d ready for reading\n", fd);
                CommHandler *handler = F->read_handler;
                if (handler) {
                    F->read_handler = nullptr;
                    commUpdateReadInterest(fd, nullptr);
                    handler(fd, F->read_data);
                    statCounter.select_fds++;
                }
            } else {
                debug(5, 5)("comm_select: FD %d ready for writing\n", fd);
                CommHandler *handler = F->write_handler;
                if (handler) {
                    F->write_handler = nullptr;
                    commUpdateWriteInterest(fd, nullptr);
                    handler(fd, F->write_data);
                    statCounter.select_fds++;
                }
            }
            incomingPollCheck();
        }
    }
}

int comm_select(int msec)
{
    double end = currentTimeDouble + msec / 1000.0;
    do {
        currentTimeUpdate();
        incomingPollCheck();
        int maxfd = Biggest_Open_FD + 1;
        int nwords = (maxfd + SELECT_WORD_BITS - 1) / SELECT_WORD_BITS;
        SelectBits rbits{};
        SelectBits wbits{};
        std::memcpy(rbits.w, readInterest.w, nwords * sizeof(uint64_t));
        std::memcpy(wbits.w, writeInterest.w, nwords * sizeof(uint64_t));
        for (int wi = 0; wi < nwords; wi++) {
            uint64_t bits = rbits.w[wi];
            while (bits) {
                int bit = __builtin_ctzll(bits);
                bits &= bits - 1;
                int fd = wi * SELECT_WORD_BITS + bit;
                const fd_entry *F = &fd_table[fd];
                if (F->read_defer && F->read_defer(fd, F->read_defer_data))
                    bitClear(&rbits, fd);
            }
        }
        if (readInterestCount == 0 && writeInterestCount == 0) {
            xassert(shutting_down);
            return COMM_SHUTDOWN;
        }
        int wait = msec;
        if (wait > SELECT_MAX_WAIT_MSEC || wait < 0)
            wait = SELECT_MAX_WAIT_MSEC;
        struct timeval tv;
        tv.tv_sec = wait / 1000;
        tv.tv_usec = (wait % 1000) * 1000;
        fd_set readfds;
        fd_set writefds;
        std::memcpy(&readfds, rbits.w, sizeof(fd_set));
        std::memcpy(&writefds, wbits.w, sizeof(fd_set));
        statCounter.syscalls.selects++;
        int num = select(maxfd, &readfds, &writefds, nullptr, &tv);
        int select_errno = errno;
        statCounter.select_loops++;
        if (num < 0) {
            if (commErrnoIsTransient(select_errno))
                continue;
            errno = select_errno;
            debug(50, 0)("comm_select: select failure: %s\n", xstrerror());
            examine_select(&readfds, &writefds);
            return COMM_ERROR;
        }
        currentTimeUpdate();
        debug(5, num ? 5 : 8)("comm_select: %d FDs ready at %d\n", num, (int)currentSeconds);
        statHistCount(&statCounter.ready_fds_hist, num);
        if (currentSeconds > lastTimeoutCheck) {
            lastTimeoutCheck = currentSeconds;
            checkTimeouts();
        }
        if (num == 0)
            continue;
        std::memcpy(rbits.w, &readfds, sizeof(fd_set));
        std::memcpy(wbits.w, &writefds, sizeof(fd_set));
        int icp_ready = 0;
        int http_ready = 0;
        dispatchReady(&rbits, nwords, 1, &icp_ready, &http_ready);
        dispatchReady(&wbits, nwords, 0, &icp_ready, &http_ready);
        if (icp_ready)
            comm_select_icp_incoming();
        if (http_ready)
            comm_select_http_incoming();
        return COMM_OK;
    } while (end > currentTimeDouble);
    debug(5, 8)("comm_select: time out: %d\n", (int)currentSeconds);
    return COMM_TIMEOUT;
}

void commIncomingStatsPage(Packer *p)
{
    packerPrintf(p, "Current incoming_icp_interval: %d\n",
                 icpPollInterval >> INCOMING_INTERVAL_SHIFT);
    packerPrintf(p, "Current incoming_http_interval: %d\n",
                 httpPollInterval >> INCOMING_INTERVAL_SHIFT);
    packerPrintf(p, "\n");
    packerPrintf(p, "Histogram of events per incoming socket type\n");
    packerPrintf(p, "ICP Messages handled per comm_select_icp_incoming() call:\n");
    statHistDump(&statCounter.icp_poll_hist, p, statHistIntDumper);
    packerPrintf(p, "HTTP Messages handled per comm_select_http_incoming() call:\n");
    statHistDump(&statCounter.http_poll_hist, p, statHistIntDumper);
}
