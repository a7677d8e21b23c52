/*
 * The front half of the client side: the HTTP listening ports, accepting
 * client connections and reading their bytes, cutting requests out of the
 * input buffer (with the accelerator and internal URL rewriting and the
 * request-framing checks), the hand-off to the access check and the
 * redirector, and interpreting and dispatching each allowed request. The
 * answers themselves are sent by the reply loop (client_side_reply.cc).
 *
 * A request's state (clientHttpRequest.state) moves:
 *   PARSING -> ACCESS_CHECK      its request is made and framed: the
 *                                http_access check starts;
 *   PARSING -> SENDING           refused at once (invalid request or URL,
 *                                bad framing, too large, a proxy request to
 *                                an accelerator only): an error entry;
 *   ACCESS_CHECK -> REDIRECTING  allowed: the redirector is asked;
 *   ACCESS_CHECK -> SENDING      denied: an error entry;
 *   REDIRECTING -> TUNNEL        a CONNECT goes to the tunnel;
 *   REDIRECTING -> HIT           the store has an entry to try: its first
 *                                piece is asked for (clientCacheHit);
 *   REDIRECTING -> SENDING       PURGE, a local TRACE, or a miss: a new entry
 *                                (clientCreateEntry), fetched for a miss;
 *   HIT -> REVALIDATING          a stale copy is asked for again
 *                                (clientProcessExpired, clientHandleIMSReply);
 *   HIT -> SENDING               the hit is served, answered 304, or turned
 *                                into a miss;
 *   REVALIDATING -> SENDING      the old copy or the new reply is chosen, or
 *                                the revalidation failed (the old copy);
 *   any -> DONE                  httpRequestFree completes and logs it.
 * A request enters SENDING through clientCreateEntry or the hit module's
 * hand-over to the reply loop; the reply loop's callbacks (clientSendMoreData,
 * clientWriteComplete) run in SENDING, or in DONE when giving up the entry
 * calls back a pending copy.
 */
#include "client/client_side_private.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHeader.h"
#include "http/HttpHeaderTools.h"
#include "http/HttpMsg.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/protocol_table.h"
#include "http/internal_url.h"
#include "http/mime_hdrs.h"
#include "lib/rfc1738.h"
#include "lookup/acl.h"
#include "lookup/fqdncache.h"
#include "lookup/ident.h"
#include "lookup/ipcache.h"
#include "lookup/redirect.h"
#include "forward/forward.h"
#include "origins/http.h"
#include "forward/pconn.h"
#include "forward/pump.h"
#include "origins/ssl.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/tools.h"
#include "runtime/useragent.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_key_md5.h"
#include "store/store_packer.h"

MEM_RECORD_SIZE(MEM_CLIENTHTTPREQUEST, clientHttpRequest);

dlink_list ClientActiveRequests = {nullptr, nullptr};

/* Seconds between two warnings about running out of descriptors. */
#define CLIENT_FD_WARNING_INTERVAL 15
/* While accepting is stopped for want of descriptors, it is tried again
 * this often even when none of ours is freed (the system's table may be
 * full for others). */
#define CLIENT_ACCEPT_RETRY 1.0
/* Reading waits this long while the connection has the most requests in
 * progress. */
#define CLIENT_CONCURRENT_RETRY 100
/* A client that never took its 408 page is closed this much later. */
#define CLIENT_408_LINGER 30
/* Room the accelerator rewriting adds around the URL. */
#define CLIENT_ACCEL_URL_SLACK 32
/* The highest request version taken from a request line. */
#define CLIENT_MAX_HTTP_VERSION 99.0

static void connStateFree(int fd, void *data);

/* ---- small helpers ---- */

static int clientIsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/* Methods that never carry a request body. */
static int clientMethodForbidsBody(method_t method)
{
    switch (method) {
    case METHOD_GET:
    case METHOD_HEAD:
    case METHOD_TRACE:
    case METHOD_PURGE:
    case METHOD_CONNECT:
        return 1;
    default:
        return 0;
    }
}

static int clientFirstHttpPort(void)
{
    return Config.Port.http ? Config.Port.http->i : 0;
}

static int clientCountRequests(const ConnStateData *conn)
{
    int n = 0;
    for (const clientHttpRequest *h = conn->chr; h; h = h->next)
        n++;
    return n;
}

static void clientAppendToConnection(ConnStateData *conn, clientHttpRequest *http)
{
    clientHttpRequest **H = &conn->chr;
    while (*H)
        H = &(*H)->next;
    *H = http;
}

/* Drops n bytes from the front of the connection's buffer. */
static void clientConsumeInput(ConnStateData *conn, int64_t n)
{
    xassert(n >= 0 && n <= conn->in.offset);
    conn->in.offset -= n;
    memmove(conn->in.buf, conn->in.buf + n, (size_t)conn->in.offset);
    conn->in.buf[conn->in.offset] = '\0';
}

/* A new request record of the connection, on the list of active requests
 * (not yet on the connection's own list). */
/* Gives a request record back to its pool once no callback holds it. */
static void clientHttpRequestFreeMemory(void *p, int id)
{
    memFree(p, (mem_type)id);
}

static clientHttpRequest *clientHttpRequestCreate(ConnStateData *conn)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(memAllocate(MEM_CLIENTHTTPREQUEST));
    cbdataAdd(http, clientHttpRequestFreeMemory, MEM_CLIENTHTTPREQUEST);
    http->conn = conn;
    http->start = currentTime;
    http->range_iter.pos = HttpHdrRangeInitPos;
    http->range_iter.boundary = StringNull;
    http->log_type = LOG_NONE;
    dlinkAddHead(http, &http->active, &ClientActiveRequests);
    return http;
}

/* Where a refused request ends is unknown: nothing more is parsed from
 * its connection, and its body, if any, is taken as unread (the connection
 * ends after the answer, draining what the client still sends). */
static void clientStopParsing(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    http->flags.body_unread = 1;
    conn->in.offset = 0;
    commSetSelect(conn->fd, COMM_SELECT_READ, nullptr, nullptr, 0);
}

/* Stores an error page into a new entry of the request. */

static void clientAnswerError(clientHttpRequest *http, err_type type, http_status status, method_t method,
                              request_t *request)
{
    ErrorState *err = errorStateCreate(type, status);
    err->client_addr = http->conn->peer.sin_addr;
    if (request)
        err->request = requestLink(request);
    else
        err->url = xstrdup(http->uri ? http->uri : "[no URL]");
    http->entry = clientCreateEntry(http, method, null_request_flags);
    errorAppendToEntry(http->entry, err);
}

char *clientMaskedHeaders(const char *text)
{
    return httpHeaderMaskSecrets(text);
}

/* The logged form of a URL not parsed (or that failed to parse): its
 * passwords masked, blanks escaped, so that no secret reaches the access
 * log through a URL the parser refused. */
static char *clientLogUriOf(const char *uri)
{
    const char *text = urlLogForm(uri);
    return xstrdupMax(stringHasWhitespace(text) ? rfc1738Escape(text) : text, CLIENT_MAX_LOG_URI + 1);
}

/* Replaces the heap text *field with the first max_len characters of text,
 * in the old block when they fit there (a text of length n has at least
 * n + 1 bytes): a URL seldom grows when put in its canonical form.
 * REQUIRES: *field a heap block or none; text not inside *field. */
static void clientReplaceText(char **field, const char *text, size_t max_len)
{
    const size_t len = strnlen(text, max_len);
    if (*field && strlen(*field) >= len) {
        memcpy(*field, text, len);
        (*field)[len] = '\0';
        return;
    }
    xfree(*field);
    *field = xstrdupMax(text, len + 1);
}

/* Logs a header block at the level given, credentials masked. */
static void clientDebugHeaders(int level, const char *label, const char *hdrs)
{
    if (debugLevels[33] < level)
        return;
    char *masked = clientMaskedHeaders(hdrs);
    debug(33, level)("%s%s\n", label, masked);
    xfree(masked);
}

