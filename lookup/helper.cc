/*
 * The helper process pool: starting the processes, the request queue, the
 * dispatch of one line at a time, reading the reply line, process exits,
 * stopping and releasing a pool, and the pool's page section.
 */
#include "lookup/helper.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "config/cache_cf.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/ipc.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"

/* Seconds between two queue warnings of one pool. */
#define HELPER_QUEUE_WARN_INTERVAL 600
/* The running average of service times weighs at most this many replies. */
#define HELPER_SVC_TIME_SAMPLES 1000

MEM_RECORD_SIZE(MEM_HELPER, helper);
MEM_RECORD_SIZE(MEM_HELPER_SERVER, helper_server);
MEM_RECORD_SIZE(MEM_HELPER_REQUEST, helper_request);

/* Every process of every pool, so that the end of a shutdown finds those
 * of pools their owners have released. */
static dlink_list helperAllServers;

static CommHandler helperHandleRead;
static CommHandler helperServerFree;
static void helperKickQueue(helper *hlp);
static helper_request *helperQueuePop(helper *hlp);
static void helperFailQueueWithoutServers(helper *hlp);

/* Request lines may carry passwords (authenticators): every copy is wiped
 * when it is freed. */
static void helperRequestFree(helper_request *r)
{
    cbdataUnlock(r->data);
    xfreeSecret(r->buf);
    memFree(r, MEM_HELPER_REQUEST);
}

static void helperFreeCb(void *p, int id)
{
    memFree(p, (mem_type)id);
}

helper *helperCreate(const char *name)
{
    helper *hlp = (helper *)memAllocate(MEM_HELPER);
    cbdataAdd(hlp, helperFreeCb, MEM_HELPER);
    hlp->id_name = name;
    return hlp;
}

