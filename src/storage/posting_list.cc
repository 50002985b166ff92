#include "src/storage/posting_list.h"

#include <algorithm>

namespace zv {

void PostingList::link(uint32_t pos) {
  auto [it, inserted] = head_.try_emplace(ids_[pos], pos);
  next_[pos] = inserted ? kEnd : it->second;
  it->second = pos;
}

void PostingList::link_pending() {
  while (next_.size() < ids_.size()) {
    next_.push_back(kEnd);
    link(static_cast<uint32_t>(next_.size() - 1));
  }
}

void PostingList::build_chains() {
  next_.clear();
  head_.clear();
  next_.reserve(ids_.size());
  head_.reserve(ids_.size());
  chained_ = true;
  link_pending();
}

void PostingList::add(NodeId id) {
  // A chained list links the new slot at its next removal, if one comes.
  ids_.push_back(id);
  ++live_;
}

void PostingList::remove(NodeId id) {
  if (!chained_) {
    if (ids_.size() > kChainedAbove) {
      build_chains();
    } else {
      const auto end = std::remove(ids_.begin(), ids_.end(), id);
      live_ -= static_cast<size_t>(ids_.end() - end);
      ids_.erase(end, ids_.end());
      return;
    }
  } else {
    link_pending();
  }
  auto it = head_.find(id);
  if (it == head_.end()) return;
  for (uint32_t p = it->second; p != kEnd;) {
    const uint32_t n = next_[p];
    next_[p] = kVacant;
    --live_;
    p = n;
  }
  head_.erase(it);
  // Each compaction is paid for by the removals since the last one.
  if (ids_.size() - live_ > live_) compact();
}

void PostingList::compact() {
  // Runs right after a removal linked every slot.
  size_t out = 0;
  for (size_t p = 0; p < ids_.size(); ++p)
    if (next_[p] != kVacant) ids_[out++] = ids_[p];
  ids_.resize(out);
  if (ids_.size() > kChainedAbove) {
    build_chains();
  } else {
    chained_ = false;
    next_.clear();
    head_.clear();
  }
}

std::vector<NodeId> PostingList::ids() const {
  if (!chained_) return ids_;
  std::vector<NodeId> out;
  out.reserve(live_);
  append_ids(&out);
  return out;
}

void PostingList::append_ids(std::vector<NodeId>* out) const {
  if (!chained_) {
    out->insert(out->end(), ids_.begin(), ids_.end());
    return;
  }
  // Slots past the linked ones are live.
  for (size_t p = 0; p < ids_.size(); ++p)
    if (p >= next_.size() || next_[p] != kVacant) out->push_back(ids_[p]);
}

}  // namespace zv
