// URL escaping: the escaped set, unescaping rules and round trips.
#include "lib/rfc1738.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Rfc1738, Escape)
{
    struct {
        const char *text;
        const char *escaped;
    } cases[] = {
        {"a b~c%", "a%20b%7ec%25"},
        {"\xe9", "%e9"},
        {"", ""},
        {"<>\"#%{}|\\^~[]`' ", "%3c%3e%22%23%25%7b%7d%7c%5c%5e%7e%5b%5d%60%27%20"},
        {"\x01\x1f\x7f\x80\xff", "%01%1f%7f%80%ff"},
        {"AZaz09-._/:&=+$,;?!*()@", "AZaz09-._/:&=+$,;?!*()@"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(rfc1738Escape(c.text), c.escaped) << c.text;

    // the buffer grows for a longer text and is reused for a shorter one
    std::string longtext(5000, ' ');
    EXPECT_EQ(strlen(rfc1738Escape(longtext.c_str())), 15000u);
    EXPECT_STREQ(rfc1738Escape("x y"), "x%20y");
}

TEST(Rfc1738, Unescape)
{
    struct {
        const char *text;
        std::string unescaped;
    } cases[] = {
        {"a%20b%%c%2", "a b%c%2"},
        {"%zz", "%zz"},
        {"%4g", "\x04"},       // both characters are consumed
        {"%41%42C", "ABC"},
        {"%", "%"},
        {"%a", "%a"},
        {"100%%", "100%"},
        {"%e9t%C3%A9", "\xe9t\xc3\xa9"},
        {"% 5x", "\x05x"},      // white space before the digit, as %x reads it
        {"%-1", "\xff"},        // a sign is accepted too
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.text;
        size_t n = rfc1738Unescape(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.unescaped) << c.text;
        EXPECT_EQ(n, c.unescaped.size()) << c.text;
    }
}

TEST(Rfc1738, UnescapedLengthCountsDecodedNulBytes)
{
    // a caller tells a decoded NUL from the end of the text by the length
    std::string buf = "ab%00cd";
    EXPECT_EQ(rfc1738Unescape(buf.data()), 5u);
    EXPECT_EQ(strlen(buf.c_str()), 2u);
    EXPECT_EQ(std::string(buf.data(), 5), std::string("ab\0cd", 5));
}

TEST(Rfc1738, RoundTripOfEveryByte)
{
    std::string all;
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    std::string escaped = rfc1738Escape(all.c_str());
    for (char c : escaped)
        EXPECT_TRUE(c > 0x20 && c < 0x7f) << "escaped text holds only printable characters";
    rfc1738Unescape(escaped.data());
    EXPECT_EQ(std::string(escaped.c_str()), all);
}
