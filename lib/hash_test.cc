// Hash tables: hash values, bucket-count choice, joins, lookups, removals,
// walks that survive removals, and tables that grow with their count.
#include "lib/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

TEST(HashFunctions, KnownValues)
{
    // Both hashes are fixed numbers, worked out for "abc": (97 * 33 + 98) * 33 + 99 = 108966, and
    // 108966 % 7951 = 5603. The xor hash reaches 27377 before the modulo, which gives 3524 for
    // size 7951 and 241 for size 256.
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
    // On the log scale two neighbouring primes meet at their geometric mean. For 4019 and 6037
    // that is about 4926, so 5000 goes to 6037 although 4019 is nearer by subtraction (981 against
    // 1037).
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

// A record with a text key. freed counts the calls of freeItem, so a record handed over twice
// shows up.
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
    // Expects a key that starts with a lower-case letter. The modulo keeps the result below size,
    // as HashFunc requires: with five buckets 'b' gives 1 and 'f' wraps round to 0.
    return static_cast<unsigned int>(static_cast<const char *>(key)[0] - 'a') % size;
}

// The caller deletes the record, since the table never frees one. Names longer than 15 characters
// are cut to fit the buffer.
static Item *newItem(const char *name)
{
    Item *i = new Item{};
    snprintf(i->name, sizeof(i->name), "%s", name);
    // The key points into the record itself, so an Item must stay at this address while it is in a
    // table; a copy would still point at the first one's name.
    i->hash.key = i->name;
    return i;
}

// Needs a table with no walk in progress. It runs the walk to its end, which leaves the cursor
// empty, so another walk can start afterwards.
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
    // The buckets are numbered 0 to 7950, so 7951 is the first index past the end.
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
    // "avocado" falls into bucket 0 with both apples, so this miss is decided by comparing keys
    // and not by an empty bucket.
    EXPECT_EQ(hash_lookup(t, "avocado"), nullptr);
    EXPECT_EQ(hash_bucket_head(t, 0), &a2->hash);
    EXPECT_EQ(hash_bucket_head(t, 2), nullptr);

    hash_remove_link(t, &a2->hash);
    EXPECT_EQ(hash_lookup(t, "apple"), &a1->hash);
    hash_remove_link(t, &a1->hash);
    EXPECT_EQ(hash_lookup(t, "apple"), nullptr);
    EXPECT_EQ(t->count, 1);
    // a1 is already unlinked, so the search of its bucket runs off the end into assert(0), whose
    // text the pattern matches. hash.cc undefines NDEBUG, so the check exists in release builds
    // too. The death runs in a child process, and t stays usable here.
    EXPECT_DEATH(hash_remove_link(t, &a1->hash), "0");
    hash_destroy(t);
    delete a1;
    delete a2;
    delete b;
}

TEST(HashTable, WalkOrderAndRemovalsDuringWalks)
{
    // Joins go to the head of a bucket, so the chains become a2 a1 in bucket 0, c1 in bucket 2 and
    // e3 e2 e1 in bucket 4. A full walk returns them in that order.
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
            // The names are unique, so the removal happens once per walk. By this time the cursor
            // already stands on the link after the one just returned: after "a2" it is on a1, and
            // removing a1 makes hash_remove_link move it on to c1.
            if (c.remove_when && seen.back() == c.remove_when)
                hash_remove_link(t, hash_lookup(t, c.victim));
        }
        EXPECT_EQ(seen, c.expect) << (c.victim ? c.victim : "no removal");
        // hash_walk_start asserts an empty cursor, so the walkAll below depends on this.
        EXPECT_EQ(t->next, nullptr);
        EXPECT_EQ(walkAll(t).size(), c.victim ? 5u : 6u) << "a new walk starts after the end";
        hash_destroy(t);
        for (Item *i : items)
            delete i;
    }
    // With all buckets empty the start scans to the end of the table and leaves no cursor, so the
    // first step returns none.
    hash_table *empty = hash_create(cmpText, 3, firstLetter);
    EXPECT_TRUE(walkAll(empty).empty());
    hash_destroy(empty);
}

