#include "src/storage/posting_list.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "src/index/node_table.h"

namespace zv {

// A list of two ids or more: the vector of slots, the live count and, once
// long enough to have been removed from, the per-id chains.
class PostingList::Long {
 public:
  void add(NodeId id) {
    // A chained list links the new slot at its next removal, if one comes.
    ids_.push_back(id);
    ++live_;
  }
  void remove(NodeId id);
  size_t live() const { return live_; }
  void prefetch_end() const { prefetch_line_for_write(ids_.data() + ids_.size()); }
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

void PostingList::Long::link(uint32_t pos) {
  auto [it, inserted] = chains_->head.try_emplace(ids_[pos], pos);
  chains_->next[pos] = inserted ? kEnd : it->second;
  it->second = pos;
}

void PostingList::Long::link_pending() {
  std::vector<uint32_t>& next = chains_->next;
  while (next.size() < ids_.size()) {
    next.push_back(kEnd);
    link(static_cast<uint32_t>(next.size() - 1));
  }
}

void PostingList::Long::build_chains() {
  if (!chains_) chains_ = std::make_unique<Chains>();
  chains_->next.clear();
  chains_->head.clear();
  chains_->next.reserve(ids_.size());
  chains_->head.reserve(ids_.size());
  link_pending();
}

void PostingList::Long::remove(NodeId id) {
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

void PostingList::Long::compact() {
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

void PostingList::Long::append_ids(std::vector<NodeId>* out) const {
  if (!chained()) {
    out->insert(out->end(), ids_.begin(), ids_.end());
    return;
  }
  // Slots past the linked ones are live.
  const std::vector<uint32_t>& next = chains_->next;
  for (size_t p = 0; p < ids_.size(); ++p)
    if (p >= next.size() || next[p] != kVacant) out->push_back(ids_[p]);
}

PostingList::PostingList(PostingList&& other) noexcept
    : form_(std::exchange(other.form_, kEmpty)) {
  std::memcpy(word_, other.word_, sizeof(word_));
}

PostingList& PostingList::operator=(PostingList&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(word_, other.word_, sizeof(word_));
    form_ = std::exchange(other.form_, kEmpty);
  }
  return *this;
}

PostingList::~PostingList() { release(); }

void PostingList::release() {
  if (form_ == kLong) delete long_list();
  form_ = kEmpty;
}

size_t PostingList::size() const {
  return form_ == kLong ? long_list()->live() : static_cast<size_t>(form_);
}

void PostingList::add(NodeId id) {
  switch (form_) {
    case kEmpty:
      set_one(id);
      return;
    case kOne: {
      auto list = std::make_unique<Long>();
      list->add(one());
      list->add(id);
      set_long(list.release());
      return;
    }
    case kLong:
      long_list()->add(id);
      return;
  }
}

void PostingList::prefetch_end() const {
  if (form_ == kLong) long_list()->prefetch_end();
}

void PostingList::remove(NodeId id) {
  switch (form_) {
    case kEmpty:
      return;
    case kOne:
      if (one() == id) form_ = kEmpty;
      return;
    case kLong:
      break;
  }
  Long* list = long_list();
  list->remove(id);
  if (list->live() > 1) return;
  // One id or none left: back inline.
  std::vector<NodeId> left;
  list->append_ids(&left);
  release();
  if (!left.empty()) set_one(left[0]);
}

std::vector<NodeId> PostingList::ids() const {
  std::vector<NodeId> out;
  out.reserve(size());
  append_ids(&out);
  return out;
}

void PostingList::append_ids(std::vector<NodeId>* out) const {
  switch (form_) {
    case kEmpty:
      return;
    case kOne:
      out->push_back(one());
      return;
    case kLong:
      long_list()->append_ids(out);
      return;
  }
}

}  // namespace zv
