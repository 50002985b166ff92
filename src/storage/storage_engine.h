// StorageEngine: an open database, one shared object holding every handle,
// index, cache, lock and setting the engine's operations work on: its config
// copy, the lock file, the vector store segments with their tier
// descriptors, the backend, the vector index behind an atomically replaceable
// pointer, the pending index inserts, the node cache, the text statistics
// caches, the field statistics, the co-access warmer, the access tracker, the
// scalar index, the memory budget, the write-ahead log, the label table and
// the insert lock. Built only by assemble() (the last step of the open);
// shared by reference count. Thread-safe: every mutable field sits behind
// the lock or atomic named beside it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/shared_slot.h"
#include "src/backends/storage_backend.h"
#include "src/foundation/error.h"
#include "src/index/vector_index_port.h"
#include "src/record/engine_node.h"
#include "src/record/node_codec.h"
#include "src/runtime/config.h"
#include "src/storage/access_tracker.h"
#include "src/storage/cache_warmer.h"
#include "src/storage/candidate_vectors_cache.h"
#include "src/storage/edge_batch.h"
#include "src/storage/field_stats.h"
#include "src/storage/locked.h"
#include "src/storage/memory_budget.h"
#include "src/storage/memory_governor.h"
#include "src/storage/batch_insert.h"
#include "src/record/kv_service.h"
#include "src/record/memory_record.h"
#include "src/storage/node_cache.h"
#include "src/storage/node_write_gates.h"
#include "src/storage/quantization.h"
#include "src/storage/rebuild_from_store.h"
#include "src/storage/scalar_index.h"
#include "src/storage/stored_batch.h"
#include "src/storage/vfile.h"
#include "src/text/index_locks.h"
#include "src/text/derived_walk_resume.h"
#include "src/text/text_stats_cache.h"
#include "src/wal/sharded_wal.h"

namespace zv {

struct EngineOpenSeams;

// Test seams of the maintenance operations, set before the engine is shared:
// a pause at named steps of layout compaction and the index rebuild (crash
// tests widen their windows there; lock tests take the insert lock between
// the flush and the operation's own lock) and a stand-in for the reopen of
// segment 0 after its rewrite (tests make it fail).
struct MaintenanceSeams {
  std::function<void(std::string_view step)> at_step;
  std::function<ZolvaStatus(VFile& segment, uint64_t capacity)> reopen_segment;
};

inline constexpr size_t kMaxSegments = 64;
inline constexpr uint64_t kSegmentMask = 63;

// One vector store segment behind its reader-writer lock: reads of node data
// share it, writes of vectors and headers hold it alone.
struct VectorStoreSegment {
  explicit VectorStoreSegment(VFile f) : file(std::move(f)) {}
  mutable std::shared_mutex lock;
  VFile file;
};

// One tier file opened by the open.
struct TierFile {
  std::string path;
  std::optional<uint64_t> last_moved_ms;  // absent at open
  uint64_t moves = 0;
  uint32_t reserved = 0;
  uint8_t current_tier = 0;
  uint8_t home_tier = 0;
};

// One queued vector-index insert (drained before the insert returns).
struct PendingHnswInsert {
  VectorRepr vector;
  NodeId id = 0;
  uint64_t storage_offset = 0;
  std::vector<uint64_t> filter_words;
};

// What the open hands to assemble(): everything it opened or built.
struct EngineParts {
  Config config;
  std::optional<File> lock_file;
  std::string data_dir;  // empty in memory mode
  std::vector<VFile> segments;
  std::array<std::optional<uint32_t>, kMaxSegments> tier_slots{};
  std::vector<TierFile> tier_files;
  std::shared_ptr<StorageBackend> backend;
  std::shared_ptr<VectorIndexPort> vector_index;
  std::shared_ptr<wal::ShardedWal> wal;  // none read-only or in memory
  FieldStats field_stats;
  std::shared_ptr<ScalarIndex> scalar_index;
  EdgeLabelTable labels;  // the stored labels (directory mode)
  uint64_t wal_records_replayed = 0;  // log records the open re-applied
};

class StorageEngine final : public KvService {
 public:
  // The last step of the open: wraps the parts into a shared engine with
  // empty caches and fresh counters.
  static std::shared_ptr<StorageEngine> assemble(EngineParts parts);
  // The parts of a memory-mode engine: the in-memory backend, a fresh
  // in-memory index, one in-memory segment of 64 MiB; nothing on disk.
  static EngineParts memory_mode_parts(Config config);

