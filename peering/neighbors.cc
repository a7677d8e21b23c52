/*
 * Neighbour caches at run time: address refresh, eligibility and types per
 * request, up and down (connect failures, TCP probes, query replies), the
 * parent choices, the query rounds with their expected replies and
 * time-out, the matching of ICP and HTCP replies to waiting entries, the
 * removal of neighbours that deny nearly everything, the counting of
 * non-neighbour senders, multicast member counts, digest selection, and
 * the pages "server_list" and "non_peers". Debug section 15.
 */
#include "peering/neighbors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/rfc1123.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "lookup/comm_connect.h"
#include "lookup/ipcache.h"
#include "peering/CacheDigest.h"
#include "peering/htcp.h"
#include "peering/icp_v2.h"
#include "peering/multicast.h"
#include "peering/net_db.h"
#include "peering/peer_digest.h"
#include "peering/peer_select.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"
#include "store/store.h"

MEM_RECORD_SIZE(MEM_PS_STATE, ps_state);

// Senders of ICP replies that match no configured neighbour, newest at the head.
// neighborCountIgnored adds to it and holds it to NON_PEER_MAX records; neighborDumpNonPeers
// prints it.
peer *nonPeerList = nullptr;
static int nonPeerCount = 0;
/* Where the next query round and digest walk start. */
static peer *first_ping = nullptr;
/* UDP port of the "echo" service: a neighbour configured with it as ICP
 * port does not speak ICP and gets echo pings. */
static unsigned short echo_port = 0;

// Indexed directly by digest_lookup_t in peerNoteDigestLookup, so the order here has to follow the
// enum's values.
const char *const lookupCodeStr[3] = {"LOOKUP_NONE", "LOOKUP_HIT", "LOOKUP_MISS"};

static EventHandler peerCheckConnect;
static EventHandler peerRefreshDNS;
static EventHandler peerCountMcastPeersStart;
static EventHandler peerCountMcastPeersDone;

/* A neighbour with the "htcp" option is asked over HTCP; its ICP port is
 * its HTCP port. */
static int neighborUsesHtcp(const peer *p)
{
    return p->options.htcp;
}

/* ---- the list ---- */

peer *getFirstPeer(void)
{
    return Config.peers;
}

peer *getNextPeer(peer *p)
{
    return p->next;
}

// The comparison ignores case. If two neighbours share a host name, the earlier one in the list is
// returned.
peer *peerFindByName(const char *name)
{
    for (peer *p = Config.peers; p; p = p->next)
        if (strcasecmp(name, p->host) == 0)
            return p;
    return nullptr;
}

// A sender counts as a neighbour when both its source port and one of the resolved addresses
// match. A neighbour whose last lookup failed has n_addresses 0 and matches nothing, so its
// replies are then treated like those of a stranger.
peer *whichPeer(const struct sockaddr_in *from)
{
    debug(15, 3)("whichPeer: from %s port %d\n", inet_ntoa(from->sin_addr), (int)ntohs(from->sin_port));
    for (peer *p = Config.peers; p; p = p->next) {
        // icp.port is kept in host byte order and the socket address in network order, hence the
        // conversion.
        if (p->icp.port != ntohs(from->sin_port))
            continue;
        for (int j = 0; j < p->n_addresses; j++)
            if (p->addresses[j].s_addr == from->sin_addr.s_addr)
                return p;
    }
    return nullptr;
}

const char *neighborTypeStr(const peer *p)
{
    switch (p->type) {
    case PEER_NONE:
        return "Non-Peer";
    case PEER_SIBLING:
        return "Sibling";
    case PEER_MULTICAST:
        return "Multicast Group";
    default:
        return "Parent";
    }
}

// Has the signature of a cbdata free function, with id naming the memory pool the record goes back
// to. neighborCountIgnored also calls it directly for the records of nonPeerList.
void peerDestroy(void *data, int id)
{
    peer *p = static_cast<peer *>(data);
    while (p->domain_list) {
        domain_ping *d = p->domain_list;
        p->domain_list = d->next;
        xfree(d->domain);
        xfree(d);
    }
    while (p->typelist) {
        domain_type *t = p->typelist;
        p->typelist = t->next;
        xfree(t->domain);
        xfree(t);
    }
    aclDestroyAccessList(&p->access);
    // The neighbour owns a lock on its digest, not the digest itself, so the lock is dropped here
    // and the digest is not freed.
    if (p->digest) {
        cbdataUnlock(p->digest);
        p->digest = nullptr;
    }
    xfree(p->host);
    xfree(p->login);
    memFree(p, static_cast<mem_type>(id));
}

// Gives up the neighbour's lock and forgets the digest. From then on peerDigestLookup answers
// LOOKUP_NONE for this neighbour.
void peerNoteDigestGone(peer *p)
{
    if (p->digest) {
        cbdataUnlock(p->digest);
        p->digest = nullptr;
    }
}

/* The neighbour where the next walk starts; the head when the one noted
 * has left the list (a reconfiguration or a removal since). */
static peer *neighborsFirstPing(void)
{
    // first_ping may point to a record that has been freed, so it is compared by address and not
    // followed until it has been found in the current list.
    for (peer *p = Config.peers; p; p = p->next)
        if (p == first_ping)
            return p;
    first_ping = Config.peers;
    return first_ping;
}

// Treats the list as a ring: the successor of the last neighbour is the head. p must not be null.
static peer *neighborsNextInRing(peer *p)
{
    return p->next ? p->next : Config.peers;
}

/* ---- use for a request ---- */

peer_type_t neighborType(const peer *p, const request_t *request)
{
    // The first matching entry decides, so the order of the list matters. Entries of type
    // PEER_NONE are passed over, and without a match the neighbour's general type applies.
    for (const domain_type *d = p->typelist; d; d = d->next)
        if (d->type != PEER_NONE && urlDomainMatch(d->domain, request->host))
            return d->type;
    return p->type;
}

