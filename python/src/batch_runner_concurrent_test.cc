// The batch runner over the real pool: results in input order, no failure
// ever lost (every repetition of a batch with one failing input fails), the
// leftmost failure picked when asked, panics handed back, and batches run
// from several threads at once staying apart.

#include "python/src/batch_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace zv::py::lib {
namespace {

using IntResult = Result<int, std::string>;

// The sizes cover the empty batch, the single input run inline, and small and large parallel runs.
// Each value depends on its position, so position 5 must hold 15 and a swapped slot shows up.
TEST(BatchRunnerTest, ResultsComeBackInInputOrder) {
  for (size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    auto out = run_batch<int, std::string>(n, BatchErrorPick::kFirstInTime,
                                           [](size_t i) -> IntResult { return static_cast<int>(i * 3); });
    ASSERT_FALSE(out.failed());
    ASSERT_EQ(out.results.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(out.results[i], static_cast<int>(i * 3));
  }
}

TEST(BatchRunnerTest, OneInputRunsOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran;
  auto out = run_batch<int, std::string>(1, BatchErrorPick::kLeftmost, [&](size_t) -> IntResult {
    // A plain variable is enough here, because a batch of one never leaves the calling thread.
    ran = std::this_thread::get_id();
    return 1;
  });
  ASSERT_FALSE(out.failed());
  EXPECT_EQ(ran, caller);
}

TEST(BatchRunnerTest, ASingleFailureIsNeverLost) {
  for (int rep = 0; rep < 200; ++rep) {
    // The failing position moves through the batch: 0, 37, 74, and at repetition 28 it wraps to
    // 36. As 37 and 1000 share no factor, all 200 positions differ.
    const size_t bad = static_cast<size_t>(rep * 37 % 1000);
    auto out = run_batch<int, std::string>(1000, BatchErrorPick::kFirstInTime, [&](size_t i) -> IntResult {
      if (i == bad) return make_unexpected(std::string("bad ") + std::to_string(i));
      return 0;
    });
    ASSERT_TRUE(out.error.has_value()) << "repetition " << rep;
    EXPECT_EQ(*out.error, "bad " + std::to_string(bad));
    EXPECT_TRUE(out.results.empty());
  }
}

TEST(BatchRunnerTest, LeftmostPickReportsTheLowestFailingPositionThatRan) {
  for (int rep = 0; rep < 50; ++rep) {
    std::atomic<size_t> lowest_failed{~size_t{0}};
    auto out = run_batch<int, std::string>(500, BatchErrorPick::kLeftmost, [&](size_t i) -> IntResult {
      // Ten inputs can fail: 7, 57 and so on up to 457. Which of them run before the stop flag
      // takes effect varies, so the expected answer is recorded while the jobs run.
      if (i % 50 == 7) {
        size_t seen = lowest_failed.load();
        // Keeps the minimum without a lock. A failed exchange reloads seen, and the loop ends once
        // the stored position is no higher than i.
        while (i < seen && !lowest_failed.compare_exchange_weak(seen, i)) {
        }
        return make_unexpected(std::to_string(i));
      }
      return 0;
    });
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(*out.error, std::to_string(lowest_failed.load()));
  }
}

TEST(BatchRunnerTest, APanicInAWorkerComesBackAsItsMessage) {
  auto out = run_batch<int, std::string>(100, BatchErrorPick::kFirstInTime, [](size_t i) -> IntResult {
    // Only this input misbehaves and it returns no error value, so the outcome must carry a panic
    // message.
    if (i == 42) throw PanicError("worker panic");
    return 0;
  });
  ASSERT_TRUE(out.panic.has_value());
  EXPECT_EQ(*out.panic, "worker panic");
  EXPECT_TRUE(out.failed());
}

TEST(BatchRunnerTest, BatchesFromSeveralThreadsStayApart) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) {
        auto out = run_batch<int, std::string>(300, BatchErrorPick::kFirstInTime, [&](size_t i) -> IntResult {
          // The offset keeps the threads' value ranges apart: thread 2 expects 2000 to 2299, so a
          // result from another batch can't pass unnoticed.
          return static_cast<int>(i) + t * 1000;
        });
        if (out.failed() || out.results.size() != 300) {
          ++wrong;
          // Skips the element checks, which would index past the end of a short or empty result
          // list.
          continue;
        }
        for (size_t i = 0; i < 300; ++i) {
          if (out.results[i] != static_cast<int>(i) + t * 1000) ++wrong;
        }
      }
    });
  }
  // The counter is read only after all threads have been joined, so it is final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zv::py::lib
