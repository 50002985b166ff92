// The best-first search of one layer of the graph. Bottom-layer lists and,
// for unfiltered in-memory searches, node values come from the search views
// without a lock; everything else from the node records under their locks.
#include <algorithm>
#include <limits>

#include "platform/prefetch.h"
#include "platform/thread_scratch.h"
#include "src/index/bounded_best.h"
#include "src/index/hnsw_index.h"
#include "src/index/node_scoring.h"
#include "src/runtime/hardware.h"
#include "src/vector/kernel_call.h"

namespace zv {
namespace {

// A candidate in the search's heaps: its score, and the rank key of the
// score that the heaps compare.
struct Ranked {
  uint32_t key;
  uint32_t slot;
  float score;
};

// A binary heap of Ranked over a thread's scratch vector, as std::push_heap
// and pop_heap order it (the same layout, so the same results), with the
// push inlined: a vector's push_back is compiled out of line with its
// growth, and the search pushes for most neighbours it scores. The storage
// only grows, out of line, and is reused by the thread's next search.
template <class Less>
class RankedHeap {
 public:
  RankedHeap(std::vector<Ranked>& storage, Less less) : buf_(storage), less_(less) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Ranked& front() const { return buf_[0]; }
  Ranked* begin() { return buf_.data(); }
  Ranked* end() { return buf_.data() + n_; }
  [[gnu::always_inline]] void push(const Ranked& r) {
    if (n_ == buf_.size()) [[unlikely]] grow();
    buf_[n_++] = r;
    std::push_heap(begin(), end(), less_);
  }
  // Removes and returns the top.
  [[gnu::always_inline]] Ranked pop() {
    std::pop_heap(begin(), end(), less_);
    return buf_[--n_];
  }
  // The top leaves for r (see replace_heap_top).
  [[gnu::always_inline]] void replace_top(const Ranked& r) {
    replace_heap_top_inline(begin(), end(), r, less_);
  }

