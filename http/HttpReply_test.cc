// Replies: parsing, the values cached from the header, packing, the
// standard and redirect builders, 304 answers and updates.
#include "http/HttpReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/http_test_setup.h"
#include "lib/rfc1123.h"

namespace {

// Gives each test a new, empty rep and destroys it afterwards. Many tests parse into this same rep
// repeatedly, which works because a parse resets the reply first.
class HttpReplyTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        httpTestInit();
        rep = httpReplyCreate();
    }
    void TearDown() override { httpReplyDestroy(rep); }
    HttpReply *rep = nullptr;
};

// The instant from which the expected dates and expiries are counted. Tests that move
// currentSeconds put it back to NOW when they are done, because the expected values assume it.
const time_t NOW = 1000000000;

// One rep takes all the cases in turn, so a value left from the case before would show: the case
// with the largest length expects a null media type straight after one that gave "text/plain".
TEST_F(HttpReplyTest, HeaderValuesAreCachedOnParse)
{
    const std::string past = rfc1123Format(NOW - 3600);
    const std::string future = rfc1123Format(NOW + 7200);
    // What one header must give. A max-age wins over an Expires, so 60 gives NOW + 60 although the
    // Expires date lies an hour back. An Expires that is no date counts as expired now, while an
    // unreadable max-age without an Expires leaves -1.
    struct Case {
        std::string head;
        int64_t content_length;
        time_t expires;
        const char *content_type; // nullptr: the null String
        // Without a Connection field the version decides: 1 for HTTP/1.1 and 0 for HTTP/1.0, where
        // "Connection: keep-alive" turns it to 1.
        int keep_alive;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nCache-Control: max-age=60\r\nExpires: " + past + "\r\n", -1, NOW + 60,
         nullptr, 0},
        {"HTTP/1.0 200 OK\r\nExpires: soon\r\n", -1, NOW, nullptr, 0},
        // a date with fields out of place is no date, so already expired
        {"HTTP/1.0 200 OK\r\nExpires: Thu, 18 Aug 50 02:01:18 GMT\r\n", -1, NOW, nullptr, 0},
        {"HTTP/1.0 200 OK\r\nExpires: Thu Aug 18 02:01:18 20500\r\n", -1, NOW, nullptr, 0},
        {"HTTP/1.0 200 OK\r\nExpires: " + future + "\r\n", -1, NOW + 7200, nullptr, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n", 12,
         -1, "text/html", 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\tx\r\nContent-Length: 6000000000\r\n",
         6000000000LL, -1, "text/plain", 0},
        // the largest length the framing rules accept is taken as it stands
        {"HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775807\r\n", INT64_MAX, -1, nullptr, 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: no-cache, max-age=x\r\nContent-Type:\r\n", -1, -1, "",
         1},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", -1, -1, nullptr, 1},
    };
    for (const Case &c : cases) {
        // The heads end after their last field, so this adds the empty line that closes the block,
        // then four characters of body that hdr_sz must leave out.
        const std::string text = c.head + "\r\nbody";
        ASSERT_EQ(httpReplyParse(rep, text.c_str()), 1) << c.head;
        EXPECT_EQ(rep->pstate, psParsed);
        EXPECT_EQ(rep->hdr_sz, (int)(text.size() - 4)) << c.head;
        EXPECT_EQ(rep->content_length, c.content_length) << c.head;
        EXPECT_EQ(rep->expires, c.expires) << c.head;
        // An empty Content-Type gives an empty string and an absent one the null String. The two
        // are compared separately so that neither can pass for the other.
        if (c.content_type) {
            EXPECT_STREQ(strBuf(rep->content_type), c.content_type) << c.head;
        } else {
            EXPECT_EQ(strBuf(rep->content_type), nullptr) << c.head;
        }
        EXPECT_EQ(rep->keep_alive, c.keep_alive) << c.head;
    }
}

// The sum must not overflow. With a header of 82, a length of INT64_MAX - 82 just reaches the
// largest offset, while INT64_MAX - 81 would pass it by one and is held at INT64_MAX. An unknown
// length of -1 gives 82 - 1 = 81.
TEST_F(HttpReplyTest, BodyEndIsTheHeaderSizePlusTheLengthAtMostTheLargestOffset)
{
    struct {
        int hdr_sz;
        int64_t content_length;
        int64_t end;
    } cases[] = {
        {.hdr_sz = 82, .content_length = 100, .end = 182},
        {.hdr_sz = 82, .content_length = -1, .end = 81},
        {.hdr_sz = 0, .content_length = INT64_MAX, .end = INT64_MAX},
        {.hdr_sz = 82, .content_length = INT64_MAX - 82, .end = INT64_MAX},
        {.hdr_sz = 82, .content_length = INT64_MAX - 81, .end = INT64_MAX},
        {.hdr_sz = 82, .content_length = INT64_MAX, .end = INT64_MAX},
    };
    for (const auto &c : cases) {
        // Only these two members enter the sum, so they are set directly and no text is parsed.
        rep->hdr_sz = c.hdr_sz;
        rep->content_length = c.content_length;
        EXPECT_EQ(httpReplyBodyEnd(rep), c.end) << c.hdr_sz << " + " << c.content_length;
    }
}

