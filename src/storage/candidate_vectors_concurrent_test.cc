// Exact scans reading candidates' vectors while writers rewrite, delete and
// write again the same nodes through the engine's writer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/storage/candidate_vectors.h"
#include "src/storage/storage_engine.h"
#include "src/storage/testing/engine_fixture.h"

namespace zv {
namespace {

constexpr NodeId kScannedNodes = 64;
constexpr size_t kScannedDim = 16;

// Version v of node id: every value is id * 1000 + v, so that a vector read
// whole names its node and one version.
EngineNode scanned_version(NodeId id, int64_t v) {
  return testing::test_node(id, VectorRepr::f32(std::vector<float>(kScannedDim, float(id * 1000 + v))));
}

TEST(CandidateVectorsConcurrent, ScansSeeWholeVersionsOfTheirOwnNodes) {
  auto e = testing::memory_engine();
  std::vector<NodeId> ids;
  for (NodeId id = 1; id <= kScannedNodes; ++id) {
    ASSERT_TRUE(e->insert(scanned_version(id, 0)).ok());
    ids.push_back(id);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, foreign{0}, visits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int64_t v = 1; v <= 150; ++v) {
        for (NodeId id = 1 + w; id <= kScannedNodes; id += 2) {
          if ((id + v) % 7 == 0) {
            (void)e->delete_node(id, "test");
          } else {
            (void)e->insert(scanned_version(id, v % 5));  // back to earlier values too
          }
        }
      }
    });
  }
  // The second reader goes by handles taken before the writers start, over
  // the ids listed twice, and keeps asking the engine's cache for them.
  std::vector<NodeId> listed = ids;
  listed.insert(listed.end(), ids.begin(), ids.end());
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (!stop.load(std::memory_order_acquire)) {
        const auto check = [&](size_t k, const F32View* f) {
          visits.fetch_add(1, std::memory_order_relaxed);
          if (f == nullptr) return;
          const float first = (*f)[0];
          for (size_t i = 1; i < f->size(); ++i)
            if ((*f)[i] != first) torn.fetch_add(1, std::memory_order_relaxed);
          if (int64_t(first) / 1000 != int64_t(listed[k]))
            foreign.fetch_add(1, std::memory_order_relaxed);
        };
        if (r == 0) {
          ASSERT_TRUE(for_each_candidate_vector(*e, ids, check).ok());
        } else {
          const auto held = e->candidate_handles.get(e->vector_index(), "all", listed);
          ASSERT_TRUE(for_each_candidate_vector(*e, *held, check).ok());
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop.store(true, std::memory_order_release);
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(foreign.load(), 0u);
  EXPECT_GT(visits.load(), 0u);
}

}  // namespace
}  // namespace zv
