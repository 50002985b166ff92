// What the scalar index keeps for one distinct value of one field: the ids
// listed under it, a view of its field's name and how many node entries
// point at it. A node's entries are pointers to these (HeldValue, the value
// map's element), so a value and its name are held once however many nodes
// carry them, and an element lives while any entry points at it. Not
// thread-safe: the lock of the field's shard guards the list, the count and
// the flag; the value and the name never change while the element lives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/record/field_value.h"
#include "src/storage/posting_list.h"

namespace zv {

class ValueSlot {
 public:
  // `field` is the index's own copy of the field's name.
  explicit ValueSlot(const std::string* field) : field_(field) {}

  std::string_view field() const { return *field_; }
  PostingList& list() { return list_; }
  const PostingList& list() const { return list_; }

  // A node entry now points here; the value is visible again.
  void hold() { refs_ = (refs_ & kRefs) + 1; }
  // A node entry no longer points here; true when none does.
  bool release() {
    --refs_;
    return (refs_ & kRefs) == 0;
  }
  bool held() const { return (refs_ & kRefs) != 0; }
  // A value removed from its field while entries still point at it (they
  // went out of step with the lists under concurrent writes of one node) is
  // kept for them but answers no question; freed with its last entry.
  bool hidden() const { return (refs_ & kHidden) != 0; }
  void hide() { refs_ |= kHidden; }

 private:
  static constexpr uint32_t kHidden = 1u << 31;
  static constexpr uint32_t kRefs = kHidden - 1;

  PostingList list_;
  uint32_t refs_ = 0;  // entries pointing here; kHidden
  const std::string* field_;
};

// One distinct value of a field with what is kept for it: the element of
// the field's value map, which keeps its address while it lives, so entries
// can point at it.
using HeldValue = std::pair<const FieldValue, ValueSlot>;
// A node's entries: the (field, value) pairs its last write gave, as the
// index holds them.
using HeldFields = std::span<const HeldValue* const>;

}  // namespace zv