 private:
  [[gnu::noinline]] void grow() { buf_.resize(std::max<size_t>(64, 2 * buf_.size())); }
  std::vector<Ranked>& buf_;
  Less less_;
  size_t n_ = 0;
};

struct Eval {
  bool ok = false;  // scored: present, not deleted, comparable
  float score = 0.0f;
  bool pass = false;  // passes the filter
};

// Whether the id of slot a sorts before that of slot b: how the heaps break
// a tie of scores.
[[gnu::noinline]] bool ids_ascending(const NodeTable& table, uint32_t a, uint32_t b) {
  return table.id_of(a) < table.id_of(b);
}

// Copies the neighbour list of `s` on `layer`; false when it has none.
bool fetch_list(const NodeTable& table, uint32_t s, uint64_t layer,
                std::vector<uint32_t>& out) {
  NodeSlot& slot = table.at(s);
  SharedSpinGuard g(slot.links_lock);
  if (!slot.has_list(layer)) return false;
  slot.copy_list(layer, out);
  return true;
}

Eval evaluate(const NodeTable& table, uint32_t s, const LayerQuery& qp,
              const DiskNodeReader* reader, DistanceMetric metric,
              const FilterBitset& filter, bool unfiltered) {
  Eval e;
  NodeSlot& slot = table.at(s);
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return e;
  const HnswNode& r = slot.record;
  std::optional<float> score;
  if (reader) {
    StoreScore st = score_with_store(qp, r, *reader, metric);
    if (st.skip) return e;
    score = st.score;
  } else {
    if (r.deleted()) return e;
    score = score_record(qp, r, metric);
  }
  if (!score) return e;
  e.ok = true;
  e.score = *score;
  e.pass = unfiltered || FilterBitset::matches(r.filter, filter);
  return e;
}

// Asks the OS to prefetch the stored vectors of the unvisited neighbours.
void prefetch_neighbours(const NodeTable& table, const std::vector<uint32_t>& list,
                         const VisitedSet& visited, const DiskNodeReader& reader,
                         const MemoryMap& map) {
  const size_t store_len = reader.bytes().size();
  for (uint32_t s : list) {
    if (visited.contains(s)) continue;
    NodeSlot& slot = table.at(s);
    uint64_t offset;
    {
      SharedSpinGuard g(slot.record_lock);
      if (!slot.has_record) continue;
      offset = slot.record.storage_offset;
    }
    const auto h = reader.disk_node_header_at(offset);
    if (!h) continue;
    const uint64_t size = h->vector_bytes();
    if (size == 0 || h->data_offset > store_len || size > store_len - h->data_offset) continue;
    (void)map.advise(static_cast<size_t>(h->data_offset), static_cast<size_t>(size),
                     MapAdvice::kWillNeed);
  }
}

}  // namespace

std::vector<HnswIndex::Cand> HnswIndex::search_layer_slots(
    const LayerQuery& qp, std::span<const uint32_t> entry, uint64_t ef, uint64_t layer,
    const FilterBitset& filter, bool two_hop, const DiskNodeReader* reader,
    DistanceMetric metric, VisitedSet& visited) const {
  const bool unfiltered = filter.is_unfiltered();
  const MemoryMap* prefetch_map = nullptr;
  if (reader && reader->mapping() && prefetch_allowed(current_prefetch_mode()))
    prefetch_map = reader->mapping();
  visited.reserve_slots(table_.slot_count());

  // Unfiltered in-memory searches score from the search views, without a
  // lock; anything a view does not hold (another length, values changed
  // since, a metric without cached norms) is scored from the record.
  const SearchViews& views = table_.views();
  const size_t dim = qp.q.size();
  const bool view_scores = reader == nullptr && unfiltered && dim != 0 && views.dim() == dim;
  const size_t score_bytes = view_scores ? views.values_offset() + dim * sizeof(float) : 0;
  // The views of a list's first kViewsAhead unvisited neighbours are
  // requested whole before the first is scored, and each later one as the
  // view kViewsAhead places before it is scored: their misses overlap the
  // scoring. Requesting every view of a list at once (64 of them, 100 KiB
  // at 384-d) filled the core's queue of misses, and the requests waited
  // in it; requesting only each view's head left the scoring waiting on
  // the rest of every view in turn.
  constexpr size_t kViewsAhead = 8;
  auto eval = [&](uint32_t s) -> Eval {
    if (view_scores) {
      if (const SearchViews::Header* h = views.header(s)) {
        const uint32_t st = h->state.load(std::memory_order_acquire);
        constexpr uint32_t kMask = SearchViews::kLive | SearchViews::kValues | SearchViews::kStale;
        Eval e;
        if ((st & kMask) == (SearchViews::kLive | SearchViews::kValues) &&
            score_f32_cached(qp, F32View(views.values(h), dim), h->inv_norm, h->sq_norm, metric,
                             e.score)) {
          e.ok = true;
          e.pass = true;
          return e;
        }
      }
    }
    return evaluate(table_, s, qp, reader, metric, filter, unfiltered);
  };
  // Scores slots into evals, in its order. Views scored from their dot
  // product go four at a time through the four-row kernel: one dot product
  // is a chain of dependent additions, and four chains run side by side in
  // the time of one, with the same bits as single calls.
  // The kernels are taken once here rather than through the guarded table
  // lookup at every call.
  const DistanceKernels& kernels = kern::table();
  const DotKernel dot1 = kernels.dot;
  const Rows4Kernel dot4 = kernels.dot_rows4;
  thread_local std::vector<Eval> evals_tls;
  std::vector<Eval>& evals = thread_scratch(evals_tls);
  // A view requested whole, two lines a step.
  auto request_view = [&](uint32_t s) __attribute__((always_inline)) {
    const char* p = reinterpret_cast<const char*>(views.header(s));
    if (!p) return;
    const char* end = p + score_bytes;
    for (; p + 64 < end; p += 128) {
      zv::prefetch_line(p);
      zv::prefetch_line(p + 64);
    }
    if (p < end) zv::prefetch_line(p);
  };
  auto score_all = [&](const std::vector<uint32_t>& slots) {
    evals.assign(slots.size(), Eval{});
    size_t pending[4];
    const float* rows[4];
    const SearchViews::Header* heads[4];
    size_t n = 0;
    auto flush = [&] {
      float dots[4];
      if (n >= 2) {
        // A short group repeats its first row: one four-row call costs
        // about what a single-row one does, and gives the same bits.
        for (size_t j = n; j < 4; ++j) rows[j] = rows[0];
        dot4(qp.q.data(), rows, dim, dots);
      } else {
        for (size_t j = 0; j < n; ++j) dots[j] = dot1(qp.q.data(), dim, rows[j], dim);
      }
      for (size_t j = 0; j < n; ++j) {
        Eval& e = evals[pending[j]];
        e.score = score_from_dot(qp, dots[j], heads[j]->inv_norm, heads[j]->sq_norm, metric);
        e.ok = e.pass = true;
      }
      n = 0;
    };
    for (size_t i = 0; i < slots.size(); ++i) {
      if (view_scores && i + kViewsAhead < slots.size()) request_view(slots[i + kViewsAhead]);
      if (view_scores) {
        if (const SearchViews::Header* h = views.header(slots[i])) {
          const uint32_t st = h->state.load(std::memory_order_acquire);
          constexpr uint32_t kMask =
              SearchViews::kLive | SearchViews::kValues | SearchViews::kStale;
          if ((st & kMask) == (SearchViews::kLive | SearchViews::kValues) &&
              scores_from_dot(qp, h->inv_norm, h->sq_norm, metric)) {
            pending[n] = i;
            rows[n] = views.values(h);
            heads[n] = h;
            if (++n == 4) flush();
            continue;
          }
        }
      }
      evals[i] = eval(slots[i]);
    }
    flush();
  };
  auto fetch = [&](uint32_t s, std::vector<uint32_t>& out) {
    if (layer == 0) {
      if (const SearchViews::Header* h = views.header(s))
        if (views.read_list(h, out)) return true;
    }
    return fetch_list(table_, s, layer, out);
  };

  // The heaps order candidates as better_cand does, by a rank key taken
  // once per candidate rather than at every comparison of a sift.
  // Scores tie rarely: the ids are read out of line.
  const NodeTable& table = table_;
  auto better = [&table](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) [[likely]] return a.key > b.key;
    return ids_ascending(table, a.slot, b.slot);
  };
  auto cand_less = [better](const Ranked& a, const Ranked& b) { return better(b, a); };
  auto res_less = better;
  thread_local std::vector<Ranked> cands_tls;
  RankedHeap cands(thread_scratch(cands_tls), cand_less);  // best on top
  thread_local std::vector<Ranked> results_tls;
  RankedHeap results(thread_scratch(results_tls), res_less);  // worst on top

