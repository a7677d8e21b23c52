/*
 * The registry of cache-manager pages ("actions"): every module that offers
 * a report page registers it once when it starts, with the function that
 * writes the page's text to a Packer. The cache manager
 * (manager/cache_manager.h) reads the registry, decides who may read a page
 * and binds the page's packer to the reply, so a registering module needs
 * nothing above its own floor. Registrations survive reconfiguration; none
 * is ever removed.
 */
#pragma once

#include "runtime/Packer.h"

/* Writes a whole page to p in one call. */
typedef void PageProducer(Packer *p);

struct QuelmarPage;

typedef int QuelmarPageTest(const QuelmarPage *page);
typedef void QuelmarPageEnd(QuelmarPage *page);

/* What the cache manager does for a page written in slices: the questions
 * the page asks and the two ways it ends. */
struct QuelmarPageOps {
    QuelmarPageTest *gone;    /* 1 once the reader has gone */
    QuelmarPageTest *lagging; /* 1 while the reader lags behind */
    QuelmarPageEnd *finish;   /* the page is complete */
    QuelmarPageEnd *drop;     /* the page ends unfinished */
};

/*
 * A page written in slices over several passes of the main loop (an action
 * that is not atomic: the object listings). The cache manager creates the
 * record bound to the reply and hands it to the page's start function; the
 * page writes to packer from its own events for as long as it needs and
 * ends the record exactly once, with quelmarPageFinish or quelmarPageDrop.
 * The record belongs to the manager.
 */
struct QuelmarPage {
    Packer packer;             /* where the page's text goes */
    const QuelmarPageOps *ops; /* the manager's */
    void *data;                /* the manager's: what the packer writes into */
};

/* Begins a page written in slices; may return before anything is written. */
typedef void PageStart(QuelmarPage *page);

/* One registered action, in a list in registration order. */
struct QuelmarAction {
    char *action;            /* the word used in URLs; owned */
    char *desc;              /* one-line description for the menu; owned */
    PageProducer *producer;  /* a page written in one call, or NULL */
    PageStart *start;        /* a page written in slices, or NULL */
    struct {
        unsigned int pw_req : 1;  /* needs a password; hidden when none is set */
        unsigned int atomic : 1;  /* the page reaches its reader all at once */
    } flags;
    QuelmarAction *next;
};

/*
 * Registers a page written by producer in one call; a second registration
 * of the name is ignored. Only the lowest bit of each flag counts: an atomic
 * page reaches its reader all at once when the producer returns, any other
 * as it is written; either way the page ends when the producer returns.
 * Copies name and description.
 */
void quelmarRegister(const char *action, const char *description, PageProducer *producer,
                     int password_protected, int atomic);

/* Registers a page written in slices, begun by start (never atomic); a
 * second registration of the name is ignored. Copies name and
 * description. */
void quelmarRegisterSliced(const char *action, const char *description, PageStart *start,
                           int password_protected);

/* The registered action of that name, or NULL. */
QuelmarAction *quelmarFindAction(const char *action);

/* The first registered action (the registry in order), or NULL. */
QuelmarAction *quelmarActionList(void);

/* What a page written in slices asks and does through its record.
 * REQUIRES: a record the manager created and nobody has ended yet.
 * Gone: 1 once the reader has gone (the page should drop itself).
 * Lagging: 1 while more of the page waits for its reader than a server may
 * get ahead of its client (the page should pause).
 * Finish: the page is complete; Drop: it ends unfinished. Both end the
 * record, which is freed: the page must not use it again. */
int quelmarPageGone(const QuelmarPage *page);
int quelmarPageLagging(const QuelmarPage *page);
void quelmarPageFinish(QuelmarPage *page);
void quelmarPageDrop(QuelmarPage *page);
