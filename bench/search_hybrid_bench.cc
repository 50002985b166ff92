// The search driver against its bare stages and across threads (memory
// mode): keyword-only and vector-only searches through search_impl beside
// the keyword and dense stages alone with the same count, query by query in
// one loop (the driver's overhead, target at most 1.1x; driver_over_stage;
// the keyword stage against itself in the same loop shows its margin), and
// the hybrid search (a text and a vector, top_k 10, each stage asked for
// 40, the dense stage's index for 400) on 1 and 8 threads sharing one engine.
// Every query runs once before anything is timed, and every timed loop goes
// through the whole query list (ZV_HYBRID_PASSES times, default once; the
// overhead loops twice that in each of ZV_HYBRID_ROUNDS rounds, default 5,
// and report the median round).
// Corpus (fixed seed): 20,000 documents of 50 to 300 words drawn from a
// Zipf law over a 5,000-word vocabulary; each document and query gets a
// 256-dim vector by signed feature hashing of its words, L2-normalised;
// queries of 1 to 3 words drawn from the documents. ZV_HYBRID_DOCS
// overrides the document count.
// bench/search_bench.py runs it on its own corpus instead: documents and
// queries one a line (ZV_HYBRID_DOCS_FILE, ZV_HYBRID_QUERIES_FILE, keys the
// zero-padded line numbers) and their vectors as raw f32, documents first
// (ZV_HYBRID_VECTORS); with ZV_HYBRID_OUT it also writes, per query, the
// fused top 10 and the keyword and dense stage lists (40 each) the fusion
// took, so the runner can check the fusion against its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "src/search/dense_stage.h"
#include "src/search/driver.h"
#include "src/search/keyword_stage.h"
#include "src/storage/storage_engine.h"
#include "src/text/record_change.h"
#include "src/text/text_index_state.h"

