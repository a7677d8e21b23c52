// The client database: counting by protocol and tag, the ICP cut-off of a
// neighbour whose queries are nearly all denied (its thresholds, its hour,
// the switch), and the exact text of the "client_list" page.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "config/cache_cf.h"
#include "peering/client_db.h"
#include "runtime/StatCounters.h"
#include "runtime/quelmar_registry.h"
#include "store/store_test_setup.h"

namespace {

struct in_addr addrOf(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

class ClientDbTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        Config.onoff.client_db = 1;
        Config.onoff.log_fqdn = 0;
        clientdbInit();
    }
    void TearDown() override
    {
        Config.onoff.client_db = 1;
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
    /* What the ICP server does with one query that icp_access denied: ask
     * for the cut-off, then count the query (answered or dropped). Returns
     * the cut-off answer. */
    static int deniedQuery(struct in_addr a)
    {
        int cut = clientdbCutoffDenied(a);
        clientdbUpdate(a, LOG_UDP_DENIED, PROTO_ICP, cut ? 0 : 60);
        return cut;
    }
    /* Index (1-based) of the first of n denied queries that is cut off; 0
     * when none is. */
    static int firstCutOff(struct in_addr a, int n)
    {
        for (int i = 1; i <= n; i++)
            if (deniedQuery(a))
                return i;
        return 0;
    }
};

TEST_F(ClientDbTest, CountsByProtocolTagAndHitBytes)
{
    struct in_addr a = addrOf("192.0.2.1");
    int clients = statCounter.client_http.clients;
    clientdbUpdate(a, LOG_TCP_HIT, PROTO_HTTP, 1500);
    clientdbUpdate(a, LOG_TCP_MISS, PROTO_HTTP, 600);
    clientdbUpdate(a, LOG_UDP_HIT, PROTO_ICP, 1100);
    clientdbUpdate(a, LOG_UDP_MISS, PROTO_ICP, 50);
    clientdbUpdate(a, LOG_TCP_MISS, PROTO_NONE, 99999);
    EXPECT_EQ(statCounter.client_http.clients, clients + 1);
    ClientInfo *c = clientdbLookup(a);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->key, "192.0.2.1");
    EXPECT_EQ(c->Http.n_requests, 2);
    EXPECT_EQ(c->Http.result_hist[LOG_TCP_HIT], 1);
    EXPECT_EQ(c->Http.result_hist[LOG_TCP_MISS], 1);
    EXPECT_EQ(c->Http.kbytes_out.kb, 2u);
    EXPECT_EQ(c->Http.kbytes_out.bytes, 2100u - 2048u);
    EXPECT_EQ(c->Http.hit_kbytes_out.kb, 1u);
    EXPECT_EQ(c->Http.hit_kbytes_out.bytes, 1500u - 1024u);
    EXPECT_EQ(c->Icp.n_requests, 2);
    EXPECT_EQ(c->Icp.hit_kbytes_out.kb, 1u);
    EXPECT_EQ(c->Icp.hit_kbytes_out.bytes, 1100u - 1024u);
}

TEST_F(ClientDbTest, CutOffNeedsNinetyFivePercentOfAtLeast150Queries)
{
    struct {
        const char *addr;
        int queries;
        int first_cut; /* 0: never cut off */
    } cases[] = {
        {"192.0.2.10", 100, 0},  /* 100 of 150: 66.7 % */
        {"192.0.2.11", 143, 0},  /* the 143rd sees 142 denials: 94.7 % */
        {"192.0.2.12", 200, 144}, /* the 144th sees 143: 95.3 % */
    };
    for (const auto &c : cases) {
        struct in_addr a = addrOf(c.addr);
        clientdbUpdate(a, LOG_NONE, PROTO_NONE, 0); /* known to the table */
        EXPECT_EQ(firstCutOff(a, c.queries), c.first_cut) << c.addr;
    }
}

TEST_F(ClientDbTest, ExactlyNinetyFivePercentStartsACutOffThatLastsAnHour)
{
    struct in_addr a = addrOf("192.0.2.20");
    for (int i = 0; i < 1000; i++)
        clientdbUpdate(a, i < 950 ? LOG_UDP_DENIED : LOG_UDP_MISS, PROTO_ICP, 40);
    EXPECT_EQ(clientdbCutoffDenied(a), 1);
    storeTestSetClock(currentSeconds + CLIENT_DB_CUTOFF_SECONDS - 1);
    EXPECT_EQ(clientdbCutoffDenied(a), 1);
    /* An hour on, only what happened since the cut-off counts: 10 misses. */
    storeTestSetClock(currentSeconds + 1);
    for (int i = 0; i < 10; i++)
        clientdbUpdate(a, LOG_UDP_MISS, PROTO_ICP, 40);
    EXPECT_EQ(clientdbCutoffDenied(a), 0);
    /* Denials from here on: with the 10 misses the share reaches 95 % at 190
     * denials of 200, so the 191st query is the first cut off. */
    EXPECT_EQ(firstCutOff(a, 300), 191);
}

