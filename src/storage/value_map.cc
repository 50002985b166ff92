/*
 * Finds a value by probing the slot table with its hash, then turns the slot's number into an
 * address inside a block. An insertion probes first, grows the table if needed, and takes a freed
 * number or the next unused one, adding a block when the existing ones are used up. Erasing closes
 * the gap in the table, because a probe stops at the first empty slot. Growth and erasure move
 * slots only, so the other elements keep their addresses.
 */
#include "src/storage/value_map.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "platform/backward_shift.h"
#include "platform/checksum.h"
#include "platform/hash_mix.h"

namespace zv {
namespace {

// Compares strings and integers directly and leaves the other kinds to FieldValueKeyEq. The kind
// check comes first because the branches dereference both values as that kind.
bool same_value(const FieldValue& a, const FieldValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case FieldKind::kString: return *a.if_string() == *b.if_string();
    case FieldKind::kInt: return *a.if_int() == *b.if_int();
    default: return FieldValueKeyEq{}(a, b);
  }
}

}  // namespace

// Consistent with FieldValueKeyEq, as FieldValueHash is, but without
// gathering the bytes first for the kinds the index meets most: a text is
// hashed where it lies, a number mixed. The kind is mixed in too.
uint32_t ValueMap::hash(const FieldValue& v) {
  // Without the kind, the integer 1 and the boolean true would both enter the mix as 1 and get the
  // same tag.
  const uint64_t kind = static_cast<uint64_t>(v.kind()) * 0x9E3779B97F4A7C15ull;
  uint64_t bits;
  switch (v.kind()) {
    case FieldKind::kString: {
      const std::string& s = *v.if_string();
      bits = xxh3_64(s.data(), s.size());
      break;
    }
    case FieldKind::kInt: bits = static_cast<uint64_t>(*v.if_int()); break;
    case FieldKind::kFloat: bits = canonical_float_bits(*v.if_float()); break;
    case FieldKind::kBool: bits = *v.if_bool() ? 1 : 0; break;
    default: bits = FieldValueHash{}(v); break;
  }
  return static_cast<uint32_t>(mix64(bits ^ kind));
}

// Elements stay where they are, so pointers to them remain valid and now belong to this map. The
// source's counters must drop to 0 along with its blocks, or its next insertion would compute a
// place in a block it no longer has.
ValueMap::ValueMap(ValueMap&& other) noexcept
    : table_(std::move(other.table_)),
      blocks_(std::move(other.blocks_)),
      free_(std::move(other.free_)),
      made_(std::exchange(other.made_, 0)),
      room_(std::exchange(other.room_, 0)),
      size_(std::exchange(other.size_, 0)) {
  other.table_.clear();
  other.blocks_.clear();
  other.free_.clear();
}

ValueMap& ValueMap::operator=(ValueMap&& other) noexcept {
  if (this == &other) return *this;
  // Replacing blocks_ would free raw bytes without running destructors, so this map's own elements
  // are destroyed first.
  destroy_all();
  table_ = std::move(other.table_);
  blocks_ = std::move(other.blocks_);
  free_ = std::move(other.free_);
  made_ = std::exchange(other.made_, 0);
  room_ = std::exchange(other.room_, 0);
  size_ = std::exchange(other.size_, 0);
  other.table_.clear();
  other.blocks_.clear();
  other.free_.clear();
  return *this;
}

ValueMap::~ValueMap() { destroy_all(); }

// Walks the table rather than the blocks: a number found there has a live element, while freed or
// unused cells hold none. The blocks must still exist during the walk.
void ValueMap::destroy_all() noexcept {
  for (const Slot& s : table_)
    if (s.number != kNone) at(s.number)->~HeldValue();
  table_.clear();
  blocks_.clear();
  free_.clear();
  made_ = 0;
  room_ = 0;
  size_ = 0;
}

size_t ValueMap::block_size(size_t k) {
  return size_t{kFirstBlock} << std::min<size_t>(k, kGrowingBlocks - 1);
}

// The growing blocks cover the numbers below 2040. Number 30 gives 30 / 8 + 1 = 4, so k = 2, the
// block starts at 24 and the cell is 6. Number 3000 is 960 past the growing blocks, so it lies in
// block 8, cell 960.
void* ValueMap::room(uint32_t number) const {
  if (number < kGrownAt) {
    // Growing block k starts at number kFirstBlock * (2^k - 1).
    const uint32_t k = static_cast<uint32_t>(std::bit_width(number / kFirstBlock + 1)) - 1;
    const uint32_t first = kFirstBlock * ((uint32_t{1} << k) - 1);
    return blocks_[k][number - first].bytes;
  }
  const uint32_t past = number - kGrownAt;
  return blocks_[kGrowingBlocks + past / kLastBlock][past % kLastBlock].bytes;
}

