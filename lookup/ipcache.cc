/*
 * The IP cache: entries by host name in a hash table and an LRU list, the
 * waiting callers of each lookup, the resolver reply parser, address cycling
 * and bad marks, the purge, the start-up DNS tests and the "ipcache" page.
 */
#include "lookup/ipcache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <climits>
#include <cstring>

#include "config/cache_cf.h"
#include "lookup/dns.h"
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

/* Characters of a reply line that are read. */
#define IPCACHE_REPLY_MAX 4095
/* A dotted quad has at most this many characters. */
#define IPCACHE_QUAD_MAX 15
/* A lookup outstanding this long past its negative lifetime is given up. */
#define IPCACHE_PENDING_LIMIT 600
/* Longest key made by a re-key. */
#define IPCACHE_KEY_MAX 255

MEM_RECORD_SIZE(MEM_IPCACHE_ENTRY, ipcache_entry);
MEM_RECORD_SIZE(MEM_IP_PENDING, ip_pending);

static const char ipcache_status_char[] = "CNPD";

const char *dns_error_message = nullptr;
static char *dnsErrorCopy = nullptr;

static struct {
    int requests;
    int replies;
    int hits;
    int misses;
    int pending_hits;
    int negative_hits;
    int ghbn_calls;
    int release_locked;
} IpcacheStats;

static hash_table *ip_table = nullptr;
static dlink_list lru_list;
static int ipcacheCount = 0;
static long ipcache_low = 180;
static long ipcache_high = 200;

/* The one answer shared by all dotted-quad names. */
static struct in_addr static_addr;
static unsigned char static_mask;
static ipcache_addr_list static_addrs;

/* The resolver request's data: entries are not callback data themselves. */
struct ipcache_dispatch {
    ipcache_entry *entry;
};

static void ipcache_release(ipcache_entry *i);

void ipcacheSetErrorMessage(const char *text)
{
    char *copy = text ? xstrdup(text) : nullptr;
    xfree(dnsErrorCopy);
    dnsErrorCopy = copy;
    dns_error_message = copy;
}

int ipcacheIsDottedQuad(const char *name, struct in_addr *out)
{
    uint32_t a = 0;
    const char *p = name;
    if (p == nullptr)
        return 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.')
                return 0;
            p++;
        }
        int digits = 0;
        unsigned v = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + (unsigned)(*p - '0');
            p++;
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return 0;
        a = (a << 8) | v;
    }
    if (*p != '\0')
        return 0;
    if (out)
        out->s_addr = htonl(a);
    return 1;
}

static const ipcache_addr_list *ipcacheCheckNumeric(const char *name)
{
    struct in_addr ip;
    if (!ipcacheIsDottedQuad(name, &ip))
        return nullptr;
    static_addr = ip;
    static_mask = 0;
    static_addrs.in_addrs = &static_addr;
    static_addrs.bad_mask = &static_mask;
    static_addrs.count = 1;
    static_addrs.cur = 0;
    static_addrs.badcount = 0;
    return &static_addrs;
}

static int ipcacheKeyCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

static ipcache_entry *ipcache_get(const char *name)
{
    if (ip_table == nullptr || name == nullptr)
        return nullptr;
    return (ipcache_entry *)hash_lookup(ip_table, name);
}

/* Settled, unlocked and expired (or positive without addresses). */
static int ipcacheExpiredOrEmpty(const ipcache_entry *i)
{
    if (i->status != IP_CACHED && i->status != IP_NEGATIVE_CACHED)
        return 0;
    if (i->locks != 0)
        return 0;
    if (i->expires <= currentSeconds)
        return 1;
    return i->status == IP_CACHED && i->addrs.count == 0;
}

static void ipcacheFreeAddrs(ipcache_entry *i)
{
    xfree(i->addrs.in_addrs);
    xfree(i->addrs.bad_mask);
    memset(&i->addrs, 0, sizeof(i->addrs));
}

