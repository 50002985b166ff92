/*
 * Answers lookups by node id, removes nodes, moves the entry point, writes the index to its file
 * and checks or repairs its neighbour lists. The node table turns an id into a slot number; the
 * slot's record is then read or changed under its record lock and its lists under its links lock.
 * A slot outlives its record, so finding one is not enough and the lookups test has_record as
 * well. Code that alters what the index file holds calls changed(), which moves the count that
 * file_current compares. Passes over the whole table read slot_count once and lock one slot at a
 * time, so beside writers they see no single moment.
 */
#include "src/index/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_set>

#include "platform/fill_message.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/prefetch.h"
#include "src/index/index_file.h"
#include "src/index/index_persistence.h"
#include "src/index/ivf_index.h"
#include "src/index/scann_index.h"
#include "src/vector/kernel_call.h"

namespace zv {
namespace {


}  // namespace

ZolvaResult<void> check_filter_size(const FilterBitset& filter) {
  // A filter of exactly kMaxWords words passes; one word more is refused.
  if (filter.words().size() <= FilterBitset::kMaxWords) return {};
  return make_unexpected(ZolvaError::validation(
      kFilterField, fill(kFilterTooLargeMessage, {std::to_string(filter.words().size()),
                                                  std::to_string(FilterBitset::kMaxWords)})));
}

// The fields are tested in turn and the first one out of range is reported, so a configuration
// with several bad values names one of them. A limit itself is allowed: m = 65536 passes and 65537
// is refused.
ZolvaResult<void> check_config(const HnswConfig& c) {
  auto refuse = [](const char* field, std::string value, const std::string& limit) {
    return make_unexpected(
        ZolvaError::validation(field, fill(kConfigLimitMessage, {std::move(value), limit})));
  };
  // NaN compares false with both bounds and would slip through the range tests, hence the separate
  // finiteness test.
  if (!std::isfinite(c.ml) || c.ml < 0.0 || c.ml > kMaxPlausibleMl)
    return refuse("ml", std::to_string(c.ml), std::to_string(kMaxPlausibleMl));
  if (c.m > kMaxPlausibleM) return refuse("m", std::to_string(c.m), std::to_string(kMaxPlausibleM));
  if (c.m_max0 > kMaxPlausibleM)
    return refuse("m_max0", std::to_string(c.m_max0), std::to_string(kMaxPlausibleM));
  if (c.ef_construction > kMaxPlausibleEf) {
    return refuse("ef_construction", std::to_string(c.ef_construction),
                  std::to_string(kMaxPlausibleEf));
  }
  if (c.ef_search > kMaxPlausibleEf)
    return refuse("ef_search", std::to_string(c.ef_search), std::to_string(kMaxPlausibleEf));
  return {};
}

// Level 256 passes and 257 is refused, so a node that passes has at most 257 layers, counting
// layer 0.
ZolvaResult<void> check_level(uint64_t level) {
  if (level <= kMaxPlausibleLevel) return {};
  return make_unexpected(ZolvaError::validation(
      kLevelField,
      fill(kConfigLimitMessage, {std::to_string(level), std::to_string(kMaxPlausibleLevel)})));
}

ZolvaResult<std::unique_ptr<HnswIndex>> HnswIndex::create(HnswConfig config,
                                                          IndexBacking backing) {
  // Checked before anything is built: a refused configuration returns the error and no index
  // exists.
  ZV_TRY(check_config(config));
  return std::make_unique<HnswIndex>(std::move(config), std::move(backing));
}

// For q = (3, 4) the norm is 5, and under cosine inv_norm is 0.2. A zero or empty query gets
// inv_norm 0 instead of a division by zero. Sparse dot returns early with has_norm still false, so
// users of the norm must test that flag first.
LayerQuery LayerQuery::for_metric(F32View q, DistanceMetric metric) {
  LayerQuery p;
  p.q = q;
  if (metric == DistanceMetric::kSparseDot) return p;
  const float n = q.empty() ? 0.0f : std::sqrt(kern::dot_norm(q, q).second);
  p.has_norm = true;
  p.norm = n;
  if (metric == DistanceMetric::kCosine) {
    p.cosine = true;
    p.inv_norm = n > 0.0f ? 1.0f / n : 0.0f;
  }
  return p;
}

// Members are initialised in the order the class declares them, so flat_threshold_ must read
// config_, which is already filled, and not the parameter, which has been moved from. The table's
// block size is m_max0 capped at 128: 64 gives 64, 200 gives 128.
HnswIndex::HnswIndex(HnswConfig config, IndexBacking backing)
    : config_(std::move(config)),
      flat_threshold_(encode_flat_threshold(config_.flat_threshold)),
      backing_(std::move(backing)),
      // A block holds a list at the limit: a list that overflows by one
      // before it is pruned, or that a prune leaves longer, stays in the
      // layer map meanwhile, which costs far less than room for it in every
      // block.
      table_(static_cast<uint32_t>(std::min<uint64_t>(config_.m_max0, 128))) {}

// Defined here and not in the header, where IvfIndex and ScannIndex are only forward-declared:
// destroying the cache slots' unique_ptrs needs the complete types.
HnswIndex::~HnswIndex() = default;

// An index held only in memory returns success without writing. Otherwise backing_ changes as the
// last step, after the image has been serialised, written and mapped; a failure in any of these
// returns early and leaves the old backing in place.
IoStatus HnswIndex::sync_mmap() {
  if (!backing_.is_file_backed()) return {};
  // Taken as a copy of its own, since backing_ is replaced below while the path is still needed
  // for the log line.
  const std::string path = *backing_.path();
  ZV_ASSIGN_OR_RETURN(std::string image, serialize_index(*this));
  // The image is read back from the written file before it replaces the old
  // one; the nodes it holds are this index's own, which therefore stay.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<MemoryMap> map, replace_and_map(image, path, true));
  backing_ = IndexBacking::mapped(path, std::move(map));
  ZV_LOG(log::Level::kInfo, "zolva::index::persist", kSynced, {"path", path},
         {"nodes", std::to_string(len())}, {"bytes", std::to_string(image.size())});
  return {};
}

IoStatus HnswIndex::persist(const std::string& path) const { return persist_index(*this, path); }

// This index is not changed: the caller receives the separate one that persist_and_remap_index
// returns, and decides when to switch to it.
IoResult<std::unique_ptr<VectorIndexPort>> HnswIndex::persist_and_remap(
    const std::string& path) const {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<HnswIndex> fresh, persist_and_remap_index(*this, path));
  return std::unique_ptr<VectorIndexPort>(std::move(fresh));
}

