/*
 * Last-in first-out access to an Array.
 */
#undef NDEBUG /* the library's invariant checks stay on in every build */
#include <cassert>

#include "lib/Stack.h"

void *stackPop(Stack *s)
{
    assert(s);
    if (s->count == 0)
        return nullptr;
    return s->items[--s->count];
}

void *stackTop(Stack *s)
{
    assert(s);
    return s->count ? s->items[s->count - 1] : nullptr;
}
