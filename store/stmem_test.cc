// Object data pages: layout after appends, copies across pages, freeing from
// the front, cutting the last page to size, and the bytes kept in
// store_mem_bytes.
#include "store/stmem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store_test_setup.h"

namespace {

std::string pattern(size_t n, size_t start = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (start + i) % 23);
    return s;
}

std::vector<int> pageLengths(const MemPageList &l)
{
    std::vector<int> v;
    for (const mem_node *p = l.head; p; p = p->next)
        v.push_back(p->len);
    return v;
}

class StmemTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        list = MemPageList{};
        bytes_before = store_mem_bytes;
    }
    void TearDown() override
    {
        memFreeAllPages(&list);
        EXPECT_EQ(store_mem_bytes, bytes_before);
    }
    void append(const std::string &s) { memAppend(&list, s.data(), (int64_t)s.size()); }
    MemPageList list;
    int64_t bytes_before = 0;
};

TEST_F(StmemTest, AppendsFillTheLastPageBeforeAddingOne)
{
    struct Case {
        std::vector<size_t> appends;
        std::vector<int> pages;
    } cases[] = {
        {{10000}, {4096, 4096, 1808}},
        {{100, 5000}, {4096, 1004}},
        {{4096, 1}, {4096, 1}},
        {{4095, 1, 1}, {4096, 1}},
        {{0}, {}},
        {{1, 1, 1}, {3}},
    };
    for (const Case &c : cases) {
        memFreeAllPages(&list);
        std::string all;
        for (size_t n : c.appends) {
            std::string s = pattern(n, all.size());
            append(s);
            all += s;
        }
        EXPECT_EQ(pageLengths(list), c.pages);
        EXPECT_EQ(store_mem_bytes - bytes_before, (int64_t)c.pages.size() * 4096);
        std::string back(all.size() + 10, '#');
        if (!all.empty()) {
            EXPECT_EQ(memCopy(&list, 0, back.data(), back.size()), (int64_t)all.size());
            EXPECT_EQ(back.substr(0, all.size()), all);
        }
    }
}

TEST_F(StmemTest, CopiesFromAnyOffset)
{
    std::string all = pattern(3 * 4096);
    append(all);
    struct Case {
        int64_t offset;
        size_t size;
        int64_t expect;
    } cases[] = {
        {4000, 200, 200},         // 96 bytes of the first page, 104 of the second
        {0, 4096, 4096},          // exactly one page
        {4096, 10, 10},           // start of the second page
        {8191, 2, 2},             // across the second page boundary
        {12000, 1000, 288},       // more than is held: what is there
        {12288, 10, 0},           // exactly at the end
        {20000, 10, 0},           // beyond the end
        {1, 3 * 4096, 3 * 4096 - 1},
    };
    for (const Case &c : cases) {
        std::string buf(c.size, '#');
        int64_t n = memCopy(&list, c.offset, buf.data(), c.size);
        EXPECT_EQ(n, c.expect) << "offset " << c.offset;
        if (n > 0) {
            EXPECT_EQ(buf.substr(0, (size_t)n), all.substr((size_t)c.offset, (size_t)n)) << "offset " << c.offset;
        }
    }
}

TEST_F(StmemTest, ACursorGivesTheSameBytesAsAWalkFromTheFirstPage)
{
    // in order, across page ends, back behind the cursor, while the list
    // grows, after pages are freed from the front and after all are freed
    std::string all = pattern(10 * 4096 + 100);
    append(all.substr(0, 5000));
    MemPageCursor cur = {};
    struct Step {
        const char *what;
        int64_t offset;
        size_t size;
        size_t grow_to; // bytes held before the copy; 0 leaves the list
        int64_t free_upto; // -1 frees nothing
    } steps[] = {
        {"from the start", 0, 4096, 0, -1},
        {"straddling a page end", 4096, 700, 0, -1},
        {"up to what is held", 4796, 1000, 0, -1},
        {"after growing", 5000, 9000, 20000, -1},
        {"back behind the cursor", 100, 50, 0, -1},
        {"far ahead", 19000, 1000, 0, -1},
        {"after freeing the front", 12288, 5000, 0, 12288},
        {"after growing to the end", 17288, 30000, all.size(), -1},
        {"at the end", (int64_t)all.size(), 10, 0, -1},
    };
    for (const Step &st : steps) {
        if (st.grow_to) {
            size_t have = 0;
            for (const mem_node *p = list.head; p; p = p->next)
                have += (size_t)p->len;
            have += (size_t)list.origin_offset;
            append(all.substr(have, st.grow_to - have));
        }
        if (st.free_upto >= 0)
            memFreeUpto(&list, st.free_upto);
        std::string a(st.size, '#'), b(st.size, '#');
        const int64_t n = memCopyAt(&list, &cur, st.offset, a.data(), st.size);
        EXPECT_EQ(n, memCopy(&list, st.offset, b.data(), st.size)) << st.what;
        EXPECT_EQ(a, b) << st.what;
        if (n > 0) {
            EXPECT_EQ(a.substr(0, (size_t)n), all.substr((size_t)st.offset, (size_t)n)) << st.what;
        }
    }
    // every page freed and the object appended again: the old place is gone
    memFreeAllPages(&list);
    std::string other = pattern(3 * 4096, 5);
    append(other);
    std::string a(100, '#');
    ASSERT_EQ(memCopyAt(&list, &cur, 8000, a.data(), a.size()), 100);
    EXPECT_EQ(a, other.substr(8000, 100));
}