// freeItem receives nothing but the record, so it reports through this list. A test clears it
// before use.
static std::vector<Item *> freedItems;

// The pointer passed in is the link, which is also the Item because hash is its first field. The
// record is counted but not deleted, so that the test can still read it.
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
    // The buckets still point at the records after this call, so nothing but hash_destroy may
    // follow on this table.
    hash_free_all_items(t, freeItem);
    hash_destroy(t);
    EXPECT_EQ(freedItems.size(), items.size());
    // The total alone would also fit one record passed twice and another left out; the count per
    // record rules that out.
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
    // Two links are needed here. After a is returned the cursor stands on b, which trips the
    // assertion below; with a single link the cursor would already be empty and a second start
    // would be allowed.
    EXPECT_NE(hash_walk_next(t), nullptr);
    EXPECT_DEATH(hash_walk_start(t), "NULL == hid->next");
    hash_destroy(t);
    delete a;
    delete b;
}

// Records keyed by a number, for the growing tables.
struct NumItem {
    // First, so that the bucket and group walks can cast a link back to its NumItem.
    hash_link hash;
    unsigned int v;
};

// Tells equal from different and gives no order, which is enough because the table tests the
// result against 0 alone.
static int cmpNum(const void *a, const void *b)
{
    return *static_cast<const unsigned int *>(a) != *static_cast<const unsigned int *>(b);
}

// The product wraps as unsigned arithmetic does. An odd multiplier maps different keys to
// different values, so two keys share a bucket only through the modulo or mask that follows.
static unsigned int scramble(const void *key)
{
    return *static_cast<const unsigned int *>(key) * 2654435761u;
}

// Keeps the rule of growing tables for any start size: a scrambled value of 20 is in bucket 6 of 7
// and in bucket 6 of 14, and 6 % 7 is 6 again.
static unsigned int numMod(const void *key, unsigned int size)
{
    return scramble(key) % size;
}

// Needs a power-of-two size. A value of 29 gives 5 for size 8 and 13 for size 16, and 13 % 8 is 5.
// With size 7 the mask would be 6 and the odd buckets would stay unused.
static unsigned int numMask(const void *key, unsigned int size)
{
    return scramble(key) & (size - 1);
}

// Each key points into its own vector element, so the vector gets its full size at once and must
// not grow or be copied later. Returning it hands over the same storage, which keeps the pointers
// valid.
static std::vector<NumItem> numItems(unsigned int n)
{
    std::vector<NumItem> items(n);
    for (unsigned int i = 0; i < n; i++) {
        items[i].v = i;
        items[i].hash.key = &items[i].v;
    }
    return items;
}

// Goes through the bucket heads and leaves the walk cursor alone. An empty table gives 0.
static size_t longestChain(hash_table *t)
{
    size_t longest = 0;
    for (unsigned int b = 0; b < t->size; b++) {
        size_t n = 0;
        for (hash_link *l = hash_bucket_head(t, b); l; l = l->next)
            n++;
        longest = std::max(longest, n);
    }
    return longest;
}

