/*
 * The network measurement database: the networks and host tables, ping
 * scheduling and averages, the purge, the state file and its reload, the
 * exchange served to neighbours and fetched from them, the neighbour
 * reports, and the "netdb" page.
 */
#include "peering/net_db.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/cache_cf.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/internal_url.h"
#include "http/mime_hdrs.h"
#include "lib/util.h"
#include "lookup/comm_connect.h"
#include "lookup/ipcache.h"
#include "peering/icmp.h"
#include "peering/neighbors.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_fetch.h"
#include "store/store_packer.h"

// Measures round-trip times and hop counts per /24 network and uses them to find a parent closer
// to a host than this cache is. addr_table holds the network records under their dotted network
// and host_table leads from host names to the same records, so changes must keep both tables, the
// hosts lists and link_count in step. Own figures come from pings sent after a name lookup and
// averaged when the reply arrives; neighbours' figures come through netdbUpdatePeer or the binary
// exchange and sit in each network's peers array, nearest first. The tables exist from netdbInit
// to netdbFreeMemory, and a repeating event saves the measured networks for the next start.
MEM_RECORD_SIZE(MEM_NETDBENTRY, netdbEntry);
MEM_RECORD_SIZE(MEM_NET_DB_NAME, net_db_name);

/* Longest line of the state file that is read (the rest of a longer line
 * is skipped with it). */
#define NETDB_STATE_LINE_SZ 4096

/* One fetch of a neighbour's exchange; callback data. */
struct NetdbExchangeState {
    peer *p;        /* locked */
    StoreEntry *e;  /* locked, read as a store client */
    request_t *r;   /* linked */
    // Equals used plus the size of the latest delivery, so it runs ahead of used while a header or
    // record is still incomplete.
    int64_t seen;   /* object bytes delivered so far */
    // Advances only past the parsed header and by full records, so the next copy from the store
    // begins exactly on a record boundary. Zero also means that the header has not been parsed
    // yet.
    int64_t used;   /* object bytes consumed (header and whole records) */
    size_t buf_sz;
    char *buf;      /* a 4 KB pool buffer */
};

// Keyed by the network text inside each netdbEntry, which is therefore both the record and its
// key.
static hash_table *addr_table = nullptr;
// Keyed by host name; each net_db_name owns its key and points to the one network its host belongs
// to.
static hash_table *host_table = nullptr;
/* The interned neighbour names of the reports. */
static wordlist *peer_names = nullptr;

/* The save in progress: its descriptor, paths and start. */
static struct {
    // -1 when no save is running; netdbSaveState refuses to start while it is 0 or more.
    int fd;
    int count;
    struct timeval start;
    char path[PATH_MAX];
    char tmp_path[PATH_MAX];
} netdbSave = {-1, 0, {0, 0}, "", ""};

static int netdbKeyCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

/* The /24 network of addr as dotted text in a static buffer. */
static const char *networkFromInaddr(struct in_addr a)
{
    static char buf[NETDB_NETWORK_SZ];
    struct in_addr b;
    b.s_addr = a.s_addr & htonl(0xffffff00u);
    xstrncpy(buf, inet_ntoa(b), sizeof(buf));
    return buf;
}

// The cast from the hash link works only while hash stays the first member of netdbEntry; the same
// holds for net_db_name in the host lookups.
static netdbEntry *netdbLookupAddr(struct in_addr addr)
{
    if (addr_table == nullptr)
        return nullptr;
    return (netdbEntry *)hash_lookup(addr_table, networkFromInaddr(addr));
}

static netdbEntry *netdbLookupHost(const char *host)
{
    if (host_table == nullptr || host == nullptr)
        return nullptr;
    net_db_name *x = (net_db_name *)hash_lookup(host_table, host);
    return x ? x->net_db_entry : nullptr;
}

// Precondition: the network is not in the table yet, so callers look it up first. The counters,
// lists and times are not set here; the code relies on the pool handing out zeroed records. It
// does not purge either, which is left to the callers.
static netdbEntry *netdbAdd(struct in_addr addr)
{
    netdbEntry *n = (netdbEntry *)memAllocate(MEM_NETDBENTRY);
    xstrncpy(n->network, networkFromInaddr(addr), sizeof(n->network));
    // The key points into the record itself, so it needs no freeing of its own and must not
    // outlive the record.
    n->hash.key = n->network;
    xassert(hash_lookup(addr_table, n->network) == NULL);
    hash_join(addr_table, &n->hash);
    return n;
}

// The host must not be linked anywhere yet, since a host belongs to exactly one network. The name
// is duplicated and freed in netdbRelease.
static void netdbHostInsert(netdbEntry *n, const char *hostname)
{
    net_db_name *x = (net_db_name *)memAllocate(MEM_NET_DB_NAME);
    x->hash.key = xstrdup(hostname);
    x->next = n->hosts;
    n->hosts = x;
    x->net_db_entry = n;
    xassert(hash_lookup(host_table, hostname) == NULL);
    hash_join(host_table, &x->hash);
    n->link_count++;
}

/* Takes the link of key out of table; a missing key is a broken
 * invariant reported through the warning path. */
static void netdbHashDelete(hash_table *table, const char *key)
{
    hash_link *hptr = hash_lookup(table, key);
    if (hptr == nullptr) {
        warnOrDump("netdbHashDelete: key not found");
        return;
    }
    hash_remove_link(table, hptr);
}

/* Frees the host names and neighbour reports of n, and n itself once no
 * host links to it. */
