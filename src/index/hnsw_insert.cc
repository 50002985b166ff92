// Insertion into the graph: in-place update, level draw, greedy descent,
// neighbour selection with the diversity rule, reverse links and pruning.
#include <algorithm>
#include <cmath>

#include "platform/fill_message.h"
#include "platform/log.h"
#include "platform/prefetch.h"
#include "platform/thread_scratch.h"
#include "src/index/hnsw_index.h"
#include "src/index/node_scoring.h"
#include "src/vector/kernel_call.h"
#include "src/vector/score.h"

namespace zv {
namespace {

// Shared holds on several node records at once, released together. Safe
// because the record locks prefer readers and a writer of a record never
// waits for another lock while holding it. (A list lock may be held while a
// record lock is taken, never the reverse.)
class ReadLockSet {
 public:
  explicit ReadLockSet(const NodeTable& table) : table_(table) {}
  ~ReadLockSet() {
    for (uint32_t s : held_) table_.at(s).record_lock.unlock_shared();
  }
  ReadLockSet(const ReadLockSet&) = delete;
  ReadLockSet& operator=(const ReadLockSet&) = delete;
  // Locks s and returns its record, or null (unlocked again) when absent.
  const HnswNode* lock(uint32_t s) {
    NodeSlot& slot = table_.at(s);
    slot.record_lock.lock_shared();
    if (!slot.has_record) {
      slot.record_lock.unlock_shared();
      return nullptr;
    }
    held_.push_back(s);
    return &slot.record;
  }

 private:
  const NodeTable& table_;
  std::vector<uint32_t> held_;
};

// The f32 values and norms of one candidate during neighbour selection.
struct Member {
  uint32_t slot;
  float score;  // against the base node
  F32View view;
  float inv_norm;
  float sq_norm = 0.0f;
  uint32_t rank = 0;  // score as a key of the candidate order, NaN lowest
};

// The score of two members against each other, through the same kernels
// as kern::dot and kern::l2_squared.
class PairScore {
 public:
  explicit PairScore(DistanceMetric metric) : metric_(metric), k_(kern::table()) {}
  // a against four members of its length, out[r] for b[r]: the bits of
  // four single calls, in the time of about one (see the search loop).
  void four(const Member& a, const Member* const* b, float* out) const {
    const float* rows[4] = {b[0]->view.data(), b[1]->view.data(), b[2]->view.data(),
                            b[3]->view.data()};
    switch (metric_) {
      case DistanceMetric::kCosine:
        k_.dot_rows4(a.view.data(), rows, a.view.size(), out);
        for (int r = 0; r < 4; ++r)
          out[r] = a.inv_norm > kNormEpsilon && b[r]->inv_norm > kNormEpsilon
                       ? out[r] * a.inv_norm * b[r]->inv_norm
                       : 0.0f;
        return;
      case DistanceMetric::kEuclidean:
        k_.l2_squared_rows4(a.view.data(), rows, a.view.size(), out);
        for (int r = 0; r < 4; ++r) out[r] = -out[r];
        return;
      case DistanceMetric::kSparseDot:
        break;
    }
    for (int r = 0; r < 4; ++r) out[r] = 0.0f;
  }

