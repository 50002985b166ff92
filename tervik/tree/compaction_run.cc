/*
 * Carries out one strategy choice as a move, a drop or a merge, each ending in an installed
 * version or in a decline that changes nothing. Control starts in run_compaction, which takes the
 * hidden-table mutex, snapshots the latest super version and dispatches. Moves and drops keep that
 * mutex to the end, while a merge holds it just for its preparation, hides its inputs, releases it
 * for the long rewrite and takes it again to install. Where both locks are held, the hidden-table
 * mutex is taken before the install mutex; the reverse order could deadlock. Because other runs
 * can install during a rewrite, the inputs are looked up again before the result goes in.
 */
#include "tervik/tree/compaction_run.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_quote.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "tervik/compaction/run_filter.h"
#include "tervik/blob/blob_file_multi_writer.h"
#include "tervik/blob/blob_file_scanner.h"
#include "tervik/tree/merge_tables.h"
#include "tervik/tree/relocation_choice.h"
#include "tervik/tree/run_scanner.h"
#include "tervik/tree/tree_handle.h"
#include "tervik/tree/version_install.h"
#include "tervik/version/recovery.h"
#include "tervik/version/walks.h"

namespace tervik::compaction {

namespace {

using LogLevel = zv::log::Level;
using Box = std::unique_ptr<ItemSource>;

std::string compression_name(CompressionType c) { return c == CompressionType::kLz4 ? "Lz4" : "None"; }

// Returned by value, so the snapshot stays usable after the read lock is released at the end of
// this function.
SuperVersion latest_of(TreeShared& t) {
  auto read = t.version_history.read();
  return t.versions.latest();
}

// Moves and drops touch no memtable, so the new super version carries over both memtable sets and
// changes just the version and its seqno.
SuperVersion with_version(const SuperVersion& latest, Version v, SeqNo s) {
  return SuperVersion{latest.active_memtable, latest.sealed_memtables, std::move(v), s};
}

InstallHooks hooks_of(const CompactionOptions& o) {
  InstallHooks hooks;
  hooks.gc_failure = manifest_gc_failure(o.tree_id);
  hooks.gc_failure_target = kWorkerLogTarget;
  return hooks;
}

// True for an empty set, so an empty choice passes this check.
bool contains_all(const Version& v, const TableIdSet& ids) {
  for (uint64_t id : ids) {
    if (!v.find_table(id)) return false;
  }
  return true;
}

// Declined: another run works on one of the tables.
bool declined_as_hidden(const CompactionOptions& o, const TableIdSet& ids) {
  // The caller must hold the hidden-table mutex. One shared id is enough to decline, and callers
  // then return success, because the run already working on the table will finish on its own.
  if (!contains_any(o.tree->hidden, ids)) return false;
  ZV_WARN(kWorkerLogTarget, "Compaction task created by " + zv::debug_quote(o.strategy->name()) +
                                kHiddenTablesDecline + kReportAt);
  return true;
}

void warn_not_in_manifest(const CompactionOptions& o) {
  ZV_WARN(kWorkerLogTarget, "Compaction task created by " + zv::debug_quote(o.strategy->name()) + kNotInManifest);
}

// Rewrites no data: the tables keep their files and are listed under another level. run_compaction
// still holds the hidden-table mutex during this call, so no merge can hide these tables in
// between.
TervikStatus do_move(const CompactionOptions& o, const Input& input) {
  TreeShared& t = *o.tree;
  // Under the install mutex the latest version changes for nobody else.
  auto installing = t.install_lock.lock();
  if (declined_as_hidden(o, input.table_ids)) return {};
  // The strategy chose from a snapshot taken before the install mutex was held, so a table may
  // have left the tree since then.
  if (!contains_all(latest_of(t).version, input.table_ids)) {
    ZV_LOG(LogLevel::kDebug, kWorkerLogTarget,
           ids_string(input.table_ids) + " are not referenced anymore; skipping move");
    return {};
  }
  return install_version(
      t, [&](const SuperVersion& latest, SeqNo) -> TervikResult<Version> {
        // Built from the version handed in at install time, not from the strategy's snapshot, so
        // changes installed in between are kept.
        return latest.version.with_moved(input.table_ids, input.dest_level);
      },
      with_version, o.mvcc_gc_watermark, hooks_of(o));
}

// Collects handles of the tables and of the blob files that fall away with them, builds the next
// version, and flags the files as deleted once that version is published.
TervikStatus do_drop(const CompactionOptions& o, const TableIdSet& ids) {
  TreeShared& t = *o.tree;
  auto installing = t.install_lock.lock();
  if (declined_as_hidden(o, ids)) return {};
  // Read under the install mutex, so it is still the latest version when the one derived from it
  // is installed below.
  const Version current = latest_of(t).version;
  std::vector<Table> dropped;
  for (uint64_t id : ids) {
    std::optional<Table> table = current.find_table(id);
    if (!table) {
      warn_not_in_manifest(o);
      // One unknown id abandons the whole drop; nothing has been changed or flagged by this point.
      return {};
    }
    dropped.push_back(std::move(*table));
  }
  ZV_LOG(LogLevel::kDebug, kWorkerLogTarget, "Dropping tables: " + ids_string(ids));
  std::vector<BlobFileHandle> dropped_blob_files;
  // Built ahead of the installation because the publishing hook needs the list of dropped blob
  // files that this call fills in.
  ZV_ASSIGN_OR_RETURN(Version next, current.with_dropped(ids, &dropped_blob_files));
  InstallHooks hooks = hooks_of(o);
  // Flagged as soon as no new reader can reach them, before the collection
  // of old version files, so that its failure cannot keep their files.
  hooks.on_published = [&] {
    // The flag does not pull a file from under a reader: files go when their last handle is
    // released, so snapshots taken earlier keep working.
    for (const Table& table : dropped) table.mark_as_deleted();
    for (const BlobFileHandle& b : dropped_blob_files) b->mark_deleted();
  };
  // The callback moves the prepared version out, so it can deliver it just once. The hooks refer
  // to local vectors, which live until this call returns.
  ZV_TRY(install_version(t, [&](const SuperVersion&, SeqNo) -> TervikResult<Version> { return std::move(next); }, with_version,
                         o.mvcc_gc_watermark, hooks));
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Dropped " + std::to_string(ids.size()) + " tables");
  return {};
}

// One reader per run slice that holds input tables: a run scanner over the
// run's tables from the first to the last input table, or a table scanner
// over a single-table run. *count gets the number of tables they read.
TervikResult<std::vector<Box>> open_readers(const Version& v, const TableIdSet& ids, size_t* count) {
  // A slice may include tables that are not inputs. With a run of tables 3, 5, 8 and inputs 3 and
  // 8, lo is 0 and hi is 2, so the scanner reads three tables and adds 3 to the count. The caller
  // compares the count with the number of ids to notice this.
  std::vector<Box> readers;
  *count = 0;
  for (const LevelHandle& level : v.levels()) {
    for (const RunHandle& run : level->runs()) {
      const size_t n = run->size();
      if (n >= 2) {
        size_t lo = 0;
        while (lo < n && !contains_id(ids, (*run)[lo].id())) ++lo;
        // No input in this run. Past this check the backward search for hi cannot run off the
        // front, since it stops at lo at the latest.
        if (lo == n) continue;
        size_t hi = n - 1;
        while (!contains_id(ids, (*run)[hi].id())) --hi;
        ZV_ASSIGN_OR_RETURN(RunScanner scanner, RunScanner::create(run, lo, hi));
        readers.push_back(std::make_unique<RunScanner>(std::move(scanner)));
        *count += hi - lo + 1;
      } else if (n == 1 && contains_id(ids, (*run)[0].id())) {
        ZV_ASSIGN_OR_RETURN(TableScanner scanner, (*run)[0].scan());
        readers.push_back(std::make_unique<TableScanner>(std::move(scanner)));
        *count += 1;
      }
    }
  }
  return readers;
}

// The table writer of a merge: the canonical level's writing policies, the
// destination level's Bloom policy.
TervikResult<MultiWriter> make_table_writer(const CompactionOptions& o, const Input& input, const Version& v) {
  const TreeConfig& c = o.config();
  // The canonical level may differ from the destination; block sizes, restart intervals,
  // compression and partitioning follow the former, the Bloom filter the latter.
  const uint8_t level = input.canonical_level;
  const uint32_t block_size = c.data_block_size_policy.get(level);
  const uint8_t data_restart = c.data_block_restart_interval_policy.get(level);
  const uint8_t index_restart = c.index_block_restart_interval_policy.get(level);
  const CompressionType data_compression = c.data_block_compression_policy.get(level);
  const CompressionType index_compression = c.index_block_compression_policy.get(level);
  const float hash_ratio = c.data_block_hash_ratio_policy.get(level);
  const bool partitioned_index = c.index_block_partitioning_policy.get(level);
  const bool partitioned_filter = c.filter_block_partitioning_policy.get(level);
  ZV_LOG(LogLevel::kDebug, kFlavourTarget,
         "Compacting tables " + ids_string(input.table_ids) + " into L" + std::to_string(input.dest_level) +
             " (canonical L" + std::to_string(level) + "), target_size=" + std::to_string(input.target_size) +
             ", data_block_restart_interval=" + std::to_string(data_restart) +
             ", index_block_restart_interval=" + std::to_string(index_restart) +
             ", data_block_size=" + std::to_string(block_size) +
             ", data_block_compression=" + compression_name(data_compression) +
             ", index_block_compression=" + compression_name(index_compression) +
             ", mvcc_gc_watermark=" + std::to_string(o.mvcc_gc_watermark));

  const std::string folder = zv::fs::join(c.path, std::string(kTablesFolderName));
  // Table ids come from the counter shared with the rest of the tree, so overlapping runs do not
  // write to the same file name. The target size decides when the writer starts another table.
  ZV_ASSIGN_OR_RETURN(MultiWriter writer,
                      MultiWriter::create(folder, o.table_id_counter, input.target_size, input.dest_level));
  if (partitioned_index) writer.use_partitioned_index();
  if (partitioned_filter) writer.use_partitioned_filter();
  writer.use_data_block_restart_interval(data_restart)
      .use_index_block_restart_interval(index_restart)
      .use_data_block_compression(data_compression)
      .use_data_block_size(block_size)
      .use_data_block_hash_ratio(hash_ratio)
      .use_index_block_compression(index_compression);
  // The last level of a tree whose reads expect hits needs no filter.
  FilterPolicyEntry bloom = c.filter_policy.get(input.dest_level);
  // The count is checked first because subtracting 1 from an unsigned zero would wrap. With seven
  // levels, level 6 is the last.
  const bool last_level = v.level_count() > 0 && input.dest_level == v.level_count() - 1;
  // Both reasons for having no filter are passed on in one form, zero bits per key.
  if ((last_level && c.expect_point_read_hits) || bloom.kind == FilterPolicyKind::kNone) {
    bloom = FilterPolicyEntry::bits_per_key(0.0f);
  }
  writer.use_bloom_policy(bloom);
  return writer;
}

// A merge's installation: under the hidden-table mutex and the install
// mutex, unless its input has gone meanwhile.
TervikStatus install_merge(const CompactionOptions& o, const Input& input, CompactionFlavour& flavour,
                           FilterAccessor* filter, FragmentationMap diff) {
  // Taken in the same order as in run_compaction followed by do_move or do_drop. The hidden-table
  // mutex was free during the rewrite, so it has to be locked anew here.
  TreeShared& t = *o.tree;
  auto hidden = t.hidden_tables.lock();
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Acquiring super version write lock");
  auto installing = t.install_lock.lock();
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Acquired super version write lock");
  if (!contains_all(latest_of(t).version, input.table_ids)) {
    ZV_LOG(LogLevel::kDebug, kWorkerLogTarget,
           "Input table(s) are not referenced anymore; skipping result installation");
    // Each return from here on unhides the inputs first. Ids left behind would make later choices
    // that contain these tables decline.
    remove_all(t.hidden, input.table_ids);
    return {};
  }
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Blob fragmentation diff: " + diff.debug_string());
  std::vector<BlobFileHandle> filter_blob_files;
  if (filter != nullptr) {
    // Empty when the filter wrote no value to a blob file. The writer is finished before the
    // flavour, because the new version has to list its files.
    if (std::optional<BlobFileMultiWriter> writer = filter->take_blob_writer()) {
      auto finished = std::move(*writer).finish();
      if (!finished.ok()) {
        ZV_ERROR(kWorkerLogTarget,
                 "Compaction failed while finishing filter blob writer: " + finished.error().debug_string());
        remove_all(t.hidden, input.table_ids);
        return zv::make_unexpected(std::move(finished).error());
      }
      filter_blob_files = std::move(*finished);
    }
  }
  // The flavour opens the new tables and installs the version that replaces the inputs. If it
  // fails, the inputs stay in the tree and are unhidden for another attempt.
  if (TervikStatus st = flavour.finish(o, input, std::move(diff), std::move(filter_blob_files)); !st.ok()) {
    ZV_ERROR(kWorkerLogTarget, kCompactionFailed + st.error().debug_string());
    remove_all(t.hidden, input.table_ids);
    return st;
  }
  remove_all(t.hidden, input.table_ids);
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Compaction successful");
  return {};
}

// The standard flavour, or for a blob tree with blob files worth relocating
// the relocating one, with a scanner over each of those files and a blob
// writer that copies values in their stored form.
TervikResult<std::unique_ptr<CompactionFlavour>> make_flavour(const CompactionOptions& o, const Input& input,
                                                              const Version& version, MultiWriter writer,
                                                              std::vector<Table> inputs) {
  const TreeConfig& c = o.config();
  std::vector<BlobFileHandle> relocated;
  if (c.kv_separation_opts) {
    ZV_ASSIGN_OR_RETURN(relocated, pick_blob_files_for_relocation(input.table_ids, version, *c.kv_separation_opts));
  }
  // Built in both cases: it is either the result itself or the part of the relocating flavour that
  // writes the tables.
  StandardCompaction standard(std::move(writer), std::move(inputs));
  if (relocated.empty()) {
    if (c.kv_separation_opts) ZV_LOG(LogLevel::kDebug, kWorkerLogTarget, "No blob relocation needed");
    return std::unique_ptr<CompactionFlavour>(std::make_unique<StandardCompaction>(std::move(standard)));
  }
  // Avoids building the id list when debug logging is off.
  if (zv::log::enabled(LogLevel::kDebug)) {
    std::vector<uint64_t> ids;
    for (const BlobFileHandle& b : relocated) ids.push_back(b->id());
    ZV_LOG(LogLevel::kDebug, kWorkerLogTarget, "Relocate blob files: " + ids_string(ids));
  }
  const KvSeparationOptions& opts = *c.kv_separation_opts;
  ZV_ASSIGN_OR_RETURN(std::vector<BlobFileScanner> scanners, BlobFileScanner::open_all(relocated));
  // Blob file ids come from the same shared counter that the filter's writer is given, so the two
  // writers of one merge cannot collide on an id.
  ZV_ASSIGN_OR_RETURN(BlobFileMultiWriter blobs,
                      BlobFileMultiWriter::create(zv::fs::join(c.path, std::string(kBlobsFolderName)),
                                                  o.blob_file_id_counter, o.tree_id, c.descriptor_table));
  blobs.set_target_size(opts.file_target_size);
  blobs.set_compression(opts.compression);
  // The scanners hand over values as stored, so compressing them again would leave them compressed
  // twice and unreadable through a single decompression.
  blobs.set_precompressed(true);
  // A snapshot of the ids at the start of the merge; blob files added by other runs meanwhile are
  // not in it.
  std::vector<uint64_t> version_blob_files;
  for (const auto& [id, file] : version.blob_files()) version_blob_files.push_back(id);
  return std::unique_ptr<CompactionFlavour>(std::make_unique<RelocatingCompaction>(
      std::move(scanners), std::move(standard), std::make_unique<BlobFileMultiWriter>(std::move(blobs)),
      std::move(relocated), std::move(version_blob_files)));
}

// Owns the hidden-table guard, so each early return releases the mutex. All preparation that can
// fail happens under it, before the inputs are hidden, and hence needs no cleanup.
TervikStatus do_merge(const CompactionOptions& o, zv::PoisonMutex::Guard hidden, const SuperVersion& latest,
                      const Input& input) {
  TreeShared& t = *o.tree;
  const TreeConfig& c = o.config();
  if (o.stop_signal->load(std::memory_order_acquire)) {
    ZV_LOG(LogLevel::kDebug, kWorkerLogTarget, "Stopping before compaction because of stop signal");
    return {};
  }
  if (declined_as_hidden(o, input.table_ids)) return {};
  std::vector<Table> inputs;
  for (uint64_t id : input.table_ids) {
    // Looked up in the snapshot the strategy chose from. Its handles keep the tables readable for
    // the whole merge, even if another run replaces them meanwhile.
    std::optional<Table> table = latest.version.find_table(id);
    if (!table) {
      warn_not_in_manifest(o);
      return {};
    }
    inputs.push_back(std::move(*table));
  }
  size_t count = 0;
  ZV_ASSIGN_OR_RETURN(std::vector<Box> readers, open_readers(latest.version, input.table_ids, &count));
  // Each id was found above, so a surplus means that a slice spans a table outside the input. That
  // table would be neither hidden nor among the merge's inputs, so the run is declined.
  if (count != input.table_ids.size()) {
    ZV_WARN(kWorkerLogTarget, kTablesDoNotExist);
    return {};
  }

  MergeSettings settings;
  settings.gc_seqno_threshold = o.mvcc_gc_watermark;
  // With seven levels, destination 6 gives 6 + 1 == 7 and tombstones go. In a higher level they
  // have to stay, because an older version further down would become visible again without them.
  settings.evict_tombstones = input.dest_level + 1 == c.level_count;
  std::optional<FilterAccessor> filter;
  if (c.compaction_filter_factory) {
    const CompactionFilterContext context{settings.evict_tombstones};
    // The configuration pointer is an aliasing shared_ptr: it points at the config but keeps the
    // whole shared tree state alive.
    filter.emplace(FilterAccessorParts{
        o.blob_file_id_counter, std::shared_ptr<const TreeConfig>(o.tree, &t.config), o.tree_id, latest.version,
        zv::fs::join(c.path, std::string(kBlobsFolderName)), context,
        create_filter(*c.compaction_filter_factory, context)});
    // Points into the local optional, which must stay in place until the merge and its
    // installation are over.
    settings.filter = &*filter;
  }
  ZV_ASSIGN_OR_RETURN(MultiWriter writer, make_table_writer(o, input, latest.version));
  const uint64_t prepared = zv::monotonic_ns();
  // Collects what the merge drops, so that the garbage in the blob files can be accounted for.
  // Without key-value separation there are no blob files and the hook stays unset.
  std::optional<FragmentationHook> garbage;
  if (c.kv_separation_opts) {
    garbage.emplace();
    settings.dropped_item_hook = &*garbage;
  }
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<CompactionFlavour> flavour,
                      make_flavour(o, input, latest.version, std::move(writer), std::move(inputs)));
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Blob file GC preparation done in " + micros_since(prepared));

