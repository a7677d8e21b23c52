/*
 * The FQDN cache: entries by address text on the shared name-cache core
 * (lookup/namecache.h), the "$name" reply parser, the names logged for an
 * address and the "fqdncache" page.
 */
#include "lookup/fqdncache.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>

#include "config/cache_cf.h"
#include "lookup/dns.h"
#include "lookup/ipcache.h"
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

// Keeps host names by IPv4 address. The public functions turn an address into its dotted quad and
// pass that as the key to the shared core, together with the one static cache. The core comes back
// through the functions in fqdncacheKind to store a reply, to free an entry's names or to tell a
// caller the result. Ownership of the strings made by fqdncacheParse moves into the entry that
// takes the reply.
#define FQDN_REPLY_MAX 4095
/* Characters of the old key kept by a re-key. */
#define FQDN_REKEY_OLD_MAX 128
/* The marks are fixed percentages of "fqdncache_size". */
#define FQDN_HIGH_WATER 95
#define FQDN_LOW_WATER 90

/* One cached address: the shared head (key: the dotted quad), then the
 * names (only with the status FQDN_CACHED). */
struct fqdncache_entry {
    // Has to stay the first member, because entries are reached by casting a namecache_entry
    // pointer, and in fqdnStats a hash_link pointer, to this type.
    namecache_entry e;
    unsigned char name_count;
    char *names[FQDN_MAX_NAMES]; /* owned */
};

// fqdncacheTakeReply casts a status from one enumeration to the other, so equal meanings must have
// equal numbers.
static_assert(FQDN_CACHED == (int)NAMECACHE_CACHED && FQDN_NEGATIVE_CACHED == (int)NAMECACHE_NEGATIVE_CACHED &&
                  FQDN_PENDING == (int)NAMECACHE_PENDING && FQDN_DISPATCHED == (int)NAMECACHE_DISPATCHED,
              "fqdncache_status_t has the values of namecache_status_t");

MEM_RECORD_SIZE(MEM_FQDNCACHE_ENTRY, fqdncache_entry);
MEM_RECORD_SIZE(MEM_FQDN_PENDING, namecache_pending);

static void fqdncacheTakeReply(namecache_entry *e, const char *reply);
static void fqdncacheFreeAnswer(namecache_entry *e);
static void fqdncacheAnswer(const namecache_entry *e, NamecacheHandler *handler, void *data);

// The initialisers go by position, so they must follow the field order of namecache_kind.
static const namecache_kind fqdncacheKind = {
    "fqdncache", "fqdncache_nbgethostbyaddr", "fqdncache_nbgethostbyname", "FQDN", "f", 35,
    MEM_FQDNCACHE_ENTRY, MEM_FQDN_PENDING, FQDN_REKEY_OLD_MAX, FQDN_REKEY_OLD_MAX + 32,
    0, 1, nullptr, fqdncacheTakeReply, fqdncacheFreeAnswer, fqdncacheAnswer,
};

static namecache fqdncache = {&fqdncacheKind, nullptr, {}, 0, 180, 200, 0, {}};

static fqdncache_entry *fqdncacheEntry(namecache_entry *e)
{
    return (fqdncache_entry *)e;
}

static void fqdncacheFreeNames(char **names, int count)
{
    for (int k = 0; k < count && k < FQDN_MAX_NAMES; k++) {
        // The slot is cleared after its string is released, so no stale pointer stays behind in
        // the entry.
        xfree(names[k]);
        names[k] = nullptr;
    }
}

static void fqdncacheFreeAnswer(namecache_entry *e)
{
    fqdncache_entry *f = fqdncacheEntry(e);
    if (e->status == NAMECACHE_CACHED)
        fqdncacheFreeNames(f->names, f->name_count);
}

static void fqdncacheAnswer(const namecache_entry *e, NamecacheHandler *handler, void *data)
{
    // Undoes the cast made in fqdncache_nbgethostbyaddr. The pointer may be called only with its
    // real type, so the two casts must change together.
    FqdncacheCallback *callback = reinterpret_cast<FqdncacheCallback *>(handler);
    callback(e->status == NAMECACHE_CACHED ? ((const fqdncache_entry *)e)->names[0] : nullptr, data);
}

void fqdncacheParse(const char *reply, fqdncache_reply *out)
{
    // Overwrites the result without freeing anything, so it must not own strings on entry. The
    // values set next are those a null reply leaves: a failure that expires at the current second.
    memset(out, 0, sizeof(*out));
    out->status = FQDN_NEGATIVE_CACHED;
    out->expires = currentSeconds;
    if (reply == nullptr) {
        debug(35, 1)("fqdncacheParse: Got <NULL> reply\n");
        return;
    }
    char buf[FQDN_REPLY_MAX + 1];
    char *save = nullptr;
    namecache_reply_head head;
    // Uses up the tag and the TTL and leaves the position in save: for "$name 77 one.brelk.test"
    // the next token is the name. Tokens lie in the local buffer, hence the copy made below.
    int ok = namecacheParseHead(reply, "$name", "fqdncacheParse", 35, buf, FQDN_REPLY_MAX, &save, &head);
    out->expires = head.expires;
    out->error_message = head.error_message;
    if (!ok)
        return;
    out->status = FQDN_CACHED;
    char *token = strtok_r(nullptr, w_space, &save);
    // A reply without a name still counts as cached; it has no names, and callers get null.
    if (token != nullptr) {
        out->names[0] = xstrdup(token);
        out->name_count = 1;
    }
}

