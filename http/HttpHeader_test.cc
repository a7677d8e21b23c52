// The header container: field ids, parsing blocks and lines, packing,
// repeated fields, deletion, merging, typed reads and writes, lists and the
// connection directives.
#include "http/HttpHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeaderTools.h"
#include "http/http_test_setup.h"
#include "lib/base64.h"

namespace {

// Holds copies of an entry's id, name and value, so a result can be compared, or shortened as the
// block test does, without touching the header it came from.
struct Field {
    int id;
    std::string name;
    std::string value;
};

// Reads a header only through its iterator: the position starts at HttpHeaderInitPos and each call
// moves it on until NULL comes back. The result therefore holds the live fields in header order;
// slots emptied by a deletion do not appear in it.
std::vector<Field> fieldsOf(const HttpHeader *hdr)
{
    std::vector<Field> out;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderGetEntry(hdr, &pos)))
        out.push_back({e->id, strBuf(e->name), strBuf(e->value)});
    return out;
}

class HttpHeaderTest : public ::testing::Test {
  protected:
    // Runs before each test. The Headers table and HttpHeaderStats are global and keep counting
    // from one header to the next, so the tests below read a counter first and check the
    // difference, not the absolute number.
    void SetUp() override { httpTestInit(); }
};

// The position of a name in the list is its expected id, so the test pins the order of the enum as
// well as the spelling in the table. Every name is also looked up again, which shows that table
// and lookup agree in both directions.
TEST_F(HttpHeaderTest, FieldIdsFollowTheTableWithRequestRangeBeforeReferer)
{
    // The array is sized by HDR_ENUM_END: a name too many does not compile, and an id added to the
    // enum without a name here leaves a NULL at the end, which the comparison reports.
    static const char *const names[HDR_ENUM_END] = {
        "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges",
        "Age", "Allow", "Authorization", "Cache-Control", "Connection", "Content-Base",
        "Content-Encoding", "Content-Language", "Content-Length", "Content-Location",
        "Content-MD5", "Content-Range", "Content-Type", "Date", "ETag", "Expires", "From",
        "Host", "If-Match", "If-Modified-Since", "If-None-Match", "If-Range", "Last-Modified",
        "Link", "Location", "Max-Forwards", "Mime-Version", "Pragma", "Proxy-Authenticate",
        "Proxy-Authorization", "Proxy-Connection", "Public", "Range", "Request-Range",
        "Referer", "Retry-After", "Server", "Set-Cookie", "Title", "Upgrade", "User-Agent",
        "Vary", "Via", "Warning", "WWW-Authenticate", "X-Cache", "X-Cache-Lookup",
        "X-Forwarded-For", "X-Request-URI", "X-Brelk-Error", "Other:"};
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        EXPECT_STREQ(strBuf(Headers[id].name), names[id]) << "id " << id;
        EXPECT_EQ(httpHeaderIdByNameDef(names[id], -1), id) << names[id];
    }
    EXPECT_EQ(HDR_REQUEST_RANGE, 38);
    EXPECT_EQ(HDR_REFERER, 39);
    EXPECT_EQ(HDR_OTHER, 55);
    EXPECT_EQ(Headers[HDR_IF_RANGE].type, ftDate_1123_or_ETag);
    EXPECT_EQ(Headers[HDR_CONTENT_LENGTH].type, ftInt);

    // A len of -1 takes the name up to its NUL; any other len bounds it. "Content-Typex" cut at 12
    // is exactly "Content-Type" and is found, at 13 it is not, and "Host" cut at 3 is "Hos", which
    // matches nothing. An id of -1 is the default handed in for a name that is not found.
    struct Case {
        const char *name;
        int len;
        int id;
    } cases[] = {
        {"content-LENGTH", -1, HDR_CONTENT_LENGTH},
        {"Content-Type ", -1, -1}, // a blank is part of the name
        {"Content", -1, -1},       // only whole names match
        {"Content-Typex", 12, HDR_CONTENT_TYPE},
        {"Content-Typex", 13, -1},
        {"Host", 3, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(httpHeaderIdByNameDef(c.name, c.len), c.id) << c.name << " len " << c.len;
}

// Feeds single lines, without their line end, straight to the entry parser. The id must come out
// right for the table spelling, all upper and all lower case, and near misses must fall back to
// HDR_OTHER.
TEST_F(HttpHeaderTest, TheParserKnowsEveryNameInAnyCaseAndOnlyWholeNames)
{
    // Stops before HDR_OTHER, which is the id for names outside the table and has no field name of
    // its own to recognize.
    for (int id = 0; id < HDR_OTHER; ++id) {
        std::string upper = strBuf(Headers[id].name), lower = upper;
        // The cast to unsigned char matters: toupper and tolower are undefined for negative values
        // other than EOF, and plain char may be signed.
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        for (const std::string &name : {std::string(strBuf(Headers[id].name)), upper, lower}) {
            const std::string line = name + ": v";
            HttpHeaderEntry *e = httpHeaderEntryParseCreate(line.data(), line.data() + line.size());
            ASSERT_NE(e, nullptr) << line;
            EXPECT_EQ(e->id, id) << line;
            httpHeaderEntryDestroy(e);
        }
    }
    // Names close to known ones: the last or the first letter changed with the length kept, one
    // letter short, one letter long, a single letter, a very long name that starts like a known
    // one, and one with bytes outside ASCII. A lookup that compares only a prefix, a length or a
    // few letters would accept some of them.
    const char *const others[] = {"Content-Typf", "Zontent-Type", "Dat", "Datee", "X", "Other",
                                  "Proxy-Authorization-Other-Than-Any-Known-Field-Name", "Ağe"};
    for (const char *name : others) {
        const std::string line = std::string(name) + ": v";
        HttpHeaderEntry *e = httpHeaderEntryParseCreate(line.data(), line.data() + line.size());
        ASSERT_NE(e, nullptr) << line;
        EXPECT_EQ(e->id, HDR_OTHER) << line;
        // An unknown field keeps its name exactly as received, since the id alone can no longer
        // tell which field it was.
        EXPECT_EQ(std::string(strBuf(e->name)), name);
        httpHeaderEntryDestroy(e);
    }
}

// Parses request blocks and checks three views of the result against each other: the entries seen
// by the iterator, the packed text, and the running length in hdr.len.
TEST_F(HttpHeaderTest, BlockParsesIntoFieldsAndPacksInTableNames)
{
    // The block is a std::string because one case holds a NUL. Its explicit length of 14 counts 6
    // bytes for "A: b\r\n" and 8 for "C: d", the NUL, "e" and the line end; without the count the
    // literal would stop at the NUL and test something else.
    struct Case {
        const char *label;
        std::string block;
        int result;
        std::vector<Field> fields;
        std::string packed;
    } cases[] = {
        {"known name in any case", "content-length: 42\r\n", 1,
         {{HDR_CONTENT_LENGTH, "Content-Length", "42"}}, "Content-Length: 42\r\n"},
        {"unknown name kept as received", "X-Custom: a\r\n", 1, {{HDR_OTHER, "X-Custom", "a"}},
         "X-Custom: a\r\n"},
        {"blank before the colon", "Content-Type : text/html\r\n", 1,
         {{HDR_OTHER, "Content-Type ", "text/html"}}, "Content-Type : text/html\r\n"},
        {"leading blanks dropped, trailing kept", "Name:value\r\nName2:   value  \r\n", 1,
         {{HDR_OTHER, "Name", "value"}, {HDR_OTHER, "Name2", "value  "}},
         "Name: value\r\nName2: value  \r\n"},
        {"lines without names are skipped", "no colon\r\n:novalue\r\n\r\nA: b\r\n", 1,
         {{HDR_OTHER, "A", "b"}}, "A: b\r\n"},
        {"no continuation lines", "A: b\r\n more text\r\n x-y: z\r\n", 1,
         {{HDR_OTHER, "A", "b"}, {HDR_OTHER, " x-y", "z"}}, "A: b\r\n x-y: z\r\n"},
        {"LF, CR and CR LF line ends", "A: 1\nB: 2\rC: 3\r\n", 1,
         {{HDR_OTHER, "A", "1"}, {HDR_OTHER, "B", "2"}, {HDR_OTHER, "C", "3"}},
         "A: 1\r\nB: 2\r\nC: 3\r\n"},
        {"empty value", "Via:\r\n", 1, {{HDR_VIA, "Via", ""}}, "Via: \r\n"},
        {"last line without a line end", "A: b\r\nC: d", 0, {}, ""},
        {"NUL inside a line", std::string("A: b\r\nC: d\0e\r\n", 14), 0, {}, ""},
        {"a single line without an end", "A", 0, {}, ""},
        {"empty block", "", 1, {}, ""},
    };
    for (const Case &c : cases) {
        HttpHeader hdr;
        httpHeaderInit(&hdr, hoRequest);
        httpHeaderPutStr(&hdr, HDR_HOST, "held.before"); // a failed parse drops it too
        // The end is passed as a pointer, so neither a NUL in the block nor the text's own end
        // decides where parsing stops.
        const int rc = httpHeaderParse(&hdr, c.block.data(), c.block.data() + c.block.size());
        EXPECT_EQ(rc, c.result) << c.label;
        std::vector<Field> got = fieldsOf(&hdr);
        // On success the parsed fields follow the Host field put in earlier, so one more entry is
        // expected and the first is taken off before comparing. On failure nothing is left, not
        // even Host, and the expected list is empty.
        if (rc) {
            ASSERT_EQ(got.size(), c.fields.size() + 1) << c.label;
            got.erase(got.begin());
        }
        ASSERT_EQ(got.size(), c.fields.size()) << c.label;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.fields[i].id) << c.label;
            EXPECT_EQ(got[i].name, c.fields[i].name) << c.label;
            EXPECT_EQ(got[i].value, c.fields[i].value) << c.label;
        }
        if (rc) {
            const std::string packed = packHeader(&hdr).substr(strlen("Host: held.before\r\n"));
            EXPECT_EQ(packed, c.packed) << c.label;
            // hdr.len must equal the size of the packed text: for each field the name, ": ", the
            // value and CR LF. With "A: b\r\n" parsed after the held Host field that is 19 + 6 =
            // 25.
            EXPECT_EQ(hdr.len, (int)packHeader(&hdr).size()) << c.label;
        } else {
            EXPECT_EQ(hdr.len, 0) << c.label;
            EXPECT_FALSE(httpHeaderHas(&hdr, HDR_HOST)) << c.label;
        }
        EXPECT_EQ(hdr.owner, hoRequest) << c.label;
        httpHeaderClean(&hdr);
    }
}

