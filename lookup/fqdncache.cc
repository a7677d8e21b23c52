/*
 * The FQDN cache: entries by address text in a hash table and an LRU list,
 * waiting callers, the "$name" reply parser, the purge and the "fqdncache"
 * page. It mirrors the IP cache with the roles of name and address swapped.
 */
#include "lookup/fqdncache.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>

#include "config/cache_cf.h"
#include "lookup/dns.h"
#include "lookup/ipcache.h"
#include "manager/cache_manager.h"
#include "manager/stat.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "store/store.h"

#define FQDN_REPLY_MAX 4095
#define FQDN_PENDING_LIMIT 600
/* Characters of the old key kept by a re-key. */
#define FQDN_REKEY_OLD_MAX 128
/* The marks are fixed percentages of "fqdncache_size". */
#define FQDN_HIGH_WATER 95
#define FQDN_LOW_WATER 90

MEM_RECORD_SIZE(MEM_FQDNCACHE_ENTRY, fqdncache_entry);
MEM_RECORD_SIZE(MEM_FQDN_PENDING, fqdn_pending);

static const char fqdncache_status_char[] = "CNPD";

static struct {
    int requests;
    int replies;
    int hits;
    int misses;
    int pending_hits;
    int negative_hits;
    int ghba_calls;
} FqdncacheStats;

static hash_table *fqdn_table = nullptr;
static dlink_list lru_list;
static int fqdncacheCount = 0;
static long fqdncache_low = 180;
static long fqdncache_high = 200;

struct fqdncache_dispatch {
    fqdncache_entry *entry;
};

static void fqdncache_release(fqdncache_entry *f);

static int fqdncacheKeyCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

static fqdncache_entry *fqdncache_get(const char *name)
{
    if (fqdn_table == nullptr)
        return nullptr;
    return (fqdncache_entry *)hash_lookup(fqdn_table, name);
}

static int fqdncacheExpired(const fqdncache_entry *f)
{
    if (f->status != FQDN_CACHED && f->status != FQDN_NEGATIVE_CACHED)
        return 0;
    if (f->locks != 0)
        return 0;
    return f->expires <= currentSeconds;
}

static void fqdncacheFreeNames(char **names, int count)
{
    for (int k = 0; k < count && k < FQDN_MAX_NAMES; k++) {
        xfree(names[k]);
        names[k] = nullptr;
    }
}

static fqdncache_entry *fqdncacheAddNew(const char *name, fqdncache_status_t status)
{
    fqdncache_entry *f = (fqdncache_entry *)memAllocate(MEM_FQDNCACHE_ENTRY);
    fqdncacheCount++;
    f->name = xstrdup(name);
    f->hash.key = f->name;
    f->status = status;
    f->expires = currentSeconds + Config.negative_dns_ttl;
    f->lastref = currentSeconds;
    hash_join(fqdn_table, &f->hash);
    dlinkAddHead(f, &f->lru, &lru_list);
    debug(35, 10)("fqdncacheAddNew: Adding '%s', status=%c\n", name,
                  fqdncache_status_char[status]);
    return f;
}

static void fqdncacheLockEntry(fqdncache_entry *f)
{
    xassert(f->locks < UCHAR_MAX);
    if (f->locks++ == 0) {
        dlinkRemove(&f->lru, &lru_list);
        dlinkAddHead(f, &f->lru, &lru_list);
    }
}

static void fqdncacheUnlockEntry(fqdncache_entry *f)
{
    if (f->locks == 0) {
        warnOrDump("fqdncacheUnlockEntry: Entry has no locks");
        return;
    }
    f->locks--;
    if (fqdncacheExpired(f))
        fqdncache_release(f);
}

static void fqdncache_release(fqdncache_entry *f)
{
    xassert(f->status != FQDN_PENDING && f->status != FQDN_DISPATCHED);
    xassert(f->locks == 0);
    xassert(f->pending_head == nullptr);
    hash_remove_link(fqdn_table, &f->hash);
    dlinkRemove(&f->lru, &lru_list);
    if (f->status == FQDN_CACHED) {
        fqdncacheFreeNames(f->names, f->name_count);
        debug(35, 5)("fqdncache_release: Released FQDN record for '%s'.\n", f->name);
    }
    xfree(f->name);
    xfree(f->error_message);
    memFree(f, MEM_FQDNCACHE_ENTRY);
    fqdncacheCount--;
}

