// The IP cache without a resolver: reply parsing, dotted quads, and lookups
// answered at once when no resolver pool exists.
#include "lookup/ipcache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "lookup/namecache_test_setup.h"
#include "runtime/cbdata.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/tools.h"

namespace {

// Turns an address into text, so that a failed comparison shows readable quads.
std::string quad(struct in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

// Eight addresses more than IPCACHE_MAX_ADDRS, to show where the parser stops.
std::string fortyAddresses()
{
    std::string s = "$addr 60";
    for (int i = 1; i <= 40; i++)
        s += " 10.1.0." + std::to_string(i);
    return s;
}

// The first n addresses of fortyAddresses in the same order, as the expected result after the cut.
std::vector<std::string> firstAddresses(int n)
{
    std::vector<std::string> v;
    for (int i = 1; i <= n; i++)
        v.push_back("10.1.0." + std::to_string(i));
    return v;
}

// One reply line and all that the parser should make of it. The lifetime is relative to
// currentSeconds, so the table needs no absolute times.
struct ParseCase {
    const char *label;
    const char *reply;           // nullptr: no reply at all
    ipcache_status_t status;
    int ttl;                     // expected expires - now
    std::vector<std::string> addrs;
    const char *error;           // nullptr: no text
};

TEST(IpcacheParse, RepliesTable)
{
    namecacheTestInit();
    // The table keeps a pointer into this string, so it must live as long as the cases do.
    std::string forty = fortyAddresses();
    const ParseCase cases[] = {
        {"lost reply", nullptr, IP_NEGATIVE_CACHED, 0, {}, "Internal Brelk Error"},
        {"empty line", "", IP_NEGATIVE_CACHED, 0, {}, nullptr},
        {"blank line", " \t ", IP_NEGATIVE_CACHED, 0, {}, nullptr},
        {"failure text", "$fail Host not found", IP_NEGATIVE_CACHED, kNegativeTtl, {},
         "Host not found"},
        {"failure keeps inner blanks", "$fail  two  blanks", IP_NEGATIVE_CACHED, kNegativeTtl, {},
         " two  blanks"},
        {"failure without text", "$fail", IP_NEGATIVE_CACHED, kNegativeTtl, {}, nullptr},
        {"unknown word", "$name 10 host", IP_NEGATIVE_CACHED, 0, {}, nullptr},
        {"word with suffix", "$failed x", IP_NEGATIVE_CACHED, 0, {}, nullptr},
        {"no ttl", "$addr", IP_NEGATIVE_CACHED, 0, {}, nullptr},
        {"ttl zero gives default", "$addr 0 10.0.0.1 10.0.0.2", IP_CACHED, kPositiveTtl,
         {"10.0.0.1", "10.0.0.2"}, nullptr},
        {"ttl not numeric", "$addr abc 10.0.0.1", IP_CACHED, kPositiveTtl, {"10.0.0.1"}, nullptr},
        {"ttl leading digits", "$addr 30s 10.0.0.1", IP_CACHED, 30, {"10.0.0.1"}, nullptr},
        {"tabs and carriage returns", "$addr\t45\r10.0.0.7", IP_CACHED, 45, {"10.0.0.7"},
         nullptr},
        {"bad words skipped", "$addr 30 10.0.0.256 host 10.0.0.3 1.2.3", IP_CACHED, 30,
         {"10.0.0.3"}, nullptr},
        {"over-long word is not cut to an address", "$addr 30 192.168.100.2001 10.0.0.4",
         IP_CACHED, 30, {"10.0.0.4"}, nullptr},
        {"no usable address is a failure", "$addr 30 nothing", IP_NEGATIVE_CACHED, 0, {},
         "No valid IP address in the DNS reply"},
        {"ttl without addresses is a failure", "$addr 30", IP_NEGATIVE_CACHED, 0, {},
         "No valid IP address in the DNS reply"},
        {"only 32 addresses", forty.c_str(), IP_CACHED, 60, firstAddresses(32), nullptr},
    };
    for (const ParseCase &c : cases) {
        ipcache_reply r;
        ipcacheParse(c.reply, &r);
        EXPECT_EQ(c.status, r.status) << c.label;
        // A lifetime of 0 means the answer is expired on arrival; the cases with kNegativeTtl are
        // failures the cache keeps for a while.
        EXPECT_EQ(c.ttl, (int)(r.expires - currentSeconds)) << c.label;
        std::vector<std::string> got;
        for (int k = 0; k < r.count; k++)
            got.push_back(quad(r.addrs[k]));
        // Compares the order as well as the content, since the parser must keep the resolver's
        // order and close the gaps left by bad words.
        EXPECT_EQ(c.addrs, got) << c.label;
        if (c.error == nullptr)
            EXPECT_EQ(nullptr, r.error_message) << c.label;
        else
            EXPECT_STREQ(c.error, r.error_message ? r.error_message : "(none)") << c.label;
        // The parser hands the text over to its caller, so each round frees it.
        xfree(r.error_message);
    }
}

// The border cases of the strict form: leading zeros are read as decimal, while a sign, a blank, a
// fourth digit or a fifth part is refused.
TEST(IpcacheParse, DottedQuads)
{
    const struct {
        const char *name;
        int quad;
    } cases[] = {
        {"10.0.0.1", 1},     {"255.255.255.255", 1}, {"0.0.0.0", 1},   {"010.0.0.1", 1},
        {"10.0.0.256", 0},   {"10.0.0.1 ", 0},       {" 10.0.0.1", 0}, {"10.0.0", 0},
        {"10.0.0.1.2", 0},   {"10..0.1", 0},         {"1000.0.0.1", 0}, {"+1.0.0.1", 0},
        {"10.0.0.1x", 0},    {"", 0},                {"example.com", 0},
    };
    for (const auto &c : cases) {
        // Stays unset for refused names, so only the return value is checked.
        struct in_addr a;
        EXPECT_EQ(c.quad, ipcacheIsDottedQuad(c.name, &a)) << c.name;
    }
}

// What a callback saw. The addresses are copied as text because the list is valid only during the
// call.
struct Answer {
    int calls = 0;
    std::vector<std::string> addrs;
    bool failed = false;
    std::string error;
};

void recordAnswer(const ipcache_addr_list *ia, void *data)
{
    Answer *a = static_cast<Answer *>(data);
    a->calls++;
    if (ia == nullptr) {
        a->failed = true;
        // The global is read inside the callback, since a later lookup may replace its text. An
        // absent text is recorded as an empty string.
        a->error = dns_error_message ? dns_error_message : "";
        return;
    }
    for (int k = 0; k < ia->count; k++)
        a->addrs.push_back(quad(ia->in_addrs[k]));
}

// Starts and frees the cache around each test, so that no entry or counter passes from one to the
// next.
class IpcacheNoResolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        namecacheTestInit();
        ipcache_init();
    }
    void TearDown() override { ipcacheFreeMemory(); }
};

