/*
 * The network measurement database: for each /24 network the proxy has
 * fetched from, the round-trip time and hop count the pinger measured, the
 * host names that lie in it, and what neighbour caches reported about their
 * own distance to it. Forwarding, URN resolution and the ICP server ask for
 * measurements; peer selection and the ICP server read them. The database
 * is saved to "netdb_state" in the first cache directory every hour and read
 * back at start-up, served to neighbours in a binary form at
 * /brelk-internal-dynamic/netdb, and fetched from them in that form. Also
 * the "netdb" page.
 */
#pragma once

#include <netinet/in.h>

#include <ctime>

#include "lib/hash.h"

struct peer;
struct request_t;
struct Packer;
struct StoreEntry;

/* Replies over which rtt and hops are averaged. */
#define NETDB_AVG_FACTOR 5
/* Bytes of the dotted network text, NUL included. */
#define NETDB_NETWORK_SZ 16
/* Networks served in the exchange have an rtt above 0 and at most this. */
#define NETDB_EX_MAX_RTT 60000.0
/* Figures taken from the state file, an exchange or the pinger are used
 * only within these bounds (ms, hops): larger values measure nothing real. */
#define NETDB_MAX_RTT 3600000.0
#define NETDB_MAX_HOPS 255.0

/* The exchange: records of three typed fields, each a type byte and a
 * 32-bit value in network byte order. */
#define NETDB_EX_NETWORK 1
#define NETDB_EX_RTT 2
#define NETDB_EX_HOPS 3
#define NETDB_EX_RECORD_SZ 15
/* Records parsed per delivery of an exchange fetch. */
#define NETDB_EX_RECORDS_PER_CALL 20
/* The buffer of an exchange fetch, and the pieces a served exchange is
 * appended in. */
#define NETDB_EX_BUF_SZ 4096

/* Seconds after a neighbour's address is resolved until its exchange is
 * fetched. */
#define NETDB_EXCHANGE_DELAY 30.0

/* Seconds between two saves of the state file. */
#define NETDB_SAVE_PERIOD 3600.0

struct netdbEntry;

/* One host name of a network, from the "net_db_name" pool; hashed by name
 * in the host table. */
struct net_db_name {
    hash_link hash;           /* key: the host name, owned */
    net_db_name *next;        /* the next name of the same network */
    netdbEntry *net_db_entry; /* the network the host lies in */
};

/* What one neighbour reported about a network. */
struct net_db_peer {
    const char *peername; /* interned neighbour host name, never freed */
    double hops;
    double rtt;
};

/* The measurements of one /24 network, from the "netdbEntry" pool; hashed
 * by its network text. */
struct netdbEntry {
    hash_link hash;                   /* key: network */
    char network[NETDB_NETWORK_SZ];   /* dotted address with the last octet 0 */
    int pings_sent;
    int pings_recv;
    double hops;                      /* average */
    double rtt;                       /* average, ms */
    time_t next_ping_time;
    time_t last_use_time;
    int link_count;                   /* host names linked to it */
    net_db_name *hosts;               /* newest first */
    net_db_peer *peers;               /* sorted by ascending rtt; owned */
    int n_peers_alloc;
    int n_peers;
};

/*
 * Start-up (later calls do nothing): creates the tables sized from
 * "netdb_high", queues the first save, reloads the state file of the first
 * cache directory (a missing file is no error), makes failed connects with
 * "test_reachability" forget their network and registers the "netdb" page.
 * REQUIRES: the store's cache directories are configured.
 */
void netdbInit(void);

/*
 * Frees every network, host name and neighbour report and the tables, and
 * withdraws the queued save, so that netdbInit starts afresh.
 */
void netdbFreeMemory(void);

/*
 * Asks for a measurement of hostname's network: unless its network is known
 * and not yet due, the name is resolved (through the IP cache) and, when the
 * network is due, the pinger is asked. The host is linked to the network of
 * its address, moving it when the address changed networks.
 */
void netdbPingSite(const char *hostname);

/* A result from the pinger for the network of from: counted and averaged
 * into its rtt (below 1 ms counts as 1) and hops. Unknown networks are
 * ignored. */
void netdbHandlePingReply(const struct sockaddr_in *from, int hops, int rtt);

/* The averages of host's network rounded to whole numbers, 0 when the host
 * is unknown; both note the network as used now. */
int netdbHostRtt(const char *host);
int netdbHostHops(const char *host);

/* The received count and rounded averages of host's network; the outputs
 * stay as they are when the host is unknown. Does not note any use. */
void netdbHostData(const char *host, int *samples, int *rtt, int *hops);

/* Parent p reported rtt and hops to the request's host (from an ICP
 * reply); recorded when the host is known. REQUIRES: request, p. */
void netdbUpdatePeer(request_t *request, peer *p, int rtt, int hops);

/*
 * The parent to use for the request by the neighbours' reports: walking
 * them by ascending rtt, the first that is a parent for the request and
 * passes peerHTTPOkay; none when the request's host (by name, else by its
 * cached address) is unknown, or as soon as this proxy's own measured rtt
 * is below the report's (going direct is closer). Starts no lookup.
 */
peer *netdbClosestParent(request_t *request);

/* Forgets the network of addr (after a failed connect with
 * "test_reachability"); nothing when it is unknown. */
void netdbDeleteAddrNetwork(struct in_addr addr);

/*
 * Writes the exchange reply into the pending entry: the reply header
 * (HTTP/1.0 200, expiring now) and one record per network with a measured
 * rtt up to NETDB_EX_MAX_RTT; completes the entry. REQUIRES: a pending
 * entry with a MemObject and no data.
 */
void netdbBinaryExchange(StoreEntry *entry);

/*
 * Event "netdbExchangeStart" (data: the neighbour, a peer): fetches the
 * neighbour's exchange through the store and forwarding and records its
 * figures as that neighbour's reports. The neighbour is locked while the
 * fetch runs; a neighbour that became invalid ends it.
 */
void netdbExchangeStart(void *data);

/*
 * Event "netdbSaveState": writes every network with a reply to
 * "netdb_state" in the first cache directory through the disk write queue,
 * into a temporary file that is renamed into place once it is complete;
 * then queues the next save. A file that cannot be opened ends the saves.
 */
void netdbSaveState(void *unused);

/* The "netdb" page: every network by ascending rtt with its counts,
 * averages, host names and neighbour reports. */
void netdbDump(Packer *p);
