/*
 * The client database: a table of per-client counters keyed by the dotted
 * address, the ICP cut-off of misconfigured neighbours, and the page
 * "client_list". Debug section 1.
 */
#include "peering/client_db.h"

#include <arpa/inet.h>

#include <cstring>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "lookup/fqdncache.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"

// Keeps one record per client address in a hash table and derives both the ICP cut-off and the
// statistics page from its counters. clientdbUpdate finds or creates the record and counts into
// it; clientdbCutoffDenied compares those counts with a snapshot stored when the last cut-off
// began; clientdbDump walks the table and sums the totals as it prints. clientdbInit must run
// before anything is counted, whereas lookups and the page cope with a missing table.
MEM_RECORD_SIZE(MEM_CLIENTINFO, ClientInfo);

// Null until clientdbInit has run, which the functions below use as the test for it.
static hash_table *client_table = nullptr;

static int clientdbKeyCmp(const void *key, const void *link_key)
{
    return strcmp((const char *)key, (const char *)link_key);
}

void clientdbInit(void)
{
    // A second call must keep the existing table: creating a new one would lose the counters and
    // register the page twice.
    if (client_table)
        return;
    client_table = hash_create(clientdbKeyCmp, CLIENT_DB_BUCKETS, hash_string_times33);
    quelmarRegister("client_list", "Cache Client List", clientdbDump, 0, 1);
}

ClientInfo *clientdbLookup(struct in_addr addr)
{
    if (client_table == nullptr)
        return nullptr;
    // The text form of the address is the key. A local buffer is enough, since it is needed only
    // while the lookup runs.
    char key[INET_ADDR_TEXT_SZ];
    return (ClientInfo *)hash_lookup(client_table, inetAddrText(addr, key));
}

// The caller must have found no record for addr, because nothing here checks for a duplicate. The
// key is copied off the stack before the record joins the table, which hashes and compares by it.
static ClientInfo *clientdbAdd(struct in_addr addr)
{
    ClientInfo *c = (ClientInfo *)memAllocate(MEM_CLIENTINFO);
    char key[INET_ADDR_TEXT_SZ];
    c->key = xstrdup(inetAddrText(addr, key));
    c->addr = addr;
    hash_join(client_table, (hash_link *)c);
    statCounter.client_http.clients++;
    return c;
}

void clientdbUpdate(struct in_addr addr, log_type ltype, protocol_t proto, int64_t size)
{
    if (!Config.onoff.client_db)
        return;
    xassert(client_table != nullptr);
    // ltype indexes result_hist, which has LOG_TYPE_MAX elements, so LOG_TYPE_MAX itself would
    // already write past the end.
    xassert(ltype >= LOG_NONE && ltype < LOG_TYPE_MAX);
    ClientInfo *c = clientdbLookup(addr);
    if (c == nullptr)
        c = clientdbAdd(addr);
    // A negative size counts as no bytes; cast directly to size_t it would become a huge number.
    size_t n = size > 0 ? (size_t)size : 0;
    if (proto == PROTO_HTTP) {
        c->Http.n_requests++;
        c->Http.result_hist[ltype]++;
        kbIncrement(&c->Http.kbytes_out, n);
        if (logTypeIsHit(ltype))
            kbIncrement(&c->Http.hit_kbytes_out, n);
    } else if (proto == PROTO_ICP) {
        c->Icp.n_requests++;
        c->Icp.result_hist[ltype]++;
        kbIncrement(&c->Icp.kbytes_out, n);
        if (ltype == LOG_UDP_HIT)
            kbIncrement(&c->Icp.hit_kbytes_out, n);
    }
}

