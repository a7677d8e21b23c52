/*
 * The request-body pump: reads the body of a POST or PUT request from the
 * client into a private store entry and writes that entry's data to the
 * server in pieces, with the client read paused while too much waits
 * unsent. The client side starts it (pumpInit), the HTTP module asks for
 * each send (pumpStart), forwarding asks before a retry (pumpRestart).
 */
#include "forward/pump.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdio>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "pages/errorpage.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/mem.h"
#include "store/store.h"
#include "store/store_client.h"

/* Room for the entry's URL: the request URL followed by "|Pump". */
#define PUMP_URL_SZ 4101

static PumpStateData *pump_head = nullptr;
static char pumpReadBuf[PUMP_READ_BUF_SZ];

static CommHandler pumpReadFromClient;
static CommHandler pumpFree;
static CommHandler pumpTimeout;
static CommHandler pumpServerClosed;
static CommDeferCheck pumpReadDefer;
static StoreCopyCallback pumpServerCopy;
static CommWriteCallback pumpServerCopyComplete;
static void pumpClose(PumpStateData *p);

int pumpMethod(method_t method)
{
    return method == METHOD_POST || method == METHOD_PUT;
}

static PumpStateData *pumpFind(const request_t *r)
{
    for (PumpStateData *p = pump_head; p; p = p->next)
        if (p->req == r)
            return p;
    return nullptr;
}

int64_t pumpBodyLength(const request_t *r)
{
    const PumpStateData *p = pumpFind(r);
    if (p)
        return p->cont_len;
    return httpHeaderGetSize(&r->header, HDR_CONTENT_LENGTH);
}

void pumpInit(int fd, request_t *r, const char *uri)
{
    PumpStateData *p = static_cast<PumpStateData *>(xcalloc(1, sizeof(PumpStateData)));
    debug(61, 3)("pumpInit: FD %d, uri=%s\n", fd, urlCanonicalCleanForm(r));
    p->cont_len = pumpBodyLength(r);
    xassert(p->cont_len >= 0);
    debug(61, 4)("pumpInit: Content-Length=%d.\n", (int)p->cont_len);
    char url[PUMP_URL_SZ];
    snprintf(url, sizeof(url), "%s|Pump", uri);
    /* The logged form masks a password of the URL's login. */
    char log_url[PUMP_URL_SZ];
    snprintf(log_url, sizeof(log_url), "%s|Pump", urlCanonicalCleanForm(r));
    request_flags flags = null_request_flags;
    flags.nocache = 1; /* a private entry that is never cached */
    p->request_entry = storeCreateEntry(url, log_url, flags, r->method);
    p->c_fd = fd;
    p->s_fd = -1;
    p->req = requestLink(r);
    p->next = pump_head;
    pump_head = p;
    cbdataAdd(p, cbdataXfree, 0);
    storeClientRegister(p->request_entry, p);
    comm_add_close_handler(fd, pumpFree, p);
    commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    debug(61, 4)("pumpInit: FD %d, Created %p\n", fd, (void *)p);
}

/* Asks the body's entry for the next piece for the server. */
static void pumpCopyNext(PumpStateData *p)
{
    storeClientCopy(p->request_entry, p->sent, p->sent, PUMP_COPY_SZ,
                    static_cast<char *>(memAllocate(MEM_4K_BUFFER)), pumpServerCopy, p);
}

