#include "src/storage/engine_open.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <tbb/task_arena.h>

#include "platform/file_system.h"
#include "platform/fs.h"
#include "platform/fs_durable.h"
#include "platform/heap_release.h"
#include "platform/log.h"
#include "src/index/hnsw_index.h"
#include "src/backends/partition_walk.h"
#include "src/index/index_persistence.h"
#include "src/record/field_refill.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/runtime/hardware.h"
#include "src/runtime/operational_counters.h"
#include "src/storage/checkpoint_store.h"
#include "src/storage/edge_labels.h"
#include "src/storage/path_check.h"
#include "src/storage/run_together.h"
#include "src/storage/index_rebuild.h"
#include "src/storage/memory_gauges.h"
#include "src/storage/open_record_pass.h"
#include "src/storage/schema_marker.h"
#include "src/storage/store_check.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_entries_scan.h"
#include "src/storage/wal_replay.h"
#include "src/wal/wal_shard_files.h"

namespace zv {
namespace {

constexpr const char* kOpenLog = "zivir::storage::engine::init";
constexpr uint32_t kTierCount = 4;
// Backend write buffers above this size are moved into its tables during
// the open.
constexpr uint64_t kOpenMemtableReleaseBytes = 64ull << 20;
using Clock = std::chrono::steady_clock;
using PartitionReads = std::function<void(StorageBackend&)>;

void info(std::string_view message, log::Fields fields = {}) {
  if (log::enabled(log::Level::kInfo)) log::emit(log::Level::kInfo, kOpenLog, message, std::move(fields));
}

uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

ZolvaError io_error(IoError e) { return ZolvaError::io(std::move(e)); }

std::string busy_message(const std::string& path, bool read_only) {
  return read_only ? "Database at '" + path +
                         "' is locked exclusively by another process (writer). Cannot acquire "
                         "shared read-only lock within timeout."
                   : "Database at '" + path +
                         "' is locked by another process. Cannot acquire exclusive writer lock "
                         "within timeout.";
}

// Milliseconds spent in each step of one open, reported in a debug event at
// its end (the open benchmark reads them).
class StepTimes {
 public:
  void mark(const char* step) {
    const auto now = Clock::now();
    fields_.emplace_back(step, std::to_string(std::chrono::duration<double, std::milli>(now - last_).count()));
    last_ = now;
  }
  void emit() {
    if (log::enabled(log::Level::kDebug))
      log::emit(log::Level::kDebug, kOpenLog, kOpenStepTimesEvent, std::move(fields_));
  }

