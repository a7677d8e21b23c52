/*
 * The value types of neighbour caches and cache directories: "cache_peer"
 * with its domain, type-domain and access lines, and "cache_dir". Fills the
 * configured fields of the peer records (peering/neighbors.h) and of the
 * SwapDir records (store/store_dir.h).
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "configure/cf_acl.h"
#include "configure/cf_types.h"
#include "lib/util.h"
#include "peering/neighbors.h"
#include "peering/peer_digest.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/filemap.h"
#include "store/store_dir.h"

MEM_RECORD_SIZE(MEM_PEER, peer);

/* ICP version a neighbour is assumed to speak until it answers. */
#define CFG_PEER_ICP_VERSION 2
/* Slots of the first cache directory array; doubled when full. */
#define CFG_SWAPDIRS_INITIAL 4

/* ---- neighbour types and names ---- */

static peer_type_t parseNeighborType(const char *word)
{
    if (strcasecmp(word, "parent") == 0)
        return PEER_PARENT;
    if (strcasecmp(word, "sibling") == 0 || strcasecmp(word, "neighbor") == 0 ||
        strcasecmp(word, "neighbour") == 0)
        return PEER_SIBLING;
    if (strcasecmp(word, "multicast") == 0)
        return PEER_MULTICAST;
    debug(15, 0)("WARNING: Unknown neighbor type: %s\n", word);
    return PEER_SIBLING;
}

/* The word of a type in neighbor_type_domain lines. */
static const char *cfgPeerTypeWord(int type)
{
    switch (type) {
    case PEER_PARENT:
        return "parent";
    case PEER_SIBLING:
        return "sibling";
    case PEER_MULTICAST:
        return "multicast";
    default:
        return "unknown";
    }
}

/* The first configured neighbour of that host, case ignored. */
static peer *cfgPeerFindByName(const char *host)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (strcasecmp(p->host, host) == 0)
            return p;
    }
    return nullptr;
}

/* ---- cache_peer ---- */

/* A port word of a cache_peer line: 0 to 65535, else the line error. */
static unsigned short cfgPeerPort(void)
{
    const char *token = strtok(nullptr, w_space);
    int64_t v;
    if (token == nullptr || !cfgParseLeadingInteger(token, &v) || v < 0 || v > 65535)
        cfgLineError();
    return static_cast<unsigned short>(v);
}

/* The number after "name=": a non-number reads as 0; held within lo..hi. */
static int cfgOptionNumber(const char *value, int lo, int hi)
{
    int64_t v;
    if (!cfgParseLeadingInteger(value, &v))
        v = 0;
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    return static_cast<int>(v);
}

/* The flag word token is (case ignored), or none. */
static const peer_option_word *cfgPeerOptionWord(const char *token)
{
    for (int k = 0; k < peerOptionWordCount; k++) {
        if (strcasecmp(token, peerOptionWords[k].word) == 0)
            return &peerOptionWords[k];
    }
    return nullptr;
}

/* For the options with a value: the text after the prefix, or none. */
static const char *optionValue(const char *token, const char *prefix)
{
    size_t n = strlen(prefix);
    return strncasecmp(token, prefix, n) == 0 ? token + n : nullptr;
}

/* Appends item at the end of the list at *head (records linked by next). */
template <typename T>
static void cfgAppend(T **head, T *item)
{
    while (*head)
        head = &(*head)->next;
    *head = item;
}

void parse_peer(peer **head)
{
    peer *p = static_cast<peer *>(memAllocate(MEM_PEER));
    p->weight = 1;
    p->stats.logged_state = PEER_ALIVE;
    const char *token = strtok(nullptr, w_space);
    if (token == nullptr)
        cfgLineError();
    p->host = xstrdup(token);
    if ((token = strtok(nullptr, w_space)) == nullptr)
        cfgLineError();
    p->type = parseNeighborType(token);
    p->http_port = cfgPeerPort();
    p->icp.port = cfgPeerPort();

    while ((token = strtok(nullptr, w_space)) != nullptr) {
        const char *value;
        const peer_option_word *flag = cfgPeerOptionWord(token);
        if (flag) {
            p->options.*flag->flag = 1;
        } else if ((value = optionValue(token, "weight=")) != nullptr) {
            p->weight = cfgOptionNumber(value, INT32_MIN, INT32_MAX);
        } else if ((value = optionValue(token, "ttl=")) != nullptr) {
            p->mcast.ttl = cfgOptionNumber(value, 0, PEER_MAX_MCAST_TTL);
        } else if ((value = optionValue(token, "login=")) != nullptr) {
            xfree(p->login);
            p->login = xstrdup(value);
        } else {
            debug(3, 0)("parse_peer: token='%s'\n", token);
            cfgLineError();
        }
    }
    if (p->weight < 1)
        p->weight = 1;
    p->icp.version = CFG_PEER_ICP_VERSION;
    p->tcp_up = PEER_TCP_MAGIC_COUNT;
    p->test_fd = -1;
    cbdataAdd(p, peerDestroy, MEM_PEER);
    if (!p->options.no_digest) {
        p->digest = peerDigestCreate(p);
        cbdataLock(p->digest);
    }
    cfgAppend(head, p);
    Config.cache_peer_count++;
}

