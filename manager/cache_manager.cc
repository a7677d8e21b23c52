/*
 * The cache manager: the password lookup and protection words, the "menu"
 * and "shutdown" actions, the request path (parsing a cache_object URL, the
 * credentials, the password check and the reply) and the binding of a page
 * written in slices to its entry.
 */
#include "manager/cache_manager.h"

#include <cstdio>
#include <cstring>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/protocol_table.h"
#include "lib/util.h"
#include "pages/errorpage.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "store/store.h"
#include "store/store_packer.h"

/* One parsed request; lives only during objectcacheStart. */
struct QuelmarRequest {
    StoreEntry *entry; /* locked while referenced */
    // Holds "menu" when the URL names no action, so the code after parsing never meets a NULL
    // here.
    char *action;      /* owned */
    // Comes from Basic credentials alone, since a URL carries no user. Messages print "<unknown>"
    // while it is NULL.
    char *user_name;   /* owned, or NULL */
    char *passwd;      /* owned, or NULL; a secret: never logged */
};

// Walks the lines in order and stops at the first match, so "all" on an early line hides every
// later one. With {"early", "all"} before {"late", "test_secret"}, test_secret gets "early". Names
// are compared whole and with their case.
const char *quelmarPasswdGet(const quelmar_passwd *list, const char *action)
{
    for (const quelmar_passwd *p = list; p; p = p->next)
        for (const wordlist *w = p->actions; w; w = w->next)
            if (strcmp(w->key, action) == 0 || strcmp(w->key, "all") == 0)
                return p->passwd;
    // NULL means that no line applies, which is not the same as the password "none": callers then
    // fall back on the action's own pw_req flag.
    return nullptr;
}

// Turns the password lookup into a word for the menu, which the URL parser also uses to turn
// requests away. The rules here and in quelmarCheckPassword must agree, or the menu would promise
// something the check refuses.
const char *quelmarActionProtection(const QuelmarAction *at)
{
    const char *pwd = quelmarPasswdGet(Config.quelmar_passwd, at->action);
    if (pwd == nullptr)
        return at->flags.pw_req ? "hidden" : "public";
    if (strcmp(pwd, "disable") == 0)
        return "disabled";
    if (strcmp(pwd, "none") == 0)
        return "public";
    // Any other text is a real password. "disable" and "none" were taken as keywords above, so
    // neither can serve as one.
    return "protected";
}

static void quelmarMenu(Packer *p)
{
    // Lists hidden and disabled actions too, each with its word, although a request for them is
    // answered with 404.
    for (const QuelmarAction *a = quelmarActionList(); a; a = a->next)
        packerPrintf(p, " %-22s\t%s\t%s\n", a->action, a->desc, quelmarActionProtection(a));
}

static void quelmarShutdown(Packer *)
{
    debug(16, 0)("Shutdown by command.\n");
    // Writes nothing to the page, so a successful reply has headers and an empty body. The request
    // still runs to its end after this call.
    shutdownSignal(0);
}

static int quelmarNeverCachable(const request_t *, const char *)
{
    return 0;
}

void quelmarInit(void)
{
    /* Pages are answered here, never cached, and an accelerator-only
     * cache serves them too. */
    protocolRegister({.scheme = PROTO_CACHEOBJ,
                      .answer = objectcacheStart,
                      .cachable = quelmarNeverCachable,
                      .accelerated = 1});
    // The last two arguments are the pw_req and atomic flags. With no password line the menu is
    // thus "public", while shutdown is "hidden" and cannot be requested until a line covers it.
    quelmarRegister("menu", "This Cachemanager Menu", quelmarMenu, 0, 1);
    quelmarRegister("shutdown", "Shut Down the Brelk Process", quelmarShutdown, 1, 1);
}

// Frees the record and the strings it owns. The lock on the entry is not released here, so the
// caller must do that itself.
static void quelmarRequestFree(QuelmarRequest *mgr)
{
    xfree(mgr->action);
    xfree(mgr->user_name);
    /* The password does not linger in freed memory. */
    xfreeSecret(mgr->passwd);
    xfree(mgr);
}

/* A new request record from the URL, or NULL (404) for an action that is
 * unknown, disabled or hidden. */
