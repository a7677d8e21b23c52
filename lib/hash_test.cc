// Hash tables: hash values, bucket-count choice, joins, lookups, removals and
// walks that survive removals.
#include "lib/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

TEST(HashFunctions, KnownValues)
{
    struct {
        const char *key;
        unsigned int size;
        unsigned int times33;
        unsigned int xor271;
    } cases[] = {
        {"abc", 7951, 5603, 3524},
        {"", 7951, 0, 0},
        {"abc", 256, 166, 241},
        {"\xe9", 7951, 4044, 5530}, // bytes above 0x7F count as negative
        {"\xe9", 256, 233, 168},
        {"\xe9", 65357, 32018, 25553},
        {"http://www.example.com/", 7951, 1982, 5235},
        {"http://www.example.com/", 65357, 33905, 29088},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hash_string_times33(c.key, c.size), c.times33) << '"' << c.key << "\" % " << c.size;
        EXPECT_EQ(hash_string_xor271(c.key, c.size), c.xor271) << '"' << c.key << "\" % " << c.size;
    }
}

TEST(HashFunctions, PrimeNear)
{
    struct {
        int n;
        int prime;
    } cases[] = {
        {1, 103},     {0, 103},       {-7, 103},      {103, 103},    {160, 229}, // ln 160 nearer ln 229
        {300, 229},   {5000, 6037},   {7951, 7951},   {100000, 65357}, {2000000000, 65357},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_prime_near(c.n), c.prime) << c.n;
}

struct Item {
    hash_link hash; // first, so that a link is the record
    char name[16];
    int freed;
};

static int cmpText(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Puts every key into bucket key[0] - 'a', so tests control chain order.
static unsigned int firstLetter(const void *key, unsigned int size)
{
    return static_cast<unsigned int>(static_cast<const char *>(key)[0] - 'a') % size;
}

static Item *newItem(const char *name)
{
    Item *i = new Item{};
    snprintf(i->name, sizeof(i->name), "%s", name);
    i->hash.key = i->name;
    return i;
}

static std::vector<std::string> walkAll(hash_table *t)
{
    std::vector<std::string> seen;
    hash_walk_start(t);
    while (hash_link *l = hash_walk_next(t))
        seen.push_back(static_cast<char *>(l->key));
    return seen;
}

TEST(HashTable, CreateJoinLookupRemove)
{
    hash_table *d = hash_create(cmpText, 0, hash_string_times33);
    EXPECT_EQ(d->size, 7951u);
    EXPECT_EQ(d->count, 0);
    EXPECT_EQ(hash_bucket_head(d, 7951), nullptr);
    hash_destroy(d);

    hash_table *t = hash_create(cmpText, 5, firstLetter);
    Item *a1 = newItem("apple"), *a2 = newItem("apple"), *b = newItem("berry");
    hash_join(t, &a1->hash);
    hash_join(t, &b->hash);
    hash_join(t, &a2->hash); // duplicates are not checked
    EXPECT_EQ(t->count, 3);
    EXPECT_EQ(hash_lookup(t, "apple"), &a2->hash) << "the most recent equal key comes first";
    EXPECT_EQ(hash_lookup(t, "berry"), &b->hash);
    EXPECT_EQ(hash_lookup(t, "avocado"), nullptr);
    EXPECT_EQ(hash_bucket_head(t, 0), &a2->hash);
    EXPECT_EQ(hash_bucket_head(t, 2), nullptr);

    hash_remove_link(t, &a2->hash);
    EXPECT_EQ(hash_lookup(t, "apple"), &a1->hash);
    hash_remove_link(t, &a1->hash);
    EXPECT_EQ(hash_lookup(t, "apple"), nullptr);
    EXPECT_EQ(t->count, 1);
    EXPECT_DEATH(hash_remove_link(t, &a1->hash), "0");
    hash_destroy(t);
    delete a1;
    delete a2;
    delete b;
}

TEST(HashTable, WalkOrderAndRemovalsDuringWalks)
{
    const char *names[] = {"a1", "a2", "c1", "e1", "e2", "e3"};
    struct {
        const char *remove_when;   // remove after this key was returned ...
        const char *victim;        // ... this link
        std::vector<std::string> expect;
    } cases[] = {
        {nullptr, nullptr, {"a2", "a1", "c1", "e3", "e2", "e1"}},
        // the cursor (next to return) goes: the walk continues with its successor
        {"a2", "a1", {"a2", "c1", "e3", "e2", "e1"}},
        // the cursor is the last of its chain: the walk moves to the next bucket
        {"e2", "e1", {"a2", "a1", "c1", "e3", "e2"}},
        // removing the link just returned keeps the walk valid
        {"c1", "c1", {"a2", "a1", "c1", "e3", "e2", "e1"}},
        {"a2", "e3", {"a2", "a1", "c1", "e2", "e1"}},
    };
    for (const auto &c : cases) {
        hash_table *t = hash_create(cmpText, 6, firstLetter);
        std::vector<Item *> items;
        for (const char *n : names) {
            items.push_back(newItem(n));
            hash_join(t, &items.back()->hash);
        }
        std::vector<std::string> seen;
        hash_walk_start(t);
        while (hash_link *l = hash_walk_next(t)) {
            seen.push_back(static_cast<char *>(l->key));
            if (c.remove_when && seen.back() == c.remove_when)
                hash_remove_link(t, hash_lookup(t, c.victim));
        }
        EXPECT_EQ(seen, c.expect) << (c.victim ? c.victim : "no removal");
        EXPECT_EQ(t->next, nullptr);
        EXPECT_EQ(walkAll(t).size(), c.victim ? 5u : 6u) << "a new walk starts after the end";
        hash_destroy(t);
        for (Item *i : items)
            delete i;
    }
    hash_table *empty = hash_create(cmpText, 3, firstLetter);
    EXPECT_TRUE(walkAll(empty).empty());
    hash_destroy(empty);
}

static std::vector<Item *> freedItems;

static void freeItem(void *p)
{
    Item *i = static_cast<Item *>(p);
    i->freed++;
    freedItems.push_back(i);
}

TEST(HashTable, FreeAllItemsCallsOncePerLink)
{
    hash_table *t = hash_create(cmpText, 4, firstLetter);
    std::vector<Item *> items;
    for (const char *n : {"a", "b", "ab", "d", "dd", "c"}) {
        items.push_back(newItem(n));
        hash_join(t, &items.back()->hash);
    }
    freedItems.clear();
    hash_free_all_items(t, freeItem);
    hash_destroy(t);
    EXPECT_EQ(freedItems.size(), items.size());
    for (Item *i : items) {
        EXPECT_EQ(i->freed, 1) << i->name;
        delete i;
    }
}

TEST(HashTable, SecondWalkStartWhileWalkingFails)
{
    hash_table *t = hash_create(cmpText, 4, firstLetter);
    Item *a = newItem("a"), *b = newItem("b");
    hash_join(t, &a->hash);
    hash_join(t, &b->hash);
    hash_walk_start(t);
    EXPECT_NE(hash_walk_next(t), nullptr);
    EXPECT_DEATH(hash_walk_start(t), "NULL == hid->next");
    hash_destroy(t);
    delete a;
    delete b;
}
