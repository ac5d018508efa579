/*
 * Exercises the block pool, the record pool, the pooled list and the byte ring through their
 * functions, and also reads their fields and compares addresses to pin down the memory layout.
 * Expected sizes are computed from sizeof and the carve step, so the same checks hold with 4-byte
 * and 8-byte pointers. Each test builds its own pool, list or ring.
 */
#include "runtime/utils.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <vector>

namespace {

// Repeats CARVE_STEP, which is private to utils.cc; the two have to change together or the
// expected layouts below go wrong.
constexpr int32_t STEP = alignof(void *) > 4 ? alignof(void *) : 4;
// What a request really takes from a block: 4 bytes cost 4 with a step of 4, but 8 with a step of
// 8.
int32_t carved(size_t size) { return static_cast<int32_t>((size + STEP - 1) / STEP * STEP); }

TEST(Memblk, SizesAreRaisedToMultiplesOfFourAndZeroFilled) {
  MemPool pool = nullptr;
  EXPECT_EQ(memblk_alloc(nullptr, 8), nullptr);
  char *a = static_cast<char *>(memblk_alloc(&pool, 5));
  char *b = static_cast<char *>(memblk_alloc(&pool, 4));
  ASSERT_NE(pool, nullptr);
  // 5 bytes become 8 with either step, so the second object starts exactly 8 bytes on.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(pool->capacity, static_cast<int32_t>(4096 - sizeof(MemBlock)));
  EXPECT_EQ(pool->free, pool->capacity - 8 - carved(4));
  EXPECT_EQ(pool->next, nullptr);
  // Covers the 8 bytes of the first object and the 4 requested for the second.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(a[i], 0);
  memblk_release(&pool);
  EXPECT_EQ(pool, nullptr);
}

TEST(Memblk, LargestRequestTakesA128KBlockInFront) {
  MemPool pool = nullptr;
  void *small = memblk_alloc(&pool, 16);
  MemBlock *first = pool;
  void *big = memblk_alloc(&pool, 65528);
  ASSERT_NE(big, nullptr);
  // 65528 + 8 is exactly 65536, which no longer counts as below 65536, so the block doubles to
  // 131072.
  EXPECT_EQ(pool->capacity, static_cast<int32_t>(131072 - sizeof(MemBlock)));
  EXPECT_EQ(pool->free, pool->capacity - 65528);
  EXPECT_EQ(pool->next, first);
  EXPECT_NE(small, big);
  // First fit from the newest block: a small request now comes from the big one.
  char *next = static_cast<char *>(memblk_alloc(&pool, 4));
  EXPECT_EQ(next, static_cast<char *>(big) + 65528);
  memblk_release(&pool);
}

TEST(Memblk, BlockSizesFollowTheRequest) {
  const struct {
    size_t size;
    int32_t block;
  } cases[] = {{4000, 4096}, {4088, 8192}, {8184, 16384}, {30000, 32768}, {40000, 65536}};
  for (const auto &c : cases) {
    // A fresh pool for each case, since space left in an earlier block could serve the request and
    // hide the size chosen.
    MemPool pool = nullptr;
    ASSERT_NE(memblk_alloc(&pool, c.size), nullptr);
    EXPECT_EQ(pool->capacity + static_cast<int32_t>(sizeof(MemBlock)), c.block) << c.size;
    memblk_release(&pool);
  }
}

// A record pool hands out zero-filled records, the last released first,
// carving a new 4096-byte block only when none is free.
TEST(RecordPool, RecyclesReleasedRecordsZeroFilledAndCarvesOnlyWhenNoneIsFree) {
  constexpr size_t size = 80;
  RecordPool pool = {};
  // 51 records with either pointer size: 4080 / 80 leaves nothing over, 4084 / 80 leaves 4 bytes.
  const size_t per_block = (4096 - sizeof(MemBlock)) / size;
  std::vector<char *> records;
  for (size_t i = 0; i < per_block; ++i) {
    records.push_back(static_cast<char *>(record_alloc(&pool, size)));
    ASSERT_NE(records.back(), nullptr);
    // Dirties every byte, so the zero check after reuse proves that record_alloc cleared the
    // record and did not just find it untouched.
    memset(records.back(), 0xA5, size);
  }
  MemBlock *first = pool.blocks;
  EXPECT_EQ(first->next, nullptr);
  EXPECT_LT(first->free, static_cast<int32_t>(size));  // the block is used up

  record_free(&pool, records[3]);
  record_free(&pool, records[7]);
  record_free(&pool, nullptr);  // nothing
  // Last released, first reused: record 7 comes back before record 3.
  for (char *expected : {records[7], records[3]}) {
    char *again = static_cast<char *>(record_alloc(&pool, size));
    EXPECT_EQ(again, expected);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(again[i], 0) << i;
  }
  EXPECT_EQ(pool.blocks, first);  // nothing carved for them

  // Both released records are taken again and the first block has no room for 80 bytes, so this
  // request has to add a block.
  char *next = static_cast<char *>(record_alloc(&pool, size));
  ASSERT_NE(pool.blocks, first);  // a second block, in front
  EXPECT_EQ(pool.blocks->next, first);
  EXPECT_EQ(next, reinterpret_cast<char *>(pool.blocks + 1));
  memblk_release(&pool.blocks);
}

#if defined(__SANITIZE_ADDRESS__)
// Pooled records go back to the pool, not to malloc: under AddressSanitizer
// a use after release must still be caught.
TEST(RecordPoolDeathTest, UseOfAReleasedRecordIsCaughtUnderAddressSanitizer) {
  RecordPool pool = {};
  // volatile keeps the compiler from dropping the writes made through this pointer, which nothing
  // reads back.
  volatile char *record = static_cast<char *>(record_alloc(&pool, 48));
  record_free(&pool, const_cast<char *>(record));
  // Byte 20 lies beyond the link word, which stays accessible. The write happens in the death
  // test's child process, so the pool here is unchanged and can go on to reuse the record.
  EXPECT_DEATH(record[20] = 1, "use-after-poison");
  char *again = static_cast<char *>(record_alloc(&pool, 48));
  EXPECT_EQ(again, record);
  again[47] = 1;  // in use again: no report
  memblk_release(&pool.blocks);
}
#endif

TEST(MemblkDeathTest, OversizedRequestLogsTheLimitAndAborts) {
  MemPool pool = nullptr;
  // The size is raised to a multiple of 4 before the check, so a request for 65529 is logged as
  // 65532.
  EXPECT_DEATH(memblk_alloc(&pool, 65529),
               "  memblk_alloc\\(\\): utils\\.cc: [0-9]+: requested block size exceeds the maximun "
               "limit\\(65528\\): "
               "65532\n");
}

TEST(PooledList, FirstBlockHoldsTheHeaderAndThenNodes) {
  PooledList *list = list_new();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->head, nullptr);
  MemBlock *first = list->pool;
  // Nodes that fit behind the list header. With 4-byte pointers (4084 - 28) / 12 = 338; with
  // 8-byte ones (4080 - 40) / 24 = 168, remainder dropped.
  int32_t per_block = (first->capacity - carved(sizeof(PooledList))) / carved(sizeof(ListNode));
  if (sizeof(void *) == 4) {
    EXPECT_EQ(per_block, 338);  // the board's layout
  }
  // One address serves for all nodes, because the list stores the pointer without looking for
  // duplicates.
  static int element;
  for (int i = 0; i < per_block; ++i) ASSERT_EQ(list_append(list, &element), 0);
  EXPECT_EQ(list->pool, first);
  ASSERT_EQ(list_append(list, &element), 0);
  ASSERT_NE(list->pool, first);  // a second block, in front of the pool
  EXPECT_EQ(list->pool->next, first);
  char *carve = reinterpret_cast<char *>(list->pool + 1);
  // The node that did not fit is the first thing carved from the new block.
  EXPECT_EQ(reinterpret_cast<char *>(list->tail), carve);
  EXPECT_EQ(list->count, per_block + 1);
  list_release(list);
}