// Combines three tests that must all pass: the sibling restriction, the domain list and the access
// list. It says nothing about whether the neighbour is up; peerHTTPOkay adds that.
int peerAllowedToUse(const peer *p, request_t *request)
{
    xassert(request != nullptr);
    // A sibling is asked for what it already holds, so requests that bypass or revalidate cached
    // copies, or that were caught in a loop, do not go to one. The type is the one for this
    // request's host, not the general one.
    if (neighborType(p, request) == PEER_SIBLING) {
        if (request->flags.nocache || request->flags.refresh || request->flags.loop_detected ||
            request->flags.needs_validation)
            return 0;
    }
    if (p->domain_list == nullptr && p->access == nullptr)
        return 1;
    int do_ping = 1;
    // The first match ends the walk. With the entries "a.com" and "!b.com", host x.a.com gives 1
    // and x.b.com gives 0; x.c.com matches neither, so the last entry's 0 is inverted and gives 1.
    // With "a.com" alone, x.c.com gives 0.
    for (const domain_ping *d = p->domain_list; d; d = d->next) {
        if (urlDomainMatch(d->domain, request->host)) {
            do_ping = d->do_ping;
            break;
        }
        /* When nothing matches, the opposite of the last entry decides. */
        do_ping = !d->do_ping;
    }
    if (p->domain_list && !do_ping)
        return 0;
    if (p->access == nullptr)
        return 1;
    // The checklist lives for this one check and is released before returning. The fast check
    // gives its answer at once, so no callback is involved.
    aclCheck_t *checklist =
        aclChecklistCreate(p->access, request, request->client_addr, request->my_addr, nullptr, nullptr);
    int allowed = aclCheckFast(p->access, checklist);
    aclChecklistFree(checklist);
    return allowed;
}

// Judges from the failure counter and the two time stamps alone, without sending anything.
// neighborsUdpPing depends on it reading last_query before the new query is noted there.
int neighborUp(const peer *p)
{
    if (!p->tcp_up)
        return 0;
    // After a long time without queries the lack of replies proves nothing, so the neighbour gets
    // the benefit of the doubt and can be asked again.
    if (currentSeconds - p->stats.last_query > Config.dead_peer_timeout)
        return 1;
    // With a timeout of 10 seconds, a last query at 100 and a last reply at 85 give 15, so the
    // neighbour is down. A last reply at 95 gives 5 and it is up.
    if (p->stats.last_query - p->stats.last_reply > Config.dead_peer_timeout)
        return 0;
    return 1;
}

int peerHTTPOkay(const peer *p, request_t *request)
{
    return peerAllowedToUse(p, request) && neighborUp(p);
}

/* A parent for request that may be used now. */
static int neighborIsUsableParent(const peer *p, request_t *request)
{
    return neighborType(p, request) == PEER_PARENT && peerHTTPOkay(p, request);
}

peer *getDefaultParent(request_t *request)
{
    // List order decides between several default parents: a later one is used while the earlier
    // ones are down or not allowed for this request.
    for (peer *p = Config.peers; p; p = p->next) {
        if (!p->options.default_parent || !neighborIsUsableParent(p, request))
            continue;
        debug(15, 3)("getDefaultParent: returning %s\n", p->host);
        return p;
    }
    debug(15, 3)("getDefaultParent: returning NULL\n");
    return nullptr;
}

peer *getRoundRobinParent(request_t *request)
{
    peer *q = nullptr;
    // Looks for the smallest rr_count. With counts A=3, B=3 and C=4, A is taken first, B replaces
    // it on the tie, and C is skipped; B then goes to 4 and the next call picks A.
    for (peer *p = Config.peers; p; p = p->next) {
        if (!p->options.round_robin || !neighborIsUsableParent(p, request))
            continue;
        /* On equal counts the later one wins. */
        if (q && q->rr_count < p->rr_count)
            continue;
        q = p;
    }
    // The count rises when the parent is chosen, whether or not a fetch from it succeeds, so the
    // turn passes on in either case.
    if (q)
        q->rr_count++;
    debug(15, 3)("getRoundRobinParent: returning %s\n", q ? q->host : "NULL");
    return q;
}

peer *getFirstUpParent(request_t *request)
{
    for (peer *p = Config.peers; p; p = p->next) {
        // The up test comes first, so a neighbour that is down is dropped before its domain and
        // access lists are walked.
        if (!neighborUp(p) || !neighborIsUsableParent(p, request))
            continue;
        debug(15, 3)("getFirstUpParent: returning %s\n", p->host);
        return p;
    }
    debug(15, 3)("getFirstUpParent: returning NULL\n");
    return nullptr;
}

peer *getAnyParent(request_t *request)
{
    // The result can be null even with parents configured, because the usable test also demands
    // that the parent is up.
    for (peer *p = Config.peers; p; p = p->next) {
        if (!neighborIsUsableParent(p, request))
            continue;
        debug(15, 3)("getAnyParent: returning %s\n", p->host);
        return p;
    }
    debug(15, 3)("getAnyParent: returning NULL\n");
    return nullptr;
}

/* 1 when a query round for request asks p. */
static int neighborIsQueried(const peer *p, request_t *request)
{
    // neighborsCount and neighborsUdpPing share this test, so the number counted before a round
    // agrees with the neighbours the round really asks. A new condition belongs here and not in
    // one of the two callers.
    if (!peerAllowedToUse(p, request))
        return 0;
    // A multicast responder is reached through the query to its group. Asking it directly as well
    // would bring two replies for one request.
    if (p->options.no_query || p->options.multicast_responder)
        return 0;
    // The general type is tested here, not the type for the request's host. Siblings are left out
    // for requests that are not hierarchical; parents are still asked.
    if (p->type == PEER_SIBLING && !request->flags.hierarchical)
        return 0;
    // An echo neighbour that is down is left alone until neighborUp turns true again, which
    // happens once its last query is older than dead_peer_timeout. Other neighbours that are down
    // go on being asked, so a reply can show that they are back.
    if (p->icp.port == echo_port && !neighborUp(p))
        return 0;
    /* With HTCP off no query can go to it, and none may be waited for. */
    if (neighborUsesHtcp(p) && htcpOutSocket < 0)
        return 0;
    // Without a resolved address in_addr is not a usable destination.
    return p->n_addresses > 0;
}

int neighborsCount(request_t *request)
{
    int count = 0;
    /* Without an outgoing ICP socket nobody can be asked (ICP is off): the
     * selection goes on without a query round. */
    if (theOutIcpConnection >= 0)
        for (peer *p = Config.peers; p; p = p->next)
            count += neighborIsQueried(p, request);
    debug(15, 3)("neighborsCount: %d\n", count);
    return count;
}

/* ---- failed connections and the TCP probe ---- */

/* One TCP probe of a neighbour: its own record, so the probe socket is
 * always closed even when the neighbour goes away meanwhile. */
struct PeerProbe {
    // The lock keeps the pointer testable with cbdataValid after the neighbour has been removed.
    // peerProbeClosed gives it back.
    peer *p;  /* locked */
    int fd;
};

// Close handler of the probe socket and the one place that frees the record. Success, failure and
// time-out all end in comm_close, so the cleanup is not repeated on each path.
static void peerProbeClosed(int fd, void *data)
{
    PeerProbe *probe = static_cast<PeerProbe *>(data);
    // The descriptor is compared so that closing an old probe does not wipe out the number of a
    // newer one.
    if (cbdataValid(probe->p) && probe->p->test_fd == fd)
        probe->p->test_fd = -1;
    cbdataUnlock(probe->p);
    cbdataFree(probe);
}

