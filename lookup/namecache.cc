/*
 * The shared core of the IP and FQDN caches: entry life cycle (create,
 * lock, release, re-key), waiters, the resolver round trip, expiry, the
 * LRU purge and the page's counters. The caches supply their kind.
 */
#include "lookup/namecache.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "lookup/dns.h"
#include "lookup/ipcache.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/StatHist.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

/* A lookup outstanding this long past its negative lifetime is given up. */
#define NAMECACHE_PENDING_LIMIT 600
/* Room for a fault message naming a function of the cache. */
#define NAMECACHE_MSG_SZ 128

// Indexed by the status value for debug lines: cached, negative, pending, dispatched.
static const char namecache_status_char[] = "CNPD";

/* The resolver request's data: entries are not callback data themselves. */
struct namecache_dispatch {
    // Kept beside the entry because the reply handler gets only one pointer, and an entry does not
    // say which cache it belongs to.
    namecache *cache;
    namecache_entry *entry;
};

// Compares byte by byte, so names that differ only in letter case are separate entries.
static int namecacheKeyCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

// An answer, good or bad, has arrived. Only settled entries can expire or be purged.
static int namecacheSettled(const namecache_entry *e)
{
    return e->status == NAMECACHE_CACHED || e->status == NAMECACHE_NEGATIVE_CACHED;
}

static void namecacheWarn(const namecache *c, const char *what)
{
    char msg[NAMECACHE_MSG_SZ];
    snprintf(msg, sizeof(msg), "%s%s", c->kind->prefix, what);
    warnOrDump(msg);
}

// Expects a cache without entries: the LRU list is zeroed without releasing what is on it, and the
// table, the entry count and the marks are left alone.
void namecacheReset(namecache *c)
{
    memset(&c->stats, 0, sizeof(c->stats));
    memset(&c->lru_list, 0, sizeof(c->lru_list));
}

// Needs the high mark to be set first, since the table aims at about four entries per bucket: a
// mark of 972 asks for a prime near 243. A table that already exists is kept.
void namecacheCreateTable(namecache *c)
{
    if (c->table == nullptr)
        c->table = hash_create(namecacheKeyCompare, hash_prime_near((int)(c->high / 4)), hash_string_times33);
}

// Returns stale entries as well; namecacheGetFresh is the one that drops them. The cast needs the
// hash link to be the first member of the entry.
namecache_entry *namecacheGet(namecache *c, const char *name)
{
    if (c->table == nullptr || name == nullptr)
        return nullptr;
    return (namecache_entry *)hash_lookup(c->table, name);
}

// An entry in flight or locked is never expired, whatever its time, so nobody frees it under a
// reader or before its reply. An expiry equal to the present second counts as past, which is how
// answers with no lifetime vanish at once.
int namecacheExpired(const namecache *c, const namecache_entry *e)
{
    if (!namecacheSettled(e))
        return 0;
    if (e->locks != 0)
        return 0;
    if (e->expires <= currentSeconds)
        return 1;
    return c->kind->empty ? c->kind->empty(e) : 0;
}

// May free the entry, so pointers to it that were fetched earlier must not be used after this
// call.
namecache_entry *namecacheGetFresh(namecache *c, const char *name)
{
    namecache_entry *e = namecacheGet(c, name);
    if (e && namecacheExpired(c, e)) {
        namecacheRelease(c, e);
        e = nullptr;
    }
    return e;
}

static namecache_entry *namecacheAddNew(namecache *c, const char *name, namecache_status_t status)
{
    const namecache_kind *k = c->kind;
    namecache_entry *e = (namecache_entry *)memAllocate(k->entry_pool);
    c->count++;
    e->name = xstrdup(name);
    // The hash key is the entry's own name string, not a copy. The name must therefore never be
    // freed or changed while the entry is in the table.
    e->hash.key = e->name;
    e->status = status;
    // For an entry without an answer this is no lifetime but the start point from which
    // namecacheLookup measures an overdue lookup.
    e->expires = currentSeconds + Config.negative_dns_ttl;
    e->lastref = currentSeconds;
    hash_join(c->table, &e->hash);
    dlinkAddHead(e, &e->lru, &c->lru_list);
    debug(k->section, 10)("%sAddNew: Adding '%s', status=%c\n", k->prefix, name, namecache_status_char[status]);
    return e;
}