void pumpStart(int s_fd, FwdState *fwd, CommWriteCallback *callback, void *cbdata)
{
    debug(61, 3)("pumpStart: FD %d, key %s\n", s_fd, storeEntryKeyText(fwd->entry));
    PumpStateData *p = pumpFind(fwd->request);
    /* The client may have gone between the retry decision and this call, and
     * a body whose beginning has left memory cannot be sent again: either is
     * a failed write for the caller, never a crash. */
    if (p == nullptr || p->flags.closing || p->c_fd < 0 || p->request_entry == nullptr) {
        debug(61, 1)("pumpStart: FD %d: no request body to send for %s\n", s_fd,
                     storeUrl(fwd->entry));
        callback(s_fd, nullptr, 0, COMM_ERROR, cbdata);
        return;
    }
    if (p->request_entry->mem_obj == nullptr || p->request_entry->mem_obj->inmem_lo > 0) {
        debug(61, 1)("pumpStart: FD %d: the body of %s can no longer be sent again\n", s_fd,
                     storeUrl(fwd->entry));
        callback(s_fd, nullptr, 0, COMM_ERROR, cbdata);
        return;
    }
    xassert(p->s_fd < 0);
    /* The body goes out now, whatever the protocol carrying it. */
    fwdRequestSent(fwd);
    p->fwd = fwd;
    cbdataLock(fwd);
    p->s_fd = s_fd;
    p->reply_entry = fwd->entry;
    p->callback = callback;
    p->cbdata = cbdata;
    cbdataLock(cbdata);
    storeLockObject(p->reply_entry);
    comm_add_close_handler(s_fd, pumpServerClosed, p);
    /* The bytes that came with the header go first, and only once: a second
     * send takes them from the entry like the rest. */
    if (p->rcvd == 0 && p->rcvd < p->cont_len && p->req->body != nullptr && p->req->body_sz > 0) {
        int64_t n = (int64_t)p->req->body_sz;
        if (n > p->cont_len)
            n = p->cont_len;
        debug(61, 3)("pumpStart: Appending %d bytes from r->body\n", (int)n);
        storeAppend(p->request_entry, p->req->body, n);
        p->rcvd = n;
    }
    if (p->rcvd < p->cont_len) {
        commSetSelect(p->c_fd, COMM_SELECT_READ, pumpReadFromClient, p, 0);
        commSetTimeout(p->c_fd, Config.read_timeout, pumpTimeout, p);
        commSetReadDefer(p->c_fd, pumpReadDefer, p);
    } else if (p->request_entry->store_status == STORE_PENDING) {
        storeComplete(p->request_entry);
    }
    p->sent = 0;
    if (p->cont_len > 0)
        pumpCopyNext(p);
    else
        pumpServerCopyComplete(s_fd, nullptr, 0, COMM_OK, p);
}

static void pumpReadFromClient(int fd, void *data)
{
    PumpStateData *p = static_cast<PumpStateData *>(data);
    xassert(fd == p->c_fd);
    int64_t want = p->cont_len - p->rcvd;
    if (want > PUMP_READ_BUF_SZ)
        want = PUMP_READ_BUF_SZ;
    errno = 0;
    statCounter.syscalls.sock.reads++;
    ssize_t len = read(fd, pumpReadBuf, (size_t)want);
    fd_count_bytes(fd, (int)len, FD_READ);
    if (len > 0)
        kbIncrement(&statCounter.client_http.kbytes_in, (size_t)len);
    debug(61, 5)("pumpReadFromClient: FD %d: len %d.\n", fd, (int)len);
    if (len < 0) {
        debug(61, 2)("pumpReadFromClient: FD %d: read failure: %s.\n", fd, xstrerror());
        if (commErrnoIsTransient(errno)) {
            debug(61, 5)("pumpReadFromClient: FD %d: len %d and ignore!\n", fd, (int)len);
            commSetSelect(fd, COMM_SELECT_READ, pumpReadFromClient, p, Config.read_timeout);
        } else {
            debug(61, 2)("pumpReadFromClient: aborted.\n");
            pumpClose(p);
        }
        return;
    }
    if (len == 0) {
        MemObject *mem = p->request_entry->mem_obj;
        if (mem == nullptr || mem->inmem_hi == 0)
            debug(61, 2)("pumpReadFromClient: FD %d: failed.\n", fd);
        else
            debug(61, 4)("pumpReadFromClient: FD %d, incomplete request\n", fd);
        pumpClose(p);
        return;
    }
    storeAppend(p->request_entry, pumpReadBuf, len);
    p->rcvd += len;
    if (p->rcvd < p->cont_len) {
        commSetSelect(fd, COMM_SELECT_READ, pumpReadFromClient, p, Config.read_timeout);
        return;
    }
    debug(61, 2)("pumpReadFromClient: finished!\n");
    storeComplete(p->request_entry);
    commSetReadDefer(fd, nullptr, nullptr);
    commSetTimeout(fd, -1, nullptr, nullptr);
}