/* ---- listening ports ---- */

/* The address and port each slot of httpListenFds was opened on, so that a
 * reconfiguration can tell the sockets it keeps from those it replaces. */
static struct in_addr httpListenAddr[MAXHTTPPORTS];
static unsigned short httpListenPort[MAXHTTPPORTS];

static int clientOpenHttpPort(unsigned short port)
{
    enter_suid();
    int fd = comm_open(SOCK_STREAM, IPPROTO_TCP, Config.tcp_incoming_address, port, COMM_NONBLOCKING,
                       "HTTP Socket");
    leave_suid();
    if (fd < 0)
        return -1;
    if (comm_listen(fd) < 0) {
        debug(50, 0)("clientOpenHttpPorts: FD %d: listen failed: %s\n", fd, xstrerror());
        comm_close(fd);
        return -1;
    }
    commSetSelect(fd, COMM_SELECT_READ, httpAccept, nullptr, 0);
    debug(1, 1)("Accepting HTTP connections on port %d, FD %d.\n", (int)port, fd);
    return fd;
}

/*
 * A socket still open on an address and port the configuration names is
 * kept as it is, with the connections waiting in its queue: closing and
 * opening it again would refuse new connections meanwhile and reset the
 * waiting ones. The others are closed before the new ones open, as one of
 * them may want a port that a dropped socket holds on another address.
 */
void clientOpenHttpPorts(void)
{
    int count = 0;
    unsigned short ports[MAXHTTPPORTS];
    int fds[MAXHTTPPORTS];
    for (ushort_list *u = Config.Port.http; u; u = u->next) {
        if (count >= MAXHTTPPORTS) {
            debug(1, 0)("WARNING: only %d HTTP ports can be opened; port %d is not\n", MAXHTTPPORTS, u->i);
            break;
        }
        ports[count] = u->i;
        fds[count] = -1;
        for (int i = 0; i < httpListenCount; i++) {
            if (httpListenFds[i] >= 0 && httpListenPort[i] == u->i &&
                httpListenAddr[i].s_addr == Config.tcp_incoming_address.s_addr) {
                fds[count] = httpListenFds[i];
                httpListenFds[i] = -1;
                break;
            }
        }
        count++;
    }
    clientCloseHttpPorts();
    for (int k = 0; k < count; k++) {
        int fd = fds[k] >= 0 ? fds[k] : clientOpenHttpPort(ports[k]);
        if (fd < 0)
            continue;
        if (fds[k] >= 0)
            debug(1, 1)("Still accepting HTTP connections on port %d, FD %d.\n", (int)ports[k], fd);
        httpListenAddr[httpListenCount] = Config.tcp_incoming_address;
        httpListenPort[httpListenCount] = ports[k];
        httpListenFds[httpListenCount++] = fd;
    }
    if (httpListenCount < 1)
        fatal("Cannot open HTTP Port");
}

void clientCloseHttpPorts(void)
{
    int count = httpListenCount < MAXHTTPPORTS ? httpListenCount : MAXHTTPPORTS;
    for (int i = 0; i < count; i++) {
        int fd = httpListenFds[i];
        if (fd < 0)
            continue;
        debug(1, 1)("FD %d Closing HTTP connection\n", fd);
        comm_close(fd);
        httpListenFds[i] = -1;
    }
    httpListenCount = 0;
}

/* ---- connections ---- */

/* Asks who owns a new connection when ident_lookup_access allows it, judged
 * on the two addresses alone. */
static void clientIdentLookupStart(ConnStateData *conn)
{
    aclCheck_t identChecklist;
    memset(&identChecklist, 0, sizeof(identChecklist));
    identChecklist.src_addr = conn->peer.sin_addr;
    identChecklist.my_addr = conn->me.sin_addr;
    if (aclCheckFast(Config.ident_lookup_access, &identChecklist))
        identStart(&conn->me, &conn->peer, clientIdentReply, conn);
}

/*
 * Accepting stopped for want of descriptors: a listening socket that stayed
 * in the waits would be reported ready at every pass while nothing can be
 * accepted, and the loop would spin. Every listening socket leaves both
 * waits (the epoll set and the incoming poll follow its read handler)
 * until a descriptor is freed, or the retry comes.
 */
static int httpAcceptStopped = 0;

static void httpAcceptRetry(void *data);
static void httpAcceptFdFreed(void);

static void httpAcceptResume(void)
{
    if (!httpAcceptStopped)
        return;
    httpAcceptStopped = 0;
    fdRemoveFreedHook(httpAcceptFdFreed);
    if (eventQueued(httpAcceptRetry, nullptr))
        eventDelete(httpAcceptRetry, nullptr);
    int count = httpListenCount < MAXHTTPPORTS ? httpListenCount : MAXHTTPPORTS;
    for (int i = 0; i < count; i++) {
        int fd = httpListenFds[i];
        /* a port being closed is open no more */
        if (fd >= 0 && fd_table[fd].flags.open && !fd_table[fd].read_handler)
            commSetSelect(fd, COMM_SELECT_READ, httpAccept, nullptr, 0);
    }
}

/* fd_close's hook while stopped: accepting resumes once the reserve is
 * free again. */
static void httpAcceptFdFreed(void)
{
    if (fdFreeCount() >= Reserved_FD_Count)
        httpAcceptResume();
}

static void httpAcceptRetry(void *)
{
    httpAcceptResume();
}

static void httpAcceptStop(void)
{
    int count = httpListenCount < MAXHTTPPORTS ? httpListenCount : MAXHTTPPORTS;
    for (int i = 0; i < count; i++) {
        int fd = httpListenFds[i];
        if (fd >= 0)
            commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    }
    if (httpAcceptStopped)
        return;
    httpAcceptStopped = 1;
    fdAddFreedHook(httpAcceptFdFreed);
    eventAdd("httpAcceptRetry", httpAcceptRetry, nullptr, CLIENT_ACCEPT_RETRY, 0);
}

