#include "src/storage/cache_warmer.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace zv {

void CacheWarmer::decay_locked() {
  const uint64_t left = map_.decay(decay_scratch_);
  total_entries_.store(left, std::memory_order_relaxed);
  if (paused_ && left < entry_limit) paused_ = false;
}

void CacheWarmer::record_locked(std::span<const NodeId> ids) {
  // Each id is probed for by every id before it: hash it once.
  std::array<uint64_t, kMaxPairedIds> hashes;
  for (size_t j = 0; j < ids.size(); ++j) {
    hashes[j] = CompanionCounts::hash_of(ids[j]);
    map_.prefetch(hashes[j]);
  }
  // Room for an entry per id first (no entry is added while paused), so
  // that the entries looked up below stay where they are.
  if (!paused_) map_.reserve(map_.size() + ids.size());
  // Every id's counts are looked up, and the slots its pairs will probe are
  // fetched, before the first pair is counted: the lookups do not depend on
  // one another, so their cache misses overlap instead of each row waiting
  // for its own. An id found absent here is looked up again in its turn (a
  // repeated id may have added it by then).
  std::array<CompanionCounts*, kMaxPairedIds> found;
  for (size_t i = 0; i < ids.size(); ++i) found[i] = map_.find(ids[i], hashes[i]);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (found[i] == nullptr) continue;
    for (size_t j = i + 1; j < ids.size(); ++j) found[i]->prefetch(hashes[j]);
  }
  uint64_t total = total_entries_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < ids.size(); ++i) {
    CompanionCounts* inner = found[i];
    if (inner == nullptr) {
      inner = paused_ ? map_.find(ids[i], hashes[i]) : &map_.find_or_add(ids[i], hashes[i]);
      if (inner == nullptr) continue;
    }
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
  const CompanionCounts* inner = map_.find(id, CompanionCounts::hash_of(id));
  if (inner == nullptr) return out;
  inner->for_each([&](NodeId other, uint32_t count) {
    if (count >= min_coaccess) out.emplace_back(other, count);
  });
  return out;
}

std::optional<uint32_t> CacheWarmer::count(NodeId a, NodeId b) const {
  std::shared_lock lock(mu_);
  const CompanionCounts* inner = map_.find(a, CompanionCounts::hash_of(a));
  if (inner == nullptr) return std::nullopt;
  const uint32_t* n = inner->find(b, CompanionCounts::hash_of(b));
  if (n == nullptr) return std::nullopt;
  return *n;
}

bool CacheWarmer::has_outer(NodeId a) const {
  std::shared_lock lock(mu_);
  return map_.find(a, CompanionCounts::hash_of(a)) != nullptr;
}

bool CacheWarmer::paused() const {
  std::shared_lock lock(mu_);
  return paused_;
}

}  // namespace zv
