// The in-memory backend's ordered tree alone, under the writes a record
// change hands it: per record, one posting per distinct token (namespace,
// token, record key; a ~22-byte value), a read-modify-write of each token's
// term statistics (a few bytes, mostly the same size again), the record's
// document statistics and the namespace's. Batches of 10, 100 and 1,000-token
// Zipf documents are built and sorted beforehand; the tree holds the first
// half of them and the second half is applied one per iteration through
// apply_sorted (the tree refilled when they run out), so the figure is the
// tree's cost per batch at the sizes the record change meets. `held` 1
// keeps a snapshot of every 64th batch's tree, so that writes copy the nodes
// it shares; `cold` 1 evicts the core's caches before each batch.
// ns_per_write is the time over the batches' writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/zipf_docs.h"
#include "src/backends/snapshot_tree.h"

namespace zv {
namespace {

// The statistics keys begin with a marker that sorts after every posting.
const std::string kTermPrefix("\xFFzolva_text_v3\0term\0bench\0", 26);
const std::string kDocPrefix("\xFFzolva_text_v3\0doc\0bench\0", 25);
const std::string kNsKey("\xFFzolva_text_v3\0ns\0bench", 23);

struct Batch {
  std::vector<std::string> keys, values;
  std::vector<SnapshotTree::Write> writes;  // sorted, viewing keys and values
};

Batch record_batch(size_t i, const std::string& doc) {
  Batch b;
  const std::string record_key = "doc-" + std::to_string(i);
  std::unordered_set<std::string> seen;
  size_t from = 0;
  while (from <= doc.size()) {
    size_t to = doc.find(' ', from);
    if (to == std::string::npos) to = doc.size();
    std::string token = doc.substr(from, to - from);
    from = to + 1;
    if (!seen.insert(token).second) continue;
    b.keys.push_back(std::string("bench", 6) + token + std::string(1, '\0') + record_key);
    b.values.push_back(std::string(22, static_cast<char>(i)));
    b.keys.push_back(kTermPrefix + token);
    b.values.push_back(std::string(2, static_cast<char>(seen.size())));
  }
  b.keys.push_back(kDocPrefix + record_key);
  b.values.push_back(std::string(20, 'd'));
  b.keys.push_back(kNsKey);
  b.values.push_back(std::string(6, 'n'));
  std::vector<size_t> order(b.keys.size());
  for (size_t j = 0; j < order.size(); ++j) order[j] = j;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return b.keys[x] < b.keys[y]; });
  for (size_t j : order) b.writes.push_back({b.keys[j], std::optional<std::string_view>(b.values[j])});
  return b;
}

const std::vector<Batch>& batches(size_t tokens) {
  static std::vector<Batch> by_size[3];
  const size_t s = tokens == 10 ? 0 : tokens == 100 ? 1 : 2;
  if (by_size[s].empty()) {
    bench::ZipfDocs gen;
    const size_t n = bench::sized<size_t>(tokens >= 1000 ? 2000 : 20000, 200);
    for (size_t i = 0; i < n; ++i) by_size[s].push_back(record_batch(i, gen.next(tokens)));
  }
  return by_size[s];
}

// The timed step, apart so that a profiler can count it alone
// (valgrind --toggle-collect='*apply_batch*').
[[gnu::noinline]] void apply_batch(SnapshotTree& tree, const Batch& b) { tree.apply_sorted(b.writes); }

// A tree holding the first half of the records' batches.
std::unique_ptr<SnapshotTree> half_filled(const std::vector<Batch>& all) {
  auto tree = std::make_unique<SnapshotTree>();
  for (size_t i = 0; i < all.size() / 2; ++i) tree->apply_sorted(all[i].writes);
  return tree;
}

// Evicts the core's own caches between batches by writing a buffer larger
// than them, as the vector insert that comes before a put's record change
// does: the tree then comes from the shared cache or memory.
void evict_core_caches(std::vector<char>& junk) {
  for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
  benchmark::DoNotOptimize(junk.data());
}

void BM_TreeRecordBatches(benchmark::State& state) {
  const std::vector<Batch>& all = batches(static_cast<size_t>(state.range(0)));
  const bool held = state.range(1) != 0;
  const bool cold = state.range(2) != 0;
  std::vector<char> junk(cold ? size_t{8} << 20 : 0);
  auto tree = half_filled(all);
  std::vector<SnapshotTree::Snapshot> snaps;
  size_t next = all.size() / 2;
  uint64_t writes = 0;
  for (auto _ : state) {
    if (next == all.size()) {
      state.PauseTiming();
      snaps.clear();
      tree = half_filled(all);
      next = all.size() / 2;
      state.ResumeTiming();
    }
    if (held && next % 64 == 0) snaps.push_back(tree->snapshot());
    if (cold) {
      state.PauseTiming();
      evict_core_caches(junk);
      state.ResumeTiming();
    }
    const Batch& b = all[next++];
    apply_batch(*tree, b);
    writes += b.writes.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["ns_per_write"] = benchmark::Counter(
      static_cast<double>(writes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TreeRecordBatches)
    ->ArgNames({"tokens", "held", "cold"})
    ->ArgsProduct({{10, 100, 1000}, {0, 1}, {0}})
    ->Args({100, 0, 1})
    ->UseRealTime();

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
