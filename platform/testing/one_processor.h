// Runs a test body on a thread allowed on a single processor (the first the
// process may use), as a process pinned to one core runs. Test-only; the body
// runs to its end before the call returns, and the other threads keep their
// own processors.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <functional>
#include <thread>

namespace zv::testing {

// False when the affinity could not be read or narrowed; the body then did
// not run.
inline bool run_on_one_processor(const std::function<void()>& body) {
  bool pinned = false;
  std::thread t([&] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof(mine), &mine) != 0 || CPU_COUNT(&mine) == 0) return;
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one) != 0) return;
    pinned = true;
    body();
  });
  t.join();
  return pinned;
}

}  // namespace zv::testing
