// The statistics report pages written into real store entries: the server
// read histograms, descriptor lines, object listings walked over the index
// (filters, masked URLs, a reader that lags, a client that leaves), the
// peer-selection shares and the digest blob, utilization before and after
// enough snapshots, the histograms, the requests in progress and the
// run-time information without any traffic.
#include "manager/stat_pages.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/client_side.h"
#include "forward/fwd_test_setup.h"
#include "manager/cache_manager.h"
#include "manager/stat.h"
#include "peering/neighbors.h"
#include "runtime/IOStats.h"
#include "store/stmem.h"

namespace {

void noTimeout(int, void *) {}

/* Moves the clock secs ahead. */
void advanceClock(double secs)
{
    double t = currentTimeDouble + secs;
    storeTestSetClock((time_t)t, (long)((t - (double)(time_t)t) * 1e6));
}
void noRead(int, void *) {}

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

class StatPages : public FwdTest {
  protected:
    static void SetUpTestSuite()
    {
        fwdTestProcessSetup();
        /* statInit creates the live record again */
        statCountersClean(&statCounter);
        currentTimeUpdate();
        startTime = currentTime;
        statInit();
    }
    void SetUp() override
    {
        FwdTest::SetUp();
        storeTestDropAllEntries();
    }
    void TearDown() override
    {
        FwdTest::TearDown();
        storeTestDropAllEntries();
    }

    /* A pending page entry for a cache_object URL, locked once. */
    StoreEntry *pageEntry(const char *action = "x")
    {
        std::string url = std::string("cache_object://localhost/") + action;
        request_t *r = makeRequest(METHOD_GET, url.c_str());
        StoreEntry *e = makeEntry(r);
        requestUnlink(r);
        return e;
    }

    /* The text an atomic page producer writes, as a reader of the page
     * receives it. */
    std::string page(PageProducer *producer)
    {
        StoreEntry *e = pageEntry();
        TestReader reader;
        reader.start(e);
        storeTestWritePage(e, producer);
        storeComplete(e);
        storeTestRunEvents();
        EXPECT_TRUE(reader.ended);
        reader.stop();
        storeUnlockObject(e);
        storeTestRunEvents();
        return reader.got;
    }

