/*
 * The configuration reader: reads "brelk.conf" through the directive
 * dispatcher that dravel generates ("cf_parser", included below), checks
 * the result and derives the values no directive names, and offers the
 * configuration as the cache-manager page "config". The main program calls
 * parseConfigFile at start-up and on every reconfiguration.
 */
#include "configure/cf_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "config/cache_cf.h"
#include "configure/cf_acl.h"
#include "configure/cf_types.h"
#include "lib/util.h"
#include "peering/neighbors.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"
#include "store/store.h"
#include "store/store_dir.h"

/* Lowest values of the two timing checks, and what reference_age falls back
 * to below its lowest value. */
#define CFG_MIN_RETRY_TIMEOUT 5
#define CFG_MAX_SINGLE_ADDR_TRIES 10
#define CFG_MIN_REFERENCE_AGE 300
#define CFG_REFERENCE_AGE_FALLBACK 604800
/* The announcement period when announcing is off: one year. */
#define CFG_NO_ANNOUNCE_PERIOD 31536000

/* ---- the generated routines ---- */

#define LOCAL_ARRAY(type, name, size) static type name[size]

static int parse_line(char *buff);
static void configDumpPage(Packer *p);

#include "cf_parser"

/* ---- reading ---- */

int parseConfigFile(const char *path)
{
    free_all();
    default_all();
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        fatalPrintf("Unable to open configuration file: %s: %s", path, xstrerror());
    cfg_filename = path;
    if (const char *slash = strrchr(path, '/'))
        cfg_filename = slash + 1;
    memset(config_input_line, '\0', sizeof(config_input_line));
    config_lineno = 0;
    int unrecognized = 0;
    cfgIgnoredWordsLines = 0;
    while (fgets(config_input_line, sizeof(config_input_line), fp) != nullptr) {
        config_lineno++;
        if (char *nl = strchr(config_input_line, '\n')) {
            /* A line ending in CR LF reads like one ending in LF; otherwise a
             * value taken to the end of the line would keep the CR. */
            if (nl > config_input_line && nl[-1] == '\r')
                nl--;
            *nl = '\0';
        }
        if (config_input_line[0] == '#' || config_input_line[0] == '\0')
            continue;
        debug(3, 5)("Processing: '%s'\n", configMaskedLine(config_input_line));
        char *tmp_line = xstrdup(config_input_line);
        if (!parse_line(tmp_line)) {
            debug(3, 0)("parseConfigFile: line %d unrecognized: '%s'\n", config_lineno,
                        configMaskedLine(config_input_line));
            unrecognized++;
        }
        xfree(tmp_line);
    }
    fclose(fp);
    unrecognized += cfgIgnoredWordsLines;
    defaults_if_none();
    configCheckAndDerive();
    quelmarRegister("config", "Current Brelk Configuration", configDumpPage, 1, 1);
    return unrecognized;
}

/* A path that the server will need: its absence ends the process now. */
static void requirePathExists(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) < 0)
        fatalPrintf("%s: %s", path, xstrerror());
}

/* Clamps a helper count to CONFIG_MAX_CHILDREN with the two warnings. */
static void limitChildren(int *count, const char *name)
{
    if (*count <= CONFIG_MAX_CHILDREN)
        return;
    debug(3, 0)("WARNING: %s was set to a bad value: %d\n", name, *count);
    debug(3, 0)("Setting it to the maximum (%d).\n", CONFIG_MAX_CHILDREN);
    *count = CONFIG_MAX_CHILDREN;
}

