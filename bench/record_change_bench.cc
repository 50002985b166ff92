// The record change and the full text rebuild against SQLite FTS5 (Python's
// sqlite3, bench/text_fts5_insert_bench.py) on the same Zipf documents in
// the same run:
//  - apply_record_change inserting records of 10, 100 and 1,000 tokens into
//    a memory-mode engine, 1 and 4 threads (records/s), beside the backend
//    batch writes of the same changes alone and FTS5 inserting the same
//    documents in one transaction;
//  - the same single-thread record change and batch writes at 100 tokens
//    over the default key-value engine (MorvaBackend in a scratch folder);
//  - rebuild_text_index over 100,000 records of 30 tokens (records/s) beside
//    FTS5 building the same documents into an empty table, and the index
//    check at open over the same database with every index current.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/bench_smoke.h"
#include "bench/thread_cpu.h"
#include "bench/zipf_docs.h"
#include "src/backends/backend_kv_service.h"
#include "src/backends/in_memory_backend.h"
#include "src/backends/morva_backend.h"
#include "platform/fs.h"
#include "src/record/node_key.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/index_check.h"
#include "src/sdk/index_rebuild.h"
#include "src/sdk/record_index.h"
#include "src/storage/storage_engine.h"
#include "src/text/derived_index.h"
#include "src/text/posting_cache.h"
#include "src/text/sparse_index.h"
#include "src/text/text_postings.h"
#include "src/text/text_index_state.h"

namespace zv {
namespace {

MemoryRecord record(size_t i, std::string payload) {
  MemoryRecord r;
  r.ns = "bench";
  r.key = "doc-" + std::to_string(i);
  r.node_id = record_node_id(r.ns, r.key);
  r.payload = std::move(payload);
  r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1;
  r.version = 1;
  return r;
}

std::shared_ptr<StorageEngine> memory_engine() {
  Config config;
  config.backend = BackendKind::kInMemory;
  auto e = StorageEngine::assemble(StorageEngine::memory_mode_parts(std::move(config)));
  (void)text::TextIndexState::write(*e, text::TextIndexState::create(0, 0, 0, 0, 0));
  (void)text::DerivedIndexState::write(*e, text::DerivedIndexState::create(0, 0, 0));
  (void)text::SparseIndexState::write(*e, text::SparseIndexState::create(0, 0));
  return e;
}

// FTS5's documents per second for each list of documents.
std::vector<double> fts5_rates(const std::vector<const std::vector<std::string>*>& lists) {
  const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::vector<std::string> paths;
  std::string cmd = std::string("\"") + ZV_BENCH_PYTHON + "\" \"" + ZV_BENCH_DIR +
                    "/text_fts5_insert_bench.py\" " + (bench::smoke() ? "1" : "3");
  for (size_t i = 0; i < lists.size(); ++i) {
    paths.push_back(dir + "/zv_record_change_docs_" + std::to_string(i) + ".txt");
    std::ofstream out(paths.back());
    for (const auto& d : *lists[i]) out << d << '\n';
    cmd += " \"" + paths.back() + "\"";
  }
  std::map<std::string, double> by_path;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char path[512];
    unsigned long long n = 0;
    double rate = 0;
    while (std::fscanf(p, "%511s %llu %lf", path, &n, &rate) == 3) by_path[path] = rate;
    pclose(p);
  }
  std::vector<double> out;
  for (const auto& path : paths) {
    out.push_back(by_path.count(path) ? by_path[path] : 0.0);
    std::remove(path.c_str());
  }
  return out;
}

// --- The record change ---

constexpr size_t kTokenSizes[] = {10, 100, 1000};

struct ChangeCorpus {
  std::vector<std::string> docs[3];  // per token size
  double fts5[3] = {0, 0, 0};        // filled by fts5_corpus_rates
};

size_t docs_per_size(size_t tokens) {
  return bench::sized<size_t>(tokens >= 1000 ? 2000 : 20000, 200);
}

ChangeCorpus* change_corpus() {
  static ChangeCorpus* c = [] {
    auto* c = new ChangeCorpus;
    bench::ZipfDocs gen;
    for (size_t s = 0; s < 3; ++s) {
      for (size_t i = 0; i < docs_per_size(kTokenSizes[s]); ++i) c->docs[s].push_back(gen.next(kTokenSizes[s]));
    }
    return c;
  }();
  return c;
}

// The corpus with FTS5's rates, measured once, on first need: the batch
// writes alone compare with nothing and do not wait for the peer.
ChangeCorpus* fts5_corpus_rates() {
  static ChangeCorpus* c = [] {
    ChangeCorpus* c = change_corpus();
    std::vector<double> rates = fts5_rates({&c->docs[0], &c->docs[1], &c->docs[2]});
    for (size_t s = 0; s < 3; ++s) c->fts5[s] = rates[s];
    return c;
  }();
  return c;
}

// Each thread inserts its own records; the engine is new for each run
// (set by thread 0 before the loop's start barrier).
std::shared_ptr<StorageEngine> g_engine;

void BM_ApplyRecordChange(benchmark::State& state) {
  const size_t s = static_cast<size_t>(state.range(0));
  ChangeCorpus* c = fts5_corpus_rates();
  if (state.thread_index() == 0) g_engine = memory_engine();
  // Benchmark's own barrier follows the setup of thread 0.
  const std::vector<std::string>& docs = c->docs[s];
  size_t i = static_cast<size_t>(state.thread_index());
  const size_t step = static_cast<size_t>(state.threads());
  uint64_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const MemoryRecord r = record(i, docs[i % docs.size()]);
    if (!apply_record_change(*g_engine, nullptr, &r).ok()) state.SkipWithError("record change failed");
    ++done;
    i += step;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(done));
  if (state.thread_index() == 0) {
    state.counters["fts5_records_per_s"] = c->fts5[s];
  }
  // The target's figure: our record changes per second over FTS5's inserts
  // (each thread adds its share; the target is 0.25 at 100 tokens, 1 thread).
  if (c->fts5[s] > 0 && seconds > 0) {
    state.counters["ratio_to_fts5"] = static_cast<double>(done) / seconds / c->fts5[s];
  }
}

