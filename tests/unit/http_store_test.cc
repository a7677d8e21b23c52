// Packing into store entries: the "http_headers" statistics page, and the
// reply and request texts swapped out into an entry (the TRACE echo relies
// on the request text matching its announced length).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/http_test_setup.h"
#include "store/store_packer.h"
#include "store/store_test_setup.h"

namespace {

// Each test here packs text into a held store entry and reads it back as a string to compare.
// SetUp starts the store and the header code and makes the first entry, and storeTestEntryText
// returns what the code under test has written to it. A test that needs a clean page calls
// release() and then assigns a new entry from create(), because TearDown releases whatever entry
// points to.
class HttpStoreTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        httpTestInit(false);
        entry = create("http://page/", METHOD_GET);
    }
    void TearDown() override
    {
        // The fixture gives up its own lock first, so the pending events and the final drop run
        // with no entry still held by the test.
        release();
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
    /* An entry whose delivery is held, as the cache manager builds its
     * pages, keeps all its data for the test to read. */
    static StoreEntry *create(const char *url, method_t method)
    {
        StoreEntry *e = storeCreateEntry(url, url, null_request_flags, method);
        storeBuffer(e);
        return e;
    }
    void release()
    {
        // The abort comes before the unlock because the entry may be gone once its lock is given
        // up. The pointer is not cleared, so a caller in mid-test must assign a new entry before
        // TearDown releases again.
        storeAbort(entry);
        storeUnlockObject(entry);
    }
    std::string section(const std::string &page, const char *label) const
    {
        // The newlines on both sides make the label match as a whole: "reply" does not find the
        // "HTCP reply" section.
        const std::string head = std::string("\nHeader Stats: ") + label + "\n";
        const size_t start = page.find(head);
        if (start == std::string::npos)
            return "";
        // If the closing mark is missing, end is npos and the substr runs to the end of the page.
        const size_t end = page.find("<br>\n", start);
        return page.substr(start, end - start);
    }
    StoreEntry *entry = nullptr;
};

std::string fieldLine(int id, const char *name, int count, double ratio)
{
    char buf[128];
    // The widths must match the page's own format exactly, since the result is searched for as a
    // substring. A ratio of -1 comes out as " -1.00".
    snprintf(buf, sizeof(buf), "%2d\t %-20s\t %5d\t %6.2f\n", id, name, count, ratio);
    return buf;
}

TEST_F(HttpStoreTest, HeaderStatisticsPage)
{
    storeTestWritePage(entry, httpHeaderStoreReport);
    std::string page = storeTestEntryText(entry);
    std::string htcp = section(page, "HTCP reply");
    ASSERT_FALSE(htcp.empty()) << page;
    // Nothing of this kind was cleaned yet: the ratios divide by zero.
    EXPECT_NE(htcp.find(fieldLine(HDR_SERVER, "Server", 0, -1)), std::string::npos) << htcp;
    EXPECT_EQ(htcp.find("Title"), std::string::npos) << "outside the reply mask and never seen";
    EXPECT_NE(htcp.find(fieldLine(9, "Other,", 0, -1)), std::string::npos) << htcp;
    EXPECT_NE(htcp.find(fieldLine(0, "public", 0, -1)), std::string::npos) << htcp;
    EXPECT_EQ(htcp.find("INVALID"), std::string::npos) << "empty bins outside the ids are not shown";

    {
        // The block ends the header's life before the second page is written. The ratios divide by
        // the number of cleaned headers, so this one has to be gone for the divisor to be 1.
        TestHeader t("Title: t\r\nServer: s\r\nServer: s2\r\n", hoHtcpReply);
    }
    // The parse counters are shared by the whole process, so the expected sum is built from their
    // present values instead of fixed numbers.
    const int req = HttpHeaderStats[hoRequest].parsedCount;
    const int rep = HttpHeaderStats[hoReply].parsedCount;
    const std::string expectSum = "Headers Parsed: " + std::to_string(req) + " + " +
                                  std::to_string(rep) + " = " + std::to_string(req + rep) + "\n";
    release();
    entry = create("http://page2/", METHOD_GET);
    storeTestWritePage(entry, httpHeaderStoreReport);
    page = storeTestEntryText(entry);
    htcp = section(page, "HTCP reply");
    // With one header cleaned, Title gives 1/1 = 1.00 and Server, present twice, 2/1 = 2.00. Age
    // was never seen but is still listed, now as 0/1 = 0.00 where an empty divisor gave -1.
    EXPECT_NE(htcp.find(fieldLine(HDR_TITLE, "Title", 1, 1)), std::string::npos) << htcp;
    EXPECT_NE(htcp.find(fieldLine(HDR_SERVER, "Server", 2, 2)), std::string::npos) << htcp;
    EXPECT_NE(htcp.find(fieldLine(HDR_AGE, "Age", 0, 0)), std::string::npos) << htcp;
    char count[64];
    snprintf(count, sizeof(count), "%2d\t %5d\t %5d\t %6.2f\n", 4, 3, 1, 100.0);
    EXPECT_NE(htcp.find(count), std::string::npos) << "one header of three slots: " << htcp;
    EXPECT_NE(page.find(expectSum), std::string::npos) << "HTCP headers are not in the sum";
    EXPECT_NE(page.find("\nHttp Fields Stats (replies and requests)\n"), std::string::npos);
    EXPECT_NE(page.find("55\t Other:              \t"), std::string::npos);
    EXPECT_NE(page.find("Hdr Fields Parsed: " + std::to_string(HeaderEntryParsedCount) + "\n"),
              std::string::npos);
    EXPECT_FALSE(section(page, "request").empty());
    EXPECT_FALSE(section(page, "reply").empty());
    EXPECT_TRUE(section(page, "all").empty()) << "the sum record is not printed";
}

TEST_F(HttpStoreTest, SwappedOutTextsMatchThePackedOnes)
{
    HttpReply *rep = httpReplyCreate();
    ASSERT_EQ(httpReplyParse(rep, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nX-A: b\r\n\r\n"), 1);
    httpReplySwapOut(rep, entry);
    const std::string packed = takeMemBuf(httpReplyPack(rep));
    EXPECT_EQ(storeTestEntryText(entry), packed);
    // The literal text guards against both packing paths being wrong in the same way, which the
    // comparison above would not notice.
    EXPECT_EQ(packed, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nX-A: b\r\n\r\n");
    httpReplyDestroy(rep);

    release();
    entry = create("http://trace/", METHOD_TRACE);
    request_t *r = requestCreate(METHOD_TRACE, PROTO_HTTP, "/echo");
    // The value of 300 characters makes the block 341 bytes long, so a length that leaves out part
    // of a long field would show.
    const std::string block = "Max-Forwards: 0\r\nVia: 1.1 a\r\nX-Long: " + std::string(300, 'x') +
                              "\r\n\r\n";
    ASSERT_EQ(httpRequestParseHeader(r, block.c_str()), 1);
    httpRequestSwapOut(r, entry);
    EXPECT_EQ((int)storeTestEntryText(entry).size(), httpRequestPrefixLen(r));
    // The request line takes 22 bytes with its CRLF, so 24 bytes reach just into the first header
    // and show that nothing stands between them.
    EXPECT_EQ(storeTestEntryText(entry).substr(0, 24), "TRACE /echo HTTP/1.0\r\nMa");
    requestDestroy(r);
}

} // namespace
