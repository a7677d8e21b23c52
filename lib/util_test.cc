// Allocation wrappers, bounded copies, texts, time differences, percentages
// and the dotted-quad check.
#include "lib/util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

// Huge requests must come back as a null pointer (as from the C library)
// instead of stopping the sanitizer, so that the failure path runs.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

// A size of 0 must still give a block of one byte, which the writes below touch so that a
// sanitizer build would notice a smaller one.
TEST(Allocation, ZeroSizesGiveUsableBlocks)
{
    char *a = static_cast<char *>(xmalloc(0));
    ASSERT_NE(a, nullptr);
    a[0] = 'x';
    a = static_cast<char *>(xrealloc(a, 0));
    ASSERT_NE(a, nullptr);
    a[0] = 'y';
    xfree(a);

    // The usable size is the product after clamping: a count of -5 with size 4 counts as 1 x 4 = 4
    // bytes, and 3 with size 0 as 3 x 1 = 3.
    struct {
        int count;
        size_t size;
        size_t usable;
    } cases[] = {{0, 0, 1}, {-5, 4, 4}, {3, 0, 3}, {2, 8, 16}};
    for (const auto &c : cases) {
        unsigned char *b = static_cast<unsigned char *>(xcalloc(c.count, c.size));
        ASSERT_NE(b, nullptr);
        for (size_t i = 0; i < c.usable; ++i)
            EXPECT_EQ(b[i], 0) << c.count << " x " << c.size;
        xfree(b);
    }
    xfree(nullptr);
}

TEST(Allocation, FailureWithoutHookExitsWithStatusOne)
{
    // Cleared here so that the test does not depend on which test ran before it. EXPECT_EXIT runs
    // each call in a child process, so the exit does not end the test program.
    allocationFailureHook = nullptr;
    EXPECT_EXIT(xmalloc(SIZE_MAX / 2), testing::ExitedWithCode(1), "malloc");
    // The product overflows size_t, which calloc must refuse instead of returning a small block.
    EXPECT_EXIT(xcalloc(1 << 30, SIZE_MAX / 4), testing::ExitedWithCode(1), "xcalloc");
    EXPECT_EXIT(xrealloc(nullptr, SIZE_MAX / 2), testing::ExitedWithCode(1), "realloc");
    EXPECT_EXIT(xstrdup(nullptr), testing::ExitedWithCode(1), "xstrdup: tried to dup a NULL pointer!");
}

// Stands in for the hook of a real program. Status 7 tells its exit apart from the wrappers' own
// status 1, and stderr is unbuffered, so the text is out before _exit skips the usual flushing.
static void recordingHook(const char *message)
{
    fprintf(stderr, "HOOK<%s>", message);
    _exit(7);
}

TEST(Allocation, FailureGoesToTheHook)
{
    allocationFailureHook = recordingHook;
    // The digits are matched by pattern because SIZE_MAX depends on the platform.
    EXPECT_EXIT(xmalloc(SIZE_MAX / 2), testing::ExitedWithCode(7),
                "HOOK<xmalloc: Unable to allocate [0-9]+ bytes!");
    EXPECT_EXIT(xcalloc(3, SIZE_MAX / 2), testing::ExitedWithCode(7),
                "HOOK<xcalloc: Unable to allocate 3 blocks of [0-9]+ bytes!");
    EXPECT_EXIT(xrealloc(nullptr, SIZE_MAX / 2), testing::ExitedWithCode(7),
                "HOOK<xrealloc: Unable to reallocate [0-9]+ bytes!");
    EXPECT_EXIT(xstrdup(nullptr), testing::ExitedWithCode(7), "HOOK<xstrdup: tried to dup a NULL pointer!");
    // The hook is global, so it is taken back for the tests that follow.
    allocationFailureHook = nullptr;
}

