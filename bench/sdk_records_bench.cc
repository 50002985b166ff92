// The SDK's record operations against the raw engine, same run and records
// (a 384-dim vector, 10 metadata fields, a 200-byte payload of Zipf words;
// new and preloaded records each have their own vector, the payloads and
// metadata of 256 templates come again under new keys):
//  - EmbeddedDb::put of new records beside StorageEngine::insert of the
//    nodes put would build, memory and directory mode (directory: the
//    durable test backend), audit log off and on, with and without vectors,
//    1 and 4 threads; in memory mode with vectors also into a database that
//    already holds the preloaded records (pre:1);
//  - EmbeddedDb::get beside StorageEngine::get of the same ids;
//  - put updates of stored records (old postings removed, new ones added);
//  - the parts of a put alone, to break its cost down: the existing-record
//    read, the record change, the version history, the shred record and the
//    audit line.
// Records per second are the items/s column; per-record times the Time
// column. A put row whose insert row ran in the same run (same mode,
// vectors, preload and threads) prints ratio_to_insert, the figure of the
// put target.
// Under ZV_BENCH_SMOKE=1 a few hundred records per database.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/bench_smoke.h"
#include "bench/zipf_docs.h"
#include "platform/fs.h"
#include "src/backends/testing/durable_test_backend.h"
#include "src/record/node_key.h"
#include "src/record/version_history.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/record_index.h"
#include "src/storage/shred_record.h"

