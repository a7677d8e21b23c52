/*
 * The statistics counters: the minute tick that fills the snapshot rings of
 * the live record, the derived ratios and medians, and the pages
 * "counters", "5min" and "60min"; statInit also registers the report pages
 * of manager/stat_pages.h.
 */
#include "manager/stat.h"

#include <cstring>

#include "lib/rfc1123.h"
#include "lib/util.h"
#include "manager/stat_pages.h"
#include "peering/CacheDigest.h"
#include "peering/store_digest.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/quelmar_registry.h"

/* Minute ticks per hour snapshot. */
#define COUNT_INTERVAL 60

// Overwrites the page faults and CPU seconds in *C rather than adding to them, because resource
// usage figures are running totals for the process; growth over a period comes later from
// subtracting two snapshots. statAvgTick calls this before taking its copy and statCountersDump
// before printing, so neither works from an older sample.
static void statSampleUsage(StatCounters *C)
{
    struct rusage_record ru;
    rusageGet(&ru);
    C->page_faults = rusagePageFaults(&ru);
    C->cputime = rusageCpuSeconds(&ru);
}

// Slot 0 of a ring is the newest and higher slots are older. Each run brings the live record up to
// date, shifts the minute ring by one and copies the record into slot 0, so CountHist[n] is the
// state n ticks before CountHist[0]. The live counters are not reset here: readers subtract one
// slot from another and rely on the totals running on.
void statAvgTick(void *)
{
    // An event runs once per eventAdd, so each run has to queue the next one; without this line
    // the snapshots would stop after the first tick.
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)COUNT_INTERVAL, 1);
    statSampleUsage(&statCounter);
    // Stamped with the time of this run. Readers divide by the difference of two timestamps, not
    // by minutes * 60, so a late tick makes the window longer without distorting the rates.
    statCounter.timestamp = currentTime;
    // The oldest slot has to be cleaned before the shift overwrites it, since what it held cannot
    // be reached afterwards.
    statCountersClean(&CountHist[N_COUNT_HIST - 1]);
    // The two ranges overlap, hence memmove and not memcpy. The records move as raw bytes, so
    // slots 0 and 1 are identical until the copy below refills slot 0. Do not clean slot 0 in
    // between: whatever it refers to now belongs to slot 1.
    memmove(&CountHist[1], &CountHist[0], (N_COUNT_HIST - 1) * sizeof(StatCounters));
    statCountersCopy(&CountHist[0], &statCounter);
    NCountHist++;
    // Every 60th tick also shifts the hour ring, with the same order of clean, move and copy as
    // above.
    if ((NCountHist % COUNT_INTERVAL) == 0) {
        statCountersClean(&CountHourHist[N_COUNT_HOUR_HIST - 1]);
        memmove(&CountHourHist[1], &CountHourHist[0],
                (N_COUNT_HOUR_HIST - 1) * sizeof(StatCounters));
        // The hour ring takes the last minute slot, which is 60 ticks old, and not the newest one.
        // At tick 60 that slot still holds the record from start-up; at tick 120 it holds the
        // record of tick 60. The index requires N_COUNT_HIST to be greater than COUNT_INTERVAL.
        statCountersCopy(&CountHourHist[0], &CountHist[COUNT_INTERVAL]);
        NCountHourHist++;
    }
}

// Share of hits among the client requests that arrived between the two snapshots. Both ends come
// from the ring, so the result changes only when statAvgTick runs and leaves out requests since
// the last tick.
double statRequestHitRatio(int minutes)
{
    // `minutes` is used directly as a slot index. Unlike get_median_val, which cuts its interval,
    // this function stops on a value beyond the ring.
    xassert(minutes < N_COUNT_HIST);
    return percentDouble(CountHist[0].client_http.hits - CountHist[minutes].client_http.hits,
                         CountHist[0].client_http.requests -
                             CountHist[minutes].client_http.requests);
}