TEST(Strings, BoundedCopies)
{
    // Limits around the text length: "abc" with n = 4 just fits, "abcd" with 4 loses its last
    // character, and n = 1 leaves room for the terminator alone. The 33 case keeps 32 characters.
    struct {
        const char *source;
        size_t n;
        const char *expect;
    } cases[] = {
        {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"abcd", 4, "abc"},
        {"abc", 1, ""},       {nullptr, 8, ""},  {"", 5, ""},
        {"0123456789abcdefghijklmnopqrstuvwxyz0123456789", 33, "0123456789abcdefghijklmnopqrstuv"},
        {"0123456789abcdefghijklmnopqrstuvwxyz", 64, "0123456789abcdefghijklmnopqrstuvwxyz"},
    };
    for (const auto &c : cases) {
        char buf[80];
        // The filler shows which bytes the copy touched; the byte after the terminator must still
        // be 'Z', so padding the rest as strncpy does would fail.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(xstrncpy(buf, c.source, c.n), buf);
        EXPECT_STREQ(buf, c.expect) << (c.source ? c.source : "(none)") << " n=" << c.n;
        EXPECT_EQ(buf[strlen(c.expect) + 1], 'Z') << "wrote past the terminator";
    }
    char untouched[4] = {'Q', 'Q', 'Q', '\0'};
    xstrncpy(untouched, "abc", 0);
    EXPECT_STREQ(untouched, "QQQ");
    EXPECT_EQ(xstrncpy(nullptr, "abc", 5), nullptr);

    char *d = xstrdupMax("abcdef", 4);
    EXPECT_STREQ(d, "abc");
    xfree(d);
    // A limit above the length must not matter: the copy takes just the three bytes it needs.
    d = xstrdupMax("ab", 100);
    EXPECT_STREQ(d, "ab");
    xfree(d);
    d = xstrdup("copy me");
    EXPECT_STREQ(d, "copy me");
    xfree(d);
}

TEST(Strings, ErrorNumberAndSpaceTexts)
{
    errno = ENOENT;
    EXPECT_STREQ(xstrerror(), "(2) No such file or directory");
    // A number the C library has no text for; the -1 below takes the other way to "Unknown", the
    // sign test before the lookup.
    errno = 99999;
    EXPECT_STREQ(xstrerror(), "Unknown");
    errno = -1;
    EXPECT_STREQ(xstrerror(), "Unknown");

    // The smallest int is written as a difference because 2147483648 does not fit an int literal.
    EXPECT_STREQ(xitoa(-2147483647 - 1), "-2147483648");
    EXPECT_STREQ(xitoa(0), "0");

    EXPECT_EQ(xcountLeadingSpace(nullptr), 0);
    EXPECT_EQ(xcountLeadingSpace(" \t\r\n x "), 5);
    EXPECT_EQ(xcountLeadingSpace("x"), 0);

    // The last byte is above 127: passed on as a negative char it would be undefined for tolower,
    // and in the C locale it is no letter, so it stays.
    char t[] = "MiXeD 123 \xC9";
    strLowerInPlace(t);
    EXPECT_STREQ(t, "mixed 123 \xC9");
}

