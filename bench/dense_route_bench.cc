// The vector-only search route on a database folder written beforehand (by
// bench/python/dense_route.py), against the index's own search at the same
// width, all on the same queries in one run:
//   - BM_IndexSearch: VectorIndexPort::search_nearest_with_metric, match-all
//     mask, width 100 (what the route asks the index for a top 10);
//   - BM_IndexSearchFirstTime: the same search, each query once, right
//     after a fresh open and 20 searches that warm it (as the Python side's
//     first pass finds the index); its time is that of all the queries
//     together, over three opens;
//   - BM_DenseStage: the dense candidate stage, top 10, no filters;
//   - BM_SdkSearch: EmbeddedDb::search, vector-only, top 10;
// and the pieces the stage adds to the index search, each over the ids of
// the query's top 10 (found once, before the timing):
//   - BM_PageReads: StorageEngine::get_many_stored of the ten, as the stage
//     reads them (node cache, key-value reads, store records, warmer report);
//   - BM_BackendGets: the key-value reads alone (one multi-get of the ten
//     node keys);
//   - BM_WarmerReport: the co-access report of the ten alone;
//   - BM_LiveChecks: the namespace and liveness verdicts the scalar index
//     gives the ten before they are read;
//   - BM_RecordBuild: the ten records built from their stored bytes (the
//     reads made once, before the timing).
// Each iteration takes the next query. Inputs: ZV_DENSE_ROUTE_DIR (the
// folder), ZV_DENSE_ROUTE_QUERIES (raw little-endian float32 rows) and
// ZV_DENSE_ROUTE_DIM; the namespace searched is "bench". Without them every
// benchmark is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/runtime/filter_bitset.h"
#include "src/sdk/embedded_db.h"
#include "src/search/dense_stage.h"
#include "src/search/request.h"

namespace {

using namespace zv;

constexpr uint64_t kTop = 10;
constexpr uint64_t kWidth = 100;
// Steps timed after a search each: every one waits for a whole index search,
// so they are counted rather than timed to a minimum (three passes over 500
// queries).
constexpr int64_t kAfterSearchSteps = 1500;

struct RouteData {
  std::optional<EmbeddedDb> db;
  std::shared_ptr<StorageEngine> engine;
  std::vector<std::vector<float>> queries;
  // Each query's top ten, in hit order; filled on first use.
  std::vector<std::vector<NodeId>> pages;
  std::string skip;