 private:
  Clock::time_point last_ = Clock::now();
  log::Fields fields_;
};

// The index file copied or mapped, else a fresh index (backed by the file's
// path when mapping was decided).
std::shared_ptr<VectorIndexPort> load_or_fresh_index(const Config& cfg, const std::string& path,
                                                     uint64_t memory_limit) {
  const auto& hw = HardwareCapabilities::init_global();
  const bool map = cfg.index_mmap && (cfg.index_mmap_always ||
                                      hw.profile == HardwareProfile::kLowResource ||
                                      memory_limit < kMapBelowMemoryBytes);
  std::shared_ptr<VectorIndexPort> index;
  // The load has reported the loaded graph's integrity already.
  if (auto loaded = load_vector_index(path, map)) {
    if (map) info("HNSW Resource Governance: MMap backend activated (cold-start)", {{"backend", "mmap"}});
    index = std::move(loaded);
  } else if (map) {
    index = std::make_shared<HnswIndex>(HnswConfig{}, IndexBacking::unmapped(path));
    info("HNSW Resource Governance: MMap backend activated (fresh)", {{"backend", "mmap"}});
  } else {
    index = std::make_shared<HnswIndex>(HnswConfig{}, IndexBacking::in_memory());
    info("HNSW Performance Mode: InMemory backend", {{"backend", "in-memory"}});
  }
  if (cfg.flat_threshold) index->set_flat_threshold(cfg.flat_threshold);
  return index;
}

void add_tier(EngineParts& parts, VFile file, std::string path, uint8_t tier) {
  parts.tier_slots[tier] = static_cast<uint32_t>(parts.segments.size());
  parts.segments.push_back(std::move(file));
  TierFile t;
  t.path = std::move(path);
  t.current_tier = tier;
  t.home_tier = tier;
  parts.tier_files.push_back(std::move(t));
}

// Tier 0 as the database folder names it.
std::string tier0_shown() { return fs::join(kDataDirName, tier_file_name(0)); }

ZolvaStatus open_tiers(EngineParts& parts, const std::string& data_dir, bool read_only) {
  const std::string legacy = fs::join(data_dir, kLegacyStoreName);
  if (read_only) {
    for (uint32_t tier = 0; tier < kTierCount; ++tier) {
      const std::string path = fs::join(data_dir, tier_file_name(tier));
      if (!fs::exists(path)) continue;
      ZV_ASSIGN_OR_RETURN(VFile f, VFile::open(path, 0, true));
      add_tier(parts, std::move(f), path, static_cast<uint8_t>(tier));
    }
    if (parts.segments.empty()) {
      ZV_ASSIGN_OR_RETURN(VFile f, VFile::open(legacy, 0, true));
      add_tier(parts, std::move(f), fs::join(data_dir, tier_file_name(0)), 0);
    }
    return {};
  }
  const std::string l0 = fs::join(data_dir, tier_file_name(0));
  if (fs::exists(legacy) && !fs::exists(l0)) {
    auto moved = fs::rename(legacy, l0);
    if (!moved.ok()) return make_unexpected(io_error(std::move(moved).error()));
    info("Migrated legacy vector_store.zolva \xE2\x86\x92 " + l0, {});
  }
  // Opening tier 0 creates or initialises it: a lost one must be told
  // apart from a new database first.
  ZV_TRY(check_store_file_present(*parts.backend, l0, tier0_shown()));
  for (uint32_t tier = 0; tier < kTierCount; ++tier) {
    const std::string path = fs::join(data_dir, tier_file_name(tier));
    ZV_ASSIGN_OR_RETURN(VFile f, VFile::open(path, kDefaultSegmentBytes, false));
    add_tier(parts, std::move(f), path, static_cast<uint8_t>(tier));
  }
  return {};
}

// The open's walks over the store read its records through the mappings,
// which leaves the pages they pass resident; they are let go so that the
// open's resident set does not grow with the store. A store whose records
// take at most 1/256 of the memory budget keeps them: held beside the
// index's own copy of the vectors, that much is noise against the budget,
// and the first reads after the open find their records mapped instead of
// faulting each page back in from the page cache. A larger store lets them
// all go, as the walks pass them.
constexpr uint64_t kResidentStoreShare = 256;

void keep_small_store_resident(EngineParts& parts, uint64_t memory_limit) {
  uint64_t records = 0;
  for (const VFile& f : parts.segments) records = saturating_add(records, f.write_offset());
  const bool keep = records <= memory_limit / kResidentStoreShare;
  for (VFile& f : parts.segments) f.keep_pages_resident(keep);
}

// After the replay, partition 0 names every node an acknowledged write left
// (what the backend kept, plus the log after the checkpoint). A node the
// rebuild took from the store that it does not name was appended by a write
// that never reached the log (a batch stopped between its store append and
// its log append): it leaves the index, and its store record is voided so
// that no later rebuild takes it again.
ZolvaStatus drop_unlogged_nodes(EngineParts& parts) {
  VectorIndexPort& index = *parts.vector_index;
  const std::vector<NodeId> ids = index.node_ids();
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (NodeId id : ids) keys.push_back(node_key(id));
  ZV_ASSIGN_OR_RETURN(const std::vector<KvPair> found,
                      parts.backend->multi_get(Partition::kDefault, keys));
  if (found.size() == ids.size()) return {};
  std::unordered_set<std::string> named;
  named.reserve(found.size());
  for (const KvPair& kv : found) named.insert(kv.key);
  uint64_t dropped = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (named.count(keys[i])) continue;
    const std::optional<uint64_t> off = index.storage_offset(ids[i]);
    index.remove(ids[i]);
    ++dropped;
    if (!off || (*off & kSegmentMask) != 0) continue;
    VFile& f = parts.segments[0];
    if (std::optional<NodeRecordHeader> h = f.node_header_at(*off); h && h->node_id == ids[i]) {
      h->flags |= kRecordDeletedFlag;
      h->node_id = 0;
      ZV_TRY(f.write_node_header(*off, *h));
    }
  }
  if (index.entry_point() && !index.contains(*index.entry_point()))
    index.set_entry_point(index.top_level_node().value_or(kMaxNodeId));
  ZV_WARN(kOpenLog, "Store records of writes that never reached the log left out of the index",
          {"nodes", std::to_string(dropped)});
  return {};
}

// A writer that ended without a close leaves its writes in the backend's
// journals, which the backend's open reads back into memory (hundreds of MB
// at scale), and the log's replay adds its own. Moved into the backend's
// tables, as a close moves them, they are not carried through the rest of
// the open. Nothing is lost when that fails: they stay in memory and in the
// journals.
void release_backend_memtable(StorageBackend& backend) {
  if (backend.memtable_bytes() < kOpenMemtableReleaseBytes) return;
  ZolvaStatus st = backend.flush();
  if (st.ok()) st = backend.release_journals();
  if (!st.ok()) {
    ZV_WARN(kOpenLog, "Moving the backend's journals into its tables failed",
            {"error", st.error().message()});
    return;
  }
  // The buffers' pages go back to the system, not to the heap's free lists.
  release_free_heap_pages();
}

void record_gauges(StorageEngine& engine, Clock::time_point start, const ReplayFigures& replay) {
  auto& c = OperationalCounters::global();
  c.startup_ms.max(ms_since(start));
  c.wal_replay_ms.max(replay.duration_ms);
  c.wal_records_replayed.max(replay.replayed);
  refresh_memory_gauges(engine);
}

void warn_if_index_large(const VectorIndexPort& index, uint64_t memory_limit) {
  const uint64_t nodes = index.len();
  const uint64_t estimate = index.memory_usage();
  if (!index_memory_warning_due(nodes, estimate, memory_limit)) return;
  ZV_WARN(kOpenLog, "HNSW index exceeds 50% of memory budget", {"hnsw_nodes", std::to_string(nodes)},
          {"estimated_mb", std::to_string(estimate / 1048576)},
          {"effective_mb", std::to_string(memory_limit / 1048576)});
}

// Reads the entry point and its top-level neighbours once, warming the
// caches the first searches go through.
void read_entry_region(StorageEngine& engine) {
  const auto index = engine.vector_index();
  const auto entry = index->entry_point();
  if (!entry) return;
  std::vector<NodeId> ids{*entry};
  const uint64_t top = index->max_level();
  if (top != 0) {
    for (NodeId n : index->neighbors(*entry, top))
      if (std::find(ids.begin(), ids.end(), n) == ids.end()) ids.push_back(n);
  }
  for (NodeId id : ids) (void)engine.get(id);
}

// Steps after the parts exist, in both modes.
// `check_indexed`: every recorded node must be in the index by now (after a
// replay, or an index filled from the store). `entries`: a pass the caller
// wants made within the record pass, when it can cover every stored node.
ZolvaResult<std::shared_ptr<StorageEngine>> finish_open(EngineParts parts, Clock::time_point start,
                                                        const ReplayFigures& replay,
                                                        uint64_t memory_limit, StepTimes& times,
                                                        bool check_indexed,
                                                        OpenEntriesPass* entries,
                                                        const PartitionReads* beside,
                                                        EarlyFill* early,
                                                        BackgroundTask& background) {
  const auto index = parts.vector_index;
  warn_if_index_large(*index, memory_limit);
  check_indexed = check_indexed && !parts.segments.empty();
  if (!parts.scalar_index) parts.scalar_index = std::make_shared<ScalarIndex>();
  // The pass reads the stored records through the engine's segments.
  std::shared_ptr<StorageEngine> engine = StorageEngine::assemble(std::move(parts));
  RecordPass records;
  // The entries' pass reads each node's record where the index places it:
  // only an index that holds every recorded node (checked by the same
  // pass) lets it see them all.
  const StoredEntriesVisit* visit =
      entries != nullptr && check_indexed && !engine->segments.empty() ? &entries->visit : nullptr;
  ZolvaStatus entries_failed;
  // The pool's threads as the calling thread's arena sees them (the
  // process's CPU set): one thread makes a single walk.
  const bool split = tbb::this_task_arena::max_concurrency() > 1;
  // `beside`: the caller's reads, when they did not go beside the index load.
  ZolvaStatus passed;
  RecordPass* filled = &records;
  run_together(
      [&] {
        // The index's nodes are about the stored nodes' count.
        passed = pass_over_records(*engine, index->len(), check_indexed ? index.get() : nullptr, visit,
                                   records, entries_failed, split, early, background, filled);
      },
      [&] {
        if (beside != nullptr && *beside) (*beside)(*engine->backend);
      });
  // Nothing runs beside the open from here on, whatever the pass found.
  background.wait();
  ZV_TRY(passed);
  {
    std::unique_lock lock(engine->field_stats.mu);
    engine->field_stats.value = std::move(filled->stats);
  }
  times.mark("record_pass");
  if (!records.unindexed.empty()) {
    // The caller's pass is made again over the completed index.
    ZV_TRY(index_recorded_nodes(records.unindexed, *index, engine->segments[0]->file, tier0_shown()));
    times.mark("unindexed_records");
  } else if (visit != nullptr) {
    ZV_TRY(entries_failed);
    entries->done = true;
  }
  record_gauges(*engine, start, replay);
  read_entry_region(*engine);
  times.mark("gauges_and_entry_reads");
  engine->scalar_index->replace_with(std::move(filled->scalars));
  times.mark("scalar_index");
  // The steps above free more than the engine keeps (the replay's and the
  // passes' buffers); the pages they leave between live blocks go back.
  release_free_heap_pages();
  times.mark("heap_release");
  times.emit();
  return engine;
}

}  // namespace

