/*
 * ACL tests: one ACL against one access check in progress. A test never
 * waits: when the value it needs is not cached yet it marks the lookup the
 * check has to make, says that the value is missing and answers no match
 * for now; the access check (acl_check.cc) makes the lookup and tests the
 * line again. Matching moves a matched pattern, range or value to the
 * second place of its list and splays the address and domain trees.
 */
#include <arpa/inet.h>

#include <cstring>

#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "lookup/acl_private.h"
#include "lookup/asn.h"
#include "lookup/authenticate.h"
#include "lookup/fqdncache.h"
#include "lookup/ipcache.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

/* What a test compares when a lookup was made and brought nothing. */
static const char *const aclNoHostName = "none";
static const uint32_t aclNoAddress = 0xffffffffu; /* network order too */

/* Moves node, which follows prev, right behind the head of its list, so
 * that values that match often are found early without ever replacing the
 * first one. Nothing when node is the head or already second. */
template <typename T>
static void aclMoveBehindHead(T *head, T *prev, T *node)
{
    if (prev == nullptr || prev == head)
        return;
    prev->next = node->next;
    node->next = head->next;
    head->next = node;
}

static const char *aclAddrText(struct in_addr a, char *buf, size_t size)
{
    if (inet_ntop(AF_INET, &a, buf, (socklen_t)size) == nullptr)
        xstrncpy(buf, "?", size);
    return buf;
}

/*
 * The waiting rule: the value of slot is not cached. When the lookup has
 * not been made for this check, mark it needed, note the missing value and
 * return 1 (the test answers 0 for now); when it was made and brought
 * nothing, return 0 so that the caller tests the fallback. A slot that is
 * only marked needed still counts as not looked up: a fast check never
 * makes lookups, and it must not take the fallback for the real value.
 */
static int aclValueMissing(aclCheck_t *checklist, acl_type_t slot, const char *who, const acl *a,
                           const char *what)
{
    acl_lookup_state_t s = checklist->state[slot];
    if (s == ACL_LOOKUP_PENDING || s == ACL_LOOKUP_DONE)
        return 0;
    debug(ACL_DEBUG_SECTION, 3)("%s: Can't yet compare '%s' ACL for '%s'\n", who, a->name, what);
    checklist->state[slot] = ACL_LOOKUP_NEEDED;
    checklist->value_missing = 1;
    return 1;
}

/* A check without a request (the accept-time ident check) has nothing to
 * compare for the types that read the request. Such a test cannot be
 * decided, so it counts as missing: the fast check then denies instead of
 * letting a negated ACL or a skipped deny line decide. */
static int aclNoRequest(aclCheck_t *checklist)
{
    checklist->value_missing = 1;
    return 0;
}

/* ---- the per-kind tests ---- */

static int aclIpSearchNodeCompare(const void *data, SplayNode *n)
{
    return aclIpEntryCompare(*static_cast<const struct in_addr *>(data), static_cast<const acl_ip_data *>(n->data));
}

int aclMatchIp(SplayNode **tree, struct in_addr addr)
{
    int found = 0;
    if (*tree) {
        *tree = splaySplay(&addr, *tree, aclIpSearchNodeCompare);
        found = splayLastResult == 0;
    }
    char buf[INET_ADDRSTRLEN];
    debug(ACL_DEBUG_SECTION, 3)("aclMatchIp: '%s' %s\n", aclAddrText(addr, buf, sizeof(buf)),
                                found ? "found" : "NOT found");
    return found;
}

static int aclDomainSearchNodeCompare(const void *data, SplayNode *n)
{
    return aclDomainSearchCompare(static_cast<const char *>(data), static_cast<const char *>(n->data));
}

int aclMatchDomainList(SplayNode **tree, const char *host)
{
    if (host == nullptr)
        return 0;
    debug(ACL_DEBUG_SECTION, 3)("aclMatchDomainList: checking '%s'\n", host);
    int found = 0;
    if (*tree) {
        *tree = splaySplay(host, *tree, aclDomainSearchNodeCompare);
        found = splayLastResult == 0;
    }
    debug(ACL_DEBUG_SECTION, 3)("aclMatchDomainList: '%s' %s\n", host, found ? "found" : "NOT found");
    return found;
}

int aclMatchRegex(relist **list, const char *text)
{
    if (text == nullptr)
        return 0;
    debug(ACL_DEBUG_SECTION, 3)("aclMatchRegex: checking '%s'\n", text);
    relist *first = *list;
    relist *prev = nullptr;
    for (relist *r = first; r; prev = r, r = r->next) {
        debug(ACL_DEBUG_SECTION, 3)("aclMatchRegex: looking for '%s'\n", r->pattern);
        if (regexec(&r->regex, text, 0, nullptr, 0) == 0) {
            aclMoveBehindHead(first, prev, r);
            return 1;
        }
    }
    return 0;
}

