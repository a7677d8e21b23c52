/*
 * Peer selection: the decision step and its waiting points (the
 * always_direct and never_direct checks, one round of neighbour queries),
 * the handling of the replies, the parent step, DIRECT, and the finish
 * that hands the server list over. Debug section 44.
 */
#include "peering/peer_select.h"

#include <arpa/inet.h>

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/protocol_table.h"
#include "http/url.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "peering/htcp.h"
#include "peering/icp_v2.h"
#include "peering/neighbors.h"
#include "peering/net_db.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/store.h"

/* Selection allocates the list elements; their receiver frees them. */
MEM_RECORD_SIZE(MEM_FWDSERVER, FwdServer);

// Indexed by the direct_t value when peerSelectFoo logs its verdict, so the order must match that
// enum.
const char *const directStateStr[4] = {"DIRECT_UNKNOWN", "DIRECT_NO", "DIRECT_MAYBE", "DIRECT_YES"};

// Counts query rounds ended by the timer while the caller was still valid; a round whose caller
// has gone is not counted.
int peerSelectTimeouts = 0;

static void peerSelectFoo(ps_state *ps);
static EventHandler peerPingTimeout;

/* ---- the state ---- */

static void peerSelectStateFreeMemory(void *p, int id)
{
    // The id is the pool number that peerSelect registers with cbdataAdd, so the record goes back
    // to the pool it came from.
    memFree(p, (mem_type)id);
}

// Ends a selection. The lock on callback_data is not dropped here: both callers do that first. The
// server list is freed too, so a list that has been handed over must already be detached from ps.
static void peerSelectStateFree(ps_state *ps)
{
    if (ps->acl_checklist) {
        debug(44, 1)("calling aclChecklistFree() from peerSelectStateFree\n");
        aclChecklistFree(ps->acl_checklist);
        ps->acl_checklist = nullptr;
    }
    requestUnlink(ps->request);
    ps->request = nullptr;
    if (ps->entry) {
        // The ping timer and the reply handler hold ps as their data, so an entry still marked as
        // waiting here would mean the round was never ended. Callers set PING_DONE beforehand.
        xassert(ps->entry->ping_status != PING_WAITING);
        storeUnlockObject(ps->entry);
        ps->entry = nullptr;
    }
    fwdServerListFree(&ps->servers);
    cbdataFree(ps);
}

// Frees from the head and advances *list each time, so the caller's pointer ends up null and an
// empty list is left as it is. The unlock pairs with the lock taken in peerAddFwdServer.
void fwdServerListFree(FwdServer **list)
{
    FwdServer *fs;
    while ((fs = *list) != nullptr) {
        *list = fs->next;
        cbdataUnlock(fs->peer);
        memFree(fs, MEM_FWDSERVER);
    }
}

// Appends at the tail, so the order of the calls is the order of the list. A null p stands for the
// origin itself and is logged as DIRECT.
void peerAddFwdServer(FwdServer **list, peer *p, hier_code code)
{
    FwdServer *fs = (FwdServer *)memAllocate(MEM_FWDSERVER);
    debug(44, 4)("peerAddFwdServer: adding %s %s\n", p ? p->host : "DIRECT", hierCodeStr[code]);
    fs->peer = p;
    fs->code = code;
    fs->next = nullptr;
    cbdataLock(p);
    while (*list)
        list = &(*list)->next;
    *list = fs;
}

// An address and port that are both zero mean that no parent has been recorded yet.
static int peerAddressKnown(const struct sockaddr_in *a)
{
    return a->sin_addr.s_addr != 0 || a->sin_port != 0;
}

/* ---- the finish ---- */