// Covers the values that are records of their own or plain dates: the range's total of 100 comes
// from the part after the slash, not from the ten bytes sent.
TEST_F(HttpReplyTest, DatesRangesAndCacheControlAreKept)
{
    const std::string date = rfc1123Format(NOW - 10);
    const std::string lmt = rfc1123Format(NOW - 1000);
    const std::string text = "HTTP/1.1 206 Partial Content\r\nDate: " + date +
                             "\r\nLast-Modified: " + lmt +
                             "\r\nContent-Range: bytes 0-9/100\r\nCache-Control: private\r\n\r\n";
    ASSERT_EQ(httpReplyParse(rep, text.c_str()), 1);
    EXPECT_EQ(rep->sline.status, HTTP_PARTIAL_CONTENT);
    EXPECT_FLOAT_EQ(rep->sline.version, 1.1f);
    EXPECT_EQ(rep->date, NOW - 10);
    EXPECT_EQ(rep->last_modified, NOW - 1000);
    ASSERT_NE(rep->content_range, nullptr);
    EXPECT_EQ(rep->content_range->elength, 100);
    ASSERT_NE(rep->cache_control, nullptr);
    // The mask holds one bit for each directive seen. Comparing the whole mask also shows that no
    // other directive was set.
    EXPECT_EQ(rep->cache_control->mask, 1 << CC_PRIVATE);
}

// A text that only needs more input keeps what was complete: status 200 once the status line has
// its line end, 0 before that. A malformed start instead empties the reply and sets
// HTTP_INVALID_HEADER, the 600 expected here, with pstate back at the start line.
TEST_F(HttpReplyTest, IncompleteAndMalformedTexts)
{
    struct Case {
        std::string text;
        int result;
        HttpMsgParseState pstate;
        int status;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nServer: x\r\n", 0, psAwaitingHeaders, 200},
        {"HTTP/1.0 200 OK", 0, psAwaitingStartLine, 0},
        {"", 0, psAwaitingStartLine, 0},
        {"FOO/1.0 200 OK\r\n\r\n", 0, psAwaitingStartLine, 600},
        {"HTTP/1.0 200 OK\r\nA: b\r\nC\r\n\r\n", 1, psParsed, 200}, // a line without ":" is skipped
        {"HTTP/1.0 200 OK\r\n\r\n", 1, psParsed, 200},
        {"HTTP/1.0 200 OK\n\n", 1, psParsed, 200},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(httpReplyParse(rep, c.text.c_str()), c.result) << c.text;
        EXPECT_EQ(rep->pstate, c.pstate) << c.text;
        EXPECT_EQ(rep->sline.status, c.status) << c.text;
    }

    // A header block that ends after character 4095 never parses.
    std::string big = "HTTP/1.0 200 OK\r\nX-Pad: ";
    // The start is 24 characters long, so 4069 of padding and a line end make exactly 4095. The
    // empty line added for the parse then lies wholly outside the window, and the parse stops
    // while waiting for headers.
    big += std::string(4095 - big.size() - 2, 'p') + "\r\n";
    ASSERT_EQ(big.size(), 4095u);
    EXPECT_EQ(httpReplyParse(rep, (big + "\r\n").c_str()), 0);
    EXPECT_EQ(rep->pstate, psAwaitingHeaders);
    // Cutting to 4091 characters drops the line end and two of the padding, so that the four
    // characters closing the block end exactly at character 4095, the last one looked at.
    std::string fits = big.substr(0, 4093 - 2) + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 4095u);
    EXPECT_EQ(httpReplyParse(rep, fits.c_str()), 1);
}

// A window of n looks at n - 1 characters. So 6001 sees the whole block of 6000, 6000 sees 5999
// and misses the final LF, and 10 sees only "HTTP/1.0 ", not even a whole status line.
TEST_F(HttpReplyTest, WindowParseReadsHeadersBeyondOnePiece)
{
    // A header block of 6000 characters: too long for the 4 KB parse, read
    // whole by an 8 KB window and refused by a window one character short.
    std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX-Pad: ";
    // The 4 taken off leaves room for the line end of the padding field and the empty line, which
    // brings the block to 6000 exactly.
    head += std::string(6000 - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 6000u);
    const std::string text = head + "hello";
    struct Case {
        size_t window;
        int result;
        HttpMsgParseState pstate;
    } cases[] = {
        {8192, 1, psParsed},
        {6001, 1, psParsed},
        {6000, 0, psAwaitingHeaders},
        {10, 0, psAwaitingStartLine},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(httpReplyParseWindow(rep, text.c_str(), c.window), c.result) << c.window;
        EXPECT_EQ(rep->pstate, c.pstate) << c.window;
        // The size and length are checked only after a full parse, since an incomplete one has not
        // reached the end of the block.
        if (c.result) {
            EXPECT_EQ(rep->hdr_sz, 6000) << c.window;
            EXPECT_EQ(rep->content_length, 5) << c.window;
        }
    }
    EXPECT_EQ(httpReplyParse(rep, text.c_str()), 0);
}

