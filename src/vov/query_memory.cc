#include "src/vov/query_memory.h"

#include <atomic>
#include <string>

namespace zv::vov {

namespace {
// The one counter of the process, named by the query memory guard.
std::atomic<uint64_t> g_query_memory{0};
}  // namespace

ZolvaResult<QueryMemoryReservation> QueryMemoryReservation::reserve(uint64_t bytes) {
  uint64_t current = g_query_memory.load(std::memory_order_relaxed);
  while (true) {
    // The exact sum: an estimate near the u64 maximum must not wrap under
    // the limit.
    if (bytes > kQueryMemorySoftLimit || current > kQueryMemorySoftLimit - bytes) {
      return make_unexpected(ZolvaError::resource_limit(std::string(kOomGuardMessage)));
    }
    if (g_query_memory.compare_exchange_weak(current, current + bytes, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
      return QueryMemoryReservation(bytes);
    }
  }
}

QueryMemoryReservation::~QueryMemoryReservation() {
  if (held_) g_query_memory.fetch_sub(bytes_, std::memory_order_acq_rel);
}

uint64_t query_memory_in_use() { return g_query_memory.load(std::memory_order_acquire); }

}  // namespace zv::vov
