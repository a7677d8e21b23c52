/*
 * Word lists and integer lists: appending, copying, joining and releasing
 * them, nodes from their pools.
 */
#include "runtime/wordlist.h"

#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/mem.h"

// Builds, copies, prints and frees singly linked lists of words and integers. Nodes are taken and
// returned under their pool's tag, while each word's key is a separate heap copy that its node
// owns.
MEM_RECORD_SIZE(MEM_WORDLIST, wordlist);
MEM_RECORD_SIZE(MEM_INTLIST, intlist);

wordlist *wordlistAdd(wordlist **list, const char *key)
{
    // Steps over links rather than nodes, so an empty list needs no special case.
    while (*list)
        list = &(*list)->next;
    wordlist *w = static_cast<wordlist *>(memAllocate(MEM_WORDLIST));
    w->key = xstrdup(key);
    w->next = nullptr;
    *list = w;
    return w;
}

wordlist *wordlistDup(const wordlist *w)
{
    wordlist *copy = nullptr;
    // Points at the last copied node's next link, so each append finds the end at once.
    wordlist **tail = &copy;
    for (; w; w = w->next)
        tail = &wordlistAdd(tail, w->key)->next;
    return copy;
}

void wordlistDestroy(wordlist **list)
{
    while (*list) {
        wordlist *w = *list;
        *list = w->next;
        xfree(w->key);
        memFree(w, MEM_WORDLIST);
    }
}

void wordlistCat(const wordlist *w, MemBuf *mb)
{
    for (; w; w = w->next)
        memBufPrintf(mb, "%s\n", w->key);
}

void intlistDestroy(intlist **list)
{
    while (*list) {
        intlist *i = *list;
        *list = i->next;
        memFree(i, MEM_INTLIST);
    }
}

int intlistFind(const intlist *list, int i)
{
    for (; list; list = list->next) {
        if (list->i == i)
            return 1;
    }
    return 0;
}
