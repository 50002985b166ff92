/*
 * Interns node ids into slots that never move, reached by id through hash shards and by handle
 * through chunks of doubling size. intern looks an id up under its shard's lock, has
 * construct_slot build and publish the slot under grow_mu_, then enters the handle into the shard.
 * A loader instead calls append_unmapped for many ids and map_appended once. Locks nest from shard
 * to grow_mu_, so map_appended lets go of grow_mu_ before it takes a shard; nesting them the other
 * way could deadlock with intern.
 */
#include "src/index/node_table.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>
#include <new>

#include "platform/panic.h"
#include "platform/prefetch.h"

namespace zv {

NodeTable::NodeTable(uint32_t list0_capacity) : views_(list0_capacity) {
  for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
}

// Chunks are raw storage that ChunkFree only frees, so the constructed slots are destroyed here by
// hand, before the members release the chunks.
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
  // The place may be empty or belong to another id; a wrong guess only fetches lines that go
  // unused. Slots never move, so the shard lock is not needed from here on.
  if (h == HandleSet::kEmpty || h >= slot_count()) return;
  const NodeSlot& slot = at(h);
  zv::prefetch_line(&slot.record_lock);
  zv::prefetch_line(&slot.id);
  zv::prefetch_line(&slot.record.storage_offset);
}

// Needs room in slots for ids.size() entries; each result lands at its id's own position, whatever
// order the shards are walked in.
void NodeTable::find_many(std::span<const NodeId> ids, std::span<uint32_t> slots) const {
  std::vector<size_t> hashes(ids.size());
  // Positions grouped by shard (a counting sort).
  std::array<uint32_t, kShards + 1> start{};
  // Counts go one place up, so that the running sum below turns them into start offsets. Three ids
  // in shards 0, 0 and 2 give start = 0, 2, 2, 3: shard 0 owns positions 0 and 1, shard 1 none,
  // shard 2 position 2.
  for (size_t i = 0; i < ids.size(); ++i) {
    hashes[i] = NodeIdHash{}(ids[i]);
    ++start[hashes[i] % kShards + 1];
  }
  for (size_t i = 0; i < kShards; ++i) start[i + 1] += start[i];
  std::vector<uint32_t> order(ids.size());
  // The moving write position of each shard; start itself must stay unchanged, as it bounds the
  // runs below.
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
        // Except near the start of a run, this place was prefetched eight steps earlier.
        const uint32_t h = sh.handles.first_at(hashes[order[k + kSlotAhead]]);
        if (h != HandleSet::kEmpty) zv::prefetch_line(&at(h).id);
      }
      const size_t i = order[k];
      slots[i] = find_in(sh, ids[i], hashes[i]).value_or(kNoSlot);
    }
  }
}

uint32_t NodeTable::construct_slot(NodeId id, bool mapped) {
  std::scoped_lock grow(grow_mu_);
  const uint32_t s = count_.load(std::memory_order_relaxed);
  // kNoSlot means absent, so it must not be handed out as a handle.
  ZV_CHECK(s != kNoSlot, "vector index slot table is full");
  // Adding kFirstChunk lets the top bit choose the chunk and the lower bits the place in it. Slot
  // 1023 gives 2047: chunk 0, place 1023. Slot 1024 gives 2048: chunk 1 (2,048 slots), place 0.
  // at() does the same sum and must change with it.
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
  // Stored last, so that a reader whose acquire load sees the new count also sees the chunk
  // pointer and the filled slot.
  count_.store(s + 1, std::memory_order_release);
  // The mark moves only when it has reached s, so it stays at the first slot that was appended
  // unmapped.
  if (mapped && mapped_ == s) mapped_ = s + 1;
  return s;
}

void NodeTable::map_slot(Shard& sh, uint32_t s, size_t hash) {
  const uint64_t before = sh.handles.bytes();
  sh.handles.insert(s, hash, [this](uint32_t h) { return NodeIdHash{}(at(h).id); });
  id_map_bytes_.fetch_add(sh.handles.bytes() - before, std::memory_order_acq_rel);
}

uint32_t NodeTable::intern(NodeId id) {
  const size_t hash = NodeIdHash{}(id);
  Shard& sh = shard_of(hash);
  {
    std::shared_lock lock(sh.mu);
    if (auto s = find_in(sh, id, hash)) return *s;
  }
  std::unique_lock lock(sh.mu);
  // Another thread may have added the id between the two locks. Holding the exclusive lock through
  // map_slot keeps one id from getting two slots.
  if (auto s = find_in(sh, id, hash)) return *s;
  const uint32_t s = construct_slot(id, true);
  map_slot(sh, s, hash);
  return s;
}

uint32_t NodeTable::append_unmapped(NodeId id) { return construct_slot(id, false); }

void NodeTable::map_appended() {
  uint32_t from, to;
  {
    std::scoped_lock grow(grow_mu_);
    from = mapped_;
    to = count_.load(std::memory_order_relaxed);
    mapped_ = to;
  }
  if (from == to) return;
  // Each shard grown once to its final size, then the slots entered (the
  // hashes are computed twice rather than held: a table may be large).
  std::array<uint32_t, kShards> per_shard{};
  for (uint32_t s = from; s < to; ++s) ++per_shard[NodeIdHash{}(at(s).id) % kShards];
  const auto hash_of = [this](uint32_t h) { return NodeIdHash{}(at(h).id); };
  for (size_t k = 0; k < kShards; ++k) {
    if (per_shard[k] == 0) continue;
    Shard& sh = shards_[k];
    std::unique_lock lock(sh.mu);
    const uint64_t before = sh.handles.bytes();
    // Growth is counted here alone; the inserts below leave id_map_bytes_ as it is.
    sh.handles.reserve(sh.handles.size() + per_shard[k], hash_of);
    id_map_bytes_.fetch_add(sh.handles.bytes() - before, std::memory_order_acq_rel);
  }
  for (uint32_t s = from; s < to; ++s) {
    const size_t hash = NodeIdHash{}(at(s).id);
    Shard& sh = shard_of(hash);
    std::unique_lock lock(sh.mu);
    sh.handles.insert(s, hash, hash_of);
  }
}

}  // namespace zv