// Walks the list through its accessors and returns the element addresses in order, so the
// comparisons below are by identity and not by value.
std::vector<int *> contents(PooledList *list) {
  std::vector<int *> out;
  for (ListNode *n = list_head(list); n; n = list_next(n))
    out.push_back(static_cast<int *>(list_data(n)));
  return out;
}

TEST(PooledList, SmallFirstBlockThenOrdinaryBlocks) {
  PooledList *list = list_new_sized(256);
  ASSERT_NE(list, nullptr);
  MemBlock *first = list->pool;
  EXPECT_EQ(first->capacity + static_cast<int32_t>(sizeof(MemBlock)), 256);
  EXPECT_EQ(reinterpret_cast<char *>(list), reinterpret_cast<char *>(first + 1));
  // With 8-byte pointers, (240 - 40) / 24 gives 8 nodes in the small block; with 4-byte ones, (244
  // - 28) / 12 gives 18.
  int32_t per_block = (first->capacity - carved(sizeof(PooledList))) / carved(sizeof(ListNode));
  static int elements[400];
  for (int i = 0; i < per_block; ++i) ASSERT_EQ(list_append(list, &elements[i]), 0);
  EXPECT_EQ(list->pool, first);
  for (int i = per_block; i < 400; ++i) ASSERT_EQ(list_append(list, &elements[i]), 0);
  ASSERT_NE(list->pool, first);
  // The pool head is the newest block, so this looks at the last one added, not at the 256-byte
  // one.
  EXPECT_EQ(list->pool->capacity + static_cast<int32_t>(sizeof(MemBlock)), 4096);
  std::vector<int *> expect;
  for (int &e : elements) expect.push_back(&e);
  int n = 0;
  for (ListNode *node = list_head(list); node; node = list_next(node))
    EXPECT_EQ(list_data(node), expect[n++]);
  // Also proves that the walk neither stopped early nor ran on across the block boundaries.
  EXPECT_EQ(n, 400);
  list_release(list);
  // A first block too small for the header and one node is made that big.
  list = list_new_sized(1);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list_append(list, &elements[0]), 0);
  // Still a single block, so the first append found its room in the enlarged one.
  EXPECT_EQ(list->pool->next, nullptr);
  list_release(list);
}