    /* An entry with a MemObject (kept) or without one, locked for the test
     * when it keeps its MemObject. */
    StoreEntry *addEntry(const std::string &url, const std::string &log_url, bool with_mem)
    {
        StoreEntry *e = storeCreateEntry(url.c_str(), log_url.c_str(), null_request_flags, METHOD_GET);
        if (!with_mem) {
            destroy_MemObject(e);
            e->lock_count = 0;
        }
        return e;
    }
};

TEST_F(StatPages, IoPageCountsReadsBySizeBin)
{
    const struct {
        int64_t len;
        int bin;
    } bins[] = {{1, 0},     {2, 1},     {3, 2},      {4, 2},      {5, 3},           {4096, 12},
                {4097, 13}, {16384, 14}, {16385, 15}, {32768, 15}, {1 << 24, 15}};
    for (const auto &b : bins)
        EXPECT_EQ(b.bin, statIOReadBin(b.len)) << b.len;

    memset(&IOStats, 0, sizeof(IOStats));
    for (int64_t len : {4096, 4096, 4096, 1, 0, -1})
        statIOCountRead(&IOStats.Http, len);
    statIOCountRead(&IOStats.Wais, 100);
    std::string text = page(statIOStats);
    EXPECT_EQ(0u, text.find("HTTP I/O\nnumber of reads: 4\nRead Histogram:\n"
                            "    1-    1:         1 25%\n    2-    2:         0  0%\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find(" 2049- 4096:         3 75%\n")) << text;
    EXPECT_NE(std::string::npos, text.find("16385-32768:         0  0%\n\nFTP I/O\nnumber of reads: 0\n"));
    EXPECT_NE(std::string::npos, text.find("WAIS I/O\nnumber of reads: 1\n"));
    EXPECT_NE(std::string::npos, text.find("   65-  128:         1 100%\n"));
    EXPECT_EQ("16385-32768:         0  0%\n", text.substr(text.size() - 27)) << "no blank line at the end";
    memset(&IOStats, 0, sizeof(IOStats));
}

TEST_F(StatPages, DescriptorLinesShowMinutesLeftHandlersAndPeers)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    fd_open(sv[0], FD_SOCKET, "with a deadline");
    fd_open(sv[1], FD_PIPE, "without one");
    strcpy(fd_table[sv[0]].remote_addr, "10.1.2.3");
    fd_table[sv[0]].remote_port = 8080;
    fd_table[sv[0]].bytes_read = 5000000000LL; // beyond 32 bits
    commSetTimeout(sv[0], 90, noTimeout, nullptr);
    commSetSelect(sv[0], COMM_SELECT_READ, noRead, nullptr, 0);
    fd_table[sv[1]].timeout = currentSeconds + 600; // no handler: no time-out
    std::string text = page(statFiledescriptors);
    EXPECT_EQ(0u, text.find("Active file descriptors:\n"
                            "File Type   Tout Nread  * Nwrite * Remote Address        Description\n"
                            "---- ------ ---- -------- -------- --------------------- "
                            "------------------------------\n"))
        << text;
    char line[256];
    snprintf(line, sizeof(line), "\n%4d Socket    1 5000000000*       0  10.1.2.3.8080         with a deadline\n",
             sv[0]);
    EXPECT_NE(std::string::npos, text.find(line)) << text;
    snprintf(line, sizeof(line), "\n%4d Pipe      0       0        0                        without one\n", sv[1]);
    EXPECT_NE(std::string::npos, text.find(line)) << text;
    fd_table[sv[0]].bytes_read = 0;
    comm_close(sv[0]);
    fd_close(sv[1]);
    close(sv[1]);
}

TEST_F(StatPages, ObjectListingsPrintOneBucketPerRunThroughTheirFilter)
{
    std::vector<StoreEntry *> kept;
    for (int i = 0; i < 40; i++) {
        std::string url = "http://example.com/o" + std::to_string(i);
        kept.push_back(addEntry(url, url, i % 2 == 0));
    }
    kept[0]->mem_obj->swapout.fd = 9999; // pretends a swap file is open
    StoreEntry *secret = addEntry("http://user:pw@example.com/login", "http://user:pw@example.com/login", true);
    StoreEntry *mgr = addEntry("cache_object://localhost/info@s3cret", "cache_object://localhost/info@s3cret", true);
    const struct {
        PageStart *start;
        int listed; /* entries the page shows, itself included */
    } cases[] = {
        {statObjectsStart, 40 + 2 + 1},
        {statVmObjectsStart, 20 + 2 + 1},
        {statOpenfdObjectsStart, 1},
    };
    for (const auto &c : cases) {
        StoreEntry *e = pageEntry("objects");
        TestReader reader;
        reader.start(e);
        c.start(quelmarPageCreate(e));
        EXPECT_EQ(STORE_PENDING, e->store_status);
        EXPECT_EQ("", reader.got) << "nothing before the first event";
        for (int run = 0; run < 3; run++)
            eventRun();
        if (c.listed > 3) {
            EXPECT_LT(occurrences(reader.got, "KEY "), c.listed) << "three buckets so far";
        }
        storeTestRunEvents();
        EXPECT_EQ(STORE_OK, e->store_status);
        EXPECT_TRUE(reader.ended);
        EXPECT_EQ(c.listed, occurrences(reader.got, "KEY ")) << reader.got;
        EXPECT_EQ(std::string::npos, reader.got.find("pw@")) << reader.got;
        EXPECT_EQ(std::string::npos, reader.got.find("s3cret")) << reader.got;
        if (c.listed > 1) {
            EXPECT_NE(std::string::npos, reader.got.find("\tGET http://user:XXXXXXXXXX@example.com/login\n"));
            EXPECT_NE(std::string::npos, reader.got.find("\tGET cache_object://localhost/info@XXXXXXXXXX\n"));
        }
        EXPECT_EQ(1, e->lock_count) << "the listing let go of the page";
        reader.stop();
        storeUnlockObject(e);
        storeTestRunEvents();
    }
    // one entry in full: states, flags, times, counts and its reader
    StoreEntry *e = pageEntry("objects");
    TestReader reader;
    reader.start(e);
    statOpenfdObjectsStart(quelmarPageCreate(e));
    storeTestRunEvents();
    char key[64];
    snprintf(key, sizeof(key), "KEY %s\n", storeKeyText(kept[0]->key));
    EXPECT_EQ(0u, reader.got.find(std::string(key) +
                                  "\tGET http://example.com/o0\n"
                                  "\tSTORE_PENDING NOT_IN_MEMORY SWAPOUT_NONE PING_NONE   \n"
                                  "\tRELEASE_REQUEST,PRIVATE,VALIDATED\n"))
        << reader.got;
    EXPECT_NE(std::string::npos, reader.got.find("\t1 locks, 0 clients, 0 refs\n\tSwap File 0XFFFFFFFF\n"
                                                 "\tinmem_lo: 0\n\tinmem_hi: 0\n"
                                                 "\tswapout: 0 bytes done, 0 queued, FD 9999\n\n"));
    reader.stop();
    storeUnlockObject(e);
    kept[0]->mem_obj->swapout.fd = -1;
    for (StoreEntry *k : {secret, mgr})
        storeUnlockObject(k);
    for (int i = 0; i < 40; i += 2)
        storeUnlockObject(kept[i]);
}

// Entries made while the listing runs grow the index under it, splitting
// buckets already listed: it still lists every entry that was there from
// the start, none of them twice, and it ends.
TEST_F(StatPages, ObjectListingOfAGrowingIndexListsEveryEntryOnceAndEnds)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; i++) {
        std::string url = "http://example.com/before/" + std::to_string(i);
        keys.push_back(std::string("KEY ") + storeKeyText(addEntry(url, url, false)->key) + "\n");
    }
    ASSERT_EQ(store_table->size, 8192u);
    StoreEntry *e = pageEntry("objects");
    TestReader reader;
    reader.start(e);
    statObjectsStart(quelmarPageCreate(e));
    int runs = 0, added = 0;
    while (e->store_status == STORE_PENDING && runs < 100000) {
        eventRun();
        runs++;
        for (int k = 0; k < 3 && added < 40000; k++, added++) {
            std::string url = "http://example.com/during/" + std::to_string(added);
            addEntry(url, url, false);
        }
    }
    ASSERT_EQ(STORE_OK, e->store_status) << "after " << runs << " runs";
    storeTestRunEvents();
    EXPECT_TRUE(reader.ended);
    EXPECT_GT(store_table->size, 8192u * 2) << "the index grew under the listing";
    EXPECT_LT(runs, 8192 + 100) << "about the runs of the index it started with";
    int missing = 0;
    for (const std::string &k : keys)
        missing += reader.got.find(k) == std::string::npos;
    EXPECT_EQ(missing, 0);
    std::map<std::string, int> listed;
    for (size_t at = 0; (at = reader.got.find("KEY ", at)) != std::string::npos; at++)
        listed[reader.got.substr(at, reader.got.find('\n', at) - at)]++;
    int twice = 0;
    for (const auto &[key, times] : listed)
        twice += times > 1;
    EXPECT_EQ(twice, 0) << "of " << listed.size() << " keys listed";
    reader.stop();
    storeUnlockObject(e);
}

