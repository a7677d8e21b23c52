/*
 * The FTP gateway's data transfers: the data connection in passive mode
 * (PASV, always to the control connection's server) or active mode (PORT,
 * or a socket listening on the control connection's own address and port
 * when PORT is refused; only the server may connect to it), the transfer
 * command (REST for byte ranges, RETR, LIST, NLST, STOR), the reply header
 * of a download with its cachability, the data read into the entry or into
 * the listing page, the end of a transfer with QUIT, and the upload of a
 * PUT body through the request-body pump.
 *
 * Data states by reply code:
 *   FTP_SENT_PASV    227 with a usable address: connect, then the transfer
 *                    command; else PORT -> FTP_SENT_PORT (passive mode is
 *                    not tried again)
 *   FTP_SENT_PORT    200: the transfer command; else listen on the control
 *                    connection's own address and port, then the command
 *   FTP_SENT_REST    350: restart accepted; another code above 0: the whole
 *                    file; both RETR -> FTP_SENT_RETR; 0: fail
 *   FTP_SENT_LIST, FTP_SENT_NLST, FTP_SENT_RETR
 *                    125 or 150: the reply header is stored and the data read
 *                    -> FTP_READING_DATA (in active mode once the server's
 *                    connection is accepted, when the reply is handled again);
 *                    LIST or NLST above 300: NLST -> FTP_SENT_NLST once;
 *                    RETR 300 or more before the slash retry: CWD into the
 *                    name -> FTP_SENT_CWD; else fail
 *   FTP_SENT_STOR    1xx: the body goes out through the pump ->
 *                    FTP_WRITING_DATA; else the upload page (500)
 *   FTP_READING_DATA 226: QUIT -> FTP_SENT_QUIT; else the stored object is
 *                    released, then QUIT; a download whose end no size
 *                    confirmed is completed first
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "forward/pump.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lookup/comm_connect.h"
#include "origins/ftp_private.h"
#include "pages/errorpage.h"
#include "pages/mime.h"
#include "runtime/IOStats.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_packer.h"

static CommConnectCallback ftpPasvCallback;
static CommHandler ftpAcceptDataConnection;
static CommHandler ftpDataRead;
static CommHandler ftpDataWriteClosed;
static CommWriteCallback ftpPutTransferDone;
static void ftpRestOrList(FtpStateData *ftpState);
static void ftpSendPort(FtpStateData *ftpState);
static void ftpReadComplete(FtpStateData *ftpState);

void ftpDataClose(FtpStateData *ftpState)
{
    const int fd = ftpState->data.fd;
    if (fd < 0)
        return;
    comm_close(fd);
    ftpState->data.fd = -1;
}

/* The control connection's local address; 0 (logged) when it cannot be read. */
static int ftpControlLocalAddr(const FtpStateData *ftpState, struct sockaddr_in *addr,
                               const char *caller)
{
    socklen_t len = sizeof(*addr);
    memset(addr, 0, sizeof(*addr));
    if (getsockname(ftpState->ctrl.fd, (struct sockaddr *)addr, &len) != 0) {
        debug(9, 0)("%s: getsockname(%d,..): %s\n", caller, ftpState->ctrl.fd, xstrerror());
        return 0;
    }
    return 1;
}

/* The dotted address of the control connection's server. */
static const char *ftpServerAddr(const FtpStateData *ftpState)
{
    return fd_table[ftpState->ctrl.fd].remote_addr;
}

/* ---- passive mode ---- */

void ftpSendPasv(FtpStateData *ftpState)
{
    debug(9, 3)("ftpSendPasv: started\n");
    if (ftpState->data.fd >= 0) {
        if (!ftpState->flags.datachannel_hack) {
            /* The data connection already open serves this command. */
            ftpRestOrList(ftpState);
            return;
        }
        ftpDataClose(ftpState);
    }
    if (!ftpState->flags.pasv_supported) {
        ftpSendPort(ftpState);
        return;
    }
    struct sockaddr_in addr;
    struct in_addr local = Config.tcp_outgoing_address;
    if (ftpControlLocalAddr(ftpState, &addr, "ftpSendPasv"))
        local = addr.sin_addr;
    int fd = comm_open(SOCK_STREAM, 0, local, 0, COMM_NONBLOCKING, ftpLogUrl(ftpState));
    debug(9, 3)("ftpSendPasv: Unconnected data socket created on FD %d\n", fd);
    if (fd < 0) {
        ftpFail(ftpState);
        return;
    }
    ftpState->data.fd = fd;
    ftpSendCommand(ftpState, "PASV\r\n");
    ftpState->state = FTP_SENT_PASV;
}

