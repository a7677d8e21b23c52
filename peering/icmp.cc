/*
 * The pinger link: starts and stops the ICMP helper, sends it ping requests
 * and reads its results, which go to the network measurement database.
 * States: closed (icmp_sock -1) -> open (icmpOpen) -> closed (icmpClose,
 * PINGER_MAX_RECV_ERRORS receive errors in a row, or a refused send or
 * receive, which means the helper is gone). A link closed by errors stays
 * closed until the next icmpOpen.
 */
#include "peering/icmp.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "peering/net_db.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/ipc.h"

int icmp_sock = -1;

/* Receive errors since the last good receive. */
static int icmpRecvErrors = 0;

void icmpOpen(void)
{
    if (icmp_sock >= 0 || !Config.pinger_program)
        return;
    const char *args[] = {"(pinger)", nullptr};
    int rfd = -1;
    int wfd = -1;
    int x = ipcCreate(IPC_UDP_SOCKET, Config.pinger_program, args, "Pinger Socket", &rfd, &wfd);
    if (x < 0)
        return;
    xassert(rfd == wfd);
    icmp_sock = rfd;
    icmpRecvErrors = 0;
    commSetSelect(icmp_sock, COMM_SELECT_READ, icmpRecv, nullptr, 0);
    commSetTimeout(icmp_sock, -1, nullptr, nullptr);
    debug(29, 1)("Pinger socket opened on FD %d\n", icmp_sock);
}

void icmpClose(void)
{
    if (icmp_sock < 0)
        return;
    int fd = icmp_sock;
    debug(29, 1)("Closing Pinger socket on FD %d\n", fd);
    /* The helper exits on its own once it reads this; nothing waits for it. */
    if (send(fd, PINGER_CLOSE_TEXT, PINGER_CLOSE_LEN, 0) < 0)
        debug(50, 3)("icmpClose: send: %s\n", xstrerror());
    icmp_sock = -1;
    comm_close(fd);
}

static void icmpSend(const pingerEchoData *pkt, int len)
{
    if (icmp_sock < 0)
        return;
    ssize_t x = send(icmp_sock, pkt, (size_t)len, 0);
    if (x < 0) {
        int err = errno;
        debug(50, 1)("icmpSend: send: %s\n", xstrerror());
        if (err == ECONNREFUSED)
            icmpClose();
    } else if (x != len) {
        debug(37, 1)("icmpSend: Wrote %d of %d bytes\n", (int)x, len);
    }
}

void icmpDomainPing(struct in_addr to, const char *domain)
{
    static pingerEchoData pecho;
    debug(37, 3)("icmpDomainPing: '%s'\n", domain ? domain : "");
    memset(&pecho, 0, sizeof(pecho));
    pecho.to = to;
    pecho.opcode = PINGER_DOMAIN_PING;
    size_t len = domain ? strlen(domain) : 0;
    if (len > PINGER_PAYLOAD_SZ)
        len = PINGER_PAYLOAD_SZ;
    pecho.psize = (int)len;
    if (len)
        memcpy(pecho.payload, domain, len);
    icmpSend(&pecho, PINGER_ECHO_HDR_SZ + (int)len);
}

void icmpRecv(int fd, void *)
{
    static pingerReplyData preply;
    xassert(fd == icmp_sock);
    commSetSelect(fd, COMM_SELECT_READ, icmpRecv, nullptr, 0);
    memset(&preply, 0, sizeof(preply));
    statCounter.syscalls.sock.recvfroms++;
    ssize_t n = recv(fd, &preply, sizeof(preply), 0);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return;
        debug(50, 1)("icmpRecv: recv: %s\n", xstrerror());
        if (++icmpRecvErrors >= PINGER_MAX_RECV_ERRORS || err == ECONNREFUSED)
            icmpClose();
        return;
    }
    icmpRecvErrors = 0;
    if (n == 0)
        return;
    /* The header must be whole and the payload it announces must have
     * arrived. */
    if (n < PINGER_REPLY_HDR_SZ || preply.psize < 0 || preply.psize > n - PINGER_REPLY_HDR_SZ) {
        debug(37, 1)("icmpRecv: Bad reply of %d bytes, payload length %d\n", (int)n,
                     n < PINGER_REPLY_HDR_SZ ? -1 : preply.psize);
        return;
    }
    struct sockaddr_in from;
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    from.sin_addr = preply.from;
    from.sin_port = 0;
    switch (preply.opcode) {
    case PINGER_ECHO:
        break;
    case PINGER_DOMAIN_PING:
        netdbHandlePingReply(&from, preply.hops, preply.rtt);
        break;
    default:
        debug(37, 1)("icmpRecv: Bad opcode: %d\n", (int)preply.opcode);
        break;
    }
}