// Meant to be asked before the current query is counted, so the share covers earlier queries only.
// A running cut-off answers at once; otherwise the denied share since the last one decides.
int clientdbCutoffDenied(struct in_addr addr)
{
    if (!Config.onoff.client_db)
        return 0;
    ClientInfo *c = clientdbLookup(addr);
    if (c == nullptr)
        return 0;
    if (currentSeconds - c->cutoff.time < CLIENT_DB_CUTOFF_SECONDS)
        return 1;
    int NR = c->Icp.n_requests - c->cutoff.n_req;
    // The floor keeps a few early denials from cutting a client off: 120 denials out of 120
    // queries count as 120 of 150, or 80 percent, which is below the limit.
    if (NR < CLIENT_DB_CUTOFF_MIN_REQUESTS)
        NR = CLIENT_DB_CUTOFF_MIN_REQUESTS;
    int ND = c->Icp.result_hist[LOG_UDP_DENIED] - c->cutoff.n_denied;
    double p = 100.0 * ND / NR;
    if (p < CLIENT_DB_CUTOFF_PERCENT)
        return 0;
    debug(1, 0)("WARNING: Probable misconfigured neighbor at %s\n", c->key);
    debug(1, 0)("WARNING: %d of the last %d ICP replies are DENIED\n", ND, NR);
    debug(1, 0)("WARNING: No replies will be sent for the next %d seconds\n",
                CLIENT_DB_CUTOFF_SECONDS);
    // The snapshot restarts the count from here. Queries counted during the coming hour therefore
    // already belong to the next share.
    c->cutoff.time = currentSeconds;
    c->cutoff.n_req = c->Icp.n_requests;
    c->cutoff.n_denied = c->Icp.result_hist[LOG_UDP_DENIED];
    return 1;
}

/* The tag lines of one counter group; adds its counts to *total and the
 * counts of the tags is_hit accepts to *hits. */
static void clientdbDumpCounts(Packer *p, const ClientInfoCounters *g, int (*is_hit)(log_type),
                               int *total, int *hits)
{
    for (int l = LOG_NONE; l < LOG_TYPE_MAX; l++) {
        int n = g->result_hist[l];
        // Skips unused tags, and also means the percentage below is taken only when at least one
        // request was counted.
        if (n == 0)
            continue;
        *total += n;
        if (is_hit((log_type)l))
            *hits += n;
        packerPrintf(p, "        %-20.20s %7d %3d%%\n", logTypeNames[l], n,
                     percentInt(n, g->n_requests));
    }
}

// Has the same signature as logTypeIsHit, so that clientdbDumpCounts can take either one as its
// test for a hit.
static int clientdbIsIcpHit(log_type l)
{
    return l == LOG_UDP_HIT;
}

void clientdbDump(Packer *p)
{
    int icp_total = 0, icp_hits = 0, http_total = 0, http_hits = 0;
    packerPrintf(p, "Cache Clients:\n");
    if (client_table) {
        // The walk position is kept in the table itself, so it has to be reset before each
        // listing.
        hash_walk_start(client_table);
        for (hash_link *l; (l = hash_walk_next(client_table)) != nullptr;) {
            const ClientInfo *c = (const ClientInfo *)l;
            packerPrintf(p, "Address: %s\n", c->key);
            packerPrintf(p, "Name: %s\n", fqdncacheHostOrAddr(c->addr));
            packerPrintf(p, "    ICP Requests %d\n", c->Icp.n_requests);
            clientdbDumpCounts(p, &c->Icp, clientdbIsIcpHit, &icp_total, &icp_hits);
            packerPrintf(p, "    HTTP Requests %d\n", c->Http.n_requests);
            clientdbDumpCounts(p, &c->Http, logTypeIsHit, &http_total, &http_hits);
            packerPrintf(p, "\n");
        }
    }
    packerPrintf(p, "TOTALS\n");
    packerPrintf(p, "ICP : %d Queries, %d Hits (%3d%%)\n", icp_total, icp_hits,
                 percentInt(icp_hits, icp_total));
    packerPrintf(p, "HTTP: %d Requests, %d Hits (%3d%%)\n", http_total, http_hits,
                 percentInt(http_hits, http_total));
}