TEST(Strings, SecretComparison)
{
    // Covers a difference in the last character, a prefix on either side and an empty text. The
    // last row differs in the top bit alone: 0xff ^ 0x7f = 0x80.
    const struct {
        const char *a;
        const char *b;
        int equal;
    } cases[] = {
        {"secret", "secret", 1}, {"", "", 1},          {"secret", "secreT", 0},
        {"secret", "secret2", 0}, {"secret2", "secret", 0}, {"", "x", 0},
        {"a\xff", "a\x7f", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.equal, xsecretEqual(c.a, c.b)) << "'" << c.a << "' / '" << c.b << "'";
    xfreeSecret(nullptr);
    xfreeSecret(xstrdup("gone"));
}

TEST(Numbers, TimeDifferences)
{
    // Two stamps as seconds and microseconds, then the expected differences. The second and third
    // rows cross a second boundary forwards and backwards, where the microsecond part has the
    // opposite sign to the seconds.
    struct {
        long s1, u1, s2, u2;
        int msec;
        int usec;
        double sec;
    } cases[] = {
        {10, 500, 10, 1499, 0, 999, 0.000999},
        {10, 999999, 11, 0, 1, 1, 0.000001},
        {11, 0, 10, 999999, -1, -1, -0.000001},
        {0, 0, 3, 250000, 3250, 3250000, 3.25},
        {5, 700000, 3, 100000, -2600, -2600000, -2.6},
    };
    for (const auto &c : cases) {
        struct timeval a = {c.s1, c.u1}, b = {c.s2, c.u2};
        EXPECT_EQ(tvDiffMsec(a, b), c.msec) << c.s1 << "." << c.u1 << " -> " << c.s2 << "." << c.u2;
        EXPECT_EQ(tvDiffUsec(a, b), c.usec);
        EXPECT_NEAR(tvDiffSeconds(a, b), c.sec, 1e-9);
    }
}

TEST(Numbers, Percentages)
{
    // 1 of 200 is exactly 0.5 and must round up to 1; 5 of 0 must give -1 both as an int and as a
    // double.
    struct {
        double part, whole;
        int rounded;
        double exact;
    } cases[] = {
        {1, 3, 33, 33.333333}, {2, 3, 67, 66.666667}, {5, 0, -1, -1.0},
        {0, 7, 0, 0.0},        {1, 200, 1, 0.5},      {7, 7, 100, 100.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xpercentRounded(c.part, c.whole), c.rounded) << c.part << "/" << c.whole;
        EXPECT_NEAR(xpercent(c.part, c.whole), c.exact, 1e-6);
    }
    EXPECT_EQ(xdiv(1.0, 0.0), -1.0);
    EXPECT_EQ(xdiv(9.0, 3.0), 3.0);
}

TEST(Numbers, DottedQuads)
{
    // The fourth row shows the tolerated forms, a blank or sign before a number and a leading zero
    // read as decimal. A blank after the last number is refused, and the twenty nines check that
    // overflow cannot wrap into range.
    struct {
        const char *text;
        int ok;
        const char *normalised;
    } cases[] = {
        {"10.0.0.1", 1, "10.0.0.1"},
        {"255.255.255.255", 1, "255.255.255.255"},
        {"0.0.0.0", 1, "0.0.0.0"},
        {" 10. 0.+0.01", 1, "10.0.0.1"},
        {"10.0.0.256", 0, nullptr},
        {"10.0.0", 0, nullptr},
        {"10.0.0.1 ", 0, nullptr},
        {"10.0.0.1x", 0, nullptr},
        {"-1.0.0.1", 0, nullptr},
        {"10.0.0.99999999999999999999", 0, nullptr},
        {"10..0.1", 0, nullptr},
        {"a.b.c.d", 0, nullptr},
        {"", 0, nullptr},
        {"www.example.com", 0, nullptr},
    };
    for (const auto &c : cases) {
        struct in_addr a;
        // A marker value, so that a refused text which still wrote to the address is noticed.
        a.s_addr = 0x12345678;
        EXPECT_EQ(inetAddrSafe(c.text, &a), c.ok) << '"' << c.text << '"';
        if (c.ok)
            EXPECT_EQ(a.s_addr, inet_addr(c.normalised)) << c.text;
        else
            EXPECT_EQ(a.s_addr, 0x12345678u) << "out changed for " << c.text;
        EXPECT_EQ(inetAddrSafe(c.text, nullptr), c.ok);
    }
}

TEST(UtilTest, InetAddrTextIsTheDottedForm)
{
    const char *cases[] = {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.200.3.45", "1.20.100.9", "99.9.109.190"};
    for (const char *text : cases) {
        struct in_addr a;
        a.s_addr = inet_addr(text);
        char buf[INET_ADDR_TEXT_SZ];
        EXPECT_STREQ(inetAddrText(a, buf), text);
    }
}
