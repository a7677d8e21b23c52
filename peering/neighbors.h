/*
 * Neighbour caches: the peer record of one "cache_peer" line with its domain
 * lists, access list and run-time state. The configuration reader creates the
 * records and fills the configured fields; the neighbour code keeps the
 * run-time fields: it resolves the neighbours' addresses, decides which of
 * them may be used for a request and as what type, tracks whether each is
 * up (connect failures, TCP probes, query replies), offers the parent
 * choices of peer selection, sends the query rounds and matches their
 * replies (ICP, and HTCP through the same reply handling), counts the
 * members of multicast groups, and publishes the pages "server_list" and
 * "non_peers". Peer selection, ICP, HTCP, digests and forwarding read the
 * records. Debug section 15 (unmatched keys 12).
 */
#pragma once

#include <ctime>
#include <netinet/in.h>

#include "http/url.h"
#include "peering/peer_select.h"
#include "store/store_key_md5.h"

struct acl_access;
struct htcpReplyData;
struct icp_common_t;
struct Packer;
struct PeerDigest;
struct request_t;
struct StoreEntry;

/* At most this many resolved addresses are kept per neighbour. */
#define PEER_MAX_ADDRESSES 10
/* ICP opcodes counted per neighbour (0..23). */
#define PEER_ICP_OPCODE_COUNT 24
/* TCP health of a neighbour whose connects succeed; each failure lowers it by
 * one, 0 is down. */
#define PEER_TCP_MAGIC_COUNT 10
/* Highest multicast time-to-live accepted from "ttl=". */
#define PEER_MAX_MCAST_TTL 128

/* The type of a neighbour, as configured or as chosen for one request. */
enum peer_type_t {
    PEER_NONE = 0,      /* "Non-Peer": sender of ICP replies that is not configured */
    PEER_SIBLING = 1,   /* "Sibling" */
    PEER_PARENT = 2,    /* "Parent" */
    PEER_MULTICAST = 3  /* "Multicast Group" */
};

/* What was last logged about a neighbour's liveness. */
enum peer_state_t {
    PEER_DEAD = 0,
    PEER_ALIVE = 1
};

/* One "cache_peer_domain" entry; do_ping is 0 for a domain written "!domain". */
struct domain_ping {
    char *domain; /* owned */
    int do_ping;
    domain_ping *next;
};

/* One "neighbor_type_domain" entry: the type to use for hosts in the domain. */
struct domain_type {
    char *domain; /* owned */
    peer_type_t type;
    domain_type *next;
};

/* The flag words of a "cache_peer" line, one field each (0 or 1). */
struct peer_options {
    unsigned char proxy_only;          /* "proxy-only" */
    unsigned char no_query;            /* "no-query" */
    unsigned char no_digest;           /* "no-digest" */
    unsigned char default_parent;      /* "default" */
    unsigned char round_robin;         /* "round-robin" */
    unsigned char multicast_responder; /* "multicast-responder" */
    unsigned char closest_only;        /* "closest-only" */
    unsigned char htcp;                /* "htcp" */
    unsigned char no_netdb_exchange;   /* "no-netdb-exchange" */
};

/* One flag word and its field: the table that the "cache_peer" parser
 * reads and the option dump writes, in the dump's order. */
struct peer_option_word {
    const char *word;
    unsigned char peer_options::*flag;
};
extern const peer_option_word peerOptionWords[];
extern const int peerOptionWordCount;

/*
 * One neighbour cache. Allocated zeroed from the "peer" memory pool and
 * registered as callback data; never freed directly (cbdataFree), so that
 * events and lookups still holding it stay safe. Some fields are known by two
 * names (anonymous unions): both name the same storage.
 */
