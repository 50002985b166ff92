// The plan operators against their parts, over a memory-mode engine on the
// in-memory backend holding nodes of 10 fields:
//   - BM_Target_ScanVsParts: the scan of "*" (open, drain, close) against the
//     sum of its parts measured alone in the same pass: the walk of
//     partition 0's keys, one get_many of every id, one tombstone point read
//     per node and the row copies. Prints the ratio (target: at most 1.3)
//     and the share of CacheWarmer::record_access of every id in the scan.
//   - BM_Target_SortVsStableSort: SortOperator by an Int field (open over a
//     child that hands its rows over, drain) against std::stable_sort of the
//     same rows with a strict comparator. Prints the ratio (target: at most
//     1.5), and the ratio against the sort plus the row copies the
//     operator's next hands out.
// Each pass runs the target and its parts back to back, timed in thread CPU
// time, so a loaded machine skews both sides alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "bench/bench_smoke.h"
#include "bench/thread_cpu.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/storage/storage_engine.h"
#include "src/vov/operators/shaping.h"
#include "src/vov/operators/sources.h"

namespace {

using namespace zv;
using namespace zv::vov;
using bench::thread_cpu_ns;

constexpr size_t kDim = 32;

EngineNode bench_node(NodeId id, int64_t count) {
  EngineNode n = EngineNode::create(id);
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i) v[i] = 0.001f * static_cast<float>((id + i) % 997);
  n.vector = VectorRepr::f32(std::move(v));
  n.set_field("__zolva_namespace", FieldValue::string("bench"));
  n.set_field("__zolva_key", FieldValue::string("key-" + node_id_to_string(id)));
  n.set_field("type", FieldValue::string("note"));
  n.set_field("score", FieldValue::floating(0.5 * static_cast<double>(id % 7)));
  n.set_field("count", FieldValue::integer(count));
  n.set_field("flag", FieldValue::boolean(id % 2 == 0));
  n.set_field("tags", FieldValue::list_string({"a", "b", "c"}));
  n.set_field("owner", FieldValue::string("someone@example"));
  n.set_field("source", FieldValue::string("benchmark"));
  n.set_field("priority", FieldValue::integer(3));
  return n;
}

struct Fixture {
  std::shared_ptr<StorageEngine> engine;
  std::vector<EngineNode> nodes;  // as stored, in insertion order
  explicit Fixture(size_t n) {
    Config c;
    c.backend = BackendKind::kInMemory;
    engine = StorageEngine::assemble(StorageEngine::memory_mode_parts(c));
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < n; ++i) {
      const NodeId id = make_node_id(rng(), rng());
      EngineNode node = bench_node(id, static_cast<int64_t>(rng() % 1000000));
      const uint64_t off = *engine->segments[0]->file.append_node(node);
      (void)engine->vector_index()->add(id, FilterBitset(), VectorRepr::none(), off);
      (void)engine->backend->put(Partition::kDefault, node_key(id),
                                 encode_node_metadata(node_metadata_of(node, 1)));
      nodes.push_back(std::move(node));
    }
  }
};

Fixture& fixture() {
  static Fixture f(bench::sized<size_t>(100000, 2000));
  return f;
}

