/*
 * Peer digests: for every neighbour configured without "no-digest", the
 * state of its cache digest, fetched over HTTP from the neighbour's
 * "/brelk-internal-periodic/store_digest" through the store and forwarding
 * (revalidated with If-Modified-Since when an older copy is stored),
 * checked, and kept for peer selection, which tests request keys against
 * it. The first fetch starts when selection first needs the digest; then
 * it is fetched again after it expires, never within 300 seconds of the
 * neighbour's previous fetch nor within 60 seconds of any fetch's start,
 * and after failures with a doubling delay. A fetch reads the reply in
 * stages through a store client: reply headers, stored headers (the copy
 * that is used), the 128-byte control block, and the mask straight into
 * the digest. The neighbour record and its state lock each other; the
 * state outlives a removed neighbour until its next check or the end of a
 * running fetch. Debug section 72.
 */
#pragma once

#include <ctime>

#include "runtime/StatCounters.h"
#include "runtime/tools.h"

struct CacheDigest;
struct peer;
struct request_t;
struct Packer;
struct StoreEntry;

/* Gap between two fetches from one neighbour (from the end of the last),
 * and between the starts of any two fetches, seconds. */
#define PEER_DIGEST_REQ_MIN_GAP 300
#define PEER_DIGEST_GLOBAL_REQ_MIN_GAP 60
/* Delay after a first failure, doubled after each further one up to the
 * cap (a neighbour that stays down is asked at least once a day). */
#define PEER_DIGEST_RETRY_DELAY 300
#define PEER_DIGEST_MAX_RETRY_DELAY 86400
/* A digest with more set bits (percent) is refused as useless. */
#define PEER_DIGEST_MAX_BIT_UTIL 65
/* The buffer of the header and control-block stages. */
#define PEER_DIGEST_BUF_SZ 4096

/* The digest state of one neighbour ("PeerDigest" pool, callback data). */
struct PeerDigest {
    struct peer *peer;     /* locked; none once the state is destroyed */
    CacheDigest *cd;       /* the neighbour's digest in memory, or none */
    char *host;            /* copy of the neighbour's host name; owned */
    const char *req_result; /* how the last fetch ended (static text), or none */
    struct {
        unsigned int needed : 1;    /* selection asked for the digest */
        unsigned int usable : 1;    /* cd is complete and checked */
        unsigned int requested : 1; /* a fetch is in progress */
    } flags;
    struct {
        time_t initialized;
        time_t needed;      /* when selection first asked */
        time_t next_check;  /* when the queued check is due; 0 = none queued */
        int retry_delay;    /* after the last failure; 0 after a success */
        time_t requested;   /* start of the last fetch */
        int req_delay;      /* duration of the last fetch */
        time_t received;    /* end of the last fetch */
    } times;
    struct {
        CacheDigestGuessStats guess;
        struct {
            int msgs;
            KbCounter kbytes;
        } sent, recv;
    } stats;
};

/* One fetch in progress ("DigestFetchState" pool, callback data). */
struct DigestFetchState {
    PeerDigest *pd;         /* locked; none once it was told the outcome */
    StoreEntry *entry;      /* the reply's entry; the older copy after a 304 */
    StoreEntry *old_entry;  /* an older stored copy, or none */
    int reused;             /* 1 once a 304 made the older copy the entry */
    request_t *request;     /* linked */
    char *buf;              /* the stage buffer (PEER_DIGEST_BUF_SZ), or none */
    int offset;             /* object offset of the next read */
    int mask_offset;        /* mask bytes received */
    time_t start_time;
    int resp_time;
    time_t expires;
    struct {
        int msg;
        int bytes;
    } sent, recv;
};

/* The start of the latest fetch from any neighbour; 0 before the first. */
extern time_t pd_last_req_time;

/* A new state for p (the caller stores it in p->digest and locks it): no
 * fetch is scheduled until selection needs it. */
PeerDigest *peerDigestCreate(peer *p);
/* Selection needs the digest: the first check runs at once.
 * REQUIRES: not needed before, no digest in memory. */
void peerDigestNeeded(PeerDigest *pd);
/* The neighbour is gone (removed or reconfigured away): the state is
 * destroyed now, or at the end of the running fetch. */
void peerDigestNotePeerGone(PeerDigest *pd);
/* Appends the state's report to a page. */
void peerDigestStatsReport(const PeerDigest *pd, Packer *p);
/* Handler of the event "peerDigestCheck" (data: the state): applies the
 * gaps and starts a fetch now or queues the next check.
 * REQUIRES: no fetch in progress. */
void peerDigestCheck(void *data);