  auto push = [&](uint32_t s, const Eval& e) __attribute__((always_inline)) {
    if (!(results.size() < ef || (!results.empty() && e.score > results.front().score)))
      return false;
    const Ranked added{rank_key(e.score), s, e.score};
    cands.push(added);
    if (layer == 0) {
      // Its list is likely read soon.
      if (const SearchViews::Header* h = views.header(s)) {
        const char* p = reinterpret_cast<const char*>(views.list(h));
        zv::prefetch_line(h);
        zv::prefetch_line(p);
        zv::prefetch_line(p + 64);
        zv::prefetch_line(p + 128);
        zv::prefetch_line(p + 192);
      }
    }
    if (e.pass) {
      if (results.size() < ef) {
        results.push(added);
      } else if (ef != 0 && res_less(added, results.front())) {
        // The worst kept result leaves for it.
        results.replace_top(added);
      }
    }
    return true;
  };

  for (uint32_t s : entry) {
    if (!visited.insert(s)) continue;
    const Eval e = eval(s);
    if (!e.ok) continue;
    const Ranked added{rank_key(e.score), s, e.score};
    cands.push(added);
    if (e.pass) results.push(added);
  }

  thread_local std::vector<uint32_t> list_tls;
  std::vector<uint32_t>& list = thread_scratch(list_tls);
  thread_local std::vector<uint32_t> todo_tls;
  std::vector<uint32_t>& todo = thread_scratch(todo_tls);
  thread_local std::vector<uint32_t> hop_tls;
  std::vector<uint32_t>& hop = thread_scratch(hop_tls);
  while (!cands.empty()) {
    const Ranked c = cands.pop();
    if (results.size() >= ef && !results.empty() && results.front().score > c.score) break;
    if (!fetch(c.slot, list)) continue;
    if (prefetch_map) prefetch_neighbours(table_, list, visited, *reader, *prefetch_map);
    // Start the unvisited neighbours' views on their way (the first
    // kViewsAhead whole, the heads of the others) before the first is scored.
    todo.clear();
    for (uint32_t s : list) {
      if (!visited.insert(s)) continue;
      todo.push_back(s);
      if (!view_scores) {
        zv::prefetch_line(&table_.at(s));
        continue;
      }
      if (todo.size() <= kViewsAhead) {
        request_view(s);
      } else {
        zv::prefetch_line(views.header(s));
      }
    }
    score_all(todo);
    for (size_t i = 0; i < todo.size(); ++i) {
      const uint32_t y = todo[i];
      const Eval& e = evals[i];
      if (!e.ok) continue;
      if (!push(y, e) || e.pass || !two_hop) continue;
      // Two-hop expansion of a neighbour that failed the filter.
      if (!fetch(y, hop)) continue;
      const uint64_t room = ef > results.size() ? ef - results.size() : 0;
      const size_t limit = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(16, room), hop.size()));
      for (size_t i = 0; i < limit; ++i) {
        const uint32_t z = hop[i];
        if (!visited.insert(z)) continue;
        const Eval ez = evaluate(table_, z, qp, nullptr, metric, filter, unfiltered);
        if (ez.ok) push(z, ez);
      }
    }
  }
  std::vector<Cand> out;
  out.reserve(results.size());
  for (const Ranked& r : results) out.push_back({r.score, r.slot});
  return out;
}

