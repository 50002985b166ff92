// The table behind a statistics cache: byte-string keys to values, open
// addressing with linear probing over a power-of-two array at most half
// full, each slot keeping its key's hash. A lookup reads the slot its hash
// names (one or two cache lines) and compares hashes before any key, where a
// node-based map read a bucket, the node before and the node itself. Not
// thread-safe: the cache's lock guards it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/backward_shift.h"
#include "src/text/string_hash.h"

namespace zv::text {

template <class V>
class StatsTable {
 public:
  static size_t hash_of(std::string_view key) { return StringViewHash{}(key); }

  // `h` is hash_of(key) throughout.
  const V* find(std::string_view key, size_t h) const {
    const size_t at = slot_of(key, h);
    return at == kNone ? nullptr : &slots_[at].value;
  }

  // Inserts the key or replaces its value.
  void put(std::string_view key, size_t h, const V& value) {
    if (const size_t at = slot_of(key, h); at != kNone) {
      slots_[at].value = value;
      return;
    }
    if (2 * (used_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    Slot& s = slots_[free_slot(slots_, h)];
    s.used = true;
    s.hash = h;
    s.key.assign(key);
    s.value = value;
    ++used_;
  }

  void erase(std::string_view key, size_t h) {
    size_t hole = slot_of(key, h);
    if (hole == kNone) return;
    // Later entries of the probe run move back into the hole, so that no
    // free slot ends a run before an entry that belongs past it.
    const size_t mask = slots_.size() - 1;
    hole = backward_shift(
        hole, mask, [&](size_t j) { return !slots_[j].used; },
        [&](size_t j) { return slots_[j].hash & mask; },
        [&](size_t from, size_t to) { slots_[to] = std::move(slots_[from]); });
    slots_[hole] = Slot{};
    --used_;
  }

  // Drops `n` entries (the first ones in slot order).
  void drop(size_t n) {
    for (Slot& s : slots_) {
      if (n == 0) break;
      if (!s.used) continue;
      s = Slot{};
      --used_;
      --n;
    }
    rehash(slots_.size());
  }

  void clear() {
    slots_ = std::vector<Slot>();
    used_ = 0;
  }
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Slot {
    bool used = false;
    size_t hash = 0;
    std::string key;
    V value{};
  };

  size_t slot_of(std::string_view key, size_t h) const {
    if (used_ == 0) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask; slots_[i].used; i = (i + 1) & mask) {
      if (slots_[i].hash == h && slots_[i].key == key) return i;
    }
    return kNone;
  }
  static size_t free_slot(const std::vector<Slot>& slots, size_t h) {
    const size_t mask = slots.size() - 1;
    size_t i = h & mask;
    while (slots[i].used) i = (i + 1) & mask;
    return i;
  }
  void rehash(size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (Slot& s : old)
      if (s.used) slots_[free_slot(slots_, s.hash)] = std::move(s);
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace zv::text