// Checks the builder and the packer together, then parses the packed text to show that both
// directions agree. The order of the fields in the expected text is the order in which the builder
// adds them.
TEST_F(HttpReplyTest, PackingAndSettingStandardHeaders)
{
    // A null reason gives the standard phrase "OK". The length 5 is the caller's word and has to
    // agree with the body set below.
    httpReplySetHeaders(rep, 1.0f, HTTP_OK, nullptr, "text/plain", 5, NOW - 100, NOW + 100);
    MemBuf body;
    memBufDefInit(&body);
    memBufAppend(&body, "hello", 5);
    httpBodySet(&rep->body, &body);
    // rfc1123Format reuses one buffer: each date is copied before the next.
    const std::string now = rfc1123Format(NOW), later = rfc1123Format(NOW + 100),
                      earlier = rfc1123Format(NOW - 100);
    const std::string expect = std::string("HTTP/1.0 200 OK\r\n") + "Server: " + fullProgramName +
                               "\r\nMime-Version: 1.0\r\nDate: " + now +
                               "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nExpires: " +
                               later + "\r\nLast-Modified: " + earlier + "\r\n\r\nhello";
    EXPECT_EQ(takeMemBuf(httpReplyPack(rep)), expect);
    EXPECT_STREQ(strBuf(rep->content_type), "text/plain");
    EXPECT_EQ(rep->content_length, 5);
    EXPECT_EQ(rep->date, NOW);
    EXPECT_EQ(rep->expires, NOW + 100);
    EXPECT_EQ(rep->last_modified, NOW - 100);

    // Packing what was parsed gives the same reply back.
    HttpReply *copy = httpReplyCreate();
    ASSERT_EQ(httpReplyParse(copy, expect.c_str()), 1);
    EXPECT_EQ(copy->content_length, 5);
    EXPECT_EQ(copy->expires, NOW + 100);
    httpReplyDestroy(copy);

    httpReplyReset(rep);
    // The arguments null, -1, 0 and -1 are the values that leave out Content-Type, Content-Length,
    // Last-Modified and Expires, so only the three fixed fields remain. A reason that is given
    // replaces the standard phrase for 404.
    httpReplySetHeaders(rep, 1.0f, HTTP_NOT_FOUND, "Gone Fishing", nullptr, -1, 0, -1);
    EXPECT_EQ(takeMemBuf(httpReplyPack(rep)), std::string("HTTP/1.0 404 Gone Fishing\r\nServer: ") +
                                                  fullProgramName + "\r\nMime-Version: 1.0\r\nDate: " +
                                                  rfc1123Format(NOW) + "\r\n\r\n");
    EXPECT_EQ(strBuf(rep->content_type), nullptr);
}

// The media type ends at the first semicolon, space or tab, while the field sent to clients keeps
// its parameters. The record must match what a parse of the same field would cache.
TEST_F(HttpReplyTest, SetHeadersKeepsTheWholeTypeInTheFieldAndTheMediaTypeInTheRecord)
{
    struct Case {
        const char *ctype, *media;
    } cases[] = {
        {"text/html; charset=utf-8", "text/html"},
        {"text/html;charset=utf-8", "text/html"},
        {"text/plain\tx", "text/plain"},
        {"text/plain x", "text/plain"},
        {"application/cache-digest", "application/cache-digest"},
    };
    for (const Case &c : cases) {
        // The builder adds to the header that is there, so without the reset the fields of the
        // case before would stay beside the new ones.
        httpReplyReset(rep);
        httpReplySetHeaders(rep, 1.0f, HTTP_OK, nullptr, c.ctype, 0, 0, -1);
        EXPECT_STREQ(strBuf(rep->content_type), c.media) << c.ctype;
        EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_CONTENT_TYPE), c.ctype);
    }
}

