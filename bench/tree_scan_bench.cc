// The LSM tree's scans and ingestion beside RocksDB and LMDB: over the same
// keys after the flush (RocksDB after a full manual compaction, LMDB as
// loaded), a full scan forwards and backwards, short scans of 100 entries
// from random start keys and prefix scans of 1,000 keys each (entries/s);
// then the ingestion of all keys, sorted, until they are durable and visible
// (bytes/s of user data), against RocksDB's external table writer followed
// by its ingestion of the file. 16-byte keys, 100-byte values, no
// compression, 4 KiB blocks, 10-bit Bloom filters, a 256 MiB block cache on
// both LSM sides. The peers are built in when the build found them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/bench_smoke.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "tervik/tree/ingestion.h"
#include "tervik/tree/tree.h"

#include "bench/tree_peers.h"
#ifdef ZV_BENCH_PEERS
#include <rocksdb/sst_file_writer.h>
#endif

namespace {

using tervik::SeqNoCounter;
using tervik::Slice;
using tervik::Tree;

// Must stay a multiple of kPrefixKeys, or the last prefix would cover fewer keys and the prefix
// scans would abort. It must also not be a multiple of 7919, or scattered() would repeat keys.
const uint64_t kKeys = zv::bench::sized<uint64_t>(1000000, 20000);
constexpr uint64_t kShortScan = 100;
// A prefix of 13 of the 16 digits covers 1,000 keys.
constexpr size_t kPrefixLength = 13;
// Follows from kPrefixLength: the 3 digits left free give 10^3 keys. Change both together.
constexpr uint64_t kPrefixKeys = 1000;
const int64_t kShortScans = zv::bench::sized<int64_t>(100000, 2000);
const int64_t kPrefixScans = zv::bench::sized<int64_t>(1000, 20);
constexpr size_t kValueSize = 100;

// Key i: 16 decimal digits, so that prefixes cover runs of 1,000 keys.
std::string key_of(uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

const std::string& value() {
  static const std::string v(kValueSize, 'v');
  return v;
}

// The n-th key written: a permutation of 0..kKeys-1 (7919 is a prime that
// divides no kKeys), so that writes arrive out of order.
uint64_t scattered(uint64_t n) { return n * 7919 % kKeys; }

// One step of a linear congruential generator modulo 2^64. The low bits of such a generator repeat
// after short periods, so the lowest 20 are dropped. The caller owns the state, so equal seeds
// give equal sequences in the benchmarks of all three stores.
uint64_t next_random(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 20;
}

tervik::TreeConfig tree_config(const std::string& path, const SeqNoCounter& seqno, const SeqNoCounter& visible) {
  return tervik::TreeConfig::create(path, seqno, visible)
      .with_data_block_compression_policy(tervik::CompressionPolicy::disabled())
      .with_data_block_size_policy(tervik::BlockSizePolicy::all(4096))
      .use_cache(tervik::BlockCache::with_capacity_bytes(256ull << 20));
}

// Our tree with every key written in random order and flushed once.
struct OurTree {
  // The whole load goes into one memtable, which is rotated and flushed a single time, so the
  // scans read from table files and not from memory entries.
  OurTree() : tree(open()) {
    const Slice v(value());
    for (uint64_t n = 0; n < kKeys; ++n) {
      tree.append_entry(tervik::InternalValue::new_value(Slice(key_of(scattered(n))), v, seqno.next()));
    }
    auto guard = tree.lock_flush();
    tree.rotate_memtable();
    if (!tree.flush_sealed_memtables(0).ok()) std::abort();
  }
  Tree open() {
    auto t = Tree::open(tree_config(zv::fs::join(dir.path(), "tree"), seqno, visible));
    if (!t.ok()) std::abort();
    return *t;
  }
  // The order of these members matters: open() runs in the initializer of tree and uses the three
  // before it. Destruction goes the other way, so the tree is gone before its folder is removed.
  zv::testing::TempDir dir;
  SeqNoCounter seqno{1};
  SeqNoCounter visible{1};
  Tree tree;
};

// Built on the first call and shared by the scan benchmarks, which call it ahead of their timed
// loops, so the load is not measured.
OurTree& ours() {
  static OurTree t;  // closed at exit, which removes its folder
  return t;
}

// Argument 0 scans forwards, 1 backwards. The sizes are summed so that keys and values are really
// touched, and n restarts with each pass, so the check at the end judges the last one.
void BM_FullScan_Tervik(benchmark::State& state) {
  const bool back = state.range(0) != 0;
  OurTree& t = ours();
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    tervik::KvIter it = t.tree.iter(t.seqno.get());
    n = 0;
    while (tervik::KvItem item = back ? it.next_back() : it.next()) {
      if (!item->ok()) std::abort();
      bytes += (*item)->first.size() + (*item)->second.size();
      ++n;
    }
  }
  if (n != kKeys) state.SkipWithError("wrong count");
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kKeys));
  state.SetLabel(back ? "backward" : "forward");
}

