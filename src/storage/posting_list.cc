#include "src/storage/posting_list.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "src/index/node_table.h"

namespace zv {

// A list of two ids or more: the vector of slots, the live count and, once
// removed from often enough, the per-id chains.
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
  // nodes, and chains per value would cost more than the scan).
  static constexpr size_t kChainedAbove = 16;
  // A removal from an unchained list scans it. Chaining a list costs about
  // this many scans of it, so it is chained once its scans add up to that:
  // a long list removed from a few times (the first overwrite of a record
  // after an open, whose namespace or common field values list most of
  // the store) pays a scan each time rather than a spike of chaining and
  // the chains' memory; one removed from often pays at most twice what
  // chaining at once would have.
  static constexpr size_t kScansPerChaining = 32;
  static constexpr uint32_t kEnd = UINT32_MAX;
  static constexpr uint32_t kVacant = UINT32_MAX - 1;
  static constexpr uint32_t kNoHead = UINT32_MAX;

  bool chained() const { return chains_ != nullptr; }
  void link(uint32_t pos);
  // Links the slots added since the chains were last brought up to date.
  void link_pending();
  void build_chains();
  void compact();
  // The head entry of the id, or the empty entry where it would go.
  size_t find_head(NodeId id) const;
  void erase_head(size_t at);
  void grow_heads();

  // `next` covers the first next.size() slots (the later ones are live and
  // not linked yet): per slot, the next slot holding the same id (kEnd) or
  // kVacant for a removed slot. `heads` holds per linked id the first slot
  // of its chain: an open-addressed table of slot numbers (kNoHead for an
  // empty entry) probed linearly from the id's hash, each entry's id read
  // from its slot, so that an entry takes 4 bytes and no allocation.
  struct Chains {
    std::vector<uint32_t> next;
    std::vector<uint32_t> heads;  // a power of two long, at most half used
    size_t used = 0;
  };

  std::vector<NodeId> ids_;
  size_t live_ = 0;
  size_t scanned_ = 0;              // slots scanned by removals, unchained
  std::unique_ptr<Chains> chains_;  // set while the list is chained
};

size_t PostingList::Long::find_head(NodeId id) const {
  const std::vector<uint32_t>& heads = chains_->heads;
  const size_t mask = heads.size() - 1;
  for (size_t at = NodeIdHash{}(id) & mask;; at = (at + 1) & mask)
    if (heads[at] == kNoHead || ids_[heads[at]] == id) return at;
}

// Takes the entry out and moves later entries of its probe run back into
// the gap, so that every entry stays reachable from its home without
// markers of removed entries.
void PostingList::Long::erase_head(size_t at) {
  std::vector<uint32_t>& heads = chains_->heads;
  const size_t mask = heads.size() - 1;
  size_t gap = at;
  for (size_t j = (at + 1) & mask; heads[j] != kNoHead; j = (j + 1) & mask) {
    const size_t home = NodeIdHash{}(ids_[heads[j]]) & mask;
    // The entry at j may fill the gap when its home is not cyclically
    // within (gap, j].
    const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (!stays) {
      heads[gap] = heads[j];
      gap = j;
    }
  }
  heads[gap] = kNoHead;
  --chains_->used;
}

void PostingList::Long::grow_heads() {
  const std::vector<uint32_t> old = std::move(chains_->heads);
  chains_->heads.assign(std::max<size_t>(16, old.size() * 2), kNoHead);
  chains_->used = 0;
  for (const uint32_t pos : old) {
    if (pos == kNoHead) continue;
    chains_->heads[find_head(ids_[pos])] = pos;
    ++chains_->used;
  }
}

void PostingList::Long::link(uint32_t pos) {
  if (2 * (chains_->used + 1) > chains_->heads.size()) grow_heads();
  const size_t at = find_head(ids_[pos]);
  uint32_t& head = chains_->heads[at];
  if (head == kNoHead) {
    chains_->next[pos] = kEnd;
    ++chains_->used;
  } else {
    chains_->next[pos] = head;
  }
  head = pos;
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
  chains_->next.reserve(ids_.size());
  size_t room = 16;
  while (room < 2 * ids_.size()) room *= 2;
  chains_->heads.assign(room, kNoHead);
  chains_->used = 0;
  link_pending();
}

void PostingList::Long::remove(NodeId id) {
  if (!chained()) {
    if (ids_.size() <= kChainedAbove || scanned_ < kScansPerChaining * ids_.size()) {
      scanned_ += ids_.size();
      const auto end = std::remove(ids_.begin(), ids_.end(), id);
      live_ -= static_cast<size_t>(ids_.end() - end);
      ids_.erase(end, ids_.end());
      return;
    }
    build_chains();
  } else {
    link_pending();
  }
  std::vector<uint32_t>& next = chains_->next;
  const size_t at = find_head(id);
  if (chains_->heads[at] == kNoHead) return;
  for (uint32_t p = chains_->heads[at]; p != kEnd;) {
    const uint32_t n = next[p];
    next[p] = kVacant;
    --live_;
    p = n;
  }
  erase_head(at);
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
