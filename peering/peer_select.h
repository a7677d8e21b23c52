/*
 * Peer selection: for each request to be fetched, the ordered list of
 * servers to try (neighbour caches and/or the origin server), decided by
 * always_direct and never_direct, the neighbours' digests, one round of
 * neighbour queries with its replies and time-out, and the parent-choosing
 * rules; how the choice was made goes into the request's hierarchy record,
 * which the access log prints. Forwarding and the tunnel start selections.
 * The hierarchy codes, their printed names and the hierarchy record are in
 * http/hierarchy.h; this header holds the server list. Debug section 44.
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

#include "http/hierarchy.h"

struct aclCheck_t;
struct peer;
struct request_t;
struct StoreEntry;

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
