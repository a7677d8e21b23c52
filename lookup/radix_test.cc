// The radix tree over IPv4 networks as the AS database keys them (5-byte
// keys and masks, bits from offset 8): longest matches, exact lookups,
// refused inserts, deletes that keep the rest reachable, walk order, and a
// random run checked against a plain list.
#include "lookup/radix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The node lives inside the route and lookups return its address, so the tests identify a route by
// comparing with &node. A Route must therefore stay at one address while it is in the tree, which
// is why the lists hold unique_ptr: a growing vector moves the pointers, not the nodes.
struct Route {
    unsigned char key[5];
    unsigned char mask[5];
    RadixNode node;
    std::string name;
};

void fill(unsigned char *k, uint32_t host_order)
{
    uint32_t n = htonl(host_order);
    k[0] = 5;
    memcpy(k + 1, &n, 4);
}

uint32_t maskOf(int len)
{
    // Length 0 needs its own case because shifting a 32-bit value by 32 is undefined. Length 8
    // shifts by 24 and gives 0xff000000; len must lie in 0 to 32.
    return len == 0 ? 0 : 0xffffffffu << (32 - len);
}

uint32_t addr(const char *dotted)
{
    struct in_addr a;
    EXPECT_EQ(1, inet_aton(dotted, &a)) << dotted;
    return ntohl(a.s_addr);
}

class RadixTest : public ::testing::Test {
  protected:
    RadixNodeHead *head = nullptr;
    std::vector<std::unique_ptr<Route>> routes;

    void SetUp() override
    {
        // The limit that the 41-byte key in ExactLookupAndRefusedInserts exceeds by one.
        max_keylen = 40;
        rn_init();
        // Offset 8 skips the length byte, so branching starts at the first address bit.
        ASSERT_EQ(1, rn_newhead(&head, 8));
    }
    // Takes out the routes still present, so both counters must end at zero; a node left behind by
    // an earlier delete shows up here in whichever test caused it. The deletes come before the
    // routes member is destroyed, while the nodes still exist.
    void TearDown() override
    {
        for (auto &r : routes)
            rn_delete(r->key, r->mask, head);
        EXPECT_EQ(0, head->rnh_routes);
        EXPECT_EQ(0, head->rnh_branches);
        rn_freehead(head);
    }
    /* "a.b.c.d/len" inserted; the route, or NULL when refused. */
    Route *add(const char *net)
    {
        std::string s(net);
        size_t slash = s.find('/');
        auto r = std::make_unique<Route>();
        fill(r->key, addr(s.substr(0, slash).c_str()));
        fill(r->mask, maskOf(std::stoi(s.substr(slash + 1))));
        r->name = net;
        // On a refusal the unique_ptr frees the route at return, so routes lists just the accepted
        // ones, in the order of their insertion.
        if (rn_addnet(r->key, r->mask, head, &r->node) == nullptr)
            return nullptr;
        routes.push_back(std::move(r));
        return routes.back().get();
    }
    // Translates the node found into the name of its route. A node that belongs to no listed route
    // gives "?" and not "none", so a stale or foreign node cannot pass for a miss.
    std::string best(const char *dotted)
    {
        unsigned char k[5];
        fill(k, addr(dotted));
        RadixNode *rn = rn_bestmatch(k, head);
        for (auto &r : routes)
            if (rn == &r->node)
                return r->name;
        return rn ? "?" : "none";
    }
    // Finds the route by the exact text given to add, not by its prefix. The tree lets go of the
    // node before erase frees the Route that contains it.
    bool remove(const char *net)
    {
        for (auto it = routes.begin(); it != routes.end(); ++it) {
            if ((*it)->name == net) {
                RadixNode *rn = rn_delete((*it)->key, (*it)->mask, head);
                EXPECT_EQ(&(*it)->node, rn) << net;
                routes.erase(it);
                return rn != nullptr;
            }
        }
        return false;
    }
    // Collects names in the order in which rn_walk visits the nodes. The callback is a plain
    // function pointer, so the lambda cannot capture, and Ctx carries the fixture and the output
    // through arg.
    std::vector<std::string> walk()
    {
        std::vector<std::string> out;
        struct Ctx {
            RadixTest *t;
            std::vector<std::string> *out;
        } ctx{this, &out};
        rn_walk(
            head,
            [](RadixNode *rn, void *arg) {
                Ctx *c = (Ctx *)arg;
                for (auto &r : c->t->routes)
                    if (rn == &r->node)
                        c->out->push_back(r->name);
                return 0;
            },
            &ctx);
        return out;
    }
};