static void fqdncacheChangeKey(fqdncache_entry *f)
{
    static int index = 0;
    hash_link *table_entry = (hash_link *)hash_lookup(fqdn_table, f->name);
    if (table_entry == nullptr) {
        debug(35, 0)("fqdncacheChangeKey: Could not find key '%s'\n", f->name);
        return;
    }
    if (table_entry != &f->hash) {
        warnOrDump("fqdncacheChangeKey: f != table_entry!");
        return;
    }
    hash_remove_link(fqdn_table, table_entry);
    char new_key[FQDN_REKEY_OLD_MAX + 32];
    snprintf(new_key, sizeof(new_key), "%d/%.*s", ++index, FQDN_REKEY_OLD_MAX, f->name);
    debug(35, 1)("fqdncacheChangeKey: from '%s' to '%s'\n", f->name, new_key);
    xfree(f->name);
    f->name = xstrdup(new_key);
    f->hash.key = f->name;
    hash_join(fqdn_table, &f->hash);
}

static void fqdncacheAddPending(fqdncache_entry *f, FqdncacheCallback *handler, void *handlerData)
{
    fqdn_pending *pending = (fqdn_pending *)memAllocate(MEM_FQDN_PENDING);
    pending->handler = handler;
    pending->handlerData = handlerData;
    fqdn_pending **I = &f->pending_head;
    while (*I)
        I = &(*I)->next;
    *I = pending;
}

static void fqdncache_call_pending(fqdncache_entry *f)
{
    int nr = 0;
    f->lastref = currentSeconds;
    fqdncacheLockEntry(f);
    fqdn_pending *p;
    while ((p = f->pending_head) != nullptr) {
        f->pending_head = p->next;
        if (p->handler) {
            nr++;
            ipcacheSetErrorMessage(f->error_message);
            p->handler(f->status == FQDN_CACHED ? f->names[0] : nullptr, p->handlerData);
        }
        memFree(p, MEM_FQDN_PENDING);
    }
    debug(35, 10)("fqdncache_call_pending: Called %d handlers.\n", nr);
    fqdncacheUnlockEntry(f);
}

void fqdncacheParse(const char *reply, fqdncache_reply *out)
{
    memset(out, 0, sizeof(*out));
    out->status = FQDN_NEGATIVE_CACHED;
    out->expires = currentSeconds;
    if (reply == nullptr) {
        debug(35, 1)("fqdncacheParse: Got <NULL> reply\n");
        return;
    }
    char buf[FQDN_REPLY_MAX + 1];
    xstrncpy(buf, reply, sizeof(buf));
    debug(35, 5)("fqdncacheParse: parsing: {%s}\n", buf);
    char *save = nullptr;
    char *token = strtok_r(buf, w_space, &save);
    if (token == nullptr) {
        debug(35, 1)("fqdncacheParse: Got <NULL>, expecting '$name'\n");
        return;
    }
    if (strcmp(token, "$fail") == 0) {
        out->expires = currentSeconds + Config.negative_dns_ttl;
        size_t at = (size_t)(token - buf) + 5;
        /* the text is read from the unsplit line */
        size_t len = strlen(reply) < FQDN_REPLY_MAX ? strlen(reply) : FQDN_REPLY_MAX;
        if (at + 1 < len) {
            size_t n = len - at - 1;
            out->error_message = (char *)xmalloc(n + 1);
            memcpy(out->error_message, reply + at + 1, n);
            out->error_message[n] = '\0';
        }
        return;
    }
    if (strcmp(token, "$name") != 0) {
        debug(35, 1)("fqdncacheParse: Got '%s', expecting '$name'\n", token);
        return;
    }
    token = strtok_r(nullptr, w_space, &save);
    if (token == nullptr) {
        debug(35, 1)("fqdncacheParse: Got <NULL>, expecting TTL\n");
        return;
    }
    out->status = FQDN_CACHED;
    long ttl = 0;
    for (const char *p = token; *p >= '0' && *p <= '9'; p++) {
        ttl = ttl * 10 + (*p - '0');
        if (ttl > INT_MAX) {
            ttl = INT_MAX;
            break;
        }
    }
    if (ttl < 1)
        ttl = Config.positive_dns_ttl;
    out->expires = currentSeconds + ttl;
    token = strtok_r(nullptr, w_space, &save);
    if (token != nullptr) {
        out->names[0] = xstrdup(token);
        out->name_count = 1;
    }
}

static void fqdncacheHandleReply(void *data, char *reply)
{
    fqdncache_dispatch *c = (fqdncache_dispatch *)data;
    fqdncache_entry *f = c->entry;
    cbdataFree(c);
    FqdncacheStats.replies++;
    statHistCount(&statCounter.dns.svc_time, tvDiffMsec(f->request_time, currentTime));
    fqdncache_reply r;
    fqdncacheParse(reply, &r);
    fqdncacheFreeNames(f->names, f->name_count);
    f->name_count = (unsigned char)r.name_count;
    for (int k = 0; k < FQDN_MAX_NAMES; k++)
        f->names[k] = r.names[k];
    xfree(f->error_message);
    f->error_message = r.error_message;
    f->status = r.status;
    f->expires = r.expires;
    f->lastref = currentSeconds;
    fqdncache_call_pending(f);
    fqdncacheUnlockEntry(f);
}

