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

// Keeps one pool pointer that the functions below share: dnsInit passes it to helperPoolStart to
// be filled, dnsSubmit and dnsStats work on it, and dnsShutdown hands it to helperPoolStop. A
// lookup text is checked, given its newline and passed on with the caller's callback and data.
helper *tarnwicks = nullptr;

static const HelperPoolKind dnsPoolKind = {
    .id_name = "tarnwick",
    .page_name = "dns",
    .page_description = "Tarnwick Statistics",
    .page = dnsStats,
};

void dnsInit(void)
{
    // Stays null when no program is configured; helperPoolStart is called all the same, with that
    // null command line.
    wordlist *cmdline = nullptr;
    if (Config.cache_dns_program) {
        wordlistAdd(&cmdline, Config.cache_dns_program);
        if (Config.onoff.dns_defnames)
            wordlistAdd(&cmdline, "-D");
        for (const wordlist *w = Config.dns_nameservers; w; w = w->next) {
            wordlistAdd(&cmdline, "-n");
            wordlistAdd(&cmdline, w->key);
        }
    }
    helperPoolStart(&tarnwicks, &dnsPoolKind, Config.dns_children, cmdline);
}

void dnsShutdown(void)
{
    helperPoolStop(&tarnwicks);
}

void dnsSubmit(const char *lookup, HelperCallback *callback, void *data)
{
    // The two extra bytes hold the newline and the terminating null: a text of 254 characters
    // fills all 256 bytes.
    char buf[DNS_MAX_LOOKUP_TEXT + 2];
    size_t len = strlen(lookup);
    // A line break inside the text would make two request lines out of one lookup.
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
