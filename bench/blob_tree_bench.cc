// A blob tree beside RocksDB's integrated blob files: 32,768 values of 8 KiB
// under 16-byte keys (values separated from 4,096 bytes, blob files of 64
// MiB, no compression, RocksDB's write-ahead log off and its blob garbage
// collection on with age cutoff 1.0). Written until durable (the tree by one
// blob ingestion of the sorted keys, RocksDB by puts and a flush); 100,000
// random point reads resolving each value, with a cache larger than the data
// and with one a tenth of its size; a full scan resolving every value; then
// every second key overwritten with a new 8 KiB value (the tree by a second
// blob ingestion, RocksDB by puts and a flush) and compacted until nothing is
// chosen, reporting the time and the bytes on disk per live byte. RocksDB
// runs when the build found it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_smoke.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"
#include "tervik/blob/resolve_indirection.h"
#include "tervik/compaction/strategy.h"
#include "tervik/tree/blob_ingestion.h"
#include "tervik/tree/relocation_choice.h"
#include "tervik/tree/tree_handle.h"

#ifdef ZV_BENCH_PEERS
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/table.h>
#endif

namespace {

using tervik::SeqNoCounter;

const uint64_t kKeys = zv::bench::sized<uint64_t>(32768, 512);
constexpr size_t kValueSize = 8192;
const int64_t kReads = zv::bench::sized<int64_t>(100000, 2000);
// At 32,768 keys this is 32,768 * 8,208 = 268,959,744 bytes. Both cache sizes follow from it, so
// changing the key count keeps their proportion to the data.
const uint64_t kDataBytes = kKeys * (16 + kValueSize);
const uint64_t kWarmCache = 2 * kDataBytes;
const uint64_t kColdCache = kDataBytes / 10;

// Sixteen digits, zero-padded, so that counting i upwards produces keys in sorted order, as the
// ingestion expects them.
std::string key_of(uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

// Value of key i in generation g: 8 KiB that differ per key and generation.
std::string value_of(uint64_t i, uint64_t g) {
  // The filler letter alone repeats between neighbours: key 0 in generation 1 and key 1 in
  // generation 0 both get 'b'. The prefix written next, 0/1 against 1/0, tells them apart. Its
  // terminating zero becomes part of the value, whose length stays 8,192.
  std::string v(kValueSize, static_cast<char>('a' + (i + g) % 26));
  std::snprintf(v.data(), 24, "%llu/%llu", static_cast<unsigned long long>(i), static_cast<unsigned long long>(g));
  return v;
}

// Linear congruential step modulo 2^64. The low 20 bits are dropped because they repeat with short
// periods, and callers take the result modulo kKeys, a power of two, which looks at nothing but
// the lowest bits.
uint64_t next_random(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 20;
}

// Adds up file lengths through all subfolders. A folder that can't be listed or a file whose size
// can't be read counts as zero, so an error shows up as a smaller total and not as a failure.
uint64_t bytes_on_disk(const std::string& path) {
  uint64_t total = 0;
  auto names = zv::fs::list_dir(path);
  if (!names.ok()) return 0;
  for (const std::string& n : *names) {
    const std::string p = zv::fs::join(path, n);
    if (zv::fs::is_dir(p)) {
      total += bytes_on_disk(p);
    } else if (auto s = zv::fs::file_size(p); s.ok()) {
      total += *s;
    }
  }
  return total;
}

// Merges every table into the last level while tables lie above it or a
// blob file is worth relocating; otherwise nothing.
class MergeAll final : public tervik::compaction::CompactionStrategy {
 public:
  std::string_view name() const override { return "MergeAll"; }
  std::vector<tervik::compaction::ConfigEntry> config() const override { return {}; }
  // Collects the ids of all tables in all levels and either merges the whole lot or does nothing.
  // After a full merge into a single last-level run, above_last is false, so from then on blob
  // relocation alone can ask for another round; this is what lets the caller's loop come to an
  // end.
  tervik::compaction::Choice choose(const tervik::Version& v, const tervik::TreeConfig& c,
                                    const tervik::HiddenTableSet&) const override {
    std::vector<uint64_t> ids;
    bool above_last = false;
    for (size_t l = 0; l < v.level_count(); ++l) {
      for (const tervik::RunHandle& run : v.levels()[l]->runs()) {
        for (const tervik::Table& t : run->tables()) ids.push_back(t.id());
        // True for any run outside the last level, and also when the last level itself holds
        // several runs. With seven levels, a run in level 5 sets it, while a lone run in level 6
        // does not.
        if (l + 1 < v.level_count() || v.levels()[l]->runs().size() > 1) above_last = true;
      }
    }
    if (ids.empty()) return tervik::compaction::DoNothing{};
    // Dereferences the separation options without a check, so this strategy suits only trees
    // configured with them, as OurBlobTree::open does.
    auto relocate = tervik::compaction::pick_blob_files_for_relocation(ids, v, *c.kv_separation_opts);
    // A failed relocation pick counts as nothing to relocate, but tables above the last level are
    // merged regardless of its result.
    if (!above_last && (!relocate.ok() || relocate->empty())) return tervik::compaction::DoNothing{};
    return tervik::compaction::Merge{tervik::compaction::Input{
        tervik::compaction::make_id_set(ids), static_cast<uint8_t>(v.level_count() - 1),
        static_cast<uint8_t>(v.level_count() - 1), 64ull << 20}};
  }
};

// A tree in its own temporary folder, with the counters and cache size needed to open it again.
// The folder is declared first and so removed last, after the tree has been closed. The
// constructor opens the tree in its body, when all members exist.
struct OurBlobTree {
  explicit OurBlobTree(uint64_t cache_bytes) : cache_bytes(cache_bytes) { reopen(); }

  void reopen() {
    // The old tree is released before the folder is opened again; assigning the new one directly
    // would have both open at once. The counters live outside the tree, so reads after reopening
    // continue at the same sequence number.
    tree.reset();
    tree.emplace(open(cache_bytes));
  }

  tervik::BlobTree open(uint64_t cache_bytes) {
    tervik::TreeConfig c = tervik::TreeConfig::create(zv::fs::join(dir.path(), "tree"), seqno, visible)
                               .with_data_block_compression_policy(tervik::CompressionPolicy::disabled())
                               .with_data_block_size_policy(tervik::BlockSizePolicy::all(4096))
                               .use_cache(tervik::BlockCache::with_capacity_bytes(cache_bytes));
    tervik::KvSeparationOptions kv;
    kv.separation_threshold = 4096;
    kv.file_target_size = 64ull << 20;
    // Overwriting every second key leaves about half of the generation-0 blob bytes dead, well
    // above this quarter.
    kv.staleness_threshold = 0.25f;
    kv.age_cutoff = 1.0f;
    c.kv_separation_opts = kv;
    auto h = tervik::open_tree(std::move(c));
    if (!h.ok()) std::abort();
    // Copies the tree out of the handle, which ends with this function. std::get throws if the
    // handle holds another kind of tree, so the separation options have to be set before opening.
    return std::get<tervik::BlobTree>(h->tree);
  }
  // Generation g of every key, or of every second key.
  void ingest(uint64_t g, bool every_second) {
    auto ing = tervik::BlobIngestion::create(*tree);
    if (!ing.ok()) std::abort();
    // The order must stay ascending. With every_second the even keys are written, 16,384 of
    // 32,768. Any error aborts, so nothing is measured on a partly loaded tree.
    for (uint64_t i = 0; i < kKeys; i += every_second ? 2 : 1) {
      if (!ing->write(key_of(i), value_of(i, g)).ok()) std::abort();
    }
    if (!std::move(*ing).finish().ok()) std::abort();
  }
  // Reads in two steps: the index lookup finds the item, then the indirection is resolved against
  // the blob files of the same version. Holding sv over both keeps the item and the file list
  // consistent. Callers must ask for loaded keys, as a missing one aborts.
  size_t get(const std::string& key) const {
    const tervik::SuperVersion sv = tree->get_version_for_snapshot(seqno.get());
    auto item = tervik::Tree::get_from_version(sv, key, seqno.get());
    if (!item.ok() || !item->has_value()) std::abort();
    auto kv = tervik::vlog::resolve_indirection(tree->index().id(), sv.version.blob_files(), sv.version.id(),
                                                *tree->index().config().cache, **item);
    if (!kv.ok()) std::abort();
    return kv->second.size();
  }

  zv::testing::TempDir dir;
  SeqNoCounter seqno{1};
  SeqNoCounter visible{1};
  uint64_t cache_bytes;
  std::optional<tervik::BlobTree> tree;
};

// The loaded tree of each cache size, built at its first use and closed at
// exit, which removes its folder.
OurBlobTree& loaded(bool warm) {
  const auto load = [](uint64_t cache_bytes) {
    auto t = std::make_unique<OurBlobTree>(cache_bytes);
    t->ingest(0, false);
    return t;
  };
  // Two separate statics, so a run filtered to one cache size doesn't load the other tree.
  if (warm) {
    static const std::unique_ptr<OurBlobTree> t = load(kWarmCache);
    return *t;
  }
  static const std::unique_ptr<OurBlobTree> t = load(kColdCache);
  return *t;
}

void BM_Write_Tervik(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Opening the tree, and below closing it and removing its folder, happen with the clock
    // stopped; what remains is the ingestion alone.
    auto t = std::make_unique<OurBlobTree>(kWarmCache);
    state.ResumeTiming();
    t->ingest(0, false);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataBytes));
}

