/*
 * Redirectors: a pool of operator programs that may rewrite the URL of every
 * request that has passed http_access. Each request becomes one line
 * "URL client_addr/client_fqdn ident method"; the first word of the reply is
 * the new URL (301:URL or 302:URL asks for a redirect answer), an empty reply
 * keeps the URL. The client side asks (clientRedirectDone takes the answer);
 * main starts and stops the pool; the "redirector" page shows it.
 */
#pragma once

#include <netinet/in.h>

#include "http/url.h"
#include "lookup/helper.h"

struct MemBuf;
struct Packer;

/* Answer of a request, called once: the new URL (the reply up to its first
 * blank), or NULL when the URL stays. Valid only during the call. */
typedef void RedirectCallback(void *data, char *result);

/* Starts the pool when redirect_program is set; registers the "redirector"
 * page the first time. At start-up and after every reconfiguration. */
void redirectInit(void);
/* Stops the pool's processes; while shutting down also frees the pool. */
void redirectShutdown(void);

/* What a redirector is asked about one request. */
struct RedirectQuery {
    const char *url;            /* the URL worked with */
    const char *log_url;        /* the URL as the logs show it, or NULL for url */
    struct in_addr client_addr; /* the client address as logged (client_netmask applied) */
    const char *ident;          /* the connection's ident name; NULL or "" when none */
    method_t method;
};

/*
 * Asks a redirector for the new URL of a request. The query's texts are
 * used before this returns. Without redirect_program, handler(data, NULL)
 * runs before this returns; otherwise after the reply, and never once data
 * has become invalid.
 * REQUIRES: query with its url; handler; data is registered callback data.
 */
void redirectStart(const RedirectQuery *query, RedirectCallback *handler, void *data);

/*
 * Appends one request line "%s %s/%s %s %s\n" to mb: url, the dotted client
 * address, fqdn (or "-" when NULL), ident (or "-" when NULL or empty) and
 * the method name. In every field blanks and control characters are written
 * as %XX, so that no field can shift the others or add a line.
 */
void redirectFormatLine(MemBuf *mb, const char *url, struct in_addr client_addr, const char *fqdn,
                        const char *ident, const char *method);

/* The "redirector" page. */
void redirectStats(Packer *p);

/* The pool, or NULL before the first start with a program. */
extern helper *redirectors;
