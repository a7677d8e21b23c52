// Status lines, header isolation, persistence, entity tags and bodies.
#include "http/HttpMsg.h"

#include <gtest/gtest.h>

#include <string>

#include "http/ETag.h"
#include "http/HttpBody.h"
#include "http/HttpStatusLine.h"
#include "http/http_test_setup.h"

namespace {

// The setup runs again before each test in this group, because gtest builds a new fixture object
// for every one of them.
class HttpMsgTest : public ::testing::Test {
  protected:
    void SetUp() override { httpTestInit(); }
};

// Gives the packed line as a string that EXPECT_EQ can compare. The packer writes into mb, so mb
// is initialised before the packer is bound to it, and the packer is cleaned before the text is
// taken.
std::string packLine(const HttpStatusLine *sline)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpStatusLinePackInto(sline, &p);
    packerClean(&p);
    return takeMemBuf(mb);
}

TEST_F(HttpMsgTest, StatusLinesParseWithinTheLine)
{
    // In the rejected rows the status is 600, while the version tells how far the parse got:
    // "HTTP/1.0 abc" has already stored 1.0 when the code fails, but "HTTP/x 200" leaves 0.0.
    struct Case {
        std::string text;
        size_t line_len; // the end handed to the parser
        int result;
        float version;
        int status;
        // Null for rejected lines, which are not packed. The phrase that was read is not kept:
        // "200 Fine" packs as "200 OK", and 307 as "Unknown" whatever followed it.
        const char *packed;
    } cases[] = {
        {"HTTP/1.1 304 Not Modified", 25, 1, 1.1f, 304, "HTTP/1.1 304 Not Modified\r\n"},
        {"HTTP/1.0 200 Fine", 17, 1, 1.0f, 200, "HTTP/1.0 200 OK\r\n"},
        {"http/1.0 200 OK", 15, 1, 1.0f, 200, "HTTP/1.0 200 OK\r\n"},
        {"HTTP/1.0 404", 12, 1, 1.0f, 404, "HTTP/1.0 404 Not Found\r\n"},
        {"HTTP/1.0  307 Temp", 18, 1, 1.0f, 307, "HTTP/1.0 307 Unknown\r\n"},
        // a code that does not parse is no status 0
        {"HTTP/1.0 abc", 12, 0, 1.0f, 600, nullptr},
        {"HTTP/1.0 20 OK", 14, 0, 1.0f, 600, nullptr},
        {"HTTP/1.0 099 Low", 16, 0, 1.0f, 600, nullptr},
        {"HTTP/1.0 +200", 13, 0, 1.0f, 600, nullptr},
        {"HTTP/1.0 -0", 11, 0, 1.0f, 600, nullptr},
        {"HTTP/1.1 100 Continue", 21, 1, 1.1f, 100, "HTTP/1.1 100 Continue\r\n"},
        {"HTTP/x 200", 10, 0, 0.0f, 600, nullptr},
        {"ICY 200 OK", 10, 0, 0.0f, 600, nullptr},
        {"HTTP/1.0", 8, 0, 1.0f, 600, nullptr},
        // The blank after the line end is not the status line's.
        {"HTTP/1.0\r\nX: 200", 8, 0, 1.0f, 600, nullptr},
        {"HTTP/1.0 99999999999", 20, 0, 1.0f, 600, nullptr},
        {"HTTP/1.0 1000", 13, 0, 1.0f, 600, nullptr},
        {"HTTP/1.0 -200", 13, 0, 1.0f, 600, nullptr},
        {"HTTP/", 5, 0, 0.0f, 600, nullptr},
    };
    for (const Case &c : cases) {
        HttpStatusLine sline;
        httpStatusLineInit(&sline);
        const int rc = httpStatusLineParse(&sline, c.text.data(), c.text.data() + c.line_len);
        EXPECT_EQ(rc, c.result) << c.text;
        EXPECT_EQ(sline.status, c.status) << c.text;
        EXPECT_FLOAT_EQ(sline.version, c.version) << c.text;
        if (c.packed) {
            EXPECT_EQ(packLine(&sline), c.packed) << c.text;
        }
    }

    HttpStatusLine sline;
    // Unlike a parsed phrase, one given to httpStatusLineSet is written as it stands; with a null
    // reason the phrase is chosen by the status.
    httpStatusLineSet(&sline, 1.0f, HTTP_OK, "Fine Thanks");
    EXPECT_EQ(packLine(&sline), "HTTP/1.0 200 Fine Thanks\r\n");
    httpStatusLineSet(&sline, 1.0f, static_cast<http_status>(999), nullptr);
    EXPECT_EQ(packLine(&sline), "HTTP/1.0 999 Unknown\r\n");
    httpStatusLineClean(&sline);
    EXPECT_EQ(sline.status, HTTP_INTERNAL_SERVER_ERROR);
}