void BM_PointReads_Tervik(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  OurBlobTree& t = loaded(warm);
  // The fixed seed gives the same key sequence for both cache sizes and for RocksDB. No separate
  // pass fills the cache before the timed reads begin.
  uint64_t rnd = 7, n = 0;
  for (auto _ : state) n += t.get(key_of(next_random(rnd) % kKeys));
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(warm ? "warm cache" : "cache of a tenth");
}

void BM_FullScan_Tervik(benchmark::State& state) {
  // Shares the warm tree with the point reads, so whatever they left in its cache is still there
  // when they ran first.
  OurBlobTree& t = loaded(true);
  uint64_t n = 0;
  for (auto _ : state) {
    tervik::BlobTreeIter it = t.tree->iter(t.seqno.get());
    // Restarted for each pass, so the count checked after the loop is that of one full scan and
    // not a sum.
    n = 0;
    while (std::optional<tervik::BlobTreeGuard> g = it.next()) {
      auto kv = std::move(*g).into_kv();
      if (!kv.ok() || kv->second.size() != kValueSize) std::abort();
      ++n;
    }
  }
  if (n != kKeys) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kKeys));
}

void BM_OverwriteAndCompact_Tervik(benchmark::State& state) {
  double amplification = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<OurBlobTree>(kWarmCache);
    t->ingest(0, false);
    state.ResumeTiming();
    t->ingest(1, true);
    const auto strategy = std::make_shared<MergeAll>();
    // Each merge installs a new version, so an unchanged id means the strategy chose nothing.
    // Several rounds may be needed, since a blob file can become worth relocating only after a
    // merge has dropped the entries pointing to it.
    for (;;) {
      const uint64_t before = t->tree->index().current_version().id();
      if (!t->tree->index().compact(strategy, t->seqno.get()).ok()) std::abort();
      if (t->tree->index().current_version().id() == before) break;
    }
    state.PauseTiming();
    // Reopened, so that every replaced file has gone with its last holder.
    t->reopen();
    // The overwrites replace values of equal size, so the live data is still kDataBytes. If no old
    // value were reclaimed, the extra 16,384 entries would bring the figure to about 1.5; full
    // reclaim comes close to 1.
    amplification = static_cast<double>(bytes_on_disk(zv::fs::join(t->dir.path(), "tree"))) /
                    static_cast<double>(kDataBytes);
    t.reset();
    state.ResumeTiming();
  }
  state.counters["disk_per_live_byte"] = amplification;
}

