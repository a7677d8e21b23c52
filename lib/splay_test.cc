// Splay trees: ordering after many inserts, finds, duplicates, post-order
// walks and destruction.
#include "lib/splay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

// Builds splay trees of int pointers and checks them through inorder, which gives sorted keys, and
// through the library's own walk. cmpInt supplies the order for each insert and splay. The trees
// hold pointers into local vectors and variables, so these must outlive the tree, and destruction
// is given no free function or one that merely records. After each splay the tests take the
// returned top, because the old top may have moved down.
static int cmpInt(const void *data, SplayNode *n)
{
    int a = *static_cast<const int *>(data);
    int b = *static_cast<int *>(n->data);
    return a < b ? -1 : a > b;
}

static void inorder(SplayNode *n, std::vector<int> *out)
{
    if (!n)
        return;
    inorder(n->left, out);
    out->push_back(*static_cast<int *>(n->data));
    inorder(n->right, out);
}

static void collect(void *data, void *state)
{
    static_cast<std::vector<int> *>(state)->push_back(*static_cast<int *>(data));
}

TEST(Splay, InsertKeepsOrderAndFinds)
{
    struct {
        const char *name;
        std::vector<int> keys;
    } cases[] = {
        {"ascending", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"descending", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"zigzag", {5, 1, 9, 2, 8, 3, 7, 4, 6, 10}},
        {"duplicates", {3, 3, 1, 3, 2, 1}},
    };
    for (auto &c : cases) {
        // The nodes point into this copy, so it must not grow or shrink while the tree lives.
        std::vector<int> store = c.keys;
        SplayNode *top = nullptr;
        for (int &k : store) {
            top = splayInsert(&k, top, cmpInt);
            // This holds for duplicates too: when the key is present, the old equal element is
            // splayed to the top.
            ASSERT_EQ(*static_cast<int *>(top->data), k) << c.name << ": the inserted key is on top";
        }
        std::vector<int> got, want = c.keys;
        std::sort(want.begin(), want.end());
        // In the "duplicates" case 3, 3, 1, 3, 2, 1 becomes 1, 2, 3, which is what a tree without
        // repeated keys must list.
        want.erase(std::unique(want.begin(), want.end()), want.end());
        inorder(top, &got);
        EXPECT_EQ(got, want) << c.name;
        for (int k : want) {
            top = splaySplay(&k, top, cmpInt);
            EXPECT_EQ(splayLastResult, 0) << c.name << " find " << k;
            EXPECT_EQ(*static_cast<int *>(top->data), k);
        }
        // A miss leaves some neighbour on top, so the sign of the last comparison is tested, not
        // the element.
        int missing = 100;
        top = splaySplay(&missing, top, cmpInt);
        EXPECT_GT(splayLastResult, 0) << "100 sorts after every key";
        int low = -5;
        top = splaySplay(&low, top, cmpInt);
        EXPECT_LT(splayLastResult, 0);
        got.clear();
        inorder(top, &got);
        EXPECT_EQ(got, want) << c.name << " after splays";
        splayDestroy(top, nullptr);
    }
}

TEST(Splay, DuplicateInsertReturnsTheOldElement)
{
    int a = 7, b = 3, dup = 7;
    SplayNode *top = splayInsert(&a, nullptr, cmpInt);
    top = splayInsert(&b, top, cmpInt);
    SplayNode *after = splayInsert(&dup, top, cmpInt);
    EXPECT_EQ(splayLastResult, 0);
    // The two sevens have different addresses, so comparing pointers tells which one the tree
    // kept.
    EXPECT_EQ(after->data, &a) << "the old element stays; the caller keeps the new one";
    std::vector<int> got;
    inorder(after, &got);
    EXPECT_EQ(got, (std::vector<int>{3, 7}));
    splayDestroy(after, nullptr);
}

TEST(Splay, RandomInsertsMatchASortedSet)
{
    // The fixed seed gives the same keys on each run. With 3000 draws from 1000 values, at least
    // 2000 inserts meet a key already present.
    std::mt19937 rng(1234);
    std::vector<int> keys(3000);
    for (int &k : keys)
        k = static_cast<int>(rng() % 1000);
    SplayNode *top = nullptr;
    for (int &k : keys)
        top = splayInsert(&k, top, cmpInt);
    std::vector<int> want = keys, got;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    inorder(top, &got);
    EXPECT_EQ(got, want);
    splayDestroy(top, nullptr);
}

TEST(Splay, WalkAndDestroyArePostOrder)
{
    int k[3] = {2, 1, 3};
    SplayNode n1 = {&k[1], nullptr, nullptr};
    SplayNode n3 = {&k[2], nullptr, nullptr};
    // The nodes are on the heap because splayDestroy frees them; their ints stay on the stack, so
    // the callback must not free those.
    SplayNode *top = static_cast<SplayNode *>(xcalloc(1, sizeof(SplayNode)));
    SplayNode *left = static_cast<SplayNode *>(xcalloc(1, sizeof(SplayNode)));
    SplayNode *right = static_cast<SplayNode *>(xcalloc(1, sizeof(SplayNode)));
    *left = n1;
    *right = n3;
    *top = {&k[0], left, right};
    std::vector<int> walked;
    splayWalk(top, collect, &walked);
    EXPECT_EQ(walked, (std::vector<int>{1, 3, 2}));

    // Static because a lambda passed as a plain function pointer cannot capture a local variable.
    static std::vector<int> freed;
    freed.clear();
    splayDestroy(top, [](void *d) { freed.push_back(*static_cast<int *>(d)); });
    EXPECT_EQ(freed, (std::vector<int>{1, 3, 2}));

    splayWalk(nullptr, collect, &walked); // empty trees: nothing happens
    splayDestroy(nullptr, [](void *) { FAIL(); });
    // cmpInt gives just -1, 0 or 1, so a 42 that survives shows that no comparison result was
    // stored.
    splayLastResult = 42;
    int x = 1;
    EXPECT_EQ(splaySplay(&x, nullptr, cmpInt), nullptr);
    EXPECT_EQ(splayLastResult, 42);
}

TEST(Splay, DeepChainsAreWalkedAndDestroyed)
{
    // a chain as deep as it is long: hand-built so that the test does not
    // depend on how inserts shape the tree
    const int n = 200000;
    // Sized once, so the addresses put into the nodes stay valid.
    std::vector<int> keys(n);
    SplayNode *top = nullptr;
    for (int i = 0; i < n; ++i) {
        keys[i] = i;
        SplayNode *node = static_cast<SplayNode *>(xcalloc(1, sizeof(SplayNode)));
        node->data = &keys[i];
        // The whole chain so far becomes the left child, so key 0 ends deepest and n - 1 on top.
        // Post-order then starts with 0 and ends with n - 1.
        node->left = top;
        top = node;
    }
    std::vector<int> walked;
    splayWalk(top, collect, &walked);
    ASSERT_EQ(walked.size(), static_cast<size_t>(n));
    EXPECT_EQ(walked.front(), 0);
    EXPECT_EQ(walked.back(), n - 1);
    splayDestroy(top, nullptr);
}
