/*
 * Access lists and access checks: the "allow"/"deny" lines and the
 * "deny_info" records of the configuration, the fast check that answers at
 * once from what is known, and the full check that waits for the IP cache,
 * the FQDN cache, ident and the authenticators and answers through a
 * callback. The configuration reader calls the parsers; the client side,
 * forwarding, peer selection and the ICP server run the checks.
 */
#include <cstring>
#include <strings.h>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "lookup/acl_private.h"
#include "lookup/authenticate.h"
#include "lookup/fqdncache.h"
#include "lookup/ident.h"
#include "lookup/ipcache.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"

MEM_RECORD_SIZE(MEM_ACL_ACCESS, acl_access);
MEM_RECORD_SIZE(MEM_ACL_LIST, acl_list);
MEM_RECORD_SIZE(MEM_ACLCHECK_T, aclCheck_t);
MEM_RECORD_SIZE(MEM_ACL_DENY_INFO_LIST, acl_deny_info_list);
MEM_RECORD_SIZE(MEM_ACL_NAME_LIST, acl_name_list);

static void aclCheck(aclCheck_t *checklist);

static void aclPooledFree(void *p, int id)
{
    memFree(p, static_cast<mem_type>(id));
}

/* ---- access lines ---- */

static void aclDestroyRefs(acl_list *l)
{
    while (l) {
        acl_list *next = l->next;
        memFree(l, MEM_ACL_LIST);
        l = next;
    }
}

int aclParseAccessLine(acl_access **head)
{
    char *t = strtok(nullptr, w_space);
    if (t == nullptr) {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseAccessLine: missing 'allow' or 'deny'.\n");
        return 1;
    }
    int allow;
    if (strcmp(t, "allow") == 0) {
        allow = 1;
    } else if (strcmp(t, "deny") == 0) {
        allow = 0;
    } else {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseAccessLine: expecting 'allow' or 'deny', got '%s'.\n", t);
        return 1;
    }
    acl_list *refs = nullptr;
    acl_list **tail = &refs;
    while ((t = strtok(nullptr, w_space)) != nullptr) {
        int op = 1;
        if (*t == '!') {
            op = 0;
            t++;
        }
        debug(ACL_DEBUG_SECTION, 3)("aclParseAccessLine: looking for ACL name '%s'\n", t);
        acl *a = aclFindByName(t);
        if (a == nullptr) {
            /* Leaving the name out would make the line apply more widely
             * (an allow line) or not at all (a deny line): either can
             * widen access, so the line is a configuration error. */
            debug(ACL_DEBUG_SECTION, 0)("aclParseAccessLine: ACL name '%s' not found.\n", t);
            aclDestroyRefs(refs);
            return 0;
        }
        acl_list *l = static_cast<acl_list *>(memAllocate(MEM_ACL_LIST));
        l->op = op;
        l->acl = a;
        *tail = l;
        tail = &l->next;
    }
    if (refs == nullptr) {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseAccessLine: Access line contains no ACL's, skipping\n");
        return 1;
    }
    acl_access *A = static_cast<acl_access *>(memAllocate(MEM_ACL_ACCESS));
    A->allow = allow;
    A->acl_list = refs;
    A->cfgline = xstrdup(config_input_line);
    acl_access **line = head;
    while (*line)
        line = &(*line)->next;
    *line = A;
    cbdataAdd(A, aclPooledFree, MEM_ACL_ACCESS);
    return 1;
}

void aclDestroyAccessList(acl_access **head)
{
    acl_access *l = *head;
    while (l) {
        acl_access *next = l->next;
        debug(ACL_DEBUG_SECTION, 3)("aclDestroyAccessList: '%s'\n", l->cfgline);
        aclDestroyRefs(l->acl_list);
        l->acl_list = nullptr;
        xfree(l->cfgline);
        l->cfgline = nullptr;
        l->next = nullptr;
        /* A check waiting on the line keeps its memory until it lets go
         * and then finds it invalid. */
        cbdataFree(l);
        l = next;
    }
    *head = nullptr;
}

/* ---- deny_info ---- */