TEST_F(StmemTest, EmptyListCopiesNothing)
{
    char buf[8];
    EXPECT_EQ(memCopy(&list, 0, buf, sizeof(buf)), 0);
}

TEST_F(StmemTest, FreeUptoKeepsTheLastPage)
{
    struct Case {
        std::vector<size_t> pages;
        int64_t target;
        int64_t result;
        std::vector<int> left;
    } cases[] = {
        {{4096, 4096, 1000}, 8192, 8192, {1000}},
        {{4096, 4096}, 10000, 4096, {4096}},
        {{4096, 4096}, 5000, 4096, {4096}},
        {{4096, 4096}, 4096, 4096, {4096}},
        {{4096, 4096}, 100, 0, {4096, 4096}},
        {{4096, 4096}, 0, 0, {4096, 4096}},
        {{1000}, 5000, 0, {1000}},
    };
    for (const Case &c : cases) {
        memFreeAllPages(&list);
        std::string all;
        for (size_t n : c.pages) {
            std::string s = pattern(n, all.size());
            append(s);
            all += s;
        }
        EXPECT_EQ(memFreeUpto(&list, c.target), c.result) << "target " << c.target;
        EXPECT_EQ(list.origin_offset, c.result);
        EXPECT_EQ(pageLengths(list), c.left);
        EXPECT_EQ(store_mem_bytes - bytes_before, (int64_t)c.left.size() * 4096);
        // the bytes still held are served at their object offsets
        std::string buf(all.size(), '#');
        int64_t n = memCopy(&list, c.result, buf.data(), buf.size());
        EXPECT_EQ(n, (int64_t)all.size() - c.result);
        EXPECT_EQ(buf.substr(0, (size_t)n), all.substr((size_t)c.result));
    }
}

TEST_F(StmemTest, AppendAfterFreeingGrowsTheWindow)
{
    append(pattern(3 * 4096));
    EXPECT_EQ(memFreeUpto(&list, 8192), 8192);
    std::string more = pattern(5000, 3 * 4096);
    append(more);
    EXPECT_EQ(pageLengths(list), (std::vector<int>{4096, 4096, 904}));
    std::string buf(5000, '#');
    EXPECT_EQ(memCopy(&list, 3 * 4096, buf.data(), buf.size()), 5000);
    EXPECT_EQ(buf, more);
}

TEST_F(StmemTest, FreeAllPagesEmptiesTheList)
{
    memFreeAllPages(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.origin_offset, 0);
    append(pattern(9000));
    memFreeUpto(&list, 4096);
    memFreeAllPages(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.origin_offset, 0);
}

} // namespace

