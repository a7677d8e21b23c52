/*
 * The IP cache: entries by host name on the shared name-cache core
 * (lookup/namecache.h), the resolver reply parser, dotted quads, address
 * cycling and bad marks, the start-up DNS tests and the "ipcache" page.
 */
#include "lookup/ipcache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <climits>
#include <cstring>

#include "config/cache_cf.h"
#include "lookup/namecache.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"

/* Characters of a reply line that are read. */
#define IPCACHE_REPLY_MAX 4095
/* A dotted quad has at most this many characters. */
#define IPCACHE_QUAD_MAX 15
/* Longest key made by a re-key. */
#define IPCACHE_KEY_MAX 255

/* One cached name: the shared head, then the addresses (empty unless the
 * status is IP_CACHED). */
struct ipcache_entry {
    // The core allocates this record from the kind's pool and handles it as a bare
    // namecache_entry, so the head must stay the first member for the casts in both directions to
    // work.
    namecache_entry e;
    ipcache_addr_list addrs;
};

// ipcacheTakeReply casts the parser's status straight to the core's enum with no mapping table, so
// the two sets of values must stay equal.
static_assert(IP_CACHED == (int)NAMECACHE_CACHED && IP_NEGATIVE_CACHED == (int)NAMECACHE_NEGATIVE_CACHED &&
                  IP_PENDING == (int)NAMECACHE_PENDING && IP_DISPATCHED == (int)NAMECACHE_DISPATCHED,
              "ipcache_status_t has the values of namecache_status_t");

MEM_RECORD_SIZE(MEM_IPCACHE_ENTRY, ipcache_entry);
MEM_RECORD_SIZE(MEM_IP_PENDING, namecache_pending);

const char *dns_error_message = nullptr;
// The owned copy behind dns_error_message. Both point to the same text and are only changed
// together in ipcacheSetErrorMessage.
static char *dnsErrorCopy = nullptr;

/* The one answer shared by all dotted-quad names. */
static struct in_addr static_addr;
// The one-byte bad mask that goes with static_addr.
static unsigned char static_mask;
static ipcache_addr_list static_addrs;

static int ipcacheEmpty(const namecache_entry *e);
static void ipcacheTakeReply(namecache_entry *e, const char *reply);
static void ipcacheFreeAnswer(namecache_entry *e);
static void ipcacheAnswer(const namecache_entry *e, NamecacheHandler *handler, void *data);

// The initializers are positional, so their order must follow namecache_kind. The two key numbers
// are a pair: at most 255 characters of the old name are printed into a buffer of 256 bytes, which
// includes the ending zero. The 1 turns on locking of the waiters' data, and the 0 turns off the
// warning for an unregister that finds nobody.
static const namecache_kind ipcacheKind = {
    "ipcache", "ipcache_nbgethostbyname", "ipcache_nbgethostbyname", "IP cached", "i", 14,
    MEM_IPCACHE_ENTRY, MEM_IP_PENDING, IPCACHE_KEY_MAX, IPCACHE_KEY_MAX + 1,
    1, 0, ipcacheEmpty, ipcacheTakeReply, ipcacheFreeAnswer, ipcacheAnswer,
};

// The marks 180 and 200 hold only until ipcache_init computes them from Config. The table stays
// NULL until then, and namecacheGet answers NULL for every name in that state.
static namecache ipcache = {&ipcacheKind, nullptr, {}, 0, 180, 200, 0, {}};

static ipcache_entry *ipcacheEntry(namecache_entry *e)
{
    // The head sits at offset 0, so NULL stays NULL; callers test the result of a failed lookup
    // after this cast.
    return (ipcache_entry *)e;
}

void ipcacheSetErrorMessage(const char *text)
{
    // The copy is made before the old text is freed, because text may be dns_error_message itself.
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
        // A fourth digit is read on purpose: "1000" then ends with digits at 4 and is rejected.
        // The limit also keeps v at 9999 or below, so a long run of digits cannot overflow it.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + (unsigned)(*p - '0');
            p++;
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return 0;
        a = (a << 8) | v;
    }
    // Text after the fourth part, even one blank, makes the name an ordinary host name.
    if (*p != '\0')
        return 0;
    // The output is written only on success, so a caller must not read it after a 0.
    if (out)
        out->s_addr = htonl(a);
    return 1;
}

// Returns the shared static list, so the answer for one dotted quad is overwritten by the next
// one. A caller that needs the address for longer must copy it.
static const ipcache_addr_list *ipcacheCheckNumeric(const char *name)
{
    struct in_addr ip;
    if (!ipcacheIsDottedQuad(name, &ip))
        return nullptr;
    static_addr = ip;
    // The mask and the counters are set afresh on each call, so no mark set for an earlier quad
    // carries over.
    static_mask = 0;
    static_addrs.in_addrs = &static_addr;
    static_addrs.bad_mask = &static_mask;
    static_addrs.count = 1;
    static_addrs.cur = 0;
    static_addrs.badcount = 0;
    return &static_addrs;
}

