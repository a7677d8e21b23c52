/*
 * The cache-manager registry: actions in registration order, the password
 * lookup and protection words, and the "menu" and "shutdown" actions.
 */
#include "manager/cache_manager.h"

#include <cstring>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/tools.h"
#include "store/store.h"

static QuelmarAction *ActionTable = nullptr;

QuelmarAction *quelmarFindAction(const char *action)
{
    for (QuelmarAction *a = ActionTable; a; a = a->next)
        if (strcmp(a->action, action) == 0)
            return a;
    return nullptr;
}

QuelmarAction *quelmarActionList(void)
{
    return ActionTable;
}

void quelmarRegister(const char *action, const char *description, OBJH *handler,
                     int password_protected, int atomic)
{
    if (quelmarFindAction(action) != nullptr) {
        debug(16, 3)("quelmarRegister: Duplicate '%s'\n", action);
        return;
    }
    QuelmarAction *a = (QuelmarAction *)xcalloc(1, sizeof(QuelmarAction));
    a->action = xstrdup(action);
    a->desc = xstrdup(description);
    a->handler = handler;
    a->flags.pw_req = password_protected & 1;
    a->flags.atomic = atomic & 1;
    QuelmarAction **A = &ActionTable;
    while (*A)
        A = &(*A)->next;
    *A = a;
    debug(16, 3)("quelmarRegister: registered %s\n", action);
}

const char *quelmarPasswdGet(const quelmar_passwd *list, const char *action)
{
    for (const quelmar_passwd *p = list; p; p = p->next)
        for (const wordlist *w = p->actions; w; w = w->next)
            if (strcmp(w->key, action) == 0 || strcmp(w->key, "all") == 0)
                return p->passwd;
    return nullptr;
}

const char *quelmarActionProtection(const QuelmarAction *at)
{
    const char *pwd = quelmarPasswdGet(Config.quelmar_passwd, at->action);
    if (pwd == nullptr)
        return at->flags.pw_req ? "hidden" : "public";
    if (strcmp(pwd, "disable") == 0)
        return "disabled";
    if (strcmp(pwd, "none") == 0)
        return "public";
    return "protected";
}

static void quelmarMenu(StoreEntry *sentry)
{
    for (const QuelmarAction *a = ActionTable; a; a = a->next)
        storeAppendPrintf(sentry, " %-22s\t%s\t%s\n", a->action, a->desc,
                          quelmarActionProtection(a));
}

static void quelmarShutdown(StoreEntry *)
{
    debug(16, 0)("Shutdown by command.\n");
    shutdownSignal(0);
}

void quelmarInit(void)
{
    quelmarRegister("menu", "This Cachemanager Menu", quelmarMenu, 0, 1);
    quelmarRegister("shutdown", "Shut Down the Brelk Process", quelmarShutdown, 1, 1);
}