TEST_F(HttpMsgTest, PackedStatusLineIsWhatItsFormatWrites)
{
    // "HTTP/%3.1f %3d %s\r\n", whether the line is put together directly or not
    const float versions[] = {0.0f, 0.9f, 1.0f, 1.1f, 2.0f, 9.9f, 10.0f, 1.05f, 1.25f, 0.95f, 123.4f, -1.0f};
    // The values lie on both sides of the three-column width: 7 is padded to "  7", and 1000 takes
    // four columns.
    const int statuses[] = {0, 7, 42, 100, 200, 304, 600, 999, 1000};
    // Runs 12 versions by 9 statuses by 2 reasons, 216 lines. Versions such as 1.05f, stored
    // slightly below 1.05 and so printed as 1.0, catch a direct path that rounds differently from
    // printf.
    for (float v : versions) {
        for (int st : statuses) {
            for (const char *reason : {(const char *)nullptr, "Fine"}) {
                HttpStatusLine sline;
                httpStatusLineSet(&sline, v, static_cast<http_status>(st), reason);
                char want[128];
                snprintf(want, sizeof(want), "HTTP/%3.1f %3d %s\r\n", sline.version, st,
                         httpStatusLineReason(&sline));
                EXPECT_EQ(packLine(&sline), want) << v << " " << st;
            }
        }
    }
}