void BM_Target_ScanVsParts(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t scan_ns = 0, keys_ns = 0, fetch_ns = 0, tomb_ns = 0, copy_ns = 0, warm_ns = 0;
  size_t rows = 0;
  for (auto _ : state) {
    uint64_t t = thread_cpu_ns();
    {
      ScanOperator scan(f.engine, "*");
      if (!scan.open().ok()) state.SkipWithError("open");
      std::vector<EngineNode> out;
      while (true) {
        auto r = scan.next();
        if (!r.ok() || !*r) break;
        out.push_back(std::move(**r));
      }
      (void)scan.close();
      rows = out.size();
      benchmark::DoNotOptimize(out);
    }
    uint64_t u = thread_cpu_ns();
    scan_ns += u - t;
    std::vector<std::string> keys = *f.engine->scan_prefix_keys(Partition::kDefault, "");
    std::vector<NodeId> ids;
    ids.reserve(keys.size());
    for (const std::string& k : keys) ids.push_back(*node_id_from_key(k));
    t = thread_cpu_ns();
    keys_ns += t - u;
    std::vector<EngineNode> got = *f.engine->get_many(ids);
    u = thread_cpu_ns();
    fetch_ns += u - t;
    size_t live = 0;
    char key[kNodeKeyLen];
    for (const EngineNode& n : got) {
      write_node_key(n.id, key);
      live += f.engine->backend->get(Partition::kTombstones, std::string_view(key, kNodeKeyLen))->has_value() ? 0 : 1;
    }
    benchmark::DoNotOptimize(live);
    t = thread_cpu_ns();
    tomb_ns += t - u;
    {
      std::vector<EngineNode> copies;
      for (const EngineNode& n : got) copies.push_back(n);
      benchmark::DoNotOptimize(copies);
    }
    u = thread_cpu_ns();
    copy_ns += u - t;
    f.engine->cache_warmer.record_access(ids);
    t = thread_cpu_ns();
    warm_ns += t - u;
  }
  const double parts = static_cast<double>(keys_ns + fetch_ns + tomb_ns + copy_ns);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["scan_ms"] = static_cast<double>(scan_ns) / 1e6 / state.iterations();
  state.counters["parts_ms"] = parts / 1e6 / state.iterations();
  state.counters["ratio"] = static_cast<double>(scan_ns) / parts;
  state.counters["warmer_share"] = static_cast<double>(warm_ns) / static_cast<double>(scan_ns);
}
BENCHMARK(BM_Target_ScanVsParts)->Unit(benchmark::kMillisecond);

// Hands over its rows (moves, no copies), like a streaming child.
class MovingChild final : public PhysicalOperator {
 public:
  explicit MovingChild(std::vector<EngineNode>* rows) : rows_(rows) {}
  ZolvaStatus open() override { return {}; }
  RowResult next() override {
    if (i_ >= rows_->size()) return std::optional<EngineNode>();
    return std::optional<EngineNode>(std::move((*rows_)[i_++]));
  }
  ZolvaStatus close() override { return {}; }
  std::string describe() const override { return "MovingChild"; }

 private:
  std::vector<EngineNode>* rows_;
  size_t i_ = 0;
};

void BM_Target_SortVsStableSort(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t sort_ns = 0, std_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    std::vector<EngineNode> input = f.nodes;
    uint64_t t = thread_cpu_ns();
    {
      SortOperator sort("count", make_operator<MovingChild>(&input), false);
      (void)sort.open();
      std::vector<EngineNode> out;
      out.reserve(input.size());
      while (true) {
        auto r = sort.next();
        if (!r.ok() || !*r) break;
        out.push_back(std::move(**r));
      }
      (void)sort.close();
      benchmark::DoNotOptimize(out);
    }
    uint64_t u = thread_cpu_ns();
    sort_ns += u - t;
    std::vector<EngineNode> same = f.nodes;
    t = thread_cpu_ns();
    std::stable_sort(same.begin(), same.end(), [](const EngineNode& a, const EngineNode& b) {
      return *a.get_field("count")->if_int() < *b.get_field("count")->if_int();
    });
    u = thread_cpu_ns();
    std_ns += u - t;
    // The operator hands out copies of its buffered rows: timed apart.
    std::vector<EngineNode> out(same.begin(), same.end());
    benchmark::DoNotOptimize(out);
    t = thread_cpu_ns();
    copy_ns += t - u;
  }
  state.counters["sort_ms"] = static_cast<double>(sort_ns) / 1e6 / state.iterations();
  state.counters["stable_sort_ms"] = static_cast<double>(std_ns) / 1e6 / state.iterations();
  state.counters["copies_ms"] = static_cast<double>(copy_ns) / 1e6 / state.iterations();
  // Against the sort alone (the target), and against the sort plus the row
  // copies the operator's next hands out.
  state.counters["ratio"] = static_cast<double>(sort_ns) / static_cast<double>(std_ns);
  state.counters["ratio_with_copies"] =
      static_cast<double>(sort_ns) / static_cast<double>(std_ns + copy_ns);
}
BENCHMARK(BM_Target_SortVsStableSort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