static void peerSelectCallback(ps_state *ps)
{
    StoreEntry *entry = ps->entry;
    debug(44, 3)("peerSelectCallback: %s\n",
                 entry ? urlLogForm(storeUrl(entry)) : urlCanonicalCleanForm(ps->request));
    /* The last reply or a hit can end the wait before the time-out. */
    if (eventQueued(peerPingTimeout, ps))
        eventDelete(peerPingTimeout, ps);
    // Must precede peerSelectStateFree, which asserts that the entry is no longer waiting.
    if (entry)
        entry->ping_status = PING_DONE;
    // An empty list is only logged; the callback still runs and receives a null list.
    if (ps->servers == nullptr) {
        debug(44, 1)("Failed to select source for '%s'\n",
                     entry ? urlLogForm(storeUrl(entry)) : urlCanonicalCleanForm(ps->request));
        debug(44, 1)("  always_direct = %d\n", ps->always_direct);
        debug(44, 1)("   never_direct = %d\n", ps->never_direct);
        debug(44, 1)("       timedout = %d\n", ps->ping.timedout);
    }
    // The ping figures are copied into the request because ps is gone when this function returns.
    ps->ping.stop = currentTime;
    ps->request->hier.ping = ps->ping;
    void *data = ps->callback_data;
    FwdServer *servers = ps->servers;
    // Detaches the list so that peerSelectStateFree cannot free what the callback now owns. If the
    // callback data is no longer valid, nobody takes the list and it is freed here instead.
    ps->servers = nullptr;
    if (cbdataValid(data))
        ps->callback(servers, data);
    else
        fwdServerListFree(&servers);
    // Releases the lock peerSelect took; it is held until after the callback so that data can
    // still be tested and passed on.
    cbdataUnlock(data);
    peerSelectStateFree(ps);
}

/* ---- the access checks ---- */

static void peerCheckAlwaysDirectDone(int answer, void *data)
{
    ps_state *ps = (ps_state *)data;
    // Cleared before going on, because peerSelectFoo may start the next check in this field or
    // reach peerSelectStateFree, which frees any checklist still set.
    ps->acl_checklist = nullptr;
    debug(44, 3)("peerCheckAlwaysDirectDone: %d\n", answer);
    // Zero means not asked yet, so a refusal is stored as -1; otherwise peerSelectFoo would start
    // the same check again.
    ps->always_direct = answer == ACL_ALLOWED ? 1 : -1;
    peerSelectFoo(ps);
}

static void peerCheckNeverDirectDone(int answer, void *data)
{
    ps_state *ps = (ps_state *)data;
    ps->acl_checklist = nullptr;
    debug(44, 3)("peerCheckNeverDirectDone: %d\n", answer);
    ps->never_direct = answer == ACL_ALLOWED ? 1 : -1;
    peerSelectFoo(ps);
}

// Callers must return straight after this and leave ps alone: the done callback re-enters
// peerSelectFoo, which can run the selection to its end and free ps.
static void peerStartCheck(ps_state *ps, const acl_access *list, AclCheckCallback *done)
{
    request_t *r = ps->request;
    ps->acl_checklist = aclChecklistCreate(list, r, r->client_addr, r->my_addr,
                                           httpHeaderGetStr(&r->header, HDR_USER_AGENT), nullptr);
    aclCheckStart(ps->acl_checklist, done, ps);
}

/* ---- the steps ---- */

static void peerGetSomeDirect(ps_state *ps)
{
    if (ps->direct == DIRECT_NO)
        return;
    /* A scheme fetched through a relay goes to it, which counts as direct. */
    const ProtocolRow *row = protocolRowOf(ps->request->protocol);
    // Without a relay the pointer stays null, which makes the list element mean the origin.
    peer *relay = row && row->relay ? row->relay() : nullptr;
    peerAddFwdServer(&ps->servers, relay, HIER_DIRECT);
}

static void peerGetSomeParent(ps_state *ps)
{
    request_t *request = ps->request;
    if (ps->direct == DIRECT_YES)
        return;
    debug(44, 3)("peerGetSomeParent: %s %s\n", methodNames[request->method], request->host);
    peer *p;
    hier_code code;
    // The first method that yields a parent wins, so one call adds at most one parent. With none
    // found the list stays as it was.
    if ((p = getDefaultParent(request)))
        code = HIER_DEFAULT_PARENT;
    else if ((p = getRoundRobinParent(request)))
        code = HIER_ROUNDROBIN_PARENT;
    else if ((p = getFirstUpParent(request)))
        code = HIER_FIRST_UP_PARENT;
    else if ((p = getAnyParent(request)))
        code = HIER_ANY_PARENT;
    else
        return;
    peerAddFwdServer(&ps->servers, p, code);
}

/* 1 when the neighbours should be asked for this request. */
static int peerSelectIcpPing(request_t *request, direct_t direct, StoreEntry *entry)
{
    debug(44, 3)("peerSelectIcpPing: %s\n", urlLogForm(storeUrl(entry)));
    // When going direct is forbidden, this test and the next are both skipped: a neighbour is then
    // the only way, so even a non-hierarchical request may be sent out as queries.
    if (!request->flags.hierarchical && direct != DIRECT_NO)
        return 0;
    if (EBIT_TEST(entry->flags, KEY_PRIVATE) && !use_private_keys && direct != DIRECT_NO)
        return 0;
    int n = neighborsCount(request);
    debug(44, 3)("peerSelectIcpPing: counted %d neighbors\n", n);
    return n > 0;
}

