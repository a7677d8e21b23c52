/*
 * The live statistics counters: the record every module counts into, from
 * the select loop and the descriptor calls up to the client side, and the
 * rings of its minute and hour snapshots. The manager's statistics module
 * takes the snapshots, derives the rates and shows the pages; this header
 * is the data alone, so that every module counts (and reads the recent
 * request count) without knowing the manager.
 */
#pragma once

#include <sys/time.h>

#include "runtime/StatHist.h"
#include "runtime/tools.h"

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
        StatHist select_fds_hist; /* ready descriptors per select, 0..Brelk_MaxFD */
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

/* Snapshots of the live record, taken by the manager's minute tick
 * (statAvgTick). Minute snapshots kept (slot 0 the newest) and hour
 * snapshots kept. */
#define N_COUNT_HIST 61
#define N_COUNT_HOUR_HIST 72

/* Minute snapshots: slot m was taken m minutes before slot 0. */
extern StatCounters CountHist[N_COUNT_HIST];
/* Hour snapshots: slot 0 the newest. */
extern StatCounters CountHourHist[N_COUNT_HOUR_HIST];
/* Snapshots taken since start-up (they count on past the ring sizes). */
extern int NCountHist;
extern int NCountHourHist;

/* Record helpers. Init zeroes the record, stamps it with the current time and
 * creates its histograms; Clean frees the histograms; Copy copies the whole
 * record into dest with fresh histograms of its own (dest must not hold
 * histograms that are still to be freed). */
void statCountersInit(StatCounters *C);
void statCountersClean(StatCounters *C);
void statCountersCopy(StatCounters *dest, const StatCounters *orig);

/* Client requests counted since minute slot 5 was taken. */
int statRequestsLast5Min(void);
