/*
 * Counts accesses and keeps the last epoch for each node in hash tables split into shards, each
 * behind its own mutex. The top four bits of a node's hash choose the shard in the batch path and
 * the low bits the first slot, with linear probing from there. A count of 0 marks a free slot, so
 * whoever inserts must raise the count before releasing the lock. Recording and prefetching stop
 * while the tracker is disabled; lookups, listing and forgetting do not.
 */
#include "src/storage/access_tracker.h"

#include "platform/prefetch.h"

namespace zv {

// Multiplication binds tighter than xor, so the last line mixes the shifted product into h. Both
// ends of the result matter, since shard and slot use different bits.
uint64_t AccessTracker::hash_of(NodeId id) {
  const uint64_t lo = node_id_low(id), hi = node_id_high(id);
  uint64_t h = (lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 29) * 0xBF58476D1CE4E5B9ull;
}

// The caller holds the shard's lock. The loop ends because a table is never full: at least a
// quarter of its slots stay free.
AccessTracker::Slot* AccessTracker::Shard::find(NodeId id, uint64_t hash) {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.entry.count == 0) return nullptr;
    if (s.id == id) return &s;
  }
}

AccessTracker::Slot& AccessTracker::Shard::find_or_insert(NodeId id, uint64_t hash) {
  // Keeps the table at most three quarters full: 16 slots take 12 nodes, and the next call grows
  // it, as 4 * 13 > 48, even if its node is already stored. An empty table grows here first.
  if (4 * (used + 1) > 3 * slots.size()) grow();
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.entry.count == 0) {
      s.id = id;
      // The slot still has count 0 and looks free until the caller raises it.
      ++used;
      return s;
    }
    if (s.id == id) return s;
  }
}

void AccessTracker::Shard::erase(NodeId id, uint64_t hash) {
  if (slots.empty()) return;
  const size_t mask = slots.size() - 1;
  size_t hole = hash & mask;
  for (;; hole = (hole + 1) & mask) {
    if (slots[hole].entry.count == 0) return;
    if (slots[hole].id == id) break;
  }
  // Move back every later slot of the run whose home is not between the hole
  // and itself, so that no probe stops early at the freed slot.
  for (size_t i = (hole + 1) & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.entry.count == 0) break;
    const size_t home = hash_of(s.id) & mask;
    // Compares distances around the ring. With the hole at 3, a slot at 5 whose home is 3 moves
    // back (2 >= 2), while one whose home is 4 stays (1 < 2), since its probe never passes the
    // hole.
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      slots[hole] = s;
      hole = i;
    }
  }
  slots[hole] = Slot{};
  --used;
}

void AccessTracker::Shard::grow() {
  std::vector<Slot> old = std::move(slots);
  // Sizes start at 16 and double, so they remain powers of two, which the masks require.
  slots.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  const size_t mask = slots.size() - 1;
  for (const Slot& s : old) {
    if (s.entry.count == 0) continue;
    size_t i = hash_of(s.id) & mask;
    while (slots[i].entry.count != 0) i = (i + 1) & mask;
    slots[i] = s;
  }
  // Copies for prefetch, which reads them without the lock.
  table.store(slots.data(), std::memory_order_relaxed);
  table_mask.store(mask, std::memory_order_relaxed);
}

void AccessTracker::prefetch(NodeId id) const {
  if (!enabled.load(std::memory_order_relaxed)) return;
  const uint64_t h = hash_of(id);
  const Shard& shard = shard_of(h);
  zv::prefetch_line_for_write(&shard.mu);
  // The table and its mask are read apart, so while the table grows they can
  // disagree; the slot's address is formed as an integer, since a prefetch
  // of any address is harmless but pointer arithmetic past the table is not.
  if (const Slot* t = shard.table.load(std::memory_order_relaxed)) {
    const uintptr_t slot = reinterpret_cast<uintptr_t>(t) +
                           (h & shard.table_mask.load(std::memory_order_relaxed)) * sizeof(Slot);
    zv::prefetch_line_for_write(reinterpret_cast<const void*>(slot));
  }
}

void AccessTracker::record(NodeId id) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  const uint64_t epoch = current_epoch.load(std::memory_order_relaxed);
  const uint64_t h = hash_of(id);
  Shard& shard = shard_of(h);
  std::scoped_lock lock(shard.mu);
  Entry& e = shard.find_or_insert(id, h).entry;
  ++e.count;
  e.last_epoch = epoch;
}

void AccessTracker::record(std::span<const NodeId> ids) {
  if (!enabled.load(std::memory_order_relaxed) || ids.empty()) return;
  const uint64_t epoch = current_epoch.load(std::memory_order_relaxed);
  std::vector<uint64_t> hashes(ids.size());
  uint32_t shards_hit = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    hashes[i] = hash_of(ids[i]);
    // Marks the shards in use, so the others are never locked.
    shards_hit |= 1u << (hashes[i] >> 60);
  }
  // Each shard's lock once for the whole batch, its ids in request order.
  for (size_t k = 0; k < kShards; ++k) {
    if (!(shards_hit & (1u << k))) continue;
    Shard& shard = shards_[k];
    std::scoped_lock lock(shard.mu);
    for (size_t i = 0; i < ids.size(); ++i) {
      if ((hashes[i] >> 60) != k) continue;
      Entry& e = shard.find_or_insert(ids[i], hashes[i]).entry;
      ++e.count;
      e.last_epoch = epoch;
    }
  }
}

void AccessTracker::forget(NodeId id) {
  const uint64_t h = hash_of(id);
  Shard& shard = shard_of(h);
  std::scoped_lock lock(shard.mu);
  shard.erase(id, h);
}

std::optional<AccessTracker::Entry> AccessTracker::entry(NodeId id) const {
  const uint64_t h = hash_of(id);
  Shard& shard = shard_of(h);
  std::scoped_lock lock(shard.mu);
  const Slot* s = shard.find(id, h);
  if (!s) return std::nullopt;
  return s->entry;
}

// Locks one shard after another, so under concurrent writes the sum may match no single moment.
size_t AccessTracker::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::scoped_lock lock(shard.mu);
    n += shard.used;
  }
  return n;
}

// The order follows shard and slot, not access, and changes when a table grows.
std::vector<std::pair<NodeId, AccessTracker::Entry>> AccessTracker::entries() const {
  std::vector<std::pair<NodeId, Entry>> out;
  for (const Shard& shard : shards_) {
    std::scoped_lock lock(shard.mu);
    for (const Slot& s : shard.slots)
      if (s.entry.count != 0) out.emplace_back(s.id, s.entry);
  }
  return out;
}

}  // namespace zv
