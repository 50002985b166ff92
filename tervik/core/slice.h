// The immutable shared byte string that carries every key and value of the
// tree. Up to 20 bytes live inside the handle; longer contents live in one
// reference-counted heap buffer shared by every copy and sub-range. Handles
// are values; copies may be used from any thread (the count is atomic).
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/coding.h"
#include "platform/prefetch.h"
#include "platform/short_bytes.h"

namespace tervik {

class Slice {
 public:
  static constexpr size_t kInlineCapacity = 20;
  static constexpr size_t kMaxLength = 0xFFFF'FFFFu;

  Slice() noexcept : len_(0), bytes_{} {}
  Slice(const void* data, size_t n);
  explicit Slice(std::string_view bytes) : Slice(bytes.data(), bytes.size()) {}

  // Builds a slice of n bytes written by fill(uint8_t* dst) in place, so that
  // decoders assemble keys without a second copy.
  template <class Fill>
  static Slice build(size_t n, Fill&& fill) {
    Slice s;
    uint8_t* dst = s.allocate(n);
    fill(dst);
    s.finish_build();
    return s;
  }

  // Copies and moves are inline: every entry passes through several read
  // adapters by value, so these run a few times per entry scanned.
  Slice(const Slice& other) noexcept : len_(other.len_) {
    copy_bytes(other);
    if (!is_inline()) heap()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Slice(Slice&& other) noexcept : len_(other.len_) {
    copy_bytes(other);
    other.len_ = 0;
  }
  Slice& operator=(const Slice& other) noexcept;
  Slice& operator=(Slice&& other) noexcept {
    if (this == &other) return *this;
    release();
    len_ = other.len_;
    copy_bytes(other);
    other.len_ = 0;
    return *this;
  }
  ~Slice() { release(); }

 private:
  // Inlined into containers' moves, this copy can trip GCC's object-size
  // analysis into a false "region of size 0" warning; the buffer is always
  // whole here.
  void copy_bytes(const Slice& other) noexcept {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }

 public:

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool is_inline() const { return len_ <= kInlineCapacity; }
  const uint8_t* data() const {
    if (is_inline()) return bytes_;
    const uint8_t* p;
    std::memcpy(&p, bytes_ + kPtrOffset, sizeof(p));
    return p;
  }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data()), len_};
  }
  uint8_t operator[](size_t i) const { return data()[i]; }

  // The bytes [offset, offset + n) sharing this slice's buffer; short
  // sub-ranges become inline. Out-of-range arguments are a fatal error.
  Slice sub(size_t offset, size_t n) const;
  // The same range as a handle that holds no reference of its own, for a
  // container that keeps this slice's buffer alive itself for as long as the
  // handle lives, and that never destroys or assigns over the handle (nor
  // moves it into a slice that would) but leaves it when done. Copies of it
  // take their own references as any copy does, so they may outlive the
  // container. Saves the atomic add of sub() where handles are made in
  // numbers and all go at once.
  Slice borrowed_sub(size_t offset, size_t n) const;

  // Unsigned lexicographic order, a proper prefix first.
  int compare(const Slice& other) const {
    return compare_bytes(other.data(), other.len_, other.bytes_);
  }
  int compare(std::string_view other) const;
  // By words inline, as compare_bytes orders: a flush and a compaction ask
  // it of every entry (is this the key just written?).
  bool operator==(const Slice& other) const {
    if (len_ != other.len_) return false;
    // The head bytes in both handles first: a differing key is mostly told
    // there, without reading an external buffer.
    if (len_ >= 4 && std::memcmp(bytes_, other.bytes_, 4) != 0) return false;
    const std::string_view a(reinterpret_cast<const char*>(data()), len_);
    const std::string_view b(reinterpret_cast<const char*>(other.data()), len_);
    return len_ <= kWordCompareBytes ? zv::starts_with_short(a, b) : a == b;
  }
  bool operator==(std::string_view other) const { return view() == other; }
  std::strong_ordering operator<=>(const Slice& other) const {
    int c = compare(other);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }

  // Asks for the line of the shared buffer's reference count, which every
  // copy and release writes: one that waits on a cold buffer then waits
  // alongside the caller's other misses instead of after them.
  void prefetch_count() const {
    if (!is_inline()) zv::prefetch_line_for_write(heap());
  }

  // Slice([104, 105])
  std::string debug_string() const;

 private:
  struct Heap {
    std::atomic<uint64_t> refs;
    // followed by the bytes
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  };
  static constexpr size_t kPtrOffset = 4;   // bytes_[4..12): data pointer
  static constexpr size_t kHeapOffset = 12; // bytes_[12..20): heap buffer

  Heap* heap() const {
    Heap* h;
    std::memcpy(&h, bytes_ + kHeapOffset, sizeof(h));
    return h;
  }
  void set_external(const uint8_t* p, Heap* h) {
    std::memcpy(bytes_ + kPtrOffset, &p, sizeof(p));
    std::memcpy(bytes_ + kHeapOffset, &h, sizeof(h));
  }
  uint8_t* allocate(size_t n);
  void finish_build();
  void release() noexcept {
    if (!is_inline()) release_heap();
  }
  // Drops this handle's reference to its heap buffer.
  void release_heap() noexcept;
  // Inline, and by words rather than through memcmp: merges and searches
  // order keys at every step, and keys of one kind share long prefixes (the
  // text index's agree on their first fifteen bytes), so a call per
  // comparison, and memcmp's setup, cost more than the few words compared.
  [[gnu::always_inline]] int compare_bytes(const uint8_t* other, size_t other_len,
                                           const uint8_t* other_head) const {
    const size_t common = len_ < other_len ? len_ : other_len;
    if (common >= 4) {
      // The first four bytes sit in both handles: most orders are decided
      // there, without reading an external buffer.
      const uint32_t a = zv::coding::get_u32_be(bytes_);
      const uint32_t b = zv::coding::get_u32_be(other_head);
      if (a != b) return a < b ? -1 : 1;
    }
    if (common <= kWordCompareBytes) {
      return zv::compare_short({reinterpret_cast<const char*>(data()), len_},
                               {reinterpret_cast<const char*>(other), other_len});
    }
    const int c = std::memcmp(data() + 4, other + 4, common - 4);
    if (c != 0) return c < 0 ? -1 : 1;
    return len_ < other_len ? -1 : (len_ > other_len ? 1 : 0);
  }
  // Longer common lengths go to memcmp, whose vector loop wins there.
  static constexpr size_t kWordCompareBytes = 64;

  // Inline: the contents. External: the first four bytes, then the data
  // pointer and the heap buffer (copied in and out with memcpy).
  uint32_t len_;
  uint8_t bytes_[kInlineCapacity];
};

static_assert(sizeof(Slice) == 24);

using UserKey = Slice;
using UserValue = Slice;

}  // namespace tervik
