/*
 * The cache manager: the registry of report pages ("actions") that every
 * module fills at its initialisation, the password rules that decide who may
 * read them, the two built-in actions "menu" and "shutdown", and the serving
 * of "cache_object" requests, which forwarding hands here.
 */
#pragma once

#include "runtime/Packer.h"

struct StoreEntry;
struct quelmar_passwd;
struct request_t;

/* Size of each part (host, action, password) of a parsed cache_object URL;
 * URLs are shorter than MAX_URL, so no part can exceed it. */
#define QUELMAR_URL_PART_SZ 4096

/* A page handler appends the page's text to the entry (storeAppendPrintf). */
typedef void OBJH(StoreEntry *entry);
typedef OBJH QuelmarHandler;

/* One registered action, in a list in registration order. */
struct QuelmarAction {
    char *action;          /* the word used in URLs; owned */
    char *desc;            /* one-line description for the menu; owned */
    QuelmarHandler *handler;  /* or NULL for a producer */
    PageProducer *producer;   /* writes through a packer bound to the entry */
    struct {
        unsigned int pw_req : 1;  /* needs a password; hidden when none is set */
        unsigned int atomic : 1;  /* the handler writes the whole page at once */
    } flags;
    QuelmarAction *next;
};

/* Registers a page once; a second registration of the name is ignored.
 * Only the lowest bit of each flag counts. Copies name and description. */
void quelmarRegister(const char *action, const char *description, OBJH *handler,
                     int password_protected, int atomic);

/* The same for a page producer of a module below the manager: the page's
 * text is what producer writes to a packer bound to the entry. */
void quelmarRegisterReport(const char *action, const char *description, PageProducer *producer,
                           int password_protected, int atomic);

/* Registers the built-in actions "menu" and "shutdown". Start-up only. */
void quelmarInit(void);

/* The registered action of that name, or NULL. */
QuelmarAction *quelmarFindAction(const char *action);

/* The first registered action (the registry in order), or NULL. */
QuelmarAction *quelmarActionList(void);

/* The password of the first line of list (in order) that names action or
 * "all", or NULL. The text belongs to the configuration. */
const char *quelmarPasswdGet(const quelmar_passwd *list, const char *action);

/* "public", "hidden", "disabled" or "protected", from the configured
 * passwords (Config.quelmar_passwd). */
const char *quelmarActionProtection(const QuelmarAction *at);

/*
 * Serves the cache_object request into entry (pending, with a MemObject and
 * no data; the caller keeps its lock): the page of the action named by the
 * URL "cache_object://host/action@password" (the menu without an action),
 * a 404 page for an unknown, disabled or hidden action, or a 401 page with a
 * Basic challenge whose realm is the action's name when its password is
 * needed and missing or wrong. The password may also come as Basic
 * credentials in an Authorization header, which take precedence; it is
 * compared in constant time and never logged. Every answer expires at once.
 * The entry is complete on return, except for a non-atomic action, whose
 * handler completes it later. fd is the client descriptor (for messages),
 * or -1.
 */
void objectcacheStart(int fd, request_t *request, StoreEntry *entry);
