// Callback-data registry: lock/free/valid sequences, when the free routine
// runs, misuse that must fail, the page text, a table that grows, and
// entries used again.
#include "runtime/cbdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/mem.h"

static void initOnce()
{
    static bool done = false;
    if (!done) {
        cbdataInit();
        memInit();
        done = true;
    }
}

struct Record {
    int freed;
};

static std::vector<std::pair<void *, int>> freeCalls;

static void recordFree(void *p, int id)
{
    freeCalls.emplace_back(p, id);
    static_cast<Record *>(p)->freed++;
}

TEST(Cbdata, NoneIsAccepted)
{
    initOnce();
    cbdataLock(nullptr);
    cbdataUnlock(nullptr);
    EXPECT_EQ(cbdataValid(nullptr), 0);
}

TEST(Cbdata, Sequences)
{
    initOnce();
    // ops: A add, L lock, U unlock, F free, V valid (expects the digit after it)
    struct {
        const char *ops;
        int frees_at_end;      // calls of the free routine
        bool registered_at_end;
    } cases[] = {
        {"AF", 1, false},                 // no lock: freed at once
        {"ALFU", 1, false},               // freed by the last unlock
        {"ALV1U", 0, true},               // lock and unlock alone free nothing
        {"ALV1UF", 1, false},
        {"ALLFV0UV0U", 1, false},         // two locks: the second unlock frees
        {"ALFV0", 0, true},               // declared freed, still locked: kept
        {"ALLUFV0U", 1, false},
    };
    for (const auto &c : cases) {
        Record r = {0};
        int before = cbdataCount;
        freeCalls.clear();
        int locks = 0;
        bool declared_freed = false;
        for (const char *op = c.ops; *op; ++op) {
            switch (*op) {
            case 'A':
                cbdataAdd(&r, recordFree, 42);
                break;
            case 'L':
                cbdataLock(&r);
                ++locks;
                break;
            case 'U':
                cbdataUnlock(&r);
                --locks;
                break;
            case 'F':
                cbdataFree(&r);
                declared_freed = true;
                break;
            case 'V':
                ++op;
                EXPECT_EQ(cbdataValid(&r), *op - '0') << c.ops << " at " << (op - c.ops);
                break;
            }
            if (op[1] != '\0') {
                EXPECT_EQ(r.freed, 0) << c.ops << ": freed too early, at " << (op - c.ops);
            }
        }
        EXPECT_EQ(r.freed, c.frees_at_end) << c.ops;
        if (c.frees_at_end) {
            ASSERT_EQ(freeCalls.size(), 1u);
            EXPECT_EQ(freeCalls[0].first, &r);
            EXPECT_EQ(freeCalls[0].second, 42) << "the id comes back unchanged";
        }
        EXPECT_EQ(cbdataCount, before + (c.registered_at_end ? 1 : 0)) << c.ops;
        if (c.registered_at_end) { // leave nothing behind for the next case
            if (!declared_freed)
                cbdataFree(&r);
            while (locks-- > 0)
                cbdataUnlock(&r);
            EXPECT_EQ(r.freed, 1) << c.ops;
        }
        EXPECT_EQ(cbdataCount, before);
    }
}

TEST(Cbdata, WithoutFreeRoutineOnlyTheEntryGoes)
{
    initOnce();
    int before = cbdataCount;
    Record r = {0};
    cbdataAdd(&r, nullptr, 0);
    cbdataFree(&r);
    EXPECT_EQ(cbdataCount, before);
    EXPECT_EQ(r.freed, 0);
}

TEST(Cbdata, XfreeReleasesHeapRecords)
{
    initOnce();
    void *p = xcalloc(1, 64);
    cbdataAdd(p, cbdataXfree, 7);
    cbdataLock(p);
    cbdataFree(p);
    cbdataUnlock(p); // the sanitizer reports a leak or double free otherwise
    EXPECT_EXIT(cbdataLock(p), testing::KilledBySignal(SIGABRT), "assertion failed: cbdata:[0-9]+: \"c != NULL\"");
}

static Record reused = {0};
static int reregistered = 0;

// A free routine may use the registry, even registering the same address.
static void freeAndRegisterAgain(void *p, int)
{
    if (!reregistered++)
        cbdataAdd(p, nullptr, 0);
}

TEST(Cbdata, FreeRoutineMayRegisterAgain)
{
    initOnce();
    int before = cbdataCount;
    cbdataAdd(&reused, freeAndRegisterAgain, 0);
    cbdataFree(&reused);
    EXPECT_EQ(reregistered, 1);
    EXPECT_EQ(cbdataCount, before + 1);
    cbdataLock(&reused);
    EXPECT_EQ(cbdataValid(&reused), 1);
    cbdataUnlock(&reused);
    cbdataFree(&reused);
    EXPECT_EQ(cbdataCount, before);
}

