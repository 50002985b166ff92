// The single-node insert, the pending vector-index list and the raw
// key-value writes of the engine.
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "platform/log.h"
#include "src/backends/backend_kv_service.h"
#include "src/record/node_key.h"
#include "src/record/text_encoding.h"
#include "src/storage/storage_engine.h"
#include "src/storage/write_checks.h"
#include "src/vector/finite_vector.h"
#include "src/wal/wal_records.h"

namespace zv {

namespace {
constexpr const char* kInsertLog = "zivir::storage::insert";

ZolvaStatus insert_failed(ZolvaError e) {
  ZV_ERROR(kInsertLog, "insert failed", {"error", e.message()});
  return make_unexpected(std::move(e));
}
}  // namespace

void StorageEngine::void_store_records(std::span<const uint64_t> positions, const char* what,
                                       const ZolvaError& cause) {
  if (segments.empty() || positions.empty()) return;
  std::unique_lock lock(segments[0]->lock);
  VFile& f = segments[0]->file;
  for (uint64_t raw : positions) {
    const uint64_t pos = raw & ~kSegmentMask;
    std::optional<NodeRecordHeader> h = f.node_header_at(pos);
    if (!h) continue;
    // Deleted and owned by no id: a rebuild from the store passes over it,
    // so it can neither revive the failed write nor hide an older version.
    h->flags |= kRecordDeletedFlag;
    h->node_id = 0;
    if (auto w = f.write_node_header(pos, *h); !w.ok())
      ZV_ERROR(kInsertLog, what, {"offset", std::to_string(pos)}, {"batch_error", cause.message()},
               {"header_error", w.error().message()});
  }
}

ZolvaStatus StorageEngine::insert(const EngineNode& node) { return insert_node(node, true); }

ZolvaStatus StorageEngine::insert_absent(const EngineNode& node) { return insert_node(node, false); }

ZolvaStatus StorageEngine::insert_node(const EngineNode& node, bool may_replace) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::kDebug)) span.emplace("insert");
  if (auto text = check_node_text(node); !text.ok()) return insert_failed(std::move(text.error()));
  if (auto f = check_finite_vector(node.vector); !f.ok()) return insert_failed(std::move(f.error()));
  ZV_TRY(check_memory_pressure());
  if (auto w = check_writable(); !w.ok()) return insert_failed(std::move(w.error()));

  // Everything a later step would refuse is refused before the log sees it,
  // and before the statistics and the scalar index count the node.
  std::shared_ptr<VectorIndexPort> index = vector_index();
  size_t fields_size = 0;
  auto value = check_node_write(node, index.get(), &fields_size);
  if (!value.ok()) return insert_failed(std::move(value.error()));
  std::optional<EngineNode> stored;
  // Known to have no record in partition 0 (a failed read proves nothing).
  bool absent = !may_replace;
  if (may_replace) {
    if (auto r = get(node.id); r.ok()) {
      absent = !r.value().has_value();
      stored = std::move(r.value());
    }
  }
  {
    std::unique_lock fs(field_stats.mu);
    if (stored) {
      field_stats.value.remove_node(*stored);
      field_stats.value.add_node(node);
      if (scalar_index) {
        const ScalarIndex::NodeChange gone{node.id, &stored->fields, nullptr};
        scalar_index->apply({&gone, 1});
      }
    } else {
      field_stats.value.add_node(node);
    }
  }
  if (scalar_index) {
    const ScalarIndex::NodeChange added{node.id, nullptr, &node.fields};
    scalar_index->apply({&added, 1});
  }
  ScalarStepGuard in_step(scalar_index.get());

  const uint64_t t = now_ms();
  auto guard = lock_insert("insert (WAL + queue)");
  if (!guard.ok()) return insert_failed(std::move(guard.error()));

  // The entry a replaced node had, restored when the write fails later.
  std::optional<std::pair<uint64_t, VectorRepr>> earlier = index->vector_and_offset(node.id);
  std::vector<uint64_t> earlier_filter = stored ? stored->bitset : std::vector<uint64_t>{};
  auto restore_index = [&] {
    auto current = vector_index();
    if (earlier)
      (void)current->add(node.id, FilterBitset(earlier_filter), earlier->second, earlier->first);
    else
      current->remove(node.id);
  };

  // From the index's new entry to the new record in partition 0, readers
  // of the node read again rather than pair one version with the other.
  std::optional<NodeWriteGates::WriteScope> writing;
  auto index_node = [&](uint64_t offset) -> ZolvaStatus {
    writing.emplace(write_gates, node.id);
    ZV_TRY(queue_hnsw_insert(PendingHnswInsert{node.vector, node.id, offset, node.bitset}));
    ZV_TRY(drain_pending_hnsw());
    return {};
  };
  // A vector's index insert is memory work only: it runs while the log's
  // record is forced to disk, under the write gate, so that no reader takes
  // the node before the record is durable; a failed sync takes the entry out
  // again. The store append comes after the sync, so the entry names a
  // record that exists meanwhile: the earlier one of a replaced node (which
  // readers pair with the earlier record in partition 0), else the store's
  // end, where the append will put it (the insert lock keeps other appenders
  // out) and which no reader pairs with anything, partition 0 holding
  // nothing of the node. A node stored without an entry is indexed after the
  // append, as without a log.
  std::optional<ZolvaStatus> indexed;
  uint64_t indexed_at = 0;
  if (wal) {
    // The log's Insert carries the time of the write as the node's last
    // access; the node itself is stored as given.
    std::function<void()> beside_sync;
    if (!node.vector.is_none() && (earlier || absent)) {
      beside_sync = [&] {
        if (earlier) {
          indexed_at = earlier->first;
        } else {
          auto seg = lock_segment0();
          if (!seg.ok()) return;  // the append after the sync reports it
          indexed_at = segments[0]->file.write_offset();
        }
        indexed = index_node(indexed_at);
      };
    }
    // The log's Insert holds the same field bytes as the value: copied, not
    // encoded a second time.
    const std::string_view fields = std::string_view(value.value()).substr(0, fields_size);
    if (auto a = wal::append_insert(*wal, node, t, beside_sync, fields); !a.ok()) {
      if (indexed) restore_index();
      return insert_failed(std::move(a.error()));
    }
  }
  std::optional<log::Span> apply;
  if (span) apply.emplace("apply_insert");

  uint64_t pos = 0;
  {
    auto seg = lock_segment0();
    if (!seg.ok()) {
      if (indexed) restore_index();
      return insert_failed(std::move(seg.error()));
    }
    auto p = segments[0]->file.append_node(node);
    if (!p.ok()) {
      if (indexed) restore_index();
      return insert_failed(std::move(p.error()));
    }
    pos = p.value();
  }
  const uint64_t offset = pos & ~kSegmentMask;
  const uint64_t positions[1] = {pos};

  ZolvaStatus queued = indexed ? std::move(*indexed) : index_node(offset);
  if (queued.ok() && indexed && indexed_at != offset)
    vector_index()->set_storage_offset(node.id, offset);
  if (!queued.ok()) {
    restore_index();
    void_store_records(positions, "failed to write tombstone header after index failure",
                       queued.error());
    return insert_failed(std::move(queued.error()));
  }

  if (auto put = backend->put(Partition::kDefault, node_key(node.id), value.value()); !put.ok()) {
    restore_index();
    if (segments.empty())
      return insert_failed(ZolvaError::generic("corrupt storage: vector_store has no segment 0"));
    void_store_records(positions, "failed to write tombstone header after KV put failure",
                       put.error());
    return insert_failed(std::move(put.error()));
  }
  writing.reset();

  size_t cached = 0;
  if (node.tier == Tier::kHot) {
    node_cache.put(node);
    cached = node_cache.size();
  } else {
    node_cache.remove(node.id);
  }
  if (node.tier == Tier::kHot && cached > node_cache_capacity) {
    if (auto ev = run_eviction(config.eviction_fraction, false, true); !ev.ok())
      ZV_WARN(kInsertLog, "eviction failed: " + ev.error().message());
  }
  in_step.dismiss();
  if (auto d = drain_pending_hnsw(); !d.ok()) return insert_failed(std::move(d.error()));
  return {};
}

