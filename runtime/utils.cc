// Block pool, pooled lists and byte rings.
#include "runtime/utils.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_ASAN 1
#endif
#endif
#ifdef TAV_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Under AddressSanitizer a released record is marked unusable (all but the
// word that links it), so a use after release is caught as it would be
// after free().
void mark_released(void *record, size_t size) {
#ifdef TAV_ASAN
  // At a pointer's size nothing is left to mark, and below it the subtraction would wrap to a huge
  // length.
  if (size > sizeof(void *))
    ASAN_POISON_MEMORY_REGION(static_cast<char *>(record) + sizeof(void *), size - sizeof(void *));
#else
  (void)record;
  (void)size;
#endif
}

// Lifts the mark from the whole record. record_alloc has to call this before its memset, which
// would otherwise write to poisoned bytes and be reported.
void mark_in_use(void *record, size_t size) {
#ifdef TAV_ASAN
  ASAN_UNPOISON_MEMORY_REGION(record, size);
#else
  (void)record;
  (void)size;
#endif
}

// 65528 is a multiple of both possible carve steps, so a size that passes the limit check cannot
// be rounded past it afterwards.
constexpr size_t MAX_CARVE = 0xFFF8;
// Carve steps keep every object pointer-aligned: 4 bytes on the 32-bit board,
// 8 on a 64-bit host.
constexpr size_t CARVE_STEP = alignof(void *) > 4 ? alignof(void *) : 4;

// 4096 while size + 8 is below 4096, 8192 below 8192, ... up to 131072.
size_t block_size_for(size_t size) {
  // Counts how many doublings of 4096 are needed. For 4088, 4096 >> 12 is 1, so one bit gives
  // 8192; for 65528, 65536 >> 12 is 16, so five bits give 131072.
  size_t bits = 0;
  for (size_t v = (size + 8) >> 12; v; v >>= 1) ++bits;
  size_t block = size_t{1} << (12 + bits);
  // A header wider than 8 bytes (64-bit hosts) must not leave the carve short.
  while (block - sizeof(MemBlock) < size) block <<= 1;
  return block;
}

char *carve_space(MemBlock *block) { return reinterpret_cast<char *>(block + 1); }

}  // namespace

void *memblk_alloc(MemPool *pool, size_t size) {
  if (!pool) return nullptr;
  // Sizes within 3 of SIZE_MAX would wrap to a small number when rounded; left as they are, they
  // run into the limit check below.
  if (size <= SIZE_MAX - 3) size = (size + 3) & ~size_t{3};
  if (size > MAX_CARVE) {
    LOG_MSG("requested block size exceeds the maximun limit(%d): %d", static_cast<int>(MAX_CARVE),
            static_cast<int>(size));
    abort();
  }
  size = (size + CARVE_STEP - 1) & ~(CARVE_STEP - 1);
  // First fit, newest block first. Older blocks are searched too, so a small request can still
  // fill a gap left at the end of one.
  for (MemBlock *block = *pool; block; block = block->next) {
    if (static_cast<size_t>(block->free) >= size) {
      // Space is handed out from the front, so capacity - free is the offset of the first unused
      // byte.
      void *at = carve_space(block) + (block->capacity - block->free);
      block->free -= static_cast<int32_t>(size);
      return at;
    }
  }
  size_t bytes = block_size_for(size);
  // The zero fill comes from calloc alone: carved bytes are not handed out twice by this function,
  // so it needs no memset.
  MemBlock *block = static_cast<MemBlock *>(calloc(1, bytes));
  if (!block) return nullptr;
  block->capacity = static_cast<int32_t>(bytes - sizeof(MemBlock));
  block->free = block->capacity - static_cast<int32_t>(size);
  block->next = *pool;
  *pool = block;
  return carve_space(block);
}

void memblk_release(MemPool *pool) {
  if (!pool) return;
  while (*pool) {
    MemBlock *next = (*pool)->next;
    free(*pool);
    *pool = next;
  }
}

void *record_alloc(RecordPool *pool, size_t size) {
  // Kept for record_free, which is not told the size and needs it to mark the record.
  pool->record_size = size;
  void *record = pool->free_records;
  if (record == nullptr) return memblk_alloc(&pool->blocks, size);
  // The first word of a released record links to the next one. It must be read out before the
  // memset below wipes it.
  memcpy(&pool->free_records, record, sizeof(void *));
  mark_in_use(record, size);
  memset(record, 0, size);
  return record;
}

void record_free(RecordPool *pool, void *record) {
  if (record == nullptr) return;
  // Pushes onto the front of the chain, so the record released last is the first one reused. The
  // record's first word is overwritten here.
  memcpy(record, &pool->free_records, sizeof(void *));
  pool->free_records = record;
  mark_released(record, pool->record_size);
}

