/*
 * Set-up shared by the unit tests of the local store digest and the peer
 * digests: the peering fixture (forwarding runtime, neighbour directives,
 * the cache log read back) with one small cache directory in a temporary
 * directory (digest objects are cachable and are swapped out), and this
 * cache's host name and HTTP port for the internal URLs.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/store_dir.h"
#include "tests/unit/peering_test_setup.h"

class DigestTest : public PeeringTest {
  protected:
    ushort_list port = {3128, nullptr};
    SwapDir dir = {};
    std::string root;
    char oldCwd[4096];

    void SetUp() override
    {
        PeeringTest::SetUp();
        Config.visible_hostname = xstrdup("proxy.test");
        Config.Port.http = &port;
        char tmpl[] = "/tmp/brelk-digest-XXXXXX";
        root = mkdtemp(tmpl);
        if (!getcwd(oldCwd, sizeof(oldCwd)))
            strcpy(oldCwd, "/");
        EXPECT_EQ(chdir(root.c_str()), 0);
        dir = SwapDir{};
        dir.path = (char *)root.c_str();
        dir.l1 = 2;
        dir.l2 = 2;
        dir.max_size = 10240;
        dir.swaplog_fd = -1;
        Config.cacheSwap.swapDirs = &dir;
        Config.cacheSwap.n_configured = 1;
        Config.cacheSwap.n_allocated = 1;
        Config.cache_swap_log = nullptr;
        store_swap_size = 0;
        n_disk_objects = 0;
        storeDirConfigure();
        storeCreateSwapDirectories();
    }
    void TearDown() override
    {
        /* Swap-outs still writing finish before the directory goes. */
        runUntil([] { return store_open_disk_files == 0; }, nullptr, 2000);
        storeTestRunEvents();
        storeTestDropAllEntries();
        file_map_destroy(dir.map);
        Config.cacheSwap.swapDirs = nullptr;
        Config.cacheSwap.n_configured = 0;
        Config.cacheSwap.n_allocated = 0;
        EXPECT_EQ(chdir(oldCwd), 0);
        std::string cmd = "rm -rf '" + root + "'";
        (void)system(cmd.c_str());
        xfree(Config.visible_hostname);
        Config.visible_hostname = nullptr;
        Config.Port.http = nullptr;
        PeeringTest::TearDown();
    }
};
