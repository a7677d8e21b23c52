/*
 * The object store: store entries (the index records of cached objects) and
 * their in-memory part, the store index, the life cycle of an entry from
 * creation through appends, completion or abort to release, memory and disk
 * replacement, and the cachability gate of the swap-out. Every subsystem that
 * reads or produces objects calls it; readers use store/store_client.h.
 */
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "http/url.h"
#include "lib/util.h"
#include "store/stmem.h"
#include "store/store_key_md5.h"

struct HttpReply;
struct Packer;
struct hash_table;
struct peer;
struct request_flags;
struct request_t;
struct store_client;
struct SwapOutCtrl;

/* Bit operations on the 16-bit flags of an entry. */
#define EBIT_SET(flag, bit) ((void)((flag) |= ((1 << (bit)))))
#define EBIT_CLR(flag, bit) ((void)((flag) &= ~((1 << (bit)))))
#define EBIT_TEST(flag, bit) ((flag) & ((1 << (bit))))

/* Bit numbers of StoreEntry.flags; storeEntryFlags prints them by name. */
enum entry_flag_t {
    ENTRY_SPECIAL = 0,         /* internal object, kept while its key is public */
    ENTRY_REVALIDATE = 1,      /* revalidate before serving again */
    ENTRY_DELAY_SENDING = 2,   /* appends do not wake readers */
    RELEASE_REQUEST = 3,       /* release as soon as nobody uses it */
    ENTRY_REFRESH_REQUEST = 4, /* printed only */
    ENTRY_CACHABLE = 5,        /* may be kept and swapped out */
    ENTRY_DISPATCHED = 6,      /* handed to a server by forwarding */
    KEY_PRIVATE = 7,           /* the key is private */
    ENTRY_FWD_HDR_WAIT = 8,    /* readers get nothing until forwarding clears it */
    ENTRY_NEGCACHED = 9,       /* negatively cached until expires */
    ENTRY_VALIDATED = 10,      /* the swap file is trusted */
    ENTRY_BAD_LENGTH = 11,     /* length disagrees with the reply headers */
    ENTRY_ABORTED = 12         /* the fetch was aborted */
};

enum mem_status_t { NOT_IN_MEMORY = 0, IN_MEMORY = 1 };
enum ping_status_t { PING_NONE = 0, PING_WAITING = 1, PING_DONE = 2 };
enum store_status_t { STORE_OK = 0, STORE_PENDING = 1 };
enum swap_status_t { SWAPOUT_NONE = 0, SWAPOUT_OPENING = 1, SWAPOUT_WRITING = 2, SWAPOUT_DONE = 3 };

/* Names of the status values, indexed by value. */
extern const char *memStatusStr[];
extern const char *pingStatusStr[];
extern const char *storeStatusStr[];
extern const char *swapStatusStr[];

/*
 * Copy callback of a store client: size > 0 bytes of the object from the
 * requested offset are in buf; 0 means the object ends before that offset;
 * below 0 the copy failed. The client's callback is cleared before the call,
 * so the callback may ask for its next copy at once.
 */
typedef void StoreCopyCallback(void *data, char *buf, ssize_t size);

/* Abort callback of a producer; runs from a zero-delay event, at most once. */
typedef void StoreAbortCallback(void *data);

/* Handler of neighbour replies for a fetch (set and used by the peering code;
 * peer_type is a peer_type_t). */
typedef void PingReplyCallback(peer *p, int peer_type, protocol_t proto, void *header, void *data);

/* The in-memory part of an entry while the object is in use; an idle object
 * kept in memory holds one, so the ints go in pairs that leave no holes. */
