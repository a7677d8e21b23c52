// Cache-Control values: parsing directive lists, duplicates and bad
// max-age values, packing, and the max-age setter.
#include "http/HttpHdrCc.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_test_setup.h"

namespace {

// Runs directive lists through httpHdrCcParseCreate and compares the resulting mask, max_age and
// log messages, then packs hand-made records and checks the text. Expected masks come from bits()
// and packed text from pack(), which writes through a Packer into a memory buffer. SetUp calls
// httpTestInit before each test, and the tests count on CcFieldsInfo being built by then. Repeat
// counts in that table outlive a single test.
class HttpHdrCcTest : public ::testing::Test {
  protected:
    void SetUp() override { httpTestInit(); }
};

// Builds the expected mask from directive ids with the same 1 << id layout the parser uses, so the
// cases don't depend on the numeric ids.
int bits(std::initializer_list<int> ids)
{
    int m = 0;
    for (int id : ids)
        m |= 1 << id;
    return m;
}

// Packs cc into a fresh buffer and returns the text. The packer is cleaned before the buffer is
// taken, since it writes into mb.
std::string pack(const HttpHdrCc *cc)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHdrCcPackInto(cc, &p);
    packerClean(&p);
    return takeMemBuf(mb);
}

TEST_F(HttpHdrCcTest, DirectiveListsParseIntoBitsAndMaxAge)
{
    // When created is false, mask and max_age are not compared, as there is no record to read. A
    // quoted comma still splits the list: private="a, b" yields CC_PRIVATE plus one unknown item,
    // hence CC_OTHER.
    struct Case {
        const char *list;
        bool created;
        int mask;
        int max_age;
        bool invalid_max_age_logged;
    } cases[] = {
        {"max-age=3600", true, bits({CC_MAX_AGE}), 3600, false},
        {"MAX-AGE=5", true, bits({CC_MAX_AGE}), 5, false},
        {"max-age=0", true, bits({CC_MAX_AGE}), 0, false},
        {"max-age", false, 0, -1, true},
        {"max-age=abc", false, 0, -1, true},
        {"max-age=-5", false, 0, -1, true},
        {"max-age=99999999999", false, 0, -1, true},
        // white space around "=" is no part of the name or the value
        {"max-age = 5", true, bits({CC_MAX_AGE}), 5, false},
        {"max-age= 0", true, bits({CC_MAX_AGE}), 0, false},
        {"max-age=600, private =\"x\"", true, bits({CC_MAX_AGE, CC_PRIVATE}), 600, false},
        {"max-age=600, private\t=\"x\"", true, bits({CC_MAX_AGE, CC_PRIVATE}), 600, false},
        {"no-store =1", true, bits({CC_NO_STORE}), -1, false},
        {"no-cache \t= \"Set-Cookie\"", true, bits({CC_NO_CACHE}), -1, false},
        {"max-age =", false, 0, -1, true},
        {"pri vate", true, bits({CC_OTHER}), -1, false},
        {"private=\"Set-Cookie\", no-store", true, bits({CC_PRIVATE, CC_NO_STORE}), -1, false},
        {"private=\"a, b\"", true, bits({CC_PRIVATE, CC_OTHER}), -1, false},
        {"foo, bar", true, bits({CC_OTHER}), -1, false},
        {"public, max-age=60, max-age=10", true, bits({CC_PUBLIC, CC_MAX_AGE}), 60, false},
        // empty elements are skipped, not taken for the end of the list
        {"no-cache,,no-store", true, bits({CC_NO_CACHE, CC_NO_STORE}), -1, false},
        {"max-age=600,, private", true, bits({CC_MAX_AGE, CC_PRIVATE}), 600, false},
        {"max-age=600 , , private", true, bits({CC_MAX_AGE, CC_PRIVATE}), 600, false},
        {"max-age=600,,no-store", true, bits({CC_MAX_AGE, CC_NO_STORE}), 600, false},
        {",no-cache", true, bits({CC_NO_CACHE}), -1, false},
        {"", false, 0, -1, false},
        {" , ,", false, 0, -1, false},
        {"only-if-cached, must-revalidate, proxy-revalidate, no-transform", true,
         bits({CC_ONLY_IF_CACHED, CC_MUST_REVALIDATE, CC_PROXY_REVALIDATE, CC_NO_TRANSFORM}), -1,
         false},
    };
    for (const Case &c : cases) {
        String s = StringNull;
        stringInit(&s, c.list);
        // A new capture per case, opened before parsing, keeps the messages of one list from
        // satisfying the check of the next.
        LogCapture log(65, 2);
        HttpHdrCc *cc = httpHdrCcParseCreate(&s);
        EXPECT_EQ(cc != nullptr, c.created) << c.list;
        if (cc) {
            EXPECT_EQ(cc->mask, c.mask) << c.list;
            EXPECT_EQ(cc->max_age, c.max_age) << c.list;
            httpHdrCcDestroy(cc);
        }
        // Compared in both directions, so a valid max-age that logs a complaint fails as well as
        // an invalid one that stays silent.
        EXPECT_EQ(log.contains("cc: invalid max-age specs near"), c.invalid_max_age_logged) << c.list;
        stringClean(&s);
    }
}