TEST_F(StatPages, ObjectListingWaitsForItsReaderAndStopsWhenTheClientLeaves)
{
    for (int i = 0; i < 300; i++) {
        std::string url = "http://example.com/long/path/of/object/number/" + std::to_string(i);
        addEntry(url, url, false);
    }
    StoreEntry *e = pageEntry("objects");
    const int registered = cbdataCount;
    int lazy = 0; // a reader that never asks for a copy
    storeClientRegister(e, &lazy);
    statObjectsStart(quelmarPageCreate(e));
    storeTestRunEvents();
    EXPECT_EQ(STORE_PENDING, e->store_status);
    int64_t held = e->mem_obj->inmem_hi;
    EXPECT_GT(held, FWD_READ_AHEAD_GAP);
    EXPECT_LT(held, FWD_READ_AHEAD_GAP + 16384) << "one bucket beyond the gap at the most";
    advanceClock(0.2);
    storeTestRunEvents();
    EXPECT_EQ(held, e->mem_obj->inmem_hi) << "still waiting";
    // the client goes away: the page is aborted and the listing dropped
    storeUnregister(e, &lazy);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    advanceClock(0.2);
    storeTestRunEvents();
    EXPECT_EQ(registered, cbdataCount) << "the listing's state is gone";
    EXPECT_EQ(held, e->mem_obj->inmem_hi) << "nothing printed after the abort";
    EXPECT_EQ(1, e->lock_count) << "the listing let go of the page";
    storeUnlockObject(e);
    currentTimeUpdate();
}