void BM_ShortScans_Tervik(benchmark::State& state) {
  OurTree& t = ours();
  // The RocksDB and LMDB versions use the same seed, so all three scan from the same start keys in
  // the same order.
  uint64_t rnd = 5, n = 0;
  // Taken once before the loop, so an iteration pays for creating an iterator and reading 100
  // entries, not for finding the snapshot.
  const tervik::SuperVersion sv = t.tree.get_version_for_snapshot(t.seqno.get());
  for (auto _ : state) {
    // The modulo leaves room for a whole scan: with 1,000,000 keys the highest start is 999,899,
    // whose 100 entries end at 999,998. Running out of entries is therefore an error.
    const std::string start = key_of(next_random(rnd) % (kKeys - kShortScan));
    tervik::TreeIter it = tervik::TreeIter::create_range(
        sv, tervik::KeyRange{tervik::Bound::included(Slice(start)), tervik::Bound::unbounded()}, t.seqno.get());
    for (uint64_t k = 0; k < kShortScan; ++k) {
      tervik::ReadItem item = it.next();
      if (!item || !item->ok()) std::abort();
      n += (*item)->value.size();
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kShortScan));
}

void BM_PrefixScans_Tervik(benchmark::State& state) {
  OurTree& t = ours();
  uint64_t rnd = 9, n = 0;
  for (auto _ : state) {
    // Rounds the draw to the start of a block of 1,000 keys. With 1,000,000 keys a draw of
    // 1,234,567 gives 567, then key 567000, printed as 0000000000567000, whose first 13 digits are
    // 0000000000567.
    const std::string prefix = key_of(next_random(rnd) % (kKeys / kPrefixKeys) * kPrefixKeys).substr(0, kPrefixLength);
    tervik::TreeIter it = tervik::TreeIter::create_prefix(t.tree.latest_super_version(), prefix);
    uint64_t found = 0;
    while (tervik::ReadItem item = it.next()) {
      if (!item->ok()) std::abort();
      // The same test on the key ends the RocksDB and LMDB loops, so the three do comparable work
      // per entry.
      if (!(*item)->key.user_key.starts_with(prefix)) break;
      ++found;
    }
    if (found != kPrefixKeys) std::abort();
    n += found;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// Timed are the creation of the ingestion, the writes and finish(). Opening an empty tree
// beforehand and taking it down afterwards happen with the clock stopped.
void BM_Ingest_Tervik(benchmark::State& state) {
  const Slice v(value());
  for (auto _ : state) {
    state.PauseTiming();
    // Held through a pointer, as the tree is through an optional, so that both can be destroyed
    // inside the paused part, the tree before its folder.
    auto dir = std::make_unique<zv::testing::TempDir>();
    SeqNoCounter seqno{1}, visible{1};
    auto opened = Tree::open(tree_config(zv::fs::join(dir->path(), "tree"), seqno, visible));
    if (!opened.ok()) std::abort();
    std::optional<Tree> tree(std::move(*opened));
    state.ResumeTiming();
    auto ing = tervik::Ingestion::create(*tree);
    if (!ing.ok()) std::abort();
    // Keys go in ascending order here, unlike the scattered load of the scan benchmarks; zero
    // padding makes numeric order equal byte order.
    for (uint64_t i = 0; i < kKeys; ++i) {
      if (!ing->write(Slice(key_of(i)), v).ok()) std::abort();
    }
    // Finishing uses up the ingestion, hence the move. It stays inside the timed part because the
    // data has to be durable and visible before the clock stops.
    if (!std::move(*ing).finish().ok()) std::abort();
    state.PauseTiming();
    if (!tree->get(key_of(kKeys - 1), visible.get()).ok()) std::abort();
    tree.reset();
    dir.reset();
    state.ResumeTiming();
  }
  // Counts user data alone: 1,000,000 keys are 116,000,000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kKeys * (16 + kValueSize)));
}

#ifdef ZV_BENCH_PEERS

using zv::bench::rocks_options;

// Loads the same keys in the same scattered order as OurTree. Without a write-ahead log the data
// reaches disk through the explicit flush, and the compaction then leaves the scans no overlapping
// files to merge.
struct RocksTree {
  RocksTree() {
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(rocks_options(), zv::fs::join(dir.path(), "rocks"), &raw).ok()) std::abort();
    db.reset(raw);
    rocksdb::WriteOptions w;
    w.disableWAL = true;
    for (uint64_t n = 0; n < kKeys; ++n) {
      if (!db->Put(w, key_of(scattered(n)), value()).ok()) std::abort();
    }
    if (!db->Flush(rocksdb::FlushOptions()).ok()) std::abort();
    rocksdb::CompactRangeOptions c;
    // Rewrites the bottommost level too, which RocksDB may otherwise skip when it sees nothing to
    // gain.
    c.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    if (!db->CompactRange(c, nullptr, nullptr).ok()) std::abort();
  }
  zv::testing::TempDir dir;
  std::unique_ptr<rocksdb::DB> db;
};

RocksTree& rocks() {
  static RocksTree t;  // closed at exit, which removes its folder
  return t;
}

struct LmdbStore {
  LmdbStore() {
    MDB_txn* txn = nullptr;
    for (uint64_t n = 0; n < kKeys; ++n) {
      // A transaction is opened when the previous one has been committed; LMDB permits one write
      // transaction at a time.
      if (txn == nullptr && mdb_txn_begin(env, nullptr, 0, &txn) != 0) std::abort();
      std::string k = key_of(scattered(n));
      MDB_val key{k.size(), k.data()};
      MDB_val val{value().size(), const_cast<char*>(value().data())};
      if (mdb_put(txn, dbi, &key, &val, 0) != 0) std::abort();
      // Commits after 1,000 puts. The second condition catches the last key, so no transaction
      // stays open when kKeys is not a multiple of 1,000.
      if ((n + 1) % 1000 == 0 || n + 1 == kKeys) {
        if (mdb_txn_commit(txn) != 0) std::abort();
        txn = nullptr;
      }
    }
    // The environment is opened with MDB_NOSYNC, so the commits above did not flush. The 1 forces
    // the flush, which LMDB would otherwise omit under that flag.
    if (mdb_env_sync(env, 1) != 0) std::abort();
  }
  zv::testing::TempDir dir;
  // Needs dir, so it comes after it. It owns the environment and closes it; env and dbi below are
  // plain copies of its handles, set before the constructor body uses them.
  zv::bench::LmdbEnv lmdb_env{zv::fs::join(dir.path(), "lmdb")};
  MDB_env* env = lmdb_env.env;
  MDB_dbi dbi = lmdb_env.dbi;
};

LmdbStore& lmdb() {
  static LmdbStore s;  // closed at exit, which removes its folder
  return s;
}

// A read-only LMDB cursor for one scan.
struct LmdbCursor {
  // By default LMDB gives a thread one read transaction at a time, so two of these must not be
  // alive on the same thread. The benchmarks make one per iteration and let it go at the end.
  LmdbCursor() {
    if (mdb_txn_begin(lmdb().env, nullptr, MDB_RDONLY, &txn) != 0) std::abort();
    if (mdb_cursor_open(txn, lmdb().dbi, &cursor) != 0) std::abort();
  }
  ~LmdbCursor() {
    // A cursor of a read-only transaction is not freed with the transaction, so it is closed
    // explicitly.
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }
  // False covers both the end of the data and an error; the callers' counts tell the two apart.
  // Key and value point into the memory map and hold until the transaction ends.
  bool get(MDB_val* k, MDB_val* v, MDB_cursor_op op) { return mdb_cursor_get(cursor, k, v, op) == 0; }
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
};

void BM_FullScan_RocksDB(benchmark::State& state) {
  const bool back = state.range(0) != 0;
  rocksdb::DB& db = *rocks().db;
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    n = 0;
    for (back ? it->SeekToLast() : it->SeekToFirst(); it->Valid(); back ? it->Prev() : it->Next()) {
      bytes += it->key().size() + it->value().size();
      ++n;
    }
  }
  if (n != kKeys) state.SkipWithError("wrong count");
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kKeys));
  state.SetLabel(back ? "backward" : "forward");
}

