// The "comm_incoming" cache-manager page of the select loop, written into a
// store entry in a fresh process (both polling intervals still at 512/32).
#include "runtime/comm_select.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "store/stmem.h"
#include "store/store_packer.h"
#include "store/store_test_setup.h"

namespace {

// Counts a few samples, has the page written through a Packer into a store entry, and compares the
// complete text, so a changed tab or column width fails as well. The interval lines show 16
// because 512 / 32 = 16.
TEST(CommIncomingPage, ShowsTheIntervalsAndThePerPollHistograms)
{
    storeTestInit();
    statCountersInit(&statCounter);
    commInitDescriptors();
    commSelectInit();
    // The repeated 3 must come out as one line with count 2, and 15 as a line with count 1. The
    // single 0 in the HTTP histogram checks that a poll without events gets a line too.
    for (int n : {3, 3, 15})
        statHistCount(&statCounter.icp_poll_hist, n);
    statHistCount(&statCounter.http_poll_hist, 0);
    request_flags f = {};
    StoreEntry *e = storeCreateEntry("cache_object://localhost/comm_incoming",
                                     "cache_object://localhost/comm_incoming", f, METHOD_GET);

    Packer p;
    packerToStoreInit(&p, e);
    commIncomingStatsPage(&p);
    packerClean(&p);

    char buf[4096] = {};
    // Reading one byte less than the buffer holds keeps its last byte zero.
    int64_t n = memCopy(&e->mem_obj->data, 0, buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n),
              "Current incoming_icp_interval: 16\n"
              "Current incoming_http_interval: 16\n"
              "\n"
              "Histogram of events per incoming socket type\n"
              "ICP Messages handled per comm_select_icp_incoming() call:\n"
              "        3\t        2\n"
              "       15\t        1\n"
              "HTTP Messages handled per comm_select_http_incoming() call:\n"
              "        0\t        1\n");
    storeUnlockObject(e);
}

}  // namespace