TEST_F(StatPages, UtilizationShowsThePeriodsThatHaveEnoughSnapshots)
{
    std::string before = page(statUtilization);
    EXPECT_EQ(0u, before.find("Cache Utilisation:\n\nLast 5 minutes:\n(no values recorded yet)\n\n"
                              "Last 15 minutes:\n(no values recorded yet)\n\n"))
        << before;
    EXPECT_EQ(6, occurrences(before, "(no values recorded yet)\n"));
    EXPECT_NE(std::string::npos, before.find("\nTotals since cache startup:\nsample_time = "));
    int saved = NCountHist;
    NCountHist = 5;
    std::string after = page(statUtilization);
    NCountHist = saved;
    EXPECT_NE(std::string::npos, after.find("Last 5 minutes:\nsample_start_time = ")) << after;
    EXPECT_NE(std::string::npos, after.find("\ncpu_usage = ")) << after;
    EXPECT_EQ(5, occurrences(after, "(no values recorded yet)\n"));
}

TEST_F(StatPages, HistogramsInOrderWithTheirCounts)
{
    statHistCount(&statCounter.dns.svc_time, 25.0);
    std::string text = page(statHistograms);
    const char *titles[] = {"client_http.all_svc_time", "client_http.miss_svc_time",
                            "client_http.nm_svc_time",  "client_http.nh_svc_time",
                            "client_http.hit_svc_time", "icp.query_svc_time",
                            "icp.reply_svc_time",       "dns.svc_time"};
    size_t at = 0;
    for (const char *t : titles) {
        size_t p = text.find(std::string(t) + " histogram:\n", at);
        ASSERT_NE(std::string::npos, p) << t << " after offset " << at << ":\n" << text;
        at = p;
    }
    std::string dns = text.substr(at + strlen("dns.svc_time histogram:\n"));
    EXPECT_EQ(1, occurrences(dns, "\n")) << "one bin counted: " << dns;
    EXPECT_NE(std::string::npos, dns.find("\t1\t")) << dns;
}