void dump_peer(StoreEntry *entry, const char *name, const peer *head)
{
    for (const peer *p = head; p; p = p->next) {
        /* A multicast group is written with its configuration word: its
         * display name has two words and would not read back. */
        const char *type = p->type == PEER_MULTICAST ? "Multicast" : neighborTypeStr(p);
        MemBuf options;
        memBufDefInit(&options);
        Packer packer;
        packerToMemInit(&packer, &options);
        dump_peer_options(&packer, p);
        packerClean(&packer);
        cfgDumpPrintf(entry, "%s %s %s %d %d%.*s", name, p->host, type, p->http_port, p->icp.port,
                      (int)options.size, options.buf);
        memBufClean(&options);

        for (const domain_ping *d = p->domain_list; d; d = d->next)
            cfgDumpPrintf(entry, "cache_peer_domain %s %s%s\n", p->host, d->do_ping ? "" : "!", d->domain);
        /* The access list follows the ACL lines (dump_acl): it names ACLs. */
        for (const domain_type *t = p->type_domains; t; t = t->next)
            cfgDumpPrintf(entry, "neighbor_type_domain %s %s %s\n", p->host, cfgPeerTypeWord(t->type),
                          t->domain);
    }
}

void free_peer(peer **head)
{
    while (*head) {
        peer *p = *head;
        *head = p->next;
        p->next = nullptr;
        /* The digest state goes now, or after its running fetch. */
        if (p->digest)
            peerDigestNotePeerGone(p->digest);
        if (p->digest) {
            cbdataUnlock(p->digest);
            p->digest = nullptr;
        }
        /* Released through the registry: a holder that still has the peer
         * locked keeps a readable record until it lets go. */
        cbdataFree(p);
    }
    Config.cache_peer_count = 0;
}

/* ---- cache_peer_domain, neighbor_type_domain, cache_peer_access ---- */

static void cfgNoSuchPeer(const char *host)
{
    debug(15, 0)("%s, line %d: No cache_peer '%s'\n", cfg_filename, config_lineno, host);
}

/* Adds one domain of a line to peer p; type is the line's neighbour type
 * word, if it has one. */
typedef void CfgPeerDomainAdd(peer *p, const char *domain, const char *type);

/* The domains of a line, each found its peer by host and added. A host no
 * cache_peer names is reported for every domain, or only for the first
 * when stop_unknown is set. */
static void cfgPeerDomains(const char *host, const char *type, int stop_unknown, CfgPeerDomainAdd *add)
{
    const char *domain;
    while ((domain = strtok(nullptr, list_delimiters)) != nullptr) {
        peer *p = cfgPeerFindByName(host);
        if (p == nullptr) {
            cfgNoSuchPeer(host);
            if (stop_unknown)
                return;
            continue;
        }
        add(p, domain, type);
    }
}

static void cfgAddPingDomain(peer *p, const char *domain, const char *)
{
    domain_ping *d = static_cast<domain_ping *>(xcalloc(1, sizeof(domain_ping)));
    d->do_ping = 1;
    if (*domain == '!') {
        d->do_ping = 0;
        domain++;
    }
    d->domain = xstrdup(domain);
    cfgAppend(&p->domain_list, d);
}

static void cfgAddTypeDomain(peer *p, const char *domain, const char *type)
{
    domain_type *t = static_cast<domain_type *>(xcalloc(1, sizeof(domain_type)));
    t->type = parseNeighborType(type);
    t->domain = xstrdup(domain);
    cfgAppend(&p->type_domains, t);
}

void parse_peer_domain(void)
{
    const char *host = strtok(nullptr, w_space);
    if (host == nullptr)
        cfgLineError();
    cfgPeerDomains(host, nullptr, 0, cfgAddPingDomain);
}

void parse_peer_type_domain(void)
{
    const char *host = strtok(nullptr, w_space);
    const char *type = host ? strtok(nullptr, w_space) : nullptr;
    if (host == nullptr || type == nullptr)
        cfgLineError();
    cfgPeerDomains(host, type, 1, cfgAddTypeDomain);
}

