// The cache-manager pages of the name services and the counters, written
// into real store entries: "menu", "counters", "5min", "ipcache",
// "fqdncache" and "dns" (the last three after lookups through a real
// tarnwick that resolves "localhost" from the hosts file).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

#include "config/cache_cf.h"
#include "lookup/dns.h"
#include "lookup/fqdncache.h"
#include "lookup/ipcache.h"
#include "lookup/namecache_test_setup.h"
#include "manager/cache_manager.h"
#include "manager/stat.h"
#include "runtime/comm_select.h"
#include "runtime/fd.h"
#include "runtime/tools.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_test_setup.h"

namespace {

// The fixture lets a real page producer write into a real store entry and hands back the entry's
// text, so the tests compare what a client of the cache manager would read. producerOf finds a
// page by its action name; the cache pages are passed to page directly.
class NamePages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The descriptor table, select loop, action table and counters belong to the whole process
        // and are set up by the first test alone. The clock and the configuration are reset for
        // every test.
        static bool once = false;
        storeTestInit();
        if (!once) {
            once = true;
            signal(SIGPIPE, SIG_IGN);
            commInitDescriptors();
            commSelectInit();
            quelmarInit();
            statInit();
            // the snapshots stay as start-up made them: no minute tick here
            eventDelete(statAvgTick, nullptr);
        }
        currentTimeUpdate();
        namecacheTestConfigDefaults();
        dnsTestsEnabled = 0;
    }
    void TearDown() override
    {
        storeTestRunEvents();
        storeTestDropAllEntries();
    }

    static std::string page(PageProducer *producer)
    {
        request_flags f = {};
        StoreEntry *e = storeCreateEntry("cache_object://localhost/x", "x", f, METHOD_GET);
        storeTestWritePage(e, producer);
        return storeTestEntryText(e);
    }

    static PageProducer *producerOf(const char *action)
    {
        const QuelmarAction *a = quelmarFindAction(action);
        // An unknown action gives a null producer, which a test can assert on before page would
        // call it.
        return a ? a->producer : nullptr;
    }
};

TEST_F(NamePages, MenuListsActionsInOrderWithTheirProtection)
{
    PageProducer *menu = producerOf("menu");
    ASSERT_NE(nullptr, menu);
    std::string text = page(menu);
    size_t m = text.find(" menu                  \tThis Cachemanager Menu\tpublic\n");
    size_t s = text.find(" shutdown              \tShut Down the Brelk Process\thidden\n");
    EXPECT_NE(std::string::npos, m) << text;
    EXPECT_NE(std::string::npos, s) << text;
    EXPECT_LT(m, s);
}

TEST_F(NamePages, CountersAndAveragesBeforeTheFirstTick)
{
    std::string counters = page(producerOf("counters"));
    // A find result of 0 ties the match to the start of the page: sample_time has to be the first
    // line, not just present.
    EXPECT_EQ(0u, counters.find("sample_time = ")) << counters;
    for (const char *line : {"client_http.requests = 0\n", "server.other.kbytes_out = 0\n",
                             "cd.local_memory = 0\n", "aborted_requests = 0\n"})
        EXPECT_NE(std::string::npos, counters.find(line)) << line;
    // Comparing positions pins the order of the sections without listing every line. A missing
    // left-hand name yields npos, the largest size_t, and fails the comparison as well.
    EXPECT_LT(counters.find("icp.times_used"), counters.find("cd.times_used"));
    EXPECT_LT(counters.find("wall_time"), counters.find("swap_files_cleaned"));

    std::string avg = page(producerOf("5min"));
    for (const char *line : {"client_http.requests = 0.000000/sec\n",
                             "server.ftp.kbytes_in = 0.000000/sec\n",
                             "dns.median_svc_time = 0.000000 seconds\n",
                             "wall_time = 0.000000 seconds\n", "cpu_usage = 0.000000%\n"})
        EXPECT_NE(std::string::npos, avg.find(line)) << line << "\n" << avg;
}

