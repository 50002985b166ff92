// The storage engine's read paths against their parts measured alone:
//   - get of an uncached node vs backend get + metadata decode + header and
//     payload copy; a cache hit vs a shared-lock map lookup plus node copy;
//   - get_many(100) of uncached nodes per node, with record_access of its
//     first 64 ids timed apart; the same from 1 and 8 threads;
//   - scan_all_nodes vs the backend's scan_all + decode + header and payload
//     copy, per node;
//   - record_access for reports of 10 to 10,000 ids;
//   - the targets taken side by side in one benchmark each, the read and its
//     parts interleaved pass by pass and timed in thread CPU time, so a
//     loaded machine skews both sides alike: BM_Target_GetVsParts,
//     BM_Target_GetManyVsGet and BM_Target_ScanVsParts print the ratios the
//     targets bound.
// Parts are consumed the way the read's result is: a scan returns every node
// at once, so the decode and copy parts keep their results for the pass
// (freeing each at once would reuse one hot block, which no scan can); 100
// single gets are held until the batch is done, as get_many's 100 nodes are.
// Nodes carry 10 metadata fields and 384-dim f32 vectors. The index holds the
// storage offsets only (no graph), which is all these reads ask of it. The
// benchmarks whose argument is a backend run over the in-memory backend (0)
// and the key-value engine backend in a scratch directory (1).
#include <benchmark/benchmark.h>

#include <time.h>

#include <mutex>
#include <random>
#include <shared_mutex>

#include "bench/bench_smoke.h"
#include "bench/thread_cpu.h"
#include "platform/fs.h"
#include "src/backends/backend_factory.h"
#include "src/record/node_key.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_node.h"
#include "src/storage/stored_payload.h"

namespace {

using namespace zv;

constexpr size_t kDim = 384;

EngineNode bench_node(NodeId id) {
  EngineNode n = EngineNode::create(id);
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i) v[i] = 0.001f * static_cast<float>((id + i) % 997);
  n.vector = VectorRepr::f32(std::move(v));
  n.set_field("__zolva_namespace", FieldValue::string("bench"));
  n.set_field("__zolva_key", FieldValue::string("key-" + node_id_to_string(id)));
  n.set_field("kind", FieldValue::string("note"));
  n.set_field("score", FieldValue::floating(0.5 * static_cast<double>(id % 7)));
  n.set_field("count", FieldValue::integer(static_cast<int64_t>(id)));
  n.set_field("flag", FieldValue::boolean(id % 2 == 0));
  n.set_field("tags", FieldValue::list_string({"a", "b", "c"}));
  n.set_field("owner", FieldValue::string("someone@example"));
  n.set_field("source", FieldValue::string("benchmark"));
  n.set_field("priority", FieldValue::integer(3));
  return n;
}

std::string scratch_root() { return fs::join(fs::absolute("."), "storage_reads_bench.tmp"); }

std::string scratch_dir(std::string_view name) {
  const std::string dir = fs::join(scratch_root(), std::string(name));
  (void)fs::remove_dir_all(dir);
  (void)fs::create_dir_all(dir);
  return dir;
}

struct Engine {
  std::shared_ptr<StorageEngine> e;
  std::vector<NodeId> ids;
  // `morva_dir` empty: the in-memory backend.
  Engine(size_t n, const std::string& morva_dir) {
    Config c;
    c.backend = BackendKind::kInMemory;
    EngineParts parts = StorageEngine::memory_mode_parts(c);
    if (!morva_dir.empty()) {
      c.backend = BackendKind::kMorva;
      auto b = open_morva_backend(morva_dir, c);
      if (!b.ok()) std::abort();
      parts.backend = std::move(b).value();
    }
    e = StorageEngine::assemble(std::move(parts));
    std::mt19937_64 rng(9);
    for (size_t i = 0; i < n; ++i) {
      const NodeId id = make_node_id(rng(), rng());
      EngineNode node = bench_node(id);
      const uint64_t off = *e->segments[0]->file.append_node(node);
      (void)e->vector_index()->add(id, FilterBitset(), VectorRepr::none(), off);
      (void)e->backend->put(Partition::kDefault, node_key(id),
                            encode_node_metadata(node_metadata_of(node, 1)));
      ids.push_back(id);
    }
  }
};

