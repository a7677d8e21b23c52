/*
 * Forwarding: the life of one FwdState from fwdStart to fwdStateFree, the
 * connect and retry rules, the dispatch to the protocol modules, the
 * re-forward decision after a failing reply, and the "forward" page.
 *
 * A forwarding's state moves:
 *   SELECTING -> CONNECTING   the server list arrived (fwdConnectStart);
 *   CONNECTING -> DISPATCHED  connected, or an idle connection reused: the
 *                             protocol module takes the descriptor;
 *   CONNECTING -> WAITING     no descriptor was free for the socket: the
 *                             forwarding waits until one is closed, at most
 *                             connect_timeout seconds from its first wait;
 *   WAITING -> CONNECTING     a descriptor was closed (fwdDescriptorFreed);
 *   CONNECTING or DISPATCHED -> RETRYING
 *                             the server connection closed with the reply
 *                             not begun (fwdServerClosed queues the next
 *                             attempt), or a re-forwardable reply came
 *                             (fwdComplete asks the next server at once);
 *                             never for a request with a body once any of
 *                             it was written (flags.request_sent);
 *   RETRYING -> CONNECTING    the next attempt starts;
 *   DISPATCHED -> DONE        the reply is complete and stands.
 * The record is freed (fwdStateFree) from any state: when the connection
 * closes and no retry is due, when the entry is aborted, when no server was
 * found or no socket could be made (in WAITING: none for connect_timeout),
 * and in DONE once the descriptor is unregistered or closed.
 */
#include "forward/forward.h"

#include <cerrno>
#include <cstring>

#include "config/cache_cf.h"
#include "forward/pconn.h"
#include "forward/pump.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/protocol_table.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "lookup/comm_connect.h"
#include "lookup/ipcache.h"
#include "pages/errorpage.h"
#include "peering/access_log.h"
#include "peering/neighbors.h"
#include "peering/net_db.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_fetch.h"

MEM_RECORD_SIZE(MEM_FWDSTATE, FwdState);

static int FwdReplyCounts[FWD_REPLY_ROWS][FWD_REPLY_STATUSES];

/* The record whose connect completion is being handled. */
static FwdState *fwdConnectCurrent = nullptr;

static void fwdConnectStart(void *data);
static CommHandler fwdServerClosed;
static void fwdWaitEnd(FwdState *fwd);

/* The URL for messages: passwords (logins, cache-manager passwords)
 * masked. */
static const char *fwdUrl(const FwdState *fwd)
{
    return urlCanonicalCleanForm(fwd->request);
}

static void fwdStateFreeMemory(void *p, int id)
{
    memFree(p, (mem_type)id);
}

static void fwdStateFree(FwdState *fwd)
{
    StoreEntry *e = fwd->entry;
    debug(17, 3)("fwdStateFree: %p\n", (void *)fwd);
    xassert(e->mem_obj != nullptr);
    if (e->store_status == STORE_PENDING) {
        if (e->mem_obj->inmem_hi == 0) {
            xassert(fwd->err != nullptr);
            ErrorState *err = fwd->err;
            fwd->err = nullptr;
            /* Failures recorded by the protocol modules carry no request;
             * the page names the URL that was asked for. */
            if (err->request == nullptr)
                err->request = requestLink(fwd->request);
            errorAppendToEntry(e, err);
        } else {
            /* A truncated object must not stay in the cache, and its
             * readers must not take it for a whole one. */
            EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
            EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
            storeComplete(e);
            storeReleaseRequest(e);
        }
    }
    /* An entry aborted while its header was awaited would otherwise keep
     * its readers waiting for ever. */
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
        if (storePendingNClients(e) > 0)
            InvokeHandlers(e);
    }
    fwdWaitEnd(fwd);
    fwdServerListFree(&fwd->servers);
    requestUnlink(fwd->request);
    fwd->request = nullptr;
    errorStateRelease(fwd->err);
    fwd->err = nullptr;
    storeUnregisterAbort(e);
    storeUnlockObject(e);
    fwd->entry = nullptr;
    int sfd = fwd->server_fd;
    if (sfd > -1) {
        comm_remove_close_handler(sfd, fwdServerClosed, fwd);
        fwd->server_fd = -1;
        debug(17, 3)("fwdStateFree: closing FD %d\n", sfd);
        comm_close(sfd);
    }
    cbdataFree(fwd);
}