static void aclDestroyNames(acl_name_list *n)
{
    while (n) {
        acl_name_list *next = n->next;
        memFree(n, MEM_ACL_NAME_LIST);
        n = next;
    }
}

acl_deny_info_list *aclParseDenyInfoLine(acl_deny_info_list **head)
{
    char *page = strtok(nullptr, w_space);
    if (page == nullptr) {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseDenyInfoLine: missing 'error page' parameter.\n");
        return nullptr;
    }
    acl_name_list *names = nullptr;
    acl_name_list **tail = &names;
    char *t;
    while ((t = strtok(nullptr, w_space)) != nullptr) {
        acl_name_list *n = static_cast<acl_name_list *>(memAllocate(MEM_ACL_NAME_LIST));
        xstrncpy(n->name, t, sizeof(n->name));
        *tail = n;
        tail = &n->next;
    }
    if (names == nullptr) {
        aclReportLine();
        debug(ACL_DEBUG_SECTION, 0)("aclParseDenyInfoLine: deny_info line contains no ACL's, skipping\n");
        return nullptr;
    }
    acl_deny_info_list *A = static_cast<acl_deny_info_list *>(memAllocate(MEM_ACL_DENY_INFO_LIST));
    A->err_page_id = -1;
    A->err_page_name = xstrdup(page);
    A->acl_list = names;
    acl_deny_info_list **line = head;
    while (*line)
        line = &(*line)->next;
    *line = A;
    return A;
}

void aclDestroyDenyInfoList(acl_deny_info_list **head)
{
    acl_deny_info_list *a = *head;
    while (a) {
        acl_deny_info_list *next = a->next;
        aclDestroyNames(a->acl_list);
        xfree(a->err_page_name);
        memFree(a, MEM_ACL_DENY_INFO_LIST);
        a = next;
    }
    *head = nullptr;
}

int aclGetDenyInfoPage(const acl_deny_info_list *head, const char *name)
{
    if (name == nullptr)
        return -1;
    for (const acl_deny_info_list *a = head; a; a = a->next) {
        for (const acl_name_list *n = a->acl_list; n; n = n->next) {
            if (strcmp(n->name, name) == 0)
                return a->err_page_id;
        }
    }
    return -1;
}

int aclIsProxyAuth(const char *name)
{
    const acl *a = aclFindByName(name);
    return a != nullptr && a->type == ACL_PROXY_AUTH;
}

/* ---- matching one line ---- */

/* 1 when every reference gives its op, 0 when one does not, -1 when a
 * reference cannot be decided yet because its value is missing (the
 * remaining references are not tested either way). */
static int aclMatchAclList(const acl_list *list, aclCheck_t *checklist)
{
    for (; list; list = list->next) {
        aclSetMatchedName(list->acl->name);
        debug(ACL_DEBUG_SECTION, 3)("aclMatchAclList: checking %s%s\n", list->op ? "" : "!", list->acl->name);
        checklist->value_missing = 0;
        int k = aclMatchAcl(list->acl, checklist);
        if (checklist->value_missing) {
            debug(ACL_DEBUG_SECTION, 3)("aclMatchAclList: '%s' is not known yet\n", list->acl->name);
            return -1;
        }
        if (k != list->op) {
            debug(ACL_DEBUG_SECTION, 3)("aclMatchAclList: returning 0\n");
            return 0;
        }
    }
    debug(ACL_DEBUG_SECTION, 3)("aclMatchAclList: returning 1\n");
    return 1;
}

/* ---- the fast check ---- */

int aclCheckFast(const acl_access *A, aclCheck_t *checklist)
{
    debug(ACL_DEBUG_SECTION, 5)("aclCheckFast: list: %p\n", (const void *)A);
    if (A == nullptr)
        return 1;
    int allow = 0;
    for (; A; A = A->next) {
        allow = A->allow;
        int k = aclMatchAclList(A->acl_list, checklist);
        if (k < 0) {
            /* Without the value the line might have matched (a negated ACL
             * on an allow line) or have stopped a later allow (a deny
             * line): neither may grant access. */
            debug(ACL_DEBUG_SECTION, 3)("aclCheckFast: '%s' needs a value not known yet, returning 0\n",
                                        A->cfgline);
            return 0;
        }
        if (k)
            return allow;
    }
    debug(ACL_DEBUG_SECTION, 5)("aclCheckFast: no matches, returning: %d\n", !allow);
    return !allow;
}

