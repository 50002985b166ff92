// Reports from threads that never pause: a report that finds the map busy is
// queued for the lock's holder or dropped, never lost without a count, and a
// decay turn drawn by any report still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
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

// Threads report ids of their own group (and a few ids every group shares)
// across many decays, so that nodes are dropped and their numbers handed to
// others while readers ask for companions. A companion of a group's id is
// only ever of that group or shared: a number that named another node by
// the time it was read would show up as a stranger.
TEST(CacheWarmerConcurrent, CompanionsStayWithinTheirGroupAcrossDecays) {
  CacheWarmer w;
  constexpr uint64_t kShared = 99;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> strangers{0}, seen{0};
  auto check = [&](uint64_t group, const std::vector<std::pair<NodeId, uint32_t>>& c) {
    for (const auto& [id, n] : c) {
      const uint64_t g = node_id_high(id);
      if (g != group && g != kShared) strangers.fetch_add(1);
      seen.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (!stop.load()) {
        const uint64_t group = rng() % kThreads;
        check(group, w.companions(make_node_id(group, 1 + rng() % 12)));
        // A reader that held the read lock without a pause would make the
        // writers drop most reports (on one core, nearly all).
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 3000; ++i) {
        std::vector<NodeId> ids(2 + rng() % 8);
        // Fresh ids now and then: single pairs that every decay drops.
        for (NodeId& id : ids)
          id = rng() % 9 == 0 ? make_node_id(t, 1000 + rng() % 100000)
                              : make_node_id(t, 1 + rng() % 12);
        if (rng() % 4 == 0) ids[rng() % ids.size()] = make_node_id(kShared, 1 + rng() % 3);
        w.record_access(ids);
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  // A few pairs of every group for certain, then every group's companions.
  for (uint64_t group = 0; group < kThreads; ++group)
    for (int i = 0; i < 3; ++i)
      w.record_access(std::vector<NodeId>{make_node_id(group, 1), make_node_id(group, 2)});
  for (uint64_t group = 0; group < kThreads; ++group)
    for (uint64_t k = 1; k <= 12; ++k) check(group, w.companions(make_node_id(group, k)));
  EXPECT_EQ(strangers.load(), 0u);
  EXPECT_GT(seen.load(), 0u);
  EXPECT_EQ(w.calls(), uint64_t{kThreads} * 3003);
}

}  // namespace
}  // namespace zv
