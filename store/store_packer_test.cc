// Packers bound to a store entry write the same bytes as packers bound to a
// MemBuf; the pages and histogram dumpers that write to store entries.
#include "store/store_packer.h"

#include <gtest/gtest.h>

#include <string>

#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/StatHist.h"
#include "runtime/cbdata.h"
#include "runtime/mem.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_test_setup.h"

namespace {

// Tests write through a packer bound to an entry from entry() and read the result back as text.
// They never release their entries themselves: TearDown runs the events first, then drops whatever
// entries are left.
class PackerStoreTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        // Static because gtest builds a new fixture object for each test, while the HTTP tables
        // are to be set up once per process.
        static bool http_ready = false;
        if (!http_ready) { // entries carry a reply, whose header needs the field tables
            httpHeaderInitModule();
            httpReplyInitModule();
            http_ready = true;
        }
    }
    void TearDown() override
    {
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
    StoreEntry *entry()
    {
        request_flags f = {};
        return storeCreateEntry("http://packer.test/", "http://packer.test/", f, METHOD_GET);
    }
};

// Writes the same things through any packer.
void packSample(Packer *p)
{
    // The explicit length counts 3 letters, the NUL and 5 letters, so a sink that stopped at the
    // NUL would lose "bytes".
    packerAppend(p, "raw\0bytes", 9);
    // Yields "key=-17; 3.14|pad   |%": the number is padded on the left to width 5, the string on
    // the right to width 6.
    packerPrintf(p, "%s=%d;%5.2f|%-6s|%%\n", "key", -17, 3.14159, "pad");
    std::string big(1000, 'B'); // within one data page: pages no reader needs may go
    // At 1000 characters this also stays below the 4095 at which a store entry cuts formatted
    // text, so both sinks can agree.
    packerPrintf(p, "%s", big.c_str());
}

TEST_F(PackerStoreTest, StoreAndMemoryGetTheSameBytes)
{
    StoreEntry *e = entry();
    Packer p;
    packerToStoreInit(&p, e);
    EXPECT_EQ(p.real_handler, e);
    packSample(&p);
    packerClean(&p);

    MemBuf mb;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    packSample(&p);
    packerClean(&p);
    // Building the string from pointer and size keeps the NUL inside the sample; from the pointer
    // alone the comparison text would end after "raw".
    EXPECT_EQ(storeTestEntryText(e), std::string(mb.buf, mb.size));
    memBufClean(&mb);
}

TEST_F(PackerStoreTest, HistogramDumpers)
{
    StatHist h;
    statHistIntInit(&h, 4);
    statHistCount(&h, 1);
    statHistCount(&h, 3);
    statHistCount(&h, 3);
    StoreEntry *e = entry();
    Packer p;
    packerToStoreInit(&p, e);
    statHistDump(&h, &p, nullptr);
    packerClean(&p);
    // Each line gives bin/lower bound, count, and count divided by the bin width of 0.75: bin 3
    // starts at 3 * 0.75 = 2.25, and its 2 counts give 2 / 0.75 = 2.666667.
    EXPECT_EQ(storeTestEntryText(e), "\t  1/0.750000\t1\t1.333333\n\t  3/2.250000\t2\t2.666667\n");
    // A second entry, since packers append and the first already holds the default dump.
    StoreEntry *i = storeCreateEntry("http://packer.test/int", "x", request_flags{}, METHOD_GET);
    packerToStoreInit(&p, i);
    statHistDump(&h, &p, statHistIntDumper);
    packerClean(&p);
    EXPECT_EQ(storeTestEntryText(i), "        0\t        1\n        2\t        2\n");
    statHistClean(&h);
}

TEST_F(PackerStoreTest, CbdataPage)
{
    static int a, b;
    cbdataAdd(&a, nullptr, 0);
    cbdataAdd(&b, nullptr, 0);
    // The lock keeps b's record alive through cbdataFree, so the report can list it as not valid
    // with 1 lock; the unlock at the end gives it up.
    cbdataLock(&b);
    cbdataFree(&b);
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerToMemInit(&p, &mb);
    cbdataReport(&p);
    StoreEntry *e = entry();
    Packer ps;
    packerToStoreInit(&ps, e);
    cbdataReport(&ps);
    packerClean(&ps);
    // Nothing is added, locked or freed through cbdata by the test between the two reports, so
    // they should match byte for byte.
    EXPECT_EQ(storeTestEntryText(e), std::string(mb.buf, mb.size));
    EXPECT_NE(storeTestEntryText(e).find(" NOT VALID 1 locks\n"), std::string::npos);
    packerClean(&p);
    memBufClean(&mb);
    cbdataUnlock(&b);
    cbdataFree(&a);
}

TEST_F(PackerStoreTest, MemPage)
{
    StoreEntry *e = entry();
    Packer p;
    packerToStoreInit(&p, e);
    memStats(&p);
    packerClean(&p);
    std::string t = storeTestEntryText(e);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(t.rfind("Current memory usage:\nPool\t Obj Size\tAllocated", 0), 0u);
    size_t idle = t.find("\nIdle pool limit: ");
    size_t strings = t.find("\nString Pool\t Impact\t\t\n \t (%strings)\t (%volume)\nShort Strings       \t ");
    // Fatal checks, because an npos would make the order comparison below meaningless.
    ASSERT_NE(idle, std::string::npos);
    ASSERT_NE(strings, std::string::npos);
    EXPECT_LT(idle, strings) << "the string pools follow the pool table";
    EXPECT_NE(t.find("\nStoreEntry          \t "), std::string::npos) << "a pool in use is listed";
    EXPECT_EQ(t.substr(t.size() - 1), "\n");
}

} // namespace
