// MemBuf: growth across the buffer pools into the heap, formatted appends,
// reset, hand-over of the storage and the limits; Packer on a MemBuf.
#include "runtime/MemBuf.h"

#include <gtest/gtest.h>

#include <string>

#include "config/cache_cf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/mem.h"

// Each test calls this first, because the buffers come from pools that have to exist. The flag
// makes the set-up run once per process, however many tests run and in whatever order.
static void initOnce()
{
    static bool done = false;
    if (!done) {
        cbdataInit();
        memInit();
        Config.onoff.memory_pools = 1;
        Config.memory_pools_limit = 0;
        memConfigure();
        done = true;
    }
}

// The content is intact and every byte after it up to the capacity is zero.
static void expectContent(const MemBuf &mb, const std::string &want)
{
    // ASSERT_ leaves only this helper, not the calling test, so a mismatch here is reported and
    // the test goes on.
    ASSERT_EQ(mb.size, want.size());
    ASSERT_LE(mb.size, mb.capacity);
    ASSERT_EQ(std::string(mb.buf, mb.size), want);
    for (unsigned int i = mb.size; i < mb.capacity; ++i)
        ASSERT_EQ(mb.buf[i], 0) << "byte " << i << " after the content";
}

TEST(MemBuf, GrowthAcrossPoolsAndHeap)
{
    // The totals sit on both sides of the pool sizes: 2048 bytes still fill the first buffer, 2049
    // double it to 4096, and 9000 double it three times to 16384, past the largest pool, so that
    // xfree becomes the routine.
    initOnce();
    struct {
        int total;
        unsigned int capacity;
        FreeFunc *freefunc;
    } cases[] = {
        {0, 2048, memFree2K},      {2048, 2048, memFree2K}, {2049, 4096, memFree4K},
        {5000, 8192, memFree8K},   {8192, 8192, memFree8K}, {9000, 16384, xfree},
        {40000, 65536, xfree},
    };
    for (const auto &c : cases) {
        MemBuf mb;
        memBufDefInit(&mb);
        std::string want(c.total, '\0');
        for (int i = 0; i < c.total; ++i)
            want[i] = static_cast<char>('a' + i % 26);
        // One append makes the whole jump, so 40000 bytes go from the 2K buffer straight to 65536
        // on the heap without using the sizes between.
        memBufAppend(&mb, want.data(), static_cast<int>(want.size()));
        EXPECT_EQ(mb.capacity, c.capacity) << c.total << " bytes";
        EXPECT_EQ(mb.freefunc, c.freefunc) << c.total << " bytes";
        expectContent(mb, want);
        memBufClean(&mb);
        EXPECT_EQ(mb.buf, nullptr);
        EXPECT_EQ(mb.capacity, 0u);
    }
}

TEST(MemBuf, StepByStepGrowthKeepsContentAndReturnsPoolBuffers)
{
    initOnce();
    // The pools are shared by the whole process, so the test compares against counts taken
    // beforehand rather than against zero.
    int in8k = memInUse(MEM_8K_BUFFER), in2k = memInUse(MEM_2K_BUFFER), in4k = memInUse(MEM_4K_BUFFER);
    MemBuf mb;
    memBufDefInit(&mb);
    EXPECT_EQ(memInUse(MEM_2K_BUFFER), in2k + 1);
    std::string want;
    unsigned int caps[] = {2048, 4096, 8192, 16384, 32768, 65536, 131072};
    size_t next_cap = 0;
    // Pieces are 3 to 7 bytes long, so no append can skip a capacity. Together they make 98,413
    // bytes, which ends in the 131072 step and keeps caps[next_cap + 1] inside the array.
    for (int i = 0; i < 100000; i += 7) {
        std::string piece = "<" + std::to_string(i) + ">";
        memBufAppend(&mb, piece.data(), static_cast<int>(piece.size()));
        want += piece;
        if (mb.capacity != caps[next_cap]) {
            ASSERT_EQ(mb.capacity, caps[next_cap + 1]) << "capacity doubles";
            ++next_cap;
            expectContent(mb, want);
        }
        // By now the content has moved twice, and both earlier buffers must be back in their
        // pools, with one 8K buffer held.
        if (mb.capacity == 8192) {
            EXPECT_EQ(memInUse(MEM_2K_BUFFER), in2k);
            EXPECT_EQ(memInUse(MEM_4K_BUFFER), in4k) << "the 4K buffer went back to its pool";
            EXPECT_EQ(memInUse(MEM_8K_BUFFER), in8k + 1);
        }
        if (mb.capacity == 16384) {
            EXPECT_EQ(memInUse(MEM_8K_BUFFER), in8k) << "the 8K buffer went back to its pool";
        }
    }
    expectContent(mb, want);
    memBufClean(&mb);
}

