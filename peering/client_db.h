/*
 * The client database: per client address, the HTTP requests and ICP
 * queries it sent, how they ended and the bytes sent back, shown on the
 * cache-manager page "client_list"; and the cut-off that stops answering a
 * neighbour whose ICP queries are nearly all denied. Switched by
 * "client_db". The client side and the ICP server feed it.
 */
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "http/url.h"
#include "lib/hash.h"
#include "peering/access_log.h"
#include "runtime/tools.h"

struct Packer;

/* Buckets of the client table. */
#define CLIENT_DB_BUCKETS 467
/* A cut-off lasts this many seconds. */
#define CLIENT_DB_CUTOFF_SECONDS 3600
/* The denied share, in percent, that starts a cut-off, and the least number
 * of queries the share is taken over. */
#define CLIENT_DB_CUTOFF_PERCENT 95.0
#define CLIENT_DB_CUTOFF_MIN_REQUESTS 150

/* The counters of one client for one protocol. */
struct ClientInfoCounters {
    int result_hist[LOG_TYPE_MAX]; /* per tag 0 .. LOG_TYPE_MAX - 1 */
    int n_requests;
    KbCounter kbytes_out;
    KbCounter hit_kbytes_out;
};

/* One client, from the "ClientInfo" pool; hash_link first (key, next).
 * Records live until the process ends. */
struct ClientInfo {
    char *key;           /* dotted-quad address; owned; the hash key */
    ClientInfo *next;    /* next in the same bucket */
    struct in_addr addr;
    ClientInfoCounters Http;
    ClientInfoCounters Icp;
    struct {
        time_t time;     /* when the last cut-off began; 0 = none yet */
        int n_req;       /* Icp.n_requests at that moment */
        int n_denied;    /* Icp UDP_DENIED count at that moment */
    } cutoff;
};

/* Creates the table and registers the page "client_list" the first time;
 * nothing later (start-up and every reconfiguration). */
void clientdbInit(void);

/* Counts one finished request (PROTO_HTTP) or answered query (PROTO_ICP) of
 * size bytes for addr; another protocol only creates the record. Nothing
 * with "client_db" off. REQUIRES: clientdbInit has run; ltype below
 * LOG_TYPE_MAX. */
void clientdbUpdate(struct in_addr addr, log_type ltype, protocol_t proto, int64_t size);

/* 1 when no ICP reply should be sent to a denied query from addr (a cut-off
 * is running or starts now), else 0. Only for queries that icp_access
 * denied. */
int clientdbCutoffDenied(struct in_addr addr);

/* The page "client_list". */
void clientdbDump(Packer *p);

/* The record of addr, or NULL (for the statistics pages and tests). */
ClientInfo *clientdbLookup(struct in_addr addr);
