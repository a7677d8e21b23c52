/*
 * Ident lookups (RFC 1413): asks the client's host, on TCP port 113, which
 * user owns one client connection. Lookups for the same pair of socket
 * addresses share one query while it is in progress, and every waiter gets
 * its answer. Nothing is cached: the client side and the access checks keep
 * the answer with the connection. Started by the client side at accept time
 * ("ident_lookup_access") and by access checks that test "ident" ACLs.
 */
#pragma once

#include <netinet/in.h>

/* Debug section of ident lookups. */
#define IDENT_DEBUG_SECTION 30
/* The ident service's port on the client's host. */
#define IDENT_PORT 113

/* Answer of a lookup, called once: the user name, or NULL when there is
 * none. The name is valid only during the call. */
typedef void IdentCallback(const char *ident, void *data);

/* Makes the table of queries in progress; once, at start-up (later calls do
 * nothing). REQUIRES: before the first identStart. */
void identInit(void);

/*
 * Asks for the user of the connection between me (the proxy's local socket
 * address of the client connection) and peer (the client's), or joins the
 * query in progress for the same pair. callback(name or NULL, data) is called
 * once, unless data has become invalid by then: before this returns when no
 * socket can be opened, otherwise after the answer, a refused or failed
 * connection, or "ident_timeout" seconds without a connection or without an
 * answer. REQUIRES: data is registered callback data (locked meanwhile).
 */
void identStart(const struct sockaddr_in *me, const struct sockaddr_in *peer, IdentCallback *callback,
                void *data);