static void peerProbeFailed(peer *p)
{
    eventAdd("peerCheckConnect", peerCheckConnect, p, PEER_PROBE_RETRY_DELAY, 1);
}

static void peerProbeConnectDone(int fd, int status, void *data)
{
    PeerProbe *probe = static_cast<PeerProbe *>(data);
    peer *p = probe->p;
    if (cbdataValid(p)) {
        // A successful connect sets the counter back to its full value in one step, however many
        // failures came before, and ends the series of probes. A failure leaves tcp_up alone and
        // queues the next probe.
        if (status == COMM_OK) {
            p->tcp_up = PEER_TCP_MAGIC_COUNT;
            debug(15, 1)("TCP connection to %s/%d succeeded\n", p->host, p->http_port);
        } else {
            peerProbeFailed(p);
        }
    }
    // The connection was made only to test the port and carries no request. Closing it leads to
    // peerProbeClosed, which frees probe, so nothing may use probe afterwards.
    comm_close(fd);
}

static void peerProbeTimeout(int fd, void *data)
{
    PeerProbe *probe = static_cast<PeerProbe *>(data);
    if (cbdataValid(probe->p))
        peerProbeFailed(probe->p);
    comm_close(fd);
}

// Event handler for one probe. Each failed attempt queues another through peerProbeFailed, so the
// probing goes on until a connect succeeds.
static void peerCheckConnect(void *data)
{
    peer *p = static_cast<peer *>(data);
    int fd = comm_open(SOCK_STREAM, 0, Config.tcp_outgoing_address, 0, COMM_NONBLOCKING, p->host);
    if (fd < 0) {
        /* Out of descriptors for now: the next round tries again. */
        peerProbeFailed(p);
        return;
    }
    PeerProbe *probe = static_cast<PeerProbe *>(xcalloc(1, sizeof(PeerProbe)));
    cbdataAdd(probe, cbdataXfree, 0);
    probe->p = p;
    // Every cbdataLock here is matched by the unlock in peerProbeClosed.
    cbdataLock(p);
    probe->fd = fd;
    p->test_fd = fd;
    // The close handler is set before the time-out and the connect, since both of those can lead
    // to comm_close and rely on the handler to release the record and the lock.
    comm_add_close_handler(fd, peerProbeClosed, probe);
    commSetTimeout(fd, Config.connect_timeout, peerProbeTimeout, probe);
    /* The connect resolves the host through the IP cache. */
    commConnectStart(fd, p->host, p->http_port, peerProbeConnectDone, probe);
}

// Each failed connection takes one from tcp_up. The neighbour stays usable until the counter
// reaches 0, so a few isolated failures do not take it out of service; further failures at 0
// change nothing.
void peerConnectFailed(peer *p)
{
    if (p->tcp_up == 0)
        return;
    debug(15, 1)("TCP connection to %s/%d failed\n", p->host, p->http_port);
    // The comparison sees the value before the decrement, so only the first failure after full
    // health starts a probe. If the full value were 10, the step from 10 to 9 queues it, and the
    // step from 9 to 8 does not add a second series.
    if (p->tcp_up-- == PEER_TCP_MAGIC_COUNT) {
        p->last_fail_time = currentSeconds;
        eventAdd("peerCheckConnect", peerCheckConnect, p, PEER_PROBE_FIRST_DELAY, 1);
    }
}

/* ---- addresses ---- */

static void peerDNSConfigure(const ipcache_addr_list *ia, void *data)
{
    peer *p = static_cast<peer *>(data);
    // Zero addresses means the first lookup, or the first after a failed one. The neighbour is
    // announced in the log then and not at every refresh.
    if (p->n_addresses == 0) {
        debug(15, 1)("Configuring %s %s/%d/%d\n", neighborTypeStr(p), p->host, p->http_port, p->icp.port);
        if (p->type == PEER_MULTICAST)
            debug(15, 1)("    Multicast TTL = %d\n", p->mcast.ttl);
    }
    // Cleared before the result is checked, so a failed lookup leaves the neighbour without
    // addresses: neighborIsQueried then skips it until a later refresh succeeds.
    p->n_addresses = 0;
    if (ia == nullptr) {
        debug(0, 0)("WARNING: DNS lookup for '%s' failed!\n", p->host);
        return;
    }
    if (ia->count == 0) {
        debug(0, 0)("WARNING: No IP address found for '%s'!\n", p->host);
        return;
    }
    // Addresses beyond PEER_MAX_ADDRESSES are dropped. The ones kept are those whichPeer accepts
    // as the source of a reply.
    for (int j = 0; j < (int)ia->count && j < PEER_MAX_ADDRESSES; j++) {
        p->addresses[j] = ia->in_addrs[j];
        debug(15, 2)("--> IP address #%d: %s\n", j, inet_ntoa(p->addresses[j]));
        p->n_addresses++;
    }
    // Queries go to the first address, although replies are recognised from any of the stored
    // ones.
    memset(&p->in_addr, 0, sizeof(p->in_addr));
    p->in_addr.sin_family = AF_INET;
    p->in_addr.sin_addr = p->addresses[0];
    p->in_addr.sin_port = htons(p->icp.port);
    // A group starts its member count 10 seconds later, and the call does nothing if a count is
    // already queued. Other neighbours exchange network measurements unless that is switched off.
    if (p->type == PEER_MULTICAST)
        peerCountMcastPeersSchedule(p, 10);
    else if (!p->options.no_netdb_exchange)
        eventAddJittered("netdbExchangeStart", netdbExchangeStart, p, NETDB_EXCHANGE_DELAY, 1);
}

/* by_timer: the periodic run, which waits while no client is active. */
static void peerRefreshDNSRun(int by_timer)
{
    // neighborsOpen can run this while a timed refresh is still queued. Removing the old event
    // first leaves a single timer in place of one more for each call.
    if (eventQueued(peerRefreshDNS, nullptr))
        eventDelete(peerRefreshDNS, nullptr);
    // When idle, no lookups are made and the check is repeated about every 3 minutes, so the
    // addresses are refreshed soon after clients return. An active cache refreshes them about once
    // an hour.
    if (by_timer && statRequestsLast5Min() == 0) {
        eventAddJittered("peerRefreshDNS", peerRefreshDNS, nullptr, 180.0, 1);
        return;
    }
    for (peer *p = Config.peers; p; p = p->next)
        ipcache_nbgethostbyname(p->host, peerDNSConfigure, p);
    eventAddJittered("peerRefreshDNS", peerRefreshDNS, nullptr, 3600.0, 1);
}

static void peerRefreshDNS(void *)
{
    peerRefreshDNSRun(1);
}

