/*
 * Access control: named ACLs read from "acl" lines (types, values, word
 * files, dumps and freeing), the per-type tests of one ACL against a
 * request, the access lists of "allow"/"deny" lines with their fast
 * (never waiting) and full (waiting for DNS, ident and authenticators)
 * checks, and the "deny_info" pages chosen by ACL name. The configuration
 * reader calls the parsers, dumpers and freers; the client side,
 * forwarding, the ICP server and the neighbour code run the checks.
 */
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <ctime>

#include "config/cache_cf.h"
#include "lib/hash.h"
#include "lib/splay.h"

struct request_t;
struct acl_proxy_auth_user;

/* Debug section of the access-control code. */
#define ACL_DEBUG_SECTION 28

/* Room for an ACL name: at most 31 characters are kept. */
#define ACL_NAME_SZ 32
/* Room for the ident user name of a check: at most 63 characters. */
#define ACL_IDENT_SZ 64
/* Room for the User-Agent text of a check: at most 127 characters. */
#define ACL_BROWSER_SZ 128

/* ACL types; the value is the index of the type's lookup slot in a check.
 * 19 and 20 are unused. */
enum acl_type_t {
    ACL_NONE = 0,
    ACL_SRC = 1,
    ACL_DST = 2,
    ACL_MYIP = 3,
    ACL_SRCDOMAIN = 4,
    ACL_DSTDOMAIN = 5,
    ACL_SRCDOM_REGEX = 6,
    ACL_DSTDOM_REGEX = 7,
    ACL_TIME = 8,
    ACL_URLPATH_REGEX = 9,
    ACL_URL_REGEX = 10,
    ACL_PORT = 11,
    ACL_IDENT = 12,
    ACL_PROTO = 13,
    ACL_METHOD = 14,
    ACL_BROWSER = 15,
    ACL_PROXY_AUTH = 16,
    ACL_SRC_AS = 17,
    ACL_DST_AS = 18,
    ACL_SRC_RTT = 21
};
/* Number of lookup slots of a check (every type id has one). */
#define ACL_TYPE_COUNT 22

/*
 * One named ACL (pool "acl"). data has the shape of the type:
 *   src, dst, myip              SplayNode * of acl_ip_data (aclIpEntryCompare)
 *   srcdomain, dstdomain        SplayNode * of lower-cased char * words
 *   the five regex types        relist *
 *   time                        acl_time_data *
 *   port                        acl_port_range *
 *   proto, method               intlist * of protocol_t / method_t values
 *   src_as, dst_as, src_rtt     intlist *
 *   ident, proxy_auth           wordlist *
 * Lists keep the order written, except that matching moves a matched
 * pattern, range or value to the second place, and trees change shape at
 * every search; neither changes which values the ACL holds.
 */
struct acl {
    char name[ACL_NAME_SZ]; /* spelling of the line that created it */
    acl_type_t type;
    void *data;
    char *cfgline; /* owned copy of the line that created it */
    acl *next;
};

/* One address value (pool "acl_ip_data"); addresses in network order.
 * first and last are already ANDed with mask. */
struct acl_ip_data {
    struct in_addr first;
    struct in_addr last; /* 0.0.0.0 when the value is not a range */
    struct in_addr mask;
    acl_ip_data *next;   /* chains the addresses of one host name while parsing */
};

/* One time range (pool "acl_time_data"). */
struct acl_time_data {
    int weekbits; /* bit 0 Sunday .. bit 6 Saturday */
    int start;    /* minutes since midnight */
    int stop;
    acl_time_data *next;
};

/* One port range (xcalloc). */
struct acl_port_range {
    int low;
    int high;
    acl_port_range *next;
};

/* One ACL reference of an access line (pool "acl_list"). */
struct acl_list {
    int op;   /* 1, or 0 when written with "!" */
    struct acl *acl; /* not owned */
    acl_list *next;
};

/* One "allow"/"deny" line (pool "acl_access"), registered as callback data
 * so that a check waiting on it sees when the configuration was freed. */
struct acl_access {
    int allow; /* 1 allow, 0 deny */
    struct acl_list *acl_list;
    char *cfgline; /* owned */
    acl_access *next;
};

