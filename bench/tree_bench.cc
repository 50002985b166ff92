// The LSM tree's write path, flush and point reads: one-thread writes of
// random and sequential keys followed by a rotation and a flush, point reads
// of flushed keys (hits and misses) and of keys still in the active memtable,
// appends from 1, 4 and 8 threads, and the worst and mean wait of a point
// read and of an append while registrations install versions (each persist
// syncs a file and its folder). 16-byte keys, 100-byte values, no
// compression, 4 KiB blocks, 10-bit Bloom filters, a 256 MiB block cache.
// When the build found them, the same writes and reads run on RocksDB (same
// settings, its write-ahead log off, one memtable holding everything, then a
// flush) and LMDB (transactions of 1,000 puts, one sync at the end), and the
// memtable reads beside a locked std::map of the same entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/locked_map.h"
#include "bench/tree_peers.h"
#include "platform/testing/temp_dir.h"
#include "tervik/tree/tree.h"

namespace {

using tervik::InternalValue;
using tervik::SeqNoCounter;
using tervik::Slice;
using tervik::Tree;

const uint64_t kKeys = zv::bench::sized<uint64_t>(1000000, 20000);
// Appends of one run, shared among its threads: every thread count fills a
// memtable of the same size, whose depth sets the cost of an insert.
const int64_t kAppendsPerRun = zv::bench::sized<int64_t>(1600000, 40000);
const double kWaitSeconds = zv::bench::sized(1.0, 0.05);
// Point reads run untimed first for this long, so that every row measures a
// block cache that holds the flushed tables (they fit in it), not the first
// load of each block.
const double kReadWarmUp = zv::bench::sized(2.0, 0.0);

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// Key i: 16 hex digits, scattered (random) or in order (sequential). Misses
// use indices past kKeys.
Slice key_of(uint64_t i, bool scattered) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(scattered ? mix(i) : i));
  return Slice(std::string_view(buf, 16));
}

const Slice& value() {
  static const Slice v(std::string(100, 'v'));
  return v;
}

// The next key of a read row: a stored one for hits, one past the stored
// range for misses.
uint64_t next_read(uint64_t& state, bool hits) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (state >> 20) % kKeys + (hits ? 0 : kKeys);
}

// A tree in a fresh folder with its own counters.
struct BenchTree {
  BenchTree() : tree(open(dir.path(), seqno, visible)) {}
  static Tree open(const std::string& path, const SeqNoCounter& seqno, const SeqNoCounter& visible) {
    tervik::TreeConfig config =
        tervik::TreeConfig::create(zv::fs::join(path, "tree"), seqno, visible)
            .with_data_block_compression_policy(tervik::CompressionPolicy::disabled())
            .with_data_block_size_policy(tervik::BlockSizePolicy::all(4096))
            .use_cache(tervik::BlockCache::with_capacity_bytes(256ull << 20));
    auto t = Tree::open(std::move(config));
    if (!t.ok()) std::abort();
    return *t;
  }
  void write(uint64_t n, bool scattered) {
    for (uint64_t i = 0; i < n; ++i) tree.append_entry(InternalValue::new_value(key_of(i, scattered), value(), seqno.next()));
  }
  bool flush() {
    auto guard = tree.lock_flush();
    tree.rotate_memtable();
    return tree.flush_sealed_memtables(0).ok();
  }
  bool get(const Slice& k) {
    auto r = tree.get(k.view(), seqno.get());
    if (!r.ok()) std::abort();
    return r->has_value();
  }

  zv::testing::TempDir dir;
  SeqNoCounter seqno{1};
  SeqNoCounter visible{1};
  Tree tree;
};

// Writes kKeys entries into a fresh store, then makes them durable: for the
// tree, seals and flushes them into synced, registered tables.
template <class Store>
void BM_WriteAndFlush(benchmark::State& state) {
  const bool scattered = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Store>();
    state.ResumeTiming();
    t->write(kKeys, scattered);
    if (!t->flush()) state.SkipWithError("flush failed");
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kKeys));
  state.SetLabel(scattered ? "random" : "sequential");
}

// A store of kKeys random keys, built once per kind and shared by its read
// rows: flushed, or all still in its memtable. Closed at exit, which removes
// its folder.
template <class Store, bool kFlushed>
Store& loaded() {
  static const std::unique_ptr<Store> s = [] {
    auto b = std::make_unique<Store>();
    b->write(kKeys, true);
    if (kFlushed && !b->flush()) std::abort();
    return b;
  }();
  return *s;
}