// A redirect has its own short set of fields: no Mime-Version, unlike httpReplySetHeaders, and a
// Content-Length of 0 because it carries no body. The date and length must also reach the record's
// cached values.
TEST_F(HttpReplyTest, RedirectReply)
{
    httpRedirectReply(rep, HTTP_MOVED_TEMPORARILY, "http://a.b/c");
    EXPECT_EQ(takeMemBuf(httpReplyPack(rep)),
              std::string("HTTP/1.0 302 Moved Temporarily\r\nServer: ") + fullProgramName +
                  "\r\nDate: " + rfc1123Format(NOW) +
                  "\r\nContent-Length: 0\r\nLocation: http://a.b/c\r\n\r\n");
    EXPECT_EQ(rep->content_length, 0);
    EXPECT_EQ(rep->date, NOW);
}

// Runs both sides of a revalidation on one cached reply: first the 304 made from it for a client,
// then the merge of a server's 304 into it.
TEST_F(HttpReplyTest, NotModifiedAnswersAndUpdates)
{
    const std::string d1 = rfc1123Format(NOW - 500), d2 = rfc1123Format(NOW);
    const std::string lm1 = rfc1123Format(NOW - 9000), lm2 = rfc1123Format(NOW - 100);
    const std::string e2 = rfc1123Format(NOW + 600);
    const std::string cached = "HTTP/1.0 200 OK\r\nDate: " + d1 + "\r\nServer: old\r\nLast-Modified: " +
                               lm1 + "\r\nContent-Type: text/html\r\nContent-Length: 100\r\n"
                               "X-Custom: old\r\n\r\n";
    ASSERT_EQ(httpReplyParse(rep, cached.c_str()), 1);
    // Server, Content-Length and X-Custom are not carried into the answer. Last-Modified comes
    // after Content-Type although the cached header has them the other way round, so the order is
    // the builder's and not the source's.
    EXPECT_EQ(takeMemBuf(httpReplyPack304(rep)),
              "HTTP/1.0 304 Not Modified\r\nDate: " + d1 + "\r\nContent-Type: text/html\r\n" +
                  "Last-Modified: " + lm1 + "\r\n\r\n");

    HttpReply *fresh = httpReplyCreate();
    // Mixes fields that the merge takes (Date, Expires, Server) with ones that it must leave
    // alone. The Content-Length of 0 would spoil the cached length of 100 if it were taken over.
    const std::string answer = "HTTP/1.0 304 Not Modified\r\nDate: " + d2 + "\r\nExpires: " + e2 +
                               "\r\nContent-Length: 0\r\nLast-Modified: " + lm2 +
                               "\r\nX-Custom: new\r\nServer: new\r\nServer: newer\r\n\r\n";
    ASSERT_EQ(httpReplyParse(fresh, answer.c_str()), 1);
    httpReplyUpdateOnNotModified(rep, fresh);
    // The answer goes before the checks, so the merged fields have to be rep's own and may not
    // point into it.
    httpReplyDestroy(fresh);

    EXPECT_EQ(rep->sline.status, HTTP_OK);
    EXPECT_EQ(rep->date, NOW);
    EXPECT_EQ(rep->expires, NOW + 600);
    EXPECT_EQ(rep->last_modified, NOW - 9000);
    EXPECT_EQ(rep->content_length, 100);
    // The answer repeats Server, and the last of its values is the one read back.
    EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_SERVER), "newer");
    const std::string packed = packHeader(&rep->header);
    EXPECT_NE(packed.find("X-Custom: old\r\n"), std::string::npos);
    EXPECT_EQ(packed.find("X-Custom: new"), std::string::npos);
    // The old Date must be gone from the header: the new one replaces it and is not added beside
    // it.
    EXPECT_EQ(packed.find(d1), std::string::npos);
}

// After the call other must be neither used nor destroyed, because absorbing moves its parts out
// and frees its record. Nothing of the old rep survives: its "a/b" type turns null since the new
// reply has none.
TEST_F(HttpReplyTest, AbsorbTakesOverTheNewReply)
{
    HttpReply *other = httpReplyCreate();
    ASSERT_EQ(httpReplyParse(other, "HTTP/1.0 403 Forbidden\r\nContent-Length: 7\r\n"
                                    "Cache-Control: no-store\r\n\r\n"),
              1);
    ASSERT_EQ(httpReplyParse(rep, "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\n"), 1);
    httpReplyAbsorb(rep, other);
    EXPECT_EQ(rep->sline.status, HTTP_FORBIDDEN);
    EXPECT_EQ(rep->content_length, 7);
    ASSERT_NE(rep->cache_control, nullptr);
    EXPECT_EQ(strBuf(rep->content_type), nullptr);
    EXPECT_EQ(packHeader(&rep->header), "Content-Length: 7\r\nCache-Control: no-store\r\n");
}

