// CacheWarmer: learns which nodes are read together. Batch reads and
// searches report the ids they return; each ordered pair among the first 64
// ids of a report is counted in a co-access map, and a single-node read that
// goes to storage warms the node cache with the node's most frequent
// companions. Counts halve every thousandth report; new pairs stop while the
// map holds the entry limit. Thread-safe: the map is behind a reader-writer
// lock, the counters are atomics. A report never waits for the map's write
// lock: one that finds it taken is queued for the holder to record, or
// dropped when the queue is full (see record_access).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/storage/companion_counts.h"

namespace zv {

class CacheWarmer {
 public:
  static constexpr uint64_t kDecayInterval = 1000;
  // Pairs are recorded among at most this many leading ids of a report.
  static constexpr size_t kMaxPairedIds = 64;

  // Reports that wait for the write lock's holder; one more is dropped.
  static constexpr size_t kMaxQueuedReports = 32;
  // Times a holder empties the queue before it leaves the rest waiting.
  static constexpr int kMaxDrainRounds = 4;

  void record_access(std::span<const NodeId> ids);

  // The id's companions with a count of at least the minimum co-access
  // count, unsorted. Takes the map's read lock.
  std::vector<std::pair<NodeId, uint32_t>> companions(NodeId id) const;
  // Test and report views.
  std::optional<uint32_t> count(NodeId a, NodeId b) const;
  bool has_outer(NodeId a) const;
  bool paused() const;
  uint64_t total_entries() const { return total_entries_.load(std::memory_order_relaxed); }
  uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
  // Reports dropped because the queue was full when the map was busy.
  uint64_t dropped_reports() const { return dropped_.load(std::memory_order_relaxed); }

  const uint64_t prefetch_limit = 8;
  const uint64_t entry_limit = 1'000'000;
  const uint32_t min_coaccess = 3;
  std::atomic<uint64_t> prefetched{0};

 private:
  // The paired leading ids of a report that found the map busy.
  struct QueuedReport {
    uint8_t size = 0;
    std::array<NodeId, kMaxPairedIds> ids;
  };

  void decay_locked();
  // Records one report's pairs; mu_ held for writing.
  void record_locked(std::span<const NodeId> ids);
  // Decays when a report drew the turn, then records the queued reports;
  // mu_ held for writing.
  void drain_locked();
  void enqueue(std::span<const NodeId> ids);

  mutable std::shared_mutex mu_;
  CompanionMap map_;
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> total_entries_{0};
  bool paused_ = false;  // guarded by mu_
  std::vector<CompanionCounts::Slot> decay_scratch_;  // guarded by mu_ (write)
  // Set by the report that draws a decay turn, cleared by the decay.
  std::atomic<bool> decay_due_{false};

  std::mutex queue_mu_;
  std::vector<QueuedReport> queue_;  // guarded by queue_mu_
  std::vector<QueuedReport> draining_;  // guarded by mu_ (write)
  std::atomic<size_t> queued_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zv
