// Histograms: the three bin mappings, counting, copies, delta medians and
// dumps.
#include "runtime/StatHist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(StatHist, BinMappings)
{
    StatHist lg, en, in;
    statHistLogInit(&lg, 300, 0.0, 3600000.0);
    statHistEnumInit(&en, 5);
    statHistIntInit(&in, 10);
    struct {
        StatHist *h;
        double value;
        int bin;
    } cases[] = {
        {&lg, 0.0, 0},       {&lg, -5.0, 0},     {&lg, 3600000.0, 299}, {&lg, 1e300, 299},
        {&lg, NAN, 0},       {&lg, 1.0, 14},     {&en, 0, 1},           {&en, 5, 6},
        {&en, 99, 7},        {&en, -4, 0},       {&en, -1, 0},          {&en, 6, 7},
        {&in, 0, 0},         {&in, 1, 1},        {&in, 4, 4},           {&in, 5, 6},
        {&in, 8, 9},         {&in, 9, 9},        {&in, 1e12, 9},
    };
    for (const auto &c : cases)
        EXPECT_EQ(statHistBin(c.h, c.value), c.bin) << c.value;
    // bin 5 of the integer histogram stays empty
    for (int v = 0; v < 10; ++v)
        statHistCount(&in, v);
    std::vector<int> got(in.bins, in.bins + 10);
    EXPECT_EQ(got, (std::vector<int>{1, 1, 1, 1, 1, 0, 1, 1, 1, 2}));
    // left borders of the logarithmic bins
    for (int i : {0, 1, 150, 299})
        EXPECT_NEAR(statHistVal(&lg, i), exp(i * log(3600001.0) / 300) - 1, 1e-6 * (1 + statHistVal(&lg, i)));
    EXPECT_EQ(en.capacity, 8);
    EXPECT_EQ(en.scale, 1.0);
    statHistClean(&lg);
    statHistClean(&en);
    statHistClean(&in);
    EXPECT_EQ(in.bins, nullptr);
}

// Two snapshots of an integer histogram whose counts differ by D.
static double median(const std::vector<int> &D)
{
    StatHist a, b;
    statHistIntInit(&a, static_cast<int>(D.size()));
    statHistIntInit(&b, static_cast<int>(D.size()));
    for (size_t i = 0; i < D.size(); ++i) {
        a.bins[i] = 5;
        b.bins[i] = 5 + D[i];
    }
    double m = statHistDeltaMedian(&a, &b);
    statHistClean(&a);
    statHistClean(&b);
    return m;
}

TEST(StatHist, DeltaMedian)
{
    struct {
        std::vector<int> D;
        double result;
    } cases[] = {
        {{0, 0, 0, 0}, 0.0},  // equal snapshots
        {{0, 2, 0, 2}, 0.75}, // half 2 reached exactly in bin 1: its left border (scale 4/3)
        {{1, 1, 1, 1}, 0.75},
        {{1, 3}, 0.0},        // t passes half: the bin before, the minimum
        {{0, 0, 3, 1}, 0.75}, // half 2 passed inside bin 2: bin 1
        {{0, 0, 0, 4}, 1.5},
        {{4, 0, 0, 0}, 0.0},  // J is 0
        {{0, 1, 0, 0}, 0.0},  // total 1: half 0, J is 0
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(median(c.D), c.result) << ::testing::PrintToString(c.D);
}

TEST(StatHist, CopyAndShapeChecks)
{
    StatHist a, b, c;
    statHistLogInit(&a, 20, 0.0, 1000.0);
    statHistLogInit(&b, 20, 0.0, 1000.0);
    statHistLogInit(&c, 21, 0.0, 1000.0);
    for (double v : {1.0, 10.0, 10.0, 500.0, 1e9})
        statHistCount(&a, v);
    statHistCopy(&b, &a);
    EXPECT_EQ(std::vector<int>(b.bins, b.bins + 20), std::vector<int>(a.bins, a.bins + 20));
    EXPECT_DEATH(statHistCopy(&c, &a), "\"Dest->capacity == Orig->capacity\"");
    EXPECT_DEATH(statHistDeltaMedian(&a, &c), "\"A->capacity == B->capacity\"");
    b.bins[3] = a.bins[3] - 1;
    EXPECT_DEATH(statHistDeltaMedian(&a, &b), "\"D\\[i\\] >= 0\"") << "snapshots in the wrong order";
    EXPECT_DEATH(statHistIntInit(&c, 1), "\"val_in\\(max - min\\) > 0\"");
    EXPECT_DEATH(statHistLogIn(-2.0), "\"\\(x \\+ 1.0\\) >= 0.0\"");
    statHistClean(&a);
    statHistClean(&b);
    statHistClean(&c);
}

struct Dumped {
    int idx;
    double left;
    double width;
    int count;
};
static std::vector<Dumped> dumped;

static void recordBin(Packer *, int idx, double val, double size, int count)
{
    dumped.push_back({idx, val, size, count});
}

TEST(StatHist, DumpVisitsEveryBin)
{
    StatHist h;
    statHistIntInit(&h, 4);
    statHistCount(&h, 1);
    statHistCount(&h, 2);
    statHistCount(&h, 3);
    dumped.clear();
    statHistDump(&h, nullptr, recordBin);
    ASSERT_EQ(dumped.size(), 4u);
    int counts[] = {0, 1, 0, 2}; // 2 goes to bin 3 (2 x 4/3 rounded), 3 to the last bin
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dumped[i].idx, i);
        EXPECT_DOUBLE_EQ(dumped[i].left, i * 0.75);
        EXPECT_DOUBLE_EQ(dumped[i].width, 0.75);
        EXPECT_EQ(dumped[i].count, counts[i]) << "bin " << i;
    }
    statHistClean(&h);

    // an empty histogram prints nothing through the default dumpers: they
    // would write to the (absent) packer otherwise
    StatHist e;
    statHistLogInit(&e, 50, 0.0, 100.0);
    statHistDump(&e, nullptr, nullptr);
    statHistDump(&e, nullptr, statHistIntDumper);
    statHistClean(&e);
}
