// The AS database: which answer words name networks, the address test over
// nested and shared networks, the "asndb" page, reading a stored whois
// answer in pieces (words split across reads, an overlong word, a last word
// without a line end) and dropping answers of an earlier configuration.
#include "lookup/asn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "forward/fwd_test_setup.h"

namespace {

class Asn : public FwdTest {
  protected:
    void SetUp() override
    {
        FwdTest::SetUp();
        Config.aclList = nullptr;
        Config.as_whois_server = (char *)"as.test";
        asnInit();
    }
    void TearDown() override
    {
        asnFreeMemory();
        FwdTest::TearDown();
    }
    static struct in_addr ip(const char *dotted)
    {
        struct in_addr a;
        inet_aton(dotted, &a);
        return a;
    }
    /* asnMatchIp with a list of one or two numbers. */
    static int match(const char *dotted, int as1, int as2 = -1)
    {
        intlist second = {as2, nullptr};
        intlist first = {as1, as2 >= 0 ? &second : nullptr};
        return asnMatchIp(&first, ip(dotted));
    }
    static std::string page()
    {
        request_flags f;
        memset(&f, 0, sizeof(f));
        StoreEntry *e = storeCreateEntry("cache_object://localhost/asndb", nullptr, f, METHOD_GET);
        storeTestWritePage(e, asnDumpPage);
        std::string s = stored(e);
        storeComplete(e);
        storeUnlockObject(e);
        return s;
    }
    /* A public pending answer for AS as that the fetch will read (its
     * bytes are appended once the fetch reads it). */
    static StoreEntry *storedAnswer(int as)
    {
        request_flags f;
        memset(&f, 0, sizeof(f));
        f.cachable = 1;
        std::string u = "whois://as.test/!gAS" + std::to_string(as);
        StoreEntry *e = storeCreateEntry(u.c_str(), nullptr, f, METHOD_GET);
        storeSetPublicKey(e);
        /* Public but never swapped out: the tests have no cache directory. */
        EBIT_CLR(e->flags, ENTRY_CACHABLE);
        return e;
    }
    static void append(StoreEntry *e, const std::string &s)
    {
        storeAppend(e, s.data(), (int64_t)s.size());
        storeTestRunEvents();
    }
};

TEST_F(Asn, OnlyStrictAddressSlashLengthWordsAreNetworks)
{
    const struct {
        const char *word;
        int taken;
    } cases[] = {
        {"10.0.0.0/8", 1},     {"10.1.2.3/16", 1},   {"0.0.0.0/0", 1},     {"1.2.3.4/32", 1},
        {"1.2.3.4/33", 0},     {"1.2.3.4/40", 0},    {"1.2.3.4/-3", 0},    {"1.2.3/8", 0},
        {"1.2.3.4.5/8", 0},    {"256.1.1.1/8", 0},   {"010.1.1.1/8", 0},   {"1.2.3.4/", 0},
        {"1.2.3.4/8x", 0},     {"1.2.3.4/08", 0},    {"/8", 0},            {"route:", 0},
        {"0x0a.0.0.0/8", 0},   {"1.2.3.4 /8", 0},    {"1.2.3.4/8/9", 0},   {"1..3.4/8", 0},
        {"A0000", 0},          {"<A/>", 0},          {"1.2.3.4000/8", 0},  {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.taken, asnAddNet(c.word, 7)) << c.word;
    // host bits are dropped: 10.1.2.3/16 is the network 10.1.0.0/16
    EXPECT_EQ("Address    \tAS Numbers\n"
              "        0.0.0.0/0\t 7\n"
              "        1.2.3.4/32\t 7\n"
              "       10.0.0.0/8\t 7\n"
              "       10.1.0.0/16\t 7\n",
              page());
}

TEST_F(Asn, AddressesBelongToTheirMostSpecificNetwork)
{
    asnAddNet("10.0.0.0/8", 100);
    asnAddNet("10.1.0.0/16", 100);
    asnAddNet("10.0.0.0/8", 200);       // the same network, a second AS
    asnAddNet("10.0.0.0/8", 200);       // repeated: listed once
    asnAddNet("192.0.2.0/24", 300);
    const struct {
        const char *address;
        int as1, as2;
        int matches;
    } cases[] = {
        {"10.1.2.3", 100, -1, 1},   {"10.1.2.3", 200, -1, 0},   {"10.2.0.1", 200, -1, 1},
        {"10.2.0.1", 100, -1, 1},   {"10.1.2.3", 300, 100, 1},  {"192.0.2.77", 300, -1, 1},
        {"192.0.3.1", 300, -1, 0},  {"11.0.0.1", 100, -1, 0},   {"255.255.255.255", 100, -1, 0},
        {"0.0.0.0", 100, -1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.matches, match(c.address, c.as1, c.as2)) << c.address << " AS " << c.as1;
    EXPECT_EQ("Address    \tAS Numbers\n"
              "       10.0.0.0/8\t 100 200\n"
              "       10.1.0.0/16\t 100\n"
              "      192.0.2.0/24\t 300\n",
              page());
    // a default route then holds every other address, but nothing can
    // match the unresolved-host address
    asnAddNet("0.0.0.0/0", 400);
    EXPECT_EQ(1, match("11.0.0.1", 400));
    EXPECT_EQ(0, match("255.255.255.255", 400));
    asnFreeMemory();
    EXPECT_EQ(0, match("10.1.2.3", 100));
    EXPECT_EQ("Address    \tAS Numbers\n", page());
}

TEST_F(Asn, StoredAnswerIsReadInPieces)
{
    StoreEntry *e = storedAnswer(64500);
    // the header lines are no networks; a route ends exactly across the
    // first 4096-byte read
    std::string head = "A1234 route list\n";
    std::string filler(4090 - head.size(), ' ');
    filler[0] = 'x';
    asnCacheStart(64500);
    append(e, head + filler + "10.9.0.0/16\n10.6.0");
    EXPECT_EQ(1, match("10.9.1.1", 64500));
    EXPECT_EQ(0, match("10.6.1.1", 64500)); // the word is not complete yet
    append(e, ".0/16 " + std::string(5000, 'a') + " 10.8.0.0/16\r\n10.7.0.0/16");
    EXPECT_EQ(1, match("10.6.1.1", 64500));
    EXPECT_EQ(1, match("10.8.1.1", 64500)); // after a word longer than a read
    EXPECT_EQ(0, match("10.7.1.1", 64500));
    storeComplete(e);
    storeTestRunEvents();
    EXPECT_EQ(1, match("10.7.1.1", 64500)); // the last word needs no line end
    EXPECT_EQ(1, e->mem_obj->nclients == 0);
    storeUnlockObject(e);
}

TEST_F(Asn, AnswersOfAnEarlierConfigurationAreDropped)
{
    StoreEntry *e = storedAnswer(64501);
    asnCacheStart(64501);
    append(e, "10.1.0.0/16\n");
    EXPECT_EQ(1, match("10.1.1.1", 64501));
    asnFreeMemory(); // a reconfiguration begins
    append(e, "10.2.0.0/16\n");
    storeComplete(e);
    storeTestRunEvents();
    EXPECT_EQ(0, match("10.2.1.1", 64501));
    EXPECT_EQ(0, match("10.1.1.1", 64501));
    EXPECT_EQ(0, e->mem_obj->nclients);
    storeUnlockObject(e);
}

} // namespace