  // Opens (or, in memory mode, builds) a database; without a configuration
  // it is read from the environment. The seams replace the backend factory
  // table and the log's options (tests).
  static ZolvaResult<std::shared_ptr<StorageEngine>> open(const std::string& path,
                                                          std::optional<Config> config);
  static ZolvaResult<std::shared_ptr<StorageEngine>> open(const std::string& path,
                                                          std::optional<Config> config,
                                                          const EngineOpenSeams& seams);
  // Replay's write of one logged node, before the engine exists: appends it
  // to segment 0 (the caller owns the segment alone), adds it to the index
  // under `index_id` and stores its record in partition 0 under its own id.
  static ZolvaStatus replay_write_node(VFile& segment0, VectorIndexPort& index,
                                       StorageBackend& backend, NodeId index_id,
                                       const EngineNode& node);

  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // --- State (values after open in the comments) ---
  const Config config;
  const std::optional<File> lock_file;
  const std::string data_dir;
  std::vector<std::unique_ptr<VectorStoreSegment>> segments;
  const std::array<std::optional<uint32_t>, kMaxSegments> tier_slots;
  const std::vector<TierFile> tier_files;
  const std::shared_ptr<StorageBackend> backend;
  Locked<std::vector<PendingHnswInsert>, std::mutex> pending_hnsw;
  NodeCache node_cache;
  NodeWriteGates write_gates;  // lets readers pair a node's record and offset of one write
  text::TextStatsCaches text_stats;  // term and namespace statistics, each with its lock
  text::DerivedWalkResume list_resume;  // where listings' last full pages stopped
  text::IndexLocks index_locks;      // the index gate and the text-index mutex
  Locked<FieldStats> field_stats;
  CacheWarmer cache_warmer;
  const std::shared_ptr<AccessTracker> access_tracker;
  const std::shared_ptr<ScalarIndex> scalar_index;  // may be null
  CandidateHandleCache candidate_handles;  // recent filters' candidates, for exact scans
  Locked<EdgeLabelTable, std::mutex> labels;
  const std::shared_ptr<wal::ShardedWal> wal;
  const std::shared_ptr<MemoryBudget> memory_budget;
  // Log records this open re-applied: writes acknowledged after the
  // backend's last durable point, whose index entries may be lost or half
  // written (0 after a clean close).
  const uint64_t wal_records_replayed;

  // --- Vector index: readers keep the index they loaded alive ---
  std::shared_ptr<VectorIndexPort> vector_index() const {
    return vector_index_.load();
  }
  void swap_vector_index(std::shared_ptr<VectorIndexPort> index) {
    vector_index_.store(std::move(index));
  }

  bool read_only() const { return config.read_only; }
  // Whether writes are taken: the read-only error, or the error that stopped
  // writes (a layout compaction that could not reopen its rewritten segment)
  // until the database is reopened.
  ZolvaStatus check_writable() const;

  // Refills the scalar index from the stored nodes: a fresh index built from
  // partition 0 replaces the contents of the current one.
  ZolvaStatus rebuild_scalar_index();
  // The id of an edge label; a new label is stored durably before its id is
  // handed out (refused on a read-only engine).
  ZolvaResult<uint32_t> intern_label(std::string_view label);