static void netdbRelease(netdbEntry *n)
{
    net_db_name *x = n->hosts;
    while (x) {
        net_db_name *next = x->next;
        // The link must leave the table before its key is freed, because the lookup inside
        // netdbHashDelete still reads that key.
        netdbHashDelete(host_table, (const char *)x->hash.key);
        xfree(x->hash.key);
        memFree(x, MEM_NET_DB_NAME);
        n->link_count--;
        x = next;
    }
    n->hosts = nullptr;
    xfree(n->peers);
    n->peers = nullptr;
    n->n_peers = 0;
    n->n_peers_alloc = 0;
    // Each linked host was counted once by netdbHostInsert or by a move in netdbSendPing, so the
    // loop above normally brings the count to zero and the record goes too.
    if (n->link_count == 0) {
        netdbHashDelete(addr_table, n->network);
        memFree(n, MEM_NETDBENTRY);
    }
}

// Orders the longest unused networks first. Comparing instead of subtracting keeps a large time
// difference from being cut down to the wrong sign of an int.
static int netdbLRU(const void *A, const void *B)
{
    const netdbEntry *a = *(const netdbEntry *const *)A;
    const netdbEntry *b = *(const netdbEntry *const *)B;
    if (a->last_use_time > b->last_use_time)
        return 1;
    if (a->last_use_time < b->last_use_time)
        return -1;
    return 0;
}

/* Releases the networks used longest ago until fewer than "netdb_low"
 * remain. */
static void netdbPurgeLRU(void)
{
    int in_use = memInUse(MEM_NETDBENTRY);
    netdbEntry **list = (netdbEntry **)xcalloc(in_use > 0 ? in_use : 1, sizeof(netdbEntry *));
    int list_count = 0;
    hash_walk_start(addr_table);
    netdbEntry *n;
    // The pointers are gathered before anything is released, because releasing a network takes it
    // out of the table being walked.
    while ((n = (netdbEntry *)hash_walk_next(addr_table))) {
        xassert(list_count < memInUse(MEM_NETDBENTRY));
        list[list_count++] = n;
    }
    qsort(list, (size_t)list_count, sizeof(netdbEntry *), netdbLRU);
    int removed = 0;
    for (int k = 0; k < list_count; k++) {
        // Checked before each release. With netdb_low at 900 and 1001 records in use, 102 are
        // released and 899 remain.
        if (memInUse(MEM_NETDBENTRY) < Config.netdb_low)
            break;
        netdbRelease(list[k]);
        removed++;
    }
    xfree(list);
    debug(38, 3)("netdbPurgeLRU: removed %d entries\n", removed);
}

// Purging starts above netdb_high but goes on to below netdb_low, so a full table is not sorted
// again for each new network. Any netdbEntry pointer held across this call may be freed by it.
static void netdbPurgeIfFull(void)
{
    if (memInUse(MEM_NETDBENTRY) > Config.netdb_high)
        netdbPurgeLRU();
}

/* ---- pinging ---- */

static void netdbSendPing(const ipcache_addr_list *ia, void *data)
{
    char *hostname = (char *)data;
    // The table is checked again because netdbFreeMemory may have run while the lookup was
    // pending.
    if (ia == nullptr || ia->count == 0 || addr_table == nullptr) {
        cbdataFree(hostname);
        return;
    }
    struct in_addr addr = ia->in_addrs[ia->cur];
    netdbEntry *n;
    net_db_name *x = (net_db_name *)hash_lookup(host_table, hostname);
    if (x == nullptr) {
        // The purge comes before the address lookup; the other way round it could free the network
        // just found.
        netdbPurgeIfFull();
        n = netdbLookupAddr(addr);
        if (n == nullptr)
            n = netdbAdd(addr);
        netdbHostInsert(n, hostname);
    } else {
        n = x->net_db_entry;
        netdbEntry *na = netdbLookupAddr(addr);
        // The host is known but now resolves into another /24, so its record has to move from n to
        // na.
        if (na != n) {
            // Copied because the purge below may free n, while the debug line still needs the old
            // name.
            char old_network[NETDB_NETWORK_SZ];
            xstrncpy(old_network, n->network, sizeof(old_network));
            if (na == nullptr) {
                netdbPurgeIfFull();
                na = netdbAdd(addr);
            }
            debug(38, 3)("netdbSendPing: %s moved from %s to %s\n", hostname, old_network, na->network);
            /* The purge may have released the host with its old network. */
            x = (net_db_name *)hash_lookup(host_table, hostname);
            if (x == nullptr) {
                debug(38, 1)("netdbSendPing: net_db_name list bug: %s not found", hostname);
                cbdataFree(hostname);
                return;
            }
            // Read again from the host record, so that the unlinking below does not rest on the
            // pointer taken before the purge.
            n = x->net_db_entry;
            net_db_name **X;
            // X points at the link that leads to the current record, so the first host and a later
            // one are unlinked by the same assignment.
            for (X = &n->hosts; *X; X = &(*X)->next) {
                if (*X == x) {
                    *X = x->next;
                    break;
                }
            }
            // Both counts change with the lists; otherwise netdbRelease would keep a network
            // without hosts or free one too early. An old network left with no hosts stays in the
            // table until it is released.
            n->link_count--;
            x->next = na->hosts;
            na->hosts = x;
            x->net_db_entry = na;
            na->link_count++;
            n = na;
        }
    }
    // The limit is per network, not per host: a new host in a network pinged a moment ago is
    // linked but causes no ping until next_ping_time is reached.
    if (n->next_ping_time <= currentSeconds) {
        debug(38, 3)("netdbSendPing: pinging %s\n", hostname);
        icmpDomainPing(addr, hostname);
        n->pings_sent++;
        n->next_ping_time = currentSeconds + Config.netdb_ping_period;
        n->last_use_time = currentSeconds;
    }
    cbdataFree(hostname);
}

