#include "src/storage/posting_list.h"

#include <algorithm>

namespace zv {

void PostingList::link(uint32_t pos) {
  auto [it, inserted] = chains_->head.try_emplace(ids_[pos], pos);
  chains_->next[pos] = inserted ? kEnd : it->second;
  it->second = pos;
}

void PostingList::link_pending() {
  std::vector<uint32_t>& next = chains_->next;
  while (next.size() < ids_.size()) {
    next.push_back(kEnd);
    link(static_cast<uint32_t>(next.size() - 1));
  }
}

void PostingList::build_chains() {
  if (!chains_) chains_ = std::make_unique<Chains>();
  chains_->next.clear();
  chains_->head.clear();
  chains_->next.reserve(ids_.size());
  chains_->head.reserve(ids_.size());
  link_pending();
}

void PostingList::add(NodeId id) {
  // A chained list links the new slot at its next removal, if one comes.
  ids_.push_back(id);
  ++live_;
}

void PostingList::remove(NodeId id) {
  if (!chained()) {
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
  std::vector<uint32_t>& next = chains_->next;
  auto it = chains_->head.find(id);
  if (it == chains_->head.end()) return;
  for (uint32_t p = it->second; p != kEnd;) {
    const uint32_t n = next[p];
    next[p] = kVacant;
    --live_;
    p = n;
  }
  chains_->head.erase(it);
  // Each compaction is paid for by the removals since the last one.
  if (ids_.size() - live_ > live_) compact();
}

void PostingList::compact() {
  // Runs right after a removal linked every slot.
  size_t out = 0;
  for (size_t p = 0; p < ids_.size(); ++p)
    if (chains_->next[p] != kVacant) ids_[out++] = ids_[p];
  ids_.resize(out);
  if (ids_.size() > kChainedAbove) {
    build_chains();
  } else {
    chains_.reset();
  }
}

std::vector<NodeId> PostingList::ids() const {
  if (!chained()) return ids_;
  std::vector<NodeId> out;
  out.reserve(live_);
  append_ids(&out);
  return out;
}

void PostingList::append_ids(std::vector<NodeId>* out) const {
  if (!chained()) {
    out->insert(out->end(), ids_.begin(), ids_.end());
    return;
  }
  // Slots past the linked ones are live.
  const std::vector<uint32_t>& next = chains_->next;
  for (size_t p = 0; p < ids_.size(); ++p)
    if (p >= next.size() || next[p] != kVacant) out->push_back(ids_[p]);
}

}  // namespace zv
