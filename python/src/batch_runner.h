// The parallel run of one search batch over oneTBB's process-wide
// data-parallel pool, on plain values only (no Python). Every input gets its
// own result slot, so results land without a lock and come back in input
// order; the first failure sets a stop flag that keeps inputs not yet
// started from running and records one error (a mutex guards the slot, so
// no failure is ever lost). A panic in a job is caught in the worker and
// handed back as its message. run_batch is safe to call from many threads
// at once; each call owns its state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/panic.h"

// The pool library is not instrumented for ThreadSanitizer, whose reports
// of its internal task hand-off would hide real ones; under it the batch runs
// on plain threads instead (see run_batch).
#if defined(__SANITIZE_THREAD__)
#define ZV_BATCH_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_BATCH_PLAIN_THREADS 1
#endif
#endif

namespace zv::py::lib {

// Which failure a batch reports when several inputs fail.
enum class BatchErrorPick {
  kFirstInTime,  // the first failure that reached the error slot
  kLeftmost,     // the failure with the lowest input position among those that ran
};

template <class T, class E>
struct BatchOutcome {
  std::vector<T> results;            // one per input, in input order; empty on failure
  std::optional<E> error;            // the failure picked
  std::optional<std::string> panic;  // a job panicked (wins over `error`)
  bool failed() const { return error.has_value() || panic.has_value(); }
};

// Runs job(i) -> Result<T, E> (anything with ok(), value() and error()) for
// i in [0, n). A batch of one input runs on the calling thread; larger ones
// are split over the pool down to single inputs.
template <class T, class E, class Job>
BatchOutcome<T, E> run_batch(size_t n, BatchErrorPick pick, Job&& job) {
  std::vector<std::optional<T>> slots(n);
  std::atomic<bool> stop{false};
  std::mutex error_mu;
  std::optional<E> error;
  size_t error_at = std::numeric_limits<size_t>::max();
  std::optional<std::string> panic_message;

  auto run_one = [&](size_t i) {
    std::string message;
    const bool no_panic = catch_panic(
        [&] {
          auto result = job(i);
          if (result.ok()) {
            // A batch already failing drops what finishes after the failure.
            if (!stop.load(std::memory_order_relaxed)) slots[i].emplace(std::move(result).value());
            return;
          }
          std::lock_guard<std::mutex> lock(error_mu);
          stop.store(true, std::memory_order_relaxed);
          const bool take = pick == BatchErrorPick::kFirstInTime ? !error.has_value() : i < error_at;
          if (take) {
            error.emplace(std::move(result).error());
            error_at = i;
          }
        },
        &message);
    if (!no_panic) {
      std::lock_guard<std::mutex> lock(error_mu);
      stop.store(true, std::memory_order_relaxed);
      if (!panic_message) panic_message = std::move(message);
    }
  };

  if (n == 1) {
    run_one(0);
  } else if (n > 1) {
#ifdef ZV_BATCH_PLAIN_THREADS
    // The same per-input steps, on four plain threads taking positions in turn.
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        if (stop.load(std::memory_order_relaxed)) return;
        run_one(i);
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min<size_t>(n, 4); ++t) helpers.emplace_back(worker);
    worker();
    for (std::thread& helper : helpers) helper.join();
#else
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        run_one(i);
      }
    });
#endif
  }

  BatchOutcome<T, E> out;
  out.error = std::move(error);
  out.panic = std::move(panic_message);
  if (out.failed()) return out;
  out.results.reserve(n);
  for (std::optional<T>& slot : slots) out.results.push_back(std::move(*slot));
  return out;
}

}  // namespace zv::py::lib
