/*
 * Neighbour caches: the peer record of one "cache_peer" line with its domain
 * lists, access list and run-time state. The configuration reader creates the
 * records and fills the configured fields; the neighbour code keeps the
 * run-time fields, and peer selection, ICP, HTCP, digests and forwarding read
 * them.
 */
#pragma once

#include <ctime>
#include <netinet/in.h>

struct acl_access;
struct PeerDigest;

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

/* The option words of a "cache_peer" line; the bits in this order have the
 * values 0x01 to 0x100. */
struct peer_options {
    unsigned int proxy_only : 1;          /* 0x01 "proxy-only" */
    unsigned int no_query : 1;            /* 0x02 "no-query" */
    unsigned int no_digest : 1;           /* 0x04 "no-digest" */
    unsigned int default_parent : 1;      /* 0x08 "default" */
    unsigned int round_robin : 1;         /* 0x10 "round-robin" */
    unsigned int multicast_responder : 1; /* 0x20 "multicast-responder" */
    unsigned int closest_only : 1;        /* 0x40 "closest-only" */
    unsigned int htcp : 1;                /* 0x80 "htcp" */
    unsigned int no_netdb_exchange : 1;   /* 0x100 "no-netdb-exchange" */
};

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
