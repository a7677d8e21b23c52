/*
 * Top-down splay trees.
 */
#include "lib/splay.h"

#include <vector>

// Sign of the latest comparison, data against the root that splaySplay returned. Every tree shares
// it, so it must be read before the next splay; splaying an empty tree leaves it unchanged.
int splayLastResult = 0;

// Returns the new root, which the caller must store in place of the old one: the match, or the
// last node reached when there is none.
SplayNode *splaySplay(const void *data, SplayNode *top, SplayCompareFunc *compare)
{
    if (top == nullptr)
        return nullptr;
    // Temporary header: N.right collects the nodes smaller than data, N.left the larger ones.
    SplayNode N = {nullptr, nullptr, nullptr};
    SplayNode *l = &N;
    SplayNode *r = &N;
    SplayNode *y;
    for (;;) {
        splayLastResult = compare(data, top);
        if (splayLastResult < 0) {
            if (top->left == nullptr)
                break;
            // Two steps the same way rotate first, which shortens long chains. Searching 1 in the
            // left chain 3, 2, 1 lifts 2 above 3, then links 2 to the right.
            if ((splayLastResult = compare(data, top->left)) < 0) {
                y = top->left; /* rotate right */
                top->left = y->right;
                y->right = top;
                top = y;
                // Stopping here keeps top non-null for the assembly.
                if (top->left == nullptr)
                    break;
            }
            r->left = top; /* link right */
            r = top;
            top = top->left;
        } else if (splayLastResult > 0) {
            if (top->right == nullptr)
                break;
            if ((splayLastResult = compare(data, top->right)) > 0) {
                y = top->right; /* rotate left */
                top->right = y->left;
                y->left = top;
                top = y;
                if (top->right == nullptr)
                    break;
            }
            l->right = top; /* link left */
            l = top;
            top = top->right;
        } else {
            break;
        }
    }
    // With nothing linked, l and r are still &N and top gets its own children back.
    l->right = top->left; /* assemble */
    r->left = top->right;
    top->left = N.right;
    top->right = N.left;
    return top;
}

SplayNode *splayInsert(void *data, SplayNode *top, SplayCompareFunc *compare)
{
    SplayNode *n = static_cast<SplayNode *>(xcalloc(1, sizeof(SplayNode)));
    n->data = data;
    if (top == nullptr)
        return n;
    top = splaySplay(data, top, compare);
    if (splayLastResult < 0) {
        n->left = top->left;
        n->right = top;
        // Its left subtree now belongs to n; leaving it here would give those nodes two parents.
        top->left = nullptr;
        return n;
    }
    if (splayLastResult > 0) {
        n->right = top->right;
        n->left = top;
        top->right = nullptr;
        return n;
    }
    xfree(n); /* duplicate: the caller keeps data */
    return top;
}

/* Post-order visit (left subtree, right subtree, node) with an explicit
 * stack: a tree built from sorted input is a chain as deep as it is long,
 * too deep for recursion. */
template <typename Visit>
static void splayPostOrder(SplayNode *top, Visit visit)
{
    if (top == nullptr)
        return;
    std::vector<std::pair<SplayNode *, bool>> stack;
    stack.emplace_back(top, false);
    while (!stack.empty()) {
        // A copy, since the pushes below may move the stack's storage.
        auto [node, children_done] = stack.back();
        if (children_done) {
            // The entry goes first because visit may free the node.
            stack.pop_back();
            visit(node);
            continue;
        }
        stack.back().second = true;
        // Pushed first, so the left subtree is on top and visited earlier.
        if (node->right)
            stack.emplace_back(node->right, false);
        if (node->left)
            stack.emplace_back(node->left, false);
    }
}

void splayDestroy(SplayNode *top, FreeFunc *free_func)
{
    splayPostOrder(top, [free_func](SplayNode *node) {
        if (free_func)
            free_func(node->data);
        xfree(node);
    });
}

// Items arrive children first, not in sorted order.
void splayWalk(SplayNode *top, SplayWalkFunc *walk, void *state)
{
    splayPostOrder(top, [walk, state](SplayNode *node) { walk(node->data, state); });
}
