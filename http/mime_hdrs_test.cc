// Raw header helpers: the end of a header block in a byte stream and the
// value of one field in an unparsed block.
#include "http/mime_hdrs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/debug.h"

namespace {

TEST(MimeHdrsTest, HeaderBlockEnd)
{
    struct Case {
        std::string text;
        size_t len; // bytes handed over; npos: all
        size_t end;
    } cases[] = {
        {"A: b\r\n\r\nbody", std::string::npos, 8},
        {"A: b\n\nbody", std::string::npos, 6},
        {"A: b\n\r\r\nbody", std::string::npos, 8},
        {"\n\n", std::string::npos, 2},
        {"\r\n\r\n", std::string::npos, 4},
        {"\r\nA: b", std::string::npos, 0}, // one empty line at the start is not an end
        {"A: b\r\nC: d\r\n", std::string::npos, 0},
        {"A: b\r\n\r\n", 7, 0},            // the empty line lies beyond the length
        {"A: b\n\rx\n", std::string::npos, 0},
        {std::string("A\0\n\n", 4), std::string::npos, 4},
        {"", std::string::npos, 0},
        {"HTTP/1.0 200 OK\r\nA: b\r\nLonger-Field: some value\r\nC:\r\n\r\nbody\n\n", std::string::npos, 55},
        {"A: b\n\r\r\r\r\r\n", std::string::npos, 11},
        {"A: b\n\r\r\r\r\r", std::string::npos, 0},
        {"A: b\r\n\r", std::string::npos, 0},
    };
    for (const Case &c : cases) {
        const size_t len = c.len == std::string::npos ? c.text.size() : c.len;
        EXPECT_EQ(mimeHeadersEnd(c.text.data(), len), c.end) << "'" << c.text << "'";
    }
}

TEST(MimeHdrsTest, FieldValues)
{
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = -1;
    struct Case {
        std::string block;
        const char *name;
        const char *value; // nullptr: none
    } cases[] = {
        {"Hostname: a\r\nhost:x\r\n", "Host", "x"},
        {"Accept: */*\r\nHOST:   example.com  \r\n", "host", "example.com  "},
        {"Host example\r\n", "Host", "example"},
        {"Host\r\n", "Host", nullptr},
        {"X: 1\r\n  Host: indented\r\n", "Host", "indented"},
        {"A: 1\r\n\r\n", "Host", nullptr},
        {"A: 1\r\n\r\nHost: body\r\n", "Host", "body"}, // only a final empty line ends the search
        {"", "Host", nullptr},
    };
    for (const Case &c : cases) {
        const char *v = mime_get_header_any(c.block.c_str(), c.name);
        if (c.value) {
            EXPECT_STREQ(v, c.value) << c.block;
        } else {
            EXPECT_EQ(v, nullptr) << c.block;
        }
    }
    // A long line is cut to the 1023 characters of the static buffer.
    const std::string longLine = "Host: " + std::string(2000, 'v') + "\r\n";
    const char *v = mime_get_header_any(longLine.c_str(), "Host");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strlen(v), 1023u - 6);
    EXPECT_EQ(mime_get_header(nullptr, "Host"), nullptr);
}

} // namespace
