#include "src/index/node_table.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>
#include <new>

#include "platform/panic.h"

namespace zv {

NodeTable::NodeTable(uint32_t list0_capacity) : views_(list0_capacity) {
  for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
}

NodeTable::~NodeTable() {
  const uint32_t n = count_.load(std::memory_order_acquire);
  for (uint32_t s = 0; s < n; ++s) at(s).~NodeSlot();
}

void NodeTable::ChunkFree::operator()(NodeSlot* p) const { std::free(p); }

std::optional<uint32_t> NodeTable::find_in(const Shard& sh, NodeId id, size_t hash) const {
  const uint32_t s = sh.handles.find(id, hash, [this](uint32_t h) { return at(h).id; });
  if (s == HandleSet::kEmpty) return std::nullopt;
  return s;
}

std::optional<uint32_t> NodeTable::find(NodeId id) const {
  const size_t hash = NodeIdHash{}(id);
  Shard& sh = shard_of(hash);
  std::shared_lock lock(sh.mu);
  return find_in(sh, id, hash);
}

void NodeTable::prefetch_place(NodeId id) const {
  const size_t hash = NodeIdHash{}(id);
  const Shard& sh = shard_of(hash);
  std::shared_lock lock(sh.mu);
  sh.handles.prefetch(hash);
}

void NodeTable::prefetch_slot(NodeId id) const {
  const size_t hash = NodeIdHash{}(id);
  const Shard& sh = shard_of(hash);
  uint32_t h;
  {
    std::shared_lock lock(sh.mu);
    h = sh.handles.first_at(hash);
  }
  if (h == HandleSet::kEmpty || h >= slot_count()) return;
  const NodeSlot& slot = at(h);
  __builtin_prefetch(&slot.record_lock);
  __builtin_prefetch(&slot.id);
  __builtin_prefetch(&slot.record.storage_offset);
}

void NodeTable::find_many(std::span<const NodeId> ids, std::span<uint32_t> slots) const {
  std::vector<size_t> hashes(ids.size());
  // Positions grouped by shard (a counting sort).
  std::array<uint32_t, kShards + 1> start{};
  for (size_t i = 0; i < ids.size(); ++i) {
    hashes[i] = NodeIdHash{}(ids[i]);
    ++start[hashes[i] % kShards + 1];
  }
  for (size_t i = 0; i < kShards; ++i) start[i + 1] += start[i];
  std::vector<uint32_t> order(ids.size());
  std::array<uint32_t, kShards> fill{};
  std::copy_n(start.begin(), kShards, fill.begin());
  for (size_t i = 0; i < ids.size(); ++i) order[fill[hashes[i] % kShards]++] = static_cast<uint32_t>(i);
  // Two steps ahead: the id's first place, then the slot that place names.
  constexpr uint32_t kPlaceAhead = 16, kSlotAhead = 8;
  for (size_t s = 0; s < kShards; ++s) {
    if (start[s] == start[s + 1]) continue;
    const Shard& sh = shards_[s];
    std::shared_lock lock(sh.mu);
    const uint32_t end = start[s + 1];
    for (uint32_t k = start[s]; k < end; ++k) {
      if (k + kPlaceAhead < end) sh.handles.prefetch(hashes[order[k + kPlaceAhead]]);
      if (k + kSlotAhead < end) {
        const uint32_t h = sh.handles.first_at(hashes[order[k + kSlotAhead]]);
        if (h != HandleSet::kEmpty) __builtin_prefetch(&at(h).id);
      }
      const size_t i = order[k];
      slots[i] = find_in(sh, ids[i], hashes[i]).value_or(kNoSlot);
    }
  }
}

uint32_t NodeTable::intern(NodeId id) {
  const size_t hash = NodeIdHash{}(id);
  Shard& sh = shard_of(hash);
  {
    std::shared_lock lock(sh.mu);
    if (auto s = find_in(sh, id, hash)) return *s;
  }
  std::unique_lock lock(sh.mu);
  if (auto s = find_in(sh, id, hash)) return *s;
  uint32_t s;
  {
    std::scoped_lock grow(grow_mu_);
    s = count_.load(std::memory_order_relaxed);
    ZV_CHECK(s != kNoSlot, "vector index slot table is full");
    const uint64_t i = uint64_t{s} + kFirstChunk;
    const int k = std::bit_width(i) - 1 - kFirstChunkBits;
    if (!owned_[k]) {
      const size_t size = size_t{1} << (k + kFirstChunkBits);
      // malloc, not calloc: large blocks come from fresh mappings whose
      // pages stay unbacked until a slot is constructed on them.
      void* raw = std::malloc(size * sizeof(NodeSlot));
      ZV_CHECK(raw != nullptr, "vector index slot table: out of memory");
      owned_[k].reset(static_cast<NodeSlot*>(raw));
      chunks_[k].store(owned_[k].get(), std::memory_order_release);
    }
    NodeSlot* slot = new (owned_[k].get() + (i - (uint64_t{1} << (k + kFirstChunkBits)))) NodeSlot;
    slot->views = &views_;
    slot->handle = s;
    slot->id = id;
    count_.store(s + 1, std::memory_order_release);
  }
  const uint64_t before = sh.handles.bytes();
  sh.handles.insert(s, hash, [this](uint32_t h) { return NodeIdHash{}(at(h).id); });
  id_map_bytes_.fetch_add(sh.handles.bytes() - before, std::memory_order_acq_rel);
  return s;
}

}  // namespace zv
