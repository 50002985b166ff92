// Durations in the whole milliseconds that reports and counters carry.
// Thread-safe.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace zv {

// Whole milliseconds of the monotonic clock since start_ns: whole seconds
// times 1000 plus the truncated milliseconds of the rest; 0 when the clock
// gives no later reading.
inline uint64_t whole_ms_since(uint64_t start_ns) {
  const uint64_t now = monotonic_ns();
  if (now <= start_ns) return 0;
  const uint64_t ns = now - start_ns;
  return (ns / 1000000000u) * 1000u + (ns % 1000000000u) / 1000000u;
}

}  // namespace zv