int aclMatchTime(const acl_time_data *data, time_t when)
{
    /* The conversion is kept while the second does not change. */
    static time_t last_when = (time_t)-1;
    static struct tm tm;
    xassert(data != nullptr);
    if (when != last_when) {
        localtime_r(&when, &tm);
        last_when = when;
    }
    int m = tm.tm_hour * 60 + tm.tm_min;
    debug(ACL_DEBUG_SECTION, 3)("aclMatchTime: checking %d in %d-%d, weekbits=%x\n", m, data->start, data->stop,
                                data->weekbits);
    if (m < data->start || m > data->stop)
        return 0;
    return (data->weekbits >> tm.tm_wday) & 1;
}

int aclMatchUser(const wordlist *data, const char *user)
{
    if (user == nullptr)
        return 0;
    debug(ACL_DEBUG_SECTION, 3)("aclMatchUser: checking '%s'\n", user);
    for (const wordlist *w = data; w; w = w->next) {
        debug(ACL_DEBUG_SECTION, 3)("aclMatchUser: looking for '%s'\n", w->key);
        if (strcmp(w->key, "REQUIRED") == 0 && *user != '\0' && strcmp(user, "-") != 0)
            return 1;
        if (strcmp(w->key, user) == 0)
            return 1;
    }
    return 0;
}

/* ---- helpers on an ACL's data ---- */

static int aclMatchIpAcl(acl *a, struct in_addr addr)
{
    SplayNode *tree = static_cast<SplayNode *>(a->data);
    int k = aclMatchIp(&tree, addr);
    a->data = tree;
    return k;
}

static int aclMatchDomainAcl(acl *a, const char *host)
{
    SplayNode *tree = static_cast<SplayNode *>(a->data);
    int k = aclMatchDomainList(&tree, host);
    a->data = tree;
    return k;
}

static int aclMatchRegexAcl(acl *a, const char *text)
{
    relist *list = static_cast<relist *>(a->data);
    return aclMatchRegex(&list, text);
}

static int aclMatchPort(acl *a, int port)
{
    acl_port_range *first = static_cast<acl_port_range *>(a->data);
    acl_port_range *prev = nullptr;
    for (acl_port_range *p = first; p; prev = p, p = p->next) {
        if (p->low <= port && port <= p->high) {
            aclMoveBehindHead(first, prev, p);
            return 1;
        }
    }
    return 0;
}

static int aclMatchInteger(acl *a, int value)
{
    intlist *first = static_cast<intlist *>(a->data);
    intlist *prev = nullptr;
    for (intlist *i = first; i; prev = i, i = i->next) {
        if (i->i == value) {
            aclMoveBehindHead(first, prev, i);
            return 1;
        }
    }
    return 0;
}

/* ---- the tests by type ---- */

int aclMatchDstAcl(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (r == nullptr)
        return aclNoRequest(checklist);
    const ipcache_addr_list *ia = ipcache_gethostbyname(r->host, IP_LOOKUP_IF_MISS);
    if (ia) {
        for (int k = 0; k < ia->count; k++) {
            if (aclMatchIpAcl(a, ia->in_addrs[k]))
                return 1;
        }
        return 0;
    }
    if (aclValueMissing(checklist, ACL_DST, "aclMatchAcl", a, r->host))
        return 0;
    struct in_addr none;
    none.s_addr = aclNoAddress;
    return aclMatchIpAcl(a, none);
}

int aclMatchDstAsAcl(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (r == nullptr)
        return aclNoRequest(checklist);
    const intlist *as_numbers = static_cast<const intlist *>(a->data);
    const ipcache_addr_list *ia = ipcache_gethostbyname(r->host, IP_LOOKUP_IF_MISS);
    if (ia) {
        for (int k = 0; k < ia->count; k++) {
            if (asnMatchIp(as_numbers, ia->in_addrs[k]))
                return 1;
        }
        return 0;
    }
    if (aclValueMissing(checklist, ACL_DST_AS, "asnMatchAcl", a, r->host))
        return 0;
    struct in_addr none;
    none.s_addr = aclNoAddress;
    return asnMatchIp(as_numbers, none);
}

/* The host name of the client for the source-domain types, the fallback
 * "none", or NULL when it must be looked up first. */
static const char *aclSourceName(acl *a, aclCheck_t *checklist)
{
    const char *fqdn = fqdncache_gethostbyaddr(checklist->src_addr, FQDN_LOOKUP_IF_MISS);
    if (fqdn)
        return fqdn;
    char buf[INET_ADDRSTRLEN];
    if (aclValueMissing(checklist, ACL_SRCDOMAIN, "aclMatchAcl", a, aclAddrText(checklist->src_addr, buf, sizeof(buf))))
        return nullptr;
    return aclNoHostName;
}

/* The name of the URL's host for the destination-domain types: the host
 * itself, or for a numeric host its cached name, the fallback "none", or
 * NULL when it must be looked up first. */
static const char *aclDestinationName(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    struct in_addr addr;
    if (!ipcacheIsDottedQuad(r->host, &addr))
        return r->host;
    const char *fqdn = fqdncache_gethostbyaddr(addr, FQDN_LOOKUP_IF_MISS);
    if (fqdn)
        return fqdn;
    if (aclValueMissing(checklist, ACL_DSTDOMAIN, "aclMatchAcl", a, r->host))
        return nullptr;
    return aclNoHostName;
}