 private:
  DistanceMetric metric_;
  const DistanceKernels& k_;
};

// How a neighbour list is chosen from candidates sorted best first.
struct Selection {
  // A candidate is dropped when some kept member is closer to it than
  // `slack` times its distance to the base node (distances as squared
  // lengths, or 1 - cosine). Above layer 0 the slack keeps links to several
  // distant regions where the strict rule keeps one: with regions about
  // equally far apart the strict rule is a coin toss per region, and the
  // descent then cannot steer into a region inserted late.
  float slack = 1.0f;
  // Re-selection of an existing list (a prune): members the node's list is
  // one of the last few lists to hold keep their place, the list is topped
  // up to 3/4 of the limit by score (so that the next prune is many links
  // away), and members held by at most one list may go beyond the limit.
  const NodeTable* table = nullptr;
  uint64_t layer = 0;
  // A fresh list: the fewest members it keeps when it has candidates
  // enough (see select_diverse).
  uint64_t floor = 0;
};

// The fewest members a fresh list keeps when it has candidates enough (and
// the insertion searches keep that many).
constexpr uint64_t kFreshFloor = 4;

// Lists holding a member at or below which re-selection keeps it.
constexpr uint32_t kFewInLinks = 2;
constexpr float kUpperLayerSlack = 1.5f;

// Keeps a candidate only when it is not dominated by a member kept before it
// (see Selection). A fresh list is topped up only to kFreshFloor members: a
// fuller list makes every later reverse link overflow and re-select it,
// while the search gains little from the extra, redundant neighbours.
SlotList select_diverse(const std::vector<Member>& sorted, uint64_t limit,
                        DistanceMetric metric, const Selection& how) {
  const PairScore pair_score(metric);
  const bool scaled = metric != DistanceMetric::kSparseDot && how.slack != 1.0f;
  // Candidates within the base node's own region (no farther than
  // kFarLanding times its nearest candidate) get the strict rule even where
  // the slack applies: the slack is for keeping distant regions apart, and a
  // tight cluster's members, all about equally far from each other, would
  // otherwise all pass it and crowd the links to other regions out of an
  // upper-layer list.
  const float nearest = sorted.empty() ? 0.0f : score_distance(sorted[0].score, metric);
  auto dominated = [&](float pair, float score) {
    if (!scaled) return pair > score;
    if (score_distance(score, metric) <= kFarLanding * nearest && pair > score)
      return true;
    if (metric == DistanceMetric::kEuclidean) return pair * how.slack > score;
    return pair > 1.0f - (1.0f - score) / how.slack;
  };
  thread_local std::vector<uint8_t> taken_tls;
  std::vector<uint8_t>& taken = thread_scratch(taken_tls);
  thread_local std::vector<const Member*> kept_tls;
  std::vector<const Member*>& kept = thread_scratch(kept_tls);
  taken.assign(sorted.size(), 0);
  kept.clear();
  thread_local std::vector<size_t> order_tls;
  std::vector<size_t>& order = thread_scratch(order_tls);
  size_t examined = 0;
  // The member that rejected the last candidate is asked first: neighbours
  // of one region tend to be rejected by the same member. (Whether a
  // candidate is kept does not depend on the order of the checks.)
  size_t rejecter = 0;
  for (; examined < sorted.size() && kept.size() < limit; ++examined) {
    const Member& c = sorted[examined];
    order.clear();
    if (rejecter < kept.size()) order.push_back(rejecter);
    for (size_t k = 0; k < kept.size(); ++k)
      if (k != rejecter) order.push_back(k);
    // Four kept members a call; a short group repeats its last member, as
    // one four-row call costs about what one single-row call does. The first
    // that dominates becomes the rejecter, as a one-by-one check finds it.
    bool good = true;
    for (size_t b = 0; good && b < order.size(); b += 4) {
      const size_t n = std::min<size_t>(4, order.size() - b);
      const Member* four[4];
      for (size_t j = 0; j < 4; ++j) four[j] = kept[order[b + std::min(j, n - 1)]];
      float pairs[4];
      pair_score.four(c, four, pairs);
      for (size_t j = 0; j < n; ++j) {
        if (dominated(pairs[j], c.score)) {
          good = false;
          rejecter = order[b + j];
          break;
        }
      }
    }
    if (good) {
      kept.push_back(&c);
      taken[examined] = 1;
    }
  }
  const NodeTable* table = how.table;
  if (!table) {
    // A node apart from the others (all its candidates lie one way, and the
    // nearest dominates the rest) would keep one or two links and get as
    // few back, and searches would seldom reach it: its list is filled up
    // to a few members by score.
    for (size_t i = 0; i < examined && kept.size() < std::min(how.floor, limit); ++i) {
      if (taken[i]) continue;
      kept.push_back(&sorted[i]);
      taken[i] = 1;
    }
  }
  if (table) {
    for (size_t i = 0; i < sorted.size() && kept.size() < limit; ++i) {
      if (taken[i]) continue;
      const NodeSlot& z = table->at(sorted[i].slot);
      const uint32_t in = how.layer == 0 ? z.layer0_in.load(std::memory_order_acquire)
                                         : z.reverse_count.load(std::memory_order_acquire);
      if (in > kFewInLinks) continue;
      kept.push_back(&sorted[i]);
      taken[i] = 1;
    }
    for (size_t i = 0; i < examined && 4 * kept.size() < 3 * limit; ++i) {
      if (taken[i]) continue;
      kept.push_back(&sorted[i]);
      taken[i] = 1;
    }
  }
  SlotList out;
  for (const Member* k : kept) out.push_back(k->slot);
  if (table) {
    const uint64_t cap = limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit;
    for (size_t i = 0; i < sorted.size() && out.size() < cap; ++i) {
      if (taken[i]) continue;
      if (table->at(sorted[i].slot).reverse_count.load(std::memory_order_acquire) <= 1)
        out.push_back(sorted[i].slot);
    }
  }
  return out;
}

// The f32 values of slot s and their cached norms: from its search view
// when current, else from its record (locked in `locks`, which is also kept
// so that a general-path score can reach the record). None when s has no
// record or no f32 values.
struct MemberValues {
  F32View view;
  float inv_norm = 0.0f;
  float sq_norm = 0.0f;
  const HnswNode* record = nullptr;  // set when the values are the record's
};

std::optional<MemberValues> member_values(const NodeTable& table, ReadLockSet& locks,
                                          uint32_t s) {
  const SearchViews& views = table.views();
  const size_t view_dim = views.dim();
  MemberValues m;
  const float* values;
  if (view_dim != 0 && views.current_values(s, values, m.inv_norm, m.sq_norm)) {
    m.view = F32View(values, view_dim);
    return m;
  }
  m.record = locks.lock(s);
  if (!m.record) return std::nullopt;
  auto v = m.record->vector.as_f32_slice();
  if (!v) return std::nullopt;
  m.view = *v;
  m.inv_norm = m.record->inv_norm;
  m.sq_norm = m.record->sq_norm;
  return m;
}

// Scores the members of `list` (but `self`) against qp into `out`, in list
// order, as the search does: four at a time through the four-row kernel
// where the cached norms allow, through score_record otherwise. Members that
// cannot be compared are left out.
void score_members(const NodeTable& table, ReadLockSet& locks, const LayerQuery& qp,
                   DistanceMetric metric, const SlotList& list, uint32_t self,
                   std::vector<Member>& out) {
  out.clear();
  const SearchViews& views = table.views();
  if (views.dim() != 0) {
    // The members' views lie far apart: start them all on their way.
    const size_t bytes = views.values_offset() + views.dim() * sizeof(float);
    for (uint32_t z : list) {
      const char* p = reinterpret_cast<const char*>(views.header(z));
      if (!p) continue;
      for (size_t off = 0; off < bytes; off += 64) zv::prefetch_line(p + off);
    }
  }
  size_t pending[4];
  size_t n = 0;
  auto flush = [&] {
    if (n == 0) return;
    // A short group repeats its first row (the same bits, about the time of
    // one single-row call).
    const float* rows[4];
    for (size_t j = 0; j < 4; ++j) rows[j] = out[pending[j < n ? j : 0]].view.data();
    float dots[4];
    kern::dot_rows4(qp.q, rows, dots);
    for (size_t j = 0; j < n; ++j) {
      Member& m = out[pending[j]];
      m.score = score_from_dot(qp, dots[j], m.inv_norm, m.sq_norm, metric);
      m.rank = rank_key(m.score);
    }
    n = 0;
  };
  for (uint32_t z : list) {
    if (z == self) continue;
    const std::optional<MemberValues> vz = member_values(table, locks, z);
    if (!vz || vz->view.size() != qp.q.size() || qp.q.empty()) continue;
    if (scores_from_dot(qp, vz->inv_norm, vz->sq_norm, metric)) {
      out.push_back({z, 0.0f, vz->view, vz->inv_norm, vz->sq_norm});
      pending[n] = out.size() - 1;
      if (++n == 4) flush();
      continue;
    }
    const HnswNode* rz = vz->record ? vz->record : locks.lock(z);
    if (!rz) continue;
    const std::optional<float> score = score_record(qp, *rz, metric);
    if (!score) continue;  // incomparable neighbours are dropped
    out.push_back({z, *score, vz->view, vz->inv_norm, vz->sq_norm, rank_key(*score)});
  }
  flush();
}

// Whether the walk's last node (score `landing`) lies more than `factor`
// times farther from the node than its nearest neighbour on layer 0 (score
// `nearest`).
bool lands_far(float landing, float nearest, DistanceMetric metric, float factor) {
  if (metric == DistanceMetric::kSparseDot) return false;
  const float dn = score_distance(nearest, metric);
  return dn > 0.0f && score_distance(landing, metric) > factor * dn;
}

// Whether an insertion links a node holding `v` into the graph: it has an
// f32 copy to search with.
bool linkable(const VectorRepr& v) {
  return v.kind() == VectorKind::kSq8 || v.as_f32_slice().has_value();
}

}  // namespace

ZolvaResult<void> HnswIndex::add(NodeId id, const FilterBitset& filter, VectorRepr vector,
                                 uint64_t storage_offset) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::kTrace)) {
    span.emplace("add", log::Fields{{"id", node_id_to_string(id)},
                                    {"bitset", std::to_string(filter.words().size()) + " words"},
                                    {"storage_offset", std::to_string(storage_offset)}});
  }
  ZolvaResult<void> done = insert(id, filter, std::move(vector), storage_offset, std::nullopt);
  changed();
  return done;
}