void httpAccept(int sock, void *data)
{
    int *N = static_cast<int *>(data);
    static time_t last_warn = 0;
    commSetSelect(sock, COMM_SELECT_READ, httpAccept, nullptr, 0);
    for (int max = CLIENT_MAX_ACCEPT_PER_CALL; max > 0; max--) {
        if (fdFreeCount() < Reserved_FD_Count) {
            if (currentSeconds - last_warn > CLIENT_FD_WARNING_INTERVAL) {
                debug(33, 0)("WARNING! Your cache is running out of filedescriptors\n");
                last_warn = currentSeconds;
            }
            httpAcceptStop();
            break;
        }
        struct sockaddr_in peer;
        struct sockaddr_in me;
        memset(&peer, 0, sizeof(peer));
        memset(&me, 0, sizeof(me));
        int fd = comm_accept(sock, &peer, &me);
        if (fd < 0) {
            int err = errno;
            if (fd != COMM_AGAIN && !commErrnoIsTransient(err))
                debug(33, 1)("httpAccept: FD %d: accept failure: %s\n", sock, xstrerror());
            if (fd != COMM_AGAIN && (err == EMFILE || err == ENFILE))
                httpAcceptStop();
            break;
        }
        debug(33, 4)("httpAccept: FD %d: accepted\n", fd);
        ConnStateData *conn = static_cast<ConnStateData *>(xcalloc(1, sizeof(ConnStateData)));
        conn->fd = fd;
        conn->peer = peer;
        conn->me = me;
        conn->log_addr.s_addr = peer.sin_addr.s_addr & Config.client_netmask.s_addr;
        conn->in.size = CLIENT_REQ_BUF_SZ;
        conn->in.buf = static_cast<char *>(xcalloc((int)conn->in.size, 1));
        cbdataAdd(conn, cbdataXfree, 0);
        comm_add_close_handler(fd, connStateFree, conn);
        if (Config.onoff.log_fqdn)
            fqdncache_gethostbyaddr(peer.sin_addr, FQDN_LOOKUP_IF_MISS);
        commSetTimeout(fd, Config.request_timeout, requestTimeout, conn);
        clientIdentLookupStart(conn);
        commSetSelect(fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
        commSetReadDefer(fd, clientReadDeferCheck, conn);
        if (N)
            (*N)++;
    }
}

int clientReadDeferCheck(int, void *data)
{
    const ConnStateData *conn = static_cast<const ConnStateData *>(data);
    return conn->defer.until > currentSeconds;
}

void clientIdentReply(const char *ident, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    xstrncpy(conn->ident, ident ? ident : dashString, sizeof(conn->ident));
}

void requestTimeout(int fd, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    debug(33, 2)("requestTimeout: FD %d: lifetime is expired.\n", fd);
    /* At shutdown the last sockets are handed to their time-out handlers:
     * a page could not be written any more. */
    if (fd_table[fd].rwstate || conn->nrequests > 0 || shutting_down) {
        comm_close(fd);
        return;
    }
    /* A client that never completed its first request is told so. */
    ErrorState *err = errorStateCreate(ERR_LIFETIME_EXP, HTTP_REQUEST_TIMEOUT);
    err->url = xstrdup("N/A");
    err->client_addr = conn->peer.sin_addr;
    commSetTimeout(fd, CLIENT_408_LINGER, requestTimeout, conn);
    errorSend(fd, err);
}

static char clientLingerBuf[CLIENT_SOCK_SZ];

static void clientLingerRead(int fd, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    statCounter.syscalls.sock.reads++;
    ssize_t n = read(fd, clientLingerBuf, sizeof(clientLingerBuf));
    if (n > 0) {
        fd_count_bytes(fd, (int)n, FD_READ);
        kbIncrement(&statCounter.client_http.kbytes_in, (size_t)n);
        conn->linger_left -= n;
    }
    if ((n > 0 && conn->linger_left > 0) || (n < 0 && commErrnoIsTransient(errno))) {
        commSetSelect(fd, COMM_SELECT_READ, clientLingerRead, conn, 0);
        return;
    }
    debug(33, 3)("clientLingerRead: FD %d: %s\n", fd,
                 n == 0 ? "the client closed" : n > 0 ? "read enough" : xstrerror());
    comm_close(fd);
}

static void clientLingerTimeout(int fd, void *)
{
    debug(33, 3)("clientLingerTimeout: FD %d\n", fd);
    comm_close(fd);
}

void clientCloseAfterReply(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    const int fd = conn->fd;
    const int unread = http->flags.body_unread || conn->in.offset > 0;
    if (!unread || shutting_down) {
        comm_close(fd);
        return;
    }
    /* Closing a socket that holds unread bytes resets the connection, and
     * a client still writing its body would lose the reply with it. */
    if (shutdown(fd, SHUT_WR) < 0) {
        debug(50, 2)("clientCloseAfterReply: FD %d: shutdown: %s\n", fd, xstrerror());
        comm_close(fd);
        return;
    }
    debug(33, 3)("clientCloseAfterReply: FD %d: dropping what the client still sends\n", fd);
    /* The requests behind this one first, while it stays the first: one
     * freed as the first would take the store's last callback as its turn
     * to write and close the connection under this loop. */
    xassert(conn->chr == http);
    while (http->next)
        httpRequestFree(http->next);
    httpRequestFree(http);
    conn->in.offset = 0;
    conn->defer.until = 0;
    conn->linger_left = CLIENT_LINGER_BYTES;
    commSetReadDefer(fd, nullptr, nullptr);
    commSetTimeout(fd, CLIENT_LINGER_TIMEOUT, clientLingerTimeout, conn);
    commSetSelect(fd, COMM_SELECT_READ, clientLingerRead, conn, 0);
    fd_describe(fd, "lingering close");
}

static void connStateFree(int fd, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    debug(33, 3)("connStateFree: FD %d\n", fd);
    xassert(conn != nullptr && conn->fd == fd);
    clientHttpRequest *http;
    while ((http = conn->chr) != nullptr) {
        xassert(http->conn == conn);
        httpRequestFree(http);
    }
    xfree(conn->in.buf);
    conn->in.buf = nullptr;
    pconnHistCount(0, conn->nrequests);
    cbdataFree(conn);
}

/* ---- request parsing ---- */

static clientHttpRequest *parseHttpRequestAbort(ConnStateData *conn, const char *uri)
{
    clientHttpRequest *http = clientHttpRequestCreate(conn);
    http->req_sz = conn->in.offset;
    http->uri = xstrdup(uri);
    http->log_uri = clientLogUriOf(uri);
    return http;
}

/* The full URL of an accelerated request for path url. */
static char *clientAccelUri(ConnStateData *conn, const char *url, const char *req_hdr)
{
    size_t url_sz = strlen(url) + CLIENT_ACCEL_URL_SLACK + (size_t)Config.append_domain_len;
    const char *host = nullptr;
    if (httpd_accel_uses_host_header)
        host = mime_get_header_any(req_hdr, "Host");
    if (host) {
        char hostbuf[1024];
        xstrncpy(hostbuf, host, sizeof(hostbuf));
        hostbuf[strcspn(hostbuf, " :/;@")] = '\0';
        url_sz += strlen(hostbuf);
        char *uri = static_cast<char *>(xcalloc((int)url_sz, 1));
        snprintf(uri, url_sz, "http://%s:%d%s", hostbuf, (int)Config.httpd_accel_port, url);
        return uri;
    }
    if (accel_virtual_host) {
        char addr[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &conn->me.sin_addr, addr, sizeof(addr)))
            xstrncpy(addr, "0.0.0.0", sizeof(addr));
        char *uri = static_cast<char *>(xcalloc((int)url_sz, 1));
        snprintf(uri, url_sz, "http://%s:%d%s", addr, (int)Config.httpd_accel_port, url);
        debug(33, 5)("VHOST REWRITE: '%s'\n", urlLogForm(uri));
        return uri;
    }
    const char *prefix = Config2.accel_prefix ? Config2.accel_prefix : "";
    url_sz += strlen(prefix);
    char *uri = static_cast<char *>(xcalloc((int)url_sz, 1));
    snprintf(uri, url_sz, "%s%s", prefix, url);
    return uri;
}

/* Parses the request head in inbuf, req_sz bytes and a terminator, cutting
 * it up in place; the rest of parseHttpRequest's contract. */