static void peerHandlePingReply(peer *p, int type, protocol_t proto, void *reply, void *data);

// Tries the cheap sources first: a digest match, then the closest parent from the network
// measurements, and only then queries. On return, PING_WAITING tells peerSelectFoo to stop and
// wait; PING_DONE tells it to carry on.
static void peerSelectNeighbours(ps_state *ps)
{
    StoreEntry *entry = ps->entry;
    request_t *request = ps->request;
    xassert(entry->ping_status == PING_NONE);
    if (ps->direct != DIRECT_YES) {
        peer *p;
        hier_code code = HIER_NONE;
        if ((p = neighborsDigestSelect(request, entry))) {
            code = HIER_CACHE_DIGEST_HIT;
            request->hier.select_method = HIER_SELECT_DIGEST;
        } else if ((p = netdbClosestParent(request))) {
            code = HIER_CLOSEST_PARENT;
            request->hier.select_method = HIER_SELECT_NETDB;
        } else if (peerSelectIcpPing(request, ps->direct, entry)) {
            debug(44, 3)("peerSelect: Doing ICP pings\n");
            ps->ping.start = currentTime;
            ps->ping.n_sent = neighborsUdpPing(request, entry, peerHandlePingReply, ps,
                                               &ps->ping.n_replies_expected, &ps->ping.timeout);
            if (ps->ping.n_sent == 0)
                debug(44, 0)("WARNING: neighborsUdpPing returned 0\n");
            else
                request->hier.select_method = HIER_SELECT_ICP;
            debug(44, 3)("peerSelect: %d ICP replies expected, RTT %d msec\n", ps->ping.n_replies_expected,
                         ps->ping.timeout);
            // With no reply expected there is nothing to wait for, so control falls through to
            // PING_DONE and the parent and direct steps choose.
            if (ps->ping.n_replies_expected > 0) {
                entry->ping_status = PING_WAITING;
                // The timeout is in milliseconds and the event takes seconds: 2000 becomes 2.0.
                // peerSelectCallback removes the event if replies finish the round sooner.
                eventAdd("peerPingTimeout", peerPingTimeout, ps, 0.001 * ps->ping.timeout, 0);
                return;
            }
        }
        if (code != HIER_NONE) {
            xassert(p);
            debug(44, 3)("peerSelect: %s/%s\n", hierCodeStr[code], p->host);
            peerAddFwdServer(&ps->servers, p, code);
        }
    }
    // Keeps a later pass of peerSelectFoo from querying the neighbours again.
    entry->ping_status = PING_DONE;
}

/* The proxy's own measurements of the request's host beat the closest
 * parent's: then the origin is asked directly. */
static int peerCheckNetdbDirect(ps_state *ps)
{
    peer *p = whichPeer(&ps->closest_parent_miss);
    if (p == nullptr)
        return 0;
    int myrtt = netdbHostRtt(ps->request->host);
    debug(44, 3)("peerCheckNetdbDirect: MY RTT = %d msec\n", myrtt);
    debug(44, 3)("peerCheckNetdbDirect: closest_parent_miss RTT = %d msec\n", ps->ping.closest_parent_rtt);
    // Zero means no measurement. With 40 ms here against the parent's 60 the origin wins; with 80,
    // or 0, the hop count decides.
    if (myrtt && myrtt < ps->ping.closest_parent_rtt)
        return 1;
    int myhops = netdbHostHops(ps->request->host);
    debug(44, 3)("peerCheckNetdbDirect: MY hops = %d\n", myhops);
    debug(44, 3)("peerCheckNetdbDirect: minimum_direct_hops = %d\n", Config.minimum_direct_hops);
    // With a limit of 4, a host 3 hops away is asked directly and one 5 hops away is not; an
    // unknown count of 0 never qualifies.
    return myhops && myhops <= Config.minimum_direct_hops;
}

