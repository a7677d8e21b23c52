/*
 * The access-control value types of the configuration: "acl" lines, the
 * access lists and "deny_info", handed to the parsers of lookup/acl.h,
 * dumped back in configuration syntax and freed before the configuration
 * is read again.
 */
#include "configure/cf_acl.h"

#include <string>

#include "config/cache_cf.h"
#include "configure/cf_types.h"
#include "lookup/acl.h"
#include "pages/errorpage.h"
#include "peering/neighbors.h"
#include "runtime/wordlist.h"

void parse_acl(acl **head)
{
    aclParseAclLine(head);
}

void dump_acl(StoreEntry *entry, const char *name, const acl *head)
{
    for (const acl *a = head; a; a = a->next) {
        wordlist *words = aclDumpGeneric(a);
        for (const wordlist *w = words; w; w = w->next)
            cfgDumpPrintf(entry, "%s %s %s %s\n", name, a->name, aclTypeToStr(a->type), w->key);
        wordlistDestroy(&words);
    }
    /* The neighbours' access lists name ACLs, so they are dumped after the
     * ACL lines rather than with their cache_peer lines, which come first:
     * read back in this order, every name they use is already defined. */
    for (const peer *p = Config.peers; p; p = p->next) {
        if (p->access == nullptr)
            continue;
        std::string keyword = std::string("cache_peer_access ") + p->host;
        dump_acl_access(entry, keyword.c_str(), p->access);
    }
}

void free_acl(acl **head)
{
    aclDestroyAcls(head);
}

void parse_acl_access(acl_access **head)
{
    if (!aclParseAccessLine(head))
        cfgLineError();
}

void dump_acl_access(StoreEntry *entry, const char *name, const acl_access *head)
{
    for (const acl_access *l = head; l; l = l->next) {
        /* in the words the parser takes, so that the dump reads back */
        cfgDumpPrintf(entry, "%s %s", name, l->allow ? "allow" : "deny");
        for (const acl_list *r = l->acl_list; r; r = r->next)
            cfgDumpPrintf(entry, " %s%s", r->op ? "" : "!", r->acl->name);
        cfgDumpPrintf(entry, "\n");
    }
}

void free_acl_access(acl_access **head)
{
    aclDestroyAccessList(head);
}

int check_null_acl_access(const acl_access *head)
{
    return head == nullptr;
}

void parse_deny_info(acl_deny_info_list **head)
{
    /* Only a line that is kept reserves a page, so that no page is loaded
     * for a skipped one. */
    acl_deny_info_list *d = aclParseDenyInfoLine(head);
    if (d)
        d->err_page_id = errorAddDynamicPage(d->err_page_name);
}

void dump_deny_info(StoreEntry *entry, const char *name, const acl_deny_info_list *head)
{
    for (const acl_deny_info_list *d = head; d; d = d->next) {
        cfgDumpPrintf(entry, "%s %s", name, d->err_page_name);
        for (const acl_name_list *n = d->acl_list; n; n = n->next)
            cfgDumpPrintf(entry, " %s", n->name);
        cfgDumpPrintf(entry, "\n");
    }
}

void free_deny_info(acl_deny_info_list **head)
{
    aclDestroyDenyInfoList(head);
}