ZolvaStatus StorageEngine::queue_hnsw_insert(PendingHnswInsert item) {
  std::scoped_lock lock(pending_hnsw.mu);
  pending_hnsw.value.push_back(std::move(item));
  return {};
}

ZolvaResult<bool> StorageEngine::drain_pending_hnsw() {
  std::vector<PendingHnswInsert> taken;
  {
    std::scoped_lock lock(pending_hnsw.mu);
    if (pending_hnsw.value.empty()) return false;
    taken.swap(pending_hnsw.value);
  }
  std::shared_ptr<VectorIndexPort> index = vector_index();
  for (PendingHnswInsert& p : taken)
    ZV_TRY(index->add(p.id, FilterBitset(std::move(p.filter_words)), std::move(p.vector),
                      p.storage_offset));
  return true;
}

ZolvaStatus StorageEngine::kv_put(Partition p, std::string_view key, std::string_view value) {
  ZV_TRY(check_writable());
  return backend->put(p, key, value);
}

ZolvaStatus StorageEngine::kv_write_batch(std::vector<BatchOp> ops) {
  ZV_TRY(check_writable());
  return backend->write_batch(std::move(ops));
}

ZolvaStatus StorageEngine::kv_write_packed(const PackedBatch& batch) {
  ZV_TRY(check_writable());
  return backend->write_packed(batch);
}

ZolvaResult<std::vector<KvPair>> StorageEngine::scan_prefix(Partition p, std::string_view prefix) {
  return backend->scan_prefix(p, prefix);
}

ZolvaResult<std::vector<std::string>> StorageEngine::scan_prefix_keys(Partition p,
                                                                      std::string_view prefix) {
  return prefix_keys(*backend, p, prefix);
}

}  // namespace zv