void neighborsOpen(int fd)
{
    struct sockaddr_in name;
    socklen_t len = sizeof(name);
    memset(&name, 0, sizeof(name));
    if (getsockname(fd, (struct sockaddr *)&name, &len) < 0)
        debug(15, 1)("getsockname(%d,%p,%p) failed.\n", fd, (void *)&name, (void *)&len);
    // Not a timer run, so the lookups start at once even though no client may have sent a request
    // yet.
    peerRefreshDNSRun(0);
    if (echo_port == 0) {
        const struct servent *sep = getservbyname("echo", "udp");
        // The services database gives the port in network order. If it has no entry, the standard
        // echo port 7 is used.
        echo_port = sep ? ntohs((unsigned short)sep->s_port) : 7;
    }
    first_ping = Config.peers;
    quelmarRegister("server_list", "Peer Cache Statistics", neighborDumpPeers, 0, 1);
    quelmarRegister("non_peers", "List of Unknown sites sending ICP messages", neighborDumpNonPeers, 0, 1);
}

/* ---- query rounds ---- */

int peerRttAverage(int old, int sample, int n)
{
    // A sample of 0, a negative one (the clock was set back) or one above the limit leaves the old
    // average as it is.
    if (sample <= 0 || sample > PEER_RTT_MAX_SAMPLE)
        return old;
    // n counts the samples including this one; 1 is the smallest count that makes sense for an
    // average.
    if (n < 1)
        n = 1;
    return runningAverageInt(old, sample, n, RTT_AV_FACTOR);
}

// Sends one query to each eligible neighbour and returns how many went out. exprep is added to and
// not cleared here, so the caller must initialise it. Replies come back later through
// neighborsUdpAck or neighborsHtcpReply, which hand them to callback while the entry is in
// PING_WAITING.
int neighborsUdpPing(request_t *request, StoreEntry *entry, PeerPingReplyCallback *callback,
                     void *callback_data, int *exprep, int *timeout)
{
    const char *url = storeUrl(entry);
    MemObject *mem = entry->mem_obj;
    // Leaves exprep, timeout and the entry untouched.
    if (Config.peers == nullptr)
        return 0;
    // neighborsCount answers 0 without this socket, so a caller that checks it first does not get
    // here.
    if (theOutIcpConnection < 0)
        fatal("neighborsUdpPing: There is no ICP socket!");
    xassert(entry->swap_status == SWAPOUT_NONE);
    // The starting time for the round-trip times of all replies to this round.
    mem->start_ping = currentTime;
    mem->ping_callback = callback;
    mem->ping_callback_data = callback_data;
    *timeout = 0;
    // One query number serves the whole round; it is tied to the entry's key so that a reply can
    // be traced back to the entry.
    const int reqnum = icpSetCacheKey(entry->key);
    int queries_sent = 0;
    peer *start = neighborsFirstPing();
    peer *p = start;
    // Goes round the ring once, starting at start. Config.npeers has to equal the length of the
    // list: if it were larger, some neighbours would be asked twice.
    for (int i = 0; i < Config.npeers; i++, p = neighborsNextInRing(p)) {
        debug(15, 5)("neighborsUdpPing: Peer %s\n", p->host);
        if (!neighborIsQueried(p, request))
            continue;
        queries_sent++;
        debug(15, 4)("neighborsUdpPing: pinging peer %s for '%s'\n", p->host, urlLogForm(url));
        // The TTL belongs to the socket, which all neighbours share, so it is set again right
        // before each query to a group.
        if (p->type == PEER_MULTICAST)
            comm_set_mcast_ttl(theOutIcpConnection, p->mcast.ttl);
        debug(15, 3)("neighborsUdpPing: key = '%s'\n", storeEntryKeyText(entry));
        debug(15, 3)("neighborsUdpPing: reqnum = %d\n", reqnum);
        // HTCP is tested before the echo port, so the option wins when a neighbour has both.
        if (neighborUsesHtcp(p)) {
            debug(15, 3)("neighborsUdpPing: sending HTCP query\n");
            htcpQuery(entry, request, p);
        } else if (p->icp.port == echo_port) {
            debug(15, 4)("neighborsUdpPing: Looks like a dumb cache, send DECHO ping\n");
            // An echo service sends the datagram back unchanged, so the opcode ICP_DECHO is also
            // what arrives as the reply in neighborsUdpAck.
            icpUdpSend(theOutIcpConnection, &p->in_addr, icpCreateMessage(ICP_DECHO, 0, url, reqnum, 0),
                       LOG_ICP_QUERY, 0);
        } else {
            // The RTT flag is sent only to neighbours whose version is known to be 2.
            // neighborsUdpAck records the version from each reply.
            uint32_t flags = (Config.onoff.query_icmp && p->icp.version == ICP_VERSION_2) ? ICP_FLAG_SRC_RTT : 0;
            icpUdpSend(theOutIcpConnection, &p->in_addr, icpCreateMessage(ICP_QUERY, flags, url, reqnum, 0),
                       LOG_ICP_QUERY, 0);
        }
        p->stats.pings_sent++;
        // Replies come from the members and not from the group's own address, so last_reply is set
        // here; otherwise the group would soon look down. It adds its average member count to the
        // replies expected.
        if (p->type == PEER_MULTICAST) {
            p->stats.last_reply = currentSeconds;
            *exprep += p->mcast.n_replies_expected;
        } else if (currentSeconds - p->stats.last_query > Config.dead_peer_timeout) {
            /* Not asked for a while: its RTT is not known any more. */
            p->stats.last_reply = currentSeconds;
            (*exprep)++;
            *timeout += 1000;
        } else if (neighborUp(p)) {
            (*exprep)++;
            /* A neighbour too close to measure (every sample under 1 ms)
             * counts like an unmeasured one, or the wait would be 0 ms and
             * every reply late. */
            *timeout += p->stats.rtt > 0 ? p->stats.rtt : 1000;
        } else if (p->stats.logged_state == PEER_ALIVE) {
            // Reached by a neighbour that was asked but is down: its reply is not waited for.
            // logged_state limits the message to one for each change from alive to dead.
            debug(15, 1)("Detected DEAD %s: %s/%d/%d\n", neighborTypeStr(p), p->host, p->http_port,
                         p->icp.port);
            p->stats.logged_state = PEER_DEAD;
        }
        // Must stay after the tests above, which need the time of the previous query.
        p->stats.last_query = currentSeconds;
    }
    // The next round starts one neighbour further on: with A, B and C, a round from A is followed
    // by one from B. This spreads the first place evenly.
    first_ping = neighborsNextInRing(start);
    // A configured time-out overrides the computed one. Otherwise it is twice the average RTT: two
    // neighbours at 30 and 50 ms give 2 * 80 / 2 = 80 ms. If no reply is expected, 2000 ms is
    // used.
    if (Config.icp_query_timeout)
        *timeout = Config.icp_query_timeout;
    else if (*exprep > 0)
        *timeout = 2 * (*timeout) / (*exprep);
    else
        *timeout = 2000;
    // Includes neighbours that are down, so it can differ from the number of expected replies.
    return queries_sent;
}