// Copies config() and not config_, so a flat threshold set after construction carries over. The
// path is used only when this index is file-backed.
std::unique_ptr<VectorIndexPort> HnswIndex::empty_like(const std::string& path) const {
  IndexBacking b = backing_.is_file_backed() ? IndexBacking::unmapped(path)
                                             : IndexBacking::in_memory();
  return std::make_unique<HnswIndex>(config(), std::move(b));
}

// The lock is released on return, so the slot number stays usable but the record may be gone by
// the time the caller looks; a caller that reads the record must take the lock and test has_record
// again.
std::optional<uint32_t> HnswIndex::slot_with_record(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return std::nullopt;
  NodeSlot& slot = table_.at(*s);
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return std::nullopt;
  return s;
}

std::optional<uint64_t> HnswIndex::storage_offset(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return std::nullopt;
  NodeSlot& slot = table_.at(*s);
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return std::nullopt;
  return slot.record.storage_offset;
}

std::optional<VectorRepr> HnswIndex::vector(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return std::nullopt;
  NodeSlot& slot = table_.at(*s);
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return std::nullopt;
  // Built while the lock is held, because remove() moves the record out of the slot under the same
  // lock.
  return slot.record.given_vector();
}

// A view's values are f32, never a code: only an owned vector is copied.
namespace {

// The outer optional says whether the node has a record, the inner one whether that record's own
// vector is a code. A node with plain floats therefore gives an offset and an empty code, not
// nullopt.
std::optional<VectorIndexPort::OffsetAndCode> offset_and_code_of(NodeSlot& slot) {
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return std::nullopt;
  VectorIndexPort::OffsetAndCode out{slot.record.storage_offset, std::nullopt};
  if (!slot.record.values_in_view && slot.record.vector.is_code()) out.code = slot.record.vector;
  return out;
}

}  // namespace

std::optional<VectorIndexPort::OffsetAndCode> HnswIndex::offset_and_code(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return std::nullopt;
  return offset_and_code_of(table_.at(*s));
}

