#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/testing/engine_fixture.h"
#include "src/vov/executor.h"
#include "src/vov/query_memory.h"

namespace zv::vov {
namespace {

TEST(ExecutorConcurrent, RelatesFromOneSourceAreNeverLost) {
  auto engine = zv::testing::memory_engine();
  Executor exec(engine);
  ASSERT_TRUE(exec.execute_hybrid("INSERT NODE#1 TYPE Hub {}").ok());
  for (int t = 0; t < 8; ++t) {
    ASSERT_TRUE(exec.execute_hybrid("INSERT NODE#" + std::to_string(100 + t) + " TYPE Leaf {}").ok());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Executor mine(engine);
      const std::string text = "RELATE NODE#1 --\"e\"--> NODE#" + std::to_string(100 + t);
      for (int i = 0; i < 500; ++i) failures += mine.execute_hybrid(text).ok() ? 0 : 1;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto hub = engine->get(1);
  ASSERT_TRUE(hub.ok() && *hub);
  EXPECT_EQ((*hub)->edges.size(), 4000u);
}

TEST(ExecutorConcurrent, UpdatesOfDifferentFieldsAllStayAndReadersSeeWholeNodes) {
  auto engine = zv::testing::memory_engine();
  Executor exec(engine);
  ASSERT_TRUE(exec.execute_hybrid("INSERT NODE#5 TYPE T {a = 0, b = 0}").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    Executor mine(engine);
    while (!stop) {
      auto r = mine.execute_hybrid("MATCH T");
      if (!r.ok() || r->read()->nodes.size() != 1) {
        ++torn;
        continue;
      }
      const EngineNode& n = r->read()->nodes[0];
      if (!n.fields.count("a") || !n.fields.count("b") || !n.fields.count("type")) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      Executor mine(engine);
      for (int i = 1; i <= 50; ++i) {
        const std::string text =
            "UPDATE NODE#5 SET f" + std::to_string(t) + " = " + std::to_string(i);
        if (!mine.execute_hybrid(text).ok()) ++torn;
      }
    });
  }
  for (std::thread& th : writers) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto node = engine->get(5);
  ASSERT_TRUE(node.ok() && *node);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ((*node)->fields.at("f" + std::to_string(t)), FieldValue::integer(50)) << t;
  }
}

TEST(ExecutorConcurrent, NeverMoreThanTheSoftLimitAdmitted) {
  constexpr uint64_t kPlan = uint64_t{1} << 28;
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::atomic<int> refused{0};
  std::atomic<int> attempts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      auto r = QueryMemoryReservation::reserve(kPlan);
      ++attempts;
      if (!r.ok()) {
        ++refused;
        return;
      }
      const int now = ++held;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Admitted plans run until every thread has tried.
      while (attempts.load() < 12) std::this_thread::yield();
      --held;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_LE(most.load(), 8);
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(query_memory_in_use(), 0u);
}

}  // namespace
}  // namespace zv::vov