static ipcache_entry *ipcacheAddNew(const char *name, ipcache_status_t status)
{
    ipcache_entry *i = (ipcache_entry *)memAllocate(MEM_IPCACHE_ENTRY);
    ipcacheCount++;
    i->name = xstrdup(name);
    i->hash.key = i->name;
    i->status = status;
    i->expires = currentSeconds + Config.negative_dns_ttl;
    i->lastref = currentSeconds;
    hash_join(ip_table, &i->hash);
    dlinkAddHead(i, &i->lru, &lru_list);
    debug(14, 10)("ipcacheAddNew: Adding '%s', status=%c\n", name, ipcache_status_char[status]);
    return i;
}

static void ipcacheLockEntry(ipcache_entry *i)
{
    xassert(i->locks < UCHAR_MAX);
    if (i->locks++ == 0) {
        dlinkRemove(&i->lru, &lru_list);
        dlinkAddHead(i, &i->lru, &lru_list);
    }
}

static void ipcacheUnlockEntry(ipcache_entry *i)
{
    if (i->locks == 0) {
        warnOrDump("ipcacheUnlockEntry: Entry has no locks");
        return;
    }
    i->locks--;
    if (ipcacheExpiredOrEmpty(i))
        ipcache_release(i);
}

static void ipcacheChangeKey(ipcache_entry *i)
{
    static int index = 0;
    hash_link *table_entry = (hash_link *)hash_lookup(ip_table, i->name);
    if (table_entry == nullptr) {
        debug(14, 0)("ipcacheChangeKey: Could not find key '%s'\n", i->name);
        return;
    }
    if (table_entry != &i->hash) {
        warnOrDump("ipcacheChangeKey: i != table_entry!");
        return;
    }
    hash_remove_link(ip_table, table_entry);
    char new_key[IPCACHE_KEY_MAX + 1];
    snprintf(new_key, sizeof(new_key), "%d/%s", ++index, i->name);
    debug(14, 1)("ipcacheChangeKey: from '%s' to '%s'\n", i->name, new_key);
    xfree(i->name);
    i->name = xstrdup(new_key);
    i->hash.key = i->name;
    hash_join(ip_table, &i->hash);
}

static void ipcache_release(ipcache_entry *i)
{
    if (i->locks) {
        i->expires = currentSeconds;
        ipcacheChangeKey(i);
        IpcacheStats.release_locked++;
        return;
    }
    xassert(i->pending_head == nullptr);
    hash_remove_link(ip_table, &i->hash);
    dlinkRemove(&i->lru, &lru_list);
    if (i->status == IP_CACHED)
        debug(14, 5)("ipcache_release: Released IP cached record for '%s'.\n", i->name);
    ipcacheFreeAddrs(i);
    xfree(i->name);
    xfree(i->error_message);
    memFree(i, MEM_IPCACHE_ENTRY);
    ipcacheCount--;
}

static void ipcacheAddPending(ipcache_entry *i, IpcacheCallback *handler, void *handlerData)
{
    ip_pending *pending = (ip_pending *)memAllocate(MEM_IP_PENDING);
    pending->handler = handler;
    pending->handlerData = handlerData;
    cbdataLock(handlerData);
    ip_pending **I = &i->pending_head;
    while (*I)
        I = &(*I)->next;
    *I = pending;
}

static void ipcache_call_pending(ipcache_entry *i)
{
    int nr = 0;
    i->lastref = currentSeconds;
    ipcacheLockEntry(i);
    /* Waiters are taken off one at a time: a handler may add a new waiter to
     * this entry, which is then called by the inner call. */
    ip_pending *p;
    while ((p = i->pending_head) != nullptr) {
        i->pending_head = p->next;
        if (p->handler) {
            nr++;
            ipcacheSetErrorMessage(i->error_message);
            if (cbdataValid(p->handlerData))
                p->handler(i->status == IP_CACHED ? &i->addrs : nullptr, p->handlerData);
        }
        cbdataUnlock(p->handlerData);
        memFree(p, MEM_IP_PENDING);
    }
    debug(14, 10)("ipcache_call_pending: Called %d handlers.\n", nr);
    ipcacheUnlockEntry(i);
}

/* Leading decimal digits; anything else reads as 0. */
static long ipcacheParseTtl(const char *word)
{
    long ttl = 0;
    for (const char *p = word; *p >= '0' && *p <= '9'; p++) {
        ttl = ttl * 10 + (*p - '0');
        if (ttl > INT_MAX)
            return INT_MAX;
    }
    return ttl;
}

