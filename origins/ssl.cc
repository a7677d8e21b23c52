/*
 * The CONNECT tunnel: connects to the requested host (or a parent cache),
 * answers the client, then relays bytes both ways through two bounded
 * buffers until a side closes; a side's pending data is written out before
 * the other side is closed. Failures before the connection stands become
 * error pages written straight to the client socket.
 */
#include "origins/ssl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/HttpStatusLine.h"
#include "http/url.h"
#include "lookup/comm_connect.h"
#include "lookup/ipcache.h"
#include "origins/http.h"
#include "pages/errorpage.h"
#include "peering/access_log.h"
#include "peering/neighbors.h"
#include "peering/peer_select.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/mem.h"
#include "runtime/tools.h"

/* Port of a parent whose configured HTTP port is 0 and that has no other
 * record under its host name. */
#define SSL_DEFAULT_PARENT_PORT 3128

static CommHandler sslReadServer;
static CommHandler sslReadClient;
static CommHandler sslWriteServer;
static CommHandler sslWriteClient;
static CommHandler sslTimeout;
static CommHandler sslServerClosed;
static CommHandler sslClientClosed;
static CommConnectCallback sslConnectComplete;
static ErrorSendCallback sslErrorPageSent;
static void sslUpdateSelect(SslState *s);

static void sslStateFree(SslState *s)
{
    debug(26, 3)("sslStateFree: sslState=%p\n", (void *)s);
    xassert(s->client.fd == -1 && s->server.fd == -1);
    xfree(s->server.buf);
    s->server.buf = nullptr;
    xfree(s->client.buf);
    s->client.buf = nullptr;
    xfree(s->url);
    s->url = nullptr;
    fwdServerListFree(&s->servers);
    requestUnlink(s->request);
    s->request = nullptr;
    cbdataFree(s);
}

static void sslServerClosed(int fd, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    debug(26, 3)("sslServerClosed: FD %d\n", fd);
    xassert(fd == s->server.fd);
    s->server.fd = -1;
    if (s->client.fd == -1)
        sslStateFree(s);
}

static void sslClientClosed(int fd, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    debug(26, 3)("sslClientClosed: FD %d\n", fd);
    xassert(fd == s->client.fd);
    s->client.fd = -1;
    if (s->server.fd == -1)
        sslStateFree(s);
}

/* Closes the client, then the server descriptor, those still open. */
static void sslCloseBoth(SslState *s)
{
    cbdataLock(s);
    if (s->client.fd > -1)
        comm_close(s->client.fd);
    if (cbdataValid(s) && s->server.fd > -1)
        comm_close(s->server.fd);
    cbdataUnlock(s);
}

static void sslTimeout(int fd, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    debug(26, 3)("sslTimeout: FD %d\n", fd);
    sslCloseBoth(s);
}

static void sslErrorPageSent(int, void *data, int size)
{
    SslState *s = static_cast<SslState *>(data);
    if (s->size_ptr && size > 0)
        *s->size_ptr += size;
    sslCloseBoth(s);
}

/* Writes err to the client; the tunnel ends once the page is out. */
static void sslSendError(SslState *s, ErrorState *err)
{
    if (s->client.fd < 0) {
        errorStateRelease(err);
        sslCloseBoth(s);
        return;
    }
    if (s->status_ptr)
        *s->status_ptr = err->http_status;
    err->request = requestLink(s->request);
    err->callback = sslErrorPageSent;
    err->callback_data = s;
    errorSend(s->client.fd, err);
}

/* The page for a lack of sockets is out (data: the caller's byte count,
 * valid while fd is open, which it is when this runs). */
static void sslSocketFailureSent(int fd, void *data, int size)
{
    int64_t *size_ptr = static_cast<int64_t *>(data);
    if (size_ptr && size > 0)
        *size_ptr += size;
    comm_close(fd);
}