/* One number as scanf's "%d" reads it (leading white space, a sign),
 * clamped so that an endless one cannot overflow. */
static int ftpScanNumber(const char **p, long *value)
{
    const char *s = *p;
    while (isspace((unsigned char)*s))
        s++;
    int negative = 0;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!isdigit((unsigned char)*s))
        return 0;
    long v = 0;
    for (; isdigit((unsigned char)*s); s++)
        if (v < 1000000)
            v = v * 10 + (*s - '0');
    *value = negative ? -v : v;
    *p = s;
    return 1;
}

int ftpParsePasvReply(const char *text, char *host, size_t host_sz, unsigned short *port)
{
    if (strlen(text) > FTP_PASV_REPLY_MAX) {
        debug(9, 1)("ftpReadPasv: Avoiding potential buffer overflow\n");
        return 0;
    }
    long v[6] = {0, 0, 0, 0, 0, 0};
    int n = 0;
    const char *p = text;
    const size_t prefix = strcspn(p, "0123456789");
    /* The numbers follow some text ("Entering Passive Mode (" and the like). */
    if (prefix > 0 && p[prefix]) {
        n = 1;
        p += prefix;
        for (int i = 0; i < 6; i++) {
            if (i > 0) {
                if (*p != ',')
                    break;
                p++;
            }
            if (!ftpScanNumber(&p, &v[i]))
                break;
            n++;
        }
    }
    if (n != 7 || v[4] < 0 || v[4] > 255 || v[5] < 0 || v[5] > 255) {
        debug(9, 3)("Bad 227 reply\n");
        debug(9, 3)("n=%d, p1=%ld, p2=%ld\n", n, v[4], v[5]);
        return 0;
    }
    char addr[64];
    snprintf(addr, sizeof(addr), "%ld.%ld.%ld.%ld", v[0], v[1], v[2], v[3]);
    struct in_addr a;
    if (!inetAddrSafe(addr, &a)) {
        debug(9, 1)("unsafe address (%s)\n", addr);
        return 0;
    }
    const unsigned short value = (unsigned short)((v[4] << 8) + v[5]);
    if (value == 0) {
        debug(9, 1)("ftpReadPasv: Invalid PASV reply: %s\n", text);
        return 0;
    }
    xstrncpy(host, addr, host_sz);
    *port = value;
    return 1;
}

void ftpReadPasv(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_PASV);
    debug(9, 3)("This is ftpReadPasv\n");
    char host[64];
    unsigned short port = 0;
    if (ftpState->ctrl.replycode != 227) {
        debug(9, 3)("PASV not supported by remote end\n");
        ftpDataClose(ftpState);
        ftpSendPort(ftpState);
        return;
    }
    const char *server = ftpServerAddr(ftpState);
    if (!ftpParsePasvReply(ftpState->ctrl.last_reply, host, sizeof(host), &port) || !*server) {
        ftpDataClose(ftpState);
        ftpSendPort(ftpState);
        return;
    }
    /* The data connection goes to the server of the control connection: a
     * reply naming another host could send the proxy anywhere. */
    if (strcmp(host, server) != 0) {
        debug(9, 1)("ftpReadPasv: %s offered a data address of %s; using its own address\n",
                    server, host);
        xstrncpy(host, server, sizeof(host));
    }
    debug(9, 5)("ftpReadPasv: connecting to %s, port %d\n", host, (int)port);
    xfree(ftpState->data.host);
    ftpState->data.host = xstrdup(host);
    ftpState->data.port = port;
    commConnectStart(ftpState->data.fd, ftpState->data.host, port, ftpPasvCallback, ftpState);
}

