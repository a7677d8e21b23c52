/*
 * Announcements: the periodic cycle and the text of one announcement.
 */
#include "peering/send_announce.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/rfc1123.h"
#include "lib/util.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

// Runs announcements as a repeating timed event plus a host-lookup callback that builds the text
// and sends it as one datagram. The next cycle is queued as soon as the lookup has been started,
// so a failed lookup or send loses one announcement but not the cycle. Both steps test the
// outgoing ICP socket, because time may pass between them. The text grows in one static buffer
// that must stay NUL-terminated, since each append finds its place by measuring the string.
void start_announce(void *)
{
    if (!Config.onoff.announce || theOutIcpConnection < 0 || Config.announce_host == nullptr)
        return;
    void *token = xcalloc(1, 1);
    cbdataAdd(token, cbdataXfree, 0);
    ipcache_nbgethostbyname(Config.announce_host, send_announce, token);
    eventAdd("send_announce", start_announce, nullptr, (double)Config.announce_period, 1);
}

/* Appends one line, cut to ANNOUNCE_LINE_SZ - 1 characters, within the
 * buffer. */
static void announceAppendLine(char *sndbuf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void announceAppendLine(char *sndbuf, const char *fmt, ...)
{
    char tbuf[ANNOUNCE_LINE_SZ];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tbuf, sizeof(tbuf), fmt, ap);
    va_end(ap);
    size_t l = strlen(sndbuf);
    xstrncpy(sndbuf + l, tbuf, ANNOUNCE_BUF_SZ - l);
}

void send_announce(const ipcache_addr_list *ia, void *data)
{
    static char sndbuf[ANNOUNCE_BUF_SZ];
    // Released before the first test so that every exit path frees the token; its content is never
    // read.
    cbdataFree(data);
    if (ia == nullptr || ia->count == 0) {
        debug(27, 1)("send_announce: Unknown host '%s'\n", Config.announce_host ? Config.announce_host : "");
        return;
    }
    /* The socket may have closed (reconfiguration, shutdown) while the
     * name was looked up. */
    if (theOutIcpConnection < 0)
        return;
    debug(27, 1)("Sending Announcement to %s\n", Config.announce_host ? Config.announce_host : "");
    // The static buffer still holds the previous announcement, and appending starts at its end, so
    // it must be emptied first.
    sndbuf[0] = '\0';
    announceAppendLine(sndbuf, "cache_version BRELK/%s\n", versionString);
    xassert(Config.Port.http);
    announceAppendLine(sndbuf, "Running on %s %d %d\n", getMyHostname() ? getMyHostname() : "", (int)Config.Port.http->i,
                       (int)Config.Port.icp);
    if (Config.cache_mgr)
        announceAppendLine(sndbuf, "cache_admin: %s\n", Config.cache_mgr);
    time_t now = currentSeconds;
    announceAppendLine(sndbuf, "generated %lld [%s]\n", (long long)now, httpdLogTime(&now));
    size_t l = strlen(sndbuf);
    const char *file = Config.announce_file;
    if (file) {
        int fd = file_open(file, O_RDONLY, nullptr, nullptr);
        // Starting at -1 sends a failed open down the same logging branch as a failed read; in
        // both cases the announcement still goes out, without the file's text.
        ssize_t n = -1;
        // One byte is kept back for the NUL: with 120 characters already written, at most 4999 are
        // read, and the terminator lands at index 5119 at the latest.
        if (fd > -1)
            n = read(fd, sndbuf + l, ANNOUNCE_BUF_SZ - 1 - l);
        if (n > 0) {
            fd_count_bytes(fd, (int)n, FD_READ);
            l += (size_t)n;
            sndbuf[l] = '\0';
        } else {
            debug(50, 1)("send_announce: %s: %s\n", file, n == 0 ? "empty file" : xstrerror());
        }
        if (fd > -1)
            file_close(fd);
    }
    struct sockaddr_in S;
    memset(&S, 0, sizeof(S));
    S.sin_family = AF_INET;
    S.sin_port = htons(Config.announce_port);
    S.sin_addr = ia->in_addrs[0];
    // The length comes from strlen, so a NUL byte inside the announce file would end the datagram
    // there.
    if (comm_udp_sendto(theOutIcpConnection, &S, sizeof(S), sndbuf, (int)strlen(sndbuf) + 1) < 0)
        debug(27, 1)("send_announce: FD %d: %s\n", theOutIcpConnection, xstrerror());
}
