/*
 * The value types whose parsing belongs to the access-control code: "acl"
 * lines, the access lists ("http_access", "icp_access", ... and each
 * neighbour's "cache_peer_access") and "deny_info". The generated
 * dispatcher, dumper and freer call these; they hand the line to the parsers
 * of lookup/acl.h (aclParseAclLine, aclParseAccessLine,
 * aclParseDenyInfoLine), dump the records back in configuration syntax and
 * release them (aclDestroyAcls, aclDestroyAccessList,
 * aclDestroyDenyInfoList).
 */
#pragma once

struct StoreEntry;
struct acl;
struct acl_access;
struct acl_deny_info_list;

/* Reads the rest of an "acl" line into the list (new ACL or more values). */
void parse_acl(acl **head);
/* One "%s %s %s %s\n" line per value word: keyword, ACL name, type, word;
 * then the access lists of the neighbours ("cache_peer_access host ..."),
 * which can only be read back once the ACLs they name are defined. */
void dump_acl(StoreEntry *entry, const char *name, const acl *head);
/* Releases every ACL; *head becomes none. */
void free_acl(acl **head);

/* Reads "allow|deny [!]aclname ..." and appends one line to the list; a name
 * that is not a defined ACL is the line error. */
void parse_acl_access(acl_access **head);
/* One line per access line: keyword, "allow" or "deny", then " [!]name"
 * per ACL of the line. name may hold blanks ("cache_peer_access host"). */
void dump_acl_access(StoreEntry *entry, const char *name, const acl_access *head);
/* Releases every line; *head becomes none. */
void free_acl_access(acl_access **head);
/* 1 when the list is empty. */
int check_null_acl_access(const acl_access *head);

/* Reads "ERR_PAGE_NAME aclname ..." and appends one record with a new page
 * id from the error-page module. */
void parse_deny_info(acl_deny_info_list **head);
/* One line per record: keyword, page name, then " %s" per ACL name. */
void dump_deny_info(StoreEntry *entry, const char *name, const acl_deny_info_list *head);
/* Releases every record with its names; *head becomes none. */
void free_deny_info(acl_deny_info_list **head);
