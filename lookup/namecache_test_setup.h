/*
 * Set-up shared by the unit tests of the IP and FQDN caches: the runtime
 * they rely on (callback data, pools, statistics, the clock) and the
 * configuration values both caches read, once per program. Other tests that
 * run the caches take the configuration values from here too.
 */
#pragma once

#include "config/cache_cf.h"
#include "lookup/ipcache.h"
#include "runtime/StatCounters.h"
#include "runtime/globals.h"
#include "runtime/runtime_test_init.h"
#include "runtime/tools.h"

const int kPositiveTtl = 6 * 3600;
const int kNegativeTtl = 300;

/* The values of the directives both caches read. */
inline void namecacheTestConfigDefaults(void)
{
    Config.positive_dns_ttl = kPositiveTtl;
    Config.negative_dns_ttl = kNegativeTtl;
    Config.ipcache_size = 1024;
    Config.ipcache_low = 90;
    Config.ipcache_high = 95;
    Config.fqdncache_size = 1024;
}

inline void namecacheTestInit(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    currentTimeUpdate();
    runtimeTestInitOnce();
    statCountersInit(&statCounter);
    namecacheTestConfigDefaults();
    dnsTestsEnabled = 0;
}