// Compares the KB sent to clients with the KB fetched from servers over the window; what the
// clients got beyond the fetched amount counts as served from the cache. With 200 KB out and 150
// KB in the result is 25; with 100 KB out and 150 KB in it is -50.
double statByteHitRatio(int minutes)
{
    xassert(minutes < N_COUNT_HIST);
    size_t s = CountHist[0].client_http.kbytes_out.kb - CountHist[minutes].client_http.kbytes_out.kb;
    size_t c = CountHist[0].server.all.kbytes_in.kb - CountHist[minutes].server.all.kbytes_in.kb;
    // s is the divisor below. A window in which nothing went to clients gives 0, even if data came
    // in from servers.
    if (s == 0)
        return 0.0;
    /* negative when the servers sent more than the clients received */
    if (s > c)
        return 100.0 * (double)(s - c) / (double)s;
    // s and c are unsigned, so s - c would wrap round to a huge number here. The smaller is
    // subtracted from the larger and the sign is applied outside.
    return -100.0 * (double)(c - s) / (double)s;
}

// CPU seconds used between the two snapshots as a percentage of the wall time between their
// timestamps; 15 CPU seconds over 300 seconds are 5%. tvDiffSeconds takes the older time first.
double statCPUUsage(int minutes)
{
    xassert(minutes < N_COUNT_HIST);
    return percentDouble(CountHist[0].cputime - CountHist[minutes].cputime,
                         tvDiffSeconds(CountHist[minutes].timestamp, CountHist[0].timestamp));
}

// The histograms only accumulate, so the median for a period is taken from the difference between
// an old and a new snapshot, with the older one passed first. The result is not converted:
// statInfo divides the ICP query median by 1000000 and the others by 1000 to get seconds.
double get_median_val(int interval, int which)
{
    xassert(interval > 0);
    // The last slot is the oldest one kept, so a longer interval is answered with the longest
    // window there is.
    if (interval > N_COUNT_HIST - 1)
        interval = N_COUNT_HIST - 1;
    const StatCounters *f = &CountHist[0];
    const StatCounters *l = &CountHist[interval];
    switch (which) {
    case MEDIAN_HTTP:
        return statHistDeltaMedian(&l->client_http.all_svc_time, &f->client_http.all_svc_time);
    case MEDIAN_HIT:
        return statHistDeltaMedian(&l->client_http.hit_svc_time, &f->client_http.hit_svc_time);
    case MEDIAN_MISS:
        return statHistDeltaMedian(&l->client_http.miss_svc_time, &f->client_http.miss_svc_time);
    case MEDIAN_NM:
        return statHistDeltaMedian(&l->client_http.nm_svc_time, &f->client_http.nm_svc_time);
    case MEDIAN_NH:
        return statHistDeltaMedian(&l->client_http.nh_svc_time, &f->client_http.nh_svc_time);
    case MEDIAN_ICP_QUERY:
        return statHistDeltaMedian(&l->icp.query_svc_time, &f->icp.query_svc_time);
    case MEDIAN_DNS:
        return statHistDeltaMedian(&l->dns.svc_time, &f->dns.svc_time);
    // An unknown kind yields 0, which a caller cannot tell from a median of 0; only the debug log
    // shows the difference.
    default:
        debug(49, 5)("get_median_val: unknown type.\n");
        return 0.0;
    }
}

