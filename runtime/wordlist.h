/*
 * The operations on the list types of the configuration record
 * (config/cache_cf.h): word lists and integer lists, their nodes from the
 * "wordlist" and "intlist" pools. The configuration reader, the access
 * control, the helper pools and the neighbour code use them; they sit on
 * the runtime's floor because the nodes come from its pools.
 */
#pragma once

#include "config/cache_cf.h"

struct MemBuf;

/* Appends a node holding a copy of key at the tail; returns the node. */
wordlist *wordlistAdd(wordlist **list, const char *key);
/* A copy of every node and key, in order; none for an empty list. */
wordlist *wordlistDup(const wordlist *w);
/* Releases every key and node; *list becomes none. */
void wordlistDestroy(wordlist **list);
/* Appends each key followed by "\n" to mb. */
void wordlistCat(const wordlist *w, MemBuf *mb);
/* Releases every node; *list becomes none. */
void intlistDestroy(intlist **list);
/* 1 when a node holds i, else 0. */
int intlistFind(const intlist *list, int i);