/* A positive answer without addresses is not kept. */
static int ipcacheEmpty(const namecache_entry *e)
{
    // namecacheExpired asks this once the time check has passed, so a positive entry without
    // addresses counts as expired whatever its time to live.
    return e->status == NAMECACHE_CACHED && ((const ipcache_entry *)e)->addrs.count == 0;
}

static void ipcacheFreeAddrs(ipcache_entry *i)
{
    xfree(i->addrs.in_addrs);
    xfree(i->addrs.bad_mask);
    // The zeroed list has count 0 and NULL arrays, so a later reply or release cannot free the
    // same memory twice, and loops over the list stop at once.
    memset(&i->addrs, 0, sizeof(i->addrs));
}

static void ipcacheFreeAnswer(namecache_entry *e)
{
    ipcacheFreeAddrs(ipcacheEntry(e));
}

// Casts the handler back to the type it had in ipcache_nbgethostbyname before calling it. Any
// status but the positive one gives the caller NULL, including an entry still dispatched whose
// wait the core has given up.
static void ipcacheAnswer(const namecache_entry *e, NamecacheHandler *handler, void *data)
{
    IpcacheCallback *callback = reinterpret_cast<IpcacheCallback *>(handler);
    callback(e->status == NAMECACHE_CACHED ? &((const ipcache_entry *)e)->addrs : nullptr, data);
}

void ipcacheParse(const char *reply, ipcache_reply *out)
{
    // The result starts as a complete failure with no addresses and no text, so each early return
    // leaves a valid answer.
    memset(out, 0, sizeof(*out));
    out->status = IP_NEGATIVE_CACHED;
    // An expiry equal to the present second already counts as expired, so a failure that keeps
    // this value is dropped once its waiters have been told.
    out->expires = currentSeconds;
    if (reply == nullptr) {
        debug(14, 1)("ipcacheParse: Got <NULL> reply\n");
        out->error_message = xstrdup("Internal Brelk Error");
        return;
    }
    char buf[IPCACHE_REPLY_MAX + 1];
    char *save = nullptr;
    namecache_reply_head head;
    // The head parser splits buf and leaves save behind the TTL word, which is where the address
    // loop goes on. Its limit is one less than the size of buf to leave room for the ending zero.
    int ok = namecacheParseHead(reply, "$addr", "ipcacheParse", 14, buf, IPCACHE_REPLY_MAX, &save, &head);
    out->expires = head.expires;
    out->error_message = head.error_message;
    if (!ok)
        return;
    out->status = IP_CACHED;
    char *token;
    // The bound counts words, not accepted addresses. A bad word uses up one of the 32 turns, and
    // count can never pass the end of addrs.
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
        // This replaces the expiry taken from the TTL: "$addr 30 nothing" would otherwise keep the
        // failure for 30 seconds.
        out->expires = currentSeconds;
        // A successful head leaves error_message NULL, so no allocated text is lost here.
        out->error_message = xstrdup("No valid IP address in the DNS reply");
    }
}

// Moves a parsed reply into the entry. namecacheHandleReply calls it before the waiters run, so
// they see the new status, addresses and error text together.
static void ipcacheTakeReply(namecache_entry *e, const char *reply)
{
    ipcache_entry *i = ipcacheEntry(e);
    ipcache_reply r;
    ipcacheParse(reply, &r);
    ipcacheFreeAddrs(i);
    // Without addresses the arrays stay NULL and count stays 0, as ipcacheFreeAddrs left them.
    if (r.count > 0) {
        i->addrs.in_addrs = (struct in_addr *)xcalloc((size_t)r.count, sizeof(struct in_addr));
        i->addrs.bad_mask = (unsigned char *)xcalloc((size_t)r.count, 1);
        memcpy(i->addrs.in_addrs, r.addrs, sizeof(struct in_addr) * (size_t)r.count);
        // The parser keeps at most IPCACHE_MAX_ADDRS addresses, so the count fits in the unsigned
        // char.
        i->addrs.count = (unsigned char)r.count;
    }
    xfree(e->error_message);
    // The text now belongs to the entry, which frees it on release or when another reply replaces
    // it.
    e->error_message = r.error_message;
    e->status = (namecache_status_t)r.status;
    e->expires = r.expires;
}

