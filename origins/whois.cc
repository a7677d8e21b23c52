/*
 * The whois module: the query line, the reading of the answer as plain data,
 * time-outs and the close handler.
 */
#include "origins/whois.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpRequest.h"
#include "lib/util.h"
#include "pages/errorpage.h"
#include "runtime/MemBuf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/store.h"

static CommHandler whoisReadReply;

static const char *whoisLogUrl(const WhoisState *p)
{
    return urlCanonicalCleanForm(p->request);
}

static void whoisClose(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    debug(75, 3)("whoisClose: FD %d\n", fd);
    storeUnlockObject(p->entry);
    p->entry = nullptr;
    cbdataFree(p);
}

static void whoisTimeout(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    debug(75, 1)("whoisTimeout: %s\n", whoisLogUrl(p));
    /* Forwarding needs a failure to show when nothing came; a server that
     * took the query and fell silent is not asked again. */
    if (p->entry->store_status == STORE_PENDING && p->entry->mem_obj->inmem_hi == 0 &&
        EBIT_TEST(p->entry->flags, ENTRY_FWD_HDR_WAIT)) {
        fwdFail(p->fwd, errorStateCreate(ERR_READ_TIMEOUT, HTTP_GATEWAY_TIMEOUT));
        p->fwd->flags.dont_retry = 1;
    }
    comm_close(fd);
}

static void whoisReadReply(int fd, void *data)
{
    WhoisState *p = (WhoisState *)data;
    StoreEntry *entry = p->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    char *buf = (char *)memAllocate(MEM_4K_BUFFER);
    errno = 0;
    ssize_t len = read(fd, buf, WHOIS_READ_SZ);
    const int xerrno = errno;
    fwdCountServerRead(fd, len, &statCounter.server.http);
    if (len >= 0)
        buf[len] = '\0';
    debug(75, 3)("whoisReadReply: FD %d read %d bytes\n", fd, (int)len);
    debug(75, 5)("{%s}\n", len > 0 ? buf : "");
    if (len > 0) {
        /* Readers get the answer as it comes, so that it need not be held
         * whole; a server that fails before its first byte still leaves
         * room for an error page. */
        EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
        storeAppend(entry, buf, len);
        commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, Config.read_timeout);
    } else if (len < 0) {
        debug(50, 2)("whoisReadReply: FD %d: read failure: %s.\n", fd, xstrerror());
        if (commErrnoIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, Config.read_timeout);
        } else {
            if (entry->mem_obj->inmem_hi == 0) {
                ErrorState *err = errorStateCreate(ERR_READ_ERROR, HTTP_INTERNAL_SERVER_ERROR);
                err->xerrno = xerrno;
                fwdFail(p->fwd, err);
            }
            comm_close(fd);
        }
    } else {
        fwdComplete(p->fwd);
        debug(75, 3)("whoisReadReply: Done: %s\n", whoisLogUrl(p));
        comm_close(fd);
    }
    memFree(buf, MEM_4K_BUFFER);
}

void whoisStart(FwdState *fwd)
{
    int fd = fwd->server_fd;
    WhoisState *p = (WhoisState *)xcalloc(1, sizeof(WhoisState));
    cbdataAdd(p, cbdataXfree, 0);
    p->request = fwd->request;
    p->entry = fwd->entry;
    p->fwd = fwd;
    storeLockObject(p->entry);
    comm_add_close_handler(fd, whoisClose, p);
    const char *path = strBuf(p->request->urlpath);
    const int path_len = strLen(p->request->urlpath);
    const char *query = path_len > 0 ? path + 1 : "";
    const int query_len = path_len > 0 ? path_len - 1 : 0;
    /* A line end or NUL in the query would end it early or add lines of
     * its own. */
    if (memchr(query, '\r', query_len) || memchr(query, '\n', query_len) ||
        memchr(query, '\0', query_len)) {
        ErrorState *err = errorStateCreate(ERR_INVALID_URL, HTTP_BAD_REQUEST);
        err->request = requestLink(p->request);
        errorAppendToEntry(p->entry, err);
        comm_close(fd);
        return;
    }
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, query, query_len);
    memBufAppend(&mb, "\r\n", 2);
    comm_write_membuf(fd, &mb, nullptr, nullptr);
    commSetSelect(fd, COMM_SELECT_READ, whoisReadReply, p, Config.read_timeout);
    commSetReadDefer(fd, fwdShouldDeferRead, p->entry);
    commSetTimeout(fd, Config.read_timeout, whoisTimeout, p);
}
