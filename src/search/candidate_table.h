// The scored candidates of one stage call, keyed by node id: an open-
// addressing index over a dense vector of entries, and an arena holding the
// record key each candidate's first posting named. A stage scores hundreds
// of thousands of postings per call; a node-based map would allocate once
// per candidate and chase a pointer per posting. Owned by one call: not
// safe to share between threads.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/foundation/node_id.h"

namespace zv::search {

// `Entry` is default-constructible; the table adds the id and the key.
template <class Entry>
class CandidateTable {
 public:
  struct Slot {
    NodeId id = 0;
    uint64_t key_offset = 0;
    uint32_t key_size = 0;
    bool borrowed = false;  // key_offset holds the address of a borrowed key
    Entry value{};
  };

  // The entry of `id`, and whether it was added by this call (then with
  // `record_key` kept as its key).
  std::pair<Entry*, bool> find_or_add(NodeId id, std::string_view record_key) {
    return find_or_add_as(id, record_key, /*borrow=*/false);
  }

  // As find_or_add, but an added entry's key is not copied: the caller keeps
  // `record_key`'s bytes alive and unchanged while the table is used (a key
  // held by a list the caller holds for the call).
  [[gnu::always_inline]] std::pair<Entry*, bool> find_or_add_borrowed(NodeId id,
                                                                      std::string_view record_key) {
    return find_or_add_as(id, record_key, /*borrow=*/true);
  }

  // The entry of `id`, or null.
  Entry* find(NodeId id) {
    if (index_.empty()) return nullptr;
    for (size_t at = home(id);; at = (at + 1) & mask_) {
      const uint32_t s = index_[at];
      if (s == 0) return nullptr;
      if (slots_[s - 1].id == id) return &slots_[s - 1].value;
    }
  }

  // Room for `n` entries in all without growing. Callers pass an estimate
  // bounded by what was found, never a count a request can set.
  // A table reserved again as each list comes grows its slots at least
  // twofold: an exact fit each time copied every slot once per list.
  void reserve(size_t n) {
    if (n * 2 > index_.size()) rehash(std::bit_ceil(std::max<size_t>(n * 2, 64)));
    if (n > slots_.capacity()) slots_.reserve(std::max(n, 2 * slots_.capacity()));
  }

  // The slot number of an entry this table handed out.
  size_t slot_number(const Entry* value) const {
    const auto* first = reinterpret_cast<const char*>(&slots_.front().value);
    return static_cast<size_t>(reinterpret_cast<const char*>(value) - first) / sizeof(Slot);
  }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  std::vector<Slot>& slots() { return slots_; }
  const std::vector<Slot>& slots() const { return slots_; }
  // The record key of a slot; valid until the next find_or_add.
  std::string_view key(const Slot& slot) const {
    if (slot.borrowed) {
      return std::string_view(reinterpret_cast<const char*>(slot.key_offset), slot.key_size);
    }
    return std::string_view(keys_).substr(slot.key_offset, slot.key_size);
  }

 private:
  size_t home(NodeId id) const {
    const uint64_t lo = node_id_low(id), hi = node_id_high(id);
    return static_cast<size_t>(((lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull) >>
                               shift_);
  }

  // Runs once per posting scored: inlined into the scoring loops, where a
  // call per posting cost about as much as the probe itself.
  [[gnu::always_inline]] std::pair<Entry*, bool> find_or_add_as(NodeId id,
                                                                std::string_view record_key,
                                                                bool borrow) {
    if ((slots_.size() + 1) * 2 > index_.size()) [[unlikely]] grow();
    size_t at = home(id);
    while (true) {
      const uint32_t s = index_[at];
      if (s == 0) break;
      if (slots_[s - 1].id == id) return {&slots_[s - 1].value, false};
      at = (at + 1) & mask_;
    }
    index_[at] = static_cast<uint32_t>(slots_.size() + 1);
    if (borrow) {
      Slot& slot = slots_.emplace_back();
      slot.id = id;
      slot.key_offset = reinterpret_cast<uintptr_t>(record_key.data());
      slot.key_size = static_cast<uint32_t>(record_key.size());
      slot.borrowed = true;
      return {&slot.value, true};
    }
    return {&add_slot(id, record_key).value, true};
  }

  Slot& add_slot(NodeId id, std::string_view record_key) {
    Slot& slot = slots_.emplace_back();
    slot.id = id;
    slot.key_offset = keys_.size();
    slot.key_size = static_cast<uint32_t>(record_key.size());
    // Keys of one namespace tend to one length: room for as many as the
    // slots have, sized by the first, instead of doubling as they come.
    if (keys_.empty()) {
      keys_.reserve(std::min(slots_.capacity() * record_key.size(), kKeyReserveCap));
    }
    keys_.append(record_key);
    return slot;
  }

  [[gnu::noinline]] void grow() { rehash(index_.empty() ? 64 : index_.size() * 2); }

  // `capacity` is a power of two.
  void rehash(size_t capacity) {
    index_.assign(capacity, 0);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    for (size_t s = 0; s < slots_.size(); ++s) {
      size_t at = home(slots_[s].id);
      while (index_[at] != 0) at = (at + 1) & mask_;
      index_[at] = static_cast<uint32_t>(s + 1);
    }
  }

  static constexpr size_t kKeyReserveCap = size_t{1} << 24;

  std::vector<uint32_t> index_;  // 0 empty, else slot number + 1
  std::vector<Slot> slots_;
  std::string keys_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace zv::search