static const char *helperBaseName(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

int helperBuildArgv(const helper *hlp, const char **argv, char *procname, int procname_sz)
{
    if (hlp->cmdline == nullptr)
        return -1;
    snprintf(procname, procname_sz, "(%s)", helperBaseName(hlp->cmdline->key));
    int nargs = 0;
    argv[nargs++] = procname;
    for (const wordlist *w = hlp->cmdline->next; w; w = w->next) {
        /* one slot stays for the null entry */
        if (nargs >= HELPER_MAX_ARGS - 1)
            return -1;
        argv[nargs++] = w->key;
    }
    argv[nargs] = nullptr;
    return nargs;
}

void helperOpenServers(helper *hlp)
{
    if (hlp->cmdline == nullptr) {
        helperFailQueueWithoutServers(hlp);
        return;
    }
    const char *prog = hlp->cmdline->key;
    const char *shortname = helperBaseName(prog);
    char procname[256];
    /* one more slot than the vector needs: the child starter appends its own
     * argument after the null entry */
    const char *args[HELPER_MAX_ARGS + 1];
    if (helperBuildArgv(hlp, args, procname, sizeof(procname)) < 0) {
        debug(29, 0)("WARNING: Cannot run '%s' process: more than %d arguments.\n", prog,
                     HELPER_MAX_ARGS - 2);
        helperFailQueueWithoutServers(hlp);
        return;
    }
    debug(29, 1)("helperOpenServers: Starting %d '%s' processes\n", hlp->n_to_start, shortname);
    for (int k = 0; k < hlp->n_to_start; k++) {
        currentTimeUpdate();
        int rfd = -1;
        int wfd = -1;
        int x = -1;
        for (int attempt = 0; attempt <= Config.restart_times; attempt++) {
            x = ipcCreate(hlp->ipc_type, prog, args, shortname, &rfd, &wfd);
            if (x >= 0)
                break;
        }
        if (x < 0) {
            /* the program's own reason and its exit status are in the log
             * just before this (runtime/ipc.h) */
            debug(29, 1)("WARNING: Cannot run '%s' process.\n", prog);
            continue;
        }
        hlp->n_running++;
        helper_server *srv = (helper_server *)memAllocate(MEM_HELPER_SERVER);
        cbdataAdd(srv, helperFreeCb, MEM_HELPER_SERVER);
        srv->flags.alive = 1;
        srv->index = k;
        srv->rfd = rfd;
        srv->wfd = wfd;
        srv->buf = (char *)memAllocate(MEM_8K_BUFFER);
        srv->buf_sz = HELPER_BUF_SZ;
        srv->offset = 0;
        srv->parent = hlp;
        cbdataLock(hlp);
        dlinkAddTail(srv, &srv->link, &hlp->servers);
        dlinkAddTail(srv, &srv->all_link, &helperAllServers);
        char note[64];
        if (rfd == wfd) {
            snprintf(note, sizeof(note), "%s #%d", shortname, k + 1);
            fd_describe(rfd, note);
        } else {
            snprintf(note, sizeof(note), "reading %s #%d", shortname, k + 1);
            fd_describe(rfd, note);
            snprintf(note, sizeof(note), "writing %s #%d", shortname, k + 1);
            fd_describe(wfd, note);
        }
        commSetNonBlocking(rfd);
        if (wfd != rfd)
            commSetNonBlocking(wfd);
        comm_add_close_handler(rfd, helperServerFree, srv);
        /* read while idle too, so that an exit is noticed when it happens
         * and not by the next request sent to a dead process */
        commSetSelect(rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
    }
    helperKickQueue(hlp);
    helperFailQueueWithoutServers(hlp);
}

/* A process that takes new requests: started and not being stopped. */
static int helperLiveServers(const helper *hlp)
{
    int n = 0;
    for (dlink_node *node = hlp->servers.head; node; node = node->next) {
        const helper_server *srv = (const helper_server *)node->data;
        n += srv->flags.alive && !srv->flags.shutdown;
    }
    return n;
}

/* Logs, at most once per queue-warning interval, that requests of a pool
 * with no process are answered as failed. */
static void helperWarnNoServers(helper *hlp)
{
    if (currentSeconds - hlp->last_dead_warn < HELPER_QUEUE_WARN_INTERVAL)
        return;
    hlp->last_dead_warn = currentSeconds;
    debug(29, 0)("WARNING: no %s process is running: its requests fail at once\n", hlp->id_name);
}

/*
 * A pool none of whose processes started (or that a reconfiguration left
 * with none) answers its waiting requests at once with no reply, as a
 * process that ended would: waiting for a process that never comes would
 * only end the server at the next queue warning.
 */
static void helperFailQueueWithoutServers(helper *hlp)
{
    if (hlp->queue.head == nullptr || helperLiveServers(hlp) > 0)
        return;
    helperWarnNoServers(hlp);
    helper_request *r;
    while ((r = helperQueuePop(hlp)) != nullptr) {
        if (cbdataValid(r->data))
            r->callback(r->data, nullptr);
        helperRequestFree(r);
    }
}

static helper_server *helperGetServer(helper *hlp)
{
    if (hlp->n_running == 0)
        return nullptr;
    for (dlink_node *n = hlp->servers.head; n; n = n->next) {
        helper_server *srv = (helper_server *)n->data;
        if (srv->flags.alive && !srv->flags.busy)
            return srv;
    }
    return nullptr;
}

static void helperDispatch(helper_server *srv, helper_request *r)
{
    helper *hlp = srv->parent;
    if (!cbdataValid(r->data)) {
        debug(29, 1)("helperDispatch: invalid callback data\n");
        helperRequestFree(r);
        return;
    }
    xassert(!srv->flags.busy);
    srv->flags.busy = 1;
    srv->request = r;
    srv->dispatch_time = currentTime;
    /* the write gets its own copy: the request may end before the write does */
    int len = (int)strlen(r->buf);
    comm_write(srv->wfd, xstrdup(r->buf), len, nullptr, nullptr, xfreeSecretFunc);
    commSetSelect(srv->rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
    debug(29, 5)("helperDispatch: Request sent to %s #%d, %d bytes\n", hlp->id_name,
                 srv->index + 1, len);
    srv->stats.uses++;
    hlp->stats.requests++;
}

static void helperQueueAppend(helper *hlp, helper_request *r)
{
    dlinkAddTail(r, &r->link, &hlp->queue);
    hlp->stats.queue_size++;
    if (hlp->stats.queue_size < hlp->n_running)
        return;
    if (currentSeconds - hlp->last_queue_warn < HELPER_QUEUE_WARN_INTERVAL)
        return;
    if (shutting_down || reconfiguring)
        return;
    hlp->last_queue_warn = currentSeconds;
    debug(14, 0)("WARNING: All %s processes are busy.\n", hlp->id_name);
    debug(14, 0)("WARNING: %d pending requests queued\n", hlp->stats.queue_size);
    if (hlp->stats.queue_size > hlp->n_running * 2)
        fatalPrintf("Too many queued %s requests", hlp->id_name);
    debug(14, 1)("Consider increasing the number of %s processes in your config file.\n",
                 hlp->id_name);
}

static helper_request *helperQueuePop(helper *hlp)
{
    dlink_node *node = hlp->queue.head;
    if (node == nullptr)
        return nullptr;
    helper_request *r = (helper_request *)node->data;
    dlinkRemove(node, &hlp->queue);
    hlp->stats.queue_size--;
    return r;
}

static void helperKickQueue(helper *hlp)
{
    helper_server *srv;
    while ((srv = helperGetServer(hlp)) != nullptr) {
        helper_request *r = helperQueuePop(hlp);
        if (r == nullptr)
            break;
        helperDispatch(srv, r);
    }
}

/* A request line must end with its only newline: client text that reaches a
 * request line could otherwise start a second request. */
static int helperLineIsSafe(const char *buf)
{
    size_t len = strlen(buf);
    if (len == 0 || buf[len - 1] != '\n')
        return 0;
    return strcspn(buf, "\r\n") == len - 1;
}

void helperSubmit(helper *hlp, const char *buf, HelperCallback *callback, void *data)
{
    if (hlp == nullptr) {
        debug(29, 3)("helperSubmit: hlp == NULL\n");
        callback(data, nullptr);
        return;
    }
    if (!helperLineIsSafe(buf)) {
        debug(29, 1)("helperSubmit: refusing a malformed %s request line\n", hlp->id_name);
        callback(data, nullptr);
        return;
    }
    if (helperLiveServers(hlp) == 0) {
        helperWarnNoServers(hlp);
        debug(29, 3)("helperSubmit: no %s process to answer\n", hlp->id_name);
        callback(data, nullptr);
        return;
    }
    helper_request *r = (helper_request *)memAllocate(MEM_HELPER_REQUEST);
    r->buf = xstrdup(buf);
    r->callback = callback;
    r->data = data;
    cbdataLock(r->data);
    helper_server *srv = helperGetServer(hlp);
    if (srv)
        helperDispatch(srv, r);
    else
        helperQueueAppend(hlp, r);
}

static void helperHandleRead(int fd, void *data)
{
    helper_server *srv = (helper_server *)data;
    helper *hlp = srv->parent;
    xassert(fd == srv->rfd);
    /* one byte stays for the terminating NUL */
    int len = (int)read(fd, srv->buf + srv->offset, srv->buf_sz - 1 - srv->offset);
    statCounter.syscalls.sock.reads++;
    fd_count_bytes(fd, len, FD_READ);
    debug(29, 5)("helperHandleRead: %d bytes from %s #%d.\n", len, hlp->id_name, srv->index + 1);
    if (len <= 0) {
        if (len < 0)
            debug(50, 1)("helperHandleRead: FD %d read: %s\n", fd, xstrerror());
        comm_close(fd);
        return;
    }
    srv->offset += len;
    srv->buf[srv->offset] = '\0';
    helper_request *r = srv->request;
    if (r == nullptr) {
        debug(29, 1)("helperHandleRead: unexpected read from %s #%d, %d bytes\n", hlp->id_name,
                     srv->index + 1, len);
        srv->offset = 0;
        commSetSelect(srv->rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
        return;
    }
    /* over every byte read: a NUL in the reply must not hide its newline,
     * or the process would stay busy for good; the NUL then ends the text */
    char *t = static_cast<char *>(memchr(srv->buf, '\n', (size_t)srv->offset));
    if (t == nullptr) {
        commSetSelect(srv->rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
        return;
    }
    debug(29, 3)("helperHandleRead: end of reply found\n");
    *t = '\0';
    if (cbdataValid(r->data))
        r->callback(r->data, srv->buf);
    srv->flags.busy = 0;
    srv->offset = 0;
    srv->request = nullptr;
    helperRequestFree(r);
    commSetSelect(srv->rfd, COMM_SELECT_READ, helperHandleRead, srv, 0);
    hlp->stats.replies++;
    int n = hlp->stats.replies < HELPER_SVC_TIME_SAMPLES ? hlp->stats.replies
                                                         : HELPER_SVC_TIME_SAMPLES;
    int t_ms = tvDiffMsec(srv->dispatch_time, currentTime);
    hlp->stats.avg_svc_time = (hlp->stats.avg_svc_time * (n - 1) + t_ms) / n;
    if (srv->flags.shutdown)
        comm_close(srv->wfd);
    else
        helperKickQueue(hlp);
}

static void helperServerFree(int fd, void *data)
{
    helper_server *srv = (helper_server *)data;
    helper *hlp = srv->parent;
    xassert(fd == srv->rfd);
    memFree(srv->buf, MEM_8K_BUFFER);
    srv->buf = nullptr;
    helper_request *r = srv->request;
    if (r) {
        srv->request = nullptr;
        if (cbdataValid(r->data))
            r->callback(r->data, nullptr);
        helperRequestFree(r);
    }
    if (srv->wfd != srv->rfd)
        comm_close(srv->wfd);
    dlinkRemove(&srv->link, &hlp->servers);
    dlinkRemove(&srv->all_link, &helperAllServers);
    hlp->n_running--;
    xassert(hlp->n_running >= 0);
    if (!srv->flags.shutdown) {
        debug(34, 0)("WARNING: %s #%d (FD %d) exited\n", hlp->id_name, srv->index + 1, fd);
        if (hlp->n_running < hlp->n_to_start / 2)
            fatalPrintf("Too few %s processes are running", hlp->id_name);
    }
    cbdataUnlock(srv->parent);
    cbdataFree(srv);
}

void helperShutdown(helper *hlp)
{
    dlink_node *link = hlp->servers.head;
    while (link) {
        helper_server *srv = (helper_server *)link->data;
        link = link->next;
        if (!srv->flags.alive) {
            debug(34, 3)("helperShutdown: %s #%d is NOT ALIVE.\n", hlp->id_name, srv->index + 1);
            continue;
        }
        srv->flags.shutdown = 1;
        if (srv->flags.busy) {
            debug(34, 3)("helperShutdown: %s #%d is BUSY.\n", hlp->id_name, srv->index + 1);
            continue;
        }
        if (srv->flags.closing) {
            debug(34, 3)("helperShutdown: %s #%d is CLOSING.\n", hlp->id_name, srv->index + 1);
            continue;
        }
        srv->flags.closing = 1;
        comm_close(srv->rfd);
    }
}

static helper_server *helperFirstStoppedServer(void)
{
    for (dlink_node *n = helperAllServers.head; n; n = n->next) {
        helper_server *srv = (helper_server *)n->data;
        if (srv->flags.shutdown && !srv->flags.closing)
            return srv;
    }
    return nullptr;
}

void helperCloseStoppedServers(void)
{
    /* from the head each time: a request's callback may end other processes */
    helper_server *srv;
    while ((srv = helperFirstStoppedServer()) != nullptr) {
        debug(34, 3)("helperCloseStoppedServers: closing %s #%d.\n", srv->parent->id_name,
                     srv->index + 1);
        srv->flags.closing = 1;
        comm_close(srv->rfd);
    }
}

void helperFree(helper *hlp)
{
    if (hlp->stats.queue_size)
        debug(29, 0)("WARNING: freeing %s helper with %d requests queued\n", hlp->id_name,
                     hlp->stats.queue_size);
    /* Dropped requests are not answered, but their data locks are released. */
    helper_request *r;
    while ((r = helperQueuePop(hlp)) != nullptr)
        helperRequestFree(r);
    cbdataFree(hlp);
}

void helperStats(Packer *p, helper *hlp)
{
    packerPrintf(p, "number running: %d of %d\n", hlp->n_running, hlp->n_to_start);
    packerPrintf(p, "requests sent: %d\n", hlp->stats.requests);
    packerPrintf(p, "replies received: %d\n", hlp->stats.replies);
    packerPrintf(p, "queue length: %d\n", hlp->stats.queue_size);
    packerPrintf(p, "avg service time: %d msec\n", hlp->stats.avg_svc_time);
    packerPrintf(p, "\n");
    packerPrintf(p, "%7s\t%7s\t%11s\t%s\t%7s\t%7s\n", "#", "FD", "# Requests", "Flags",
                 "Time", "Offset");
    for (dlink_node *link = hlp->servers.head; link; link = link->next) {
        helper_server *srv = (helper_server *)link->data;
        /* in seconds as a double: for a process never used this is the
         * time since 1970, whose milliseconds overflow an int */
        double dt = tvDiffSeconds(srv->dispatch_time, currentTime);
        if (dt < 0.0)
            dt = 0.0;
        packerPrintf(p, "%7d\t%7d\t%11d\t%c%c%c%c\t%7.3f\t%7d\n", srv->index + 1,
                     srv->rfd, srv->stats.uses, srv->flags.alive ? 'A' : ' ',
                     srv->flags.busy ? 'B' : ' ', srv->flags.closing ? 'C' : ' ',
                     srv->flags.shutdown ? 'S' : ' ', dt, srv->offset);
    }
    packerPrintf(p, "\nFlags key:\n\n");
    packerPrintf(p, "   A = ALIVE\n");
    packerPrintf(p, "   B = BUSY\n");
    packerPrintf(p, "   C = CLOSING\n");
    packerPrintf(p, "   S = SHUTDOWN\n");
}

void helperPoolStart(helper **pool, const HelperPoolKind *kind, int n_to_start, wordlist *cmdline)
{
    if (cmdline == nullptr) {
        /* no program: a pool kept from before has no process to wait for */
        if (*pool)
            helperOpenServers(*pool);
        return;
    }
    if (*pool == nullptr)
        *pool = helperCreate(kind->id_name);
    helper *hlp = *pool;
    hlp->n_to_start = n_to_start;
    hlp->ipc_type = IPC_TCP_SOCKET;
    xassert(hlp->cmdline == nullptr);
    hlp->cmdline = cmdline;
    helperOpenServers(hlp);
    /* a second registration, after a reconfiguration, is ignored */
    quelmarRegister(kind->page_name, kind->page_description, kind->page, 0, 1);
}

void helperPoolStop(helper **pool)
{
    helper *hlp = *pool;
    if (hlp == nullptr)
        return;
    helperShutdown(hlp);
    wordlistDestroy(&hlp->cmdline);
    if (!shutting_down)
        return;
    helperFree(hlp);
    *pool = nullptr;
}
