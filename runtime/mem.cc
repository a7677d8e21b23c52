/*
 * The typed memory pools: one pool per mem_type, the string pools by size
 * class, the idle limit from the configuration, and the page "mem".
 */
#include "runtime/mem.h"

#include <cstring>

#include "config/cache_cf.h"
#include "runtime/MemPool.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

// A number inside the mem_type range that has no pool: memTypeIsPooled refuses it and the
// completeness check in memInit skips it.
#define MEM_RESERVED_TYPE 31

// Indexed by mem_type. An entry is null before memInit, for the reserved number, and after
// memClean for a pool that had nothing in use.
static MemPool *MemPools[MEM_MAX];

/* Sizes declared by the modules that define the records (MEM_RECORD_SIZE).
 * Zero-initialised before any declaration runs. */
static size_t memRecordSizes[MEM_MAX];

/* Record types whose pool had no declared size at memInit. */
static bool memTypeUnsized[MEM_MAX];

/* Record types declared chunked (MEM_RECORD_SIZE_CHUNKED). */
static bool memRecordChunked[MEM_MAX];

/* The pools in creation order, which is the order of the page "mem". */
static const struct {
    // Each pooled type needs a row here; memInit stops on an assertion for a type without one. The
    // label is what the page shows.
    mem_type type;
    const char *label;
} memPoolTable[] = {
    {MEM_2K_BUFFER, "2K Buffer"},
    {MEM_4K_BUFFER, "4K Buffer"},
    {MEM_8K_BUFFER, "8K Buffer"},
    {MEM_CLIENT_SOCKET_BUFFER, "Client Socket Buffer"},
    {MEM_ACL, "acl"},
    {MEM_ACLCHECK_T, "aclCheck_t"},
    {MEM_ACL_ACCESS, "acl_access"},
    {MEM_ACL_DENY_INFO_LIST, "acl_deny_info_list"},
    {MEM_ACL_IP_DATA, "acl_ip_data"},
    {MEM_ACL_LIST, "acl_list"},
    {MEM_ACL_NAME_LIST, "acl_name_list"},
    {MEM_ACL_TIME_DATA, "acl_time_data"},
    {MEM_ACL_PROXY_AUTH_USER, "acl_proxy_auth_user"},
    {MEM_QUELMAR_PASSWD, "quelmar_passwd"},
    {MEM_CACHEDIGEST, "CacheDigest"},
    {MEM_CLOSE_HANDLER, "close_handler"},
    {MEM_COMMWRITESTATEDATA, "CommWriteStateData"},
    {MEM_DISK_I_O_BUFFER, "Disk I/O Buffer"},
    {MEM_DREAD_CTRL, "dread_ctrl"},
    {MEM_DWRITE_Q, "dwrite_q"},
    {MEM_ERRORSTATE, "ErrorState"},
    {MEM_FQDNCACHE_ENTRY, "fqdncache_entry"},
    {MEM_FQDN_PENDING, "fqdn_pending"},
    {MEM_FWDSTATE, "FwdState"},
    {MEM_FWDSERVER, "FwdServer"},
    {MEM_HTTPSTATEDATA, "HttpStateData"},
    {MEM_HTTPREPLY, "HttpReply"},
    {MEM_HTTPHEADERENTRY, "HttpHeaderEntry"},
    {MEM_HTTPHDRCC, "HttpHdrCc"},
    {MEM_HTTPHDRRANGESPEC, "HttpHdrRangeSpec"},
    {MEM_HTTPHDRRANGE, "HttpHdrRange"},
    {MEM_HTTPHDRCONTRANGE, "HttpHdrContRange"},
    {MEM_ICPUDPDATA, "icpUdpData"},
    {MEM_INTLIST, "intlist"},
    {MEM_IP_PENDING, "ip_pending"},
    {MEM_IPCACHE_ENTRY, "ipcache_entry"},
    {MEM_MEMOBJECT, "MemObject"},
    {MEM_NETDBENTRY, "netdbEntry"},
    {MEM_NET_DB_NAME, "net_db_name"},
    {MEM_PEER, "peer"},
    {MEM_PEERDIGEST, "PeerDigest"},
    {MEM_DIGESTFETCHSTATE, "DigestFetchState"},
    {MEM_PS_STATE, "ps_state"},
    {MEM_REFRESH_T, "refresh_t"},
    {MEM_RELIST, "relist"},
    {MEM_REQUEST_T, "request_t"},
    {MEM_BRELKCONFIG, "BrelkConfig"},
    {MEM_BRELKCONFIG2, "BrelkConfig2"},
    {MEM_STORE_MEM_BUFFER, "Store Mem Buffer"},
    {MEM_STOREENTRY, "StoreEntry"},
    {MEM_STORE_CLIENT, "store_client"},
    {MEM_USHORT_LIST, "ushort_list"},
    {MEM_WORDLIST, "wordlist"},
    {MEM_CLIENTINFO, "ClientInfo"},
    {MEM_MD5_DIGEST, "MD5 digest"},
    {MEM_HELPER, "helper"},
    {MEM_HELPER_REQUEST, "helper_request"},
    {MEM_HELPER_SERVER, "helper_server"},
    {MEM_CLIENTHTTPREQUEST, "clientHttpRequest"},
};

