// Counted strings: size classes, in-place and moving appends, the length
// limit and binary content.
#include "runtime/String.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/MemPool.h"
#include "runtime/cbdata.h"
#include "runtime/mem.h"

// The tests check buffer sizes, moves, refusals and leaks against the real string pools, which are
// set up once and shared by the tests in a process. Each test therefore calls this first. The
// checks that stringCountMeter is back at 0 also count buffers left by earlier tests, so a test
// must clean every String it fills.
static void initOnce()
{
    static bool done = false;
    if (!done) {
        cbdataInit();
        memInit();
        done = true;
    }
}

TEST(String, InitTakesTheSmallestClass)
{
    initOnce();
    struct {
        size_t len;
        // Lengths sit on both sides of each class edge, counting the terminator: 35 characters
        // need 36 bytes, 36 need 37 and move up to 128. Beyond 512 the size is exactly the bytes
        // needed.
        unsigned int size;
    } cases[] = {{0, 36}, {35, 36}, {36, 128}, {127, 128}, {128, 512}, {511, 512}, {512, 513}, {65534, 65535}};
    for (const auto &c : cases) {
        std::string text(c.len, 'k');
        String s = StringNull;
        EXPECT_EQ(stringInit(&s, text.c_str()), 1);
        EXPECT_EQ(s.size, c.size) << c.len << " characters";
        EXPECT_EQ(strLen(s), static_cast<int>(c.len));
        EXPECT_EQ(std::string(strBuf(s)), text);
        stringClean(&s);
        EXPECT_EQ(s.buf, nullptr);
        EXPECT_EQ(s.size, 0);
        EXPECT_EQ(s.len, 0);
    }
    EXPECT_EQ(stringCountMeter.level, 0u) << "every buffer went back";
    // Left uninitialised on purpose: stringInit overwrites its target without reading it.
    String n;
    EXPECT_EQ(stringInit(&n, nullptr), 1);
    EXPECT_EQ(strBuf(n), nullptr);
}

TEST(String, TooLongTextIsRefused)
{
    initOnce();
    std::string text(65535, 'z');
    String s = {7, 7, nullptr};
    EXPECT_EQ(stringInit(&s, text.c_str()), 0);
    EXPECT_EQ(s.buf, nullptr);
    EXPECT_EQ(stringLimitInit(&s, text.c_str(), 65535), 0);
    EXPECT_EQ(s.buf, nullptr);
    std::string huge(200000, 'z');
    // Cut to 16 bits, 200000 would become 3392 and look acceptable.
    EXPECT_EQ(stringInit(&s, huge.c_str()), 0) << "no 16-bit wrap of the length";
    EXPECT_EQ(s.len, 0);

    // 65530 + 5 is one over the limit, and 65530 + 4 meets it exactly.
    stringInit(&s, std::string(65530, 'a').c_str());
    EXPECT_EQ(stringAppend(&s, "bcdef", 5), 0);
    EXPECT_EQ(strLen(s), 65530) << "a refused append changes nothing";
    EXPECT_EQ(stringAppend(&s, "bcde", 4), 1);
    EXPECT_EQ(strLen(s), 65534);
    EXPECT_EQ(stringAppend(&s, "", 0), 1);
    EXPECT_EQ(stringAppend(&s, "x", 1), 0);
    EXPECT_EQ(std::string(strBuf(s)), std::string(65530, 'a') + "bcde");
    // The length is far larger than the text behind it, so this also relies on the refusal coming
    // before any byte is read.
    EXPECT_EQ(stringAppend(&s, huge.c_str(), 2147483647), 0) << "no int wrap of the sum";
    stringClean(&s);
}

TEST(String, AppendInPlaceOrMoved)
{
    initOnce();
    struct {
        int start_len;
        int add_len;
        unsigned int size_after;
        bool in_place;
    } cases[] = {
        {20, 10, 36, true},   {20, 15, 36, true},  {20, 16, 128, false}, {20, 20, 128, false},
        {0, 35, 36, true},    {100, 27, 128, true}, {100, 28, 512, false}, {500, 100, 601, false},
        {600, 100, 701, false},
    };
    for (const auto &c : cases) {
        std::string a(c.start_len, 'a'), b(c.add_len, 'b');
        String s;
        stringInit(&s, a.c_str());
        const char *before = strBuf(s);
        EXPECT_EQ(stringAppend(&s, b.data(), c.add_len), 1);
        EXPECT_EQ(s.size, c.size_after) << c.start_len << " + " << c.add_len;
        // The old pointer is only compared, not followed. A move allocates the new buffer before
        // freeing the old one, so the addresses must differ.
        EXPECT_EQ(strBuf(s) == before, c.in_place) << c.start_len << " + " << c.add_len;
        EXPECT_EQ(strLen(s), c.start_len + c.add_len);
        EXPECT_EQ(std::string(strBuf(s)), a + b);
        stringClean(&s);
    }
    EXPECT_EQ(stringCountMeter.level, 0u);

    // The null String has no buffer to extend or free, so the append has to allocate its first
    // one.
    String n = StringNull;
    EXPECT_EQ(stringAppend(&n, "xyz", 3), 1);
    EXPECT_EQ(std::string(strBuf(n)), "xyz");
    stringReset(&n, "other");
    EXPECT_EQ(std::string(strBuf(n)), "other");
    stringReset(&n, nullptr);
    EXPECT_EQ(strBuf(n), nullptr);
    EXPECT_EQ(stringCountMeter.level, 0u);
}

TEST(String, BinaryBytesAreKeptWhetherInPlaceOrNot)
{
    initOnce();
    const char bytes[] = {'x', '\0', 'y', 'z'};
    for (int start : {1, 40}) { // room in place, and a move to a larger class
        String s;
        stringLimitInit(&s, std::string(start, 's').c_str(), start);
        stringAppend(&s, bytes, 4);
        ASSERT_EQ(strLen(s), start + 4);
        // Built with an explicit length, because construction from the pointer alone would stop at
        // the embedded zero byte.
        EXPECT_EQ(std::string(strBuf(s), strLen(s)), std::string(start, 's') + std::string(bytes, 4)) << start;
        EXPECT_EQ(strBuf(s)[strLen(s)], '\0');
        stringClean(&s);
    }
    String t;
    stringLimitInit(&t, "ab\0cd", 5);
    EXPECT_EQ(strLen(t), 5);
    EXPECT_EQ(std::string(strBuf(t), 5), std::string("ab\0cd", 5));
    stringClean(&t);
}

// Each death check runs its statement in a child process, so s stays null here. The patterns quote
// the asserted expressions, so rewording an xassert in the string code breaks them. A null pointer
// is refused even with length 0.
TEST(String, MisuseFails)
{
    initOnce();
    String s = StringNull;
    EXPECT_DEATH(stringAppend(&s, nullptr, 1), "\"str && len >= 0\"");
    EXPECT_DEATH(stringAppend(&s, "x", -1), "\"str && len >= 0\"");
    EXPECT_DEATH(stringLimitInit(&s, nullptr, 0), "\"s && str\"");
}
