// The in-memory scalar index on records shaped like those of the scale
// benchmark (bench/python/scale.py): a 200-byte payload, a key, the
// timestamps and version, and five metadata fields (a topic of 20 values,
// an int of 1,000, a float of 97, a bool, a list of two of 50 words).
//  - fill: the open's fill of a fresh index with 100,000 nodes, 512 a
//    call (nodes/s), with the heap bytes the filled index holds per node
//    (heap_per_node, from the allocator's own count);
//  - fill_given: the same with the field maps given up to the index, as
//    the open gives its decoded maps (new values moved in, not copied);
//  - update: a put replacing a stored node (its old fields out, then the
//    new in, values moving), on an index of 100,000 nodes;
//  - remove_node: a delete and the node written back, on the same index;
//  - first_update: the first put replacing a stored node after the fill,
//    whose old values leave lists never removed from before (the
//    namespace's, the bool's, the topic's: 100,000, 50,000 and 5,000 ids).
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

// Records [0, n) at `version`, with their ids.
struct Records {
  Records(size_t n, uint64_t version) {
    ids.reserve(n);
    fields.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(id_of(i));
      fields.push_back(record_fields(i, version));
    }
  }
  std::vector<NodeId> ids;
  std::vector<FieldMap> fields;
};

// Fills `index` with the records, 512 a call, as the open does; with
// `given`, the records' maps are given up to the index.
void fill(ScalarIndex& index, Records& records, bool given) {
  constexpr size_t kChunk = 512;
  std::vector<ScalarIndex::NodeChange> changes;
  ScalarIndex::ApplyScratch scratch;
  for (size_t at = 0; at < records.ids.size(); at += kChunk) {
    changes.clear();
    for (size_t i = at; i < std::min(records.ids.size(), at + kChunk); ++i)
      changes.push_back({records.ids[i], nullptr, &records.fields[i], given ? &records.fields[i] : nullptr});
    index.apply(changes, &scratch);
  }
}

constexpr size_t kNodes = 100'000;

void fill_bench(benchmark::State& state, bool given) {
  const Records source(bench::sized<size_t>(kNodes, 2000), 1);
  const double n = static_cast<double>(source.ids.size());
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = heap_in_use();
    Records records = source;
    state.ResumeTiming();
    auto index = std::make_unique<ScalarIndex>();
    index->expect_nodes(records.ids.size());
    fill(*index, records, given);
    state.PauseTiming();
    // What the index holds: a given map's values moved in count once the
    // maps are gone.
    records = Records(0, 1);
    state.counters["heap_per_node"] = static_cast<double>(heap_in_use() - before) / n;
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * n));
}

void BM_Fill(benchmark::State& state) { fill_bench(state, false); }
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);

void BM_FillGiven(benchmark::State& state) { fill_bench(state, true); }
BENCHMARK(BM_FillGiven)->Unit(benchmark::kMillisecond);

// An index of the records at version 1, and the first of them at version
// 2: the puts move them from one version to the other and back.
struct Stored {
  Stored() : v1(bench::sized<size_t>(kNodes, 2000), 1), v2(bench::sized<size_t>(10'000, 500), 2) {
    fill(index, v1, false);
  }
  Records v1;
  Records v2;
  ScalarIndex index;
};

void BM_Update(benchmark::State& state) {
  Stored s;
  const size_t n = s.v2.ids.size();
  size_t i = 0;
  bool forward = true;
  for (auto _ : state) {
    const FieldMap& from = forward ? s.v1.fields[i] : s.v2.fields[i];
    const FieldMap& to = forward ? s.v2.fields[i] : s.v1.fields[i];
    const ScalarIndex::NodeChange gone{s.v1.ids[i], &from, nullptr};
    s.index.apply({&gone, 1});
    const ScalarIndex::NodeChange added{s.v1.ids[i], nullptr, &to};
    s.index.apply({&added, 1});
    if (++i == n) {
      i = 0;
      forward = !forward;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update)->Unit(benchmark::kMicrosecond);

// A delete and the node's return, as one item.
void BM_RemoveNode(benchmark::State& state) {
  Stored s;
  size_t i = 0;
  for (auto _ : state) {
    s.index.remove_node(s.v1.ids[i]);
    const ScalarIndex::NodeChange back{s.v1.ids[i], nullptr, &s.v1.fields[i]};
    s.index.apply({&back, 1});
    i = (i + 1) % s.v1.ids.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveNode)->Unit(benchmark::kMicrosecond);

void BM_FirstUpdate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Stored>();
    state.ResumeTiming();
    const ScalarIndex::NodeChange gone{s->v1.ids[0], &s->v1.fields[0], nullptr};
    s->index.apply({&gone, 1});
    const ScalarIndex::NodeChange added{s->v1.ids[0], nullptr, &s->v2.fields[0]};
    s->index.apply({&added, 1});
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstUpdate)->Unit(benchmark::kMicrosecond)->Iterations(bench::sized<int64_t>(9, 1));

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
