// The statistics snapshots: the minute and hour rings and the ratios
// computed from them.
#include "manager/stat.h"

#include <gtest/gtest.h>

#include "runtime/cbdata.h"
#include "runtime/event.h"
#include "runtime/globals.h"
#include "runtime/tools.h"

namespace {

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    currentTimeUpdate();
    cbdataInit();
    statInit();
}

TEST(StatRings, MinuteTicksShiftAndEverySixtiethFillsAnHourSlot)
{
    setUpOnce();
    int ticks0 = NCountHist;
    int hours0 = NCountHourHist;
    ASSERT_EQ(0, ticks0) << "the first test of the program";
    for (int k = 1; k <= 120; k++) {
        statCounter.client_http.requests = k;
        statAvgTick(nullptr);
    }
    eventDelete(statAvgTick, nullptr);
    EXPECT_EQ(120, NCountHist);
    EXPECT_EQ(hours0 + 2, NCountHourHist);
    for (int m : {0, 1, 5, 59, 60})
        EXPECT_EQ(120 - m, CountHist[m].client_http.requests) << "minute slot " << m;
    // hour slot 0: the minute snapshot sixty ticks before the newest hourly tick
    EXPECT_EQ(60, CountHourHist[0].client_http.requests);
    EXPECT_EQ(0, CountHourHist[1].client_http.requests) << "the start-up record";
    EXPECT_EQ(5, statRequestsLast5Min());
    // snapshots own their histograms: counting into the live one leaves them alone
    statHistCount(&statCounter.dns.svc_time, 10.0);
    EXPECT_EQ(0.0, statHistDeltaMedian(&CountHist[1].dns.svc_time, &CountHist[0].dns.svc_time));
}

TEST(StatRatios, HitRatiosAndCpuUsageBetweenSnapshots)
{
    setUpOnce();
    const struct {
        int hits, requests;
        size_t out_kb, in_kb;
        double request_ratio, byte_ratio;
    } cases[] = {
        {25, 100, 1000, 400, 25.0, 60.0},
        {0, 0, 0, 500, 0.0, 0.0},
        {10, 10, 100, 300, 100.0, -200.0}, // servers sent more than clients got
        {0, 40, 300, 300, 0.0, 0.0},
    };
    for (const auto &c : cases) {
        StatCounters &l = CountHist[5];
        StatCounters &f = CountHist[0];
        l.client_http.hits = 1000;
        l.client_http.requests = 2000;
        l.client_http.kbytes_out.kb = 7000;
        l.server.all.kbytes_in.kb = 9000;
        l.cputime = 10.0;
        l.timestamp = f.timestamp;
        l.timestamp.tv_sec -= 300;
        f.client_http.hits = 1000 + c.hits;
        f.client_http.requests = 2000 + c.requests;
        f.client_http.kbytes_out.kb = 7000 + c.out_kb;
        f.server.all.kbytes_in.kb = 9000 + c.in_kb;
        f.cputime = 10.0 + 30.0;
        EXPECT_DOUBLE_EQ(c.request_ratio, statRequestHitRatio(5));
        EXPECT_DOUBLE_EQ(c.byte_ratio, statByteHitRatio(5));
        EXPECT_DOUBLE_EQ(10.0, statCPUUsage(5));
    }
}

TEST(StatMedians, UnknownKindGivesZero)
{
    setUpOnce();
    EXPECT_EQ(0.0, get_median_val(5, 7));
    EXPECT_EQ(0.0, get_median_val(90, MEDIAN_DNS)) << "interval cut to 60, empty difference";
}

// A pass may see as many ready descriptors as the limit allows: the
// histogram reaches the limit, a bin per count for a small one (whose bins
// stand for their count within one), within a percent or two for a large
// one, whose snapshots stay small.
TEST(StatHistograms, ReadyDescriptorsReachTheDescriptorLimit)
{
    setUpOnce();
    const int saved = Brelk_MaxFD;
    struct {
        int max_fd;
        int count;
        double tolerance; /* of the value the count's bin stands for */
        int most_bins;
    } cases[] = {
        {1024, 1, 1.0, 1025},       {1024, 1024, 1.0, 1025},   {4000, 1, 1.0, 4001},
        {4000, 3000, 1.0, 4001},    {4000, 4000, 1.0, 4001},   {65536, 1, 0.02, 4096},
        {65536, 40000, 800.0, 4096}, {1 << 20, 3, 0.06, 4096}, {1 << 20, 1 << 20, 10500.0, 4096},
        {1 << 20, 300000, 6000.0, 4096},
    };
    for (const auto &c : cases) {
        Brelk_MaxFD = c.max_fd;
        StatCounters C;
        statCountersInit(&C);
        EXPECT_LE(C.select_fds_hist.capacity, c.most_bins) << c.max_fd;
        statHistCount(&C.select_fds_hist, c.count);
        const int bin = statHistBin(&C.select_fds_hist, c.count);
        EXPECT_EQ(C.select_fds_hist.bins[bin], 1);
        EXPECT_NEAR(statHistVal(&C.select_fds_hist, bin), c.count, c.tolerance)
            << c.count << " ready of " << c.max_fd;
        StatCounters copy;
        statCountersCopy(&copy, &C);
        EXPECT_EQ(copy.select_fds_hist.bins[bin], 1);
        statCountersClean(&copy);
        statCountersClean(&C);
    }
    Brelk_MaxFD = saved;
}

} // namespace
