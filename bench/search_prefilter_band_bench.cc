// A filtered vector search in the pre-filter band (a filter matching 5% of
// the records) at growing sizes, whole and step by step, on the in-memory
// backend and on the key-value engine's (the default backend of a database
// folder), one thread:
//   - BM_Band: the dense stage, top 10, filtered on one of 20 topics;
//   - BM_BandIds: its first step alone, the filter's candidate ids;
//   - BM_BandScores: its second step alone, every candidate's vector scored
//     where the stage reads it (the ids found once, before the timing);
//   - BM_BandStoreScores: the same step with every vector read from the
//     vector store record, as the stage reads the vectors the index does
//     not hold in memory;
//   - BM_BandWalk: the payload index's ids walked in the backend, as the
//     listing of a filter finds them.
// Arguments: the record count, and 1 for the key-value engine's backend (in
// a scratch folder below $ZV_BENCH_DIR), 0 for the in-memory one. Smoke runs
// take 2,000 records. The counts are 100,000, 300,000 and 600,000, and
// ZV_BAND_N adds one more: a store here holds about 7.6 KB a record in
// memory (the vector twice, in the store and in the index, the scalar
// index and the key-value entries), so a million needs some 7.5 GB.
// Data (fixed seeds): 384-dim vectors from a Gaussian mixture of 100
// clusters, records keyed as the record writers key them, each with the
// five metadata fields of the scale benchmark (a topic of 20 values, an
// int, a float, a bool, a list of two strings), their namespace and
// payload index entries and their shred records. The vector index is built
// narrow (M 4, construction width 8): the band never searches it, and a
// full-width build of a million nodes would take most of an hour.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/bench_smoke.h"
#include "bench/engine_load.h"
#include "src/backends/backend_factory.h"
#include "src/index/hnsw_index.h"
#include "src/record/node_key.h"
#include "src/search/dense_stage.h"
#include "src/storage/candidate_vectors.h"
#include "src/storage/filtered_records.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_node.h"
#include "src/text/derived_lookup.h"
#include "src/vector/kernel_call.h"

namespace {

using namespace zv;

constexpr size_t kDim = 384;
constexpr size_t kClusters = 100;
constexpr int64_t kTopics = 20;
constexpr size_t kQueries = 200;
constexpr const char* kNs = "bench";

std::string topic(int64_t t) { return "topic" + std::to_string(100 + t).substr(1); }

// One store of `n` records on one backend, with the queries.
struct BandData {
  size_t n = 0;
  bool kv = false;
  std::unique_ptr<bench::ScratchDir> dir;
  std::shared_ptr<StorageEngine> engine;
  std::vector<std::vector<float>> queries;
  std::string failed;

  BandData(size_t records, bool on_kv) : n(records), kv(on_kv) {
    Config config;
    config.backend = BackendKind::kInMemory;
    EngineParts parts = StorageEngine::memory_mode_parts(config);
    HnswConfig narrow;
    narrow.m = 4;
    narrow.m_max0 = 8;
    narrow.ef_construction = 8;
    parts.vector_index = std::make_shared<HnswIndex>(narrow, IndexBacking::in_memory());
    if (kv) {
      dir = std::make_unique<bench::ScratchDir>("prefilter_band_");
      auto backend = open_morva_backend(dir->path, config);
      if (!backend.ok()) {
        failed = "backend open failed: " + backend.error().message();
        return;
      }
      parts.backend = *backend;
    }
    engine = StorageEngine::assemble(std::move(parts));
    std::mt19937_64 rng(20261214);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = unit(rng);
    }
    auto draw = [&](std::mt19937_64& r) {
      std::normal_distribution<float> noise(0.0f, 0.3f);
      const auto& c = centres[r() % centres.size()];
      std::vector<float> v(kDim);
      for (size_t i = 0; i < kDim; ++i) v[i] = c[i] + noise(r);
      return v;
    };
    std::vector<EngineNode> nodes;
    std::vector<BatchOp> ops;
    for (size_t i = 0; i < n; ++i) {
      MemoryRecord r;
      r.ns = kNs;
      r.key = "r" + std::to_string(i);
      r.payload = "p";
      r.node_id = record_node_id(r.ns, r.key);
      r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1;
      r.version = 1;
      r.vector = draw(rng);
      r.metadata.emplace("topic", FieldValue::string(topic(int64_t((i * 7919) % kTopics))));
      r.metadata.emplace("n", FieldValue::integer(int64_t(i % 1000)));
      r.metadata.emplace("score", FieldValue::floating(double(i % 97) / 97.0));
      r.metadata.emplace("flag", FieldValue::boolean(i % 2 == 0));
      r.metadata.emplace("tags", FieldValue::list_string({"w" + std::to_string(i % 50),
                                                          "w" + std::to_string((i / 50) % 50)}));
      bench::add_record(r, nodes, ops);
      if ((nodes.size() == 1000 || i + 1 == n) && !bench::store_records(*engine, nodes, ops)) {
        failed = "load failed";
        return;
      }
    }
    bench::write_derived_state(*engine, n, 5);
    std::mt19937_64 qrng(7);
    for (size_t q = 0; q < kQueries; ++q) queries.push_back(draw(qrng));
  }
};