static void fqdncache_dnsDispatch(fqdncache_entry *f)
{
    fqdncache_dispatch *c = (fqdncache_dispatch *)xcalloc(1, sizeof(*c));
    c->entry = f;
    cbdataAdd(c, cbdataXfree, 0);
    f->status = FQDN_DISPATCHED;
    fqdncacheLockEntry(f);
    dnsSubmit(f->name, fqdncacheHandleReply, c);
}

void fqdncache_nbgethostbyaddr(struct in_addr addr, FqdncacheCallback *handler, void *handlerData)
{
    xassert(handler != nullptr);
    char name[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, name, sizeof(name)) == nullptr)
        name[0] = '\0';
    debug(35, 4)("fqdncache_nbgethostbyaddr: Name '%s'.\n", name);
    FqdncacheStats.requests++;
    if (name[0] == '\0') {
        debug(35, 4)("fqdncache_nbgethostbyaddr: Invalid name!\n");
        ipcacheSetErrorMessage(nullptr);
        handler(nullptr, handlerData);
        return;
    }
    fqdncache_entry *f = fqdncache_get(name);
    if (f && fqdncacheExpired(f)) {
        fqdncache_release(f);
        f = nullptr;
    }
    if (f == nullptr) {
        debug(35, 5)("fqdncache_nbgethostbyaddr: MISS for '%s'\n", name);
        FqdncacheStats.misses++;
        f = fqdncacheAddNew(name, FQDN_PENDING);
        fqdncacheAddPending(f, handler, handlerData);
        f->request_time = currentTime;
        fqdncache_dnsDispatch(f);
        return;
    }
    if (f->status == FQDN_CACHED || f->status == FQDN_NEGATIVE_CACHED) {
        debug(35, 4)("fqdncache_nbgethostbyaddr: HIT for '%s'\n", name);
        if (f->status == FQDN_NEGATIVE_CACHED)
            FqdncacheStats.negative_hits++;
        else
            FqdncacheStats.hits++;
        fqdncacheAddPending(f, handler, handlerData);
        fqdncache_call_pending(f);
        return;
    }
    debug(35, 4)("fqdncache_nbgethostbyaddr: PENDING for '%s'\n", name);
    FqdncacheStats.pending_hits++;
    fqdncacheAddPending(f, handler, handlerData);
    f->lastref = currentSeconds;
    if (currentSeconds - f->expires > FQDN_PENDING_LIMIT) {
        debug(35, 0)("fqdncache_nbgethostbyname: '%s' PENDING for %d seconds, aborting\n", name,
                     (int)(currentSeconds - f->expires + Config.negative_dns_ttl));
        fqdncacheChangeKey(f);
        fqdncache_call_pending(f);
    }
}

static void fqdncacheNop(const char *, void *)
{
}

const char *fqdncache_gethostbyaddr(struct in_addr addr, int flags)
{
    char name[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, name, sizeof(name)) == nullptr)
        return nullptr;
    FqdncacheStats.requests++;
    fqdncache_entry *f = fqdncache_get(name);
    if (f && fqdncacheExpired(f)) {
        fqdncache_release(f);
        f = nullptr;
    }
    if (f) {
        if (f->status == FQDN_NEGATIVE_CACHED) {
            FqdncacheStats.negative_hits++;
            ipcacheSetErrorMessage(f->error_message);
            return nullptr;
        }
        FqdncacheStats.hits++;
        f->lastref = currentSeconds;
        return f->names[0];
    }
    FqdncacheStats.misses++;
    if (flags & FQDN_LOOKUP_IF_MISS)
        fqdncache_nbgethostbyaddr(addr, fqdncacheNop, nullptr);
    return nullptr;
}

int fqdncacheUnregister(struct in_addr addr, void *data)
{
    char name[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, name, sizeof(name)) == nullptr)
        return 0;
    debug(35, 3)("fqdncacheUnregister: name '%s'\n", name);
    fqdncache_entry *f = fqdncache_get(name);
    if (f == nullptr)
        return 0;
    int n = 0;
    if (f->status == FQDN_PENDING || f->status == FQDN_DISPATCHED) {
        for (fqdn_pending *p = f->pending_head; p; p = p->next) {
            if (p->handlerData != data || p->handler == nullptr)
                continue;
            p->handler = nullptr;
            n++;
        }
    }
    if (n == 0)
        warnOrDump("fqdncacheUnregister: callback data not found");
    debug(35, 3)("fqdncacheUnregister: unregistered %d handlers\n", n);
    return n;
}

