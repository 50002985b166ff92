#include "src/storage/open_record_pass.h"

#include <optional>
#include <string_view>
#include <utility>

#include "src/backends/partition_walk.h"
#include "src/record/field_refill.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/storage/storage_engine.h"

namespace zv {
namespace {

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

}  // namespace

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
  // An early fill sized for another count is of no use: it is let finish
  // first, so that the walks below have the pool's threads to themselves.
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

}  // namespace zv