ZolvaResult<void> HnswIndex::add_at_level(NodeId id, const FilterBitset& filter,
                                          VectorRepr vector, uint64_t storage_offset,
                                          uint64_t level) {
  ZV_TRY(check_level(level));
  ZolvaResult<void> done = insert(id, filter, std::move(vector), storage_offset, level);
  changed();
  return done;
}

void HnswIndex::store_record(uint32_t s, HnswNode record) {
  NodeSlot& slot = table_.at(s);
  HnswNode old;
  {
    ExclusiveSpinGuard g(slot.record_lock);
    if (!slot.has_record) records_.fetch_add(1, std::memory_order_acq_rel);
    const int64_t before = slot.has_record ? record_heap_bytes(slot.record) : 0;
    old = std::move(slot.record);
    slot.record = std::move(record);
    slot.has_record = true;
    slot.refresh_hint();
    account(record_heap_bytes(slot.record) - before);
  }
  node_count_.fetch_add(1, std::memory_order_acq_rel);
  mutations_.fetch_add(1, std::memory_order_acq_rel);
}

void HnswIndex::reset_links(uint32_t s, uint64_t level) {
  NodeSlot& slot = table_.at(s);
  {
    ExclusiveSpinGuard g(slot.links_lock);
    const int64_t before = links_heap_bytes(slot);
    // Layer 0 alone needs no layer-map vector while the view holds it.
    if (level > 0 && slot.links.size() < level + 1) slot.links.resize(level + 1);
    for (uint64_t l = 0; l <= level; ++l) {
      if (l == 0) {
        slot.set_list(0, SlotList());
      } else if (slot.links[l]) {
        slot.links[l]->clear();
      } else {
        slot.links[l].emplace();
      }
    }
    account(links_heap_bytes(slot) - before);
  }
  slot.layer_count.store(level + 1, std::memory_order_release);
}