std::vector<ScoredCandidate> HnswIndex::search_layer(const LayerQuery& query,
                                                     std::span<const NodeId> entry, uint64_t ef,
                                                     uint64_t layer, const FilterBitset& filter,
                                                     bool two_hop, const DiskNodeReader* reader,
                                                     DistanceMetric metric,
                                                     VisitedSet& visited) const {
  std::vector<uint32_t> slots;
  for (NodeId id : entry)
    if (auto s = table_.find(id)) slots.push_back(*s);
  std::vector<ScoredCandidate> out;
  for (const Cand& c : search_layer_slots(query, slots, ef, layer, filter, two_hop, reader,
                                          metric, visited))
    out.push_back({table_.id_of(c.slot), c.score});
  return out;
}

bool HnswIndex::ends_outside_region(NodeId id, float score, DistanceMetric metric) const {
  const auto s = table_.find(id);
  return s && beyond_region(*s, score, metric);
}

bool HnswIndex::beyond_region(uint32_t h, float score, DistanceMetric metric) const {
  if (metric == DistanceMetric::kSparseDot) return false;
  const SearchViews& views = table_.views();
  const size_t dim = views.dim();
  const float* hv;
  float inv_h, sq_h;
  if (dim == 0 || !views.current_values(h, hv, inv_h, sq_h)) return false;
  if (metric == DistanceMetric::kCosine && inv_h <= kNormEpsilon) return false;
  thread_local std::vector<uint32_t> members_tls;
  std::vector<uint32_t>& members = thread_scratch(members_tls);
  const SearchViews::Header* block = views.header(h);
  if (!block || !views.read_list(block, members)) {
    NodeSlot& slot = table_.at(h);
    SharedSpinGuard g(slot.links_lock);
    if (!slot.has_list(0)) return false;
    slot.copy_list(0, members);
  }
  // The distance of the walk's end from the query, against h's distance to
  // its second nearest neighbour on layer 0 among the first few of its list
  // (the list is chosen or re-selected nearest first; later reverse links
  // are appended). Not the nearest: text sets hold near copies (a sentence
  // stored twice with a word changed), and against a node's distance to its
  // copy most queries of such a set ended "outside" and paid for a second
  // search that found nothing better.
  if (members.size() > kRegionProbe) members.resize(kRegionProbe);
  const float far = score_distance(score, metric);
  const F32View base(hv, dim);
  // The two smallest distances so far.
  float first = std::numeric_limits<float>::infinity(), second = first;
  size_t measured = 0;
  for (size_t i = 0; i < members.size(); i += 4) {
    const float* rows[4];
    float inv[4];
    size_t n = 0;
    for (size_t j = i; j < members.size() && j < i + 4; ++j) {
      float sq;
      if (views.current_values(members[j], rows[n], inv[n], sq)) ++n;
    }
    if (n == 0) continue;
    for (size_t j = n; j < 4; ++j) rows[j] = rows[0], inv[j] = inv[0];
    float out[4];
    if (metric == DistanceMetric::kEuclidean) {
      kern::l2_squared_rows4(base, rows, out);
    } else {
      kern::dot_rows4(base, rows, out);
      for (size_t j = 0; j < n; ++j) out[j] = 1.0f - out[j] * inv_h * inv[j];
    }
    for (size_t j = 0; j < n; ++j) {
      if (out[j] < first) {
        second = first;
        first = out[j];
      } else if (out[j] < second) {
        second = out[j];
      }
    }
    measured += n;
    // Two neighbours close enough settle it.
    if (measured >= 2 && far > kFarLanding * second) return true;
  }
  // A node with a single measurable neighbour is judged by that one.
  return measured == 1 && far > kFarLanding * first;
}

