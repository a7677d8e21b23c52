/*
 * The cache manager: the password rules that decide who may read the report
 * pages ("actions") of the registry (runtime/quelmar_registry.h), the two
 * built-in actions "menu" and "shutdown", and the serving of "cache_object"
 * requests, the row of the protocol table (http/protocol_table.h) that
 * forwarding hands them to: the
 * one place where a page's packer is bound to a store entry.
 */
#pragma once

#include "runtime/quelmar_registry.h"

struct StoreEntry;
struct quelmar_passwd;
struct request_t;

/* Size of each part (host, action, password) of a parsed cache_object URL;
 * URLs are shorter than MAX_URL, so no part can exceed it. */
#define QUELMAR_URL_PART_SZ 4096

/* Registers the built-in actions "menu" and "shutdown" and the row of
 * the cache_object scheme: answered by objectcacheStart, never cached. Start-up
 * only. */
void quelmarInit(void);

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
 * The entry is complete on return, except for a page written in slices,
 * which completes it when it finishes. fd is the client descriptor (for
 * messages), or -1.
 */
void objectcacheStart(int fd, request_t *request, StoreEntry *entry);

/*
 * A record for a page written in slices, bound to entry (pending, with a
 * MemObject), which it locks until the page ends: quelmarPageFinish
 * completes the entry, quelmarPageDrop leaves it as it is. The page is gone
 * once the entry is aborted, and lags while forwarding would defer a
 * server's reads into it (fwdShouldDeferRead).
 */
QuelmarPage *quelmarPageCreate(StoreEntry *entry);