void netdbPingSite(const char *hostname)
{
    if (addr_table == nullptr || hostname == nullptr || *hostname == '\0')
        return;
    netdbEntry *n = netdbLookupHost(hostname);
    // Saves the name lookup when the host's network is not due; netdbSendPing tests the time
    // again, since the address may lead to another network.
    if (n && n->next_ping_time > currentSeconds)
        return;
    char *copy = xstrdup(hostname);
    // The copy is registered as callback data so that it can travel through the lookup;
    // netdbSendPing releases it with cbdataFree.
    cbdataAdd(copy, cbdataXfree, 0);
    ipcache_nbgethostbyname(hostname, netdbSendPing, copy);
}

// Matches the reply to a network by the sender's address alone and folds it into the running
// averages. A reply from a network not in the table is dropped.
void netdbHandlePingReply(const struct sockaddr_in *from, int hops, int rtt)
{
    debug(38, 3)("netdbHandlePingReply: from %s\n", inet_ntoa(from->sin_addr));
    netdbEntry *n = netdbLookupAddr(from->sin_addr);
    if (n == nullptr)
        return;
    n->pings_recv++;
    // N is the weight of the average, counting this reply and capped at NETDB_AVG_FACTOR. The
    // first reply gives N = 1, which replaces the initial zero completely.
    int N = n->pings_recv > NETDB_AVG_FACTOR ? NETDB_AVG_FACTOR : n->pings_recv;
    // The lowest value is 1 because an rtt of 0 stands for "not measured" in netdbClosestParent
    // and netdbBinaryExchange.
    if (rtt < 1)
        rtt = 1;
    if (rtt > (int)NETDB_MAX_RTT)
        rtt = (int)NETDB_MAX_RTT;
    if (hops < 0)
        hops = 0;
    if (hops > (int)NETDB_MAX_HOPS)
        hops = (int)NETDB_MAX_HOPS;
    n->hops = ((n->hops * (N - 1)) + hops) / N;
    // With an average of 100 and N = 4, a reply of 60 gives (100 x 3 + 60) / 4 = 90. Once N has
    // reached its cap, old samples fade out gradually.
    n->rtt = ((n->rtt * (N - 1)) + rtt) / N;
    debug(38, 3)("netdbHandlePingReply: %s; rtt=%5.1f  hops=%4.1f\n", n->network, n->rtt, n->hops);
}

// Returns 0 for an unknown host as well as for a network without a measurement. Asking counts as
// use and keeps the network from an early purge.
int netdbHostRtt(const char *host)
{
    netdbEntry *n = netdbLookupHost(host);
    if (n == nullptr)
        return 0;
    n->last_use_time = currentSeconds;
    // Adding 0.5 before the cast rounds to the nearest millisecond: 12.6 gives 13, where the cast
    // alone would give 12.
    return (int)(n->rtt + 0.5);
}

int netdbHostHops(const char *host)
{
    netdbEntry *n = netdbLookupHost(host);
    if (n == nullptr)
        return 0;
    n->last_use_time = currentSeconds;
    return (int)(n->hops + 0.5);
}

// Leaves the three outputs untouched when the host is unknown, so the caller must set them
// beforehand. Unlike the two lookups above it does not mark the network as used.
void netdbHostData(const char *host, int *samples, int *rtt, int *hops)
{
    netdbEntry *n = netdbLookupHost(host);
    if (n == nullptr)
        return;
    *samples = n->pings_recv;
    *rtt = (int)(n->rtt + 0.5);
    *hops = (int)(n->hops + 0.5);
}

// Drops the whole /24 with its hosts and neighbour reports, not just the one address. netdbInit
// installs it as the hook for failed connects, so that a later ping starts from fresh figures.
void netdbDeleteAddrNetwork(struct in_addr addr)
{
    netdbEntry *n = netdbLookupAddr(addr);
    if (n == nullptr)
        return;
    debug(38, 3)("netdbDeleteAddrNetwork: %s\n", n->network);
    netdbRelease(n);
}

/* ---- neighbour reports ---- */

/* The one stored copy of a neighbour's name. */
static const char *netdbPeerName(const char *name)
{
    for (wordlist *w = peer_names; w; w = w->next)
        if (strcmp(w->key, name) == 0)
            return w->key;
    // Reports keep only this pointer, so the list must live as long as the reports;
    // netdbFreeMemory destroys it last for that reason.
    return wordlistAdd(&peer_names, name)->key;
}

static net_db_peer *netdbPeerByName(const netdbEntry *n, const char *peername)
{
    for (int i = 0; i < n->n_peers; i++)
        if (strcmp(n->peers[i].peername, peername) == 0)
            return &n->peers[i];
    return nullptr;
}

// The array grows 0, 2, 4, 8 and so on, and growing may move it. The returned pointer is valid
// only until the next add or sort of the same network.
static net_db_peer *netdbPeerAdd(netdbEntry *n, const peer *e)
{
    if (n->n_peers == n->n_peers_alloc) {
        int osize = n->n_peers_alloc;
        // The first growth needs its own case, since doubling 0 would stay 0.
        n->n_peers_alloc = osize == 0 ? 2 : osize * 2;
        debug(38, 3)("netdbPeerAdd: Growing peer list for '%s' to %d\n", n->network, n->n_peers_alloc);
        n->peers = (net_db_peer *)xrealloc(n->peers, (size_t)n->n_peers_alloc * sizeof(net_db_peer));
    }
    net_db_peer *p = &n->peers[n->n_peers++];
    p->peername = netdbPeerName(e->host);
    p->rtt = 0.0;
    p->hops = 0.0;
    return p;
}

