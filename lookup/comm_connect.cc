/*
 * Outgoing connections by host name: resolves the host through the IP cache,
 * connects without blocking, retries on a renewed socket and on the other
 * addresses, and reports the outcome to the caller exactly once unless the
 * socket is closed first.
 */
#include "lookup/comm_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "lookup/fqdncache.h"
#include "lookup/ipcache.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/comm_write.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

/* One connect in progress; registered callback data so the IP cache can
 * hold it while a lookup is pending. */
struct ConnectState {
    char *host;
    uint16_t port;
    struct sockaddr_in address; /* the current attempt; zero before the first */
    CommConnectCallback *callback;
    void *data;                 /* the caller's, locked until handed back */
    struct in_addr in_addr;     /* chosen from the latest lookup answer */
    int locks;                  /* 1 while a lookup is pending */
    int fd;
    int tries;                  /* failed attempts so far */
    int addrcount;              /* addresses in the latest answer */
    time_t started;             /* when the latest answer arrived */
};

static CommConnectFailHook *connectFailHook = nullptr;

void commConnectSetFailHook(CommConnectFailHook *hook)
{
    connectFailHook = hook;
}

static IpcacheCallback commConnectDnsHandle;
static CommHandler commConnectHandle;
static CommHandler commConnectFree;

void commConnectStart(int fd, const char *host, uint16_t port, CommConnectCallback *callback,
                      void *data)
{
    ConnectState *cs = static_cast<ConnectState *>(xcalloc(1, sizeof(ConnectState)));
    debug(5, 3)("commConnectStart: FD %d, %s:%d\n", fd, host, (int)port);
    cbdataAdd(cs, cbdataXfree, 0);
    cs->fd = fd;
    cs->host = xstrdup(host);
    cs->port = port;
    cs->callback = callback;
    cs->data = data;
    cbdataLock(cs->data);
    comm_add_close_handler(fd, commConnectFree, cs);
    cs->locks++;
    ipcache_nbgethostbyname(cs->host, commConnectDnsHandle, cs);
}

static void commConnectFinish(ConnectState *cs, int status)
{
    CommConnectCallback *callback = cs->callback;
    void *data = cs->data;
    int fd = cs->fd;
    comm_remove_close_handler(fd, commConnectFree, cs);
    cs->callback = nullptr;
    cs->data = nullptr;
    commSetTimeout(fd, -1, nullptr, nullptr);
    commConnectFree(fd, cs);
    if (commDataValid(data))
        callback(fd, status, data);
    cbdataUnlock(data);
}

static void commConnectDnsHandle(const ipcache_addr_list *ia, void *data)
{
    ConnectState *cs = static_cast<ConnectState *>(data);
    xassert(cs->locks == 1);
    cs->locks--;
    if (ia == nullptr) {
        debug(5, 3)("commConnectDnsHandle: Unknown host: %s\n", cs->host);
        if (!dns_error_message) {
            dns_error_message = "Unknown DNS error";
            debug(5, 1)("commConnectDnsHandle: Bad dns_error_message\n");
        }
        commConnectFinish(cs, COMM_DNS_FAILED);
        return;
    }
    xassert(ia->cur < ia->count);
    cs->in_addr = ia->in_addrs[ia->cur];
    ipcacheCycleAddr(cs->host, nullptr);
    cs->addrcount = ia->count;
    cs->started = currentSeconds;
    commConnectHandle(cs->fd, cs);
}

/* Renews the socket of a failed attempt under the same descriptor number, so
 * its table entry, handlers, close handlers and time-out stay as they are.
 * 1 when renewed, 0 when no retry can be made. */