/* ---- the full check ---- */

aclCheck_t *aclChecklistCreate(const acl_access *A, request_t *request, struct in_addr src_addr,
                               struct in_addr my_addr, const char *user_agent, const char *ident)
{
    aclCheck_t *checklist = static_cast<aclCheck_t *>(memAllocate(MEM_ACLCHECK_T));
    cbdataAdd(checklist, aclPooledFree, MEM_ACLCHECK_T);
    checklist->access_list = A;
    cbdataLock(A);
    if (request)
        checklist->request = requestLink(request);
    checklist->src_addr = src_addr;
    checklist->my_addr = my_addr;
    for (int i = 0; i < ACL_TYPE_COUNT; i++)
        checklist->state[i] = ACL_LOOKUP_NONE;
    if (user_agent)
        xstrncpy(checklist->browser, user_agent, sizeof(checklist->browser));
    if (ident)
        xstrncpy(checklist->ident, ident, sizeof(checklist->ident));
    checklist->auth_user = nullptr;
    return checklist;
}

void aclChecklistFree(aclCheck_t *checklist)
{
    if (checklist == nullptr)
        return;
    if (checklist->state[ACL_SRCDOMAIN] == ACL_LOOKUP_PENDING)
        fqdncacheUnregister(checklist->src_addr, checklist);
    if (checklist->state[ACL_DSTDOMAIN] == ACL_LOOKUP_PENDING)
        fqdncacheUnregister(checklist->dst_addr, checklist);
    if (checklist->request &&
        (checklist->state[ACL_DST] == ACL_LOOKUP_PENDING || checklist->state[ACL_DST_AS] == ACL_LOOKUP_PENDING))
        ipcacheUnregister(checklist->request->host, checklist);
    if (checklist->access_list) {
        cbdataUnlock(checklist->access_list);
        checklist->access_list = nullptr;
    }
    requestUnlink(checklist->request);
    checklist->request = nullptr;
    /* a verdict still held (one that counts for this check only, or one no
     * test consumed) goes with the check */
    aclProxyAuthUserFree(checklist->auth_user);
    checklist->auth_user = nullptr;
    if (checklist->conn.data) {
        cbdataUnlock(checklist->conn.data);
        checklist->conn = AclCheckConn{};
    }
    if (checklist->callback_data) {
        cbdataUnlock(checklist->callback_data);
        checklist->callback_data = nullptr;
    }
    checklist->callback = nullptr;
    cbdataFree(checklist);
}

void aclChecklistSetConn(aclCheck_t *checklist, void *conn, const struct sockaddr_in *me,
                         const struct sockaddr_in *peer, char *ident, size_t ident_size)
{
    xassert(checklist->conn.data == nullptr);
    xassert(conn && me && peer && ident && ident_size > 0);
    checklist->conn = {.data = conn, .me = me, .peer = peer, .ident = ident, .ident_size = ident_size};
    cbdataLock(conn);
}

/* Delivers the answer: the check is freed first, so that nothing the
 * requester does in its callback can reach it. */
static void aclCheckCallback(aclCheck_t *checklist, int answer)
{
    debug(ACL_DEBUG_SECTION, 3)("aclCheckCallback: answer=%d\n", answer);
    AclCheckCallback *callback = checklist->callback;
    void *data = checklist->callback_data;
    int valid = data == nullptr || cbdataValid(data);
    if (data)
        cbdataUnlock(data);
    checklist->callback_data = nullptr;
    checklist->callback = nullptr;
    aclChecklistFree(checklist);
    if (callback && valid)
        callback(answer, data);
}

void aclCheckStart(aclCheck_t *checklist, AclCheckCallback *callback, void *data)
{
    checklist->callback = callback;
    checklist->callback_data = data;
    cbdataLock(data);
    aclCheck(checklist);
}

