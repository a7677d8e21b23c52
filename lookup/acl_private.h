/*
 * What the ACL modules share among themselves: one row per ACL type with
 * its name and the four things every type does (read its values from an
 * "acl" line, describe them for the configuration dump, free them, test
 * them against a check), and the per-type tests that the rows point to.
 * Only lookup/acl*.cc include it; everyone else uses lookup/acl.h.
 */
#pragma once

#include "lookup/acl.h"

struct wordlist;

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