TEST_F(HttpHdrCcTest, DuplicatesAreCountedAndLoggedOnceEach)
{
    // The counters live in the shared table and may already be above zero, so the test compares
    // differences instead of totals.
    const int reps = CcFieldsInfo[CC_NO_CACHE].stat.repCount;
    const int other_reps = CcFieldsInfo[CC_OTHER].stat.repCount;
    String s = StringNull;
    stringInit(&s, "no-cache, no-cache, foo, bar");
    LogCapture log(65, 2);
    HttpHdrCc *cc = httpHdrCcParseCreate(&s);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->mask, bits({CC_NO_CACHE, CC_OTHER}));
    EXPECT_EQ(CcFieldsInfo[CC_NO_CACHE].stat.repCount - reps, 1);
    // foo sets the CC_OTHER bit and bar then finds it set, which makes one repeat.
    EXPECT_EQ(CcFieldsInfo[CC_OTHER].stat.repCount - other_reps, 1);
    const std::string text = log.text();
    const std::string dup = "ignoring duplicate cache-directive";
    // The message has to occur exactly once, for the second no-cache. The search from first + 1
    // would find another one logged for bar.
    const size_t first = text.find(dup);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(dup, first + 1), std::string::npos) << "other directives repeat silently";
    httpHdrCcDestroy(cc);
    stringClean(&s);
}

TEST_F(HttpHdrCcTest, PackingWritesDirectivesInIdOrder)
{
    struct Case {
        int mask;
        int max_age;
        const char *packed;
    } cases[] = {
        {bits({CC_PUBLIC, CC_NO_CACHE}), 60, "public, no-cache, max-age=60"},
        {bits({CC_ONLY_IF_CACHED}), 60, "max-age=60, only-if-cached"},
        {bits({CC_MAX_AGE}), -1, "max-age"},
        {bits({CC_OTHER, CC_PRIVATE}), -1, "private"},
        {bits({CC_OTHER}), -1, ""},
        {0, 0, "max-age=0"},
    };
    for (const Case &c : cases) {
        HttpHdrCc *cc = httpHdrCcCreate();
        // The fields are written directly to reach states the setter doesn't produce, such as
        // max_age 60 with the CC_MAX_AGE bit clear, or the bit set with max_age -1.
        cc->mask = c.mask;
        cc->max_age = c.max_age;
        EXPECT_EQ(pack(cc), c.packed);
        httpHdrCcDestroy(cc);
    }
}

TEST_F(HttpHdrCcTest, SetMaxAgeSetsAndClearsTheBit)
{
    HttpHdrCc *cc = httpHdrCcCreate();
    EXPECT_EQ(cc->mask, 0);
    EXPECT_EQ(cc->max_age, -1);
    // Zero is a real age, so it sets the bit and gets packed; only a negative value clears it.
    httpHdrCcSetMaxAge(cc, 0);
    EXPECT_EQ(cc->mask, bits({CC_MAX_AGE}));
    EXPECT_EQ(pack(cc), "max-age=0");
    httpHdrCcSetMaxAge(cc, -1);
    EXPECT_EQ(cc->mask, 0);
    EXPECT_EQ(pack(cc), "");
    httpHdrCcDestroy(cc);
}

} // namespace