TEST(MemBuf, PrintfAppendsTheWholeText)
{
    initOnce();
    MemBuf mb;
    memBufDefInit(&mb);
    std::string big(3000, 'x');
    // 3000 characters do not fit into the 2048 free bytes, so the text is formatted twice. Content
    // from the cut-off first try must not remain.
    memBufPrintf(&mb, "%s", big.c_str());
    EXPECT_EQ(mb.capacity, 4096u) << "the first attempt did not fit";
    expectContent(mb, big);
    memBufClean(&mb);

    memBufDefInit(&mb);
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        // Every hundredth text is over 3000 bytes and the others are a few, so growth happens at
        // many different fill levels, in the pools and on the heap.
        memBufPrintf(&mb, "%d:%s;", i, i % 100 == 0 ? big.c_str() : "v");
        want += std::to_string(i) + ":" + (i % 100 == 0 ? big : "v") + ";";
    }
    expectContent(mb, want);
    // An empty text must leave size alone and still find a zero byte after the content.
    memBufPrintf(&mb, "%s", "");
    expectContent(mb, want);
    memBufClean(&mb);

    // a small buffer that must grow several times for one text
    memBufInit(&mb, 16, 1 << 20);
    // The 6001 characters need nine doublings from 16 to 8192, one per try. Storage begins on the
    // heap and enters the pools at 2048, the direction the other tests do not take.
    memBufPrintf(&mb, "%s|%s", big.c_str(), big.c_str());
    expectContent(mb, big + "|" + big);
    memBufClean(&mb);
}

TEST(MemBuf, EscapedWordsStayOneWordOfOneLine)
{
    initOnce();
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"http://a/b?c=d%20e", "http://a/b?c=d%20e"}, // '%' itself is kept
        {"a b\tc", "a%20b%09c"},
        {"x\r\ny", "x%0D%0Ay"},
        {"\x01\x7f\x80\xff", "%01%7F\x80\xff"},
        {"", ""},
    };
    // The bytes 0x80 and 0xFF in the fourth case show that only the low control range, the blank
    // and 0x7F are escaped.
    for (const auto &c : cases) {
        MemBuf mb;
        memBufDefInit(&mb);
        memBufAppendEscaped(&mb, c.text);
        expectContent(mb, c.want);
        memBufClean(&mb);
    }
}

TEST(MemBuf, NullResetAndIsNull)
{
    initOnce();
    MemBuf mb = MemBufNULL;
    EXPECT_EQ(memBufIsNull(&mb), 1);
    memBufReset(&mb);
    EXPECT_EQ(memBufIsNull(&mb), 0);
    EXPECT_EQ(mb.capacity, 2048u);
    EXPECT_EQ(mb.max_capacity, 2097152000u);
    std::string text(5000, 'q');
    memBufAppend(&mb, text.data(), 5000);
    memBufReset(&mb);
    EXPECT_EQ(mb.capacity, 8192u) << "reset keeps the storage";
    expectContent(mb, "");
    memBufClean(&mb);
    // EXPECT_DEATH runs its statement in a child process, so mb here is unchanged. The pattern is
    // the text of the failed assertion, so rewording an xassert in MemBuf.cc means changing it
    // here too.
    EXPECT_DEATH(memBufIsNull(&mb), "\"mb->buf && mb->max_capacity && mb->capacity\"")
        << "a cleaned buffer must be initialised again";
}