int fwdStatusIsReforwardable(http_status status)
{
    switch (status) {
    case HTTP_FORBIDDEN:
    case HTTP_INTERNAL_SERVER_ERROR:
    case HTTP_NOT_IMPLEMENTED:
    case HTTP_BAD_GATEWAY:
    case HTTP_SERVICE_UNAVAILABLE:
    case HTTP_GATEWAY_TIMEOUT:
        return 1;
    default:
        return 0;
    }
}

/* A request with a body reaches a server at most once: once any of it was
 * written the server may have acted on it (a payment, an order), and a
 * method that is not idempotent must not be repeated. Before that, a body
 * that the pump can no longer send from its first byte rules out another
 * attempt too. */
static int fwdBodyAllowsRetry(const FwdState *fwd)
{
    if (!pumpMethod(fwd->request->method))
        return 1;
    return !fwd->flags.request_sent && pumpRestart(fwd->request);
}

void fwdRequestSent(FwdState *fwd)
{
    if (pumpMethod(fwd->request->method))
        fwd->flags.request_sent = 1;
}

static int fwdCheckRetry(const FwdState *fwd)
{
    const StoreEntry *e = fwd->entry;
    if (e->store_status != STORE_PENDING)
        return 0;
    if (e->mem_obj->inmem_hi > 0)
        return 0;
    if (fwd->n_tries > FWD_MAX_RETRIES)
        return 0;
    if (currentSeconds - fwd->start > FWD_MAX_RETRY_SECONDS)
        return 0;
    if (fwd->flags.dont_retry)
        return 0;
    return fwdBodyAllowsRetry(fwd);
}

static void fwdServerClosed(int fd, void *data)
{
    FwdState *fwd = (FwdState *)data;
    debug(17, 2)("fwdServerClosed: FD %d %s\n", fd, fwdUrl(fwd));
    xassert(fd == fwd->server_fd);
    xassert(fwd->state == FWD_CONNECTING || fwd->state == FWD_DISPATCHED || fwd->state == FWD_DONE);
    fwd->server_fd = -1;
    if (fwdCheckRetry(fwd)) {
        fwd->state = FWD_RETRYING;
        debug(17, 3)("fwdServerClosed: re-forwarding (%d tries, %d secs)\n", fwd->n_tries,
                     (int)(currentSeconds - fwd->start));
        if (fwd->servers && fwd->servers->next) {
            /* The failed server goes last; the others keep their order. */
            FwdServer *fs = fwd->servers;
            fwd->servers = fs->next;
            FwdServer **tail = &fwd->servers;
            while (*tail)
                tail = &(*tail)->next;
            fs->next = nullptr;
            *tail = fs;
        }
        eventAdd("fwdConnectStart", fwdConnectStart, fwd, 0.0, 1);
    } else {
        fwdStateFree(fwd);
    }
}

static void fwdDispatch(FwdState *fwd)
{
    StoreEntry *entry = fwd->entry;
    request_t *request = fwd->request;
    debug(17, 3)("fwdDispatch: FD %d: Fetching '%s %s'\n", fwd->client_fd,
                 methodNames[request->method], fwdUrl(fwd));
    xassert(entry->ping_status != PING_WAITING);
    xassert(entry->lock_count > 0);
    EBIT_SET(entry->flags, ENTRY_DISPATCHED);
    netdbPingSite(request->host);
    peer *p = fwd->servers->peer;
    const ProtocolRow *row = protocolRowOf(request->protocol);
    /* The relay of a scheme is its server, not a neighbour that is asked
     * over HTTP for any URL. */
    if (p && row && row->relay && p == row->relay()) {
        row->start(fwd);
        return;
    }
    if (p) {
        p->stats.fetches++;
        ProtocolStart *start = protocolNeighbourStart();
        xassert(start != nullptr);
        start(fwd);
        return;
    }
    if (row && row->answer)
        fatalDump("Should never get here");
    if (row && row->start) {
        row->start(fwd);
        return;
    }
    debug(17, 1)("fwdDispatch: Cannot retrieve '%s'\n", fwdUrl(fwd));
    fwdFail(fwd, errorStateCreate(ERR_UNSUP_REQ, HTTP_BAD_REQUEST));
    /* Another server cannot fetch a scheme this proxy does not speak. */
    fwd->flags.dont_retry = 1;
    comm_close(fwd->server_fd);
}