// visit runs without a lock held. A non-null slot may still lack a record, so the visitor takes
// record_lock and tests has_record itself.
template <class Visit>
void HnswIndex::for_each_slot(std::span<const NodeId> ids, Visit&& visit) const {
  std::vector<uint32_t> slots(ids.size());
  table_.find_many(ids, slots);
  // With 20 ids, slots 0 to 7 are asked for before the loop, visiting 0 asks for 8, visiting 11
  // asks for 19, and the last eight visits ask for nothing.
  constexpr size_t kAhead = 8;
  auto fetch = [&](size_t i) {
    if (slots[i] == kNoSlot) return;
    const NodeSlot& ahead = table_.at(slots[i]);
    // Only addresses are formed here and no field is read, so the record lock is not needed.
    zv::prefetch_line(&ahead.record_lock);
    zv::prefetch_line(&ahead.record.storage_offset);
    zv::prefetch_line(&ahead.has_record);
  };
  for (size_t i = 0; i < ids.size() && i < kAhead; ++i) fetch(i);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) fetch(i + kAhead);
    visit(i, slots[i] == kNoSlot ? nullptr : &table_.at(slots[i]));
  }
}

// A page of hits asks for every offset at once.
void HnswIndex::offset_and_code_many(std::span<const NodeId> ids,
                                     std::span<std::optional<OffsetAndCode>> out) const {
  // out is indexed by position in ids and must be at least as long. Duplicate ids each get their
  // own answer.
  for_each_slot(ids, [&](size_t i, NodeSlot* slot) {
    out[i] = slot == nullptr ? std::nullopt : offset_and_code_of(*slot);
  });
}

// An exact scan over a filter's records asks for all their offsets at once.
void HnswIndex::storage_offset_many(std::span<const NodeId> ids,
                                    std::span<std::optional<uint64_t>> out) const {
  for_each_slot(ids, [&](size_t i, NodeSlot* slot) {
    // Cleared first, so that an unknown id or a slot without a record overwrites whatever the
    // caller left in out.
    out[i] = std::nullopt;
    if (slot == nullptr) return;
    SharedSpinGuard g(slot->record_lock);
    if (slot->has_record) out[i] = slot->record.storage_offset;
  });
}

// An exact scan over a filter's candidates scores the values the views
// hold. A view's state mirrors its record (written under the record lock
// after every change of it) and its values are never rewritten once
// published, so the state alone, read once, says whether the values were
// the live record's: the record itself is not read.
size_t HnswIndex::resident_values_many(std::span<const NodeId> ids,
                                       std::span<const float*> out) const {
  // Nulls go in before the early return, so a caller that gets dimension 0 also finds no stale
  // pointers in out.
  std::fill(out.begin(), out.end(), nullptr);
  const SearchViews& views = table_.views();
  const size_t dim = views.dim();
  if (dim == 0 || ids.empty()) return dim;
  std::vector<uint32_t> slots(ids.size());
  table_.find_many(ids, slots);
  // The masked state must equal live plus values exactly: a block that is also stale fails the
  // comparison, while bits outside the mask do not matter.
  constexpr uint32_t kWanted = SearchViews::kLive | SearchViews::kValues | SearchViews::kStale;
  constexpr uint32_t kCurrent = SearchViews::kLive | SearchViews::kValues;
  constexpr size_t kAhead = 16;
  auto fetch = [&](size_t i) {
    if (slots[i] == kNoSlot) return;
    if (const SearchViews::Header* h = views.header(slots[i])) zv::prefetch_line(h);
  };
  for (size_t i = 0; i < ids.size() && i < kAhead; ++i) fetch(i);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) fetch(i + kAhead);
    if (slots[i] == kNoSlot) continue;
    const SearchViews::Header* h = views.header(slots[i]);
    if (h == nullptr) continue;
    // The acquire load comes before the values are used, so a reader that sees the published state
    // also sees the floats written before it.
    if ((h->state.load(std::memory_order_acquire) & kWanted) == kCurrent) out[i] = views.values(h);
  }
  return dim;
}

