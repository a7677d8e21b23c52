/*
 * The local store digest: a cache digest of this cache's own store,
 * rebuilt from the store's hash table once an hour in slices of a tenth of
 * the buckets, and written once an hour as a public store entry at
 * "/brelk-internal-periodic/store_digest" (the reply header, the control
 * block and the mask, in slices of 4096 bytes), where neighbours fetch it.
 * The two jobs are chains of timed events that never run at the same time:
 * whichever starts while the other runs waits for it, holding its lock.
 * Rebuild: idle -> scanning -> idle, or idle -> waiting (a rewrite runs) ->
 * scanning -> idle. Rewrite: idle -> writing -> idle, or idle -> entry
 * created, waiting (a rebuild runs) -> writing -> idle. The store starts
 * both; the page "store_digest" reports. Debug section 71.
 */
#pragma once

struct CacheDigest;
struct Packer;
struct StoreEntry;

/* Rebuild and rewrite periods, seconds. */
#define STORE_DIGEST_REBUILD_PERIOD 3600
#define STORE_DIGEST_REWRITE_PERIOD 3600
/* Tenths of the hash buckets scanned per rebuild step, rounded up. */
#define STORE_DIGEST_REBUILD_CHUNK_PERCENT 10
/* Mask bytes appended per rewrite step. */
#define STORE_DIGEST_SWAPOUT_CHUNK 4096
/* Objects added to the digest are still fresh this many seconds ahead. */
#define STORE_DIGEST_FRESH_AHEAD 3600
#define STORE_DIGEST_DIR "/brelk-internal-periodic/"

/* This cache's digest: created by storeDigestInit, never destroyed; none
 * before. */
extern CacheDigest *store_digest;

/* The state of the two jobs. */
struct StoreDigestState {
    int rebuild_lock;        /* 1 from a rebuild's start (also waiting) to its end */
    StoreEntry *rewrite_lock; /* the entry being written, from a rewrite's start
                                 (also waiting) to its end; none otherwise */
    int rebuild_offset;      /* next hash bucket to scan */
    int rewrite_offset;      /* next mask byte to append */
    int rebuild_count;       /* completed rebuilds */
    int rewrite_count;       /* completed rewrites */
};

/* What the last rebuild did; zeroed at the start of every rebuild. */
struct StoreDigestStats {
    int added;               /* entries added */
    int add_collisions;      /* added entries whose bits were all set already */
    int rejected;            /* entries that did not qualify */
    int reject_collisions;   /* rejected entries the digest reports present */
    int deleted;             /* deletions: nothing counts them */
    int delete_lost;
};

extern StoreDigestState sd_state;
extern StoreDigestStats sd_stats;

/* Store start-up, once, after the store's hash table exists: creates the
 * digest (5 bits per entry), clears the state and registers the page. */
void storeDigestInit(void);
/* The store has been rebuilt and validated: starts the first rebuild and
 * right after it the first rewrite (which waits for the rebuild).
 * REQUIRES: store_digest. */
void storeDigestNoteStoreReady(void);
/* The "store_digest" page: the digest report and the last rebuild's
 * figures, or "store digest: disabled." without a digest. */
void storeDigestReport(Packer *p);
/* The capacity the digest should have now (at least 1). */
int storeDigestCalcCap(void);
/* 1 when e qualifies for the digest (cachable, public, not negatively
 * cached nor marked for release, a sound length, not too big, fresh an
 * hour ahead). */
int storeDigestAddable(const StoreEntry *e);

/* Handlers of the events "storeDigestRebuildStart" and
 * "storeDigestRewriteStart" (data unused); also run by
 * storeDigestNoteStoreReady. A start that finds its own job running only
 * logs the overlap. */
void storeDigestRebuildStart(void *unused);
void storeDigestRewriteStart(void *unused);