static clientHttpRequest *parseHttpRequestHead(ConnStateData *conn, char *inbuf, size_t req_sz, method_t *method_p,
                                               int *status, int64_t *req_line_sz_p)
{
    /* The request line, without its line end. */
    char *eol = strchr(inbuf, '\n');
    xassert(eol != nullptr);
    char *req_hdr = eol + 1;
    *eol = '\0';
    if (eol > inbuf && eol[-1] == '\r')
        eol[-1] = '\0';

    char *mstr = inbuf + strspn(inbuf, " \t");
    size_t mlen = strcspn(mstr, " \t");
    if (mlen == 0) {
        debug(33, 1)("parseHttpRequest: Can't get request method\n");
        return parseHttpRequestAbort(conn, "error:invalid-request-method");
    }
    char *rest = mstr[mlen] ? mstr + mlen + 1 : nullptr;
    mstr[mlen] = '\0';
    method_t method = urlMethodParse(mstr);
    if (method == METHOD_NONE) {
        debug(33, 1)("parseHttpRequest: Unsupported method '%s'\n", mstr);
        return parseHttpRequestAbort(conn, "error:unsupported-request-method");
    }
    debug(33, 5)("parseHttpRequest: Method is '%s'\n", mstr);
    *method_p = method;

    if (rest == nullptr || *rest == '\0') {
        debug(33, 1)("parseHttpRequest: Missing URL\n");
        return parseHttpRequestAbort(conn, "error:missing-url");
    }
    char *url = rest;
    while (clientIsSpace(*url))
        url++;
    /* The version is the last blank-separated "HTTP/" token; the URL itself
     * may hold blanks. */
    char *token = nullptr;
    for (char *t = url + strlen(url); t > url; t--) {
        if (clientIsSpace(t[-1]) && strncmp(t, "HTTP/", 5) == 0) {
            token = t;
            for (char *w = t - 1; w >= url && clientIsSpace(*w); w--)
                *w = '\0';
            break;
        }
    }
    debug(33, 5)("parseHttpRequest: URI is '%s'\n", urlLogForm(url));
    if (token == nullptr) {
        debug(33, 3)("parseHttpRequest: Missing HTTP identifier\n");
        return parseHttpRequestAbort(conn, "error:missing-http-ident");
    }
    double ver = strtod(token + 5, nullptr);
    if (!(ver >= 0.0))
        ver = 0.0;
    if (ver > CLIENT_MAX_HTTP_VERSION)
        ver = CLIENT_MAX_HTTP_VERSION;
    float http_ver = (float)ver;

    int64_t req_line_sz = req_hdr - inbuf;
    *req_line_sz_p = req_line_sz;
    clientDebugHeaders(3, "parseHttpRequest: req_hdr = ", req_hdr);
    debug(33, 3)("parseHttpRequest: prefix_sz = %d, req_line_sz = %d\n", (int)req_sz, (int)req_line_sz);

    clientHttpRequest *http = clientHttpRequestCreate(conn);
    http->http_ver = http_ver;
    http->req_sz = (int64_t)req_sz;
    clientDebugHeaders(5, "parseHttpRequest: Request Header is\n", req_hdr);

    if (char *fragment = strchr(url, '#'))
        *fragment = '\0';

    if (internalCheck(url)) {
        http->uri = xstrdup(internalLocalUri(nullptr, url));
        http->flags.accel = 1;
        http->flags.internal = 1;
    } else if (Config2.accel_on && *url == '/') {
        http->flags.accel = 1;
        http->uri = clientAccelUri(conn, url, req_hdr);
    } else {
        /* room for urlParse to append the default domain */
        size_t sz = strlen(url) + (size_t)Config.append_domain_len + 5;
        http->uri = static_cast<char *>(xcalloc((int)sz, 1));
        xstrncpy(http->uri, url, sz);
        http->flags.accel = 0;
    }
    http->log_uri = clientLogUriOf(http->uri);
    debug(33, 5)("parseHttpRequest: Complete request received\n");
    *status = 1;
    return http;
}

clientHttpRequest *parseHttpRequest(ConnStateData *conn, method_t *method_p, int *status,
                                    char **prefix_p, int64_t *req_line_sz_p)
{
    *method_p = METHOD_NONE;
    *status = -1;
    *prefix_p = nullptr;
    *req_line_sz_p = 0;

    size_t req_sz = mimeHeadersEnd(conn->in.buf, (size_t)conn->in.offset);
    if (req_sz == 0) {
        debug(33, 5)("Incomplete request, waiting for end of headers\n");
        *status = 0;
        return nullptr;
    }
    /* The caller gets an untouched copy of the request's bytes; the private
     * one is cut up while parsing. */
    char *prefix = static_cast<char *>(xmalloc(req_sz + 1));
    memcpy(prefix, conn->in.buf, req_sz);
    prefix[req_sz] = '\0';
    *prefix_p = prefix;
    if (memchr(prefix, '\0', req_sz)) {
        debug(33, 1)("parseHttpRequest: Requestheader contains NULL characters\n");
        return parseHttpRequestAbort(conn, "error:invalid-request");
    }
    /* The private copy of a usual head lives on the stack: one allocation
     * less per request. */
    char stack_inbuf[CLIENT_PARSE_STACK_SZ];
    char *inbuf = req_sz < sizeof(stack_inbuf) ? stack_inbuf : static_cast<char *>(xmalloc(req_sz + 1));
    memcpy(inbuf, prefix, req_sz + 1);
    clientHttpRequest *http = parseHttpRequestHead(conn, inbuf, req_sz, method_p, status, req_line_sz_p);
    if (inbuf != stack_inbuf)
        xfree(inbuf);
    return http;
}

void clientSetKeepaliveFlag(clientHttpRequest *http)
{
    request_t *request = http->request;
    debug(33, 3)("clientSetKeepaliveFlag: http_ver = %3.1f\n", request->http_ver);
    debug(33, 3)("clientSetKeepaliveFlag: method = %s\n", methodNames[request->method]);
    if (httpMsgIsPersistent(request->http_ver, &request->header))
        request->flags.client_keepalive = 1;
}

int64_t clientRequestContentLength(const request_t *request)
{
    return httpHeaderGetContentLength(&request->header);
}

static int clientHasTransferEncoding(const request_t *request)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&request->header, &pos))) {
        if (strBuf(e->name) && strcasecmp(strBuf(e->name), "Transfer-Encoding") == 0)
            return 1;
    }
    return 0;
}

int clientHeaderHasBadFieldName(const char *hdr_text)
{
    const char *line = hdr_text;
    while (*line) {
        const char *eol = strchr(line, '\n');
        size_t len = eol ? (size_t)(eol - line) : strlen(line);
        if (len > 0 && line[len - 1] == '\r')
            len--;
        if (len == 0)
            break; /* the blank line ends the header */
        /* A line that starts with a blank continues the one before (or
         * names a field with a blank in front). */
        if (line[0] == ' ' || line[0] == '\t')
            return 1;
        /* A CR inside a line ends it for some and not for others. */
        if (memchr(line, '\r', len))
            return 1;
        /* A name that is no token (a blank, a control byte, a byte above
         * 127, a separator in it) is read as another field by a server
         * that trims or drops such bytes: "Transfer-Encoding\v" would frame
         * a body that this proxy passed as having a length. */
        const char *colon = static_cast<const char *>(memchr(line, ':', len));
        if (colon && !httpHeaderNameIsToken(line, (size_t)(colon - line)))
            return 1;
        if (!eol)
            break;
        line = eol + 1;
    }
    return 0;
}

int clientExpectsContinue(const request_t *request)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(&request->header, &pos))) {
        if (strBuf(e->name) && strcasecmp(strBuf(e->name), "Expect") == 0 &&
            strListIsMember(&e->value, "100-continue", ','))
            return 1;
    }
    return 0;
}

/* Tells an HTTP/1.1 client that waits with its body for "100 Continue"
 * that it may send it, now that the body will be read. Only when nothing
 * else is being written to it: the interim reply must not cut into the
 * reply of a request before this one. */