// A reply header reaches clients and the cache packed from its fields, so it
// is read as a client reads it: what a client would take for one field is
// one field here, and a cookie is known as one in whatever form it comes.
TEST_F(HttpHeaderTest, ReplyBlocksAreReadAsClientsReadThem)
{
    // In the fold cases the line break and the blanks on both sides of it become one blank: "a
    // \r\n\t b" gives "a b". A CR that is not part of a line end also becomes a blank, but does
    // not swallow its neighbours, so "a\r\r\n" keeps one trailing blank. The NUL case is 11 bytes
    // long: 6 for the first line, then " c", the NUL and CR LF.
    struct Case {
        const char *label;
        std::string block;
        int result;
        std::string packed;
        int cookies; // Set-Cookie fields found by id
    } cases[] = {
        {"blank before the colon", "Set-Cookie : x\r\n", 1, "Set-Cookie: x\r\n", 1},
        {"blanks and tabs before the colon", "Set-Cookie \t : x\r\nA\t: b\r\n", 1,
         "Set-Cookie: x\r\nA: b\r\n", 1},
        {"a folded cookie joins the field before", "X-A: a\r\n Set-Cookie: x\r\n", 1,
         "X-A: a Set-Cookie: x\r\n", 0},
        {"a fold of several lines, blanks and tabs", "X-A: a  \r\n\t b\r\n  \tc\r\nD: d\r\n", 1,
         "X-A: a b c\r\nD: d\r\n", 0},
        {"a value that starts on the next line", "Transfer-Encoding:\r\n  chunked\r\n", 1,
         "Transfer-Encoding: chunked\r\n", 0},
        {"a fold after LF alone", "X-A: a\n Set-Cookie: x\n", 1, "X-A: a Set-Cookie: x\r\n", 0},
        {"a fold before the first field is dropped", " Set-Cookie: x\r\n\ty\r\nA: b\r\n", 1,
         "A: b\r\n", 0},
        {"a fold of a line that is no field is dropped", "junk\r\n Set-Cookie: x\r\nA: b\r\n", 1,
         "A: b\r\n", 0},
        {"a bare CR is a blank", "X-A: a\rSet-Cookie: x\r\n", 1, "X-A: a Set-Cookie: x\r\n", 0},
        {"CR CR LF", "X-A: a\r\r\nB: b\r\n", 1, "X-A: a \r\nB: b\r\n", 0},
        {"a bare CR before a blank folds", "X-A: a\n\r Set-Cookie: x\n", 1,
         "X-A: a Set-Cookie: x\r\n", 0},
        {"a bare CR in a name", "Set\rCookie: x\r\n", 1, "Set Cookie: x\r\n", 0},
        {"a plain cookie", "Set-Cookie: x\r\nSet-Cookie: y\n", 1, "Set-Cookie: x\r\nSet-Cookie: y\r\n", 2},
        {"a CR that ends the block ends its line", "A: b\r\nC: d\r", 1, "A: b\r\nC: d\r\n", 0},
        {"last line without a line end", "A: b\r\n c\r\nD : e", 0, "", 0},
        {"NUL after a fold", std::string("A: b\r\n c\0\r\n", 11), 0, "", 0},
    };
    for (const Case &c : cases) {
        HttpHeader hdr;
        httpHeaderInit(&hdr, hoReply);
        EXPECT_EQ(httpHeaderParse(&hdr, c.block.data(), c.block.data() + c.block.size()), c.result)
            << c.label;
        // A failed case expects an empty text and length 0, so the same two checks also prove that
        // fields read before the bad line were dropped.
        EXPECT_EQ(packHeader(&hdr), c.packed) << c.label;
        EXPECT_EQ(hdr.len, (int)c.packed.size()) << c.label;
        // Cookies are counted by id, not by text: "X-A: a Set-Cookie: x" contains the words but is
        // one field with another id, while "Set-Cookie \t : x" must be recognized once its blanks
        // are gone.
        int cookies = 0;
        HttpHeaderPos pos = HttpHeaderInitPos;
        const HttpHeaderEntry *e;
        while ((e = httpHeaderGetEntry(&hdr, &pos)))
            cookies += e->id == HDR_SET_COOKIE;
        EXPECT_EQ(cookies, c.cookies) << c.label;
        httpHeaderClean(&hdr);
    }
    // a request keeps the plain line split: the client side refuses such
    // requests before they are parsed
    const std::string block = "Set-Cookie : x\r\nX-A: a\rB: b\r\n c: d\r\n";
    // The owner given to httpHeaderInit selects the way lines are read. With hoRequest the bare CR
    // ends a line, so X-A and B become two fields, the blank stays in "Set-Cookie ", and the line
    // starting with a blank is a field named " c" instead of a continuation.
    HttpHeader hdr;
    httpHeaderInit(&hdr, hoRequest);
    EXPECT_EQ(httpHeaderParse(&hdr, block.data(), block.data() + block.size()), 1);
    EXPECT_EQ(packHeader(&hdr), "Set-Cookie : x\r\nX-A: a\r\nB: b\r\n c: d\r\n");
    httpHeaderClean(&hdr);
}