// Needs a table with at least one empty slot, or an absent value would be sought forever; the 7/8
// limit ensures it. Tags are compared first, so an element is read only when its tag matches.
size_t ValueMap::probe(const FieldValue& value, uint32_t tag) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const Slot& s = table_[i];
    if (s.number == kNone) return i;
    if (s.tag == tag && same_value(at(s.number)->first, value)) return i;
  }
}

HeldValue* ValueMap::find(const FieldValue& value, uint32_t hash) const {
  // Also covers a map without a table, which probe cannot handle.
  if (size_ == 0) return nullptr;
  const Slot& s = table_[probe(value, hash)];
  return s.number == kNone ? nullptr : at(s.number);
}

template <class Make>
HeldValue& ValueMap::find_or_make(const FieldValue& value, uint32_t tag, Make&& make) {
  size_t i = 0;
  if (!table_.empty()) {
    i = probe(value, tag);
    if (table_[i].number != kNone) return *at(table_[i].number);
  }
  // A table of 8 slots holds 7 values, so the eighth doubles it to 16. Slots change place then,
  // and the insertion point must be probed again.
  if (size_ + 1 > capacity()) {
    rehash(table_.empty() ? 8 : table_.size() * 2);
    i = probe(value, tag);
  }
  uint32_t number;
  if (!free_.empty()) {
    number = free_.back();
    free_.pop_back();
  } else {
    number = made_++;
    // The first block makes room for 8 elements; number 8 then adds a block of 16, for 24 in all.
    if (number == room_) {
      blocks_.push_back(std::make_unique<Cell[]>(block_size(blocks_.size())));
      room_ += static_cast<uint32_t>(block_size(blocks_.size() - 1));
    }
  }
  // Built before the slot is filled, so a constructor that throws leaves no slot pointing at raw
  // bytes.
  HeldValue* element = make(room(number));
  table_[i] = Slot{tag, number};
  ++size_;
  return *element;
}

HeldValue& ValueMap::find_or_add(const FieldValue& value, const std::string* field, uint32_t tag) {
  return find_or_make(value, tag, [&](void* room) {
    return ::new (room)
        HeldValue(std::piecewise_construct, std::forward_as_tuple(value), std::forward_as_tuple(field));
  });
}

HeldValue& ValueMap::find_or_take(FieldValue&& value, const std::string* field, uint32_t tag) {
  return find_or_make(value, tag, [&](void* room) {
    return ::new (room) HeldValue(std::piecewise_construct, std::forward_as_tuple(std::move(value)),
                                  std::forward_as_tuple(field));
  });
}

void ValueMap::erase(const HeldValue* element) {
  const size_t mask = table_.size() - 1;
  size_t i = hash(element->first) & mask;
  // The element is this map's: its slot lies on the probe from its home.
  while (table_[i].number == kNone || at(table_[i].number) != element) i = (i + 1) & mask;
  // Read before the shift, which may overwrite slot i.
  const uint32_t number = table_[i].number;
  // Pulls later slots back where their home allows. If two values have home 3 and lie in slots 3
  // and 4, erasing the first moves the second to 3 and leaves the hole at 4.
  const size_t hole = backward_shift(
      i, mask, [&](size_t j) { return table_[j].number == kNone; },
      [&](size_t j) { return table_[j].tag & mask; },
      [&](size_t from, size_t to) { table_[to] = table_[from]; });
  table_[hole] = Slot{};
  at(number)->~HeldValue();
  free_.push_back(number);
  --size_;
}

// Takes the total, not an addition: for 100 values, 64 slots hold only 56, so the table gets 128,
// which hold 112.
void ValueMap::reserve(size_t values) {
  size_t slots = table_.empty() ? 8 : table_.size();
  while (slots / 8 * 7 < values) slots *= 2;
  if (slots > table_.size()) rehash(slots);
}

// Stored tags give the new homes without reading an element, and no comparison is needed since the
// values are already distinct. The slot count must be a power of two.
void ValueMap::rehash(size_t slots) {
  std::vector<Slot> old = std::exchange(table_, std::vector<Slot>(slots));
  const size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (s.number == kNone) continue;
    size_t i = s.tag & mask;
    while (table_[i].number != kNone) i = (i + 1) & mask;
    table_[i] = s;
  }
}

}  // namespace zv