namespace zv {
namespace {

constexpr size_t kDims = 384;
constexpr size_t kTemplates = 256;  // distinct records per thread, reused under new keys
enum Mode : int64_t { kMemory = 0, kDirectory = 1 };

const size_t kWriteIterations = bench::sized<size_t>(5000, 100);
const size_t kPreloaded = bench::sized<size_t>(10000, 300);
const size_t kReadIterations = bench::sized<size_t>(100000, 300);

// Write requests of one thread: varied payloads, vectors and metadata.
std::vector<MemoryInput> make_templates(uint64_t seed, bool vectors) {
  bench::ZipfDocs words(30000, seed);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<MemoryInput> out(kTemplates);
  for (size_t i = 0; i < kTemplates; ++i) {
    MemoryInput& in = out[i];
    in.ns = "bench";
    in.payload = words.next(40);
    if (in.payload.size() > 200) in.payload.resize(in.payload.rfind(' ', 200));
    for (int f = 0; f < 10; ++f) {
      const std::string name = "field" + std::to_string(f);
      if (f % 2) {
        in.metadata.emplace(name, FieldValue::integer(static_cast<int64_t>(rng() % 1000)));
      } else {
        in.metadata.emplace(name, FieldValue::string(bench::vocab_word(rng() % 50)));
      }
    }
    if (vectors) {
      std::vector<float> v(kDims);
      for (float& x : v) x = u(rng);
      in.vector = std::move(v);
    }
  }
  return out;
}

// The vector of one record: every record has its own, as embeddings of
// different texts do (records reuse a template's payload and metadata).
std::vector<float> record_vector(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(kDims);
  for (float& x : v) x = u(rng);
  return v;
}

// Seeds of the vectors of one row's records, apart for every thread and
// from the preloaded records'.
uint64_t vector_seed(const benchmark::State& state, size_t i) {
  return (uint64_t{1} << 40) + (static_cast<uint64_t>(state.thread_index()) << 32) + i;
}

// The record and node put would build for an input (new record, no TTL, no
// provenance), for the raw-engine rows.
EngineNode node_for(const MemoryInput& in, uint64_t now) {
  MemoryRecord r;
  r.ns = in.ns;
  r.key = in.key;
  r.payload = in.payload;
  r.metadata = in.metadata;
  r.created_at_ms = r.updated_at_ms = r.valid_at_ms = now;
  r.version = 1;
  r.node_id = record_node_id(r.ns, r.key);
  r.vector = in.vector;
  return r.into_node();
}

// One open database per benchmark run, shared by its threads.
struct BenchDb {
  std::unique_ptr<bench::ScratchDir> dir;
  std::optional<EmbeddedDb> db;
  std::shared_ptr<StorageEngine> engine;
  std::vector<std::vector<MemoryInput>> templates;  // per thread
  std::vector<std::string> keys;                    // preloaded keys
  std::atomic<uint64_t> run{0};
};
BenchDb* g_db = nullptr;

// Args: mode, audit (0/1), vectors (0/1), preload (0/1).
void open_db(const benchmark::State& state) {
  g_db = new BenchDb;
  Config config;
  EngineOpenSeams seams;
  if (state.range(0) == kDirectory) {
    g_db->dir = std::make_unique<bench::ScratchDir>("zv_sdk_records_bench_");
    config.storage_path = fs::join(g_db->dir->path, "db");
    config.backend = BackendKind::kMorva;
    seams.factories = testing::durable_factory_table();
  } else {
    config.backend = BackendKind::kInMemory;
  }
  if (state.range(1)) {
    if (!g_db->dir) g_db->dir = std::make_unique<bench::ScratchDir>("zv_sdk_records_bench_");
    config.audit_log_path = fs::join(g_db->dir->path, "audit.log");
    config.audit_max_bytes = uint64_t{1} << 40;
  }
  auto db = EmbeddedDb::open_with_config(config, seams);
  if (!db.ok()) std::abort();
  g_db->db.emplace(std::move(db).value());
  g_db->engine = g_db->db->engine().value();
  for (int t = 0; t < state.threads(); ++t) {
    g_db->templates.push_back(make_templates(1000 + t, state.range(2) != 0));
  }
  if (state.range(3)) {
    for (size_t i = 0; i < kPreloaded; ++i) {
      MemoryInput in = g_db->templates[0][i % kTemplates];
      in.key = "pre-" + std::to_string(i);
      if (in.vector) in.vector = record_vector(i);
      g_db->keys.push_back(in.key);
      if (!g_db->db->put(std::move(in)).ok()) std::abort();
    }
  }
}

void close_db(const benchmark::State&) {
  g_db->engine.reset();
  (void)g_db->db->close();
  delete g_db;
  g_db = nullptr;
}

std::string fresh_key(const benchmark::State& state, uint64_t run, size_t i) {
  return "t" + std::to_string(state.thread_index()) + "-" + std::to_string(run) + "-" +
         std::to_string(i);
}

// Seconds per record of the insert rows, by mode, vectors, preload and
// threads, for the put rows that run after them to print their ratio (the
// put target).
std::map<std::tuple<int64_t, int64_t, int64_t, int>, double> g_insert_seconds;

std::tuple<int64_t, int64_t, int64_t, int> insert_row(const benchmark::State& state) {
  return {state.range(0), state.range(2), state.range(3), state.threads()};
}

// Wall seconds per record of all threads, from thread 0's loop.
double seconds_per_record(const benchmark::State& state,
                          std::chrono::steady_clock::time_point start) {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return wall / static_cast<double>(state.iterations() * static_cast<uint64_t>(state.threads()));
}

void BM_EngineInsertNew(benchmark::State& state) {
  const auto& templates = g_db->templates[state.thread_index()];
  const uint64_t run = g_db->run++;
  // Every node is built before the clock starts, so that the row times the
  // insert alone: building the node is part of the put's own work.
  std::vector<EngineNode> shapes;
  const uint64_t now = record_now_ms();  // times of the encoded size a put stores
  for (const MemoryInput& in : templates) shapes.push_back(node_for(in, now));
  std::vector<EngineNode> nodes;
  nodes.reserve(static_cast<size_t>(state.max_iterations));
  for (size_t i = 0; i < static_cast<size_t>(state.max_iterations); ++i) {
    EngineNode node = shapes[i % kTemplates];
    const std::string key = fresh_key(state, run, i);
    node.id = record_node_id("bench", key);
    node.set_field(std::string(kZolvaKey), FieldValue::string(key));
    if (!node.vector.is_none()) node.vector = VectorRepr::f32(record_vector(vector_seed(state, i)));
    nodes.push_back(std::move(node));
  }
  size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!g_db->engine->insert(nodes[i++]).ok()) state.SkipWithError("insert failed");
  }
  if (state.thread_index() == 0) g_insert_seconds[insert_row(state)] = seconds_per_record(state, start);
  state.SetItemsProcessed(state.iterations());
}

