/*
 * The pool level beneath the typed memory pools (runtime/mem.h): a pool of
 * equal-sized objects with an idle stack and meters, the registry of all pools
 * and the global meters. Most modules use runtime/mem.h only; this header is
 * for the statistics that read the meters.
 */
#pragma once

#include <cstddef>

#include "lib/Stack.h"
#include "runtime/mem.h"
#include "runtime/tools.h"

struct Packer;

/* A level with its high-water mark. */
struct MemMeter {
    unsigned int level;
    unsigned int hwater_level;
    time_t hwater_stamp; /* currentSeconds when the mark was last raised */
};

struct MemPoolMeter {
    MemMeter alloc; /* objects that exist (in TheMeter: bytes) */
    MemMeter inuse; /* objects handed out */
    MemMeter idle;  /* objects on the idle stack */
    GbCounter saved; /* allocations served from the idle stack */
    GbCounter total; /* allocations served */
};

struct MemPool {
    const char *label;
    size_t obj_size;
    Stack pstack; /* idle objects, zero-filled */
    MemPoolMeter meter;
    /* A chunked pool (memPoolSetChunked) carves its objects from chunks of
     * MEM_POOL_CHUNK_SIZE bytes, which it keeps until it is destroyed: an
     * object that a plain pool would free waits on spare instead. */
    int chunked;
    void *spare;       /* those objects, chained through their first bytes */
    char *carve;       /* the rest of the newest chunk */
    size_t carve_left; /* its bytes */
    void *chunks;      /* every chunk, chained through its first bytes */
    /* Each object a block of its own from the C library, freed there when
     * it is given back: no idle stack, no chunks, and the meters count as
     * with an idle limit of 0. Set by memPoolCreate in a build with the
     * address sanitizer (MEM_SEPARATE_OBJECTS), whose poisoning and quarantine
     * then see a use of a freed object that a pool handing it out again
     * would hide; read in no other build. A test of the idle stack or the
     * chunks clears it before the pool's first object. */
    int separate;
};

/* Bytes of a chunk of a chunked pool, the chain to the next one included. */
#define MEM_POOL_CHUNK_SIZE (64 * 1024)

extern Array memPoolRegistry;      /* every pool, in creation order */
extern MemPoolMeter TheMeter;      /* all pools, in bytes */
extern GbCounter memTrafficVolume; /* allocation calls and bytes handed out */
extern unsigned int memIdleLimit;  /* most bytes idle objects may hold */
extern MemMeter stringCountMeter;  /* strings from memAllocString now allocated */
extern MemMeter stringVolumeMeter; /* their gross bytes */

void memMeterInc(MemMeter *m, unsigned int n);
void memMeterDec(MemMeter *m, unsigned int n);

/* Clears TheMeter and the registry. First step of memInit. */
void memPoolModuleInit(void);

/* A new pool appended to the registry, separate when MEM_SEPARATE_OBJECTS.
 * REQUIRES: label and obj_size > 0. */
MemPool *memPoolCreate(const char *label, size_t obj_size);
/* Releases the idle objects and the pool record (not its registry slot);
 * a chunked pool also its chunks. REQUIRES: nothing of a chunked pool is
 * in use. */
void memPoolDestroy(MemPool *pool);

/*
 * Makes pool chunked, for a record there is one of per cached object: its
 * objects are carved from chunks, one after the other with no header or
 * rounding between them (8-byte aligned), and never handed back to the C
 * library one by one, so they neither pay its header and rounding each
 * nor lie scattered among short-lived blocks that the C library could not
 * reuse for them. The meters count as for a plain pool: an object a plain
 * pool would free leaves them, and the next one the pool creates takes its
 * place. A separate pool marked chunked still gives each object a block
 * of its own. REQUIRES: the pool has created no object yet; obj_size is at
 * least a pointer.
 */
void memPoolSetChunked(MemPool *pool);

/* A zero-filled object, from the idle stack when it holds one. */
void *memPoolAlloc(MemPool *pool);
/* Keeps obj idle when the pool is not separate and the global idle total
 * stays within memIdleLimit, else frees it. REQUIRES: pool, obj from this
 * pool. */
void memPoolFree(MemPool *pool, void *obj);

/* Frees idle objects of pool until at most limit (objects) stay idle. */
void memPoolShrink(MemPool *pool, unsigned int limit);
/* The two-phase shrink of all idle stacks to at most new_limit bytes:
 * proportionally first, then emptying pools in registry order. */
void memShrink(unsigned int new_limit);

int memPoolInUseCount(const MemPool *pool);
/* Logs the pool's in-use line (section 63, level 2). */
void memPoolDescribe(const MemPool *pool);

/* One line of the "mem" page for meter m of objects of size bytes. */
void memPoolMeterReport(const MemPoolMeter *m, size_t size, int alloc_count, int inuse_count,
                        int idle_count, Packer *p);

/* Destroys the pools that have nothing in use, logs the others. */
void memCleanModule(void);