TEST_F(RadixTest, LongestMatchChoosesTheMostSpecificNetwork)
{
    for (const char *n : {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "192.168.0.0/16",
                          "192.168.1.128/25", "172.16.0.0/12", "10.1.2.3/32"})
        ASSERT_NE(nullptr, add(n)) << n;
    const struct {
        const char *address;
        const char *route;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3/32"},     {"10.1.2.4", "10.1.2.0/24"},
        {"10.1.3.1", "10.1.0.0/16"},     {"10.200.0.1", "10.0.0.0/8"},
        {"11.0.0.1", "none"},            {"192.168.1.200", "192.168.1.128/25"},
        {"192.168.1.100", "192.168.0.0/16"}, {"172.31.255.255", "172.16.0.0/12"},
        {"172.32.0.0", "none"},          {"9.255.255.255", "none"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.route, best(c.address)) << c.address;
    // The default route goes in last: it must catch what had no match before and still lose to
    // every longer prefix.
    ASSERT_NE(nullptr, add("0.0.0.0/0"));
    EXPECT_EQ("0.0.0.0/0", best("11.0.0.1"));
    EXPECT_EQ("0.0.0.0/0", best("255.255.255.255"));
    EXPECT_EQ("10.1.2.3/32", best("10.1.2.3"));
}

TEST_F(RadixTest, ExactLookupAndRefusedInserts)
{
    // Both routes have the same key and differ only in the mask, so the mask has to decide which
    // one rn_exact finds.
    ASSERT_NE(nullptr, add("10.0.0.0/8"));
    ASSERT_NE(nullptr, add("10.0.0.0/16"));
    // the same prefix again, also written with host bits set
    EXPECT_EQ(nullptr, add("10.0.0.0/8"));
    EXPECT_EQ(nullptr, add("10.9.9.9/8"));

    unsigned char k[5], m[5];
    fill(k, addr("10.0.0.0"));
    fill(m, maskOf(8));
    // Index 0 is the /8, since the refused inserts were not added to routes.
    EXPECT_EQ(&routes[0]->node, rn_exact(k, m, head));
    fill(m, maskOf(12));
    EXPECT_EQ(nullptr, rn_exact(k, m, head)); // a prefix between the two is no route
    EXPECT_EQ(nullptr, rn_delete(k, m, head));

    // a mask with a hole is refused; so is a key longer than max_keylen
    RadixNode node;
    fill(m, 0xff00ff00u);
    EXPECT_EQ(nullptr, rn_addnet(k, m, head, &node));
    // The first byte claims a length of 41; the array is larger than that, so a read of the
    // claimed length stays inside it.
    unsigned char longkey[41 + 1] = {41};
    fill(m, maskOf(8));
    EXPECT_EQ(nullptr, rn_addnet(longkey, m, head, &node));
    // Still the two accepted routes: neither the refused inserts nor the failed delete changed the
    // count.
    EXPECT_EQ(2, head->rnh_routes);
}

TEST_F(RadixTest, DeletesKeepTheOtherRoutesReachable)
{
    for (const char *n : {"10.0.0.0/8", "10.1.0.0/16", "10.128.0.0/9", "10.1.1.0/24", "10.1.128.0/17"})
        ASSERT_NE(nullptr, add(n)) << n;
    // a route with two subtrees below it, one with one, and a leaf
    EXPECT_TRUE(remove("10.1.0.0/16"));
    EXPECT_EQ("10.1.1.0/24", best("10.1.1.1"));
    EXPECT_EQ("10.1.128.0/17", best("10.1.200.1"));
    EXPECT_EQ("10.0.0.0/8", best("10.1.2.1"));
    EXPECT_TRUE(remove("10.0.0.0/8"));
    EXPECT_EQ("none", best("10.1.2.1"));
    EXPECT_EQ("10.128.0.0/9", best("10.129.0.1"));
    EXPECT_TRUE(remove("10.1.1.0/24"));
    EXPECT_EQ("10.1.128.0/17", best("10.1.200.1"));
    EXPECT_EQ((std::vector<std::string>{"10.1.128.0/17", "10.128.0.0/9"}), walk());
    // deleted routes can be inserted again
    EXPECT_NE(nullptr, add("10.1.0.0/16"));
    EXPECT_EQ("10.1.0.0/16", best("10.1.2.1"));
}

TEST_F(RadixTest, WalkGoesInOrderAndMayDeleteTheRouteItIsGiven)
{
    for (const char *n : {"192.168.0.0/16", "10.1.0.0/16", "0.0.0.0/0", "10.0.0.0/8", "10.0.0.0/9", "128.0.0.0/1"})
        ASSERT_NE(nullptr, add(n)) << n;
    EXPECT_EQ((std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8", "10.0.0.0/9", "10.1.0.0/16",
                                        "128.0.0.0/1", "192.168.0.0/16"}),
              walk());
    // a walk that deletes each route as it goes empties the tree
    int seen = rn_walk(
        head,
        [](RadixNode *rn, void *arg) {
            RadixNodeHead *h = (RadixNodeHead *)arg;
            // The callback removes the very node it was handed, so rn_walk must not depend on that
            // node's place in the tree after the call.
            EXPECT_EQ(rn, rn_delete(rn->rn_key, rn->rn_mask, h));
            return 0;
        },
        head);
    EXPECT_EQ(0, seen);
    EXPECT_EQ(0, head->rnh_routes);
    EXPECT_EQ(0, head->rnh_branches);
    // The tree no longer holds these routes; if they stayed listed, TearDown would delete them a
    // second time.
    routes.clear();
    // a non-zero answer stops the walk and is returned
    add("10.0.0.0/8");
    add("11.0.0.0/8");
    int calls = 0;
    EXPECT_EQ(7, rn_walk(
                     head,
                     [](RadixNode *, void *arg) {
                         ++*(int *)arg;
                         return 7;
                     },
                     &calls));
    // Two routes are present, so a single call shows that the walk stopped at the first non-zero
    // answer.
    EXPECT_EQ(1, calls);
}

