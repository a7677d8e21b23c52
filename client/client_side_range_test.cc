// Range replies: when ranges are served and how the reply header is
// rewritten, If-Range, and the bytes packed for single and multipart replies
// as the object's pieces pass through, checked against replies built here
// independently.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client_side_private.h"
#include "http/HttpHdrRange.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/http_test_setup.h"
#include "lib/rfc1123.h"
#include "runtime/MemBuf.h"
#include "store/store_test_setup.h"

namespace {

// A fixed time keeps the dates in the If-Range cases the same on every run.
const time_t NOW = 1000000000;
const char *const URL = "http://origin.example/object";

// Makes a body in which misplaced bytes show up. Within 26 bytes no letter repeats, and each
// following block is shifted by one letter: byte 0 is 'a', byte 1 is 'h' and byte 26 is 'b'. A
// copy that is off by a whole block therefore differs as well.
std::string bodyOf(int64_t n)
{
    std::string s;
    for (int64_t i = 0; i < n; i++)
        s += (char)('a' + (i * 7 + i / 26) % 26);
    return s;
}

// A GET request with the given extra header lines, read by a client record
// whose entry holds the stored reply.
struct RangeRequest {
    clientHttpRequest http;
    StoreEntry *e = nullptr;

    // stored_head becomes the reply in the entry, from which the code under test takes the total
    // length and the part type. req_fields holds complete lines, each with its line break. A
    // lastmod of -1 stands for an unknown modification time.
    RangeRequest(const std::string &stored_head, const std::string &req_fields, time_t lastmod = -1)
    {
        // Zeroing comes first, because the boundary and the iterator position have their own
        // initial values, which it would wipe out.
        memset(&http, 0, sizeof(http));
        http.range_iter.boundary = StringNull;
        http.range_iter.pos = HttpHdrRangeInitPos;
        request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, "/object");
        http.request = requestLink(r);
        // The added line break is the empty line that ends the header block.
        const std::string block = req_fields + "\r\n";
        httpRequestParseHeader(r, block.c_str());
        // The range is read out of the parsed header, so this has to follow the parsing.
        r->range = httpHeaderGetRange(&r->header);
        e = storeCreateEntry(URL, URL, null_request_flags, METHOD_GET);
        http.entry = e;
        if (!stored_head.empty()) {
            EXPECT_EQ(httpReplyParse(e->mem_obj->reply, stored_head.c_str()), 1) << stored_head;
        }
        // Set after the reply is parsed, so that the value given by the case is the one in force.
        e->lastmod = lastmod;
    }
    ~RangeRequest()
    {
        // A multipart reply leaves an allocated boundary in the iterator; for a single range the
        // string is still empty.
        stringClean(&http.range_iter.boundary);
        requestUnlink(http.request);
        storeUnlockObject(e);
    }
    request_t *req() { return http.request; }
};

// Each test starts with a prepared store and drops its entries afterwards. The RangeRequest
// objects are locals of the test body, so they release their entries before TearDown runs.
class RangeTest : public ::testing::Test {
  protected:
    void SetUp() override { storeTestInit(); }
    void TearDown() override { storeTestDropAllEntries(); }
};

// The marker keeps a missing field apart from an empty one and avoids building a string from a
// null pointer.
std::string fieldOf(const HttpReply *rep, HttpHeaderFieldId id)
{
    const char *s = httpHeaderGetStr(&rep->header, id);
    return s ? s : "<none>";
}