/* The buffers and the utility library's records have sizes of their own. */
static size_t memFixedSize(mem_type type)
{
    // A result of 0 means that the type has no fixed size and memInit must use the declared one.
    switch (type) {
    case MEM_2K_BUFFER:
        return MEM_2K_BUFFER_SIZE;
    case MEM_4K_BUFFER:
        return MEM_4K_BUFFER_SIZE;
    case MEM_8K_BUFFER:
        return MEM_8K_BUFFER_SIZE;
    case MEM_CLIENT_SOCKET_BUFFER:
        return MEM_CLIENT_SOCKET_BUFFER_SIZE;
    case MEM_DISK_I_O_BUFFER:
        return MEM_DISK_I_O_BUFFER_SIZE;
    case MEM_STORE_MEM_BUFFER:
        return MEM_STORE_MEM_BUFFER_SIZE;
    case MEM_MD5_DIGEST:
        return MEM_MD5_DIGEST_SIZE;
    default:
        return 0;
    }
}

// The sizes must stay in ascending order, because allocation and freeing both take the first class
// that is large enough. With 512 placed first, every shorter string would land in the long pool.
static const struct {
    const char *name;
    size_t obj_size;
} StrPoolsAttrs[] = {{"Short Strings", 36}, {"Medium Strings", 128}, {"Long Strings", 512}};
#define mem_str_pool_count (sizeof(StrPoolsAttrs) / sizeof(StrPoolsAttrs[0]))

static MemPool *stringPools[mem_str_pool_count];
// These two meters cover all strings from memAllocString, including the long ones that come from
// no pool; memStringStats derives the "Other Strings" row from the difference.
MemMeter stringCountMeter;
MemMeter stringVolumeMeter;

// Guards every use of a type as an array index, so callers check it before touching the arrays.
static bool memTypeIsPooled(int type)
{
    return type > MEM_NONE && type < MEM_MAX && type != MEM_RESERVED_TYPE;
}

// Records the size for memInit, which reads it once when it creates the pools; a declaration made
// later does not resize a pool. The constant result lets the call stand as a variable's
// initialiser.
int memRecordSizeSet(mem_type type, size_t size)
{
    xassert(memTypeIsPooled(type));
    xassert(size > 0);
    // Repeating a declaration is allowed if the sizes agree: 40 and again 40 passes, 40 and then
    // 48 stops the program, as two modules would disagree about the record.
    xassert(memRecordSizes[type] == 0 || memRecordSizes[type] == size);
    memRecordSizes[type] = size;
    return 1;
}

