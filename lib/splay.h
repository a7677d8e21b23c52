/*
 * Top-down splay trees. A tree is the pointer to its top node (none when
 * empty); the tree does not own its elements unless splayDestroy is given a
 * free function.
 */
#pragma once

#include "lib/util.h"

struct SplayNode {
    void *data;
    SplayNode *left;  /* smaller elements */
    SplayNode *right; /* greater elements */
};

/* Negative when data sorts before the node's element, 0 when equal, positive
 * after. Receives the node, not its data. */
typedef int SplayCompareFunc(const void *data, SplayNode *node);
typedef void SplayWalkFunc(void *data, void *state);

/* The result of the last comparison made by splaySplay: 0 when the new top
 * matches. Read it right after a splay or an insert. */
extern int splayLastResult;

/* Splays the tree around data and returns the new top; an empty tree gives
 * none and leaves splayLastResult unchanged. */
SplayNode *splaySplay(const void *data, SplayNode *top, SplayCompareFunc *compare);

/* Returns the new top with a new node for data, or, when an equal element is
 * present, the splayed tree unchanged (the caller keeps data). */
SplayNode *splayInsert(void *data, SplayNode *top, SplayCompareFunc *compare);

/* Frees every node in post-order, calling free_func (when given) on each
 * element first. */
void splayDestroy(SplayNode *top, FreeFunc *free_func);

/* Calls walk(element, state) for every element, in post-order. */
void splayWalk(SplayNode *top, SplayWalkFunc *walk, void *state);