// Every row pairs the same stored 100-byte reply with a reply being sent, so the two can be made
// to disagree. Kept ranges must give the rewritten fields; refused ones must leave the header
// untouched.
TEST_F(RangeTest, HeaderRewriteOrRefusal)
{
    const std::string lm = rfc1123Format(NOW - 1000);
    const std::string before = rfc1123Format(NOW - 2000);
    const std::string after = rfc1123Format(NOW - 500);
    const std::string stored = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n"
                               "ETag: \"v1\"\r\n\r\n";
    struct Case {
        const char *what;
        std::string reply;  // reply being sent; empty: it did not parse
        std::string fields; // request fields besides Range
        std::string range;
        time_t lastmod;
        // Whether the request must still have its range after the call.
        bool kept;
        const char *content_range;  // expected when kept with one spec
        const char *content_length; // expected when kept
    } cases[] = {
        {"single", stored, "", "bytes=0-9", -1, true, "bytes 0-9/100", "10"},
        {"suffix", stored, "", "bytes=-5", -1, true, "bytes 95-99/100", "5"},
        {"open end cut to the length", stored, "", "bytes=90-", -1, true, "bytes 90-99/100", "10"},
        {"end beyond the object cut", stored, "", "bytes=50-500", -1, true, "bytes 50-99/100", "50"},
        {"no reply", "", "", "bytes=0-9", -1, false, nullptr, nullptr},
        {"not 200", "HTTP/1.0 404 Not Found\r\nContent-Length: 100\r\n\r\n", "", "bytes=0-9", -1, false,
         nullptr, nullptr},
        {"origin did ranges", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/100\r\n\r\n",
         "", "bytes=0-9", -1, false, nullptr, nullptr},
        {"unknown length", "HTTP/1.0 200 OK\r\n\r\n", "", "bytes=0-9", -1, false, nullptr, nullptr},
        {"length differs from the stored one", "HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\n", "", "bytes=0-9",
         -1, false, nullptr, nullptr},
        {"beyond the end", stored, "", "bytes=100-200", -1, false, nullptr, nullptr},
        {"overlapping", stored, "", "bytes=0-10,5-20", -1, false, nullptr, nullptr},
        {"out of order", stored, "", "bytes=50-60,0-10", -1, false, nullptr, nullptr},
        {"strong tag matches", stored, "If-Range: \"v1\"\r\n", "bytes=0-9", -1, true, "bytes 0-9/100", "10"},
        {"strong tag differs", stored, "If-Range: \"v2\"\r\n", "bytes=0-9", -1, false, nullptr, nullptr},
        {"weak client tag", stored, "If-Range: W/\"v1\"\r\n", "bytes=0-9", -1, false, nullptr, nullptr},
        {"weak reply tag", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\nETag: W/\"v1\"\r\n\r\n",
         "If-Range: \"v1\"\r\n", "bytes=0-9", -1, false, nullptr, nullptr},
        {"tag without reply tag", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n", "If-Range: \"v1\"\r\n",
         "bytes=0-9", -1, false, nullptr, nullptr},
        {"date equal to lastmod", stored, "If-Range: " + lm + "\r\n", "bytes=0-9", NOW - 1000, true,
         "bytes 0-9/100", "10"},
        {"date after lastmod", stored, "If-Range: " + after + "\r\n", "bytes=0-9", NOW - 1000, true,
         "bytes 0-9/100", "10"},
        {"date before lastmod", stored, "If-Range: " + before + "\r\n", "bytes=0-9", NOW - 1000, false,
         nullptr, nullptr},
        {"date without lastmod", stored, "If-Range: " + after + "\r\n", "bytes=0-9", -1, false, nullptr,
         nullptr},
        {"If-Range neither tag nor date", stored, "If-Range: yesterday\r\n", "bytes=0-9", NOW - 1000, false,
         nullptr, nullptr},
    };
    for (const Case &c : cases) {
        RangeRequest rr(stored, c.fields + "Range: " + c.range + "\r\n", c.lastmod);
        // The range has to parse first: clientBuildRangeHeader asserts that it is there, and a
        // null one would pass for a refusal.
        ASSERT_NE(rr.req()->range, nullptr) << c.what;
        HttpReply *rep = nullptr;
        // An empty reply text leaves rep null, which is how a reply that could not be parsed
        // reaches the function.
        if (!c.reply.empty()) {
            rep = httpReplyCreate();
            ASSERT_EQ(httpReplyParse(rep, c.reply.c_str()), 1) << c.what;
        }
        // Taken before the call, as the function edits the header in place.
        const std::string packed_before = rep ? packHeader(&rep->header) : "";
        clientBuildRangeHeader(&rr.http, rep);
        EXPECT_EQ(rr.req()->range != nullptr, c.kept) << c.what;
        if (rep && c.kept) {
            const HttpHeaderEntry *cr = httpHeaderFindEntry(&rep->header, HDR_CONTENT_RANGE);
            ASSERT_NE(cr, nullptr) << c.what;
            EXPECT_STREQ(strBuf(cr->value), c.content_range) << c.what;
            EXPECT_EQ(httpHeaderGetSize(&rep->header, HDR_CONTENT_LENGTH), atoll(c.content_length)) << c.what;
            // The count returned by the deletion shows that the old length was replaced and not
            // joined by a second one. It removes the field, so it comes after the value has been
            // checked.
            EXPECT_EQ(httpHeaderDelById(&rep->header, HDR_CONTENT_LENGTH), 1) << c.what;
            EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_ETAG)) << c.what;
            EXPECT_EQ(fieldOf(rep, HDR_CONTENT_TYPE), "text/plain") << c.what;
        } else if (rep) {
            // refused: the reply goes out whole, as it came
            EXPECT_EQ(packHeader(&rep->header), packed_before) << c.what;
        }
        if (rep)
            httpReplyDestroy(rep);
    }
}

