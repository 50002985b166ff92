// Readers that never pause: the reader-writer lock still lets a writer in
// within a bounded time, again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/poison_lock.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;

TEST(PoisonRwLockConcurrentTest, WriterGetsInPastReadersThatNeverPause) {
  PoisonRwLock lock;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  // Past it the readers step back, so that a starved writer ends the test
  // with a failure instead of hanging it.
  std::atomic<int64_t> give_up_at{INT64_MAX};
  auto now_ns = [] { return Clock::now().time_since_epoch().count(); };
  uint64_t value = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (now_ns() > give_up_at.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        auto g = lock.read();
        // Long enough that the readers' holds overlap: some reader always
        // holds the lock.
        const auto until = Clock::now() + std::chrono::microseconds(200);
        while (Clock::now() < until) {
        }
        EXPECT_EQ(value % 2, 0u);
        reads.fetch_add(1);
      }
    });
  }
  while (reads.load() < 100) std::this_thread::yield();
  for (int round = 0; round < 20; ++round) {
    const auto start = Clock::now();
    give_up_at.store(now_ns() + std::chrono::nanoseconds(std::chrono::seconds(2)).count());
    {
      auto g = lock.write();
      ++value;  // odd while written: no reader may see it
      ++value;
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "round " << round;
    give_up_at.store(INT64_MAX);
    const uint64_t seen = reads.load();
    while (reads.load() < seen + 16) std::this_thread::yield();  // readers go on between writers
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(value, 40u);
}

}  // namespace
}  // namespace zv