/* What every reply of a known neighbour changes, whatever becomes of it. */
static void neighborNoteReply(peer *p, const MemObject *mem)
{
    // A query reply alone does not revive a neighbour whose TCP side is down; that takes a
    // successful probe as well.
    if (p->stats.logged_state == PEER_DEAD && p->tcp_up) {
        debug(15, 1)("Detected REVIVED %s: %s/%d/%d\n", neighborTypeStr(p), p->host, p->http_port,
                     p->icp.port);
        p->stats.logged_state = PEER_ALIVE;
    }
    p->stats.last_reply = currentSeconds;
    // Raised before the average below, so that the count includes this reply.
    p->stats.pings_acked++;
    // A start time of zero means that no round was started for the entry, so there is nothing to
    // measure from.
    if (mem && (mem->start_ping.tv_sec || mem->start_ping.tv_usec))
        p->stats.rtt = peerRttAverage(p->stats.rtt, tvDiffMsec(mem->start_ping, currentTime),
                                      p->stats.pings_acked);
}

/* The entry a reply is for, when it still waits for replies; else why
 * not is logged and none returned. */
static StoreEntry *neighborsWaitingEntry(const StoreKey *key, const char *what, const char *notfound_text)
{
    // The tests run in this order because the later ones read mem_obj and the ping state, which
    // matter only for an entry that exists and is not yet being fetched. notfound_text is a format
    // with one %s for the key.
    StoreEntry *entry = storeGet(key);
    if (entry == nullptr) {
        debug(12, 3)(notfound_text, storeKeyText(key));
        return nullptr;
    }
    if (EBIT_TEST(entry->flags, ENTRY_DISPATCHED)) {
        debug(15, 3)("neighborsUdpAck: '%s' already being fetched.\n", storeKeyText(key));
        return nullptr;
    }
    if (entry->mem_obj == nullptr) {
        debug(15, 2)("Ignoring %s for missing mem_obj: %s\n", what, storeKeyText(key));
        return nullptr;
    }
    // Once the round is over the callback and its data may no longer be valid, so a late reply has
    // to stop here.
    if (entry->ping_status != PING_WAITING) {
        debug(15, 2)("neighborsUdpAck: Late %s for %s\n", what, storeKeyText(key));
        return nullptr;
    }
    if (entry->lock_count == 0) {
        debug(12, 1)("neighborsUdpAck: '%s' has no locks\n", storeKeyText(key));
        return nullptr;
    }
    return entry;
}

/* Removes a neighbour that denies nearly every query: it is misconfigured
 * on one side or the other, and asking it only costs both. */
static void neighborRemove(peer *target)
{
    // P points at the link that leads to the current record, so removing the head needs no special
    // case.
    peer **P = &Config.peers;
    while (*P && *P != target)
        P = &(*P)->next;
    if (*P == nullptr)
        return;
    *P = target->next;
    target->next = nullptr;
    // The count must shrink with the list, as the query and digest walks take exactly npeers steps
    // round the ring.
    Config.npeers--;
    // first_ping may have been the removed neighbour, so the walk starts at the head again.
    first_ping = Config.peers;
    if (target->digest)
        peerDigestNotePeerGone(target->digest);
    // The caller must not use target after this. Holders of a cbdata lock, such as a running
    // probe, see it as invalid.
    cbdataFree(target);
}

static void neighborCountDenied(peer *p)
{
    // With too few replies the share of denials means little, so no verdict is made yet.
    if (p->stats.pings_acked <= PEER_DENIED_MIN_REPLIES)
        return;
    // Integer division rounds down. With a limit of 95, 191 denials in 200 replies give 95 and the
    // neighbour stays; 192 give 96 and it is removed.
    if (100 * p->icp.counts[ICP_DENIED] / p->stats.pings_acked > PEER_DENIED_PERCENT) {
        debug(15, 0)("95%% of replies from '%s' are UDP_DENIED\n", p->host);
        debug(15, 0)("Disabling '%s', please check your configuration.\n", p->host);
        neighborRemove(p);
        // p may already be freed at this point, so the counter below must not be reached.
        return;
    }
    p->stats.ignored_replies++;
}

// Takes an ICP reply through two stages: first the sender's statistics are updated, then the reply
// is matched to a waiting entry. Only a reply from a known neighbour for an entry that still waits
// gets as far as the callback.
void neighborsUdpAck(const StoreKey *key, icp_common_t *header, const struct sockaddr_in *from)
{
    const int opcode = header->opcode;
    debug(15, 6)("neighborsUdpAck: opcode %d '%s'\n", opcode, storeKeyText(key));
    if (opcode > ICP_END)
        return;
    const char *opcode_d = IcpOpcodeNames[opcode];
    // Looked up without the waiting checks, so that even a late reply can improve the sender's RTT
    // average.
    StoreEntry *found = storeGet(key);
    peer *p = whichPeer(from);
    if (p) {
        neighborNoteReply(p, found ? found->mem_obj : nullptr);
        // The counter array covers fewer values than an opcode field can hold, so larger ones are
        // left uncounted.
        if (opcode < PEER_ICP_OPCODE_COUNT)
            p->icp.counts[opcode]++;
        p->icp.version = header->version;
    }
    StoreEntry *entry = neighborsWaitingEntry(key, opcode_d, "neighborsUdpAck: Cache key '%s' not found\n");
    if (entry == nullptr) {
        if (p)
            p->stats.ignored_replies++;
        return;
    }
    MemObject *mem = entry->mem_obj;
    debug(15, 3)("neighborsUdpAck: %s for '%s' from %s \n", opcode_d, storeKeyText(key),
                 p ? p->host : "source");
    // A stranger's answer has no influence on the choice of a source, even if it reports a hit. It
    // is just counted for the "non_peers" page.
    if (p == nullptr) {
        neighborCountIgnored(from, opcode);
        return;
    }
    if (mem->request == nullptr) {
        p->stats.ignored_replies++;
        return;
    }
    peer_type_t ntype = neighborType(p, mem->request);
    // The query went to the group, so this member's own domain and access rules have not been
    // checked yet. That happens here, before its answer can count.
    if (p->options.multicast_responder && !peerHTTPOkay(p, mem->request)) {
        p->stats.ignored_replies++;
        return;
    }
    switch (opcode) {
    case ICP_HIT:
    case ICP_MISS:
    case ICP_MISS_NOFETCH:
        // Hits and misses take the same path; the callback reads the opcode from the header and
        // weighs them.
        mem->ping_callback(p, ntype, PROTO_ICP, header, mem->ping_callback_data);
        break;
    case ICP_DECHO:
        // An echo shows that the host is alive and not what it has stored. That is enough to pick
        // a parent, but a sibling is useful only for objects it holds.
        if (ntype == PEER_SIBLING) {
            warnOrDump("neighborsUdpAck: Found non-ICP cache as SIBLING\n");
            warnOrDump("neighborsUdpAck: non-ICP neighbors must be a PARENT\n");
        } else {
            mem->ping_callback(p, ntype, PROTO_ICP, header, mem->ping_callback_data);
        }
        break;
    case ICP_DENIED:
        // This can remove and free p, so nothing after the switch may use it. The callback is not
        // told about the denial.
        neighborCountDenied(p);
        break;
    default:
        debug(15, 0)("neighborsUdpAck: Unexpected ICP reply: %s\n", opcode_d);
        break;
    }
}