static void clientSendContinue(clientHttpRequest *http)
{
    static const char continue_reply[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ConnStateData *conn = http->conn;
    const request_t *r = http->request;
    if (r->http_ver < 1.1f || r->body_sz > 0 || !clientExpectsContinue(r))
        return;
    if (conn->chr != http || fd_table[conn->fd].rwstate) {
        debug(33, 3)("clientSendContinue: FD %d: a reply is in progress; no 100 Continue\n", conn->fd);
        return;
    }
    debug(33, 3)("clientSendContinue: FD %d\n", conn->fd);
    comm_write(conn->fd, continue_reply, (int)sizeof(continue_reply) - 1, nullptr, nullptr, nullptr);
}

/* Leaves exactly one Content-Length field of the canonical form. */
static void clientCanonicalContentLength(request_t *request, int64_t len)
{
    int n = 0;
    int canonical = 1;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    char text[32];
    snprintf(text, sizeof(text), "%" PRId64, len);
    while ((e = httpHeaderGetEntry(&request->header, &pos))) {
        if (e->id != HDR_CONTENT_LENGTH)
            continue;
        n++;
        if (!strBuf(e->value) || strcmp(strBuf(e->value), text) != 0)
            canonical = 0;
    }
    if (n == 1 && canonical)
        return;
    httpHeaderDelById(&request->header, HDR_CONTENT_LENGTH);
    httpHeaderPutSize(&request->header, HDR_CONTENT_LENGTH, len);
}

/*
 * Turns a parsed request record (already on the connection's list, its
 * bytes taken from the buffer) into a request and hands it to the access
 * check, or answers it at once. Returns 1 when the read loop may go on with
 * the bytes still buffered, 0 when reading stops for now.
 */
static int clientProcessParsedRequest(ConnStateData *conn, clientHttpRequest *http, method_t method,
                                      int parser_status, char *prefix, int64_t req_line_sz)
{
    int fd = conn->fd;
    if (parser_status < 0) {
        debug(33, 1)("clientReadRequest: FD %d Invalid Request\n", fd);
        clientStopParsing(http);
        ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_BAD_REQUEST);
        err->client_addr = conn->peer.sin_addr;
        err->url = xstrdup(http->uri);
        err->request_hdrs = xstrdup(prefix ? prefix : "");
        http->entry = clientCreateEntry(http, method, null_request_flags);
        errorAppendToEntry(http->entry, err);
        xfree(prefix);
        return 0;
    }
    request_t *request = urlParse(method, http->uri);
    if (request == nullptr) {
        debug(33, 5)("Invalid URL: %s\n", urlLogForm(http->uri));
        http->al.status = HTTP_BAD_REQUEST;
        clientAnswerError(http, ERR_INVALID_URL, HTTP_BAD_REQUEST, method, nullptr);
        xfree(prefix);
        return 0;
    }
    /* A field name that is no token, a folded line or a bare CR is read
     * differently by different servers: the request is refused, never
     * forwarded. */
    if (clientHeaderHasBadFieldName(prefix + req_line_sz)) {
        debug(33, 2)("clientReadRequest: FD %d: malformed request field line\n", fd);
        xfree(prefix);
        http->al.status = HTTP_BAD_REQUEST;
        clientAnswerError(http, ERR_INVALID_REQ, HTTP_BAD_REQUEST, method, request);
        return 0;
    }
    if (!httpRequestParseHeader(request, prefix + req_line_sz)) {
        /* the request line only, in its logged form: the header and the
         * URL's login may carry credentials */
        debug(33, 1)("Failed to parse request headers: %s\n%s %s HTTP/%3.1f\n", urlCanonicalCleanForm(request),
                     methodNames[method], urlCanonicalCleanForm(request), http->http_ver);
    }
    request->flags.accelerated = http->flags.accel;
    if (!http->flags.internal && internalCheck(strBuf(request->urlpath) ? strBuf(request->urlpath) : "")) {
        if (strcasecmp(request->host, internalHostname()) == 0 && request->port == clientFirstHttpPort()) {
            http->flags.internal = 1;
        } else if (internalStaticCheck(strBuf(request->urlpath))) {
            xstrncpy(request->host, internalHostname(), INTERNAL_HOST_SZ);
            request->port = (unsigned short)clientFirstHttpPort();
            http->flags.internal = 1;
        }
    }
    request->flags.internal = http->flags.internal;
    xfree(prefix);
    clientReplaceText(&http->log_uri, urlCanonicalCleanForm(request), CLIENT_MAX_LOG_URI);
    request->client_addr = conn->peer.sin_addr;
    request->my_addr = conn->me.sin_addr;
    request->http_ver = http->http_ver;

    if (!urlRequestAllowed(request)) {
        http->al.status = HTTP_NOT_IMPLEMENTED;
        clientAnswerError(http, ERR_UNSUP_REQ, HTTP_NOT_IMPLEMENTED, method, request);
        return 0;
    }
    /* Request framing: a body is delimited by one valid Content-Length or
     * not at all, so that this proxy and the next hop cannot disagree on
     * where the request ends. */
    int64_t clen = clientRequestContentLength(request);
    /* A chunked body has no length given in advance: refused as such. */
    if (clientHasTransferEncoding(request)) {
        clientStopParsing(http);
        http->al.status = HTTP_LENGTH_REQUIRED;
        clientAnswerError(http, ERR_INVALID_REQ, HTTP_LENGTH_REQUIRED, method, request);
        return 0;
    }
    if (clen == -2 || (clen > 0 && clientMethodForbidsBody(method))) {
        clientStopParsing(http);
        http->al.status = HTTP_BAD_REQUEST;
        clientAnswerError(http, ERR_INVALID_REQ, HTTP_BAD_REQUEST, method, request);
        return 0;
    }
    if (pumpMethod(method) && clen < 0) {
        clientStopParsing(http);
        http->al.status = HTTP_LENGTH_REQUIRED;
        clientAnswerError(http, ERR_INVALID_REQ, HTTP_LENGTH_REQUIRED, method, request);
        return 0;
    }
    if (clen >= 0)
        clientCanonicalContentLength(request, clen);

    http->request = requestLink(request);
    clientSetKeepaliveFlag(http);

    int go_on = 1;
    if (request->method != METHOD_GET) {
        if (clen > 0 && conn->in.offset > 0) {
            int64_t n = clen < conn->in.offset ? clen : conn->in.offset;
            request->body = static_cast<char *>(xmalloc((size_t)n));
            memcpy(request->body, conn->in.buf, (size_t)n);
            request->body_sz = (size_t)n;
            clientConsumeInput(conn, n);
        }
        /* an absent length counts as the largest one */
        if ((uint64_t)request->body_sz < (uint64_t)clen) {
            commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
            if (clen > 0)
                http->flags.body_unread = 1;
            go_on = 0;
        }
    }
    clientAclCheckStart(http);
    return go_on;
}

/* An incomplete request in a full buffer: grow the buffer, or refuse the
 * request with 413 when it would exceed request_size. */
static void clientGrowOrRefuse(ConnStateData *conn)
{
    if (conn->in.offset < conn->in.size - 1)
        return;
    if ((int64_t)Config.request_size > conn->in.offset) {
        conn->in.size += CLIENT_REQ_BUF_SZ;
        conn->in.buf = static_cast<char *>(xrealloc(conn->in.buf, (size_t)conn->in.size));
        memset(conn->in.buf + conn->in.offset, 0, (size_t)(conn->in.size - conn->in.offset));
        debug(33, 2)("Handling a large request, offset=%d inbufsize=%d\n", (int)conn->in.offset,
                     (int)conn->in.size);
        return;
    }
    debug(33, 0)("Request won't fit in buffer.\n");
    debug(33, 0)("Config 'request_size'= %d bytes.\n", (int)Config.request_size);
    debug(33, 0)("This request = %d bytes.\n", (int)conn->in.offset);
    clientHttpRequest *http = clientHttpRequestCreate(conn);
    http->req_sz = conn->in.offset;
    http->uri = xstrdup("error:request-too-large");
    http->log_uri = xstrdup(http->uri);
    clientAppendToConnection(conn, http);
    clientStopParsing(http);
    ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_REQUEST_ENTITY_TOO_LARGE);
    err->client_addr = conn->peer.sin_addr;
    err->url = xstrdup(http->uri);
    http->entry = clientCreateEntry(http, METHOD_NONE, null_request_flags);
    errorAppendToEntry(http->entry, err);
}

