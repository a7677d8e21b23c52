/*
 * The cache-manager page registry: actions in registration order, and the
 * calls of a page written in slices into the manager's functions.
 */
#include "runtime/quelmar_registry.h"

#include <cstring>

#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

// Keeps the registered pages in one singly linked list that starts at ActionTable and only grows.
// Both register functions check their callback and pass it to quelmarAdd, so an entry has either a
// producer or a start function, never both. The quelmarPage functions don't touch the list: each
// forwards to the operations that the manager stored in the page's record.
static QuelmarAction *ActionTable = nullptr;

// Compares whole names, case included, from the head of the list.
QuelmarAction *quelmarFindAction(const char *action)
{
    for (QuelmarAction *a = ActionTable; a; a = a->next)
        if (strcmp(a->action, action) == 0)
            return a;
    return nullptr;
}

QuelmarAction *quelmarActionList(void)
{
    return ActionTable;
}

// The first registration of a name wins: a later one is logged and changes nothing, not even the
// description. The strings are copied, so the caller may reuse its own.
static void quelmarAdd(const char *action, const char *description, PageProducer *producer,
                       PageStart *start, int password_protected, int atomic)
{
    if (quelmarFindAction(action) != nullptr) {
        debug(16, 3)("quelmarRegister: Duplicate '%s'\n", action);
        return;
    }
    QuelmarAction *a = (QuelmarAction *)xcalloc(1, sizeof(QuelmarAction));
    a->action = xstrdup(action);
    a->desc = xstrdup(description);
    a->producer = producer;
    a->start = start;
    // Keeps the lowest bit, so 1 and 3 set the flag while 2 leaves it clear.
    a->flags.pw_req = password_protected & 1;
    a->flags.atomic = atomic & 1;
    // Walks the links instead of the entries, so an empty list needs no special case: A ends at
    // the null link to fill. The new entry's own link is already null from xcalloc.
    QuelmarAction **A = &ActionTable;
    while (*A)
        A = &(*A)->next;
    *A = a;
    debug(16, 3)("quelmarRegister: registered %s\n", action);
}

void quelmarRegister(const char *action, const char *description, PageProducer *producer,
                     int password_protected, int atomic)
{
    xassert(producer != nullptr);
    quelmarAdd(action, description, producer, nullptr, password_protected, atomic);
}

void quelmarRegisterSliced(const char *action, const char *description, PageStart *start,
                           int password_protected)
{
    xassert(start != nullptr);
    // The null producer marks the page as sliced.
    quelmarAdd(action, description, nullptr, start, password_protected, 0);
}

int quelmarPageGone(const QuelmarPage *page)
{
    xassert(page && page->ops);
    return page->ops->gone(page);
}

int quelmarPageLagging(const QuelmarPage *page)
{
    xassert(page && page->ops);
    return page->ops->lagging(page);
}

// The record is gone once this returns, so the caller must have read what it needs from it before.
void quelmarPageFinish(QuelmarPage *page)
{
    xassert(page && page->ops);
    page->ops->finish(page);
}

void quelmarPageDrop(QuelmarPage *page)
{
    xassert(page && page->ops);
    page->ops->drop(page);
}
