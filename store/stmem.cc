/*
 * In-memory object data in 4096-byte pages: append at the end, copy out
 * from an object offset, free from the front, cut the last page to size.
 * The page buffers recycle through the "Store Mem Buffer" pool, cut last
 * pages through size classes of this module; the nodes are plain heap
 * records.
 */
#include "store/stmem.h"

#include <algorithm>
#include <cstring>

#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

int64_t store_mem_bytes = 0;
int64_t store_mem_trimmed_bytes = 0;

/* Cut last pages are blocks of a size class, SM_TAIL_CLASS bytes apart, cut
 * from chunks of SM_TAIL_CHUNK bytes and kept on a free list per class once
 * given back. Every 1 KB miss cuts one; from the C library, whose per-thread
 * caches end below these sizes, each was a search of its sorted bins, a
 * twentieth of the miss. Under the address sanitizer each cut page is a
 * block of its own from the C library, of its length, freed there
 * (MEM_SEPARATE_OBJECTS): a read past its bytes, or after it was given
 * back, is reported. */
#define SM_TAIL_CLASS 64
#define SM_TAIL_CLASSES (SM_PAGE_SIZE / SM_TAIL_CLASS)
#define SM_TAIL_CHUNK (64 * 1024)

struct TailBlock {
    TailBlock *next;
};

static TailBlock *tailFree[SM_TAIL_CLASSES + 1];
static char *tailChunk = nullptr;
static size_t tailChunkLeft = 0;
/* Every chunk, never given back, chained through its first SM_TAIL_CLASS
 * bytes: a list that outlives the static destructors, so that the leak
 * check at exit still sees every chunk held. */
static char *tailChunks = nullptr;

static int tailClassOf(int len)
{
    return (len + SM_TAIL_CLASS - 1) / SM_TAIL_CLASS;
}

static void tailPush(char *data, int c)
{
    TailBlock *b = reinterpret_cast<TailBlock *>(data);
    b->next = tailFree[c];
    tailFree[c] = b;
}

static char *tailAlloc(int len)
{
    const int c = tailClassOf(len);
    xassert(len > 0 && c <= SM_TAIL_CLASSES);
    if (MEM_SEPARATE_OBJECTS)
        return static_cast<char *>(xmalloc((size_t)len));
    char *block;
    if (tailFree[c]) {
        block = reinterpret_cast<char *>(tailFree[c]);
        tailFree[c] = tailFree[c]->next;
    } else {
        const size_t gross = (size_t)c * SM_TAIL_CLASS;
        if (tailChunkLeft < gross) {
            /* the rest of the old chunk joins the free list of its size */
            if (tailChunkLeft >= SM_TAIL_CLASS)
                tailPush(tailChunk, (int)(tailChunkLeft / SM_TAIL_CLASS));
            char *chunk = (char *)xmalloc(SM_TAIL_CHUNK);
            *reinterpret_cast<char **>(chunk) = tailChunks;
            tailChunks = chunk;
            tailChunk = chunk + SM_TAIL_CLASS;
            tailChunkLeft = SM_TAIL_CHUNK - SM_TAIL_CLASS;
        }
        block = tailChunk;
        tailChunk += gross;
        tailChunkLeft -= gross;
    }
    return block;
}

static void memFreeNode(mem_node *p)
{
    if (p->size == SM_PAGE_SIZE) {
        memFree(p->data, MEM_STORE_MEM_BUFFER);
    } else {
        if (MEM_SEPARATE_OBJECTS)
            xfree(p->data);
        else
            tailPush(p->data, tailClassOf(p->size));
        store_mem_trimmed_bytes -= p->size;
    }
    store_mem_bytes -= p->size;
    xfree(p);
}

