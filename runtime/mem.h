/*
 * Typed memory pools: one pool per pooled record type and fixed-size buffer,
 * the three string pools, the idle-memory limit set by the configuration, and
 * the cache-manager page "mem". Every module allocates its pooled records here.
 */
#pragma once

#include <cstddef>

#include "lib/util.h"

struct Packer;

/* The pooled record types; each has one pool (MEM_NONE and slot 31 have none). */
enum mem_type {
    MEM_NONE = 0,
    MEM_2K_BUFFER = 1,
    MEM_4K_BUFFER = 2,
    MEM_8K_BUFFER = 3,
    MEM_ACL = 4,
    MEM_ACLCHECK_T = 5,
    MEM_ACL_ACCESS = 6,
    MEM_ACL_DENY_INFO_LIST = 7,
    MEM_ACL_IP_DATA = 8,
    MEM_ACL_LIST = 9,
    MEM_ACL_NAME_LIST = 10,
    MEM_ACL_PROXY_AUTH_USER = 11,
    MEM_ACL_TIME_DATA = 12,
    MEM_QUELMAR_PASSWD = 13,
    MEM_CACHEDIGEST = 14,
    MEM_CLIENTINFO = 15,
    MEM_CLIENT_SOCKET_BUFFER = 16,
    MEM_CLOSE_HANDLER = 17,
    MEM_COMMWRITESTATEDATA = 18,
    MEM_DIGESTFETCHSTATE = 19,
    MEM_DISK_I_O_BUFFER = 20,
    MEM_DREAD_CTRL = 21,
    MEM_DWRITE_Q = 22,
    MEM_ERRORSTATE = 23,
    MEM_FQDNCACHE_ENTRY = 24,
    MEM_FQDN_PENDING = 25,
    MEM_FWDSERVER = 26,
    MEM_FWDSTATE = 27,
    MEM_HELPER = 28,
    MEM_HELPER_REQUEST = 29,
    MEM_HELPER_SERVER = 30,
    /* 31 is reserved: no label, no pool, never allocated */
    MEM_HTTPHDRCC = 32,
    MEM_HTTPHDRCONTRANGE = 33,
    MEM_HTTPHEADERENTRY = 34,
    MEM_HTTPHDRRANGE = 35,
    MEM_HTTPHDRRANGESPEC = 36,
    MEM_HTTPREPLY = 37,
    MEM_HTTPSTATEDATA = 38,
    MEM_ICPUDPDATA = 39,
    MEM_INTLIST = 40,
    MEM_IPCACHE_ENTRY = 41,
    MEM_IP_PENDING = 42,
    MEM_MD5_DIGEST = 43,
    MEM_MEMOBJECT = 44,
    MEM_NETDBENTRY = 45,
    MEM_NET_DB_NAME = 46,
    MEM_PEER = 47,
    MEM_PEERDIGEST = 48,
    MEM_PS_STATE = 49,
    MEM_REFRESH_T = 50,
    MEM_RELIST = 51,
    MEM_REQUEST_T = 52,
    MEM_BRELKCONFIG = 53,
    MEM_BRELKCONFIG2 = 54,
    MEM_STORE_MEM_BUFFER = 55,
    MEM_STOREENTRY = 56,
    MEM_STORE_CLIENT = 57,
    MEM_USHORT_LIST = 58,
    MEM_WORDLIST = 59,
    MEM_CLIENTHTTPREQUEST = 60,
    MEM_MAX = 61
};

/* 1 in a build with the address sanitizer: every pool (and every free list
 * a module keeps of its own) gives each object a block of its own from the
 * C library and frees it there, so that the sanitizer's poisoning and
 * quarantine see a use of an object once freed, which an object handed out
 * again would hide. The counts of objects in use are the same in every
 * build; nothing is kept idle. */
#ifdef __SANITIZE_ADDRESS__
#define MEM_SEPARATE_OBJECTS 1
#else
#define MEM_SEPARATE_OBJECTS 0
#endif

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

/*
 * The same for a record there is one of per cached object: its pool is
 * chunked (memPoolSetChunked, runtime/MemPool.h), so that the records lie
 * side by side in large chunks, without a header each from the C library.
 */
#define MEM_RECORD_SIZE_CHUNKED(TYPE, RECORD)                                            \
    static_assert(alignof(RECORD) <= alignof(void *), "chunked records are 8-byte aligned"); \
    MEM_RECORD_SIZE(TYPE, RECORD);                                                       \
    [[maybe_unused]] static const int memRecordChunkedDeclared_##TYPE = memRecordChunkedSet(TYPE)
/* Marks type's pool chunked; returns 1. Used through MEM_RECORD_SIZE_CHUNKED.
 * REQUIRES: a record type. */
int memRecordChunkedSet(mem_type type);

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
void memStats(Packer *p);
/* Its two parts. */
void memReport(Packer *p);
void memStringStats(Packer *p);
