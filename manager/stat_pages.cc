/*
 * The statistics report pages: "info", "filedescriptors", the object
 * listings walked a hash bucket or a few per event, "io", "peer_select",
 * "digest_stats", "utilization", "histograms" and "active_requests". They
 * read the counters of manager/stat.h and the records of the runtime, the
 * store, the neighbours, the digests and the client side; statInit
 * registers them.
 */
#include "manager/stat_pages.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>

#include "client/client_side.h"
#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/hash.h"
#include "lib/rfc1123.h"
#include "lib/util.h"
#include "manager/stat.h"
#include "peering/CacheDigest.h"
#include "peering/neighbors.h"
#include "peering/peer_digest.h"
#include "peering/store_digest.h"
#include "runtime/IOStats.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_packer.h"

/* Pause of an object listing while its reader lags behind. */
#define STAT_OBJECTS_DEFER_DELAY 0.1
/* Longest remote address text of a descriptor line ("%s.%d"). */
#define STAT_FD_ADDR_SZ 32

/* A URL as every page shows it: its passwords masked, as in the logs. A
 * static text, valid until the next call, or url. */
static const char *statUrlForPage(const char *url)
{
    // The result may be a static text, so print it before asking for another URL and do not use
    // two results in one call.
    return urlLogForm(url);
}

/* ---- info ---- */