TEST(HashGrowing, KeepsAsManyBucketsAsLinksAndFindsEveryLinkMeanwhile)
{
    struct {
        const char *name;
        int size;
        HashFunc *hash;
    } cases[] = {
        {.name = "modulo, odd start", .size = 7, .hash = numMod},
        {.name = "mask, power-of-two start", .size = 8, .hash = numMask},
    };
    for (const auto &c : cases) {
        hash_table *t = hash_create_growing(cmpNum, c.size, c.hash);
        std::vector<NumItem> items = numItems(3000);
        for (unsigned int i = 0; i < items.size(); i++) {
            // From seven buckets, the eighth join makes the count 8 and splits bucket 0 into 0 and
            // 7. After that each join adds one bucket, so size and count stay equal up to 3000.
            hash_join(t, &items[i].hash);
            ASSERT_GE(t->size, static_cast<unsigned int>(t->count)) << c.name << " after " << i + 1;
            // every link joined so far, also those of the bucket just split
            for (unsigned int j = 0; j <= i; j += (i % 64 == 0) ? 1 : 37)
                ASSERT_EQ(hash_lookup(t, &items[j].v), &items[j].hash) << c.name << ": " << j << " of " << i + 1;
        }
        EXPECT_EQ(t->size, 3000u) << c.name;
        // The average is one link per bucket; the bound of 8 checks that the splits really spread
        // the chains.
        EXPECT_LE(longestChain(t), 8u) << c.name;
        // insert reports false in second for a link already in the set, which is how a repeated
        // visit is noticed.
        std::set<hash_link *> seen;
        hash_walk_start(t);
        while (hash_link *l = hash_walk_next(t))
            EXPECT_TRUE(seen.insert(l).second) << c.name << ": a link met twice";
        EXPECT_EQ(seen.size(), items.size()) << c.name;
        // Removal works out the bucket again from the key, so this also checks that addresses are
        // right on both sides of the split position.
        for (NumItem &i : items)
            hash_remove_link(t, &i.hash);
        EXPECT_EQ(t->count, 0) << c.name;
        EXPECT_EQ(longestChain(t), 0u) << c.name;
        EXPECT_EQ(t->size, 3000u) << c.name << ": a table never shrinks";
        hash_destroy(t);
    }
}

// A table reserved for the links to come holds them without a split, with
// the buckets their joins would have made; one that holds links already
// splits up to the size asked and keeps finding them.
TEST(HashGrowing, AReservedTableJoinsWithoutSplitting)
{
    struct {
        const char *name;
        int size;
        HashFunc *hash;
        unsigned int before; /* links joined before the reserve */
        unsigned int reserve;
        unsigned int size_after;
    } cases[] = {
        {.name = "empty, mask", .size = 8, .hash = numMask, .before = 0, .reserve = 3000, .size_after = 3000},
        {.name = "empty, modulo", .size = 7, .hash = numMod, .before = 0, .reserve = 3000, .size_after = 3000},
        {.name = "empty, a round's size", .size = 8, .hash = numMask, .before = 0, .reserve = 2048, .size_after = 2048},
        {.name = "empty, as large already", .size = 8, .hash = numMask, .before = 0, .reserve = 8, .size_after = 8},
        {.name = "holding links, mask", .size = 8, .hash = numMask, .before = 100, .reserve = 3000, .size_after = 3000},
        {.name = "holding links, modulo", .size = 7, .hash = numMod, .before = 100, .reserve = 3000, .size_after = 3000},
    };
    for (const auto &c : cases) {
        hash_table *t = hash_create_growing(cmpNum, c.size, c.hash);
        std::vector<NumItem> items = numItems(3000);
        for (unsigned int i = 0; i < c.before; i++)
            hash_join(t, &items[i].hash);
        // An empty table computes its round directly. From 8 buckets and 3000 asked, the round
        // doubles to 2048 and split becomes 952; from 7 it becomes 1792 and 1208. For 2048 split
        // is 0, and for 8 the call returns at once. The tables holding 100 links have 100 buckets
        // and split 2900 times.
        hash_reserve(t, c.reserve);
        EXPECT_EQ(t->size, c.size_after) << c.name;
        for (unsigned int i = c.before; i < c.reserve; i++)
            hash_join(t, &items[i].hash);
        // The count has now reached the bucket count but not passed it, and a join splits only
        // when it does.
        EXPECT_EQ(t->size, c.size_after) << c.name << ": the joins split nothing";
        for (unsigned int i = 0; i < c.reserve; i++)
            ASSERT_EQ(hash_lookup(t, &items[i].v), &items[i].hash) << c.name << ": " << i;
        EXPECT_LE(longestChain(t), 8u) << c.name;
        // it goes on growing past the size reserved
        for (unsigned int i = c.reserve; i < 3000; i++)
            hash_join(t, &items[i].hash);
        // Matters for the rows that reserved 2048 and 8, which have joined the rest of the 3000
        // links just above. In the others nothing was left to join.
        EXPECT_GE(t->size, 3000u) << c.name;
        for (unsigned int i = 0; i < 3000; i++)
            ASSERT_EQ(hash_lookup(t, &items[i].v), &items[i].hash) << c.name << ": " << i;
        hash_destroy(t);
    }
    // A walk's cursor keeps its chain: the reserve waits for a join after it.
    hash_table *t = hash_create_growing(cmpNum, 8, numMask);
    std::vector<NumItem> items = numItems(4);
    for (NumItem &i : items)
        hash_join(t, &i.hash);
    // The table must hold a link here: starting a walk on an empty table leaves no cursor, and the
    // reserve would then go ahead.
    hash_walk_start(t);
    hash_reserve(t, 1000);
    EXPECT_EQ(t->size, 8u);
    hash_destroy(t);
}