TEST(PooledList, RemovalCases) {
  int a = 1, b = 2, c = 3, missing = 4;
  PooledList *list = list_new();
  list_append(list, &a);
  list_append(list, &b);
  list_append(list, &c);
  EXPECT_EQ(list_remove(list, &missing), -1);
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(list_remove(list, &b), 0);  // middle
  EXPECT_EQ(contents(list), (std::vector<int *>{&a, &c}));
  EXPECT_EQ(list_remove(list, &c), 0);  // tail
  // Removing the tail has to move it back to the node before, here the only one left.
  EXPECT_EQ(list->tail, list->head);
  EXPECT_EQ(list_data(list->tail), &a);
  // Appending straight after a tail removal would lose the element if the tail still pointed at
  // the removed node.
  list_append(list, &b);
  EXPECT_EQ(contents(list), (std::vector<int *>{&a, &b}));
  EXPECT_EQ(list_remove(list, &a), 0);  // head
  EXPECT_EQ(list_remove(list, &b), 0);  // only
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->count, 0);
  list_release(list);
}

TEST(PooledList, RemovedNodeIsReusedAndDuplicatesGoOneAtATime) {
  int a = 1, b = 2;
  PooledList *list = list_new();
  list_append(list, &a);
  list_append(list, &b);
  list_append(list, &a);
  ListNode *first = list_head(list);
  // Taken before the removal, to show later that the append used the recycled node and no new
  // space.
  int32_t free_before = list->pool->free;
  EXPECT_EQ(list_remove(list, &a), 0);  // the first of the two
  EXPECT_EQ(contents(list), (std::vector<int *>{&b, &a}));
  EXPECT_EQ(list->free_nodes, first);
  EXPECT_EQ(first->data, nullptr);
  // The free list was empty before, so the recycled node ends its chain.
  EXPECT_EQ(first->next, nullptr);
  list_append(list, &b);
  // The node that was once the head is now the tail: recycling reuses the memory, not the
  // position.
  EXPECT_EQ(list->tail, first);
  EXPECT_EQ(list->free_nodes, nullptr);
  EXPECT_EQ(list->pool->free, free_before);  // nothing carved
  EXPECT_EQ(contents(list), (std::vector<int *>{&b, &a, &b}));
  list_release(list);
}

TEST(ByteRing, FullRingDropsAndCounts) {
  uint8_t storage[4];
  ByteRing ring;
  ring_init(&ring, storage, 4);
  // Bytes 5 and 6 find the ring full. The new bytes are lost and the oldest four stay.
  for (int i = 1; i <= 6; ++i) ring_put(&ring, static_cast<uint8_t>(i));
  EXPECT_EQ(ring_count(&ring), 4);
  EXPECT_EQ(ring.dropped, 2);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(ring_get(&ring), i);
  EXPECT_EQ(ring_get(&ring), 0);
  EXPECT_EQ(ring_count(&ring), 0);
  // Wrapping around the end of the storage keeps the order.
  for (int i = 0; i < 3; ++i) ring_put(&ring, static_cast<uint8_t>(0xF0 + i));
  EXPECT_EQ(ring_get(&ring), 0xF0);
  // Four puts and four gets brought both indexes back to 0. The three bytes above filled slots 0
  // to 2 and the get freed slot 0, so 0xFF goes to slot 3 and 0x80 wraps to slot 0.
  ring_put(&ring, 0xFF);
  ring_put(&ring, 0x80);
  // Values above 0x7F must come back as positive ints, not sign-extended.
  for (int want : {0xF1, 0xF2, 0xFF, 0x80}) EXPECT_EQ(ring_get(&ring), want);
}

TEST(ByteRing, DroppedStopsAt255AndClearResetsIt) {
  uint8_t storage[1];
  ByteRing ring;
  ring_init(&ring, storage, 1);
  // One byte is stored and 299 are lost, more than the 8-bit counter can hold; it must stop and
  // not wrap to 43.
  for (int i = 0; i < 300; ++i) ring_put(&ring, 7);
  EXPECT_EQ(ring.dropped, 255);
  ring_clear(&ring);
  EXPECT_EQ(ring.dropped, 0);
  EXPECT_EQ(ring_count(&ring), 0);
  // Clearing resets only the indexes and counters, so the ring works on with the same storage and
  // needs no new ring_init.
  EXPECT_EQ(ring.storage, storage);
  EXPECT_EQ(ring.capacity, 1);
  ring_put(&ring, 9);
  EXPECT_EQ(ring_get(&ring), 9);
}

}  // namespace