void HnswIndex::store_unlinked(uint32_t s, const FilterBitset& filter, VectorRepr vector,
                               uint64_t storage_offset) {
  reset_links(s, 0);
  HnswNode rec;
  rec.vector = std::move(vector);
  rec.storage_offset = storage_offset;
  rec.filter = filter;
  store_record(s, std::move(rec));
}

bool HnswIndex::update_in_place(NodeId id, const FilterBitset& filter, const VectorRepr& vector,
                                uint64_t storage_offset) {
  const uint32_t s = table_.intern(id);
  NodeSlot& slot = table_.at(s);
  {
    VectorRepr old;
    ExclusiveSpinGuard g(slot.record_lock);
    // A node stored without values to link by (no vector, or a bit code)
    // has no neighbours; keeping its lists would leave it unreachable once
    // it gets values, so such a node is linked as a new one instead. The
    // entry point keeps its lists: searches start there, and its own
    // linking would start from the lists it has just emptied.
    if (slot.has_record && !linkable(slot.record.vector) && linkable(vector) &&
        entry_slot_.load(std::memory_order_acquire) != s)
      return false;
    if (slot.has_record) {
      HnswNode& r = slot.record;
      const int64_t before = record_heap_bytes(r);
      r.filter = filter;
      old = std::move(r.vector);
      r.vector = vector.clone();
      r.values_in_view = false;
      r.storage_offset = storage_offset;
      const CachedNorms n = node_norms(config_.metric, r.vector);
      r.inv_norm = n.inv_norm;
      r.sq_norm = n.sq_norm;
      slot.refresh_hint();
      account(record_heap_bytes(r) - before);
      mutations_.fetch_add(1, std::memory_order_acq_rel);
      changed();
      return true;
    }
  }
  if (!vector.is_none()) return false;
  store_unlinked(s, filter, VectorRepr::none(), storage_offset);
  changed();
  return true;
}

