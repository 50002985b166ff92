// The vector-only search route on a database folder written beforehand (by
// bench/python/dense_route.py), against the index's own search at the same
// width, all on the same queries in one run:
//   - BM_IndexSearch: VectorIndexPort::search_nearest_with_metric, match-all
//     mask, width 100 (what the route asks the index for a top 10);
//   - BM_DenseStage: the dense candidate stage, top 10, no filters;
//   - BM_SdkSearch: EmbeddedDb::search, vector-only, top 10.
// Each iteration takes the next query. Inputs: ZV_DENSE_ROUTE_DIR (the
// folder), ZV_DENSE_ROUTE_QUERIES (raw little-endian float32 rows) and
// ZV_DENSE_ROUTE_DIM; the namespace searched is "bench". Without them every
// benchmark is skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/runtime/filter_bitset.h"
#include "src/sdk/embedded_db.h"
#include "src/search/dense_stage.h"
#include "src/search/request.h"

namespace {

using namespace zv;

constexpr uint64_t kTop = 10;
constexpr uint64_t kWidth = 100;

struct RouteData {
  std::optional<EmbeddedDb> db;
  std::shared_ptr<StorageEngine> engine;
  std::vector<std::vector<float>> queries;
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

BENCHMARK(BM_IndexSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenseStage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkSearch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