/* One ACL name of a deny_info line (pool "acl_name_list"). */
struct acl_name_list {
    char name[ACL_NAME_SZ];
    acl_name_list *next;
};

/* One "deny_info" line (pool "acl_deny_info_list"). */
struct acl_deny_info_list {
    int err_page_id;     /* from the error-page module */
    char *err_page_name; /* owned, as written */
    acl_name_list *acl_list;
    acl_deny_info_list *next;
};

enum acl_lookup_state_t {
    ACL_LOOKUP_NONE = 0,
    ACL_LOOKUP_NEEDED = 1,
    ACL_LOOKUP_PENDING = 2,
    ACL_LOOKUP_DONE = 3,
    ACL_LOOKUP_AUTH_REQUIRED = 4
};

enum acl_answer_t {
    ACL_DENIED = 0,
    ACL_ALLOWED = 1,
    ACL_AUTH_REQUIRED = 2 /* only from the full check */
};

/* Answer of a full check, called once. */
typedef void AclCheckCallback(int answer, void *data);

/* The client connection a full check runs for, as the check sees it (all
 * none when it runs for no connection; set with aclChecklistSetConn). */
struct AclCheckConn {
    void *data;                     /* the connection's callback data, locked */
    const struct sockaddr_in *me;   /* its local end, for an ident lookup */
    const struct sockaddr_in *peer; /* its client end */
    char *ident;                    /* its ident buffer (ident_size bytes), which
                                       keeps the answer for its later requests */
    size_t ident_size;
};

/* One access check (pool "aclCheck_t"), registered as callback data. A fast
 * check may also use a record its caller fills itself. */
struct aclCheck_t {
    const acl_access *access_list; /* line being evaluated; locked while set */
    struct in_addr src_addr;
    struct in_addr dst_addr;       /* set by the check for reverse lookups */
    struct in_addr my_addr;
    request_t *request;            /* linked, or NULL */
    AclCheckConn conn;             /* the client connection, or all none */
    char ident[ACL_IDENT_SZ];      /* empty: unknown; "-": the lookup failed */
    char browser[ACL_BROWSER_SZ];
    acl_proxy_auth_user *auth_user; /* user being validated, or NULL */
    acl_lookup_state_t state[ACL_TYPE_COUNT];
    AclCheckCallback *callback;
    void *callback_data;           /* locked while the check runs */
    int value_missing;             /* set by the last test when it answered 0
                                      only because a value is not known yet */
};

/* The name of the ACL that a check evaluated last (while an "acl" line is
 * parsed: the ACL being defined), or NULL. Points to a copy owned by this
 * module, so it stays readable when the configuration is freed. */
extern const char *AclMatchedName;

/* Verified proxy-authentication users (7921 buckets, exact string keys);
 * made with the first "proxy_auth" ACL and kept for the life of the
 * process. NULL before. */
extern hash_table *proxy_auth_cache;

/* ---- definitions (parsing, dumping, freeing) ---- */

/* Parses the rest of an "acl" line (the reader has taken "acl" with strtok;
 * the rest is read with strtok(NULL, w_space)): a new ACL is appended to
 * *head, or the values are added to the existing ACL of that name and type.
 * Bad lines and values are reported in the debug log and skipped; an
 * address with an octet above 255 ends the process. */
void aclParseAclLine(acl **head);

/* First keyword of a type, "ERROR" for an id with none. Static text. */
const char *aclTypeToStr(int type);

/* A new word list describing the values of the ACL (the caller frees it
 * with wordlistDestroy): the words that read back as the same values. An
 * ACL of a type without a dump form (src_rtt) gives none. */
wordlist *aclDumpGeneric(const acl *a);

/* Frees every ACL and its values; *head becomes NULL. */
void aclDestroyAcls(acl **head);

/* The ACL of Config.aclList with that name (case ignored), or NULL. */
acl *aclFindByName(const char *name);

/* ---- matching ---- */

/*
 * Tests one ACL against a check: 1 match; 0 no match, no test for the type,
 * or a value that is not known yet (the test then marks the lookup slot
 * ACL_LOOKUP_NEEDED and sets checklist->value_missing); -1 when a
 * "proxy_auth" ACL cannot be tested for this request. NULL gives 0. A test
 * whose lookup was made and brought nothing uses the fallback value
 * 255.255.255.255 or the host name "none". Never blocks.
 */