static void ftpPasvCallback(int, int status, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    const int xerrno = errno;
    debug(9, 3)("ftpPasvCallback\n");
    if (status != COMM_OK) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE);
        err->xerrno = xerrno;
        err->host = xstrdup(ftpState->data.host);
        err->port = ftpState->data.port;
        ftpFailWithPage(ftpState, err);
        return;
    }
    ftpRestOrList(ftpState);
}

/* ---- active mode ---- */

/*
 * Opens the data descriptor as a socket listening on the control
 * connection's local address: on any port, or (fallback) on the control
 * connection's own port, where a server that ignores PORT connects. Returns
 * it, or -1.
 */
static int ftpOpenListenSocket(FtpStateData *ftpState, int fallback)
{
    struct sockaddr_in addr;
    if (!ftpControlLocalAddr(ftpState, &addr, "ftpOpenListenSocket"))
        return -1;
    ftpDataClose(ftpState);
    unsigned short port = 0;
    int flags = COMM_NONBLOCKING;
    if (fallback) {
        commSetReuseAddr(ftpState->ctrl.fd);
        port = ntohs(addr.sin_port);
        flags |= COMM_REUSEADDR;
    }
    int fd = comm_open(SOCK_STREAM, 0, addr.sin_addr, port, flags, ftpLogUrl(ftpState));
    debug(9, 3)("ftpOpenListenSocket: Unconnected data socket created on FD %d\n", fd);
    if (fd < 0) {
        debug(9, 0)("ftpOpenListenSocket: comm_open failed\n");
        return -1;
    }
    if (comm_listen(fd) < 0) {
        comm_close(fd);
        return -1;
    }
    ftpState->data.fd = fd;
    ftpState->data.port = comm_local_port(fd);
    xfree(ftpState->data.host);
    ftpState->data.host = nullptr;
    return fd;
}

static void ftpSendPort(FtpStateData *ftpState)
{
    debug(9, 3)("This is ftpSendPort\n");
    ftpState->flags.pasv_supported = 0;
    int fd = ftpOpenListenSocket(ftpState, 0);
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (fd < 0 || getsockname(fd, (struct sockaddr *)&addr, &len) != 0) {
        if (fd >= 0)
            debug(9, 0)("ftpSendPort: getsockname(%d,..): %s\n", fd, xstrerror());
        ftpFail(ftpState);
        return;
    }
    const unsigned char *a = (const unsigned char *)&addr.sin_addr;
    const unsigned char *p = (const unsigned char *)&addr.sin_port;
    ftpSendCommand(ftpState, "PORT %d,%d,%d,%d,%d,%d\r\n", a[0], a[1], a[2], a[3], p[0], p[1]);
    ftpState->state = FTP_SENT_PORT;
}

void ftpReadPort(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_PORT);
    debug(9, 3)("This is ftpReadPort\n");
    if (ftpState->ctrl.replycode != 200) {
        debug(9, 3)("PORT not supported by remote end\n");
        if (ftpOpenListenSocket(ftpState, 1) < 0) {
            ftpFail(ftpState);
            return;
        }
    }
    ftpRestOrList(ftpState);
}

/* A 1xx reply in active mode: the server connects to the listening socket;
 * the reply is handled again once it has. */
static void ftpWaitForDataConnection(FtpStateData *ftpState)
{
    commSetSelect(ftpState->data.fd, COMM_SELECT_READ, ftpAcceptDataConnection, ftpState, 0);
    commSetTimeout(ftpState->ctrl.fd, -1, nullptr, nullptr);
    commSetTimeout(ftpState->data.fd, Config.read_timeout, ftpTimeout, ftpState);
}

