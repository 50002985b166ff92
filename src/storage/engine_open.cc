#include "src/storage/engine_open.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <tbb/task_arena.h>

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
#include "src/storage/schema_marker.h"
#include "src/storage/store_check.h"
#include "src/storage/storage_engine.h"
#include "src/storage/stored_entries_scan.h"
#include "src/storage/wal_replay.h"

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

// What the open's pass over the node records finds.
struct RecordPass {
  FieldStats stats;
  // Every stored node's fields, filled aside and swapped in at the end of
  // the open.
  ScalarIndex scalars;
  std::vector<NodeId> unindexed;  // recorded nodes the index lacks
};

// The field values of the stored nodes, met in key order, counted into the
// statistics and entered into the scalar index. Each value is decoded once
// for both, into one flat list per chunk of nodes.
class FieldFill {
 public:
  explicit FieldFill(RecordPass& out) : out_(out) {
    held_.reserve(kChunk);
    changes_.reserve(kChunk);
  }

  // One stored pair, its value's entries scanned; `node` when its key is a
  // node's full key. A value whose fields fail to decode is passed over.
  void take(std::optional<NodeId> id, bool node, std::span<const FieldEntryView> fields) {
    const size_t first = decoded_.size();
    if (!decoder_.append(fields, decoded_)) return;
    out_.stats.count_fields(std::span<const NamedField>(decoded_.data() + first, decoded_.size() - first));
    if (!node) {
      decoded_.erase(decoded_.begin() + static_cast<std::ptrdiff_t>(first), decoded_.end());
      return;
    }
    held_.emplace_back(*id, first);
    if (held_.size() == kChunk) enter();
  }

  void finish() {
    enter();
    out_.stats.trim();
  }

 private:
  // Nodes enter the scalar index a chunk at a time: each shard is locked
  // once per chunk rather than once per node.
  static constexpr size_t kChunk = 512;

  void enter() {
    for (size_t i = 0; i < held_.size(); ++i) {
      const size_t end = i + 1 < held_.size() ? held_[i + 1].second : decoded_.size();
      ScalarIndex::NodeChange c;
      c.id = held_[i].first;
      // The index takes the values instead of copying them: the list is
      // refilled for the next chunk.
      c.given_fields = std::span<NamedField>(decoded_.data() + held_[i].second, end - held_[i].second);
      changes_.push_back(c);
    }
    out_.scalars.apply(changes_, &scratch_);
    changes_.clear();
    held_.clear();
    decoded_.clear();
  }

  RecordPass& out_;
  FieldDecoder decoder_;
  // The chunk's fields, node after node, and per node its id and where its
  // fields start; the changes are made once the list no longer grows. The
  // list's room is kept from chunk to chunk.
  std::vector<NamedField> decoded_;
  std::vector<std::pair<NodeId, size_t>> held_;
  std::vector<ScalarIndex::NodeChange> changes_;
  ScalarIndex::ApplyScratch scratch_;
};

// The stored nodes, met in key order, checked against the index: with
// `index`, the recorded nodes it lacks are noted (in key order); with
// `entries`, each node also goes to its visit as for_each_stored_entries
// would give it, up to a damaged record, which ends the visits and is kept
// in `entries_failed`.
class IndexedCheck {
 public:
  IndexedCheck(StorageEngine& engine, const VectorIndexPort* index, const StoredEntriesVisit* entries,
               std::vector<NodeId>& unindexed, ZolvaStatus& entries_failed)
      : index_(index), entries_(entries), unindexed_(unindexed), entries_failed_(entries_failed) {
    if (entries != nullptr) step_.emplace(engine);
  }

  // Whether the pass has visits to make, for which it needs each value's
  // entries.
  bool visiting() const { return step_.has_value(); }

  // A pair's key, before its value is read.
  void note(std::optional<NodeId> id) {
    // A node whose live record the entries' pass read where the index
    // places it is indexed; the index is asked about the others a chunk of
    // ids at once (its lookups overlap).
    if (index_ == nullptr || !id || (step_ && step_->placed(*id))) return;
    asked_.push_back(*id);
    if (asked_.size() == kChunk) ask();
  }

  // A node's scanned entries, for a pair under a node's full key.
  void visit(NodeId id, std::span<const FieldEntryView> fields) {
    if (!step_) return;
    if (ZolvaStatus st = step_->visit(id, fields, *entries_); !st.ok()) {
      entries_failed_ = std::move(st);
      step_.reset();
    }
  }

  void finish() {
    if (!asked_.empty()) ask();
  }

 private:
  static constexpr size_t kChunk = 512;

  // The ones the index lacks keep the key order.
  void ask() {
    found_.resize(asked_.size());
    index_->contains_many(asked_, found_);
    for (size_t i = 0; i < asked_.size(); ++i)
      if (!found_[i]) unindexed_.push_back(asked_[i]);
    asked_.clear();
  }

  const VectorIndexPort* index_;
  const StoredEntriesVisit* entries_;
  std::vector<NodeId>& unindexed_;
  ZolvaStatus& entries_failed_;
  std::optional<StoredEntriesStep> step_;
  std::vector<NodeId> asked_;
  std::vector<uint8_t> found_;
};

// A node's full key, with its id.
bool node_key_of(std::string_view key, const std::optional<NodeId>& id) {
  return key.size() == kNodeKeyLen && id.has_value();
}