// Random inserts and deletes, each longest match checked against a scan of
// the routes present.
TEST_F(RadixTest, RandomRunAgreesWithAPlainList)
{
    // The fixed seed makes a failing step number reproducible.
    std::mt19937 rng(1234);
    struct Net {
        uint32_t a;
        int len;
    };
    // The pool owns all 400 routes for the whole test, in the tree or not, so node addresses stay
    // fixed. pool, nets and in share their indexes, and in[i] says whether route i is in the tree
    // now.
    std::vector<std::unique_ptr<Route>> pool;
    std::vector<Net> nets;
    std::vector<bool> in;
    for (int i = 0; i < 400; i++) {
        // Lengths run from 0 to 32, so default routes and host routes both occur.
        int len = (int)(rng() % 33);
        // few distinct top bits, so prefixes nest and collide often
        uint32_t a = (rng() & 0xf0f0ffffu) & maskOf(len);
        // The address is stored already masked, which lets scan and the duplicate check compare it
        // directly.
        nets.push_back({a, len});
        auto r = std::make_unique<Route>();
        fill(r->key, a);
        fill(r->mask, maskOf(len));
        pool.push_back(std::move(r));
        in.push_back(false);
    }
    // The reference answer: the index of the longest present prefix containing x, or -1. Ties need
    // no rule, because two equal prefixes are never present together.
    auto scan = [&](uint32_t x) -> int {
        int found = -1;
        for (size_t i = 0; i < nets.size(); i++)
            if (in[i] && (x & maskOf(nets[i].len)) == nets[i].a &&
                (found < 0 || nets[i].len > nets[found].len))
                found = (int)i;
        return found;
    };
    for (int step = 0; step < 4000; step++) {
        size_t i = rng() % nets.size();
        Route *r = pool[i].get();
        if (!in[i]) {
            // The pool may hold the same prefix at several indexes. While one copy is in the tree
            // the others must be refused; a refused one keeps in[i] false and can be tried again
            // at a later step.
            bool dup = false;
            for (size_t j = 0; j < nets.size(); j++)
                dup |= in[j] && nets[j].a == nets[i].a && nets[j].len == nets[i].len;
            RadixNode *rn = rn_addnet(r->key, r->mask, head, &r->node);
            ASSERT_EQ(dup, rn == nullptr) << step;
            in[i] = rn != nullptr;
        } else {
            ASSERT_EQ(&r->node, rn_delete(r->key, r->mask, head)) << step;
            in[i] = false;
        }
        for (int probe = 0; probe < 5; probe++) {
            uint32_t x = rng() & 0xf0f0ffffu;
            // The first probe starts from a network in the pool, present or not, because purely
            // random addresses would seldom reach the long prefixes. The random low bit also tries
            // the neighbour of a /32.
            if (probe == 0)
                x = nets[rng() % nets.size()].a | (rng() & 1);
            unsigned char k[5];
            fill(k, x);
            RadixNode *got = rn_bestmatch(k, head);
            int want = scan(x);
            ASSERT_EQ(want < 0 ? nullptr : &pool[want]->node, got) << "step " << step;
        }
    }
    EXPECT_EQ((int)std::count(in.begin(), in.end(), true), head->rnh_routes);
    // These routes are not in the fixture's list, so they must leave the tree here, before the
    // pool frees them and before TearDown expects zero counters.
    for (size_t i = 0; i < nets.size(); i++)
        if (in[i])
            rn_delete(pool[i]->key, pool[i]->mask, head);
}

} // namespace
