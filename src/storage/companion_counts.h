// The co-access warmer's counts: per node, the counts of its companions
// (CompanionCounts), and the table of those per node (CompanionMap). Both
// are open-addressed tables with linear probing over power-of-two arrays at
// most half full, so that the pair updates of one report touch few cache
// lines and can fetch them ahead. Not thread-safe: the warmer's lock guards
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/foundation/node_id.h"

namespace zv {

// One more co-access: a count stops at 2^32 - 1.
inline void coaccess_increment(uint32_t& count) {
  if (count != UINT32_MAX) ++count;
}

// The co-access counts of one node's companions: open addressing with linear
// probing over a power-of-two table at most half full, so that the thousands
// of pair updates of one report stay within a few cache lines each. A slot
// whose count is 0 is free (a recorded pair has been counted at least once).
// Entries leave only through decay, which rebuilds the table.
class CompanionCounts {
 public:
  // The mixed hash `bump` and `find` expect for an id.
  static uint64_t hash_of(NodeId id);

  // Raises the count of `other` (hash `h`). An absent id gets a count of 1
  // when `may_create`, else is left out. True when an entry was created.
  bool bump(NodeId other, uint64_t h, bool may_create);
  const uint32_t* find(NodeId other, uint64_t h) const;
  // Starts loading the slot where the probe for hash `h` begins, so that a
  // run of bumps waits on memory once rather than once per pair.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  size_t size() const { return used_; }
  struct Slot {
    uint64_t lo = 0, hi = 0;
    uint32_t count = 0;
  };
  // Drops the counts of 1 or less and halves the rest; the entries left.
  // `scratch` is working room the caller lends to every table it decays.
  size_t decay(std::vector<Slot>& scratch);

  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.count != 0) f(make_node_id(s.hi, s.lo), s.count);
  }

 private:
  void grow();
  static void place(std::vector<Slot>& slots, const Slot& s, uint64_t h);

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Every node's CompanionCounts by node id, held in the table's own array: a
// lookup reads one slot (a line or two) that a prefetch can fetch ahead,
// where a node-based map chased a bucket and then its node. An entry keeps
// its address until the table grows; `reserve` first to hold addresses
// across insertions. Entries leave only through `decay`.
class CompanionMap {
 public:
  // `h` is CompanionCounts::hash_of(id) throughout.
  CompanionCounts* find(NodeId id, uint64_t h);
  const CompanionCounts* find(NodeId id, uint64_t h) const;
  // The id's counts, an empty entry added when absent.
  CompanionCounts& find_or_add(NodeId id, uint64_t h);
  // Room for `n` entries: no insertion moves an entry until there are more.
  void reserve(size_t n);
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  size_t size() const { return used_; }
  // Decays every entry's counts, drops the entries left empty and returns
  // the companion entries left in all.
  uint64_t decay(std::vector<CompanionCounts::Slot>& scratch);

 private:
  struct Slot {
    uint64_t lo = 0, hi = 0;
    bool used = false;
    CompanionCounts counts;
  };
  static Slot& place(std::vector<Slot>& slots, uint64_t lo, uint64_t hi, uint64_t h);
  void rebuild(size_t capacity);

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace zv
