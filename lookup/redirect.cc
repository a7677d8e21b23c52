/*
 * Redirectors: starting and stopping the pool, the request line of each
 * request, the reply handling, and the "redirector" page.
 */
#include "lookup/redirect.h"

#include <arpa/inet.h>

#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/util.h"
#include "lookup/fqdncache.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/ipc.h"
#include "runtime/quelmar_registry.h"
#include "runtime/wordlist.h"

/* Debug section of the redirectors. */
#define REDIRECT_DEBUG_SECTION 29

helper *redirectors = nullptr;

/* One outstanding request (registered callback data). */
struct RedirectState {
    void *data;       /* the caller's, locked */
    char *orig_url;   /* owned */
    RedirectCallback *handler;
};

// Only the separators and the newline are appended unescaped. No terminating NUL is added, so
// mb.size counts just the line; redirectStart adds the NUL itself.
void redirectFormatLine(MemBuf *mb, const char *url, struct in_addr client_addr, const char *fqdn,
                        const char *ident, const char *method)
{
    char addr[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &client_addr, addr, sizeof(addr)) == nullptr)
        xstrncpy(addr, "0.0.0.0", sizeof(addr));
    memBufAppendEscaped(mb, url);
    memBufAppend(mb, " ", 1);
    memBufAppendEscaped(mb, addr);
    memBufAppend(mb, "/", 1);
    memBufAppendEscaped(mb, fqdn ? fqdn : dashString);
    memBufAppend(mb, " ", 1);
    memBufAppendEscaped(mb, ident && *ident ? ident : dashString);
    memBufAppend(mb, " ", 1);
    memBufAppendEscaped(mb, method);
    memBufAppend(mb, "\n", 1);
}

// Ends one request: shortens the reply in place, passes it on and frees the state. A NULL reply,
// as when the helper ended without answering, reaches the handler as "URL unchanged".
static void redirectHandleReply(void *data, char *reply)
{
    RedirectState *r = static_cast<RedirectState *>(data);
    debug(REDIRECT_DEBUG_SECTION, 5)("redirectHandleRead: {%s}\n", reply ? reply : "<NULL>");
    if (reply) {
        char *t = strchr(reply, ' ');
        if (t)
            *t = '\0';
        if (*reply == '\0')
            reply = nullptr;
    }
    // Validity is read while the lock is still held, since data that was invalidated meanwhile may
    // not outlast the unlock.
    int valid = cbdataValid(r->data);
    cbdataUnlock(r->data);
    if (valid)
        r->handler(r->data, reply);
    xfree(r->orig_url);
    cbdataFree(r);
}

void redirectStart(const RedirectQuery *query, RedirectCallback *handler, void *data)
{
    xassert(query && query->url);
    xassert(handler);
    debug(REDIRECT_DEBUG_SECTION, 5)("redirectStart: '%s'\n", query->log_url ? query->log_url : query->url);
    if (Config.redirect_program == nullptr) {
        handler(data, nullptr);
        return;
    }
    RedirectState *r = static_cast<RedirectState *>(xcalloc(1, sizeof(RedirectState)));
    // The state is itself registered as callback data, because it is handed to helperSubmit as
    // such; cbdataFree in redirectHandleReply is its counterpart.
    cbdataAdd(r, cbdataXfree, 0);
    r->orig_url = xstrdup(query->url);
    r->handler = handler;
    r->data = data;
    cbdataLock(r->data);
    MemBuf mb;
    memBufDefInit(&mb);
    /* only a name already cached: no lookup is started for a redirector */
    redirectFormatLine(&mb, r->orig_url, query->client_addr, fqdncache_gethostbyaddr(query->client_addr, 0),
                       query->ident, methodNames[query->method]);
    // helperSubmit gets only a pointer and no length, so the line needs a terminating NUL.
    memBufAppend(&mb, "", 1);
    helperSubmit(redirectors, mb.buf, redirectHandleReply, r);
    memBufClean(&mb);
}

static const HelperPoolKind redirectPoolKind = {
    .id_name = "redirector",
    .page_name = "redirector",
    .page_description = "URL Redirector Stats",
    .page = redirectStats,
};

void redirectInit(void)
{
    // Without a program the command line stays NULL, yet helperPoolStart is still called, since
    // the page has to be registered either way.
    wordlist *cmdline = nullptr;
    if (Config.redirect_program)
        wordlistAdd(&cmdline, Config.redirect_program);
    helperPoolStart(&redirectors, &redirectPoolKind, Config.redirect_children, cmdline);
}

void redirectShutdown(void)
{
    helperPoolStop(&redirectors);
}

void redirectStats(Packer *p)
{
    packerPrintf(p, "Redirector Statistics:\n");
    // The page can be asked for when no pool was ever started.
    if (redirectors)
        helperStats(p, redirectors);
}
