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
//    audit line;
//  - EmbeddedDb::supersede of preloaded records, each row right after the
//    put update row of the same mode, whose time it prints its ratio to;
//  - EmbeddedDb::purge_expired of 10,000 expired records among 100,000
//    (no dense vectors, sparse vectors on half), printing its time per
//    purged record over a single del's in the same store (ratio_to_del,
//    target at most 1.0), and of 1,000 expired records among 10,000 and
//    among 100,000 (ratio_to_small_store on the larger, target at most 1.3:
//    the candidates come from the scalar index, not a scan), also with the
//    live records carrying an expiry not yet reached (memory mode); the
//    same two purges again in interleaved pairs, each in a freshly loaded
//    store, printing the medians of the pairs' ratios (processor time and
//    clock).
// Records per second are the items/s column; per-record times the Time
// column. A put row whose insert row ran in the same run (same mode,
// vectors, preload and threads) prints ratio_to_insert, the figure of the
// put target.
// Under ZV_BENCH_SMOKE=1 a few hundred records per database, and a
// hundredth of the purge rows' sizes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/bench_smoke.h"
#include "bench/thread_cpu.h"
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

// A new database of the mode (directory: the durable test backend), with
// or without the audit log, in a scratch directory when it needs one.
void open_bench_db(int64_t mode, bool audit, std::unique_ptr<bench::ScratchDir>* dir,
                   std::optional<EmbeddedDb>* out) {
  Config config;
  EngineOpenSeams seams;
  if (mode == kDirectory) {
    *dir = std::make_unique<bench::ScratchDir>("zv_sdk_records_bench_");
    config.storage_path = fs::join((*dir)->path, "db");
    config.backend = BackendKind::kMorva;
    seams.factories = testing::durable_factory_table();
  } else {
    config.backend = BackendKind::kInMemory;
  }
  if (audit) {
    if (!*dir) *dir = std::make_unique<bench::ScratchDir>("zv_sdk_records_bench_");
    config.audit_log_path = fs::join((*dir)->path, "audit.log");
    config.audit_max_bytes = uint64_t{1} << 40;
  }
  auto db = EmbeddedDb::open_with_config(config, seams);
  if (!db.ok()) std::abort();
  out->emplace(std::move(db).value());
}

// Args: mode, audit (0/1), vectors (0/1), preload (0/1).
void open_db(const benchmark::State& state) {
  g_db = new BenchDb;
  open_bench_db(state.range(0), state.range(1) != 0, &g_db->dir, &g_db->db);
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

// Seconds per record of the one-thread put update rows, by mode, audit and
// vectors, for the supersede rows that run after them.
std::map<std::tuple<int64_t, int64_t, int64_t>, double> g_put_update_seconds;

void BM_SdkPutUpdate(benchmark::State& state) {
  const auto& templates = g_db->templates[state.thread_index()];
  const auto& keys = g_db->keys;
  const size_t threads = static_cast<size_t>(state.threads());
  size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Each thread updates its own keys; the payload differs from the stored
    // one, so old postings go and new ones come.
    const size_t k = (i * threads + static_cast<size_t>(state.thread_index())) % keys.size();
    MemoryInput in = templates[(i * 7 + 1) % kTemplates];
    in.key = keys[k];
    ++i;
    if (!g_db->db->put(std::move(in)).ok()) state.SkipWithError("put failed");
  }
  if (state.threads() == 1) {
    g_put_update_seconds[{state.range(0), state.range(1), state.range(2)}] =
        seconds_per_record(state, start);
  }
  state.SetItemsProcessed(state.iterations());
}

