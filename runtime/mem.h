/*
 * Typed memory pools: one pool per pooled record type and fixed-size buffer,
 * the three string pools, the idle-memory limit set by the configuration, and
 * the cache-manager page "mem". Every module allocates its pooled records here.
 */
#pragma once

#include <cstddef>

#include "lib/util.h"

struct StoreEntry;
struct Packer;

/* The pooled record types; each has one pool (MEM_NONE and slot 31 have none). */
enum mem_type {
    MEM_NONE = 0,
    MEM_2K_BUFFER = 1,
    MEM_4K_BUFFER = 2,
    MEM_8K_BUFFER = 3,
    MEM_ACCESSLOGENTRY = 4,
    MEM_ACL = 5,
    MEM_ACLCHECK_T = 6,
    MEM_ACL_ACCESS = 7,
    MEM_ACL_DENY_INFO_LIST = 8,
    MEM_ACL_IP_DATA = 9,
    MEM_ACL_LIST = 10,
    MEM_ACL_NAME_LIST = 11,
    MEM_ACL_PROXY_AUTH_USER = 12,
    MEM_ACL_TIME_DATA = 13,
    MEM_AIO_RESULT_T = 14,
    MEM_QUELMAR_PASSWD = 15,
    MEM_CACHEDIGEST = 16,
    MEM_CLIENTHTTPREQUEST = 17,
    MEM_CLIENTINFO = 18,
    MEM_CLIENT_SOCKET_BUFFER = 19,
    MEM_CLOSE_HANDLER = 20,
    MEM_COMMWRITESTATEDATA = 21,
    MEM_CONNSTATEDATA = 22,
    MEM_DIGESTFETCHSTATE = 23,
    MEM_DISK_I_O_BUFFER = 24,
    MEM_DLINK_LIST = 25,
    MEM_DLINK_NODE = 26,
    MEM_TARNWICK_T = 27,
    MEM_DNSSTATDATA = 28,
    MEM_DOMAIN_PING = 29,
    MEM_DOMAIN_TYPE = 30,
    /* 31 is reserved: no label, no pool, never allocated */
    MEM_DREAD_CTRL = 32,
    MEM_DWRITE_Q = 33,
    MEM_ERRORSTATE = 34,
    MEM_FILEMAP = 35,
    MEM_FQDNCACHE_ENTRY = 36,
    MEM_FQDN_PENDING = 37,
    MEM_FWDSERVER = 38,
    MEM_FWDSTATE = 39,
    MEM_HASH_LINK = 40,
    MEM_HASH_TABLE = 41,
    MEM_HELPER = 42,
    MEM_HELPER_REQUEST = 43,
    MEM_HELPER_SERVER = 44,
    MEM_HIERARCHYLOGENTRY = 45,
    MEM_HTTPHDRCC = 46,
    MEM_HTTPHDRCONTRANGE = 47,
    MEM_HTTPHEADERENTRY = 48,
    MEM_HTTPHDRRANGE = 49,
    MEM_HTTPHDRRANGESPEC = 50,
    MEM_HTTPREPLY = 51,
    MEM_HTTPSTATEDATA = 52,
    MEM_ICPUDPDATA = 53,
    MEM_ICP_COMMON_T = 54,
    MEM_PING_DATA = 55,
    MEM_INTLIST = 56,
    MEM_IOSTATS = 57,
    MEM_IPCACHE_ENTRY = 58,
    MEM_IP_PENDING = 59,
    MEM_MD5_DIGEST = 60,
    MEM_MEMOBJECT = 61,
    MEM_MEM_NODE = 62,
    MEM_NETDBENTRY = 63,
    MEM_NET_DB_NAME = 64,
    MEM_NET_DB_PEER = 65,
    MEM_PEER = 66,
    MEM_PEERDIGEST = 67,
    MEM_PINGERECHODATA = 68,
    MEM_PINGERREPLYDATA = 69,
    MEM_PS_STATE = 70,
    MEM_REFRESH_T = 71,
    MEM_RELIST = 72,
    MEM_REQUEST_T = 73,
    MEM_BRELKCONFIG = 74,
    MEM_BRELKCONFIG2 = 75,
    MEM_STATCOUNTERS = 76,
    MEM_STORE_MEM_BUFFER = 77,
    MEM_STOREENTRY = 78,
    MEM_STORE_CLIENT = 79,
    MEM_SWAPDIR = 80,
    MEM_USHORT_LIST = 81,
    MEM_WORDLIST = 82,
    MEM_MAX = 83
};

/* Sizes of the buffer types. */
#define MEM_2K_BUFFER_SIZE 2048
#define MEM_4K_BUFFER_SIZE 4096
#define MEM_8K_BUFFER_SIZE 8192
#define MEM_CLIENT_SOCKET_BUFFER_SIZE 4096
#define MEM_DISK_I_O_BUFFER_SIZE 8192
#define MEM_STORE_MEM_BUFFER_SIZE 4096
#define MEM_MD5_DIGEST_SIZE 16

/*
 * The pool of a record type has the size of its record. The module that
 * defines a pooled record declares that size once, at file scope of one of
 * its .cc files:
 *     MEM_RECORD_SIZE(MEM_STOREENTRY, StoreEntry);
 * The declaration runs before main, so memInit finds every size of the
 * modules linked into the program. Allocating a record type whose size no
 * linked module declared fails an assertion.
 */
#define MEM_RECORD_SIZE(TYPE, RECORD)                                       \
    [[maybe_unused]] static const int memRecordSizeDeclared_##TYPE =        \
        memRecordSizeSet((TYPE), sizeof(RECORD))
/* Records size for type's pool; returns 1. Used through MEM_RECORD_SIZE.
 * REQUIRES: a record type, size > 0, no other size declared for it. */
int memRecordSizeSet(mem_type type, size_t size);

/* Creates every pool and registers the page "mem". Once, at start-up, after
 * cbdataInit and before the configuration is read. */
void memInit(void);

/* Applies "memory_pools" and "memory_pools_limit": sets the idle limit and
 * shrinks the idle stacks when they hold more. After every configuration
 * parse. Until it first runs, freed objects go straight back to the C library. */
void memConfigure(void);

/* Destroys the pools with no object in use (end of shutdown). Nothing is
 * allocated through the pools afterwards. */
void memClean(void);

/* A zero-filled object of type's size; never none. The caller returns it
 * with memFree and the same type. REQUIRES: memInit has run. */
void *memAllocate(mem_type type);
void memFree(void *object, mem_type type);

/* Objects of type currently handed out. */
int memInUse(mem_type type);

/* Bytes held by all pools, in use and idle. */
unsigned int memTotalAllocated(void);

/* A zero-filled block of at least net_size bytes from the string pool of its
 * size class (36, 128 or 512 bytes), or from the C library above 512; its gross
 * size goes to *gross_size, which the caller must give back to memFreeString.
 * REQUIRES: gross_size. */
void *memAllocString(size_t net_size, size_t *gross_size);
/* REQUIRES: block, and size is a gross size that memAllocString gave. */
void memFreeString(size_t size, void *block);

/* FreeFuncs returning a buffer to its pool. */
void memFree2K(void *buffer);
void memFree4K(void *buffer);
void memFree8K(void *buffer);
void memFreeDISK(void *buffer);

/* The page "mem": the pool table and the string-pool table. */
void memStats(StoreEntry *entry);
/* The same text through a packer (the page's formatting). */
void memReport(Packer *p);
void memStringStats(Packer *p);
