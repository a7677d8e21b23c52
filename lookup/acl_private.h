/*
 * What the ACL modules share among themselves: the value readers, the tree
 * orders and per-kind tests, one row per ACL type with its name and the
 * four things every type does (read its values from an "acl" line,
 * describe them for the configuration dump, free them, test them against a
 * check), and the per-type tests that the rows point to. Only
 * lookup/acl*.cc and their tests include it; everyone else uses
 * lookup/acl.h.
 */
#pragma once

#include <netinet/in.h>

#include <ctime>

#include "lookup/acl.h"

struct wordlist;

/* ---- shared by the parser, the matcher and the checks ---- */

/* Makes AclMatchedName a copy of name (at most 31 characters), or NULL. */
void aclSetMatchedName(const char *name);

/* Logs the first line of a report about the configuration line being
 * parsed: "%s line %d: %s" with the file, the line number and the line. */
void aclReportLine(void);

/* The next value word of the line being parsed: words of the line, and for
 * a word beginning with a quote the first word of every line of the file it
 * names (blank and "#" lines skipped). NULL at the end of the values, also
 * when a named file cannot be opened. The text is valid until the next call. */
char *strtokFile(void);

/* Type of a keyword (exact; any word beginning "proto" is ACL_PROTO), or
 * ACL_NONE. */
acl_type_t aclTypeFromWord(const char *word);

/* Decodes a dotted address (four numbers, which must form a valid address:
 * anything else with four numbers ends the process) or a prefix length
 * 0..32 into *addr; with mask, also the natural mask of the result.
 * Returns 1, or 0 for other texts. */
int decode_addr(const char *text, struct in_addr *addr, struct in_addr *mask);

/* One address value ("all", address, network, range, range with mask, or a
 * host name resolved now with the blocking resolver): a new entry, a chain
 * of entries (next) for a host name, or NULL when the value is rejected.
 * The caller owns the entries (pool "acl_ip_data"). */
acl_ip_data *aclParseIpData(const char *word);

/* Read the remaining value words of the line and append to *list: one
 * time range, or the patterns ("-i" and "+i" switch case-insensitive
 * matching for the patterns after them). */
void aclParseTimeSpec(acl_time_data **list);
void aclParseRegexList(relist **list);

/* Tree orders: a key address against an IP entry; a new domain word
 * against one in the tree (warns about subdomains of the ACL named by
 * AclMatchedName); a host name against a domain word. */
int aclIpEntryCompare(struct in_addr key, const acl_ip_data *entry);
int aclDomainInsertCompare(const char *new_word, const char *old_word);
int aclDomainSearchCompare(const char *host, const char *word);

/* The per-kind tests: 1 match, 0 not. The trees are splayed (the found
 * entry becomes the root), a matched pattern moves to the second place. */
int aclMatchIp(SplayNode **tree, struct in_addr addr);
int aclMatchDomainList(SplayNode **tree, const char *host);
int aclMatchRegex(relist **list, const char *text);
/* Tests the first time range against the local time of when. */
int aclMatchTime(const acl_time_data *data, time_t when);

struct AclTypeOps {
    acl_type_t type;
    const char *name;                /* first keyword, as the dump writes it */
    void (*parse)(acl *a);           /* the rest of the line into a->data */
    wordlist *(*dump)(const acl *a); /* a new list, or NULL */
    void (*destroy)(void *data);     /* every value; NULL data is nothing */
    int (*match)(acl *a, aclCheck_t *checklist); /* as aclMatchAcl */
};

/* The row of a type id, or NULL for an id without a type. */
const AclTypeOps *aclTypeOps(int type);

/* The tests by type (acl_match.cc), with aclMatchAcl's answers. */
int aclMatchSrcAcl(acl *a, aclCheck_t *checklist);
int aclMatchDstAcl(acl *a, aclCheck_t *checklist);
int aclMatchMyIpAcl(acl *a, aclCheck_t *checklist);
int aclMatchSrcDomainAcl(acl *a, aclCheck_t *checklist);
int aclMatchDstDomainAcl(acl *a, aclCheck_t *checklist);
int aclMatchSrcDomRegexAcl(acl *a, aclCheck_t *checklist);
int aclMatchDstDomRegexAcl(acl *a, aclCheck_t *checklist);
int aclMatchTimeAcl(acl *a, aclCheck_t *checklist);
int aclMatchUrlPathRegexAcl(acl *a, aclCheck_t *checklist);
int aclMatchUrlRegexAcl(acl *a, aclCheck_t *checklist);
int aclMatchPortAcl(acl *a, aclCheck_t *checklist);
int aclMatchIdentAcl(acl *a, aclCheck_t *checklist);
int aclMatchProtoAcl(acl *a, aclCheck_t *checklist);
int aclMatchMethodAcl(acl *a, aclCheck_t *checklist);
int aclMatchBrowserAcl(acl *a, aclCheck_t *checklist);
int aclMatchProxyAuthAcl(acl *a, aclCheck_t *checklist);
int aclMatchSrcAsAcl(acl *a, aclCheck_t *checklist);
int aclMatchDstAsAcl(acl *a, aclCheck_t *checklist);
/* For a type that is read but has no test here (src_rtt): logs the ACL as
 * one of a bad type and answers 0. */
int aclMatchNoTest(acl *a, aclCheck_t *checklist);