static void ftpAcceptDataConnection(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 3)("ftpAcceptDataConnection\n");
    if (EBIT_TEST(ftpState->entry->flags, ENTRY_ABORTED)) {
        comm_close(ftpState->ctrl.fd);
        return;
    }
    struct sockaddr_in peer;
    int nfd = comm_accept(fd, &peer, nullptr);
    if (nfd == COMM_AGAIN) {
        commSetSelect(fd, COMM_SELECT_READ, ftpAcceptDataConnection, ftpState, 0);
        return;
    }
    if (nfd < 0) {
        debug(9, 1)("ftpHandleDataAccept: comm_accept(%d): %s", fd, xstrerror());
        ftpFail(ftpState);
        return;
    }
    char peer_addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peer_addr, sizeof(peer_addr));
    /* Only the server may put data into this request. */
    if (strcmp(peer_addr, ftpServerAddr(ftpState)) != 0) {
        debug(9, 1)("ftpAcceptDataConnection: refused a data connection from %s: the server "
                    "is %s\n",
                    peer_addr, ftpServerAddr(ftpState));
        comm_close(nfd);
        commSetSelect(fd, COMM_SELECT_READ, ftpAcceptDataConnection, ftpState, 0);
        return;
    }
    ftpDataClose(ftpState);
    ftpState->data.fd = nfd;
    fd_describe(nfd, ftpLogUrl(ftpState));
    debug(9, 3)("ftpAcceptDataConnection: Connected data socket on FD %d\n", nfd);
    ftpState->data.port = ntohs(peer.sin_port);
    xfree(ftpState->data.host);
    ftpState->data.host = xstrdup(peer_addr);
    commSetTimeout(ftpState->ctrl.fd, -1, nullptr, nullptr);
    commSetTimeout(nfd, Config.read_timeout, ftpTimeout, ftpState);
    ftpStateHandlers[ftpState->state](ftpState);
}

/* ---- the transfer command ---- */

/* LIST or NLST, of filepath when there is one; the page then names its own
 * URL as base. */
static void ftpSendListing(FtpStateData *ftpState, const char *verb, FtpState state)
{
    if (ftpState->filepath) {
        ftpState->flags.use_base = 1;
        ftpSendCommand(ftpState, "%s %s\r\n", verb, ftpState->filepath);
    } else {
        ftpSendCommand(ftpState, "%s\r\n", verb);
    }
    ftpState->state = state;
}

static void ftpSendNlst(FtpStateData *ftpState)
{
    ftpState->flags.tried_nlst = 1;
    ftpSendListing(ftpState, "NLST", FTP_SENT_NLST);
}

static void ftpSendRetr(FtpStateData *ftpState)
{
    xassert(ftpState->filepath != nullptr);
    ftpSendCommand(ftpState, "RETR %s\r\n", ftpState->filepath);
    ftpState->state = FTP_SENT_RETR;
}

/* Whether a byte range can start the download at an offset: only binary
 * transfers of a known size. */
static int ftpRestartable(FtpStateData *ftpState)
{
    if (ftpState->restart_offset > 0)
        return 1;
    if (ftpState->request->range == nullptr || !ftpState->flags.binary || ftpState->size <= 0)
        return 0;
    ftpState->restart_offset = httpHdrRangeLowestOffset(ftpState->request->range, ftpState->size);
    return ftpState->restart_offset > 0;
}

static void ftpRestOrList(FtpStateData *ftpState)
{
    debug(9, 3)("This is ftpRestOrList\n");
    if (ftpState->flags.put) {
        debug(9, 3)("ftpRestOrList: Sending STOR request...\n");
        ftpSendCommand(ftpState, "STOR %s\r\n", ftpState->filepath);
        ftpState->state = FTP_SENT_STOR;
    } else if (ftpState->typecode == 'D') {
        ftpState->flags.isdir = 1;
        ftpState->flags.use_base = 1;
        ftpSendNlst(ftpState);
    } else if (ftpState->flags.isdir) {
        ftpSendListing(ftpState, "LIST", FTP_SENT_LIST);
    } else if (ftpRestartable(ftpState)) {
        ftpSendCommand(ftpState, "REST %" PRId64 "\r\n", ftpState->restart_offset);
        ftpState->state = FTP_SENT_REST;
    } else {
        ftpSendRetr(ftpState);
    }
}

void ftpReadRest(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_REST);
    const int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadRest\n");
    xassert(ftpState->restart_offset > 0);
    if (code == 350) {
        ftpState->restarted_offset = ftpState->restart_offset;
    } else if (code > 0) {
        debug(9, 3)("ftpReadRest: REST not supported\n");
    } else {
        ftpFail(ftpState);
        return;
    }
    ftpSendRetr(ftpState);
}