// First checks the token test byte by byte, then httpHeaderFindBadName on parsed headers. Parsing
// itself accepts such names, so a caller that wants only tokens has to make this second call.
TEST_F(HttpHeaderTest, FieldNamesAreTokens)
{
    // every byte alone as a name: only letters, digits and the token
    // characters of RFC 7230 make one
    const std::string tchar = "!#$%&'*+-.^_`|~";
    for (int c = 0; c < 256; c++) {
        // The loop counts in int so that it can reach 255 and end; the byte is then narrowed to
        // char, which may be negative from 128 on. A name test that indexes a table with the plain
        // char would fail here.
        const char b = (char)c;
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != 0 && tchar.find(b) != std::string::npos);
        EXPECT_EQ(httpHeaderNameIsToken(&b, 1), token) << "byte " << c;
        // The same byte is tried between valid characters, because a check that looks only at the
        // first or the last character would pass the one-byte names above.
        const std::string inside = std::string("X-") + b + "Y";
        EXPECT_EQ(httpHeaderNameIsToken(inside.data(), inside.size()), token) << "byte " << c;
    }
    EXPECT_EQ(httpHeaderNameIsToken("", 0), 0);
    // The text is 18 bytes with the vertical tab and 17 without it. The pair shows that the length
    // alone bounds the name and that the last byte within it is still looked at.
    EXPECT_EQ(httpHeaderNameIsToken("Transfer-Encoding\v", 18), 0);
    EXPECT_EQ(httpHeaderNameIsToken("Transfer-Encoding\v", 17), 1);

    // the first field of a parsed header whose name is no token
    struct Case {
        // The owner matters because the reply parser changes names before the check: it drops
        // blanks before the colon, which makes "Set-Cookie " a token, and turns a bare CR into a
        // blank, which makes "X\rY" the bad name "X Y".
        HttpHeaderOwner owner;
        std::string block;
        const char *bad; // its name, or NULL
    } cases[] = {
        {hoReply, "Content-Length: 5\r\nX-Y: z\r\n", nullptr},
        {hoReply, "Content-Length: 5\r\nTransfer-Encoding\v: chunked\r\n", "Transfer-Encoding\v"},
        {hoReply, "A: 1\r\nX\x01Y: 1\r\nX\x7fY: 2\r\n", "X\x01Y"},
        {hoReply, "X\xe9Y: 1\r\n", "X\xe9Y"},
        {hoReply, "X(Y): 1\r\n", "X(Y)"},
        {hoReply, "Set-Cookie : x\r\n", nullptr}, // a reply's blanks before the colon are dropped
        {hoReply, "X\rY: 1\r\n", "X Y"},          // a bare CR is a blank in a reply
        {hoReply, "no colon\r\n: empty name\r\n", nullptr},
        {hoRequest, "X Y: 1\r\n", "X Y"},
        {hoRequest, "Host: a\r\nX-!#$%&'*+-.^_`|~: 1\r\n", nullptr},
    };
    for (const Case &c : cases) {
        HttpHeader hdr;
        httpHeaderInit(&hdr, c.owner);
        ASSERT_EQ(httpHeaderParse(&hdr, c.block.data(), c.block.data() + c.block.size()), 1) << c.block;
        // The entry returned belongs to the header, so its name is compared before the header is
        // cleaned. When several names are bad the first in header order is reported: "X\x01Y", not
        // the "X\x7fY" after it.
        const HttpHeaderEntry *e = httpHeaderFindBadName(&hdr);
        if (c.bad) {
            ASSERT_NE(e, nullptr) << c.block;
            EXPECT_STREQ(strBuf(e->name), c.bad) << c.block;
        } else {
            EXPECT_EQ(e, nullptr) << c.block;
        }
        httpHeaderClean(&hdr);
    }
}

// The bytes after the given end are a valid line end in memory. A parser that looked one byte too
// far would see it and accept the first call.
TEST_F(HttpHeaderTest, ParseReadsNothingBeyondTheBlockEnd)
{
    // The block ends before the line end of its last line.
    const char text[] = "A: b\r\nC: d\r\n";
    HttpHeader hdr;
    httpHeaderInit(&hdr, hoReply);
    // Ten bytes stop right after "C: d", so the last line has no end and the parse fails, leaving
    // the header empty. Eleven bytes include the CR, which ends the line in a reply. The same
    // header is used for both calls, so a field left over from the first would make the count more
    // than 2.
    EXPECT_EQ(httpHeaderParse(&hdr, text, text + 10), 0);
    EXPECT_EQ(httpHeaderParse(&hdr, text, text + 11), 1);
    EXPECT_EQ(fieldsOf(&hdr).size(), 2u);
    httpHeaderClean(&hdr);
}

// A String holds at most STRING_MAX_LEN characters. A name or a value one longer costs only its
// own line; the lines after it are still read, and a value of exactly the limit is kept whole.
TEST_F(HttpHeaderTest, OversizedNamesAndValuesAreSkippedNotFatal)
{
    const std::string longText(STRING_MAX_LEN + 1, 'x');
    const std::string justFits(STRING_MAX_LEN, 'y');
    const std::string block = longText + ": v\r\n" + "N: " + longText + "\r\n" + "Ok: " +
                              justFits + "\r\n" + "A: b\r\n";
    // Four lines are handed over, of which two are rejected, and the counter still rises by four:
    // it counts attempts, not entries made.
    const int before = HeaderEntryParsedCount;
    TestHeader t(block);
    std::vector<Field> got = fieldsOf(&t.hdr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "Ok");
    EXPECT_EQ(got[0].value.size(), (size_t)STRING_MAX_LEN);
    EXPECT_EQ(got[1].name, "A");
    EXPECT_EQ(HeaderEntryParsedCount - before, 4) << "every line handed to the entry parser counts";
}

