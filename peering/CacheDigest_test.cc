// The cache digest: the bit positions of a key, the sizing rule, add and
// test (also of every added key, and the false-positive rate of a digest
// filled to capacity), clear and resize, utilisation and the report lines,
// the guess table, and the control block's wire form against a fixture
// written from the layout.
#include "peering/CacheDigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/StatCounters.h"
#include "store/stmem.h"
#include "store/store_test_setup.h"

namespace {

class CacheDigestTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        static bool once = false;
        if (!once) {
            statCountersInit(&statCounter);
            once = true;
        }
    }
    void TearDown() override
    {
        storeTestRunEvents();
        storeTestDropAllEntries();
    }

    // A key whose four words are given (big-endian on the wire).
    static std::vector<StoreKey> key(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
    {
        std::vector<StoreKey> k(16);
        const uint32_t w[4] = {w0, w1, w2, w3};
        for (int i = 0; i < 4; i++)
            for (int b = 0; b < 4; b++)
                k[4 * i + b] = (StoreKey)(w[i] >> (24 - 8 * b));
        return k;
    }
    static std::vector<StoreKey> urlKey(const std::string &url)
    {
        const StoreKey *k = storeKeyPublic(url.c_str(), METHOD_GET);
        return std::vector<StoreKey>(k, k + 16);
    }

    // What a page producer writes, read back from a store entry.
    template <typename F> static std::string page(F fill)
    {
        StoreEntry *e = storeCreateEntry("http://page.test/", "http://page.test/", null_request_flags, METHOD_GET);
        storeTestWritePage(e, fill);
        std::string s = storeTestEntryText(e);
        storeUnlockObject(e);
        return s;
    }

    // The bin of the insertion histogram that one sample of value lands in.
    static int binOf(int value)
    {
        StatHist h;
        statHistEnumInit(&h, CacheDigestHashFuncCount);
        statHistCount(&h, value);
        int bin = -1;
        for (int i = 0; i < h.capacity; i++)
            if (h.bins[i])
                bin = i;
        statHistClean(&h);
        return bin;
    }
    // The bin that grew while f ran, or -1.
    template <typename F> static int grownBin(F f)
    {
        StatHist &h = statCounter.cd.insert_bits_hist;
        std::vector<int> before(h.bins, h.bins + h.capacity);
        f();
        for (int i = 0; i < h.capacity; i++)
            if (h.bins[i] != before[i])
                return i;
        return -1;
    }
};

TEST_F(CacheDigestTest, KeyWordsAreReadBigEndianModuloTheBitCount)
{
    const struct {
        int mask_size;
        uint32_t w0;
        uint32_t pos0;
        int byte;
        unsigned char value;
    } cases[] = {
        {2, 0x0000000A, 10, 1, 0x04},
        {625, 0x12345678, 4896, 612, 0x01}, // the other byte order would give 346
        {1, 0x00000000, 0, 0, 0x01},
        {1, 0x00000007, 7, 0, 0x80},
        {1, 0xFFFFFFFD, 5, 0, 0x20},
    };
    for (const auto &c : cases) {
        CacheDigest *cd = cacheDigestCreate(c.mask_size * 8, 1);
        ASSERT_EQ(cd->mask_size, c.mask_size);
        const auto k = key(c.w0, c.w0, c.w0, c.w0);
        uint32_t pos[4];
        cacheDigestHashKey(cd, k.data(), pos);
        for (uint32_t p : pos)
            EXPECT_EQ(p, c.pos0) << c.mask_size;
        cacheDigestAdd(cd, k.data());
        for (int i = 0; i < cd->mask_size; i++)
            EXPECT_EQ(cd->mask[i], i == c.byte ? c.value : 0) << "byte " << i << " for mask " << c.mask_size;
        EXPECT_EQ(cacheDigestTest(cd, k.data()), 1);
        cacheDigestDestroy(cd);
    }
    // Four different words give four positions, in word order.
    CacheDigest *cd = cacheDigestCreate(16, 1);
    const auto k = key(1, 2, 17, 0xFFFFFFFF);
    uint32_t pos[4];
    cacheDigestHashKey(cd, k.data(), pos);
    EXPECT_EQ(std::vector<uint32_t>(pos, pos + 4), (std::vector<uint32_t>{1, 2, 1, 15}));
    cacheDigestDestroy(cd);
}