/* ---- downloads ---- */

/* The reply header of a download, stored once; decides whether the object
 * may be cached. */
static void ftpAppendSuccessHeader(FtpStateData *ftpState)
{
    if (ftpState->flags.http_header_sent)
        return;
    ftpState->flags.http_header_sent = 1;
    StoreEntry *e = ftpState->entry;
    xassert(e->mem_obj->inmem_hi == 0);
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    const char *filename = ftpUrlFileName(ftpState);
    const char *mime_type;
    const char *mime_enc = nullptr;
    if (ftpState->flags.isdir) {
        mime_type = "text/html";
    } else {
        switch (ftpState->typecode) {
        case 'I':
            mime_type = "application/octet-stream";
            mime_enc = mimeGetContentEncoding(filename);
            break;
        case 'A':
            mime_type = "text/plain";
            break;
        default:
            mime_type = mimeGetContentType(filename);
            mime_enc = mimeGetContentEncoding(filename);
            break;
        }
    }
    storeBuffer(e);
    HttpReply *reply = e->mem_obj->reply;
    httpReplyReset(reply);
    if (ftpState->restarted_offset) {
        /* A restart happens only with a known size beyond its offset. */
        const int64_t clen = ftpState->size - ftpState->restarted_offset;
        httpReplySetHeaders(reply, 1.0, HTTP_PARTIAL_CONTENT, "Gatewaying", mime_type, clen,
                            ftpState->mdtm, -1);
        HttpHdrRangeSpec spec = {ftpState->restarted_offset, clen};
        httpHeaderAddContRange(&reply->header, &spec, ftpState->size);
    } else {
        /* a listing page has no length known beforehand */
        httpReplySetHeaders(reply, 1.0, HTTP_OK, "Gatewaying", mime_type,
                            ftpState->flags.isdir ? -1 : ftpState->size, ftpState->mdtm, -1);
    }
    if (mime_enc)
        httpHeaderPutStr(&reply->header, HDR_CONTENT_ENCODING, mime_enc);
    httpReplySwapOut(reply, e);
    storeBufferFlush(e);
    reply->hdr_sz = (int)e->mem_obj->inmem_hi;
    storeTimestampsSet(e);
    if (ftpState->flags.authenticated) {
        /* What a login from the Authorization field fetched is that user's:
         * neither it nor an older copy is served to anyone else. */
        StoreEntry *pe = storeGetPublic(storeUrl(e), e->mem_obj->method);
        if (pe)
            storeRelease(pe);
        storeReleaseRequest(e);
    } else if (EBIT_TEST(e->flags, ENTRY_CACHABLE) && !ftpState->restarted_offset) {
        storeSetPublicKey(e);
    } else {
        storeReleaseRequest(e);
    }
}

static void ftpStartDataRead(FtpStateData *ftpState)
{
    ftpAppendSuccessHeader(ftpState);
    const int fd = ftpState->data.fd;
    commSetSelect(fd, COMM_SELECT_READ, ftpDataRead, ftpState, 0);
    commSetReadDefer(fd, fwdShouldDeferRead, ftpState->entry);
    ftpState->state = FTP_READING_DATA;
    /* While the data flows only the data connection has a deadline. */
    commSetTimeout(ftpState->ctrl.fd, -1, nullptr, nullptr);
    commSetTimeout(fd, Config.read_timeout, ftpTimeout, ftpState);
}

/* A 125 or 150 reply to LIST, NLST or RETR: the transfer starts, in active
 * mode once the server has connected. */
static int ftpTransferStarts(FtpStateData *ftpState)
{
    const int code = ftpState->ctrl.replycode;
    if (code != 125 && code != 150)
        return 0;
    if (ftpState->data.host == nullptr)
        ftpWaitForDataConnection(ftpState);
    else
        ftpStartDataRead(ftpState);
    return 1;
}

void ftpReadList(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_LIST || ftpState->state == FTP_SENT_NLST);
    debug(9, 3)("This is ftpReadList\n");
    if (ftpTransferStarts(ftpState))
        return;
    if (!ftpState->flags.tried_nlst && ftpState->ctrl.replycode > 300)
        ftpSendNlst(ftpState);
    else
        ftpFail(ftpState);
}