// Repeated fields stay separate entries in their places, with Server still between the two
// cookies.
TEST_F(HttpHeaderTest, RepeatedFieldsKeepOrderAndCountRepeats)
{
    // A repeat is counted only from the second field of an id within one header, so two cookies
    // add 1 to repCount but 2 to seenCount.
    const int reps = Headers[HDR_SET_COOKIE].stat.repCount;
    const int seen = Headers[HDR_SET_COOKIE].stat.seenCount;
    TestHeader t("Set-Cookie: a=1\r\nServer: s\r\nSet-Cookie: b=2\r\n", hoReply);
    EXPECT_EQ(packHeader(&t.hdr), "Set-Cookie: a=1\r\nServer: s\r\nSet-Cookie: b=2\r\n");
    EXPECT_TRUE(httpHeaderHas(&t.hdr, HDR_SET_COOKIE));
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.repCount - reps, 1);
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.seenCount - seen, 2);
    EXPECT_STREQ(httpHeaderGetStr(&t.hdr, HDR_SET_COOKIE), "a=1") << "the first field is read";
}

// aliveCount follows the entries that exist at the moment, so it must go up for parsed and for
// written fields and come down for deletion and for cleaning alike. The inner block ends the
// header's life while the test can still read the counter.
TEST_F(HttpHeaderTest, AliveCountsFollowEntriesToTheirEnd)
{
    const int alive = Headers[HDR_ACCEPT].stat.aliveCount;
    {
        TestHeader t("Accept: a\r\nAccept: b\r\n");
        EXPECT_EQ(Headers[HDR_ACCEPT].stat.aliveCount - alive, 2);
        // The return value is the number of fields removed, here both Accept fields, and the alive
        // count is back at its start before the header itself goes away.
        EXPECT_EQ(httpHeaderDelById(&t.hdr, HDR_ACCEPT), 2);
        EXPECT_EQ(Headers[HDR_ACCEPT].stat.aliveCount, alive);
        httpHeaderPutStr(&t.hdr, HDR_ACCEPT, "c");
        EXPECT_EQ(Headers[HDR_ACCEPT].stat.aliveCount - alive, 1);
    }
    EXPECT_EQ(Headers[HDR_ACCEPT].stat.aliveCount, alive);
}

// A deletion has to keep several things in step: the bit mask behind httpHeaderHas, the packed
// length, and the slots that iterator positions refer to.
TEST_F(HttpHeaderTest, DeletionKeepsMaskLenAndPositions)
{
    TestHeader t("A: 1\r\nHost: h\r\nx-other: 2\r\nHost: k\r\nB: 3\r\n");
    EXPECT_EQ(httpHeaderDelById(&t.hdr, HDR_DATE), 0) << "absent id";
    EXPECT_EQ(httpHeaderDelById(&t.hdr, HDR_HOST), 2);
    EXPECT_FALSE(httpHeaderHas(&t.hdr, HDR_HOST));
    EXPECT_EQ(httpHeaderFindEntry(&t.hdr, HDR_HOST), nullptr);
    EXPECT_EQ(t.hdr.len, (int)packHeader(&t.hdr).size());
    // A field outside the table shares HDR_OTHER with all others of its kind, so it can only be
    // deleted by name, and the name is compared without regard to case.
    EXPECT_EQ(httpHeaderDelByName(&t.hdr, "X-OTHER"), 1);
    EXPECT_EQ(httpHeaderDelByName(&t.hdr, "absent"), 0);
    // The HDR_OTHER bit stands for all unknown fields together. Clearing it when x-other goes
    // would hide A and B, so it may only fall when no entry with that id remains.
    EXPECT_TRUE(CBIT_TEST(t.hdr.mask, HDR_OTHER)) << "A and B remain";
    EXPECT_EQ(packHeader(&t.hdr), "A: 1\r\nB: 3\r\n");
    EXPECT_EQ(t.hdr.len, 12);
    // The five parsed fields keep their five slots although three are deleted. Closing the gaps
    // would shift later entries and make a position held by a running walk skip one.
    EXPECT_EQ(t.hdr.entries.count, 5) << "deleted slots stay";

    // Deleting the entry the iterator stands on lets the walk go on.
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    int seen = 0;
    while ((e = httpHeaderGetEntry(&t.hdr, &pos))) {
        // After httpHeaderGetEntry, pos is the slot of the entry just returned, which is the
        // position httpHeaderDelAt takes. The walk then goes on from the emptied slot and reaches
        // both remaining fields.
        httpHeaderDelAt(&t.hdr, pos);
        seen++;
    }
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(t.hdr.len, 0);

    TestHeader empty;
    pos = HttpHeaderInitPos;
    EXPECT_EQ(httpHeaderGetEntry(&empty.hdr, &pos), nullptr);
}

// Each field of the fresh header first removes those of the same name and is then added at the
// end. "warning: 1" removes "Warning: 0", and "Warning: 2" then removes "warning: 1", so of a
// repeated field only the last survives, behind Date and Server.
TEST_F(HttpHeaderTest, UpdateReplacesByNameAndSkipsTheMask)
{
    TestHeader old("Date: d1\r\nWarning: 0\r\nServer: s\r\nX-A: old\r\n", hoReply);
    TestHeader fresh("warning: 1\r\nWarning: 2\r\nx-a: new\r\nServer: t\r\n", hoReply);
    // The mask is cleared before the bit is set. Fields whose id is in it are passed over in the
    // fresh header, which is why the old "Server: s" stays and "Server: t" is not taken.
    HttpHeaderMask skip;
    httpHeaderMaskInit(&skip, 0);
    CBIT_SET(skip, HDR_SERVER);
    httpHeaderUpdate(&old.hdr, &fresh.hdr, &skip);
    // The result has "x-a" in the spelling of the fresh header: the unknown name matches "X-A"
    // without regard to case, but the new entry brings its own text.
    EXPECT_EQ(packHeader(&old.hdr), "Date: d1\r\nServer: s\r\nWarning: 2\r\nx-a: new\r\n");
    EXPECT_EQ(old.hdr.len, (int)packHeader(&old.hdr).size());
    EXPECT_TRUE(httpHeaderHas(&old.hdr, HDR_WARNING));

    // Appending, unlike updating, copies each field without removing any, so both Warning fields
    // arrive and the packed texts are equal.
    TestHeader dest(hoReply);
    httpHeaderAppend(&dest.hdr, &fresh.hdr);
    EXPECT_EQ(packHeader(&dest.hdr), packHeader(&fresh.hdr));
}

