/*
 * Proxy authentication: the credentials decoder, the "proxy_auth" verdict
 * with its cache of accepted users, and the authenticator pool (start, stop,
 * request lines, replies, the "authenticator" page).
 */
#include "lookup/authenticate.h"

#include <cstring>
#include <strings.h>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "lib/base64.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/ipc.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/wordlist.h"

MEM_RECORD_SIZE(MEM_ACL_PROXY_AUTH_USER, acl_proxy_auth_user);

static_assert(sizeof(((request_t *)nullptr)->auth_user_name) == PROXY_AUTH_USER_SZ,
              "a user name that is accepted fits the request's field whole");

helper *authenticators = nullptr;

/* One request to the pool (registered callback data). */
struct AuthenticateState {
    void *data; /* the requester's, locked */
    AuthenticateCallback *handler;
};

/* ---- credentials ---- */

/* A user name is one word of printable characters: with a blank the
 * authenticator could not tell where the name ends. */
static int aclProxyAuthUserNameIsSafe(const char *user)
{
    for (const unsigned char *p = (const unsigned char *)user; *p; p++) {
        if (*p <= 0x20 || *p == 0x7f)
            return 0;
    }
    return 1;
}

int aclDecodeProxyAuth(const char *value, ProxyAuthCredentials *cred)
{
    cred->user[0] = '\0';
    cred->passwd = nullptr;
    if (value == nullptr || strlen(value) <= 5)
        return 0;
    /* the scheme word and its blank are not examined */
    char *copy = xstrdup(value + 6);
    copy[strcspn(copy, "\n")] = '\0';
    size_t len = 0;
    char *decoded = base64DecodeAlloc(copy, &len);
    xfreeSecret(copy);
    int ok = 0;
    char *colon = strchr(decoded, ':');
    if (strlen(decoded) != len) {
        /* a zero byte would cut the name or the password short */
        debug(ACL_DEBUG_SECTION, 1)("aclDecodeProxyAuth: zero byte in proxy authorization header\n");
    } else if (colon == nullptr) {
        debug(ACL_DEBUG_SECTION, 1)("aclDecodeProxyAuth: no password in proxy authorization header\n");
    } else {
        *colon = '\0';
        const char *passwd = colon + 1;
        size_t user_len = strlen(decoded);
        if (user_len >= PROXY_AUTH_USER_SZ) {
            debug(ACL_DEBUG_SECTION, 1)("aclDecodeProxyAuth: user name of %d characters refused\n", (int)user_len);
        } else if (!aclProxyAuthUserNameIsSafe(decoded)) {
            debug(ACL_DEBUG_SECTION, 1)("aclDecodeProxyAuth: user name with a blank or control character refused\n");
        } else if (user_len + 1 + strlen(passwd) + 1 >= AUTH_REQUEST_LINE_SZ) {
            debug(ACL_DEBUG_SECTION, 1)("aclDecodeProxyAuth: credentials of user '%s' too long\n", decoded);
        } else {
            xstrncpy(cred->user, decoded, sizeof(cred->user));
            cred->passwd = xstrdup(passwd);
            ok = 1;
        }
    }
    /* wiped by length: the name's end and zero bytes inside hide the rest
     * from strlen */
    explicit_bzero(decoded, len);
    xfree(decoded);
    return ok;
}

void aclProxyAuthCredentialsClean(ProxyAuthCredentials *cred)
{
    xfreeSecret(cred->passwd);
    cred->passwd = nullptr;
}

/* ---- user records and the verdict cache ---- */

acl_proxy_auth_user *aclProxyAuthUserCreate(const char *user, const char *passwd)
{
    acl_proxy_auth_user *u = static_cast<acl_proxy_auth_user *>(memAllocate(MEM_ACL_PROXY_AUTH_USER));
    u->hash.key = xstrdup(user);
    u->hash.next = nullptr;
    u->passwd = xstrdup(passwd);
    u->passwd_ok = -1;
    u->expire = -1;
    return u;
}

void aclProxyAuthUserFree(acl_proxy_auth_user *auth_user)
{
    if (auth_user == nullptr)
        return;
    xfree(auth_user->hash.key);
    xfreeSecret(auth_user->passwd);
    memFree(auth_user, MEM_ACL_PROXY_AUTH_USER);
}

static acl_proxy_auth_user *aclProxyAuthCacheFind(const char *user)
{
    return reinterpret_cast<acl_proxy_auth_user *>(hash_lookup(proxy_auth_cache, user));
}

static void aclProxyAuthCacheDrop(acl_proxy_auth_user *u)
{
    hash_remove_link(proxy_auth_cache, &u->hash);
    aclProxyAuthUserFree(u);
}

/* Caches an accepted record in place of any older one of the same name, so
 * that checks validating one user at the same time leave one record. */
static void aclProxyAuthCacheAdd(acl_proxy_auth_user *u)
{
    acl_proxy_auth_user *old = aclProxyAuthCacheFind(static_cast<const char *>(u->hash.key));
    if (old)
        aclProxyAuthCacheDrop(old);
    hash_join(proxy_auth_cache, &u->hash);
}