// Only sets a flag; memInit applies it after creating the pool, so the call must come before
// memInit.
int memRecordChunkedSet(mem_type type)
{
    xassert(memTypeIsPooled(type));
    memRecordChunked[type] = true;
    return 1;
}

// Creates all pools, typed ones first and string pools last. It must run before the first
// allocation and after the record declarations.
void memInit(void)
{
    memPoolModuleInit();
    // The declared sizes and chunked flags are deliberately not cleared here: they were stored
    // before memInit runs and would be lost.
    memset(MemPools, 0, sizeof(MemPools));
    memset(memTypeUnsized, 0, sizeof(memTypeUnsized));
    for (const auto &t : memPoolTable) {
        // A fixed size takes precedence; a module may declare a size for such a type as well, but
        // it has to be the same.
        size_t size = memFixedSize(t.type);
        if (size)
            xassert(memRecordSizes[t.type] == 0 || memRecordSizes[t.type] == size);
        else
            size = memRecordSizes[t.type];
        if (size == 0) {
            /* the module of this record is not part of the program: the pool
             * exists (and is listed when used) but refuses to allocate */
            memTypeUnsized[t.type] = true;
            // A placeholder that gives the pool a non-zero object size; memAllocate checks
            // memTypeUnsized, so no one-byte object is handed out.
            size = 1;
        }
        MemPools[t.type] = memPoolCreate(t.label, size);
        // An unsized pool is left alone, since its object size is only the placeholder.
        if (memRecordChunked[t.type] && !memTypeUnsized[t.type])
            memPoolSetChunked(MemPools[t.type]);
    }
    // Catches a type that was added to the enumeration but not to memPoolTable, at start-up rather
    // than at its first use.
    for (int t = MEM_NONE + 1; t < MEM_MAX; ++t) {
        if (t != MEM_RESERVED_TYPE)
            xassert(MemPools[t]);
    }
    for (size_t i = 0; i < mem_str_pool_count; ++i)
        stringPools[i] = memPoolCreate(StrPoolsAttrs[i].name, StrPoolsAttrs[i].obj_size);
}

// Turns the configuration into the idle limit: pools switched off give 0, so no idle memory is
// kept; a positive setting is used as it is; otherwise the limit is 2147483648 bytes, or 2048 MB.
void memConfigure(void)
{
    unsigned int new_pool_limit;
    if (!Config.onoff.memory_pools)
        new_pool_limit = 0;
    else if (Config.memory_pools_limit > 0)
        new_pool_limit = Config.memory_pools_limit;
    else
        new_pool_limit = 2147483648u;
    // Idle memory is brought down before the new limit is stored, so memIdleLimit is never set
    // below what is idle at that moment; the assertion below checks that memShrink got there.
    if (TheMeter.idle.level > new_pool_limit) {
        debug(63, 1)("Shrinking idle mem pools to %.2f MB\n", new_pool_limit / 1048576.0);
        memShrink(new_pool_limit);
    }
    xassert(TheMeter.idle.level <= new_pool_limit);
    memIdleLimit = new_pool_limit;
}

// Pointers to empty pools are cleared first, because their counts cannot be read once
// memCleanModule has destroyed them. Pools with objects still in use keep their pointers, so those
// objects can still be freed.
void memClean(void)
{
    /* the pools with nothing in use are destroyed by memCleanModule */
    for (MemPool *&pool : MemPools) {
        if (pool && memPoolInUseCount(pool) == 0)
            pool = nullptr;
    }
    for (MemPool *&pool : stringPools) {
        if (pool && memPoolInUseCount(pool) == 0)
            pool = nullptr;
    }
    memCleanModule();
}

static bool memTypeHasSize(mem_type type)
{
    return !memTypeUnsized[type];
}

void *memAllocate(mem_type type)
{
    xassert(memTypeIsPooled(type));
    // Stops the use of a record type whose size was never declared, whose pool holds only
    // placeholder-sized objects.
    xassert(memTypeHasSize(type));
    return memPoolAlloc(MemPools[type]);
}