TEST_F(HttpHeaderTest, IntegerTimeAndTextReads)
{
    // The int and the size reader see the same text but fail in different cases, so expect and
    // size differ in places; failed speaks for the int reader alone. A value that cannot be read
    // gives 0 and a counted error.
    struct Case {
        const char *value;
        int expect;
        int64_t size;
        bool failed;
    } cases[] = {
        {"42", 42, 42, false},
        {"abc", 0, 0, true},
        {"12abc", 12, 12, false},
        {"-5", -5, 0, false}, // a size is never negative
        {"+7", 7, 7, false},
        {"0", 0, 0, false},
        {"-0", 0, 0, true}, // zero that does not begin with a digit
        {"2147483647", 2147483647, 2147483647, false},
        {"2147483648", 0, 2147483648LL, true},
        {"99999999999999999999", 0, 0, true},
        {"", 0, 0, true},
    };
    for (const Case &c : cases) {
        TestHeader t(std::string("Content-Length: ") + c.value + "\r\n", hoReply);
        const int errs = Headers[HDR_CONTENT_LENGTH].stat.errCount;
        const int pars = Headers[HDR_CONTENT_LENGTH].stat.parsCount;
        EXPECT_EQ(httpHeaderGetInt(&t.hdr, HDR_CONTENT_LENGTH), c.expect) << "'" << c.value << "'";
        EXPECT_EQ(Headers[HDR_CONTENT_LENGTH].stat.errCount - errs, c.failed ? 1 : 0) << c.value;
        EXPECT_EQ(Headers[HDR_CONTENT_LENGTH].stat.parsCount - pars, 1) << c.value;
        // Derives the size reader's failure from the int's. Where the int failed, the size failed
        // too only if 0 is expected: 2147483648 is too big for an int but is a valid size. Where
        // the int was read, the size fails only for a negative number such as -5.
        const bool size_fails = c.failed ? c.size == 0 : c.expect < 0;
        // Taken afresh because the int read just above may already have raised the same counter.
        const int errs2 = Headers[HDR_CONTENT_LENGTH].stat.errCount;
        EXPECT_EQ(httpHeaderGetSize(&t.hdr, HDR_CONTENT_LENGTH), c.size) << c.value;
        EXPECT_EQ(Headers[HDR_CONTENT_LENGTH].stat.errCount - errs2, size_fails ? 1 : 0) << c.value;
    }
    // Leading white space never reaches a field value; the readers accept it.
    struct Direct {
        // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
        // an int before the minus sign is applied.
        const char *text;
        int ok;
        int value;
    } direct[] = {{" 7", 1, 7}, {" 0", 0, 0}, {"\t-2147483648", 1, -2147483647 - 1}, {"-2147483649", 0, 0}};
    for (const Direct &d : direct) {
        // Both results start at 99, so a reader that fails without storing 0 is noticed.
        int v = 99;
        EXPECT_EQ(httpHeaderParseInt(d.text, &v), d.ok) << d.text;
        EXPECT_EQ(v, d.value) << d.text;
        int64_t sz = 99;
        EXPECT_EQ(httpHeaderParseSize(d.text, &sz), d.ok && d.value >= 0) << d.text;
        EXPECT_EQ(sz, d.value >= 0 ? d.value : 0) << d.text;
    }

    TestHeader t("If-Modified-Since: yesterday\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                 "User-Agent: ua\r\n");
    const int errs = Headers[HDR_IF_MODIFIED_SINCE].stat.errCount;
    // A date that cannot be read and a field that is absent both give -1; only the first also
    // raises the error count, so the counter is what tells them apart.
    EXPECT_EQ(httpHeaderGetTime(&t.hdr, HDR_IF_MODIFIED_SINCE), -1);
    EXPECT_EQ(Headers[HDR_IF_MODIFIED_SINCE].stat.errCount - errs, 1);
    EXPECT_EQ(httpHeaderGetTime(&t.hdr, HDR_DATE), 784111777);
    EXPECT_EQ(httpHeaderGetTime(&t.hdr, HDR_EXPIRES), -1) << "absent";
    EXPECT_EQ(httpHeaderGetInt(&t.hdr, HDR_CONTENT_LENGTH), -1) << "absent";
    EXPECT_EQ(httpHeaderGetSize(&t.hdr, HDR_CONTENT_LENGTH), -1) << "absent";
    EXPECT_STREQ(httpHeaderGetStr(&t.hdr, HDR_USER_AGENT), "ua");
    EXPECT_EQ(httpHeaderGetStr(&t.hdr, HDR_SERVER), nullptr);
}

// Every date field reads its value with the one date parser: a date whose
// fields are out of place is no date in any of them.
TEST_F(HttpHeaderTest, DateFieldsTakeNoMisplacedDate)
{
    const HttpHeaderFieldId ids[] = {HDR_DATE, HDR_EXPIRES, HDR_LAST_MODIFIED, HDR_IF_MODIFIED_SINCE};
    // The first three are one moment in the three date forms of HTTP. In the others one part has
    // the wrong width for its form: a year of two digits where four belong, an hour of one digit,
    // and a year of five digits. They must give -1, not a date read from shifted digits.
    const struct {
        const char *value;
        time_t t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 18 Aug 50 02:01:18 GMT", -1},
        {"Thursday, 18-Aug-50 2:01:18 GMT", -1},
        {"Thu Aug 18 02:01:18 50000", -1},
    };
    for (HttpHeaderFieldId id : ids) {
        for (const auto &c : cases) {
            TestHeader t(std::string(strBuf(Headers[id].name)) + ": " + c.value + "\r\n", hoReply);
            EXPECT_EQ(httpHeaderGetTime(&t.hdr, id), c.t) << strBuf(Headers[id].name) << ": " << c.value;
        }
    }
}

// The same value goes into If-Range, which takes a tag or a date, and into ETag, which takes only
// a tag. A date is therefore valid in the first and gives no tag in the second.
TEST_F(HttpHeaderTest, TagsAndDateOrTag)
{
    struct Case {
        // The "W/" prefix is not part of the tag text; it only sets weak, so the strong and the
        // weak form have the same str. The quotes do stay in it.
        const char *value;
        const char *tag; // nullptr: no tag
        int weak;
        time_t time;
        int valid;
    } cases[] = {
        {"\"xyz\"", "\"xyz\"", 0, -1, 1},
        {"W/\"xyz\"", "\"xyz\"", 1, -1, 1},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nullptr, 0, 784111777, 1},
        {"junk", nullptr, 0, -1, 0},
    };
    for (const Case &c : cases) {
        TestHeader t(std::string("If-Range: ") + c.value + "\r\nETag: " + c.value + "\r\n");
        const TimeOrTag tot = httpHeaderGetTimeOrTag(&t.hdr, HDR_IF_RANGE);
        EXPECT_EQ(tot.valid, c.valid) << c.value;
        EXPECT_EQ(tot.time, c.time) << c.value;
        const ETag etag = httpHeaderGetETag(&t.hdr, HDR_ETAG);
        if (c.tag) {
            ASSERT_NE(tot.tag.str, nullptr) << c.value;
            EXPECT_STREQ(tot.tag.str, c.tag) << c.value;
            EXPECT_EQ(tot.tag.weak, c.weak) << c.value;
            ASSERT_NE(etag.str, nullptr);
            EXPECT_STREQ(etag.str, c.tag);
        } else {
            EXPECT_EQ(tot.tag.str, nullptr) << c.value;
            EXPECT_EQ(etag.str, nullptr) << c.value;
        }
    }
    TestHeader none;
    const TimeOrTag tot = httpHeaderGetTimeOrTag(&none.hdr, HDR_IF_RANGE);
    // An absent field differs from an unreadable one in time: 0 here, but -1 for "junk". Both have
    // valid at 0, so valid has to be looked at before time. An absent ETag is marked by a weak of
    // -1.
    EXPECT_EQ(tot.valid, 0);
    EXPECT_EQ(tot.time, 0);
    EXPECT_EQ(tot.tag.str, nullptr);
    EXPECT_EQ(httpHeaderGetETag(&none.hdr, HDR_ETAG).weak, -1);
}

