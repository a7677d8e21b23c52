/*
 * A radix tree of routes: keys with contiguous masks (prefixes), kept in a
 * path-compressed binary trie, with exact lookups, the longest-prefix match,
 * ordered walks and deletions. Keys and masks are byte strings whose first
 * byte is their length in bytes, that byte included; bits are compared from
 * the head's bit offset on, so the length byte can stay out of the
 * comparison. The AS-number database keeps its IPv4 networks here.
 *
 * Route nodes belong to the caller, who hands one to rn_addnet and gets it
 * back from rn_delete; a route node holds pointers to the caller's key and
 * mask, which must live as long as the route is in the tree. The branch
 * nodes that join routes are the tree's own.
 */
#pragma once

/* Flags of a RadixNode. */
#define RNF_NORMAL 1 /* a node made by the tree for branching */
#define RNF_ACTIVE 4 /* a route currently in a tree */

/* One node: a route (the caller's) or a branch (the tree's). Each node
 * stands for the prefix of its first rn_bits bits (counted from the head's
 * offset) of rn_key; the children extend that prefix by a 0 or a 1 bit. */
struct RadixNode {
    RadixNode *rn_parent;
    RadixNode *rn_child[2];
    const unsigned char *rn_key;  /* the route's key, or the branch's own copy */
    const unsigned char *rn_mask; /* the route's mask; NULL for a branch */
    int rn_bits;                  /* prefix length in bits */
    int rn_flags;                 /* RNF_* */
    unsigned char *rn_own_key;    /* a branch's key storage; NULL for a route */
};

/* One tree. */
struct RadixNodeHead {
    RadixNode *rnh_top; /* the shortest prefix; NULL while empty */
    int rnh_offset;     /* bit offset at which comparisons start */
    int rnh_routes;     /* routes in the tree */
    int rnh_branches;   /* branch nodes in the tree */
};

/* Called for every route of a walk; non-zero stops the walk. */
typedef int RadixWalkFunc(RadixNode *rn, void *arg);

/* The longest key and mask, in bytes (length byte included), any tree
 * handles. Must be set (1 .. 255) before rn_init. */
extern int max_keylen;

/* Prepares the radix code: without max_keylen it writes
 * "rn_init: radix functions require max_keylen be set\n" to standard error
 * and does nothing. Calling it again changes nothing. */
void rn_init(void);

/* A new empty tree comparing bits from offset on; stored in *head. Returns
 * 1, or 0 when rn_init has not prepared the code. The tree is freed with
 * rn_freehead. */
int rn_newhead(RadixNodeHead **head, int offset);

/* Frees an empty tree (routes still in it are left to their owners, which
 * must not use them with this tree again). NULL is ignored. */
void rn_freehead(RadixNodeHead *head);

/*
 * Inserts the route of key under mask, using node (the caller's, zeroed or
 * unused) as its record; key bits beyond the mask are ignored. Returns node,
 * or NULL when the tree already holds a route with the same prefix, when the
 * mask is not contiguous (ones, then only zeros) or when key or mask is
 * longer than max_keylen.
 */
RadixNode *rn_addnet(const unsigned char *key, const unsigned char *mask, RadixNodeHead *head,
                     RadixNode *node);

/* The route with exactly the prefix of key under mask, or NULL. */
RadixNode *rn_exact(const unsigned char *key, const unsigned char *mask, RadixNodeHead *head);

/* The most specific route whose prefix key matches, or NULL. */
RadixNode *rn_bestmatch(const unsigned char *key, RadixNodeHead *head);

/* Takes the route with exactly that prefix out of the tree and returns it
 * (now the caller's to free), or NULL when there is none. */
RadixNode *rn_delete(const unsigned char *key, const unsigned char *mask, RadixNodeHead *head);

/*
 * Calls f(route, arg) on every route in order (a shorter prefix before the
 * longer ones inside it, 0 bits before 1 bits). Stops at the first non-zero
 * answer and returns it; 0 after the last route. The next route is found
 * before f is called, so f may delete the route it is given (and no other).
 */
int rn_walk(RadixNodeHead *head, RadixWalkFunc *f, void *arg);

/* The prefix length of a route's mask (0 .. its bits). */
int rn_masklen(const RadixNode *rn);