// The pool is chosen by type alone, so type must be the one given to memAllocate for this object;
// nothing here can detect a mismatch between two valid types.
void memFree(void *p, mem_type type)
{
    xassert(memTypeIsPooled(type));
    memPoolFree(MemPools[type], p);
}

int memInUse(mem_type type)
{
    xassert(memTypeIsPooled(type));
    return memPoolInUseCount(MemPools[type]);
}

unsigned int memTotalAllocated(void)
{
    return TheMeter.alloc.level;
}

// Picks the smallest class that fits and reports the real size in *gross_size, which the caller
// must keep for memFreeString. For example 36 gives the short pool, 37 the medium pool with a
// gross size of 128, and 600 fits no pool and is allocated directly with a gross size of 600.
void *memAllocString(size_t net_size, size_t *gross_size)
{
    xassert(gross_size);
    MemPool *pool = nullptr;
    for (size_t i = 0; i < mem_str_pool_count; ++i) {
        if (net_size <= StrPoolsAttrs[i].obj_size) {
            pool = stringPools[i];
            break;
        }
    }
    *gross_size = pool ? pool->obj_size : net_size;
    xassert(*gross_size >= net_size);
    // The meters count the gross size, the same value memFreeString later takes off, so they
    // return to their former level when the string is freed.
    memMeterInc(&stringCountMeter, 1);
    memMeterInc(&stringVolumeMeter, static_cast<unsigned int>(*gross_size));
    return pool ? memPoolAlloc(pool) : xcalloc(1, net_size);
}

// Finds the origin of the buffer from its size alone, so size must be the gross size from
// memAllocString, not the string's length.
void memFreeString(size_t size, void *buf)
{
    // Zero is never a valid gross size: even a request for 0 bytes is served from the short pool
    // and reports 36.
    xassert(size && buf);
    MemPool *pool = nullptr;
    for (size_t i = 0; i < mem_str_pool_count; ++i) {
        if (size <= StrPoolsAttrs[i].obj_size) {
            // Catches a net size passed by mistake: 100 falls in the 128 class but does not equal
            // it. A size above 512 matches no class and goes to xfree.
            xassert(size == StrPoolsAttrs[i].obj_size);
            pool = stringPools[i];
            break;
        }
    }
    memMeterDec(&stringCountMeter, 1);
    memMeterDec(&stringVolumeMeter, static_cast<unsigned int>(size));
    if (pool)
        memPoolFree(pool, buf);
    else
        xfree(buf);
}

// This and the next three functions take only the pointer, so they fit where a plain void (void *)
// function is wanted. The buffer must come from the pool of the named type.
void memFree2K(void *p)
{
    memPoolFree(MemPools[MEM_2K_BUFFER], p);
}

void memFree4K(void *p)
{
    memPoolFree(MemPools[MEM_4K_BUFFER], p);
}

void memFree8K(void *p)
{
    memPoolFree(MemPools[MEM_8K_BUFFER], p);
}

void memFreeDISK(void *p)
{
    memPoolFree(MemPools[MEM_DISK_I_O_BUFFER], p);
}

