// IdIndex: an open-addressed map from node id to a 32-bit number, for the
// walks' visited sets and the dense numbering of a subgraph. Ids and numbers
// sit in two flat arrays at most half full, so a lookup costs one or two
// cache lines instead of a hash node per id. Nothing is ever removed. Plain
// value; not thread-safe.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/index/node_table.h"

namespace zv::graph {

class IdIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;  // never a stored number

  explicit IdIndex(size_t expected = 0) { rehash(expected < 8 ? 16 : expected * 2); }

  // The id's number, or kAbsent.
  uint32_t find(NodeId id) const {
    for (size_t i = place_of(id);; i = (i + 1) & mask_) {
      if (values_[i] == kAbsent) return kAbsent;
      if (ids_[i] == id) return values_[i];
    }
  }
  bool contains(NodeId id) const { return find(id) != kAbsent; }
  // The id's number, storing `value` (not kAbsent) when the id is new;
  // second tells whether it was.
  std::pair<uint32_t, bool> insert(NodeId id, uint32_t value) {
    if ((size_ + 1) * 2 > values_.size()) rehash(values_.size() * 2);
    for (size_t i = place_of(id);; i = (i + 1) & mask_) {
      if (values_[i] == kAbsent) {
        ids_[i] = id;
        values_[i] = value;
        ++size_;
        return {value, true};
      }
      if (ids_[i] == id) return {values_[i], false};
    }
  }
  size_t size() const { return size_; }

 private:
  size_t place_of(NodeId id) const { return NodeIdHash{}(id) & mask_; }
  void rehash(size_t min_capacity) {
    size_t cap = 16;
    while (cap < min_capacity) cap *= 2;
    std::vector<NodeId> ids(cap);
    std::vector<uint32_t> values(cap, kAbsent);
    ids.swap(ids_);
    values.swap(values_);
    mask_ = cap - 1;
    size_ = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i] != kAbsent) insert(ids[i], values[i]);
    }
  }

  std::vector<NodeId> ids_;
  std::vector<uint32_t> values_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace zv::graph
