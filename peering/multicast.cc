/*
 * Multicast membership of the incoming ICP socket and the TTL of outgoing
 * multicast queries.
 */
#include "peering/multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"

// Joins the incoming ICP socket to the configured multicast groups and sets the TTL for multicast
// sends. mcastJoinGroups looks up each configured name, and the lookup's callback adds a
// membership for each address found. The callback reads theInIcpConnection when it runs, so it
// does nothing if the socket has been closed by then.
void comm_join_mcast_groups(const ipcache_addr_list *ia, void *)
{
    int fd = theInIcpConnection;
    if (ia == nullptr) {
        debug(7, 0)("comm_join_mcast_groups: Unknown host\n");
        return;
    }
    if (fd < 0)
        return;
    for (int i = 0; i < (int)ia->count; i++) {
        debug(7, 10)("Listening for ICP requests on %s\n", inet_ntoa(ia->in_addrs[i]));
        struct ip_mreq mr;
        mr.imr_multiaddr.s_addr = ia->in_addrs[i].s_addr;
        mr.imr_interface.s_addr = INADDR_ANY;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0)
            debug(7, 1)("comm_join_mcast_groups: FD %d, [%s]\n", fd, inet_ntoa(ia->in_addrs[i]));
        /* The cache's own queries to the group must not come back to it. */
        unsigned char c = 0;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &c, sizeof(c)) < 0)
            debug(7, 1)("Can't disable multicast loopback: %s\n", xstrerror());
    }
}

// The option takes one byte, so ttl should lie in 0 .. 255. A failure is logged but still returns
// 0, so callers cannot detect it.
int comm_set_mcast_ttl(int fd, int ttl)
{
    unsigned char c = (unsigned char)ttl;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &c, sizeof(c)) < 0)
        debug(50, 1)("comm_set_mcast_ttl: FD %d, TTL: %d: %s\n", fd, ttl, xstrerror());
    return 0;
}

void mcastJoinGroups(void)
{
    for (wordlist *s = Config.mcast_groups; s; s = s->next)
        ipcache_nbgethostbyname(s->key, comm_join_mcast_groups, nullptr);
}