namespace {

using namespace zv;

constexpr size_t kDim = 256;
constexpr uint32_t kVocab = 5000;

std::string word(uint32_t w) { return "w" + std::to_string(w); }

std::vector<float> hashed_vector(const std::vector<uint32_t>& words) {
  std::vector<float> v(kDim, 0.0f);
  for (uint32_t w : words) {
    uint64_t h = (w + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    v[h % kDim] += (h >> 63) ? 1.0f : -1.0f;
  }
  float n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  if (n > 0) {
    for (float& x : v) x /= n;
  }
  return v;
}

// An engine holding an empty text index, in memory.
std::shared_ptr<StorageEngine> empty_engine() {
  Config config;
  config.backend = BackendKind::kInMemory;
  auto engine = StorageEngine::assemble(StorageEngine::memory_mode_parts(config));
  (void)engine->backend->put(Partition::kInternalMetadata, text::kTextIndexStateKey,
                             text::TextIndexState::create(0, 0, 0, 0, 0).encode());
  return engine;
}

// Stores one document with its text indexed, as a put would.
void add_document(StorageEngine& e, size_t i, const char* key, std::string payload,
                  std::vector<float> vector) {
  MemoryRecord r;
  r.ns = "bench";
  r.key = key;
  r.node_id = i + 1;
  r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1;
  r.version = 1;
  r.payload = std::move(payload);
  r.vector = std::move(vector);
  if (!e.insert(r.into_node()).ok()) std::abort();
  text::RecordWriteLock gate(e.index_locks.gate);
  if (!text::apply_record_change(text::TextIndexTarget{*e.backend, e, e.text_stats, e.index_locks},
                                 nullptr, &r)
           .ok()) {
    std::abort();
  }
}

struct Corpus {
  std::shared_ptr<StorageEngine> engine;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;

  Corpus() {
    if (std::getenv("ZV_HYBRID_DOCS_FILE") != nullptr) {
      load_files();
      return;
    }
    size_t docs = bench::sized<size_t>(20000, 1000);
    if (const char* n = std::getenv("ZV_HYBRID_DOCS")) docs = std::strtoull(n, nullptr, 10);
    engine = empty_engine();
    std::mt19937_64 rng(20261211);
    std::vector<double> cdf(kVocab);
    double sum = 0;
    for (uint32_t r = 0; r < kVocab; ++r) cdf[r] = (sum += 1.0 / (r + 1.0));
    auto draw = [&] {
      const double u = std::uniform_real_distribution<double>(0, sum)(rng);
      return uint32_t(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    };
    std::vector<std::vector<uint32_t>> kept;
    for (size_t i = 0; i < docs; ++i) {
      std::vector<uint32_t> words(50 + rng() % 251);
      for (uint32_t& w : words) w = draw();
      char key[32];
      std::snprintf(key, sizeof key, "d%08zu", i);
      std::string payload;
      for (uint32_t w : words) payload += word(w) + " ";
      add_document(*engine, i, key, std::move(payload), hashed_vector(words));
      if (i < 1000) kept.push_back(std::move(words));
    }
    std::mt19937_64 qrng(7);
    for (int q = 0; q < 500; ++q) {
      const auto& doc = kept[qrng() % kept.size()];
      std::vector<uint32_t> words(1 + qrng() % 3);
      std::string text;
      for (uint32_t& w : words) {
        w = doc[qrng() % doc.size()];
        text += word(w) + " ";
      }
      texts.push_back(text);
      vectors.push_back(hashed_vector(words));
    }
  }

  static std::vector<std::string> lines_of(const char* path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (out.empty()) std::abort();
    return out;
  }

  void load_files() {
    const std::vector<std::string> docs = lines_of(std::getenv("ZV_HYBRID_DOCS_FILE"));
    texts = lines_of(std::getenv("ZV_HYBRID_QUERIES_FILE"));
    const char* vpath = std::getenv("ZV_HYBRID_VECTORS");
    if (vpath == nullptr) std::abort();
    std::ifstream vin(vpath, std::ios::binary);
    auto next_vector = [&] {
      std::vector<float> v(kDim);
      if (!vin.read(reinterpret_cast<char*>(v.data()), std::streamsize(kDim * sizeof(float)))) {
        std::abort();
      }
      return v;
    };
    engine = empty_engine();
    for (size_t i = 0; i < docs.size(); ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "%08zu", i);
      add_document(*engine, i, key, docs[i], next_vector());
    }
    for (size_t q = 0; q < texts.size(); ++q) vectors.push_back(next_vector());
  }
};

Corpus& corpus() {
  static Corpus* c = new Corpus();
  return *c;
}

search::SearchContext context() {
  return search::SearchContext{[]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
                                 return corpus().engine;
                               },
                               std::nullopt};
}

SearchRequest request(size_t q, bool text, bool vector) {
  SearchRequest r;
  r.ns = "bench";
  r.top_k = 10;
  r.include_quarantined = true;
  if (text) r.text_query = corpus().texts[q];
  if (vector) r.query_vector = corpus().vectors[q];
  r.search_profile = SearchProfileConfig{SearchMode::kHybrid, std::nullopt, 40};
  return r;
}

void write_keys(std::ofstream& out, const std::vector<SearchHit>& hits) {
  for (size_t i = 0; i < hits.size(); ++i) out << (i ? " " : "") << hits[i].record.key;
}

// Per query: the fused top 10, the keyword stage's list and the dense
// stage's list, tab-separated, keys space-separated.
void write_lists(const char* path) {
  Corpus& c = corpus();
  const search::SearchContext ctx = context();
  std::ofstream out(path);
  for (size_t q = 0; q < c.texts.size(); ++q) {
    auto fused = search::search_impl(ctx, request(q, true, true), 0);
    auto kw = search::text_query(*c.engine, "bench", c.texts[q], {}, 40);
    auto dense = search::dense_candidates(*c.engine, "bench", c.vectors[q], {}, 40,
                                          DistanceMetric::kCosine, 0);
    if (!fused.ok() || !kw.ok() || !dense.ok()) std::abort();
    write_keys(out, fused->hits);
    out << '\t';
    write_keys(out, *kw);
    out << '\t';
    write_keys(out, *dense);
    out << '\n';
  }
}

// Every query once through the driver's hybrid route before anything is
// timed: the engine's caches (the namespace's document lengths, the postings
// of common terms) then hold what they will hold, whichever benchmark runs
// first.
void warm_up() {
  const search::SearchContext ctx = context();
  for (size_t q = 0; q < corpus().texts.size(); ++q) {
    if (!search::search_impl(ctx, request(q, true, true), 0).ok()) std::abort();
  }
}

// How many times the timed loops go through the query list (ZV_HYBRID_PASSES,
// default 1): each side then runs the same queries the same number of times,
// as the Python peers do.
size_t passes() {
  const char* n = std::getenv("ZV_HYBRID_PASSES");
  return n != nullptr ? std::max<size_t>(1, std::strtoull(n, nullptr, 10)) : 1;
}

// The calling thread's processor time in seconds: unlike the wall clock it
// leaves out the time other processes of a busy machine hold the core.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// How many rounds the overhead loops run (ZV_HYBRID_ROUNDS, default 5): each
// round goes through the query list twice and gives its own ratio, and the
// median of the rounds is the figure, so that a burst of load on a busy
// machine moves one round rather than the result.
size_t rounds() {
  const char* n = std::getenv("ZV_HYBRID_ROUNDS");
  return n != nullptr ? std::max<size_t>(1, std::strtoull(n, nullptr, 10))
                      : bench::sized<size_t>(5, 1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Two sides of one comparison on the same query in the same iteration: a
// side's prepare(i) builds, untimed, the call its clock then times with the
// result freed (thread processor time: a busy machine's other processes
// holding the core are left out), so that a load that drifts during the run
// weighs on both sides alike. A first, untimed call of each side brings the
// query's postings and records, and the allocator's blocks that side's call
// uses, into the processor's caches (warming the stage's path alone charged
// the driver 3% more), and every query's timed calls go first once on each
// side within a round. The loop runs in rounds of two passes over the
// queries; each round's ratio of the two sums is the overhead of the second
// side in that round, and the counters report the medians over the rounds.
// The two sides are still not perfectly alike: the stage timed against
// itself (BM_OverheadSelfCheck) reads a little off 1, the margin within
// which a driver/stage ratio means no measurable overhead.
template <class PrepareA, class PrepareB>
void paired(benchmark::State& state, PrepareA&& prepare_a, PrepareB&& prepare_b) {
  const size_t n = corpus().texts.size();
  const size_t per_round = 2 * n * passes();
  double a_s = 0;
  double b_s = 0;
  std::vector<double> ratios, a_us, b_us;
  size_t q = 0;
  const auto timed = [](auto&& call) {
    const double t0 = thread_seconds();
    {
      auto r = call();
      benchmark::DoNotOptimize(r);
    }
    return thread_seconds() - t0;
  };
  const auto close_round = [&](size_t calls) {
    if (calls == 0 || a_s <= 0) return;
    ratios.push_back(b_s / a_s);
    a_us.push_back(a_s / double(calls) * 1e6);
    b_us.push_back(b_s / double(calls) * 1e6);
    a_s = b_s = 0;
  };
  for (auto _ : state) {
    const size_t i = q % n;
    benchmark::DoNotOptimize(prepare_a(i)());
    benchmark::DoNotOptimize(prepare_b(i)());
    double iteration_s = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == ((i + q / n) % 2 == 0)) {
        const double s = timed(prepare_a(i));
        a_s += s;
        iteration_s += s;
      } else {
        const double s = timed(prepare_b(i));
        b_s += s;
        iteration_s += s;
      }
    }
    state.SetIterationTime(iteration_s);
    ++q;
    if (q % per_round == 0) close_round(per_round);
  }
  close_round(q % per_round);
  state.counters["stage_us"] = median(a_us);
  state.counters["driver_us"] = median(b_us);
  state.counters["driver_over_stage"] = median(ratios);
  state.counters["rounds"] = double(ratios.size());
  state.counters["round_ratio_min"] = ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["round_ratio_max"] = ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end());
}