TEST_F(CacheDigestTest, SizingRule)
{
    const struct {
        int capacity, bpe, mask_size;
    } cases[] = {
        {13, 1, 2}, {1, 5, 1}, {1000, 5, 625}, {8, 1, 1}, {9, 1, 2},
        // The product wraps in 32 bits: 2^29 x 8 is 0 modulo 2^32.
        {1 << 29, 8, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cacheDigestCalcMaskSize(c.capacity, c.bpe), c.mask_size) << c.capacity << " x " << c.bpe;
}

TEST_F(CacheDigestTest, AddCountsNewBitsAndInsertions)
{
    CacheDigest *cd = cacheDigestCreate(100, 5);
    // Four words on one position: a single bit, counted once.
    const auto same = key(3, 3, 3, 3);
    EXPECT_EQ(grownBin([&] { cacheDigestAdd(cd, same.data()); }), binOf(1));
    EXPECT_EQ(cacheDigestBitUtil(cd), 0); // 1 of 500 bits rounds to 0 %
    // The same key again changes nothing in the mask but still counts.
    const std::vector<unsigned char> before(cd->mask, cd->mask + cd->mask_size);
    EXPECT_EQ(grownBin([&] { cacheDigestAdd(cd, same.data()); }), binOf(0));
    EXPECT_EQ(std::vector<unsigned char>(cd->mask, cd->mask + cd->mask_size), before);
    EXPECT_EQ(cd->count, 2);
    // Four distinct new positions.
    const auto four = key(10, 20, 30, 40);
    EXPECT_EQ(grownBin([&] { cacheDigestAdd(cd, four.data()); }), binOf(4));
    EXPECT_EQ(cacheDigestTest(cd, four.data()), 1);
    // Three of its bits set, one not: absent.
    EXPECT_EQ(cacheDigestTest(cd, key(10, 20, 30, 41).data()), 0);
    cacheDigestDestroy(cd);
}

TEST_F(CacheDigestTest, EveryAddedKeyIsPresentAndAFullDigestAnswersAboutNinePercentOfOthers)
{
    const int capacity = 20000;
    CacheDigest *cd = cacheDigestCreate(capacity, CACHE_DIGEST_BITS_PER_ENTRY);
    for (int i = 0; i < capacity; i++)
        cacheDigestAdd(cd, urlKey("http://in.example/" + std::to_string(i)).data());
    for (int i = 0; i < capacity; i++)
        ASSERT_EQ(cacheDigestTest(cd, urlKey("http://in.example/" + std::to_string(i)).data()), 1) << i;
    const int probes = 100000;
    int false_hits = 0;
    for (int i = 0; i < probes; i++)
        false_hits += cacheDigestTest(cd, urlKey("http://out.example/" + std::to_string(i)).data());
    // (1 - e^(-4/5))^4 = 9.2 % for 5 bits per entry and 4 positions.
    const double rate = 100.0 * false_hits / probes;
    EXPECT_GT(rate, 7.5);
    EXPECT_LT(rate, 11.0);
    // About 1 - e^(-0.8) = 55 % of the bits are on.
    EXPECT_GE(cacheDigestBitUtil(cd), 52);
    EXPECT_LE(cacheDigestBitUtil(cd), 58);
    cacheDigestDestroy(cd);
}

TEST_F(CacheDigestTest, ClearAndChangeCapacityEmptyTheDigest)
{
    CacheDigest *cd = cacheDigestCreate(1000, 5);
    std::vector<std::vector<StoreKey>> keys;
    for (int i = 0; i < 50; i++) {
        keys.push_back(urlKey("http://k.example/" + std::to_string(i)));
        cacheDigestAdd(cd, keys.back().data());
    }
    cd->del_count = 3;
    cacheDigestClear(cd);
    EXPECT_EQ(cd->count, 0);
    EXPECT_EQ(cd->del_count, 0);
    EXPECT_EQ(cd->mask_size, 625);
    EXPECT_EQ(cd->capacity, 1000);
    for (const auto &k : keys)
        EXPECT_EQ(cacheDigestTest(cd, k.data()), 0);
    // Re-adding works as before.
    for (const auto &k : keys)
        cacheDigestAdd(cd, k.data());
    for (const auto &k : keys)
        EXPECT_EQ(cacheDigestTest(cd, k.data()), 1);
    cd->del_count = 2;
    cacheDigestChangeCap(cd, 4000);
    EXPECT_EQ(cd->capacity, 4000);
    EXPECT_EQ(cd->mask_size, 2500);
    EXPECT_EQ(cd->bits_per_entry, 5);
    EXPECT_EQ(cd->count, 0);
    EXPECT_EQ(cd->del_count, 0);
    for (const auto &k : keys)
        EXPECT_EQ(cacheDigestTest(cd, k.data()), 0);
    EXPECT_EQ(cacheDigestBitUtil(cd), 0);
    cacheDigestDestroy(cd);
}

TEST_F(CacheDigestTest, ReportLines)
{
    // Empty: 5000 positions make two runs of average length 4999 / 2.
    CacheDigest *cd = cacheDigestCreate(1000, 5);
    EXPECT_EQ(page([&](Packer *p) { cacheDigestReport(cd, "store", p); }),
              "store digest: size: 625 bytes\n"
              "\t entries: count: 0 capacity: 1000 util: 0%\n"
              "\t deletion attempts: 0\n"
              "\t bits: per entry: 5 on: 0 capacity: 5000 util: 0%\n"
              "\t bit-seq: count: 2 avg.len: 2499.50\n");
    cacheDigestDestroy(cd);
    // One byte, bits 0x0F on: from the top, 4 off then 4 on (the last
    // position closes the run); count 3 of 8 is 38 %; 4 of 8 bits 50 %.
    cd = cacheDigestCreate(8, 1);
    cd->mask[0] = 0x0F;
    cd->count = 3;
    cd->del_count = 1;
    EXPECT_EQ(page([&](Packer *p) { cacheDigestReport(cd, nullptr, p); }),
              " digest: size: 1 bytes\n"
              "\t entries: count: 3 capacity: 8 util: 38%\n"
              "\t deletion attempts: 1\n"
              "\t bits: per entry: 1 on: 4 capacity: 8 util: 50%\n"
              "\t bit-seq: count: 3 avg.len: 2.33\n");
    cacheDigestDestroy(cd);
}

TEST_F(CacheDigestTest, GuessTable)
{
    CacheDigestGuessStats none = {};
    EXPECT_EQ(page([&](Packer *p) { cacheDigestGuessStatsReport(&none, p, "all peers"); }),
              "no guess stats for all peers available\n");
    CacheDigestGuessStats g = {6, 2, 1, 1, 1}; // true_hits, false_hits, true_misses, false_misses, close_hits
    EXPECT_EQ(page([&](Packer *p) { cacheDigestGuessStatsReport(&g, p, "p.example"); }),
              "Digest guesses stats for p.example:\n"
              "guess\t hit\t\t miss\t\t total\t\t\n"
              " \t #\t %\t #\t %\t #\t %\t\n"
              "true\t 6\t 60.00\t 1\t 10.00\t 7\t 70.00\n"
              "false\t 2\t 20.00\t 1\t 10.00\t 3\t 30.00\n"
              "all\t 8\t 80.00\t 2\t 20.00\t 10\t 100.00\n"
              "\tclose_hits: 1 ( 50%) /* cd said hit, doc was in the peer cache, but we got a miss */\n");
    CacheDigestGuessStats no_false_hits = {1, 0, 0, 0, 0};
    const std::string t = page([&](Packer *p) { cacheDigestGuessStatsReport(&no_false_hits, p, "x"); });
    EXPECT_NE(t.find("\tclose_hits: 0 ( -1%)"), std::string::npos) << t;
}

TEST_F(CacheDigestTest, ControlBlockWireFormRoundTripsByteForByte)
{
    // Capacity 1000, 5 bits per entry, empty: the layout's fixture.
    const unsigned char head[CACHE_DIGEST_CBLOCK_USED] = {0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x03, 0xE8,
                                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                          0x00, 0x00, 0x02, 0x71, 0x05, 0x04};
    std::string fixture((const char *)head, sizeof(head));
    fixture.append(CACHE_DIGEST_CBLOCK_SZ - CACHE_DIGEST_CBLOCK_USED, '\0');
    CacheDigest *cd = cacheDigestCreate(1000, 5);
    unsigned char buf[CACHE_DIGEST_CBLOCK_SZ];
    memset(buf, 0xAA, sizeof(buf));
    const DigestCBlock cb = cacheDigestCBlockOf(cd);
    cacheDigestCBlockPack(&cb, buf);
    EXPECT_EQ(std::string((const char *)buf, sizeof(buf)), fixture);
    // The body on the wire: control block, then the mask as it is.
    std::string body = std::string((const char *)buf, sizeof(buf)) + std::string((const char *)cd->mask, 625);
    EXPECT_EQ(body.size(), 128u + 625u);
    EXPECT_EQ(body.substr(128), std::string(625, '\0'));
    cacheDigestDestroy(cd);

    // Every field in its place, and back again.
    const unsigned char filled[CACHE_DIGEST_CBLOCK_USED] = {0x00, 0x05, 0x00, 0x03, 0x00, 0x01, 0x86, 0xA0,
                                                            0x00, 0x00, 0x30, 0x39, 0x00, 0x00, 0x00, 0x07,
                                                            0x00, 0x00, 0xF4, 0x24, 0x05, 0x04};
    std::string wire((const char *)filled, sizeof(filled));
    wire.append(CACHE_DIGEST_CBLOCK_SZ - CACHE_DIGEST_CBLOCK_USED, '\0');
    const DigestCBlock got = cacheDigestCBlockUnpack((const unsigned char *)wire.data());
    EXPECT_EQ(got.current_version, 5);
    EXPECT_EQ(got.required_version, 3);
    EXPECT_EQ(got.capacity, 100000);
    EXPECT_EQ(got.count, 12345);
    EXPECT_EQ(got.del_count, 7);
    EXPECT_EQ(got.mask_size, 62500);
    EXPECT_EQ(got.bits_per_entry, 5);
    EXPECT_EQ(got.hash_func_count, 4);
    cacheDigestCBlockPack(&got, buf);
    EXPECT_EQ(std::string((const char *)buf, sizeof(buf)), wire);
    // A digest's own block carries its counts.
    cd = cacheDigestCreate(100000, 5);
    cd->count = 12345;
    cd->del_count = 7;
    const DigestCBlock own = cacheDigestCBlockOf(cd);
    cacheDigestCBlockPack(&own, buf);
    EXPECT_EQ(std::string((const char *)buf, sizeof(buf)), wire);
    cacheDigestDestroy(cd);
}

} // namespace
