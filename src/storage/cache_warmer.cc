#include "src/storage/cache_warmer.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace zv {

uint64_t CompanionCounts::hash_of(NodeId id) {
  const uint64_t lo = node_id_low(id), hi = node_id_high(id);
  const uint64_t h = (lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
  // The probe takes the low bits: fold the well-mixed high bits into them.
  return h ^ (h >> 32);
}

void CompanionCounts::place(std::vector<Slot>& slots, const Slot& s, uint64_t h) {
  const size_t mask = slots.size() - 1;
  size_t i = h & mask;
  while (slots[i].count != 0) i = (i + 1) & mask;
  slots[i] = s;
}

void CompanionCounts::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 8 : 2 * old.size(), Slot{});
  for (const Slot& s : old)
    if (s.count != 0) place(slots_, s, hash_of(make_node_id(s.hi, s.lo)));
}

bool CompanionCounts::bump(NodeId other, uint64_t h, bool may_create) {
  const uint64_t lo = node_id_low(other), hi = node_id_high(other);
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.count == 0) break;
      if (s.lo == lo && s.hi == hi) {
        coaccess_increment(s.count);
        return false;
      }
    }
  }
  if (!may_create) return false;
  if (2 * (used_ + 1) > slots_.size()) grow();
  place(slots_, Slot{lo, hi, 1}, h);
  ++used_;
  return true;
}

const uint32_t* CompanionCounts::find(NodeId other, uint64_t h) const {
  if (slots_.empty()) return nullptr;
  const uint64_t lo = node_id_low(other), hi = node_id_high(other);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.count == 0) return nullptr;
    if (s.lo == lo && s.hi == hi) return &s.count;
  }
}

size_t CompanionCounts::decay(std::vector<Slot>& scratch) {
  scratch.clear();
  for (const Slot& s : slots_)
    if (s.count > 1) scratch.push_back(Slot{s.lo, s.hi, s.count / 2});
  if (scratch.empty()) {
    slots_ = std::vector<Slot>();
    used_ = 0;
    return 0;
  }
  // The table keeps its size: the companions it held before come back
  // within the next interval, and shrinking made every decay a rebuild and
  // the reports after it regrow the tables step by step. The size stays
  // what the entry limit let the table reach; an emptied table is freed.
  size_t cap = 8;
  while (2 * scratch.size() > cap) cap *= 2;
  if (cap <= slots_.size()) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  } else {
    slots_.assign(cap, Slot{});
  }
  for (const Slot& s : scratch) place(slots_, s, hash_of(make_node_id(s.hi, s.lo)));
  used_ = scratch.size();
  return used_;
}

void CacheWarmer::decay_locked() {
  uint64_t left = 0;
  for (auto outer = map_.begin(); outer != map_.end();) {
    const size_t n = outer->second.decay(decay_scratch_);
    left += n;
    outer = n == 0 ? map_.erase(outer) : std::next(outer);
  }
  total_entries_.store(left, std::memory_order_relaxed);
  if (paused_ && left < entry_limit) paused_ = false;
}

void CacheWarmer::record_locked(std::span<const NodeId> ids) {
  // Each id is probed for by every id before it: hash it once.
  std::array<uint64_t, kMaxPairedIds> hashes;
  for (size_t j = 0; j < ids.size(); ++j) hashes[j] = CompanionCounts::hash_of(ids[j]);
  uint64_t total = total_entries_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < ids.size(); ++i) {
    CompanionCounts* inner;
    if (paused_) {
      auto outer = map_.find(ids[i]);
      if (outer == map_.end()) continue;
      inner = &outer->second;
    } else {
      inner = &map_[ids[i]];
    }
    for (size_t j = i + 1; j < ids.size(); ++j) inner->prefetch(hashes[j]);
    for (size_t j = i + 1; j < ids.size(); ++j) {
      if (inner->bump(ids[j], hashes[j], !paused_) && ++total >= entry_limit) paused_ = true;
    }
  }
  total_entries_.store(total, std::memory_order_relaxed);
}

void CacheWarmer::enqueue(std::span<const NodeId> ids) {
  std::lock_guard guard(queue_mu_);
  if (queue_.size() >= kMaxQueuedReports) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  QueuedReport& r = queue_.emplace_back();
  r.size = static_cast<uint8_t>(ids.size());
  std::copy(ids.begin(), ids.end(), r.ids.begin());
  queued_.store(queue_.size(), std::memory_order_relaxed);
}

void CacheWarmer::drain_locked() {
  if (decay_due_.exchange(false, std::memory_order_acq_rel)) decay_locked();
  if (queued_.load(std::memory_order_relaxed) == 0) return;
  {
    std::lock_guard guard(queue_mu_);
    queue_.swap(draining_);
    queued_.store(0, std::memory_order_relaxed);
  }
  for (const QueuedReport& r : draining_) record_locked(std::span(r.ids.data(), r.size));
  draining_.clear();
}

// Searches and batch reads on many threads all report here, and waiting for
// the write lock made it the lock their threads waited on most. So a report
// never waits: when the lock is taken it joins a short queue that the holder
// records before it lets go, and when the queue is full it is dropped. This
// is safe because the warmer only steers which companions a later read
// warms: a report recorded late or not at all changes no read's result.
// What is learned stays as close as it can: a report that finds the lock
// free (every report of a single thread) is recorded at once as before, the
// call counter counts every report, and a decay turn drawn by a queued or
// dropped report is kept as a flag that the next holder honours first.
void CacheWarmer::record_access(std::span<const NodeId> all) {
  if (all.size() < 2) return;
  // The warmer only steers prefetching: pairing every id of a large batch
  // would cost time and memory quadratic in its size.
  const std::span<const NodeId> ids = all.first(std::min(all.size(), kMaxPairedIds));
  const uint64_t c = calls_.fetch_add(1, std::memory_order_relaxed);
  if (c > 0 && c % kDecayInterval == 0) decay_due_.store(true, std::memory_order_release);
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) {
    drain_locked();
    record_locked(ids);
  } else {
    enqueue(ids);
    // The holder may have checked the queue before this report joined it and
    // let go since: look again rather than leave the report waiting.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!lock.try_lock()) return;
  }
  // Reports queued while the lock was held are recorded by its holder. The
  // rounds are bounded so that reporters that never pause cannot keep one
  // thread here; what is left waits for the next report.
  for (int round = 1;; ++round) {
    drain_locked();
    lock.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool waiting = queued_.load(std::memory_order_relaxed) != 0 ||
                         decay_due_.load(std::memory_order_relaxed);
    if (!waiting || round == kMaxDrainRounds || !lock.try_lock()) return;
  }
}

std::vector<std::pair<NodeId, uint32_t>> CacheWarmer::companions(NodeId id) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<NodeId, uint32_t>> out;
  auto outer = map_.find(id);
  if (outer == map_.end()) return out;
  outer->second.for_each([&](NodeId other, uint32_t count) {
    if (count >= min_coaccess) out.emplace_back(other, count);
  });
  return out;
}

std::optional<uint32_t> CacheWarmer::count(NodeId a, NodeId b) const {
  std::shared_lock lock(mu_);
  auto outer = map_.find(a);
  if (outer == map_.end()) return std::nullopt;
  const uint32_t* n = outer->second.find(b, CompanionCounts::hash_of(b));
  if (n == nullptr) return std::nullopt;
  return *n;
}

bool CacheWarmer::has_outer(NodeId a) const {
  std::shared_lock lock(mu_);
  return map_.count(a) != 0;
}

bool CacheWarmer::paused() const {
  std::shared_lock lock(mu_);
  return paused_;
}

}  // namespace zv
