/*
 * Peer selection: for each request to be fetched, the ordered list of
 * servers to try (neighbour caches and/or the origin server), decided by
 * always_direct and never_direct, the neighbours' digests, one round of
 * neighbour queries with its replies and time-out, and the parent-choosing
 * rules; how the choice was made goes into the request's hierarchy record,
 * which the access log prints. Forwarding and the tunnel start selections.
 * This header also holds the records forwarding, the access log and the
 * client side share with it: the hierarchy codes and their printed names,
 * the forwarding record and the server list. Debug section 44.
 *
 * A selection moves through: checking always_direct / never_direct ->
 * (with a store entry) the neighbour step, possibly waiting for replies
 * (entry PING_WAITING) -> the reply step -> parents and DIRECT -> finish,
 * which hands the list over exactly once and frees the state.
 */
#pragma once

#include <sys/time.h>

#include <netinet/in.h>

#include <ctime>

struct aclCheck_t;
struct peer;
struct request_t;
struct StoreEntry;

/* How the server of a request was chosen; printed through hierCodeStr. */
enum hier_code {
    HIER_NONE = 0,
    HIER_DIRECT = 1,
    HIER_SIBLING_HIT = 2,
    HIER_PARENT_HIT = 3,
    HIER_DEFAULT_PARENT = 4,
    HIER_SINGLE_PARENT = 5,
    HIER_FIRST_UP_PARENT = 6,
    HIER_FIRST_PARENT_MISS = 7,
    HIER_CLOSEST_PARENT_MISS = 8,
    HIER_CLOSEST_PARENT = 9,
    HIER_CLOSEST_DIRECT = 10,
    HIER_NO_DIRECT_FAIL = 11,
    HIER_SOURCE_FASTEST = 12,
    HIER_ROUNDROBIN_PARENT = 13,
    HIER_CACHE_DIGEST_HIT = 14,
    HIER_ANY_PARENT = 15,
    HIER_MAX = 16
};

/* Printed names indexed by hier_code; HIER_MAX prints "INVALID CODE". */
inline const char *const hierCodeStr[HIER_MAX + 1] = {
    "NONE",
    "DIRECT",
    "SIBLING_HIT",
    "PARENT_HIT",
    "DEFAULT_PARENT",
    "SINGLE_PARENT",
    "FIRST_UP_PARENT",
    "FIRST_PARENT_MISS",
    "CLOSEST_PARENT_MISS",
    "CLOSEST_PARENT",
    "CLOSEST_DIRECT",
    "NO_DIRECT_FAIL",
    "SOURCE_FASTEST",
    "ROUNDROBIN_PARENT",
    "CACHE_DIGEST_HIT",
    "ANY_PARENT",
    "INVALID CODE",
};

/* The printed name of code; "INVALID CODE" for a value outside the table. */
inline const char *hierCodeName(int code)
{
    return (code >= 0 && code < HIER_MAX) ? hierCodeStr[code] : hierCodeStr[HIER_MAX];
}

/* Outcome of a neighbour digest lookup. */
enum digest_lookup_t {
    LOOKUP_NONE = 0,
    LOOKUP_HIT = 1,
    LOOKUP_MISS = 2
};

/* One round of ICP/HTCP queries of a selection. */
struct ping_data {
    struct timeval start;    /* when the queries were sent */
    struct timeval stop;     /* when the selection ended */
    int n_sent;              /* queries sent */
    int n_recv;              /* replies received */
    int n_replies_expected;
    int timeout;             /* milliseconds */
    int timedout;            /* 1 when the time-out ended the wait */
    int best_weighted_rtt;   /* ms; best first-parent-miss value */
    int closest_parent_rtt;  /* ms; best reported source RTT */
};

/* Size of the host fields of a forwarding record (127 characters kept). */
#define HIER_HOST_SZ 128

/* Values of HierarchyLogEntry.select_method. */
#define HIER_SELECT_DIGEST 1
#define HIER_SELECT_ICP 2
#define HIER_SELECT_NETDB 3

/*
 * How one request was forwarded. Embedded in request_t (field hier) and in
 * every access-log record; a zeroed record means "not forwarded" (HIER_NONE,
 * empty host). Copied whole, so it owns no memory.
 */
struct HierarchyLogEntry {
    hier_code code;                 /* set with host by hierarchyNote */
    char host[HIER_HOST_SZ];        /* server host; empty = none */
    ping_data ping;                 /* copied at the end of the selection */
    char digest_host[HIER_HOST_SZ]; /* neighbour whose digest was tested */
    int select_method;              /* HIER_SELECT_*, 0 = not recorded */
    digest_lookup_t digest_lookup;
    int digest_choices;
    int digest_rtt_choices;
    struct timeval select_start;    /* when the selection started */
    struct timeval store_complete_time; /* when the object completed */
};

/*
 * One candidate server of a selection, from the "FwdServer" pool. peer is a
 * neighbour locked as callback data, or none for the origin server. The list
 * is in decision order and belongs to whoever received it from the
 * selection, who frees it and releases the locks.
 */
struct FwdServer {
    struct peer *peer;
    hier_code code;
    FwdServer *next;
};

/* Receives the server list of a selection (possibly empty, then NULL);
 * ownership of the list passes to the receiver. */
typedef void PeerSelectCallback(FwdServer *servers, void *data);

/* Printed names of ps_state.direct. */
enum direct_t {
    DIRECT_UNKNOWN = 0,
    DIRECT_NO = 1,
    DIRECT_MAYBE = 2,
    DIRECT_YES = 3
};
extern const char *const directStateStr[4];

/*
 * One selection (pool "ps_state"), registered as callback data; also the
 * state of a multicast member count (request, entry, callback_data = the
 * group, ping). Lives from peerSelect until the list is handed over.
 */
struct ps_state {
    request_t *request;          /* linked */
    StoreEntry *entry;           /* locked, or none */
    int always_direct;           /* 0 not checked, 1 allowed, -1 denied */
    int never_direct;            /* 0 not checked, 1 allowed, -1 denied */
    direct_t direct;
    PeerSelectCallback *callback;
    void *callback_data;         /* locked */
    FwdServer *servers;          /* the list being built; owned */
    struct sockaddr_in first_parent_miss;   /* all zero = none */
    struct sockaddr_in closest_parent_miss; /* all zero = none */
    peer *hit;                   /* the neighbour that answered a hit */
    int hit_type;                /* its peer_type_t for the request */
    ping_data ping;
    aclCheck_t *acl_checklist;   /* the check in progress, or none */
};

/*
 * Starts a selection of servers for request (fetched into entry, or none
 * for a tunnel). callback(list, data) is made exactly once, possibly before
 * this returns, unless data has become invalid by then (the list is then
 * freed). data must be registered callback data; it is locked meanwhile.
 */
void peerSelect(request_t *request, StoreEntry *entry, PeerSelectCallback *callback, void *data);
/* Start-up and every reconfiguration: clears the time-out count. */
void peerSelectInit(void);
/* Frees every element of *list (forwarding and the tunnel, which own the
 * lists they receive), releasing each neighbour's lock; *list becomes
 * NULL. */
void fwdServerListFree(FwdServer **list);
/* Appends a server (p locked, or none for DIRECT) to *list. */
void peerAddFwdServer(FwdServer **list, struct peer *p, hier_code code);
/* Selections that ended by their time-out since peerSelectInit. */
extern int peerSelectTimeouts;
