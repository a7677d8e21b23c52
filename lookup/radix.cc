/*
 * The radix tree: a path-compressed binary trie of prefixes. Every branch
 * node has two children; a route node may have none, one or two. Inserting
 * a route adds its node and at most one branch; deleting one removes its
 * node and at most one branch (or puts a branch in its place when it had
 * two children), so the caller's node is never kept by the tree.
 */
#include "lookup/radix.h"

#include <cstdio>
#include <cstring>

#include "lib/util.h"

int max_keylen = 0;

static int rn_initialised = 0;

void rn_init(void)
{
    if (rn_initialised)
        return;
    if (max_keylen <= 0 || max_keylen > 255) {
        fprintf(stderr, "rn_init: radix functions require max_keylen be set\n");
        return;
    }
    rn_initialised = 1;
}

int rn_newhead(RadixNodeHead **head, int offset)
{
    if (!rn_initialised)
        return 0;
    RadixNodeHead *h = (RadixNodeHead *)xcalloc(1, sizeof(RadixNodeHead));
    h->rnh_offset = offset;
    *head = h;
    return 1;
}

void rn_freehead(RadixNodeHead *head)
{
    xfree(head);
}

/* Bit i (counted from the head's offset) of key; bits past the key's
 * length read as 0. */
static int rn_bit(const RadixNodeHead *head, const unsigned char *key, int i)
{
    int b = head->rnh_offset + i;
    int byte = b >> 3;
    if (byte >= key[0])
        return 0;
    return (key[byte] >> (7 - (b & 7))) & 1;
}

/* The most bits any key of this tree can have. */
static int rn_maxbits(const RadixNodeHead *head)
{
    return max_keylen * 8 - head->rnh_offset;
}

/* Leading bits on which a and b agree, at most limit. */
static int rn_common(const RadixNodeHead *head, const unsigned char *a, const unsigned char *b,
                     int limit)
{
    int i = 0;
    while (i < limit && rn_bit(head, a, i) == rn_bit(head, b, i))
        i++;
    return i;
}

/* The prefix length of mask, or -1 when it is not ones followed by zeros
 * or is too long; no mask covers the whole key. */
static int rn_prefixlen(const RadixNodeHead *head, const unsigned char *key,
                        const unsigned char *mask)
{
    if (key[0] > max_keylen)
        return -1;
    if (mask == nullptr) {
        int bits = key[0] * 8 - head->rnh_offset;
        return bits < 0 ? 0 : bits;
    }
    if (mask[0] > max_keylen)
        return -1;
    int total = mask[0] * 8 - head->rnh_offset;
    int len = 0;
    while (len < total && rn_bit(head, mask, len))
        len++;
    for (int i = len; i < total; i++) {
        if (rn_bit(head, mask, i))
            return -1;
    }
    return len;
}

static int rn_is_route(const RadixNode *rn)
{
    return rn->rn_mask != nullptr;
}

/* Puts neu where old hangs (under old's parent, or at the top). */
static void rn_replace(RadixNodeHead *head, RadixNode *old, RadixNode *neu)
{
    RadixNode *p = old->rn_parent;
    if (neu)
        neu->rn_parent = p;
    if (p == nullptr)
        head->rnh_top = neu;
    else
        p->rn_child[p->rn_child[1] == old] = neu;
}

static RadixNode *rn_newbranch(RadixNodeHead *head, const unsigned char *key, int bits)
{
    RadixNode *b = (RadixNode *)xcalloc(1, sizeof(RadixNode));
    b->rn_own_key = (unsigned char *)xcalloc(1, (size_t)max_keylen);
    memcpy(b->rn_own_key, key, key[0] < max_keylen ? key[0] : max_keylen);
    b->rn_own_key[0] = (unsigned char)max_keylen;
    b->rn_key = b->rn_own_key;
    b->rn_bits = bits;
    b->rn_flags = RNF_NORMAL;
    head->rnh_branches++;
    return b;
}

static void rn_freebranch(RadixNodeHead *head, RadixNode *b)
{
    head->rnh_branches--;
    xfree(b->rn_own_key);
    xfree(b);
}

static void rn_adopt(RadixNode *parent, int side, RadixNode *child)
{
    parent->rn_child[side] = child;
    if (child)
        child->rn_parent = parent;
}