static int pumpReadDefer(int, void *data)
{
    PumpStateData *p = static_cast<PumpStateData *>(data);
    xassert(p->rcvd >= p->sent);
    if (p->rcvd - p->sent > PUMP_MAX_UNSENT) {
        debug(61, 4)("pumpReadDefer: deferring, rcvd=%d, sent=%d\n", (int)p->rcvd, (int)p->sent);
        return 1;
    }
    return 0;
}

static void pumpServerCopy(void *data, char *buf, ssize_t size)
{
    PumpStateData *p = static_cast<PumpStateData *>(data);
    debug(61, 5)("pumpServerCopy: called with size=%d\n", (int)size);
    if (size < 0) {
        debug(61, 5)("pumpServerCopy: freeing and returning\n");
        memFree(buf, MEM_4K_BUFFER);
        return;
    }
    if (size == 0) {
        debug(61, 5)("pumpServerCopy: done, finishing\n");
        memFree(buf, MEM_4K_BUFFER);
        pumpServerCopyComplete(p->s_fd, nullptr, 0, COMM_OK, p);
        return;
    }
    if (p->s_fd < 0) {
        memFree(buf, MEM_4K_BUFFER);
        return;
    }
    debug(61, 5)("pumpServerCopy: to FD %d, %d bytes\n", p->s_fd, (int)size);
    comm_write(p->s_fd, buf, (int)size, pumpServerCopyComplete, p, memFree4K);
}

static void pumpServerCopyComplete(int, const char *, int size, int errflag, void *data)
{
    PumpStateData *p = static_cast<PumpStateData *>(data);
    debug(61, 5)("pumpServerCopyComplete: called with size=%d (%d,%d)\n", size, (int)(p->sent + size),
                 (int)p->cont_len);
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        debug(61, 5)("pumpServerCopyComplete: aborted, errflag %d\n", errflag);
        pumpClose(p);
        return;
    }
    if (EBIT_TEST(p->request_entry->flags, ENTRY_ABORTED)) {
        debug(61, 5)("pumpServerCopyComplete: ENTRY_ABORTED\n");
        pumpClose(p);
        return;
    }
    p->sent += size;
    xassert(p->sent <= p->cont_len);
    if (p->sent < p->cont_len) {
        pumpCopyNext(p);
        return;
    }
    debug(61, 5)("pumpServerCopyComplete: Done!\n");
    int s_fd = p->s_fd;
    comm_remove_close_handler(s_fd, pumpServerClosed, p);
    p->s_fd = -1;
    CommWriteCallback *callback = p->callback;
    void *cbdata = p->cbdata;
    p->callback = nullptr;
    p->cbdata = nullptr;
    StoreEntry *reply_entry = p->reply_entry;
    p->reply_entry = nullptr;
    FwdState *fwd = p->fwd;
    p->fwd = nullptr;
    int64_t sent = p->sent;
    /* The callback may close the client connection and so free p. */
    cbdataLock(p);
    if (cbdataValid(cbdata))
        callback(s_fd, nullptr, sent > INT_MAX ? INT_MAX : (int)sent, COMM_OK, cbdata);
    cbdataUnlock(cbdata);
    cbdataUnlock(fwd);
    storeUnlockObject(reply_entry);
    cbdataUnlock(p);
}

/* The send cannot finish: a fetch still waiting for its reply header gets
 * ERR_READ_ERROR, so that forwarding has a failure to store when the
 * server connection closes next (it takes one only while the header is
 * awaited). */
static void pumpFailFetch(PumpStateData *p)
{
    if (p->reply_entry && p->reply_entry->store_status == STORE_PENDING &&
        EBIT_TEST(p->reply_entry->flags, ENTRY_FWD_HDR_WAIT) && p->fwd && cbdataValid(p->fwd)) {
        ErrorState *err = errorStateCreate(ERR_READ_ERROR, HTTP_INTERNAL_SERVER_ERROR);
        err->request = requestLink(p->req);
        fwdFail(p->fwd, err);
    }
}

/* Ends the pump: a pending fetch gets ERR_READ_ERROR, both connections are
 * closed; the record is freed by pumpFree when the client descriptor goes. */