const char *fqdncacheHostOrAddr(struct in_addr addr)
{
    static char buf[32];
    if (Config.onoff.log_fqdn) {
        const char *name = fqdncache_gethostbyaddr(addr, 0);
        if (name)
            return name;
    }
    if (inet_ntop(AF_INET, &addr, buf, sizeof(buf)) == nullptr)
        buf[0] = '\0';
    return buf;
}

void fqdncache_purgelru(void *)
{
    eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 10.0, 1);
    int removed = 0;
    dlink_node *prev;
    for (dlink_node *m = lru_list.tail; m; m = prev) {
        if (fqdncacheCount < fqdncache_low)
            break;
        prev = m->prev;
        fqdncache_entry *f = (fqdncache_entry *)m->data;
        if (f->status != FQDN_CACHED && f->status != FQDN_NEGATIVE_CACHED)
            continue;
        if (f->locks != 0)
            continue;
        fqdncache_release(f);
        removed++;
    }
    debug(35, 9)("fqdncache_purgelru: removed %d entries\n", removed);
}

static void fqdncacheComputeMarks(void)
{
    fqdncache_high = (long)(((double)Config.fqdncache_size * FQDN_HIGH_WATER) / 100.0);
    fqdncache_low = (long)(((double)Config.fqdncache_size * FQDN_LOW_WATER) / 100.0);
}

void fqdncacheInit(void)
{
    if (fqdn_table)
        return;
    debug(35, 3)("Initializing FQDN Cache...\n");
    memset(&FqdncacheStats, 0, sizeof(FqdncacheStats));
    memset(&lru_list, 0, sizeof(lru_list));
    fqdncacheComputeMarks();
    fqdn_table = hash_create(fqdncacheKeyCompare, hash_prime_near((int)(fqdncache_high / 4)),
                             hash_string_times33);
    quelmarRegister("fqdncache", "FQDN Cache Stats and Contents", fqdnStats, 0, 1);
}

void fqdncacheReconfigure(void)
{
    fqdncacheComputeMarks();
}

void fqdnStats(StoreEntry *sentry)
{
    if (fqdn_table == nullptr)
        return;
    storeAppendPrintf(sentry, "FQDN Cache Statistics:\n");
    storeAppendPrintf(sentry, "FQDNcache Entries: %d\n", fqdncacheCount);
    storeAppendPrintf(sentry, "FQDNcache Requests: %d\n", FqdncacheStats.requests);
    storeAppendPrintf(sentry, "FQDNcache Hits: %d\n", FqdncacheStats.hits);
    storeAppendPrintf(sentry, "FQDNcache Pending Hits: %d\n", FqdncacheStats.pending_hits);
    storeAppendPrintf(sentry, "FQDNcache Negative Hits: %d\n", FqdncacheStats.negative_hits);
    storeAppendPrintf(sentry, "FQDNcache Misses: %d\n", FqdncacheStats.misses);
    storeAppendPrintf(sentry, "Blocking calls to gethostbyaddr(): %d\n", FqdncacheStats.ghba_calls);
    storeAppendPrintf(sentry, "FQDN Cache Contents:\n\n");
    hash_walk_start(fqdn_table);
    hash_link *link;
    while ((link = (hash_link *)hash_walk_next(fqdn_table)) != nullptr) {
        const fqdncache_entry *f = (const fqdncache_entry *)link;
        int ttl = (f->status == FQDN_PENDING || f->status == FQDN_DISPATCHED)
                      ? 0
                      : (int)(f->expires - currentSeconds);
        storeAppendPrintf(sentry, " %-32.32s %c %6d %d", f->name, fqdncache_status_char[f->status],
                          ttl, (int)f->name_count);
        for (int k = 0; k < (int)f->name_count; k++)
            storeAppendPrintf(sentry, " %s", f->names[k]);
        storeAppendPrintf(sentry, "\n");
    }
}

void fqdncacheFreeMemory(void)
{
    dlink_node *next;
    for (dlink_node *m = lru_list.head; m; m = next) {
        next = m->next;
        fqdncache_entry *f = (fqdncache_entry *)m->data;
        fqdn_pending *p;
        while ((p = f->pending_head) != nullptr) {
            f->pending_head = p->next;
            memFree(p, MEM_FQDN_PENDING);
        }
        f->locks = 0;
        if (f->status == FQDN_PENDING || f->status == FQDN_DISPATCHED)
            f->status = FQDN_NEGATIVE_CACHED;
        fqdncache_release(f);
    }
    if (fqdn_table) {
        hash_destroy(fqdn_table);
        fqdn_table = nullptr;
    }
}