TEST_F(StatPages, ActiveRequestsShowCleanUrlsAndTheirConnection)
{
    char buf[64] = "";
    ConnStateData conn = {};
    conn.fd = -1;
    conn.in.buf = buf;
    conn.in.size = sizeof(buf);
    conn.nrequests = 3;
    conn.peer.sin_addr.s_addr = htonl(0x7f000005);
    conn.peer.sin_port = htons(40000);
    char parsed_uri[] = "http://u:pw@example.com/p";
    char raw_uri[] = "cache_object://localhost/info@s3cret";
    clientHttpRequest parsed = {};
    parsed.conn = &conn;
    parsed.uri = parsed_uri;
    parsed.request = makeRequest(METHOD_GET, parsed_uri);
    parsed.req_sz = 5000000000LL;
    parsed.start = currentTime;
    parsed.start.tv_sec -= 2;
    clientHttpRequest raw = parsed;
    raw.uri = raw_uri;
    raw.request = nullptr;
    dlinkAddHead(&parsed, &parsed.active, &ClientActiveRequests);
    dlinkAddHead(&raw, &raw.active, &ClientActiveRequests);
    std::string text = page(statClientRequests);
    dlinkRemove(&raw.active, &ClientActiveRequests);
    dlinkRemove(&parsed.active, &ClientActiveRequests);
    requestUnlink(parsed.request);
    EXPECT_EQ(std::string::npos, text.find("pw")) << text;
    EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
    size_t first = text.find("uri cache_object://localhost/info@XXXXXXXXXX\n");
    size_t second = text.find("uri http://u@example.com/p\n");
    EXPECT_NE(std::string::npos, first) << text;
    EXPECT_LT(first, second) << "most recent first: " << text;
    EXPECT_NE(std::string::npos, text.find("\tpeer: 127.0.0.5:40000\n\tme: 0.0.0.0:0\n\tnrequests: 3\n"
                                           "\tpersistent: 0\n\tdefer: n 0, until 0\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("req_sz 5000000000\nentry (nil)/N/A\nold_entry (nil)/N/A\nstart "));
    EXPECT_NE(std::string::npos, text.find(" (2.000000 seconds ago)\n\n")) << text;
}

TEST_F(StatPages, InfoWithoutTrafficDividesByNothing)
{
    StatCounters saved = statCounter;
    statCounter.select_loops = 0;
    statCounter.client_http.requests = 7;
    std::string text = page(statInfo);
    statCounter.select_loops = saved.select_loops;
    statCounter.client_http.requests = saved.client_http.requests;
    EXPECT_EQ(0u, text.find("Brelk Object Cache: Version ")) << text;
    for (const char *line : {"\tNumber of HTTP requests received:\t7\n",
                             "\tSelect loop called: 0 times, 0.000 ms avg\n",
                             "\tRequest Hit Ratios:\t5min: 0.0%, 60min: 0.0%\n",
                             "\tMean Object Size:\t0.00 KB\n",
                             "\tHTTP Requests (All):   0.00000  0.00000\n",
                             "\tMaximum number of file descriptors:   1024\n",
                             "\t     0 on-disk objects\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    for (const char *bad : {"nan", " inf%", " inf\n", " inf ", "-inf"})
        EXPECT_EQ(std::string::npos, text.find(bad)) << bad << "\n" << text;
}

TEST_F(StatPages, InfoCountsTheCutLastPagesOfObjects)
{
    auto line = [](const std::string &text, const std::string &label) {
        size_t at = text.find(label);
        EXPECT_NE(std::string::npos, at) << label << "\n" << text;
        return atoll(text.c_str() + at + label.size());
    };
    /* no idle pages to blur the figures */
    const int pools = Config.onoff.memory_pools;
    Config.onoff.memory_pools = 0;
    memConfigure();
    std::string before = page(statInfo);
    MemPageList lists[10] = {};
    std::string bytes(3000, 'b');
    for (MemPageList &l : lists) {
        memAppend(&l, bytes.data(), (int64_t)bytes.size());
        memTrimTail(&l);
    }
    std::string after = page(statInfo);
    for (MemPageList &l : lists)
        memFreeAllPages(&l);
    Config.onoff.memory_pools = pools;
    memConfigure();
    /* 30000 bytes held by objects, all in cut pages outside the pool */
    const long long held = line(after, "\tStorage Mem size:\t") - line(before, "\tStorage Mem size:\t");
    const long long accounted = line(after, "\tTotal accounted:") - line(before, "\tTotal accounted:");
    EXPECT_GE(held, 29);
    EXPECT_LE(held, 30);
    EXPECT_GE(accounted, held - 1) << after;
    EXPECT_LE(accounted, held + 1) << after;
}

TEST_F(StatPages, PeerSelectSharesOfTheAlgorithmsAndNeighboursWithoutDigest)
{
    char host[] = "sib.example";
    peer sib = {};
    sib.host = host;
    peer *saved_peers = Config.peers;
    Config.peers = &sib;
    const struct {
        int cd, icp;
        const char *usage;
    } cases[] = {
        // no request chosen either way: -1, not a division by zero
        {0, 0, "Cache Digest:       0 ( -1%)\nIcp:                0 ( -1%)\nTotal:              0 ( -1%)\n"},
        {1, 3, "Cache Digest:       1 ( 25%)\nIcp:                3 ( 75%)\nTotal:              4 (100%)\n"},
    };
    for (const auto &c : cases) {
        statCounter.cd.times_used = c.cd;
        statCounter.icp.times_used = c.icp;
        std::string text = page(statPeerSelect);
        EXPECT_EQ(std::string("no guess stats for all peers available\n\nPer-peer statistics:\n"
                              "\nNo peer digest from sib.example\n\n\nAlgorithm usage:\n") + c.usage,
                  text);
    }
    statCounter.cd.times_used = statCounter.icp.times_used = 0;
    std::string blob = page(statDigestBlob);
    Config.peers = saved_peers;
    size_t at = 0;
    for (const char *title : {"\nCounters:\nsample_time = ", "\n5 Min Averages:\nsample_start_time = ",
                              "\nHistograms:\nclient_http.all_svc_time histogram:\n",
                              "\nPeer Digests:\nno guess stats for all peers available\n",
                              "\nLocal Digest:\nstore digest: disabled.\n"}) {
        size_t p = blob.find(title, at);
        ASSERT_NE(std::string::npos, p) << title << "\n" << blob;
        at = p;
    }
}

TEST_F(StatPages, RegisteredInTheirOrderAmongTheCounterPages)
{
    std::vector<std::string> names;
    for (const QuelmarAction *a = quelmarActionList(); a; a = a->next)
        names.push_back(a->action);
    const std::vector<std::string> order = {"info",        "filedescriptors", "objects",
                                            "vm_objects",  "openfd_objects",  "io",
                                            "counters",    "peer_select",     "digest_stats",
                                            "5min",        "60min",           "utilization",
                                            "histograms",  "active_requests"};
    size_t at = 0;
    for (const auto &n : order) {
        auto it = std::find(names.begin() + at, names.end(), n);
        ASSERT_NE(names.end(), it) << n;
        at = it - names.begin();
    }
    for (const char *listing : {"objects", "vm_objects", "openfd_objects"})
        EXPECT_EQ(0u, quelmarFindAction(listing)->flags.atomic) << listing;
    EXPECT_EQ(1u, quelmarFindAction("info")->flags.atomic);
}

} // namespace
