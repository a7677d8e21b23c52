/*
 * pinger: the ICMP helper of the brelk server. Started on a datagram link
 * ("-s S -p P", the helper start-up convention of runtime/ipc.h), it opens an
 * ICMP socket, greets, and then answers each request (pingerEchoData of
 * peering/icmp.h) by sending one ICMP echo request to its address; each echo
 * reply that comes back is reported as a pingerReplyData with the round-trip
 * time in whole milliseconds and the hop count derived from the reply's TTL.
 * Requests whose echo is never answered get no result.
 *
 * The ICMP socket is an unprivileged datagram socket where the system allows
 * one (net.ipv4.ping_group_range), else a raw socket, which needs
 * CAP_NET_RAW. Once it is open every capability is dropped. When neither
 * can be opened the helper says why on its standard error, sends a short
 * refusal instead of the greeting and exits, so the server runs on without
 * measurements.
 *
 * It exits on "$Close", when the server's end of the link is gone, and when
 * its parent process has ended.
 */
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helpers/helper_link.h"
#include "peering/icmp.h"
#include "runtime/ipc.h"

/* Echo requests remembered at a time; a slot is reused by the request whose
 * sequence number falls on it, so an answer that comes later than
 * PINGER_SLOTS newer requests is no longer matched. */
static const int PINGER_SLOTS = 1024;
/* Bytes of ICMP data after the header (the classic size). */
static const int PINGER_ICMP_DATA = 56;
/* How often the helper looks whether its parent is still there (ms). */
static const int PINGER_PARENT_CHECK_MS = 1000;
/* A datagram on the ICMP socket is at most this long (IP header included). */
static const int PINGER_ICMP_BUF = 65536;
/* Sent in place of the greeting when no ICMP socket opens. */
#define PINGER_NO_SOCKET_TEXT "ERR no ICMP socket\n"

struct PingSlot {
    int in_use;
    unsigned short seq;
    struct in_addr to;
    unsigned char opcode;
    std::string payload;
    struct timespec sent;
};

struct Pinger {
    int link = -1;       /* the datagram link to the server */
    int icmp = -1;       /* the ICMP socket */
    int raw = 0;         /* 1: a raw socket (replies carry the IP header) */
    unsigned short ident = 0;
    unsigned short next_seq = 0;
    std::vector<PingSlot> slots;
};

static void usage(void)
{
    fprintf(stderr, "usage: pinger -s socket -p parentfd (started by brelk)\n");
    exit(1);
}

/* The unprivileged datagram socket first, then the raw one; -1 when neither
 * opens, after saying why. */
static int openIcmpSocket(Pinger *pg)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        int on = 1;
        /* The reply's TTL arrives as ancillary data. */
        if (setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) == 0) {
            pg->raw = 0;
            return fd;
        }
        close(fd);
    }
    int dgram_errno = errno;
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        pg->raw = 1;
        return fd;
    }
    int raw_errno = errno;
    fprintf(stderr,
            "pinger: cannot open an ICMP socket: datagram socket: %s (see net.ipv4.ping_group_range); "
            "raw socket: %s (needs CAP_NET_RAW)\n",
            strerror(dgram_errno), strerror(raw_errno));
    return -1;
}

/* Gives up every capability once the socket is open: the helper needs none
 * afterwards. */
static void dropCapabilities(void)
{
    struct __user_cap_header_struct hdr;
    struct __user_cap_data_struct data[2];
    memset(&hdr, 0, sizeof(hdr));
    memset(data, 0, sizeof(data));
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    if (syscall(SYS_capset, &hdr, data) != 0)
        fprintf(stderr, "pinger: capset: %s\n", strerror(errno));
}

static unsigned short icmpChecksum(const unsigned char *p, size_t len)
{
    unsigned long sum = 0;
    for (; len > 1; p += 2, len -= 2)
        sum += (unsigned long)((p[0] << 8) | p[1]);
    if (len == 1)
        sum += (unsigned long)(p[0] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons((unsigned short)~sum);
}

static void sendToServer(Pinger *pg, const pingerReplyData *r)
{
    size_t len = PINGER_REPLY_HDR_SZ + (size_t)r->psize;
    if (send(pg->link, r, len, 0) < 0 && errno == ECONNREFUSED)
        exit(0); /* the server's end is gone */
}

/* One request from the server: remember it in its slot and send the echo. */
static void handleRequest(Pinger *pg, const char *buf, ssize_t n)
{
    if (n == PINGER_CLOSE_LEN && memcmp(buf, PINGER_CLOSE_TEXT, PINGER_CLOSE_LEN) == 0)
        exit(0);
    static pingerEchoData req;
    if (n < PINGER_ECHO_HDR_SZ || n > (ssize_t)sizeof(req)) {
        fprintf(stderr, "pinger: request of %d bytes ignored\n", (int)n);
        return;
    }
    memset(&req, 0, sizeof(req));
    memcpy(&req, buf, (size_t)n);
    if (req.psize < 0 || req.psize > PINGER_PAYLOAD_SZ || PINGER_ECHO_HDR_SZ + req.psize != n) {
        fprintf(stderr, "pinger: request with payload length %d in %d bytes ignored\n", req.psize, (int)n);
        return;
    }
    if (req.opcode != PINGER_ECHO && req.opcode != PINGER_DOMAIN_PING) {
        fprintf(stderr, "pinger: request with opcode %d ignored\n", (int)req.opcode);
        return;
    }
    unsigned short seq = pg->next_seq++;
    PingSlot &s = pg->slots[seq % PINGER_SLOTS];
    s.in_use = 1;
    s.seq = seq;
    s.to = req.to;
    s.opcode = req.opcode;
    s.payload.assign(req.payload, (size_t)req.psize);
    clock_gettime(CLOCK_MONOTONIC, &s.sent);

    unsigned char pkt[sizeof(struct icmphdr) + PINGER_ICMP_DATA];
    memset(pkt, 0, sizeof(pkt));
    struct icmphdr *ic = (struct icmphdr *)pkt;
    ic->type = ICMP_ECHO;
    ic->code = 0;
    ic->un.echo.id = htons(pg->ident); /* a datagram socket puts its own */
    ic->un.echo.sequence = htons(seq);
    memcpy(pkt + sizeof(*ic), &s.sent, sizeof(s.sent));
    ic->checksum = icmpChecksum(pkt, sizeof(pkt));
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr = req.to;
    if (sendto(pg->icmp, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to)) < 0) {
        fprintf(stderr, "pinger: sendto %s: %s\n", inet_ntoa(req.to), strerror(errno));
        s.in_use = 0;
    }
}

