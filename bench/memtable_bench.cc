// Memtable insert and point read from 1, 4 and 8 threads, next to the same
// work on a std::map under a mutex as a sanity baseline; and the release of
// a full memtable once flushed, its values copied into it (as the key-value
// engine's batches write them) or handed over as shared buffers, and a walk
// over all of its entries as a flush reads them; and the order of keys that
// share a long prefix, which merges decide at every step, and their
// equality, which flushes and compactions test of every entry.
#include <benchmark/benchmark.h>

#include "bench/bench_smoke.h"
#include "bench/locked_map.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tervik/memtable/memtable.h"

namespace {

using tervik::InternalValue;
using tervik::Memtable;
using tervik::Slice;

const int64_t kInsertsPerThread = zv::bench::sized<int64_t>(200000, 5000);
const uint64_t kPrefill = zv::bench::sized<uint64_t>(1 << 20, 1 << 12);

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// 16-byte keys in scattered order, 32-byte values (a shared buffer).
Slice key_of(uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(mix(i)));
  return Slice(std::string_view(buf, 16));
}
const Slice& value() {
  static const Slice v(std::string(32, 'v'));
  return v;
}

using zv::bench::LockedMap;

std::shared_ptr<Memtable> g_memtable;
std::unique_ptr<LockedMap> g_map;

void BM_MemtableInsert(benchmark::State& state) {
  if (state.thread_index() == 0) g_memtable = Memtable::create(1);
  uint64_t i = static_cast<uint64_t>(state.thread_index());
  const uint64_t step = static_cast<uint64_t>(state.threads());
  for (auto _ : state) {
    g_memtable->insert(InternalValue::new_value(key_of(i), value(), i));
    i += step;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_memtable.reset();
}

void BM_LockedMapInsert(benchmark::State& state) {
  if (state.thread_index() == 0) g_map = std::make_unique<LockedMap>();
  uint64_t i = static_cast<uint64_t>(state.thread_index());
  const uint64_t step = static_cast<uint64_t>(state.threads());
  for (auto _ : state) {
    g_map->insert(InternalValue::new_value(key_of(i), value(), i));
    i += step;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_map.reset();
}

// Built once, read by every run.
const std::shared_ptr<Memtable>& read_memtable() {
  static std::shared_ptr<Memtable> m = [] {
    auto t = Memtable::create(2);
    for (uint64_t i = 0; i < kPrefill; ++i) t->insert(InternalValue::new_value(key_of(i), value(), i));
    return t;
  }();
  return m;
}
LockedMap& read_map() {
  static LockedMap m;
  static const bool filled = [] {
    for (uint64_t i = 0; i < kPrefill; ++i) m.insert(InternalValue::new_value(key_of(i), value(), i));
    return true;
  }();
  (void)filled;
  return m;
}

void BM_MemtableGet(benchmark::State& state) {
  const auto& m = read_memtable();
  uint64_t i = mix(static_cast<uint64_t>(state.thread_index()) + 17);
  int64_t found = 0;
  for (auto _ : state) {
    i = i * 6364136223846793005ULL + 1442695040888963407ULL;
    found += m->get(key_of((i >> 20) % kPrefill), UINT64_MAX).has_value();
  }
  if (found != state.iterations()) state.SkipWithError("missing key");
  state.SetItemsProcessed(state.iterations());
}

void BM_LockedMapGet(benchmark::State& state) {
  LockedMap& m = read_map();
  uint64_t i = mix(static_cast<uint64_t>(state.thread_index()) + 17);
  int64_t found = 0;
  for (auto _ : state) {
    i = i * 6364136223846793005ULL + 1442695040888963407ULL;
    found += m.get(key_of((i >> 20) % kPrefill), UINT64_MAX);
  }
  if (found != state.iterations()) state.SkipWithError("missing key");
  state.SetItemsProcessed(state.iterations());
}

// Drops a memtable of kPrefill entries; only the drop is timed. range(0)
// 1: values copied into the memtable's arena; 0: each value handed over.
void BM_MemtableDrop(benchmark::State& state) {
  const bool copied = state.range(0) != 0;
  const std::string bytes(100, 'v');
  for (auto _ : state) {
    state.PauseTiming();
    auto table = Memtable::create(1);
    for (uint64_t i = 0; i < kPrefill; ++i) {
      const Slice key = key_of(i);
      if (copied) {
        table->insert(tervik::SkipList::EntryView{key.view(), bytes, i});
      } else {
        table->insert(InternalValue::new_value(key, Slice(bytes), i));
      }
    }
    state.ResumeTiming();
    table.reset();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPrefill));
  state.SetLabel(copied ? "copied values" : "handed-over values");
}

// Reads a memtable of kPrefill entries (values copied in) from first to
// last, as a flush does.
void BM_MemtableWalk(benchmark::State& state) {
  const std::string bytes(100, 'v');
  auto table = Memtable::create(1);
  for (uint64_t i = 0; i < kPrefill; ++i) table->insert(tervik::SkipList::EntryView{key_of(i).view(), bytes, i});
  for (auto _ : state) {
    uint64_t sum = 0;
    tervik::MemtableRange it = table->iter();
    for (tervik::ReadItem item = it.next(); item; item = it.next()) sum += (**item).value.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPrefill));
}

// Key i of the text index's shape: a prefix of 15 bytes that every key
// shares, one of 5,000 tokens (four digits), a record id.
Slice text_shaped_key(uint64_t i) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof(buf), "tx\x01stats-term:tok%04llu\x1f%016llx",
                              static_cast<unsigned long long>(mix(i) % 5000),
                              static_cast<unsigned long long>(mix(i + kPrefill)));
  return Slice(std::string_view(buf, static_cast<size_t>(n)));
}

// Orders kPrefill keys of the text index's shape with the comparison that
// merges and their heaps make at every step: a sort of a shuffled copy.
void BM_KeyOrder(benchmark::State& state) {
  std::vector<Slice> keys;
  keys.reserve(kPrefill);
  for (uint64_t i = 0; i < kPrefill; ++i) keys.push_back(text_shaped_key(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Slice> order = keys;
    state.ResumeTiming();
    std::sort(order.begin(), order.end(), [](const Slice& a, const Slice& b) { return a.compare(b) < 0; });
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPrefill));
}

// Counts the distinct keys of a sorted list of the same shape, each key
// there twice: the equality test a flush and a compaction make of every
// entry against the key before it.
void BM_KeyRuns(benchmark::State& state) {
  std::vector<Slice> keys;
  keys.reserve(2 * kPrefill);
  for (uint64_t i = 0; i < kPrefill; ++i) {
    keys.push_back(text_shaped_key(i));
    keys.push_back(keys.back());
  }
  std::sort(keys.begin(), keys.end(), [](const Slice& a, const Slice& b) { return a.compare(b) < 0; });
  for (auto _ : state) {
    uint64_t runs = 0;
    for (size_t i = 0; i < keys.size(); ++i) runs += i == 0 || !(keys[i] == keys[i - 1]);
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

BENCHMARK(BM_MemtableInsert)->Threads(1)->Threads(4)->Threads(8)->Iterations(kInsertsPerThread)->UseRealTime();
BENCHMARK(BM_LockedMapInsert)->Threads(1)->Threads(4)->Threads(8)->Iterations(kInsertsPerThread)->UseRealTime();
BENCHMARK(BM_MemtableGet)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapGet)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemtableWalk)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemtableDrop)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyOrder)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyRuns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