static void pumpClose(PumpStateData *p)
{
    cbdataLock(p);
    debug(61, 3)("pumpClose: %p Server FD %d, Client FD %d\n", (void *)p, p->s_fd, p->c_fd);
    xassert(!p->flags.closing);
    p->flags.closing = 1;
    if (p->request_entry && p->request_entry->store_status == STORE_PENDING)
        storeUnregister(p->request_entry, p);
    pumpFailFetch(p);
    if (p->s_fd > -1) {
        comm_close(p->s_fd);
        p->s_fd = -1;
    }
    if (p->c_fd > -1)
        comm_close(p->c_fd);
    xassert(!cbdataValid(p));
    cbdataUnlock(p);
}

static void pumpFree(int fd, void *data)
{
    PumpStateData *p = static_cast<PumpStateData *>(data);
    debug(61, 3)("pumpFree: FD %d, releasing %p!\n", fd, (void *)p);
    PumpStateData **T = &pump_head;
    while (*T && *T != p)
        T = &(*T)->next;
    if (*T == nullptr) {
        debug(61, 1)("pumpFree: p=%p not found?\n", (void *)p);
        return;
    }
    *T = p->next;
    p->next = nullptr;
    xassert(fd == p->c_fd);
    p->c_fd = -1;
    if (p->request_entry) {
        StoreEntry *e = p->request_entry;
        storeUnregister(e, p);
        p->request_entry = nullptr;
        storeUnlockObject(e);
    }
    /* The client went while a send was under way (for instance after the
     * server answered early): the half-sent body makes the server connection
     * useless, and the send's locks must not outlive the pump. */
    if (p->s_fd > -1) {
        debug(61, 3)("pumpFree: closing server FD %d of an unfinished send\n", p->s_fd);
        pumpFailFetch(p);
        int s_fd = p->s_fd;
        comm_remove_close_handler(s_fd, pumpServerClosed, p);
        p->s_fd = -1;
        comm_close(s_fd);
    }
    if (p->reply_entry) {
        debug(61, 3)("pumpFree: did the server-side FD (%d) get closed?\n", p->s_fd);
        StoreEntry *e = p->reply_entry;
        p->reply_entry = nullptr;
        storeUnlockObject(e);
    }
    if (p->cbdata) {
        cbdataUnlock(p->cbdata);
        p->cbdata = nullptr;
        p->callback = nullptr;
    }
    if (p->fwd) {
        cbdataUnlock(p->fwd);
        p->fwd = nullptr;
    }
    requestUnlink(p->req);
    p->req = nullptr;
    cbdataFree(p);
}

static void pumpTimeout(int, void *data)
{
    PumpStateData *p = static_cast<PumpStateData *>(data);
    debug(61, 3)("pumpTimeout: FD %d\n", p->c_fd);
    pumpClose(p);
}

static void pumpServerClosed(int fd, void *data)
{
    PumpStateData *p = static_cast<PumpStateData *>(data);
    debug(61, 3)("pumpServerClosed: FD %d\n", fd);
    xassert(fd == p->s_fd);
    p->s_fd = -1;
    if (!p->flags.closing && p->c_fd > -1)
        comm_close(p->c_fd);
}

int pumpRestart(request_t *r)
{
    PumpStateData *p = pumpFind(r);
    if (p == nullptr) {
        debug(61, 3)("pumpRestart: NO: Can't find pumpState!\n");
        return 0;
    }
    /* A pump being closed is about to free itself: a retry could never get
     * its body. */
    if (p->flags.closing || p->request_entry == nullptr) {
        debug(61, 3)("pumpRestart: NO: the pump is closing\n");
        return 0;
    }
    MemObject *mem = p->request_entry->mem_obj;
    if (mem == nullptr) {
        debug(61, 3)("pumpRestart: NO: request_entry->mem_obj == NULL!\n");
        return 0;
    }
    if (mem->inmem_lo > 0) {
        debug(61, 3)("pumpRestart: NO: mem->inmem_lo == %d\n", (int)mem->inmem_lo);
        return 0;
    }
    debug(61, 3)("pumpRestart: YES!\n");
    return 1;
}
