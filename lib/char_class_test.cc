/*
 * Runs both predicates over all 256 byte values, including those that are negative where char is
 * signed.
 */
#include "lib/char_class.h"

#include <gtest/gtest.h>

#include <string>

TEST(CharClass, EveryByteFallsInTheCLocaleClass)
{
    const std::string spaces = " \t\n\r\f\v";
    for (int b = 0; b < 256; b++) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(isSpace(c), spaces.find(c) != std::string::npos) << b;
        EXPECT_EQ(isDigit(c), b >= '0' && b <= '9') << b;
    }
}