// Covers the list helpers from the walk upwards: the items first, then the member and substring
// tests, then directives, and last the building of a list.
TEST_F(HttpHeaderTest, ListItemsMembersAndSubstrings)
{
    struct WalkCase {
        const char *list;
        std::vector<std::string> items;
    } walks[] = {
        // empty items are skipped, wherever they stand
        {"a,,b", {"a", "b"}},
        {"a , , b", {"a", "b"}},
        {",a", {"a"}},
        {" , ,a,", {"a"}},
        {"a,\t,", {"a"}},
        {",,", {}},
        {" ", {}},
        {"a , b ", {"a", "b"}},
        {" a,b, c", {"a", "b", "c"}},
        {"", {}},
        {"\"x,y\"", {"\"x", "y\""}}, // quotes have no meaning
    };
    for (const WalkCase &w : walks) {
        String s = StringNull;
        stringInit(&s, w.list);
        std::vector<std::string> got;
        const char *item;
        int ilen;
        // The walk keeps its whole state in pos, so it has to be NULL again for every list. Items
        // are not ended by a NUL, which is why ilen is needed to copy them.
        const char *pos = nullptr;
        while (strListGetItem(&s, ',', &item, &ilen, &pos))
            got.emplace_back(item, ilen);
        EXPECT_EQ(got, w.items) << "'" << w.list << "'";
        stringClean(&s);
    }
    // A null String counts as an empty list, and ilen may be NULL when the caller does not want
    // the length.
    String null = StringNull;
    const char *item;
    const char *pos = nullptr;
    EXPECT_EQ(strListGetItem(&null, ',', &item, nullptr, &pos), 0);

    // The two tests differ in case and in reach. "NO-STORE" is a member of "no-cache, no-store"
    // but no substring, since only the member test ignores case. "a, b" does occur in "a, bc" but
    // spans two items, so neither finds it. An empty name is no member of ",," because empty items
    // are skipped.
    struct TestCase {
        const char *list;
        const char *arg;
        int member, substr;
    } tests[] = {
        {"no-cache, no-store", "NO-STORE", 1, 0},
        {"no-cache-x", "no-cache", 0, 1},
        {"a, bc", "a, b", 0, 0},
        {"a, bc", "c", 0, 1},
        {"a, bc", "BC", 1, 0},
        {"close,,te", "te", 1, 1},
        {"close, ,TE", "te", 1, 0},
        {",,", "", 0, 0},
    };
    for (const TestCase &c : tests) {
        String s = StringNull;
        stringInit(&s, c.list);
        EXPECT_EQ(strListIsMember(&s, c.arg, ','), c.member) << c.list << " / " << c.arg;
        EXPECT_EQ(strListIsSubstr(&s, c.arg, ','), c.substr) << c.list << " / " << c.arg;
        stringClean(&s);
    }

    // directives: the name before any "=", white space around the "="
    // left out of the name and the argument
    struct DirectiveCase {
        const char *list;
        const char *name;
        int has;
    } directives[] = {
        {"no-cache", "no-cache", 1},
        {"NO-CACHE", "no-cache", 1},
        {"x, no-cache =1", "no-cache", 1},
        {"no-cache\t=\"a\"", "no-cache", 1},
        {"no-cache= 1", "no-cache", 1},
        {"no-cache = ", "no-cache", 1},
        {"no-cachex", "no-cache", 0},
        {"no - cache", "no-cache", 0},
        {"x=no-cache", "no-cache", 0},
        {"=no-cache", "no-cache", 0},
    };
    for (const DirectiveCase &d : directives) {
        String s = StringNull;
        stringInit(&s, d.list);
        EXPECT_EQ(strListHasDirective(&s, d.name, ','), d.has) << d.list;
        stringClean(&s);
    }
    struct ItemCase {
        const char *item;
        std::string name;
        const char *arg; // NULL: no "="
    } items[] = {
        {"private", "private", nullptr},
        {"private=\"x\"", "private", "\"x\""},
        {"private =\"x\"", "private", "\"x\""},
        {"private\t= \t\"x\"", "private", "\"x\""},
        {"max-age = 5", "max-age", "5"},
        {"max-age=", "max-age", ""},
        {"=5", "", "5"},
    };
    for (const ItemCase &c : items) {
        // Starts with a marker text, so an item without "=" passes only if the function really
        // stores NULL.
        const char *arg = "unset";
        // The argument can be compared as a C string here only because each item is a whole
        // string; inside a longer list it would run on into the next items.
        const int nlen = strListItemDirective(c.item, (int)strlen(c.item), &arg);
        EXPECT_EQ(std::string(c.item, (size_t)nlen), c.name) << c.item;
        if (c.arg)
            EXPECT_STREQ(arg, c.arg) << c.item;
        else
            EXPECT_EQ(arg, nullptr) << c.item;
    }

    // Starting from the null String, the first item goes in without a delimiter and the second
    // brings ", " with it.
    String built = StringNull;
    strListAdd(&built, "a", ',');
    strListAdd(&built, "b", ',');
    EXPECT_STREQ(strBuf(built), "a, b");
    stringClean(&built);
}

// Values of all fields with one id are joined with ", ", but the delimiter is added only when the
// list so far is not empty. An empty value in front thus leaves no trace, giving "b", while one at
// the end gives "a, ". A lone empty field gives "", which keeps it apart from an absent one.
TEST_F(HttpHeaderTest, JoinedListsAndTheirLimit)
{
    struct Case {
        std::string block;
        const char *joined; // nullptr: the null String
    } cases[] = {
        {"Via: a\r\nVia: b\r\n", "a, b"},
        {"Via:\r\nVia: b\r\n", "b"},
        {"Via: a\r\nVia:\r\n", "a, "},
        {"Via:\r\n", ""},
        {"Host: h\r\n", nullptr},
    };
    for (const Case &c : cases) {
        TestHeader t(c.block);
        // The joined list is a String of the caller's own and has to be cleaned after use, also
        // when it is null.
        String s = httpHeaderGetList(&t.hdr, HDR_VIA);
        if (c.joined) {
            EXPECT_STREQ(strBuf(s), c.joined) << c.block;
        } else {
            EXPECT_EQ(strBuf(s), nullptr) << c.block;
        }
        stringClean(&s);
    }

    // Two values that fit alone but not joined.
    const std::string half(STRING_MAX_LEN / 2 + 1, 'v');
    TestHeader big("Vary: " + half + "\r\nVary: " + half + "\r\n");
    const int errs = Headers[HDR_VARY].stat.errCount;
    String s = httpHeaderGetList(&big.hdr, HDR_VARY);
    EXPECT_EQ(strBuf(s), nullptr);
    EXPECT_EQ(Headers[HDR_VARY].stat.errCount - errs, 1);
}