void statInfo(Packer *p)
{
    // Seconds since start-up, the divisor for the lifetime averages below. A page requested at the
    // very moment of the start would divide by zero, so 0 is raised to 1.
    double runtime = tvDiffSeconds(startTime, currentTime);
    if (runtime == 0.0)
        runtime = 1.0;
    const StatCounters *c = &statCounter;
    packerPrintf(p, "Brelk Object Cache: Version %s\n", versionString);
    packerPrintf(p, "Start Time:\t%s\n", rfc1123Format(startTime.tv_sec));
    packerPrintf(p, "Current Time:\t%s\n", rfc1123Format(currentTime.tv_sec));

    packerPrintf(p, "Connection information for %s:\n", programName);
    packerPrintf(p, "\tNumber of clients accessing cache:\t%u\n",
                 (unsigned int)c->client_http.clients);
    packerPrintf(p, "\tNumber of HTTP requests received:\t%u\n",
                 (unsigned int)c->client_http.requests);
    packerPrintf(p, "\tNumber of ICP messages received:\t%u\n", (unsigned int)c->icp.pkts_recv);
    packerPrintf(p, "\tNumber of ICP messages sent:\t%u\n", (unsigned int)c->icp.pkts_sent);
    packerPrintf(p, "\tNumber of queued ICP replies:\t%u\n",
                 (unsigned int)c->icp.replies_queued);
    packerPrintf(p, "\tRequest failure ratio:\t%5.2f%%\n", requestFailureRatio);
    // Average since start-up, not the current load: 1200 requests in 600 seconds print as 120.0.
    packerPrintf(p, "\tHTTP requests per minute:\t%.1f\n",
                 c->client_http.requests / (runtime / 60.0));
    // The cast comes before the addition, so the sum of the two counters is formed in double and
    // cannot overflow an int.
    packerPrintf(p, "\tICP messages per minute:\t%.1f\n",
                 ((double)c->icp.pkts_sent + c->icp.pkts_recv) / (runtime / 60.0));
    // Wall time divided by the number of loops, so it includes time spent waiting: 60000 loops in
    // 600 seconds give 10 ms. Before the first loop it prints 0.
    packerPrintf(p, "\tSelect loop called: %d times, %0.3f ms avg\n", c->select_loops,
                 c->select_loops ? 1000.0 * runtime / c->select_loops : 0.0);

    packerPrintf(p, "Cache information for %s:\n", programName);
    // The ratios come from the minute snapshots, unlike the totals above, which are read live. 60
    // is the largest value statRequestHitRatio and statByteHitRatio accept.
    packerPrintf(p, "\tRequest Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
                 statRequestHitRatio(5), statRequestHitRatio(60));
    packerPrintf(p, "\tByte Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n",
                 statByteHitRatio(5), statByteHitRatio(60));
    packerPrintf(p, "\tStorage Swap size:\t%d KB\n", store_swap_size);
    packerPrintf(p, "\tStorage Mem size:\t%" PRId64 " KB\n", store_mem_bytes / 1024);
    // The age is in seconds and 86400 seconds make a day.
    packerPrintf(p, "\tStorage LRU Expiration Age:\t%6.2f days\n",
                 (double)storeExpiredReferenceAge() / 86400.0);
    // store_swap_size is already in KB, so the quotient needs no scaling; an empty disk store
    // prints 0.
    packerPrintf(p, "\tMean Object Size:\t%0.2f KB\n",
                 n_disk_objects ? (double)store_swap_size / n_disk_objects : 0.0);
    packerPrintf(p, "\tRequests given to molvane:\t%d\n", c->unlink.requests);

    packerPrintf(p, "Median Service Times (seconds)  5 min    60 min:\n");
    // Each row pairs a label with the histogram to query and the divisor that turns its unit into
    // seconds. A new row must carry the divisor that fits its histogram: ICP queries count in
    // microseconds, the rest in milliseconds.
    const struct {
        const char *label;
        int kind;
        double unit; /* histogram units per second */
    } medians[] = {
        {"HTTP Requests (All):  ", MEDIAN_HTTP, 1000.0},
        {"Cache Misses:         ", MEDIAN_MISS, 1000.0},
        {"Cache Hits:           ", MEDIAN_HIT, 1000.0},
        {"Near Hits:            ", MEDIAN_NH, 1000.0},
        {"Not-Modified Replies: ", MEDIAN_NM, 1000.0},
        {"DNS Lookups:          ", MEDIAN_DNS, 1000.0},
        {"ICP Queries:          ", MEDIAN_ICP_QUERY, 1000000.0},
    };
    for (const auto &m : medians)
        packerPrintf(p, "\t%s%8.5f %8.5f\n", m.label, get_median_val(5, m.kind) / m.unit,
                     get_median_val(60, m.kind) / m.unit);

    struct rusage_record ru;
    // Sampled into a local record, so this page does not alter statCounter as statCountersDump
    // does.
    rusageGet(&ru);
    double cputime = rusageCpuSeconds(&ru);
    packerPrintf(p, "Resource usage for %s:\n", programName);
    packerPrintf(p, "\tUP Time:\t%.3f seconds\n", runtime);
    packerPrintf(p, "\tCPU Time:\t%.3f seconds\n", cputime);
    // Average over the whole run. The next two lines show the recent load from the snapshots, and
    // can differ widely from it after a busy or idle spell.
    packerPrintf(p, "\tCPU Usage:\t%.2f%%\n", 100.0 * cputime / runtime);
    packerPrintf(p, "\tCPU Usage, 5 minute avg:\t%.2f%%\n", statCPUUsage(5));
    packerPrintf(p, "\tCPU Usage, 60 minute avg:\t%.2f%%\n", statCPUUsage(60));
    packerPrintf(p, "\tMaximum Resident Size: %d KB\n", rusageMaxRss(&ru));
    packerPrintf(p, "\tPage faults with physical i/o: %d\n", rusagePageFaults(&ru));

    packerPrintf(p, "Memory accounted for:\n");
    /* the pools, and the cut last pages of objects, which are outside them */
    packerPrintf(p, "\tTotal accounted:       %6u KB\n",
                 (unsigned int)(((int64_t)memTotalAllocated() + store_mem_trimmed_bytes) >> 10));

    packerPrintf(p, "File descriptor usage for %s:\n", programName);
    packerPrintf(p, "\tMaximum number of file descriptors:   %4d\n", Brelk_MaxFD);
    packerPrintf(p, "\tLargest file desc currently in use:   %4d\n", Biggest_Open_FD);
    packerPrintf(p, "\tNumber of file desc currently in use: %4d\n", Open_FD_Count);
    packerPrintf(p, "\tFiles queued for open:                %4d\n", Opening_FD_Count);
    packerPrintf(p, "\tAvailable number of file descriptors: %4d\n", fdFreeCount());
    packerPrintf(p, "\tReserved number of file descriptors:  %4d\n", Reserved_FD_Count);
    packerPrintf(p, "\tStore Disk files open:                %4d\n", store_open_disk_files);

    packerPrintf(p, "Internal Data Structures:\n");
    packerPrintf(p, "\t%6d StoreEntries\n", memInUse(MEM_STOREENTRY));
    packerPrintf(p, "\t%6d StoreEntries with MemObjects\n", memInUse(MEM_MEMOBJECT));
    packerPrintf(p, "\t%6d Hot Object Cache Items\n", store_hot_objects);
    packerPrintf(p, "\t%6d Filemap bits set\n", storeDirMapBitsInUse());
    packerPrintf(p, "\t%6d on-disk objects\n", n_disk_objects);
}

