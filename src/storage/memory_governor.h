// The memory governor's vocabulary: what the engine measures of its memory
// (MemoryUsage), what one eviction pass did (EvictionReport), the usage
// sources the governor consults (MemoryProbe, replaceable in tests), and the
// pure pieces of a pass (scoring, choice of victims, freed-size estimate).
// Plain values and pure functions; thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/record/engine_node.h"
#include "src/runtime/config.h"

namespace zv {

struct MemoryUsage {
  bool resident_known = false;
  uint64_t resident_bytes = 0;
  uint64_t estimated_bytes = 0;
  uint64_t index_len = 0;
  uint64_t cache_entries = 0;
  uint64_t evicted_total = 0;
  uint64_t evicted_bytes_total = 0;
  uint64_t memory_limit = 0;
  uint64_t sq8_vectors = 0;
};

struct EvictionReport {
  uint64_t evicted = 0;
  uint64_t candidates = 0;
  bool limit_exceeded = false;
};

// Where the governor reads usage. Empty functions mean the real sources:
// the process working set and StorageEngine::memory_usage.
struct MemoryProbe {
  std::function<std::optional<uint64_t>()> working_set;
  std::function<MemoryUsage()> usage;
};

// The process working set as the governor reads it before every write: one
// reading serves the checks of the next `kReuseNs`. Reading the counter
// costs a system call of a few microseconds, a few percent of a small put,
// and the kernel keeps that counter only approximately, off by more than a
// millisecond of writes adds. A failed or zero reading is not kept.
// Thread-safe: racing readers may both read the counter.
class WorkingSetGauge {
 public:
  static constexpr uint64_t kReuseNs = 1'000'000;

  // The working set, read now or at most kReuseNs before `now_ns`
  // (monotonic); none when the operating system does not tell it.
  std::optional<uint64_t> read(uint64_t now_ns);

 private:
  std::atomic<uint64_t> taken_ns_{0};  // 0: nothing kept
  std::atomic<uint64_t> bytes_{0};
};

// The value of a cached node; higher is kept longer.
double eviction_score(const EngineNode& node, const Config& config, uint64_t now_ms);
// Indices of the nodes one pass consolidates, lowest score first: NaN scores
// are never chosen, equal scores keep the given order, at least one when any
// candidate is scorable, max(fraction x n, 1) truncated.
std::vector<size_t> eviction_victims(const std::vector<EngineNode>& candidates,
                                     double fraction, const Config& config, uint64_t now_ms);
// The bytes a consolidated node is taken to free.
uint64_t evicted_size_estimate(const EngineNode& node);
// "Memory pressure: {} bytes used ({}% of {} limit, threshold {}%)".
std::string memory_pressure_message(uint64_t usage, uint64_t limit, double ratio);

}  // namespace zv