void sslStart(int fd, const char *url, request_t *request, int64_t *size_ptr, int *status_ptr)
{
    debug(26, 3)("sslStart: '%s %s'\n", methodNames[request->method], urlLogForm(url));
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    /* From here on the client's bytes belong to the tunnel, also while an
     * error page is written. */
    commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    int sock = comm_open(SOCK_STREAM, 0, Config.tcp_outgoing_address, 0, COMM_NONBLOCKING, url);
    if (sock == COMM_ERROR) {
        debug(26, 4)("sslStart: Failed because we're out of sockets.\n");
        ErrorState *err = errorStateCreate(ERR_SOCKET_FAILURE, HTTP_INTERNAL_SERVER_ERROR);
        err->xerrno = errno;
        err->request = requestLink(request);
        if (status_ptr)
            *status_ptr = err->http_status;
        err->callback = sslSocketFailureSent;
        err->callback_data = size_ptr;
        errorSend(fd, err);
        return;
    }
    SslState *s = static_cast<SslState *>(xcalloc(1, sizeof(SslState)));
    cbdataAdd(s, cbdataXfree, 0);
    s->url = xstrdup(url);
    s->request = requestLink(request);
    s->size_ptr = size_ptr;
    s->status_ptr = status_ptr;
    s->client.fd = fd;
    s->server.fd = sock;
    /* The bytes that followed the request header are the client's first
     * tunnel data, however many there are. */
    size_t early = request->body ? request->body_sz : 0;
    s->client.buf = static_cast<char *>(xmalloc(std::max<size_t>(SSL_BUFSIZE, early)));
    s->server.buf = static_cast<char *>(xmalloc(SSL_BUFSIZE));
    if (early > 0) {
        memcpy(s->client.buf, request->body, early);
        s->client.len = (int)early;
    }
    comm_add_close_handler(s->server.fd, sslServerClosed, s);
    comm_add_close_handler(s->client.fd, sslClientClosed, s);
    commSetTimeout(s->client.fd, Config.client_lifetime, sslTimeout, s);
    commSetTimeout(s->server.fd, Config.connect_timeout, sslTimeout, s);
    peerSelect(s->request, nullptr, sslServerListReady, s);
}

void sslServerListReady(FwdServer *servers, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    if (servers == nullptr) {
        sslSendError(s, errorStateCreate(ERR_CANNOT_FORWARD, HTTP_SERVICE_UNAVAILABLE));
        return;
    }
    s->servers = servers;
    peer *p = servers->peer;
    if (p != nullptr) {
        s->host = p->host;
        s->port = p->http_port;
        /* A parent listed with HTTP port 0 is reached on the port of the
         * record configured under the same host name, else on the default
         * port. */
        if (s->port == 0) {
            peer *q = peerFindByName(p->host);
            if (q)
                s->port = q->http_port;
        }
        if (s->port == 0)
            s->port = SSL_DEFAULT_PARENT_PORT;
    } else {
        s->host = s->request->host;
        s->port = s->request->port;
    }
    hierarchyNote(&s->request->hier, p ? servers->code : HIER_DIRECT, s->host);
    commConnectStart(s->server.fd, s->host, s->port, sslConnectComplete, s);
}

static void sslConnected(int fd, SslState *s)
{
    debug(26, 3)("sslConnected: FD %d sslState=%p\n", fd, (void *)s);
    static const char reply[] = SSL_CONNECTED_REPLY;
    const int n = (int)sizeof(reply) - 1;
    xassert(s->server.len + n <= SSL_BUFSIZE);
    memcpy(s->server.buf + s->server.len, reply, (size_t)n);
    s->server.len += n;
    sslUpdateSelect(s);
}