static int commResetFD(ConnectState *cs)
{
    if (!commDataValid(cs->data))
        return 0;
    statCounter.syscalls.sock.sockets++;
    int fd2 = socket(AF_INET, SOCK_STREAM, 0);
    if (fd2 < 0) {
        debug(5, 0)("commResetFD: socket: %s\n", xstrerror());
        fdRaiseReserve();
        return 0;
    }
    commSelectRenew(cs->fd);
    if (dup2(fd2, cs->fd) < 0) {
        debug(5, 0)("commResetFD: dup2: %s\n", xstrerror());
        fdRaiseReserve();
        close(fd2);
        return 0;
    }
    close(fd2);
    fd_table[cs->fd].flags.connect_called = 0;
    commMarkCloseOnExec(cs->fd);
    if (Config.tcp_outgoing_address.s_addr != addr_none.s_addr) {
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr = Config.tcp_outgoing_address;
        sa.sin_port = 0;
        statCounter.syscalls.sock.binds++;
        if (bind(cs->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
            char abuf[INET_ADDRSTRLEN];
            const char *text = "*";
            if (sa.sin_addr.s_addr != INADDR_ANY)
                text = inet_ntop(AF_INET, &sa.sin_addr, abuf, sizeof(abuf)) ? abuf : "?";
            debug(50, 0)("commBind: Cannot bind socket FD %d to %s:%d: %s\n", cs->fd, text, 0,
                         xstrerror());
            return 0;
        }
    }
    commSetNonBlocking(cs->fd);
    commSetTcpNoDelay(cs->fd);
    if (Config.tcp_recv_bufsize)
        commSetTcpRcvbuf(cs->fd, (int)Config.tcp_recv_bufsize);
    return 1;
}

/* Whether another attempt may follow the one that just failed. */
static int commRetryConnect(const ConnectState *cs)
{
    xassert(cs->addrcount > 0);
    if (cs->addrcount == 1) {
        if (cs->tries >= Config.maximum_single_addr_tries)
            return 0;
        if (currentSeconds - cs->started > Config.connect_timeout)
            return 0;
    } else if (cs->tries > cs->addrcount) {
        return 0;
    }
    return 1;
}

static void commConnectHandle(int fd, void *data)
{
    ConnectState *cs = static_cast<ConnectState *>(data);
    if (cs->address.sin_addr.s_addr != cs->in_addr.s_addr || cs->address.sin_port == 0) {
        std::memset(&cs->address, 0, sizeof(cs->address));
        cs->address.sin_family = AF_INET;
        cs->address.sin_addr = cs->in_addr;
        cs->address.sin_port = htons(cs->port);
        if (Config.onoff.log_fqdn)
            fqdncache_gethostbyaddr(cs->in_addr, FQDN_LOOKUP_IF_MISS);
    }
    switch (comm_connect_addr(fd, &cs->address)) {
    case COMM_INPROGRESS:
        debug(5, 5)("commConnectHandle: FD %d: COMM_INPROGRESS\n", fd);
        commSetSelect(fd, COMM_SELECT_WRITE, commConnectHandle, cs, 0);
        break;
    case COMM_OK:
        ipcacheMarkGoodAddr(cs->host, cs->address.sin_addr);
        commConnectFinish(cs, COMM_OK);
        break;
    default:
        cs->tries++;
        ipcacheMarkBadAddr(cs->host, cs->address.sin_addr);
        if (Config.onoff.test_reachability && connectFailHook)
            connectFailHook(cs->address.sin_addr);
        if (commRetryConnect(cs) && commResetFD(cs)) {
            cs->locks++;
            ipcache_nbgethostbyname(cs->host, commConnectDnsHandle, cs);
        } else {
            commConnectFinish(cs, COMM_CONNECT_FAILED);
        }
        break;
    }
}

static void commConnectFree(int fd, void *data)
{
    ConnectState *cs = static_cast<ConnectState *>(data);
    debug(5, 3)("commConnectFree: FD %d\n", fd);
    if (cs->locks)
        ipcacheUnregister(cs->host, cs);
    if (cs->data)
        cbdataUnlock(cs->data);
    cs->data = nullptr;
    xfree(cs->host);
    cs->host = nullptr;
    cbdataFree(cs);
}