void neighborsHtcpReply(const StoreKey *key, htcpReplyData *reply, const struct sockaddr_in *from)
{
    debug(15, 6)("neighborsHtcpReply: %s %s\n", reply->hit ? "HIT" : "MISS", storeKeyText(key));
    peer *p = whichPeer(from);
    if (p) {
        // Passes no MemObject, so the RTT is not averaged here. That is done below once the entry
        // is known to be waiting, and each reply enters the average once.
        neighborNoteReply(p, nullptr);
        // Index 1 counts hits and index 0 misses; neighborDumpList reads them in the same way.
        p->htcp.counts[reply->hit ? 1 : 0]++;
        p->htcp.version = reply->version;
    }
    StoreEntry *entry = neighborsWaitingEntry(key, "reply", "neighyborsHtcpReply: Cache key '%s' not found\n");
    if (entry == nullptr) {
        if (p)
            p->stats.ignored_replies++;
        return;
    }
    MemObject *mem = entry->mem_obj;
    // Stays PEER_NONE when the sender is unknown or the entry has no request. In the first case
    // the callback receives a null p.
    peer_type_t ntype = PEER_NONE;
    if (p && mem->request) {
        ntype = neighborType(p, mem->request);
        p->stats.rtt = peerRttAverage(p->stats.rtt, tvDiffMsec(mem->start_ping, currentTime),
                                      p->stats.pings_acked);
        if (p->options.multicast_responder && !peerHTTPOkay(p, mem->request)) {
            p->stats.ignored_replies++;
            return;
        }
    }
    mem->ping_callback(p, ntype, PROTO_HTCP, reply, mem->ping_callback_data);
}

static int neighborIsPowerOfTen(int n)
{
    // Strips trailing zeros: 100 becomes 10, then 1, and passes; 120 stops at 12 and fails. 1
    // passes and 0 does not.
    while (n >= 10 && n % 10 == 0)
        n /= 10;
    return n == 1;
}

void neighborCountIgnored(const struct sockaddr_in *from, int opcode)
{
    peer *np;
    // Address and port together identify a sender, so one host using two source ports gets two
    // records. Both sides are in network order.
    for (np = nonPeerList; np; np = np->next)
        if (np->in_addr.sin_addr.s_addr == from->sin_addr.s_addr && np->in_addr.sin_port == from->sin_port)
            break;
    if (np == nullptr) {
        np = static_cast<peer *>(memAllocate(MEM_PEER));
        np->in_addr = *from;
        np->icp.port = ntohs(from->sin_port);
        np->type = PEER_NONE;
        // inet_ntoa reuses a static buffer, so the text is copied. peerDestroy frees the copy.
        np->host = xstrdup(inet_ntoa(from->sin_addr));
        // 0 would be a valid descriptor, so "no probe socket" has to be set explicitly.
        np->test_fd = -1;
        np->next = nonPeerList;
        nonPeerList = np;
        /* Anybody can send datagrams: the list keeps only the newest. */
        if (++nonPeerCount > NON_PEER_MAX) {
            // New records go in at the head, which makes the last one the oldest. The walk stops
            // at the link pointing to it, so that the link can be cleared.
            peer **P = &nonPeerList;
            while ((*P)->next)
                P = &(*P)->next;
            // These records are not registered with cbdata here, so they are destroyed directly
            // and not through cbdataFree.
            peerDestroy(*P, MEM_PEER);
            *P = nullptr;
            nonPeerCount--;
        }
    }
    np->stats.ignored_replies++;
    if (opcode >= 0 && opcode < PEER_ICP_OPCODE_COUNT)
        np->icp.counts[opcode]++;
    // Warns at the 1st, 10th, 100th reply and so on, so a busy stranger cannot fill the log.
    if (neighborIsPowerOfTen(np->stats.ignored_replies))
        debug(15, 1)("WARNING: Ignored %d replies from non-peer %s\n", np->stats.ignored_replies, np->host);
}

/* ---- multicast member counts ---- */

static void peerCountHandleIcpReply(peer *p, int, protocol_t proto, void *, void *data)
{
    // p is the member that answered, while the group is in callback_data. neighborsUdpAck turns
    // unknown senders away earlier, so the count covers only members that are configured as
    // neighbours.
    ps_state *psstate = static_cast<ps_state *>(data);
    xassert(proto == PROTO_ICP);
    xassert(psstate->entry != nullptr);
    MemObject *mem = psstate->entry->mem_obj;
    xassert(mem != nullptr);
    psstate->ping.n_recv++;
    /* neighborsUdpAck averaged this reply once already. */
    p->stats.rtt = peerRttAverage(p->stats.rtt, tvDiffMsec(mem->start_ping, currentTime), psstate->ping.n_recv);
}

void peerCountMcastPeersSchedule(peer *p, time_t when)
{
    // At most one count event is queued for a group. peerCountMcastPeersStart clears the flag when
    // the event fires.
    if (p->mcast.flags.count_event_pending)
        return;
    eventAdd("peerCountMcastPeersStart", peerCountMcastPeersStart, p, (double)when, 1);
    p->mcast.flags.count_event_pending = 1;
}

static void psStateFreeMemory(void *p, int id)
{
    memFree(p, (mem_type)id);
}