// Prints the change between an older snapshot l and the newest minute snapshot f, mostly as rates
// per second. It reads the rings only, never the live record, so activity since the last tick does
// not appear.
void statAvgDump(Packer *p, int minutes, int hours)
{
    xassert(minutes > 0 || hours > 0);
    // The newer end is the minute ring's slot 0 for hour windows too, so such a window also takes
    // in the minutes since the hour ring last moved.
    const StatCounters *f = &CountHist[0];
    const StatCounters *l;
    if (minutes > 0 && hours == 0) {
        // Keeps the index inside the ring, so that 60 is the longest minute window.
        if (minutes > N_COUNT_HIST - 1)
            minutes = N_COUNT_HIST - 1;
        l = &CountHist[minutes];
    } else if (minutes == 0 && hours > 0) {
        if (hours > N_COUNT_HOUR_HIST - 1)
            hours = N_COUNT_HOUR_HIST - 1;
        l = &CountHourHist[hours];
    } else {
        // Reached when both arguments are above 0, or when one of them is negative. Nothing has
        // been printed yet, so the page gets no text from this call.
        debug(18, 1)("statAvgDump: Invalid args, minutes=%d, hours=%d\n", minutes, hours);
        return;
    }
    double dt = tvDiffSeconds(l->timestamp, f->timestamp);
    double ct = f->cputime - l->cputime;
// The argument is a member path applied to both f and l. A window of zero length gives 0 instead
// of a division by zero. For example, 600 more requests over 300 seconds print as 2 per second.
#define XAVG(X) (dt ? (double)(f->X - l->X) / dt : 0.0)
// The kb counters are unsigned, so each is converted to double before the subtraction; a smaller
// newer value then gives a negative rate instead of wrapping round.
#define KBAVG(X) (dt ? ((double)f->X.kb - (double)l->X.kb) / dt : 0.0)
    packerPrintf(p, "sample_start_time = %d.%d (%s)\n", (int)l->timestamp.tv_sec,
                 (int)l->timestamp.tv_usec, rfc1123Format(l->timestamp.tv_sec));
    packerPrintf(p, "sample_end_time = %d.%d (%s)\n", (int)f->timestamp.tv_sec,
                 (int)f->timestamp.tv_usec, rfc1123Format(f->timestamp.tv_sec));
    packerPrintf(p, "client_http.requests = %f/sec\n", XAVG(client_http.requests));
    packerPrintf(p, "client_http.hits = %f/sec\n", XAVG(client_http.hits));
    packerPrintf(p, "client_http.errors = %f/sec\n", XAVG(client_http.errors));
    packerPrintf(p, "client_http.kbytes_in = %f/sec\n", KBAVG(client_http.kbytes_in));
    packerPrintf(p, "client_http.kbytes_out = %f/sec\n", KBAVG(client_http.kbytes_out));
    // This histogram counts in milliseconds, so a median of 250 prints as 0.25 seconds.
    packerPrintf(p, "client_http.all_median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->client_http.all_svc_time,
                                     &f->client_http.all_svc_time) / 1000.0);
    packerPrintf(p, "client_http.miss_median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->client_http.miss_svc_time,
                                     &f->client_http.miss_svc_time) / 1000.0);
    packerPrintf(p, "client_http.nm_median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->client_http.nm_svc_time,
                                     &f->client_http.nm_svc_time) / 1000.0);
    packerPrintf(p, "client_http.nh_median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->client_http.nh_svc_time,
                                     &f->client_http.nh_svc_time) / 1000.0);
    packerPrintf(p, "client_http.hit_median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->client_http.hit_svc_time,
                                     &f->client_http.hit_svc_time) / 1000.0);
    // The four server groups share one type, so a table of pointer pairs prints them in one loop.
    // XAVG and KBAVG work on paths from the outer f and l and cannot be used through g; the loop
    // spells out the same formulas, and a change to either macro has to be repeated there.
    const struct {
        const char *name;
        const StatServerCounters *f;
        const StatServerCounters *l;
    } groups[] = {{"all", &f->server.all, &l->server.all},
                  {"http", &f->server.http, &l->server.http},
                  {"ftp", &f->server.ftp, &l->server.ftp},
                  {"other", &f->server.other, &l->server.other}};
    for (const auto &g : groups) {
        packerPrintf(p, "server.%s.requests = %f/sec\n", g.name,
                     dt ? (double)(g.f->requests - g.l->requests) / dt : 0.0);
        packerPrintf(p, "server.%s.errors = %f/sec\n", g.name,
                     dt ? (double)(g.f->errors - g.l->errors) / dt : 0.0);
        packerPrintf(p, "server.%s.kbytes_in = %f/sec\n", g.name,
                     dt ? ((double)g.f->kbytes_in.kb - (double)g.l->kbytes_in.kb) / dt : 0.0);
        packerPrintf(p, "server.%s.kbytes_out = %f/sec\n", g.name,
                     dt ? ((double)g.f->kbytes_out.kb - (double)g.l->kbytes_out.kb) / dt
                        : 0.0);
    }
    packerPrintf(p, "icp.pkts_sent = %f/sec\n", XAVG(icp.pkts_sent));
    packerPrintf(p, "icp.pkts_recv = %f/sec\n", XAVG(icp.pkts_recv));
    packerPrintf(p, "icp.queries_sent = %f/sec\n", XAVG(icp.queries_sent));
    packerPrintf(p, "icp.replies_sent = %f/sec\n", XAVG(icp.replies_sent));
    packerPrintf(p, "icp.queries_recv = %f/sec\n", XAVG(icp.queries_recv));
    packerPrintf(p, "icp.replies_recv = %f/sec\n", XAVG(icp.replies_recv));
    packerPrintf(p, "icp.replies_queued = %f/sec\n", XAVG(icp.replies_queued));
    packerPrintf(p, "icp.query_timeouts = %f/sec\n", XAVG(icp.query_timeouts));
    packerPrintf(p, "icp.kbytes_sent = %f/sec\n", KBAVG(icp.kbytes_sent));
    packerPrintf(p, "icp.kbytes_recv = %f/sec\n", KBAVG(icp.kbytes_recv));
    packerPrintf(p, "icp.q_kbytes_sent = %f/sec\n", KBAVG(icp.q_kbytes_sent));
    packerPrintf(p, "icp.r_kbytes_sent = %f/sec\n", KBAVG(icp.r_kbytes_sent));
    packerPrintf(p, "icp.q_kbytes_recv = %f/sec\n", KBAVG(icp.q_kbytes_recv));
    packerPrintf(p, "icp.r_kbytes_recv = %f/sec\n", KBAVG(icp.r_kbytes_recv));
    // The ICP histograms count in microseconds, hence the divisor of 1000000 where the HTTP and
    // DNS medians use 1000.
    packerPrintf(p, "icp.query_median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->icp.query_svc_time, &f->icp.query_svc_time) /
                     1000000.0);
    packerPrintf(p, "icp.reply_median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->icp.reply_svc_time, &f->icp.reply_svc_time) /
                     1000000.0);
    packerPrintf(p, "dns.median_svc_time = %f seconds\n",
                 statHistDeltaMedian(&l->dns.svc_time, &f->dns.svc_time) / 1000.0);
    packerPrintf(p, "unlink.requests = %f/sec\n", XAVG(unlink.requests));
    packerPrintf(p, "page_faults = %f/sec\n", XAVG(page_faults));
    packerPrintf(p, "select_loops = %f/sec\n", XAVG(select_loops));
    packerPrintf(p, "select_fds = %f/sec\n", XAVG(select_fds));
    // Time per descriptor handled, not per second, so the divisor is the growth of select_fds. The
    // comparison keeps out a zero divisor when no descriptor was handled in the window.
    packerPrintf(p, "average_select_fd_period = %f/fd\n",
                 f->select_fds > l->select_fds
                     ? (f->select_time - l->select_time) / (f->select_fds - l->select_fds)
                     : 0.0);
    packerPrintf(p, "median_select_fds = %f\n",
                 statHistDeltaMedian(&l->select_fds_hist, &f->select_fds_hist));
    packerPrintf(p, "swap_files_cleaned = %f/sec\n", XAVG(swap_files_cleaned));
    packerPrintf(p, "aborted_requests = %f/sec\n", XAVG(aborted_requests));
    packerPrintf(p, "syscalls.selects = %f/sec\n", XAVG(syscalls.selects));
    packerPrintf(p, "syscalls.disk.opens = %f/sec\n", XAVG(syscalls.disk.opens));
    packerPrintf(p, "syscalls.disk.closes = %f/sec\n", XAVG(syscalls.disk.closes));
    packerPrintf(p, "syscalls.disk.reads = %f/sec\n", XAVG(syscalls.disk.reads));
    packerPrintf(p, "syscalls.disk.writes = %f/sec\n", XAVG(syscalls.disk.writes));
    packerPrintf(p, "syscalls.disk.seeks = %f/sec\n", XAVG(syscalls.disk.seeks));
    packerPrintf(p, "syscalls.disk.unlinks = %f/sec\n", XAVG(syscalls.disk.unlinks));
    packerPrintf(p, "syscalls.sock.accepts = %f/sec\n", XAVG(syscalls.sock.accepts));
    packerPrintf(p, "syscalls.sock.sockets = %f/sec\n", XAVG(syscalls.sock.sockets));
    packerPrintf(p, "syscalls.sock.connects = %f/sec\n", XAVG(syscalls.sock.connects));
    packerPrintf(p, "syscalls.sock.binds = %f/sec\n", XAVG(syscalls.sock.binds));
    packerPrintf(p, "syscalls.sock.closes = %f/sec\n", XAVG(syscalls.sock.closes));
    packerPrintf(p, "syscalls.sock.reads = %f/sec\n", XAVG(syscalls.sock.reads));
    packerPrintf(p, "syscalls.sock.writes = %f/sec\n", XAVG(syscalls.sock.writes));
    packerPrintf(p, "syscalls.sock.recvfroms = %f/sec\n", XAVG(syscalls.sock.recvfroms));
    packerPrintf(p, "syscalls.sock.sendtos = %f/sec\n", XAVG(syscalls.sock.sendtos));
    packerPrintf(p, "cpu_time = %f seconds\n", ct);
    packerPrintf(p, "wall_time = %f seconds\n", dt);
    packerPrintf(p, "cpu_usage = %f%%\n", dt ? 100.0 * ct / dt : 0.0);