Engine& point_engine(int64_t backend = 0) {
  static Engine memory(bench::sized<size_t>(20000, 500), "");
  if (backend == 0) return memory;
  static Engine morva(bench::sized<size_t>(20000, 500), scratch_dir("point"));
  return morva;
}
// The same nodes in an engine of their own, for every batch read: get_many
// teaches the co-access warmer, and a warmer that knows companions makes a
// get of point_engine prefetch them into the cache, so its gets would read
// other nodes and hit the cache (whatever ran before them in the process).
Engine& batch_engine(int64_t backend = 0) {
  static Engine memory(bench::sized<size_t>(20000, 500), "");
  if (backend == 0) return memory;
  static Engine morva(bench::sized<size_t>(20000, 500), scratch_dir("batch"));
  return morva;
}

// Whether a get of `f` reads storage alone: nothing cached, nothing learned
// for the prefetch.
bool gets_uncached(const Engine& f) {
  return f.e->node_cache.size() == 0 && f.e->cache_warmer.total_entries() == 0;
}
constexpr const char* kNotUncached = "the gets are not uncached: a node is cached or the warmer knows companions";
Engine& scan_engine(int64_t backend = 0) {
  static Engine memory(bench::sized<size_t>(100000, 1000), "");
  if (backend == 0) return memory;
  static Engine morva(bench::sized<size_t>(100000, 1000), scratch_dir("scan"));
  return morva;
}

const char* backend_label(int64_t backend) { return backend == 0 ? "memory" : "morva"; }