// The first lock also moves the entry to the head of the LRU list, so entries in use gather away
// from the end where the purge starts. The assert keeps the one-byte counter from wrapping to 0.
static void namecacheLockEntry(namecache *c, namecache_entry *e)
{
    xassert(e->locks < UCHAR_MAX);
    if (e->locks++ == 0) {
        dlinkRemove(&e->lru, &c->lru_list);
        dlinkAddHead(e, &e->lru, &c->lru_list);
    }
}

static void namecacheUnlockEntry(namecache *c, namecache_entry *e)
{
    if (e->locks == 0) {
        namecacheWarn(c, "UnlockEntry: Entry has no locks");
        return;
    }
    e->locks--;
    // Dropping the last lock may free an expired entry here, so callers must not touch it
    // afterwards. While other locks remain, namecacheExpired says no.
    if (namecacheExpired(c, e))
        namecacheRelease(c, e);
}

static void namecacheChangeKey(namecache *c, namecache_entry *e)
{
    const namecache_kind *k = c->kind;
    hash_link *table_entry = (hash_link *)hash_lookup(c->table, e->name);
    if (table_entry == nullptr) {
        debug(k->section, 0)("%sChangeKey: Could not find key '%s'\n", k->prefix, e->name);
        return;
    }
    // The name may lead to another entry; renaming then would take the wrong link out of the
    // table.
    if (table_entry != &e->hash) {
        char what[NAMECACHE_MSG_SZ];
        snprintf(what, sizeof(what), "ChangeKey: %s != table_entry!", k->entry_var);
        namecacheWarn(c, what);
        return;
    }
    // Taken out while the old key is still in place, because the key decides the bucket the link
    // is in.
    hash_remove_link(c->table, table_entry);
    char *new_key = (char *)xmalloc(k->rekey_size);
    // The running number keeps the keys of several hidden entries for one name apart. A long name
    // is cut to fit the buffer.
    snprintf(new_key, k->rekey_size, "%d/%.*s", ++c->rekeys, k->rekey_old_max, e->name);
    debug(k->section, 1)("%sChangeKey: from '%s' to '%s'\n", k->prefix, e->name, new_key);
    xfree(e->name);
    e->name = xstrdup(new_key);
    xfree(new_key);
    e->hash.key = e->name;
    hash_join(c->table, &e->hash);
}

// Frees an entry, or hides it when the kind locks waiters and someone still holds it. A hidden
// entry has its expiry set to the present, so dropping the last lock brings it back here to be
// freed.
void namecacheRelease(namecache *c, namecache_entry *e)
{
    const namecache_kind *k = c->kind;
    if (k->lock_waiters && e->locks) {
        /* Someone still reads the answer: it stops being found instead. */
        e->expires = currentSeconds;
        namecacheChangeKey(c, e);
        c->stats.release_locked++;
        return;
    }
    // Kinds that do not lock their waiters' data never get the hiding path, so for them a release
    // in flight or under a lock is a broken rule.
    if (!k->lock_waiters) {
        xassert(e->status != NAMECACHE_PENDING && e->status != NAMECACHE_DISPATCHED);
        xassert(e->locks == 0);
    }
    xassert(e->pending_head == nullptr);
    // Unlinked before the name is freed, since the hash key points into it.
    hash_remove_link(c->table, &e->hash);
    dlinkRemove(&e->lru, &c->lru_list);
    if (e->status == NAMECACHE_CACHED)
        debug(k->section, 5)("%s_release: Released %s record for '%s'.\n", k->prefix, k->released, e->name);
    k->free_answer(e);
    xfree(e->name);
    xfree(e->error_message);
    memFree(e, k->entry_pool);
    c->count--;
}