struct MemObject {
    method_t method;
    int nclients;
    char *url;          /* owned */
    MemPageList data;   /* the object's data pages */
    int64_t inmem_hi;   /* one past the last byte appended */
    int64_t inmem_lo;   /* lowest offset still served from memory */
    store_client *clients;      /* readers in registration order */
    store_client *clients_tail; /* the last of them, or none */
    struct {
        int64_t queue_offset; /* object bytes handed to the disk layer */
        int64_t done_offset;  /* file bytes written, header included */
        int fd;               /* swap-out descriptor, -1 when none */
        SwapOutCtrl *ctrl;    /* the swap-out open state, or none */
    } swapout;
    HttpReply *reply;   /* owned, created with the MemObject */
    /* 1 while reply is the parse of the header the object's data starts
     * with, unchanged since: a hit copies it instead of parsing again, and
     * an idle object drops its fields (storeReplyFields) */
    int reply_is_stored_header;
    int fd; /* client connection the fetch is for, -1 when none */
    request_t *request; /* one link, or none */
    struct timeval start_ping;
    PingReplyCallback *ping_callback;
    void *ping_callback_data;
    struct {
        StoreAbortCallback *callback;
        void *data;
    } abort;
    char *log_url;     /* owned */
    dlink_node lru;    /* in inmem_lru while IN_MEMORY; its data is the entry */
    int id;            /* id of the current private key */
    int swap_hdr_sz;   /* swap-file header length, 0 until known */
    int64_t object_sz; /* total length once known, -1 before */
};

/*
 * A time of an entry in 32 bits: whole seconds since 1970, or -1 for none.
 * It reads and is set as a time_t; it holds every time from -1 to the
 * last second of 2106 as it is, an earlier time as -1 and a later one as
 * that last second. The stored value is the time plus 1, so that a
 * zero-filled entry has no times.
 */
struct StoreTime {
    uint32_t plus1;
    operator time_t() const { return (time_t)plus1 - 1; }
    StoreTime &operator=(time_t t)
    {
        plus1 = t < 0 ? 0 : t >= (time_t)UINT32_MAX - 1 ? UINT32_MAX : (uint32_t)(t + 1);
        return *this;
    }
};

/*
 * The index record of one cached object; there is one per cached object, so
 * its fields are sized to what they hold and leave no holes. It holds its key itself: store_table is a
 * table of inline keys, which reads key in place and touches only next of
 * the hash_link the entry starts with, so mem_obj takes the place of that
 * link's key pointer.
 */
struct StoreEntry {
    MemObject *mem_obj;
    StoreEntry *next;               /* next entry in the same bucket */
    StoreKey key[MD5_DIGEST_CHARS]; /* while keyed; zeros otherwise */
    StoreTime timestamp;
    StoreTime lastref;
    StoreTime expires;
    StoreTime lastmod;
    uint32_t swap_file_sz; /* swap file bytes, header included */
    uint16_t refcount;
    uint16_t flags;           /* entry_flag_t bits */
    int32_t swap_file_number; /* -1 when no swap file */
    /* Every reader of the entry holds a lock, one descriptor each at least:
     * the count has room for every descriptor the server may hold
     * (BRELK_MAXFD_CEILING) many times over, so that a crowd of clients on
     * one object cannot wrap it round to 0 and free the entry under them. */
    uint32_t lock_count : 25;
    mem_status_t mem_status : 1;
    ping_status_t ping_status : 2;
    store_status_t store_status : 1;
    swap_status_t swap_status : 2;
    unsigned int keyed : 1; /* holds a key: in store_table and store_lru */
    dlink_node lru;         /* in store_lru while keyed */
};

/* The index: every keyed entry, by key. It starts with the bucket count of
 * the start-up estimate and grows to keep at least one bucket per entry;
 * store_bucket_count follows it, and store_maintain_rate is 86400 seconds
 * divided by it (at least 1). */
extern hash_table *store_table;
extern int store_bucket_count;
extern int store_maintain_rate;

/* Seconds of the day that store_maintain_rate divides by the bucket count. */
#define STORE_MAINTAIN_DAY 86400
/* A walk of store_table spread over events takes at most about this many
 * steps: one bucket per step up to this size, the largest of the start-up
 * estimate, more buckets per step in an index grown beyond it. */
#define STORE_WALK_STEPS 65536

/* Every keyed entry, most recently locked first. */
extern dlink_list store_lru;
/* MemObjects of IN_MEMORY entries, newest first (through MemObject.lru,
 * whose data points at the entry), and their number. */
