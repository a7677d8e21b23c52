/*
 * In-memory object data: the chain of 4096-byte pages that holds the bytes
 * of an object between its origin offset and its end. Data is appended at
 * the end and freed from the front; once the object is complete its last
 * page is cut to the bytes it holds. Used by the store entries (appends,
 * completion), the store clients (copies) and the swap-out (copies and
 * frees).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Size of one data page; page buffers come from the "Store Mem Buffer" pool. */
#define SM_PAGE_SIZE 4096

/* One page of object data. Every page but the last is full. */
struct mem_node {
    char *data;     /* size bytes: a buffer of the page pool, or a cut one */
    mem_node *next; /* following page, or none */
    int len;        /* bytes used, 1 .. size */
    int size;       /* SM_PAGE_SIZE, or len once memTrimTail cut the page */
};

/* The pages of one object: the window [origin_offset, origin_offset + held). */
struct MemPageList {
    mem_node *head;
    mem_node *tail;
    int64_t origin_offset; /* object offset of the first byte of head */
    unsigned int freed;    /* counts the frees of pages, which end every cursor */
};

/* A reader's place in a list: the page its last copy ended in and the object
 * offset of that page, so that its next copy need not walk from the first
 * page. Good until a page of the list is freed; all zero is no place. */
struct MemPageCursor {
    const mem_node *node;
    int64_t node_offset;
    unsigned int freed;
};

/* Bytes of page buffers held by all objects: SM_PAGE_SIZE for each page of
 * the pool, and the size of each cut last page. */
extern int64_t store_mem_bytes;
/* The part of store_mem_bytes held by cut last pages, outside the pool. */
extern int64_t store_mem_trimmed_bytes;

/* Appends len bytes at the end of the list, topping up the last page first. */
void memAppend(MemPageList *mem, const char *data, int64_t len);

/*
 * Copies up to size bytes of the object, starting at object offset offset,
 * into buf; returns the number copied (0 for an empty list or an offset at or
 * beyond the data held). REQUIRES: size > 0 for a non-empty list.
 */
int64_t memCopy(const MemPageList *mem, int64_t offset, char *buf, size_t size);
/* The same, starting from the reader's place when it is still good and not
 * beyond offset, and leaving the place where this copy ended in *cursor. */
int64_t memCopyAt(const MemPageList *mem, MemPageCursor *cursor, int64_t offset, char *buf, size_t size);

/*
 * Frees the pages that end at or before target, always keeping the last page;
 * returns the new origin offset. REQUIRES: target is not below data already
 * freed.
 */
int64_t memFreeUpto(MemPageList *mem, int64_t target);

/* Gives a last page that holds fewer than SM_PAGE_SIZE bytes a buffer of
 * exactly its bytes and returns its page to the pool, so that a complete
 * object holds no unused bytes. A cut page takes no more appends: the next
 * append starts a new page. Copy cursors stay good. */
void memTrimTail(MemPageList *mem);

/* Frees every page; the list is empty with origin offset 0 afterwards. */
void memFreeAllPages(MemPageList *mem);