/* ---- filedescriptors ---- */

void statFiledescriptors(Packer *p)
{
    packerPrintf(p, "Active file descriptors:\n");
    packerPrintf(p, "%-4s %-6s %-4s %-7s* %-7s* %-21s %s\n", "File", "Type", "Tout", "Nread",
                 "Nwrite", "Remote Address", "Description");
    packerPrintf(p, "---- ------ ---- -------- -------- --------------------- "
                    "------------------------------\n");
    // Biggest_Open_FD is itself a valid descriptor, hence <=; the second test keeps the index
    // inside the table. Closed slots in between are skipped.
    for (int i = 0; i <= Biggest_Open_FD && i < Brelk_MaxFD; i++) {
        const fd_entry *f = &fd_table[i];
        if (!f->flags.open)
            continue;
        // Stays empty for files, pipes and other types that are not sockets, so their column is
        // blank. snprintf cuts a longer text to 31 characters plus the terminator.
        char addr[STAT_FD_ADDR_SZ] = "";
        if (f->type == FD_SOCKET)
            snprintf(addr, sizeof(addr), "%s.%d", f->remote_addr, (int)f->remote_port);
        /* whole minutes left, rounded towards zero */
        int tout = f->timeout_handler ? (int)((f->timeout - currentSeconds) / 60) : 0;
        // An asterisk after a byte count means that a handler is waiting for that direction. Tout
        // is 0 without a timeout handler and also with less than a minute left: 90 seconds show as
        // 1, 50 as 0.
        packerPrintf(p, "%4d %-6.6s %4d %7" PRId64 "%c %7" PRId64 "%c %-21s %s\n", i,
                     fdTypeNames[f->type], tout, f->bytes_read, f->read_handler ? '*' : ' ',
                     f->bytes_written, f->write_handler ? '*' : ' ', addr, f->description);
    }
}

/* ---- object listings ---- */

/* 1 when the entry belongs on the listing. */
typedef int StatObjectsFilter(const StoreEntry *e);

/* One listing in progress; registered callback data, freed with xfree. */
struct StatObjectsState {
    // Borrowed, not owned: freeing the state does not free the page, which statObjectsDone hands
    // to the finishing or dropping call.
    QuelmarPage *page;         /* the page, until the listing ends it */
    // Kept between events, so each run resumes where the last one stopped.
    unsigned int group;        /* next group of store_table to print */
    // Fixed once at the first step. Reading it again after the index has grown would change which
    // buckets belong to a group, and entries could be listed twice or missed.
    unsigned int groups;       /* the walk's group count; 0 before its first step */
    StatObjectsFilter *filter; /* none: every entry */
};

