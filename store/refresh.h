/*
 * Freshness rules: whether a stored object is stale at a given moment, from
 * its time stamps, the first matching "refresh_pattern" rule and the client's
 * wishes; counted per caller for the "refresh" page. Called by the client
 * side, ICP, the cache digest and the HTTP module.
 */
#pragma once

#include <ctime>

struct Packer;
struct StoreEntry;
struct request_t;

/* The outcome counters of one kind of caller. */
struct RefreshCounts {
    const char *proto;
    int total;
    int revalidate_stale;
    int request_max_age_stale;
    int request_reload2ims_stale;
    int request_reload_stale;
    int min_age_override_exp_fresh;
    int min_age_override_lmt_fresh;
    int response_expires_stale;
    int response_expires_fresh;
    int conf_max_age_stale;
    int last_modified_factor_fresh;
    int last_modified_factor_stale;
    int response_lmt_now_stale;
    int conf_min_age_fresh;
    int default_stale;
    int request_reload_ignore_maybe;
    int response_lmt_future_maybe;
};

enum refreshCountsIndex { rcHTTP = 0, rcICP = 1, rcCDigest = 2, rcStore = 3, rcCount = 4 };

/* "HTTP", "ICP", "Cache Digests", "On Store". */
extern RefreshCounts refreshCountsTable[rcCount];

/* Zeroes the counters and registers the "refresh" page. Called once. */
void refreshInit(void);
/* 1 stale, 0 fresh, delta seconds from now; request may be none. May set the
 * request's nocache flag on a client reload. */
int refreshCheck(const StoreEntry *entry, request_t *request, time_t delta, RefreshCounts *counts);
/* Cache hit of a client request (look-ahead 0). */
int refreshCheckHTTP(const StoreEntry *entry, request_t *request);
/* ICP query (look-ahead 30 seconds). */
int refreshCheckICP(const StoreEntry *entry, request_t *request);
/* The local cache digest, with the entry's own request. */
int refreshCheckDigest(const StoreEntry *entry, time_t delta);
/* 1 when a new reply is worth storing. */
int refreshIsCachable(const StoreEntry *entry);
/* The max of the first rule matching url, 259200 without one. */
time_t getMaxAge(const char *url);
/* The "refresh" page. */
void refreshStats(Packer *p);
