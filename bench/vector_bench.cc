// The dense-vector index: Google Benchmark targets for scoring, one graph
// search and the exact scan, plus a command-line mode that the side-by-side driver
// (bench/vector_bench.py) runs on cached data sets:
//   vector_bench run --base B --queries Q --truth T --metric cosine|euclidean
//                    --threads N --ef 10,20,40 [--repeat R] [--split S] [--chunk C]
// B and Q hold a u32 count, a u32 dimension and the f32 rows; T holds a u32
// count, a u32 k and k u32 row numbers per query. It prints one JSON object
// per line: the build, then recall@10 and single-thread QPS (queries per
// second of processor time, the fastest of R passes) at each width. With
// --split S the build also reports the processor time of the first S rows
// and of the rest apart (the rest inserted into an index of S nodes), so
// that the growth of an insertion's cost with the index can be set beside
// another index's built from the same rows (bench/vector_growth.py); with
// --chunk C the rows go in as the engine's batches of C take them (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/vector_rows.h"
#include "src/index/hnsw_index.h"
#include "src/index/testing/resident.h"
#include "src/index/testing/vector_data.h"
#include "src/vector/score.h"

namespace {

using zv::DistanceMetric;
using zv::FilterBitset;
using zv::HnswConfig;
using zv::HnswIndex;
using zv::IndexBacking;
using zv::NodeId;
using zv::VectorRepr;
using zv::bench::arg;
using zv::bench::cpu_seconds;
using zv::bench::number_list;
using zv::bench::read_rows;
using zv::bench::read_truth;
using zv::bench::Rows;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds like the engine's batch insert: levels drawn at once, nodes added
// with their given level from several threads. Rows [0, split) are added
// before rows [split, n) start; *split_cpu gets the processor time of each
// part (when given). With chunk > 0 each part goes in as the engine takes a
// bulk import's batches of `chunk` rows: each batch's levels drawn with the
// engine's seed, its rows inserted highest level first.
std::unique_ptr<HnswIndex> build(const Rows& base, DistanceMetric metric, size_t threads,
                                 size_t split = 0, double (*split_cpu)[2] = nullptr,
                                 size_t chunk = 0) {
  HnswConfig cfg;  // m 32, m_max0 64, ef_construction 100
  cfg.metric = metric;
  cfg.flat_threshold = std::nullopt;
  cfg.ef_search = 10;  // the measured width comes from top_k below
  auto index = std::make_unique<HnswIndex>(cfg, IndexBacking::in_memory());
  const size_t bounds[3] = {0, std::min<size_t>(split, base.n), base.n};
  std::vector<uint64_t> levels;
  std::vector<size_t> order(base.n);
  for (size_t i = 0; i < base.n; ++i) order[i] = i;
  if (chunk == 0) {
    levels = index->levels_for_batch(12345, base.n);
  } else {
    constexpr uint64_t kEngineLevelSeed = 42;
    levels.resize(base.n);
    for (int part = 0; part < 2; ++part) {
      for (size_t lo = bounds[part]; lo < bounds[part + 1]; lo += chunk) {
        const size_t hi = std::min(bounds[part + 1], lo + chunk);
        const auto drawn = index->levels_for_batch(kEngineLevelSeed, hi - lo);
        std::copy(drawn.begin(), drawn.end(), levels.begin() + lo);
        std::stable_sort(order.begin() + lo, order.begin() + hi,
                         [&](size_t a, size_t b) { return levels[a] > levels[b]; });
      }
    }
  }
  for (int part = 0; part < 2; ++part) {
    const double c0 = cpu_seconds();
    std::atomic<size_t> next{bounds[part]};
    const size_t end = bounds[part + 1];
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t k = next.fetch_add(1); k < end; k = next.fetch_add(1)) {
          const size_t i = order[k];
          auto r = base.row(i);
          (void)index->add_at_level(NodeId{i}, FilterBitset(),
                                    VectorRepr::f32(std::vector<float>(r.begin(), r.end())), i,
                                    levels[i]);
        }
      });
    }
    for (auto& th : pool) th.join();
    if (split_cpu) (*split_cpu)[part] = cpu_seconds() - c0;
  }
  return index;
}

