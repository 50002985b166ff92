// A vector index for the search tests that forwards every operation to a
// real index and records the searches it was asked for (the method, the
// count, the width and the filter's word count), and can report another size
// than it holds, so that a test can place a selectivity estimate in any band.
// Test-only; thread-safe (the log has its own mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/index/vector_index_port.h"

namespace zv::search_testing {

// One logged search. The two search methods fill it by position in braces, so a change of field
// order must be carried over to both.
struct IndexCall {
  enum Kind { kByMethod, kNearestWithMetric } kind = kByMethod;
  // It is 0 in a kNearestWithMetric entry, so a test must look at the kind before it reads a 0
  // here as a requested method.
  uint8_t method = 0;  // kByMethod only
  // The count as the caller passed it, logged before the inner index can limit it.
  uint64_t top_k = 0;
  DistanceMetric metric = DistanceMetric::kCosine;
  // The number of words in the query mask, not of bits set: a mask of two words with a single bit
  // set gives 2.
  size_t filter_words = 0;
};

// Only search_by_method and search_nearest_with_metric are logged, and only len() can differ from
// the inner index. The inner index is never told the reported size, so its own decisions rest on
// what it really holds.
class RecordingIndex final : public VectorIndexPort {
 public:
  // The inner index is shared, not copied: a change made through this wrapper is seen by other
  // holders of it, and the other way round.
  explicit RecordingIndex(std::shared_ptr<VectorIndexPort> inner) : inner_(std::move(inner)) {}

  // Returns a copy made under the lock, so a test can walk it while other threads go on searching.
  std::vector<IndexCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Empties the log between two steps of a test; a reported length that was set stays in force.
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The size len() reports; none reports the real one.
  void set_reported_len(std::optional<uint64_t> n) { reported_len_ = n; }

  ZolvaResult<NearestResult> search_by_method(uint8_t method, std::span<const float> query,
                                              const FilterBitset& query_mask, uint64_t top_k,
                                              DistanceMetric metric) const override {
    // Logged before forwarding, so a search that the inner index refuses with an error still
    // appears in the log.
    note({IndexCall::kByMethod, method, top_k, metric, query_mask.words().size()});
    return inner_->search_by_method(method, query, query_mask, top_k, metric);
  }
  NearestResult search_nearest_with_metric(std::span<const float> query,
                                           const FilterBitset& query_mask, uint64_t top_k,
                                           const DiskNodeReader* reader,
                                           DistanceMetric metric) const override {
    // The 0 fills the unused method field. The reader is passed on but not logged, so the log
    // cannot tell whether one was given.
    note({IndexCall::kNearestWithMetric, 0, top_k, metric, query_mask.words().size()});
    return inner_->search_nearest_with_metric(query, query_mask, top_k, reader, metric);
  }
  // Tests whether a value is set, not whether it is nonzero: a reported 0 makes len() return 0
  // even when the inner index holds nodes.
  uint64_t len() const override { return reported_len_ ? *reported_len_ : inner_->len(); }