static void fwdConnectDone(int fd, int status, void *data)
{
    FwdState *fwd = (FwdState *)data;
    FwdServer *fs = fwd->servers;
    xassert(fwdConnectCurrent != fwd);
    fwdConnectCurrent = fwd;
    xassert(fwd->server_fd == fd);
    xassert(fwd->state == FWD_CONNECTING);
    request_t *request = fwd->request;
    if (status == COMM_DNS_FAILED) {
        fwd->flags.dont_retry = 1;
        debug(17, 4)("fwdConnectDone: Unknown host: %s\n", request->host);
        ErrorState *err = errorStateCreate(ERR_DNS_FAIL, HTTP_SERVICE_UNAVAILABLE);
        err->dns_message = xstrdup(dns_error_message ? dns_error_message : "");
        err->request = requestLink(request);
        fwdFail(fwd, err);
        comm_close(fd);
    } else if (status != COMM_OK) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE);
        err->xerrno = errno;
        if (fs->peer) {
            err->host = xstrdup(fs->peer->host);
            err->port = fs->peer->http_port;
            peerConnectFailed(fs->peer);
        } else {
            err->host = xstrdup(request->host);
            err->port = request->port;
        }
        err->request = requestLink(request);
        fwdFail(fwd, err);
        comm_close(fd);
    } else {
        debug(17, 3)("fwdConnectDone: FD %d: '%s'\n", fd, fwdUrl(fwd));
        fd_describe(fd, fwdUrl(fwd));
        fd_table[fd].uses++;
        fwd->state = FWD_DISPATCHED;
        fwdDispatch(fwd);
    }
    fwdConnectCurrent = nullptr;
}

static void fwdConnectTimeout(int fd, void *data)
{
    FwdState *fwd = (FwdState *)data;
    StoreEntry *entry = fwd->entry;
    debug(17, 2)("fwdConnectTimeout: FD %d: '%s'\n", fd, fwdUrl(fwd));
    xassert(fd == fwd->server_fd);
    xassert(fwd->state == FWD_CONNECTING);
    if (entry->mem_obj->inmem_hi == 0) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_GATEWAY_TIMEOUT);
        err->xerrno = ETIMEDOUT;
        err->request = requestLink(fwd->request);
        fwdFail(fwd, err);
    }
    comm_close(fd);
}

/*
 * Forwardings whose connection found no descriptor free, oldest first. A
 * client accepted while descriptors were free does not get an error page
 * because others took them since: its fetch waits for a descriptor to be
 * closed, as a client waits in the listen queue to be accepted, and fails
 * only when none came for connect_timeout seconds.
 */
static dlink_list fwdFdWaiters = {nullptr, nullptr};
static int fwdFdWaiterCount = 0;
static int fwdFdWakeQueued = 0;

static void fwdDescriptorFreed(void *);

/* fd_close's hook while forwardings wait: they are woken from the event
 * queue, not inside the close of another descriptor. */
static void fwdFdFreed(void)
{
    if (fwdFdWakeQueued)
        return;
    fwdFdWakeQueued = 1;
    eventAdd("fwdDescriptorFreed", fwdDescriptorFreed, nullptr, 0.0, 0);
}

static void fwdWaitTimeout(void *data)
{
    FwdState *fwd = (FwdState *)data;
    xassert(fwd->state == FWD_WAITING);
    fwd->flags.fd_wait_armed = 0;
    debug(17, 2)("fwdWaitTimeout: no descriptor for %d seconds: %s\n", Config.connect_timeout, fwdUrl(fwd));
    /* the socket failure recorded when the wait began becomes the page */
    fwdStateFree(fwd);
}

/* Puts fwd at the end of the wait; the time it may wait is counted from
 * its first wait for this connection. */
static void fwdWaitForDescriptor(FwdState *fwd)
{
    debug(17, 3)("fwdWaitForDescriptor: %s\n", fwdUrl(fwd));
    fwd->state = FWD_WAITING;
    dlinkAddTail(fwd, &fwd->fd_wait, &fwdFdWaiters);
    if (fwdFdWaiterCount++ == 0)
        fdAddFreedHook(fwdFdFreed);
    if (!fwd->flags.fd_wait_armed) {
        fwd->flags.fd_wait_armed = 1;
        eventAdd("fwdWaitTimeout", fwdWaitTimeout, fwd, (double)Config.connect_timeout, 0);
    }
}