// Formats one entry into the caller's buffer and not into the page, so that nothing is appended
// while statObjects is still walking a bucket. Entries without a memory object get only the
// general lines.
static void statStoreEntry(MemBuf *mb, const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    memBufPrintf(mb, "KEY %s\n", storeEntryKeyText(e));
    // The URL is known only through the memory object, so an entry that is only on disk is
    // identified by its key alone. log_url is preferred where it is set.
    if (mem)
        memBufPrintf(mb, "\t%s %s\n", methodNames[mem->method],
                     statUrlForPage(mem->log_url ? mem->log_url : mem->url));
    memBufPrintf(mb, "\t%-13s %-13s %-12s %-12s\n", storeStatusStr[e->store_status],
                 memStatusStr[e->mem_status], swapStatusStr[e->swap_status],
                 pingStatusStr[e->ping_status]);
    memBufPrintf(mb, "\t%s\n", storeEntryFlags(e));
    memBufPrintf(mb, "\tLV:%-9d LU:%-9d LM:%-9d EX:%-9d\n", (int)e->timestamp, (int)e->lastref,
                 (int)e->lastmod, (int)e->expires);
    memBufPrintf(mb, "\t%d locks, %d clients, %d refs\n", (int)e->lock_count, storePendingNClients(e),
                 (int)e->refcount);
    // Width 8 includes the 0X prefix, so file number 26 prints as 0X00001A.
    memBufPrintf(mb, "\tSwap File %#08X\n", (unsigned int)e->swap_file_number);
    if (mem) {
        memBufPrintf(mb, "\tinmem_lo: %" PRId64 "\n", mem->inmem_lo);
        memBufPrintf(mb, "\tinmem_hi: %" PRId64 "\n", mem->inmem_hi);
        memBufPrintf(mb, "\tswapout: %" PRId64 " bytes done, %" PRId64 " queued, FD %d\n",
                     mem->swapout.done_offset, mem->swapout.queue_offset, mem->swapout.fd);
        int i = 0;
        // The counter advances in the loop header, so skipped clients are counted too. The number
        // is the position in the list: if the first client has no callback data, the first one
        // shown is #1.
        for (const store_client *sc = mem->clients; sc; sc = sc->next, i++) {
            if (sc->callback_data == nullptr)
                continue;
            memBufPrintf(mb, "\tClient #%d, %p\n", i, sc->callback_data);
            memBufPrintf(mb, "\t\tcopy_offset: %" PRId64 "\n", sc->copy_offset);
            memBufPrintf(mb, "\t\tseen_offset: %" PRId64 "\n", sc->seen_offset);
            memBufPrintf(mb, "\t\tcopy_size: %zu\n", sc->copy_size);
            memBufPrintf(mb, "\t\tswapin_fd: %d\n", sc->swapin_fd);
            memBufPrintf(mb, "\t\tflags:%s%s%s\n", sc->flags.disk_io_pending ? " disk_io_pending" : "",
                         sc->flags.store_copying ? " store_copying" : "",
                         sc->flags.copy_event_pending ? " copy_event_pending" : "");
        }
    }
    // The blank line separates this entry from the next.
    memBufPrintf(mb, "\n");
}

/* Ends the listing: its page complete, or dropped unfinished. */
static void statObjectsDone(StatObjectsState *state, QuelmarPageEnd *end)
{
    // The page pointer is saved first because the state is gone after cbdataFree. The page is
    // ended last, when nothing refers to it through the state any more. Callers must return at
    // once and must not queue another event with this state.
    QuelmarPage *page = state->page;
    state->page = nullptr;
    cbdataFree(state);
    end(page);
}

/* The event "statObjects": one group of buckets of the index per run (the
 * buckets a split may move entries between, so that each entry is listed
 * once however the index grows meanwhile), more in an index that started
 * beyond STORE_WALK_STEPS groups. */
static void statObjects(void *data)
{
    StatObjectsState *state = (StatObjectsState *)data;
    // Each run either ends the listing through statObjectsDone or queues exactly one further
    // event, so there is one run outstanding at a time.
    QuelmarPage *page = state->page;
    /* An aborted page is never completed, even after its last bucket. */
    if (quelmarPageGone(page)) {
        debug(49, 3)("statObjects: aborted\n");
        statObjectsDone(state, quelmarPageDrop);
        return;
    }
    // 0 marks a walk that has not begun. The count is taken here and not when the state is
    // created, so it fits the index as it is when the walk really starts.
    if (store_table != nullptr && state->groups == 0)
        state->groups = hash_group_count(store_table);
    // Ends the page when every group has been printed. Without an index the page is finished too,
    // with no entries. The last group is followed by one more run, which arrives here.
    if (store_table == nullptr || state->group >= state->groups) {
        statObjectsDone(state, quelmarPageFinish);
        return;
    }
    // The state is queued again unchanged, so the same group is tried later. This keeps a slow
    // reader from making the page pile up in memory.
    if (quelmarPageLagging(page)) {
        eventAdd("statObjects", statObjects, state, STAT_OBJECTS_DEFER_DELAY, 1);
        return;
    }
    debug(49, 3)("statObjects: Group #%u\n", state->group);
    /* The buckets are formatted before anything is appended: an append may
     * free memory of other entries and release them, the buckets' among
     * them. */
    MemBuf mb;
    // The buffer belongs to this run; it is set up only after the early returns, so those have
    // nothing to clean.
    memBufDefInit(&mb);
    // Rounded up, so that the walk takes at most STORE_WALK_STEPS printing runs and at least one
    // group is done per run. If the constant were 1000, 2500 groups would give 3 per run and 400
    // groups would give 1.
    unsigned int n = (state->groups + STORE_WALK_STEPS - 1) / STORE_WALK_STEPS;
    // Also stops at the last group, since the final run may have fewer than n left.
    for (; n > 0 && state->group < state->groups; n--, state->group++) {
        // A group is every bucket whose number leaves the same remainder when divided by groups.
        // With 4 groups and 6 buckets, group 1 covers buckets 1 and 5. The size is read afresh, so
        // buckets added since the walk began are included.
        for (unsigned int b = state->group; b < store_table->size; b += state->groups) {
            // The cast from hash_link to StoreEntry relies on the link being at the start of the
            // entry.
            for (hash_link *l = hash_bucket_head(store_table, b); l; l = l->next) {
                const StoreEntry *e = (const StoreEntry *)l;
                if (state->filter == nullptr || state->filter(e))
                    statStoreEntry(&mb, e);
            }
        }
    }
    // Queued before the append, with the group number already advanced. After the append only the
    // local buffer is touched, so the code does not depend on the page, the state or any entry
    // surviving it. The event is queued even after the last group, since the next run finishes the
    // page.
    eventAdd("statObjects", statObjects, state, 0.0, 1);
    packerAppend(&page->packer, mb.buf, mb.size);
    memBufClean(&mb);
}