static int sortPeerByRtt(const void *A, const void *B)
{
    const net_db_peer *a = (const net_db_peer *)A;
    const net_db_peer *b = (const net_db_peer *)B;
    if (a->rtt > b->rtt)
        return 1;
    if (a->rtt < b->rtt)
        return -1;
    return 0;
}

// Replaces the neighbour's earlier figures instead of averaging them, as the neighbour reports its
// own averages or latest values.
static void netdbPeerStore(netdbEntry *n, const peer *e, double rtt, double hops)
{
    net_db_peer *p = netdbPeerByName(n, e->host);
    if (p == nullptr)
        p = netdbPeerAdd(n, e);
    p->rtt = rtt;
    p->hops = hops;
    // Keeps the array in ascending rtt order, on which the early stop in netdbClosestParent
    // depends. After the sort p may point at another neighbour's report.
    if (n->n_peers > 1)
        qsort(n->peers, (size_t)n->n_peers, sizeof(net_db_peer), sortPeerByRtt);
}

// Stores what a neighbour reported for the request's host. An unknown host is ignored, because
// without an address there is no network to file the figures under.
void netdbUpdatePeer(request_t *r, peer *e, int irtt, int ihops)
{
    debug(38, 3)("netdbUpdatePeer: '%s', %d hops, %d rtt\n", r->host, ihops, irtt);
    netdbEntry *n = netdbLookupHost(r->host);
    if (n == nullptr) {
        debug(38, 3)("netdbUpdatePeer: host '%s' not found\n", r->host);
        return;
    }
    netdbPeerStore(n, e, (double)irtt, (double)ihops);
}

// Returns the nearest usable parent for the request's host, or none when this cache is nearer or
// nothing suitable is known.
peer *netdbClosestParent(request_t *request)
{
    netdbEntry *n = netdbLookupHost(request->host);
    if (n == nullptr) {
        // A host never pinged may still fall into a known network, for instance one learned
        // through the exchange, so its address is tried next.
        const ipcache_addr_list *ia = ipcache_gethostbyname(request->host, 0);
        if (ia)
            n = netdbLookupAddr(ia->in_addrs[ia->cur]);
    }
    if (n == nullptr)
        return nullptr;
    for (int i = 0; i < n->n_peers; i++) {
        const net_db_peer *h = &n->peers[i];
        // The reports ascend by rtt, so the first one slower than our own figure ends the search.
        // With our rtt at 40, a sibling at 30 is passed over and a parent at 50 gives none; an
        // equal rtt still favours the parent. Without an own measurement the test is skipped.
        if (n->rtt > 0 && n->rtt < h->rtt) {
            debug(38, 3)("netdbClosestParent: MY RTT %f < PEER %f\n", n->rtt, h->rtt);
            return nullptr;
        }
        // Reports hold names, not peer pointers, so one left by a neighbour that has since been
        // removed from the configuration simply finds nothing here.
        peer *p = peerFindByName(h->peername);
        if (p == nullptr)
            continue;
        if (neighborType(p, request) != PEER_PARENT)
            continue;
        if (!peerHTTPOkay(p, request))
            continue;
        return p;
    }
    return nullptr;
}

// Unlike netdbUpdatePeer this creates a missing network, which then has no hosts and no own rtt.
// Its last use time stays zero until a ping or host lookup sets it, so a purge takes it among the
// first.
static void netdbExchangeUpdatePeer(struct in_addr addr, peer *e, double rtt, double hops)
{
    debug(38, 5)("netdbExchangeUpdatePeer: '%s', %0.1f hops, %0.1f rtt\n", networkFromInaddr(addr), hops, rtt);
    netdbEntry *n = netdbLookupAddr(addr);
    if (n == nullptr) {
        netdbPurgeIfFull();
        n = netdbAdd(addr);
    }
    netdbPeerStore(n, e, rtt, hops);
}

/* ---- the state file ---- */

static void netdbSaveStateEnd(int ok)
{
    // Closed before the rename, and the descriptor is then reset, since netdbSaveState takes a
    // non-negative value for a save still running.
    if (netdbSave.fd >= 0)
        file_close(netdbSave.fd);
    netdbSave.fd = -1;
    if (ok && rename(netdbSave.tmp_path, netdbSave.path) != 0) {
        debug(50, 1)("netdbSaveState: rename %s: %s\n", netdbSave.path, xstrerror());
        ok = 0;
    }
    if (ok) {
        debug(38, 1)("NETDB state saved; %d entries, %d msec\n", netdbSave.count,
                     tvDiffMsec(netdbSave.start, currentTime));
    } else {
        unlink(netdbSave.tmp_path);
    }
    eventAddJittered("netdbSaveState", netdbSaveState, nullptr, NETDB_SAVE_PERIOD, 1);
}

static void netdbSaveStateWritten(int fd, int status, int, void *)
{
    // A callback for a descriptor that is no longer the current save is ignored.
    if (fd != netdbSave.fd)
        return;
    if (status != DISK_OK) {
        debug(50, 1)("netdbSaveState: %s: write failed\n", netdbSave.tmp_path);
        netdbSaveStateEnd(0);
        return;
    }
    // A write callback may come while more output is queued; only when the queue is empty is the
    // file complete and ready to be renamed.
    if (diskWritesDone(fd))
        netdbSaveStateEnd(1);
}

