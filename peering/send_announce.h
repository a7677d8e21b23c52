/*
 * Announcements: when "announce_period" is set, the cache sends a short UDP
 * text about itself (version, host and ports, administrator, time, and the
 * contents of "announce_file") to "announce_host":"announce_port" from the
 * outgoing ICP socket, every period. The main program queues the first
 * cycle an hour after start-up.
 */
#pragma once

#include "lookup/ipcache.h"

/* The whole announcement, its terminating NUL included, fits in this. */
#define ANNOUNCE_BUF_SZ 5120
/* Each formatted line is cut to one less than this. */
#define ANNOUNCE_LINE_SZ 256
/* Seconds after start-up of the first cycle. */
#define ANNOUNCE_FIRST_DELAY 3600.0

/*
 * Event "start_announce": unless announcing is off or the outgoing ICP
 * socket is closed (then the cycle ends), looks "announce_host" up with
 * send_announce as callback and queues itself again after
 * "announce_period" seconds.
 */
void start_announce(void *unused);

/*
 * Host-lookup callback of one announcement: builds the text and sends it,
 * NUL included, as one datagram from the outgoing ICP socket to the first
 * address at "announce_port". data is the callback-data token registered
 * for this lookup, which it frees. A failed lookup, a closed socket or a
 * failed send is logged and ends this announcement.
 */
void send_announce(const ipcache_addr_list *addrs, void *data);