void ipcacheParse(const char *reply, ipcache_reply *out)
{
    memset(out, 0, sizeof(*out));
    out->status = IP_NEGATIVE_CACHED;
    out->expires = currentSeconds;
    if (reply == nullptr) {
        debug(14, 1)("ipcacheParse: Got <NULL> reply\n");
        out->error_message = xstrdup("Internal Brelk Error");
        return;
    }
    char buf[IPCACHE_REPLY_MAX + 1];
    xstrncpy(buf, reply, sizeof(buf));
    debug(14, 5)("ipcacheParse: parsing: {%s}\n", buf);
    char *save = nullptr;
    char *token = strtok_r(buf, w_space, &save);
    if (token == nullptr) {
        debug(14, 1)("ipcacheParse: Got <NULL>, expecting '$addr'\n");
        return;
    }
    if (strcmp(token, "$fail") == 0) {
        out->expires = currentSeconds + Config.negative_dns_ttl;
        /* the text starts after the one separator that follows "$fail"; it is
         * read from the unsplit line */
        size_t at = (size_t)(token - buf) + 5;
        size_t len = strlen(reply);
        if (len > IPCACHE_REPLY_MAX)
            len = IPCACHE_REPLY_MAX;
        if (at + 1 < len) {
            size_t n = len - at - 1;
            out->error_message = (char *)xmalloc(n + 1);
            memcpy(out->error_message, reply + at + 1, n);
            out->error_message[n] = '\0';
        }
        return;
    }
    if (strcmp(token, "$addr") != 0) {
        debug(14, 1)("ipcacheParse: Got '%s', expecting '$addr'\n", token);
        return;
    }
    token = strtok_r(nullptr, w_space, &save);
    if (token == nullptr) {
        debug(14, 1)("ipcacheParse: Got <NULL>, expecting TTL\n");
        return;
    }
    out->status = IP_CACHED;
    long ttl = ipcacheParseTtl(token);
    if (ttl < 1)
        ttl = Config.positive_dns_ttl;
    out->expires = currentSeconds + ttl;
    for (int words = 0; words < IPCACHE_MAX_ADDRS; words++) {
        token = strtok_r(nullptr, w_space, &save);
        if (token == nullptr)
            break;
        /* a longer word is no address, even if its first 15 characters are */
        if (strlen(token) > IPCACHE_QUAD_MAX ||
            !ipcacheIsDottedQuad(token, &out->addrs[out->count])) {
            debug(14, 1)("ipcacheParse: Invalid IP address '%.15s'\n", token);
            continue;
        }
        out->count++;
    }
    if (out->count == 0) {
        /* An empty positive answer would reach the connect step as a list
         * without addresses; it fails here instead, and is not kept. */
        out->status = IP_NEGATIVE_CACHED;
        out->expires = currentSeconds;
        out->error_message = xstrdup("No valid IP address in the DNS reply");
    }
}

static void ipcacheHandleReply(void *data, char *reply)
{
    ipcache_dispatch *c = (ipcache_dispatch *)data;
    ipcache_entry *i = c->entry;
    cbdataFree(c);
    IpcacheStats.replies++;
    statHistCount(&statCounter.dns.svc_time, tvDiffMsec(i->request_time, currentTime));
    ipcache_reply r;
    ipcacheParse(reply, &r);
    ipcacheFreeAddrs(i);
    if (r.count > 0) {
        i->addrs.in_addrs = (struct in_addr *)xcalloc((size_t)r.count, sizeof(struct in_addr));
        i->addrs.bad_mask = (unsigned char *)xcalloc((size_t)r.count, 1);
        memcpy(i->addrs.in_addrs, r.addrs, sizeof(struct in_addr) * (size_t)r.count);
        i->addrs.count = (unsigned char)r.count;
    }
    xfree(i->error_message);
    i->error_message = r.error_message;
    i->status = r.status;
    i->expires = r.expires;
    i->lastref = currentSeconds;
    ipcache_call_pending(i);
    ipcacheUnlockEntry(i);
}