static void statObjectsStartFiltered(QuelmarPage *page, StatObjectsFilter *filter)
{
    // Zeroed memory is part of the setup: group 0 is the first to print and groups 0 tells
    // statObjects that the walk has not begun.
    StatObjectsState *state = (StatObjectsState *)xcalloc(1, sizeof(StatObjectsState));
    state->page = page;
    state->filter = filter;
    // The state must be registered before it goes to eventAdd, and statObjectsDone later releases
    // it through cbdataFree.
    cbdataAdd(state, cbdataXfree, 0);
    // The first step runs from the event queue too, so the start handler returns before anything
    // is written to the page or the page is ended.
    eventAdd("statObjects", statObjects, state, 0.0, 1);
}

static int statObjectsVmFilter(const StoreEntry *e)
{
    // Having a memory object is the whole test; whether the entry is also on disk does not matter.
    return e->mem_obj != nullptr;
}

static int statObjectsOpenfdFilter(const StoreEntry *e)
{
    // The null test has to come first, as most of the test depends on the memory object.
    // Descriptor 0 counts as open and a negative value means there is none.
    return e->mem_obj != nullptr && e->mem_obj->swapout.fd >= 0;
}

void statObjectsStart(QuelmarPage *page)
{
    // No filter, so every entry in the index is listed.
    statObjectsStartFiltered(page, nullptr);
}

void statVmObjectsStart(QuelmarPage *page)
{
    statObjectsStartFiltered(page, statObjectsVmFilter);
}

void statOpenfdObjectsStart(QuelmarPage *page)
{
    statObjectsStartFiltered(page, statObjectsOpenfdFilter);
}

/* ---- io ---- */

void statIOStats(Packer *p)
{
    // The titles carry their own line ends, since they are printed with a plain "%s".
    const struct {
        const char *title;
        const IoReadStats *stats;
    } groups[] = {
        {"HTTP I/O\n", &IOStats.Http},
        {"FTP I/O\n", &IOStats.Ftp},
        {"Gopher I/O\n", &IOStats.Gopher},
        {"WAIS I/O\n", &IOStats.Wais},
    };
    const int ngroups = (int)(sizeof(groups) / sizeof(groups[0]));
    // Runs by index, unlike the other tables here, because the blank line below goes between
    // groups and not after the last one.
    for (int g = 0; g < ngroups; g++) {
        const IoReadStats *s = groups[g].stats;
        packerPrintf(p, "%s", groups[g].title);
        packerPrintf(p, "number of reads: %d\n", s->reads);
        packerPrintf(p, "Read Histogram:\n");
        // Bins double in size and join without gaps: k = 0 prints 1-1, k = 1 prints 2-2, k = 2
        // prints 3-4 and k = 3 prints 5-8. The shift is done in int, so the number of bins must
        // stay below 32.
        for (int k = 0; k < IOSTATS_READ_HIST_BINS; k++)
            packerPrintf(p, "%5d-%5d: %9d %2d%%\n", k ? (1 << (k - 1)) + 1 : 1, 1 << k,
                         s->read_hist[k], percentInt(s->read_hist[k], s->reads));
        if (g + 1 < ngroups)
            packerPrintf(p, "\n");
    }
}