void ipcache_nbgethostbyname(const char *name, IpcacheCallback *handler, void *handlerData)
{
    // A NULL handler would look like a cancelled waiter to namecacheCallPending and be passed over
    // in silence.
    xassert(handler != nullptr);
    debug(14, 4)("ipcache_nbgethostbyname: Name '%s'.\n", name ? name : "NULL");
    ipcache.stats.requests++;
    if (name == nullptr || name[0] == '\0') {
        debug(14, 4)("ipcache_nbgethostbyname: Invalid name!\n");
        // Clears the text of an earlier failure, so the callback does not take it as the reason
        // for this one.
        ipcacheSetErrorMessage(nullptr);
        handler(nullptr, handlerData);
        return;
    }
    // Dotted quads are answered from the static list. They never enter the table, and the
    // handler's data is not locked for them.
    const ipcache_addr_list *addrs = ipcacheCheckNumeric(name);
    if (addrs) {
        handler(addrs, handlerData);
        return;
    }
    namecacheLookup(&ipcache, name, reinterpret_cast<NamecacheHandler *>(handler), handlerData);
}

// Handler for lookups started only to fill the cache: the core needs a waiter to call, but the
// answer is read from the entry later.
static void ipcacheNop(const ipcache_addr_list *, void *)
{
}

const ipcache_addr_list *ipcache_gethostbyname(const char *name, int flags)
{
    xassert(name != nullptr);
    debug(14, 3)("ipcache_gethostbyname: '%s', flags=%x\n", name, flags);
    ipcache.stats.requests++;
    // An expired entry is released here, so the code below sees either a usable answer or a lookup
    // still under way.
    ipcache_entry *i = ipcacheEntry(namecacheGetFresh(&ipcache, name));
    if (i) {
        if (i->e.status == NAMECACHE_NEGATIVE_CACHED) {
            ipcache.stats.negative_hits++;
            ipcacheSetErrorMessage(i->e.error_message);
            return nullptr;
        }
        // An entry still waiting for its first reply has no addresses. It falls through and counts
        // as a miss, and the background lookup then joins it as one more waiter.
        if (i->addrs.count > 0) {
            ipcache.stats.hits++;
            i->e.lastref = currentSeconds;
            // The entry is not locked for the caller, so the list may be freed by a later release
            // or purge. It should be used before control goes back to the cache.
            return &i->addrs;
        }
    }
    const ipcache_addr_list *addrs = ipcacheCheckNumeric(name);
    if (addrs)
        return addrs;
    ipcache.stats.misses++;
    if (flags & IP_LOOKUP_IF_MISS)
        ipcache_nbgethostbyname(name, ipcacheNop, nullptr);
    return nullptr;
}

int ipcacheUnregister(const char *name, void *data)
{
    return namecacheUnregister(&ipcache, name, data);
}

/* The entry of name, or NULL. */
static ipcache_entry *ipcache_get(const char *name)
{
    return ipcacheEntry(namecacheGet(&ipcache, name));
}

// Steps forward before it looks, so the present address is left even when it is good. With three
// addresses, cur at 0 and address 1 bad, the result is 2; the next call wraps to 0.
void ipcacheCycleAddr(const char *name, ipcache_addr_list *ia)
{
    if (ia == nullptr) {
        ipcache_entry *i = ipcache_get(name);
        if (i == nullptr || i->e.status != NAMECACHE_CACHED)
            return;
        ia = &i->addrs;
    }
    // An empty list has no valid index, and the loop and the closing debug line would read outside
    // the arrays.
    if (ia->count == 0)
        return;
    const char *label = name ? name : "NULL";
    int k;
    // At most count steps are made, so the starting address is tried last and is kept when it is
    // the only good one.
    for (k = 0; k < ia->count; k++) {
        if (++ia->cur == ia->count)
            ia->cur = 0;
        if (!ia->bad_mask[ia->cur])
            break;
    }
    // A full round found no good address. Clearing the marks gives them all another chance instead
    // of leaving the host without a usable one.
    if (k == ia->count) {
        debug(14, 3)("ipcacheCycleAddr: Changing ALL %s addrs from BAD to OK\n", label);
        for (k = 0; k < ia->count; k++)
            ia->bad_mask[k] = 0;
        ia->badcount = 0;
        ia->cur = 0;
    }
    debug(14, 3)("ipcacheCycleAddr: %s now at %s\n", label, inet_ntoa(ia->in_addrs[ia->cur]));
}

/* The address list of name's entry when it holds addr, with addr's index
 * in *k; else NULL. */
static ipcache_addr_list *ipcacheFindAddr(const char *name, struct in_addr addr, int *k)
{
    ipcache_entry *i = ipcache_get(name);
    if (i == nullptr)
        return nullptr;
    for (*k = 0; *k < i->addrs.count; ++*k)
        if (i->addrs.in_addrs[*k].s_addr == addr.s_addr)
            return &i->addrs;
    return nullptr;
}