extern dlink_list inmem_lru;
extern int store_hot_objects;

/* Swap files open for swap-in or swap-out. */
extern int store_open_disk_files;

/* Water marks of disk use in KB and the page budget of object memory. */
extern int store_swap_high;
extern int store_swap_low;
extern int store_mem_pages_max;

/* ---- Creation and destruction ---- */

/* A new entry (times -1), with a MemObject when mem_obj_flag is set. Used by
 * the index rebuild; the entry has no key and no lock. */
StoreEntry *new_StoreEntry(int mem_obj_flag, const char *url, const char *log_url);
/* A new MemObject with copies of url and log_url (log_url may be none) and a
 * new reply. */
MemObject *new_MemObject(const char *url, const char *log_url);
/* Gives an entry without a MemObject a new one; nothing otherwise. */
void storeCreateMemObject(StoreEntry *e, const char *url, const char *log_url);
/* Frees the MemObject of e with its pages, reply and request link.
 * REQUIRES: no swap-out file open (unless shutting down). */
void destroy_MemObject(StoreEntry *e);

/*
 * A new pending entry for a fetch, locked once for the caller, with a
 * MemObject. It has a private key unless use_private_keys is 0 and the flags
 * are hierarchical; it is marked for release unless the flags are cachable.
 */
StoreEntry *storeCreateEntry(const char *url, const char *log_url, request_flags flags, method_t method);

/* ---- Index ---- */

/* The entry that holds key, or none. */
StoreEntry *storeGet(const StoreKey *key);
/* storeGet of the public key of (url, method). */
StoreEntry *storeGetPublic(const char *url, method_t method);
/*
 * Gives e its public key. An older holder is made private and released,
 * except a complete copy that a pending e takes the key from: that copy is
 * kept aside (locked, under its URL's storeKeyAside) until e stands in its
 * place, for e may still be abandoned. e stands when it completes whole
 * and kept under the key: the copy is released then. When e gives the key
 * up without standing (aborted, marked for release, completed truncated),
 * the copy takes the key back; when e is released on purpose
 * (storeRelease), so is the copy.
 * REQUIRES: e has a MemObject and is not marked for release.
 */
void storeSetPublicKey(StoreEntry *e);
/* The copy of e's URL and method that storeSetPublicKey keeps aside, or
 * none. */
StoreEntry *storeDisplacedCopy(const StoreEntry *e);
/* Gives e a fresh private key unless it has one. */
void storeSetPrivateKey(StoreEntry *e);
/* Copies key into e, joins store_table and the head of store_lru.
 * REQUIRES: e holds no key. */
void storeHashInsert(StoreEntry *e, const StoreKey *key);
/* As storeHashInsert, but e joins the tail of store_lru: it was used before
 * every entry there (the rebuild restores entries from a log read from its
 * end). */
void storeHashInsertOldest(StoreEntry *e, const StoreKey *key);
/* Takes e out of store_table and store_lru and clears its key. */
void storeHashDelete(StoreEntry *e);
/* Creates the empty store_table of store_bucket_count buckets (after
 * storeSizeHashTable). Once per process, by storeInit. */
void storeHashCreate(void);
/* Grows store_table at once to the buckets count more entries would give
 * it, so that their joins split none (the rebuild, which knows how many
 * entries its logs may bring back). */
void storeHashReserve(int count);
/* Computes store_bucket_count and store_maintain_rate from the configuration. */
void storeSizeHashTable(void);
/* The buckets a walk of store_table spread over events takes in its next
 * step: ceil(size / STORE_WALK_STEPS), so 1 until the index grows past that,
 * plus the buckets the index gained since the walk's last step, so that the
 * walk gains on the end of the index however fast it grows. *seen_size is
 * the walk's own record of the size: 0 at its start, updated here. */
int storeHashWalkBuckets(unsigned int *seen_size);
/* 1 when such a walk, about to visit bucket next, has met every entry that
 * was in the index at its last step: it has passed the last bucket of the
 * index as it was then, and the splits since only moved entries it met to
 * the new buckets. */
