/*
 * The access log: line formats, the header escape, the queued writes and
 * the rotation; the result-tag names and hierarchyNote. Debug section 46;
 * failed system calls 50.
 */
#include "peering/access_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/rfc1123.h"
#include "lib/rfc1738.h"
#include "lib/util.h"
#include "lookup/fqdncache.h"
#include "peering/icp_v2.h"
#include "runtime/MemBuf.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

const char *const logTypeNames[LOG_TYPE_MAX + 1] = {
    "NONE",
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH_MISS",
    "TCP_IMS_HIT",
    "TCP_SWAPFAIL_MISS",
    "TCP_NEGATIVE_HIT",
    "TCP_MEM_HIT",
    "TCP_DENIED",
    "TCP_OFFLINE_HIT",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_DENIED",
    "UDP_INVALID",
    "UDP_MISS_NOFETCH",
    "ICP_QUERY",
    "LOG_TYPE_MAX",
};


/* Numbered copies are named "%s.%d" in buffers of this size: the longest
 * path and any suffix fit. */
#define ACCESS_LOG_ROTATE_NAME_SZ (ACCESS_LOG_PATH_SZ + 16)

static char LogfileName[ACCESS_LOG_PATH_SZ];
static int LogfileFD = -1;
static int LogfileEnabled = 0;

/* The 16 characters the header escape writes as "%xx" besides the bytes
 * outside the printable range. */
static const char accessLogQuoteChars[] = "\"#%;<>?{}|\\^~`[]";

char *accessLogQuote(const char *header)
{
    if (header == nullptr)
        return xstrdup("");
    size_t len = strlen(header);
    char *out = (char *)xcalloc(1, len * 3 + 1);
    char *o = out;
    for (const unsigned char *p = (const unsigned char *)header; *p; p++) {
        if (*p < 0x20 || *p > 0x7E || strchr(accessLogQuoteChars, *p)) {
            snprintf(o, 4, "%%%02x", *p);
            o += 3;
        } else {
            *o++ = (char)*p;
        }
    }
    *o = '\0';
    return out;
}

/* The header fields whose values are secrets: they are never written to
 * the log, whatever "log_mime_hdrs" asks. */
static const char *const accessLogMaskedFields[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                                    "Set-Cookie", "Set-Cookie2"};

/* header (a block of "Name: value" lines) with the values of the secret
 * fields replaced by CONFIG_PASSWORD_MASK; a new text, NULL for NULL. The
 * header is logged as it came, so a field is masked wherever some reader
 * may find it: a bare CR ends a line too, and blanks before or after a
 * name do not hide it. */
static char *accessLogMaskHeaders(const char *header)
{
    if (header == nullptr)
        return nullptr;
    MemBuf mb;
    memBufDefInit(&mb);
    const char *p = header;
    while (*p) {
        size_t line_len = 0;
        while (p[line_len] && p[line_len] != '\n' && !(p[line_len] == '\r' && p[line_len + 1] != '\n'))
            ++line_len;
        const size_t lead = strspn(p, " \t");
        const size_t colon = lead + strcspn(p + lead, ":\r\n");
        size_t name_end = colon;
        while (name_end > lead && (p[name_end - 1] == ' ' || p[name_end - 1] == '\t'))
            --name_end;
        int masked = 0;
        if (colon < line_len && p[colon] == ':') {
            for (const char *f : accessLogMaskedFields)
                if (strlen(f) == name_end - lead && strncasecmp(f, p + lead, name_end - lead) == 0)
                    masked = 1;
        }
        if (masked) {
            memBufAppend(&mb, p, (int)colon);
            memBufPrintf(&mb, ": %s%s", CONFIG_PASSWORD_MASK,
                         (line_len > 0 && p[line_len - 1] == '\r') ? "\r" : "");
        } else {
            memBufAppend(&mb, p, (int)line_len);
        }
        p += line_len;
        if (*p == '\n' || *p == '\r') {
            memBufAppend(&mb, p, 1);
            p++;
        }
    }
    memBufAppend(&mb, "", 1); /* appended text may fill the buffer to its last byte */
    char *out = xstrdup(mb.buf);
    memBufClean(&mb);
    return out;
}

/* A column text with every control byte (and, for url, every blank) as
 * "%xx": one value from outside must not end the line or add columns. */