static void ipcache_dnsDispatch(ipcache_entry *i)
{
    ipcache_dispatch *c = (ipcache_dispatch *)xcalloc(1, sizeof(*c));
    c->entry = i;
    cbdataAdd(c, cbdataXfree, 0);
    i->status = IP_DISPATCHED;
    ipcacheLockEntry(i);
    /* the reply may come before this returns (no resolver pool) */
    dnsSubmit(i->name, ipcacheHandleReply, c);
}

void ipcache_nbgethostbyname(const char *name, IpcacheCallback *handler, void *handlerData)
{
    xassert(handler != nullptr);
    debug(14, 4)("ipcache_nbgethostbyname: Name '%s'.\n", name ? name : "NULL");
    IpcacheStats.requests++;
    if (name == nullptr || name[0] == '\0') {
        debug(14, 4)("ipcache_nbgethostbyname: Invalid name!\n");
        ipcacheSetErrorMessage(nullptr);
        handler(nullptr, handlerData);
        return;
    }
    const ipcache_addr_list *addrs = ipcacheCheckNumeric(name);
    if (addrs) {
        handler(addrs, handlerData);
        return;
    }
    ipcache_entry *i = ipcache_get(name);
    if (i && ipcacheExpiredOrEmpty(i)) {
        ipcache_release(i);
        i = nullptr;
    }
    if (i == nullptr) {
        debug(14, 5)("ipcache_nbgethostbyname: MISS for '%s'\n", name);
        IpcacheStats.misses++;
        i = ipcacheAddNew(name, IP_PENDING);
        ipcacheAddPending(i, handler, handlerData);
        i->request_time = currentTime;
        ipcache_dnsDispatch(i);
        return;
    }
    if (i->status == IP_CACHED || i->status == IP_NEGATIVE_CACHED) {
        debug(14, 4)("ipcache_nbgethostbyname: HIT for '%s'\n", name);
        if (i->status == IP_NEGATIVE_CACHED)
            IpcacheStats.negative_hits++;
        else
            IpcacheStats.hits++;
        ipcacheAddPending(i, handler, handlerData);
        ipcache_call_pending(i);
        return;
    }
    debug(14, 4)("ipcache_nbgethostbyname: PENDING for '%s'\n", name);
    IpcacheStats.pending_hits++;
    ipcacheAddPending(i, handler, handlerData);
    i->lastref = currentSeconds;
    if (currentSeconds - i->expires > IPCACHE_PENDING_LIMIT) {
        debug(14, 0)("ipcache_nbgethostbyname: '%s' PENDING for %d seconds, aborting\n", name,
                     (int)(currentSeconds - i->expires + Config.negative_dns_ttl));
        ipcacheChangeKey(i);
        ipcache_call_pending(i);
    }
}

static void ipcacheNop(const ipcache_addr_list *, void *)
{
}

const ipcache_addr_list *ipcache_gethostbyname(const char *name, int flags)
{
    xassert(name != nullptr);
    debug(14, 3)("ipcache_gethostbyname: '%s', flags=%x\n", name, flags);
    IpcacheStats.requests++;
    ipcache_entry *i = ipcache_get(name);
    if (i && ipcacheExpiredOrEmpty(i)) {
        ipcache_release(i);
        i = nullptr;
    }
    if (i) {
        if (i->status == IP_NEGATIVE_CACHED) {
            IpcacheStats.negative_hits++;
            ipcacheSetErrorMessage(i->error_message);
            return nullptr;
        }
        if (i->addrs.count > 0) {
            IpcacheStats.hits++;
            i->lastref = currentSeconds;
            return &i->addrs;
        }
    }
    const ipcache_addr_list *addrs = ipcacheCheckNumeric(name);
    if (addrs)
        return addrs;
    IpcacheStats.misses++;
    if (flags & IP_LOOKUP_IF_MISS)
        ipcache_nbgethostbyname(name, ipcacheNop, nullptr);
    return nullptr;
}

int ipcacheUnregister(const char *name, void *data)
{
    debug(14, 3)("ipcacheUnregister: name '%s'\n", name);
    ipcache_entry *i = ipcache_get(name);
    if (i == nullptr)
        return 0;
    int n = 0;
    if (i->status == IP_PENDING || i->status == IP_DISPATCHED) {
        for (ip_pending *p = i->pending_head; p; p = p->next) {
            if (p->handlerData != data || p->handler == nullptr)
                continue;
            p->handler = nullptr;
            n++;
        }
    }
    debug(14, 3)("ipcacheUnregister: unregistered %d handlers\n", n);
    return n;
}

