#include "src/storage/companion_counts.h"

#include <algorithm>
#include <span>
#include <utility>

namespace zv {
namespace {

// The slot of `slots` (a power-of-two table probed linearly) that holds the
// id (lo, hi), or null when a free slot ends the probe run first.
template <class Slot, class IsFree>
Slot* find_slot(std::span<Slot> slots, uint64_t lo, uint64_t hi, uint64_t h, IsFree&& is_free) {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (is_free(s)) return nullptr;
    if (s.lo == lo && s.hi == hi) return &s;
  }
}

}  // namespace

uint64_t CompanionCounts::hash_of(NodeId id) {
  const uint64_t lo = node_id_low(id), hi = node_id_high(id);
  const uint64_t h = (lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
  // The probe takes the low bits: fold the well-mixed high bits into them.
  return h ^ (h >> 32);
}

void CompanionCounts::place(std::vector<Slot>& slots, const Slot& s, uint64_t h) {
  const size_t mask = slots.size() - 1;
  size_t i = h & mask;
  while (slots[i].count != 0) i = (i + 1) & mask;
  slots[i] = s;
}

void CompanionCounts::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 8 : 2 * old.size(), Slot{});
  for (const Slot& s : old)
    if (s.count != 0) place(slots_, s, hash_of(make_node_id(s.hi, s.lo)));
}

bool CompanionCounts::bump(NodeId other, uint64_t h, bool may_create) {
  const uint64_t lo = node_id_low(other), hi = node_id_high(other);
  if (Slot* s = find_slot(std::span(slots_), lo, hi, h, [](const Slot& x) { return x.count == 0; })) {
    coaccess_increment(s->count);
    return false;
  }
  if (!may_create) return false;
  if (2 * (used_ + 1) > slots_.size()) grow();
  place(slots_, Slot{lo, hi, 1}, h);
  ++used_;
  return true;
}

const uint32_t* CompanionCounts::find(NodeId other, uint64_t h) const {
  const Slot* s = find_slot(std::span(slots_), node_id_low(other), node_id_high(other), h,
                            [](const Slot& x) { return x.count == 0; });
  return s == nullptr ? nullptr : &s->count;
}

size_t CompanionCounts::decay(std::vector<Slot>& scratch) {
  scratch.clear();
  for (const Slot& s : slots_)
    if (s.count > 1) scratch.push_back(Slot{s.lo, s.hi, s.count / 2});
  if (scratch.empty()) {
    slots_ = std::vector<Slot>();
    used_ = 0;
    return 0;
  }
  // The table keeps its size: the companions it held before come back
  // within the next interval, and shrinking made every decay a rebuild and
  // the reports after it regrow the tables step by step. The size stays
  // what the entry limit let the table reach; an emptied table is freed.
  size_t cap = 8;
  while (2 * scratch.size() > cap) cap *= 2;
  if (cap <= slots_.size()) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  } else {
    slots_.assign(cap, Slot{});
  }
  for (const Slot& s : scratch) place(slots_, s, hash_of(make_node_id(s.hi, s.lo)));
  used_ = scratch.size();
  return used_;
}

CompanionMap::Slot& CompanionMap::place(std::vector<Slot>& slots, uint64_t lo, uint64_t hi,
                                        uint64_t h) {
  const size_t mask = slots.size() - 1;
  size_t i = h & mask;
  while (slots[i].used) i = (i + 1) & mask;
  Slot& s = slots[i];
  s.lo = lo;
  s.hi = hi;
  s.used = true;
  return s;
}

void CompanionMap::rebuild(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(capacity);
  for (Slot& s : old) {
    if (!s.used) continue;
    place(slots_, s.lo, s.hi, CompanionCounts::hash_of(make_node_id(s.hi, s.lo))).counts =
        std::move(s.counts);
  }
}

void CompanionMap::reserve(size_t n) {
  size_t cap = slots_.empty() ? 16 : slots_.size();
  while (2 * n > cap) cap *= 2;
  if (cap != slots_.size()) rebuild(cap);
}

CompanionCounts* CompanionMap::find(NodeId id, uint64_t h) {
  return const_cast<CompanionCounts*>(std::as_const(*this).find(id, h));
}

const CompanionCounts* CompanionMap::find(NodeId id, uint64_t h) const {
  const Slot* s = find_slot(std::span(slots_), node_id_low(id), node_id_high(id), h,
                            [](const Slot& x) { return !x.used; });
  return s == nullptr ? nullptr : &s->counts;
}

CompanionCounts& CompanionMap::find_or_add(NodeId id, uint64_t h) {
  if (CompanionCounts* found = find(id, h)) return *found;
  reserve(used_ + 1);
  ++used_;
  return place(slots_, node_id_low(id), node_id_high(id), h).counts;
}

uint64_t CompanionMap::decay(std::vector<CompanionCounts::Slot>& scratch) {
  uint64_t left = 0;
  size_t emptied = 0;
  for (Slot& s : slots_) {
    if (!s.used) continue;
    const size_t n = s.counts.decay(scratch);
    left += n;
    if (n == 0) {
      s.used = false;
      ++emptied;
    }
  }
  if (emptied == 0) return left;
  used_ -= emptied;
  // Freed slots break the probe runs that pass them: the entries left are
  // placed again, in a table of the same size (as the counts' own tables
  // keep theirs), or none when nothing is left.
  if (used_ == 0) {
    slots_ = std::vector<Slot>();
  } else {
    rebuild(slots_.size());
  }
  return left;
}

}  // namespace zv