// The keyword stage's posting lists' upkeep on the record change of 100
// tokens: the same changes into two engines whose caches hold the same
// lists, set up untimed before each change. On one side the lists are those
// of the change's own tokens in its namespace, so its upkeep drops every
// one; on the other they sit in another namespace and the upkeep drops
// none. The sides take turns, a round of changes each, timed in thread
// processor time; `upkeep_ratio` is the median of the rounds' ratios
// (target: at most 1.05).
void BM_RecordChangeListUpkeep(benchmark::State& state) {
  const std::vector<std::string>& docs = change_corpus()->docs[1];
  const size_t per_round = bench::sized<size_t>(400, 20);
  const size_t rounds = bench::sized<size_t>(15, 2);
  auto list = std::make_shared<text::PostingList>();
  list->add(1, "key", 1, std::vector<uint32_t>{0}, 1);
  struct Side {
    std::shared_ptr<StorageEngine> engine = memory_engine();
    std::string list_ns;
    size_t next = 0;
    uint64_t ns = 0;
    uint64_t changes = 0;
  };
  // Times one round of changes on a side.
  auto round = [&](Side& side) {
    uint64_t ns = 0;
    text::PostingCache& cache = side.engine->text_stats.postings;
    for (size_t k = 0; k < per_round; ++k, ++side.next) {
      const MemoryRecord r = record(side.next, docs[side.next % docs.size()]);
      const text::IndexedTokens tokens = text::indexed_tokens(r.ns, r.key, r.payload);
      const uint64_t g = cache.generation();
      for (const auto& t : tokens.terms) (void)cache.insert_if_unchanged(side.list_ns, tokens.token(t), list, g);
      const uint64_t start = bench::thread_cpu_ns();
      if (!apply_record_change(*side.engine, nullptr, &r).ok()) state.SkipWithError("record change failed");
      ns += bench::thread_cpu_ns() - start;
    }
    return static_cast<double>(ns);
  };
  std::vector<double> ratios;
  double with_ns = 0;
  double without_ns = 0;
  for (auto _ : state) {
    Side with;
    with.list_ns = "bench";
    Side without;
    without.list_ns = "other";
    for (size_t r = 0; r < rounds; ++r) {
      // The side that goes first alternates.
      double w = 0;
      double wo = 0;
      if (r % 2 == 0) {
        w = round(with);
        wo = round(without);
      } else {
        wo = round(without);
        w = round(with);
      }
      ratios.push_back(w / wo);
      with_ns += w;
      without_ns += wo;
    }
    state.counters["lists_left_with"] = static_cast<double>(with.engine->text_stats.postings.counts().lists);
  }
  std::sort(ratios.begin(), ratios.end());
  const double changes = static_cast<double>(ratios.size() * per_round);
  state.counters["upkeep_ratio"] = ratios[ratios.size() / 2];
  state.counters["us_per_change_with"] = with_ns / changes / 1e3;
  state.counters["us_per_change_without"] = without_ns / changes / 1e3;
}