// Turns the collected replies into at most one list element: own measurements first, then a hit,
// the closest parent's miss and the first parent's miss. If none applies, the list is left to the
// steps that follow in peerSelectFoo.
static void peerSelectReplies(ps_state *ps)
{
    xassert(ps->entry->ping_status == PING_WAITING);
    xassert(ps->direct != DIRECT_YES);
    if (peerCheckNetdbDirect(ps)) {
        peerAddFwdServer(&ps->servers, nullptr, HIER_CLOSEST_DIRECT);
        return;
    }
    peer *p = nullptr;
    hier_code code = HIER_NONE;
    if (ps->hit) {
        p = ps->hit;
        code = ps->hit_type == PEER_PARENT ? HIER_PARENT_HIT : HIER_SIBLING_HIT;
    } else if (peerAddressKnown(&ps->closest_parent_miss) && (p = whichPeer(&ps->closest_parent_miss))) {
        code = HIER_CLOSEST_PARENT_MISS;
    } else if (peerAddressKnown(&ps->first_parent_miss) && (p = whichPeer(&ps->first_parent_miss))) {
        code = HIER_FIRST_PARENT_MISS;
    }
    if (p && code != HIER_NONE) {
        debug(44, 3)("peerSelect: %s/%s\n", hierCodeStr[code], p->host);
        peerAddFwdServer(&ps->servers, p, code);
    }
}

// The resumable core of selection. It is entered at the start and again after each access check, a
// hit, the last expected reply or the time-out; the fields of ps and the entry's ping_status show
// how far it got. A pass either returns to wait or ends in peerSelectCallback, which frees ps, so
// callers must not touch ps afterwards.
static void peerSelectFoo(ps_state *ps)
{
    StoreEntry *entry = ps->entry;
    request_t *request = ps->request;
    debug(44, 3)("peerSelectFoo: '%s %s'\n", methodNames[request->method], request->host);
    // Decided once, possibly over several passes. If always_direct is refused (-1), the next pass
    // skips its two branches and starts the never_direct check; if that is refused too, a detected
    // loop forces DIRECT_YES and anything else gives DIRECT_MAYBE.
    if (ps->direct == DIRECT_UNKNOWN) {
        if (ps->always_direct == 0 && Config.always_direct) {
            peerStartCheck(ps, Config.always_direct, peerCheckAlwaysDirectDone);
            return;
        } else if (ps->always_direct > 0) {
            ps->direct = DIRECT_YES;
        } else if (ps->never_direct == 0 && Config.never_direct) {
            peerStartCheck(ps, Config.never_direct, peerCheckNeverDirectDone);
            return;
        } else if (ps->never_direct > 0) {
            ps->direct = DIRECT_NO;
        } else if (request->flags.loop_detected) {
            ps->direct = DIRECT_YES;
        } else {
            ps->direct = DIRECT_MAYBE;
        }
        debug(44, 3)("peerSelectFoo: direct = %s\n", directStateStr[ps->direct]);
    }
    // Without a store entry no neighbour is queried, and the list comes from the parent and direct
    // steps alone.
    if (entry) {
        if (entry->ping_status == PING_NONE) {
            peerSelectNeighbours(ps);
            if (entry->ping_status == PING_WAITING)
                return;
        } else if (entry->ping_status == PING_WAITING) {
            peerSelectReplies(ps);
            entry->ping_status = PING_DONE;
        }
    }
    // Both steps run either way; the setting only decides which result stands earlier in the list,
    // behind any server the neighbour step added.
    if (Config.onoff.prefer_direct) {
        peerGetSomeDirect(ps);
        peerGetSomeParent(ps);
    } else {
        peerGetSomeParent(ps);
        peerGetSomeDirect(ps);
    }
    peerSelectCallback(ps);
}

/* ---- waiting for replies ---- */

static void peerPingTimeout(void *data)
{
    ps_state *ps = (ps_state *)data;
    StoreEntry *entry = ps->entry;
    debug(44, 3)("peerPingTimeout: '%s'\n", entry ? urlLogForm(storeUrl(entry)) : "[none]");
    if (!cbdataValid(ps->callback_data)) {
        /* Nobody waits for the list any more. */
        if (entry)
            entry->ping_status = PING_DONE;
        // The callback is skipped, so its lock has to be released here before the state goes.
        cbdataUnlock(ps->callback_data);
        ps->callback_data = nullptr;
        peerSelectStateFree(ps);
        return;
    }
    peerSelectTimeouts++;
    ps->ping.timedout = 1;
    // The entry is still PING_WAITING, so this pass chooses from whatever replies have arrived.
    peerSelectFoo(ps);
}

/* A parent's miss: the closest one by its own report of the RTT to the
 * host, and the first one by the weighted time its reply took. */
