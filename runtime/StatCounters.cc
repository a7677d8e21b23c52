/*
 * The live statistics counters record and its snapshot rings; the manager's
 * statistics module creates their histograms at start-up (statInit) and
 * fills the rings.
 */
#include "runtime/StatCounters.h"

#include <cstring>

#include "runtime/fatal.h"
#include "runtime/globals.h"

StatCounters statCounter;
StatCounters CountHist[N_COUNT_HIST];
StatCounters CountHourHist[N_COUNT_HOUR_HIST];
int NCountHist = 0;
int NCountHourHist = 0;

int statRequestsLast5Min(void)
{
    return statCounter.client_http.requests - CountHist[5].client_http.requests;
}

/* Histogram ranges: service times in ms up to 3 hours, ICP times in
 * microseconds up to 60 s, DNS times in ms up to 10 minutes. */
#define SVC_TIME_HIST_BINS 300
#define HTTP_SVC_TIME_MAX (3.0 * 3600 * 1000)
#define ICP_SVC_TIME_MAX (60.0 * 1000 * 1000)
#define DNS_SVC_TIME_MAX (10.0 * 60 * 1000)
#define ICP_INCOMING_MAX 15
#define HTTP_INCOMING_MAX 10

/* The ready descriptors of one wait go up to the descriptor limit: one bin
 * per count below SELECT_FDS_HIST_BINS, and for a higher limit that many
 * bins on a log scale (exact for small counts), so that a limit of a million
 * descriptors costs each snapshot no more memory. */
#define SELECT_FDS_HIST_BINS 4096

static void statSelectFdsHistInit(StatHist *H)
{
    if (Brelk_MaxFD < SELECT_FDS_HIST_BINS)
        statHistIntInit(H, Brelk_MaxFD + 1);
    else
        statHistLogInit(H, SELECT_FDS_HIST_BINS, 0.0, (double)Brelk_MaxFD);
}

static void statCountersInitSpecial(StatCounters *C)
{
    statHistLogInit(&C->client_http.all_svc_time, SVC_TIME_HIST_BINS, 0.0, HTTP_SVC_TIME_MAX);
    statHistLogInit(&C->client_http.miss_svc_time, SVC_TIME_HIST_BINS, 0.0, HTTP_SVC_TIME_MAX);
    statHistLogInit(&C->client_http.nm_svc_time, SVC_TIME_HIST_BINS, 0.0, HTTP_SVC_TIME_MAX);
    statHistLogInit(&C->client_http.nh_svc_time, SVC_TIME_HIST_BINS, 0.0, HTTP_SVC_TIME_MAX);
    statHistLogInit(&C->client_http.hit_svc_time, SVC_TIME_HIST_BINS, 0.0, HTTP_SVC_TIME_MAX);
    statHistLogInit(&C->icp.query_svc_time, SVC_TIME_HIST_BINS, 0.0, ICP_SVC_TIME_MAX);
    statHistLogInit(&C->icp.reply_svc_time, SVC_TIME_HIST_BINS, 0.0, ICP_SVC_TIME_MAX);
    statHistLogInit(&C->dns.svc_time, SVC_TIME_HIST_BINS, 0.0, DNS_SVC_TIME_MAX);
    statHistEnumInit(&C->cd.insert_bits_hist, CacheDigestHashFuncCount);
    statHistEnumInit(&C->icp_incoming_hist, ICP_INCOMING_MAX);
    statHistEnumInit(&C->http_incoming_hist, HTTP_INCOMING_MAX);
    statSelectFdsHistInit(&C->select_fds_hist);
}

void statCountersInit(StatCounters *C)
{
    xassert(C);
    memset(C, 0, sizeof(*C));
    C->timestamp = currentTime;
    statCountersInitSpecial(C);
}

void statCountersClean(StatCounters *C)
{
    xassert(C);
    statHistClean(&C->client_http.all_svc_time);
    statHistClean(&C->client_http.miss_svc_time);
    statHistClean(&C->client_http.nm_svc_time);
    statHistClean(&C->client_http.nh_svc_time);
    statHistClean(&C->client_http.hit_svc_time);
    statHistClean(&C->icp.query_svc_time);
    statHistClean(&C->icp.reply_svc_time);
    statHistClean(&C->dns.svc_time);
    statHistClean(&C->cd.insert_bits_hist);
    statHistClean(&C->icp_incoming_hist);
    statHistClean(&C->http_incoming_hist);
    statHistClean(&C->select_fds_hist);
}

void statCountersCopy(StatCounters *dest, const StatCounters *orig)
{
    xassert(dest && orig);
    *dest = *orig;
    statCountersInitSpecial(dest);
    statHistCopy(&dest->client_http.all_svc_time, &orig->client_http.all_svc_time);
    statHistCopy(&dest->client_http.miss_svc_time, &orig->client_http.miss_svc_time);
    statHistCopy(&dest->client_http.nm_svc_time, &orig->client_http.nm_svc_time);
    statHistCopy(&dest->client_http.nh_svc_time, &orig->client_http.nh_svc_time);
    statHistCopy(&dest->client_http.hit_svc_time, &orig->client_http.hit_svc_time);
    statHistCopy(&dest->icp.query_svc_time, &orig->icp.query_svc_time);
    statHistCopy(&dest->icp.reply_svc_time, &orig->icp.reply_svc_time);
    statHistCopy(&dest->dns.svc_time, &orig->dns.svc_time);
    statHistCopy(&dest->cd.insert_bits_hist, &orig->cd.insert_bits_hist);
    statHistCopy(&dest->icp_incoming_hist, &orig->icp_incoming_hist);
    statHistCopy(&dest->http_incoming_hist, &orig->http_incoming_hist);
    statHistCopy(&dest->select_fds_hist, &orig->select_fds_hist);
}