void memAppend(MemPageList *mem, const char *data, int64_t len)
{
    debug(19, 6)("memAppend: len %d\n", (int)len);
    if (mem->tail && mem->tail->len < mem->tail->size) {
        int64_t n = std::min<int64_t>(len, mem->tail->size - mem->tail->len);
        memcpy(mem->tail->data + mem->tail->len, data, (size_t)n);
        mem->tail->len += (int)n;
        data += n;
        len -= n;
    }
    while (len > 0) {
        int64_t n = std::min<int64_t>(len, SM_PAGE_SIZE);
        mem_node *p = (mem_node *)xcalloc(1, sizeof(mem_node));
        p->next = nullptr;
        p->len = (int)n;
        p->size = SM_PAGE_SIZE;
        p->data = (char *)memAllocate(MEM_STORE_MEM_BUFFER);
        store_mem_bytes += SM_PAGE_SIZE;
        memcpy(p->data, data, (size_t)n);
        if (mem->tail)
            mem->tail->next = p;
        else
            mem->head = p;
        mem->tail = p;
        data += n;
        len -= n;
    }
}

int64_t memCopy(const MemPageList *mem, int64_t offset, char *buf, size_t size)
{
    MemPageCursor none = {};
    return memCopyAt(mem, &none, offset, buf, size);
}

int64_t memCopyAt(const MemPageList *mem, MemPageCursor *cursor, int64_t offset, char *buf, size_t size)
{
    debug(19, 6)("memCopy: offset %lld: size %d\n", (long long)offset, (int)size);
    const mem_node *p = mem->head;
    if (p == nullptr)
        return 0;
    xassert(size > 0);
    /* Callers never ask for bytes below the window; a negative page position
     * would read outside the page. */
    xassert(offset >= mem->origin_offset);
    int64_t t = mem->origin_offset;
    /* A page is freed only from the head, and any free ends every cursor:
     * a cursor of the same count still names a page of this list. */
    if (cursor->node && cursor->freed == mem->freed && cursor->node_offset >= t && cursor->node_offset <= offset) {
        p = cursor->node;
        t = cursor->node_offset;
    }
    while (offset > t + p->len) {
        t += p->len;
        p = p->next;
        if (p == nullptr) {
            debug(19, 1)("memCopy: p->next == NULL\n");
            return 0;
        }
    }
    size_t copied = 0;
    int64_t pos = offset - t;
    size_t n = std::min<size_t>(size, (size_t)(p->len - pos));
    memcpy(buf, p->data + pos, n);
    copied += n;
    while (p->next != nullptr && copied < size) {
        t += p->len;
        p = p->next;
        n = std::min<size_t>(size - copied, (size_t)p->len);
        memcpy(buf + copied, p->data, n);
        copied += n;
    }
    cursor->node = p;
    cursor->node_offset = t;
    cursor->freed = mem->freed;
    return (int64_t)copied;
}

int64_t memFreeUpto(MemPageList *mem, int64_t target)
{
    int64_t current = mem->origin_offset;
    mem_node *p = mem->head;
    while (p != nullptr && current + p->len <= target) {
        if (p == mem->tail) {
            /* the last page always stays */
            mem->head = p;
            mem->origin_offset = current;
            return current;
        }
        mem_node *next = p->next;
        current += p->len;
        memFreeNode(p);
        mem->freed++;
        p = next;
    }
    mem->head = p;
    if (p == nullptr)
        mem->tail = nullptr;
    mem->origin_offset = current;
    if (current < target)
        return current;
    xassert(current == target);
    return current;
}

void memTrimTail(MemPageList *mem)
{
    mem_node *p = mem->tail;
    if (p == nullptr || p->len == p->size)
        return;
    char *data = tailAlloc(p->len);
    memcpy(data, p->data, (size_t)p->len);
    memFree(p->data, MEM_STORE_MEM_BUFFER);
    store_mem_bytes -= p->size - p->len;
    store_mem_trimmed_bytes += p->len;
    p->data = data;
    p->size = p->len;
}

void memFreeAllPages(MemPageList *mem)
{
    mem_node *p = mem->head;
    while (p != nullptr) {
        mem_node *next = p->next;
        memFreeNode(p);
        p = next;
    }
    mem->head = mem->tail = nullptr;
    mem->origin_offset = 0;
    mem->freed++;
}