void BM_FullScan_LMDB(benchmark::State& state) {
  const bool back = state.range(0) != 0;
  uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    LmdbCursor c;
    MDB_val k, v;
    n = 0;
    for (bool ok = c.get(&k, &v, back ? MDB_LAST : MDB_FIRST); ok; ok = c.get(&k, &v, back ? MDB_PREV : MDB_NEXT)) {
      bytes += k.mv_size + v.mv_size;
      ++n;
    }
  }
  if (n != kKeys) state.SkipWithError("wrong count");
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kKeys));
  state.SetLabel(back ? "backward" : "forward");
}

void BM_ShortScans_RocksDB(benchmark::State& state) {
  rocksdb::DB& db = *rocks().db;
  uint64_t rnd = 5, n = 0;
  for (auto _ : state) {
    const std::string start = key_of(next_random(rnd) % (kKeys - kShortScan));
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    it->Seek(start);
    for (uint64_t k = 0; k < kShortScan; ++k, it->Next()) {
      if (!it->Valid()) std::abort();
      n += it->value().size();
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kShortScan));
}

void BM_ShortScans_LMDB(benchmark::State& state) {
  uint64_t rnd = 5, n = 0;
  for (auto _ : state) {
    std::string start = key_of(next_random(rnd) % (kKeys - kShortScan));
    LmdbCursor c;
    // k is both input and output: MDB_SET_RANGE moves to the first key not below it, then
    // overwrites k with the key found.
    MDB_val k{start.size(), start.data()}, v;
    bool ok = c.get(&k, &v, MDB_SET_RANGE);
    // The step also runs after the 100th entry, as it->Next() does in the RocksDB loop. Its result
    // is not looked at, because the count ends the loop first.
    for (uint64_t i = 0; i < kShortScan; ++i, ok = c.get(&k, &v, MDB_NEXT)) {
      if (!ok) std::abort();
      n += v.mv_size;
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kShortScan));
}