TEST_F(StmemTest, TrimmingCutsTheLastPageToItsBytes)
{
    struct Case {
        size_t appended;
        std::vector<int> sizes; /* buffer sizes after the cut */
    } cases[] = {
        {1300, {1300}},
        {10000, {4096, 4096, 1808}},
        {8192, {4096, 4096}}, /* a full last page stays in the pool */
        {1, {1}},
        {0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.appended);
        memFreeAllPages(&list);
        const int pool_before = memInUse(MEM_STORE_MEM_BUFFER);
        const int64_t trimmed_before = store_mem_trimmed_bytes;
        std::string all = pattern(c.appended);
        append(all);
        MemPageCursor cursor = {};
        char first[1];
        if (!all.empty())
            memCopyAt(&list, &cursor, (int64_t)all.size() - 1, first, 1);
        memTrimTail(&list);
        std::vector<int> sizes;
        int64_t held = 0;
        for (const mem_node *p = list.head; p; p = p->next) {
            sizes.push_back(p->size);
            held += p->size;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(store_mem_bytes - bytes_before, held) << "the bytes the buffers really hold";
        EXPECT_EQ(memInUse(MEM_STORE_MEM_BUFFER) - pool_before, (int)(all.size() / 4096)) << "the cut page went back";
        EXPECT_EQ(store_mem_trimmed_bytes - trimmed_before, (int64_t)(all.size() % 4096));
        std::string back(all.size() + 10, '#');
        if (!all.empty()) {
            EXPECT_EQ(memCopyAt(&list, &cursor, 0, back.data(), back.size()), (int64_t)all.size());
            EXPECT_EQ(back.substr(0, all.size()), all);
            EXPECT_EQ(memCopyAt(&list, &cursor, (int64_t)all.size() - 1, back.data(), 1), 1) << "the cursor holds";
            EXPECT_EQ(back[0], all.back());
        }
        memFreeAllPages(&list);
        EXPECT_EQ(store_mem_bytes, bytes_before);
        EXPECT_EQ(store_mem_trimmed_bytes, trimmed_before);
    }
}

TEST_F(StmemTest, AnAppendAfterTheCutStartsANewPage)
{
    append(pattern(1000));
    memTrimTail(&list);
    memTrimTail(&list); /* a cut page is not cut again */
    EXPECT_EQ(store_mem_bytes - bytes_before, 1000);
    append(pattern(10, 1000));
    EXPECT_EQ(pageLengths(list), (std::vector<int>{1000, 10}));
    EXPECT_EQ(store_mem_bytes - bytes_before, 1000 + 4096);
    std::string back(1010, '#');
    EXPECT_EQ(memCopy(&list, 0, back.data(), back.size()), 1010);
    EXPECT_EQ(back, pattern(1010));
    /* freeing from the front releases the cut page by its own size */
    EXPECT_EQ(memFreeUpto(&list, 1000), 1000);
    EXPECT_EQ(store_mem_bytes - bytes_before, 4096);
}

// Cut pages of many sizes, some of one size class, freed in another order
// and cut again: every list keeps its own bytes, whether its cut page is a
// new block or one given back by another.
TEST_F(StmemTest, CutPagesOfManySizesKeepTheirBytesThroughReuse)
{
    const int n = 300;
    std::vector<MemPageList> lists(n);
    auto fill = [&](int round) {
        for (int i = 0; i < n; i++) {
            lists[i] = MemPageList{};
            size_t len = 1 + (size_t)((i * 37 + round * 11) % 4095);
            std::string s = pattern(len, (size_t)(i + round));
            memAppend(&lists[i], s.data(), (int64_t)s.size());
            memTrimTail(&lists[i]);
        }
    };
    auto check = [&](int round) {
        for (int i = 0; i < n; i++) {
            size_t len = 1 + (size_t)((i * 37 + round * 11) % 4095);
            std::string back(len, '#');
            ASSERT_EQ(memCopy(&lists[i], 0, back.data(), back.size()), (int64_t)len) << i;
            ASSERT_EQ(back, pattern(len, (size_t)(i + round))) << "list " << i << ", round " << round;
        }
    };
    fill(0);
    check(0);
    for (int i = 0; i < n; i += 2)
        memFreeAllPages(&lists[i]);
    for (int i = 1; i < n; i += 2)
        memFreeAllPages(&lists[i]);
    fill(1);
    check(1);
    for (MemPageList &l : lists)
        memFreeAllPages(&l);
}

#ifdef __SANITIZE_ADDRESS__
// A read past the bytes of a cut page, or of a page or a cut page given
// back, is reported, also once other objects have taken new pages.
TEST_F(StmemTest, TheSanitizerSeesTheBoundsOfACutPage)
{
    append(pattern(5000));
    memTrimTail(&list);
    volatile char *page = list.head->data;
    volatile char *cut = list.tail->data;
    EXPECT_EQ(cut[903], pattern(5000)[4999]);
    EXPECT_DEATH((void)cut[904], "heap-buffer-overflow");
    memFreeAllPages(&list);
    MemPageList other = {};
    memAppend(&other, pattern(5000).data(), 5000);
    memTrimTail(&other);
    EXPECT_DEATH((void)page[0], "heap-use-after-free");
    EXPECT_DEATH((void)cut[0], "heap-use-after-free");
    memFreeAllPages(&other);
}
#endif