struct peer {
    char *host;                  /* as configured; owned */
    peer_type_t type;            /* configured type */
    struct sockaddr_in in_addr;  /* where ICP and HTCP queries go */
    struct {
        int pings_sent;
        int pings_acked;
        int fetches;
        int rtt;                 /* ms, running average */
        int ignored_replies;
        int n_keepalives_sent;
        int n_keepalives_recv;
        time_t last_query;
        time_t last_reply;
        union {
            int logged_state;    /* peer_state_t; PEER_ALIVE when created */
            int alive_logged;
        };
    } stats;
    struct {
        int version;             /* ICP version of the last reply; 2 at first */
        int counts[PEER_ICP_OPCODE_COUNT];
        unsigned short port;
    } icp;
    struct {
        double version;          /* version value of the last HTCP reply */
        int counts[2];           /* [0] misses, [1] hits */
    } htcp;
    unsigned short http_port;
    domain_ping *domain_list;    /* "cache_peer_domain" entries, in file order */
    union {
        domain_type *typelist;   /* "neighbor_type_domain" entries, in file order */
        domain_type *type_domains;
    };
    acl_access *access;          /* "cache_peer_access" lines */
    peer_options options;
    int weight;                  /* at least 1 */
    struct {
        double avg_n_members;
        int n_times_counted;
        int n_replies_expected;
        int ttl;                 /* 0..PEER_MAX_MCAST_TTL */
        struct {
            unsigned int count_event_pending : 1;
            unsigned int counting : 1;
        } flags;
    } mcast;
    PeerDigest *digest;          /* locked callback data, or none with no-digest */
    union {
        int tcp_up;              /* TCP health, PEER_TCP_MAGIC_COUNT down to 0 */
        int tcp_health;
    };
    time_t last_fail_time;
    struct in_addr addresses[PEER_MAX_ADDRESSES];
    int n_addresses;
    int rr_count;
    peer *next;                  /* next in Config.peers */
    int test_fd;                 /* socket of the current TCP probe */
    char *login;                 /* credentials sent to this neighbour; a secret,
                                    never logged or shown; owned */
};

/* Senders of ignored replies that are no neighbour are remembered up to this
 * many; the oldest is forgotten for a new one. */
#define NON_PEER_MAX 100
/* RTT samples outside 1 .. this many ms are not averaged. */
#define PEER_RTT_MAX_SAMPLE 10000
/* Replies over which a neighbour's RTT is averaged. */
#define RTT_AV_FACTOR 50
/* Multicast member counts averaged, and seconds between counts. */
#define PEER_MCAST_COUNT_AV_FACTOR 10
#define PEER_MCAST_COUNT_RATE 900
/* Probe delays after a first failed connect and after a failed probe. */
#define PEER_PROBE_FIRST_DELAY 30
#define PEER_PROBE_RETRY_DELAY 60
/* A neighbour answering ICP_DENIED to more than this share (percent) of more
 * than PEER_DENIED_MIN_REPLIES replies is removed. */
#define PEER_DENIED_PERCENT 95
#define PEER_DENIED_MIN_REPLIES 100

/* Receives the replies of a query round: p is the neighbour (none for an
 * HTCP answer from a sender that is no neighbour), type its peer_type_t for
 * the request, proto PROTO_ICP (reply: the host-order icp_common_t) or
 * PROTO_HTCP (reply: the htcpReplyData of peering/htcp.h); data as given to neighborsUdpPing.
 * The same type as the store's PingReplyCallback, kept in the MemObject. */
typedef void PeerPingReplyCallback(peer *p, int type, protocol_t proto, void *reply, void *data);

/* The neighbours that sent replies without being configured, newest first. */
extern peer *nonPeerList;

/* ---- the list ---- */

/* The first neighbour of Config.peers, and the one after p; none at the end. */
peer *getFirstPeer(void);
peer *getNextPeer(peer *p);
/* The first neighbour whose host equals name ignoring case, or none. */
peer *peerFindByName(const char *name);
/* The neighbour one of whose addresses and whose ICP port are the sender's,
 * or none. */
peer *whichPeer(const struct sockaddr_in *from);
/* "Non-Peer", "Sibling", "Multicast Group" or "Parent" (any other value). */
const char *neighborTypeStr(const peer *p);
/* Release function of a peer record (cbdataAdd): frees its lists, texts and
 * access list and unlocks its digest state. */
void peerDestroy(void *data, int id);
/* Writes the options of e to p in configuration syntax, a login only as
 * "login=XXXXXXXXXX", then "\n" (the "server_list" page and the
 * configuration dump). */