/* ---- peer selection and digests ---- */

void statPeerSelect(Packer *p)
{
    const StatCounters *c = &statCounter;
    // Figures for all peers together, from the live record; the loop below then gives each peer's
    // own.
    cacheDigestGuessStatsReport(&c->cd.guess, p, "all peers");
    packerPrintf(p, "\nPer-peer statistics:\n");
    for (peer *e = getFirstPeer(); e; e = getNextPeer(e)) {
        // A peer may have no digest, and it still gets a line so that the list shows every peer.
        if (e->digest)
            peerDigestStatsReport(e->digest, p);
        else
            packerPrintf(p, "\nNo peer digest from %s\n", e->host);
        packerPrintf(p, "\n");
    }
    // The total covers only the two methods listed, so the shares are relative to each other and
    // not to all requests.
    const int total = c->cd.times_used + c->icp.times_used;
    packerPrintf(p, "\nAlgorithm usage:\n");
    packerPrintf(p, "Cache Digest: %7d (%3d%%)\n", c->cd.times_used,
                 xpercentRounded(c->cd.times_used, total));
    packerPrintf(p, "Icp:          %7d (%3d%%)\n", c->icp.times_used,
                 xpercentRounded(c->icp.times_used, total));
    packerPrintf(p, "Total:        %7d (%3d%%)\n", total, xpercentRounded(total, total));
}

// Joins several reports into one page by calling their handlers in turn on the same Packer. A
// change to the text of any of them therefore shows up here too.
void statDigestBlob(Packer *p)
{
    packerPrintf(p, "\nCounters:\n");
    statCountersDump(p);
    packerPrintf(p, "\n5 Min Averages:\n");
    // Called without the check that statUtilization makes, so in the first minutes the older end
    // is still a record from start-up.
    statAvgDump(p, 5, 0);
    packerPrintf(p, "\nHistograms:\n");
    statHistograms(p);
    packerPrintf(p, "\nPeer Digests:\n");
    statPeerSelect(p);
    packerPrintf(p, "\nLocal Digest:\n");
    storeDigestReport(p);
}

/* ---- utilization and histograms ---- */

void statUtilization(Packer *p)
{
    // Exactly one of minutes and hours is above 0 in each row, as statAvgDump requires. The 72
    // hours of the last row are cut there to the oldest hour slot.
    const struct {
        const char *title;
        int minutes;
        int hours;
    } periods[] = {
        {"Last 5 minutes:\n", 5, 0},  {"Last 15 minutes:\n", 15, 0}, {"Last hour:\n", 60, 0},
        {"Last 8 hours:\n", 0, 8},    {"Last day:\n", 0, 24},        {"Last 3 days:\n", 0, 72},
    };
    packerPrintf(p, "Cache Utilisation:\n");
    packerPrintf(p, "\n");
    for (const auto &period : periods) {
        packerPrintf(p, "%s", period.title);
        // Compares the number of snapshots taken so far with the length of the period. After 5
        // ticks, slots 0 to 4 come from ticks and slot 5 holds the start-up record, so the 5
        // minute window is covered.
        bool enough = period.minutes ? NCountHist >= period.minutes : NCountHourHist >= period.hours;
        if (enough)
            statAvgDump(p, period.minutes, period.hours);
        else
            packerPrintf(p, "(no values recorded yet)\n");
        packerPrintf(p, "\n");
    }
    packerPrintf(p, "Totals since cache startup:\n");
    statCountersDump(p);
}

