/*
 * Multicast on the ICP sockets: the incoming socket joins the groups named by
 * "mcast_groups", so that queries sent to a group reach this cache, and the
 * outgoing socket's multicast TTL is set before a query goes to a multicast
 * neighbour. The ICP module starts the joins when it opens its sockets; the
 * neighbour code sets the TTL.
 */
#pragma once

#include "lookup/ipcache.h"

/*
 * Host-lookup callback (IpcacheCallback) of one "mcast_groups" name: joins
 * every resolved group on the incoming ICP socket (interface: any) and
 * switches multicast loopback off there. Failures are logged and skipped;
 * a failed lookup logs "Unknown host". data is unused.
 */
void comm_join_mcast_groups(const ipcache_addr_list *addrs, void *data);

/* Sets the multicast time-to-live of fd's outgoing datagrams (one byte);
 * a failure is logged. Returns 0. */
int comm_set_mcast_ttl(int fd, int ttl);

/* Starts a lookup of every "mcast_groups" name with comm_join_mcast_groups
 * as its callback; the joins happen as the answers arrive. */
void mcastJoinGroups(void);
