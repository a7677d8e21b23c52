/*
 * In-memory object data in 4096-byte pages: append at the end, copy out
 * from an object offset, free from the front, cut the last page to size.
 * The page buffers recycle through the "Store Mem Buffer" pool; cut last
 * pages and the nodes are plain heap records.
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

static void memFreeNode(mem_node *p)
{
    if (p->size == SM_PAGE_SIZE) {
        memFree(p->data, MEM_STORE_MEM_BUFFER);
    } else {
        xfree(p->data);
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
    char *data = (char *)xmalloc((size_t)p->len);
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