  std::optional<std::string> backing_path() const override { return inner_->backing_path(); }
  std::optional<uint64_t> mmap_resident_bytes() const override { return inner_->mmap_resident_bytes(); }
  IoStatus sync_mmap() override { return inner_->sync_mmap(); }
  // The result comes straight from the inner index and is not wrapped here: searches on it do not
  // reach this log, and the reported length does not carry over.
  std::unique_ptr<VectorIndexPort> empty_like(const std::string& path) const override { return inner_->empty_like(path); }
  IoStatus persist(const std::string& path) const override { return inner_->persist(path); }
  // As with empty_like, the remapped index is handed back unwrapped. A test that installs it must
  // wrap it again to keep recording.
  IoResult<std::unique_ptr<VectorIndexPort>> persist_and_remap( const std::string& path) const override { return inner_->persist_and_remap(path); }
  // Forwarded without a log entry, as is the scaled form below. An empty log therefore does not
  // prove that no search took place.
  NearestResult search_nearest(std::span<const float> query, std::optional<std::span<const uint64_t>> q_1bit, std::optional<alternate::TurboQuery> q_3bit, const FilterBitset& query_mask, uint64_t top_k, const DiskNodeReader* reader) const override { return inner_->search_nearest(query, q_1bit, q_3bit, query_mask, top_k, reader); }
  ScaledNearest search_nearest_scaled(std::span<const float> query, std::optional<std::span<const uint64_t>> q_1bit, std::optional<alternate::TurboQuery> q_3bit, const FilterBitset& query_mask, uint64_t top_k, const DiskNodeReader* reader) const override { return inner_->search_nearest_scaled(query, q_1bit, q_3bit, query_mask, top_k, reader); }
  MaterializeReport materialize_layers() override { return inner_->materialize_layers(); }
  std::optional<uint64_t> storage_offset(NodeId id) const override { return inner_->storage_offset(id); }
  void storage_offset_many(std::span<const NodeId> ids, std::span<std::optional<uint64_t>> out) const override { inner_->storage_offset_many(ids, out); }
  size_t resident_values_many(std::span<const NodeId> ids, std::span<const float*> out) const override { return inner_->resident_values_many(ids, out); }
  void value_handles(std::span<const NodeId> ids, std::span<uint32_t> out) const override { inner_->value_handles(ids, out); }
  size_t visit_resident_values(std::span<const uint32_t> handles, size_t ahead, const ResidentVisit& visit) const override { return inner_->visit_resident_values(handles, ahead, visit); }
  std::optional<VectorRepr> vector(NodeId id) const override { return inner_->vector(id); }
  std::optional<OffsetAndCode> offset_and_code(NodeId id) const override { return inner_->offset_and_code(id); }
  std::optional<std::pair<uint64_t, VectorRepr>> vector_and_offset(NodeId id) const override { return inner_->vector_and_offset(id); }
  std::optional<bool> is_sq8(NodeId id) const override { return inner_->is_sq8(id); }
  bool contains(NodeId id) const override { return inner_->contains(id); }
  // Ignores the reported length: with 1000 reported over an empty inner index, len() gives 1000
  // while this asks the inner index.
  bool is_empty() const override { return inner_->is_empty(); }
  // Also the inner index's own answer, so it can differ from len() once a length is reported.
  uint64_t node_count() const override { return inner_->node_count(); }
  void sub_node_count(uint64_t n) override { return inner_->sub_node_count(n); }
  std::optional<NodeId> entry_point() const override { return inner_->entry_point(); }
  void set_entry_point(NodeId id) override { return inner_->set_entry_point(id); }
  std::optional<NodeId> top_level_node() const override { return inner_->top_level_node(); }
  uint64_t max_level() const override { return inner_->max_level(); }
  std::vector<NodeId> node_ids() const override { return inner_->node_ids(); }
  std::vector<NodeId> neighbors(NodeId id, uint64_t layer) const override { return inner_->neighbors(id, layer); }
  std::vector<NodeId> node_layer_neighbors(NodeId id, uint64_t layer) const override { return inner_->node_layer_neighbors(id, layer); }
  std::vector<NodeSummary> node_summaries() const override { return inner_->node_summaries(); }
  std::optional<std::vector<std::string>> integrity_violations() const override { return inner_->integrity_violations(); }
  uint64_t node_level(NodeId id) const override { return inner_->node_level(id); }
  uint64_t memory_usage() const override { return inner_->memory_usage(); }
  uint64_t random_level() const override { return inner_->random_level(); }
  std::vector<uint64_t> levels_for_batch(uint64_t seed, uint64_t count) const override { return inner_->levels_for_batch(seed, count); }
  std::optional<uint64_t> flat_threshold() const override { return inner_->flat_threshold(); }
  void set_flat_threshold(std::optional<uint64_t> threshold) override { return inner_->set_flat_threshold(threshold); }
  DistanceMetric metric() const override { return inner_->metric(); }
  uint8_t index_type() const override { return inner_->index_type(); }
  bool set_storage_offset(NodeId id, uint64_t offset) override { return inner_->set_storage_offset(id, offset); }
  bool remove(NodeId id) override { return inner_->remove(id); }
  // The vector arrives by value and is moved on, which spares a second copy of its data.
  ZolvaResult<void> add(NodeId id, const FilterBitset& filter, VectorRepr vector, uint64_t storage_offset) override { return inner_->add(id, filter, std::move(vector), storage_offset); }
  ZolvaResult<void> add_at_level(NodeId id, const FilterBitset& filter, VectorRepr vector, uint64_t storage_offset, uint64_t level) override { return inner_->add_at_level(id, filter, std::move(vector), storage_offset, level); }
  // Setting a reported length or clearing the log does not touch this count, since neither reaches
  // the inner index.
  uint64_t mutation_count() const override { return inner_->mutation_count(); }  bool is_mmap_backed() const override { return inner_->is_mmap_backed(); }

 private:
  // Const because the searches that call it are const, which is why the mutex and the log are
  // mutable. The lock ends with this call, before the forwarded search starts, so parallel
  // searches do not wait for each other's work here. Their log order is the order in which they
  // took the lock.
  void note(IndexCall call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }

  // Shared ownership keeps the wrapped index alive after the engine's slot has been given the
  // wrapper instead.
  std::shared_ptr<VectorIndexPort> inner_;
  // Not guarded by mu_, so set it before other threads call len().
  std::optional<uint64_t> reported_len_;
  mutable std::mutex mu_;
  mutable std::vector<IndexCall> calls_;
};

}  // namespace zv::search_testing