/* The lookup callbacks: each marks its slot done and tests the current line
 * again, now with the answer in the cache or in the check. */

static void aclLookupDstIPDone(const ipcache_addr_list *ia, void *data)
{
    (void)ia;
    aclCheck_t *checklist = static_cast<aclCheck_t *>(data);
    checklist->state[ACL_DST] = ACL_LOOKUP_DONE;
    aclCheck(checklist);
}

static void aclLookupDstIPforASNDone(const ipcache_addr_list *ia, void *data)
{
    (void)ia;
    aclCheck_t *checklist = static_cast<aclCheck_t *>(data);
    checklist->state[ACL_DST_AS] = ACL_LOOKUP_DONE;
    aclCheck(checklist);
}

static void aclLookupSrcFQDNDone(const char *fqdn, void *data)
{
    (void)fqdn;
    aclCheck_t *checklist = static_cast<aclCheck_t *>(data);
    checklist->state[ACL_SRCDOMAIN] = ACL_LOOKUP_DONE;
    aclCheck(checklist);
}

static void aclLookupDstFQDNDone(const char *fqdn, void *data)
{
    (void)fqdn;
    aclCheck_t *checklist = static_cast<aclCheck_t *>(data);
    checklist->state[ACL_DSTDOMAIN] = ACL_LOOKUP_DONE;
    aclCheck(checklist);
}

/* The ident answer (NULL when the lookup gave nothing). The slot stays
 * pending: the filled ident keeps the test from asking again. */
static void aclLookupIdentDone(const char *user, void *data)
{
    aclCheck_t *checklist = static_cast<aclCheck_t *>(data);
    if (user) {
        xstrncpy(checklist->ident, user, sizeof(checklist->ident));
        if (checklist->request)
            xstrncpy(checklist->request->auth_user_name, user, sizeof(checklist->request->auth_user_name));
    } else {
        xstrncpy(checklist->ident, "-", sizeof(checklist->ident));
    }
    /* Later requests on the connection start with this answer, so that a
     * failed lookup is not repeated for each of them. */
    AclCheckConn *conn = &checklist->conn;
    if (conn->data && cbdataValid(conn->data) && conn->ident[0] == '\0')
        xstrncpy(conn->ident, checklist->ident, conn->ident_size);
    aclCheck(checklist);
}

/* The authenticator's verdict on the check's credentials (reply NULL when
 * there was none): the next "proxy_auth" test consumes it. */
static void aclLookupProxyAuthDone(void *data, char *reply)
{
    aclCheck_t *checklist = static_cast<aclCheck_t *>(data);
    checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_DONE;
    debug(ACL_DEBUG_SECTION, 4)("aclLookupProxyAuthDone: result = %s\n", reply ? reply : "NULL");
    xassert(checklist->auth_user != nullptr);
    checklist->auth_user->passwd_ok = reply && strncasecmp(reply, "OK", 2) == 0 ? 1 : 0;
    aclCheck(checklist);
}

/* Asks the authenticator about the credentials of the check's request. */
static void aclLookupProxyAuthStart(aclCheck_t *checklist)
{
    xassert(!checklist->auth_user);
    request_t *r = checklist->request;
    xassert(r != nullptr);
    HttpHeaderFieldId field = r->flags.accelerated ? HDR_AUTHORIZATION : HDR_PROXY_AUTHORIZATION;
    ProxyAuthCredentials cred;
    int decoded = aclDecodeProxyAuth(httpHeaderGetStr(&r->header, field), &cred);
    /* the test decoded the same header moments ago */
    xassert(decoded);
    debug(ACL_DEBUG_SECTION, 4)("aclLookupProxyAuthStart: going to ask authenticator on %s\n", cred.user);
    checklist->auth_user = aclProxyAuthUserCreate(cred.user, cred.passwd);
    aclProxyAuthCredentialsClean(&cred);
    authenticateStart(checklist->auth_user, aclLookupProxyAuthDone, checklist);
}

/*
 * Starts the first lookup the current line needs and returns 1; the lookup's
 * callback (which may run before this returns, and may finish and free the
 * check) tests the line again. Also returns 1 after answering a check that
 * the lookup state ends. 0 when nothing is needed.
 */