// Records that hold their key themselves: the link's key field is theirs,
// and a table that read it would follow a pointer to nowhere.
struct InlineItem {
    hash_link hash; // hash.key holds the record's own value
    // The key, found by its offset from the start of the record.
    unsigned int v;
};

TEST(HashInline, ReadsKeysInPlaceAndLeavesTheLinkKeyFieldAlone)
{
    struct {
        const char *name;
        int size;
        HashFunc *hash;
    } cases[] = {
        {.name = "modulo, odd start", .size = 7, .hash = numMod},
        {.name = "mask, power-of-two start", .size = 8, .hash = numMask},
    };
    // Not the address of anything the test owns. A table that used it as a key would read from
    // there, and one that wrote the field would fail the comparison at the end.
    void *const theirs = reinterpret_cast<void *>(static_cast<uintptr_t>(0x5a5a5a5a5a5aULL));
    for (const auto &c : cases) {
        hash_table *t = hash_create_inline(cmpNum, c.size, c.hash, offsetof(InlineItem, v));
        // Sized up front, because the table keeps the addresses of the links inside the elements.
        std::vector<InlineItem> items(2000);
        for (unsigned int i = 0; i < items.size(); i++) {
            items[i].v = i;
            items[i].hash.key = theirs;
            hash_join(t, &items[i].hash);
        }
        EXPECT_EQ(t->size, 2000u) << c.name;
        for (InlineItem &i : items) {
            ASSERT_EQ(hash_lookup(t, &i.v), &i.hash) << c.name << ": " << i.v;
            // The chain is returned without comparing keys, so its first link may belong to
            // another key of the same bucket and the search has to be done here.
            hash_link *l = hash_key_chain(t, &i.v);
            while (l && l != &i.hash)
                l = l->next;
            ASSERT_EQ(l, &i.hash) << c.name << ": " << i.v << " is not in the chain of its key";
        }
        unsigned int absent = 5000;
        EXPECT_EQ(hash_lookup(t, &absent), nullptr) << c.name;
        std::set<hash_link *> seen;
        // From the start size 8, 2000 buckets mean a round of 1024. Group 5 is then buckets 5 and
        // 1029, while group 1000 is bucket 1000 alone, since 2024 lies past the end.
        for (unsigned int g = 0, n = hash_group_count(t); g < n; g++)
            for (unsigned int b = g; b < t->size; b += n)
                for (hash_link *l = hash_bucket_head(t, b); l; l = l->next)
                    EXPECT_TRUE(seen.insert(l).second) << c.name << ": a link met twice";
        EXPECT_EQ(seen.size(), items.size()) << c.name;
        // Removes the even keys; the loop below expects the odd ones to be found and the even ones
        // to be gone.
        for (unsigned int i = 0; i < items.size(); i += 2)
            hash_remove_link(t, &items[i].hash);
        for (InlineItem &i : items) {
            EXPECT_EQ(hash_lookup(t, &i.v), i.v % 2 ? &i.hash : nullptr) << c.name << ": " << i.v;
            EXPECT_EQ(i.hash.key, theirs) << c.name << ": the table wrote the link's key field";
        }
        EXPECT_EQ(t->count, 1000) << c.name;
        hash_destroy(t);
    }
}

