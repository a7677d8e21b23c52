// Range and Content-Range values: parsing spec lists, canonizing against the
// object length, order and offset tests, and Content-Range parse and pack.
#include "http/HttpHdrRange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_test_setup.h"

namespace {

// Checks range values by parsing text, walking the specs into a vector and comparing that with an
// expected list, first as parsed and then after canonization. parse() and specsOf() carry most
// cases, and U stands for a part the text left open. Order and offset questions are asked on
// unresolved ranges, apart from httpHdrRangeIsComplex, which gets canonized ones. Content-Range
// values go through a round trip of parsing and packing.
const int64_t U = range_spec_unknown;

// A local pair with operator==, so that whole vectors of specs can be compared in one expectation.
struct Spec {
    int64_t offset, length;
    bool operator==(const Spec &o) const { return offset == o.offset && length == o.length; }
};

// Lets a failed comparison print the offsets and lengths as readable pairs.
std::ostream &operator<<(std::ostream &os, const Spec &s)
{
    return os << "(" << s.offset << ", " << s.length << ")";
}

// Copies the values out in list order through the public walk, so the result stays valid after the
// range is destroyed.
std::vector<Spec> specsOf(const HttpHdrRange *r)
{
    std::vector<Spec> out;
    HttpHdrRangePos pos = HttpHdrRangeInitPos;
    const HttpHdrRangeSpec *s;
    while ((s = httpHdrRangeGetSpec(r, &pos)))
        out.push_back({s->offset, s->length});
    return out;
}

HttpHdrRange *parse(const char *value)
{
    String s = StringNull;
    stringInit(&s, value);
    HttpHdrRange *r = httpHdrRangeParseCreate(&s);
    // The string is released before the range is used, so this also relies on the specs holding
    // numbers and no pointers into the text.
    stringClean(&s);
    return r;
}

class HttpHdrRangeTest : public ::testing::Test {
  protected:
    void SetUp() override { httpTestInit(); }
};

TEST_F(HttpHdrRangeTest, RangeValuesParseIntoSpecs)
{
    // Expected values are offset and length, not first and last: "0-99" is {0, 100}. The largest
    // last byte accepted is 9223372036854775806, whose length is exactly the int64_t maximum.
    struct Case {
        const char *value;
        std::vector<Spec> specs; // empty: no range at all
        const char *logged;      // a message expected at level 2, or nullptr
    } cases[] = {
        {"bytes=0-99, 200-, -50", {{0, 100}, {200, U}, {U, 50}}, nullptr},
        {"BYTES=10-10", {{10, 1}}, nullptr},
        {"items=0-99", {}, nullptr},
        {"bytes=5-4, 1-2", {{1, 2}}, "zero length"},
        {"bytes=-0, 1-2", {{1, 2}}, "zero length"},
        {"bytes=55,10-20", {{10, 11}}, "missing '-'"}, // the next item's "-" is not its own
        {"bytes=5,10-20", {{10, 11}}, nullptr},         // too short to be a spec
        {"bytes=a-5, 7-", {{7, U}}, nullptr},
        // empty elements are skipped
        {"bytes=1-2,,3-4", {{1, 2}, {3, 2}}, nullptr},
        {"bytes=0-0,,1-1", {{0, 1}, {1, 1}}, nullptr},
        {"bytes=, 0-0 , ,1-1,", {{0, 1}, {1, 1}}, nullptr},
        {"bytes=,,", {}, nullptr},
        {"bytes=", {}, nullptr},
        {"bytes", {}, nullptr},
        {"bytes=0-9223372036854775806", {{0, 9223372036854775807LL}}, nullptr},
        {"bytes=0-9223372036854775807", {}, nullptr},   // the last byte overflows
        {"bytes=99999999999999999999-", {}, nullptr},   // the offset overflows
        {"bytes=--5", {}, nullptr},
        {"bytes=3--5", {}, nullptr},                     // a negative last byte
    };
    for (const Case &c : cases) {
        LogCapture log(64, 2);
        HttpHdrRange *r = parse(c.value);
        if (c.specs.empty()) {
            EXPECT_EQ(r, nullptr) << c.value;
        } else {
            // The check has to stop the test on failure, because specsOf would otherwise walk a
            // null range.
            ASSERT_NE(r, nullptr) << c.value;
            EXPECT_EQ(specsOf(r), c.specs) << c.value;
            httpHdrRangeDestroy(r);
        }
        // A null logged field leaves the log unchecked; it does not claim that nothing was
        // written.
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.value;
        }
    }
}

TEST_F(HttpHdrRangeTest, CanonizingFitsSpecsToTheLength)
{
    // In the first row "-50" resolves to 50 through 99 and "200-" starts past the end, so one spec
    // is left. The last row shows a suffix of 5 on a one-byte object shrinking to that byte.
    struct Case {
        const char *value;
        int64_t clen;
        int result;
        std::vector<Spec> specs;
    } cases[] = {
        {"bytes=-50, 200-", 100, 1, {{50, 50}}},
        {"bytes=-50", 30, 1, {{0, 30}}},                // suffix longer than the object
        {"bytes=100-", 100, 0, {}},                     // starts at the end
        {"bytes=150-160", 100, 0, {}},                  // starts past the end
        {"bytes=0-9, 5-14", 100, 1, {{0, 10}, {5, 10}}}, // overlaps are kept
        {"bytes=90-200", 100, 1, {{90, 10}}},
        {"bytes=10-19, 0-9", 100, 1, {{10, 10}, {0, 10}}},
        {"bytes=0-", 0, 0, {}},
        {"bytes=0-9", -1, 0, {}}, // an unknown length leaves nothing
        {"bytes=-5, 0-0", 1, 1, {{0, 1}, {0, 1}}},
    };
    for (const Case &c : cases) {
        HttpHdrRange *r = parse(c.value);
        ASSERT_NE(r, nullptr) << c.value;
        EXPECT_EQ(httpHdrRangeCanonize(r, c.clen), c.result) << c.value << " clen " << c.clen;
        // This also walks ranges that canonization has emptied, where the first step already
        // returns NULL.
        EXPECT_EQ(specsOf(r), c.specs) << c.value << " clen " << c.clen;
        httpHdrRangeDestroy(r);
    }
}

