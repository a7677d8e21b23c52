// The chunked decoder: well-formed bodies whole and cut at every byte, and
// each way the framing can be broken or overlong.
#include "http/HttpChunked.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>

namespace {

// Runs a table of coded bodies through the decoder, each one whole and again in small pieces, so
// that a cut may fall inside a size, a CR LF pair or the data without changing the outcome. The
// helper feeds one decoder piece by piece, gathers the data through this callback into a string
// and adds up the bytes used, and the table test compares these with the expected row. A second
// test calls a finished decoder again to see that its result holds.
void collect(void *data, const char *buf, size_t n)
{
    static_cast<std::string *>(data)->append(buf, n);
}

struct Decoded {
    http_chunk_result_t result;
    std::string body;
    size_t used; /* input bytes the body took, over all calls */
};

/* Decodes in, fed in pieces of at most piece bytes. */
Decoded decode(const std::string &in, size_t piece)
{
    HttpChunkDecoder d;
    httpChunkDecoderInit(&d);
    Decoded r{HTTP_CHUNK_MORE, "", 0};
    // An empty input still gets one call, with length 0, so that the result comes from the
    // decoder; the break below then ends the loop, which this condition alone would not do.
    for (size_t at = 0; at < in.size() || in.empty(); at += piece) {
        const size_t n = std::min(piece, in.size() - at);
        size_t used = 0;
        r.result = httpChunkDecode(&d, in.data() + at, n, &used, collect, &r.body);
        // Each call reports only its own bytes, so the sum gives the position in the whole input.
        // For the row with "HTTP/1.1 200" after the body, pieces of 7 give 7, then 4 up to the
        // empty line: 11.
        r.used += used;
        if (r.result != HTTP_CHUNK_MORE || in.empty())
            break;
    }
    return r;
}

// For a malformed row the body is the most data that may come out before the error, and the used
// field is not compared; for an unfinished row the whole input must be used instead.
struct Case {
    const char *name;
    std::string in;
    http_chunk_result_t result;
    std::string body; /* for HTTP_CHUNK_END and HTTP_CHUNK_MORE */
    size_t used;      /* for HTTP_CHUNK_END: where the body ends in the input */
};

// These strings must stay above the table: it copies them during start-up, and objects in one
// source file are initialised in the order they are written. Here "1;" and 4094 of the letters
// fill the limit of 4096, so the next letter fails.
const std::string kLongExt = "1;" + std::string(HTTP_CHUNK_LINE_MAX, 'e') + "\r\na\r\n0\r\n\r\n";
const std::string kLongTrailer = "0\r\nX: " + std::string(HTTP_CHUNK_TRAILER_MAX, 't') + "\r\n\r\n";
// The 7 bytes taken off are "X: " and the two CR LF pairs, which makes the section exactly 8192
// bytes. The "0" line before it is not part of that count.
const std::string kTrailerAtLimit =
    "0\r\nX: " + std::string(HTTP_CHUNK_TRAILER_MAX - 7, 't') + "\r\n\r\n";

// Rows with a NUL inside give the string length explicitly, since a string built from a plain
// literal would stop at the NUL. Such a length must be changed along with its text: "4\r\n", 4
// data bytes, CR LF, "0\r\n" and CR LF make 14.
const Case kCases[] = {
    {"one chunk", std::string("5\r\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_END, "hello", 15},
    {"two chunks, hex in both cases", std::string("3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"),
     HTTP_CHUNK_END, "abc0123456789", 28},
    {"upper and lower hex", std::string("b\r\nhello world\r\nB\r\nHELLO WORLD\r\n0\r\n\r\n"),
     HTTP_CHUNK_END, "hello worldHELLO WORLD", 37},
    {"leading zeros", std::string("0005\r\nhello\r\n000\r\n\r\n"), HTTP_CHUNK_END, "hello", 20},
    {"empty body", std::string("0\r\n\r\n"), HTTP_CHUNK_END, "", 5},
    {"bytes after the body are not used", std::string("1\r\nx\r\n0\r\n\r\nHTTP/1.1 200"),
     HTTP_CHUNK_END, "x", 11},
    {"extensions dropped", std::string("5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\n\r\n"),
     HTTP_CHUNK_END, "hello", 39},
    {"blanks before an extension", std::string("5 \t;x\r\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_END,
     "hello", 19},
    {"trailers dropped", std::string("2\r\nok\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n"), HTTP_CHUNK_END, "ok",
     26},
    {"trailer section at its limit", kTrailerAtLimit, HTTP_CHUNK_END, "", kTrailerAtLimit.size()},
    {"data with CR LF and NUL inside", std::string("4\r\n\r\n\0x\r\n0\r\n\r\n", 14), HTTP_CHUNK_END,
     std::string("\r\n\0x", 4), 14},
    {"largest size digits", std::string("fffffffffffffff\r\nab"), HTTP_CHUNK_MORE, "ab", 0},
    {"unfinished: no last chunk", std::string("5\r\nhello\r\n"), HTTP_CHUNK_MORE, "hello", 0},
    {"unfinished: no empty line after the last chunk", std::string("0\r\n"), HTTP_CHUNK_MORE, "", 0},
    {"size overflows 60 bits", std::string("1000000000000000\r\nx"), HTTP_CHUNK_MALFORMED, "", 0},
    {"size far beyond 64 bits", std::string("fffffffffffffffffffff\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"empty size line", std::string("\r\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"not hex", std::string("zz\r\nhello\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"negative size", std::string("-1\r\nx\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"0x prefix", std::string("0x5\r\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"blank before the size", std::string(" 5\r\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"blank ending the size line", std::string("5 \r\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "",
     0},
    {"bare LF after the size", std::string("5\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"CR without LF after the size", std::string("5\rhello\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"no CR LF after the data", std::string("5\r\nhelloX\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "hello",
     0},
    {"bare LF after the data", std::string("5\r\nhello\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "hello", 0},
    {"data longer than its size", std::string("3\r\nhello\r\n0\r\n\r\n"), HTTP_CHUNK_MALFORMED, "hel",
     0},
    {"control byte in an extension", std::string("5;a\x01\r\nhello\r\n0\r\n\r\n"),
     HTTP_CHUNK_MALFORMED, "", 0},
    {"size line too long", kLongExt, HTTP_CHUNK_MALFORMED, "", 0},
    {"NUL in a trailer", std::string("0\r\nX: \0\r\n\r\n", 11), HTTP_CHUNK_MALFORMED, "", 0},
    {"bare LF in the trailers", std::string("0\r\nX: 1\n\r\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"bare LF ends the trailers", std::string("0\r\n\n"), HTTP_CHUNK_MALFORMED, "", 0},
    {"trailer section too long", kLongTrailer, HTTP_CHUNK_MALFORMED, "", 0},
};

TEST(HttpChunkedTest, DecodesWholeAndInEveryPieceSize)
{
    for (const Case &c : kCases) {
        // The first size feeds the input in one call. It falls back to 1 for an empty input
        // because the piece size must never be 0.
        for (size_t piece : {c.in.size() ? c.in.size() : 1, (size_t)1, (size_t)2, (size_t)7}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Decoded r = decode(c.in, piece);
            EXPECT_EQ(r.result, c.result);
            if (c.result != HTTP_CHUNK_MALFORMED) {
                EXPECT_EQ(r.body, c.body);
            } else {
                // Cutting the expected data to the length received checks for a prefix: less data
                // than the row lists passes, but a wrong or extra byte fails.
                EXPECT_EQ(r.body, c.body.substr(0, r.body.size())) << "data of a broken chunk";
            }
            if (c.result == HTTP_CHUNK_END) {
                EXPECT_EQ(r.used, c.used);
            }
            if (c.result == HTTP_CHUNK_MORE) {
                EXPECT_EQ(r.used, c.in.size());
            }
        }
    }
}

TEST(HttpChunkedTest, AnEndedOrBrokenBodyTakesNothingMore)
{
    for (const char *in : {"0\r\n\r\n", "zz"}) {
        HttpChunkDecoder d;
        httpChunkDecoderInit(&d);
        std::string body;
        size_t used = 99;
        const http_chunk_result_t first = httpChunkDecode(&d, in, strlen(in), &used, collect, &body);
        EXPECT_NE(first, HTTP_CHUNK_MORE) << in;
        // The second input is a good chunk, so a decoder that had started over would return a
        // different result and put "hello" into the body.
        EXPECT_EQ(httpChunkDecode(&d, "5\r\nhello\r\n", 10, &used, collect, &body), first) << in;
        // After the complete body the first call left 5 here, so 0 shows that the second call
        // wrote the count itself.
        EXPECT_EQ(used, 0u) << in;
        EXPECT_EQ(body, "") << in;
    }
}

} // namespace
