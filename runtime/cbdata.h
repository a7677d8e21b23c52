/*
 * The callback-data registry: every record passed as callback data is
 * registered here; its owner declares it freed with cbdataFree instead of
 * freeing it, holders of pending callbacks lock it, and the memory is released
 * when it is freed and the last lock is gone. A callback is made only while
 * cbdataValid says the record is still valid.
 *
 * Protocol: the owner cbdataAdd()s the record; a module storing a callback
 * cbdataLock()s the data; before calling back it asks cbdataValid() while still
 * holding the lock, then cbdataUnlock()s and calls only if the answer was 1.
 * Misuse (unknown pointer, double registration, unlock without lock, validity
 * asked without a lock) fails an assertion.
 */
#pragma once

struct Packer;

/* Really frees a registered record; id is the value given to cbdataAdd (for
 * pooled records the mem_type that memFree needs). */
typedef void CbdataFreeFunc(void *p, int id);

/* Creates the registry. Once, at start-up, before memInit. */
void cbdataInit(void);

/* Registers p as valid with no locks; free_func (or none: the registry then
 * forgets p without freeing it) releases it later.
 * REQUIRES: p, cbdataInit has run, p is not registered. */
void cbdataAdd(void *p, CbdataFreeFunc *free_func, int id);

/* Declares p freed: not valid from now; released now when it has no locks,
 * else at the last cbdataUnlock. REQUIRES: p is registered. */
void cbdataFree(void *p);

/* Adds a lock; none does nothing. REQUIRES: p is registered. */
void cbdataLock(const void *p);

/* Removes a lock, releasing p when it was declared freed and this was the last
 * lock; none does nothing. REQUIRES: p is registered and locked. */
void cbdataUnlock(const void *p);

/* 1 while p has not been declared freed, else 0; 0 for none.
 * REQUIRES: p is registered and the caller holds a lock on it. */
int cbdataValid(const void *p);

/* A CbdataFreeFunc for records from xmalloc/xcalloc: xfree, id ignored. */
void cbdataXfree(void *p, int id);

/* The home slot of p in a registry of size slots, below size. Every bit of
 * p counts. The "cbdata" page lists the entries in the order of the slots. */
unsigned int cbdataHash(const void *p, unsigned int size);

/* Number of registered pointers. */
extern int cbdataCount;

/* The page "cbdata". */
void cbdataReport(Packer *p);