/* Takes fwd out of the wait list, when it is in it. */
static void fwdWaitLeave(FwdState *fwd)
{
    if (fwd->fd_wait.data == nullptr)
        return;
    dlinkRemove(&fwd->fd_wait, &fwdFdWaiters);
    fwd->fd_wait = dlink_node{};
    if (--fwdFdWaiterCount == 0)
        fdRemoveFreedHook(fwdFdFreed);
}

/* Ends every part of a wait for a descriptor: out of the list, and the
 * time-out no longer queued. */
static void fwdWaitEnd(FwdState *fwd)
{
    fwdWaitLeave(fwd);
    if (fwd->flags.fd_wait_armed) {
        fwd->flags.fd_wait_armed = 0;
        eventDelete(fwdWaitTimeout, fwd);
    }
}

/* Descriptors were closed: the oldest waiting forwardings connect while
 * some are free. One that finds none again goes back to the wait, which
 * ends this round; the next close starts another. */
static void fwdDescriptorFreed(void *)
{
    fwdFdWakeQueued = 0;
    while (fwdFdWaiters.head != nullptr && fdFreeCount() > 0) {
        FwdState *fwd = (FwdState *)fwdFdWaiters.head->data;
        const int waiting = fwdFdWaiterCount;
        fwdWaitLeave(fwd);
        fwdConnectStart(fwd);
        if (fwdFdWaiterCount == waiting)
            break;
    }
}

static void fwdConnectStart(void *data)
{
    FwdState *fwd = (FwdState *)data;
    FwdServer *fs = fwd->servers;
    xassert(fs != nullptr);
    xassert(fwd->server_fd == -1);
    xassert(fwd->state == FWD_SELECTING || fwd->state == FWD_RETRYING || fwd->state == FWD_WAITING);
    fwd->state = FWD_CONNECTING;
    debug(17, 3)("fwdConnectStart: %s\n", fwdUrl(fwd));
    const char *host;
    unsigned short port;
    if (fs->peer) {
        host = fs->peer->host;
        port = fs->peer->http_port;
    } else {
        host = fwd->request->host;
        port = fwd->request->port;
    }
    hierarchyNote(&fwd->request->hier, fs->code, host);
    /* A request with a body always goes on a new connection: an idle one
     * may have been closed by its server meanwhile, and such a request is
     * not sent again once written (fwdRequestSent). */
    int fd = pumpMethod(fwd->request->method) ? -1 : pconnPop(host, port);
    if (fd >= 0) {
        fwdWaitEnd(fwd);
        debug(17, 3)("fwdConnectStart: reusing pconn FD %d\n", fd);
        fwd->server_fd = fd;
        fwd->n_tries++;
        comm_add_close_handler(fd, fwdServerClosed, fwd);
        fwdConnectDone(fd, COMM_OK, fwd);
        return;
    }
    fd = comm_open(SOCK_STREAM, 0, Config.tcp_outgoing_address, 0, COMM_NONBLOCKING,
                   fwdUrl(fwd));
    if (fd < 0) {
        const int xerrno = errno;
        debug(50, 4)("fwdConnectStart: %s\n", xstrerror());
        ErrorState *err = errorStateCreate(ERR_SOCKET_FAILURE, HTTP_INTERNAL_SERVER_ERROR);
        err->xerrno = xerrno;
        err->request = requestLink(fwd->request);
        fwdFail(fwd, err);
        if (xerrno == EMFILE || xerrno == ENFILE)
            fwdWaitForDescriptor(fwd);
        else
            fwdStateFree(fwd);
        return;
    }
    fwdWaitEnd(fwd);
    fwd->server_fd = fd;
    fwd->n_tries++;
    comm_add_close_handler(fd, fwdServerClosed, fwd);
    commSetTimeout(fd, Config.connect_timeout, fwdConnectTimeout, fwd);
    commConnectStart(fd, host, port, fwdConnectDone, fwd);
}

static void fwdStartFail(FwdState *fwd)
{
    debug(17, 3)("fwdStartFail: %s\n", fwdUrl(fwd));
    ErrorState *err = errorStateCreate(ERR_CANNOT_FORWARD, HTTP_SERVICE_UNAVAILABLE);
    err->xerrno = errno;
    err->request = requestLink(fwd->request);
    fwdFail(fwd, err);
    fwdStateFree(fwd);
}