void configCheckAndDerive(void)
{
    /* The previous prefix is released before the record is cleared. */
    xfree(Config2.accel_prefix);
    memset(&Config2, 0, sizeof(Config2));
    memConfigure();
    if (Config.cacheSwap.swapDirs == nullptr)
        fatal("No cache_dir's specified in config file");
    storeDirConfigure();
    if (Config.cache_swap < 0 || static_cast<uint32_t>(Config.cache_swap) < Config.cache_mem / 1024)
        fatal("cache_swap is lower than cache_mem");
    if (Config.announce_period > 0) {
        Config.onoff.announce = 1;
    } else {
        Config.announce_period = CFG_NO_ANNOUNCE_PERIOD;
        Config.onoff.announce = 0;
    }
    if (Config.dns_children < 1)
        fatal("No tarnwicks allocated");
    limitChildren(&Config.dns_children, "dns_children");
    if (Config.redirect_program) {
        if (Config.redirect_children < 1) {
            Config.redirect_children = 0;
            xfree(Config.redirect_program);
            Config.redirect_program = nullptr;
        } else {
            limitChildren(&Config.redirect_children, "redirect_children");
        }
    }
    if (Config.authenticate_program) {
        if (Config.authenticate_children < 1) {
            Config.authenticate_children = 0;
            wordlistDestroy(&Config.authenticate_program);
        } else {
            limitChildren(&Config.authenticate_children, "authenticate_children");
        }
    }
    if (Config.httpd_accel_host) {
        char buf[CONFIG_LINE_SZ];
        snprintf(buf, sizeof(buf), "http://%s:%d", Config.httpd_accel_host, Config.httpd_accel_port);
        Config2.accel_prefix = xstrdup(buf);
        Config2.accel_on = 1;
    }
    if (Config.append_domain && Config.append_domain[0] != '.')
        fatal("append_domain must begin with a '.'");
    if (Config.err_html_text == nullptr)
        Config.err_html_text = xstrdup("");
    storeConfigure();
    if (Config2.accel_on && strcmp(Config.httpd_accel_host, "virtual") == 0)
        accel_virtual_host = 1;
    if (Config.Port.http == nullptr)
        fatal("No http_port specified!");
    /* The listening-socket table has a fixed number of slots. */
    int http_ports = 0;
    for (const ushort_list *u = Config.Port.http; u; u = u->next)
        http_ports++;
    if (http_ports > MAXHTTPPORTS)
        fatalPrintf("Too many http_port ports: %d (at most %d)", http_ports, MAXHTTPPORTS);
    snprintf(this_cache_text, sizeof(this_cache_text), "%s:%d (%s)", nullStringGuard(uniqueHostnameGet()),
             Config.Port.http->i, fullProgramName);
    snprintf(this_cache_text2, sizeof(this_cache_text2), " %s:%d (%s)", nullStringGuard(uniqueHostnameGet()),
             Config.Port.http->i, fullProgramName);
    Config.append_domain_len = Config.append_domain ? static_cast<int>(strlen(Config.append_domain)) : 0;
    if (Config.minimum_retry_timeout < CFG_MIN_RETRY_TIMEOUT)
        fatal("minimum_retry_timeout must be at least 5 seconds");
    if (Config.maximum_single_addr_tries > CFG_MAX_SINGLE_ADDR_TRIES)
        fatal("maximum_single_addr_tries cannot be larger than 10");
    if (Config.maximum_single_addr_tries < 1) {
        debug(3, 0)("WARNING: resetting 'maximum_single_addr_tries to 1\n");
        Config.maximum_single_addr_tries = 1;
    }
    if (Config.reference_age < CFG_MIN_REFERENCE_AGE) {
        debug(3, 0)("WARNING: resetting 'reference_age' to 1 week\n");
        Config.reference_age = CFG_REFERENCE_AGE_FALLBACK;
    }
    requirePathExists(Config.mime_table);
    requirePathExists(Config.cache_dns_program);
    requirePathExists(Config.molvane_program);
    if (Config.redirect_program)
        requirePathExists(Config.redirect_program);
    if (Config.authenticate_program)
        requirePathExists(Config.authenticate_program->key);
    requirePathExists(Config.icon_directory);
    requirePathExists(Config.error_directory);
    bool expire = false, lastmod = false;
    for (const refresh_t *r = Config.refresh_pattern; r; r = r->next) {
        expire = expire || r->flags.override_expire;
        lastmod = lastmod || r->flags.override_lastmod;
    }
    if (expire)
        debug(22, 1)("WARNING: use of 'override-expire' in 'refresh_pattern' violates HTTP\n");
    if (lastmod)
        debug(22, 1)("WARNING: use of 'override-lastmod' in 'refresh_pattern' violates HTTP\n");
    if (Config.wais_relay_host) {
        if (Config.wais_relay_peer)
            cbdataFree(Config.wais_relay_peer);
        peer *p = static_cast<peer *>(memAllocate(MEM_PEER));
        p->test_fd = -1;
        cbdataAdd(p, peerDestroy, MEM_PEER);
        p->host = xstrdup(Config.wais_relay_host);
        p->http_port = Config.wais_relay_port;
        Config.wais_relay_peer = p;
    }
}

/* ---- dumping ---- */

/* The page "config": the dump collected as text, then written at once. */
static void configDumpPage(Packer *p)
{
    char *text = configDumpText();
    packerAppend(p, text, (int)strlen(text));
    xfree(text);
}

char *configDumpText(void)
{
    cfgDumpCaptureBegin();
    dump_config(nullptr);
    return cfgDumpCaptureEnd();
}