static void sslProxyConnected(int fd, SslState *s)
{
    debug(26, 3)("sslProxyConnected: FD %d sslState=%p\n", fd, (void *)s);
    MemBuf mb;
    memBufDefInit(&mb);
    memBufPrintf(&mb, "CONNECT %s HTTP/1.0\r\n", s->url);
    HttpHeader hdr_out;
    HttpStateFlags flags;
    memset(&flags, 0, sizeof(flags));
    httpBuildRequestHeader(s->request, s->request, nullptr, &hdr_out, s->client.fd, flags);
    Packer p;
    packerToMemInit(&p, &mb);
    httpHeaderPackInto(&hdr_out, &p);
    httpHeaderClean(&hdr_out);
    packerClean(&p);
    memBufAppend(&mb, "\r\n", 2);
    /* The request goes ahead of whatever the client already sent. */
    int hdr_len = std::min((int)mb.size, SSL_BUFSIZE - 1);
    int early = s->client.len;
    char *buf = static_cast<char *>(xmalloc((size_t)std::max(SSL_BUFSIZE, hdr_len + early)));
    memcpy(buf, mb.buf, (size_t)hdr_len);
    if (early > 0)
        memcpy(buf + hdr_len, s->client.buf, (size_t)early);
    xfree(s->client.buf);
    s->client.buf = buf;
    s->client.len = hdr_len + early;
    debug(26, 3)("sslProxyConnected: Sending {%.*s}\n", hdr_len, s->client.buf);
    memBufClean(&mb);
    commSetTimeout(fd, Config.read_timeout, sslTimeout, s);
    sslUpdateSelect(s);
}

static void sslConnectComplete(int fd, int status, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    xassert(fd == s->server.fd);
    if (status == COMM_DNS_FAILED) {
        debug(26, 4)("sslConnect: Unknown host: %s\n", s->host);
        /* The answer a GET of the same host gets. */
        ErrorState *err = errorStateCreate(ERR_DNS_FAIL, HTTP_SERVICE_UNAVAILABLE);
        err->dns_message = xstrdup(dns_error_message ? dns_error_message : "");
        sslSendError(s, err);
        return;
    }
    if (status != COMM_OK) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE);
        err->xerrno = errno;
        err->host = xstrdup(s->host);
        err->port = s->port;
        sslSendError(s, err);
        return;
    }
    commSetTimeout(fd, Config.read_timeout, sslTimeout, s);
    if (s->servers->peer)
        sslProxyConnected(fd, s);
    else
        sslConnected(fd, s);
}

/* Registers the interest of both descriptors after every step. A side
 * that closed has its pending data written to the other side first; then
 * the other side is closed too. */
static void sslUpdateSelect(SslState *s)
{
    if (s->client.fd > -1) {
        if (s->server.len > 0)
            commSetSelect(s->client.fd, COMM_SELECT_WRITE, sslWriteClient, s, 0);
        if (s->client.len < SSL_BUFSIZE)
            commSetSelect(s->client.fd, COMM_SELECT_READ, sslReadClient, s, Config.read_timeout);
    } else if (s->client.len == 0) {
        if (s->server.fd > -1)
            comm_close(s->server.fd); /* both are closed now: s is freed */
        return;
    }
    if (s->server.fd > -1) {
        if (s->client.len > 0)
            commSetSelect(s->server.fd, COMM_SELECT_WRITE, sslWriteServer, s, 0);
        if (s->server.len < SSL_BUFSIZE)
            commSetSelect(s->server.fd, COMM_SELECT_READ, sslReadServer, s, Config.read_timeout);
    } else if (s->client.fd > -1 && s->server.len == 0) {
        comm_close(s->client.fd);
    }
}

/* What a relay step counts for the bytes it moved. */
typedef void SslCount(SslState *s, size_t len);

static void sslCountServerIn(SslState *, size_t len)
{
    kbIncrement(&statCounter.server.all.kbytes_in, len);
    kbIncrement(&statCounter.server.other.kbytes_in, len);
}

static void sslCountClientIn(SslState *, size_t len)
{
    kbIncrement(&statCounter.client_http.kbytes_in, len);
}

static void sslCountServerOut(SslState *, size_t len)
{
    kbIncrement(&statCounter.server.all.kbytes_out, len);
    kbIncrement(&statCounter.server.other.kbytes_out, len);
}