TEST(HashGrowing, FixedTablesKeepTheirSize)
{
    hash_table *t = hash_create(cmpNum, 7, numMod);
    std::vector<NumItem> items = numItems(500);
    for (NumItem &i : items)
        hash_join(t, &i.hash);
    // 500 links share seven buckets, about 71 to a chain, and lookups must still find them.
    EXPECT_EQ(t->size, 7u);
    for (NumItem &i : items)
        EXPECT_EQ(hash_lookup(t, &i.v), &i.hash);
    hash_destroy(t);
}

TEST(HashGrowing, TheNewestOfEqualKeysStaysFirstAcrossSplits)
{
    hash_table *t = hash_create_growing(cmpNum, 2, numMod);
    std::vector<NumItem> items = numItems(400);
    NumItem older{}, newer{};
    // 1000 lies outside the keys 0 to 399 of the other records, so these two are the only equal
    // pair.
    older.v = newer.v = 1000;
    older.hash.key = &older.v;
    newer.hash.key = &newer.v;
    hash_join(t, &older.hash);
    // Joining 200 links between the two equal keys, and 200 more after them, makes buckets split
    // both before and after newer arrives.
    for (unsigned int i = 0; i < 200; i++)
        hash_join(t, &items[i].hash);
    hash_join(t, &newer.hash);
    for (unsigned int i = 200; i < 400; i++)
        hash_join(t, &items[i].hash);
    EXPECT_GE(t->size, 400u);
    // A split appends to the tails of both new chains. If it pushed links at the head instead, it
    // would reverse their order and older could be found first.
    EXPECT_EQ(hash_lookup(t, &older.v), &newer.hash);
    // The link is found by its address, not by its key, so older stays.
    hash_remove_link(t, &newer.hash);
    EXPECT_EQ(hash_lookup(t, &older.v), &older.hash);
    hash_destroy(t);
}

TEST(HashGrowing, JoinsDuringAWalkSplitNothingAndLaterJoinsCatchUp)
{
    hash_table *t = hash_create_growing(cmpNum, 4, numMod);
    std::vector<NumItem> items = numItems(200);
    for (unsigned int i = 0; i < 100; i++)
        hash_join(t, &items[i].hash);
    ASSERT_EQ(t->size, 100u);
    std::set<hash_link *> seen;
    hash_walk_start(t);
    unsigned int joined = 100;
    while (hash_link *l = hash_walk_next(t)) {
        seen.insert(l);
        // The 50 joins fall in the first 50 steps, while the cursor still has links ahead. Once
        // the last link has been returned the cursor is empty, and a join made in that step would
        // split.
        if (joined < 150)
            hash_join(t, &items[joined++].hash);
        EXPECT_EQ(t->size, 100u) << "no split while the walk runs";
    }
    // Just the first 100 links are checked: one joined during the walk is missed when its bucket
    // has been passed already.
    for (unsigned int i = 0; i < 100; i++)
        EXPECT_EQ(seen.count(&items[i].hash), 1u) << i;
    EXPECT_EQ(t->count, 150);
    // each join now splits twice until the table has caught up
    hash_join(t, &items[joined++].hash);
    // The count is 151 against 100 buckets, so this join uses both of its splits.
    EXPECT_EQ(t->size, 102u);
    while (joined < 200)
        hash_join(t, &items[joined++].hash);
    // Each of the 50 joins after the walk adds two buckets and one link: 100 + 2 * 50 and 150 + 50
    // meet at 200.
    EXPECT_EQ(t->size, 200u);
    for (NumItem &i : items)
        EXPECT_EQ(hash_lookup(t, &i.v), &i.hash) << i.v;
    hash_destroy(t);
}