void netdbSaveState(void *)
{
    if (addr_table == nullptr || netdbSave.fd >= 0)
        return;
    if (Config.cacheSwap.n_configured < 1)
        return;
    const char *dir = storeSwapDir(0);
    snprintf(netdbSave.path, sizeof(netdbSave.path), "%s/netdb_state", dir);
    snprintf(netdbSave.tmp_path, sizeof(netdbSave.tmp_path), "%s/netdb_state.new", dir);
    netdbSave.start = currentTime;
    int fd = file_open(netdbSave.tmp_path, O_WRONLY | O_CREAT | O_TRUNC, nullptr, nullptr);
    if (fd < 0) {
        debug(50, 1)("netdbSaveState: %s: %s\n", netdbSave.tmp_path, xstrerror());
        return;
    }
    netdbSave.fd = fd;
    MemBuf mb;
    memBufDefInit(&mb);
    int count = 0;
    // The whole table is formatted into memory in one go, so it cannot change between the first
    // and the last line while the disk writes are pending.
    hash_walk_start(addr_table);
    netdbEntry *n;
    while ((n = (netdbEntry *)hash_walk_next(addr_table))) {
        // Networks known only from neighbours' reports have no own figures to save, and
        // netdbReloadLine would refuse a zero count anyway.
        if (n->pings_recv == 0)
            continue;
        // The field order must match the order in which netdbReloadLine reads them. The padding
        // blanks of the fixed-width numbers do no harm, as strtok skips runs of separators.
        memBufPrintf(&mb, "%s %d %d %10.5f %10.5f %lld %lld", n->network, n->pings_sent, n->pings_recv,
                     n->hops, n->rtt, (long long)n->next_ping_time, (long long)n->last_use_time);
        for (net_db_name *x = n->hosts; x; x = x->next)
            memBufPrintf(&mb, " %s", (const char *)x->hash.key);
        memBufPrintf(&mb, "\n");
        count++;
    }
    netdbSave.count = count;
    // With nothing to write there would be no write to wait for, so the save ends here and an
    // empty file replaces the old state.
    if (mb.size == 0) {
        memBufClean(&mb);
        netdbSaveStateEnd(1);
        return;
    }
    file_write_membuf(fd, 0, &mb, netdbSaveStateWritten, nullptr);
}

/* A whole decimal number in [lo, hi]; 0 when t is none or not such. */
static int netdbParseLong(const char *t, long long lo, long long hi, long long *out)
{
    if (t == nullptr)
        return 0;
    char *end = nullptr;
    // Cleared first because strtoll reports overflow only through errno and leaves an older value
    // in place on success.
    errno = 0;
    long long v = strtoll(t, &end, 10);
    if (errno != 0 || end == t || *end != '\0' || v < lo || v > hi)
        return 0;
    *out = v;
    return 1;
}

