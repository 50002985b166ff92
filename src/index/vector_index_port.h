// The one interface through which the storage engine and the SDK reach the
// dense-vector index: inserts, removals, searches, lookups, statistics and
// persistence. HnswIndex is its implementation. Every operation may run on
// many threads at once, except sync_mmap, which needs exclusive access;
// whole-index writes expect the engine's insert lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/io_error.h"
#include "src/foundation/error.h"
#include "src/foundation/node_id.h"
#include "src/index/disk_node_reader.h"
#include "src/index/hnsw_config.h"
#include "src/index/scored_candidate.h"
#include "src/runtime/filter_bitset.h"
#include "src/vector/score.h"
#include "src/vector/vector_repr.h"

namespace zv {

// Ranked (node id, score) pairs, best first.
using NearestResult = std::vector<ScoredCandidate>;

// What the Euclidean scores of one search are the negation of: the graph
// route reports distances, the flat, IVF and ScaNN routes squared distances.
// Cosine scores are similarities on every route.
enum class EuclideanScale : uint8_t { kDistance, kSquaredDistance };

// A search's pairs with the scale its route scored them on.
struct ScaledNearest {
  NearestResult hits;
  EuclideanScale euclidean_scale = EuclideanScale::kDistance;
};

// What materialize_layers examined and repaired.
struct MaterializeReport {
  uint64_t entries_examined = 0;  // layer-count entries
  uint64_t lists_examined = 0;
  uint64_t dangling_ids = 0;
  uint64_t elapsed_ms = 0;
  bool complete = true;
};

struct NodeSummary {
  NodeId id = 0;
  uint64_t storage_offset = 0;
  uint32_t flags = 0;
  bool operator==(const NodeSummary&) const = default;
};

class VectorIndexPort {
 public:
  virtual ~VectorIndexPort() = default;

  // Backing store and persistence.
  virtual bool is_mmap_backed() const = 0;
  virtual std::optional<std::string> backing_path() const = 0;
  virtual std::optional<uint64_t> mmap_resident_bytes() const = 0;
  virtual IoStatus sync_mmap() = 0;
  virtual std::unique_ptr<VectorIndexPort> empty_like(const std::string& path) const = 0;
  virtual IoStatus persist(const std::string& path) const = 0;
  // Whether the file at `path` holds this index exactly as it stands: the
  // index was read from that very file or written to it, and neither has
  // changed since. Writing it again would change nothing.
  virtual bool file_current(const std::string& /*path*/) const { return false; }
  virtual IoResult<std::unique_ptr<VectorIndexPort>> persist_and_remap(
      const std::string& path) const = 0;

  // Searches.
  virtual NearestResult search_nearest(std::span<const float> query,
                                       std::optional<std::span<const uint64_t>> q_1bit,
                                       std::optional<alternate::TurboQuery> q_3bit,
                                       const FilterBitset& query_mask, uint64_t top_k,
                                       const DiskNodeReader* reader) const = 0;
  // search_nearest, telling the scale of the route that answered (the route
  // depends on the node count at the moment of the search, so only the
  // search itself can tell it).
  virtual ScaledNearest search_nearest_scaled(std::span<const float> query,
                                              std::optional<std::span<const uint64_t>> q_1bit,
                                              std::optional<alternate::TurboQuery> q_3bit,
                                              const FilterBitset& query_mask, uint64_t top_k,
                                              const DiskNodeReader* reader) const = 0;
  virtual ZolvaResult<NearestResult> search_by_method(uint8_t method,
                                                      std::span<const float> query,
                                                      const FilterBitset& query_mask,
                                                      uint64_t top_k,
                                                      DistanceMetric metric) const = 0;
  virtual NearestResult search_nearest_with_metric(std::span<const float> query,
                                                   const FilterBitset& query_mask,
                                                   uint64_t top_k,
                                                   const DiskNodeReader* reader,
                                                   DistanceMetric metric) const = 0;