BENCHMARK(BM_Write_Tervik)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// The iteration count is fixed so that both cache sizes and both engines do the same number of
// reads. Real time is used because waiting for the disk and work on other threads don't appear in
// this thread's CPU time.
BENCHMARK(BM_PointReads_Tervik)->Arg(1)->Arg(0)->Iterations(kReads)->UseRealTime();
BENCHMARK(BM_FullScan_Tervik)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OverwriteAndCompact_Tervik)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#ifdef ZV_BENCH_PEERS

// The RocksDB counterpart of OurBlobTree, with the same block size, blob threshold and blob file
// size. Here too the folder is declared before the database, so the database closes first.
struct Rocks {
  explicit Rocks(uint64_t cache_bytes) {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = rocksdb::kNoCompression;
    // Leaves the explicit CompactRange as the sole compaction, so none runs in the background
    // during the writes and reads.
    o.disable_auto_compactions = true;
    o.enable_blob_files = true;
    o.min_blob_size = 4096;
    o.blob_file_size = 64ull << 20;
    o.blob_compression_type = rocksdb::kNoCompression;
    o.enable_blob_garbage_collection = true;
    o.blob_garbage_collection_age_cutoff = 1.0;
    // Larger than the roughly 257 MiB loaded, so the puts collect in one memtable and reach disk
    // with the explicit flush.
    o.write_buffer_size = 512ull << 20;
    // One cache serves both blocks and blobs, so cache_bytes limits their total, just as the tree
    // has a single cache.
    const std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(cache_bytes);
    rocksdb::BlockBasedTableOptions t;
    t.block_size = 4096;
    t.block_cache = cache;
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    o.blob_cache = cache;
    rocksdb::DB* raw = nullptr;
    path = zv::fs::join(dir.path(), "rocks");
    if (!rocksdb::DB::Open(o, path, &raw).ok()) std::abort();
    db.reset(raw);
  }
  void write(uint64_t g, bool every_second) {
    rocksdb::WriteOptions w;
    w.disableWAL = true;
    for (uint64_t i = 0; i < kKeys; i += every_second ? 2 : 1) {
      if (!db->Put(w, key_of(i), value_of(i, g)).ok()) std::abort();
    }
    // Without the write-ahead log the puts live in memory until this flush, so it has to belong to
    // the measured write.
    if (!db->Flush(rocksdb::FlushOptions()).ok()) std::abort();
  }
  size_t get(const std::string& key) const {
    std::string v;
    if (!db->Get(rocksdb::ReadOptions(), key, &v).ok()) std::abort();
    return v.size();
  }

