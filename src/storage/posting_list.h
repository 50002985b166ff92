// PostingList: the ids listed under one scalar value, in the order added (an
// id may repeat). Removing an id removes every occurrence of it. A short list
// is a plain vector; a longer one also keeps per id a chain through the
// slots that hold it, so a removal costs the id's own occurrences and not the
// list's length. The chains are built by removals only: the first removal
// from a long list chains it, and each later one first links the slots added
// since, so adds never touch the map and a list that is only ever added to
// (most lists, under a stream of new records) costs no map at all. Most
// values are held by one node or a few (a key, a timestamp, a text): the
// chains live behind a pointer, so that such a list costs its vector and a
// count, not an empty map. Removed slots stay vacant until they outnumber the
// live ones, then the list is compacted in order. Not thread-safe; the
// owner's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/index/node_table.h"

namespace zv {

class PostingList {
 public:
  void add(NodeId id);
  // Removes every occurrence of the id; an id not listed changes nothing.
  void remove(NodeId id);
  bool empty() const { return live_ == 0; }
  size_t size() const { return live_; }
  // The live ids in the order added.
  std::vector<NodeId> ids() const;
  // The same ids, appended to `out`.
  void append_ids(std::vector<NodeId>* out) const;

 private:
  // Lists up to this length stay plain vectors (most values are held by few
  // nodes, and a map per value would cost more than the scan).
  static constexpr size_t kChainedAbove = 16;
  static constexpr uint32_t kEnd = UINT32_MAX;
  static constexpr uint32_t kVacant = UINT32_MAX - 1;

  bool chained() const { return chains_ != nullptr; }
  void link(uint32_t pos);
  // Links the slots added since the chains were last brought up to date.
  void link_pending();
  void build_chains();
  void compact();

  // `next` covers the first next.size() slots (the later ones are live and
  // not linked yet): per slot, the next slot holding the same id (kEnd) or
  // kVacant for a removed slot; `head` holds per linked id the first slot of
  // its chain.
  struct Chains {
    std::vector<uint32_t> next;
    std::unordered_map<NodeId, uint32_t, NodeIdHash> head;
  };

  std::vector<NodeId> ids_;
  size_t live_ = 0;
  std::unique_ptr<Chains> chains_;  // set while the list is chained
};

}  // namespace zv