int aclMatchProxyAuthAcl(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (r == nullptr)
        return -1;
    HttpHeaderFieldId field;
    if (!r->flags.accelerated) {
        field = HDR_PROXY_AUTHORIZATION;
    } else if (r->flags.internal) {
        field = HDR_AUTHORIZATION;
    } else {
        debug(ACL_DEBUG_SECTION, 1)("aclMatchAcl: proxy_auth %s not applicable on accelerated requests.\n", a->name);
        return -1;
    }
    r->flags.proxy_auth_used = 1;
    const char *credentials = httpHeaderGetStr(&r->header, field);
    int k = aclMatchProxyAuth(static_cast<const wordlist *>(a->data), credentials, checklist->auth_user, checklist);
    switch (k) {
    case -2:
        checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_AUTH_REQUIRED;
        return 0;
    case -1:
        checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_NEEDED;
        checklist->value_missing = 1;
        return 0;
    default:
        return k;
    }
}

int aclMatchSrcAcl(acl *a, aclCheck_t *checklist)
{
    return aclMatchIpAcl(a, checklist->src_addr);
}

int aclMatchMyIpAcl(acl *a, aclCheck_t *checklist)
{
    return aclMatchIpAcl(a, checklist->my_addr);
}

int aclMatchSrcDomainAcl(acl *a, aclCheck_t *checklist)
{
    const char *name = aclSourceName(a, checklist);
    return name ? aclMatchDomainAcl(a, name) : 0;
}

int aclMatchSrcDomRegexAcl(acl *a, aclCheck_t *checklist)
{
    const char *name = aclSourceName(a, checklist);
    return name ? aclMatchRegexAcl(a, name) : 0;
}

int aclMatchDstDomainAcl(acl *a, aclCheck_t *checklist)
{
    if (checklist->request == nullptr)
        return aclNoRequest(checklist);
    const char *name = aclDestinationName(a, checklist);
    return name ? aclMatchDomainAcl(a, name) : 0;
}

int aclMatchDstDomRegexAcl(acl *a, aclCheck_t *checklist)
{
    if (checklist->request == nullptr)
        return aclNoRequest(checklist);
    const char *name = aclDestinationName(a, checklist);
    return name ? aclMatchRegexAcl(a, name) : 0;
}

int aclMatchTimeAcl(acl *a, aclCheck_t *)
{
    return aclMatchTime(static_cast<const acl_time_data *>(a->data), currentSeconds);
}

int aclMatchUrlPathRegexAcl(acl *a, aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (r == nullptr)
        return aclNoRequest(checklist);
    char *path = xstrdup(strBuf(r->urlpath) ? strBuf(r->urlpath) : "");
    urlHexDecode(path, 0);
    int k = aclMatchRegexAcl(a, path);
    xfree(path);
    return k;
}

int aclMatchUrlRegexAcl(acl *a, aclCheck_t *checklist)
{
    if (checklist->request == nullptr)
        return aclNoRequest(checklist);
    return aclMatchRegexAcl(a, urlCanonicalForm(checklist->request));
}

int aclMatchBrowserAcl(acl *a, aclCheck_t *checklist)
{
    return aclMatchRegexAcl(a, checklist->browser);
}

int aclMatchPortAcl(acl *a, aclCheck_t *checklist)
{
    if (checklist->request == nullptr)
        return aclNoRequest(checklist);
    return aclMatchPort(a, checklist->request->port);
}

int aclMatchProtoAcl(acl *a, aclCheck_t *checklist)
{
    if (checklist->request == nullptr)
        return aclNoRequest(checklist);
    return aclMatchInteger(a, checklist->request->protocol);
}

int aclMatchMethodAcl(acl *a, aclCheck_t *checklist)
{
    if (checklist->request == nullptr)
        return aclNoRequest(checklist);
    return aclMatchInteger(a, checklist->request->method);
}

int aclMatchIdentAcl(acl *a, aclCheck_t *checklist)
{
    if (checklist->ident[0] == '\0') {
        checklist->state[ACL_IDENT] = ACL_LOOKUP_NEEDED;
        checklist->value_missing = 1;
        return 0;
    }
    return aclMatchUser(static_cast<const wordlist *>(a->data), checklist->ident);
}

int aclMatchSrcAsAcl(acl *a, aclCheck_t *checklist)
{
    return asnMatchIp(static_cast<const intlist *>(a->data), checklist->src_addr);
}

int aclMatchNoTest(acl *a, aclCheck_t *)
{
    debug(ACL_DEBUG_SECTION, 0)("aclMatchAcl: '%s' has bad type %d\n", a->name, a->type);
    return 0;
}

int aclMatchAcl(acl *a, aclCheck_t *checklist)
{
    if (a == nullptr)
        return 0;
    debug(ACL_DEBUG_SECTION, 3)("aclMatchAcl: checking '%s'\n", a->cfgline);
    const AclTypeOps *ops = aclTypeOps(a->type);
    return ops ? ops->match(a, checklist) : aclMatchNoTest(a, checklist);
}