// The batches of the same changes, built beforehand, written alone.
class RecordingKv final : public KvService {
 public:
  ZolvaStatus kv_put(Partition, std::string_view, std::string_view) override { return {}; }
  ZolvaStatus kv_write_batch(std::vector<BatchOp> ops) override {
    PackedBatch batch;
    for (const BatchOp& op : ops) batch.append(op);
    return kv_write_packed(batch);
  }
  // The record change hands its batch over packed; it is kept so.
  ZolvaStatus kv_write_packed(const PackedBatch& batch) override {
    batches.push_back(batch);
    return backend.write_packed(batch);
  }
  ZolvaResult<std::vector<KvPair>> scan_prefix(Partition p, std::string_view prefix) override {
    return backend.scan_prefix(p, prefix);
  }
  InMemoryBackend backend;
  std::vector<PackedBatch> batches;
};

// The batches of the corpus' changes at one size, recorded over an
// in-memory backend.
std::vector<PackedBatch> change_batches(size_t s) {
  ChangeCorpus* c = change_corpus();
  RecordingKv rec;
  text::TextStatsCaches caches;
  text::IndexLocks locks;
  const text::TextIndexTarget target{rec.backend, rec, caches, locks};
  for (size_t i = 0; i < c->docs[s].size(); ++i) {
    const MemoryRecord r = record(i, c->docs[s][i]);
    (void)text::apply_record_change(target, nullptr, &r);
  }
  return std::move(rec.batches);
}