// With two specs the header names the boundary. Content-Range moves into the parts, and there is
// no Content-Length, since the end is marked by the closing boundary.
TEST_F(RangeTest, SeveralRangesMakeAMultipartHeader)
{
    const std::string stored = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n"
                               "ETag: \"v1\"\r\n\r\n";
    RangeRequest rr(stored, "Range: bytes=0-9,20-29\r\n");
    HttpReply *rep = httpReplyCreate();
    ASSERT_EQ(httpReplyParse(rep, stored.c_str()), 1);
    clientBuildRangeHeader(&rr.http, rep);
    ASSERT_NE(rr.req()->range, nullptr);
    // Built from the program name and the entry key instead of by calling httpHdrRangeBoundaryStr,
    // so that a change in the format is noticed.
    const std::string boundary = std::string(fullProgramName) + ":" + storeEntryKeyText(rr.e);
    EXPECT_EQ(strBuf(rr.http.range_iter.boundary), boundary);
    EXPECT_EQ(fieldOf(rep, HDR_CONTENT_TYPE), "multipart/byteranges; boundary=\"" + boundary + "\"");
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_CONTENT_LENGTH));
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_CONTENT_RANGE));
    EXPECT_FALSE(httpHeaderHas(&rep->header, HDR_ETAG));
    httpReplyDestroy(rep);
}

// A range as offset and length; its last byte is offset + length - 1.
struct Spec {
    int64_t offset, length;
};