// Dumps the live histograms, which cover everything counted so far, while the medians on other
// pages come from differences between snapshots.
void statHistograms(Packer *p)
{
    const struct {
        const char *title;
        const StatHist *hist;
    } hists[] = {
        {"client_http.all_svc_time histogram:\n", &statCounter.client_http.all_svc_time},
        {"client_http.miss_svc_time histogram:\n", &statCounter.client_http.miss_svc_time},
        {"client_http.nm_svc_time histogram:\n", &statCounter.client_http.nm_svc_time},
        {"client_http.nh_svc_time histogram:\n", &statCounter.client_http.nh_svc_time},
        {"client_http.hit_svc_time histogram:\n", &statCounter.client_http.hit_svc_time},
        {"icp.query_svc_time histogram:\n", &statCounter.icp.query_svc_time},
        {"icp.reply_svc_time histogram:\n", &statCounter.icp.reply_svc_time},
        {"dns.svc_time histogram:\n", &statCounter.dns.svc_time},
    };
    for (const auto &h : hists) {
        packerPrintf(p, "%s", h.title);
        statHistDump(h.hist, p, nullptr);
    }
}

/* ---- active_requests ---- */

void statClientRequests(Packer *p)
{
    // Walks the shared list of active requests in one go and only reads it; there is no pause
    // between requests as in the object listings.
    for (dlink_node *i = ClientActiveRequests.head; i; i = i->next) {
        const clientHttpRequest *http = (const clientHttpRequest *)i->data;
        xassert(http);
        // A request may have no connection. Its pointer is still printed, and the connection
        // details are left out.
        const ConnStateData *conn = http->conn;
        packerPrintf(p, "Connection: %p\n", (const void *)conn);
        if (conn) {
            const int fd = conn->fd;
            // The descriptor is checked before it is used as an index into fd_table. Outside the
            // table the byte counts print as 0 and the description as empty text.
            const bool known = fd >= 0 && fd < Brelk_MaxFD;
            packerPrintf(p, "\tFD %d, read %" PRId64 ", wrote %" PRId64 "\n", fd,
                         known ? fd_table[fd].bytes_read : 0, known ? fd_table[fd].bytes_written : 0);
            packerPrintf(p, "\tFD desc: %s\n", known ? fd_table[fd].description : "");
            packerPrintf(p, "\tin: buf %p, offset %" PRId64 ", size %" PRId64 "\n",
                         (const void *)conn->in.buf, conn->in.offset, conn->in.size);
            // inet_ntoa returns a static buffer that the next call overwrites, so the two
            // addresses are printed by separate calls; in one call both could show the same
            // address.
            packerPrintf(p, "\tpeer: %s:%d\n", inet_ntoa(conn->peer.sin_addr),
                         (int)ntohs(conn->peer.sin_port));
            packerPrintf(p, "\tme: %s:%d\n", inet_ntoa(conn->me.sin_addr),
                         (int)ntohs(conn->me.sin_port));
            packerPrintf(p, "\tnrequests: %d\n", conn->nrequests);
            packerPrintf(p, "\tpersistent: %d\n", conn->persistent);
            packerPrintf(p, "\tdefer: n %d, until %d\n", conn->defer.n, (int)conn->defer.until);
        }
        // With a parsed request the URL is built from it; otherwise the text the client sent is
        // shown with passwords masked. A missing text becomes an empty string. The result is
        // printed at once, before another call can replace it.
        const char *uri = http->request ? urlCanonicalCleanForm(http->request)
                                        : statUrlForPage(http->uri ? http->uri : "");
        packerPrintf(p, "uri %s\n", uri);
        packerPrintf(p, "out.offset %" PRId64 ", out.size %" PRId64 "\n", http->out.offset,
                     http->out.size);
        packerPrintf(p, "req_sz %" PRId64 "\n", http->req_sz);
        const StoreEntry *e = http->entry;
        // The key is looked up only for an existing entry; a null pointer prints as N/A. The
        // variable is then reused for old_entry.
        packerPrintf(p, "entry %p/%s\n", (const void *)e, e ? storeEntryKeyText(e) : "N/A");
        e = http->old_entry;
        packerPrintf(p, "old_entry %p/%s\n", (const void *)e, e ? storeEntryKeyText(e) : "N/A");
        // Microseconds are padded to six digits, so 42 prints as .000042 and not as .42.
        packerPrintf(p, "start %d.%06d (%f seconds ago)\n", (int)http->start.tv_sec,
                     (int)http->start.tv_usec, tvDiffSeconds(http->start, currentTime));
        packerPrintf(p, "\n");
    }
}