// All Connection fields are searched as one list, item by item and without regard to case. A
// Proxy-Connection field takes precedence and hides Connection altogether, and its value is
// compared as a whole: "keep-alive, x" is not "keep-alive".
TEST_F(HttpHeaderTest, ConnectionDirectives)
{
    struct Case {
        const char *block;
        const char *directive;
        int expect;
    } cases[] = {
        {"Connection: close, TE\r\n", "close", 1},
        {"Connection: TE, close\r\n", "close", 1},
        {"Connection: TE\r\nConnection: Close\r\n", "close", 1},
        {"Proxy-Connection: keep-alive\r\nConnection: close\r\n", "close", 0},
        {"Proxy-Connection: keep-alive, x\r\n", "keep-alive", 0},
        {"Proxy-Connection: Keep-Alive\r\n", "keep-alive", 1},
        {"Connection: closed\r\n", "close", 0},
        {"Connection: TE,, close\r\n", "close", 1},
        {"Connection:\r\nConnection: close\r\n", "close", 1},
        {"Connection: TE\r\nConnection:\r\nConnection: close\r\n", "close", 1},
        {"Host: h\r\n", "close", 0},
    };
    for (const Case &c : cases) {
        TestHeader t(c.block);
        EXPECT_EQ(httpHeaderHasConnectionDirective(&t.hdr, c.directive), c.expect) << c.block;
    }
}

// The scheme is matched without regard to case and must be followed by white space, of which there
// may be several; the rest is decoded from base64. A scheme with nothing after it, one run
// together with its data, another scheme or an empty one all give NULL.
TEST_F(HttpHeaderTest, Credentials)
{
    const std::string creds = base64Encode("user:pass");
    struct Case {
        std::string value;
        const char *scheme;
        const char *expect;
    } cases[] = {
        {"Basic " + creds, "Basic", "user:pass"},
        {"BASIC   " + creds, "basic", "user:pass"},
        {"Basic", "Basic", nullptr},
        {"Basic ", "Basic", nullptr},
        {"Basic" + creds, "Basic", nullptr},
        {"Digest " + creds, "Basic", nullptr},
        {"Basic " + creds, "", nullptr},
    };
    for (const Case &c : cases) {
        TestHeader t("Proxy-Authorization: " + c.value + "\r\n");
        const char *got = httpHeaderGetAuth(&t.hdr, HDR_PROXY_AUTHORIZATION, c.scheme);
        if (c.expect) {
            EXPECT_STREQ(got, c.expect) << c.value;
        } else {
            EXPECT_EQ(got, nullptr) << c.value;
        }
    }
    TestHeader none;
    EXPECT_EQ(httpHeaderGetAuth(&none.hdr, HDR_AUTHORIZATION, "Basic"), nullptr);
}

// Takes fields with secrets through parsing, appending, cleaning and writing while the debug
// output is captured. The secrets share the prefix c2VjcmV0, so one search at the end covers every
// block.
TEST_F(HttpHeaderTest, CredentialsNeverReachTheDebugLog)
{
    const char *const blocks[] = {
        "Proxy-Authorization: Basic c2VjcmV0MQ==\r\nHost: a\r\n",
        "authorization: Basic c2VjcmV0Mg==\r\n",
        "Cookie: session=c2VjcmV0Mw\r\n",
        "Proxy-Authorization : Basic c2VjcmV0NA==\r\n", // unparseable as written
    };
    // Has to exist before the first header is parsed, otherwise the lines logged while parsing
    // would be missed.
    LogCapture log(55, 9);
    for (const char *b : blocks) {
        TestHeader t(b);
        HttpHeader copy;
        httpHeaderInit(&copy, hoRequest);
        httpHeaderAppend(&copy, &t.hdr);
        httpHeaderClean(&copy);
    }
    HttpHeader ext;
    httpHeaderInit(&ext, hoRequest);
    // An extension field has no id of its own, so masking here has to go by the name "Cookie".
    httpHeaderPutExt(&ext, "Cookie", "c2VjcmV0NQ");
    httpHeaderClean(&ext);
    std::string text = log.text();
    // These two checks show that the headers were logged at all; with an empty log the search for
    // the secrets below would succeed without proving anything.
    EXPECT_NE(std::string::npos, text.find("Proxy-Authorization: XXXXXXXXXX")) << text;
    EXPECT_NE(std::string::npos, text.find("Host: a")) << text;
    EXPECT_EQ(std::string::npos, text.find("c2VjcmV0")) << text;

    // The mask has a fixed width of ten characters and is written even for an empty value, so it
    // gives away neither the length nor the absence of a secret. Names keep their case, other
    // lines and line ends stay as they are, and the new text is the caller's to free with xfree.
    char *masked = httpHeaderMaskSecrets("GET / HTTP/1.0\r\nCOOKIE: x\r\nAuthorization:\r\nAge: 1\n");
    EXPECT_STREQ("GET / HTTP/1.0\r\nCOOKIE: XXXXXXXXXX\r\nAuthorization: XXXXXXXXXX\r\nAge: 1\n", masked);
    xfree(masked);
}