// A slot is an id's for the table's whole life, and slots are laid out in
// ascending order in the views' arena: the slot is the handle.
void HnswIndex::value_handles(std::span<const NodeId> ids, std::span<uint32_t> out) const {
  // find_many marks an unknown id with kNoSlot, while callers of the port look for kNoValueHandle.
  // Since the two are equal, out can be handed over without a translating pass.
  static_assert(kNoSlot == kNoValueHandle);
  table_.find_many(ids, out);
}

// resident_values_many's check, block by block, each block's header and
// values asked for a few blocks ahead of its scoring: one pass over the
// arena, in the caller's (normally ascending) order. A caller that reads
// only the first values of most blocks asks for those alone, so that the
// lines it skips are never loaded.
size_t HnswIndex::visit_resident_values(std::span<const uint32_t> handles, size_t ahead,
                                        const ResidentVisit& visit) const {
  const SearchViews& views = table_.views();
  const size_t dim = views.dim();
  if (dim == 0) {
    // With no values to offer, visit is still called once for each handle, so a caller may count
    // on one call per position.
    for (size_t i = 0; i < handles.size(); ++i) visit(i, nullptr, 0.0f);
    return 0;
  }
  constexpr uint32_t kWanted = SearchViews::kLive | SearchViews::kValues | SearchViews::kStale;
  constexpr uint32_t kCurrent = SearchViews::kLive | SearchViews::kValues;
  // For dim = 768, ahead = 16 asks for the header part plus 64 bytes of floats; ahead = 1000 is
  // cut to 768 floats, or 3072 bytes.
  const size_t bytes = views.values_offset() + std::min(ahead, dim) * sizeof(float);
  // Blocks far enough ahead for their lines to arrive in time: more of
  // them when fewer lines of each are asked for.
  const size_t kAhead = ahead >= dim ? 6 : 12;
  // There is no separate test for the missing-id handle: the comparison with this count has to
  // turn it away before views.header is called. Slots added after this read are reported as not
  // resident.
  const uint32_t slots = table_.slot_count();
  auto fetch = [&](size_t i) {
    if (handles[i] >= slots) return;
    const SearchViews::Header* h = views.header(handles[i]);
    if (h == nullptr) return;
    prefetch_lines(h, bytes);
  };
  for (size_t i = 0; i < handles.size() && i < kAhead; ++i) fetch(i);
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i + kAhead < handles.size()) fetch(i + kAhead);
    const float* values = nullptr;
    float sq_norm = 0.0f;
    if (handles[i] < slots) {
      const SearchViews::Header* h = views.header(handles[i]);
      if (h != nullptr && (h->state.load(std::memory_order_acquire) & kWanted) == kCurrent) {
        values = views.values(h);
        // Read only after the state check has passed, like the values; otherwise visit gets a null
        // pointer and a norm of 0 that means nothing.
        sq_norm = h->sq_norm;
      }
    }
    visit(i, values, sq_norm);
  }
  return dim;
}

std::optional<std::pair<uint64_t, VectorRepr>> HnswIndex::vector_and_offset(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return std::nullopt;
  NodeSlot& slot = table_.at(*s);
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return std::nullopt;
  return std::make_pair(slot.record.storage_offset, slot.record.given_vector());
}

std::optional<bool> HnswIndex::is_sq8(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return std::nullopt;
  NodeSlot& slot = table_.at(*s);
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return std::nullopt;
  // False means a record of another vector kind; a missing node gives nullopt, so callers must not
  // treat the two alike.
  return slot.record.vector.kind() == VectorKind::kSq8;
}

bool HnswIndex::contains(NodeId id) const { return slot_with_record(id).has_value(); }

void HnswIndex::contains_many(std::span<const NodeId> ids, std::span<uint8_t> out) const {
  for_each_slot(ids, [&](size_t i, NodeSlot* slot) {
    out[i] = 0;
    if (slot == nullptr) return;
    SharedSpinGuard g(slot->record_lock);
    out[i] = slot->has_record ? 1 : 0;
  });
}

// remove() does not touch entry_slot_, so the id returned may belong to a node whose record is
// gone; integrity_violations() reports that case.
std::optional<NodeId> HnswIndex::entry_point() const {
  const uint32_t s = entry_slot_.load(std::memory_order_acquire);
  if (s == kNoSlot) return std::nullopt;
  return table_.id_of(s);
}