// The body a client must get for the specs, built without the packer.
std::string expectedBody(const std::string &body, const std::vector<Spec> &specs, const std::string &boundary,
                         const char *ctype)
{
    // A single range is sent bare, without boundaries or part headers.
    if (specs.size() == 1)
        return body.substr((size_t)specs[0].offset, (size_t)specs[0].length);
    std::string out;
    for (const Spec &s : specs) {
        out += "\r\n--" + boundary + "\r\n";
        // Content-Type stands before Content-Range, in the order in which clientPackRange adds
        // them. The bodies are compared byte for byte, so the order counts.
        if (ctype)
            out += std::string("Content-Type: ") + ctype + "\r\n";
        // Offset 20 and length 10 in a body of 20000 give "bytes 20-29/20000".
        out += "Content-Range: bytes " + std::to_string(s.offset) + "-" + std::to_string(s.offset + s.length - 1) +
               "/" + std::to_string(body.size()) + "\r\n\r\n";
        out += body.substr((size_t)s.offset, (size_t)s.length);
    }
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

// Runs the reply loop over the object in pieces of piece bytes (the first
// one holding the header), as the client side does: each piece is taken
// from out.offset, the header is skipped once, and the loop ends when the
// packer needs no more. Returns the packed body; *starts gets the body
// offset of every piece after the first.
std::string runLoop(RangeRequest &rr, const std::string &object, int hdr_sz, int64_t piece,
                    std::vector<int64_t> *starts)
{
    clientHttpRequest *http = &rr.http;
    MemBuf mb;
    memBufDefInit(&mb);
    http->out.offset = 0;
    // Must be set before the first packing call, which asserts that it is positive and subtracts
    // it from out.offset to get body offsets.
    http->range_iter.prefix_size = hdr_sz;
    starts->clear();
    bool first = true;
    // The bound ends the test even if the packer keeps asking without moving forward.
    for (int guard = 0; guard < 100000; guard++) {
        const int64_t off = http->out.offset;
        // A correct packer never gets here, because it stops once the last range has been sent.
        if (off >= (int64_t)object.size()) {
            ADD_FAILURE() << "the packer asked for bytes beyond the object at " << off;
            break;
        }
        std::string p = object.substr((size_t)off, (size_t)piece);
        const char *data = p.data();
        int64_t size = (int64_t)p.size();
        // The header must fit into the first piece, or size would become negative and trip the
        // packer's assertion. The longest header used here is 68 bytes and the smallest piece 100.
        if (first) {
            data += hdr_sz;
            size -= hdr_sz;
            http->out.offset += hdr_sz;
            first = false;
        } else {
            starts->push_back(off - hdr_sz);
        }
        if (!clientPackMoreRanges(http, data, size, &mb))
            break;
    }
    // Built from the counted size, not up to a terminating zero.
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

// Packs each set of ranges with three piece sizes, so that ranges begin, end and continue at
// different places within the pieces. The object is larger than the largest piece, so long ranges
// have to carry their debt over several calls.
TEST_F(RangeTest, PackedBodiesMatchForEveryPieceSize)
{
    const int64_t N = 20000;
    const std::string body = bodyOf(N);
    struct Case {
        const char *range;
        std::vector<Spec> specs; // after canonization
        const char *stored_ctype;
    } cases[] = {
        {"bytes=0-9", {{0, 10}}, "text/plain"},
        {"bytes=19990-", {{19990, 10}}, "text/plain"},
        {"bytes=-1", {{19999, 1}}, "text/plain"},
        {"bytes=0-", {{0, N}}, "text/plain"},
        {"bytes=5000-14999", {{5000, 10000}}, "text/plain"},
        {"bytes=0-9,20-29", {{0, 10}, {20, 10}}, "text/plain"},
        {"bytes=0-9,10-19", {{0, 10}, {10, 10}}, "text/plain"}, // adjacent parts stay apart
        {"bytes=100-199,9000-9999,19999-", {{100, 100}, {9000, 1000}, {19999, 1}}, nullptr},
        {"bytes=4000-4200,4500-12000", {{4000, 201}, {4500, 7501}}, "image/gif"},
    };
    for (const Case &c : cases) {
        std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(N) + "\r\n";
        if (c.stored_ctype)
            head += std::string("Content-Type: ") + c.stored_ctype + "\r\n";
        head += "\r\n";
        const std::string object = head + body;
        for (int64_t piece : {100, 1000, 4096}) {
            // Packing uses up the iterator's position and debt, so every run needs a new request.
            RangeRequest rr(head, std::string("Range: ") + c.range + "\r\n");
            HttpReply *rep = httpReplyCreate();
            ASSERT_EQ(httpReplyParse(rep, head.c_str()), 1);
            clientBuildRangeHeader(&rr.http, rep);
            // The packer takes the part type and total length from the stored reply, so the
            // rewritten one can go before the loop runs.
            httpReplyDestroy(rep);
            ASSERT_NE(rr.req()->range, nullptr) << c.range;
            std::vector<int64_t> starts;
            const std::string got = runLoop(rr, object, (int)head.size(), piece, &starts);
            // For a single range no boundary was made, and expectedBody does not use the empty one
            // passed here.
            const std::string want =
                expectedBody(body, c.specs, strLen(rr.http.range_iter.boundary) ? strBuf(rr.http.range_iter.boundary)
                                                                                 : "",
                             c.stored_ctype);
            // The sizes are compared on their own to give a readable failure; the plain truth test
            // that follows keeps thousands of bytes out of the output.
            EXPECT_EQ(got.size(), want.size()) << c.range << " piece " << piece;
            EXPECT_TRUE(got == want) << c.range << " piece " << piece;
            // the bytes between ranges are skipped: every piece after the
            // first starts inside a range
            for (int64_t at : starts) {
                // With ranges 100-199, 9000-9999 and 19999- and pieces of 100, the first piece
                // holds body bytes 0 to 57. The later ones start at 100, then 9000, 9100 and so on
                // up to 9900, and last at 19999.
                bool inside = false;
                for (const Spec &s : c.specs)
                    inside = inside || (at >= s.offset && at < s.offset + s.length);
                EXPECT_TRUE(inside) << c.range << " piece " << piece << " read from " << at;
            }
        }
    }
}

TEST_F(RangeTest, LastRangeEndsTheTransferAtItsEnd)
{
    // After the last range the packer asks for nothing more and leaves
    // out.offset just past it, so the reply loop can tell a short delivery.
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n";
    const std::string object = head + bodyOf(1000);
    struct Case {
        const char *range;
        // Counted in the body, without the header.
        int64_t end; // body offset after the last byte sent
    } cases[] = {
        {"bytes=0-9", 10},
        {"bytes=990-", 1000},
        {"bytes=0-9,500-509", 510},
    };
    for (const Case &c : cases) {
        RangeRequest rr(head, std::string("Range: ") + c.range + "\r\n");
        HttpReply *rep = httpReplyCreate();
        ASSERT_EQ(httpReplyParse(rep, head.c_str()), 1);
        clientBuildRangeHeader(&rr.http, rep);
        httpReplyDestroy(rep);
        std::vector<int64_t> starts;
        // A piece of 4096 holds the whole object, so one call does all the work. For 0-9,500-509
        // it packs 10 bytes, skips 490, packs 10 more and stops at 510, with 490 bytes of the
        // piece unused.
        runLoop(rr, object, (int)head.size(), 4096, &starts);
        // The unused rest of the piece must not be counted: only the header and the body up to the
        // end of the last range.
        EXPECT_EQ(rr.http.out.offset, (int64_t)head.size() + c.end) << c.range;
        EXPECT_EQ(rr.http.range_iter.debt_size, 0) << c.range;
    }
}

} // namespace