// A walk bucket by bucket spread over turns of the loop, with joins and
// removals between two buckets, as the index's validation and listings do.
TEST(HashGrowing, BucketWalkWithSplitsBetweenStepsMissesNoLink)
{
    hash_table *t = hash_create_growing(cmpNum, 8, numMask);
    std::vector<NumItem> items = numItems(4000);
    for (unsigned int i = 0; i < 1000; i++)
        hash_join(t, &items[i].hash);
    std::set<hash_link *> removed;
    std::vector<int> met(items.size(), 0);
    unsigned int joined = 1000;
    // The size is read again on each step because the joins below add buckets. A size saved before
    // the loop would miss links that a split has moved past it.
    for (unsigned int b = 0; b < t->size; b++) {
        for (hash_link *l = hash_bucket_head(t, b); l; l = l->next)
            met[static_cast<NumItem *>(static_cast<void *>(l))->v]++;
        // hash_bucket_head sets no cursor, so these joins do split. The 3000 links still to come
        // need 1000 steps, and the table starts with 1000 buckets.
        for (int k = 0; k < 3 && joined < items.size(); k++)
            hash_join(t, &items[joined++].hash);
        if (b % 5 == 0 && b + 1 < 1000 && !removed.count(&items[b + 1].hash)) {
            hash_remove_link(t, &items[b + 1].hash);
            removed.insert(&items[b + 1].hash);
        }
    }
    EXPECT_EQ(joined, 4000u);
    for (unsigned int i = 0; i < 1000; i++) {
        if (!removed.count(&items[i].hash)) {
            // At least once, not exactly once: when a bucket already visited is split, the links
            // it gives up are met again in the new bucket.
            EXPECT_GE(met[i], 1) << "link " << i << " was in the table all along";
        }
    }
    hash_destroy(t);
}

// The same walk by groups, with the joins, splits and removals between two
// groups: each link that was in the table all along is met exactly once,
// none twice (a bucket walk meets the links of a split bucket again).
TEST(HashGrowing, GroupWalkWithSplitsBetweenStepsMeetsEachLinkOnce)
{
    struct {
        const char *name;
        int size;
        HashFunc *hash;
    } cases[] = {
        {.name = "mask, power-of-two start", .size = 8, .hash = numMask},
        {.name = "modulo, odd start", .size = 7, .hash = numMod},
    };
    for (const auto &c : cases) {
        hash_table *t = hash_create_growing(cmpNum, c.size, c.hash);
        std::vector<NumItem> items = numItems(4000);
        for (unsigned int i = 0; i < 1000; i++)
            hash_join(t, &items[i].hash);
        std::set<hash_link *> removed;
        std::vector<int> met(items.size(), 0);
        unsigned int joined = 1000;
        const unsigned int start_size = t->size;
        // Fixed for the whole walk, although the table's round size goes on doubling. It is 512
        // for the start size 8 and 896 for 7, each with 1000 buckets in use.
        const unsigned int groups = hash_group_count(t);
        ASSERT_LT(groups, t->size) << c.name << ": the walk starts in the middle of a round of splits";
        for (unsigned int g = 0; g < groups; g++) {
            // The size is read again here too, so a group takes in its buckets made since the
            // start. With 512 groups, a value of 1541 is in bucket 517 of 1024 and 1541 of 2048,
            // both in group 5.
            for (unsigned int b = g; b < t->size; b += groups)
                for (hash_link *l = hash_bucket_head(t, b); l; l = l->next)
                    met[static_cast<NumItem *>(static_cast<void *>(l))->v]++;
            for (int k = 0; k < 5 && joined < items.size(); k++)
                hash_join(t, &items[joined++].hash);
            if (g % 5 == 0 && g + 1 < 1000 && !removed.count(&items[g + 1].hash)) {
                hash_remove_link(t, &items[g + 1].hash);
                removed.insert(&items[g + 1].hash);
            }
        }
        EXPECT_GT(t->size, 2 * start_size) << c.name << ": the table grew during the walk";
        for (unsigned int i = 0; i < items.size(); i++) {
            // Links joined during the walk count here as well: they are met once, or not at all
            // when their group was taken before they arrived.
            EXPECT_LE(met[i], 1) << c.name << ": link " << i << " met twice";
            if (i < 1000 && !removed.count(&items[i].hash)) {
                EXPECT_EQ(met[i], 1) << c.name << ": link " << i << " was in the table all along";
            }
        }
        hash_destroy(t);
    }
}