// Supersedes preloaded records, each by the last preloaded one (a rewrite
// of the old record's lifecycle fields as its next version, no index work).
void BM_SdkSupersede(benchmark::State& state) {
  const auto& keys = g_db->keys;
  const std::string& successor = keys.back();
  size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!g_db->db->supersede("bench", keys[i++ % (keys.size() - 1)], successor).ok()) {
      state.SkipWithError("supersede failed");
    }
  }
  const auto put = g_put_update_seconds.find({state.range(0), state.range(1), state.range(2)});
  if (put != g_put_update_seconds.end() && put->second > 0) {
    state.counters["ratio_to_put"] = seconds_per_record(state, start) / put->second;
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

// --- The expiry purge ---

const size_t kPurgeStore = bench::sized<size_t>(100000, 1000);
const size_t kPurgeSmallStore = bench::sized<size_t>(10000, 100);
const size_t kPurgeExpired = bench::sized<size_t>(10000, 100);
const size_t kPurgeFewExpired = bench::sized<size_t>(1000, 10);
const size_t kPurgeDeletes = bench::sized<size_t>(1000, 10);

// A database of `records` records of the templates' shape without dense
// vectors, sparse vectors on every other one, `expired` of them spread
// evenly and expired by the time it returns; the others without expiry, or
// with one a day away when `live_ttl`; the keys of the others.
struct PurgeStore {
  std::unique_ptr<bench::ScratchDir> dir;
  std::optional<EmbeddedDb> db;
  std::vector<std::string> live_keys;
};

void load_purge_store(int64_t mode, size_t records, size_t expired, PurgeStore* store,
                      bool live_ttl = false) {
  open_bench_db(mode, false, &store->dir, &store->db);
  const std::vector<MemoryInput> templates = make_templates(77, false);
  const size_t every = records / expired;
  std::mt19937_64 rng(5);
  std::vector<MemoryInput> chunk;
  for (size_t i = 0; i < records; ++i) {
    MemoryInput in = templates[i % kTemplates];
    in.key = "p" + std::to_string(i);
    if (i % 2 == 1) {
      SparseVector sv;
      for (int d = 0; d < 8; ++d) sv[static_cast<uint32_t>(rng() % 5000)] = 0.5f;
      in.sparse_vector = std::move(sv);
    }
    if (i % every == every / 2) {
      in.ttl_ms = 1;
    } else {
      if (live_ttl) in.ttl_ms = 86'400'000;
      store->live_keys.push_back(in.key);
    }
    chunk.push_back(std::move(in));
    if (chunk.size() == 10000 || i + 1 == records) {
      if (!store->db->put_batch(std::move(chunk)).ok()) std::abort();
      chunk.clear();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // every TTL has run out
  // The load freed many small blocks; glibc merges them on the first larger
  // allocation after it, which would bill the timed operation for the load.
  // Trimming merges them into its list of unsorted free blocks, which any
  // allocation that no small free block fits walks and files, at most 10,000
  // blocks a call: a store's worth of blocks would be filed by the timed
  // operation's allocations. These calls file them here (64 KiB: past the
  // small sizes, below the size glibc maps apart; a call with nothing left
  // to file costs little).
  malloc_trim(0);
  for (int i = 0; i < 4096; ++i) {
    void* files_free_blocks = std::malloc(64 << 10);
    benchmark::DoNotOptimize(files_free_blocks);
    std::free(files_free_blocks);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Args: mode. The store of kPurgeStore records with kPurgeExpired expired:
// kPurgeDeletes single dels of live records (del_us, per record), then the
// purge (the row's time; purge_us per purged record, and its ratio).
void BM_PurgeBesideDel(benchmark::State& state) {
  PurgeStore store;
  load_purge_store(state.range(0), kPurgeStore, kPurgeExpired, &store);
  for (auto _ : state) {
    std::mt19937_64 rng(9);
    const auto del_start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kPurgeDeletes; ++i) {
      auto gone = store.db->del("bench", store.live_keys[rng() % store.live_keys.size()]);
      if (!gone.ok()) state.SkipWithError("del failed");
    }
    const double del_seconds = seconds_since(del_start) / static_cast<double>(kPurgeDeletes);
    const auto start = std::chrono::steady_clock::now();
    auto purged = store.db->purge_expired();
    const double seconds = seconds_since(start);
    if (!purged.ok() || *purged != kPurgeExpired) state.SkipWithError("purge failed");
    state.SetIterationTime(seconds);
    const double per_record = seconds / static_cast<double>(kPurgeExpired);
    state.counters["del_us"] = del_seconds * 1e6;
    state.counters["purge_us"] = per_record * 1e6;
    state.counters["ratio_to_del"] = per_record / del_seconds;
  }
  (void)store.db->close();
}

// Purge seconds of kPurgeFewExpired records among kPurgeSmallStore, by mode
// and live records' expiry.
std::map<std::pair<int64_t, int64_t>, double> g_small_store_purge_seconds;

// Args: mode, store size, live records with an expiry a day away (0/1: the
// expiry field then holds a value per record, most not reached).
// kPurgeFewExpired expired records; the larger store's row prints its time
// over the smaller's.
void BM_PurgeScaling(benchmark::State& state) {
  PurgeStore store;
  const size_t records = static_cast<size_t>(state.range(1));
  const std::pair<int64_t, int64_t> row{state.range(0), state.range(2)};
  load_purge_store(state.range(0), records, kPurgeFewExpired, &store, state.range(2) != 0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto purged = store.db->purge_expired();
    const double seconds = seconds_since(start);
    if (!purged.ok() || *purged != kPurgeFewExpired) state.SkipWithError("purge failed");
    state.SetIterationTime(seconds);
    if (records == kPurgeSmallStore) {
      g_small_store_purge_seconds[row] = seconds;
    } else if (auto small = g_small_store_purge_seconds.find(row);
               small != g_small_store_purge_seconds.end() && small->second > 0) {
      state.counters["ratio_to_small_store"] = seconds / small->second;
    }
  }
  (void)store.db->close();
}

const int kPurgePairs = bench::sized<int>(9, 2);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Args: mode, live records with an expiry a day away (0/1). The scaling
// rows' purges of kPurgeFewExpired records among kPurgeSmallStore and among
// kPurgeStore, repeated in kPurgePairs interleaved pairs, each purge in a
// store loaded for it alone as those rows load theirs (which size goes
// first alternates). One purge of about a hundred milliseconds is noisy:
// the row prints the medians of the pairs' ratios, of the thread's
// processor time (ratio_cpu: it leaves out the time other processes hold
// the core) and of the clock (ratio_wall), with each size's median times.
void BM_PurgeScalingPairs(benchmark::State& state) {
  const bool live_ttl = state.range(1) != 0;
  for (auto _ : state) {
    std::vector<double> ratio_cpu, ratio_wall, small_ms, large_ms;
    for (int pair = 0; pair < kPurgePairs; ++pair) {
      double cpu[2] = {0, 0};
      double wall[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const int which = (pair + k) % 2;  // 0: the small store
        PurgeStore store;
        load_purge_store(state.range(0), which == 0 ? kPurgeSmallStore : kPurgeStore,
                         kPurgeFewExpired, &store, live_ttl);
        const uint64_t cpu_start = bench::thread_cpu_ns();
        const auto start = std::chrono::steady_clock::now();
        auto purged = store.db->purge_expired();
        wall[which] = seconds_since(start);
        cpu[which] = static_cast<double>(bench::thread_cpu_ns() - cpu_start) * 1e-9;
        if (!purged.ok() || *purged != kPurgeFewExpired) state.SkipWithError("purge failed");
        (void)store.db->close();
      }
      ratio_cpu.push_back(cpu[1] / cpu[0]);
      ratio_wall.push_back(wall[1] / wall[0]);
      small_ms.push_back(cpu[0] * 1e3);
      large_ms.push_back(cpu[1] * 1e3);
    }
    state.SetIterationTime(median(large_ms) * 1e-3);
    state.counters["ratio_cpu"] = median(ratio_cpu);
    state.counters["ratio_wall"] = median(ratio_wall);
    state.counters["small_cpu_ms"] = median(small_ms);
    state.counters["large_cpu_ms"] = median(large_ms);
  }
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
BENCHMARK(BM_SdkSupersede)
    ->Apply([](benchmark::internal::Benchmark* b) { write_args(b, false); })
    ->Setup(open_db)
    ->Teardown(close_db)
    ->Iterations(kWriteIterations)
    ->UseRealTime();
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

BENCHMARK(BM_PurgeBesideDel)
    ->Arg(kMemory)
    ->Arg(kDirectory)
    ->ArgNames({"dir"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgeScaling)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t mode : {kMemory, kDirectory}) {
        for (size_t records : {kPurgeSmallStore, kPurgeStore}) {
          b->Args({mode, static_cast<int64_t>(records), 0});
        }
      }
      for (size_t records : {kPurgeSmallStore, kPurgeStore}) {
        b->Args({kMemory, static_cast<int64_t>(records), 1});
      }
      b->ArgNames({"dir", "records", "live_ttl"});
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PurgeScalingPairs)
    ->Args({kMemory, 0})
    ->Args({kMemory, 1})
    ->ArgNames({"dir", "live_ttl"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