/* The server list of the selection arrives (PeerSelectCallback). */
static void fwdStartComplete(FwdServer *servers, void *data)
{
    FwdState *fwd = (FwdState *)data;
    debug(17, 3)("fwdStartComplete: %s\n", fwdUrl(fwd));
    xassert(fwd->state == FWD_SELECTING || fwd->state == FWD_RETRYING);
    if (servers != nullptr) {
        fwd->servers = servers;
        fwdConnectStart(fwd);
    } else {
        fwdStartFail(fwd);
    }
}

static void fwdAbort(void *data)
{
    FwdState *fwd = (FwdState *)data;
    debug(17, 2)("fwdAbort: %s\n", fwdUrl(fwd));
    fwdStateFree(fwd);
}

void fwdStart(int fd, StoreEntry *e, request_t *r, struct in_addr client_addr,
              struct in_addr my_addr)
{
    if (client_addr.s_addr != addr_none.s_addr && Config.miss_access) {
        aclCheck_t *ch = aclChecklistCreate(Config.miss_access, r, client_addr, my_addr,
                                            httpHeaderGetStr(&r->header, HDR_USER_AGENT),
                                            nullptr);
        int allowed = aclCheckFast(Config.miss_access, ch);
        aclChecklistFree(ch);
        if (!allowed) {
            ErrorState *err = errorStateCreate(ERR_FORWARDING_DENIED, HTTP_FORBIDDEN);
            err->request = requestLink(r);
            err->client_addr = client_addr;
            errorAppendToEntry(e, err);
            return;
        }
    }
    debug(17, 3)("fwdStart: '%s'\n", urlCanonicalCleanForm(r));
    MemObject *mem = e->mem_obj;
    if (mem->request != r) {
        requestUnlink(mem->request);
        mem->request = requestLink(r);
    }
    mem->fd = fd;
    if (shutting_down) {
        ErrorState *err = errorStateCreate(ERR_SHUTTING_DOWN, HTTP_SERVICE_UNAVAILABLE);
        err->request = requestLink(r);
        errorAppendToEntry(e, err);
        return;
    }
    const ProtocolRow *row = protocolRowOf(r->protocol);
    if (row && row->answer) {
        row->answer(fd, r, e);
        return;
    }
    /* A scheme fetched only through a relay fails here without one. */
    if (row && row->relay && row->relay() == nullptr) {
        ErrorState *err = errorStateCreate(ERR_NO_RELAY, HTTP_SERVICE_UNAVAILABLE);
        err->request = requestLink(r);
        errorAppendToEntry(e, err);
        return;
    }
    FwdState *fwd = (FwdState *)memAllocate(MEM_FWDSTATE);
    cbdataAdd(fwd, fwdStateFreeMemory, MEM_FWDSTATE);
    fwd->state = FWD_SELECTING;
    fwd->entry = e;
    fwd->client_fd = fd;
    fwd->server_fd = -1;
    fwd->request = requestLink(r);
    fwd->start = currentSeconds;
    fwd->n_tries = 0;
    storeLockObject(e);
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    storeRegisterAbort(e, fwdAbort, fwd);
    peerSelect(r, e, fwdStartComplete, fwd);
}

void fwdFail(FwdState *fwd, ErrorState *err)
{
    debug(17, 3)("fwdFail: %s \"%s\"\n\t%s\n", errTypeNames[err->type],
                 httpStatusReason(err->http_status), fwdUrl(fwd));
    xassert(EBIT_TEST(fwd->entry->flags, ENTRY_FWD_HDR_WAIT));
    errorStateRelease(fwd->err);
    fwd->err = err;
}

void fwdUnregister(int fd, FwdState *fwd)
{
    debug(17, 3)("fwdUnregister: %s\n", fwdUrl(fwd));
    xassert(fwd->state == FWD_DISPATCHED || fwd->state == FWD_DONE);
    xassert(fd == fwd->server_fd);
    xassert(fd > -1);
    comm_remove_close_handler(fd, fwdServerClosed, fwd);
    fwd->server_fd = -1;
}