// Random point reads, hits (range(0) 1) or misses, of a loaded store.
template <class Store, bool kFlushed>
void BM_Get(benchmark::State& state) {
  Store& store = loaded<Store, kFlushed>();
  const bool hits = state.range(0) != 0;
  uint64_t i = 12345, found = 0;
  for (auto _ : state) found += store.get(key_of(next_read(i, hits), true));
  if (found != (hits ? static_cast<uint64_t>(state.iterations()) : 0)) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(hits ? "hits" : "misses");
}

BenchTree* g_append_tree = nullptr;

// Appends of distinct random keys from several threads into one tree.
void BM_TreeAppend(benchmark::State& state) {
  if (state.thread_index() == 0) g_append_tree = new BenchTree();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    g_append_tree->tree.append_entry(InternalValue::new_value(key_of(i++, true), value(), g_append_tree->seqno.next()));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_append_tree;
    g_append_tree = nullptr;
  }
}

// One thread installs versions back to back (registrations of no tables:
// each persists and syncs a version) while this one reads, or appends; the
// counters give the worst and mean wait of one operation in microseconds and
// how many waited over 1 ms. Range(1) 0 runs the same loop without installs:
// on a busy machine its worst wait is what preemption alone costs.
void BM_TreeWaitDuringInstalls(benchmark::State& state) {
  const bool reads = state.range(0) != 0;
  const bool installing = state.range(1) != 0;
  BenchTree& t = loaded<BenchTree, true>();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> installs{0};
  // The snapshot of the latest read, never above one still in use: the
  // installs' version collection must keep what a read in flight needs, as
  // a store's open snapshots hold it back.
  std::atomic<uint64_t> read_snapshot{t.seqno.get()};
  std::thread installer([&] {
    while (installing && !stop.load()) {
      const auto watermark = reads ? read_snapshot.load() : t.seqno.get();
      if (!t.tree.register_tables({}, std::nullopt, std::nullopt, {}, watermark).ok()) std::abort();
      installs.fetch_add(1);
    }
  });
  double worst = 0, total = 0;
  uint64_t i = 99, n = 0, over_1ms = 0;
  for (auto _ : state) {
    i = i * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto start = std::chrono::steady_clock::now();
    if (reads) {
      const auto snapshot = t.seqno.get();
      read_snapshot.store(snapshot);
      benchmark::DoNotOptimize(t.tree.get(key_of((i >> 20) % kKeys, true).view(), snapshot));
    } else {
      t.tree.append_entry(InternalValue::new_value(key_of((i >> 20) % kKeys + 2 * kKeys, true), value(), t.seqno.next()));
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, us);
    total += us;
    over_1ms += us > 1000.0;
    ++n;
  }
  stop.store(true);
  installer.join();
  state.counters["worst_us"] = worst;
  state.counters["mean_us"] = n ? total / static_cast<double>(n) : 0;
  state.counters["over_1ms"] = static_cast<double>(over_1ms);
  state.counters["installs"] = static_cast<double>(installs.load());
  state.SetLabel(std::string(reads ? "get" : "append_entry") + (installing ? "" : ", no installs"));
}

// The locked std::map beside the memtable rows.
struct MapBench {
  void write(uint64_t n, bool scattered) {
    for (uint64_t i = 0; i < n; ++i) map.insert(InternalValue::new_value(key_of(i, scattered), value(), ++seqno));
  }
  bool flush() { return true; }
  bool get(const Slice& k) { return map.get(k, seqno + 1); }

  zv::bench::LockedMap map;
  uint64_t seqno = 0;
};

#ifdef ZV_BENCH_PEERS

rocksdb::Slice rocks_key(const Slice& k) { return rocksdb::Slice(reinterpret_cast<const char*>(k.data()), k.size()); }

