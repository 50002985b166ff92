// The id map of an index file being read: every id the file names (a node
// record, a neighbour in a list) gets the next slot number when it first
// appears, as NodeTable::intern would give it in a fresh table. A place holds
// a number, whose id lies in a dense array rather than in its slot, and a
// list's ids are looked up together with their places read ahead. Used by the index
// file's reader alone, on one thread; the table's own id map is filled once
// at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/index/node_table.h"

namespace zv {

class LoadedIds {
 public:
  // Room for `expected` ids before the first growth.
  explicit LoadedIds(uint64_t expected) {
    size_t cap = kFirstCapacity;
    while (cap < 2 * expected) cap *= 2;
    resize(cap);
    ids_.reserve(static_cast<size_t>(expected));
  }

  // Ids numbered so far; the next new id gets this number.
  uint32_t size() const { return static_cast<uint32_t>(ids_.size()); }

  // Reads ahead the place of an id about to be looked up.
  void prefetch(size_t hash) const { __builtin_prefetch(&places_[hash & (cap_ - 1)]); }
  // Then, once that place is at hand, the id its number names, which the
  // lookup compares (a second miss in a large map).
  void prefetch_id(size_t hash) const {
    const uint32_t s = places_[hash & (cap_ - 1)];
    if (s != kNoSlot) __builtin_prefetch(&ids_[s]);
  }

  // The number of `id` (hash: NodeIdHash of it); `fresh` tells whether it
  // was given just now.
  uint32_t number(NodeId id, size_t hash, bool& fresh) {
    if ((ids_.size() + 1) * 2 > cap_) grow();
    for (size_t i = hash & (cap_ - 1);; i = (i + 1) & (cap_ - 1)) {
      const uint32_t s = places_[i];
      if (s == kNoSlot) {
        places_[i] = static_cast<uint32_t>(ids_.size());
        ids_.push_back(id);
        fresh = true;
        return places_[i];
      }
      if (ids_[s] == id) {
        fresh = false;
        return s;
      }
    }
  }

 private:
  static constexpr size_t kFirstCapacity = 64;

  void resize(size_t cap) {
    cap_ = cap;
    places_ = std::make_unique_for_overwrite<uint32_t[]>(cap);
    std::memset(places_.get(), 0xFF, cap * sizeof(uint32_t));
  }
  void grow() {
    resize(cap_ * 2);
    for (uint32_t s = 0; s < ids_.size(); ++s) {
      size_t j = NodeIdHash{}(ids_[s]) & (cap_ - 1);
      while (places_[j] != kNoSlot) j = (j + 1) & (cap_ - 1);
      places_[j] = s;
    }
  }

  // Slot numbers by place (kNoSlot: empty), a power of two of them at most
  // half full, and the ids by number.
  std::unique_ptr<uint32_t[]> places_;
  size_t cap_ = 0;
  std::vector<NodeId> ids_;
};

}  // namespace zv
