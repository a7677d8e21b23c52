/*
 * Set-up shared by the unit tests of the descriptor table, the socket layer,
 * the select loop, the disk layer and the child start, and the base of the
 * socket fixtures of the other layers' tests: the runtime they rely
 * on (callback data, pools, counters, the clock, the addresses), the
 * configuration values they read, a fresh descriptor table per test, a
 * capture of the cache log, and small helpers around the select loop.
 */
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/cache_cf.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/runtime_test_init.h"
#include "runtime/tools.h"

/* The loopback, any and none addresses the socket layer compares with. */
inline void commTestSetAddresses(void)
{
    inet_aton("127.0.0.1", &addr_loopback);
    inet_aton("0.0.0.0", &addr_any);
    inet_aton("255.255.255.255", &addr_none);
}

/* A fresh descriptor table of max_fd entries with 0, 1 and 2 open as the
 * start-up opens them, and no listening HTTP or ICP socket. */
inline void commTestFreshDescriptors(int max_fd = BRELK_MAXFD_LIMIT)
{
    shutting_down = 0;
    Brelk_MaxFD = max_fd;
    Open_FD_Count = 0;
    Biggest_Open_FD = -1;
    Opening_FD_Count = 0;
    commInitDescriptors();
    commSelectInit();
    fd_open(0, FD_LOG, "stdin");
    fd_open(1, FD_LOG, "stdout");
    fd_open(2, FD_LOG, "stderr");
    for (int i = 0; i < MAXHTTPPORTS; i++)
        httpListenFds[i] = -1;
    httpListenCount = 0;
    theInIcpConnection = -1;
    theOutIcpConnection = -1;
}

/* Once per test program: the registries and pools, and the counters. */
inline void commTestProcessSetup(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    runtimeTestInitOnce();
    statCountersInit(&statCounter);
    commTestSetAddresses();
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = 1;
}

/* The defaults of the directives these layers read. */
inline void commTestConfigDefaults(void)
{
    Config.tcp_recv_bufsize = 0;
    Config.tcp_outgoing_address = addr_none;
    Config.connect_timeout = 120;
    Config.maximum_single_addr_tries = 3;
    Config.incoming_icp_average = 6;
    Config.incoming_http_average = 4;
    Config.onoff.log_fqdn = 0;
    Config.onoff.test_reachability = 0;
    Config.onoff.buffered_logs = 0;
}

/* Number of descriptors the process has open. */
inline int commTestOpenDescriptors(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1; /* the listing's own descriptor */
}

/*
 * A fresh descriptor table per test with 0, 1 and 2 open as the start-up
 * opens them; every socket, pipe and file a test leaves open is closed
 * through its layer afterwards. The cache log goes to a temporary file that
 * logText() reads back.
 */
class CommTest : public ::testing::Test {
  protected:
    FILE *logFile = nullptr;

    void SetUp() override
    {
        commTestProcessSetup();
        commTestConfigDefaults();
        commTestFreshDescriptors();
        logFile = tmpfile();
        debug_log = logFile;
        currentTimeUpdate();
    }

    void TearDown() override
    {
        shutting_down = 1; /* closing whatever is left must not trip assertions */
        for (int fd = 3; fd <= Biggest_Open_FD; fd++) {
            if (!fd_table[fd].flags.open)
                continue;
            if (fd_table[fd].type == FD_FILE)
                file_close(fd);
            else if (fd_table[fd].type != FD_LOG && fd_table[fd].type != FD_UNKNOWN) /* the wait set stays */
                comm_close(fd);
        }
        shutting_down = 0;
        for (int fd = 0; fd < Brelk_MaxFD; fd++)
            if (fd_table[fd].flags.open)
                fd_close(fd);
        fdFreeTable();
        debug_log = stderr;
        if (logFile)
            fclose(logFile);
        logFile = nullptr;
    }

    /* Everything written to the cache log so far. */
    std::string logText() { return testReadCapture(logFile); }

    /* One turn of the loop that runUntil repeats: the select loop once. */
    virtual void turn() { comm_select(100); }

    /* Turns until done() or about msec milliseconds passed. */
    template <typename Pred>
    bool runUntil(Pred done, int msec = 5000)
    {
        currentTimeUpdate();
        double end = currentTimeDouble + msec / 1000.0;
        while (!done()) {
            currentTimeUpdate();
            if (currentTimeDouble > end)
                return false;
            turn();
        }
        return true;
    }
};

/* A death test whose assertion text reaches stderr, where the test reads it. */
#define COMM_EXPECT_DEATH(statement, regex)                                                 \
    EXPECT_DEATH(                                                                          \
        {                                                                                  \
            debug_log = stderr;                                                            \
            statement;                                                                     \
        },                                                                                 \
        regex)

/* Callback data for tests: registered, freed by the registry with xfree. */
inline void *commTestData(void)
{
    void *p = xcalloc(1, 16);
    cbdataAdd(p, cbdataXfree, 0);
    return p;
}