// Adds the waiter at the end of the list, so callers are answered in the order they asked. Locking
// the data keeps its memory until the waiter is removed, even if its owner frees it in the
// meantime.
static void namecacheAddPending(namecache *c, namecache_entry *e, NamecacheHandler *handler, void *data)
{
    namecache_pending *pending = (namecache_pending *)memAllocate(c->kind->pending_pool);
    pending->handler = handler;
    pending->handlerData = data;
    if (c->kind->lock_waiters)
        cbdataLock(data);
    namecache_pending **I = &e->pending_head;
    while (*I)
        I = &(*I)->next;
    *I = pending;
}

// Answers the waiters of an entry. The lock held around the loop keeps the entry and its answer in
// memory even when a handler releases the name.
static void namecacheCallPending(namecache *c, namecache_entry *e)
{
    const namecache_kind *k = c->kind;
    int nr = 0;
    e->lastref = currentSeconds;
    namecacheLockEntry(c, e);
    /* Waiters are taken off one at a time: a handler may add a new waiter to
     * this entry, which is then called by the inner call. */
    namecache_pending *p;
    while ((p = e->pending_head) != nullptr) {
        e->pending_head = p->next;
        if (p->handler) {
            nr++;
            // Set again before each waiter, because a handler may start another lookup that
            // changes the global text.
            ipcacheSetErrorMessage(e->error_message);
            // A requester that has gone away is passed over, but its lock is still given back
            // below.
            if (!k->lock_waiters || cbdataValid(p->handlerData))
                k->answer(e, p->handler, p->handlerData);
        }
        if (k->lock_waiters)
            cbdataUnlock(p->handlerData);
        memFree(p, k->pending_pool);
    }
    debug(k->section, 10)("%s_call_pending: Called %d handlers.\n", k->prefix, nr);
    // May free the entry, so nothing may read it after this.
    namecacheUnlockEntry(c, e);
}

// Runs once per dispatched lookup: stores the answer, calls the waiters, then drops the lock taken
// in namecacheDispatch. That last unlock is where an answer without a lifetime gets freed.
static void namecacheHandleReply(void *data, char *reply)
{
    namecache_dispatch *d = (namecache_dispatch *)data;
    namecache *c = d->cache;
    namecache_entry *e = d->entry;
    // Both pointers have been copied out, so the request record can go before the handlers run.
    cbdataFree(d);
    c->stats.replies++;
    statHistCount(&statCounter.dns.svc_time, tvDiffMsec(e->request_time, currentTime));
    c->kind->take_reply(e, reply);
    e->lastref = currentSeconds;
    namecacheCallPending(c, e);
    namecacheUnlockEntry(c, e);
}

// The lock taken here lasts until the reply. It keeps the entry from being freed while the
// resolver request still points to it, even if the entry is re-keyed in between.
static void namecacheDispatch(namecache *c, namecache_entry *e)
{
    namecache_dispatch *d = (namecache_dispatch *)xcalloc(1, sizeof(*d));
    d->cache = c;
    d->entry = e;
    cbdataAdd(d, cbdataXfree, 0);
    // Status and lock are set before the submit, since the reply may arrive inside it and would
    // otherwise be overwritten by these lines.
    e->status = NAMECACHE_DISPATCHED;
    namecacheLockEntry(c, e);
    /* the reply may come before this returns (no resolver pool) */
    dnsSubmit(e->name, namecacheHandleReply, d);
}

