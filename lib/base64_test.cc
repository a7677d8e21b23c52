// Base64: known encodings, lenient decoding, the credential decoder, round
// trips and the limits of the static buffers.
#include "lib/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/util.h"

TEST(Base64, Encode)
{
    struct {
        const char *text;
        const char *encoded;
    } cases[] = {
        {"", ""},          {"a", "YQ=="},         {"ab", "YWI="},
        {"abc", "YWJj"},   {"abcd", "YWJjZA=="},  {"user:pass", "dXNlcjpwYXNz"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(base64Encode(c.text), c.encoded) << c.text;
    EXPECT_EQ(base64Encode(nullptr), nullptr);
}

TEST(Base64, Decode)
{
    struct {
        const char *text;
        std::string decoded; // bytes before the terminator
    } cases[] = {
        {"YWJj", "abc"},
        {"YW Jj", "abc"},         // the blank is skipped
        {"Y\xffW\x80Jj\n", "abc"}, // so are bytes above 0x7F
        {"YWI=", std::string("ab\0", 3)},
        {"QQ==", std::string("A\0\0", 3)},
        {"YWJjZA", "abc"}, // a final group of fewer than four is dropped
        {"", ""},
        {"dXNlcjpwYXNz", "user:pass"},
    };
    for (const auto &c : cases) {
        const char *r = base64Decode(c.text);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r, c.decoded.size()), c.decoded) << c.text;
        EXPECT_EQ(r[c.decoded.size()], '\0') << c.text;
    }
    EXPECT_EQ(base64Decode(nullptr), nullptr);
}

TEST(Base64, DecodeAlloc)
{
    struct {
        const char *text;
        std::string decoded;
    } cases[] = {
        {"  YWJj", "abc"},
        {"\tYWI=", "ab"},
        {"YQ", "a"},
        {"YWJjZA==", "abcd"},
        {"YWJ jZA", "ab"}, // the run of alphabet characters ends at the blank
        {"", ""},
        {"Y", std::string(1, static_cast<char>(('Y' - 'A') << 2 | 4))},
        {"YQBi", std::string("a\0b", 3)}, // a zero byte inside is counted
    };
    for (const auto &c : cases) {
        size_t length = 99;
        char *r = base64DecodeAlloc(c.text, &length);
        EXPECT_EQ(std::string(r, c.decoded.size()), c.decoded) << '"' << c.text << '"';
        EXPECT_EQ(c.decoded.size(), length) << '"' << c.text << '"';
        EXPECT_EQ(r[c.decoded.size()], '\0');
        xfree(r);
    }
}

TEST(Base64, RoundTrips)
{
    std::mt19937 rng(7);
    for (size_t len = 0; len < 200; ++len) {
        std::string text;
        for (size_t i = 0; i < len; ++i)
            text.push_back(static_cast<char>(1 + rng() % 255));
        std::string enc = base64Encode(text.c_str());
        EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(std::string(base64Decode(enc.c_str())).substr(0, len), text) << len;
        char *d = base64DecodeAlloc(enc.c_str());
        EXPECT_EQ(std::string(d), text) << len;
        xfree(d);
    }
}

TEST(Base64, StaticBufferLimits)
{
    // encoding: at most 2047 groups, the input cut at a group boundary
    std::string big(10000, 'x');
    const char *enc = base64Encode(big.c_str());
    EXPECT_EQ(strlen(enc), 8188u);
    std::string exact(6141, 'x');
    EXPECT_STREQ(base64Encode(exact.c_str()), enc);
    std::string one_less(6140, 'x');
    EXPECT_EQ(strlen(base64Encode(one_less.c_str())), 8188u) << "the last group is padded";

    // decoding: at most 8190 bytes
    std::string e2 = base64Encode(std::string(6000, 'a').c_str());
    e2 += e2;
    EXPECT_EQ(strlen(base64Decode(e2.c_str())), 8190u);
}