void clientReadRequest(int fd, void *data)
{
    ConnStateData *conn = static_cast<ConnStateData *>(data);
    debug(33, 4)("clientReadRequest: FD %d: reading request...\n", fd);
    /* A client that has ended its side sends nothing more, and a full
     * buffer (requests waiting for their turn) has no room: then only what
     * is buffered is parsed. */
    const int64_t room = conn->in.size - conn->in.offset - 1;
    const int can_read = room > 0 && !fd_table[fd].flags.peer_eof;
    ssize_t size = 0;
    int xerrno = 0;
    if (can_read) {
        statCounter.syscalls.sock.reads++;
        size = read(fd, conn->in.buf + conn->in.offset, (size_t)room);
        xerrno = errno;
        if (size > 0) {
            fd_count_bytes(fd, (int)size, FD_READ);
            kbIncrement(&statCounter.client_http.kbytes_in, (size_t)size);
        }
    }
    if (!fd_table[fd].flags.peer_eof)
        commSetSelect(fd, COMM_SELECT_READ, clientReadRequest, conn, 0);
    if (can_read && size == 0) {
        if (!Config.onoff.half_closed_clients) {
            comm_close(fd);
            return;
        }
        /* The client may only have closed its sending side: every complete
         * request it sent is answered, in order, and then the connection
         * closes. Nothing more is read; the end of a request parses the
         * next one (clientKeepaliveNextRequest). */
        debug(33, 5)("clientReadRequest: FD %d closed?\n", fd);
        fd_table[fd].flags.peer_eof = 1;
        conn->defer.n++;
        fd_describe(fd, "half-closed");
        commSetSelect(fd, COMM_SELECT_READ, nullptr, nullptr, 0);
    }
    if (size < 0) {
        if (!commErrnoIsTransient(xerrno)) {
            debug(50, 2)("clientReadRequest: FD %d: %s\n", fd, strerror(xerrno));
            comm_close(fd);
            return;
        }
        if (conn->in.offset == 0) {
            debug(50, 2)("clientReadRequest: FD %d: no data to process (%s)\n", fd, strerror(xerrno));
            return;
        }
        size = 0;
    }
    conn->in.offset += size;
    conn->in.buf[conn->in.offset] = '\0';

    /* Handing a request on may answer it, write and even close the
     * connection before the call returns; the lock keeps conn readable. */
    cbdataLock(conn);
    while (conn->in.offset > 0 && cbdataValid(conn) && !fd_table[fd].flags.closing) {
        int64_t nskip = 0;
        while (nskip < conn->in.offset && clientIsSpace(conn->in.buf[nskip]))
            nskip++;
        if (nskip)
            clientConsumeInput(conn, nskip);
        if (conn->in.offset == 0)
            break;
        if (clientCountRequests(conn) >= CLIENT_MAX_CONCURRENT_REQUESTS) {
            debug(33, 2)("clientReadRequest: FD %d max concurrent requests reached\n", fd);
            debug(33, 5)("clientReadRequest: FD %d defering new request until one is done\n", fd);
            conn->defer.until = currentSeconds + CLIENT_CONCURRENT_RETRY;
            break;
        }
        method_t method;
        int parser_status;
        char *prefix;
        int64_t req_line_sz;
        clientHttpRequest *http = parseHttpRequest(conn, &method, &parser_status, &prefix, &req_line_sz);
        if (http == nullptr) {
            xfree(prefix);
            clientGrowOrRefuse(conn);
            break;
        }
        clientConsumeInput(conn, http->req_sz);
        clientAppendToConnection(conn, http);
        conn->nrequests++;
        commSetTimeout(fd, Config.client_lifetime, nullptr, nullptr);
        if (!clientProcessParsedRequest(conn, http, method, parser_status, prefix, req_line_sz))
            break;
    }
    /* Half-closed with every request answered, and none complete left. */
    if (cbdataValid(conn) && !fd_table[fd].flags.closing && fd_table[fd].flags.peer_eof && conn->chr == nullptr)
        comm_close(fd);
    cbdataUnlock(conn);
}

/* ---- access and redirector hand-off ---- */

/* The answer to a refused request; matched names the ACL that decided, or
 * none. */
static void clientAccessDenied(clientHttpRequest *http, int answer, const char *matched)
{
    debug(33, 5)("Access Denied: %s\n", http->log_uri);
    debug(33, 5)("AclMatchedName = %s\n", matched ? matched : "<null>");
    int page_id = aclGetDenyInfoPage(Config.deny_info, matched);
    http->log_type = LOG_TCP_DENIED;
    http->entry = clientCreateEntry(http, http->request->method, null_request_flags);
    err_type type;
    http_status status;
    if (answer == ACL_AUTH_REQUIRED || (matched && aclIsProxyAuth(matched))) {
        type = ERR_CACHE_ACCESS_DENIED;
        status = http->flags.accel ? HTTP_UNAUTHORIZED : HTTP_PROXY_AUTHENTICATION_REQUIRED;
    } else {
        type = ERR_ACCESS_DENIED;
        status = HTTP_FORBIDDEN;
    }
    ErrorState *err = errorStateCreate(type, status);
    if (page_id > 0)
        err->page_id = page_id;
    err->request = requestLink(http->request);
    err->client_addr = http->conn->peer.sin_addr;
    errorAppendToEntry(http->entry, err);
}

/* 1 when an accelerator-only cache serves the request's scheme too. */
static int clientSchemeAccelerated(const request_t *request)
{
    const ProtocolRow *row = protocolRowOf(request->protocol);
    return row && row->accelerated;
}

void clientAclCheckStart(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    xassert(http->state == CLIENT_REQ_PARSING);
    if (Config2.accel_on && !Config.onoff.httpd_accel_with_proxy &&
        !clientSchemeAccelerated(http->request) && !http->flags.accel) {
        /* A proxy request to an accelerator-only cache: no check ran, so no
         * ACL name may choose the page or turn it into an authentication
         * request. */
        debug(33, 2)("The request %s %s is %s, because it matched '%s'\n", methodNames[http->request->method],
                     http->log_uri, "DENIED", "NO ACL's");
        clientAccessDenied(http, ACL_DENIED, nullptr);
        return;
    }
    aclCheck_t *ch = aclChecklistCreate(Config.http_access, http->request, conn->peer.sin_addr, conn->me.sin_addr,
                                        httpHeaderGetStr(&http->request->header, HDR_USER_AGENT), conn->ident);
    aclChecklistSetConn(ch, conn, &conn->me, &conn->peer, conn->ident, sizeof(conn->ident));
    http->acl_checklist = ch;
    http->state = CLIENT_REQ_ACCESS_CHECK;
    aclCheckStart(ch, clientAclCheckDone, http);
}

void clientAclCheckDone(int answer, void *data)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    debug(33, 2)("The request %s %s is %s, because it matched '%s'\n", methodNames[http->request->method],
                 http->log_uri, answer ? "ALLOWED" : "DENIED", AclMatchedName ? AclMatchedName : "NO ACL's");
    xassert(http->state == CLIENT_REQ_ACCESS_CHECK);
    http->acl_checklist = nullptr;
    if (answer == ACL_ALLOWED) {
        clientReplaceText(&http->uri, urlCanonicalForm(http->request), SIZE_MAX);
        http->state = CLIENT_REQ_REDIRECTING;
        const RedirectQuery query = {.url = http->uri,
                                     .log_url = http->log_uri,
                                     .client_addr = http->conn->log_addr,
                                     .ident = http->conn->ident,
                                     .method = http->request->method};
        redirectStart(&query, clientRedirectDone, http);
        return;
    }
    clientAccessDenied(http, answer, AclMatchedName);
}

/* The leading decimal digits of text as a number (at most 4 looked at). */
static int clientLeadingNumber(const char *text)
{
    int n = 0;
    for (int i = 0; i < 4 && text[i] >= '0' && text[i] <= '9'; i++)
        n = n * 10 + (text[i] - '0');
    return n;
}

/* The location of a "301:" or "302:" answer as a new string, or NULL when
 * it holds a control character: it becomes a reply header field, where a CR
 * or LF would end the field and start another. One CR at the very end is
 * only a redirector that ends its lines with CR LF, and is dropped. */
static char *clientRedirectLocation(const char *text)
{
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\r')
        len--;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7f)
            return nullptr;
    }
    char *location = static_cast<char *>(xmalloc(len + 1));
    memcpy(location, text, len);
    location[len] = '\0';
    return location;
}