void BM_GetUncached(benchmark::State& state) {
  Engine& f = point_engine(state.range(0));
  state.SetLabel(backend_label(state.range(0)));
  if (!gets_uncached(f)) state.SkipWithError(kNotUncached);
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.e->get(f.ids[i++ % f.ids.size()]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUncached)->Arg(0)->Arg(1);

void BM_Part_BackendGet(benchmark::State& state) {
  Engine& f = point_engine(state.range(0));
  state.SetLabel(backend_label(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.e->backend->get(Partition::kDefault, node_key(f.ids[i++ % f.ids.size()]));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Part_BackendGet)->Arg(0)->Arg(1);

// Over the stored values of the same ids the gets cycle through, as the other
// parts read theirs: decoding one value again and again keeps it in the
// first-level cache, which no get of a node that is not cached enjoys.
// `/0` is that one value, for the decoder's own speed.
void BM_Part_DecodeMetadata(benchmark::State& state) {
  Engine& f = point_engine();
  std::vector<std::string> values;
  const size_t n = state.range(0) == 0 ? 1 : f.ids.size();
  for (size_t k = 0; k < n; ++k) values.push_back(**f.e->backend->get(Partition::kDefault, node_key(f.ids[k])));
  size_t i = 0;
  for (auto _ : state) {
    auto r = decode_node_metadata(values[i++ % n]);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(n == 1 ? "one value" : "the gets' values");
}
BENCHMARK(BM_Part_DecodeMetadata)->Arg(0)->Arg(1);

void BM_Part_HeaderPayloadCopy(benchmark::State& state) {
  Engine& f = point_engine();
  const VectorStoreSegment& seg = *f.e->segments[0];
  std::vector<uint64_t> offsets;
  for (NodeId id : f.ids) offsets.push_back(*f.e->vector_index()->storage_offset(id));
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % f.ids.size();
    std::shared_lock lock(seg.lock);
    auto h = live_header_at(seg.file, offsets[k], f.ids[k]);
    VectorRepr v = copy_payload(seg.file.bytes(), *h);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Part_HeaderPayloadCopy);

void BM_GetCached(benchmark::State& state) {
  Engine& f = point_engine();
  const size_t n = std::min<size_t>(f.ids.size(), 1000);
  for (size_t i = 0; i < n; ++i) f.e->node_cache.put(*f.e->read_stored_node(f.ids[i]).value());
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.e->get(f.ids[i++ % n]);
    benchmark::DoNotOptimize(r);
  }
  for (size_t k = 0; k < n; ++k) f.e->node_cache.remove(f.ids[k]);
}
BENCHMARK(BM_GetCached);

void BM_Part_SharedLookupCopy(benchmark::State& state) {
  Engine& f = point_engine();
  const size_t n = std::min<size_t>(f.ids.size(), 1000);
  std::shared_mutex mu;
  std::unordered_map<NodeId, EngineNode, NodeIdHash> map;
  for (size_t i = 0; i < n; ++i) map.emplace(f.ids[i], *f.e->read_stored_node(f.ids[i]).value());
  size_t i = 0;
  for (auto _ : state) {
    std::shared_lock lock(mu);
    EngineNode copy = map.find(f.ids[i++ % n])->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Part_SharedLookupCopy);

// Batches of 100 consecutive ids read with get_many, the first starting at
// batch number `first_batch`.
void run_get_many_100(benchmark::State& state, Engine& f, size_t first_batch) {
  const size_t batch = std::min<size_t>(100, f.ids.size());
  size_t start = (first_batch * batch) % (f.ids.size() - batch + 1);
  for (auto _ : state) {
    std::span<const NodeId> ids(f.ids.data() + start, batch);
    start = (start + batch) % (f.ids.size() - batch + 1);
    auto r = f.e->get_many(ids);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_GetMany100Uncached(benchmark::State& state) {
  Engine& f = batch_engine(state.range(0));
  state.SetLabel(backend_label(state.range(0)));
  run_get_many_100(state, f, 0);
}
BENCHMARK(BM_GetMany100Uncached)->Arg(0)->Arg(1);

// The same batches from 1 and 8 threads on one engine: every batch reports
// to the one co-access warmer, so the 8-thread rate shows what sharing it
// costs (items per second, all threads together).
void BM_GetMany100UncachedThreads(benchmark::State& state) {
  run_get_many_100(state, batch_engine(), static_cast<size_t>(state.thread_index()) * 997);
}
BENCHMARK(BM_GetMany100UncachedThreads)->UseRealTime()->Threads(1)->Threads(8);

// The record_access share of BM_GetMany100Uncached: the same batches reported
// to a warmer of their own.
void BM_RecordAccessOfGetMany100(benchmark::State& state) {
  Engine& f = point_engine();
  const size_t batch = std::min<size_t>(100, f.ids.size());
  CacheWarmer warmer;
  size_t start = 0;
  for (auto _ : state) {
    warmer.record_access(std::span<const NodeId>(f.ids.data() + start, batch));
    start = (start + batch) % (f.ids.size() - batch + 1);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RecordAccessOfGetMany100);

void BM_RecordAccess(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  CacheWarmer warmer;
  std::vector<NodeId> ids(n);
  uint64_t round = 0;
  for (auto _ : state) {
    // A new id set every 50 reports keeps the map from only growing counts.
    // It is made once per set: filling 10,000 ids on every report timed the
    // filling, not the report.
    if (round % 50 == 0)
      for (size_t i = 0; i < n; ++i) ids[i] = make_node_id(round / 50, i);
    ++round;
    warmer.record_access(ids);
  }
  const uint64_t paired = std::min(n, CacheWarmer::kMaxPairedIds);
  state.counters["pairs_per_report"] = static_cast<double>(paired * (paired - 1) / 2);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordAccess)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

void BM_ScanAllNodes(benchmark::State& state) {
  Engine& f = scan_engine(state.range(0));
  state.SetLabel(backend_label(state.range(0)));
  for (auto _ : state) {
    auto r = f.e->scan_all_nodes();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * f.ids.size());
}
BENCHMARK(BM_ScanAllNodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Part_ScanParts(benchmark::State& state) {
  Engine& f = scan_engine(state.range(1));
  const VectorStoreSegment& seg = *f.e->segments[0];
  const std::string which = state.range(0) == 0 ? "backend" : state.range(0) == 1 ? "decode" : "copy";
  std::vector<KvPair> pairs = *f.e->backend->scan_all(Partition::kDefault);
  std::vector<std::pair<NodeId, uint64_t>> offsets;
  for (const KvPair& p : pairs) {
    const NodeId id = *node_id_from_key(p.key);
    offsets.emplace_back(id, *f.e->vector_index()->storage_offset(id));
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto r = f.e->backend->scan_all(Partition::kDefault);
      benchmark::DoNotOptimize(r);
    } else if (state.range(0) == 1) {
      for (const KvPair& p : pairs) {
        auto m = decode_node_metadata(p.value);
        benchmark::DoNotOptimize(m);
      }
    } else {
      for (const auto& [id, off] : offsets) {
        std::shared_lock lock(seg.lock);
        auto h = live_header_at(seg.file, off, id);
        VectorRepr v = copy_payload(seg.file.bytes(), *h);
        benchmark::DoNotOptimize(v);
      }
    }
  }
  state.SetLabel(which + "/" + backend_label(state.range(1)));
  state.SetItemsProcessed(state.iterations() * f.ids.size());
}
BENCHMARK(BM_Part_ScanParts)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

using bench::thread_cpu_ns;

// The sides of BM_Target_GetVsParts, each one pass of `ids.size()` reads in
// a function of its own, so that a profiler can count each side apart.
[[gnu::noinline]] void gets_pass(StorageEngine& e, std::span<const NodeId> ids) {
  for (NodeId id : ids) {
    auto r = e.get(id);
    benchmark::DoNotOptimize(r);
  }
}
// The key is written on the stack, as the get writes it: a 16-byte string
// is past the inline buffer, so node_key would charge the parts an
// allocation the get does not make.
[[gnu::noinline]] void backend_gets_pass(StorageEngine& e, std::span<const NodeId> ids) {
  char key[kNodeKeyLen];
  for (NodeId id : ids) {
    write_node_key(id, key);
    auto r = e.backend->get(Partition::kDefault, std::string_view(key, kNodeKeyLen));
    benchmark::DoNotOptimize(r);
  }
}
[[gnu::noinline]] void decodes_pass(std::span<const std::string> values) {
  for (const std::string& v : values) {
    auto r = decode_node_metadata(v);
    benchmark::DoNotOptimize(r);
  }
}
[[gnu::noinline]] void copies_pass(const VectorStoreSegment& seg, std::span<const NodeId> ids,
                                   std::span<const uint64_t> offsets) {
  for (size_t k = 0; k < ids.size(); ++k) {
    std::shared_lock lock(seg.lock);
    auto h = live_header_at(seg.file, offsets[k], ids[k]);
    VectorRepr v = copy_payload(seg.file.bytes(), *h);
    benchmark::DoNotOptimize(v);
  }
}

// An uncached get against the sum of its parts, the sides interleaved pass by
// pass in thread CPU time: backend get, decode_node_metadata and the header
// and payload copy, each freeing its result at once as the get's caller does
// here. Every side walks all the engine's ids in the same order, 1,000 per
// pass, the get half the id set ahead of the parts, so no side reads what
// another has just brought into the cache and each sees the working set the
// others see (the decode over the stored values of its ids, the copy over
// their storage offsets, as BM_Part_* do). `get_vs_parts` is the target
// ratio (at most 1.5).
void BM_Target_GetVsParts(benchmark::State& state) {
  Engine& f = point_engine(state.range(0));
  state.SetLabel(backend_label(state.range(0)));
  if (!gets_uncached(f)) state.SkipWithError(kNotUncached);
  const VectorStoreSegment& seg = *f.e->segments[0];
  const size_t n = f.ids.size();
  const size_t pass = std::min<size_t>(1000, n / 2);
  // The ids twice over, so that a pass is one contiguous span.
  std::vector<NodeId> ids(f.ids);
  ids.insert(ids.end(), f.ids.begin(), f.ids.end());
  std::vector<std::string> values;
  std::vector<uint64_t> offsets;
  for (NodeId id : ids) {
    values.push_back(**f.e->backend->get(Partition::kDefault, node_key(id)));
    offsets.push_back(*f.e->vector_index()->storage_offset(id));
  }
  uint64_t get_ns = 0, backend_ns = 0, decode_ns = 0, copy_ns = 0, passes = 0;
  size_t start = 0;
  for (auto _ : state) {
    const size_t at = (start + n / 2) % n;
    start = (start + pass) % n;
    std::span<const NodeId> get_ids(ids.data() + start, pass), part_ids(ids.data() + at, pass);
    uint64_t t = thread_cpu_ns();
    gets_pass(*f.e, get_ids);
    uint64_t u = thread_cpu_ns();
    get_ns += u - t;
    backend_gets_pass(*f.e, part_ids);
    t = thread_cpu_ns();
    backend_ns += t - u;
    decodes_pass(std::span<const std::string>(values.data() + at, pass));
    u = thread_cpu_ns();
    decode_ns += u - t;
    copies_pass(seg, part_ids, std::span<const uint64_t>(offsets.data() + at, pass));
    copy_ns += thread_cpu_ns() - u;
    ++passes;
  }
  if (!gets_uncached(f)) state.SkipWithError(kNotUncached);
  const double reads = static_cast<double>(passes * pass);
  auto per_read = [&](uint64_t ns) { return static_cast<double>(ns) / reads; };
  state.counters["get_ns"] = per_read(get_ns);
  state.counters["backend_ns"] = per_read(backend_ns);
  state.counters["decode_ns"] = per_read(decode_ns);
  state.counters["copy_ns"] = per_read(copy_ns);
  state.counters["get_vs_parts"] = per_read(get_ns) / per_read(backend_ns + decode_ns + copy_ns);
}
BENCHMARK(BM_Target_GetVsParts)->Arg(0)->Arg(1)->Iterations(200)->Repetitions(5);

// get_many(100) of uncached nodes per node, its record_access timed apart (the
// same batch reported to a warmer of its own), against an uncached get of the
// same nodes: the target ratio `batch_vs_get` (at most 1.0) holds the 100
// gets' nodes until the batch is done, as get_many's caller holds its result;
// `batch_vs_get_freed` frees each get's node at once, as BM_GetUncached does.
void BM_Target_GetManyVsGet(benchmark::State& state) {
  Engine& many_engine = batch_engine(state.range(0));
  Engine& get_engine = point_engine(state.range(0));
  state.SetLabel(backend_label(state.range(0)));
  if (!gets_uncached(get_engine)) state.SkipWithError(kNotUncached);
  const size_t batch = std::min<size_t>(100, many_engine.ids.size());
  CacheWarmer warmer;
  uint64_t many_ns = 0, report_ns = 0, held_ns = 0, freed_ns = 0, batches = 0;
  size_t start = 0;
  std::vector<EngineNode> held;
  held.reserve(batch);
  for (auto _ : state) {
    std::span<const NodeId> ids(many_engine.ids.data() + start, batch);
    start = (start + batch) % (many_engine.ids.size() - batch + 1);
    uint64_t t = thread_cpu_ns();
    {
      auto r = many_engine.e->get_many(ids);
      benchmark::DoNotOptimize(r);
    }
    uint64_t u = thread_cpu_ns();
    many_ns += u - t;
    warmer.record_access(ids);
    t = thread_cpu_ns();
    report_ns += t - u;
    for (NodeId id : ids) held.push_back(**get_engine.e->get(id));
    held.clear();
    u = thread_cpu_ns();
    held_ns += u - t;
    for (NodeId id : ids) {
      auto r = get_engine.e->get(id);
      benchmark::DoNotOptimize(r);
    }
    freed_ns += thread_cpu_ns() - u;
    ++batches;
  }
  const double nodes = static_cast<double>(batches * batch);
  const double batch_per_node = static_cast<double>(many_ns - std::min(many_ns, report_ns)) / nodes;
  state.counters["batch_ns"] = batch_per_node;
  state.counters["report_ns"] = static_cast<double>(report_ns) / nodes;
  state.counters["get_held_ns"] = static_cast<double>(held_ns) / nodes;
  state.counters["get_freed_ns"] = static_cast<double>(freed_ns) / nodes;
  state.counters["batch_vs_get"] = batch_per_node / (static_cast<double>(held_ns) / nodes);
  state.counters["batch_vs_get_freed"] = batch_per_node / (static_cast<double>(freed_ns) / nodes);
}
BENCHMARK(BM_Target_GetManyVsGet)->Arg(0)->Arg(1)->Iterations(400)->Repetitions(3);

// scan_all_nodes per node against the sum of its parts in the same pass: the
// backend's scan_all of partition 0, decode_node_metadata of every value and
// the header and payload copy of every node, each part keeping its results
// for the pass as the scan does. `scan_vs_parts` is the target ratio (at
// most 1.5); `scan_vs_parts_freed` takes parts that free each result at once.
void BM_Target_ScanVsParts(benchmark::State& state) {
  Engine& f = scan_engine(state.range(0));
  state.SetLabel(backend_label(state.range(0)));
  const VectorStoreSegment& seg = *f.e->segments[0];
  std::vector<std::pair<NodeId, uint64_t>> offsets;
  {
    std::vector<KvPair> pairs = *f.e->backend->scan_all(Partition::kDefault);
    for (const KvPair& p : pairs) {
      const NodeId id = *node_id_from_key(p.key);
      offsets.emplace_back(id, *f.e->vector_index()->storage_offset(id));
    }
  }
  uint64_t scan_ns = 0, backend_ns = 0, decode_ns = 0, copy_ns = 0, decode_freed_ns = 0,
           copy_freed_ns = 0, passes = 0;
  for (auto _ : state) {
    uint64_t t = thread_cpu_ns();
    {
      auto r = f.e->scan_all_nodes();
      benchmark::DoNotOptimize(r);
    }
    uint64_t u = thread_cpu_ns();
    scan_ns += u - t;
    std::vector<KvPair> pairs = *f.e->backend->scan_all(Partition::kDefault);
    t = thread_cpu_ns();
    backend_ns += t - u;
    {
      std::vector<NodeMetadata> kept;
      kept.reserve(pairs.size());
      for (const KvPair& p : pairs) kept.push_back(*decode_node_metadata(p.value));
      benchmark::DoNotOptimize(kept);
    }
    u = thread_cpu_ns();
    decode_ns += u - t;
    {
      std::vector<VectorRepr> kept;
      kept.reserve(offsets.size());
      for (const auto& [id, off] : offsets) {
        std::shared_lock lock(seg.lock);
        auto h = live_header_at(seg.file, off, id);
        kept.push_back(copy_payload(seg.file.bytes(), *h));
      }
      benchmark::DoNotOptimize(kept);
    }
    t = thread_cpu_ns();
    copy_ns += t - u;
    for (const KvPair& p : pairs) {
      auto m = decode_node_metadata(p.value);
      benchmark::DoNotOptimize(m);
    }
    u = thread_cpu_ns();
    decode_freed_ns += u - t;
    for (const auto& [id, off] : offsets) {
      std::shared_lock lock(seg.lock);
      auto h = live_header_at(seg.file, off, id);
      VectorRepr v = copy_payload(seg.file.bytes(), *h);
      benchmark::DoNotOptimize(v);
    }
    copy_freed_ns += thread_cpu_ns() - u;
    ++passes;
  }
  const double nodes = static_cast<double>(passes * f.ids.size());
  auto per_node = [&](uint64_t ns) { return static_cast<double>(ns) / nodes; };
  state.counters["scan_ns"] = per_node(scan_ns);
  state.counters["backend_ns"] = per_node(backend_ns);
  state.counters["decode_ns"] = per_node(decode_ns);
  state.counters["copy_ns"] = per_node(copy_ns);
  state.counters["scan_vs_parts"] = per_node(scan_ns) / per_node(backend_ns + decode_ns + copy_ns);
  state.counters["scan_vs_parts_freed"] =
      per_node(scan_ns) / per_node(backend_ns + decode_freed_ns + copy_freed_ns);
}
BENCHMARK(BM_Target_ScanVsParts)->Arg(0)->Arg(1)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)fs::remove_dir_all(scratch_root());
  return 0;
}
