/*
 * The pool level beneath the typed memory pools (runtime/mem.h): a pool of
 * equal-sized objects with an idle stack and meters, the registry of all pools
 * and the global meters. Most modules use runtime/mem.h only; this header is
 * for the statistics that read the meters.
 */
#pragma once

#include <cstddef>

#include "lib/Stack.h"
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
};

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

/* A new pool appended to the registry. REQUIRES: label and obj_size > 0. */
MemPool *memPoolCreate(const char *label, size_t obj_size);
/* Releases the idle objects and the pool record (not its registry slot). */
void memPoolDestroy(MemPool *pool);

/* A zero-filled object, from the idle stack when it holds one. */
void *memPoolAlloc(MemPool *pool);
/* Keeps obj idle when the global idle total stays within memIdleLimit, else
 * frees it. REQUIRES: pool, obj from this pool. */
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
