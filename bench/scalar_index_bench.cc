// The in-memory scalar index on records shaped like those of the scale
// benchmark (bench/python/scale.py): a 200-byte payload, a key, the
// timestamps and version, and five metadata fields (a topic of 20 values,
// an int of 1,000, a float of 97, a bool, a list of two of 50 words).
//  - fill: the open's fill of a fresh index, 512 nodes a call (nodes/s),
//    with the heap bytes the filled index holds per node (heap_per_node,
//    from the allocator's own count);
//  - update: a put replacing a stored node (its old fields out, the new in,
//    values moving), one node a call, on an index of 100,000 nodes;
//  - remove_node: a delete, on the same index.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "src/record/engine_node.h"
#include "src/record/memory_record.h"
#include "src/record/node_key.h"
#include "src/storage/scalar_index.h"

namespace zv {
namespace {

constexpr const char* kWords[] = {"the", "of", "memory", "agent", "a", "record", "store", "to",
                                  "and", "in", "is", "that", "for", "it", "with", "as", "was",
                                  "on", "be", "at", "by", "this", "had", "not", "are", "but",
                                  "from", "or", "have", "an", "they", "which", "one", "you",
                                  "were", "her", "all", "she", "there", "would", "their", "we",
                                  "him", "been", "has", "when", "who", "will", "more", "no"};
constexpr size_t kWordCount = std::size(kWords);

// The fields of record `i` at `version`: the payload and the numbers move
// with the version, the key and namespace do not.
FieldMap record_fields(size_t i, uint64_t version) {
  MemoryRecord r;
  r.ns = "scale";
  r.key = "r" + std::to_string(i);
  uint64_t x = i * 0x9E3779B97F4A7C15ull + version;
  while (r.payload.size() < 200) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    r.payload += kWords[(x >> 33) % kWordCount];
    r.payload += ' ';
  }
  r.payload.resize(200);
  r.created_at_ms = 1'700'000'000'000 + i;
  r.updated_at_ms = r.created_at_ms + version;
  r.version = version;
  const size_t j = i + version;
  r.metadata["topic"] = FieldValue::string("topic" + std::to_string((j * 7919) % 20));
  r.metadata["n"] = FieldValue::integer(static_cast<int64_t>(j % 1000));
  r.metadata["score"] = FieldValue::floating(static_cast<double>(j % 97) / 97.0);
  r.metadata["flag"] = FieldValue::boolean(j % 2 == 0);
  r.metadata["tags"] = FieldValue::list_string({kWords[j % 50], kWords[(j / 50) % 50]});
  return r.into_node().fields;
}

NodeId id_of(size_t i) { return record_node_id("scale", "r" + std::to_string(i)); }

size_t heap_in_use() { return mallinfo2().uordblks; }

// Fills `index` with records [0, n), 512 a call, as the open does.
void fill(ScalarIndex& index, size_t n) {
  constexpr size_t kChunk = 512;
  std::vector<FieldMap> fields(kChunk);
  std::vector<ScalarIndex::NodeChange> changes;
  for (size_t at = 0; at < n; at += kChunk) {
    changes.clear();
    for (size_t i = at; i < std::min(n, at + kChunk); ++i) {
      fields[i - at] = record_fields(i, 1);
      changes.push_back({id_of(i), nullptr, &fields[i - at]});
    }
    index.apply(changes);
  }
}

void BM_Fill(benchmark::State& state) {
  const size_t n = bench::sized<size_t>(static_cast<size_t>(state.range(0)), 2000);
  double per_node = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    auto index = std::make_unique<ScalarIndex>();
    fill(*index, n);
    per_node = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    state.counters["heap_free_mb"] = static_cast<double>(mallinfo2().fordblks) / 1e6;
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["heap_per_node"] = per_node;
}
BENCHMARK(BM_Fill)->Arg(100'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A stored version per node, as the put path reads it back.
struct Stored {
  explicit Stored(size_t n) : n(n) {
    fill(index, n);
    current.reserve(n);
    for (size_t i = 0; i < n; ++i) current.push_back(record_fields(i, 1));
  }
  size_t n;
  ScalarIndex index;
  std::vector<FieldMap> current;
};

void BM_Update(benchmark::State& state) {
  Stored s(bench::sized<size_t>(100'000, 2000));
  size_t i = 0;
  uint64_t version = 2;
  for (auto _ : state) {
    state.PauseTiming();
    FieldMap next = record_fields(i, version);
    state.ResumeTiming();
    const ScalarIndex::NodeChange gone{id_of(i), &s.current[i], nullptr};
    s.index.apply({&gone, 1});
    const ScalarIndex::NodeChange added{id_of(i), nullptr, &next};
    s.index.apply({&added, 1});
    state.PauseTiming();
    s.current[i] = std::move(next);
    if (++i == s.n) {
      i = 0;
      ++version;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update)->Unit(benchmark::kMicrosecond);

void BM_RemoveNode(benchmark::State& state) {
  Stored s(bench::sized<size_t>(100'000, 2000));
  size_t i = 0;
  for (auto _ : state) {
    s.index.remove_node(id_of(i));
    state.PauseTiming();
    const ScalarIndex::NodeChange back{id_of(i), nullptr, &s.current[i]};
    s.index.apply({&back, 1});
    i = (i + 1) % s.n;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveNode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