// Callers hold the links lock of `slot`. Writes `list` as the layer-map
// entry, keeping the reverse-link counts (ids removed lose one, ids added
// gain one) and the search view's copy of a layer-0 list.
void HnswIndex::write_list_locked(NodeSlot& slot, uint64_t layer, const SlotList& list) {
  thread_local VisitedSet marks_tls;
  VisitedSet& marks = thread_scratch(marks_tls);
  const int64_t before = links_heap_bytes(slot);
  if (!slot.has_list(layer)) {
    for (uint32_t n : list) count_link(table_.at(n), layer);
  } else {
    thread_local SlotList scratch_tls;
    SlotList& scratch = thread_scratch(scratch_tls);
    const SlotList& entry = slot.list_at(layer, scratch);
    marks.clear();
    for (uint32_t n : list) marks.insert(n);
    for (uint32_t n : entry)
      if (!marks.contains(n)) count_unlink(table_.at(n), layer);
    marks.clear();
    for (uint32_t n : entry) marks.insert(n);
    for (uint32_t n : list)
      if (!marks.contains(n)) count_link(table_.at(n), layer);
  }
  slot.set_list(layer, list);
  account(links_heap_bytes(slot) - before);
}

void HnswIndex::store_list_slots(uint32_t s, uint64_t layer, const SlotList& list) {
  NodeSlot& slot = table_.at(s);
  ExclusiveSpinGuard g(slot.links_lock);
  write_list_locked(slot, layer, list);
}

void HnswIndex::store_layer_list(NodeId id, uint64_t layer, std::span<const NodeId> list) {
  SlotList slots;
  for (NodeId n : list) slots.push_back(table_.intern(n));
  store_list_slots(table_.intern(id), layer, slots);
  changed();
}

void HnswIndex::add_reverse_links(NodeId id, std::span<const NodeId> list, uint64_t layer,
                                  uint64_t limit) {
  SlotList slots;
  for (NodeId n : list) slots.push_back(table_.intern(n));
  link_reverse(table_.intern(id), slots, layer, limit);
  changed();
}

void HnswIndex::link_reverse(uint32_t x, const SlotList& list, uint64_t layer, uint64_t limit) {
  // The next nodes' list locks are fetched while this one is linked.
  constexpr uint32_t kAhead = 2;
  for (uint32_t i = 0; i < list.size() && i < kAhead; ++i)
    zv::prefetch_line_for_write(&table_.at(list[i]).links_lock);
  for (uint32_t i = 0; i < list.size(); ++i) {
    const uint32_t y = list[i];
    if (i + kAhead < list.size()) zv::prefetch_line_for_write(&table_.at(list[i + kAhead]).links_lock);
    bool over = false;
    {
      NodeSlot& slot = table_.at(y);
      ExclusiveSpinGuard g(slot.links_lock);
      if (!slot.has_list(layer)) continue;
      if (layer == 0 && slot.list0_in_view) {
        thread_local SlotList grown_tls;
        SlotList& grown = thread_scratch(grown_tls);
        slot.list_at(0, grown);
        if (grown.contains(x)) continue;
        grown.push_back(x);
        const int64_t before = links_heap_bytes(slot);
        slot.set_list(0, grown);
        account(links_heap_bytes(slot) - before);
        over = grown.size() > limit;
      } else {
        SlotList& l = *slot.links[layer];
        if (l.contains(x)) continue;
        const uint32_t cap = l.capacity();
        l.push_back(x);
        account((int64_t{l.capacity()} - cap) * static_cast<int64_t>(sizeof(uint32_t)));
        over = l.size() > limit;
      }
      count_link(table_.at(x), layer);
    }
    if (over) prune(y, layer, limit);
  }
}