// Walks partition 0 in key order, read in place over the stored bytes. The
// blocks of records the walk reads stay in the block cache while it has
// room: the first searches and gets after the open read records, and would
// otherwise fetch each block from its file once more.
template <class Visit>
ZolvaStatus walk_records(StorageBackend& backend, Visit&& visit) {
  return for_each_pair(backend, Partition::kDefault, "", std::forward<Visit>(visit),
                       /*keep_blocks=*/true);
}

// The field values of every stored node counted and entered into the
// scalar index, sized for `expected_nodes`. A failed read fails it.
ZolvaStatus fill_from_records(StorageBackend& backend, uint64_t expected_nodes, RecordPass& out) {
  out.scalars.expect_nodes(expected_nodes);
  FieldFill fill(out);
  std::vector<FieldEntryView> fields;
  ZV_TRY(walk_records(backend, [&](std::string_view key, std::string_view value) {
    fields.clear();
    if (!scan_node_metadata(value, &fields).ok()) return true;
    const std::optional<NodeId> id = node_id_from_key(key);
    fill.take(id, node_key_of(key, id), fields);
    return true;
  }));
  fill.finish();
  return {};
}

// The stored nodes checked against the index as IndexedCheck does.
ZolvaStatus check_records(StorageEngine& engine, const VectorIndexPort* index,
                          const StoredEntriesVisit* entries, std::vector<NodeId>& unindexed,
                          ZolvaStatus& entries_failed) {
  IndexedCheck checker(engine, index, entries, unindexed, entries_failed);
  std::vector<FieldEntryView> fields;
  ZV_TRY(walk_records(*engine.backend, [&](std::string_view key, std::string_view value) {
    const std::optional<NodeId> id = node_id_from_key(key);
    checker.note(id);
    if (!checker.visiting() || !node_key_of(key, id)) return true;
    fields.clear();
    if (scan_node_metadata(value, &fields).ok()) checker.visit(*id, fields);
    return true;
  }));
  checker.finish();
  return {};
}

// Both in one walk, each value read once: for a pool of one thread.
ZolvaStatus fill_and_check_records(StorageEngine& engine, uint64_t expected_nodes,
                                   const VectorIndexPort* index, const StoredEntriesVisit* entries,
                                   RecordPass& out, ZolvaStatus& entries_failed) {
  out.scalars.expect_nodes(expected_nodes);
  FieldFill fill(out);
  const bool check = index != nullptr || entries != nullptr;
  IndexedCheck checker(engine, index, entries, out.unindexed, entries_failed);
  std::vector<FieldEntryView> fields;
  ZV_TRY(walk_records(*engine.backend, [&](std::string_view key, std::string_view value) {
    const std::optional<NodeId> id = node_id_from_key(key);
    if (check) checker.note(id);
    fields.clear();
    if (!scan_node_metadata(value, &fields).ok()) return true;
    const bool node = node_key_of(key, id);
    if (check && node) checker.visit(*id, fields);
    fill.take(id, node, fields);
    return true;
  }));
  checker.finish();
  fill.finish();
  return {};
}

// The fill of the scalar index and the statistics, made on the pool from
// the start of the open, beside the index load (it needs neither the index
// nor the store, only partition 0 and the node count the index file
// states). It stands for the record pass's own fill when partition 0 is
// unchanged since (no log record was replayed: nothing else in the open
// writes it) and the index holds the count it was sized for; otherwise it
// is dropped and the pass fills as usual.
struct EarlyFill {
  explicit EarlyFill(uint64_t nodes) : expected_nodes(nodes) {}
  uint64_t expected_nodes;
  RecordPass pass;
  ZolvaStatus walked;
};

// The open's pass over partition 0: the field values of every stored node
// are counted and entered into the scalar index (or taken from `early`),
// and, with `index` or `entries`, the nodes are checked against the index
// as IndexedCheck does (the open fails with a damaged record only where the
// scan would have: after the recorded nodes the index lacks entered it). A
// failed read fails the pass (the scalar index cannot be filled without
// it). On a pool of more than one thread the fill and the check walk the
// partition each on its own, at once, and `background` (the early fill
// with the caller's partition reads) is waited for here; on one thread a
// single walk feeds both.
// `filled` names the pass that holds the statistics and the scalar index:
// `out` or the early fill's.
ZolvaStatus pass_over_records(StorageEngine& engine, uint64_t expected_nodes,
                              const VectorIndexPort* index, const StoredEntriesVisit* entries,
                              RecordPass& out, ZolvaStatus& entries_failed, bool split,
                              EarlyFill* early, BackgroundTask& background, RecordPass*& filled) {
  filled = &out;
  const bool check = index != nullptr || entries != nullptr;
  if (!split) return fill_and_check_records(engine, expected_nodes, index, entries, out, entries_failed);
  ZolvaStatus checked;
  if (early != nullptr && early->expected_nodes == expected_nodes) {
    if (check) checked = check_records(engine, index, entries, out.unindexed, entries_failed);
    background.wait();
    ZV_TRY(checked);
    if (early->walked.ok()) {
      filled = &early->pass;
      return {};
    }
    return fill_from_records(*engine.backend, expected_nodes, out);
  }
  // An early fill sized for another count is of no use: the walks below
  // do not wait behind it.
  if (early != nullptr) background.wait();
  ZolvaStatus fill_read;
  run_together([&] { fill_read = fill_from_records(*engine.backend, expected_nodes, out); },
               [&] {
                 if (check) checked = check_records(engine, index, entries, out.unindexed, entries_failed);
               });
  ZV_TRY(fill_read);
  ZV_TRY(checked);
  return {};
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
  if (pooled) {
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
                                              make_checkpoint_store(parts.backend)));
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