void ftpReadRetr(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_RETR);
    debug(9, 3)("This is ftpReadRetr\n");
    if (ftpState->ctrl.replycode == 150 || ftpState->ctrl.replycode == 125)
        debug(9, 3)("ftpReadRetr: reading data channel\n");
    if (ftpTransferStarts(ftpState))
        return;
    if (!ftpState->flags.try_slash_hack && ftpState->ctrl.replycode >= 300) {
        /* The name may be a directory. */
        ftpHackShortcut(ftpState, ftpSendCwd);
    } else {
        ftpFail(ftpState);
    }
}

/* The object's body bytes stored so far, and the number a known size
 * promises (-1 when unknown). */
static int64_t ftpBodyStored(const FtpStateData *ftpState)
{
    const MemObject *mem = ftpState->entry->mem_obj;
    return mem->inmem_hi - mem->reply->hdr_sz;
}

static int64_t ftpBodyExpected(const FtpStateData *ftpState)
{
    /* A size the server gave for a name that turned out a directory is
     * not the size of its listing page. */
    if (ftpState->size <= 0 || ftpState->flags.isdir)
        return -1;
    return ftpState->size - ftpState->restarted_offset;
}

static void ftpDataTransferDone(FtpStateData *ftpState)
{
    debug(9, 3)("This is ftpDataTransferDone\n");
    ftpDataClose(ftpState);
    ftpSendCommand(ftpState, "QUIT\r\n");
    ftpState->state = FTP_SENT_QUIT;
}

static void ftpDataRead(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    StoreEntry *entry = ftpState->entry;
    xassert(fd == ftpState->data.fd);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(ftpState->ctrl.fd);
        return;
    }
    const size_t room = ftpState->data.size - ftpState->data.offset;
    xassert(room > 0);
    memset(ftpState->data.buf + ftpState->data.offset, 0, room);
    int xerrno = 0;
    ssize_t len = ftpRead(fd, ftpState->data.buf + ftpState->data.offset, room, &xerrno);
    if (len > 0) {
        debug(9, 5)("ftpDataRead: FD %d, Read %d bytes\n", fd, (int)len);
        statIOCountRead(&IOStats.Ftp, len);
    }
    if (ftpState->flags.isdir && !ftpState->flags.html_header_sent && len >= 0)
        ftpListingStart(ftpState);
    if (len < 0) {
        debug(50, 1)("ftpDataRead: read error: %s\n", strerror(xerrno));
        if (commErrnoIsTransient(xerrno)) {
            commSetSelect(fd, COMM_SELECT_READ, ftpDataRead, ftpState, Config.read_timeout);
            return;
        }
        /* The object ends cut: it must not be kept as if it were whole. */
        storeReleaseRequest(entry);
        ftpDataTransferDone(ftpState);
        return;
    }
    if (len == 0) {
        ftpReadComplete(ftpState);
        return;
    }
    ftpState->data.offset += (size_t)len;
    const int64_t expected = ftpBodyExpected(ftpState);
    if (ftpState->flags.isdir) {
        ftpParseListing(ftpState, 0);
    } else {
        /* Never more than the size the reply header announced: what the
         * server sends beyond it is not that object, nor is the object
         * kept. */
        int64_t n = (int64_t)ftpState->data.offset;
        if (expected > 0 && n > expected - ftpBodyStored(ftpState)) {
            debug(9, 1)("ftpDataRead: %s sends more than its size of %" PRId64 " bytes\n",
                        ftpLogUrl(ftpState), expected);
            n = expected - ftpBodyStored(ftpState);
            storeReleaseRequest(entry);
        }
        storeAppend(entry, ftpState->data.buf, n);
        ftpState->data.offset = 0;
    }
    if (expected > 0 && ftpBodyStored(ftpState) >= expected) {
        ftpReadComplete(ftpState);
        return;
    }
    commSetSelect(fd, COMM_SELECT_READ, ftpDataRead, ftpState, Config.read_timeout);
}