static void peerCountMcastPeersStart(void *data)
{
    peer *p = static_cast<peer *>(data);
    xassert(p->type == PEER_MULTICAST);
    p->mcast.flags.count_event_pending = 0;
    // Queued before anything can fail, so an early return below skips this count but does not end
    // the series.
    peerCountMcastPeersSchedule(p, PEER_MCAST_COUNT_RATE);
    if (theOutIcpConnection < 0)
        return;
    char url[MAX_URL];
    snprintf(url, sizeof(url), "http://%s/", inet_ntoa(p->in_addr.sin_addr));
    char parsed[MAX_URL];
    // The parser gets a copy, which leaves url intact for the store entry and the query.
    xstrncpy(parsed, url, sizeof(parsed));
    request_t *request = urlParse(METHOD_GET, parsed);
    if (request == nullptr)
        return;
    ps_state *psstate = static_cast<ps_state *>(memAllocate(MEM_PS_STATE));
    cbdataAdd(psstate, psStateFreeMemory, MEM_PS_STATE);
    // psstate and the MemObject each hold their own link to the request; peerCountMcastPeersDone
    // gives both back.
    psstate->request = requestLink(request);
    StoreEntry *fake = storeCreateEntry(url, url, null_request_flags, METHOD_GET);
    psstate->entry = fake;
    psstate->callback = nullptr;
    psstate->callback_data = p;
    // The group may be removed while replies are awaited. The lock lets peerCountMcastPeersDone
    // find that out.
    cbdataLock(p);
    psstate->ping.start = currentTime;
    MemObject *mem = fake->mem_obj;
    mem->request = requestLink(psstate->request);
    mem->start_ping = currentTime;
    mem->ping_callback = peerCountHandleIcpReply;
    mem->ping_callback_data = psstate;
    comm_set_mcast_ttl(theOutIcpConnection, p->mcast.ttl);
    int reqnum = icpSetCacheKey(fake->key);
    icpUdpSend(theOutIcpConnection, &p->in_addr, icpCreateMessage(ICP_QUERY, 0, url, reqnum, 0), LOG_ICP_QUERY, 0);
    // Without this state neighborsWaitingEntry would reject each reply as late and the count would
    // stay 0.
    fake->ping_status = PING_WAITING;
    // The setting is in milliseconds and the event queue takes seconds: 2000 becomes 2.0.
    eventAdd("peerCountMcastPeersDone", peerCountMcastPeersDone, psstate,
             Config.mcast_icp_query_timeout / 1000.0, 1);
    p->mcast.flags.counting = 1;
}

static void peerCountMcastPeersDone(void *data)
{
    ps_state *psstate = static_cast<ps_state *>(data);
    peer *p = static_cast<peer *>(psstate->callback_data);
    StoreEntry *fake = psstate->entry;
    // The statistics are updated only if the group still exists; the cleanup further down runs in
    // either case.
    if (cbdataValid(p)) {
        p->mcast.flags.counting = 0;
        p->mcast.n_times_counted++;
        p->mcast.avg_n_members = runningAverageDouble(p->mcast.avg_n_members, psstate->ping.n_recv,
                                                      p->mcast.n_times_counted, PEER_MCAST_COUNT_AV_FACTOR);
        debug(15, 1)("Group %s: %d replies, %4.1f average, RTT %d\n", p->host, psstate->ping.n_recv,
                     p->mcast.avg_n_members, p->stats.rtt);
        // The fraction is cut off: an average of 3.8 members means 3 expected replies, and 0.9
        // means none. Query rounds add this number to the replies they wait for.
        p->mcast.n_replies_expected = (int)p->mcast.avg_n_members;
    }
    cbdataUnlock(p);
    // Ends the acceptance of replies before psstate, the callback's data, is freed below.
    fake->ping_status = PING_DONE;
    EBIT_SET(fake->flags, ENTRY_ABORTED);
    requestUnlink(fake->mem_obj->request);
    // Cleared after its link is given back, so that releasing the entry does not unlink the
    // request a second time.
    fake->mem_obj->request = nullptr;
    storeReleaseRequest(fake);
    storeUnlockObject(fake);
    requestUnlink(psstate->request);
    cbdataFree(psstate);
}

/* ---- digests ---- */

digest_lookup_t peerDigestLookup(peer *p, request_t *request, StoreEntry *entry)
{
    xassert(p);
    xassert(request);
    debug(15, 5)("peerDigestLookup: peer %s\n", p->host);
    if (p->digest == nullptr) {
        debug(15, 5)("peerDigestLookup: gone!\n");
        return LOOKUP_NONE;
    }
    if (!peerHTTPOkay(p, request)) {
        debug(15, 5)("peerDigestLookup: !peerHTTPOkay\n");
        return LOOKUP_NONE;
    }
    const PeerDigest *pd = p->digest;
    if (pd->flags.usable) {
        debug(15, 5)("peerDigestLookup: usable\n");
    } else if (!pd->flags.needed) {
        // The first request that could use the digest reports the need and goes on without it.
        // Later requests get LOOKUP_NONE until the digest is usable.
        debug(15, 5)("peerDigestLookup: note need\n");
        peerDigestNeeded(p->digest);
        return LOOKUP_NONE;
    } else {
        debug(15, 5)("peerDigestLookup: !ready && %srequested\n", pd->flags.requested ? "" : "!");
        return LOOKUP_NONE;
    }
    debug(15, 5)("peerDigestLookup: OK to lookup peer %s\n", p->host);
    xassert(p->digest->cd);
    // The digest is tested with the public store key of the URL and method. Without an entry the
    // request's canonical URL takes the place of the stored one.
    const StoreKey *key = storeKeyPublic(entry ? storeUrl(entry) : urlCanonicalForm(request), request->method);
    // A digest is a compact summary that can give false matches and grow stale, so a hit is a good
    // guess and no promise that the neighbour has the object.
    if (cacheDigestTest(pd->cd, key)) {
        debug(15, 5)("peerDigestLookup: peer %s says HIT!\n", p->host);
        return LOOKUP_HIT;
    }
    return LOOKUP_MISS;
}

// Records the outcome in the request's hierarchy data. A null p stands for no neighbour chosen and
// leaves the host name empty.
void peerNoteDigestLookup(request_t *request, const peer *p, digest_lookup_t lookup)
{
    xstrncpy(request->hier.digest_host, p ? p->host : "", sizeof(request->hier.digest_host));
    request->hier.digest_lookup = lookup;
    debug(15, 4)("peerNoteDigestLookup: peer %s, lookup: %s\n", p ? p->host : "<none>", lookupCodeStr[lookup]);
}

