// The direct vector queries on many threads while another thread stores
// records, rebuilds every index (swapping the vector index) and finally
// closes the handle: calls that took the engine finish, later calls get
// NotInitialized, and nothing races.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/sdk/testing/memory_fixture.h"

namespace zv {
namespace {

using sdk_testing::DbFixture;
using sdk_testing::make_input;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(8);
  for (float& x : v) x = g(rng);
  return v;
}

class VectorSearchConcurrentTest : public DbFixture {};

TEST_F(VectorSearchConcurrentTest, SearchesBesideWritesRebuildsAndClose) {
  // The index rebuild's adds run on the calling thread: the data-parallel
  // pool's hand-off of tasks inside the (uninstrumented) pool library is
  // invisible to ThreadSanitizer, which would report it as a race. The
  // searches, writes, rebuilds and the close still all run at once.
  tbb::global_control serial_pool(tbb::global_control::max_allowed_parallelism, 1);
  EmbeddedDb db = open_ok();
  std::mt19937 seed_rng(5);
  for (int i = 0; i < 100; ++i) {
    MemoryInput in = make_input("ns", "k" + std::to_string(i));
    in.vector = random_vector(seed_rng);
    ASSERT_TRUE(db.put(std::move(in)).ok());
  }
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> searched{0}, after_close{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      EmbeddedDb mine = db.clone();
      std::mt19937 rng(100 + t);
      for (;;) {
        const bool was_closed = closed.load();
        ZolvaStatus s;
        if (rng() % 2 == 0) {
          auto r = mine.search_vector(random_vector(rng), 5);
          if (r.ok()) {
            for (size_t i = 1; i < r->size(); ++i) {
              if ((*r)[i - 1].second > (*r)[i].second) failures.fetch_add(1);
            }
          } else {
            s = make_unexpected(r.error());
          }
        } else {
          auto r = mine.similar_to_key("ns", "k" + std::to_string(rng() % 100), 4);
          if (r.ok()) {
            for (const SearchHit& h : *r) {
              if (h.record.ns != "ns") failures.fetch_add(1);
            }
          } else {
            s = make_unexpected(r.error());
          }
        }
        if (s.ok()) {
          searched.fetch_add(1);
          // A call begun after the close cannot have found the engine.
          if (was_closed) failures.fetch_add(1);
          continue;
        }
        if (s.error().kind() != ZolvaErrorKind::kNotInitialized) {
          ADD_FAILURE() << s.error().message();
          failures.fetch_add(1);
        }
        if (closed.load() && after_close.fetch_add(1) > 50) return;
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(9);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 30; ++i) {
        MemoryInput in = make_input("ns", "n" + std::to_string(round) + "-" + std::to_string(i));
        in.vector = random_vector(rng);
        EXPECT_TRUE(db.put(std::move(in)).ok());
      }
      auto r = db.rebuild_index();
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
    EXPECT_TRUE(db.close().ok());
    closed.store(true);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(searched.load(), 0u);
  auto late = db.search_vector(std::vector<float>(8, 1.0f), 3);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), ZolvaErrorKind::kNotInitialized);
}

}  // namespace
}  // namespace zv