int run_cli(int argc, char** argv) {
  Rows base, queries;
  std::vector<std::vector<uint32_t>> truth;
  if (!read_rows(arg(argc, argv, "--base", ""), &base) ||
      !read_rows(arg(argc, argv, "--queries", ""), &queries) ||
      !read_truth(arg(argc, argv, "--truth", ""), &truth) || truth.size() != queries.n ||
      base.dim != queries.dim) {
    std::fprintf(stderr, "vector_bench: cannot read the data files\n");
    return 2;
  }
  const DistanceMetric metric = arg(argc, argv, "--metric", "cosine") == "euclidean"
                                    ? DistanceMetric::kEuclidean
                                    : DistanceMetric::kCosine;
  const size_t threads = std::stoul(arg(argc, argv, "--threads", "1"));
  const std::vector<uint64_t> efs = number_list(arg(argc, argv, "--ef", "10,20,40,80,160"));

  const uint64_t rss_before = zv::testing::resident_bytes();
  auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  const size_t split = std::stoul(arg(argc, argv, "--split", "0"));
  double split_cpu[2] = {0.0, 0.0};
  const size_t chunk = std::stoul(arg(argc, argv, "--chunk", "0"));
  auto index = build(base, metric, threads, split, &split_cpu, chunk);
  const double build_secs = seconds_since(t0);
  // Processor time of all building threads: on a shared machine it moves
  // far less with other load than the elapsed time does.
  const double build_cpu_secs = cpu_seconds() - c0;
  const uint64_t rss_growth = zv::testing::resident_bytes() - rss_before;
  // A fingerprint of every list (node and layer-map copies) in id order:
  // with one building thread the graph is deterministic, so a change of the
  // code that must not change behaviour can be checked by it.
  uint64_t degree0 = 0, max_degree0 = 0, graph_hash = 0xCBF29CE484222325ull;
  auto mix = [&graph_hash](uint64_t v) {
    graph_hash = (graph_hash ^ v) * 0x100000001B3ull;
    graph_hash ^= graph_hash >> 29;
  };
  std::vector<NodeId> ids = index->node_ids();
  std::sort(ids.begin(), ids.end());
  for (NodeId id : ids) {
    const uint64_t d = index->node_layer_neighbors(id, 0).size();
    degree0 += d;
    max_degree0 = std::max(max_degree0, d);
    mix(static_cast<uint64_t>(id));
    for (uint64_t l = 0; l <= index->node_level(id); ++l) {
      for (NodeId n : index->node_layer_neighbors(id, l)) mix(static_cast<uint64_t>(n));
      mix(~uint64_t{0});
      for (NodeId n : index->neighbors(id, l)) mix(static_cast<uint64_t>(n));
      mix(~uint64_t{1});
    }
  }
  std::printf(
      "{\"build_seconds\": %.3f, \"build_cpu_seconds\": %.3f, \"nodes\": %llu, \"threads\": %zu, \"mean_degree0\": %.1f, "
      "\"max_degree0\": %llu, \"graph_hash\": \"%016llx\", \"rss_growth\": %llu, "
      "\"memory_usage\": %llu}\n",
      build_secs, build_cpu_secs, static_cast<unsigned long long>(index->len()), threads,
      static_cast<double>(degree0) / std::max<uint64_t>(1, index->len()),
      static_cast<unsigned long long>(max_degree0), static_cast<unsigned long long>(graph_hash),
      static_cast<unsigned long long>(rss_growth),
      static_cast<unsigned long long>(index->memory_usage()));
  if (split > 0) {
    std::printf("{\"split\": %zu, \"first_cpu_seconds\": %.3f, \"rest_cpu_seconds\": %.3f}\n", split,
                split_cpu[0], split_cpu[1]);
  }
  std::fflush(stdout);

  const FilterBitset& all = FilterBitset::unfiltered();
  // One untimed pass first, as the driver does for hnswlib, so that the
  // first width is not charged with the caches and pages the build left cold.
  if (!efs.empty()) {
    for (uint32_t q = 0; q < queries.n; ++q)
      (void)index->search_nearest(queries.row(q), std::nullopt, std::nullopt, all,
                                  std::max<uint64_t>(efs[0], 10), nullptr);
  }
  // Each width is timed `repeat` times and the fastest pass counts, so that
  // a burst of other load on a shared machine does not set a point.
  const int repeat = std::max(1, std::stoi(arg(argc, argv, "--repeat", "1")));
  for (uint64_t ef : efs) {
    // With ef_search at 10, a search for top_k = ef runs at width ef; its
    // first ten results are the answer.
    const uint64_t top_k = std::max<uint64_t>(ef, 10);
    size_t hits = 0;
    uint64_t result_hash = 0;
    double best = 0.0;
    for (int pass = 0; pass < repeat; ++pass) {
      hits = 0;
      result_hash = 0xCBF29CE484222325ull;
      const double c0 = cpu_seconds();
      for (uint32_t q = 0; q < queries.n; ++q) {
        auto res = index->search_nearest(queries.row(q), std::nullopt, std::nullopt, all, top_k,
                                         nullptr);
        for (const auto& c : res) {
          uint32_t bits;
          std::memcpy(&bits, &c.score, sizeof bits);
          result_hash = (result_hash ^ static_cast<uint64_t>(c.id) ^ (uint64_t{bits} << 32)) *
                        0x100000001B3ull;
        }
        const size_t k = std::min<size_t>(10, res.size());
        for (size_t i = 0; i < k; ++i)
          for (size_t j = 0; j < 10 && j < truth[q].size(); ++j)
            hits += static_cast<uint64_t>(res[i].id) == truth[q][j];
      }
      const double secs = cpu_seconds() - c0;
      if (pass == 0 || secs < best) best = secs;
    }
    std::printf("{\"ef\": %llu, \"qps\": %.1f, \"recall\": %.4f, \"result_hash\": \"%016llx\"}\n",
                static_cast<unsigned long long>(ef), queries.n / best,
                static_cast<double>(hits) / (10.0 * queries.n),
                static_cast<unsigned long long>(result_hash));
    std::fflush(stdout);
  }
  return 0;
}