  // Hiding must come before the unlock; otherwise another run could choose the same tables in the
  // gap.
  insert_all(t.hidden, input.table_ids);
  // Frees other runs to choose and work on other tables while this one rewrites its own, which is
  // the long part.
  hidden.unlock();

  // An error is returned from here directly, so merge_tables is the one that has to log it and
  // unhide the inputs.
  ZV_ASSIGN_OR_RETURN(MergeOutcome outcome, merge_tables(input, std::move(readers), settings, *flavour, o));
  if (outcome == MergeOutcome::kStopped) {
    // A stop counts as success and installs nothing. The mutex was released above, so it must be
    // held again to change the hidden set.
    auto relock = t.hidden_tables.lock();
    remove_all(t.hidden, input.table_ids);
    return {};
  }
  // Reached after a complete merge, not after an error or a stop. It runs before the installation,
  // so a filter can be finished although its result is then not installed.
  if (filter) filter->finish_filter();
  FragmentationMap diff = garbage ? std::move(*garbage).take_map() : FragmentationMap();
  return install_merge(o, input, *flavour, filter ? &*filter : nullptr, std::move(diff));
}

}  // namespace

TervikStatus run_compaction(const CompactionOptions& o) {
  TreeShared& t = *o.tree;
  auto hidden = t.hidden_tables.lock();
  const uint64_t start = zv::monotonic_ns();
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Consulting compaction strategy " + zv::debug_quote(o.strategy->name()));
  const SuperVersion latest = latest_of(t);
  // The strategy sees the hidden set so that it can avoid tables in use. The mutex is held from
  // here until the choice is carried out or its inputs are hidden, so the set cannot change in
  // between.
  const Choice choice = o.strategy->choose(latest.version, t.config, t.hidden);
  ZV_LOG(LogLevel::kDebug, kWorkerLogTarget,
         "Compaction choice: " + debug_string(choice) + " in " + micros_since(start));

  if (const auto* m = std::get_if<Move>(&choice)) return do_move(o, m->input);
  if (const auto* d = std::get_if<Drop>(&choice)) return do_drop(o, d->table_ids);
  // The guard is handed over because a merge releases it midway; for the two choices above it
  // stays in this function until they return.
  if (const auto* m = std::get_if<Merge>(&choice)) return do_merge(o, std::move(hidden), latest, m->input);
  ZV_LOG(LogLevel::kTrace, kWorkerLogTarget, "Compactor chose to do nothing");
  // Records the version for which the strategy found no work. While tables are hidden that answer
  // may be due to the runs in progress, so it is not recorded.
  if (t.hidden.empty()) t.idle_version.store(latest.version.id(), std::memory_order_release);
  return {};
}

}  // namespace tervik::compaction
