#include "src/storage/held_life_table.h"

#include <utility>

#include "platform/backward_shift.h"

namespace zv {

size_t HeldLifeTable::home(NodeId id) const {
  // Both halves mixed: the owner may already have split ids by a hash of
  // them, so the slot takes the product's high bits.
  const uint64_t lo = node_id_low(id), hi = node_id_high(id);
  const uint64_t h = (lo ^ (hi * 0x9E3779B97F4A7C15ull) ^ (hi >> 29)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>((h ^ (h >> 31)) & (slots_.size() - 1));
}

HeldLifeTable::Slot* HeldLifeTable::find(NodeId id) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(id);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.state == kEmpty) return nullptr;
    if (s.id == id) return &s;
  }
}

HeldLifeTable::Slot& HeldLifeTable::slot_of(NodeId id) {
  // One probe finds the id or the empty slot it would take, unless the
  // table must grow first.
  size_t i = 0;
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    for (i = home(id); slots_[i].state != kEmpty; i = (i + 1) & mask)
      if (slots_[i].id == id) return slots_[i];
  }
  // At most half full, so every probe meets an empty slot.
  if ((size_ + 1) * 2 > slots_.size()) {
    grow();
    const size_t mask = slots_.size() - 1;
    for (i = home(id); slots_[i].state != kEmpty;) i = (i + 1) & mask;
  }
  slots_[i] = Slot{};
  slots_[i].id = id;
  slots_[i].state = kChanged;
  ++size_;
  return slots_[i];
}

void HeldLifeTable::erase(NodeId id) {
  Slot* s = find(id);
  if (s == nullptr) return;
  // Backward shift: every later slot of the run that may move closer to its
  // home moves into the hole, so no probe stops early at it.
  const size_t mask = slots_.size() - 1;
  const size_t hole = backward_shift(
      static_cast<size_t>(s - slots_.data()), mask,
      [&](size_t j) { return slots_[j].state == kEmpty; },
      [&](size_t j) { return home(slots_[j].id); },
      [&](size_t from, size_t to) { slots_[to] = std::move(slots_[from]); });
  slots_[hole] = Slot{};
  --size_;
}

void HeldLifeTable::grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

void HeldLifeTable::reserve(size_t nodes) {
  size_t count = 16;
  while (nodes * 2 > count) count *= 2;
  if (count > slots_.size()) rehash(count);
}

void HeldLifeTable::rehash(size_t count) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(count));
  const size_t mask = slots_.size() - 1;
  for (Slot& s : old) {
    if (s.state == kEmpty) continue;
    size_t i = home(s.id);
    while (slots_[i].state != kEmpty) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

}  // namespace zv