static void ftpReadComplete(FtpStateData *ftpState)
{
    StoreEntry *entry = ftpState->entry;
    debug(9, 3)("ftpReadComplete\n");
    ftpDataClose(ftpState);
    if (ftpState->flags.html_header_sent) {
        ftpParseListing(ftpState, 1);
        ftpListingFinish(ftpState);
    }
    if (!ftpState->flags.put && entry->store_status == STORE_PENDING) {
        const int64_t expected = ftpBodyExpected(ftpState);
        if (expected > 0 && ftpBodyStored(ftpState) < expected) {
            /* The server closed before the size it gave: a cut object. */
            debug(9, 1)("ftpReadComplete: %s ended after %" PRId64 " of %" PRId64 " bytes\n",
                        ftpLogUrl(ftpState), ftpBodyStored(ftpState), expected);
            storeReleaseRequest(entry);
        }
        storeTimestampsSet(entry);
        /* An end that no size confirms waits for the final reply: a
         * complete entry could be served as a hit before a missing or
         * failed reply releases it. */
        if (expected > 0)
            fwdComplete(ftpState->fwd);
        else
            ftpState->flags.complete_on_reply = 1;
    }
    ftpScheduleReadControlReply(ftpState, 1);
}

void ftpReadTransferDone(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_READING_DATA);
    const int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadTransferDone\n");
    if (!ftpTransferCodeIsSuccess(code)) {
        debug(9, 1)("ftpReadTransferDone: Got code %d after reading data\n", code);
        debug(9, 1)("--> releasing '%s'\n", ftpLogUrl(ftpState));
        storeReleaseRequest(ftpState->entry);
    }
    if (ftpState->flags.complete_on_reply) {
        ftpState->flags.complete_on_reply = 0;
        fwdComplete(ftpState->fwd);
    }
    ftpDataTransferDone(ftpState);
}

/* ---- uploads ---- */

static void ftpDataWriteClosed(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    xassert(fd == ftpState->data.fd);
    ftpState->data.fd = -1;
}

static void ftpPutStart(FtpStateData *ftpState)
{
    debug(9, 3)("ftpPutStart\n");
    comm_add_close_handler(ftpState->data.fd, ftpDataWriteClosed, ftpState);
    pumpStart(ftpState->data.fd, ftpState->fwd, ftpPutTransferDone, ftpState);
}

void ftpReadStor(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_STOR);
    const int code = ftpState->ctrl.replycode;
    debug(9, 3)("This is ftpReadStor\n");
    if (code >= 100 && code < 200) {
        if (ftpState->data.host == nullptr) {
            /* Active mode: the body goes out once the server connected. */
            ftpWaitForDataConnection(ftpState);
            return;
        }
        commSetTimeout(ftpState->ctrl.fd, -1, nullptr, nullptr);
        commSetTimeout(ftpState->data.fd, -1, nullptr, nullptr);
        debug(9, 3)("ftpReadStor: writing data channel\n");
        /* The pump may call back before it returns. */
        ftpState->state = FTP_WRITING_DATA;
        ftpPutStart(ftpState);
        return;
    }
    if (code != 553)
        debug(9, 3)("ftpReadStor: that's all folks\n");
    ftpSendReply(ftpState);
}

static void ftpPutTransferDone(int, const char *, int size, int errflag, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 3)("ftpPutTransferDone: %d bytes, status %d\n", size, errflag);
    if (ftpState->data.fd >= 0) {
        const int fd = ftpState->data.fd;
        comm_remove_close_handler(fd, ftpDataWriteClosed, ftpState);
        ftpState->data.fd = -1;
        comm_close(fd);
    }
    if (errflag != COMM_OK) {
        /* The body did not reach the server whole: whatever file the server
         * made of it is not the upload. */
        ErrorState *err = errorStateCreate(ERR_FTP_PUT_ERROR, HTTP_INTERNAL_SERVER_ERROR);
        err->ftp.request = (char *)ftpCommandShown(ftpState->ctrl.last_command);
        err->ftp.reply = ftpState->ctrl.last_reply;
        ftpFailWithPage(ftpState, err);
        return;
    }
    ftpReadComplete(ftpState);
}
