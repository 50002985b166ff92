// A bump allocator that many threads allocate from without a lock, freed
// whole when destroyed. Backs the memtable's skip list, which is only ever
// appended to and then dropped all at once. Each block is the heap buffer of
// a Slice, so that the keys and values copied into the arena can be handed
// out as slices sharing their block (Slice::sub of it): a block outlives the
// arena for as long as such a slice does. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tervik/core/slice.h"

namespace tervik {

class ConcurrentArena {
 public:
  static constexpr size_t kBlockSize = 128 * 1024;
  // Once the arena holds kLargeBlocksFrom bytes, each new block is this
  // large, starts on a huge page and is advised to huge pages: a search
  // visits nodes scattered over the whole arena, and over tens of megabytes
  // of small pages nearly each visit also misses the address translation
  // cache, as each fresh small page costs a fault. A small memtable (one per
  // keyspace, most of them little written) stays on small blocks.
  static constexpr size_t kLargeBlockSize = 8 * 1024 * 1024;
  static constexpr size_t kLargeBlocksFrom = 512 * 1024;
  static constexpr size_t kAlign = 16;
  // The cache line allocate_before_line() places to.
  static constexpr size_t kLine = 64;

  ConcurrentArena() = default;
  ~ConcurrentArena();
  ConcurrentArena(const ConcurrentArena&) = delete;
  ConcurrentArena& operator=(const ConcurrentArena&) = delete;

  // n bytes aligned to 16, valid until the arena is destroyed.
  void* allocate(size_t n) {
    const Slice* unused;
    return allocate(n, &unused);
  }
  // The same, and in *buffer the block holding them: slices of bytes written
  // there (buffer->sub) stay valid after the arena is gone.
  void* allocate(size_t n, const Slice** buffer);
  // n bytes placed so that the first `lead` of them end on a cache line
  // (lead <= n), and the block in *buffer as above. The start is where the
  // bump stands, moved on only as far as the line needs: a fixed line of
  // slack per allocation would leave most of a line unused each time.
  // No alignment beyond that: the bytes before the line are the caller's
  // to arrange.
  void* allocate_before_line(size_t lead, size_t n, const Slice** buffer);
  // Bytes obtained from the system so far.
  size_t memory_usage() const { return memory_usage_.load(std::memory_order_relaxed); }

 private:
  // The head of each block, inside the buffer it describes.
  struct Block {
    Slice buffer;  // the arena's own reference to the block
    Block* next;   // in the list of all blocks
    size_t size;   // usable bytes
    std::atomic<size_t> used;
    size_t first;  // where the first allocation starts, past a huge page's slack
    uint8_t* data() {
      const uintptr_t end = reinterpret_cast<uintptr_t>(this) + sizeof(Block);
      return reinterpret_cast<uint8_t*>((end + kAlign - 1) / kAlign * kAlign);
    }
  };

  // A block of `size` usable bytes, none handed out yet; a large one's
  // usable bytes start on a huge page.
  Block* new_block(size_t size);
  // The bytes a block of `size` usable bytes takes from the system.
  static size_t block_bytes(size_t size);
  // The bytes an allocation of n at `at` takes when its first `lead` bytes
  // must end on a multiple of `align`, *pad of them skipped before it; a
  // multiple of kAlign, so that the bump stays aligned.
  static size_t placed_bytes(const uint8_t* at, size_t lead, size_t n, size_t align, size_t* pad);
  // A fresh block holding the allocation at its start (placed as above):
  // a block of its own (`own`), or one that replaces `seen` as the block
  // small allocations bump, unless another thread's replaced it first (then
  // null, the fresh block freed).
  void* place_in_fresh(Block* seen, bool own, size_t lead, size_t n, size_t align, const Slice** buffer);
  // Asks the cache for the lines that the allocations after [off, off + n)
  // of the bump block `b` are likely to write.
  static void fetch_ahead(Block* b, size_t off, size_t n);
  static constexpr size_t kFetchAhead = 512;
  // Drops the arena's reference; the block goes with the last slice of it.
  static void release(Block* b);
  void remember(Block* b);

  std::atomic<Block*> current_{nullptr};  // the block small allocations bump
  std::atomic<Block*> all_{nullptr};      // every block, for freeing
  std::atomic<size_t> memory_usage_{0};
};

}  // namespace tervik
