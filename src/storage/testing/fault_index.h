// A VectorIndexPort over an HnswIndex whose adds can be made to fail: the
// next n adds return a Generic error without touching the index. Everything
// else is forwarded. Test-only; the switch is atomic.
#pragma once

#include <atomic>
#include <memory>

#include "src/index/hnsw_index.h"

namespace zv::testing {

// Wraps another index, held in `in`, so that tests can make insertions fail and see what a scaled
// search was handed. Both ways of adding pass through one private countdown before the wrapped
// index sees the arguments; the remaining calls go straight to it, and search_nearest_scaled first
// notes its arguments in the last_ fields. empty_like wraps the fresh index it gets in another
// FaultIndex, so faults can also be set up for an index the engine makes for itself. The counters
// and notes belong to the wrapper, while the stored vectors and graph belong to the wrapped index.
class FaultIndex final : public VectorIndexPort {
 public:
  // Gives the wrapper an in-memory HnswIndex with the default configuration, so a test that needs
  // no particular index can build one without arguments.
  FaultIndex() : in(std::make_shared<HnswIndex>(HnswConfig{}, IndexBacking::in_memory())) {}
  // Shares ownership of the index passed in. It must not be null, since the forwarding calls
  // dereference it without a check.
  explicit FaultIndex(std::shared_ptr<VectorIndexPort> inner) : in(std::move(inner)) {}
  // One count serves both add and add_at_level: set to 2, an add and a following add_at_level fail
  // and the third insertion goes through. Zero or a negative count lets insertions pass.
  std::atomic<int> fail_adds{0};
  // Armed as fail_adds of each index that empty_like hands out.
  std::atomic<int> fail_adds_of_copies{0};
  // Calls made directly on this pointer reach the index without using up fail_adds or changing the
  // last_ fields.
  std::shared_ptr<VectorIndexPort> in;
  // What the last search_nearest_scaled was given: the mask's word count and
  // first word, whether a quantised query came with it and whether a reader
  // of stored vectors did.
  mutable std::atomic<uint64_t> last_mask_words{0};
  // Also 0 when the mask has no words; last_mask_words tells that case from a first word with no
  // bits set.
  mutable std::atomic<uint64_t> last_mask_word0{0};
  // Mutable because the search that writes it is const. Each field is a separate atomic, so
  // searches running at the same time can leave a mix of their arguments; read the fields after a
  // single search has returned.
  mutable std::atomic<bool> last_quantised{false};
  mutable std::atomic<bool> last_reader{false};