void ipcacheMarkBadAddr(const char *name, struct in_addr addr)
{
    int k;
    ipcache_addr_list *ia = ipcacheFindAddr(name, addr, &k);
    if (ia == nullptr)
        return;
    // The test keeps badcount equal to the number of set marks when the same address fails again.
    if (!ia->bad_mask[k]) {
        ia->bad_mask[k] = 1;
        ia->badcount++;
        debug(14, 2)("ipcacheMarkBadAddr: %s [%s]\n", name, inet_ntoa(addr));
    }
    // A host with a single address has its mark cleared again at once here, since the cycle then
    // finds every address bad.
    ipcacheCycleAddr(name, ia);
}

// Only the mark and its count change; cur stays where it is, so the address is used again when
// cycling reaches it.
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr)
{
    int k;
    ipcache_addr_list *ia = ipcacheFindAddr(name, addr, &k);
    if (ia == nullptr || !ia->bad_mask[k])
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
    if (i == nullptr || i->e.status != NAMECACHE_NEGATIVE_CACHED)
        return;
    // A locked entry is not freed here but renamed and expired, so its readers can finish while
    // new lookups miss it.
    namecacheRelease(&ipcache, &i->e);
}

void ipcache_purgelru(void *)
{
    eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
    namecachePurge(&ipcache);
}

// The percentages are applied in floating point and cut down to whole entries: size 1024 with 95
// and 90 gives a high mark of 972 and a low mark of 921.
static void ipcacheComputeMarks(void)
{
    ipcache.high = (long)(((double)Config.ipcache_size * (double)Config.ipcache_high) / 100.0);
    ipcache.low = (long)(((double)Config.ipcache_size * (double)Config.ipcache_low) / 100.0);
}

/* The blocking lookups of the start-up tests: 1 when a name resolves, or
 * when there is none to try. */
static int ipcacheDnsTests(void)
{
    if (Config.dns_testnames == nullptr)
        return 1;
    // The first name that resolves ends the test, so later names are tried only after failures.
    for (const wordlist *w = Config.dns_testnames; w; w = w->next) {
        ipcache.stats.blocking_calls++;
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
    // The counters are cleared before the tests, which count their blocking calls in them.
    namecacheReset(&ipcache);
    if (dnsTestsEnabled) {
        debug(14, 1)("Performing DNS Tests...\n");
        if (!ipcacheDnsTests())
            fatal("ipcache_init: DNS name lookup tests failed.");
        debug(14, 1)("Successful DNS name lookup tests...\n");
    } else {
        debug(14, 4)("ipcache_init: Skipping DNS name lookup tests.\n");
    }
    memset(&static_addrs, 0, sizeof(static_addrs));
    // The marks come before the table, because namecacheCreateTable takes the number of buckets
    // from the high mark.
    ipcacheComputeMarks();
    namecacheCreateTable(&ipcache);
    quelmarRegister("ipcache", "IP Cache Stats and Contents", ipcache_stats, 0, 1);
}

void ipcache_restart(void)
{
    // The table keeps the size it was created with, and the next purge works towards the new low
    // mark.
    ipcacheComputeMarks();
}

static void ipcacheStatPrint(const ipcache_entry *i, Packer *p)
{
    // Indexed by the status value, so the letters must keep the order of ipcache_status_t.
    static const char ipcache_status_char[] = "CNPD";
    packerPrintf(p, " %-32.32s  %c%c %6d %6d %2d(%2d)", i->e.name,
                 ipcache_status_char[i->e.status], i->e.locks ? 'L' : ' ',
                 (int)(currentSeconds - i->e.lastref), (int)(i->e.expires - currentSeconds),
                 (int)i->addrs.count, (int)i->addrs.badcount);
    // One address is printed per call, because inet_ntoa returns the same static buffer each time.
    for (int k = 0; k < (int)i->addrs.count; k++)
        packerPrintf(p, " %15s-%3s", inet_ntoa(i->addrs.in_addrs[k]),
                     i->addrs.bad_mask[k] ? "BAD" : "OK ");
    packerPrintf(p, "\n");
}

void ipcache_stats(Packer *p)
{
    packerPrintf(p, "IP Cache Statistics:\n");
    namecacheStatsCounters(&ipcache, p, "IPcache", "gethostbyname");
    packerPrintf(p, "Attempts to release locked entries: %d\n", ipcache.stats.release_locked);
    packerPrintf(p, "\n\n");
    packerPrintf(p, "IP Cache Contents:\n\n");
    packerPrintf(p, " %-29.29s %5s %6s %6s %1s\n", "Hostname", "Flags", "lstref", "TTL",
                 "N");
    for (dlink_node *m = ipcache.lru_list.head; m; m = m->next)
        ipcacheStatPrint((const ipcache_entry *)m->data, p);
}

void ipcacheFreeMemory(void)
{
    namecacheFreeMemory(&ipcache);
    // Frees the private error copy too, leaving dns_error_message NULL.
    ipcacheSetErrorMessage(nullptr);
}
