// The id map of an index file being read: every id the file names (a node
// record, a neighbour in a list) gets the next slot number when it first
// appears, as NodeTable::intern would give it in a fresh table. A place
// holds the id beside its number, so that a lookup reads one place and no
// second array, and the places lie in zeroed pages (huge ones for a large
// map: its reads land anywhere in it); a list's ids are looked up with
// their places read ahead. Used by the index file's reader alone, on one
// thread; the table's own id map is filled once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/panic.h"
#include "platform/panic.h"
#include "platform/prefetch.h"
#include "platform/zeroed_pages.h"
#include "src/foundation/node_id.h"

namespace zv {

class LoadedIds {
 public:
  // Room for `expected` ids before the first growth.
  explicit LoadedIds(uint64_t expected) {
    size_t cap = kFirstCapacity;
    while (cap < 2 * expected) cap *= 2;
    resize(cap);
  }

  // Ids numbered so far; the next new id gets this number.
  uint32_t size() const { return size_; }

  // Reads ahead the place of an id about to be looked up.
  void prefetch(size_t hash) const { zv::prefetch_line(&places_[hash & (cap_ - 1)]); }

  // The number of `id` (hash: NodeIdHash of it); `fresh` tells whether it
  // was given just now.
  uint32_t number(NodeId id, size_t hash, bool& fresh) {
    if ((size_t{size_} + 1) * 2 > cap_) grow();
    Place& p = find(id, hash);
    fresh = p.taken == 0;
    if (fresh) {
      p.low = node_id_low(id);
      p.high = node_id_high(id);
      p.taken = ++size_;
    }
    return p.taken - 1;
  }

 private:
  static constexpr size_t kFirstCapacity = 64;

  // An id and its number plus one; 0 marks a free place (zeroed pages are
  // all free).
  struct Place {
    uint64_t low;
    uint64_t high;
    uint32_t taken;
  };

  // The place holding `id`, else the free place where it goes.
  Place& find(NodeId id, size_t hash) {
    const uint64_t low = node_id_low(id), high = node_id_high(id);
    for (size_t i = hash & (cap_ - 1);; i = (i + 1) & (cap_ - 1)) {
      Place& p = places_[i];
      if (p.taken == 0 || (p.low == low && p.high == high)) return p;
    }
  }
  void resize(size_t cap) {
    cap_ = cap;
    held_ = allocate_zeroed_pages(cap * sizeof(Place));
    ZV_CHECK(held_ != nullptr, "index file reader: out of memory");
    places_ = reinterpret_cast<Place*>(held_.get());
  }
  void grow() {
    const std::shared_ptr<std::byte> old_held = held_;
    const Place* old = places_;
    const size_t old_cap = cap_;
    resize(cap_ * 2);
    for (size_t i = 0; i < old_cap; ++i) {
      if (old[i].taken == 0) continue;
      const NodeId id = make_node_id(old[i].high, old[i].low);
      find(id, NodeIdHash{}(id)) = old[i];
    }
  }

  // A power of two of places, at most half of them taken.
  std::shared_ptr<std::byte> held_;
  Place* places_ = nullptr;
  size_t cap_ = 0;
  uint32_t size_ = 0;
};

}  // namespace zv