void clientRedirectDone(void *data, char *result)
{
    clientHttpRequest *http = static_cast<clientHttpRequest *>(data);
    request_t *old_request = http->request;
    request_t *new_request = nullptr;
    debug(33, 5)("clientRedirectDone: '%s' result=%s\n", http->log_uri, result ? result : "NULL");
    xassert(http->state == CLIENT_REQ_REDIRECTING);
    if (result) {
        int status = clientLeadingNumber(result);
        if (status == HTTP_MOVED_PERMANENTLY || status == HTTP_MOVED_TEMPORARILY) {
            const char *t = strchr(result, ':');
            char *location = t ? clientRedirectLocation(t + 1) : nullptr;
            if (location) {
                http->redirect.status = (http_status)status;
                xfree(http->redirect.location);
                http->redirect.location = location;
            } else if (t) {
                debug(33, 1)("clientRedirectDone: refusing a redirect with a control character: %s\n",
                             rfc1738Escape(t + 1));
            } else {
                debug(33, 1)("clientRedirectDone: bad input: %s\n", result);
            }
        }
        if (strcmp(result, http->uri) != 0)
            new_request = urlParse(old_request->method, result);
    }
    if (new_request) {
        xfree(http->uri);
        http->uri = xstrdup(urlCanonicalForm(new_request));
        new_request->http_ver = old_request->http_ver;
        httpHeaderAppend(&new_request->header, &old_request->header);
        new_request->client_addr = old_request->client_addr;
        new_request->my_addr = old_request->my_addr;
        if (old_request->body && old_request->body_sz) {
            new_request->body = static_cast<char *>(xmalloc(old_request->body_sz));
            memcpy(new_request->body, old_request->body, old_request->body_sz);
            new_request->body_sz = old_request->body_sz;
        }
        new_request->flags.redirected = 1;
        /* Who the client is stays with the request: the user is logged, and
         * credentials this cache consumed are not passed to a neighbour. */
        xstrncpy(new_request->auth_user_name, old_request->auth_user_name, sizeof(new_request->auth_user_name));
        new_request->flags.proxy_auth_used = old_request->flags.proxy_auth_used;
        requestUnlink(old_request);
        http->request = requestLink(new_request);
    }
    clientInterpretRequestHeaders(http);
    fd_describe(http->conn->fd, http->log_uri);
    clientProcessRequest(http);
}

/* ---- interpretation ---- */

/* Max-Forwards as a count: -1 when absent or not a number. */
static int clientMaxForwards(const HttpHeader *hdr)
{
    const HttpHeaderEntry *e = httpHeaderFindEntry(hdr, HDR_MAX_FORWARDS);
    if (!e)
        return -1;
    int64_t v;
    if (!httpHeaderParseStrictSize(strBuf(e->value) ? strBuf(e->value) : "", &v) || v > INT32_MAX)
        return -1;
    return (int)v;
}

time_t clientRequestIms(const HttpHeader *req_hdr)
{
    /* With If-None-Match the date does not count: a 304 from it would
     * confirm a copy whose tag the client may not have. */
    if (httpHeaderHas(req_hdr, HDR_IF_NONE_MATCH))
        return -1;
    return httpHeaderGetTime(req_hdr, HDR_IF_MODIFIED_SINCE);
}

void clientInterpretRequestHeaders(clientHttpRequest *http)
{
    request_t *request = http->request;
    const HttpHeader *req_hdr = &request->header;
    request->ims = clientRequestIms(req_hdr);
    if (request->ims > 0)
        request->flags.ims = 1;
    int no_cache = 0;
    if (httpHeaderHas(req_hdr, HDR_PRAGMA)) {
        String s = httpHeaderGetList(req_hdr, HDR_PRAGMA);
        if (strListHasDirective(&s, "no-cache", ','))
            no_cache++;
        stringClean(&s);
    }
    if (request->cache_control)
        httpHdrCcDestroy(request->cache_control);
    request->cache_control = httpHeaderGetCc(req_hdr);
    if (request->cache_control && EBIT_TEST(request->cache_control->mask, CC_NO_CACHE))
        no_cache++;
    if (no_cache) {
        if (Config.onoff.reload_into_ims || refresh_reload_override)
            request->flags.nocache_to_ims = 1;
        else
            request->flags.nocache = 1;
    }
    if (request->method == METHOD_GET) {
        if (request->range)
            httpHdrRangeDestroy(request->range);
        request->range = httpHeaderGetRange(req_hdr);
        if (request->range)
            request->flags.range = 1;
    }
    if (httpHeaderHas(req_hdr, HDR_AUTHORIZATION) || request->login[0] != '\0')
        request->flags.auth = 1;
    if (httpHeaderHas(req_hdr, HDR_VIA)) {
        String s = httpHeaderGetList(req_hdr, HDR_VIA);
        if (strListIsSubstr(&s, this_cache_text2, ',')) {
            /* the request line only: the header may carry credentials */
            debug(33, 1)("WARNING: Forwarding loop detected for:\n%s %s HTTP/%3.1f\n",
                         methodNames[request->method], http->log_uri, request->http_ver);
            request->flags.loop_detected = 1;
        }
        stringClean(&s);
    }
    if (const char *ua = httpHeaderGetStr(req_hdr, HDR_USER_AGENT))
        useragentLogLine(fqdncacheHostOrAddr(http->conn->peer.sin_addr), ua);
    if (request->method == METHOD_TRACE)
        request->max_forwards = clientMaxForwards(req_hdr);
    if (clientRequestCachable(http))
        request->flags.cachable = 1;
    if (clientRequestHierarchical(http))
        request->flags.hierarchical = 1;
    debug(33, 5)("clientInterpretRequestHeaders: REQ_NOCACHE = %s\n", request->flags.nocache ? "SET" : "NOT SET");
    debug(33, 5)("clientInterpretRequestHeaders: REQ_CACHABLE = %s\n", request->flags.cachable ? "SET" : "NOT SET");
    debug(33, 5)("clientInterpretRequestHeaders: REQ_HIERARCHICAL = %s\n",
                 request->flags.hierarchical ? "SET" : "NOT SET");
}

int clientRequestCachable(clientHttpRequest *http)
{
    request_t *req = http->request;
    if (Config.no_cache) {
        aclCheck_t ch;
        memset(&ch, 0, sizeof(ch));
        ch.src_addr = http->conn->peer.sin_addr;
        ch.my_addr = http->conn->me.sin_addr;
        ch.request = req;
        if (!aclCheckFast(Config.no_cache, &ch))
            return 0;
    }
    return protocolCachable(req, http->uri);
}

int clientRequestHierarchical(clientHttpRequest *http)
{
    const char *url = http->uri;
    request_t *request = http->request;
    method_t method = request->method;
    if (request->flags.ims && !use_private_keys)
        return 0;
    if (request->flags.auth)
        return 0;
    if (method == METHOD_TRACE)
        return 1;
    if (method != METHOD_GET)
        return 0;
    for (const wordlist *p = Config.hierarchy_stoplist; p; p = p->next) {
        if (strstr(url, p->key))
            return 0;
    }
    if (request->flags.loop_detected)
        return 0;
    return protocolCachable(request, url);
}

/* ---- dispatch ---- */

/* The local answer to a TRACE that may travel no further: the request
 * itself as a text/plain body. */
static void clientTraceReply(clientHttpRequest *http)
{
    request_t *r = http->request;
    StoreEntry *e = clientCreateEntry(http, r->method, null_request_flags);
    http->entry = e;
    storeReleaseRequest(e);
    storeBuffer(e);
    HttpReply *rep = e->mem_obj->reply;
    httpReplyReset(rep);
    httpReplySetHeaders(rep, 1.0, HTTP_OK, nullptr, "text/plain", httpRequestPrefixLen(r), 0, currentSeconds);
    httpReplySwapOut(rep, e);
    httpRequestSwapOut(r, e);
    storeBufferFlush(e);
    storeComplete(e);
}