TEST_F(HttpMsgTest, ReasonPhrases)
{
    // 306 and 307 give the same "Unknown" as 600, so a caller cannot tell from the phrase that a
    // code lies outside the known ones.
    struct Case {
        int status;
        const char *reason;
    } cases[] = {
        {0, "Init"}, {100, "Continue"}, {203, "Non-Authoritative Information"},
        {302, "Moved Temporarily"}, {306, "Unknown"}, {307, "Unknown"},
        {407, "Proxy Authentication Required"}, {408, "Request Time-out"},
        {414, "Request-URI Too Large"}, {504, "Gateway Time-out"},
        {505, "HTTP Version not supported"}, {600, "Unknown"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(httpStatusReason(static_cast<http_status>(c.status)), c.reason) << c.status;
}

TEST_F(HttpMsgTest, HeaderBlocksAreIsolated)
{
    // In the first row the empty line ends at offset 8; stepping back over its LF and CR leaves
    // the 6 bytes "A: b\r\n" as the block and "body" as the rest. A text that starts with a lone
    // CR counts as an empty block, but "\n\nbody" yields a block of one LF.
    struct Case {
        const char *text;
        int result;
        const char *block; // the isolated block
        const char *rest;  // the text at the new position
    } cases[] = {
        {"A: b\r\n\r\nbody", 1, "A: b\r\n", "body"},
        {"A: b\n\nbody", 1, "A: b\n", "body"},
        {"A: b\r\nC: d\n\r\r\nbody", 1, "A: b\r\nC: d\n", "body"},
        {"A: b\r\n", 0, nullptr, "A: b\r\n"},
        {"A: b", 0, nullptr, "A: b"},
        {"", 0, nullptr, ""},
        {"\r\nbody", 1, "", "body"},
        {"\r\r\nbody", 1, "", "body"},
        {"\nbody", 1, "", "body"},
        {"\rbody", 1, "", "body"},
        {"\n\nbody", 1, "\n", "body"},
    };
    for (const Case &c : cases) {
        const char *pos = c.text;
        const char *blk_start = nullptr, *blk_end = nullptr;
        EXPECT_EQ(httpMsgIsolateHeaders(&pos, &blk_start, &blk_end), c.result) << c.text;
        // Checked for incomplete texts too: on 0 the position must still be at the start, so that
        // the caller can retry with more text.
        EXPECT_STREQ(pos, c.rest) << c.text;
        if (c.block) {
            EXPECT_EQ(std::string(blk_start, blk_end - blk_start), c.block) << c.text;
            EXPECT_EQ(blk_start, c.text);
        }
    }
}

TEST_F(HttpMsgTest, PersistenceFollowsVersionAndConnectionFields)
{
    struct Case {
        // Going through the parser matters because the decision compares floats: a 1.1 read as
        // slightly less than 1.1f would be handled by the rules for older versions.
        const char *version_text; // read as a status line reads it
        const char *block;
        int persistent;
    } cases[] = {
        {"1.1", "", 1},
        {"1.1", "Connection: close\r\n", 0},
        {"1.2", "Connection: keep-alive\r\n", 1},
        {"1.0", "Connection: Keep-Alive\r\n", 1},
        {"1.0", "", 0},
        {"1.0", "Proxy-Connection: keep-alive\r\n", 1},
        {"1.0", "User-Agent: Mozilla/3.01 (X11)\r\nConnection: keep-alive\r\n", 0},
        {"1.0", "User-Agent: netscape/3.0\r\nConnection: keep-alive\r\n", 0},
        {"1.0", "User-Agent: Mozilla/3.01 (X11)\r\nConnection: keep-alive\r\nVia: 1.0 x\r\n", 1},
        {"1.0", "User-Agent: Mozilla/4.0\r\nConnection: keep-alive\r\n", 1},
        {"1.1", "User-Agent: Mozilla/3.01 (X11)\r\n", 1},
        {"0.9", "Connection: keep-alive\r\n", 1},
    };
    for (const Case &c : cases) {
        const std::string line = std::string("HTTP/") + c.version_text + " 200 OK";
        HttpStatusLine sline;
        httpStatusLineInit(&sline);
        // An assertion that stops the test, since the version used below means nothing if the line
        // did not parse.
        ASSERT_EQ(httpStatusLineParse(&sline, line.data(), line.data() + line.size()), 1);
        TestHeader t(c.block, hoReply);
        EXPECT_EQ(httpMsgIsPersistent(sline.version, &t.hdr), c.persistent)
            << c.version_text << " / " << c.block;
    }
}

TEST_F(HttpMsgTest, EntityTags)
{
    // The tag keeps its quotes, and only a capital W marks it weak. "W/" fails yet reports weak as
    // 1, so weak is meaningful only when the result is 1.
    struct Case {
        const char *text;
        int result;
        const char *tag;
        int weak;
    } cases[] = {
        {"W/\"xyz\"", 1, "\"xyz\"", 1},
        {"\"xyz\"", 1, "\"xyz\"", 0},
        {"xyz", 0, nullptr, 0},
        {"\"", 0, nullptr, 0},
        {"w/\"xyz\"", 0, nullptr, 0},
        {"\"\"", 1, "\"\"", 0},
        {"W/", 0, nullptr, 1},
        {"\"abc", 0, nullptr, 0},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the checks below: etagParse has to set both str and
        // weak even when it rejects the text.
        ETag tag;
        EXPECT_EQ(etagParse(&tag, c.text), c.result) << c.text;
        if (c.tag) {
            EXPECT_STREQ(tag.str, c.tag) << c.text;
        } else {
            EXPECT_EQ(tag.str, nullptr) << c.text;
        }
        EXPECT_EQ(tag.weak, c.weak) << c.text;
    }
    ETag a, A, a2;
    etagParse(&a, "\"a\"");
    etagParse(&A, "\"A\"");
    etagParse(&a2, "\"a\"");
    // Strong comparison respects case, so "a" and "A" are different entities.
    EXPECT_EQ(etagStrongEqual(&a, &A), 0);
    EXPECT_EQ(etagStrongEqual(&a, &a2), 1);
}

TEST_F(HttpMsgTest, BodiesOwnTheirBuffer)
{
    HttpBody body;
    httpBodyInit(&body);
    EXPECT_TRUE(memBufIsNull(&body.mb));
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, "hello", 5);
    // From here the buffer belongs to the body: the test does not clean mb itself, and
    // httpBodyClean below ends its life.
    httpBodySet(&body, &mb);
    MemBuf out;
    Packer p;
    memBufDefInit(&out);
    packerToMemInit(&p, &out);
    httpBodyPackInto(&body, &p);
    packerClean(&p);
    EXPECT_EQ(takeMemBuf(out), "hello");
    httpBodyClean(&body);
    EXPECT_TRUE(memBufIsNull(&body.mb));
    httpBodyClean(&body); // cleaning the null body is harmless
}

} // namespace