static void fqdncacheTakeReply(namecache_entry *e, const char *reply)
{
    fqdncache_entry *f = fqdncacheEntry(e);
    fqdncache_reply r;
    fqdncacheParse(reply, &r);
    // The old names must go before their pointers and their count are overwritten, or they could
    // no longer be freed.
    fqdncacheFreeNames(f->names, f->name_count);
    f->name_count = (unsigned char)r.name_count;
    // Copies all slots, including the null ones, so nothing of the old answer remains. The strings
    // now belong to the entry and r must not free them.
    for (int k = 0; k < FQDN_MAX_NAMES; k++)
        f->names[k] = r.names[k];
    xfree(e->error_message);
    e->error_message = r.error_message;
    e->status = (namecache_status_t)r.status;
    e->expires = r.expires;
}

void fqdncache_nbgethostbyaddr(struct in_addr addr, FqdncacheCallback *handler, void *handlerData)
{
    xassert(handler != nullptr);
    char name[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, name, sizeof(name)) == nullptr)
        name[0] = '\0';
    debug(35, 4)("fqdncache_nbgethostbyaddr: Name '%s'.\n", name);
    fqdncache.stats.requests++;
    // Without a usable key the caller is answered with null before this function returns, and the
    // cache is not touched.
    if (name[0] == '\0') {
        debug(35, 4)("fqdncache_nbgethostbyaddr: Invalid name!\n");
        ipcacheSetErrorMessage(nullptr);
        handler(nullptr, handlerData);
        return;
    }
    namecacheLookup(&fqdncache, name, reinterpret_cast<NamecacheHandler *>(handler), handlerData);
}

// Handed over when a lookup is wanted just for its cache entry, because fqdncache_nbgethostbyaddr
// insists on a handler.
static void fqdncacheNop(const char *, void *)
{
}

// Answers from the cache without waiting. The returned name belongs to the entry, so the caller
// must not free it and should copy it if it is needed later.
const char *fqdncache_gethostbyaddr(struct in_addr addr, int flags)
{
    char name[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, name, sizeof(name)) == nullptr)
        return nullptr;
    fqdncache.stats.requests++;
    fqdncache_entry *f = fqdncacheEntry(namecacheGetFresh(&fqdncache, name));
    if (f) {
        if (f->e.status == NAMECACHE_NEGATIVE_CACHED) {
            fqdncache.stats.negative_hits++;
            ipcacheSetErrorMessage(f->e.error_message);
            return nullptr;
        }
        fqdncache.stats.hits++;
        f->e.lastref = currentSeconds;
        return f->names[0];
    }
    fqdncache.stats.misses++;
    // The lookup started here serves later calls; this one still returns null.
    if (flags & FQDN_LOOKUP_IF_MISS)
        fqdncache_nbgethostbyaddr(addr, fqdncacheNop, nullptr);
    return nullptr;
}

int fqdncacheUnregister(struct in_addr addr, void *data)
{
    char name[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, name, sizeof(name)) == nullptr)
        return 0;
    return namecacheUnregister(&fqdncache, name, data);
}

const char *fqdncacheHostOrAddr(struct in_addr addr)
{
    // Reused by later calls, so an address text must be used or copied before the next call. A
    // returned name lies in the cache instead.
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
    // Books its own next run, so one call is enough to keep the purge repeating.
    eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 10.0, 1);
    namecachePurge(&fqdncache);
}

static void fqdncacheComputeMarks(void)
{
    // Computed in floating point and cut to a whole number: a size of 1024 gives 972.8 and 921.6,
    // so the marks are 972 and 921.
    fqdncache.high = (long)(((double)Config.fqdncache_size * FQDN_HIGH_WATER) / 100.0);
    fqdncache.low = (long)(((double)Config.fqdncache_size * FQDN_LOW_WATER) / 100.0);
}

void fqdncacheInit(void)
{
    // A repeated call leaves the existing table and its entries alone and does not register the
    // page again.
    if (fqdncache.table)
        return;
    debug(35, 3)("Initializing FQDN Cache...\n");
    namecacheReset(&fqdncache);
    fqdncacheComputeMarks();
    namecacheCreateTable(&fqdncache);
    quelmarRegister("fqdncache", "FQDN Cache Stats and Contents", fqdnStats, 0, 1);
}

void fqdncacheReconfigure(void)
{
    fqdncacheComputeMarks();
}

void fqdnStats(Packer *p)
{
    if (fqdncache.table == nullptr)
        return;
    packerPrintf(p, "FQDN Cache Statistics:\n");
    namecacheStatsCounters(&fqdncache, p, "FQDNcache", "gethostbyaddr");
    packerPrintf(p, "FQDN Cache Contents:\n\n");
    // Indexed by the status, so the letters must stand in the order of the status values.
    static const char fqdncache_status_char[] = "CNPD";
    hash_walk_start(fqdncache.table);
    hash_link *link;
    while ((link = (hash_link *)hash_walk_next(fqdncache.table)) != nullptr) {
        const fqdncache_entry *f = (const fqdncache_entry *)link;
        // Entries still waiting have no answer whose lifetime could be shown. For others the value
        // turns negative once they have expired but are still in the table.
        int ttl = (f->e.status == NAMECACHE_PENDING || f->e.status == NAMECACHE_DISPATCHED)
                      ? 0
                      : (int)(f->e.expires - currentSeconds);
        packerPrintf(p, " %-32.32s %c %6d %d", f->e.name, fqdncache_status_char[f->e.status],
                     ttl, (int)f->name_count);
        for (int k = 0; k < (int)f->name_count; k++)
            packerPrintf(p, " %s", f->names[k]);
        packerPrintf(p, "\n");
    }
}

void fqdncacheFreeMemory(void)
{
    namecacheFreeMemory(&fqdncache);
}