PooledList *list_new() {
  MemPool pool = nullptr;
  PooledList *list = static_cast<PooledList *>(memblk_alloc(&pool, sizeof(PooledList)));
  if (!list) return nullptr;
  // The header is carved from a pool whose head is a local variable; storing that head in the
  // header makes the list the holder of its own pool.
  list->pool = pool;
  return list;
}

PooledList *list_new_sized(size_t first_block) {
  // Room for the block header, list header and one node. With 8-byte pointers that is 16 + 40 + 24
  // = 80 bytes.
  size_t need = sizeof(MemBlock) +
                ((sizeof(PooledList) + sizeof(ListNode) + CARVE_STEP - 1) & ~(CARVE_STEP - 1));
  if (first_block < need) first_block = need;
  // Rounding down cannot go below need, which is itself a multiple of the step.
  first_block &= ~(CARVE_STEP - 1);
  if (first_block - sizeof(MemBlock) > MAX_CARVE) return list_new();
  MemBlock *block = static_cast<MemBlock *>(calloc(1, first_block));
  if (!block) return nullptr;
  block->capacity = static_cast<int32_t>(first_block - sizeof(MemBlock));
  block->free = block->capacity;
  MemPool pool = block;
  // Cannot fail: the block just made has room for the header, so nothing further is allocated.
  PooledList *list = static_cast<PooledList *>(memblk_alloc(&pool, sizeof(PooledList)));
  list->pool = pool;
  return list;
}

int list_append(PooledList *list, void *element) {
  if (!list) return -1;
  // A recycled node is preferred over carving, so a list's memory follows its largest length and
  // not the number of appends.
  ListNode *node = list->free_nodes;
  if (node) {
    list->free_nodes = node->next;
    node->next = nullptr;
  } else {
    node = static_cast<ListNode *>(memblk_alloc(&list->pool, sizeof(ListNode)));
    if (!node) return -1;
  }
  node->data = element;
  if (list->tail) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  list->count += 1;
  return 0;
}

int list_remove(PooledList *list, void *element) {
  if (!list) return -1;
  ListNode *prev = nullptr;
  ListNode *node = list->head;
  while (node && node->data != element) {
    prev = node;
    node = node->next;
  }
  if (!node) return -1;
  if (prev) {
    prev->next = node->next;
  } else {
    list->head = node->next;
  }
  // When the only node goes, prev is nullptr and the tail becomes empty together with the head,
  // which list_append relies on to choose its branch.
  if (list->tail == node) list->tail = prev;
  node->reserved = 0;
  node->data = nullptr;
  // From here next links the free nodes. A caller that removes while walking must fetch list_next
  // before the removal.
  node->next = list->free_nodes;
  list->free_nodes = node;
  list->count -= 1;
  return 0;
}

ListNode *list_head(PooledList *list) { return list ? list->head : nullptr; }
ListNode *list_next(ListNode *node) { return node ? node->next : nullptr; }
void *list_data(ListNode *node) { return node ? node->data : nullptr; }

void list_release(PooledList *list) {
  if (!list) return;
  // The header lives in its own pool: copy the pool out before releasing it.
  MemPool pool = list->pool;
  memblk_release(&pool);
}

void ring_init(ByteRing *ring, uint8_t *storage, int capacity) {
  ring->storage = storage;
  // The indexes are 16 bits wide, hence the upper bound. With capacity 0 every put counts as
  // dropped and the modulo in ring_put is not reached.
  ring->capacity = capacity < 0 ? 0 : (capacity > 65535 ? 65535 : capacity);
  ring_clear(ring);
}

void ring_clear(ByteRing *ring) {
  ring->write_index = 0;
  ring->read_index = 0;
  ring->count = 0;
  ring->dropped = 0;
}

void ring_put(ByteRing *ring, uint8_t byte) {
  // The indexes are equal both when the ring is empty and when it is full; count tells the two
  // apart.
  if (ring->count < ring->capacity) {
    ring->storage[ring->write_index] = byte;
    ring->write_index = static_cast<uint16_t>((ring->write_index + 1) % ring->capacity);
    ring->count += 1;
  } else if (ring->dropped < 255) {
    ring->dropped += 1;
  }
}

int ring_get(ByteRing *ring) {
  // A stored 0 byte looks the same as an empty ring, so callers that care must ask ring_count
  // first.
  if (ring->count <= 0) return 0;
  int byte = ring->storage[ring->read_index];
  ring->read_index = static_cast<uint16_t>((ring->read_index + 1) % ring->capacity);
  ring->count -= 1;
  return byte;
}

int ring_count(const ByteRing *ring) { return ring->count; }
