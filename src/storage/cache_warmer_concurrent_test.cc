// Reports from threads that never pause: a report that finds the map busy is
// queued for the lock's holder or dropped, never lost without a count, and a
// decay turn drawn by any report still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/storage/cache_warmer.h"

namespace zv {
namespace {

constexpr int kThreads = 8;

// Each thread reports `pair` `per_thread` times while another reads the
// companions of its first id; then one more report, on this thread, records
// whatever was still queued.
void hammer(CacheWarmer& w, std::vector<NodeId> pair, int per_thread) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto c = w.companions(pair[0]);
      ASSERT_LE(c.size(), 1u);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) w.record_access(pair);
    });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  w.record_access(std::vector<NodeId>{900, 901});
}

TEST(CacheWarmerConcurrent, EveryReportIsRecordedOrCountedAsDropped) {
  CacheWarmer w;
  // 960 reports plus the last: no decay turn.
  hammer(w, {1, 2}, 120);
  EXPECT_EQ(w.calls(), 961u);
  EXPECT_EQ(*w.count(1, 2) + w.dropped_reports(), 960u);
  EXPECT_EQ(w.count(900, 901), 1u);
}

TEST(CacheWarmerConcurrent, ADecayTurnDrawnUnderContentionStillRuns) {
  CacheWarmer w;
  w.record_access(std::vector<NodeId>{7, 8});  // a pair at 1: gone at a decay
  hammer(w, {1, 2}, 150);                      // the 1001st report draws the turn
  EXPECT_EQ(w.calls(), 1202u);
  EXPECT_FALSE(w.count(7, 8).has_value());
  EXPECT_LT(*w.count(1, 2), 1200u);
  EXPECT_EQ(w.count(900, 901), 1u);
}

}  // namespace
}  // namespace zv