TEST(MemBuf, HandOverOfTheStorage)
{
    initOnce();
    int in2k = memInUse(MEM_2K_BUFFER);
    MemBuf mb;
    memBufDefInit(&mb);
    memBufAppend(&mb, "hello", 5);
    char *buf = mb.buf;
    // From here buf belongs to the test. The pool still counts it as in use until ff is called
    // below, which is why the count is compared only after that.
    FreeFunc *ff = memBufFreeFunc(&mb);
    EXPECT_EQ(ff, memFree2K);
    EXPECT_EQ(mb.freefunc, nullptr);
    EXPECT_EQ(mb.buf, buf);
    EXPECT_EQ(mb.size, 5u);
    EXPECT_DEATH(memBufAppend(&mb, "x", 1), "\"mb->freefunc\"");
    EXPECT_DEATH(memBufClean(&mb), "\"mb->freefunc\"");
    EXPECT_DEATH(memBufReset(&mb), "\"mb->freefunc\"");
    ff(buf);
    EXPECT_EQ(memInUse(MEM_2K_BUFFER), in2k);
}

TEST(MemBuf, Limits)
{
    initOnce();
    MemBuf mb;
    memBufInit(&mb, 16, 100);
    std::string hundred(100, 'h');
    // Doubling gives 32, 64 and 128, and the last is cut to 100. The content then fills the
    // storage completely, with no zero byte after it.
    memBufAppend(&mb, hundred.data(), 100);
    EXPECT_EQ(mb.capacity, 100u) << "growth stops at the maximum";
    expectContent(mb, hundred);
    EXPECT_DEATH(memBufAppend(&mb, "x", 1), "\"new_cap > mb->capacity\"");
    // With no free space vsnprintf writes nothing and returns 1, which asks for growth that the
    // maximum forbids.
    EXPECT_DEATH(memBufPrintf(&mb, "x"), "\"new_cap > mb->capacity\"");
    // A zero count returns before the capacity is looked at, so it succeeds even on a full buffer.
    memBufAppend(&mb, "", 0);
    EXPECT_EQ(mb.size, 100u);
    memBufClean(&mb);
    EXPECT_DEATH(memBufInit(&mb, 0, 10), "\"szInit > 0 && szMax > 0\"");
    // The failed memBufInit ran in a child process, so this buffer is still the cleaned one and
    // the missing storage is what stops the append.
    EXPECT_DEATH(memBufAppend(&mb, "x", 1), "\"mb->buf\"");
}

TEST(Packer, ToMemBuf)
{
    initOnce();
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerToMemInit(&p, &mb);
    EXPECT_EQ(p.real_handler, &mb);
    // The count is passed explicitly, so the NUL inside the four bytes is content and not an end.
    packerAppend(&p, "ab\0c", 4);
    packerPrintf(&p, "[%d|%s|%5.1f]", 42, "text", 2.25);
    // 2.25 is exact in binary, so "%5.1f" meets a tie and rounds to the even digit: 2.2, padded to
    // five places. The expected 19 bytes are 4 appended and 15 formatted.
    EXPECT_EQ(std::string(mb.buf, mb.size), std::string("ab\0c[42|text|  2.2]", 19));
    packerClean(&p);
    EXPECT_EQ(p.real_handler, nullptr);
    EXPECT_EQ(p.append, nullptr);
    EXPECT_EQ(p.vprintf, nullptr);
    EXPECT_DEATH(packerPrintf(&p, "x"), "\"p->real_handler && p->vprintf\"");
    EXPECT_DEATH(packerAppend(&p, "x", 1), "\"p->real_handler && p->append\"");
    memBufClean(&mb);
}