  bool is_mmap_backed() const override { return in->is_mmap_backed(); }
  std::optional<std::string> backing_path() const override { return in->backing_path(); }
  std::optional<uint64_t> mmap_resident_bytes() const override { return in->mmap_resident_bytes(); }
  IoStatus sync_mmap() override { return in->sync_mmap(); }
  // The count for copies is read, not used up, so with 1 every index handed out fails its own
  // first insertion. A copy starts with fail_adds_of_copies at 0, so an index made from that copy
  // is not armed unless the test sets it there.
  std::unique_ptr<VectorIndexPort> empty_like(const std::string& p) const override {
    auto copy = std::make_unique<FaultIndex>(std::shared_ptr<VectorIndexPort>(in->empty_like(p)));
    copy->fail_adds = fail_adds_of_copies.load();
    return copy;
  }
  IoStatus persist(const std::string& p) const override { return in->persist(p); }
  // Hands back the wrapped index's result as it is, without a new FaultIndex around it: insertions
  // into the remapped index do not consult this wrapper's fail_adds.
  IoResult<std::unique_ptr<VectorIndexPort>> persist_and_remap(const std::string& p) const override {
    return in->persist_and_remap(p);
  }
  // Leaves the last_ fields alone, so after this call they still describe the latest scaled
  // search.
  NearestResult search_nearest(std::span<const float> q, std::optional<std::span<const uint64_t>> b,
                               std::optional<alternate::TurboQuery> t, const FilterBitset& m,
                               uint64_t k, const DiskNodeReader* r) const override {
    return in->search_nearest(q, b, t, m, k, r);
  }
  ScaledNearest search_nearest_scaled(std::span<const float> q, std::optional<std::span<const uint64_t>> b,
                                      std::optional<alternate::TurboQuery> t, const FilterBitset& m,
                                      uint64_t k, const DiskNodeReader* r) const override {
    // Noted before forwarding, so the values are already in place while the wrapped search runs.
    last_mask_words = m.words().size();
    // An empty mask has no word to read, hence the check before taking the first one.
    last_mask_word0 = m.words().empty() ? 0 : m.words()[0];
    // Either form of quantised query sets the flag; it does not tell which of the two came.
    last_quantised = b.has_value() || t.has_value();
    last_reader = r != nullptr;
    return in->search_nearest_scaled(q, b, t, m, k, r);
  }
  ZolvaResult<NearestResult> search_by_method(uint8_t method, std::span<const float> q,
                                              const FilterBitset& m, uint64_t k,
                                              DistanceMetric metric) const override {
    return in->search_by_method(method, q, m, k, metric);
  }
  NearestResult search_nearest_with_metric(std::span<const float> q, const FilterBitset& m, uint64_t k,
                                           const DiskNodeReader* r, DistanceMetric metric) const override {
    return in->search_nearest_with_metric(q, m, k, r, metric);
  }
  MaterializeReport materialize_layers() override { return in->materialize_layers(); }
  std::optional<uint64_t> storage_offset(NodeId id) const override { return in->storage_offset(id); }
  std::optional<VectorRepr> vector(NodeId id) const override { return in->vector(id); }
  std::optional<OffsetAndCode> offset_and_code(NodeId id) const override { return in->offset_and_code(id); }
  std::optional<std::pair<uint64_t, VectorRepr>> vector_and_offset(NodeId id) const override {
    return in->vector_and_offset(id);
  }
  std::optional<bool> is_sq8(NodeId id) const override { return in->is_sq8(id); }
  bool contains(NodeId id) const override { return in->contains(id); }
  uint64_t len() const override { return in->len(); }
  bool is_empty() const override { return in->is_empty(); }
  uint64_t node_count() const override { return in->node_count(); }
  void sub_node_count(uint64_t n) override { in->sub_node_count(n); }
  std::optional<NodeId> entry_point() const override { return in->entry_point(); }
  void set_entry_point(NodeId id) override { in->set_entry_point(id); }
  std::optional<NodeId> top_level_node() const override { return in->top_level_node(); }
  uint64_t max_level() const override { return in->max_level(); }
  std::vector<NodeId> node_ids() const override { return in->node_ids(); }
  std::vector<NodeId> neighbors(NodeId id, uint64_t l) const override { return in->neighbors(id, l); }
  std::vector<NodeId> node_layer_neighbors(NodeId id, uint64_t l) const override {
    return in->node_layer_neighbors(id, l);
  }
  std::vector<NodeSummary> node_summaries() const override { return in->node_summaries(); }
  std::optional<std::vector<std::string>> integrity_violations() const override {
    return in->integrity_violations();
  }
  uint64_t node_level(NodeId id) const override { return in->node_level(id); }
  uint64_t memory_usage() const override { return in->memory_usage(); }
  uint64_t random_level() const override { return in->random_level(); }
  std::vector<uint64_t> levels_for_batch(uint64_t seed, uint64_t n) const override {
    return in->levels_for_batch(seed, n);
  }
  std::optional<uint64_t> flat_threshold() const override { return in->flat_threshold(); }
  void set_flat_threshold(std::optional<uint64_t> t) override { in->set_flat_threshold(t); }
  DistanceMetric metric() const override { return in->metric(); }
  uint8_t index_type() const override { return in->index_type(); }
  bool set_storage_offset(NodeId id, uint64_t o) override { return in->set_storage_offset(id, o); }
  // Removals are not counted as insertions: they go through even while fail_adds is positive.
  bool remove(NodeId id) override { return in->remove(id); }
  // The vector is taken by value, so an injected failure destroys it with the parameter. A caller
  // that moved its vector in must supply another one to try again.
  ZolvaResult<void> add(NodeId id, const FilterBitset& f, VectorRepr v, uint64_t o) override {
    if (take()) return make_unexpected(ZolvaError::generic("injected index failure"));
    return in->add(id, f, std::move(v), o);
  }
  ZolvaResult<void> add_at_level(NodeId id, const FilterBitset& f, VectorRepr v, uint64_t o,
                                 uint64_t level) override {
    // Draws from the same count as add, before the level or the vector is passed on.
    if (take()) return make_unexpected(ZolvaError::generic("injected index failure"));
    return in->add_at_level(id, f, std::move(v), o, level);
  }
  uint64_t mutation_count() const override { return in->mutation_count(); }

 private:
  // Takes one failure from the count if any is left. A failed exchange reloads v, so the loop
  // retries with the current count and stops at zero. With the count at 1 and two threads adding,
  // one changes it to 0 and fails its insertion; the other then sees 0 and proceeds.
  bool take() {
    int v = fail_adds.load();
    while (v > 0)
      if (fail_adds.compare_exchange_weak(v, v - 1)) return true;
    return false;
  }
};

}  // namespace zv::testing