void BM_SdkPutNew(benchmark::State& state) {
  const auto& templates = g_db->templates[state.thread_index()];
  const uint64_t run = g_db->run++;
  // Every request is built before the clock starts, as the insert row builds
  // its nodes: the row times the put alone, not the copy of its template.
  std::vector<MemoryInput> inputs;
  inputs.reserve(static_cast<size_t>(state.max_iterations));
  for (size_t i = 0; i < static_cast<size_t>(state.max_iterations); ++i) {
    inputs.push_back(templates[i % kTemplates]);
    inputs.back().key = fresh_key(state, run, i);
    if (inputs.back().vector) inputs.back().vector = record_vector(vector_seed(state, i));
  }
  size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!g_db->db->put(std::move(inputs[i++])).ok()) state.SkipWithError("put failed");
  }
  // The target's figure: put's time per record over the insert's of the
  // same row (at most 1.5 in memory mode with vectors).
  if (state.thread_index() == 0) {
    const auto insert = g_insert_seconds.find(insert_row(state));
    if (insert != g_insert_seconds.end() && insert->second > 0) {
      state.counters["ratio_to_insert"] = seconds_per_record(state, start) / insert->second;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SdkPutUpdate(benchmark::State& state) {
  const auto& templates = g_db->templates[state.thread_index()];
  const auto& keys = g_db->keys;
  const size_t threads = static_cast<size_t>(state.threads());
  size_t i = 0;
  for (auto _ : state) {
    // Each thread updates its own keys; the payload differs from the stored
    // one, so old postings go and new ones come.
    const size_t k = (i * threads + static_cast<size_t>(state.thread_index())) % keys.size();
    MemoryInput in = templates[(i * 7 + 1) % kTemplates];
    in.key = keys[k];
    ++i;
    if (!g_db->db->put(std::move(in)).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SdkGet(benchmark::State& state) {
  const auto& keys = g_db->keys;
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    auto r = g_db->db->get("bench", keys[rng() % keys.size()]);
    if (!r.ok() || !r->has_value()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineGet(benchmark::State& state) {
  std::vector<NodeId> ids;
  for (const std::string& k : g_db->keys) ids.push_back(record_node_id("bench", k));
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    auto r = g_db->engine->get(ids[rng() % ids.size()]);
    if (!r.ok() || !r->has_value()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The parts of a put of a new record with a vector, each alone (one
// thread): 0 the existing-record read (a miss), 1 the record change, 2 the
// version history, 3 the shred record, 4 the audit line.
void BM_PutPart(benchmark::State& state) {
  const auto& templates = g_db->templates[0];
  const uint64_t run = g_db->run++;
  StorageEngine& engine = *g_db->engine;
  const int64_t part = state.range(4);
  size_t i = 0;
  for (auto _ : state) {
    MemoryRecord r;
    const MemoryInput& in = templates[i % kTemplates];
    r.ns = in.ns;
    r.key = fresh_key(state, run, i++);
    r.payload = in.payload;
    r.metadata = in.metadata;
    r.vector = in.vector;  // the history stores the vector with the record
    r.node_id = record_node_id(r.ns, r.key);
    r.version = 1;
    bool ok = true;
    switch (part) {
      case 0: ok = engine.get(r.node_id).ok(); break;
      case 1: {
        text::RecordWriteGuard guard(engine.index_locks, r.node_id);
        ok = apply_record_change(engine, nullptr, &r).ok();
        break;
      }
      case 2: ok = record_version(engine, r, g_db->db->config().version_history_limit).ok(); break;
      case 3: ok = shred_record::put(r.node_id, r.metadata, *engine.backend).ok(); break;
      case 4:
        g_db->db->record_audit(AuditRecord::create("put", r.ns, r.key, "ok", std::nullopt));
        break;
    }
    if (!ok) state.SkipWithError("part failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Updates and reads run against the preloaded records.
void write_args(benchmark::internal::Benchmark* b, bool audit_rows) {
  for (int64_t mode : {kMemory, kDirectory}) {
    for (int64_t audit : audit_rows ? std::vector<int64_t>{0, 1} : std::vector<int64_t>{0}) {
      for (int64_t vectors : {1, 0}) b->Args({mode, audit, vectors, 1});
    }
  }
  b->ArgNames({"dir", "audit", "vec", "pre"});
}

#define ZV_SDK_BENCH(fn, audit_rows, iterations)                                        \
  BENCHMARK(fn)                                                                        \
      ->Apply([](benchmark::internal::Benchmark* b) { write_args(b, audit_rows); })          \
      ->Setup(open_db)                                                                 \
      ->Teardown(close_db)                                                             \
      ->Iterations(iterations)                                                         \
      ->Threads(1)                                                                     \
      ->Threads(4)                                                                     \
      ->UseRealTime()

// The rows of new records, each put row right after the insert row whose
// time it prints its ratio to. Rows that run earlier leave the heap larger
// and more scattered, which slows a later row by a few per cent, so a put
// row run after all the insert rows was compared with an insert that met a
// fresher process. Paired, the two meet the process alike.
bool register_new_record_rows() {
  const auto row = [](const char* name, void (*fn)(benchmark::State&), int64_t mode, int64_t audit,
                      int64_t vectors, int64_t preload, int threads) {
    benchmark::RegisterBenchmark(name, fn)
        ->Args({mode, audit, vectors, preload})
        ->ArgNames({"dir", "audit", "vec", "pre"})
        ->Setup(open_db)
        ->Teardown(close_db)
        ->Iterations(kWriteIterations)
        ->Threads(threads)
        ->UseRealTime();
  };
  struct Rows {
    int64_t mode, vectors, preload;
  };
  // Besides every mode with and without vectors, the target's row runs into
  // the preloaded records too (without the audit log).
  for (const Rows& r : {Rows{kMemory, 1, 0}, Rows{kMemory, 0, 0}, Rows{kDirectory, 1, 0},
                        Rows{kDirectory, 0, 0}, Rows{kMemory, 1, 1}}) {
    for (const int threads : {1, 4}) {
      row("BM_EngineInsertNew", BM_EngineInsertNew, r.mode, 0, r.vectors, r.preload, threads);
      for (const int64_t audit : {0, 1}) {
        if (audit == 1 && r.preload == 1) continue;
        row("BM_SdkPutNew", BM_SdkPutNew, r.mode, audit, r.vectors, r.preload, threads);
      }
    }
  }
  return true;
}
const bool kNewRecordRows = register_new_record_rows();

ZV_SDK_BENCH(BM_SdkPutUpdate, true, kWriteIterations);
ZV_SDK_BENCH(BM_SdkGet, false, kReadIterations);
ZV_SDK_BENCH(BM_EngineGet, false, kReadIterations);

BENCHMARK(BM_PutPart)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t part = 0; part < 5; ++part) b->Args({kMemory, 1, 1, 0, part});
      b->ArgNames({"dir", "audit", "vec", "pre", "part"});
    })
    ->Setup(open_db)
    ->Teardown(close_db)
    ->Iterations(kWriteIterations);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