static int fwdReforward(FwdState *fwd)
{
    StoreEntry *e = fwd->entry;
    xassert(e->store_status == STORE_PENDING);
    xassert(e->mem_obj != nullptr);
    debug(17, 3)("fwdReforward: %s?\n", fwdUrl(fwd));
    if (!EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(17, 3)("fwdReforward: No, ENTRY_FWD_HDR_WAIT isn't set\n");
        return 0;
    }
    if (fwd->n_tries >= FWD_MAX_RETRIES)
        return 0;
    if (!fwdBodyAllowsRetry(fwd))
        return 0;
    FwdServer *fs = fwd->servers;
    fwd->servers = fs->next;
    fs->next = nullptr;
    fwdServerListFree(&fs);
    if (fwd->servers == nullptr) {
        debug(17, 3)("fwdReforward: No forward-servers left\n");
        return 0;
    }
    http_status s = e->mem_obj->reply->sline.status;
    debug(17, 3)("fwdReforward: status %d\n", (int)s);
    return fwdStatusIsReforwardable(s);
}

void fwdComplete(FwdState *fwd)
{
    StoreEntry *e = fwd->entry;
    xassert(e->store_status == STORE_PENDING);
    xassert(fwd->state == FWD_DISPATCHED);
    http_status status = e->mem_obj->reply->sline.status;
    debug(17, 3)("fwdComplete: %s\n\tstatus %d\n", fwdUrl(fwd), (int)status);
    fwdCountReplyStatus(fwd->n_tries, status);
    if (fwdReforward(fwd)) {
        debug(17, 3)("fwdComplete: re-forwarding %d %s\n", (int)status, fwdUrl(fwd));
        if (fwd->server_fd > -1)
            fwdUnregister(fwd->server_fd, fwd);
        fwd->state = FWD_RETRYING;
        storeEntryReset(e);
        fwdStartComplete(fwd->servers, fwd);
    } else {
        debug(17, 3)("fwdComplete: not re-forwarding status %d\n", (int)status);
        fwd->state = FWD_DONE;
        EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
        storeComplete(e);
        /* With the descriptor still registered, its close handler frees
         * the record: it finds the entry complete and does not retry. */
        if (fwd->server_fd < 0)
            fwdStateFree(fwd);
    }
}

int fwdShouldDeferRead(int, void *data)
{
    const StoreEntry *e = (const StoreEntry *)data;
    const MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT))
        return 0;
    return mem->inmem_hi - storeLowestMemReaderOffset(e) > FWD_READ_AHEAD_GAP;
}

void fwdCountReplyStatus(int tries, http_status status)
{
    if ((int)status >= FWD_REPLY_STATUSES || (int)status < 0)
        return;
    xassert(tries >= 1);
    if (tries > FWD_REPLY_ROWS)
        tries = FWD_REPLY_ROWS;
    FwdReplyCounts[tries - 1][status]++;
}

void fwdStatsDump(Packer *p)
{
    packerPrintf(p, "Status");
    for (int j = 0; j < FWD_REPLY_ROWS; j++)
        packerPrintf(p, "\ttry#%d", j + 1);
    packerPrintf(p, "\n");
    for (int i = 0; i < FWD_REPLY_STATUSES; i++) {
        if (FwdReplyCounts[0][i] == 0)
            continue;
        packerPrintf(p, "%3d", i);
        for (int j = 0; j < FWD_REPLY_ROWS; j++)
            packerPrintf(p, "\t%d", FwdReplyCounts[j][i]);
        packerPrintf(p, "\n");
    }
}

/* A fetch the cache makes for itself: no client descriptor or address, so
 * miss_access is not asked. */
static void fwdStartOwnFetch(StoreEntry *entry, request_t *request)
{
    fwdStart(-1, entry, request, addr_none, addr_none);
}

void fwdInit(void)
{
    memset(FwdReplyCounts, 0, sizeof(FwdReplyCounts));
    storeFetchSetHook(fwdStartOwnFetch);
    quelmarRegister("forward", "Request Forwarding Statistics", fwdStatsDump, 0, 1);
}

void fwdCountServerRead(int fd, ssize_t len, StatServerCounters *group)
{
    statCounter.syscalls.sock.reads++;
    if (len <= 0)
        return;
    fd_count_bytes(fd, (int)len, FD_READ);
    kbIncrement(&statCounter.server.all.kbytes_in, (size_t)len);
    kbIncrement(&group->kbytes_in, (size_t)len);
    commSetTimeout(fd, Config.read_timeout, nullptr, nullptr);
}

void fwdCountServerWrite(int size, StatServerCounters *group)
{
    if (size <= 0)
        return;
    kbIncrement(&statCounter.server.all.kbytes_out, (size_t)size);
    kbIncrement(&group->kbytes_out, (size_t)size);
}