  // --- Locks ---
  using InsertGuard = std::unique_lock<std::timed_mutex>;
  // Tries at once, then waits up to the configured timeout (without limit
  // when the deadline would overflow); expiry fails with Timeout
  // "acquire insert_lock in " + `caller`.
  ZolvaResult<InsertGuard> lock_insert(std::string_view caller);
  // Segment 0's lock, written (appends and header rewrites) or read (a
  // search reading stored vectors through it); untimed. An engine without a
  // segment 0 is corrupt storage.
  ZolvaResult<std::unique_lock<std::shared_mutex>> lock_segment0();
  ZolvaResult<std::shared_lock<std::shared_mutex>> lock_segment0_shared() const;
  // The segment a storage offset names, or the corrupt-storage error.
  ZolvaResult<const VectorStoreSegment*> segment_for(uint64_t offset, NodeId id) const;

  // --- Reads ---
  // The whole read of one node from storage: none when it is absent,
  // deleted, unreadable, or the record at its offset belongs to another id.
  ZolvaResult<std::optional<EngineNode>> read_stored_node(NodeId id);
  ZolvaResult<std::optional<EngineNode>> get(NodeId id);
  // What get followed by MemoryRecord::from_node(node, exclude_expired)
  // gives, with the same effects on the access statistics, the cache and
  // the warmer, the record built from the stored bytes without the node.
  ZolvaResult<std::optional<MemoryRecord>> get_record(NodeId id, bool exclude_expired);
  ZolvaResult<std::vector<EngineNode>> get_many(std::span<const NodeId> ids);
  // The same read with each stored node's field map left in its bytes:
  // the same nodes in the same order, reported to the warmer the same way.
  // Without `vectors` a stored node's vector is checked readable but not
  // copied (it reads as none), for callers that look at the fields alone.
  ZolvaResult<StoredBatch> get_many_stored(std::span<const NodeId> ids, bool vectors = true);
  // The same read keeping only the entries of each node that `keep`
  // accepts: the same nodes in the same order, counted, bumped and reported
  // the same way, with no field, vector or whole node built.
  ZolvaResult<EdgeBatch> get_many_edges(std::span<const NodeId> ids, const EdgeFilter& keep);
  // Nodes after the cursor (a decimal id; malformed reads as 0) in key
  // order, at most `limit` (negative: no limit), and the next cursor.
  ZolvaResult<std::pair<std::vector<EngineNode>, std::string>> scan_nodes_page(
      std::string_view cursor, int64_t limit);
  ZolvaResult<std::vector<EngineNode>> scan_all_nodes();
  // The nodes scan_all_nodes returns, in its order, handed one at a time to
  // `visit` (which may take them apart) and never held together; without
  // `vectors` each comes with an empty vector, its bytes never copied. With
  // `bulk_offsets` the store offsets of every indexed node are taken in one
  // pass first (32 bytes a node, held for the whole scan); without, the
  // index is asked for each node's offset (a lookup each).
  ZolvaStatus for_each_stored_node(const std::function<void(EngineNode&&)>& visit, bool vectors,
                                   bool bulk_offsets = true);
  // The records MemoryRecord::from_node gives for those nodes (expired ones
  // included; a node that gives none is passed over), vectors unread, built
  // from the stored entries without a node in between.
  ZolvaStatus for_each_stored_record(const std::function<void(MemoryRecord&&)>& visit);

  // --- Writers (each runs the memory governor first) ---
  // Stores one node, replacing a stored node with its id.
  ZolvaStatus insert(const EngineNode& node);
  // The same for a node whose id the caller has just read and found nothing
  // stored under, while holding off every other writer of the id: the read
  // of a node to replace is not made a second time.
  ZolvaStatus insert_absent(const EngineNode& node);
  // Removes one node; an id never stored succeeds. The reason only labels
  // the diagnostic span.
  ZolvaStatus delete_node(NodeId id, std::string_view reason);
  ZolvaStatus batch_insert_with_opts(std::span<const EngineNode> nodes,
                                     const BatchInsertOptions& opts);
  ZolvaStatus queue_hnsw_insert(PendingHnswInsert item);
  // True when entries were taken and all went into the index.
  ZolvaResult<bool> drain_pending_hnsw();