// Writes one row per pool that has ever held an object, in registry order, then the totals. The
// heading and the rows must keep the same tab-separated columns.
void memReport(Packer *p)
{
    packerPrintf(p, "Current memory usage:\n");
    packerPrintf(p, "Pool\t Obj Size\t"
                    "Allocated\t\t\t\t\t In Use\t\t\t\t Idle\t\t\t Allocations Saved\t\t Hit Rate\t\n"
                    " \t (bytes)\t"
                    "(#)\t (KB)\t high (KB)\t high (hrs)\t impact (%%total)\t"
                    "(#)\t (KB)\t high (KB)\t portion (%%alloc)\t"
                    "(#)\t (KB)\t high (KB)\t"
                    "(%%number)\t (%%volume)\t"
                    "(%%number)"
                    "\n");
    int alloc_count = 0;
    int inuse_count = 0;
    int idle_count = 0;
    // Adds up the bookkeeping memory: the registry and its slots, and for each pool its record,
    // its pointer, its label with the terminator and its stack of free objects.
    size_t overhead = sizeof(Array) + static_cast<size_t>(memPoolRegistry.capacity) * sizeof(void *);
    for (int i = 0; i < memPoolRegistry.count; ++i) {
        const MemPool *pool = static_cast<const MemPool *>(memPoolRegistry.items[i]);
        // The registry can hold empty slots, which must be skipped before anything is read from
        // them.
        if (!pool)
            continue;
        overhead += sizeof(MemPool) + sizeof(MemPool *) + strlen(pool->label) + 1 +
                    static_cast<size_t>(pool->pstack.capacity) * sizeof(void *);
        // The test uses the high-water mark, so a pool whose objects have all been released is
        // still listed. Pools left out here have already been added to the overhead.
        if (pool->meter.alloc.hwater_level == 0)
            continue; /* never created an object */
        packerPrintf(p, "%-20s\t %4d\t ", pool->label, static_cast<int>(pool->obj_size));
        memPoolMeterReport(&pool->meter, pool->obj_size, static_cast<int>(pool->meter.alloc.level),
                           static_cast<int>(pool->meter.inuse.level),
                           static_cast<int>(pool->meter.idle.level), p);
        // The object counts are summed by hand because TheMeter holds volumes; for the same reason
        // the total row below is reported with an object size of 1.
        alloc_count += static_cast<int>(pool->meter.alloc.level);
        inuse_count += static_cast<int>(pool->meter.inuse.level);
        idle_count += static_cast<int>(pool->meter.idle.level);
    }
    packerPrintf(p, "%-20s\t %-4s\t ", "Total", "-");
    memPoolMeterReport(&TheMeter, 1, alloc_count, inuse_count, idle_count, p);
    packerPrintf(p, "Cumulative allocated volume: %s\n", gbText(&memTrafficVolume));
    packerPrintf(p, "Current overhead: %d bytes (%.3f%%)\n", static_cast<int>(overhead),
                 xpercent(static_cast<double>(overhead), TheMeter.inuse.level));
    packerPrintf(p, "Idle pool limit: %.2f MB\n", memIdleLimit / 1048576.0);
}

void memStringStats(Packer *p)
{
    packerPrintf(p, "String Pool\t Impact\t\t\n \t (%%strings)\t (%%volume)\n");
    unsigned long long pooled_count = 0;
    unsigned long long pooled_volume = 0;
    for (size_t i = 0; i < mem_str_pool_count; ++i) {
        const MemPool *pool = stringPools[i];
        // A string pool cleared by memClean counts as having nothing in use.
        const unsigned long long inuse = pool ? pool->meter.inuse.level : 0;
        // Uses the class size, matching the gross size in the volume meter: 10 medium strings
        // count as 1280 bytes.
        const unsigned long long volume = inuse * StrPoolsAttrs[i].obj_size;
        packerPrintf(p, "%-20s\t %d\t %d\n", StrPoolsAttrs[i].name,
                     xpercentRounded(static_cast<double>(inuse), stringCountMeter.level),
                     xpercentRounded(static_cast<double>(volume), stringVolumeMeter.level));
        pooled_count += inuse;
        pooled_volume += volume;
    }
    // What the pools do not account for are strings longer than 512 bytes. The subtraction is
    // unsigned, so it relies on string pool objects being taken only through memAllocString, which
    // keeps the meters at least as high as the pools' sums.
    packerPrintf(p, "%-20s\t %d\t %d\n", "Other Strings",
                 xpercentRounded(static_cast<double>(stringCountMeter.level - pooled_count),
                                 stringCountMeter.level),
                 xpercentRounded(static_cast<double>(stringVolumeMeter.level - pooled_volume),
                                 stringVolumeMeter.level));
}

void memStats(Packer *p)
{
    memReport(p);
    memStringStats(p);
}
