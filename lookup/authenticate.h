/*
 * Proxy authentication: decoding Basic credentials, the per-user verdict
 * cache (proxy_auth_cache) behind the "proxy_auth" ACL test, and the pool of
 * authenticator processes with its line protocol ("user password" in, a line
 * beginning with "OK" for accepted credentials out) and its "authenticator"
 * page. The ACL test (acl_match.cc) and the full check (acl_check.cc) call
 * in here; main starts and stops the pool.
 *
 * Passwords are secrets: they are compared in constant time, wiped when the
 * record holding them is freed and never written to any log.
 */
#pragma once

#include <ctime>

#include "lib/hash.h"
#include "lookup/helper.h"

struct aclCheck_t;
struct Packer;
struct wordlist;

/* Debug section of the authenticator pool (the ACL side uses 28). */
#define AUTH_DEBUG_SECTION 29
/* Room for a user name: the request's auth_user_name field. Longer names are
 * refused, never shortened. */
#define PROXY_AUTH_USER_SZ 64
/* Size of an authenticator request line; credentials that do not fit whole
 * are refused. */
#define AUTH_REQUEST_LINE_SZ 8192

/* One user being validated or validated (pool "acl_proxy_auth_user"). While
 * the authenticator works it belongs to the check whose auth_user it is;
 * accepted with a positive authenticate_ttl it moves to proxy_auth_cache. */
struct acl_proxy_auth_user {
    hash_link hash; /* key: owned copy of the user name */
    char *passwd;   /* owned; wiped when freed */
    int passwd_ok;  /* -1 not answered yet, 1 accepted, 0 refused */
    time_t expire;  /* a cached acceptance counts until then; -1 not validated */
};

/* Answer of an authenticator request, called once: reply is the first word
 * of the reply line, or NULL when there was no usable answer. Valid only
 * during the call. */
typedef void AuthenticateCallback(void *data, char *reply);

/* Decoded credentials; passwd is owned and must go through
 * aclProxyAuthCredentialsClean. */
struct ProxyAuthCredentials {
    char user[PROXY_AUTH_USER_SZ];
    char *passwd;
};

/*
 * Decodes the value of a credentials header ("Basic " and base64 of
 * "user:password"; the first six characters are skipped unexamined, the rest
 * is cut at a line feed) into *cred. Returns 1, or 0 with nothing to clean
 * when the value is missing or at most 5 characters long, has no ":", holds a
 * zero byte, a user name longer than 63 characters or one with a blank or a
 * control character, or credentials too long for one request line.
 */
int aclDecodeProxyAuth(const char *value, ProxyAuthCredentials *cred);
/* Wipes and frees the password of decoded credentials. */
void aclProxyAuthCredentialsClean(ProxyAuthCredentials *cred);

/*
 * The "proxy_auth" test after the header was chosen: 1 accepted and the user
 * listed in users (a word equal to the name, or "REQUIRED"); 0 accepted but
 * not listed; -1 not known yet (the authenticator must be asked); -2 no
 * usable credentials, or refused. auth_user is the check's own record when a
 * verdict has just come in for it (it is then consumed: cached, kept with
 * the check when authenticate_ttl is 0 or below, or freed), else NULL.
 * Records the user name in the request's auth_user_name.
 * REQUIRES: checklist->request; proxy_auth_cache exists.
 */
int aclMatchProxyAuth(const wordlist *users, const char *proxy_auth, acl_proxy_auth_user *auth_user,
                      aclCheck_t *checklist);

/* A new record for user and a copy of passwd, not yet validated. The caller
 * owns it and frees it with aclProxyAuthUserFree. */
acl_proxy_auth_user *aclProxyAuthUserCreate(const char *user, const char *passwd);
/* Wipes the password and frees the record; NULL is ignored.
 * REQUIRES: the record is not in proxy_auth_cache. */
void aclProxyAuthUserFree(acl_proxy_auth_user *auth_user);

/*
 * Sends auth_user's name and password to an authenticator. handler(data,
 * reply) is called exactly once unless data becomes invalid first; at once
 * (before this returns) with NULL when no authenticate_program is configured
 * or the name or password holds a carriage return or line feed. auth_user is
 * read only now. REQUIRES: auth_user, handler; data is registered callback
 * data.
 */
void authenticateStart(const acl_proxy_auth_user *auth_user, AuthenticateCallback *handler, void *data);

/* Starts the pool from authenticate_program and authenticate_children
 * (nothing without a program); registers the "authenticator" page the first
 * time. At start-up and after every reconfiguration. */
void authenticateInit(void);
/* Stops the pool's processes; while shutting down also frees the pool. */
void authenticateShutdown(void);
/* The "authenticator" page. */
void authenticateStats(Packer *p);

/* The pool, or NULL before the first start with a program. */
extern helper *authenticators;