void ipcacheCycleAddr(const char *name, ipcache_addr_list *ia)
{
    if (ia == nullptr) {
        ipcache_entry *i = ipcache_get(name);
        if (i == nullptr || i->status != IP_CACHED)
            return;
        ia = &i->addrs;
    }
    if (ia->count == 0)
        return;
    const char *label = name ? name : "NULL";
    int k;
    for (k = 0; k < ia->count; k++) {
        if (++ia->cur == ia->count)
            ia->cur = 0;
        if (!ia->bad_mask[ia->cur])
            break;
    }
    if (k == ia->count) {
        debug(14, 3)("ipcacheCycleAddr: Changing ALL %s addrs from BAD to OK\n", label);
        for (k = 0; k < ia->count; k++)
            ia->bad_mask[k] = 0;
        ia->badcount = 0;
        ia->cur = 0;
    }
    debug(14, 3)("ipcacheCycleAddr: %s now at %s\n", label, inet_ntoa(ia->in_addrs[ia->cur]));
}

static int ipcacheFindAddr(const ipcache_entry *i, struct in_addr addr)
{
    for (int k = 0; k < i->addrs.count; k++)
        if (i->addrs.in_addrs[k].s_addr == addr.s_addr)
            return k;
    return -1;
}

void ipcacheMarkBadAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = ipcache_get(name);
    if (i == nullptr)
        return;
    int k = ipcacheFindAddr(i, addr);
    if (k < 0)
        return;
    ipcache_addr_list *ia = &i->addrs;
    if (!ia->bad_mask[k]) {
        ia->bad_mask[k] = 1;
        ia->badcount++;
        debug(14, 2)("ipcacheMarkBadAddr: %s [%s]\n", name, inet_ntoa(addr));
    }
    ipcacheCycleAddr(name, ia);
}

void ipcacheMarkGoodAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = ipcache_get(name);
    if (i == nullptr)
        return;
    int k = ipcacheFindAddr(i, addr);
    if (k < 0)
        return;
    ipcache_addr_list *ia = &i->addrs;
    if (!ia->bad_mask[k])
        return;
    ia->bad_mask[k] = 0;
    ia->badcount--;
    debug(14, 2)("ipcacheMarkGoodAddr: %s [%s]\n", name, inet_ntoa(addr));
}

void ipcacheReleaseInvalid(const char *name)
{
    if (name == nullptr) {
        debug(14, 1)("ipcacheReleaseInvalid: NULL name\n");
        return;
    }
    if (*name == '\0') {
        debug(14, 1)("ipcacheReleaseInvalid: Empty name\n");
        return;
    }
    ipcache_entry *i = ipcache_get(name);
    if (i == nullptr || i->status != IP_NEGATIVE_CACHED)
        return;
    ipcache_release(i);
}

void ipcache_purgelru(void *)
{
    eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
    int removed = 0;
    dlink_node *prev;
    for (dlink_node *m = lru_list.tail; m; m = prev) {
        if (ipcacheCount < ipcache_low)
            break;
        prev = m->prev;
        ipcache_entry *i = (ipcache_entry *)m->data;
        if (i->status != IP_CACHED && i->status != IP_NEGATIVE_CACHED)
            continue;
        if (i->locks != 0)
            continue;
        ipcache_release(i);
        removed++;
    }
    debug(14, 9)("ipcache_purgelru: removed %d entries\n", removed);
}

static void ipcacheComputeMarks(void)
{
    ipcache_high = (long)(((double)Config.ipcache_size * (double)Config.ipcache_high) / 100.0);
    ipcache_low = (long)(((double)Config.ipcache_size * (double)Config.ipcache_low) / 100.0);
}

/* The blocking lookups of the start-up tests: 1 when a name resolves, or
 * when there is none to try. */