static void peerNoteParentMiss(ps_state *ps, peer *p, const icp_common_t *header)
{
    if (header && Config.onoff.query_icmp && (header->flags & ICP_FLAG_SRC_RTT)) {
        // One field carries two values, RTT in the low 16 bits and hops in the high 16: 0x0005002A
        // gives 42 ms and 5 hops.
        int rtt = (int)(header->pad & 0xFFFF);
        int hops = (int)((header->pad >> 16) & 0xFFFF);
        if (rtt > 0 && rtt < 0xFFFF)
            netdbUpdatePeer(ps->request, p, rtt, hops);
        if (rtt && (ps->ping.closest_parent_rtt == 0 || rtt < ps->ping.closest_parent_rtt)) {
            ps->closest_parent_miss = p->in_addr;
            ps->ping.closest_parent_rtt = rtt;
        }
    }
    // Once a closest parent is known, reply times no longer matter, as peerSelectReplies prefers
    // it. A closest_only parent is never recorded by reply time.
    if (p->options.closest_only || peerAddressKnown(&ps->closest_parent_miss))
        return;
    // A greater weight makes a parent look faster: 90 ms at weight 3 counts as 30 and beats 40 ms
    // at weight 1.
    int w_rtt = tvDiffMsec(ps->ping.start, currentTime) / p->weight;
    if (!peerAddressKnown(&ps->first_parent_miss) || w_rtt < ps->ping.best_weighted_rtt) {
        ps->first_parent_miss = p->in_addr;
        ps->ping.best_weighted_rtt = w_rtt;
    }
}

// Takes one reply to the query round. A hit ends the round at once, a parent's miss is noted for
// later, and a sibling's miss is only counted.
static void peerHandlePingReply(peer *p, int type, protocol_t proto, void *reply, void *data)
{
    ps_state *ps = (ps_state *)data;
    const char *url = storeUrl(ps->entry);
    if (proto == PROTO_ICP) {
        icp_common_t *header = (icp_common_t *)reply;
        int op = header->opcode;
        debug(44, 3)("peerHandleIcpReply: %s %s\n", icpOpcodeStr(op), urlLogForm(url));
        ps->ping.n_recv++;
        if ((op == ICP_MISS || op == ICP_DECHO) && type == PEER_PARENT) {
            peerNoteParentMiss(ps, p, header);
        } else if (op == ICP_HIT) {
            // Recorded before the call because peerSelectReplies reads both fields; the return is
            // needed since ps may be freed by then.
            ps->hit = p;
            ps->hit_type = type;
            peerSelectFoo(ps);
            return;
        }
    } else if (proto == PROTO_HTCP) {
        htcpReplyData *htcp = (htcpReplyData *)reply;
        debug(44, 3)("peerHandleIcpReply: %s %s\n", htcp->hit ? "HIT" : "MISS", urlLogForm(url));
        ps->ping.n_recv++;
        if (htcp->hit) {
            ps->hit = p;
            ps->hit_type = type;
            peerSelectFoo(ps);
            return;
        }
        // HTCP passes no ICP header, so such a miss competes by weighted reply time only.
        if (p && type == PEER_PARENT)
            peerNoteParentMiss(ps, p, nullptr);
    } else {
        debug(44, 1)("peerHandlePingReply: unknown protocol_t %d\n", (int)proto);
        return;
    }
    // With 3 replies expected, two misses return here and the third goes on to choose.
    if (ps->ping.n_recv < ps->ping.n_replies_expected)
        return;
    peerSelectFoo(ps);
}

/* ---- starting ---- */

void peerSelect(request_t *request, StoreEntry *entry, PeerSelectCallback *callback, void *callback_data)
{
    // Fields not set below, such as always_direct, servers and the ping counters, are read before
    // anything writes them, so the record has to arrive zero-filled.
    ps_state *ps = (ps_state *)memAllocate(MEM_PS_STATE);
    cbdataAdd(ps, peerSelectStateFreeMemory, MEM_PS_STATE);
    if (entry)
        debug(44, 3)("peerSelect: %s\n", urlLogForm(storeUrl(entry)));
    else
        debug(44, 3)("peerSelect: %s\n", methodNames[request->method]);
    ps->request = requestLink(request);
    ps->entry = entry;
    ps->callback = callback;
    ps->callback_data = callback_data;
    ps->direct = DIRECT_UNKNOWN;
    request->hier.select_start = currentTime;
    if (entry)
        storeLockObject(entry);
    // All links and locks are taken before the first step, because selection can finish inside
    // peerSelectFoo: the callback may run before peerSelect returns.
    cbdataLock(callback_data);
    peerSelectFoo(ps);
}

void peerSelectInit(void)
{
    peerSelectTimeouts = 0;
}
