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
  // Every id's entry is looked up before the first pair is counted: the
  // lookups do not depend on one another, so their cache misses overlap
  // instead of each row waiting for its own. Unless paused, every id is
  // given a number now (room first, so the entries stay where they are): a
  // pair names its companion by it. While paused no pair is made, and an id
  // the map does not know is no one's companion.
  std::array<CompanionMap::Entry*, kMaxPairedIds> entries;
  if (!paused_) {
    map_.reserve(map_.size() + ids.size());
    for (size_t i = 0; i < ids.size(); ++i) entries[i] = &map_.intern(ids[i], hashes[i]);
  } else {
    for (size_t i = 0; i < ids.size(); ++i) entries[i] = map_.find(ids[i], hashes[i]);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (entries[i] == nullptr) continue;
    for (size_t j = i + 1; j < ids.size(); ++j) entries[i]->counts.prefetch(hashes[j]);
  }
  uint64_t total = total_entries_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < ids.size(); ++i) {
    CompanionMap::Entry* outer = entries[i];
    if (outer == nullptr) continue;
    // Each id's turn makes it an outer entry, unless the entry limit paused
    // the warmer first.
    if (!outer->outer) {
      if (paused_) continue;
      outer->outer = true;
    }
    for (size_t j = i + 1; j < ids.size(); ++j) {
      if (entries[j] == nullptr) continue;
      if (map_.bump(*outer, entries[j]->who, hashes[j], !paused_) && ++total >= entry_limit)
        paused_ = true;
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
  const CompanionMap::Entry* outer = map_.find(id, CompanionCounts::hash_of(id));
  if (outer == nullptr) return out;
  outer->counts.for_each([&](uint32_t who, uint32_t count) {
    if (count >= min_coaccess) out.emplace_back(map_.id_of(who), count);
  });
  return out;
}

std::optional<uint32_t> CacheWarmer::count(NodeId a, NodeId b) const {
  std::shared_lock lock(mu_);
  const CompanionMap::Entry* outer = map_.find(a, CompanionCounts::hash_of(a));
  if (outer == nullptr || !outer->outer) return std::nullopt;
  const uint64_t hb = CompanionCounts::hash_of(b);
  const CompanionMap::Entry* other = map_.find(b, hb);
  if (other == nullptr) return std::nullopt;
  const uint32_t* n = outer->counts.find(other->who, hb);
  if (n == nullptr) return std::nullopt;
  return *n;
}

bool CacheWarmer::has_outer(NodeId a) const {
  std::shared_lock lock(mu_);
  const CompanionMap::Entry* e = map_.find(a, CompanionCounts::hash_of(a));
  return e != nullptr && e->outer;
}

bool CacheWarmer::paused() const {
  std::shared_lock lock(mu_);
  return paused_;
}

}  // namespace zv
