/*
 * The access-control value types of the configuration. The parsers, dumpers
 * and freers of ACLs, access lists and deny_info records belong to the
 * access-control module (lookup/acl.h). Until that module exists, the lines
 * of these types are reported and skipped, so that the lists stay empty; the
 * calls that take over are named at each place.
 */
#include "config/cf_acl.h"
#include "config/cache_cf.h"
#include "runtime/debug.h"

/* Reports a line that needs the access-control module. */
static void cfgAclUnavailable(void)
{
    debug(3, 0)("WARNING: %s line %d: access controls are not available; line ignored: %s\n",
                cfg_filename, config_lineno, configMaskedLine(config_input_line));
}

void parse_acl(acl **head)
{
    (void)head; /* aclParseAclLine(head) */
    cfgAclUnavailable();
}

void dump_acl(StoreEntry *entry, const char *name, const acl *head)
{
    /* Per ACL: aclDumpGeneric, one line per word with aclTypeToStr of its
     * type. The list is empty while no ACL can be parsed. */
    (void)entry;
    (void)name;
    (void)head;
}

void free_acl(acl **head)
{
    (void)head; /* aclDestroyAcls(head); nothing was parsed into it */
}

void parse_acl_access(acl_access **head)
{
    (void)head; /* aclParseAccessLine(head) */
    cfgAclUnavailable();
}

void dump_acl_access(StoreEntry *entry, const char *name, const acl_access *head)
{
    /* Per line: "%s %s" with name and "Allow"/"Deny", " %s%s" per ACL with
     * "!" when negated, "\n". The list is empty while no line can be parsed. */
    (void)entry;
    (void)name;
    (void)head;
}

void free_acl_access(acl_access **head)
{
    (void)head; /* aclDestroyAccessList(head); nothing was parsed into it */
}

int check_null_acl_access(const acl_access *head)
{
    return head == nullptr;
}

void parse_deny_info(acl_deny_info_list **head)
{
    (void)head; /* aclParseDenyInfoLine(head) */
    cfgAclUnavailable();
}

void dump_deny_info(StoreEntry *entry, const char *name, const acl_deny_info_list *head)
{
    /* Per record: "%s %s" with name and the page name, " %s" per ACL name,
     * "\n". The list is empty while no line can be parsed. */
    (void)entry;
    (void)name;
    (void)head;
}

void free_deny_info(acl_deny_info_list **head)
{
    (void)head; /* aclDestroyDenyInfoList(head); nothing was parsed into it */
}
