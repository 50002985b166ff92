// ValueMap: one field's distinct values in the scalar index, each with what
// the index keeps for it (HeldValue). The elements live in blocks that never
// move (doubling up to a size, then all of it), so node entries can point at
// them; a flat table of 8-byte slots (a 32-bit hash tag and the element's
// number, probed linearly, at most 7/8 full) finds them, so a lookup costs a
// few slots of one cache line and an element, with no heap node per value. A
// freed element's place is taken by the next new value. Not thread-safe: the
// lock of the field's shard guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/prefetch.h"
#include "src/record/field_value.h"
#include "src/storage/held_value.h"

namespace zv {

class ValueMap {
 public:
  ValueMap() = default;
  ValueMap(ValueMap&& other) noexcept;
  ValueMap& operator=(ValueMap&& other) noexcept;
  ValueMap(const ValueMap&) = delete;
  ValueMap& operator=(const ValueMap&) = delete;
  ~ValueMap();

  // The hash the map files `value` under: computed once by a caller that
  // looks the value up later, or asks for its slot ahead.
  static uint32_t hash(const FieldValue& value);

  // The element of `value`, or null.
  HeldValue* find(const FieldValue& value) const { return find(value, hash(value)); }
  HeldValue* find(const FieldValue& value, uint32_t hash) const;
  // The element of `value`, made with an empty slot for `field` (the
  // index's own copy of the field's name) when absent.
  HeldValue& find_or_add(const FieldValue& value, const std::string* field) {
    return find_or_add(value, field, hash(value));
  }
  HeldValue& find_or_add(const FieldValue& value, const std::string* field, uint32_t hash);
  // The same, but a value absent from the map is moved into its new
  // element; a value found is left as it was.
  HeldValue& find_or_take(FieldValue&& value, const std::string* field, uint32_t hash);
  // Asks for the table's line where a value of this hash is looked up first.
  void prefetch(uint32_t hash) const {
    if (!table_.empty()) prefetch_line(&table_[hash & (table_.size() - 1)]);
  }
  // The element a value of this hash most likely is (the first one filed
  // under the same hash on its probe), or null: for asking ahead for the
  // element's lines, never for an answer. Reads the table's line that
  // prefetch() asked for.
  const HeldValue* likely(uint32_t hash) const {
    if (size_ == 0) return nullptr;
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = table_[i];
      if (s.number == kNone) return nullptr;
      if (s.tag == hash) return at(s.number);
    }
  }
  // Frees an element of this map; the pointers to it dangle.
  void erase(const HeldValue* element);

  size_t size() const { return size_; }
  // How many values the table holds before it grows.
  size_t capacity() const { return table_.size() / 8 * 7; }
  // Sizes the table for `values` values at once (never smaller).
  void reserve(size_t values);

  // Calls visit(element) for every element, in table order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Slot& s : table_)
      if (s.number != kNone) visit(static_cast<const HeldValue&>(*at(s.number)));
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint32_t tag = 0;  // the value's hash (its home slot in the low bits)
    uint32_t number = kNone;
  };
  // Raw room for one element.
  struct Cell {
    alignas(HeldValue) unsigned char bytes[sizeof(HeldValue)];
  };
  // Block k holds kFirstBlock << k elements up to kLastBlock, then
  // kLastBlock each: a small field takes little room, a large one wastes
  // at most a block.
  static constexpr uint32_t kFirstBlock = 8;
  static constexpr uint32_t kGrowingBlocks = 8;
  static constexpr uint32_t kLastBlock = kFirstBlock << (kGrowingBlocks - 1);
  static constexpr uint32_t kGrownAt = kFirstBlock * ((1u << kGrowingBlocks) - 1);
  static size_t block_size(size_t k);

  // The bytes of element `number`, and the element living there.
  void* room(uint32_t number) const;
  HeldValue* at(uint32_t number) const { return std::launder(static_cast<HeldValue*>(room(number))); }
  // The slot holding `value`, or the empty slot that ends its probe.
  size_t probe(const FieldValue& value, uint32_t tag) const;
  // The element of `value`, made from `make(room)` when absent.
  template <class Make>
  HeldValue& find_or_make(const FieldValue& value, uint32_t tag, Make&& make);
  void rehash(size_t slots);
  void destroy_all() noexcept;

  std::vector<Slot> table_;  // a power of two of slots, or none
  std::vector<std::unique_ptr<Cell[]>> blocks_;
  std::vector<uint32_t> free_;  // numbers of freed elements
  uint32_t made_ = 0;           // elements ever made: the next new number
  uint32_t room_ = 0;           // elements the blocks hold
  size_t size_ = 0;
};

}  // namespace zv
