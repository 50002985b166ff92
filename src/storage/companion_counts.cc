#include "src/storage/companion_counts.h"

#include <algorithm>
#include <utility>

namespace zv {
namespace {

// The slot of `slots` (a power-of-two table probed linearly) from hash `h`
// that `is_key` accepts, or null when a free slot ends the probe run first.
template <class Slot, class IsFree, class IsKey>
Slot* find_slot(std::span<Slot> slots, uint64_t h, IsFree&& is_free, IsKey&& is_key) {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (is_free(s)) return nullptr;
    if (is_key(s)) return &s;
  }
}

}  // namespace

uint64_t CompanionCounts::hash_of(NodeId id) {
  const uint64_t lo = node_id_low(id), hi = node_id_high(id);
  const uint64_t h = (lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
  // The probe takes the low bits: fold the well-mixed high bits into them.
  return h ^ (h >> 32);
}

void CompanionCounts::place(std::span<Slot> slots, const Slot& s, uint64_t h) {
  const size_t mask = slots.size() - 1;
  size_t i = h & mask;
  while (slots[i].count != 0) i = (i + 1) & mask;
  slots[i] = s;
}

void CompanionCounts::reset_table(uint32_t capacity) {
  slots_ = std::make_unique<Slot[]>(capacity);
  capacity_ = capacity;
}

void CompanionCounts::grow(std::span<const CompanionId> ids) {
  const std::unique_ptr<Slot[]> old = std::move(slots_);
  const std::span<const Slot> was(old.get(), capacity_);
  reset_table(capacity_ == 0 ? 8 : 2 * capacity_);
  for (const Slot& s : was)
    if (s.count != 0) place(slots(), s, ids[s.who].h);
}

bool CompanionCounts::bump(uint32_t who, uint64_t h, bool may_create,
                           std::span<const CompanionId> ids) {
  if (Slot* s = find_slot(slots(), h, [](const Slot& x) { return x.count == 0; },
                          [who](const Slot& x) { return x.who == who; })) {
    coaccess_increment(s->count);
    return false;
  }
  if (!may_create) return false;
  if (2 * (size_t{used_} + 1) > capacity_) grow(ids);
  place(slots(), Slot{who, 1}, h);
  ++used_;
  return true;
}

const uint32_t* CompanionCounts::find(uint32_t who, uint64_t h) const {
  const Slot* s = find_slot(slots(), h, [](const Slot& x) { return x.count == 0; },
                            [who](const Slot& x) { return x.who == who; });
  return s == nullptr ? nullptr : &s->count;
}

size_t CompanionCounts::decay(std::vector<Slot>& scratch, std::span<CompanionId> ids) {
  scratch.clear();
  for (const Slot& s : slots()) {
    if (s.count > 1) {
      scratch.push_back(Slot{s.who, s.count / 2});
    } else if (s.count == 1) {
      --ids[s.who].refs;
    }
  }
  if (scratch.empty()) {
    slots_.reset();
    capacity_ = 0;
    used_ = 0;
    return 0;
  }
  // The table keeps its size: the companions it held before come back
  // within the next interval, and shrinking made every decay a rebuild and
  // the reports after it regrow the tables step by step. The size stays
  // what the entry limit let the table reach; an emptied table is freed.
  uint32_t cap = 8;
  while (2 * scratch.size() > cap) cap *= 2;
  if (cap <= capacity_) {
    std::fill(slots().begin(), slots().end(), Slot{});
  } else {
    reset_table(cap);
  }
  for (const Slot& s : scratch) place(slots(), s, ids[s.who].h);
  used_ = static_cast<uint32_t>(scratch.size());
  return used_;
}

CompanionMap::Slot& CompanionMap::place(std::vector<Slot>& slots, uint64_t lo, uint64_t hi,
                                        uint64_t h) {
  const size_t mask = slots.size() - 1;
  size_t i = h & mask;
  while (slots[i].used()) i = (i + 1) & mask;
  Slot& s = slots[i];
  s.lo = lo;
  s.hi = hi;
  return s;
}

void CompanionMap::rebuild(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(capacity);
  for (Slot& s : old) {
    if (!s.used()) continue;
    place(slots_, s.lo, s.hi, ids_[s.entry.who].h).entry = std::move(s.entry);
  }
}

void CompanionMap::reserve(size_t n) {
  size_t cap = slots_.empty() ? 16 : slots_.size();
  while (2 * n > cap) cap *= 2;
  if (cap != slots_.size()) rebuild(cap);
}

CompanionMap::Entry* CompanionMap::find(NodeId id, uint64_t h) {
  return const_cast<Entry*>(std::as_const(*this).find(id, h));
}

const CompanionMap::Entry* CompanionMap::find(NodeId id, uint64_t h) const {
  const uint64_t lo = node_id_low(id), hi = node_id_high(id);
  const Slot* s = find_slot(std::span(slots_), h, [](const Slot& x) { return !x.used(); },
                            [lo, hi](const Slot& x) { return x.lo == lo && x.hi == hi; });
  return s == nullptr ? nullptr : &s->entry;
}

CompanionMap::Entry& CompanionMap::intern(NodeId id, uint64_t h) {
  if (Entry* found = find(id, h)) return *found;
  reserve(used_ + 1);
  ++used_;
  const uint64_t lo = node_id_low(id), hi = node_id_high(id);
  uint32_t who;
  if (free_.empty()) {
    who = static_cast<uint32_t>(ids_.size());
    ids_.push_back(CompanionId{lo, hi, h, 0});
  } else {
    who = free_.back();
    free_.pop_back();
    ids_[who] = CompanionId{lo, hi, h, 0};
  }
  Entry& e = place(slots_, lo, hi, h).entry;
  e = Entry{};
  e.who = who;
  return e;
}

uint64_t CompanionMap::decay(std::vector<CompanionCounts::Slot>& scratch) {
  uint64_t left = 0;
  for (Slot& s : slots_) {
    if (!s.used()) continue;
    const size_t n = s.entry.counts.decay(scratch, ids_);
    left += n;
    if (n == 0) s.entry.outer = false;
  }
  // A slot free before any entry is dropped: no probe run crosses it.
  size_t open_slot = 0;
  while (open_slot < slots_.size() && slots_[open_slot].used()) ++open_slot;
  // A node stays known while it is an outer entry or some slot still names
  // it; the references are final only once every table has decayed.
  size_t dropped = 0;
  for (Slot& s : slots_) {
    if (!s.used() || s.entry.outer || ids_[s.entry.who].refs != 0) continue;
    free_.push_back(s.entry.who);
    s.entry = Entry{};
    ++dropped;
  }
  if (dropped == 0) return left;
  used_ -= dropped;
  // Freed slots break the probe runs that pass them: the entries left are
  // placed again, in the same table (as the counts' own tables keep their
  // size), or none when nothing is left.
  if (used_ == 0) {
    slots_ = std::vector<Slot>();
    ids_ = std::vector<CompanionId>();
    free_ = std::vector<uint32_t>();
  } else {
    replace_in_place(open_slot);
  }
  return left;
}

// Each entry is taken out and placed again from its hash, going round the
// table from `open_slot`, a slot that was free before the drops: no probe
// run crossed it, so an entry's home lies between it and the entry, among
// slots already placed again. The entry lands at its own slot or before it,
// and taking it out opens no gap in a run placed before. Placing into the
// same table keeps its pages: a decay allocates nothing, where a fresh
// table of the same size was written over in full.
void CompanionMap::replace_in_place(size_t open_slot) {
  const size_t n = slots_.size();
  for (size_t step = 1; step < n; ++step) {
    Slot& s = slots_[(open_slot + step) & (n - 1)];
    if (!s.used()) continue;
    Entry entry = std::move(s.entry);
    s.entry.who = kNoNumber;
    place(slots_, s.lo, s.hi, ids_[entry.who].h).entry = std::move(entry);
  }
}

}  // namespace zv