// --- Google Benchmark targets ---

void BM_ScoreF32(benchmark::State& state) {
  const size_t dim = state.range(0);
  auto data = zv::testing::gaussian_vectors(2, dim, 1);
  VectorRepr stored = VectorRepr::f32(std::vector<float>(data.begin() + dim, data.end()));
  std::span<const float> q(data.data(), dim);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zv::alternate::score_vector(q, {}, stored, DistanceMetric::kCosine));
}
BENCHMARK(BM_ScoreF32)->Arg(128)->Arg(768);

void BM_ScoreSq8(benchmark::State& state) {
  const size_t dim = state.range(0);
  auto data = zv::testing::gaussian_vectors(1, dim, 1);
  std::vector<int8_t> codes(dim);
  for (size_t i = 0; i < dim; ++i) codes[i] = static_cast<int8_t>(i % 200 - 100);
  VectorRepr stored = VectorRepr::sq8(2.0f, codes);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zv::alternate::score_vector(data, {}, stored, DistanceMetric::kEuclidean));
}
BENCHMARK(BM_ScoreSq8)->Arg(128)->Arg(768);

void BM_GraphSearch(benchmark::State& state) {
  static const Rows base = [] {
    Rows r;
    r.n = 5000;
    r.dim = 64;
    r.values = zv::testing::clustered_vectors(r.n, r.dim, 50, 0.3f, 1, 2);
    return r;
  }();
  static const auto index = build(base, DistanceMetric::kCosine, 2);
  const auto queries = zv::testing::clustered_vectors(100, base.dim, 50, 0.3f, 1, 3);
  size_t q = 0;
  for (auto _ : state) {
    auto row = std::span<const float>(queries).subspan((q++ % 100) * base.dim, base.dim);
    benchmark::DoNotOptimize(index->search_nearest(row, std::nullopt, std::nullopt,
                                                   FilterBitset::unfiltered(), state.range(0),
                                                   nullptr));
  }
}
BENCHMARK(BM_GraphSearch)->Arg(10)->Arg(100);

// The exact scan: top 100 (what the engine fetches for a page of 10) over
// 100,000 x 384 rows, unfiltered; the graph is built thin, since the scan
// never reads it.
void BM_FlatSearch(benchmark::State& state) {
  static const auto index = [] {
    constexpr size_t kRows = 100'000, kDim = 384;
    HnswConfig cfg;
    cfg.flat_threshold = std::nullopt;
    cfg.m = 4;
    cfg.m_max0 = 8;
    cfg.ef_construction = 8;
    Rows base;
    base.n = kRows;
    base.dim = kDim;
    base.values = zv::testing::gaussian_vectors(kRows, kDim, 5);
    auto built = std::make_unique<HnswIndex>(cfg, IndexBacking::in_memory());
    for (size_t i = 0; i < base.n; ++i) {
      auto r = base.row(i);
      (void)built->add(NodeId{i + 1}, FilterBitset(),
                       VectorRepr::f32(std::vector<float>(r.begin(), r.end())), i);
    }
    return built;
  }();
  const auto queries = zv::testing::gaussian_vectors(16, 384, 11);
  size_t q = 0;
  for (auto _ : state) {
    auto row = std::span<const float>(queries).subspan((q++ % 16) * 384, 384);
    benchmark::DoNotOptimize(
        index->flat_search(row, FilterBitset::unfiltered(), 100, DistanceMetric::kCosine));
  }
}
BENCHMARK(BM_FlatSearch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) return run_cli(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