// Packs r and copies the result into a string by its size, then frees the buffer that
// httpReplyPack hands to its caller.
std::string packReply(const HttpReply *r)
{
    MemBuf mb = httpReplyPack(r);
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

/* A server's reply header: status line, fields, empty line. */
std::string storedHead()
{
    // Other tests rely on the make-up of this header: nine field lines, two of them Set-Cookie, a
    // length of 1024 and a max-age of 60. Changing it means changing the numbers they expect.
    const std::string date = rfc1123Format(NOW - 5);
    return "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: " + date +
           "\r\nContent-Type: text/html; charset=x\r\nContent-Length: 1024\r\n"
           "Cache-Control: max-age=60\r\nETag: \"a-400\"\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
           "X-Own: v\r\n\r\n";
}

// Replies with repeated, spaced and partial fields, and one with none.
static const std::string sampleReplies[] = {
    "HTTP/1.0 200 OK\r\nCache-Control: max-age=60\r\nContent-Type: text/html; q=1\r\n"
    "Content-Length: 12\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Odd:  spaced \r\n\r\nbody",
    "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/100\r\nExpires: soon\r\n\r\n",
    "HTTP/1.0 404 Not Here\r\n\r\n",
};

// Compares a copy with a fresh parse made at the same moment, ten seconds after rep was parsed.
// For the sample with a max-age of 60, copy and fresh parse both expire at NOW + 70, while rep
// stays at NOW + 60.
TEST_F(HttpReplyTest, CloneIsWhatParsingTheSameTextGives)
{
    for (const std::string &text : sampleReplies) {
      for (const bool from_text : {false, true}) {
        ASSERT_EQ(httpReplyParse(rep, text.c_str()), 1) << text;
        // values that depend on the time are taken again at the copy
        currentSeconds = NOW + 10;
        // httpReplyParseStored wants a terminated text of exactly hdr_sz bytes, so the "body" of
        // the first sample has to be cut off.
        const std::string head = text.substr(0, (size_t)rep->hdr_sz);
        HttpReply *copy = from_text ? httpReplyParseStored(rep, head.c_str()) : httpReplyClone(rep);
        ASSERT_NE(copy, nullptr) << text;
        HttpReply *parsed = httpReplyCreate();
        ASSERT_EQ(httpReplyParse(parsed, text.c_str()), 1);
        MemBuf a = httpReplyPack(copy);
        MemBuf b = httpReplyPack(parsed);
        EXPECT_EQ(std::string(a.buf, a.size), std::string(b.buf, b.size)) << text;
        memBufClean(&a);
        memBufClean(&b);
        EXPECT_EQ(copy->pstate, psParsed);
        EXPECT_EQ(copy->hdr_sz, parsed->hdr_sz);
        EXPECT_EQ(copy->sline.status, parsed->sline.status);
        EXPECT_EQ(copy->sline.version, parsed->sline.version);
        EXPECT_EQ(copy->content_length, parsed->content_length);
        EXPECT_EQ(copy->date, parsed->date);
        EXPECT_EQ(copy->expires, parsed->expires) << text;
        EXPECT_EQ(copy->keep_alive, parsed->keep_alive);
        // A std::string cannot be made from a null pointer, so "-" stands for an absent type,
        // which also keeps it apart from an empty one.
        EXPECT_EQ(std::string(strBuf(copy->content_type) ? strBuf(copy->content_type) : "-"),
                  std::string(strBuf(parsed->content_type) ? strBuf(parsed->content_type) : "-"));
        // Each reply owns its own records, so the pointers themselves differ and only their
        // presence can be compared.
        EXPECT_EQ(copy->cache_control != nullptr, parsed->cache_control != nullptr);
        EXPECT_EQ(copy->content_range != nullptr, parsed->content_range != nullptr);
        // the copy is its own: changing it leaves the source as it was
        const std::string before = packHeader(&rep->header);
        // Both a removal and an addition are tried, since shared entries could show in rep through
        // either.
        httpHeaderDelById(&copy->header, HDR_SET_COOKIE);
        httpHeaderPutStr(&copy->header, HDR_X_CACHE, "HIT");
        EXPECT_EQ(packHeader(&rep->header), before);
        httpReplyDestroy(copy);
        httpReplyDestroy(parsed);
        // The next pass must parse rep at NOW again, or source and copy would no longer be ten
        // seconds apart.
        currentSeconds = NOW;
      }
    }
}

TEST_F(HttpReplyTest, AStoredHeaderParsesOnlyWhereItsBlockEnded)
{
    const std::string head = storedHead();
    ASSERT_EQ(httpReplyParse(rep, (head + "body").c_str()), 1);
    // In turn: nothing at all, the final LF missing, one byte past the header, and a complete
    // block that ends later because of an extra field. A block that closes properly is therefore
    // not enough; it has to fill hdr_sz exactly.
    const std::string texts[] = {"", head.substr(0, head.size() - 1), head + "b",
                                 head.substr(0, head.size() - 2) + "X-More: 1\r\n\r\n"};
    for (const std::string &text : texts)
        EXPECT_EQ(httpReplyParseStored(rep, text.c_str()), nullptr) << text;
    // a parse the header statistics see, as a hit's parse of its first piece
    const int parsed = HttpHeaderStats[hoReply].parsedCount;
    HttpReply *copy = httpReplyParseStored(rep, head.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(HttpHeaderStats[hoReply].parsedCount, parsed + 1);
    EXPECT_EQ(packReply(copy), packReply(rep));
    httpReplyDestroy(copy);
}

// Only an LF ends the status line: a CR inside it is part of the reason
// phrase, for the first parse and for a parse of the stored header alike.
TEST_F(HttpReplyTest, ACarriageReturnInTheStatusLineStartsNoField)
{
    // "Set-Cookie: x" follows a lone CR and so belongs to the reason phrase. If the CR were taken
    // as a line end, a cookie field would appear, and the two parses could disagree about the
    // header.
    const std::string head = "HTTP/1.0 200 OK\rSet-Cookie: x\r\nContent-Length: 4\r\n\r\n";
    ASSERT_EQ(httpReplyParse(rep, (head + "body").c_str()), 1);
    EXPECT_EQ(rep->sline.status, HTTP_OK);
    EXPECT_EQ(rep->hdr_sz, (int)head.size());
    EXPECT_EQ(packHeader(&rep->header), "Content-Length: 4\r\n");
    HttpReply *copy = httpReplyParseStored(rep, head.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(packHeader(&copy->header), "Content-Length: 4\r\n");
    httpReplyDestroy(copy);
    // CRs before the LF are the line end
    ASSERT_EQ(httpReplyParse(rep, "HTTP/1.0 404 Gone\r\r\nA: b\r\n\r\n"), 1);
    EXPECT_EQ(rep->sline.status, HTTP_NOT_FOUND);
    EXPECT_EQ(packHeader(&rep->header), "A: b\r\n");
}

// Follows one reply through parse, drop and restore, twice. The values cached by the first parse
// must hold throughout, since they are all that stands for the header while its fields are gone.
TEST_F(HttpReplyTest, DroppedFieldsComeBackFromTheTextWithTheValuesOfTheFirstParse)
{
    const std::string head = storedHead();
    ASSERT_EQ(httpReplyParse(rep, (head + "body").c_str()), 1);
    const std::string packed = packReply(rep);
    const time_t date = rep->date;
    // Read while rep holds its two cookies, so a drop must lower the count by 2 and a restore must
    // bring it back to this number.
    const int cookies = Headers[HDR_SET_COOKIE].stat.aliveCount;
    httpReplyDropFields(rep);
    EXPECT_TRUE(rep->fields_dropped);
    EXPECT_EQ(rep->header.entries.count, 0);
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.aliveCount, cookies - 2);
    // the values taken from the fields still stand for them
    EXPECT_EQ(rep->pstate, psParsed);
    EXPECT_EQ(rep->hdr_sz, (int)head.size());
    EXPECT_EQ(rep->sline.status, HTTP_OK);
    EXPECT_EQ(rep->content_length, 1024);
    EXPECT_EQ(rep->date, date);
    // The max-age counts from the time of the parse and not from the Date field, which is five
    // seconds older; otherwise this would be NOW + 55.
    EXPECT_EQ(rep->expires, NOW + 60);
    EXPECT_STREQ(strBuf(rep->content_type), "text/html");
    ASSERT_NE(rep->cache_control, nullptr);
    EXPECT_EQ(rep->keep_alive, 1);
    // parsed again later: the fields as they were, the max-age from then
    currentSeconds = NOW + 30;
    ASSERT_EQ(httpReplyRestoreFields(rep, head.c_str()), 1);
    EXPECT_FALSE(rep->fields_dropped);
    EXPECT_EQ(packReply(rep), packed);
    EXPECT_EQ(Headers[HDR_SET_COOKIE].stat.aliveCount, cookies);
    // A new parse at NOW + 30 would give NOW + 90. Restoring keeps the first value, so that going
    // idle and coming back does not lengthen an object's life.
    EXPECT_EQ(rep->expires, NOW + 60);
    // and dropped and parsed again as often as an object goes idle
    httpReplyDropFields(rep);
    ASSERT_EQ(httpReplyRestoreFields(rep, head.c_str()), 1);
    EXPECT_EQ(packReply(rep), packed);
    currentSeconds = NOW;
}

// EXPECT_DEATH runs its statement in a child process, so rep stays as it is in the test and serves
// all the checks. Calls on the header itself stop at the owner check, calls on the whole reply at
// fields_dropped.
TEST_F(HttpReplyTest, TheHeaderOfDroppedFieldsCannotBeReadOrPacked)
{
    ASSERT_EQ(httpReplyParse(rep, storedHead().c_str()), 1);
    httpReplyDropFields(rep);
    // The pattern of a death check is matched against what the child writes to stderr, so the text
    // of the failed assertion has to get there. The levels change only in the child.
    const auto loud = [] {
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = 0;
    };
    EXPECT_DEATH({ loud(); httpHeaderGetStr(&rep->header, HDR_SERVER); }, "owner");
    EXPECT_DEATH({ loud(); httpHeaderHas(&rep->header, HDR_ETAG); }, "owner");
    EXPECT_DEATH({ loud(); httpHeaderGetList(&rep->header, HDR_VARY); }, "owner");
    EXPECT_DEATH({ loud(); httpHeaderDelById(&rep->header, HDR_ETAG); }, "owner");
    EXPECT_DEATH({ loud(); httpHeaderPutStr(&rep->header, HDR_X_CACHE, "HIT"); }, "owner");
    EXPECT_DEATH({ loud(); MemBuf mb = httpReplyPack(rep); memBufClean(&mb); }, "fields_dropped");
    EXPECT_DEATH({ loud(); MemBuf mb = httpReplyPack304(rep); memBufClean(&mb); }, "fields_dropped");
    EXPECT_DEATH({ loud(); httpReplyDestroy(httpReplyClone(rep)); }, "fields_dropped");
}

// The second and third texts are complete headers, one shorter and one longer than the stored one,
// so it is the place where the block ends that refuses them.
TEST_F(HttpReplyTest, ATextThatEndsElsewhereRestoresNoFields)
{
    const std::string head = storedHead();
    const std::string texts[] = {"", "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n",
                                 head.substr(0, head.size() - 2) + "X-More: 1\r\n\r\n"};
    for (const std::string &text : texts) {
        // Each text needs a new parse: a failed restore leaves an empty header that counts as
        // held, and dropping requires a parsed reply.
        ASSERT_EQ(httpReplyParse(rep, head.c_str()), 1);
        httpReplyDropFields(rep);
        EXPECT_EQ(httpReplyRestoreFields(rep, text.c_str()), 0) << text;
        EXPECT_FALSE(rep->fields_dropped) << "the header is empty, no longer dropped";
        EXPECT_EQ(packHeader(&rep->header), "") << text;
        // A failed restore loses only the fields; the values of the first parse remain.
        EXPECT_EQ(rep->content_length, 1024);
    }
}

/* Every counter of the reply headers' statistics, histogram bins included. */
std::vector<int> replyHeaderCounts()
{
    const HttpHeaderStat &st = HttpHeaderStats[hoReply];
    // The order matters to the tests that index the result: 0 is the number of blocks parsed and 3
    // the number of field lines. The counters keep running for the whole program, so only
    // differences between two calls mean anything.
    std::vector<int> v = {st.parsedCount, st.destroyedCount, st.busyDestroyedCount, HeaderEntryParsedCount};
    for (const StatHist *h : {&st.hdrUCountDistr, &st.fieldTypeDistr})
        v.insert(v.end(), h->bins, h->bins + h->capacity);
    for (int id = 0; id < HDR_ENUM_END; id++)
        v.insert(v.end(), {Headers[id].stat.seenCount, Headers[id].stat.repCount, Headers[id].stat.aliveCount});
    return v;
}

// Gives a - b position by position. b must be at least as long as a, which holds for two results
// of replyHeaderCounts taken over the same histograms.
std::vector<int> minus(std::vector<int> a, const std::vector<int> &b)
{
    for (size_t i = 0; i < a.size(); i++)
        a[i] -= b[i];
    return a;
}

TEST_F(HttpReplyTest, AHeaderDroppedAndParsedAgainCountsOnceAsParsedAndOnceAsCleaned)
{
    const std::string head = storedHead();
    // what one reply parsed and destroyed counts
    const std::vector<int> start = replyHeaderCounts();
    HttpReply *plain = httpReplyCreate();
    ASSERT_EQ(httpReplyParse(plain, head.c_str()), 1);
    httpReplyDestroy(plain);
    // The counts of live entries come out as 0 here, because the reply was both parsed and
    // destroyed in between. Comparing against this therefore also shows that no entry is left
    // behind.
    const std::vector<int> once = minus(replyHeaderCounts(), start);
    EXPECT_EQ(once[0], 1) << "one block parsed";
    EXPECT_EQ(once[3], 9) << "its nine lines";
    // one whose fields went and came back twice counts the same
    const std::vector<int> before = replyHeaderCounts();
    HttpReply *stored = httpReplyCreate();
    ASSERT_EQ(httpReplyParse(stored, head.c_str()), 1);
    for (int i = 0; i < 2; i++) {
        // The first drop counts the header as cleaned. The second drop and the final destroy must
        // not count it again, and neither may a restore count it as parsed.
        httpReplyDropFields(stored);
        ASSERT_EQ(httpReplyRestoreFields(stored, head.c_str()), 1);
    }
    httpReplyDestroy(stored);
    EXPECT_EQ(minus(replyHeaderCounts(), before), once);
    // and so does one destroyed while its fields are dropped
    const std::vector<int> last = replyHeaderCounts();
    stored = httpReplyCreate();
    ASSERT_EQ(httpReplyParse(stored, head.c_str()), 1);
    // The drop has already done the counting, so destroying the reply without its fields must add
    // nothing.
    httpReplyDropFields(stored);
    httpReplyDestroy(stored);
    EXPECT_EQ(minus(replyHeaderCounts(), last), once);
}

// Taking the fields must give the same reply as a clone, yet leave the source like a dropped one.
// The two differ in time: with a max-age of 60 the new reply expires at NOW + 70 and the source
// keeps NOW + 60.
TEST_F(HttpReplyTest, TakingTheFieldsGivesTheCloneAndLeavesTheSourceAsADropDoes)
{
    for (const std::string &text : sampleReplies) {
        SCOPED_TRACE(text);
        ASSERT_EQ(httpReplyParse(rep, text.c_str()), 1);
        const std::string head = text.substr(0, (size_t)rep->hdr_sz);
        const std::string packed = packReply(rep);
        const int64_t length = rep->content_length;
        const time_t expires = rep->expires;
        currentSeconds = NOW + 10;
        // The clone has to come first, since taking leaves rep without the fields that a clone
        // needs.
        HttpReply *clone = httpReplyClone(rep);
        HttpReply *taken = httpReplyTakeFields(rep);
        EXPECT_EQ(packReply(taken), packReply(clone));
        EXPECT_EQ(taken->pstate, psParsed);
        EXPECT_EQ(taken->hdr_sz, clone->hdr_sz);
        EXPECT_EQ(taken->sline.status, clone->sline.status);
        EXPECT_EQ(taken->content_length, clone->content_length);
        EXPECT_EQ(taken->date, clone->date);
        EXPECT_EQ(taken->expires, clone->expires);
        EXPECT_EQ(taken->keep_alive, clone->keep_alive);
        EXPECT_EQ(taken->cache_control != nullptr, clone->cache_control != nullptr);
        EXPECT_EQ(taken->content_range != nullptr, clone->content_range != nullptr);
        // the source holds no fields, its values as they were
        EXPECT_TRUE(rep->fields_dropped);
        EXPECT_EQ(rep->header.entries.count, 0);
        EXPECT_EQ(rep->content_length, length);
        EXPECT_EQ(rep->expires, expires);
        // the copy is its own: changing it leaves what the source gets back
        httpHeaderDelById(&taken->header, HDR_SET_COOKIE);
        httpHeaderPutStr(&taken->header, HDR_X_CACHE, "HIT");
        httpReplyDestroy(taken);
        httpReplyDestroy(clone);
        // The source gets its fields back from the text alone, after the reply that took them was
        // changed and destroyed.
        ASSERT_EQ(httpReplyRestoreFields(rep, head.c_str()), 1);
        EXPECT_EQ(packReply(rep), packed);
        currentSeconds = NOW;
    }
}

// Way 0 clones and then drops, way 1 takes the fields in one call, and both must move every
// counter alike. This is run for fields of the first parse and for restored ones, whose header was
// already counted as cleaned and must not count again.
TEST_F(HttpReplyTest, TakingTheFieldsCountsAsACloneAndADrop)
{
    const std::string head = storedHead();
    for (const bool dropped_before : {false, true}) {
        SCOPED_TRACE(dropped_before ? "fields parsed again" : "fields of the first parse");
        HttpReply *stored[2];
        std::vector<int> counts[2];
        for (int way = 0; way < 2; way++) {
            const std::vector<int> start = replyHeaderCounts();
            stored[way] = httpReplyCreate();
            ASSERT_EQ(httpReplyParse(stored[way], head.c_str()), 1);
            if (dropped_before) {
                httpReplyDropFields(stored[way]);
                ASSERT_EQ(httpReplyRestoreFields(stored[way], head.c_str()), 1);
            }
            HttpReply *copy;
            if (way == 0) {
                copy = httpReplyClone(stored[way]);
                httpReplyDropFields(stored[way]);
            } else {
                copy = httpReplyTakeFields(stored[way]);
            }
            httpReplyDestroy(copy);
            httpReplyDestroy(stored[way]);
            // Measured only once copy and source are both destroyed, so that the cleaning of each
            // is included whichever of them ended up with the fields.
            counts[way] = minus(replyHeaderCounts(), start);
        }
        EXPECT_EQ(counts[1], counts[0]);
    }
}

} // namespace