/* Hops from the TTL left in a reply: the distance below the nearest
 * common initial TTL at or above it. */
static int hopsFromTtl(int ttl)
{
    static const int initial[] = {32, 64, 128, 255};
    for (int i : initial)
        if (ttl <= i)
            return i - ttl;
    return 0;
}

/* One datagram from the ICMP socket: an echo reply to one of our requests
 * becomes a result. */
static void handleIcmp(Pinger *pg)
{
    static unsigned char buf[PINGER_ICMP_BUF];
    char control[256];
    struct sockaddr_in from;
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(pg->icmp, &msg, MSG_DONTWAIT);
    if (n <= 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned char *p = buf;
    size_t len = (size_t)n;
    int ttl = -1;
    if (pg->raw) {
        if (len < sizeof(struct iphdr))
            return;
        const struct iphdr *ip = (const struct iphdr *)buf;
        size_t hlen = (size_t)ip->ihl * 4;
        if (hlen < sizeof(struct iphdr) || hlen > len)
            return;
        ttl = ip->ttl;
        p += hlen;
        len -= hlen;
    } else {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
    }
    if (len < sizeof(struct icmphdr))
        return;
    const struct icmphdr *ic = (const struct icmphdr *)p;
    if (ic->type != ICMP_ECHOREPLY)
        return;
    /* A raw socket sees every echo reply of the host; a datagram socket
     * only those of its own identifier. */
    if (pg->raw && ntohs(ic->un.echo.id) != pg->ident)
        return;
    unsigned short seq = ntohs(ic->un.echo.sequence);
    PingSlot &s = pg->slots[seq % PINGER_SLOTS];
    if (!s.in_use || s.seq != seq || s.to.s_addr != from.sin_addr.s_addr)
        return;
    s.in_use = 0;
    long long ms = (long long)(now.tv_sec - s.sent.tv_sec) * 1000 + (now.tv_nsec - s.sent.tv_nsec) / 1000000;
    static pingerReplyData r;
    memset(&r, 0, sizeof(r));
    r.from = s.to;
    r.opcode = s.opcode;
    r.rtt = ms < 0 ? 0 : (ms > INT_MAX ? INT_MAX : (int)ms);
    r.hops = ttl < 0 ? 0 : hopsFromTtl(ttl);
    r.psize = (int)s.payload.size();
    memcpy(r.payload, s.payload.data(), s.payload.size());
    sendToServer(pg, &r);
}

int main(int argc, char **argv)
{
    static Pinger pg;
    HelperLink link;
    if (!helperLinkArgs(argc, argv, &link).empty() || link.convention.empty())
        usage();
    if (!helperLinkSocket("pinger", link.convention, &pg.link))
        return 1;
    pid_t parent = getppid();
    pg.icmp = openIcmpSocket(&pg);
    if (pg.icmp < 0) {
        /* Anything but the greeting ends the server's wait at once; it
         * would otherwise wait out its greeting time-out. */
        send(pg.link, PINGER_NO_SOCKET_TEXT, sizeof(PINGER_NO_SOCKET_TEXT) - 1, 0);
        return 1;
    }
    dropCapabilities();
    pg.ident = (unsigned short)(getpid() & 0xffff);
    pg.slots.assign(PINGER_SLOTS, PingSlot{});
    if (send(pg.link, helperGreeting, HELPER_GREETING_LEN, 0) < 0) {
        fprintf(stderr, "pinger: greeting: %s\n", strerror(errno));
        return 1;
    }
    static char req[sizeof(pingerEchoData) + 1];
    for (;;) {
        struct pollfd pfd[2] = {{pg.link, POLLIN, 0}, {pg.icmp, POLLIN, 0}};
        int x = poll(pfd, 2, PINGER_PARENT_CHECK_MS);
        if (x < 0 && errno != EINTR) {
            fprintf(stderr, "pinger: poll: %s\n", strerror(errno));
            return 1;
        }
        if (getppid() != parent)
            return 0;
        if (x <= 0)
            continue;
        if (pfd[1].revents & POLLIN)
            handleIcmp(&pg);
        if (pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            /* One byte more than the largest request shows an oversized one. */
            ssize_t n = recv(pg.link, req, sizeof(req), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == ECONNREFUSED)
                    return 0;
                if (errno != EAGAIN && errno != EINTR) {
                    fprintf(stderr, "pinger: recv: %s\n", strerror(errno));
                    return 1;
                }
            } else if (n > 0) {
                handleRequest(&pg, req, n);
            }
        }
    }
}