static QuelmarRequest *quelmarParseUrl(const char *url)
{
    static char host[QUELMAR_URL_PART_SZ];
    static char request[QUELMAR_URL_PART_SZ];
    static char password[QUELMAR_URL_PART_SZ];
    // sscanf leaves a buffer alone when its part is missing, and these are static, so text from
    // the previous request would otherwise remain.
    host[0] = request[0] = password[0] = '\0';
    int t = sscanf(url, "cache_object://%4095[^/]/%4095[^@]@%4095s", host, request, password);
    QuelmarRequest *mgr = (QuelmarRequest *)xcalloc(1, sizeof(QuelmarRequest));
    if (t < 2) {
        mgr->action = xstrdup("menu");
    } else {
        const QuelmarAction *a = quelmarFindAction(request);
        if (a == nullptr) {
            debug(16, 1)("quelmarParseUrl: action '%s' not found\n", request);
            // No string has been attached yet, so freeing the bare record is enough.
            xfree(mgr);
            mgr = nullptr;
        } else {
            const char *prot = quelmarActionProtection(a);
            // The client gets the same 404 as for an unknown name; the reason goes to the log
            // only. The default menu above skips this test, so a disabled menu is refused later by
            // quelmarCheckPassword.
            if (strcmp(prot, "disabled") == 0 || strcmp(prot, "hidden") == 0) {
                debug(16, 1)("quelmarParseUrl: action '%s' is %s\n", request, prot);
                xfree(mgr);
                mgr = nullptr;
            } else {
                mgr->action = xstrdup(request);
                if (t == 3)
                    mgr->passwd = xstrdup(password);
            }
        }
    }
    // The buffer is static and would keep the clear text until the next request.
    memset(password, 0, sizeof(password));
    return mgr;
}

/* Basic credentials replace a password from the URL. */
static void quelmarParseHeaders(QuelmarRequest *mgr, const request_t *request)
{
    const char *basic_cookie = httpHeaderGetAuth(&request->header, HDR_AUTHORIZATION, "Basic");
    if (basic_cookie == nullptr)
        return;
    // The first colon ends the user name, so a password may contain colons: "u:a:b:c" is user "u"
    // with password "a:b:c".
    const char *colon = strchr(basic_cookie, ':');
    if (colon == nullptr) {
        /* Without a colon the whole text may be a password. */
        debug(16, 1)("quelmarParseHeaders: unknown basic_cookie format '%s'\n",
                     CONFIG_PASSWORD_MASK);
        // The record is left as it was, so a password from the URL still counts.
        return;
    }
    xfree(mgr->user_name);
    // The extra zeroed byte terminates the copy. For "admin:s3cret" the colon is at offset 5, so 6
    // bytes are allocated and 5 copied.
    mgr->user_name = (char *)xcalloc(colon - basic_cookie + 1, 1);
    memcpy(mgr->user_name, basic_cookie, colon - basic_cookie);
    xfreeSecret(mgr->passwd);
    mgr->passwd = xstrdup(colon + 1);
}

/* 1 when the request may run its action. */
static int quelmarCheckPassword(const QuelmarRequest *mgr)
{
    // The keywords must be tested before the supplied password: "none" has to pass without one,
    // and sending the word "disable" must not open a disabled action.
    const char *pwd = quelmarPasswdGet(Config.quelmar_passwd, mgr->action);
    const QuelmarAction *a = quelmarFindAction(mgr->action);
    if (a == nullptr)
        return 0;
    if (pwd == nullptr)
        return !a->flags.pw_req;
    if (strcmp(pwd, "disable") == 0)
        return 0;
    if (strcmp(pwd, "none") == 0)
        return 1;
    if (mgr->passwd == nullptr)
        return 0;
    return xsecretEqual(pwd, mgr->passwd);
}