void HnswIndex::prune(uint32_t y, uint64_t layer, uint64_t limit) {
  // A link appended by another thread between the copy and the store would
  // be lost; the store therefore re-checks the list and prunes again.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    thread_local SlotList copy_tls;
    SlotList& copy = thread_scratch(copy_tls);
    {
      NodeSlot& slot = table_.at(y);
      SharedSpinGuard g(slot.links_lock);
      if (!slot.has_list(layer)) return;
      const SlotList& held = slot.list_at(layer, copy);
      if (&held != &copy) copy = held;
    }
    if (copy.size() <= limit) return;
    SlotList chosen;
    if (!reselect(y, copy, layer, limit, chosen)) return;  // the list stays longer than its limit
    if (store_pruned(y, layer, copy, chosen, attempt + 1 == kAttempts)) return;
  }
}

bool HnswIndex::reselect(uint32_t y, const SlotList& list, uint64_t layer, uint64_t limit,
                         SlotList& chosen) const {
  ReadLockSet locks(table_);
  const std::optional<MemberValues> vy = member_values(table_, locks, y);
  if (!vy) return false;
  // y's values are the query: the members are scored as a search scores
  // them, from their dot products and cached norms.
  LayerQuery qp;
  qp.q = vy->view;
  qp.cosine = config_.metric == DistanceMetric::kCosine && vy->inv_norm > kNormEpsilon;
  qp.inv_norm = vy->inv_norm;
  qp.has_norm = vy->inv_norm > kNormEpsilon;
  qp.norm = qp.has_norm ? 1.0f / vy->inv_norm : 0.0f;
  thread_local std::vector<Member> members_tls;
  std::vector<Member>& members = thread_scratch(members_tls);
  score_members(table_, locks, qp, config_.metric, list, y, members);
  // The candidate order (better_cand) by precomputed keys.
  std::sort(members.begin(), members.end(), [this](const Member& a, const Member& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return table_.id_of(a.slot) < table_.id_of(b.slot);
  });
  Selection how;
  how.slack = layer == 0 ? 1.0f : kUpperLayerSlack;
  how.table = &table_;
  how.layer = layer;
  chosen = select_diverse(members, limit, config_.metric, how);
  return true;
}

bool HnswIndex::store_pruned(uint32_t y, uint64_t layer, const SlotList& copy,
                             const SlotList& chosen, bool last_attempt) {
  NodeSlot& slot = table_.at(y);
  ExclusiveSpinGuard g(slot.links_lock);
  if (!slot.has_list(layer)) return true;
  thread_local SlotList scratch_tls;
  SlotList& scratch = thread_scratch(scratch_tls);
  const SlotList& current = slot.list_at(layer, scratch);
  if (!(current == copy) && !last_attempt) return false;
  // An id leaves the list only while another list still holds it: the
  // count is checked and lowered in one step, so that two prunings racing
  // cannot both drop the last links to a node (on layer 0, its last
  // layer-0 link).
  thread_local VisitedSet marks_tls;
  VisitedSet& marks = thread_scratch(marks_tls);
  marks.clear();
  for (uint32_t n : chosen) marks.insert(n);
  SlotList final_list = chosen;
  for (uint32_t n : current) {
    if (marks.contains(n)) continue;
    if (!try_unlink_keeping_last(table_.at(n), layer)) final_list.push_back(n);
  }
  // Drops were counted above; ids new to the list are counted here.
  marks.clear();
  for (uint32_t n : current) marks.insert(n);
  for (uint32_t n : final_list)
    if (!marks.contains(n)) count_link(table_.at(n), layer);
  const int64_t before = links_heap_bytes(slot);
  slot.set_list(layer, final_list);
  account(links_heap_bytes(slot) - before);
  return true;
}