bool index_memory_warning_due(uint64_t nodes, uint64_t estimate, uint64_t memory_limit) {
  return nodes >= kMemoryWarningMinNodes && estimate > memory_limit / 2;
}

std::string tier_file_name(uint32_t tier) { return "vstore_L" + std::to_string(tier) + ".zolva"; }

ZolvaResult<std::shared_ptr<StorageEngine>> StorageEngine::open(const std::string& path,
                                                                std::optional<Config> config) {
  return open(path, std::move(config), EngineOpenSeams{});
}

ZolvaResult<std::shared_ptr<StorageEngine>> StorageEngine::open(const std::string& path,
                                                                std::optional<Config> config,
                                                                const EngineOpenSeams& seams) {
  const auto start = Clock::now();
  StepTimes times;
  Config cfg = config ? std::move(*config) : Config::from_env();
  const auto& hw = HardwareCapabilities::init_global();
  const uint64_t memory_limit = cfg.memory_limit.value_or(hw.total_memory_bytes);
  ZV_TRY(validate_storage_path(path));

  if (cfg.backend == BackendKind::kInMemory) {
    BackgroundTask none;
    return finish_open(memory_mode_parts(std::move(cfg)), start, ReplayFigures{}, memory_limit, times,
                       false, nullptr, nullptr, nullptr, none);
  }

  const bool read_only = cfg.read_only;
  if (read_only) {
    if (!fs::exists(path)) return make_unexpected(ZolvaError::not_found("database_path", path));
  } else {
    // Checked before anything is made: a path the files below it cannot
    // take would otherwise leave its parent folders behind.
    if (auto fits = fs::check_dir_creatable(path, kLongestInnerPath); !fits.ok())
      return make_unexpected(io_error(std::move(fits).error()));
    if (auto made = fs::create_dir_all_durably(path); !made.ok())
      return make_unexpected(io_error(std::move(made).error()));
  }

  const std::string lock_path = fs::join(path, kLockFileName);
  OpenOptions lock_opts;
  lock_opts.read = true;
  lock_opts.write = !read_only;
  lock_opts.create = !read_only;
  auto lock_file = File::open(lock_path, lock_opts);
  if (!lock_file.ok())
    return make_unexpected(read_only ? ZolvaError::not_found("lock_file", lock_path)
                                     : io_error(std::move(lock_file).error()));
  // The file is never locked: the backend's own lock keeps other processes
  // out. What remains is the configured wait, which a timeout of 0 fails.
  const auto t0 = Clock::now();
  const auto t1 = Clock::now();
  if (t1 - t0 >= std::chrono::milliseconds(cfg.file_lock_timeout_ms))
    return make_unexpected(ZolvaError::database_busy(busy_message(path, read_only)));

  if (read_only) {
    ZV_TRY(schema::require(path));
  } else {
    ZV_ASSIGN_OR_RETURN(schema::SchemaHeader header, schema::ensure(path));
    info("Storage schema: version=" + std::to_string(header.version) + " flags=0", {});
  }

  times.mark("directory_lock_marker");
  EngineParts parts;
  ZV_ASSIGN_OR_RETURN(parts.backend, create_backend(seams.factories, cfg.backend, path, cfg));
  parts.data_dir = fs::join(path, kDataDirName);
  if (read_only) {
    if (!fs::exists(parts.data_dir))
      return make_unexpected(ZolvaError::not_found("data_directory", parts.data_dir));
  } else if (auto made = fs::create_dir_all_durably(parts.data_dir); !made.ok()) {
    return make_unexpected(io_error(std::move(made).error()));
  }

  if (!read_only) release_backend_memtable(*parts.backend);
  times.mark("backend");
  // On a pool of more than one thread, work that needs neither the index
  // nor the store starts beside the index load (which reads only its own
  // file) and runs until the record pass: the caller's reads of the index
  // partitions, which no step of the open writes, and the early fill of the
  // scalar index from partition 0, which the replay alone may change (it is
  // waited for and dropped before a replay changes anything). On one thread
  // the caller's reads wait for the record pass, which leaves them out
  // after a replay (the caller then reads the partitions' digests too,
  // itself).
  const bool pooled = tbb::this_task_arena::max_concurrency() > 1;
  const bool reads_beside_load = pooled && seams.index_partition_reads;
  const std::string index_path = fs::join(parts.data_dir, kIndexFileName);
  std::optional<EarlyFill> early;
  // Only where the log holds no record (a close left it so): after a kill
  // the replay would drop the fill, whose memory would only add to the
  // open's peak.
  FileSystem& log_fs =
      seams.wal_options && seams.wal_options->fs != nullptr ? *seams.wal_options->fs : FileSystem::os();
  const bool log_empty =
      read_only || wal::holds_no_frames(log_fs, fs::join(parts.data_dir, kWalFileName), cfg.wal_shards);
  if (pooled && log_empty) {
    if (const std::optional<uint64_t> nodes = stored_index_node_count(index_path)) early.emplace(*nodes);
  }
  // Waited for before `early` and the parts go, on every way out.
  BackgroundTask background;
  if (reads_beside_load || early) {
    background.start([backend = parts.backend, reads = reads_beside_load ? &seams.index_partition_reads : nullptr,
                      fill = early ? &*early : nullptr] {
      if (reads != nullptr) (*reads)(*backend);
      if (fill != nullptr) fill->walked = fill_from_records(*backend, fill->expected_nodes, fill->pass);
    });
  }
  parts.vector_index = load_or_fresh_index(cfg, index_path, memory_limit);
  times.mark("index_load");
  ZV_TRY(open_tiers(parts, parts.data_dir, read_only));
  keep_small_store_resident(parts, memory_limit);
  times.mark("tiers");
  ZV_ASSIGN_OR_RETURN(const bool rebuilt, rebuild_index_at_open(parts, read_only));
  times.mark("index_rebuild");
  // As found: the replay below appends to the store and grows it.
  if (!parts.segments.empty()) {
    ZV_TRY(check_store_covers_index(parts.segments[0], *parts.vector_index, tier0_shown()));
  }

  ReplayFigures replay;
  ZV_ASSIGN_OR_RETURN(const uint64_t checkpoint, read_checkpoint(*parts.backend));
  if (!read_only) {
    const wal::ShardedWalOptions wal_opts =
        seams.wal_options ? *seams.wal_options : wal::sharded_wal_options(cfg);
    const std::string wal_path = fs::join(parts.data_dir, kWalFileName);
    // A log that exists is replayed whatever the configured shard count;
    // the setting only shapes a new log.
    ZV_ASSIGN_OR_RETURN(LogTail tail, read_log_tail(wal_path, cfg.wal_shards, checkpoint, wal_opts));
    if (!tail.records.empty()) {
      background.wait();
      early.reset();
    }
    // The replay writes the store, the index and the backend, never the
    // log: its writers find the shard files as the read left them, and take
    // the read's ends when they test records as the read did.
    const std::vector<wal::ScannedFile> scanned = tail.scanned;
    const bool same_test = wal_opts.validator == &wal::wal_record_payload_valid;
    ZV_ASSIGN_OR_RETURN(replay, apply_log_tail(std::move(tail), ReplayTarget{parts.segments,
                                                                             *parts.vector_index,
                                                                             *parts.backend}));
    times.mark("replay");
    parts.wal_records_replayed = replay.replayed;
    release_backend_memtable(*parts.backend);
    if (rebuilt) {
      ZV_TRY(drop_unlogged_nodes(parts));
      times.mark("unlogged_check");
    }
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<wal::ShardedWal> log,
                        wal::ShardedWal::open(wal_path, cfg.wal_shards, wal_opts, checkpoint,
                                              make_checkpoint_store(parts.backend),
                                              same_test ? &scanned : nullptr));
    parts.wal = std::move(log);
  }
  ZV_ASSIGN_OR_RETURN(parts.labels, load_edge_labels(*parts.backend));
  times.mark("log_open_and_labels");

  parts.lock_file = std::move(lock_file).value();
  parts.config = std::move(cfg);
  // Without a replay only an index filled from the store is expected to hold
  // every recorded node. After a replay the caller's passes keep whole
  // nodes, which the record pass does not build.
  OpenEntriesPass* entries = replay.replayed == 0 ? seams.entries_pass : nullptr;
  const PartitionReads* beside =
      !reads_beside_load && replay.replayed == 0 ? &seams.index_partition_reads : nullptr;
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine,
                      finish_open(std::move(parts), start, replay, memory_limit, times,
                                  !read_only || rebuilt, entries, beside,
                                  early && replay.replayed == 0 ? &*early : nullptr, background));
  engine->maintenance_seams.at_step = seams.at_step;
  return engine;
}

}  // namespace zv