auto keyword_stage_call(size_t q) {
  return [q] { return search::text_query(*corpus().engine, "bench", corpus().texts[q], {}, 10); };
}

auto dense_stage_call(size_t q) {
  return [q] {
    return search::dense_candidates(*corpus().engine, "bench", corpus().vectors[q], {}, 10,
                                    DistanceMetric::kCosine, 0);
  };
}

// The driver's call with its request built, as the caller's part.
auto driver_call(size_t q, bool text, bool vector) {
  static const search::SearchContext ctx = context();
  return [req = request(q, text, vector)]() mutable {
    return search::search_impl(ctx, std::move(req), 0);
  };
}

void BM_OverheadKeyword(benchmark::State& state) {
  paired(state, keyword_stage_call, [](size_t q) { return driver_call(q, true, false); });
}

void BM_OverheadDense(benchmark::State& state) {
  paired(state, dense_stage_call, [](size_t q) { return driver_call(q, false, true); });
}

// The keyword stage against itself: how far from 1 the loop reads when both
// sides do the same work.
void BM_OverheadSelfCheck(benchmark::State& state) {
  paired(state, keyword_stage_call, keyword_stage_call);
}

void BM_DriverHybrid(benchmark::State& state) {
  const search::SearchContext ctx = context();
  const size_t n = corpus().texts.size();
  size_t q = state.thread_index() * 37;
  for (auto _ : state) {
    auto r = search::search_impl(ctx, request(q % n, true, true), 0);
    benchmark::DoNotOptimize(r);
    ++q;
  }
  state.counters["qps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (const char* out = std::getenv("ZV_HYBRID_OUT")) write_lists(out);
  warm_up();
  // Each timed loop runs whole passes over the query list.
  const auto iterations = static_cast<benchmark::IterationCount>(corpus().texts.size() * passes());
  const auto overhead_iterations = static_cast<benchmark::IterationCount>(2 * iterations * rounds());
  benchmark::RegisterBenchmark("BM_OverheadKeyword", BM_OverheadKeyword)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Iterations(overhead_iterations);
  benchmark::RegisterBenchmark("BM_OverheadDense", BM_OverheadDense)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Iterations(overhead_iterations);
  benchmark::RegisterBenchmark("BM_OverheadSelfCheck", BM_OverheadSelfCheck)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Iterations(overhead_iterations);
  benchmark::RegisterBenchmark("BM_DriverHybrid", BM_DriverHybrid)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Iterations(iterations)
      ->Threads(1)
      ->Threads(8);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