// Calls the writers one after another and compares the packed text once at the end, so the order
// of the fields shows which calls add and which replace.
TEST_F(HttpHeaderTest, WritersAddOrReplaceFields)
{
    TestHeader t(hoReply);
    httpHeaderPutExt(&t.hdr, "Content-Type", "text/x");
    EXPECT_FALSE(httpHeaderHas(&t.hdr, HDR_CONTENT_TYPE)) << "an extension field stays HDR_OTHER";
    // A second put does not replace the first: both Age fields are in the result, and a caller
    // that wants only one has to delete the old one before.
    httpHeaderPutInt(&t.hdr, HDR_AGE, 5);
    httpHeaderPutInt(&t.hdr, HDR_AGE, 6);
    // A length above the range of a 32-bit int, read back at the end of the test to show that
    // neither way cuts it off.
    httpHeaderPutSize(&t.hdr, HDR_CONTENT_LENGTH, 5000000000LL);
    httpHeaderPutTime(&t.hdr, HDR_DATE, 0);
    httpHeaderPutStrf(&t.hdr, HDR_VIA, "1.0 %s:%d", "host", 3128);
    httpHeaderPutAuth(&t.hdr, "Basic", "realm x");

    // httpHeaderPutCc replaces: the two appended Cache-Control fields vanish and one with
    // max-age=60 stands in their stead. The cc object stays with the caller and is destroyed
    // before the header is packed, so the header must not depend on it.
    HttpHdrCc *cc = httpHdrCcCreate();
    httpHdrCcSetMaxAge(cc, 60);
    httpHeaderPutStr(&t.hdr, HDR_X_CACHE, "x");
    TestHeader withCc("Cache-Control: no-cache\r\nCache-Control: private\r\n", hoReply);
    httpHeaderAppend(&t.hdr, &withCc.hdr);
    httpHeaderPutCc(&t.hdr, cc);
    httpHdrCcDestroy(cc);

    // A spec is an offset and a length, while the field names the last byte: offset 10 and length
    // 5 of 20 give "bytes 10-14/20", as 10 + 5 - 1 = 14. The first range would be 0-99/1000, but
    // the second call replaces it.
    HttpHdrRangeSpec spec = {0, 100};
    httpHeaderAddContRange(&t.hdr, &spec, 1000);
    spec = {10, 5};
    httpHeaderAddContRange(&t.hdr, &spec, 20);

    EXPECT_EQ(packHeader(&t.hdr), "Content-Type: text/x\r\n"
                                  "Age: 5\r\n"
                                  "Age: 6\r\n"
                                  "Content-Length: 5000000000\r\n"
                                  "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
                                  "Via: 1.0 host:3128\r\n"
                                  "WWW-Authenticate: Basic realm=\"realm x\"\r\n"
                                  "X-Cache: x\r\n"
                                  "Cache-Control: max-age=60\r\n"
                                  "Content-Range: bytes 10-14/20\r\n");
    EXPECT_EQ(t.hdr.len, (int)packHeader(&t.hdr).size());
    EXPECT_EQ(httpHeaderGetSize(&t.hdr, HDR_CONTENT_LENGTH), 5000000000LL);
}

// Directives from both fields end up in one object, and the parse is counted once, not once per
// field, because the fields are joined first. The mask has one bit for each directive found. The
// caller destroys the object; without any Cache-Control field the result is NULL.
TEST_F(HttpHeaderTest, CacheControlIsReadFromAllFieldsJoined)
{
    const int parsed = HttpHeaderStats[hoReply].ccParsedCount;
    TestHeader t("Cache-Control: no-cache\r\nCache-Control: max-age=10\r\n", hoReply);
    HttpHdrCc *cc = httpHeaderGetCc(&t.hdr);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->mask, (1 << CC_NO_CACHE) | (1 << CC_MAX_AGE));
    EXPECT_EQ(cc->max_age, 10);
    EXPECT_EQ(HttpHeaderStats[hoReply].ccParsedCount - parsed, 1);
    httpHdrCcDestroy(cc);

    TestHeader none(hoReply);
    EXPECT_EQ(httpHeaderGetCc(&none.hdr), nullptr);
}

// Statistics are kept per owner and grow when a header is parsed and when it is cleaned. Both
// headers count as destroyed, but only the one that still held fields counts as busy, and the
// request figures do not move.
TEST_F(HttpHeaderTest, CleaningCountsIntoTheOwnersStatistics)
{
    // This is a copy, while the later "after" is a reference to the live figures; were both
    // references, every difference would be 0.
    const HttpHeaderStat before = HttpHeaderStats[hoReply];
    const HttpHeaderStat req = HttpHeaderStats[hoRequest];
    {
        TestHeader a("A: 1\r\nB: 2\r\n", hoReply);
        TestHeader b(hoReply);
    }
    const HttpHeaderStat &after = HttpHeaderStats[hoReply];
    EXPECT_EQ(after.parsedCount - before.parsedCount, 1);
    EXPECT_EQ(after.destroyedCount - before.destroyedCount, 2);
    EXPECT_EQ(after.busyDestroyedCount - before.busyDestroyedCount, 1);
    EXPECT_EQ(HttpHeaderStats[hoRequest].destroyedCount, req.destroyedCount);
}

/* The sum of a histogram's counters. */
int histTotal(const StatHist &h)
{
    // One more value counted raises the total whichever bin it falls into, so comparing totals is
    // enough to notice that something was added.
    int n = 0;
    for (int i = 0; i < h.capacity; i++)
        n += h.bins[i];
    return n;
}

// The uncounted calls build and release the same fields as the ordinary ones but leave parse,
// field and owner statistics alone. aliveCount is the exception: it mirrors existing entries, and
// would drift if creation were left out but destruction were not.
TEST_F(HttpHeaderTest, UncountedParseAndCleanLeaveTheStatisticsButTheEntriesAlive)
{
    const std::string block = "Server: s\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Own: v\r\n";
    // A reference to the live figures, whereas the numbers below are copied out of it now; the
    // checks at the end compare the two.
    const HttpHeaderStat &now = HttpHeaderStats[hoReply];
    const int parsed = now.parsedCount, destroyed = now.destroyedCount, busy = now.busyDestroyedCount;
    const int slots = histTotal(now.hdrUCountDistr), ids = histTotal(now.fieldTypeDistr);
    const int lines = HeaderEntryParsedCount;
    const HttpHeaderFieldStat cookie = Headers[HDR_SET_COOKIE].stat;
    HttpHeader hdr;
    httpHeaderInit(&hdr, hoReply);
    ASSERT_EQ(httpHeaderParseUncounted(&hdr, block.data(), block.data() + block.size()), 1);
    EXPECT_EQ(packHeader(&hdr), block) << "the same fields as a parse gives";
    EXPECT_TRUE(httpHeaderHas(&hdr, HDR_SERVER));
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.aliveCount - cookie.aliveCount, 2);
    // An uncounted parse is paired with an uncounted clean, since the ordinary clean would count
    // the header as destroyed and, with its fields, as busy.
    httpHeaderCleanUncounted(&hdr);
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.aliveCount, cookie.aliveCount);
    // a block that does not parse leaves the header empty, uncounted too
    httpHeaderInit(&hdr, hoReply);
    // The last line has no line end, so the block fails after one field was already read; that
    // field has to go without a trace in the figures too.
    const std::string cut = "A: 1\r\nB: 2";
    EXPECT_EQ(httpHeaderParseUncounted(&hdr, cut.data(), cut.data() + cut.size()), 0);
    EXPECT_EQ(packHeader(&hdr), "");
    httpHeaderCleanUncounted(&hdr);
    // Checked only here, after both rounds, so the figures must have stood still for the
    // successful parse, the failed one and both cleanings.
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.seenCount, cookie.seenCount);
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.repCount, cookie.repCount);
    EXPECT_EQ(HeaderEntryParsedCount, lines);
    EXPECT_EQ(now.parsedCount, parsed);
    EXPECT_EQ(now.destroyedCount, destroyed);
    EXPECT_EQ(now.busyDestroyedCount, busy);
    EXPECT_EQ(histTotal(now.hdrUCountDistr), slots);
    EXPECT_EQ(histTotal(now.fieldTypeDistr), ids);
}

} // namespace