void HnswIndex::set_entry_point(NodeId id) {
  // kMaxNodeId stands for no entry point here and can therefore not be made one.
  if (id == kMaxNodeId) {
    entry_slot_.store(kNoSlot, std::memory_order_release);
  } else {
    entry_slot_.store(table_.intern(id), std::memory_order_release);
  }
  changed();
}

// Picks the node with a record that has the most layers. The comparison is >=, so a tie goes to
// the later slot: layer counts 2, 3, 3 in slots 0 to 2 give the id in slot 2.
std::optional<NodeId> HnswIndex::top_level_node() const {
  std::optional<NodeId> best;
  uint64_t best_layers = 0;
  const uint32_t n = table_.slot_count();
  for (uint32_t s = 0; s < n; ++s) {
    NodeSlot& slot = table_.at(s);
    {
      SharedSpinGuard g(slot.record_lock);
      if (!slot.has_record) continue;
    }
    const uint64_t layers = slot.layer_count.load(std::memory_order_acquire);
    if (!best || layers >= best_layers) {
      best = slot.id;
      best_layers = layers;
    }
  }
  return best;
}

// The ids come in slot order, not sorted by id; bfs_order() gives the order used for the file.
std::vector<NodeId> HnswIndex::node_ids() const {
  std::vector<NodeId> out;
  const uint32_t n = table_.slot_count();
  for (uint32_t s = 0; s < n; ++s) {
    NodeSlot& slot = table_.at(s);
    SharedSpinGuard g(slot.record_lock);
    if (slot.has_record) out.push_back(slot.id);
  }
  return out;
}

std::vector<NodeSummary> HnswIndex::node_summaries() const {
  std::vector<NodeSummary> out;
  const uint32_t n = table_.slot_count();
  // The slot count is an upper bound, since slots without a record are skipped.
  out.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    NodeSlot& slot = table_.at(s);
    SharedSpinGuard g(slot.record_lock);
    if (slot.has_record)
      out.push_back({slot.id, slot.record.storage_offset, slot.record.flags});
  }
  return out;
}

// Looks at the lists only, so a removed node that still has lists returns them, and the ids
// returned may themselves lack records. node_layer_neighbors() adds the record test for the node
// asked about.
std::vector<NodeId> HnswIndex::neighbors(NodeId id, uint64_t layer) const {
  std::vector<NodeId> out;
  auto s = table_.find(id);
  if (!s) return out;
  NodeSlot& slot = table_.at(*s);
  SharedSpinGuard g(slot.links_lock);
  if (!slot.has_list(layer)) return out;
  // Declared outside the loop because list_at may return a view into it, which must outlive the
  // iteration.
  SlotList scratch;
  for (uint32_t n : slot.list_at(layer, scratch)) out.push_back(table_.id_of(n));
  return out;
}

std::vector<NodeId> HnswIndex::node_layer_neighbors(NodeId id, uint64_t layer) const {
  // A node's own lists are its layer-map lists while it has a record.
  if (!contains(id)) return {};
  return neighbors(id, layer);
}

// Returns the number of layers and not the top layer's index: a node on layers 0 to 2 gives 3, and
// 0 means an unknown id or a node without layers.
uint64_t HnswIndex::node_level(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return 0;
  return table_.at(*s).layer_count.load(std::memory_order_acquire);
}

uint32_t HnswIndex::reverse_link_count(NodeId id) const {
  auto s = table_.find(id);
  if (!s) return 0;
  return table_.at(*s).reverse_count.load(std::memory_order_acquire);
}

uint64_t HnswIndex::memory_usage() const {
  // The counter is signed and moves by separate relaxed deltas. It is held at 0 or above before
  // the cast, since a reading of -8 would otherwise become a size near 2^64.
  const int64_t heap = heap_bytes_.load(std::memory_order_acquire);
  return table_.table_bytes() + static_cast<uint64_t>(std::max<int64_t>(heap, 0));
}

// The zv:: prefix is required: inside the class the plain name finds this member, which hides the
// free function.
uint64_t HnswIndex::random_level() const { return zv::random_level(config_.ml); }

std::vector<uint64_t> HnswIndex::levels_for_batch(uint64_t seed, uint64_t count) const {
  return zv::levels_for_batch(seed, count, config_.ml);
}