  zv::testing::TempDir dir;
  std::string path;
  std::unique_ptr<rocksdb::DB> db;
};

// RocksDB's loaded database of each cache size, as `loaded`.
Rocks& rocks_loaded(bool warm) {
  const auto load = [](uint64_t cache_bytes) {
    auto r = std::make_unique<Rocks>(cache_bytes);
    r->write(0, false);
    return r;
  };
  // Again one static per size, and these databases stay open next to the trees until exit.
  if (warm) {
    static const std::unique_ptr<Rocks> r = load(kWarmCache);
    return *r;
  }
  static const std::unique_ptr<Rocks> r = load(kColdCache);
  return *r;
}

void BM_Write_RocksDB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto r = std::make_unique<Rocks>(kWarmCache);
    state.ResumeTiming();
    r->write(0, false);
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataBytes));
}

void BM_PointReads_RocksDB(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  Rocks& r = rocks_loaded(warm);
  uint64_t rnd = 7, n = 0;
  for (auto _ : state) n += r.get(key_of(next_random(rnd) % kKeys));
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(warm ? "warm cache" : "cache of a tenth");
}

void BM_FullScan_RocksDB(benchmark::State& state) {
  Rocks& r = rocks_loaded(true);
  uint64_t n = 0;
  for (auto _ : state) {
    // A new iterator per pass, scoped to the loop body so that it is gone before the database can
    // be closed.
    std::unique_ptr<rocksdb::Iterator> it(r.db->NewIterator(rocksdb::ReadOptions()));
    n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (it->value().size() != kValueSize) std::abort();
      ++n;
    }
  }
  // Catches a scan that ended early, which the loop condition alone can't tell from reaching the
  // last key.
  if (n != kKeys) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kKeys));
}

void BM_OverwriteAndCompact_RocksDB(benchmark::State& state) {
  double amplification = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = std::make_unique<Rocks>(kWarmCache);
    r->write(0, false);
    state.ResumeTiming();
    r->write(1, true);
    rocksdb::CompactRangeOptions c;
    // Blob garbage collection happens while compaction rewrites the entries. By default files
    // already at the bottom may be skipped; forcing them makes sure old blobs are considered.
    c.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    // The null bounds cover the whole key range and the call waits for completion, so a single
    // call takes the place of the tree's loop.
    if (!r->db->CompactRange(c, nullptr, nullptr).ok()) std::abort();
    state.PauseTiming();
    amplification = static_cast<double>(bytes_on_disk(r->path)) / static_cast<double>(kDataBytes);
    r.reset();
    state.ResumeTiming();
  }
  state.counters["disk_per_live_byte"] = amplification;
}

BENCHMARK(BM_Write_RocksDB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PointReads_RocksDB)->Arg(1)->Arg(0)->Iterations(kReads)->UseRealTime();
BENCHMARK(BM_FullScan_RocksDB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OverwriteAndCompact_RocksDB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();