int aclMatchAcl(acl *a, aclCheck_t *checklist);

/* "REQUIRED" matches any name but "" and "-"; other words match equal
 * names (case counts). NULL user gives 0. */
int aclMatchUser(const wordlist *data, const char *user);

/* ---- access lists and checks ---- */

/* Parses "allow|deny [!]name ..." (rest of the line, strtok(NULL, w_space))
 * and appends the line to *head; 1. A line without "allow"/"deny" or without
 * names is reported and skipped; 1. A name that is not a defined ACL makes
 * it a bad configuration line, which is logged and not kept; 0 (the
 * configuration reader then ends the process with its line error: leaving
 * the name out could widen access). */
int aclParseAccessLine(acl_access **head);
/* Frees every line (lines still held by a waiting check stay readable but
 * invalid until it lets go); *head becomes NULL. */
void aclDestroyAccessList(acl_access **head);

/* Parses "PAGE_NAME name ..." and appends a record, which it returns; its
 * err_page_id is -1 until the caller gives it the page's id (the
 * configuration reader takes a new one from the error-page module, so that
 * only a line that is kept reserves a page). Reported and skipped, NULL,
 * without a page or names. */
acl_deny_info_list *aclParseDenyInfoLine(acl_deny_info_list **head);
/* Frees every record; *head becomes NULL. */
void aclDestroyDenyInfoList(acl_deny_info_list **head);
/* Page id of the first record naming name (case counts), or -1; NULL name
 * gives -1. */
int aclGetDenyInfoPage(const acl_deny_info_list *head, const char *name);
/* 1 when an ACL of that name (case ignored) has the type proxy_auth. */
int aclIsProxyAuth(const char *name);

/*
 * A new check of list A (locked), with request linked (may be NULL), the
 * addresses, user_agent (at most 127 characters kept; may be NULL) and the
 * ident name (at most 63; may be NULL). Every lookup slot is
 * ACL_LOOKUP_NONE. The caller owns it until aclCheckStart, or frees it with
 * aclChecklistFree. REQUIRES: memInit and cbdataInit have run.
 */
aclCheck_t *aclChecklistCreate(const acl_access *A, request_t *request, struct in_addr src_addr,
                               struct in_addr my_addr, const char *user_agent, const char *ident);

/*
 * Ties a check to the client connection it runs for, so that an ident test
 * can ask the client's ident server: conn is the connection's registered
 * callback data (locked until the check is freed); me and peer are its two
 * ends; ident is its buffer of ident_size bytes, which takes the answer of
 * the lookup while it is empty, so that later requests on the connection
 * start with it. me, peer and ident stay valid while conn is.
 */
void aclChecklistSetConn(aclCheck_t *checklist, void *conn, const struct sockaddr_in *me,
                         const struct sockaddr_in *peer, char *ident, size_t ident_size);

/*
 * Runs the full check and answers once through callback(answer, data):
 * ACL_ALLOWED, ACL_DENIED or ACL_AUTH_REQUIRED. data is locked while the
 * check runs; the callback is skipped when data has become invalid (data
 * NULL is always called). The callback may run before this returns. The
 * check is freed before the callback runs; the caller must forget it.
 */
void aclCheckStart(aclCheck_t *checklist, AclCheckCallback *callback, void *data);

/* Frees a check that will not (or not any more) answer: cancels its pending
 * IP and FQDN cache lookups, unlinks the request, releases the connection,
 * the list and the callback data. NULL is ignored. */
void aclChecklistFree(aclCheck_t *checklist);

/*
 * The fast check: 1 allowed, 0 denied, at once, starting no lookup. The
 * first matching line decides; with no match the answer is the opposite of
 * the last line; an empty list allows. When a line's outcome depends on a
 * value not known yet (a lookup would be needed), the answer is 0: a
 * missing value never grants access. The check may be a record of
 * aclChecklistCreate or one the caller fills (addresses, request); the
 * lookup slots it sets stay in the record.
 */
int aclCheckFast(const acl_access *A, aclCheck_t *checklist);