  // Graph upkeep and lookups.
  virtual MaterializeReport materialize_layers() = 0;
  virtual std::optional<uint64_t> storage_offset(NodeId id) const = 0;
  // storage_offset() of each ids[i] into out[i]: an index may answer a group
  // of ids faster than one at a time.
  virtual void storage_offset_many(std::span<const NodeId> ids,
                                   std::span<std::optional<uint64_t>> out) const {
    for (size_t i = 0; i < ids.size(); ++i) out[i] = storage_offset(ids[i]);
  }
  // For each ids[i], into out[i]: the node's f32 values as the index holds
  // them in memory, when they are exactly the values it was given with the
  // storage offset it holds (so the same bits as the vector store record
  // there): the record exists, is not marked deleted, and its values have
  // not changed since they were first held. Null otherwise. Returns the
  // values' length; each pointer stays valid and its values unchanged while
  // the index lives. By default nothing is held.
  virtual size_t resident_values_many(std::span<const NodeId> /*ids*/,
                                      std::span<const float*> out) const {
    std::fill(out.begin(), out.end(), nullptr);
    return 0;
  }
  // A handle for each ids[i] into out[i] (kNoValueHandle when the index
  // has no place for the id yet): a name of the id's place in the index
  // that stays the id's, and only its, while the index lives, so that a
  // caller may keep it and skip the id's lookup later. Ascending handles
  // lie in ascending memory. By default no id has one.
  static constexpr uint32_t kNoValueHandle = 0xFFFFFFFFu;
  virtual void value_handles(std::span<const NodeId> /*ids*/, std::span<uint32_t> out) const {
    std::fill(out.begin(), out.end(), kNoValueHandle);
  }
  // visit(i, values, sq_norm) for each handles[i] in order, with the values
  // resident_values_many would give the handle's id (null when it gives
  // none) and the squared norm the index keeps for them (0 when it keeps
  // none), the first `ahead` values of the next handles (all of them when
  // `ahead` is beyond the length) fetched meanwhile. Returns the values'
  // length. `visit` must not call into the index.
  using ResidentVisit = std::function<void(size_t i, const float* values, float sq_norm)>;
  virtual size_t visit_resident_values(std::span<const uint32_t> handles, size_t /*ahead*/,
                                       const ResidentVisit& visit) const {
    for (size_t i = 0; i < handles.size(); ++i) visit(i, nullptr, 0.0f);
    return 0;
  }
  // Fetch ahead what a later storage_offset(id) reads, in two steps that
  // each start loads without waiting for them: prefetch_place first, then,
  // after some other work, prefetch_slot. Nothing by default.
  virtual void prefetch_place(NodeId /*id*/) const {}
  virtual void prefetch_slot(NodeId /*id*/) const {}
  virtual std::optional<VectorRepr> vector(NodeId id) const = 0;
  virtual std::optional<std::pair<uint64_t, VectorRepr>> vector_and_offset(NodeId id) const = 0;
  // The storage offset and, when the index holds the node's vector as a code
  // (binary, turbo or sq8), a copy of that code: what a batch read asks of
  // each node, in one lookup. None when the index has no record of the node.
  // By default from storage_offset and vector.
  struct OffsetAndCode {
    uint64_t offset = 0;
    std::optional<VectorRepr> code;
  };
  virtual std::optional<OffsetAndCode> offset_and_code(NodeId id) const {
    std::optional<uint64_t> offset = storage_offset(id);
    if (!offset) return std::nullopt;
    std::optional<VectorRepr> copy = vector(id);
    if (copy && !copy->is_code()) copy.reset();
    return OffsetAndCode{*offset, std::move(copy)};
  }
  // offset_and_code() of each ids[i] into out[i]: an index may answer a
  // group of ids faster than one at a time.
  virtual void offset_and_code_many(std::span<const NodeId> ids,
                                    std::span<std::optional<OffsetAndCode>> out) const {
    for (size_t i = 0; i < ids.size(); ++i) out[i] = offset_and_code(ids[i]);
  }
  virtual std::optional<bool> is_sq8(NodeId id) const = 0;
  virtual bool contains(NodeId id) const = 0;
  // contains() of each ids[i] into out[i] (1 or 0): an index may answer a
  // group of ids faster than one at a time.
  virtual void contains_many(std::span<const NodeId> ids, std::span<uint8_t> out) const {
    for (size_t i = 0; i < ids.size(); ++i) out[i] = contains(ids[i]) ? 1 : 0;
  }
  virtual uint64_t len() const = 0;
  virtual bool is_empty() const = 0;
  virtual uint64_t node_count() const = 0;
  virtual void sub_node_count(uint64_t n) = 0;
  virtual std::optional<NodeId> entry_point() const = 0;
  virtual void set_entry_point(NodeId id) = 0;
  virtual std::optional<NodeId> top_level_node() const = 0;
  virtual uint64_t max_level() const = 0;
  virtual std::vector<NodeId> node_ids() const = 0;
  virtual std::vector<NodeId> neighbors(NodeId id, uint64_t layer) const = 0;
  virtual std::vector<NodeId> node_layer_neighbors(NodeId id, uint64_t layer) const = 0;
  virtual std::vector<NodeSummary> node_summaries() const = 0;
  virtual std::optional<std::vector<std::string>> integrity_violations() const = 0;
  virtual uint64_t node_level(NodeId id) const = 0;
  virtual uint64_t memory_usage() const = 0;
  virtual uint64_t random_level() const = 0;
  virtual std::vector<uint64_t> levels_for_batch(uint64_t seed, uint64_t count) const = 0;
  virtual std::optional<uint64_t> flat_threshold() const = 0;
  virtual void set_flat_threshold(std::optional<uint64_t> threshold) = 0;
  virtual DistanceMetric metric() const = 0;
  virtual uint8_t index_type() const = 0;
  virtual bool set_storage_offset(NodeId id, uint64_t offset) = 0;
  virtual bool remove(NodeId id) = 0;
  virtual ZolvaResult<void> add(NodeId id, const FilterBitset& filter, VectorRepr vector,
                                uint64_t storage_offset) = 0;
  virtual ZolvaResult<void> add_at_level(NodeId id, const FilterBitset& filter,
                                         VectorRepr vector, uint64_t storage_offset,
                                         uint64_t level) = 0;

  // Raised by every change of a node's vector, filter or presence (insert,
  // in-place update, removal; not a storage-offset change): caches built
  // over the vectors compare it to notice that they are stale.
  virtual uint64_t mutation_count() const = 0;
};

}  // namespace zv