  // --- Raw key-value writes (KvService), refused when read-only ---
  ZolvaStatus kv_put(Partition p, std::string_view key, std::string_view value) override;
  ZolvaStatus kv_write_batch(std::vector<BatchOp> ops) override;
  ZolvaStatus kv_write_packed(const PackedBatch& batch) override;
  ZolvaResult<std::vector<KvPair>> scan_prefix(Partition p, std::string_view prefix) override;
  ZolvaResult<std::vector<std::string>> scan_prefix_keys(Partition p,
                                                         std::string_view prefix) override;

  // --- Maintenance ---
  // The checkpoint: drains pending index inserts, makes the backend, the
  // mapped store files and "vector_index.bin" durable, stores the applied
  // log position, runs quantization maintenance and refreshes the gauges.
  ZolvaStatus flush();
  // A flush, then every log shard synced and reopened, emptied once what it
  // holds is durable elsewhere (its archives removed), and the checkpoint
  // reset to 0, so that the next open replays the whole (fresh) log; last,
  // the backend's journals moved into its tables and their dead entries
  // dropped.
  ZolvaStatus compact_wal();
  // Moves what the backend's journals hold into its tables and lets the
  // journals go, so that the next open replays none of them. Run by
  // compact_wal and by a handle's close after its flush.
  ZolvaStatus release_journals();
  // Drops from the backend's tables the entries that later writes replaced
  // or deleted: compact_wal's last step, after release_journals.
  ZolvaStatus drop_dead_entries();
  // Rewrites "vector_index.bin" from the index in use (nothing without a
  // log); a mapped index is replaced by one mapped from the new file.
  ZolvaStatus persist_vector_index();
  // Moves cold nodes' index vectors to the 8-bit form and hot ones back;
  // called by flush under the insert lock.
  ZolvaResult<QuantizationSummary> quantization_maintenance();
  // Re-inserts the archived nodes (partition 1) that belonged to the summary.
  ZolvaResult<std::vector<EngineNode>> recover_archived_nodes(NodeId summary_id);
  // Rewrites segment 0 in breadth-first order of the index's bottom layer;
  // returns the number of nodes written.
  ZolvaResult<uint64_t> compact_layout_bfs();
  // Builds a new index from segment 0 and swaps it in.
  ZolvaResult<RebuildReport> rebuild_vector_index();
  MaintenanceSeams maintenance_seams;

  // --- Memory governor and eviction ---
  MemoryUsage memory_usage();
  ZolvaStatus check_memory_pressure();
  ZolvaResult<EvictionReport> run_eviction(double fraction, bool limit_exceeded,
                                           bool insert_lock_held);
  ZolvaStatus consolidate_node(const EngineNode& node, bool insert_lock_held);
  // Usage sources of the governor; tests replace them before sharing.
  MemoryProbe memory_probe;
  // The working set the governor reads when memory_probe gives no source.
  WorkingSetGauge working_set_gauge;
  // Cached nodes above which an insert runs an eviction pass.
  uint64_t node_cache_capacity;

