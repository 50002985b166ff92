// The process-wide query memory counter: the sum of the byte estimates of
// the read plans running right now, in every database and thread, held at or
// below a soft limit. A plan reserves its estimate before it runs and the
// reservation guard gives it back on every path. Lock-free and thread-safe.
#pragma once

#include <cstdint>

#include "src/foundation/error.h"

namespace zv::vov {

inline constexpr uint64_t kQueryMemorySoftLimit = uint64_t{1} << 31;
inline constexpr std::string_view kOomGuardMessage =
    "OOM Guard triggered: query exceeds soft memory limit.";

// Holds one plan's reservation; releases it when destroyed. Move-only.
class QueryMemoryReservation {
 public:
  // Adds `bytes` to the counter unless the sum would pass the soft limit
  // (ResourceLimit with the OOM Guard message).
  static ZolvaResult<QueryMemoryReservation> reserve(uint64_t bytes);

  QueryMemoryReservation(QueryMemoryReservation&& o) noexcept : bytes_(o.bytes_), held_(o.held_) {
    o.held_ = false;
  }
  QueryMemoryReservation& operator=(QueryMemoryReservation&&) = delete;
  QueryMemoryReservation(const QueryMemoryReservation&) = delete;
  ~QueryMemoryReservation();

  uint64_t bytes() const { return bytes_; }

 private:
  explicit QueryMemoryReservation(uint64_t bytes) : bytes_(bytes), held_(true) {}
  uint64_t bytes_;
  bool held_;
};

// The counter's current value (tests and diagnostics).
uint64_t query_memory_in_use();

}  // namespace zv::vov
