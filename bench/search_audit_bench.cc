// The text index audits against the two reads they are built from: the
// collection of the entries the stored records imply and the scan of the
// text-index partition, each measured alone, in one loop with the plain and
// the deep audit (thread CPU time, ZV_AUDIT_ROUNDS rounds, default 5, the
// median round reported). Targets: plain audit at most 1.5x and deep audit
// at most 2x the sum of the two reads (plain_over_reads, deep_over_reads).
// Also the explanation report of a hybrid request (a text and a vector,
// top_k 10), quoted.
// Corpus (memory mode, fixed seed): 100,000 records of 30 words from the
// Zipf documents of bench/zipf_docs.h, each with a 16-dim vector hashed from
// its first words; ZV_AUDIT_DOCS overrides the count.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/zipf_docs.h"
#include "src/sdk/record_index.h"
#include "src/search/explain_report.h"
#include "src/search/text_audit.h"
#include "src/storage/storage_engine.h"
#include "src/text/record_change.h"
#include "src/text/text_index_state.h"

namespace {

using namespace zv;

constexpr size_t kAuditDim = 16;

uint64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::vector<float> audit_vector(const std::string& payload) {
  std::vector<float> v(kAuditDim, 0.1f);
  for (size_t i = 0; i < payload.size() && i < 64; ++i) {
    v[(payload[i] * 31u + i) % kAuditDim] += 1.0f;
  }
  return v;
}

struct AuditCorpus {
  std::shared_ptr<StorageEngine> engine;
  std::string first_doc;

  AuditCorpus() {
    size_t docs = bench::sized<size_t>(100000, 2000);
    if (const char* n = std::getenv("ZV_AUDIT_DOCS")) docs = std::strtoull(n, nullptr, 10);
    Config config;
    config.backend = BackendKind::kInMemory;
    engine = StorageEngine::assemble(StorageEngine::memory_mode_parts(config));
    (void)engine->backend->put(Partition::kInternalMetadata, text::kTextIndexStateKey,
                               text::TextIndexState::create(0, 0, 0, 0, 0).encode());
    bench::ZipfDocs zipf;
    for (size_t i = 0; i < docs; ++i) {
      MemoryRecord r;
      r.ns = "bench";
      r.key = "d" + std::to_string(i);
      r.node_id = i + 1;
      r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1;
      r.version = 1;
      r.payload = zipf.next(30);
      r.vector = audit_vector(r.payload);
      if (i == 0) first_doc = r.payload;
      if (!engine->insert(r.into_node()).ok()) std::abort();
      text::RecordWriteLock gate(engine->index_locks.gate);
      if (!apply_record_change(*engine, nullptr, &r).ok()) std::abort();
    }
    // A state counting what was written, so that the audits pass.
    auto expected = collect_text_index_entries(*engine, std::nullopt);
    if (!expected.ok()) std::abort();
    const auto& e = *expected;
    (void)engine->backend->put(
        Partition::kInternalMetadata, text::kTextIndexStateKey,
        text::TextIndexState::create(e.record_count, e.posting_entries, e.doc_stats_entries,
                                     e.term_stats_entries, e.namespace_stats_entries)
            .encode());
  }
};

AuditCorpus& audit_corpus() {
  static AuditCorpus c;
  return c;
}

// One round: each of the four measured alone, in turn; nanoseconds.
struct AuditRound {
  uint64_t collect = 0, scan = 0, plain = 0, deep = 0;
};

// Each read is timed with the release of what it returned, as an audit
// releases what it reads.
AuditRound audit_round(StorageEngine& e) {
  AuditRound r;
  uint64_t t = thread_cpu_ns();
  {
    auto collected = collect_text_index_entries(e, std::nullopt);
    if (!collected.ok()) std::abort();
    benchmark::DoNotOptimize(collected);
  }
  r.collect = thread_cpu_ns() - t;
  t = thread_cpu_ns();
  {
    auto scanned = e.backend->scan_all(Partition::kTextIndex);
    if (!scanned.ok()) std::abort();
    benchmark::DoNotOptimize(scanned);
  }
  r.scan = thread_cpu_ns() - t;
  t = thread_cpu_ns();
  {
    auto plain = search::audit_text_index(e, std::nullopt, false);
    if (!plain.ok() || !plain->passed) std::abort();
  }
  r.plain = thread_cpu_ns() - t;
  t = thread_cpu_ns();
  {
    auto deep = search::audit_text_index(e, std::nullopt, true);
    if (!deep.ok() || !deep->passed) std::abort();
  }
  r.deep = thread_cpu_ns() - t;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_AuditAgainstReads(benchmark::State& state) {
  StorageEngine& e = *audit_corpus().engine;
  int rounds = bench::sized(5, 1);
  if (const char* n = std::getenv("ZV_AUDIT_ROUNDS")) rounds = std::atoi(n);
  std::vector<double> collect, scan, plain, deep, plain_ratio, deep_ratio;
  for (auto _ : state) {
    collect.clear();
    scan.clear();
    plain.clear();
    deep.clear();
    plain_ratio.clear();
    deep_ratio.clear();
    for (int i = 0; i < rounds; ++i) {
      const AuditRound r = audit_round(e);
      const double reads = double(r.collect + r.scan);
      collect.push_back(r.collect / 1e6);
      scan.push_back(r.scan / 1e6);
      plain.push_back(r.plain / 1e6);
      deep.push_back(r.deep / 1e6);
      plain_ratio.push_back(r.plain / reads);
      deep_ratio.push_back(r.deep / reads);
    }
  }
  state.counters["collect_ms"] = median(collect);
  state.counters["scan_ms"] = median(scan);
  state.counters["plain_ms"] = median(plain);
  state.counters["deep_ms"] = median(deep);
  state.counters["plain_over_reads"] = median(plain_ratio);
  state.counters["deep_over_reads"] = median(deep_ratio);
}
BENCHMARK(BM_AuditAgainstReads)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ExplainHybridTop10(benchmark::State& state) {
  AuditCorpus& c = audit_corpus();
  const search::EngineSource source = [&c]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
    return c.engine;
  };
  SearchRequest req;
  req.ns = "bench";
  req.text_query = c.first_doc.substr(0, c.first_doc.find(' ', 12));
  req.query_vector = audit_vector(c.first_doc);
  req.top_k = 10;
  for (auto _ : state) {
    auto out = search::explain_search(source, req);
    if (!out.ok() || out->route != "hybrid") std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExplainHybridTop10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