peer *neighborsDigestSelect(request_t *request, StoreEntry *entry)
{
    if (!request->flags.hierarchical)
        return nullptr;
    peer *best = nullptr;
    int best_rtt = 0;
    int choices = 0;
    int rtt_choices = 0;
    // Starts where the next query round would, but does not move first_ping on; neighborsUdpPing
    // does that.
    peer *p = neighborsFirstPing();
    for (int i = 0; p && i < Config.npeers; i++, p = neighborsNextInRing(p)) {
        digest_lookup_t lookup = peerDigestLookup(p, request, entry);
        if (lookup == LOOKUP_NONE)
            continue;
        // Counts the neighbours whose digest gave a real answer, be it hit or miss.
        choices++;
        if (lookup == LOOKUP_MISS)
            continue;
        int p_rtt = netdbHostRtt(p->host);
        debug(15, 5)("neighborsDigestSelect: peer %s rtt: %d\n", p->host, p_rtt);
        // An RTT of 0 means not measured. The first hit leads in any case; after that a neighbour
        // needs a measured, smaller value. RTTs of 40, 0 and 25 make the first lead, skip the
        // second and end with the third.
        if (best == nullptr || (p_rtt && p_rtt < best_rtt)) {
            best = p;
            best_rtt = p_rtt;
            // Counts how often a measured neighbour took the lead, not how many were measured: 40
            // then 25 gives 2, but 25 then 40 gives 1.
            if (p_rtt)
                rtt_choices++;
            debug(15, 4)("neighborsDigestSelect: peer %s leads with rtt %d\n", p->host, best_rtt);
        }
    }
    debug(15, 4)("neighborsDigestSelect: choices: %d (%d)\n", choices, rtt_choices);
    // Without a hit, a miss is recorded if at least one digest could be consulted, and "none" if
    // no digest could.
    peerNoteDigestLookup(request, best, best ? LOOKUP_HIT : (choices ? LOOKUP_MISS : LOOKUP_NONE));
    request->hier.digest_choices = choices;
    request->hier.digest_rtt_choices = rtt_choices;
    return best;
}

/* ---- pages ---- */

const peer_option_word peerOptionWords[] = {
    {"proxy-only", &peer_options::proxy_only},
    {"no-query", &peer_options::no_query},
    {"no-digest", &peer_options::no_digest},
    {"default", &peer_options::default_parent},
    {"round-robin", &peer_options::round_robin},
    {"multicast-responder", &peer_options::multicast_responder},
    {"closest-only", &peer_options::closest_only},
    {"htcp", &peer_options::htcp},
    {"no-netdb-exchange", &peer_options::no_netdb_exchange},
};
const int peerOptionWordCount = (int)(sizeof(peerOptionWords) / sizeof(peerOptionWords[0]));

/* Also the options of the configuration dump. */
void dump_peer_options(Packer *p, const peer *e)
{
    for (int k = 0; k < peerOptionWordCount; k++) {
        // Each table row holds a pointer to a member of peer_options, so a new option needs a new
        // row and no change here.
        if (e->options.*peerOptionWords[k].flag)
            packerPrintf(p, " %s", peerOptionWords[k].word);
    }
    // Shows that a login is set, with the mask in place of its value.
    if (e->login)
        packerPrintf(p, " login=" CONFIG_PASSWORD_MASK);
    if (e->mcast.ttl > 0)
        packerPrintf(p, " ttl=%d", e->mcast.ttl);
    packerPrintf(p, "\n");
}

static void neighborDumpList(Packer *p, const peer *peers)
{
    if (peers == nullptr) {
        packerPrintf(p, "There are no neighbors installed.\n");
        return;
    }
    for (const peer *e = peers; e; e = e->next) {
        xassert(e->host != NULL);
        // The type is padded or cut to 11 characters, so "Multicast Group" appears as "Multicast
        // G".
        packerPrintf(p, "\n%-11.11s: %s/%d/%d\n", neighborTypeStr(e), e->host, e->http_port,
                     e->icp.port);
        packerPrintf(p, "Flags      :");
        // Also ends the line, so the addresses start on a new one.
        dump_peer_options(p, e);
        for (int i = 0; i < e->n_addresses; i++)
            packerPrintf(p, "Address[%d] : %s\n", i, inet_ntoa(e->addresses[i]));
        packerPrintf(p, "Status     : %s\n", neighborUp(e) ? "Up" : "Down");
        packerPrintf(p, "AVG RTT    : %d msec\n", e->stats.rtt);
        packerPrintf(p, "LAST QUERY : %8d seconds ago\n", (int)(currentSeconds - e->stats.last_query));
        packerPrintf(p, "LAST REPLY : %8d seconds ago\n", (int)(currentSeconds - e->stats.last_reply));
        packerPrintf(p, "PINGS SENT : %8d\n", e->stats.pings_sent);
        // Percentages have different bases: acknowledged pings are a share of those sent, while
        // fetches, ignored replies and the histogram are shares of those acknowledged.
        packerPrintf(p, "PINGS ACKED: %8d %3d%%\n", e->stats.pings_acked,
                     percentInt(e->stats.pings_acked, e->stats.pings_sent));
        packerPrintf(p, "FETCHES    : %8d %3d%%\n", e->stats.fetches,
                     percentInt(e->stats.fetches, e->stats.pings_acked));
        packerPrintf(p, "IGNORED    : %8d %3d%%\n", e->stats.ignored_replies,
                     percentInt(e->stats.ignored_replies, e->stats.pings_acked));
        packerPrintf(p, "Histogram of PINGS ACKED:\n");
        if (e->options.htcp) {
            packerPrintf(p, "\tMisses\t%8d %3d%%\n", e->htcp.counts[0],
                         percentInt(e->htcp.counts[0], e->stats.pings_acked));
            packerPrintf(p, "\tHits\t%8d %3d%%\n", e->htcp.counts[1],
                         percentInt(e->htcp.counts[1], e->stats.pings_acked));
        } else {
            for (int op = 0; op < PEER_ICP_OPCODE_COUNT; op++) {
                // Opcodes that have not been received are left out to keep the histogram short.
                if (e->icp.counts[op] == 0)
                    continue;
                packerPrintf(p, "    %12.12s : %8d %3d%%\n", IcpOpcodeNames[op], e->icp.counts[op],
                             percentInt(e->icp.counts[op], e->stats.pings_acked));
            }
        }
        if (e->last_fail_time)
            packerPrintf(p, "Last failed connect() at: %s\n", httpdLogTime(&e->last_fail_time));
        if (e->domain_list) {
            packerPrintf(p, "DOMAIN LIST: ");
            // An exclamation mark marks a domain for which the neighbour is not to be used.
            for (const domain_ping *d = e->domain_list; d; d = d->next)
                packerPrintf(p, "%s%s ", d->do_ping ? "" : "!", d->domain);
            packerPrintf(p, "\n");
        }
        packerPrintf(p, "keep-alive ratio: %d%%\n",
                     percentInt(e->stats.n_keepalives_recv, e->stats.n_keepalives_sent));
    }
}

void neighborDumpPeers(Packer *p)
{
    neighborDumpList(p, Config.peers);
}

void neighborDumpNonPeers(Packer *p)
{
    // Strangers are kept in the same record type as neighbours, so the same layout serves; their
    // type prints as "Non-Peer".
    neighborDumpList(p, nonPeerList);
}