static const char *accessLogColumn(const char *text, int escape_blank, char *buf, size_t size)
{
    int needs = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p && !needs; p++)
        needs = *p < 0x20 || *p == 0x7F || (escape_blank && *p == ' ');
    if (!needs)
        return text;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p && n + 4 < size; p++) {
        if (*p < 0x20 || *p == 0x7F || (escape_blank && *p == ' ')) {
            snprintf(buf + n, 4, "%%%02x", *p);
            n += 3;
        } else {
            buf[n++] = (char)*p;
        }
    }
    buf[n] = '\0';
    return buf;
}

/* Appends text. */
static void accessLogAppendText(MemBuf *mb, const char *text)
{
    memBufAppend(mb, text, (int)strlen(text));
}

/* Appends n in decimal, at least width characters wide: padded on the left
 * with blanks, or with zeros after the sign when zero_pad is set, as
 * printf's "%*d" and "%0*d" do. The line is made for every request, so it
 * is built without the printf family. */
static void accessLogAppendNumber(MemBuf *mb, int64_t n, int width, int zero_pad)
{
    char digits[24];
    int nd = 0;
    uint64_t u = n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n;
    do {
        digits[nd++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    char out[48];
    int len = 0;
    const int used = nd + (n < 0);
    if (!zero_pad)
        for (int i = used; i < width; i++)
            out[len++] = ' ';
    if (n < 0)
        out[len++] = '-';
    if (zero_pad)
        for (int i = used; i < width; i++)
            out[len++] = '0';
    while (nd > 0)
        out[len++] = digits[--nd];
    memBufAppend(mb, out, len);
}

void accessLogFormat(AccessLogEntry *al, MemBuf *mb)
{
    static char ident_buf[ACCESS_LOG_IDENT_SZ];
    static char url_buf[MAX_URL * 3];
    static char type_buf[MAX_URL];
    int native = !Config.onoff.emulate_httpd_log;

    if (al->url == nullptr)
        al->url = dashString;
    al->url = accessLogColumn(al->url, 1, url_buf, sizeof(url_buf));
    if (al->content_type == nullptr || *al->content_type == '\0')
        al->content_type = dashString;
    al->content_type = accessLogColumn(al->content_type, 0, type_buf, sizeof(type_buf));
    if (al->ident == nullptr || *al->ident == '\0') {
        al->ident = dashString;
    } else {
        xstrncpy(ident_buf, rfc1738Escape(al->ident), sizeof(ident_buf));
        al->ident = ident_buf;
    }
    if (al->icp_opcode)
        al->method_str = icpOpcodeStr(al->icp_opcode);
    else
        al->method_str = (al->method >= METHOD_NONE && al->method < METHOD_ENUM_END)
                             ? methodNames[al->method]
                             : methodNames[METHOD_NONE];
    if (al->hier.host[0] == '\0')
        xstrncpy(al->hier.host, dashString, sizeof(al->hier.host));
    int tag = (al->log_type >= LOG_NONE && al->log_type < LOG_TYPE_MAX) ? al->log_type : LOG_NONE;

    const char *client = nullptr;
    char client_buf[INET_ADDR_TEXT_SZ];
    if (Config.onoff.log_fqdn)
        client = fqdncache_gethostbyaddr(al->client_addr, native ? FQDN_LOOKUP_IF_MISS : 0);
    if (client == nullptr)
        client = inetAddrText(al->client_addr, client_buf);

    if (native) {
        /* "%9ld.%03d %6d %s %s/%03d %lld %s %s %s %s%s/%s %s" */
        accessLogAppendNumber(mb, (int64_t)currentTime.tv_sec, 9, 0);
        memBufAppend(mb, ".", 1);
        accessLogAppendNumber(mb, (int64_t)(currentTime.tv_usec / 1000), 3, 1);
        memBufAppend(mb, " ", 1);
        accessLogAppendNumber(mb, al->msec, 6, 0);
        memBufAppend(mb, " ", 1);
        accessLogAppendText(mb, client);
        memBufAppend(mb, " ", 1);
        accessLogAppendText(mb, logTypeNames[tag]);
        memBufAppend(mb, "/", 1);
        accessLogAppendNumber(mb, al->status, 3, 1);
        memBufAppend(mb, " ", 1);
        accessLogAppendNumber(mb, al->size, 0, 0);
        memBufAppend(mb, " ", 1);
        accessLogAppendText(mb, al->method_str);
        memBufAppend(mb, " ", 1);
        accessLogAppendText(mb, al->url);
        memBufAppend(mb, " ", 1);
        accessLogAppendText(mb, al->ident);
        memBufAppend(mb, " ", 1);
        if (al->hier.ping.timedout)
            accessLogAppendText(mb, "TIMEOUT_");
        accessLogAppendText(mb, hierCodeName(al->hier.code));
        memBufAppend(mb, "/", 1);
        accessLogAppendText(mb, al->hier.host);
        memBufAppend(mb, " ", 1);
        accessLogAppendText(mb, al->content_type);
    } else {
        memBufPrintf(mb, "%s %s - [%s] \"%s %s HTTP/%.1f\" %d %" PRId64 " %s:%s", client,
                     al->ident, httpdLogTime(&currentSeconds), al->method_str, al->url,
                     (double)al->version, al->status, al->size, logTypeNames[tag],
                     hierCodeName(al->hier.code));
    }
    if (Config.onoff.log_mime_hdrs) {
        char *mreq = accessLogMaskHeaders(al->req_headers);
        char *mrep = accessLogMaskHeaders(al->rep_headers);
        char *ereq = accessLogQuote(mreq);
        char *erep = accessLogQuote(mrep);
        memBufPrintf(mb, " [%s] [%s]\n", ereq, erep);
        xfree(ereq);
        xfree(erep);
        xfree(mreq);
        xfree(mrep);
    } else {
        memBufAppend(mb, "\n", 1);
    }
}

void accessLogWrite(AccessLogEntry *al)
{
    if (!LogfileEnabled)
        return;
    MemBuf mb;
    memBufDefInit(&mb);
    accessLogFormat(al, &mb);
    file_write_membuf(LogfileFD, -1, &mb, nullptr, nullptr);
}

void accessLogOpen(void)
{
    const char *fname = Config.cache_access_log;
    xassert(fname);
    xstrncpy(LogfileName, fname, sizeof(LogfileName));
    LogfileFD = file_open(LogfileName, O_WRONLY | O_CREAT, nullptr, nullptr);
    if (LogfileFD < 0) {
        debug(50, 0)("%s: %s\n", LogfileName, xstrerror());
        fatalPrintf("Cannot open %s: %s", LogfileName, xstrerror());
    }
    LogfileEnabled = 1;
}

void accessLogRotate(void)
{
    struct stat sb;
    if (stat(LogfileName, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    debug(46, 1)("accessLogRotate: Rotating\n");
    char from[ACCESS_LOG_ROTATE_NAME_SZ];
    char to[ACCESS_LOG_ROTATE_NAME_SZ];
    for (int i = Config.logfile_rotate - 1; i >= 1; i--) {
        snprintf(from, sizeof(from), "%s.%d", LogfileName, i - 1);
        snprintf(to, sizeof(to), "%s.%d", LogfileName, i);
        safeRename(from, to);
    }
    if (LogfileFD >= 0)
        file_close(LogfileFD);
    LogfileFD = -1;
    if (Config.logfile_rotate > 0) {
        snprintf(to, sizeof(to), "%s.0", LogfileName);
        if (safeRename(LogfileName, to) != 0)
            debug(46, 1)("accessLogRotate 2-nd part: Failed\n");
    }
    LogfileFD = file_open(LogfileName, O_WRONLY | O_CREAT, nullptr, nullptr);
    if (LogfileFD < 0) {
        debug(46, 0)("accessLogRotate: Cannot open logfile: %s\n", LogfileName);
        LogfileEnabled = 0;
        fatalPrintf("Cannot open %s: %s", LogfileName, xstrerror());
    }
}

void accessLogClose(void)
{
    if (LogfileFD >= 0)
        file_close(LogfileFD);
    LogfileFD = -1;
    LogfileEnabled = 0;
}

void hierarchyNote(HierarchyLogEntry *hl, hier_code code, const char *host)
{
    xassert(hl != NULL);
    hl->code = code;
    xstrncpy(hl->host, host, sizeof(hl->host));
}

int logTypeIsHit(log_type code)
{
    switch (code) {
    case LOG_TCP_HIT:
    case LOG_TCP_REFRESH_HIT:
    case LOG_TCP_REF_FAIL_HIT:
    case LOG_TCP_IMS_HIT:
    case LOG_TCP_NEGATIVE_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        return 1;
    default:
        return 0;
    }
}