static void sslCountClientOut(SslState *s, size_t len)
{
    kbIncrement(&statCounter.client_http.kbytes_out, len);
    if (s->size_ptr)
        *s->size_ptr += (int64_t)len;
}

/* Reads what fits from side's descriptor into side's buffer; the end or
 * a hard failure closes that side. who names the step in messages. */
static void sslRelayRead(int fd, SslState *s, SslSide *side, const char *who, SslCount *count)
{
    xassert(fd == side->fd);
    int want = SSL_BUFSIZE - side->len;
    debug(26, 3)("%s: FD %d, reading %d bytes at offset %d\n", who, fd, want, side->len);
    errno = 0;
    statCounter.syscalls.sock.reads++;
    ssize_t len = read(fd, side->buf + side->len, (size_t)want);
    debug(26, 3)("%s: FD %d, read   %d bytes\n", who, fd, (int)len);
    cbdataLock(s);
    if (len > 0) {
        fd_count_bytes(fd, (int)len, FD_READ);
        count(s, (size_t)len);
        side->len += (int)len;
    } else if (len < 0) {
        debug(50, 1)("%s: FD %d: read failure: %s\n", who, fd, xstrerror());
        if (!commErrnoIsTransient(errno))
            comm_close(fd);
    } else {
        comm_close(fd);
    }
    if (cbdataValid(s))
        sslUpdateSelect(s);
    cbdataUnlock(s);
}

/* Writes what waits in from's buffer (the other side's bytes) to fd; a
 * hard failure closes fd. */
static void sslRelayWrite(int fd, SslState *s, SslSide *from, const char *who, SslCount *count)
{
    debug(26, 3)("%s: FD %d, %d bytes to write\n", who, fd, from->len);
    errno = 0;
    statCounter.syscalls.sock.writes++;
    ssize_t len = send(fd, from->buf, (size_t)from->len, MSG_NOSIGNAL);
    debug(26, 3)("%s: FD %d, %d bytes written\n", who, fd, (int)len);
    cbdataLock(s);
    if (len > 0) {
        fd_count_bytes(fd, (int)len, FD_WRITE);
        count(s, (size_t)len);
        from->len -= (int)len;
        if (from->len > 0)
            memmove(from->buf, from->buf + len, (size_t)from->len);
    } else if (len < 0) {
        debug(50, 1)("%s: FD %d: write failure: %s.\n", who, fd, xstrerror());
        if (!commErrnoIsTransient(errno))
            comm_close(fd);
    }
    if (cbdataValid(s))
        sslUpdateSelect(s);
    cbdataUnlock(s);
}

static void sslReadServer(int fd, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    sslRelayRead(fd, s, &s->server, "sslReadServer", sslCountServerIn);
}

static void sslReadClient(int fd, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    sslRelayRead(fd, s, &s->client, "sslReadClient", sslCountClientIn);
}

static void sslWriteServer(int fd, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    xassert(fd == s->server.fd);
    sslRelayWrite(fd, s, &s->client, "sslWriteServer", sslCountServerOut);
}

/* The status of the answer the client gets, from the status line that
 * begins the first bytes relayed to it: the direct connection's own answer
 * or a parent's. */
static void sslNoteAnswerStatus(SslState *s)
{
    s->answer_seen = 1;
    if (!s->status_ptr || s->server.len <= 0)
        return;
    const char *start = s->server.buf;
    const char *nl = static_cast<const char *>(memchr(start, '\n', (size_t)s->server.len));
    HttpStatusLine sline;
    httpStatusLineInit(&sline);
    if (httpStatusLineParse(&sline, start, nl ? nl : start + s->server.len))
        *s->status_ptr = sline.status;
}

static void sslWriteClient(int fd, void *data)
{
    SslState *s = static_cast<SslState *>(data);
    xassert(fd == s->client.fd);
    if (!s->answer_seen)
        sslNoteAnswerStatus(s);
    sslRelayWrite(fd, s, &s->server, "sslWriteClient", sslCountClientOut);
}
