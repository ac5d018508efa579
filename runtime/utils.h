// Containers of the channel code: a block pool that hands out zero-filled
// objects and never frees them one by one, a freelist of records of one size
// over such a pool, a singly linked list whose nodes come from such a pool
// and are recycled, and a fixed-capacity byte FIFO over caller-provided
// storage.
#pragma once

#include <cstddef>
#include <cstdint>

struct MemBlock {
  MemBlock *next;    // the block added before this one
  int32_t capacity;  // carve bytes after this header
  int32_t free;      // carve bytes not yet handed out
};
using MemPool = MemBlock *;

// Zero-filled space of at least size bytes (raised to a multiple of 4), or
// nullptr when pool is nullptr or memory is exhausted. Above 65528 bytes it
// logs the limit line and aborts.
void *memblk_alloc(MemPool *pool, size_t size);
// Tests and tools: releases every block of the pool and empties it. The
// daemon never releases a pool.
void memblk_release(MemPool *pool);

// Records of one size carved from a block pool: a record comes back
// zero-filled; a released one waits for the next request. Nothing goes back
// to the system, so a pool holds what its busiest moment needed, with no
// allocator header per record and no holes left between others.
struct RecordPool {
  MemPool blocks;
  void *free_records;  // released records, linked through their first word
  size_t record_size;  // as the first request gave it
};

// A zero-filled record of size bytes (at least a pointer's, the same for
// every call on the pool), or nullptr when memory is exhausted.
void *record_alloc(RecordPool *pool, size_t size);
// Gives the record back to the pool (nullptr: nothing).
void record_free(RecordPool *pool, void *record);

struct ListNode {
  uint32_t reserved;  // stays 0
  void *data;         // the element, not owned
  ListNode *next;
};

struct PooledList {
  MemPool pool;
  int32_t count;
  int32_t refs;  // always 0 here
  ListNode *head;
  ListNode *tail;
  ListNode *free_nodes;  // recycled nodes, linked through next
};

PooledList *list_new();
// As list_new, with a first block of first_block bytes (at least a block
// header, the list header and one node) for a list that holds a few elements
// at a time; once that block is full the nodes come from 4096-byte blocks as
// for any list.
PooledList *list_new_sized(size_t first_block);
int list_append(PooledList *list, void *element);
// Removes the first node holding element; 0, or -1 when there is none.
int list_remove(PooledList *list, void *element);
ListNode *list_head(PooledList *list);
ListNode *list_next(ListNode *node);
void *list_data(ListNode *node);
// Tests and tools: releases the list with its pool (header and nodes).
void list_release(PooledList *list);

struct ByteRing {
  uint16_t write_index;
  uint16_t read_index;
  int32_t capacity;  // at most 65535
  uint8_t *storage;  // the caller's
  int32_t count;
  uint8_t dropped;  // bytes lost to a full ring; stops at 255
};

void ring_init(ByteRing *ring, uint8_t *storage, int capacity);
void ring_clear(ByteRing *ring);
void ring_put(ByteRing *ring, uint8_t byte);
// The oldest byte (0..255), or 0 when empty.
int ring_get(ByteRing *ring);
int ring_count(const ByteRing *ring);