void namecacheLookup(namecache *c, const char *name, NamecacheHandler *handler, void *data)
{
    const namecache_kind *k = c->kind;
    namecache_entry *e = namecacheGetFresh(c, name);
    if (e == nullptr) {
        debug(k->section, 5)("%s: MISS for '%s'\n", k->lookup_name, name);
        c->stats.misses++;
        e = namecacheAddNew(c, name, NAMECACHE_PENDING);
        // The waiter and the request time must be in place before the dispatch, because a reply
        // that comes at once calls the waiters and measures the service time. The entry may be
        // gone when the dispatch returns.
        namecacheAddPending(c, e, handler, data);
        e->request_time = currentTime;
        namecacheDispatch(c, e);
        return;
    }
    if (namecacheSettled(e)) {
        debug(k->section, 4)("%s: HIT for '%s'\n", k->lookup_name, name);
        if (e->status == NAMECACHE_NEGATIVE_CACHED)
            c->stats.negative_hits++;
        else
            c->stats.hits++;
        // Even a hit goes through the waiter list, so the caller gets the same locking, validity
        // check and error text as one that had to wait.
        namecacheAddPending(c, e, handler, data);
        namecacheCallPending(c, e);
        return;
    }
    debug(k->section, 4)("%s: PENDING for '%s'\n", k->lookup_name, name);
    c->stats.pending_hits++;
    namecacheAddPending(c, e, handler, data);
    e->lastref = currentSeconds;
    // The expiry was set to creation plus the negative lifetime, so with a lifetime of 300 the
    // lookup is given up after more than 900 seconds. The debug line adds the lifetime back to
    // show the full age.
    if (currentSeconds - e->expires > NAMECACHE_PENDING_LIMIT) {
        debug(k->section, 0)("%s: '%s' PENDING for %d seconds, aborting\n", k->abort_name, name,
                             (int)(currentSeconds - e->expires + Config.negative_dns_ttl));
        // Re-keying first lets a handler that asks for the name again start a new lookup. The old
        // entry stays locked by its dispatch until the late reply arrives and finds no waiters
        // from this round.
        namecacheChangeKey(c, e);
        namecacheCallPending(c, e);
    }
}

int namecacheUnregister(namecache *c, const char *name, void *data)
{
    const namecache_kind *k = c->kind;
    debug(k->section, 3)("%sUnregister: name '%s'\n", k->prefix, name);
    namecache_entry *e = namecacheGet(c, name);
    if (e == nullptr)
        return 0;
    int n = 0;
    if (e->status == NAMECACHE_PENDING || e->status == NAMECACHE_DISPATCHED) {
        for (namecache_pending *p = e->pending_head; p; p = p->next) {
            if (p->handlerData != data || p->handler == nullptr)
                continue;
            // The waiter stays in the list without a handler; namecacheCallPending later skips the
            // call, gives back the data's lock and frees the record.
            p->handler = nullptr;
            n++;
        }
    }
    if (n == 0 && k->warn_unregister_missing)
        namecacheWarn(c, "Unregister: callback data not found");
    debug(k->section, 3)("%sUnregister: unregistered %d handlers\n", k->prefix, n);
    return n;
}

// Walks from the least recent end and stops as soon as the count is below the low mark: with 950
// entries and a mark of 921, up to 30 go and 920 stay. Entries in flight or locked are passed
// over, so the count may stay higher.
int namecachePurge(namecache *c)
{
    int removed = 0;
    dlink_node *prev;
    for (dlink_node *m = c->lru_list.tail; m; m = prev) {
        if (c->count < c->low)
            break;
        // Read before the release, which frees the entry together with its list node.
        prev = m->prev;
        namecache_entry *e = (namecache_entry *)m->data;
        if (!namecacheSettled(e))
            continue;
        if (e->locks != 0)
            continue;
        namecacheRelease(c, e);
        removed++;
    }
    debug(c->kind->section, 9)("%s_purgelru: removed %d entries\n", c->kind->prefix, removed);
    return removed;
}

void namecacheStatsCounters(const namecache *c, Packer *p, const char *label,
                            const char *blocking_call)
{
    packerPrintf(p, "%s Entries: %d\n", label, c->count);
    packerPrintf(p, "%s Requests: %d\n", label, c->stats.requests);
    packerPrintf(p, "%s Hits: %d\n", label, c->stats.hits);
    packerPrintf(p, "%s Pending Hits: %d\n", label, c->stats.pending_hits);
    packerPrintf(p, "%s Negative Hits: %d\n", label, c->stats.negative_hits);
    packerPrintf(p, "%s Misses: %d\n", label, c->stats.misses);
    packerPrintf(p, "Blocking calls to %s(): %d\n", blocking_call, c->stats.blocking_calls);
}