/* The line of text that starts with prefix, with its newline; "" if none. */
std::string lineStarting(const std::string &text, const std::string &prefix)
{
    // The prefix is searched with a newline in front, so it matches at a line start only, never on
    // the first line of the text, and the last such line wins. The length end - at takes in the
    // closing newline: in "a\nbc\n" with prefix "b", at is 1 and end is 4, which gives three
    // characters, "bc\n".
    size_t at = text.rfind("\n" + prefix);
    if (at == std::string::npos)
        return "";
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

bool endsWith(const std::string &s, const std::string &tail)
{
    // The size check comes first because the subtraction is unsigned and would wrap round for a
    // string shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool runUntil(const std::function<bool()> &done)
{
    // The condition is tested before each round and once more after the last, so an answer that
    // arrives in the fiftieth round still counts. Giving up returns false instead of hanging the
    // test.
    for (int i = 0; i < 50 && !done(); i++)
        comm_select(100);
    return done();
}

// Both kinds of callback raise this one counter, so a value of 2 means that the address lookup and
// the name lookup have both been answered.
int answers = 0;
void countAddrs(const ipcache_addr_list *, void *) { answers++; }
void countName(const char *, void *) { answers++; }

TEST_F(NamePages, CachePagesAndPoolSection)
{
    std::string program = std::string(BRELK_BINARY_DIR) + "/helpers/tarnwick";
    // Config gets a bare pointer into the local string, which therefore has to stay alive and
    // unchanged until the helper is shut down at the end of the test.
    Config.cache_dns_program = program.data();
    Config.dns_children = 1;
    Config.restart_times = 0;
    Config.dns_nameservers = nullptr;
    ipcache_init();
    fqdncacheInit();
    dnsInit();
    ASSERT_NE(nullptr, tarnwicks);
    answers = 0;
    static int caller;  // IP-cache callers' data is registered callback data
    cbdataAdd(&caller, nullptr, 0);
    ipcache_nbgethostbyname("localhost", countAddrs, &caller);
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    fqdncache_nbgethostbyaddr(lo, countName, nullptr);
    ASSERT_TRUE(runUntil([] { return answers == 2; }));

    std::string ip = page(ipcache_stats);
    EXPECT_NE(std::string::npos, ip.find("IP Cache Statistics:\nIPcache Entries: 1\n")) << ip;
    EXPECT_NE(std::string::npos, ip.find("IPcache Misses: 1\n")) << ip;
    EXPECT_NE(std::string::npos,
              ip.find("IP Cache Contents:\n\n Hostname                      Flags lstref    TTL N\n"))
        << ip;
    std::string row = lineStarting(ip, " localhost ");
    // The name column is 32 wide: "localhost" has 9 characters and 23 spaces follow. With the
    // leading space and the four characters of "  C " that makes 1 + 32 + 4 = 37. The times
    // further on vary, so only the start and the end of the row are compared.
    EXPECT_EQ(" localhost" + std::string(23, ' ') + "  C ", row.substr(0, 37)) << ip;
    EXPECT_TRUE(endsWith(row, " 1( 0)       127.0.0.1-OK \n")) << row;

    std::string fq = page(fqdnStats);
    EXPECT_NE(std::string::npos, fq.find("FQDN Cache Statistics:\nFQDNcache Entries: 1\n")) << fq;
    row = lineStarting(fq, " 127.0.0.1 ");
    // The same 32-wide name column, but the flag field is one character narrower than on the IP
    // page: 1 + 32 + 3 = 36.
    EXPECT_EQ(" 127.0.0.1" + std::string(23, ' ') + " C ", row.substr(0, 36)) << fq;
    EXPECT_TRUE(endsWith(row, " 1 localhost\n")) << row;

    std::string dns = page(dnsStats);
    // The two requests are the one name lookup and the one address lookup; the single child
    // answered both.
    EXPECT_EQ(0u, dns.find("Tarnwick Statistics:\nnumber running: 1 of 1\nrequests sent: 2\n"
                           "replies received: 2\nqueue length: 0\n"))
        << dns;
    row = lineStarting(dns, "      1\t");
    EXPECT_NE(std::string::npos, row.find("\t          2\tA   \t")) << dns;
    EXPECT_NE(std::string::npos, dns.find("\nFlags key:\n\n   A = ALIVE\n")) << dns;

    // The flag is process-wide, so it is raised just around the helper shutdown and lowered again
    // before later tests can see it.
    shutting_down = 1;
    dnsShutdown();
    shutting_down = 0;
    ipcacheFreeMemory();
    fqdncacheFreeMemory();
    // The caller data is unregistered last, after the caches that were handed its address have
    // been freed.
    cbdataFree(&caller);
}

} // namespace
