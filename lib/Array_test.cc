// Arrays and stacks: growth steps, reservations and last-in first-out order.
#include "lib/Array.h"
#include "lib/Stack.h"

#include <gtest/gtest.h>

TEST(Array, GrowthSteps)
{
    // appends one by one: the vector grows by the whole minimum rounded to 16
    struct {
        int appends;
        int capacity;
    } cases[] = {{1, 16}, {16, 16}, {17, 48}, {48, 48}, {49, 112}, {113, 240}};
    for (const auto &c : cases) {
        Array a;
        arrayInit(&a);
        EXPECT_EQ(a.capacity, 0);
        EXPECT_EQ(a.items, nullptr);
        for (intptr_t i = 0; i < c.appends; ++i)
            arrayAppend(&a, reinterpret_cast<void *>(i + 1));
        EXPECT_EQ(a.capacity, c.capacity) << c.appends << " appends";
        EXPECT_EQ(a.count, c.appends);
        for (int i = 0; i < c.appends; ++i)
            ASSERT_EQ(a.items[i], reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        for (int i = c.appends; i < a.capacity; ++i)
            ASSERT_EQ(a.items[i], nullptr) << "unused slot " << i;
        arrayClean(&a);
        EXPECT_EQ(a.items, nullptr);
    }
}

TEST(Array, Reserve)
{
    struct {
        int before;
        int reserve;
        int capacity;
    } cases[] = {{0, 0, 0}, {0, 1, 16}, {0, 40, 48}, {10, 6, 16}, {10, 7, 48}, {16, 100, 144}};
    for (const auto &c : cases) {
        Array a;
        arrayInit(&a);
        for (int i = 0; i < c.before; ++i)
            arrayAppend(&a, &a);
        arrayReserve(&a, c.reserve);
        EXPECT_EQ(a.capacity, c.capacity) << c.before << " + " << c.reserve;
        EXPECT_EQ(a.count, c.before);
        arrayClean(&a);
    }
}

TEST(Stack, LastInFirstOut)
{
    Stack s;
    arrayInit(&s);
    EXPECT_EQ(stackPop(&s), nullptr);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(stackTop(&s), nullptr);
    int v[40];
    for (int &x : v)
        arrayAppend(&s, &x);
    EXPECT_EQ(stackTop(&s), &v[39]);
    EXPECT_EQ(s.count, 40);
    for (int i = 39; i >= 0; --i)
        ASSERT_EQ(stackPop(&s), &v[i]);
    EXPECT_EQ(stackPop(&s), nullptr);
    EXPECT_EQ(s.count, 0);
    arrayAppend(&s, &v[3]);
    EXPECT_EQ(stackTop(&s), &v[3]);
    EXPECT_EQ(s.count, 1);
    arrayClean(&s);
}

TEST(Stack, MissingStackFails)
{
    EXPECT_DEATH(stackPop(nullptr), "s");
    EXPECT_DEATH(arrayAppend(nullptr, nullptr), "a");
}
