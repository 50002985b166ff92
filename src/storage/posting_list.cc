#include "src/storage/posting_list.h"

#include <algorithm>

namespace zv {

void PostingList::link(uint32_t pos) {
  auto [it, inserted] = chains_->head.try_emplace(ids_[pos], pos);
  chains_->next[pos] = inserted ? kEnd : it->second;
  it->second = pos;
}

void PostingList::build_chains() {
  if (!chains_) chains_ = std::make_unique<Chains>();
  chains_->next.assign(ids_.size(), kEnd);
  chains_->head.clear();
  chains_->head.reserve(ids_.size());
  for (uint32_t p = 0; p < ids_.size(); ++p) link(p);
}

void PostingList::add(NodeId id, bool chain) {
  ids_.push_back(id);
  ++live_;
  if (chained()) {
    chains_->next.push_back(kEnd);
    link(static_cast<uint32_t>(ids_.size() - 1));
  } else if (chain && ids_.size() == kChainedAbove + 1) {
    // Only at the crossing: a long list filled in bulk is left to its first
    // removal rather than chained whole by the next write's add.
    build_chains();
  }
}

void PostingList::remove(NodeId id) {
  if (!chained()) {
    if (ids_.size() > kChainedAbove) {
      // A long list filled in bulk: its first removal chains it.
      build_chains();
    } else {
      const auto end = std::remove(ids_.begin(), ids_.end(), id);
      live_ -= static_cast<size_t>(ids_.end() - end);
      ids_.erase(end, ids_.end());
      return;
    }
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
  for (size_t p = 0; p < ids_.size(); ++p)
    if (chains_->next[p] != kVacant) out->push_back(ids_[p]);
}

}  // namespace zv