static int aclCheckLookups(aclCheck_t *checklist)
{
    acl_lookup_state_t *state = checklist->state;
    /* Each lookup is marked pending before it starts, because its callback
     * may run at once. */
    if (state[ACL_DST] == ACL_LOOKUP_NEEDED) {
        state[ACL_DST] = ACL_LOOKUP_PENDING;
        ipcache_nbgethostbyname(checklist->request->host, aclLookupDstIPDone, checklist);
        return 1;
    }
    if (state[ACL_DST_AS] == ACL_LOOKUP_NEEDED) {
        state[ACL_DST_AS] = ACL_LOOKUP_PENDING;
        ipcache_nbgethostbyname(checklist->request->host, aclLookupDstIPforASNDone, checklist);
        return 1;
    }
    if (state[ACL_SRCDOMAIN] == ACL_LOOKUP_NEEDED) {
        state[ACL_SRCDOMAIN] = ACL_LOOKUP_PENDING;
        fqdncache_nbgethostbyaddr(checklist->src_addr, aclLookupSrcFQDNDone, checklist);
        return 1;
    }
    if (state[ACL_DSTDOMAIN] == ACL_LOOKUP_NEEDED) {
        /* only ever needed for a numeric host */
        ipcacheIsDottedQuad(checklist->request->host, &checklist->dst_addr);
        state[ACL_DSTDOMAIN] = ACL_LOOKUP_PENDING;
        fqdncache_nbgethostbyaddr(checklist->dst_addr, aclLookupDstFQDNDone, checklist);
        return 1;
    }
    if (state[ACL_PROXY_AUTH] == ACL_LOOKUP_NEEDED) {
        debug(ACL_DEBUG_SECTION, 3)("aclCheck: checking password via authenticator\n");
        state[ACL_PROXY_AUTH] = ACL_LOOKUP_PENDING;
        aclLookupProxyAuthStart(checklist);
        return 1;
    }
    if (state[ACL_PROXY_AUTH] == ACL_LOOKUP_AUTH_REQUIRED) {
        aclCheckCallback(checklist, ACL_AUTH_REQUIRED);
        return 1;
    }
    if (state[ACL_IDENT] == ACL_LOOKUP_NEEDED) {
        debug(ACL_DEBUG_SECTION, 3)("aclCheck: Doing ident lookup\n");
        if (checklist->conn.data && cbdataValid(checklist->conn.data)) {
            state[ACL_IDENT] = ACL_LOOKUP_PENDING;
            identStart(checklist->conn.me, checklist->conn.peer, aclLookupIdentDone, checklist);
            return 1;
        }
        debug(ACL_DEBUG_SECTION, 1)("aclCheck: Can't start ident lookup. No client connection\n");
        aclCheckCallback(checklist, ACL_DENIED);
        return 1;
    }
    return 0;
}

/* Runs the check from its current line; started by aclCheckStart and again
 * by every lookup callback. */
static void aclCheck(aclCheck_t *checklist)
{
    int answer_if_none = ACL_ALLOWED;
    const acl_access *A;
    while ((A = checklist->access_list) != nullptr) {
        if (!cbdataValid(A)) {
            /* the configuration was freed while the check waited */
            aclCheckCallback(checklist, ACL_DENIED);
            return;
        }
        debug(ACL_DEBUG_SECTION, 3)("aclCheck: checking '%s'\n", A->cfgline);
        int match = aclMatchAclList(A->acl_list, checklist) > 0;
        if (aclCheckLookups(checklist))
            return;
        if (match) {
            debug(ACL_DEBUG_SECTION, 3)("aclCheck: match found, returning %d\n", A->allow);
            aclCheckCallback(checklist, A->allow);
            return;
        }
        answer_if_none = !A->allow;
        const acl_access *next = A->next;
        checklist->access_list = next;
        cbdataLock(next);
        cbdataUnlock(A);
    }
    debug(ACL_DEBUG_SECTION, 3)("aclCheck: NO match found, returning %d\n", answer_if_none);
    aclCheckCallback(checklist, answer_if_none);
}
