/*
 * Stack: an Array used last-in first-out. Pushing is arrayAppend.
 */
#pragma once

#include "lib/Array.h"

typedef Array Stack;

/* The last item, removed; none when the stack is empty. REQUIRES: s. */
void *stackPop(Stack *s);

/* The last item, left in place; none when the stack is empty. REQUIRES: s. */
void *stackTop(Stack *s);