TEST(Cbdata, MisuseFails)
{
    initOnce();
    static Record r;
    const char *nolock = "assertion failed: cbdata:[0-9]+: \"c->locks > 0\"";
    const char *unknown = "assertion failed: cbdata:[0-9]+: \"c != NULL\"";
    EXPECT_DEATH(cbdataLock(&r), unknown);
    EXPECT_DEATH(cbdataUnlock(&r), unknown);
    EXPECT_DEATH(cbdataValid(&r), unknown);
    EXPECT_DEATH(cbdataFree(&r), unknown);
    EXPECT_DEATH(cbdataAdd(nullptr, nullptr, 0), "assertion failed: cbdata:[0-9]+: \"p\"");
    cbdataAdd(&r, nullptr, 0);
    EXPECT_DEATH(cbdataAdd(&r, nullptr, 0), "\"c->key == NULL\"");
    EXPECT_DEATH(cbdataUnlock(&r), nolock);
    EXPECT_DEATH(cbdataValid(&r), nolock) << "validity may be asked only under a lock";
    cbdataFree(&r);
    EXPECT_DEATH(cbdataFree(&r), unknown) << "a record freed for real is unknown";
}

// Records a few bytes apart, as the allocator and the pools place small
// ones, spread over the slots instead of sharing a run per 256 bytes.
TEST(Cbdata, NearbyRecordsSpreadOverTheBuckets)
{
    const struct {
        unsigned int step;
        unsigned int buckets;
    } cases[] = {{16, 4096}, {48, 4096}, {256, 4096}, {16, 600}, {64, 256}};
    static char area[4096 * 256];
    for (const auto &t : cases) {
        std::vector<int> load(t.buckets, 0);
        int most = 0;
        for (unsigned int i = 0; i < t.buckets; i++) {
            unsigned int b = cbdataHash(area + (size_t)i * t.step, t.buckets);
            ASSERT_LT(b, t.buckets);
            most = std::max(most, ++load[b]);
        }
        EXPECT_LE(most, 4) << "records " << t.step << " bytes apart in " << t.buckets << " buckets";
    }
}

// The page's lines, the count line first and then one per entry in the
// order of the table's slots, sorted here.
static std::vector<std::string> pageLines()
{
    MemBuf mb;
    memBufDefInit(&mb);
    Packer p;
    packerToMemInit(&p, &mb);
    cbdataReport(&p);
    std::vector<std::string> lines;
    std::string text(mb.buf, mb.size);
    packerClean(&p);
    memBufClean(&mb);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "every line ends with a newline";
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    if (!lines.empty())
        std::sort(lines.begin() + 1, lines.end());
    return lines;
}

static std::string entryLine(const void *p, const char *state, int locks)
{
    char line[64];
    snprintf(line, sizeof(line), "%20p %10s %d locks\n", p, state, locks);
    return line;
}

TEST(Cbdata, PageText)
{
    initOnce();
    static char area[3][16];
    char *a = area[0], *b = area[1], *c = area[2];
    int before = cbdataCount;
    ASSERT_EQ(before, 0) << "the other tests leave nothing registered";
    cbdataAdd(a, nullptr, 0);
    cbdataAdd(b, nullptr, 0);
    cbdataAdd(c, nullptr, 0);
    cbdataLock(b);
    cbdataLock(c);
    cbdataLock(c);
    cbdataFree(c);

    std::vector<std::string> expect = {"3 cbdata entries\n", entryLine(a, "VALID", 0), entryLine(b, "VALID", 1),
                                       entryLine(c, "NOT VALID", 2)};
    std::sort(expect.begin() + 1, expect.end());
    EXPECT_EQ(pageLines(), expect);

    cbdataUnlock(c);
    cbdataUnlock(c);
    cbdataUnlock(b);
    cbdataFree(b);
    cbdataFree(a);
    EXPECT_EQ(cbdataCount, 0);
}

// More records than the slots it starts with: the table grows, every record
// stays found meanwhile, and the page lists each of them once.
TEST(Cbdata, TableGrowsWithTheRegistrations)
{
    initOnce();
    ASSERT_EQ(cbdataCount, 0) << "the other tests leave nothing registered";
    const int n = 600;
    static char area[(n + 1024) * 256];
    uintptr_t base = (reinterpret_cast<uintptr_t>(area) + 0x3FFFF) & ~static_cast<uintptr_t>(0x3FFFF);
    ASSERT_LE(base + n * 256, reinterpret_cast<uintptr_t>(area) + sizeof(area));
    std::vector<char *> recs;
    for (int i = 0; i < n; i++) {
        recs.push_back(reinterpret_cast<char *>(base + static_cast<uintptr_t>(i) * 256));
        cbdataAdd(recs.back(), nullptr, 0);
        for (int j = 0; j <= i; j += 7) {
            cbdataLock(recs[j]);
            ASSERT_EQ(cbdataValid(recs[j]), 1) << j << " of " << i + 1;
            cbdataUnlock(recs[j]);
        }
    }
    std::vector<std::string> expect = {"600 cbdata entries\n"};
    for (char *r : recs)
        expect.push_back(entryLine(r, "VALID", 0));
    std::sort(expect.begin() + 1, expect.end());
    EXPECT_EQ(pageLines(), expect);
    for (char *r : recs)
        cbdataFree(r);
    EXPECT_EQ(cbdataCount, 0);
}

