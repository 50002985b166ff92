#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "src/text/index_locks.h"

namespace zv::text {
namespace {

using Clock = std::chrono::steady_clock;

// Holders do some work, as a rebuild or a record change does, so waiters pile
// up behind them.
void hold_a_while() {
  const auto until = Clock::now() + std::chrono::microseconds(20);
  while (Clock::now() < until) {
  }
}

// Each side loops without pausing: one side must reach its count while the
// other never lets go of its turn. A starved side gives up at the deadline
// instead of hanging the run, and the test fails on its count.
struct Contest {
  IndexGate gate;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> spins{0};  // turns taken by the side that never pauses
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);

  bool expired() const { return Clock::now() > deadline; }
  // The contest starts once the side that never pauses is well under way.
  void wait_for_spinner() const {
    while (spins.load() < 100) std::this_thread::yield();
  }
};

// The step that starved writers: an exclusive holder lets go and at once asks
// again. The writer that waited for it goes first.
TEST(IndexGateConcurrentTest, AWriterWaitingForARebuildGoesBeforeTheNext) {
  IndexGate gate;
  std::atomic<bool> wrote{false};
  gate.lock();
  std::thread writer([&] {
    std::shared_lock<IndexGate> l(gate);
    wrote = true;
  });
  while (!gate.shared_waiting()) std::this_thread::yield();
  gate.unlock();
  gate.lock();
  EXPECT_TRUE(wrote.load());
  gate.unlock();
  writer.join();
}

TEST(IndexGateConcurrentTest, RebuildsThatNeverPauseLetWaitingWritersIn) {
  Contest c;
  constexpr int kTurns = 300;
  std::thread rebuilder([&] {
    while (!c.done.load()) {
      std::unique_lock<IndexGate> l(c.gate);
      hold_a_while();
      ++c.spins;
    }
  });
  c.wait_for_spinner();
  std::vector<std::thread> writers;
  std::atomic<int> finished{0};
  std::vector<int> turns(3, 0);
  for (size_t w = 0; w < turns.size(); ++w) {
    writers.emplace_back([&, w] {
      while (turns[w] < kTurns && !c.expired()) {
        std::shared_lock<IndexGate> l(c.gate);
        ++turns[w];
      }
      if (++finished == static_cast<int>(turns.size())) c.done = true;
    });
  }
  for (auto& t : writers) t.join();
  c.done = true;
  rebuilder.join();
  for (int n : turns) EXPECT_EQ(n, kTurns);
}

TEST(IndexGateConcurrentTest, WritersThatNeverPauseLetAWaitingRebuildIn) {
  Contest c;
  constexpr int kTurns = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      while (!c.done.load()) {
        std::shared_lock<IndexGate> l(c.gate);
        hold_a_while();
        ++c.spins;
      }
    });
  }
  c.wait_for_spinner();
  int rebuilds = 0;
  uint64_t shared_seen = 0;
  while (rebuilds < kTurns && !c.expired()) {
    std::unique_lock<IndexGate> l(c.gate);
    // Exclusive means exclusive: no shared holder gets in meanwhile.
    if (c.gate.try_lock_shared()) {
      ++shared_seen;
      c.gate.unlock_shared();
    }
    ++rebuilds;
  }
  c.done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(rebuilds, kTurns);
  EXPECT_EQ(shared_seen, 0u);
}

}  // namespace
}  // namespace zv::text