// Writing the same offset again still counts as a change; an unknown id or a slot without a record
// returns false and counts nothing.
bool HnswIndex::set_storage_offset(NodeId id, uint64_t offset) {
  auto s = table_.find(id);
  if (!s) return false;
  NodeSlot& slot = table_.at(*s);
  ExclusiveSpinGuard g(slot.record_lock);
  if (!slot.has_record) return false;
  slot.record.storage_offset = offset;
  // IVF entries hold no offsets: the IVF cache (and its persisted copy)
  // stays current. The ScaNN-style cache, whose entries do, sees the change.
  offset_changes_.fetch_add(1, std::memory_order_acq_rel);
  changed();
  return true;
}

// Takes away the record only. The slot, the links other nodes hold to it and the entry point stay
// as they are, and node_count_ is lowered separately through sub_node_count(). Searches and walks
// must therefore expect neighbours without records until materialize_layers() drops them.
bool HnswIndex::remove(NodeId id) {
  auto s = table_.find(id);
  if (!s) return false;
  NodeSlot& slot = table_.at(*s);
  HnswNode dropped;  // released after the lock
  {
    ExclusiveSpinGuard g(slot.record_lock);
    if (!slot.has_record) return false;
    // The size has to be taken before the move below, which empties the record.
    account(-record_heap_bytes(slot.record));
    dropped = std::move(slot.record);
    slot.record = HnswNode{};
    slot.has_record = false;
    slot.refresh_hint();
    records_.fetch_sub(1, std::memory_order_acq_rel);
    // The cached IVF and ScaNN indexes remember the mutation count they were built at, so this
    // step makes them count as out of date.
    mutations_.fetch_add(1, std::memory_order_acq_rel);
  }
  changed();
  return true;
}

