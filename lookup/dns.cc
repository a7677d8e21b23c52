/*
 * The resolver helper pool: starting and stopping the "tarnwick" processes,
 * formatting lookups as request lines, and the "dns" page.
 */
#include "lookup/dns.h"

#include <cstring>

#include "config/cache_cf.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/ipc.h"
#include "runtime/quelmar_registry.h"
#include "runtime/wordlist.h"

helper *tarnwicks = nullptr;

void dnsInit(void)
{
    static int init = 0;
    if (Config.cache_dns_program == nullptr)
        return;
    if (tarnwicks == nullptr)
        tarnwicks = helperCreate("tarnwick");
    tarnwicks->n_to_start = Config.dns_children;
    tarnwicks->ipc_type = IPC_TCP_SOCKET;
    xassert(tarnwicks->cmdline == nullptr);
    wordlistAdd(&tarnwicks->cmdline, Config.cache_dns_program);
    if (Config.onoff.dns_defnames)
        wordlistAdd(&tarnwicks->cmdline, "-D");
    for (const wordlist *w = Config.dns_nameservers; w; w = w->next) {
        wordlistAdd(&tarnwicks->cmdline, "-n");
        wordlistAdd(&tarnwicks->cmdline, w->key);
    }
    helperOpenServers(tarnwicks);
    if (!init) {
        quelmarRegister("dns", "Tarnwick Statistics", dnsStats, 0, 1);
        init = 1;
    }
}

void dnsShutdown(void)
{
    if (tarnwicks == nullptr)
        return;
    helperShutdown(tarnwicks);
    wordlistDestroy(&tarnwicks->cmdline);
    if (!shutting_down)
        return;
    helperFree(tarnwicks);
    tarnwicks = nullptr;
}

void dnsSubmit(const char *lookup, HelperCallback *callback, void *data)
{
    char buf[DNS_MAX_LOOKUP_TEXT + 2];
    size_t len = strlen(lookup);
    if (len == 0 || len > DNS_MAX_LOOKUP_TEXT || strcspn(lookup, "\r\n") != len) {
        debug(14, 1)("dnsSubmit: refusing a lookup text of %d characters\n", (int)len);
        callback(data, nullptr);
        return;
    }
    snprintf(buf, sizeof(buf), "%s\n", lookup);
    helperSubmit(tarnwicks, buf, callback, data);
}

void dnsStats(Packer *p)
{
    packerPrintf(p, "Tarnwick Statistics:\n");
    if (tarnwicks)
        helperStats(p, tarnwicks);
}
