// Where one table's batched point reads found their keys: per key hash, the
// data block and the item in it, so that a later read of the key goes to its
// entry without the filter, the block index or a search of the block. A
// slot holds one key's place and a later key of the same slot replaces it;
// a place is only a hint, checked against the key it is read for. The slots
// are allocated on the first place kept, one 8-byte word per entry of the
// table (rounded up to a power of two). Safe for concurrent readers and
// writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tervik {

class PointPlaces {
 public:
  struct Place {
    uint64_t block_offset = 0;
    uint32_t restart_pos = 0;
    uint32_t item_pos = 0;
  };

  explicit PointPlaces(uint64_t entries);
  ~PointPlaces();
  PointPlaces(const PointPlaces&) = delete;
  PointPlaces& operator=(const PointPlaces&) = delete;

  // Whether any place was kept yet.
  bool any() const { return slots_.load(std::memory_order_acquire) != nullptr; }
  // Asks for the slot's line without waiting for it.
  void prefetch(uint64_t key_hash) const;
  // The place last kept in the key's slot, perhaps another key's.
  std::optional<Place> find(uint64_t key_hash) const;
  // Keeps the place for the key; a place whose numbers do not fit a slot
  // (a block beyond 4 GiB, an item beyond 64 KiB into its block or its
  // interval) is not kept.
  void keep(uint64_t key_hash, Place place);

 private:
  uint64_t slot_of(uint64_t key_hash) const { return (key_hash * 0x9E3779B97F4A7C15ull) >> shift_; }

  const uint32_t shift_;
  std::atomic<std::atomic<uint64_t>*> slots_{nullptr};
};

}  // namespace tervik