// The data of the last (count, backend) asked for; one store is held at a
// time, so that a million records fit beside nothing else.
BandData& band_data(const benchmark::State& state) {
  static std::unique_ptr<BandData> held;
  const size_t n = bench::sized<size_t>(size_t(state.range(0)), 2000);
  const bool kv = state.range(1) != 0;
  if (!held || held->n != n || held->kv != kv) {
    held.reset();
    held = std::make_unique<BandData>(n, kv);
  }
  return *held;
}

FieldMap topic_filter(size_t q) {
  FieldMap m;
  m.emplace("topic", FieldValue::string(topic(int64_t(q % kTopics))));
  return m;
}

template <class F>
void run(benchmark::State& state, F&& body) {
  BandData& d = band_data(state);
  if (!d.failed.empty()) return state.SkipWithError(d.failed.c_str());
  size_t q = 0;
  for (auto _ : state) {
    if (const char* failed = body(d, q % d.queries.size())) return state.SkipWithError(failed);
    ++q;
  }
  state.counters["records"] = double(d.n);
}

void BM_Band(benchmark::State& state) {
  run(state, [](BandData& d, size_t q) -> const char* {
    auto hits = search::dense_candidates(*d.engine, kNs, d.queries[q], topic_filter(q), 10,
                                         DistanceMetric::kCosine, 0);
    return hits.ok() && hits->size() == 10 ? nullptr : "search failed";
  });
}

void BM_BandIds(benchmark::State& state) {
  run(state, [](BandData& d, size_t q) -> const char* {
    auto ids = filtered_candidate_ids(*d.engine, kNs, topic_filter(q));
    return ids.ok() ? nullptr : "lookup failed";
  });
}

// Every candidate's vector of the query's topic visited by `each` (the ids
// found once, before the timing), and dotted with the query.
template <class Each>
void score_candidates(benchmark::State& state, Each&& each) {
  BandData& d = band_data(state);
  std::vector<std::vector<NodeId>> ids(kTopics);
  for (int64_t t = 0; t < kTopics && d.failed.empty(); ++t) {
    auto found = filtered_candidate_ids(*d.engine, kNs, topic_filter(size_t(t)));
    if (found.ok()) ids[size_t(t)] = std::move(found->ids);
  }
  run(state, [&](BandData& e, size_t q) -> const char* {
    float sum = 0;
    const std::vector<float>& query = e.queries[q];
    auto st = each(*e.engine, ids[q % kTopics], [&](size_t, const F32View* v) {
      if (v != nullptr) sum += kern::dot_norm(query, *v).first;
    });
    benchmark::DoNotOptimize(sum);
    return st.ok() ? nullptr : "scan failed";
  });
}

void BM_BandScores(benchmark::State& state) {
  score_candidates(state, [](auto&&... a) { return for_each_candidate_vector(a...); });
}

void BM_BandStoreScores(benchmark::State& state) {
  score_candidates(state, [](auto&&... a) { return for_each_stored_vector(a...); });
}

void BM_BandWalk(benchmark::State& state) {
  run(state, [](BandData& d, size_t q) -> const char* {
    auto ids = text::payload_index_ids(*d.engine->backend, kNs, "topic",
                                       FieldValue::string(topic(int64_t(q % kTopics))), 0,
                                       std::nullopt);
    return ids.ok() ? nullptr : "walk failed";
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  std::vector<int64_t> counts = {100000, 300000, 600000};
  if (const char* n = std::getenv("ZV_BAND_N")) counts.push_back(std::strtoll(n, nullptr, 10));
  for (int64_t kv : {0, 1}) {
    for (int64_t n : counts) b->Args({n, kv});
  }
}

}  // namespace

BENCHMARK(BM_Band)->Apply(sizes)->ArgNames({"n", "kv"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandIds)->Apply(sizes)->ArgNames({"n", "kv"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandScores)->Apply(sizes)->ArgNames({"n", "kv"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandStoreScores)->Apply(sizes)->ArgNames({"n", "kv"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandWalk)->Apply(sizes)->ArgNames({"n", "kv"})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