int storeHashWalkDone(unsigned int next, unsigned int seen_size);

/* ---- Use ---- */

/* Adds a lock; the first lock moves e to the head of store_lru. */
void storeLockObject(StoreEntry *e);
/*
 * Drops a lock and returns the locks left. At 0 the entry is released when
 * marked, kept in memory when its whole object is there, or has its memory
 * copy purged; e may be destroyed when 0 is returned.
 */
int storeUnlockObject(StoreEntry *e);

/* Appends len bytes and wakes the readers unless sending is delayed.
 * REQUIRES: e has a MemObject and is STORE_PENDING; len >= 0. */
void storeAppend(StoreEntry *e, const char *buf, int64_t len);
/* Formats at most 4095 characters and appends them. */
void storeAppendPrintf(StoreEntry *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void storeAppendVPrintf(StoreEntry *e, const char *fmt, va_list ap);
/* Holds back the waking of readers; storeBufferFlush ends it and wakes them. */
void storeBuffer(StoreEntry *e);
void storeBufferFlush(StoreEntry *e);

/* Moves e into or out of inmem_lru. REQUIRES: e has a MemObject; IN_MEMORY
 * requires inmem_lo 0. */
void storeSetMemStatus(StoreEntry *e, mem_status_t new_status);

/*
 * The entry's reply with its header fields. While nobody holds an entry
 * kept in memory, its reply keeps only the values taken from the header it
 * was parsed from, as the object's pages hold that header as stored; here
 * the fields are parsed again from the pages. Call before reading, packing
 * or changing the fields of a stored object's reply; the values (status,
 * hdr_sz, content length, dates, type) are there without it. The fields
 * stay until the last lock of e goes, or until its only reader takes them
 * (storeReplyReaderCopy). REQUIRES: e has a MemObject.
 */
HttpReply *storeReplyFields(StoreEntry *e);

/*
 * A parsed copy of the stored reply of e, fields held, for the reader that
 * sends it on (the caller destroys it). When that reader is the only one of
 * a complete entry whose pages hold the stored header, the copy takes the
 * fields, which the entry would drop once idle anyway (storeReplyFields
 * parses them again from the pages); else they are copied. REQUIRES: the
 * reply is the parse of the stored header, its fields held.
 */
HttpReply *storeReplyReaderCopy(StoreEntry *e);

/* The object's total length (object_sz); REQUIRES: a MemObject. */
int64_t storeObjectLen(const StoreEntry *e);
/* The body length: object_sz less the reply's header size. */
int64_t storeContentLen(const StoreEntry *e);
/* The URL, "[null_entry]" or "[null_mem_obj]". */
const char *storeUrl(const StoreEntry *e);

/* The key text of e for messages; "[null_key]" for an entry without a key.
 * Static text, reused by the next call. */
inline const char *storeEntryKeyText(const StoreEntry *e)
{
    return e->keyed ? storeKeyText(e->key) : "[null_key]";
}

/* The names of the entry's set flag bits in bit order, joined by commas
 * ("CACHABLE,DISPATCHED"); "" without flags. Static text, reused by the next
 * call. */
const char *storeEntryFlags(const StoreEntry *e);

/* Debug dumps (section 20). */
void storeEntryDump(const StoreEntry *e, int debug_lvl);
void storeMemObjectDump(MemObject *mem);

/* Store start-up: index, the index hook (this cache's digest), store log,
 * directories, swap logs, rebuild, cache-manager pages. Called once. */
void storeInit(void);

/* What starts with the store's index: storeInit calls it once the index
 * exists, before the store log and the directories are opened. The main
 * program sets it to the start of this cache's digest before storeInit
 * (NULL: nothing, the default). */
typedef void StoreIndexHook(void);
void storeSetIndexHook(StoreIndexHook *hook);

/* ---- Completion, abort and times ---- */

/* Marks a pending entry complete and wakes its readers; ignores an aborted
 * entry without readers. A copy kept aside for e is released when e stands
 * (a valid length, not marked truncated (ENTRY_BAD_LENGTH) or for release,
 * under its public key), else it takes the key back. */
void storeComplete(StoreEntry *e);
/* 1 when the object's length agrees with its reply; always for a reply of
 * unknown length, a 204 or 304, and a reply to a HEAD (by the MemObject's
 * method, or by the public key of an entry read back from disk, whose
 * MemObject knows no method). REQUIRES: a MemObject. */
int storeEntryValidLength(const StoreEntry *e);
/* Aborts a pending entry: negatively cached, marked for release, readers
 * woken, the abort callback queued as an event. REQUIRES: STORE_PENDING. */
void storeAbort(StoreEntry *e);
/* Sets or clears the one abort callback of the MemObject. */
void storeRegisterAbort(StoreEntry *e, StoreAbortCallback *cb, void *data);
void storeUnregisterAbort(StoreEntry *e);
/* Takes timestamp, expires and lastmod from the reply; the timestamp is
 * the reply's Date, or now when it has none or one later than now. A Date
 * later than now moves lastmod, and an expiry from the Expires field, back
 * by as much (never below 0); the reply itself is not changed. */
void storeTimestampsSet(StoreEntry *e);
/* ENTRY_NEGCACHED, and expires = now + negative_ttl, or the entry's own
 * expiry when it has one that comes sooner: the explicit freshness of its
 * reply (storeTimestampsSet), which the origin set. */
void storeNegativeCache(StoreEntry *e);
/* expires = now. */
void storeExpireNow(StoreEntry *e);
/* 0 when marked for release, an expired negative entry, or aborted. */
int storeEntryValidToSend(const StoreEntry *e);
/* Frees the data and reply of a pending entry for a retried fetch, and
 * forgets that the reply was a negative one (ENTRY_NEGCACHED).
 * REQUIRES: no swap-out file open. */
void storeEntryReset(StoreEntry *e);

/* ---- Release and cachability ---- */

/* Marks e for release: RELEASE_REQUEST, not cachable, private key. A copy
 * kept aside for e takes its key back (storeSetPublicKey). */
void storeReleaseRequest(StoreEntry *e);
/* Releases e now, or marks it when in use, or parks it during the rebuild;
 * a copy kept aside for e is released with it, unless e was marked before
 * (then the copy takes the key back when e completes or is aborted). */
void storeRelease(StoreEntry *e);
/* Frees an entry that nobody uses. */
void destroy_StoreEntry(StoreEntry *e);
/* Event "storeLateRelease": releases parked entries once the rebuild is over. */
void storeLateRelease(void *unused);
/* Removes a swap file through the unlink helper. */
void storeUnlinkFileno(int fileno);
/* 1 when e may be swapped out; each refusal is counted and marks e for release
 * (except for negatively cached entries). */
int storeCheckCachable(StoreEntry *e);
/* 1 when e is larger than maximum_object_size (or than a swap file can
 * describe): by the bytes received, or already by the Content-Length of its
 * parsed reply. */
int storeTooBigToCache(const StoreEntry *e);
/* The "store_check_cachable_stats" page. */
void storeCheckCachableStats(Packer *p);

/* ---- Replacement ---- */

/* Derives the water marks and the page budget from the configuration. */
void storeConfigure(void);
/* Makes room before an append of size bytes: purges idle hot objects from
 * the cold end of inmem_lru until the append fits the page budget of
 * "cache_mem", examining a bounded number of them (none while the store is
 * rebuilt). The append goes ahead whether or not it fits. */
void storeGetMemSpace(int64_t size);
/* Makes room for size more bytes of object data now, as storeGetMemSpace
 * does. Returns 1 when they fit the page budget of "cache_mem". */
int storeMemMakeRoom(int64_t size);
/* Event "MaintainSwapSpace": disk replacement, re-queues itself. */
void storeMaintainSwapSpace(void *unused);
/* Idle age in seconds after which an unlocked entry counts as expired. */
int storeExpiredReferenceAge(void);
/* 1 when disk replacement may remove e. */
int storeCheckExpired(const StoreEntry *e);
/* 1 when e is in use (locked, swapping out, pending, or special and public). */
int storeEntryLocked(const StoreEntry *e);
