/*
 * Array: a growable vector of untyped pointers. It does not own the items.
 */
#pragma once

struct Array {
    int capacity; /* slots allocated */
    int count;    /* slots in use */
    void **items; /* none while capacity is 0 */
};

/* An empty Array: capacity 0, count 0, no vector. */
void arrayInit(Array *a);

/* Frees the slot vector; the Array must be initialised again before reuse. */
void arrayClean(Array *a);

/* Stores item in slot count, growing when full; count + 1. */
void arrayAppend(Array *a, void *item);

/* Makes room for n more items. */
void arrayReserve(Array *a, int n);