// The answer record need not be registered as callback data here: a dotted quad is answered before
// the core would lock it.
TEST_F(IpcacheNoResolver, DottedQuadIsAnsweredAtOnce)
{
    Answer a;
    ipcache_nbgethostbyname("10.0.0.1", recordAnswer, &a);
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(std::vector<std::string>{"10.0.0.1"}, a.addrs);
    const ipcache_addr_list *ia = ipcache_gethostbyname("192.168.1.2", 0);
    ASSERT_NE(nullptr, ia);
    EXPECT_EQ(1, ia->count);
    EXPECT_EQ(0, ia->cur);
}

// Without a resolver pool the lookup gets a NULL reply before it returns, which the parser turns
// into the internal error text. The second round must ask again, as the first failure was not
// kept.
TEST_F(IpcacheNoResolver, NameFailsAtOnceAndIsAskedAgain)
{
    // waiters' data is locked while they wait, so it is registered
    Answer a;
    cbdataAdd(&a, nullptr, 0);
    for (int round = 1; round <= 2; round++) {
        ipcache_nbgethostbyname("www.example.test", recordAnswer, &a);
        // Equality with the round number shows that the callback ran exactly once for each lookup,
        // and before the lookup returned.
        EXPECT_EQ(round, a.calls);
        EXPECT_TRUE(a.failed);
        EXPECT_EQ("Internal Brelk Error", a.error);
        // the failure expired at once: the cache does not keep it
        EXPECT_EQ(nullptr, ipcache_gethostbyname("www.example.test", 0));
    }
    // Reset so that the next check proves the empty name failed by itself and not that the flag
    // was left from the rounds above.
    a.failed = false;
    ipcache_nbgethostbyname("", recordAnswer, &a);
    EXPECT_EQ(3, a.calls);
    EXPECT_TRUE(a.failed);
    cbdataFree(&a);
}

// Works on a list built by hand, so no entry for "host" is needed: the name is only used in debug
// lines when a list is passed.
TEST_F(IpcacheNoResolver, CycleSkipsBadAddressesAndResetsWhenAllAreBad)
{
    struct in_addr addrs[3];
    unsigned char mask[3] = {0, 1, 0};
    for (int k = 0; k < 3; k++)
        addrs[k].s_addr = htonl(0x0a000001 + k);
    ipcache_addr_list ia = {addrs, mask, 3, 0, 1};
    // From 0 the step goes to 1, which is marked, and on to 2.
    ipcacheCycleAddr("host", &ia);
    EXPECT_EQ(2, ia.cur) << "address 1 is bad";
    ipcacheCycleAddr("host", &ia);
    EXPECT_EQ(0, ia.cur) << "wraps around";
    // With every mark set the next call goes round through 1, 2 and 0 without a good address, then
    // clears the marks and the count and goes back to 0.
    mask[0] = mask[2] = 1;
    ia.badcount = 3;
    ipcacheCycleAddr("host", &ia);
    EXPECT_EQ(0, ia.cur);
    EXPECT_EQ(0, ia.badcount);
    EXPECT_EQ(0, mask[0] + mask[1] + mask[2]) << "all marks cleared";
}

} // namespace