RadixNode *rn_addnet(const unsigned char *key, const unsigned char *mask, RadixNodeHead *head,
                     RadixNode *node)
{
    int bits = rn_prefixlen(head, key, mask);
    if (bits < 0 || mask == nullptr)
        return nullptr;
    memset(node, 0, sizeof(*node));
    node->rn_key = key;
    node->rn_mask = mask;
    node->rn_bits = bits;
    node->rn_flags = RNF_ACTIVE;
    RadixNode *parent = nullptr;
    RadixNode *n = head->rnh_top;
    while (n) {
        int limit = bits < n->rn_bits ? bits : n->rn_bits;
        int common = rn_common(head, key, n->rn_key, limit);
        if (common < n->rn_bits) {
            if (common == bits) {
                /* The new prefix contains n's. */
                rn_replace(head, n, node);
                rn_adopt(node, rn_bit(head, n->rn_key, bits), n);
            } else {
                /* The prefixes part at bit common. */
                RadixNode *b = rn_newbranch(head, key, common);
                rn_replace(head, n, b);
                rn_adopt(b, rn_bit(head, n->rn_key, common), n);
                rn_adopt(b, rn_bit(head, key, common), node);
            }
            head->rnh_routes++;
            return node;
        }
        if (n->rn_bits == bits) {
            if (rn_is_route(n))
                return nullptr;
            /* A branch stands at this prefix already: the route takes its
             * place. */
            rn_replace(head, n, node);
            rn_adopt(node, 0, n->rn_child[0]);
            rn_adopt(node, 1, n->rn_child[1]);
            rn_freebranch(head, n);
            head->rnh_routes++;
            return node;
        }
        parent = n;
        n = n->rn_child[rn_bit(head, key, n->rn_bits)];
    }
    if (parent == nullptr)
        head->rnh_top = node;
    else
        rn_adopt(parent, rn_bit(head, key, parent->rn_bits), node);
    head->rnh_routes++;
    return node;
}

RadixNode *rn_exact(const unsigned char *key, const unsigned char *mask, RadixNodeHead *head)
{
    int bits = rn_prefixlen(head, key, mask);
    if (bits < 0)
        return nullptr;
    RadixNode *n = head->rnh_top;
    while (n && n->rn_bits <= bits) {
        if (rn_common(head, key, n->rn_key, n->rn_bits) < n->rn_bits)
            return nullptr;
        if (n->rn_bits == bits)
            return rn_is_route(n) ? n : nullptr;
        n = n->rn_child[rn_bit(head, key, n->rn_bits)];
    }
    return nullptr;
}

RadixNode *rn_bestmatch(const unsigned char *key, RadixNodeHead *head)
{
    if (key[0] > max_keylen)
        return nullptr;
    const int maxbits = rn_maxbits(head);
    RadixNode *best = nullptr;
    RadixNode *n = head->rnh_top;
    while (n) {
        if (rn_common(head, key, n->rn_key, n->rn_bits) < n->rn_bits)
            break;
        if (rn_is_route(n))
            best = n;
        if (n->rn_bits >= maxbits)
            break;
        n = n->rn_child[rn_bit(head, key, n->rn_bits)];
    }
    return best;
}

RadixNode *rn_delete(const unsigned char *key, const unsigned char *mask, RadixNodeHead *head)
{
    RadixNode *n = rn_exact(key, mask, head);
    if (n == nullptr)
        return nullptr;
    RadixNode *c0 = n->rn_child[0];
    RadixNode *c1 = n->rn_child[1];
    if (c0 && c1) {
        /* The two subtrees still part at this prefix. */
        RadixNode *b = rn_newbranch(head, n->rn_key, n->rn_bits);
        rn_replace(head, n, b);
        rn_adopt(b, 0, c0);
        rn_adopt(b, 1, c1);
    } else if (c0 || c1) {
        rn_replace(head, n, c0 ? c0 : c1);
    } else {
        RadixNode *p = n->rn_parent;
        rn_replace(head, n, nullptr);
        if (p && !rn_is_route(p)) {
            /* A branch left with one child joins nothing any more. */
            RadixNode *only = p->rn_child[0] ? p->rn_child[0] : p->rn_child[1];
            rn_replace(head, p, only);
            rn_freebranch(head, p);
        }
    }
    head->rnh_routes--;
    n->rn_parent = nullptr;
    n->rn_child[0] = n->rn_child[1] = nullptr;
    n->rn_flags &= ~RNF_ACTIVE;
    return n;
}

/* The node after n in pre-order, or NULL. */
static RadixNode *rn_next(RadixNode *n)
{
    if (n->rn_child[0])
        return n->rn_child[0];
    if (n->rn_child[1])
        return n->rn_child[1];
    while (n->rn_parent) {
        RadixNode *p = n->rn_parent;
        if (n == p->rn_child[0] && p->rn_child[1])
            return p->rn_child[1];
        n = p;
    }
    return nullptr;
}

static RadixNode *rn_nextroute(RadixNode *n)
{
    do {
        n = rn_next(n);
    } while (n && !rn_is_route(n));
    return n;
}

int rn_walk(RadixNodeHead *head, RadixWalkFunc *f, void *arg)
{
    RadixNode *n = head->rnh_top;
    if (n && !rn_is_route(n))
        n = rn_nextroute(n);
    while (n) {
        RadixNode *next = rn_nextroute(n);
        int rc = f(n, arg);
        if (rc != 0)
            return rc;
        n = next;
    }
    return 0;
}

int rn_masklen(const RadixNode *rn)
{
    return rn->rn_bits;
}