void dump_peer_options(Packer *p, const peer *e);

/* ---- use for a request ---- */

/* The type of the first typelist entry whose domain holds the request's
 * host (and is not PEER_NONE), else p's configured type. */
peer_type_t neighborType(const peer *p, const request_t *request);
/* 1 when p may be used for request (sibling restrictions, domain list,
 * cache_peer_access). REQUIRES: request. */
int peerAllowedToUse(const peer *p, request_t *request);
/* 1 when p counts as up: TCP not failed for good, and it answered its
 * recent queries. */
int neighborUp(const peer *p);
/* peerAllowedToUse and neighborUp. */
int peerHTTPOkay(const peer *p, request_t *request);
/* Parent choices among the neighbours that are parents for request and
 * pass peerHTTPOkay, in configuration order; none when there is none. The
 * round-robin choice counts the one it returns. */
peer *getDefaultParent(request_t *request);
peer *getRoundRobinParent(request_t *request);
peer *getFirstUpParent(request_t *request);
peer *getAnyParent(request_t *request);
/* How many neighbours neighborsUdpPing would query for request. */
int neighborsCount(request_t *request);

/* ---- health ---- */

/* A TCP connection to p failed (forwarding, the tunnel): counts it down; the
 * first failure of a healthy neighbour starts the probes that bring it back. */
void peerConnectFailed(peer *p);
/* Start-up and every reconfiguration, on the outgoing ICP socket: resolves
 * the neighbours, starts the periodic refresh and registers the pages. */
void neighborsOpen(int fd);
/* The digest state of p is gone: clears p->digest and drops its lock. */
void peerNoteDigestGone(peer *p);
/* The pages "server_list" and "non_peers". */
void neighborDumpPeers(Packer *p);
void neighborDumpNonPeers(Packer *p);

/* ---- query rounds ---- */

/*
 * Sends one round of queries for entry (whose request is request) to every
 * neighbour that may be asked, starting at the neighbour after the last
 * round's first. The replies reach callback(…, data) while the entry is
 * PING_WAITING (the caller sets that). *exprep (replies to expect) is added
 * to and must start at 0; *timeout is set to the milliseconds to wait.
 * Returns the number of neighbours queried; with no neighbour 0 and nothing
 * changes. Fatal without an outgoing ICP socket when neighbours exist.
 * REQUIRES: entry is not swapping out.
 */
int neighborsUdpPing(request_t *request, StoreEntry *entry, PeerPingReplyCallback *callback,
                     void *data, int *exprep, int *timeout);
/* An ICP reply from a neighbour: key is the cache key it matches, header
 * the host-order header. */
void neighborsUdpAck(const StoreKey *key, icp_common_t *header, const struct sockaddr_in *from);
/* An HTCP reply (the HTCP module calls it). */
void neighborsHtcpReply(const StoreKey *key, htcpReplyData *reply, const struct sockaddr_in *from);
/* Counts a reply from a sender that is no neighbour in nonPeerList. */
void neighborCountIgnored(const struct sockaddr_in *from, int opcode);
/* Queues a member count of multicast group p in seconds (once). */
void peerCountMcastPeersSchedule(peer *p, time_t when);

/* ---- digests ---- */

/* The neighbour whose digest promises a hit for request, or none; records
 * the outcome in the request's hierarchy record. */
peer *neighborsDigestSelect(request_t *request, StoreEntry *entry);
/* The digest outcome of p for request. REQUIRES: p and request. */
digest_lookup_t peerDigestLookup(peer *p, request_t *request, StoreEntry *entry);
/* Records the digest outcome (and its neighbour, or none) in the request's
 * hierarchy record. */
void peerNoteDigestLookup(request_t *request, const peer *p, digest_lookup_t lookup);
/* "LOOKUP_NONE", "LOOKUP_HIT", "LOOKUP_MISS". */
extern const char *const lookupCodeStr[3];

/* Running average of RTT samples (ms) over at most RTT_AV_FACTOR replies:
 * ((n - 1) x old + sample) / n; samples outside 1 .. PEER_RTT_MAX_SAMPLE
 * leave it unchanged. */
int peerRttAverage(int old, int sample, int n);