#undef XAVG
#undef KBAVG
}

// Prints running totals from the live record, not differences between snapshots. The statistics
// pages "digest_stats" and "utilization" include this text as well.
void statCountersDump(Packer *p)
{
    StatCounters *f = &statCounter;
    // This writes to the live record, so showing the page refreshes page_faults and cputime there.
    // The timestamp is left alone.
    statSampleUsage(f);
    packerPrintf(p, "sample_time = %d.%d (%s)\n", (int)f->timestamp.tv_sec,
                 (int)f->timestamp.tv_usec, rfc1123Format(f->timestamp.tv_sec));
    packerPrintf(p, "client_http.requests = %d\n", f->client_http.requests);
    packerPrintf(p, "client_http.hits = %d\n", f->client_http.hits);
    packerPrintf(p, "client_http.errors = %d\n", f->client_http.errors);
    packerPrintf(p, "client_http.kbytes_in = %zu\n", f->client_http.kbytes_in.kb);
    packerPrintf(p, "client_http.kbytes_out = %zu\n", f->client_http.kbytes_out.kb);
    packerPrintf(p, "client_http.hit_kbytes_out = %zu\n",
                 f->client_http.hit_kbytes_out.kb);
    const struct {
        const char *name;
        const StatServerCounters *c;
    } groups[] = {{"all", &f->server.all},
                  {"http", &f->server.http},
                  {"ftp", &f->server.ftp},
                  {"other", &f->server.other}};
    for (const auto &g : groups) {
        packerPrintf(p, "server.%s.requests = %d\n", g.name, g.c->requests);
        packerPrintf(p, "server.%s.errors = %d\n", g.name, g.c->errors);
        packerPrintf(p, "server.%s.kbytes_in = %zu\n", g.name, g.c->kbytes_in.kb);
        packerPrintf(p, "server.%s.kbytes_out = %zu\n", g.name, g.c->kbytes_out.kb);
    }
    packerPrintf(p, "icp.pkts_sent = %d\n", f->icp.pkts_sent);
    packerPrintf(p, "icp.pkts_recv = %d\n", f->icp.pkts_recv);
    packerPrintf(p, "icp.queries_sent = %d\n", f->icp.queries_sent);
    packerPrintf(p, "icp.replies_sent = %d\n", f->icp.replies_sent);
    packerPrintf(p, "icp.queries_recv = %d\n", f->icp.queries_recv);
    packerPrintf(p, "icp.replies_recv = %d\n", f->icp.replies_recv);
    packerPrintf(p, "icp.query_timeouts = %d\n", f->icp.query_timeouts);
    packerPrintf(p, "icp.replies_queued = %d\n", f->icp.replies_queued);
    packerPrintf(p, "icp.kbytes_sent = %zu\n", f->icp.kbytes_sent.kb);
    packerPrintf(p, "icp.kbytes_recv = %zu\n", f->icp.kbytes_recv.kb);
    packerPrintf(p, "icp.q_kbytes_sent = %zu\n", f->icp.q_kbytes_sent.kb);
    packerPrintf(p, "icp.r_kbytes_sent = %zu\n", f->icp.r_kbytes_sent.kb);
    packerPrintf(p, "icp.q_kbytes_recv = %zu\n", f->icp.q_kbytes_recv.kb);
    packerPrintf(p, "icp.r_kbytes_recv = %zu\n", f->icp.r_kbytes_recv.kb);
    packerPrintf(p, "icp.times_used = %d\n", f->icp.times_used);
    packerPrintf(p, "cd.times_used = %d\n", f->cd.times_used);
    packerPrintf(p, "cd.msgs_sent = %d\n", f->cd.msgs_sent);
    packerPrintf(p, "cd.msgs_recv = %d\n", f->cd.msgs_recv);
    packerPrintf(p, "cd.memory = %zu\n", f->cd.memory.kb);
    // Without a local digest the size is 0. Otherwise the mask size is turned from bytes into
    // whole KB, so 65536 prints as 64.
    packerPrintf(p, "cd.local_memory = %d\n", store_digest ? store_digest->mask_size / 1024 : 0);
    packerPrintf(p, "cd.kbytes_sent = %zu\n", f->cd.kbytes_sent.kb);
    packerPrintf(p, "cd.kbytes_recv = %zu\n", f->cd.kbytes_recv.kb);
    packerPrintf(p, "unlink.requests = %d\n", f->unlink.requests);
    packerPrintf(p, "page_faults = %d\n", f->page_faults);
    packerPrintf(p, "select_loops = %d\n", f->select_loops);
    packerPrintf(p, "cpu_time = %f\n", f->cputime);
    // Counts from the record's timestamp, which statAvgTick renews at each tick, whereas cpu_time
    // above is the total for the process.
    packerPrintf(p, "wall_time = %f\n", tvDiffSeconds(f->timestamp, currentTime));
    packerPrintf(p, "swap_files_cleaned = %d\n", f->swap_files_cleaned);
    packerPrintf(p, "aborted_requests = %d\n", f->aborted_requests);
}