// Drops every entry without calling its waiters, though their data locks are given back. No reply
// may arrive later, since its request would point to a freed entry.
void namecacheFreeMemory(namecache *c)
{
    const namecache_kind *k = c->kind;
    dlink_node *next;
    for (dlink_node *m = c->lru_list.head; m; m = next) {
        next = m->next;
        namecache_entry *e = (namecache_entry *)m->data;
        namecache_pending *p;
        while ((p = e->pending_head) != nullptr) {
            e->pending_head = p->next;
            if (k->lock_waiters)
                cbdataUnlock(p->handlerData);
            memFree(p, k->pending_pool);
        }
        // With the locks at 0 and a settled status, namecacheRelease really frees the entry: a
        // lock would only re-key it, and a status in flight would fail the assert of kinds without
        // waiter locks.
        e->locks = 0;
        if (e->status == NAMECACHE_PENDING || e->status == NAMECACHE_DISPATCHED)
            e->status = NAMECACHE_NEGATIVE_CACHED;
        namecacheRelease(c, e);
    }
    if (c->table) {
        hash_destroy(c->table);
        // The NULL lets namecacheCreateTable build a new table on the next start.
        c->table = nullptr;
    }
}

// Returns 1 only when the success word and a TTL word are both there, with save ready for the
// words after them. A failure expires at once, except "$fail", which is kept for the negative
// lifetime. REQUIRES: buf has room for max + 1 bytes.
int namecacheParseHead(const char *reply, const char *success_word, const char *who, int section, char *buf,
                       size_t max, char **save, namecache_reply_head *head)
{
    head->expires = currentSeconds;
    head->error_message = nullptr;
    xstrncpy(buf, reply, max + 1);
    debug(section, 5)("%s: parsing: {%s}\n", who, buf);
    char *token = strtok_r(buf, w_space, save);
    if (token == nullptr) {
        debug(section, 1)("%s: Got <NULL>, expecting '%s'\n", who, success_word);
        return 0;
    }
    if (strcmp(token, "$fail") == 0) {
        head->expires = currentSeconds + Config.negative_dns_ttl;
        /* the text starts after the one separator that follows "$fail"; it
         * is read from the unsplit line */
        head->error_message = namecacheFailText(reply, (size_t)(token - buf) + 5, max);
        return 0;
    }
    if (strcmp(token, success_word) != 0) {
        debug(section, 1)("%s: Got '%s', expecting '%s'\n", who, token, success_word);
        return 0;
    }
    token = strtok_r(nullptr, w_space, save);
    if (token == nullptr) {
        debug(section, 1)("%s: Got <NULL>, expecting TTL\n", who);
        return 0;
    }
    long ttl = namecacheParseTtl(token);
    // A TTL of 0 or a word that does not start with a digit gets the configured default; "30s"
    // counts as 30.
    if (ttl < 1)
        ttl = Config.positive_dns_ttl;
    head->expires = currentSeconds + ttl;
    return 1;
}

// The position at is that of the separator. For "$fail Host not found" it is 5 and the length is
// 20, so 14 characters are copied. Further blanks stay part of the text.
char *namecacheFailText(const char *reply, size_t at, size_t max)
{
    size_t len = strlen(reply);
    if (len > max)
        len = max;
    // Nothing follows the separator, or there is none, as in a bare "$fail": the failure then has
    // no text.
    if (at + 1 >= len)
        return nullptr;
    size_t n = len - at - 1;
    char *text = (char *)xmalloc(n + 1);
    memcpy(text, reply + at + 1, n);
    text[n] = '\0';
    return text;
}

long namecacheParseTtl(const char *word)
{
    long ttl = 0;
    for (const char *p = word; *p >= '0' && *p <= '9'; p++) {
        ttl = ttl * 10 + (*p - '0');
        // Stops at INT_MAX, so a long run of digits cannot keep growing the value.
        if (ttl > INT_MAX)
            return INT_MAX;
    }
    return ttl;
}