SlotList HnswIndex::select_neighbors(F32View base, std::span<const Cand> sorted, uint64_t limit,
                                     bool extend_by_reverse_count, uint64_t layer) const {
  ReadLockSet locks(table_);
  const SearchViews& views = table_.views();
  const size_t view_dim = views.dim();
  thread_local std::vector<Member> members_tls;
  std::vector<Member>& members = thread_scratch(members_tls);
  members.clear();
  thread_local std::vector<std::vector<float>> decoded_tls;
  std::vector<std::vector<float>>& decoded = thread_scratch(decoded_tls);
  decoded.clear();
  decoded.reserve(sorted.size());
  for (const Cand& c : sorted) {
    const float* values;
    float inv_norm, sq_norm;
    if (view_dim == base.size() && views.current_values(c.slot, values, inv_norm, sq_norm)) {
      members.push_back({c.slot, c.score, F32View(values, view_dim), inv_norm, sq_norm});
      continue;
    }
    const HnswNode* r = locks.lock(c.slot);
    if (!r) continue;
    if (auto v = r->vector.as_f32_slice()) {
      if (v->size() != base.size()) continue;
      members.push_back({c.slot, c.score, *v, r->inv_norm, r->sq_norm});
    } else if (auto owned = r->vector.to_f32_vec()) {
      if (owned->size() != base.size()) continue;
      decoded.push_back(std::move(*owned));
      const F32View view(decoded.back());
      members.push_back({c.slot, c.score, view, cached_norms(view).inv_norm});
    }
  }
  Selection how;
  how.slack = layer == 0 ? 1.0f : kUpperLayerSlack;
  how.floor = std::min(kFreshFloor, config_.ef_construction);
  if (extend_by_reverse_count) {
    how.table = &table_;
    how.layer = layer;
  }
  return select_diverse(members, limit, config_.metric, how);
}

void HnswIndex::raise_top(uint32_t s, uint64_t level) {
  if (max_level_.load(std::memory_order_acquire) >= level) return;
  std::scoped_lock lock(top_mu_);
  if (max_level_.load(std::memory_order_acquire) >= level) return;
  max_level_.store(level, std::memory_order_release);
  entry_slot_.store(s, std::memory_order_release);
}

std::optional<HnswIndex::Cand> HnswIndex::link_layer(uint32_t s, F32View q, const LayerQuery& qp,
                                                     std::vector<uint32_t>& entry, uint64_t layer,
                                                     VisitedSet& visited) {
  const DistanceMetric metric = config_.metric;
  const FilterBitset& all = FilterBitset::unfiltered();
  visited.clear();
  if (layer == 0) {
    for (const auto& r : recent_) {
      const uint32_t rs = r.load(std::memory_order_acquire);
      if (rs != kNoSlot && rs != s && std::find(entry.begin(), entry.end(), rs) == entry.end())
        entry.push_back(rs);
    }
  }
  std::vector<Cand> w = search_layer_slots(qp, entry, config_.ef_construction, layer, all,
                                           false, nullptr, metric, visited);
  std::erase_if(w, [s](const Cand& c) { return c.slot == s; });
  entry.clear();
  for (const Cand& c : w) entry.push_back(c.slot);
  const uint64_t limit = layer == 0 ? config_.m_max0 : config_.m;
  // The new node's own list takes at most m neighbours on every layer:
  // the larger layer-0 limit is room for the reverse links of later
  // nodes, so that a list overflows and is re-selected only after many of
  // them, and the insert makes half the reverse links (each a possible
  // re-selection) it would with a full list.
  const uint64_t own = layer == 0 && config_.m > 0 ? std::min(config_.m, limit) : limit;
  SlotList chosen;
  std::optional<Cand> nearest;
  if (!w.empty()) {
    std::sort(w.begin(), w.end(),
              [this](const Cand& a, const Cand& b) { return better_cand(a, b); });
    nearest = w.front();
    if (own > 0) chosen = select_neighbors(q, w, own, false, layer);
  }
  link_reverse(s, chosen, layer, limit);
  {
    // Nodes inserted meanwhile may already have linked back to this one;
    // their links stay behind the chosen neighbours.
    NodeSlot& slot = table_.at(s);
    ExclusiveSpinGuard g(slot.links_lock);
    if (slot.has_list(layer)) {
      thread_local SlotList scratch_tls;
      SlotList& scratch = thread_scratch(scratch_tls);
      for (uint32_t n : slot.list_at(layer, scratch))
        if (!chosen.contains(n)) chosen.push_back(n);
    }
    write_list_locked(slot, layer, chosen);
  }
  return nearest;
}