// Returns nullopt for a sound graph and never an empty list. A missing neighbour is reported once
// for each list that names it, so one removed node can yield many lines.
std::optional<std::vector<std::string>> HnswIndex::integrity_violations() const {
  std::vector<std::string> out;
  const uint32_t n = table_.slot_count();
  // One pass for the live slots, so that each neighbour costs a bit test.
  std::vector<uint8_t> live(n, 0);
  for (uint32_t s = 0; s < n; ++s) {
    NodeSlot& slot = table_.at(s);
    SharedSpinGuard g(slot.record_lock);
    live[s] = slot.has_record ? 1 : 0;
  }
  auto has_record = [&](uint32_t s) {
    // Slots below n are answered from the first pass. A slot added since then can already appear
    // in a list, and has no entry in live, so it is looked up under its own lock.
    if (s < n) return live[s] != 0;
    NodeSlot& slot = table_.at(s);
    SharedSpinGuard g(slot.record_lock);
    return slot.has_record;
  };
  // Lists are copied into one buffer, and a node's id is spelled only for a
  // violation: a sound graph (the common case, checked at every load) costs
  // no allocation per node.
  std::vector<uint32_t> list;
  for (uint32_t s = 0; s < n; ++s) {
    if (!live[s]) continue;
    NodeSlot& slot = table_.at(s);
    const auto id = [&slot] { return node_id_to_string(slot.id); };
    const uint64_t layers = slot.layer_count.load(std::memory_order_acquire);
    if (layers == 0) {
      out.push_back(fill(kNoLayerViolation, {id()}));
      continue;
    }
    for (uint64_t l = 0; l < layers; ++l) {
      {
        SharedSpinGuard g(slot.links_lock);
        if (!slot.has_list(l)) continue;
        // Copied so that the links lock is released before the members are tested: has_record may
        // take another slot's record lock, and the two kinds of lock are not nested here.
        slot.copy_list(l, list);
      }
      for (uint32_t nb : list) {
        if (nb == s) {
          out.push_back(fill(kSelfLoopViolation, {id(), std::to_string(l)}));
        } else if (!has_record(nb)) {
          out.push_back(fill(kMissingNeighborViolation,
                             {id(), node_id_to_string(table_.id_of(nb)), std::to_string(l)}));
        }
      }
    }
  }
  const uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (ep != kNoSlot && !has_record(ep)) {
    out.push_back(fill(kMissingEntryViolation, {node_id_to_string(table_.id_of(ep))}));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Works in two passes so that sound lists are only read under a shared lock: the first notes the
// lists that name nodes without records, the second rewrites just those. For a list 3, 7, 9 with 7
// removed, dangling_ids grows by 1 and 3, 9 is kept.
MaterializeReport HnswIndex::materialize_layers() {
  const uint64_t start = monotonic_ns();
  MaterializeReport report;
  const uint32_t n = table_.slot_count();
  std::vector<uint8_t> live(n, 0);
  for (uint32_t s = 0; s < n; ++s) {
    NodeSlot& slot = table_.at(s);
    SharedSpinGuard g(slot.record_lock);
    live[s] = slot.has_record ? 1 : 0;
  }
  auto is_live = [&](uint32_t s) { return s < n && live[s]; };
  std::vector<std::pair<uint32_t, uint64_t>> noted;
  for (uint32_t s = 0; s < n; ++s) {
    NodeSlot& slot = table_.at(s);
    const uint64_t layers = slot.layer_count.load(std::memory_order_acquire);
    // Only the layer count is tested, not the record, so lists left behind by a removed node are
    // examined and cleaned too.
    if (layers == 0) continue;
    ++report.entries_examined;
    SharedSpinGuard g(slot.links_lock);
    for (uint64_t l = 0; l < layers; ++l) {
      ++report.lists_examined;
      if (!slot.has_list(l)) continue;
      uint64_t dangling = 0;
      SlotList scratch;
      for (uint32_t nb : slot.list_at(l, scratch)) dangling += is_live(nb) ? 0 : 1;
      if (dangling) {
        report.dangling_ids += dangling;
        noted.emplace_back(s, l);
      }
    }
  }
  for (auto [s, l] : noted) {
    NodeSlot& slot = table_.at(s);
    SlotList kept;
    {
      ExclusiveSpinGuard g(slot.links_lock);
      // The lock was dropped after the first pass, so the list may have changed or gone; it is
      // read again here and not taken from what was noted.
      if (!slot.has_list(l)) continue;
      SlotList scratch;
      for (uint32_t nb : slot.list_at(l, scratch)) {
        if (is_live(nb)) {
          kept.push_back(nb);
        } else {
          // Each dropped link is also taken off the neighbour's reverse-link count, which would
          // otherwise stay too high.
          count_unlink(table_.at(nb), l);
        }
      }
      // Measured on both sides of set_list under the same lock: 400 bytes before and 240 after
      // accounts for -160.
      const int64_t before = links_heap_bytes(slot);
      slot.set_list(l, kept);
      account(links_heap_bytes(slot) - before);
    }
  }
  report.elapsed_ms = (monotonic_ns() - start) / 1'000'000;
  // Called even when no link was dropped, so a file marked current before this call no longer is.
  changed();
  return report;
}

// Nodes are marked visited when queued, not when taken out, so a node reached by several links is
// listed once.
std::vector<NodeId> HnswIndex::bfs_order() const {
  std::vector<NodeId> out;
  const uint32_t n = table_.slot_count();
  VisitedSet visited;
  std::deque<uint32_t> queue;
  const uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (ep != kNoSlot) {
    visited.insert(ep);
    queue.push_back(ep);
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    NodeSlot& slot = table_.at(s);
    // Listed before the record test: a linked node without a record still appears in the order,
    // but its lists are not followed.
    out.push_back(slot.id);
    {
      SharedSpinGuard g(slot.record_lock);
      if (!slot.has_record) continue;
    }
    const uint64_t layers = slot.layer_count.load(std::memory_order_acquire);
    SharedSpinGuard g(slot.links_lock);
    SlotList scratch;
    // Goes from the top layer down to 0. Testing before the decrement keeps the unsigned counter
    // from wrapping inside the loop: 3 layers give 2, 1, 0, and 0 layers give no pass.
    for (uint64_t l = layers; l-- > 0;) {
      if (!slot.has_list(l)) continue;
      for (uint32_t nb : slot.list_at(l, scratch))
        if (visited.insert(nb)) queue.push_back(nb);
    }
  }
  std::vector<NodeId> rest;
  for (uint32_t s = 0; s < n; ++s) {
    if (visited.contains(s)) continue;
    NodeSlot& slot = table_.at(s);
    SharedSpinGuard g(slot.record_lock);
    if (slot.has_record) rest.push_back(slot.id);
  }
  // Slot order depends on when ids were first added; sorting makes this tail depend on the ids
  // alone.
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace zv