/* The verdict for decoded credentials; see aclMatchProxyAuth. */
static int aclProxyAuthVerdict(const wordlist *users, const ProxyAuthCredentials *cred,
                               acl_proxy_auth_user *auth_user, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (auth_user) {
        xassert(auth_user == checklist->auth_user);
        if (auth_user->passwd_ok == 1) {
            debug(ACL_DEBUG_SECTION, 4)("aclMatchProxyAuth: user '%s' validated OK\n", cred->user);
            xstrncpy(r->auth_user_name, cred->user, sizeof(r->auth_user_name));
            if (Config.authenticate_ttl > 0) {
                checklist->auth_user = nullptr;
                auth_user->expire = currentSeconds + Config.authenticate_ttl;
                aclProxyAuthCacheAdd(auth_user);
            }
            /* Otherwise a verdict is fresh only for the check that obtained
             * it: the record stays with the check and answers its further
             * tests, and nothing is cached that would already have lapsed. */
            return aclMatchUser(users, cred->user);
        }
        xassert(auth_user->passwd_ok == 0);
        debug(ACL_DEBUG_SECTION, 4)("aclMatchProxyAuth: authentication failed for user '%s'\n", cred->user);
        checklist->auth_user = nullptr;
        aclProxyAuthUserFree(auth_user);
        if (r->auth_user_name[0] == '\0')
            xstrncpy(r->auth_user_name, cred->user, sizeof(r->auth_user_name));
        return -2;
    }
    xassert(proxy_auth_cache != nullptr);
    acl_proxy_auth_user *u = aclProxyAuthCacheFind(cred->user);
    if (u == nullptr) {
        debug(ACL_DEBUG_SECTION, 4)("aclMatchProxyAuth: user '%s' not yet known\n", cred->user);
        return -1;
    }
    if (xsecretEqual(u->passwd, cred->passwd) && u->expire > currentSeconds) {
        debug(ACL_DEBUG_SECTION, 5)("aclMatchProxyAuth: user '%s' previously validated\n", cred->user);
        xstrncpy(r->auth_user_name, cred->user, sizeof(r->auth_user_name));
        return aclMatchUser(users, cred->user);
    }
    debug(ACL_DEBUG_SECTION, 4)("aclMatchProxyAuth: user '%s' password mismatch/timeout\n", cred->user);
    aclProxyAuthCacheDrop(u);
    return -1;
}

int aclMatchProxyAuth(const wordlist *users, const char *proxy_auth, acl_proxy_auth_user *auth_user,
                      aclCheck_t *checklist)
{
    ProxyAuthCredentials cred;
    if (!aclDecodeProxyAuth(proxy_auth, &cred))
        return -2;
    debug(ACL_DEBUG_SECTION, 5)("aclMatchProxyAuth: checking user '%s'\n", cred.user);
    int k = aclProxyAuthVerdict(users, &cred, auth_user, checklist);
    aclProxyAuthCredentialsClean(&cred);
    return k;
}

/* ---- the authenticator pool ---- */

static void authenticateHandleReply(void *data, char *reply)
{
    AuthenticateState *state = static_cast<AuthenticateState *>(data);
    debug(AUTH_DEBUG_SECTION, 5)("authenticateHandleReply: {%s}\n", reply ? reply : "<NULL>");
    if (reply) {
        char *t = strchr(reply, ' ');
        if (t)
            *t = '\0';
        if (*reply == '\0')
            reply = nullptr;
    }
    void *requester = state->data;
    if (cbdataValid(requester))
        state->handler(requester, reply);
    cbdataUnlock(requester);
    cbdataFree(state);
}

void authenticateStart(const acl_proxy_auth_user *auth_user, AuthenticateCallback *handler, void *data)
{
    xassert(auth_user);
    xassert(handler);
    const char *user = static_cast<const char *>(auth_user->hash.key);
    debug(AUTH_DEBUG_SECTION, 5)("authenticateStart: '%s'\n", user);
    if (Config.authenticate_program == nullptr) {
        handler(data, nullptr);
        return;
    }
    /* every request stays exactly one line */
    if (strpbrk(user, "\r\n") || strpbrk(auth_user->passwd, "\r\n")) {
        debug(AUTH_DEBUG_SECTION, 1)("authenticateStart: line break in the credentials of '%s' refused\n", user);
        handler(data, nullptr);
        return;
    }
    char buf[AUTH_REQUEST_LINE_SZ];
    int n = snprintf(buf, sizeof(buf), "%s %s\n", user, auth_user->passwd);
    if (n < 0 || n >= (int)sizeof(buf)) {
        /* never sent cut: a cut password would be another password */
        explicit_bzero(buf, sizeof(buf));
        handler(data, nullptr);
        return;
    }
    AuthenticateState *state = static_cast<AuthenticateState *>(xcalloc(1, sizeof(AuthenticateState)));
    cbdataAdd(state, cbdataXfree, 0);
    state->data = data;
    cbdataLock(data);
    state->handler = handler;
    helperSubmit(authenticators, buf, authenticateHandleReply, state);
    explicit_bzero(buf, (size_t)n);
}

static const HelperPoolKind authenticatePoolKind = {
    .id_name = "authenticator",
    .page_name = "authenticator",
    .page_description = "User Authenticator Stats",
    .page = authenticateStats,
};

void authenticateInit(void)
{
    wordlist *cmdline = nullptr;
    for (const wordlist *w = Config.authenticate_program; w; w = w->next)
        wordlistAdd(&cmdline, w->key);
    helperPoolStart(&authenticators, &authenticatePoolKind, Config.authenticate_children, cmdline);
}

void authenticateShutdown(void)
{
    helperPoolStop(&authenticators);
}

void authenticateStats(Packer *p)
{
    packerPrintf(p, "Authenticator Statistics:\n");
    if (authenticators)
        helperStats(p, authenticators);
}
