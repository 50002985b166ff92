// The handle's direct vector queries against their parts, on one memory-mode
// database of 100,000 records with 384-dim vectors under cosine:
//  - search_vector top 10 beside VectorIndexPort::search_nearest called
//    directly on the same index with the same arguments (query, no quantised
//    forms, the unfiltered mask, top 10, segment 0 as the reader), 1 and 4
//    threads. The two run alternately on the same query, the order swapped
//    every iteration, each timed in the thread's CPU time; `ratio` is the
//    SDK's time over the direct call's (the
//    norm check, the engine access, the segment lock and the distances are
//    the SDK's part).
//  - similar_to_key top 10 beside the sum of its parts measured alone, the
//    same way: get, search_vector for 11, and get_many of the 11 ids with
//    their decoding into records. `ratio` is similar_to_key over the sum.
//  - operational_metrics: the time of one call.
// Under ZV_BENCH_SMOKE=1 the database holds 2,000 records.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "src/runtime/filter_bitset.h"
#include "src/sdk/embedded_db.h"

namespace zv {
namespace {

constexpr size_t kDims = 384;
constexpr size_t kQueries = 1024;
const size_t kRecords = bench::sized<size_t>(100000, 2000);
constexpr const char* kNs = "bench";

// The calling thread's CPU time: the machine is shared, and a wall clock
// would charge either side of a pair with the time others took the core.
struct Clock {
  using time_point = std::chrono::nanoseconds;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

struct VectorBenchDb {
  std::optional<EmbeddedDb> db;
  std::shared_ptr<StorageEngine> engine;
  std::vector<std::vector<float>> queries;
};

std::vector<float> random_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDims);
  for (float& x : v) x = g(rng);
  return v;
}

std::string key_of(size_t i) { return "k" + std::to_string(i); }

// Built once for every row of the run.
VectorBenchDb& bench_db() {
  static VectorBenchDb* built = [] {
    auto* b = new VectorBenchDb;
    Config config;
    config.backend = BackendKind::kInMemory;
    auto db = EmbeddedDb::open_with_config(config);
    if (!db.ok()) std::abort();
    b->db.emplace(std::move(db).value());
    b->engine = b->db->engine().value();
    std::mt19937_64 rng(42);
    for (size_t start = 0; start < kRecords; start += 10000) {
      std::vector<MemoryInput> inputs;
      for (size_t i = start; i < std::min(kRecords, start + 10000); ++i) {
        MemoryInput in;
        in.ns = kNs;
        in.key = key_of(i);
        in.payload = "record " + std::to_string(i);
        in.vector = random_vector(rng);
        inputs.push_back(std::move(in));
      }
      if (!b->db->put_batch(std::move(inputs)).ok()) std::abort();
    }
    if (b->engine->vector_index()->len() != kRecords) std::abort();
    for (size_t q = 0; q < kQueries; ++q) b->queries.push_back(random_vector(rng));
    return b;
  }();
  return *built;
}

double seconds_of(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_SearchVectorVsSearchNearest(benchmark::State& state) {
  VectorBenchDb& b = bench_db();
  const EmbeddedDb db = b.db->clone();
  const std::shared_ptr<VectorIndexPort> index = b.engine->vector_index();
  const VFile* reader = &b.engine->segments[0]->file;
  double sdk_s = 0, direct_s = 0;
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    const std::vector<float>& q = b.queries[i++ % kQueries];
    const bool sdk_first = (i & 1) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto t0 = Clock::now();
      if ((turn == 0) == sdk_first) {
        auto r = db.search_vector(q, 10);
        benchmark::DoNotOptimize(r);
        sdk_s += seconds_of(t0, Clock::now());
      } else {
        NearestResult r = index->search_nearest(q, std::nullopt, std::nullopt,
                                                FilterBitset::unfiltered(), 10, reader);
        benchmark::DoNotOptimize(r);
        direct_s += seconds_of(t0, Clock::now());
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sdk_us"] = benchmark::Counter(sdk_s / n * 1e6, benchmark::Counter::kAvgThreads);
  state.counters["direct_us"] =
      benchmark::Counter(direct_s / n * 1e6, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(sdk_s / direct_s, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SearchVectorVsSearchNearest)->Threads(1)->Threads(4)->UseRealTime();

void BM_SimilarToKeyVsParts(benchmark::State& state) {
  VectorBenchDb& b = bench_db();
  const EmbeddedDb db = b.db->clone();
  double whole_s = 0, parts_s = 0;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  std::vector<NodeId> ids;
  for (auto _ : state) {
    const std::string key = key_of((i++ * 31) % kRecords);
    const bool whole_first = (i & 1) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto t0 = Clock::now();
      if ((turn == 0) == whole_first) {
        auto r = db.similar_to_key(kNs, key, 10);
        if (!r.ok()) std::abort();
        benchmark::DoNotOptimize(r);
        whole_s += seconds_of(t0, Clock::now());
        continue;
      }
      auto got = db.get(kNs, key);
      if (!got.ok() || !got->has_value()) std::abort();
      const auto t1 = Clock::now();
      const std::vector<float> query = *(*got)->vector;  // not timed: the copy
      const auto t2 = Clock::now();
      auto pairs = db.search_vector(query, 11);
      if (!pairs.ok()) std::abort();
      ids.clear();
      for (const auto& p : *pairs) ids.push_back(p.first);
      auto nodes = b.engine->get_many(ids);
      if (!nodes.ok()) std::abort();
      std::vector<MemoryRecord> records;
      for (EngineNode& node : *nodes) {
        if (auto r = MemoryRecord::from_node(std::move(node), true)) records.push_back(std::move(*r));
      }
      benchmark::DoNotOptimize(records);
      parts_s += seconds_of(t0, t1) + seconds_of(t2, Clock::now());
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["whole_us"] = benchmark::Counter(whole_s / n * 1e6, benchmark::Counter::kAvgThreads);
  state.counters["parts_us"] = benchmark::Counter(parts_s / n * 1e6, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(whole_s / parts_s, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SimilarToKeyVsParts)->Threads(1)->UseRealTime();

void BM_OperationalMetrics(benchmark::State& state) {
  const EmbeddedDb db = bench_db().db->clone();
  for (auto _ : state) {
    sdk::OperationalMetrics m = db.operational_metrics();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_OperationalMetrics)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