// Writes the recorded batches one per iteration into a store from `make`,
// a fresh one whenever they run out.
template <class Make, class Write>
void replay_batches(benchmark::State& state, const std::vector<PackedBatch>& batches, Make make,
                    Write write) {
  auto store = make();
  size_t next = 0;
  uint64_t done = 0;
  for (auto _ : state) {
    if (next == batches.size()) {
      state.PauseTiming();
      store = make();
      next = 0;
      state.ResumeTiming();
    }
    (void)write(*store, batches[next++]);
    ++done;
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
}

void BM_RecordChangeBatchWriteAlone(benchmark::State& state) {
  replay_batches(
      state, change_batches(static_cast<size_t>(state.range(0))),
      [] { return std::make_unique<InMemoryBackend>(); },
      [](InMemoryBackend& b, const PackedBatch& batch) { return b.write_packed(batch); });
}

// --- The same over the default key-value engine ---

// A fresh MorvaBackend in a scratch folder, with the three states written.
struct MorvaTarget {
  bench::ScratchDir dir{"zv_record_change_bench_"};
  std::shared_ptr<StorageBackend> backend;
  std::unique_ptr<BackendKvService> kv;
  text::TextStatsCaches caches;
  text::IndexLocks locks;

  MorvaTarget() {
    auto b = MorvaBackend::open(fs::join(dir.path, "db"), Config{});
    if (!b.ok()) std::abort();
    backend = std::move(b).value();
    kv = std::make_unique<BackendKvService>(backend, false);
    (void)text::TextIndexState::write(*kv, text::TextIndexState::create(0, 0, 0, 0, 0));
    (void)text::DerivedIndexState::write(*kv, text::DerivedIndexState::create(0, 0, 0));
    (void)text::SparseIndexState::write(*kv, text::SparseIndexState::create(0, 0));
  }
  text::TextIndexTarget target() { return {*backend, *kv, caches, locks}; }
};

void BM_ApplyRecordChangeMorva(benchmark::State& state) {
  ChangeCorpus* c = fts5_corpus_rates();
  const std::vector<std::string>& docs = c->docs[1];
  auto m = std::make_unique<MorvaTarget>();
  size_t i = 0;
  for (auto _ : state) {
    const MemoryRecord r = record(i, docs[i % docs.size()]);
    if (!text::apply_record_change(m->target(), nullptr, &r).ok()) {
      state.SkipWithError("record change failed");
    }
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.counters["fts5_records_per_s"] = c->fts5[1];
}

void BM_RecordChangeBatchWriteAloneMorva(benchmark::State& state) {
  replay_batches(
      state, change_batches(1), [] { return std::make_unique<MorvaTarget>(); },
      [](MorvaTarget& m, const PackedBatch& batch) { return m.kv->kv_write_packed(batch); });
}

// --- The full rebuild and the check at open ---

struct RebuildDb {
  std::vector<std::string> docs;
  std::optional<EmbeddedDb> db;
  double fts5 = 0;
  double rebuild_seconds = 0;
};

RebuildDb* rebuild_db() {
  static RebuildDb* d = [] {
    auto* d = new RebuildDb;
    bench::ZipfDocs gen;
    const size_t n = bench::sized<size_t>(100000, 2000);
    for (size_t i = 0; i < n; ++i) d->docs.push_back(gen.next(30));
    d->fts5 = fts5_rates({&d->docs})[0];
    Config config;
    config.backend = BackendKind::kInMemory;
    auto db = EmbeddedDb::open_with_config(config);
    if (!db.ok()) std::abort();
    d->db.emplace(std::move(db).value());
    auto engine = d->db->engine().value();
    std::vector<EngineNode> chunk;
    for (size_t i = 0; i < n; ++i) {
      chunk.push_back(record(i, d->docs[i]).into_node());
      if (chunk.size() == 10000 || i + 1 == n) {
        BatchInsertOptions o;
        o.skip_wal = true;
        if (!engine->batch_insert_with_opts(chunk, o).ok()) std::abort();
        chunk.clear();
      }
    }
    if (!rebuild_derived_index(*d->db).ok() || !rebuild_sparse_index(*d->db).ok()) std::abort();
    return d;
  }();
  return d;
}

// Empties the text partition, so that the next rebuild writes every entry.
void clear_text_partition(EmbeddedDb& db) {
  auto engine = db.engine().value();
  auto stored = engine->scan_prefix(Partition::kTextIndex, {});
  if (!stored.ok()) std::abort();
  std::vector<BatchOp> ops;
  for (KvPair& kv : *stored) ops.push_back(BatchOp::del(Partition::kTextIndex, std::move(kv.key)));
  if (!ops.empty() && !engine->kv_write_batch(std::move(ops)).ok()) std::abort();
}

// over_current 0: into an emptied partition (every entry written); 1: over
// the partition the last rebuild left, which it reads and need not write.
void BM_RebuildTextIndex(benchmark::State& state) {
  RebuildDb* d = rebuild_db();
  const bool over_current = state.range(0) != 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!over_current) clear_text_partition(*d->db);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!rebuild_text_index(*d->db).ok()) state.SkipWithError("rebuild failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_rebuild = seconds / static_cast<double>(state.iterations());
  // The check at open is held against the rebuild that writes everything.
  if (!over_current) d->rebuild_seconds = per_rebuild;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d->docs.size()));
  state.counters["fts5_records_per_s"] = d->fts5;
  state.counters["ratio_to_fts5"] =
      d->fts5 > 0 ? static_cast<double>(d->docs.size()) / per_rebuild / d->fts5 : 0;
}

void BM_IndexCheckAtOpenAllCurrent(benchmark::State& state) {
  RebuildDb* d = rebuild_db();
  if (d->rebuild_seconds == 0) {
    clear_text_partition(*d->db);
    const auto start = std::chrono::steady_clock::now();
    (void)rebuild_text_index(*d->db);
    d->rebuild_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const uint64_t repairs = OperationalCounters::global().text_index_repairs.read();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!ensure_derived_indexes(*d->db).ok()) state.SkipWithError("check failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (OperationalCounters::global().text_index_repairs.read() != repairs) {
    state.SkipWithError("the check rebuilt a current index");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d->docs.size()));
  state.counters["share_of_rebuild"] =
      seconds / static_cast<double>(state.iterations()) / d->rebuild_seconds;
}

BENCHMARK(BM_ApplyRecordChange)->ArgName("tokens_idx")->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RecordChangeBatchWriteAlone)->ArgName("tokens_idx")->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_ApplyRecordChangeMorva)->UseRealTime();
BENCHMARK(BM_RecordChangeBatchWriteAloneMorva)->UseRealTime();
BENCHMARK(BM_RebuildTextIndex)->ArgName("over_current")->DenseRange(0, 1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexCheckAtOpenAllCurrent)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordChangeListUpkeep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
