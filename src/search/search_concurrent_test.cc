// The vector stages and the driver on many threads while writers store and
// delete records, an index rebuilt from the current one is swapped into the
// engine's slot, and finally the handle closes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/index/hnsw_index.h"
#include "src/search/dense_stage.h"
#include "src/search/driver.h"
#include "src/search/sparse_stage.h"
#include "src/search/testing/vector_records.h"

namespace zv::search {
namespace {


using search_testing::fields;
using search_testing::RecordFixture;
using search_testing::vector_record;

std::vector<float> random_vec(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  return {n(rng) + 2.0f, n(rng), n(rng), n(rng)};
}

// Tags whose estimates fall in the three bands over 400 records: rare
// (0.005, exact), mid (0.05, pre-filter), common (0.5, post-filter).
const char* tag_of(int i) {
  if (i % 200 == 0) return "rare";
  if (i % 20 == 1) return "mid";
  return i % 2 ? "common" : "plain";
}

MemoryRecord record(std::mt19937& rng, const std::string& ns, int i) {
  MemoryRecord r = vector_record(ns, "k" + std::to_string(i), random_vec(rng),
                                 fields("tag", FieldValue::string(tag_of(i))));
  r.payload = std::string("word ") + tag_of(i);
  r.sparse_vector = SparseVector{{uint32_t(i % 7), 1.0f}, {9, 0.5f}};
  return r;
}

std::shared_ptr<VectorIndexPort> rebuilt(const VectorIndexPort& from) {
  auto index = std::make_shared<HnswIndex>(HnswConfig{}, IndexBacking::in_memory());
  for (NodeId id : from.node_ids()) {
    auto entry = from.vector_and_offset(id);
    if (!entry) continue;
    (void)index->add(id, FilterBitset(), std::move(entry->second), entry->first);
  }
  return index;
}

TEST(SearchConcurrent, StagesAndDriverBesideWritersAndSwaps) {
  RecordFixture f;
  std::mt19937 seed_rng(1);
  for (const std::string ns : {"a", "b"}) {
    for (int i = 0; i < 200; ++i) f.put(record(seed_rng, ns, i));
  }
  std::atomic<bool> closed{false};
  SearchContext ctx{[&]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
                      if (closed.load()) return make_unexpected(ZolvaError::not_initialized());
                      return f.shared_engine();
                    },
                    std::nullopt};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      const std::string ns = w ? "b" : "a";
      while (!stop.load()) {
        const int i = int(rng() % 200);
        if (rng() % 4 == 0) {
          f.remove(ns, "k" + std::to_string(i));
        } else {
          f.put(record(rng, ns, i));
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      f.engine().swap_vector_index(rebuilt(*f.engine().vector_index()));
      sleep_ms(30);
    }
  });
  for (int r = 0; r < 8; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      const std::string ns = r % 2 ? "b" : "a";
      const char* tags[] = {"rare", "mid", "common"};
      while (!stop.load()) {
        const FieldMap filters = fields("tag", FieldValue::string(tags[rng() % 3]));
        const std::vector<float> q = random_vec(rng);
        auto dense = dense_candidates(ctx.engine, ns, q, filters, 1 + rng() % 20,
                                      DistanceMetric::kCosine, uint8_t(rng() % 2 ? 0 : 5));
        auto sparse = sparse_candidates(ctx.engine, ns, SparseVector{{uint32_t(rng() % 7), 1.0f}},
                                        filters, 1 + rng() % 20);
        SearchRequest req;
        req.ns = ns;
        req.top_k = 1 + rng() % 10;
        if (rng() % 2) req.text_query = "word";
        if (rng() % 2) req.query_vector = q;
        if (rng() % 2) req.query_sparse = SparseVector{{9, 1.0f}};
        if (rng() % 3 == 0) req.filters = filters;
        auto page = search_impl(ctx, req, 0);
        for (const auto* r : {&dense, &sparse}) {
          ASSERT_TRUE(r->ok()) << r->error().message();
          for (const SearchHit& h : **r) EXPECT_EQ(h.record.ns, ns);
        }
        ASSERT_TRUE(page.ok()) << page.error().message();
        for (const SearchHit& h : page->hits) EXPECT_EQ(h.record.ns, ns);
        calls.fetch_add(1);
      }
    });
  }
  const uint64_t start = monotonic_ns();
  // Two seconds at least, longer on a loaded machine until the readers have
  // made enough calls to have met the writers and swaps.
  auto elapsed = [&] { return monotonic_ns() - start; };
  while (elapsed() < 2000000000ull || (calls.load() <= 50 && elapsed() < 30000000000ull))
    sleep_ms(20);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(calls.load(), 50u);

  // After the close every search fails with NotInitialized.
  closed.store(true);
  SearchRequest req;
  req.ns = "a";
  for (int route = 1; route < 8; ++route) {
    req.text_query = route & 1 ? std::optional<std::string>("word") : std::nullopt;
    req.query_vector = route & 2 ? std::vector<float>{1, 0, 0, 0} : std::vector<float>{};
    req.query_sparse = route & 4 ? std::optional<SparseVector>(SparseVector{{9, 1.0f}}) : std::nullopt;
    auto page = search_impl(ctx, req, 0);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message(), "Engine not initialized");
  }
}


// A filtered search whose candidates the scalar index names, on a database
// written through the handle, while writers put records, move them between
// filter values and delete them: every hit carries the filter's value and
// belongs to the namespace searched, and nothing races.
TEST(SearchConcurrent, FilteredSearchBesideRecordWriters) {
  zv::testing::TempDir dir;
  Config config;
  config.storage_path = fs::join(dir.path(), "db");
  config.backend = BackendKind::kMorva;
  config.memory_pressure_ratio = 0;
  auto opened = EmbeddedDb::open_with_config(config);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const EmbeddedDb db = std::move(*opened);
  auto input = [](std::mt19937& rng, int i) {
    MemoryInput in = sdk_testing::make_input(i % 9 == 0 ? "b" : "a", "k" + std::to_string(i % 300), "p",
                                             fields("tag", FieldValue::string(tag_of(int(rng() % 400)))));
    in.vector = random_vec(rng);
    return in;
  };
  // Batches of a few records: a batch holds the write stripes of all its
  // records at once, more locks than the thread checker follows.
  std::mt19937 fill_rng(3);
  for (int at = 0; at < 400; at += 8) {
    std::vector<MemoryInput> batch;
    for (int i = at; i < at + 8; ++i) batch.push_back(input(fill_rng, i));
    ASSERT_TRUE(db.put_batch(std::move(batch)).ok());
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> searches{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(11 + w);
      for (int i = 0; !stop.load(); ++i) {
        if (i % 5 == 4) {
          (void)db.del("a", "k" + std::to_string(rng() % 300));
        } else {
          EXPECT_TRUE(db.put(input(rng, int(rng() % 900))).ok());
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(21 + r);
      for (int i = 0; i < 150; ++i) {
        SearchRequest req;
        req.ns = "a";
        req.query_vector = random_vec(rng);
        req.top_k = 1 + rng() % 12;
        req.filters = fields("tag", FieldValue::string(i % 2 ? "mid" : "rare"));
        auto hits = db.search(req, 0);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        for (const SearchHit& h : *hits) {
          EXPECT_EQ(h.record.ns, "a");
          EXPECT_TRUE(h.record.metadata.at("tag") == req.filters.begin()->second);
        }
        searches.fetch_add(1);
      }
    });
  }
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  stop.store(true);
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(searches.load(), 300u);
}

}  // namespace
}  // namespace zv::search
