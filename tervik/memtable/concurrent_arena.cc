#include "tervik/memtable/concurrent_arena.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/prefetch.h"
#include "platform/zeroed_pages.h"

namespace tervik {

namespace {

// Room for a block's head and the padding that aligns its data.
constexpr size_t kHeadRoom = 64 + ConcurrentArena::kAlign;

}  // namespace

ConcurrentArena::~ConcurrentArena() {
  Block* b = all_.load(std::memory_order_acquire);
  while (b) {
    Block* next = b->next;
    release(b);
    b = next;
  }
}

void ConcurrentArena::release(Block* b) {
  // The reference is moved out first: it may free the memory holding it.
  Slice own = std::move(b->buffer);
  b->~Block();
}

size_t ConcurrentArena::block_bytes(size_t size) {
  // A large block has a huge page of slack, so that its usable bytes can
  // start on one: only whole, aligned huge pages back memory.
  return kHeadRoom + size + (size >= kLargeBlockSize ? zv::huge_page_size() : 0);
}

ConcurrentArena::Block* ConcurrentArena::new_block(size_t size) {
  static_assert(sizeof(Block) + kAlign <= kHeadRoom);
  // The block's first bytes are written before the buffer takes its head
  // copy of them; the rest is filled as the arena hands it out.
  const size_t bytes = block_bytes(size);
  uint8_t* at = nullptr;
  Slice buffer = Slice::build(bytes, [&](uint8_t* dst) {
    std::memset(dst, 0, kHeadRoom);
    at = dst;
  });
  Block* b = ::new (at) Block{std::move(buffer), nullptr, size, {}, 0};
  if (size >= kLargeBlockSize) {
    // The slack before the first huge page is never written, so it is
    // never backed.
    uint8_t* data = b->data();
    auto* huge = static_cast<uint8_t*>(zv::advise_huge_pages(data, static_cast<size_t>(at + bytes - data)));
    b->first = static_cast<size_t>(huge - data);
    b->size += b->first;
  }
  b->used.store(b->first, std::memory_order_relaxed);
  memory_usage_.fetch_add(bytes, std::memory_order_relaxed);
  return b;
}

void ConcurrentArena::remember(Block* b) {
  Block* head = all_.load(std::memory_order_relaxed);
  do {
    b->next = head;
  } while (!all_.compare_exchange_weak(head, b, std::memory_order_release,
                                       std::memory_order_relaxed));
}

void ConcurrentArena::fetch_ahead(Block* b, size_t off, size_t n) {
  // Allocations follow one another through the block, and each is written
  // at once: a first write to a line the cache has never held waits for
  // it. The lines as far ahead as this allocation is long, kFetchAhead on,
  // are requested for writing now, so that the allocations to come find
  // them there. A request past the block's end or into a page not yet
  // mapped is dropped.
  const size_t from = off + kFetchAhead;
  const size_t to = std::min(from + n, b->size);
  uint8_t* data = b->data();
  for (size_t at = from & ~size_t{63}; at < to; at += 64) zv::prefetch_line_for_write(data + at);
}

size_t ConcurrentArena::placed_bytes(const uint8_t* at, size_t lead, size_t n, size_t align,
                                     size_t* pad) {
  *pad = (align - (reinterpret_cast<uintptr_t>(at) + lead) % align) % align;
  return (*pad + n + kAlign - 1) / kAlign * kAlign;
}

void* ConcurrentArena::place_in_fresh(Block* seen, bool own, size_t lead, size_t n, size_t align,
                                      const Slice** buffer) {
  // Block starts are aligned to kAlign only: room for the largest pad.
  const size_t size = own ? (n + align - kAlign + kAlign - 1) / kAlign * kAlign
                          : (memory_usage() < kLargeBlocksFrom ? kBlockSize : kLargeBlockSize);
  Block* fresh = new_block(size);
  uint8_t* start = fresh->data() + fresh->first;
  size_t pad;
  fresh->used.store(fresh->first + placed_bytes(start, lead, n, align, &pad), std::memory_order_relaxed);
  if (own || current_.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    remember(fresh);
    *buffer = &fresh->buffer;
    return start + pad;
  }
  memory_usage_.fetch_sub(block_bytes(size), std::memory_order_relaxed);
  release(fresh);
  return nullptr;
}

void* ConcurrentArena::allocate(size_t n, const Slice** buffer) {
  n = (n + kAlign - 1) / kAlign * kAlign;
  // Large allocations get a block of their own, leaving the current one be.
  if (n > kBlockSize / 4) return place_in_fresh(nullptr, true, 0, n, kAlign, buffer);
  for (;;) {
    Block* b = current_.load(std::memory_order_acquire);
    if (b) {
      size_t off = b->used.fetch_add(n, std::memory_order_relaxed);
      if (off + n <= b->size) {
        *buffer = &b->buffer;
        fetch_ahead(b, off, n);
        return b->data() + off;
      }
    }
    // Exhausted (or none yet): one thread installs a fresh block; the others
    // free theirs and bump the winner's.
    if (void* at = place_in_fresh(b, false, 0, n, kAlign, buffer)) return at;
  }
}

void* ConcurrentArena::allocate_before_line(size_t lead, size_t n, const Slice** buffer) {
  if (n + kLine > kBlockSize / 4) return place_in_fresh(nullptr, true, lead, n, kLine, buffer);
  for (;;) {
    Block* b = current_.load(std::memory_order_acquire);
    if (b) {
      uint8_t* data = b->data();
      size_t off = b->used.load(std::memory_order_relaxed);
      for (;;) {
        // The pad depends on where the bump stands, hence a compare-and-swap
        // where allocate() adds. The offset stays a multiple of kAlign.
        size_t pad;
        const size_t taken = placed_bytes(data + off, lead, n, kLine, &pad);
        if (off + taken > b->size) break;
        if (b->used.compare_exchange_weak(off, off + taken, std::memory_order_relaxed)) {
          *buffer = &b->buffer;
          fetch_ahead(b, off, taken);
          return data + off + pad;
        }
      }
    }
    if (void* at = place_in_fresh(b, false, lead, n, kLine, buffer)) return at;
  }
}

}  // namespace tervik
