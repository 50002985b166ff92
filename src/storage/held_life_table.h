// HeldLifeTable: node id -> the node's entries in the scalar index (the
// values its last write gave, as pointers to the index's own) and what they
// decide of its record (whether they make one, its namespace as a small
// number, its expiry), packed in one open-addressing table (linear probing,
// a power of two of slots) so that a count's loop over a group of ids costs
// one prefetched slot per id instead of a walk through the node's fields. A
// slot whose node changed holds kChanged until the next question works its
// verdict out again. The slots can also be walked whole, for a count of a
// namespace that needs no list of ids. Not thread-safe: its owner locks it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/prefetch.h"
#include "src/foundation/node_id.h"
#include "src/storage/held_value.h"

namespace zv {

class HeldLifeTable {
 public:
  enum State : uint8_t { kEmpty = 0, kChanged, kNoRecord, kRecord };
  struct Slot {
    NodeId id = 0;
    uint64_t expires_at_ms = 0;  // 0: never
    uint32_t ns = 0;             // the namespace's number, for kRecord
    State state = kEmpty;
    // For kRecord: the id is not the one the record's namespace and key
    // derive (a node written as a record by some other path than a
    // record writer), so no namespace index entry need name it.
    bool foreign_id = false;
    // The entries may hold fields of more than one version of the node (a
    // write added fields without removing the ones it replaced).
    bool mixed = false;
    uint32_t entry_count = 0;
    std::unique_ptr<const HeldValue*[]> entries;

    HeldFields held() const { return {entries.get(), entry_count}; }
    // Takes `count` entries from `from` as the node's entries.
    void set_entries(std::unique_ptr<const HeldValue*[]> from, uint32_t count) {
      entries = std::move(from);
      entry_count = count;
    }
  };

  // The id's slot, added as kChanged when absent, or set back to kChanged.
  void mark_changed(NodeId id) { slot_of(id).state = kChanged; }
  // The id's slot, added as kChanged when absent.
  Slot& slot_of(NodeId id);
  void erase(NodeId id);
  // Sized at once for `nodes` slots in use, as the growth to them would
  // size it (no smaller than now): a fill of a known count moves no slot.
  void reserve(size_t nodes);
  // Every slot set back to kChanged: verdicts worked out under another
  // numbering of the namespaces no longer hold.
  void mark_all_changed() {
    for (Slot& s : slots_)
      if (s.state != kEmpty) s.state = kChanged;
  }
  // The id's slot, or null.
  Slot* find(NodeId id);
  // Asks for the id's home slot: both its lines when it straddles two, as
  // most of them do.
  void prefetch(NodeId id) const {
    if (slots_.empty()) return;
    const Slot* s = &slots_[home(id)];
    prefetch_line(s);
    prefetch_line(reinterpret_cast<const char*>(s + 1) - 1);
  }
  // Calls visit(slot) for every slot in use, in table order.
  template <typename Visit>
  void for_each(Visit&& visit) {
    for (Slot& s : slots_)
      if (s.state != kEmpty) visit(s);
  }
  size_t size() const { return size_; }
  void swap(HeldLifeTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
  }

 private:
  size_t home(NodeId id) const;
  void grow();
  // Moves every slot in use into a table of `count` slots.
  void rehash(size_t count);
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace zv