void BM_PrefixScans_RocksDB(benchmark::State& state) {
  rocksdb::DB& db = *rocks().db;
  uint64_t rnd = 9, n = 0;
  for (auto _ : state) {
    const std::string prefix = key_of(next_random(rnd) % (kKeys / kPrefixKeys) * kPrefixKeys).substr(0, kPrefixLength);
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    uint64_t found = 0;
    // The prefix is shorter than the keys that begin with it and sorts before them, so Seek lands
    // on the first of its block.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++found;
    if (found != kPrefixKeys) std::abort();
    n += found;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_PrefixScans_LMDB(benchmark::State& state) {
  uint64_t rnd = 9, n = 0;
  for (auto _ : state) {
    std::string prefix = key_of(next_random(rnd) % (kKeys / kPrefixKeys) * kPrefixKeys).substr(0, kPrefixLength);
    LmdbCursor c;
    MDB_val k{prefix.size(), prefix.data()}, v;
    uint64_t found = 0;
    // Seeks like the RocksDB version. LMDB keys carry a length and no terminator, so the prefix
    // test goes through a string_view of that length.
    for (bool ok = c.get(&k, &v, MDB_SET_RANGE);
         ok && std::string_view(static_cast<const char*>(k.mv_data), k.mv_size).starts_with(prefix);
         ok = c.get(&k, &v, MDB_NEXT)) {
      ++found;
    }
    if (found != kPrefixKeys) std::abort();
    n += found;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_Ingest_RocksDB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<zv::testing::TempDir>();
    rocksdb::DB* raw = nullptr;
    const rocksdb::Options options = rocks_options();
    if (!rocksdb::DB::Open(options, zv::fs::join(dir->path(), "rocks"), &raw).ok()) std::abort();
    std::unique_ptr<rocksdb::DB> db(raw);
    const std::string file = zv::fs::join(dir->path(), "ingest.sst");
    state.ResumeTiming();
    // Takes the same options as the database, so the external file gets the same block size,
    // filter and lack of compression.
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
    if (!writer.Open(file).ok()) std::abort();
    // SstFileWriter accepts keys in ascending order alone and refuses others, so scattered()
    // cannot be used here.
    for (uint64_t i = 0; i < kKeys; ++i) {
      if (!writer.Put(key_of(i), value()).ok()) std::abort();
    }
    if (!writer.Finish().ok()) std::abort();
    rocksdb::IngestExternalFileOptions ingest;
    // Lets RocksDB link the file into its folder instead of copying it, so the data is written
    // once.
    ingest.move_files = true;
    if (!db->IngestExternalFile({file}, ingest).ok()) std::abort();
    state.PauseTiming();
    // The database must close before its folder is removed; both happen off the clock.
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kKeys * (16 + kValueSize)));
}

#endif  // ZV_BENCH_PEERS

}  // namespace

// Full scans run once untimed first, so that no row pays for cold pages.
const double kWarmUp = zv::bench::sized(1.0, 0.0);

BENCHMARK(BM_FullScan_Tervik)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUp);
// With a fixed number of iterations and a common seed, the three stores run exactly the same
// scans.
BENCHMARK(BM_ShortScans_Tervik)->Iterations(kShortScans);
BENCHMARK(BM_PrefixScans_Tervik)->Iterations(kPrefixScans)->Unit(benchmark::kMicrosecond);
// Real time, so that waiting for the disk counts as well as processor time.
BENCHMARK(BM_Ingest_Tervik)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef ZV_BENCH_PEERS
BENCHMARK(BM_FullScan_RocksDB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_FullScan_LMDB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_ShortScans_RocksDB)->Iterations(kShortScans);
BENCHMARK(BM_ShortScans_LMDB)->Iterations(kShortScans);
BENCHMARK(BM_PrefixScans_RocksDB)->Iterations(kPrefixScans)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrefixScans_LMDB)->Iterations(kPrefixScans)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ingest_RocksDB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK_MAIN();