void objectcacheStart(int fd, request_t *request, StoreEntry *entry)
{
    const char *clean_url = urlCanonicalCleanForm(request);
    debug(16, 3)("objectcacheStart: '%s'\n", clean_url);
    // The entry's own URL is parsed because it still carries the password, while messages and the
    // error page use the clean form.
    QuelmarRequest *mgr = quelmarParseUrl(storeUrl(entry));
    if (mgr == nullptr) {
        ErrorState *err = errorStateCreate(ERR_INVALID_URL, HTTP_NOT_FOUND);
        err->url = xstrdup(clean_url);
        errorAppendToEntry(entry, err);
        entry->expires = currentSeconds;
        // The entry has not been locked and no request record exists, so there is nothing to
        // release.
        return;
    }
    mgr->entry = entry;
    // Keeps the entry valid until the unlock at the end, whichever branch completes it.
    storeLockObject(entry);
    entry->expires = currentSeconds;
    // The range test must come before the table is indexed. An fd of -1 gives "[unknown]".
    const char *client = (fd >= 0 && fd < Brelk_MaxFD && fd_table[fd].flags.open)
                             ? fd_table[fd].remote_addr
                             : "[unknown]";
    debug(16, 5)("QUELMAR: %s requesting '%s'\n", client, mgr->action);
    // Must run before the check, so that credentials from the header can replace the URL's
    // password.
    quelmarParseHeaders(mgr, request);
    const char *user = mgr->user_name ? mgr->user_name : "<unknown>";
    if (!quelmarCheckPassword(mgr)) {
        if (mgr->passwd)
            debug(16, 1)("QUELMAR: %s@%s: incorrect password for '%s'\n", user, client,
                         mgr->action);
        else
            debug(16, 1)("QUELMAR: %s@%s: password needed for '%s'\n", user, client,
                         mgr->action);
        ErrorState *err = errorStateCreate(ERR_CACHE_MGR_ACCESS_DENIED, HTTP_UNAUTHORIZED);
        err->request = requestLink(request);
        HttpReply *rep = errorMakeReply(err);
        errorStateRelease(err);
        /* Each action may have a password of its own: the realm names it. */
        httpHeaderPutAuth(&rep->header, "Basic", mgr->action);
        HttpReply *stored = entry->mem_obj->reply;
        // The challenge header has to be in the reply before this point, because the next call
        // writes the reply into the entry.
        httpReplyAbsorb(stored, rep);
        httpReplySwapOut(stored, entry);
        entry->expires = currentSeconds;
        storeComplete(entry);
    } else {
        debug(16, 1)("QUELMAR: %s@%s requesting '%s'\n", user, client, mgr->action);
        const QuelmarAction *a = quelmarFindAction(mgr->action);
        xassert(a != nullptr);
        // Buffering starts before the headers are written, so on the producer path headers and
        // page are held together until the flush.
        if (a->flags.atomic)
            storeBuffer(entry);
        HttpReply *rep = entry->mem_obj->reply;
        // The entry's reply must still be unused; an entry that already has a status stops the
        // process here.
        xassert(0 == rep->sline.status);
        // The length is given as -1 because the body has not been produced yet.
        httpReplySetHeaders(rep, 1.0, HTTP_OK, nullptr, "text/plain", -1, currentSeconds,
                            currentSeconds);
        httpReplySwapOut(rep, entry);
        if (a->start) {
            // The page record takes its own lock on the entry, so the unlock below is harmless to
            // it. Completing the entry is left to the page's finish operation.
            a->start(quelmarPageCreate(entry));
        } else {
            Packer p;
            packerToStoreInit(&p, entry);
            a->producer(&p);
            packerClean(&p);
            if (a->flags.atomic)
                storeBufferFlush(entry);
            storeComplete(entry);
        }
    }
    quelmarRequestFree(mgr);
    storeUnlockObject(entry);
}

/* ---- pages written in slices ---- */

static StoreEntry *quelmarPageEntry(const QuelmarPage *page)
{
    return static_cast<StoreEntry *>(page->data);
}

static int quelmarPageEntryGone(const QuelmarPage *page)
{
    return EBIT_TEST(quelmarPageEntry(page)->flags, ENTRY_ABORTED) ? 1 : 0;
}

static int quelmarPageEntryLagging(const QuelmarPage *page)
{
    // There is no server connection behind a page, hence the descriptor -1.
    return fwdShouldDeferRead(-1, quelmarPageEntry(page));
}

static void quelmarPageRelease(QuelmarPage *page)
{
    // Fetched first because the page is freed before the unlock. The unlock comes last, since the
    // packer is bound to the entry and this may be its last reference.
    StoreEntry *entry = quelmarPageEntry(page);
    packerClean(&page->packer);
    page->data = nullptr;
    xfree(page);
    storeUnlockObject(entry);
}

static void quelmarPageEntryFinish(QuelmarPage *page)
{
    // Completes the entry while the page's lock still holds it; the release then ends the page.
    storeComplete(quelmarPageEntry(page));
    quelmarPageRelease(page);
}

// finish and drop differ only in storeComplete: a dropped page releases its resources but leaves
// its entry incomplete.
static const QuelmarPageOps quelmarPageEntryOps = {
    .gone = quelmarPageEntryGone,
    .lagging = quelmarPageEntryLagging,
    .finish = quelmarPageEntryFinish,
    .drop = quelmarPageRelease,
};

QuelmarPage *quelmarPageCreate(StoreEntry *entry)
{
    xassert(entry);
    QuelmarPage *page = (QuelmarPage *)xcalloc(1, sizeof(QuelmarPage));
    packerToStoreInit(&page->packer, entry);
    page->ops = &quelmarPageEntryOps;
    page->data = entry;
    // Paired with the unlock in quelmarPageRelease, which both finish and drop reach.
    storeLockObject(entry);
    return page;
}