std::optional<HnswIndex::Cand> HnswIndex::descend(const LayerQuery& qp,
                                                 std::vector<uint32_t>& entry, uint64_t top,
                                                 uint64_t stop, uint64_t width,
                                                 const DiskNodeReader* reader,
                                                 DistanceMetric metric,
                                                 VisitedSet& visited) const {
  const FilterBitset& all = FilterBitset::unfiltered();
  auto better = [this](const Cand& a, const Cand& b) { return better_cand(a, b); };
  std::optional<Cand> best;
  for (uint64_t layer = top; layer > stop; --layer) {
    visited.clear();
    std::vector<Cand> res =
        search_layer_slots(qp, entry, 1, layer, all, false, reader, metric, visited);
    if (res.empty()) continue;  // the entry stays
    std::sort(res.begin(), res.end(), better);
    if (layer == 1 && width > 1 && beyond_region(res.front().slot, res.front().score, metric)) {
      visited.clear();
      const uint32_t from = res.front().slot;
      std::vector<Cand> wide = search_layer_slots(qp, std::span<const uint32_t>(&from, 1), width,
                                                  layer, all, false, reader, metric, visited);
      if (!wide.empty()) {
        res = std::move(wide);
        std::sort(res.begin(), res.end(), better);
      }
    }
    best = res.front();
    const size_t keep = layer == 1 ? res.size() : 1;
    entry.clear();
    for (size_t i = 0; i < keep; ++i) entry.push_back(res[i].slot);
  }
  return best;
}

}  // namespace zv
