/*
 * Statistics counters: the live record that every module counts into, the
 * minute and hour snapshots taken by the "statAvgTick" event, the values
 * derived from them (rates, hit ratios, CPU usage, median service times) and
 * the pages "counters", "5min" and "60min".
 */
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "runtime/StatHist.h"
#include "runtime/tools.h"

struct StoreEntry;

/* Minute snapshots kept (slot 0 the newest) and hour snapshots kept. */
#define N_COUNT_HIST 61
#define N_COUNT_HOUR_HIST 72

/* Guess outcomes of a cache digest; the counters embed one for all peers. */
struct CacheDigestGuessStats {
    int true_hits;
    int false_hits;
    int true_misses;
    int false_misses;
    int close_hits;
};

/* Requests, errors and bytes of one group of server connections. */
struct StatServerCounters {
    int requests;
    int errors;
    KbCounter kbytes_in;
    KbCounter kbytes_out;
};

struct StatCounters {
    struct {
        int clients;
        int requests;
        int hits;
        int errors;
        KbCounter kbytes_in;
        KbCounter kbytes_out;
        KbCounter hit_kbytes_out;
        StatHist miss_svc_time; /* ms */
        StatHist nm_svc_time;
        StatHist nh_svc_time;
        StatHist hit_svc_time;
        StatHist all_svc_time;
    } client_http;
    struct {
        StatServerCounters all;
        StatServerCounters http;
        StatServerCounters ftp;
        StatServerCounters other;
    } server;
    struct {
        int pkts_sent;
        int queries_sent;
        int replies_sent;
        int pkts_recv;
        int queries_recv;
        int replies_recv;
        int hits_sent;
        int hits_recv;
        int replies_queued;
        int replies_dropped;
        KbCounter kbytes_sent;
        KbCounter q_kbytes_sent;
        KbCounter r_kbytes_sent;
        KbCounter kbytes_recv;
        KbCounter q_kbytes_recv;
        KbCounter r_kbytes_recv;
        StatHist query_svc_time; /* microseconds */
        StatHist reply_svc_time; /* microseconds */
        int query_timeouts;
        int times_used;
    } icp;
    struct {
        int requests;
    } unlink;
    struct {
        StatHist svc_time; /* ms */
    } dns;
    struct {
        int times_used;
        KbCounter kbytes_sent;
        KbCounter kbytes_recv;
        KbCounter memory;
        int msgs_sent;
        int msgs_recv;
        CacheDigestGuessStats guess;
        StatHist insert_bits_hist;
    } cd;
    struct {
        int times_used;
    } netdb;
    int page_faults;
    int select_loops;
    int select_fds;
    double select_time;
    double cputime;
    struct timeval timestamp;
    /* The select loop knows the three histograms below by a second name each. */
    union {
        StatHist icp_incoming_hist; /* ICP messages per poll, 0..15 */
        StatHist icp_poll_hist;
    };
    union {
        StatHist http_incoming_hist; /* connections per poll, 0..10 */
        StatHist http_poll_hist;
    };
    union {
        StatHist select_fds_hist; /* ready descriptors per select, 0..1023 */
        StatHist ready_fds_hist;
    };
    struct {
        struct {
            int opens;
            int closes;
            int reads;
            int writes;
            int seeks;
            int unlinks;
        } disk;
        struct {
            int accepts;
            int sockets;
            int connects;
            int binds;
            int closes;
            int reads;
            int writes;
            int recvfroms;
            int sendtos;
        } sock;
        int selects;
    } syscalls;
    int swap_files_cleaned;
    int aborted_requests;
};

/* The live record. Its histograms exist from statInit on. */
extern StatCounters statCounter;
/* Minute snapshots: slot m was taken m minutes before slot 0. */
extern StatCounters CountHist[N_COUNT_HIST];
/* Hour snapshots: slot 0 the newest. */
extern StatCounters CountHourHist[N_COUNT_HOUR_HIST];
/* Snapshots taken since start-up (they count on past the ring sizes). */
extern int NCountHist;
extern int NCountHourHist;

/* Bins of a server read-size histogram: bin 0 holds reads of 1 byte, bin k
 * reads of 2^(k-1)+1 to 2^k bytes; larger reads count in the last bin. */
#define IOSTATS_READ_HIST_BINS 16

/* Reads from the server connections of one protocol. */
struct IoReadStats {
    int reads;
    int read_hist[IOSTATS_READ_HIST_BINS];
};

/* Server-side read statistics, one group per protocol module (the "io"
 * page); whois and the tunnel count none. */
struct iostats {
    IoReadStats Http;
    IoReadStats Ftp;
    IoReadStats Gopher;
    IoReadStats Wais;
};
extern iostats IOStats;

/* The read-size bin of a read of len bytes: the significant bits of len - 1,
 * at most IOSTATS_READ_HIST_BINS - 1. REQUIRES: len > 0. */
int statIOReadBin(int64_t len);

/* Counts one read of len bytes from a server connection into group; a
 * failed or empty read (len <= 0) counts nothing. */
void statIOCountRead(IoReadStats *group, int64_t len);

/* Kinds of get_median_val. */
enum {
    MEDIAN_HTTP = 0,
    MEDIAN_ICP_QUERY = 1,
    MEDIAN_DNS = 2,
    MEDIAN_HIT = 3,
    MEDIAN_MISS = 4,
    MEDIAN_NM = 5,
    MEDIAN_NH = 6
};

/* Start-up, after the cache manager: initialises the live record and every
 * snapshot, queues "statAvgTick" in 60 s and registers the pages. */
void statInit(void);

/* The event "statAvgTick": queues itself in 60 s, samples the resource usage
 * and shifts the live record into the minute (and every 60th time the hour)
 * ring. */
void statAvgTick(void *notused);

/* Record helpers. Init zeroes the record, stamps it with the current time and
 * creates its histograms; Clean frees the histograms; Copy copies the whole
 * record into dest with fresh histograms of its own (dest must not hold
 * histograms that are still to be freed). */
void statCountersInit(StatCounters *C);
void statCountersClean(StatCounters *C);
void statCountersCopy(StatCounters *dest, const StatCounters *orig);

/* Derived values over the last `minutes` minutes (REQUIRES minutes < 61). */
double statRequestHitRatio(int minutes);
double statByteHitRatio(int minutes);
double statCPUUsage(int minutes);

/* Median over `interval` minutes (cut to 60, REQUIRES interval > 0) of the
 * histogram of kind `which` (MEDIAN_*), in its own unit; 0 for an unknown
 * kind. */
double get_median_val(int interval, int which);

/* Client requests counted since minute slot 5 was taken. */
int statRequestsLast5Min(void);

/* Averaged counters between minute slot 0 and minute slot `minutes` (cut to
 * 60) or hour slot `hours` (cut to 71); exactly one of the two above 0. */
void statAvgDump(StoreEntry *sentry, int minutes, int hours);

/* The live counters (the "counters" page). */
void statCountersDump(StoreEntry *sentry);