  RouteData() {
    const char* dir = std::getenv("ZV_DENSE_ROUTE_DIR");
    const char* qpath = std::getenv("ZV_DENSE_ROUTE_QUERIES");
    const char* dim_s = std::getenv("ZV_DENSE_ROUTE_DIM");
    if (dir == nullptr || qpath == nullptr || dim_s == nullptr) {
      skip = "set ZV_DENSE_ROUTE_DIR, ZV_DENSE_ROUTE_QUERIES and ZV_DENSE_ROUTE_DIM";
      return;
    }
    const size_t dim = std::strtoull(dim_s, nullptr, 10);
    std::FILE* f = std::fopen(qpath, "rb");
    if (f == nullptr || dim == 0) {
      skip = "cannot read the queries";
      if (f != nullptr) std::fclose(f);
      return;
    }
    std::vector<float> row(dim);
    while (std::fread(row.data(), sizeof(float), dim, f) == dim) queries.push_back(row);
    std::fclose(f);
    Config config = Config::from_env();
    config.storage_path = dir;
    auto opened = EmbeddedDb::open_with_config(std::move(config));
    if (!opened.ok()) {
      skip = "open failed: " + opened.error().message();
      return;
    }
    db.emplace(std::move(*opened));
    auto engine_r = db->engine();
    if (!engine_r.ok() || queries.empty()) {
      skip = "no engine or no queries";
      return;
    }
    engine = *engine_r;
  }
};

RouteData& route_data() {
  static RouteData data;
  return data;
}

// The hit ids of every query's top ten, found through the dense stage once;
// empty with a reason in d.skip when a search fails.
const std::vector<std::vector<NodeId>>& route_pages(RouteData& d) {
  if (!d.pages.empty() || !d.skip.empty()) return d.pages;
  const DistanceMetric metric = d.engine->vector_index()->metric();
  std::vector<std::vector<NodeId>> pages;
  for (const std::vector<float>& q : d.queries) {
    auto hits = search::dense_candidates(*d.engine, "bench", q, {}, kTop, metric,
                                         search::kMethodNone);
    if (!hits.ok() || hits->size() != kTop) {
      d.skip = "dense stage failed";
      return d.pages;
    }
    std::vector<NodeId>& ids = pages.emplace_back();
    for (const SearchHit& h : *hits) ids.push_back(h.record.node_id);
  }
  d.pages = std::move(pages);
  return d.pages;
}

void BM_IndexSearch(benchmark::State& state) {
  RouteData& d = route_data();
  if (!d.skip.empty()) return state.SkipWithError(d.skip.c_str());
  const std::shared_ptr<VectorIndexPort> index = d.engine->vector_index();
  const FilterBitset all = FilterBitset::all_ones();
  size_t q = 0;
  for (auto _ : state) {
    auto found = index->search_nearest_with_metric(d.queries[q], all, kWidth, nullptr,
                                                   index->metric());
    benchmark::DoNotOptimize(found);
    q = (q + 1) % d.queries.size();
  }
}

// A query's first search walks parts of the graph no earlier search brought
// into the processor's caches; BM_IndexSearch, which repeats the same
// queries pass after pass, finds most of them there. Each iteration opens
// the database afresh (untimed), warms it with 20 searches and searches
// every query once; it runs before any other benchmark holds the folder.
void BM_IndexSearchFirstTime(benchmark::State& state) {
  size_t queries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      RouteData d;
      if (!d.skip.empty()) return state.SkipWithError(d.skip.c_str());
      const std::shared_ptr<VectorIndexPort> index = d.engine->vector_index();
      const FilterBitset all = FilterBitset::all_ones();
      auto search = [&](const std::vector<float>& query) {
        auto found = index->search_nearest_with_metric(query, all, kWidth, nullptr, index->metric());
        benchmark::DoNotOptimize(found);
      };
      for (size_t q = 0; q < std::min<size_t>(20, d.queries.size()); ++q) search(d.queries[q]);
      queries = d.queries.size();
      state.ResumeTiming();
      for (const std::vector<float>& query : d.queries) search(query);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["queries"] = static_cast<double>(queries);
}

void BM_DenseStage(benchmark::State& state) {
  RouteData& d = route_data();
  if (!d.skip.empty()) return state.SkipWithError(d.skip.c_str());
  const DistanceMetric metric = d.engine->vector_index()->metric();
  size_t q = 0;
  for (auto _ : state) {
    auto hits = search::dense_candidates(*d.engine, "bench", d.queries[q], {}, kTop, metric,
                                         search::kMethodNone);
    if (!hits.ok() || hits->size() != kTop) return state.SkipWithError("dense stage failed");
    q = (q + 1) % d.queries.size();
  }
}

void BM_SdkSearch(benchmark::State& state) {
  RouteData& d = route_data();
  if (!d.skip.empty()) return state.SkipWithError(d.skip.c_str());
  size_t q = 0;
  for (auto _ : state) {
    SearchRequest req;
    req.ns = "bench";
    req.query_vector = d.queries[q];
    req.top_k = kTop;
    auto hits = d.db->search(std::move(req), search::kMethodNone);
    if (!hits.ok() || hits->size() != kTop) return state.SkipWithError("search failed");
    q = (q + 1) % d.queries.size();
  }
}

// Times `step(d, q)` over each query's top ten in turn (q the query's
// place in d.pages); `step` returns an error message, or nullptr when it
// succeeded. `prepare(d, pages)` runs once, untimed. With the benchmark's
// argument 1, each step follows the query's own index search (untimed), so
// that it finds the caches as a search leaves them; with 0 the steps run
// back to back and keep their own lines warm.
template <class Prepare, class Step>
void over_pages(benchmark::State& state, Prepare prepare, Step step) {
  RouteData& d = route_data();
  const auto& pages = route_pages(d);
  if (!d.skip.empty()) return state.SkipWithError(d.skip.c_str());
  prepare(d, pages);
  const bool after_search = state.range(0) != 0;
  const std::shared_ptr<VectorIndexPort> index = d.engine->vector_index();
  const FilterBitset all = FilterBitset::all_ones();
  size_t q = 0;
  for (auto _ : state) {
    if (after_search) {
      state.PauseTiming();
      auto found = index->search_nearest_with_metric(d.queries[q], all, kWidth, nullptr,
                                                     index->metric());
      benchmark::DoNotOptimize(found);
      state.ResumeTiming();
    }
    if (const char* failed = step(d, q)) return state.SkipWithError(failed);
    q = (q + 1) % pages.size();
  }
}

void BM_PageReads(benchmark::State& state) {
  over_pages(state, [](RouteData&, const auto&) {}, [](RouteData& d, size_t q) -> const char* {
    auto batch = d.engine->get_many_stored(d.pages[q]);
    return batch.ok() && batch->size() == kTop ? nullptr : "page read failed";
  });
}

void BM_BackendGets(benchmark::State& state) {
  // The node keys of every page, built before the timing.
  std::vector<std::string> key_bytes;
  std::vector<std::string_view> keys(kTop);
  PackedValues values;
  auto prepare = [&](RouteData&, const std::vector<std::vector<NodeId>>& pages) {
    for (const std::vector<NodeId>& ids : pages) {
      std::string& bytes = key_bytes.emplace_back(ids.size() * kNodeKeyLen, '\0');
      for (size_t k = 0; k < ids.size(); ++k) write_node_key(ids[k], bytes.data() + k * kNodeKeyLen);
    }
  };
  over_pages(state, prepare, [&](RouteData& d, size_t q) -> const char* {
    for (size_t k = 0; k < kTop; ++k) {
      keys[k] = std::string_view(key_bytes[q]).substr(k * kNodeKeyLen, kNodeKeyLen);
    }
    return d.engine->backend->multi_get_packed(Partition::kDefault, keys, &values).ok()
               ? nullptr
               : "backend read failed";
  });
}

void BM_WarmerReport(benchmark::State& state) {
  over_pages(state, [](RouteData&, const auto&) {}, [](RouteData& d, size_t q) -> const char* {
    d.engine->cache_warmer.record_access(d.pages[q]);
    return nullptr;
  });
}

void BM_LiveChecks(benchmark::State& state) {
  std::vector<int8_t> verdicts(kTop);
  over_pages(state, [](RouteData&, const auto&) {}, [&](RouteData& d, size_t q) -> const char* {
    if (d.engine->scalar_index == nullptr) return "no scalar index";
    d.engine->scalar_index->held_live_verdicts(d.pages[q], "bench", record_now_ms(), verdicts);
    return verdicts[0] == 1 ? nullptr : "a hit is not held live";
  });
}

void BM_RecordBuild(benchmark::State& state) {
  std::vector<StoredBatch> batches;
  auto prepare = [&](RouteData& d, const std::vector<std::vector<NodeId>>& pages) {
    for (const std::vector<NodeId>& ids : pages) {
      auto batch = d.engine->get_many_stored(ids);
      if (batch.ok()) batches.push_back(std::move(*batch));
    }
  };
  over_pages(state, prepare, [&](RouteData&, size_t q) -> const char* {
    if (q >= batches.size()) return "page read failed";
    for (size_t k = 0; k < batches[q].size(); ++k) {
      std::optional<MemoryRecord> record = batches[q].record(k, /*exclude_expired=*/true);
      if (!record) return "record build failed";
      benchmark::DoNotOptimize(record);
    }
    return nullptr;
  });
}

// First: its opens need the folder no other benchmark holds open yet.
BENCHMARK(BM_IndexSearchFirstTime)->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenseStage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageReads)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageReads)->Arg(1)->Iterations(kAfterSearchSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackendGets)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackendGets)->Arg(1)->Iterations(kAfterSearchSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarmerReport)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarmerReport)->Arg(1)->Iterations(kAfterSearchSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveChecks)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveChecks)->Arg(1)->Iterations(kAfterSearchSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordBuild)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordBuild)->Arg(1)->Iterations(kAfterSearchSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
