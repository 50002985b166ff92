// The co-access warmer's counts: per node, the counts of its companions
// (CompanionCounts), and the table of those per node (CompanionMap). Both
// are open-addressed tables with linear probing over power-of-two arrays at
// most half full, so that the pair updates of one report touch few cache
// lines and can fetch them ahead. The map gives every node it knows a small
// number, and a companion is held by that number: a slot of the counts is
// 8 bytes rather than the 24 a 128-bit id with its count took, so the
// tables a search's report walks stay in the processor's cache. Not
// thread-safe: the warmer's lock guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/prefetch.h"
#include "src/foundation/node_id.h"

namespace zv {

// One more co-access: a count stops at 2^32 - 1.
inline void coaccess_increment(uint32_t& count) {
  if (count != UINT32_MAX) ++count;
}

// A node the map numbered: its id, its hash and how many companion slots
// name it (while any does, the number stays the node's).
struct CompanionId {
  uint64_t lo = 0, hi = 0;
  uint64_t h = 0;
  uint32_t refs = 0;
};

// The co-access counts of one node's companions: open addressing with linear
// probing over a power-of-two table at most half full, so that the thousands
// of pair updates of one report stay within a few cache lines each. A slot
// whose count is 0 is free (a recorded pair has been counted at least once).
// A companion is named by its number in the map (`ids`), but placed by the
// hash of its id, so the slots hold the same order an id-keyed table would.
// Entries leave only through decay, which rebuilds the table.
class CompanionCounts {
 public:
  // The mixed hash `bump` and `find` expect for an id.
  static uint64_t hash_of(NodeId id);

  // Raises the count of companion `who` (hash `h`). An absent one gets a
  // count of 1 when `may_create`, else is left out. True when an entry was
  // created. `ids` gives the hashes a growth places by.
  bool bump(uint32_t who, uint64_t h, bool may_create, std::span<const CompanionId> ids);
  const uint32_t* find(uint32_t who, uint64_t h) const;
  // Starts loading the slot where the probe for hash `h` begins, so that a
  // run of bumps waits on memory once rather than once per pair.
  void prefetch(uint64_t h) const {
    if (capacity_ != 0) zv::prefetch_line(&slots_[h & (capacity_ - 1)]);
  }
  size_t size() const { return used_; }
  struct Slot {
    uint32_t who = 0;
    uint32_t count = 0;
  };

  CompanionCounts() = default;
  CompanionCounts(CompanionCounts&& o) noexcept { *this = std::move(o); }
  CompanionCounts& operator=(CompanionCounts&& o) noexcept {
    slots_ = std::move(o.slots_);
    capacity_ = std::exchange(o.capacity_, 0);
    used_ = std::exchange(o.used_, 0);
    return *this;
  }
  // Drops the counts of 1 or less (their companions lose a reference in
  // `ids`) and halves the rest; the entries left. `scratch` is working room
  // the caller lends to every table it decays.
  size_t decay(std::vector<Slot>& scratch, std::span<CompanionId> ids);

  // f(who, count) for every entry, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots())
      if (s.count != 0) f(s.who, s.count);
  }

 private:
  std::span<Slot> slots() const { return {slots_.get(), capacity_}; }
  // A zeroed table of `capacity` slots in place of the one held.
  void reset_table(uint32_t capacity);
  void grow(std::span<const CompanionId> ids);
  static void place(std::span<Slot> slots, const Slot& s, uint64_t h);

  // The table and its size held as two words rather than a vector's three
  // (and a count of 4 bytes), so that an entry of the map that holds this
  // table stays small: the map's table is what a search's report walks.
  std::unique_ptr<Slot[]> slots_;
  uint32_t capacity_ = 0;
  uint32_t used_ = 0;
};

// Every node the warmer knows, by node id, held in the table's own array: a
// lookup reads one slot (a line or two) that a prefetch can fetch ahead,
// where a node-based map chased a bucket and then its node. A node is known
// while it has companions of its own (an outer entry) or is some node's
// companion; each known node has a number (`Entry::who`). An entry keeps its
// address until the table grows; `reserve` first to hold addresses across
// insertions. Entries leave only through `decay`.
class CompanionMap {
 public:
  // The number of no node: a map slot whose entry has it is free.
  static constexpr uint32_t kNoNumber = UINT32_MAX;

  struct Entry {
    CompanionCounts counts;
    uint32_t who = kNoNumber;
    // The node's own counts are an outer entry: they were asked for by a
    // report since they were last emptied.
    bool outer = false;
  };

  // `h` is CompanionCounts::hash_of(id) throughout.
  Entry* find(NodeId id, uint64_t h);
  const Entry* find(NodeId id, uint64_t h) const;
  // The id's entry, added (not outer, no counts) when absent.
  Entry& intern(NodeId id, uint64_t h);
  // Room for `n` entries: no insertion moves an entry until there are more.
  void reserve(size_t n);
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) zv::prefetch_line(&slots_[h & (slots_.size() - 1)]);
  }
  size_t size() const { return used_; }

  // CompanionCounts::bump of `e`'s counts for companion `who`, keeping the
  // companion's reference count.
  bool bump(Entry& e, uint32_t who, uint64_t h, bool may_create) {
    if (!e.counts.bump(who, h, may_create, ids_)) return false;
    ++ids_[who].refs;
    return true;
  }
  NodeId id_of(uint32_t who) const { return make_node_id(ids_[who].hi, ids_[who].lo); }

  // Decays every entry's counts, drops the outer entries left empty and the
  // nodes no longer named, and returns the companion entries left in all.
  uint64_t decay(std::vector<CompanionCounts::Slot>& scratch);

 private:
  // 40 bytes: the entry's number tells a used slot from a free one, where
  // a flag of its own took a word more.
  struct Slot {
    uint64_t lo = 0, hi = 0;
    Entry entry;
    bool used() const { return entry.who != kNoNumber; }
  };
  static_assert(sizeof(Slot) == 40);
  static Slot& place(std::vector<Slot>& slots, uint64_t lo, uint64_t hi, uint64_t h);
  void rebuild(size_t capacity);
  // Places every entry again within the table as it stands, closing the
  // probe runs that dropped entries broke; `open_slot` was free before.
  void replace_in_place(size_t open_slot);

  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<CompanionId> ids_;  // by number
  std::vector<uint32_t> free_;    // numbers of dropped nodes, to hand out again
};

}  // namespace zv
