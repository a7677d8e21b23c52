/*
 * The hierarchy record: how one request was forwarded (the hierarchy code,
 * the server host, the neighbour query round and digest lookup of its
 * selection). Peer selection fills it, the request carries it and the access
 * log prints it, so it lives below all three.
 */
#pragma once

#include <sys/time.h>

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
