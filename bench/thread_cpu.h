// The calling thread's processor time, for benchmarks that time a target and
// its parts side by side: unlike the wall clock it leaves out the time other
// processes of a busy machine hold the core. Thread-safe.
#pragma once

#include <time.h>

#include <cstdint>

namespace zv::bench {

inline uint64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace zv::bench
