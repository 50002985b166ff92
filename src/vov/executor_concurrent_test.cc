/*
 * Races threads against one in-memory engine to check that racing writes all survive, that message
 * ids stay distinct and that the query memory guard admits no more than its limit. Each thread
 * builds its own Executor, so the threads meet only in the shared engine, its write stripes and
 * the process-wide counters. They report through atomics or a slot of their own, and the main
 * thread joins them before it judges the totals and the stored nodes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/search/testing/recording_index.h"
#include "src/storage/testing/engine_fixture.h"
#include "src/storage/testing/hooked_backend.h"
#include "src/vov/executor.h"
#include "src/vov/query_memory.h"

namespace zv::vov {
namespace {

// RELATE reads the source, adds an edge and stores the whole node back, so two threads working
// from the same copy would drop one of the edges. The stripe held from read to store prevents
// that.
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
  // 8 threads x 500 statements. Each thread repeats one identical edge, so the count also relies
  // on equal edges being kept side by side.
  EXPECT_EQ((*hub)->edges.size(), 4000u);
}

// Eight writers each own one field, f0 to f7, of the same node, while a reader scans it
// throughout.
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
      // Node 5 is stored before the reader starts and is not deleted, so a scan with no row or
      // with two counts as torn.
      if (!r.ok() || r->read()->nodes.size() != 1) {
        ++torn;
        continue;
      }
      const EngineNode& n = r->read()->nodes[0];
      // All three fields come from the first INSERT and UPDATE only adds or replaces fields, so
      // every whole copy has them.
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
  // Set only after the writers are joined, so the reader overlaps all their work. Joining the
  // reader before this would wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto node = engine->get(5);
  ASSERT_TRUE(node.ok() && *node);
  for (int t = 0; t < 8; ++t) {
    // The last value each writer sets is 50. A lower or missing one would mean that another thread
    // stored an older copy over it.
    EXPECT_EQ((*node)->fields.at("f" + std::to_string(t)), FieldValue::integer(50)) << t;
  }
}

// Writers that never pause, all reading one microsecond off the clock: every
// message gets an id of its own and none replaces another.
TEST(ExecutorConcurrent, MessagesFromManyThreadsNeverShareAnId) {
  auto engine = zv::testing::memory_engine();
  constexpr int kThreads = 4, kEach = 1000;
  // One slot per thread, sized before the threads start, so each appends to its own list without a
  // lock.
  std::vector<std::vector<std::pair<NodeId, std::string>>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // With the clock standing still, ids advance by last + 1: after 1700000000000000 comes
      // 1700000000000001, whichever thread asks.
      Executor mine(engine, ExecutorSeams{[] { return uint64_t{1700000000000000}; }});
      for (int i = 0; i < kEach; ++i) {
        const std::string content = std::to_string(t) + "-" + std::to_string(i);
        auto r = mine.execute_hybrid("INSERT MESSAGE USER \"" + content + "\" TO THREAD#7");
        if (r.ok()) written[t].emplace_back(*r->write()->node_id, content);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<NodeId> ids;
  for (const auto& mine : written) {
    // A refused insert is not recorded, so it shows here as a short list.
    ASSERT_EQ(mine.size(), static_cast<size_t>(kEach));
    for (const auto& [id, content] : mine) {
      ids.insert(id);
      auto stored = engine->get(id);
      ASSERT_TRUE(stored.ok() && *stored);
      EXPECT_EQ((*stored)->fields.at("content"), FieldValue::string(content));
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

// Raises a shared maximum to `now`. A failed exchange reloads `seen`, so the loop ends when this
// value is stored or another thread has stored one at least as large.
template <class T>
void raise_to(std::atomic<T>& most, T now) {
  T seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

// Twelve plans of 2^28 bytes each against the 2^31-byte limit, over a slow
// backend: eight run together, the other four are refused while they do, and
// every reservation is given back.
TEST(ExecutorConcurrent, NeverMoreThanTheSoftLimitAdmitted) {
  constexpr int kThreads = 12;
  auto backend = std::make_shared<zv::testing::HookedBackend>();
  Config config;
  config.backend = BackendKind::kInMemory;
  EngineParts parts = StorageEngine::memory_mode_parts(std::move(config));
  parts.backend = backend;
  auto engine = StorageEngine::assemble(std::move(parts));
  Executor exec(engine);
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(exec.execute_hybrid("INSERT NODE#" + std::to_string(id) + " TYPE Person {}").ok());
  }
  // The estimate of a scan: 1024 bytes per node of the vector index.
  auto index = std::make_shared<search_testing::RecordingIndex>(engine->vector_index());
  // 1024 x 2^18 is 2^28 bytes a plan, and 2^31 / 2^28 = 8 plans fit.
  index->set_reported_len(uint64_t{1} << 18);
  engine->swap_vector_index(index);

  std::atomic<int> refused{0}, answered{0}, wrong{0};
  std::atomic<int> walking{0}, most_walking{0};
  std::atomic<uint64_t> most_reserved{0};
  std::atomic<bool> opened{false};
  // A walk waits until every plan is either walking or refused (or a
  // deadline passes), so the admitted ones hold their reservations while the
  // others try. Once open the gate stays open: the first walker to leave
  // must not close it on the rest.
  backend->on_walk = [&] {
    raise_to(most_walking, ++walking);
    raise_to(most_reserved, query_memory_in_use());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!opened && std::chrono::steady_clock::now() < deadline) {
      // Eight walking plus four refused make twelve, which opens the gate.
      if (walking.load() + refused.load() >= kThreads) opened = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --walking;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Executor mine(engine);
      auto r = mine.execute_hybrid("MATCH Person");
      if (r.ok()) {
        wrong += r->read()->nodes.size() == 3 ? 0 : 1;
        ++answered;
      } else {
        wrong += r.error().message() ==
                         "Resource limit exceeded: OOM Guard triggered: query exceeds soft memory limit."
                     ? 0
                     : 1;
        ++refused;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(most_walking.load(), 8);
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(refused.load(), 4);
  // Eight reservations of 2^28 bytes come to the limit exactly, so equality is allowed.
  EXPECT_LE(most_reserved.load(), kQueryMemorySoftLimit);
  EXPECT_EQ(query_memory_in_use(), 0u);
}

}  // namespace
}  // namespace zv::vov