static int ipcacheDnsTests(void)
{
    if (Config.dns_testnames == nullptr)
        return 1;
    for (const wordlist *w = Config.dns_testnames; w; w = w->next) {
        IpcacheStats.ghbn_calls++;
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(w->key, nullptr, &hints, &res) == 0) {
            freeaddrinfo(res);
            return 1;
        }
    }
    return 0;
}

void ipcache_init(void)
{
    debug(14, 3)("Initializing IP Cache...\n");
    memset(&IpcacheStats, 0, sizeof(IpcacheStats));
    memset(&lru_list, 0, sizeof(lru_list));
    if (dnsTestsEnabled) {
        debug(14, 1)("Performing DNS Tests...\n");
        if (!ipcacheDnsTests())
            fatal("ipcache_init: DNS name lookup tests failed.");
        debug(14, 1)("Successful DNS name lookup tests...\n");
    } else {
        debug(14, 4)("ipcache_init: Skipping DNS name lookup tests.\n");
    }
    memset(&static_addrs, 0, sizeof(static_addrs));
    ipcacheComputeMarks();
    if (ip_table == nullptr)
        ip_table = hash_create(ipcacheKeyCompare, hash_prime_near((int)(ipcache_high / 4)),
                               hash_string_times33);
    quelmarRegister("ipcache", "IP Cache Stats and Contents", ipcache_stats, 0, 1);
}

void ipcache_restart(void)
{
    ipcacheComputeMarks();
}

static void ipcacheStatPrint(const ipcache_entry *i, StoreEntry *sentry)
{
    storeAppendPrintf(sentry, " %-32.32s  %c%c %6d %6d %2d(%2d)", i->name,
                      ipcache_status_char[i->status], i->locks ? 'L' : ' ',
                      (int)(currentSeconds - i->lastref), (int)(i->expires - currentSeconds),
                      (int)i->addrs.count, (int)i->addrs.badcount);
    for (int k = 0; k < (int)i->addrs.count; k++)
        storeAppendPrintf(sentry, " %15s-%3s", inet_ntoa(i->addrs.in_addrs[k]),
                          i->addrs.bad_mask[k] ? "BAD" : "OK ");
    storeAppendPrintf(sentry, "\n");
}

void ipcache_stats(StoreEntry *sentry)
{
    storeAppendPrintf(sentry, "IP Cache Statistics:\n");
    storeAppendPrintf(sentry, "IPcache Entries: %d\n", ipcacheCount);
    storeAppendPrintf(sentry, "IPcache Requests: %d\n", IpcacheStats.requests);
    storeAppendPrintf(sentry, "IPcache Hits: %d\n", IpcacheStats.hits);
    storeAppendPrintf(sentry, "IPcache Pending Hits: %d\n", IpcacheStats.pending_hits);
    storeAppendPrintf(sentry, "IPcache Negative Hits: %d\n", IpcacheStats.negative_hits);
    storeAppendPrintf(sentry, "IPcache Misses: %d\n", IpcacheStats.misses);
    storeAppendPrintf(sentry, "Blocking calls to gethostbyname(): %d\n", IpcacheStats.ghbn_calls);
    storeAppendPrintf(sentry, "Attempts to release locked entries: %d\n",
                      IpcacheStats.release_locked);
    storeAppendPrintf(sentry, "\n\n");
    storeAppendPrintf(sentry, "IP Cache Contents:\n\n");
    storeAppendPrintf(sentry, " %-29.29s %5s %6s %6s %1s\n", "Hostname", "Flags", "lstref", "TTL",
                      "N");
    for (dlink_node *m = lru_list.head; m; m = m->next)
        ipcacheStatPrint((const ipcache_entry *)m->data, sentry);
}

void ipcacheFreeMemory(void)
{
    dlink_node *next;
    for (dlink_node *m = lru_list.head; m; m = next) {
        next = m->next;
        ipcache_entry *i = (ipcache_entry *)m->data;
        ip_pending *p;
        while ((p = i->pending_head) != nullptr) {
            i->pending_head = p->next;
            cbdataUnlock(p->handlerData);
            memFree(p, MEM_IP_PENDING);
        }
        i->locks = 0;
        ipcache_release(i);
    }
    if (ip_table) {
        hash_destroy(ip_table);
        ip_table = nullptr;
    }
    ipcacheSetErrorMessage(nullptr);
}