void clientProcessRequest(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4)("clientProcessRequest: %s '%s'\n", methodNames[r->method], http->log_uri);
    xassert(http->state == CLIENT_REQ_REDIRECTING);
    if (r->method == METHOD_CONNECT) {
        http->log_type = LOG_TCP_MISS;
        http->state = CLIENT_REQ_TUNNEL;
        /* Bytes the client sent after the header are tunnel data, not
         * requests: the tunnel takes them from the request's body. */
        ConnStateData *conn = http->conn;
        if (conn->in.offset > 0 && r->body == nullptr) {
            r->body = static_cast<char *>(xmalloc((size_t)conn->in.offset));
            memcpy(r->body, conn->in.buf, (size_t)conn->in.offset);
            r->body_sz = (size_t)conn->in.offset;
            clientConsumeInput(conn, conn->in.offset);
        }
        sslStart(conn->fd, http->uri, r, &http->out.size, &http->al.status);
        return;
    }
    if (r->method == METHOD_PURGE) {
        clientPurgeRequest(http);
        return;
    }
    if (r->method == METHOD_TRACE) {
        if (r->max_forwards == 0) {
            clientTraceReply(http);
            return;
        }
        http->log_type = LOG_TCP_MISS;
    } else if (pumpMethod(r->method)) {
        http->log_type = LOG_TCP_MISS;
        /* the pump reads the rest of the body from now on */
        pumpInit(http->conn->fd, r, http->uri);
        http->flags.body_unread = 0;
        clientSendContinue(http);
    } else {
        http->log_type = clientProcessRequest2(http);
    }
    debug(33, 4)("clientProcessRequest: %s for '%s'\n", logTypeNames[http->log_type], http->log_uri);
    http->out.offset = 0;
    if (http->entry != nullptr) {
        StoreEntry *e = http->entry;
        storeLockObject(e);
        storeCreateMemObject(e, http->uri, http->log_uri);
        storeClientRegister(e, http);
        e->refcount++;
        http->state = CLIENT_REQ_HIT;
        storeClientCopy(e, 0, 0, CLIENT_SOCK_SZ, static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)),
                        clientCacheHit, http);
    } else {
        http->log_type = LOG_TCP_MISS;
        clientProcessMiss(http);
    }
}

log_type clientProcessRequest2(clientHttpRequest *http)
{
    request_t *r = http->request;
    StoreEntry *e = storeGet(storeKeyPublic(http->uri, r->method));
    if (r->method == METHOD_HEAD && e == nullptr)
        e = storeGet(storeKeyPublic(http->uri, METHOD_GET));
    http->entry = e;
    http->lookup_type = e ? "HIT" : "MISS";
    if (e == nullptr) {
        debug(33, 3)("clientProcessRequest2: storeGet() MISS\n");
        return LOG_TCP_MISS;
    }
    if (Config.onoff.offline_mode && !EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        /* an aborted entry cannot be read at all, not even offline */
        debug(33, 3)("clientProcessRequest2: offline HIT\n");
        return LOG_TCP_HIT;
    }
    if (!storeEntryValidToSend(e)) {
        debug(33, 3)("clientProcessRequest2: !storeEntryValidToSend MISS\n");
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
        debug(33, 3)("clientProcessRequest2: ENTRY_SPECIAL HIT\n");
        return LOG_TCP_HIT;
    }
    if (r->flags.nocache_to_ims)
        ipcacheReleaseInvalid(r->host);
    if (e->store_status == STORE_PENDING && (r->flags.nocache || r->flags.nocache_to_ims)) {
        debug(33, 3)("Clearing no-cache for STORE_PENDING request\n\t%s\n", http->log_uri);
        r->flags.nocache = 0;
        r->flags.nocache_to_ims = 0;
    }
    if (r->flags.nocache) {
        debug(33, 3)("clientProcessRequest2: no-cache REFRESH MISS\n");
        http->entry = nullptr;
        ipcacheReleaseInvalid(r->host);
        return LOG_TCP_CLIENT_REFRESH_MISS;
    }
    if (r->range && httpHdrRangeWillBeComplex(r->range)) {
        debug(33, 3)("clientProcessRequest2: complex range MISS\n");
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    debug(33, 3)("clientProcessRequest2: default HIT\n");
    return LOG_TCP_HIT;
}

void clientPurgeRequest(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 3)("Config.onoff.enable_purge = %d\n", Config.onoff.enable_purge);
    if (!Config.onoff.enable_purge) {
        http->log_type = LOG_TCP_DENIED;
        clientAnswerError(http, ERR_ACCESS_DENIED, HTTP_FORBIDDEN, r->method, r);
        return;
    }
    http->log_type = LOG_TCP_MISS;
    StoreEntry *old = storeGetPublic(http->uri, METHOD_GET);
    if (old) {
        storeRelease(old);
        http->purge_status = HTTP_OK;
    } else {
        http->purge_status = HTTP_NOT_FOUND;
    }
    StoreEntry *e = clientCreateEntry(http, r->method, null_request_flags);
    http->entry = e;
    HttpReply *rep = e->mem_obj->reply;
    httpReplyReset(rep);
    httpReplySetHeaders(rep, 1.0, http->purge_status, nullptr, nullptr, 0, 0, -1);
    httpReplySwapOut(rep, e);
    storeComplete(e);
}

void clientProcessMiss(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4)("clientProcessMiss: '%s %s'\n", methodNames[r->method], http->log_uri);
    xassert(http->state == CLIENT_REQ_REDIRECTING || http->state == CLIENT_REQ_HIT);
    if (http->entry) {
        if (EBIT_TEST(http->entry->flags, ENTRY_SPECIAL))
            debug(33, 0)("clientProcessMiss: miss on a special object (%s).\n", http->log_uri);
        clientReleaseEntry(http, &http->entry);
    }
    if (r->cache_control && EBIT_TEST(r->cache_control->mask, CC_ONLY_IF_CACHED)) {
        clientProcessOnlyIfCachedMiss(http);
        return;
    }
    if (http->flags.accel && r->flags.loop_detected) {
        http->al.status = HTTP_FORBIDDEN;
        clientAnswerError(http, ERR_ACCESS_DENIED, HTTP_FORBIDDEN, r->method, r);
        return;
    }
    xassert(http->out.offset == 0);
    StoreEntry *e = clientCreateEntry(http, r->method, r->flags);
    http->entry = e;
    e->refcount++;
    if (http->redirect.status) {
        storeReleaseRequest(e);
        /* built in the entry's own reply, where the log finds its status */
        HttpReply *rep = e->mem_obj->reply;
        httpRedirectReply(rep, http->redirect.status, http->redirect.location ? http->redirect.location : "");
        httpReplySwapOut(rep, e);
        storeComplete(e);
        return;
    }
    if (http->flags.internal)
        r->protocol = PROTO_INTERNAL;
    fwdStart(http->conn->fd, e, r, http->conn->peer.sin_addr, http->conn->me.sin_addr);
}

void clientProcessOnlyIfCachedMiss(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4)("clientProcessOnlyIfCachedMiss: '%s %s'\n", methodNames[r->method], http->log_uri);
    http->al.status = HTTP_GATEWAY_TIMEOUT;
    clientReleaseEntry(http, &http->entry);
    clientAnswerError(http, ERR_ONLY_IF_CACHED_MISS, HTTP_GATEWAY_TIMEOUT, r->method, r);
}

StoreEntry *clientCreateEntry(clientHttpRequest *http, method_t m, request_flags flags)
{
    if (http->request == nullptr)
        http->request = requestLink(requestCreate(m, PROTO_NONE, nullptr));
    StoreEntry *e = storeCreateEntry(http->uri, http->log_uri, flags, m);
    /* set before the copy: its callback reads them */
    http->entry = e;
    http->state = CLIENT_REQ_SENDING;
    storeClientRegister(e, http);
    storeClientCopy(e, 0, 0, CLIENT_SOCK_SZ, static_cast<char *>(memAllocate(MEM_CLIENT_SOCKET_BUFFER)),
                    clientSendMoreData, http);
    return e;
}
