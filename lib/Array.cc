/*
 * Growable vectors of untyped pointers.
 */
#undef NDEBUG /* the library's invariant checks stay on in every build */
#include <cassert>

#include "lib/Array.h"

#include "lib/util.h"

void arrayInit(Array *a)
{
    assert(a);
    a->capacity = 0;
    a->count = 0;
    a->items = nullptr;
}

void arrayClean(Array *a)
{
    assert(a);
    xfree(a->items);
    a->items = nullptr;
}

/* Grows by the whole requested minimum rounded up to 16 slots, so one-by-one
 * appends reallocate only O(log n) times. */
static void arrayGrow(Array *a, int min_capacity)
{
    assert(a->capacity < min_capacity);
    const int delta = (min_capacity + 15) / 16 * 16;
    assert(delta > 0);
    a->capacity += delta;
    a->items = static_cast<void **>(xrealloc(a->items, static_cast<size_t>(a->capacity) * sizeof(void *)));
    for (int i = a->count; i < a->capacity; ++i)
        a->items[i] = nullptr;
}

void arrayAppend(Array *a, void *item)
{
    assert(a);
    if (a->count >= a->capacity)
        arrayGrow(a, a->count + 1);
    a->items[a->count++] = item;
}

void arrayReserve(Array *a, int n)
{
    assert(a);
    if (a->capacity < a->count + n)
        arrayGrow(a, a->count + n);
}