// Records freed in a random order out of one run of neighbouring slots that
// wraps round the end of the table: each removal closes its gap, and every
// record left is still found, with its own lock count. The addresses are
// never dereferenced: they are picked for homes 65533..65535, 0 and 1 of a
// table of 65,536 slots, which are the last three and the first two slots of
// any smaller table as well.
TEST(Cbdata, RemovalsInsideARunKeepTheRestFound)
{
    initOnce();
    ASSERT_EQ(cbdataCount, 0) << "the other tests leave nothing registered";
    const unsigned int homes[] = {65533, 65534, 65535, 0, 1};
    const int per_home = 24;
    std::vector<char *> recs;
    int found[5] = {0};
    for (uintptr_t k = 1; recs.size() < 5 * per_home && k < (1u << 26); k++) {
        char *p = reinterpret_cast<char *>(static_cast<uintptr_t>(0x10000000) + 16 * k);
        for (int h = 0; h < 5; h++) {
            if (cbdataHash(p, 65536) == homes[h] && found[h] < per_home) {
                found[h]++;
                recs.push_back(p);
            }
        }
    }
    ASSERT_EQ(recs.size(), 5u * per_home);
    const int n = (int)recs.size();
    for (int i = 0; i < n; i++) {
        cbdataAdd(recs[i], nullptr, 0);
        for (int k = 0; k < i % 3; k++)
            cbdataLock(recs[i]);
    }
    std::vector<int> order(n);
    for (int i = 0; i < n; i++)
        order[i] = i;
    uint32_t seed = 12345;
    for (int i = n - 1; i > 0; i--) {
        seed = seed * 1103515245u + 12345u;
        std::swap(order[i], order[(seed >> 8) % (uint32_t)(i + 1)]);
    }
    std::vector<bool> gone(n, false);
    for (int step = 0; step < n; step++) {
        int i = order[step];
        for (int k = 0; k < i % 3; k++)
            cbdataUnlock(recs[i]);
        cbdataFree(recs[i]);
        gone[i] = true;
        for (int j = 0; j < n; j++) {
            if (gone[j])
                continue;
            cbdataLock(recs[j]);
            ASSERT_EQ(cbdataValid(recs[j]), 1) << j << " after " << step + 1 << " removals";
            cbdataUnlock(recs[j]);
        }
        ASSERT_EQ(cbdataCount, n - step - 1);
    }
    EXPECT_DEATH(cbdataLock(recs[0]), "\"c != NULL\"");
}

// Locks held while the table grows under them: a record freed while locked
// stays registered and invalid through the moves, and goes with its last
// unlock, its free routine called once.
TEST(Cbdata, LocksHeldWhileTheTableGrowsKeepTheirRecords)
{
    initOnce();
    ASSERT_EQ(cbdataCount, 0) << "the other tests leave nothing registered";
    const int held = 20, more = 2000;
    // 256 bytes apart, as large records lie
    struct alignas(256) Spaced : Record {};
    std::vector<Spaced> heldRecs(held), moreRecs(more);
    for (Spaced &r : heldRecs) {
        cbdataAdd(&r, recordFree, 7);
        cbdataLock(&r);
    }
    for (int i = 0; i < held; i += 2)
        cbdataFree(&heldRecs[i]);
    for (Spaced &r : moreRecs)
        cbdataAdd(&r, nullptr, 0);
    freeCalls.clear();
    for (int i = 0; i < held; i++) {
        EXPECT_EQ(cbdataValid(&heldRecs[i]), i % 2) << i;
        cbdataUnlock(&heldRecs[i]);
        EXPECT_EQ(heldRecs[i].freed, i % 2 == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(freeCalls.size(), static_cast<size_t>(held / 2));
    EXPECT_EQ(cbdataCount, held / 2 + more);
    for (int i = 1; i < held; i += 2)
        cbdataFree(&heldRecs[i]);
    for (Spaced &r : moreRecs)
        cbdataFree(&r);
    EXPECT_EQ(cbdataCount, 0);
}

// Entries given back are used again: registrations past the number kept
// and again after them start valid, unlocked and with their own routine.
TEST(Cbdata, EntriesUsedAgainStartAfresh)
{
    initOnce();
    ASSERT_EQ(cbdataCount, 0) << "the other tests leave nothing registered";
    std::vector<Record> recs(3000);
    for (int round = 0; round < 2; round++) {
        freeCalls.clear();
        for (Record &r : recs) {
            r.freed = 0;
            cbdataAdd(&r, round ? recordFree : nullptr, round);
            cbdataLock(&r);
            cbdataLock(&r);
        }
        for (Record &r : recs) {
            EXPECT_EQ(cbdataValid(&r), 1);
            cbdataFree(&r);
            EXPECT_EQ(cbdataValid(&r), 0);
            cbdataUnlock(&r);
            cbdataUnlock(&r);
        }
        EXPECT_EQ(cbdataCount, 0);
        EXPECT_EQ(freeCalls.size(), round ? recs.size() : 0u);
        for (const auto &call : freeCalls)
            EXPECT_EQ(call.second, 1);
    }
}