void HnswIndex::add_layer(uint32_t s, uint64_t layer) {
  NodeSlot& slot = table_.at(s);
  {
    ExclusiveSpinGuard g(slot.links_lock);
    const int64_t before = links_heap_bytes(slot);
    if (slot.links.size() < layer + 1) slot.links.resize(layer + 1);
    if (!slot.links[layer]) slot.links[layer].emplace();
    account(links_heap_bytes(slot) - before);
  }
  slot.layer_count.store(layer + 1, std::memory_order_release);
}

ZolvaResult<void> HnswIndex::insert(NodeId id, const FilterBitset& filter, VectorRepr vector,
                                    uint64_t storage_offset, std::optional<uint64_t> given) {
  ZV_TRY(check_filter_size(filter));
  if (update_in_place(id, filter, vector, storage_offset)) return {};
  uint64_t level = given ? *given : level_gen_.draw_level(config_.ml);
  const DistanceMetric metric = config_.metric;
  const CachedNorms norms = node_norms(metric, vector);
  std::optional<std::vector<float>> q = vector.to_f32_vec();
  const uint32_t s = table_.intern(id);
  if (!q) {
    if (!vector.is_none()) store_unlinked(s, filter, std::move(vector), storage_offset);
    return {};
  }
  const LayerQuery qp = LayerQuery::for_metric(F32View(*q), metric);
  if (metric == DistanceMetric::kCosine && (q->empty() || qp.norm < kNormEpsilon)) {
    return make_unexpected(
        ZolvaError::invalid_input(fill(kZeroNormNodeMessage, {node_id_to_string(id)})));
  }

  reset_links(s, level);
  HnswNode rec;
  rec.vector = std::move(vector);
  rec.inv_norm = norms.inv_norm;
  rec.sq_norm = norms.sq_norm;
  rec.storage_offset = storage_offset;
  rec.filter = filter;

  uint32_t ep = entry_slot_.load(std::memory_order_acquire);
  if (ep == kNoSlot) {
    std::scoped_lock lock(top_mu_);
    ep = entry_slot_.load(std::memory_order_acquire);
    if (ep == kNoSlot) {
      // The first node: stored before it becomes the entry point, so that
      // no search or insertion meets an entry point without a record.
      store_record(s, std::move(rec));
      max_level_.store(std::max(level, max_level_.load(std::memory_order_acquire)),
                       std::memory_order_release);
      entry_slot_.store(s, std::memory_order_release);
      return {};
    }
  }
  store_record(s, std::move(rec));

  const uint64_t top = max_level_.load(std::memory_order_acquire);
  thread_local VisitedSet visited_tls;
  VisitedSet& visited = thread_scratch(visited_tls);
  thread_local std::vector<uint32_t> entry_tls;
  std::vector<uint32_t>& entry = thread_scratch(entry_tls);
  entry.assign(1, ep);
  const std::optional<Cand> landing =
      descend(qp, entry, top, level, std::min(config_.ef_construction, kDescentWidth), nullptr,
              metric, visited);
  thread_local std::vector<uint32_t> layer1_tls;
  std::vector<uint32_t>& layer1 = thread_scratch(layer1_tls);
  layer1.assign(entry.begin(), entry.end());
  std::optional<Cand> nearest;
  for (uint64_t layer = std::min(top, level) + 1; layer-- > 0;)
    nearest = link_layer(s, F32View(*q), qp, entry, layer, visited);
  if (level == 0 && top > 0 && landing && nearest &&
      lands_far(landing->score, nearest->score, metric, kFarLanding)) {
    // The walk down the layers ends far from the node's nearest neighbours:
    // its region has no node on layer 1 yet (a small cluster, or one that
    // has just begun), and a query of it would start its bottom search in
    // another region, which need not link here. The node joins layer 1, so
    // that later walks can steer into its region.
    add_layer(s, 1);
    link_layer(s, F32View(*q), qp, layer1, 1, visited);
    level = 1;
  }
  raise_top(s, level);
  recent_[recent_next_.fetch_add(1, std::memory_order_relaxed) % kRecent].store(
      s, std::memory_order_release);
  return {};
}

}  // namespace zv