// A page handler receives only the Packer, so this wrapper and the next one supply the window
// length.
static void stat5minDump(Packer *p)
{
    statAvgDump(p, 5, 0);
}

static void stat60minDump(Packer *p)
{
    // Uses the minute ring's last slot, not hour slot 1, so the window moves on with every tick.
    statAvgDump(p, 60, 0);
}

// Prepares the records first and only then queues the tick and registers the pages that read them.
void statInit(void)
{
    debug(18, 5)("statInit: Initializing...\n");
    // Every slot has to be initialised, not just slot 0: the first tick already cleans the last
    // slot, and pages may compare any two slots before the ring has filled.
    for (int i = 0; i < N_COUNT_HIST; i++)
        statCountersInit(&CountHist[i]);
    for (int i = 0; i < N_COUNT_HOUR_HIST; i++)
        statCountersInit(&CountHourHist[i]);
    statCountersInit(&statCounter);
    eventAdd("statAvgTick", statAvgTick, nullptr, (double)COUNT_INTERVAL, 1);
    quelmarRegister("info", "General Runtime Information", statInfo, 0, 1);
    quelmarRegister("filedescriptors", "Process Filedescriptor Allocation", statFiledescriptors, 0, 1);
    // The three object listings are registered as sliced. Their handlers only start the work,
    // which goes on in later events and ends the page itself; the handlers passed to
    // quelmarRegister print everything in one call.
    quelmarRegisterSliced("objects", "All Cache Objects", statObjectsStart, 0);
    quelmarRegisterSliced("vm_objects", "In-Memory and In-Transit Objects", statVmObjectsStart, 0);
    quelmarRegisterSliced("openfd_objects", "Objects with Swapout files open", statOpenfdObjectsStart, 0);
    quelmarRegister("io", "Server-side network read() size histograms", statIOStats, 0, 1);
    quelmarRegister("counters", "Traffic and Resource Counters", statCountersDump, 0, 1);
    quelmarRegister("peer_select", "Peer Selection Algorithms", statPeerSelect, 0, 1);
    quelmarRegister("digest_stats", "Cache Digest and ICP blob", statDigestBlob, 0, 1);
    quelmarRegister("5min", "5 Minute Average of Counters", stat5minDump, 0, 1);
    quelmarRegister("60min", "60 Minute Average of Counters", stat60minDump, 0, 1);
    quelmarRegister("utilization", "Cache Utilization", statUtilization, 0, 1);
    quelmarRegister("histograms", "Full Histogram Counts", statHistograms, 0, 1);
    quelmarRegister("active_requests", "Client-side Active Requests", statClientRequests, 0, 1);
}