TEST_F(HttpHdrRangeTest, OrderAndOffsetQuestions)
{
    // In "20-, -90" the first offset is 20, since only known offsets count, but the lowest is 10,
    // because the suffix resolves to 100 - 90. "30-39, 20-" is complex as 20 lies below the end,
    // 40.
    struct Case {
        const char *value;
        int will_be_complex;
        int64_t first_offset;
        int64_t size;
        int64_t lowest_offset;
    } cases[] = {
        {"bytes=0-9, 10-19", 0, 0, 100, 0},
        {"bytes=10-19, 0-9", 1, 0, 100, 0},
        {"bytes=0-9, 5-", 1, 0, 100, 0},
        {"bytes=50-, -10, 60-", 0, 50, 100, 50},
        {"bytes=-50, -10", 0, U, 100, 50},
        {"bytes=-50", 0, U, 30, 0},
        {"bytes=20-, -90", 0, 20, 100, 10},
        {"bytes=30-39, 20-", 1, 20, 100, 20},
    };
    for (const Case &c : cases) {
        HttpHdrRange *r = parse(c.value);
        ASSERT_NE(r, nullptr) << c.value;
        EXPECT_EQ(httpHdrRangeWillBeComplex(r), c.will_be_complex) << c.value;
        EXPECT_EQ(httpHdrRangeFirstOffset(r), c.first_offset) << c.value;
        EXPECT_EQ(httpHdrRangeLowestOffset(r, c.size), c.lowest_offset) << c.value;
        httpHdrRangeDestroy(r);
    }

    // Canonizing gives suffixes a real start, so order now matters for them: with length 100,
    // "-10, 0-9" runs from 90 back to 0, while the reverse order only moves forward.
    struct Canon {
        const char *value;
        int64_t clen;
        int complex;
    } canon[] = {
        {"bytes=0-9, 5-14", 100, 1},
        {"bytes=0-9, 10-19", 100, 0},
        {"bytes=-10, 0-9", 100, 1},
        {"bytes=0-9, -10", 100, 0},
    };
    for (const Canon &c : canon) {
        HttpHdrRange *r = parse(c.value);
        ASSERT_NE(r, nullptr);
        httpHdrRangeCanonize(r, c.clen);
        EXPECT_EQ(httpHdrRangeIsComplex(r), c.complex) << c.value;
        httpHdrRangeDestroy(r);
    }
}

TEST_F(HttpHdrRangeTest, ContentRangeParsesAndPacks)
{
    // "bytes 5-/10" is the row that doesn't survive the round trip: it parses with an open length
    // and packs as "*".
    struct Case {
        const char *value;
        bool ok;
        Spec spec;
        int64_t elength;
        const char *packed;
    } cases[] = {
        {"bytes 0-99/1000", true, {0, 100}, 1000, "bytes 0-99/1000"},
        {"bytes */1000", true, {U, U}, 1000, "bytes */1000"},
        {"bytes 0-99/*", true, {0, 100}, U, "bytes 0-99/*"},
        {"BYTES 5-5/6", true, {5, 1}, 6, "bytes 5-5/6"},
        {"bytes 5-/10", true, {5, U}, 10, "bytes */10"},
        {"bytes 0-99", false, {}, 0, nullptr},
        {"bytes 99/100", false, {}, 0, nullptr},
        {"bytes 9-5/100", false, {}, 0, nullptr},
        {"bytes 0-x/100", false, {}, 0, nullptr},
        {"bytes 0-9/abc", false, {}, 0, nullptr},
        {"items 0-9/10", false, {}, 0, nullptr},
        {"bytes 0-9/99999999999999999999", false, {}, 0, nullptr},
        {"bytes 5/10", false, {}, 0, nullptr},
    };
    for (const Case &c : cases) {
        HttpHdrContRange *cr = httpHdrContRangeParseCreate(c.value);
        EXPECT_EQ(cr != nullptr, c.ok) << c.value;
        // For rejected values the remaining columns are placeholders and there is no record to
        // destroy.
        if (!cr)
            continue;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Spec{cr->spec.offset, cr->spec.length}), c.spec) << c.value;
        EXPECT_EQ(cr->elength, c.elength) << c.value;
        MemBuf mb;
        Packer p;
        memBufDefInit(&mb);
        packerToMemInit(&p, &mb);
        httpHdrContRangePackInto(cr, &p);
        packerClean(&p);
        EXPECT_EQ(takeMemBuf(mb), c.packed) << c.value;
        httpHdrContRangeDestroy(cr);
    }

    HttpHdrContRange *cr = httpHdrContRangeCreate();
    EXPECT_EQ(cr->spec.offset, U);
    EXPECT_EQ(cr->spec.length, U);
    EXPECT_EQ(cr->elength, U);
    // Both numbers need more than 32 bits, so a narrowing anywhere between set and pack would
    // show. The last byte is 3000000000 + 10 - 1.
    httpHdrContRangeSet(cr, HttpHdrRangeSpec{3000000000LL, 10}, 5000000000LL);
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHdrContRangePackInto(cr, &p);
    packerClean(&p);
    EXPECT_EQ(takeMemBuf(mb), "bytes 3000000000-3000000009/5000000000");
    httpHdrContRangeDestroy(cr);
}

} // namespace
