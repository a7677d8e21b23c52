/*
 * The core that the IP cache and the FQDN cache share: entries by key in a
 * hash table and an LRU list, their locks, release and re-key, the callers
 * waiting on one lookup, the resolver round trip, expiry, the LRU purge and
 * the counters of the page. What differs (the answer an entry holds, how a
 * reply is read, how a waiter is called) comes from the cache's kind.
 * Only lookup/ipcache.cc and lookup/fqdncache.cc include it.
 *
 * An entry's status goes PENDING (created) -> DISPATCHED (sent to a
 * resolver) -> CACHED or NEGATIVE_CACHED (reply read); a settled entry is
 * released when it expires unlocked, or by the purge.
 */
#pragma once

#include <sys/time.h>

#include <ctime>

#include "lib/hash.h"
#include "lib/util.h"
#include "runtime/mem.h"

struct Packer;

/* The same values as ipcache_status_t and fqdncache_status_t. */
enum namecache_status_t {
    NAMECACHE_CACHED = 0,
    NAMECACHE_NEGATIVE_CACHED = 1,
    NAMECACHE_PENDING = 2,
    NAMECACHE_DISPATCHED = 3
};

/* A waiter's handler, stored without its type; the kind's answer function
 * casts it back to the cache's own callback type. */
typedef void NamecacheHandler(void);

/* One caller waiting for a lookup. */
struct namecache_pending {
    NamecacheHandler *handler; /* NULL once cancelled */
    void *handlerData;         /* locked as callback data while waiting when
                                  the kind says so */
    namecache_pending *next;
};

/* The head of every entry; the cache's own entry record begins with it. */
struct namecache_entry {
    hash_link hash;             /* key: name */
    char *name;                 /* the key, or "%d/%s" after a re-key; owned */
    time_t lastref;
    time_t expires;
    namecache_pending *pending_head; /* oldest first */
    char *error_message;        /* owned, or NULL */
    struct timeval request_time;
    dlink_node lru;
    unsigned char locks;
    namecache_status_t status;
};

/* What one cache does its own way. */
struct namecache_kind {
    const char *prefix;      /* "ipcache": names the functions in messages */
    const char *lookup_name; /* function named by the MISS/HIT/PENDING lines */
    const char *abort_name;  /* function named by the "aborting" line */
    const char *released;    /* "Released %s record": what an entry is */
    const char *entry_var;   /* how the re-key fault names the entry */
    int section;             /* debug section */
    mem_type entry_pool;
    mem_type pending_pool;
    int rekey_old_max;       /* characters of the old key a re-key keeps */
    size_t rekey_size;       /* room for a new key, terminator included */
    /* 1: waiters' data is locked as callback data and called only while
     * valid; a locked entry that is released is re-keyed and expired
     * instead. 0: data is neither locked nor checked, and releasing a
     * locked or unsettled entry is a fault. */
    int lock_waiters;
    /* 1: cancelling a waiter that is not there is reported. */
    int warn_unregister_missing;
    /* 1 when a settled, unlocked, unexpired entry is still not worth
     * keeping (NULL: never). */
    int (*empty)(const namecache_entry *e);
    /* Reads a resolver reply (NULL: none) into the entry's answer, status,
     * expiry and error message. */
    void (*take_reply)(namecache_entry *e, const char *reply);
    /* Frees the entry's answer (the record itself is freed by the core). */
    void (*free_answer)(namecache_entry *e);
    /* Calls one waiter with the entry's answer. */
    void (*answer)(const namecache_entry *e, NamecacheHandler *handler, void *data);
};

/* One cache. */
struct namecache {
    const namecache_kind *kind;
    hash_table *table;
    dlink_list lru_list;
    int count;
    long low;
    long high;
    int rekeys; /* numbers the re-keyed entries */
    struct {
        int requests;
        int replies;
        int hits;
        int misses;
        int pending_hits;
        int negative_hits;
        int blocking_calls;
        int release_locked;
    } stats;
};

/* Zeroes the counters and the LRU list. */
void namecacheReset(namecache *c);

/* Makes the table unless there is one. REQUIRES: high is set. */
void namecacheCreateTable(namecache *c);

/* The entry of name, or NULL (also before the table exists, or for NULL). */
namecache_entry *namecacheGet(namecache *c, const char *name);

/* The entry of name, after releasing it when it is expired (or empty). */
namecache_entry *namecacheGetFresh(namecache *c, const char *name);

/* Settled, unlocked and expired, or empty by the kind's rule. */
int namecacheExpired(const namecache *c, const namecache_entry *e);

/* Releases an entry (see lock_waiters for a locked one). */
void namecacheRelease(namecache *c, namecache_entry *e);

/*
 * The asynchronous lookup of a valid key: a miss creates an entry and
 * sends it to a resolver; a settled entry answers at once (before this
 * returns); a pending one adds the caller, and one outstanding too long is
 * re-keyed and its waiters answered with what it holds.
 */
void namecacheLookup(namecache *c, const char *name, NamecacheHandler *handler, void *data);

/* Cancels the waiters of name that carry data; returns how many. */
int namecacheUnregister(namecache *c, const char *name, void *data);

/* Releases settled unlocked entries from the LRU end while the count is at
 * least the low mark; returns how many. */
int namecachePurge(namecache *c);

/* The counter lines of the page: "<label> Entries: ..." down to the line
 * of blocking calls, named blocking_call. */
void namecacheStatsCounters(const namecache *c, Packer *p, const char *label,
                            const char *blocking_call);

/* Releases every entry and the table; waiters are dropped uncalled. */
void namecacheFreeMemory(namecache *c);

/* What the head of a resolver reply line says. */
struct namecache_reply_head {
    time_t expires;        /* now for a reply that is not understood */
    char *error_message;   /* a "$fail" reply's text (caller owns), or NULL */
};

/*
 * Reads the head of a resolver reply line (not NULL): a copy of its first
 * max characters into buf (max + 1 bytes), the first word, and for a reply
 * whose first word is success_word ("$addr", "$name") its time to live,
 * which a value below 1 replaces by positive_dns_ttl. Returns 1 for such a
 * success: its items follow, taken with strtok_r(nullptr, w_space, save).
 * Returns 0 for a failure: "$fail" (cached for negative_dns_ttl, with its
 * text) or a reply not understood (expires at once, no text). Messages
 * name who, in debug section section.
 */
int namecacheParseHead(const char *reply, const char *success_word, const char *who, int section, char *buf,
                       size_t max, char **save, namecache_reply_head *head);

/* The error text of a "$fail" reply: what follows the one separator after
 * the word, read from the unsplit line (at most max characters of it), or
 * NULL when nothing follows. at is the offset of "$fail" in the line. */
char *namecacheFailText(const char *reply, size_t at, size_t max);

/* Leading decimal digits of word; anything else reads as 0; at most
 * INT_MAX. */
long namecacheParseTtl(const char *word);
