// The id map of one shard of the node table: an open-addressed set of slot
// handles, found by the ids their slots hold. A place is 4 bytes and the set
// is at most half full, so an id costs 8-16 bytes here instead of the node
// and bucket of a hash map (the id itself stays in its slot). Handles are
// never removed. Plain value; the shard's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/prefetch.h"
#include "src/foundation/node_id.h"

namespace zv {

class HandleSet {
 public:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // never a handle

  // The handle whose slot holds `id` (hash is the id's hash), or kEmpty.
  // id_of(handle) gives a handle's id.
  template <class IdOf>
  uint32_t find(NodeId id, size_t hash, const IdOf& id_of) const {
    if (cap_ == 0) return kEmpty;
    for (size_t i = place_of(hash);; i = (i + 1) & (cap_ - 1)) {
      const uint32_t h = places_[i];
      if (h == kEmpty || id_of(h) == id) return h;
    }
  }

  // The handle at the first place an id of this hash probes (kEmpty when
  // none), and a prefetch of that place: a lookup of many ids reads ahead.
  uint32_t first_at(size_t hash) const { return cap_ == 0 ? kEmpty : places_[place_of(hash)]; }
  void prefetch(size_t hash) const {
    if (cap_ != 0) zv::prefetch_line(&places_[place_of(hash)]);
  }

  // Adds handle s, whose id is not in the set yet; hash_of(handle) gives the
  // hash of a handle's id (the set holds no hashes, so growing recomputes
  // them).
  template <class HashOf>
  void insert(uint32_t s, size_t hash, const HashOf& hash_of) {
    if ((size_ + 1) * 2 > cap_) grow(hash_of);
    put(s, hash);
    ++size_;
  }

  // Makes room for `n` handles in all before the next growth.
  template <class HashOf>
  void reserve(size_t n, const HashOf& hash_of) {
    while (n * 2 > cap_) grow(hash_of);
  }

  size_t size() const { return size_; }

  // Heap bytes of the places.
  uint64_t bytes() const { return uint64_t{cap_} * sizeof(uint32_t); }

 private:
  static constexpr size_t kFirstCapacity = 16;

  // The low bits of an id's hash pick the node table's shard; the places
  // use the bits above them.
  size_t place_of(size_t hash) const { return (hash >> 6) & (cap_ - 1); }

  void put(uint32_t s, size_t hash) {
    size_t i = place_of(hash);
    while (places_[i] != kEmpty) i = (i + 1) & (cap_ - 1);
    places_[i] = s;
  }

  template <class HashOf>
  void grow(const HashOf& hash_of) {
    const size_t old_cap = cap_;
    std::unique_ptr<uint32_t[]> old = std::move(places_);
    cap_ = old_cap == 0 ? kFirstCapacity : old_cap * 2;
    places_ = std::make_unique_for_overwrite<uint32_t[]>(cap_);
    std::memset(places_.get(), 0xFF, cap_ * sizeof(uint32_t));
    for (size_t i = 0; i < old_cap; ++i)
      if (old[i] != kEmpty) put(old[i], hash_of(old[i]));
  }

  std::unique_ptr<uint32_t[]> places_;
  size_t cap_ = 0;  // a power of two, or 0
  size_t size_ = 0;
};

}  // namespace zv