void parse_peer_access(void)
{
    const char *host = strtok(nullptr, w_space);
    if (host == nullptr)
        cfgLineError();
    peer *p = cfgPeerFindByName(host);
    if (p == nullptr) {
        cfgNoSuchPeer(host);
        return;
    }
    parse_acl_access(&p->access);
}

/* ---- cache_dir ---- */

/* A number word of a cache_dir line, else the line error. */
static int64_t cfgDirNumber(void)
{
    const char *token = strtok(nullptr, w_space);
    int64_t v;
    if (token == nullptr || !cfgParseLeadingInteger(token, &v))
        cfgLineError();
    return v;
}

void parse_cachedir(CacheSwap *swap)
{
    const char *path = strtok(nullptr, w_space);
    if (path == nullptr)
        cfgLineError();
    int64_t megabytes = cfgDirNumber();
    if (megabytes > INT32_MAX / 1024)
        cfgLineError(); /* the size in KB would not fit the record */
    if (megabytes <= 0)
        fatal("parse_cachedir: invalid size value");
    int size = static_cast<int>(megabytes * 1024);
    int64_t l1 = cfgDirNumber();
    if (l1 < 1)
        fatal("parse_cachedir: invalid level 1 directories value");
    int64_t l2 = cfgDirNumber();
    if (l2 < 1)
        fatal("parse_cachedir: invalid level 2 directories value");
    if (l1 > INT32_MAX || l2 > INT32_MAX)
        cfgLineError();
    const char *token = strtok(nullptr, w_space);
    unsigned int read_only = token != nullptr && strcasecmp(token, "read-only") == 0;

    for (int i = 0; i < swap->n_configured; i++) {
        SwapDir *sd = &swap->swapDirs[i];
        if (strcmp(sd->path, path) != 0)
            continue;
        if (sd->max_size == size)
            debug(3, 1)("Cache dir '%s' size remains unchanged at %d KB\n", path, size);
        else
            debug(3, 1)("Cache dir '%s' size changed to %d KB\n", path, size);
        sd->max_size = size;
        if (sd->flags.read_only != read_only)
            debug(3, 1)("Cache dir '%s' now %s\n", path, read_only ? "Read-Only" : "Read-Write");
        sd->flags.read_only = read_only;
        return;
    }

    if (swap->swapDirs == nullptr) {
        swap->n_allocated = CFG_SWAPDIRS_INITIAL;
        swap->swapDirs = static_cast<SwapDir *>(xcalloc(swap->n_allocated, sizeof(SwapDir)));
    }
    if (swap->n_allocated == swap->n_configured) {
        int n = swap->n_allocated * 2;
        SwapDir *grown = static_cast<SwapDir *>(xcalloc(n, sizeof(SwapDir)));
        memcpy(grown, swap->swapDirs, sizeof(SwapDir) * swap->n_configured);
        xfree(swap->swapDirs);
        swap->swapDirs = grown;
        swap->n_allocated = n;
    }
    SwapDir *sd = &swap->swapDirs[swap->n_configured];
    sd->path = xstrdup(path);
    sd->max_size = size;
    sd->l1 = static_cast<int>(l1);
    sd->l2 = static_cast<int>(l2);
    sd->flags.read_only = read_only;
    sd->swaplog_fd = -1;
    swap->n_configured++;
}

void dump_cachedir(StoreEntry *entry, const char *name, const CacheSwap &swap)
{
    for (int i = 0; i < swap.n_configured; i++) {
        const SwapDir *sd = &swap.swapDirs[i];
        /* The read-only word is written too, so that the line reads back
         * to a directory of the same kind. */
        cfgDumpPrintf(entry, "%s %s %d %d %d%s\n", name, sd->path, sd->max_size / 1024, sd->l1, sd->l2,
                      sd->flags.read_only ? " read-only" : "");
    }
}

void free_cachedir(CacheSwap *swap)
{
    /* A reconfiguration keeps the directories with their maps and logs; the
     * new file's lines update them or add new ones. */
    if (reconfiguring)
        return;
    for (int i = 0; i < swap->n_configured; i++) {
        SwapDir *sd = &swap->swapDirs[i];
        if (sd->swaplog_fd >= 0) {
            file_close(sd->swaplog_fd);
            sd->swaplog_fd = -1;
        }
        xfree(sd->path);
        sd->path = nullptr;
        file_map_destroy(sd->map);
        sd->map = nullptr;
    }
    xfree(swap->swapDirs);
    swap->swapDirs = nullptr;
    swap->n_allocated = 0;
    swap->n_configured = 0;
}

int check_null_cachedir(const CacheSwap &swap)
{
    return swap.swapDirs == nullptr;
}