static int netdbParseDouble(const char *t, double lo, double hi, double *out)
{
    if (t == nullptr)
        return 0;
    char *end = nullptr;
    errno = 0;
    double v = strtod(t, &end);
    // The finite test is needed besides the range: NaN compares false with both bounds and would
    // otherwise pass.
    if (errno != 0 || end == t || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return 0;
    *out = v;
    return 1;
}

/* One line of the state file; 1 when it made a network. */
static int netdbReloadLine(char *buf)
{
    char *t = strtok(buf, w_space);
    if (t == nullptr)
        return 0;
    struct in_addr addr;
    if (!inetAddrSafe(t, &addr))
        return 0;
    // Refuses a second line for the same network, which would otherwise fail the assertion in
    // netdbAdd.
    if (netdbLookupAddr(addr))
        return 0;
    long long sent, recv, next_ping, last_use;
    double hops, rtt;
    // Each strtok call takes the next word, so the order of these tests is the order of the
    // fields. The two counts are checked but not stored.
    if (!netdbParseLong(strtok(nullptr, w_space), 0, INT_MAX, &sent))
        return 0;
    if (!netdbParseLong(strtok(nullptr, w_space), 0, INT_MAX, &recv))
        return 0;
    if (!netdbParseDouble(strtok(nullptr, w_space), 0.0, NETDB_MAX_HOPS, &hops))
        return 0;
    if (!netdbParseDouble(strtok(nullptr, w_space), 0.0, NETDB_MAX_RTT, &rtt))
        return 0;
    if (!netdbParseLong(strtok(nullptr, w_space), 0, INT64_MAX, &next_ping))
        return 0;
    if (!netdbParseLong(strtok(nullptr, w_space), 0, INT64_MAX, &last_use))
        return 0;
    if (recv == 0)
        return 0;
    netdbEntry *n = netdbAdd(addr);
    /* The earlier counts are not kept: the averages restart their window. */
    n->pings_sent = 1;
    // A count of 1 lets new replies quickly outweigh the saved figures: with an averaging window
    // of at least 2, a saved rtt of 80 and a reply of 40 give 60.
    n->pings_recv = 1;
    n->hops = hops;
    n->rtt = rtt;
    n->next_ping_time = (time_t)next_ping;
    n->last_use_time = (time_t)last_use;
    while ((t = strtok(nullptr, w_space)) != nullptr) {
        // A host already linked to another network stays there; inserting it twice would fail the
        // assertion in netdbHostInsert.
        if (hash_lookup(host_table, t) != nullptr)
            continue;
        netdbHostInsert(n, t);
    }
    return 1;
}

static void netdbReloadState(void)
{
    if (Config.cacheSwap.n_configured < 1)
        return;
    const char *dir = storeSwapDir(0);
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/netdb_state", dir);
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        return;
    struct timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int count = 0;
    char buf[NETDB_STATE_LINE_SZ];
    int skipping = 0;
    while (fgets(buf, sizeof(buf), fp)) {
        size_t len = strlen(buf);
        int ends_line = len > 0 && buf[len - 1] == '\n';
        /* The rest of an over-long line is skipped with it, never read as a
         * line of its own. */
        if (skipping) {
            skipping = !ends_line;
            continue;
        }
        // A last line without a newline is still accepted when the end of the file was reached;
        // otherwise a missing newline means the line did not fit the buffer.
        if (!ends_line && !feof(fp)) {
            skipping = 1;
            continue;
        }
        count += netdbReloadLine(buf);
    }
    fclose(fp);
    /* The main loop's clock does not move during the start-up read. */
    clock_gettime(CLOCK_MONOTONIC, &stop);
    // The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s it is
    // 2000 - 800 = 1200 ms.
    int msec = (int)((stop.tv_sec - start.tv_sec) * 1000 + (stop.tv_nsec - start.tv_nsec) / 1000000);
    debug(38, 1)("NETDB state reloaded; %d entries, %d msec\n", count, msec);
}

/* ---- the exchange ---- */

static void netdbExchangePut(char *p, int type, uint32_t value)
{
    p[0] = (char)type;
    uint32_t j = htonl(value);
    memcpy(p + 1, &j, sizeof(j));
}

// Fills s with a reply header and one 15-byte record for each network that has an own rtt within
// the served limit. Neighbours' reports are not passed on, only figures measured here.
void netdbBinaryExchange(StoreEntry *s)
{
    HttpReply *reply = s->mem_obj->reply;
    storeBuffer(s);
    httpReplyReset(reply);
    // The length is given as -1 because the number of records is not known until the table has
    // been walked.
    httpReplySetHeaders(reply, 1.0f, HTTP_OK, "OK", nullptr, -1, 0, currentSeconds);
    httpReplySwapOut(reply, s);
    char *buf = (char *)memAllocate(MEM_4K_BUFFER);
    int i = 0;
    if (addr_table) {
        hash_walk_start(addr_table);
        netdbEntry *n;
        while ((n = (netdbEntry *)hash_walk_next(addr_table))) {
            if (0.0 >= n->rtt)
                continue;
            if (n->rtt > NETDB_EX_MAX_RTT)
                continue;
            struct in_addr addr;
            if (!inetAddrSafe(n->network, &addr))
                continue;
            double hops = n->hops < 0.0 ? 0.0 : (n->hops > NETDB_MAX_HOPS ? NETDB_MAX_HOPS : n->hops);
            buf[i] = (char)NETDB_EX_NETWORK;
            memcpy(buf + i + 1, &addr.s_addr, sizeof(addr.s_addr));
            // Values travel as whole thousandths, so 12.345 ms is sent as 12345 and the reader
            // divides by 1000.
            netdbExchangePut(buf + i + 5, NETDB_EX_RTT, (uint32_t)(n->rtt * 1000));
            netdbExchangePut(buf + i + 10, NETDB_EX_HOPS, (uint32_t)(hops * 1000));
            i += NETDB_EX_RECORD_SZ;
            // Flushes when one more record would not fit. In 4096 bytes that is after 273 records
            // or 4095 bytes, so no record is split between two appends.
            if (i + NETDB_EX_RECORD_SZ > MEM_4K_BUFFER_SIZE) {
                storeAppend(s, buf, i);
                i = 0;
            }
        }
    }
    if (i > 0)
        storeAppend(s, buf, i);
    storeBufferFlush(s);
    memFree(buf, MEM_4K_BUFFER);
    storeComplete(s);
}

// The single exit of an exchange, also for one that failed half set up, which is why the buffer
// and the entry may be missing. The store client is unregistered before the entry's lock is
// dropped, and ex is freed last.
static void netdbExchangeDone(NetdbExchangeState *ex)
{
    debug(38, 3)("netdbExchangeDone: %s\n", ex->e ? storeUrl(ex->e) : "[none]");
    if (ex->buf)
        memFree(ex->buf, MEM_4K_BUFFER);
    ex->buf = nullptr;
    requestUnlink(ex->r);
    ex->r = nullptr;
    if (ex->e) {
        storeUnregister(ex->e, ex);
        storeUnlockObject(ex->e);
        ex->e = nullptr;
    }
    cbdataUnlock(ex->p);
    ex->p = nullptr;
    cbdataFree(ex);
}

// Called for each delivery from the store, with buf starting at object offset used. It parses the
// header once, then whole records, and finally either asks for more or ends the exchange. For
// example, 1000 bytes with a 200-byte header hold 53 records, limit permitting: used becomes 995,
// seen 1000, and the 5 spare bytes are delivered again.
static void netdbExchangeHandleReply(void *data, char *buf, ssize_t size)
{
    NetdbExchangeState *ex = (NetdbExchangeState *)data;
    const int rec_sz = NETDB_EX_RECORD_SZ;
    debug(38, 3)("netdbExchangeHandleReply: %d bytes\n", (int)size);
    // The neighbour may have been removed by a reconfiguration between deliveries; the lock keeps
    // its memory but not its validity, so this comes before any use of its fields.
    if (!cbdataValid(ex->p)) {
        debug(38, 3)("netdbExchangeHandleReply: Peer became invalid\n");
        netdbExchangeDone(ex);
        return;
    }
    debug(38, 3)("netdbExchangeHandleReply: for '%s:%d'\n", ex->p->host, ex->p->http_port);
    if (size < 0) {
        netdbExchangeDone(ex);
        return;
    }
    char *p = buf;
    ex->seen = ex->used + size;
    if (ex->used == 0) {
        size_t hdr_sz = mimeHeadersEnd(buf, (size_t)size);
        if (hdr_sz == 0) {
            /* A header that does not end within one full buffer never will
             * be parsed here. */
            if ((size_t)size >= ex->buf_sz) {
                debug(38, 1)("netdbExchangeHandleReply: no end of headers in %d bytes\n", (int)size);
                netdbExchangeDone(ex);
                return;
            }
            // The header is still incomplete: used stays 0 so that it is delivered again from the
            // start, and the record loop is skipped.
            size = 0;
        } else {
            debug(38, 5)("netdbExchangeHandleReply: hdr_sz = %d\n", (int)hdr_sz);
            HttpReply *rep = ex->e->mem_obj->reply;
            // Parsed only when the entry's reply has no status yet. The copy adds the terminating
            // zero that the delivered buffer need not have; hdr_sz is at most buf_sz, so it fits.
            if (rep->sline.status == 0) {
                char hdr[NETDB_EX_BUF_SZ + 1];
                memcpy(hdr, buf, hdr_sz);
                hdr[hdr_sz] = '\0';
                httpReplyParse(rep, hdr);
            }
            debug(38, 3)("netdbExchangeHandleReply: reply status %d\n", (int)rep->sline.status);
            if (rep->sline.status != HTTP_OK) {
                netdbExchangeDone(ex);
                return;
            }
            ex->used += (int64_t)hdr_sz;
            size -= (ssize_t)hdr_sz;
            p += hdr_sz;
        }
    }
    debug(38, 5)("netdbExchangeHandleReply: start parsing loop, size = %d\n", (int)size);
    int nused = 0;
    while (size >= rec_sz && nused < NETDB_EX_RECORDS_PER_CALL) {
        debug(38, 5)("netdbExchangeHandleReply: in parsing loop, size = %d\n", (int)size);
        struct in_addr addr;
        // Zero marks a field as not seen. A record that lacks the network or the rtt is thus
        // dropped by the test after the loop, whatever the order of its fields.
        addr.s_addr = 0;
        double rtt = 0.0;
        double hops = 0.0;
        int bad = 0;
        uint32_t j;
        /* Fields are 5 bytes each, so o is 0, 5 or 10 at every type byte and
         * the value never reaches past the record. */
        for (int o = 0; o < rec_sz && !bad; o += 5) {
            switch ((int)(unsigned char)p[o]) {
            case NETDB_EX_NETWORK:
                memcpy(&addr.s_addr, p + o + 1, sizeof(addr.s_addr));
                break;
            case NETDB_EX_RTT:
                memcpy(&j, p + o + 1, sizeof(j));
                rtt = (double)ntohl(j) / 1000.0;
                break;
            case NETDB_EX_HOPS:
                memcpy(&j, p + o + 1, sizeof(j));
                hops = (double)ntohl(j) / 1000.0;
                break;
            default:
                bad = 1;
                break;
            }
        }
        /* Figures beyond what the exchange serves are not believed. */
        if (!bad && addr.s_addr != 0 && rtt > 0.0 && rtt <= NETDB_EX_MAX_RTT && hops <= NETDB_MAX_HOPS)
            netdbExchangeUpdatePeer(addr, ex->p, rtt, hops);
        // A rejected record is consumed like a good one, which keeps the following records
        // aligned.
        ex->used += rec_sz;
        size -= rec_sz;
        p += rec_sz;
        nused++;
    }
    debug(38, 3)("netdbExchangeHandleReply: used %d entries, (x %d bytes) == %d bytes total\n", nused, rec_sz,
                 nused * rec_sz);
    debug(38, 3)("netdbExchangeHandleReply: seen %lld, used %lld\n", (long long)ex->seen, (long long)ex->used);
    StoreEntry *e = ex->e;
    // Tested after parsing, so records delivered before the abort are still used.
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        debug(38, 3)("netdbExchangeHandleReply: ENTRY_ABORTED\n");
        netdbExchangeDone(ex);
    } else if (size >= rec_sz) {
        /* Whole records delivered but not parsed yet (the per-call limit):
         * they are asked for again at once. */
        storeClientCopy(e, ex->used, ex->used, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
    } else if (e->store_status == STORE_PENDING) {
        debug(38, 3)("netdbExchangeHandleReply: STORE_PENDING\n");
        storeClientCopy(e, ex->seen, ex->used, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
    } else if (ex->seen < e->mem_obj->inmem_hi) {
        debug(38, 3)("netdbExchangeHandleReply: ex->e->mem_obj->inmem_hi\n");
        storeClientCopy(e, ex->seen, ex->used, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
    } else {
        debug(38, 3)("netdbExchangeHandleReply: Done\n");
        netdbExchangeDone(ex);
    }
}

// Starts one fetch of the exchange from the neighbour given as data. The neighbour stays locked
// until netdbExchangeDone, which every later path must reach.
void netdbExchangeStart(void *data)
{
    peer *p = (peer *)data;
    NetdbExchangeState *ex = (NetdbExchangeState *)xcalloc(1, sizeof(NetdbExchangeState));
    cbdataAdd(ex, cbdataXfree, 0);
    cbdataLock(p);
    ex->p = p;
    char uri[MAX_URL];
    xstrncpy(uri, internalRemoteUri(p->host, p->http_port, "/brelk-internal-dynamic/", "netdb"), sizeof(uri));
    debug(38, 3)("netdbExchangeStart: Requesting '%s'\n", uri);
    char parse_buf[MAX_URL];
    // urlParse gets its own copy, so that uri stays intact for the debug line and the store entry.
    xstrncpy(parse_buf, uri, sizeof(parse_buf));
    ex->r = urlParse(METHOD_GET, parse_buf);
    if (ex->r == nullptr) {
        debug(38, 1)("netdbExchangeStart: Bad URI %s\n", uri);
        netdbExchangeDone(ex);
        return;
    }
    requestLink(ex->r);
    ex->r->http_ver = 1.0f;
    ex->e = storeCreateEntry(uri, uri, null_request_flags, METHOD_GET);
    ex->buf_sz = NETDB_EX_BUF_SZ;
    ex->buf = (char *)memAllocate(MEM_4K_BUFFER);
    // Registered and waiting for data before the fetch starts. seen and used are still 0 from
    // xcalloc, so the first delivery begins with the reply header.
    storeClientRegister(ex->e, ex);
    storeClientCopy(ex->e, ex->seen, ex->used, ex->buf_sz, ex->buf, netdbExchangeHandleReply, ex);
    /* Sent straight to the neighbour, never through another cache. */
    ex->r->flags.loop_detected = 1;
    storeFetchStart(ex->e, ex->r);
}

/* ---- start-up and the page ---- */

void netdbInit(void)
{
    if (addr_table != nullptr)
        return;
    // Sized for chains of a few records: with netdb_high at 1000 there are about 250 network
    // buckets and 750 host buckets.
    addr_table = hash_create(netdbKeyCompare, hash_prime_near(Config.netdb_high / 4), hash_string_times33);
    host_table = hash_create(netdbKeyCompare, hash_prime_near(3 * Config.netdb_high / 4), hash_string_times33);
    eventAddJittered("netdbSaveState", netdbSaveState, nullptr, NETDB_SAVE_PERIOD, 1);
    netdbReloadState();
    commConnectSetFailHook(netdbDeleteAddrNetwork);
    quelmarRegister("netdb", "Network Measurement Database", netdbDump, 0, 1);
}

static void netdbReleaseLink(void *link)
{
    netdbRelease((netdbEntry *)link);
}

// The order matters: the queued save goes first, then the networks while host_table still exists,
// since netdbRelease removes their hosts from it, and last the names that the reports point to.
void netdbFreeMemory(void)
{
    if (eventQueued(netdbSaveState, nullptr))
        eventDelete(netdbSaveState, nullptr);
    if (netdbSave.fd >= 0) {
        file_close(netdbSave.fd);
        netdbSave.fd = -1;
        // An unfinished save is thrown away; the state file of the last complete save stays in
        // place.
        unlink(netdbSave.tmp_path);
    }
    if (addr_table) {
        hash_free_all_items(addr_table, netdbReleaseLink);
        hash_destroy(addr_table);
        addr_table = nullptr;
    }
    if (host_table) {
        hash_destroy(host_table);
        host_table = nullptr;
    }
    wordlistDestroy(&peer_names);
}

static int sortByRtt(const void *A, const void *B)
{
    const netdbEntry *a = *(const netdbEntry *const *)A;
    const netdbEntry *b = *(const netdbEntry *const *)B;
    if (a->rtt > b->rtt)
        return 1;
    if (a->rtt < b->rtt)
        return -1;
    return 0;
}

// Prints the networks by ascending rtt, each followed by its neighbour reports. Networks without
// an own measurement have rtt 0 and therefore come first.
void netdbDump(Packer *p)
{
    packerPrintf(p, "Network DB Statistics:\n");
    packerPrintf(p, "%-16.16s %9s %7s %5s %s\n", "Network", "recv/sent", "RTT", "Hops", "Hostnames");
    if (addr_table == nullptr)
        return;
    int expected = memInUse(MEM_NETDBENTRY);
    netdbEntry **list = (netdbEntry **)xcalloc(expected > 0 ? expected : 1, sizeof(netdbEntry *));
    int i = 0;
    hash_walk_start(addr_table);
    netdbEntry *n;
    while ((n = (netdbEntry *)hash_walk_next(addr_table))) {
        // The array was sized from the pool's count, so a longer walk is only counted, not stored,
        // and the mismatch is logged below.
        if (i < expected)
            list[i] = n;
        i++;
    }
    if (i != expected)
        debug(38, 0)("WARNING: netdb_addrs count off, found %d, expected %d\n", i, expected);
    int count = i < expected ? i : expected;
    qsort(list, (size_t)count, sizeof(netdbEntry *), sortByRtt);
    for (int k = 0; k < count; k++) {
        n = list[k];
        packerPrintf(p, "%-16.16s %4d/%4d %7.1f %5.1f", n->network, n->pings_recv, n->pings_sent, n->rtt,
                     n->hops);
        for (net_db_name *x = n->hosts; x; x = x->next)
            packerPrintf(p, " %s", (const char *)x->hash.key);
        packerPrintf(p, "\n");
        for (int j = 0; j < n->n_peers; j++) {
            const net_db_peer *np = &n->peers[j];
            packerPrintf(p, "    %-22.22s %7.1f %5.1f\n", np->peername, np->rtt, np->hops);
        }
    }
    xfree(list);
}
