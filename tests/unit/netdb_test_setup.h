/*
 * Set-up shared by the unit tests of the network measurement database, the
 * pinger link, announcements and URN resolution: forwarding's process
 * set-up (store, select loop, IP cache, error pages), a private first cache
 * directory for the state file, the database started afresh for each test,
 * measurements fed as the pinger would report them, and page texts.
 */
#pragma once

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "forward/fwd_test_setup.h"
#include "http/http_test_setup.h"
#include "peering/icmp.h"
#include "peering/net_db.h"
#include "runtime/debug.h"
#include "runtime/quelmar_registry.h"
#include "store/store_dir.h"
#include "tests/unit/server_test_setup.h"

inline struct sockaddr_in netdbTestAddr(const char *dotted)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

/* netdbPingSite of a dotted quad (answered at once by the IP cache), then
 * one pinger result per rtt with the given hops. */
inline void netdbTestMeasure(const char *host, std::vector<int> rtts = {}, int hops = 0)
{
    netdbPingSite(host);
    struct sockaddr_in from = netdbTestAddr(host);
    for (int rtt : rtts)
        netdbHandlePingReply(&from, hops, rtt);
}

/* The database afresh with its default limits (no cache directory: nothing
 * is reloaded). */
inline void netdbTestRestart(void)
{
    Config.netdb_high = 1000;
    Config.netdb_low = 900;
    Config.netdb_ping_period = 300;
    netdbFreeMemory();
    netdbInit();
}

/* The text a page producer writes into a fresh entry. */
inline std::string netdbTestPage(PageProducer *producer)
{
    StoreEntry *e = storeCreateEntry("http://test.page/", "http://test.page/", null_request_flags, METHOD_GET);
    /* A reader keeps pages it has not read in memory. */
    TestReader reader;
    reader.start(e);
    storeTestWritePage(e, producer);
    if (e->store_status == STORE_PENDING)
        storeComplete(e);
    storeTestRunEvents();
    std::string s = reader.got;
    reader.stop();
    storeUnlockObject(e);
    return s;
}

class NetdbTest : public FwdTest {
  protected:
    std::string cache_dir;
    SwapDir swap_dir;
    CacheSwap saved_swap;

    void SetUp() override
    {
        FwdTest::SetUp();
        serverTestProtocols();
        char tmpl[] = "/tmp/netdb-test-XXXXXX";
        cache_dir = mkdtemp(tmpl);
        memset(&swap_dir, 0, sizeof(swap_dir));
        swap_dir.path = cache_dir.data();
        swap_dir.swaplog_fd = -1;
        saved_swap = Config.cacheSwap;
        Config.cacheSwap.swapDirs = &swap_dir;
        Config.cacheSwap.n_allocated = 1;
        Config.cacheSwap.n_configured = 1;
        Config.onoff.test_reachability = 0;
        icmp_sock = -1;
        netdbTestRestart();
    }
    void TearDown() override
    {
        netdbFreeMemory();
        Config.cacheSwap = saved_swap;
        std::string cmd = "rm -rf '" + cache_dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
        FwdTest::TearDown();
    }

    std::string statePath() const
    {
        return cache_dir + "/netdb_state";
    }

    static void measure(const char *host, std::vector<int> rtts = {}, int hops = 0)
    {
        netdbTestMeasure(host, rtts, hops);
    }

    static std::string page(PageProducer *producer)
    {
        return netdbTestPage(producer);
    }

    /* The lines of the "netdb" page that describe networks and reports. */
    static std::vector<std::string> netdbLines()
    {
        std::string s = page(netdbDump);
        std::vector<std::string> lines;
        size_t pos = 0;
        int n = 0;
        while (pos < s.size()) {
            size_t end = s.find('\n', pos);
            if (end == std::string::npos)
                end = s.size();
            if (n++ >= 2)
                lines.push_back(s.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }

    static void writeFile(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    static std::string readFile(const std::string &path)
    {
        std::string t;
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr)
            return t;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            t.append(buf, n);
        fclose(f);
        return t;
    }
};