// A RocksDB database in a fresh folder.
struct RocksBench {
  RocksBench() {
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(zv::bench::rocks_options(), zv::fs::join(dir.path(), "rocks"), &raw).ok()) std::abort();
    db.reset(raw);
  }
  void write(uint64_t n, bool scattered) {
    rocksdb::WriteOptions w;
    w.disableWAL = true;
    const rocksdb::Slice v(reinterpret_cast<const char*>(value().data()), value().size());
    for (uint64_t i = 0; i < n; ++i) {
      if (!db->Put(w, rocks_key(key_of(i, scattered)), v).ok()) std::abort();
    }
  }
  bool flush() { return db->Flush(rocksdb::FlushOptions()).ok(); }
  bool get(const Slice& k) {
    rocksdb::PinnableSlice out;
    const rocksdb::Status s = db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), rocks_key(k), &out);
    if (!s.ok() && !s.IsNotFound()) std::abort();
    return s.ok();
  }

  zv::testing::TempDir dir;
  std::unique_ptr<rocksdb::DB> db;
};

// LMDB in a fresh folder.
struct LmdbBench {
  void write(uint64_t n, bool scattered) {
    const Slice& v = value();
    MDB_txn* txn = nullptr;
    for (uint64_t i = 0; i < n; ++i) {
      if (txn == nullptr && mdb_txn_begin(lmdb.env, nullptr, 0, &txn) != 0) std::abort();
      const Slice k = key_of(i, scattered);
      MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
      MDB_val val{v.size(), const_cast<uint8_t*>(v.data())};
      if (mdb_put(txn, lmdb.dbi, &key, &val, 0) != 0) std::abort();
      if ((i + 1) % 1000 == 0 || i + 1 == n) {
        if (mdb_txn_commit(txn) != 0) std::abort();
        txn = nullptr;
      }
    }
  }
  bool flush() { return mdb_env_sync(lmdb.env, 1) == 0; }
  // Each read in its own read transaction, as a point read of the tree takes
  // its own view.
  bool get(const Slice& k) {
    MDB_val key{k.size(), const_cast<uint8_t*>(k.data())}, val;
    if (read == nullptr ? mdb_txn_begin(lmdb.env, nullptr, MDB_RDONLY, &read) != 0 : mdb_txn_renew(read) != 0) {
      std::abort();
    }
    const bool found = mdb_get(read, lmdb.dbi, &key, &val) == 0;
    mdb_txn_reset(read);
    return found;
  }
  ~LmdbBench() {
    if (read != nullptr) mdb_txn_abort(read);
  }

  zv::testing::TempDir dir;
  zv::bench::LmdbEnv lmdb{zv::fs::join(dir.path(), "lmdb")};
  MDB_txn* read = nullptr;
};

#endif  // ZV_BENCH_PEERS

}  // namespace

BENCHMARK(BM_WriteAndFlush<BenchTree>)->Name("BM_TreeWriteAndFlush")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Get<BenchTree, true>)->Name("BM_TreeGetFlushed")->Arg(1)->Arg(0)->MinWarmUpTime(kReadWarmUp);
BENCHMARK(BM_Get<BenchTree, false>)->Name("BM_TreeGetMemtable")->Arg(1)->MinWarmUpTime(kReadWarmUp);
BENCHMARK(BM_Get<MapBench, false>)->Name("BM_LockedMapGetMemtable")->Arg(1)->MinWarmUpTime(kReadWarmUp);
#ifdef ZV_BENCH_PEERS
BENCHMARK(BM_WriteAndFlush<RocksBench>)->Name("BM_RocksWriteAndFlush")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteAndFlush<LmdbBench>)->Name("BM_LmdbWrite")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Get<RocksBench, true>)->Name("BM_RocksGetFlushed")->Arg(1)->Arg(0)->MinWarmUpTime(kReadWarmUp);
BENCHMARK(BM_Get<LmdbBench, true>)->Name("BM_LmdbGet")->Arg(1)->Arg(0)->MinWarmUpTime(kReadWarmUp);
BENCHMARK(BM_Get<RocksBench, false>)->Name("BM_RocksGetMemtable")->Arg(1)->MinWarmUpTime(kReadWarmUp);
#endif
BENCHMARK(BM_TreeAppend)->Threads(1)->Iterations(kAppendsPerRun)->UseRealTime();
BENCHMARK(BM_TreeAppend)->Threads(4)->Iterations(kAppendsPerRun / 4)->UseRealTime();
BENCHMARK(BM_TreeAppend)->Threads(8)->Iterations(kAppendsPerRun / 8)->UseRealTime();
BENCHMARK(BM_TreeWaitDuringInstalls)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0})->MinTime(kWaitSeconds)->UseRealTime();

BENCHMARK_MAIN();