 private:
  explicit StorageEngine(EngineParts parts);
  // insert() and insert_absent(): the stored node is read first only when
  // `may_replace`.
  ZolvaStatus insert_node(const EngineNode& node, bool may_replace);
  void prefetch_companions(NodeId id);
  // A batch read's first step: counts the ids' access, hands the live nodes
  // the cache holds to `take` (under the cache's lock, so it copies what it
  // keeps) and lists the others in `missed`, in order.
  using CachedNode = std::function<void(const EngineNode& node)>;
  void read_cached(std::span<const NodeId> ids, const CachedNode& take,
                   std::vector<NodeId>& missed);
  // Whether the k-th missed node's stored metadata is readable (it is kept
  // by the callee as it likes); a node it refuses is left out.
  using MissedMetadata = std::function<bool(size_t k, std::string_view value)>;
  // The k-th missed node's record: header, vector and the flags it carries.
  using MissedRecord = std::function<void(size_t k, NodeId id, const NodeRecordHeader& h,
                                          VectorRepr vector, uint32_t flags)>;
  // A batch read's second step: the stored pieces of every missed id that is
  // stored, readable and live, in order. Without vectors the payload is
  // checked as with them and `take` gets no vector.
  ZolvaStatus read_missed(std::span<const NodeId> missed, PackedValues& values,
                          bool with_vectors, const MissedMetadata& accept,
                          const MissedRecord& take);
  // Tells the warmer the ids a batch read returned (two or more).
  void report_batch(std::span<const NodeId> got);
  // read_stored_node's work, building the node in `out` (left empty when it
  // reads as absent).
  ZolvaStatus read_stored_node_into(NodeId id, std::optional<EngineNode>& out);
  // One unchecked pass of it: a writer of the node may come between the
  // record and the offset.
  ZolvaStatus read_stored_node_once(NodeId id, std::optional<EngineNode>& out);
  // read_stored_node_into for get_record: the record in `out`, and whether
  // a node was read at all in `found`; `index` is the vector index the
  // caller loaded for the read.
  ZolvaStatus read_stored_record_into(NodeId id, bool exclude_expired, const VectorIndexPort& index,
                                      std::optional<MemoryRecord>& out, bool& found);
  // One pass of a stored read, its offset looked up in `index`:
  // `parse(value)` checks the node record (its error is the read's) and
  // `make(parsed, header, vector)` builds from a live one.
  template <class Parse, class Make>
  ZolvaStatus read_stored_once(NodeId id, const VectorIndexPort& index, Parse&& parse, Make&& make);
  // get's cache step and stored read, around `from_cache(node)` for a
  // cached live node and `from_store()` (whether a node was read) on a miss.
  template <class FromCache, class FromStore>
  ZolvaStatus get_with(NodeId id, FromCache&& from_cache, FromStore&& from_store);
  // Starts fetching the header line of the record at a storage offset into
  // the processor's cache, without waiting for anything; decides nothing (an
  // offset naming no segment is left to the read).
  void prefetch_stored_header(uint64_t offset) const;
  // For the records of a batch, whole or only their header lines, each
  // segment's lock taken once for a run of offsets in it rather than once
  // per record.
  void prefetch_stored_records(std::span<const uint64_t> offsets) const;
  void prefetch_stored_headers(std::span<const uint64_t> offsets) const;
  // Marks the given store records of a failed write void (deleted, id 0).
  void void_store_records(std::span<const uint64_t> positions, const char* what,
                          const ZolvaError& cause);

  // Steps 3 to 7 of flush, under the insert lock.
  // compact_wal's step under the insert lock: a flush, then the log's
  // shards archived and every archive removed.
  ZolvaStatus discard_logged();
  ZolvaStatus flush_locked();
  // The rebuild under the insert lock, after a flush.
  ZolvaResult<RebuildReport> rebuild_locked();
  ZolvaResult<bool> rebuild_pending();
  // While the rebuild marker is set: the position of the newest record of
  // the id in segment 0 (a node the index does not know yet), else none.
  std::optional<uint64_t> unindexed_record(NodeId id);
  void stop_writes(const ZolvaError& cause);

  std::timed_mutex insert_lock_;
  Locked<std::optional<ZolvaError>, std::mutex> write_stop_;
  SharedSlot<VectorIndexPort> vector_index_;
};

// The cursor text as an id: digits with an optional leading '+'; anything
// else (or a value past 2^128 - 1) is 0. Empty: none.
std::optional<NodeId> parse_scan_cursor(std::string_view cursor);

}  // namespace zv