TEST_F(ClientDbTest, SwitchedOffNothingIsCountedOrCutOff)
{
    struct in_addr a = addrOf("192.0.2.30");
    Config.onoff.client_db = 0;
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(deniedQuery(a), 0);
    Config.onoff.client_db = 1;
    EXPECT_EQ(clientdbLookup(a), nullptr);
    EXPECT_EQ(clientdbCutoffDenied(addrOf("192.0.2.31")), 0); /* unknown address */
}

TEST_F(ClientDbTest, PageListsClientsAndTotals)
{
    /* A fresh table: this test program's other tests used other addresses,
     * so only this test's records are compared, plus the totals line of the
     * whole table computed from them. */
    struct in_addr h = addrOf("198.51.100.1");
    struct in_addr n = addrOf("198.51.100.2");
    clientdbUpdate(h, LOG_TCP_MISS, PROTO_HTTP, 10);
    clientdbUpdate(h, LOG_TCP_MISS, PROTO_HTTP, 10);
    clientdbUpdate(h, LOG_TCP_MEM_HIT, PROTO_HTTP, 10);
    for (int i = 0; i < 3; i++)
        clientdbUpdate(n, i == 0 ? LOG_UDP_HIT : LOG_UDP_MISS, PROTO_ICP, 10);
    StoreEntry *e = storeCreateEntry("cache_object://h/client_list", "client_list",
                                     null_request_flags, METHOD_GET);
    storeBuffer(e);
    storeTestWritePage(e, clientdbDump);
    std::string page = storeTestEntryText(e);
    storeAbort(e);
    storeUnlockObject(e);
    EXPECT_EQ(page.rfind("Cache Clients:\n", 0), 0u);
    EXPECT_NE(page.find("Address: 198.51.100.1\n"
                        "Name: 198.51.100.1\n"
                        "    ICP Requests 0\n"
                        "    HTTP Requests 3\n"
                        "        TCP_MISS                   2  67%\n"
                        "        TCP_MEM_HIT                1  33%\n"
                        "\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Address: 198.51.100.2\n"
                        "Name: 198.51.100.2\n"
                        "    ICP Requests 3\n"
                        "        UDP_HIT                    1  33%\n"
                        "        UDP_MISS                   2  67%\n"
                        "    HTTP Requests 0\n"
                        "\n"),
              std::string::npos)
        << page;
    /* The totals are the sums of the counts printed for every client:
     * ICP hits are UDP_HIT, HTTP hits the hit tags. */
    int icp = 0, icp_hits = 0, http = 0, http_hits = 0;
    bool in_icp = false;
    std::istringstream lines(page);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("    ICP Requests", 0) == 0 || l.rfind("    HTTP Requests", 0) == 0) {
            in_icp = l[4] == 'I';
            continue;
        }
        char tag[32];
        int count;
        if (l.rfind("        ", 0) != 0 || sscanf(l.c_str(), "%31s %d", tag, &count) != 2)
            continue;
        /* Every HTTP tag ending in "_HIT" is in the hit set. */
        bool hit = in_icp ? strcmp(tag, "UDP_HIT") == 0 : strstr(tag, "_HIT") != nullptr;
        (in_icp ? icp : http) += count;
        if (hit)
            (in_icp ? icp_hits : http_hits) += count;
    }
    char totals[256];
    snprintf(totals, sizeof(totals),
             "TOTALS\nICP : %d Queries, %d Hits (%3d%%)\nHTTP: %d Requests, %d Hits (%3d%%)\n", icp,
             icp_hits, percentInt(icp_hits, icp), http, http_hits, percentInt(http_hits, http));
    ASSERT_GE(page.size(), strlen(totals));
    EXPECT_EQ(page.substr(page.size() - strlen(totals)), totals) << page;
}

TEST_F(ClientDbTest, PageIsRegisteredOnceAsAnOpenAtomicAction)
{
    clientdbInit(); /* a reconfiguration: nothing new */
    QuelmarAction *a = quelmarFindAction("client_list");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "Cache Client List");
    EXPECT_EQ(a->flags.pw_req, 0u);
    EXPECT_EQ(a->flags.atomic, 1u);
}

} // namespace
