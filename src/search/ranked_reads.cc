#include "src/search/ranked_reads.h"

#include <algorithm>

#include "platform/prefetch.h"
#include "src/record/memory_record.h"
#include "src/record/validation.h"
#include "src/search/hit_order.h"
#include "src/storage/scalar_index.h"

namespace zv::search {
namespace {

// The nodes of one read by id: a sorted list of their numbers in the read,
// one allocation for the tens of nodes a read returns. A repeated id finds
// its first node in read order.
class NodesById {
 public:
  template <class IdAt>
  NodesById(size_t n, IdAt&& id_at) {
    entries_.reserve(n);
    for (size_t i = 0; i < n; ++i) entries_.push_back(Entry{id_at(i), i});
    // Ties broken by position: the order a stable sort by id gives, without
    // the buffer it takes.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.id != b.id ? a.id < b.id : a.at < b.at;
    });
  }
  // The number of the id's node in the read, or kNone.
  size_t find(NodeId id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, NodeId x) { return e.id < x; });
    return it != entries_.end() && it->id == id ? it->at : kNone;
  }
  // Whether the read holds the id more than once (a candidate listed twice).
  bool repeated(NodeId id) const {
    auto it = std::upper_bound(entries_.begin(), entries_.end(), id,
                               [](NodeId x, const Entry& e) { return x < e.id; });
    return it - entries_.begin() >= 2 && (it - 2)->id == id;
  }
  static constexpr size_t kNone = SIZE_MAX;

 private:
  struct Entry {
    NodeId id;
    size_t at;
  };
  std::vector<Entry> entries_;
};

// One batch read, its nodes' fields left in the stored bytes: a full hit's
// record is built from them without the node, a lean hit looks at the few
// fields it needs.
class BatchRead {
 public:
  static ZolvaResult<BatchRead> read(StorageEngine& engine, std::span<const NodeId> ids) {
    ZV_ASSIGN_OR_RETURN(StoredBatch stored, engine.get_many_stored(ids));
    return BatchRead(std::move(stored));
  }
  size_t size() const { return stored_.size(); }
  NodeId id(size_t i) const { return stored_.id(i); }
  // Appends hit_of of the node get_many returns, or the lean hit, whose
  // node `lean` then admits; false when the node makes no hit. The record
  // is moved once, into its place in `hits`: a record is a few hundred
  // bytes, and each step it passed through as a value moved all of them.
  // With `last`, no later hit is built from the node: a full hit takes its
  // vector's values over instead of copying them.
  bool add_hit(size_t i, std::string_view ns, const FieldMap& filters, float score,
               NodeReads* lean, bool last, std::vector<SearchHit>& hits) {
    if (lean == nullptr) {
      std::optional<MemoryRecord> record = last ? stored_.take_record(i, /*exclude_expired=*/true)
                                                : stored_.record(i, /*exclude_expired=*/true);
      if (!record || record->ns != ns) return false;
      if (!matches_equality_filters(record->metadata, filters)) return false;
      SearchHit& hit = hits.emplace_back();
      hit.record = std::move(*record);
      hit.score = score;
      return true;
    }
    std::optional<SearchHit> hit = lean_hit_of(stored_, i, ns, filters, score);
    if (!hit) return false;
    lean->admit(i);
    hits.push_back(std::move(*hit));
    return true;
  }
  // Hands the stored batch to `lean`, which keeps the admitted nodes.
  void keep(NodeReads* lean) {
    if (lean != nullptr) lean->keep(std::move(stored_));
  }
  // The nodes' ids in read order, into `out` (its room reused).
  void ids_into(std::vector<NodeId>& out) const {
    out.resize(size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = id(i);
  }

 private:
  // Built from a read only: a default batch would allocate a buffer the read
  // then replaces.
  explicit BatchRead(StoredBatch stored) : stored_(std::move(stored)) {}

  StoredBatch stored_;
};

// Drops the ids whose fields, as the scalar index holds them, make no
// unexpired record of `ns`: a candidate of another namespace, or an expired
// or deleted one, would be read only to be dropped. An id the index cannot
// decide (or an index out of step after a failed write) is kept for the read.
void drop_held_strangers(StorageEngine& engine, std::string_view ns, std::vector<NodeId>& ids) {
  ScalarIndex* scalars = engine.scalar_index.get();
  if (scalars == nullptr || !scalars->in_step() || ids.empty()) return;
  std::vector<int8_t> verdicts(ids.size(), -1);
  scalars->held_live_verdicts(ids, ns, record_now_ms(), verdicts);
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (verdicts[i] != 0) ids[kept++] = ids[i];
  }
  ids.resize(kept);
}

}  // namespace

std::optional<SearchHit> hit_of(const EngineNode& node, std::string_view ns,
                                const FieldMap& filters, float score) {
  return hit_of_record(MemoryRecord::from_node(node, /*exclude_expired=*/true), ns, filters,
                       score);
}

std::optional<SearchHit> hit_of_record(std::optional<MemoryRecord> record, std::string_view ns,
                                       const FieldMap& filters, float score) {
  if (!record || record->ns != ns) return std::nullopt;
  if (!matches_equality_filters(record->metadata, filters)) return std::nullopt;
  return SearchHit{std::move(*record), std::nullopt, score};
}

namespace {

// ranks_before as an object, so that the sorts inline it rather than call
// through a function pointer.
constexpr auto kRanksBefore = [](const RankedCandidate& a, const RankedCandidate& b) {
  return ranks_before(a, b);
};

}  // namespace

void rank_candidates(std::vector<RankedCandidate>& order) {
  std::sort(order.begin(), order.end(), kRanksBefore);
}

// The heap's comparison puts the candidate that ranks last on top.
void BestCandidates::push(const RankedCandidate& c) {
  heap_.push_back(c);
  std::push_heap(heap_.begin(), heap_.end(), kRanksBefore);
}

// The new candidate takes the top's place and sinks to where it belongs:
// one pass down the heap, where a pop and a push made two.
void BestCandidates::replace_worst(const RankedCandidate& c) {
  const size_t n = heap_.size();
  size_t i = 0;
  while (true) {
    const size_t left = 2 * i + 1;
    if (left >= n) break;
    const size_t right = left + 1;
    const size_t later = right < n && kRanksBefore(heap_[left], heap_[right]) ? right : left;
    if (!kRanksBefore(c, heap_[later])) break;
    heap_[i] = heap_[later];
    i = later;
  }
  heap_[i] = c;
}

std::vector<RankedCandidate> BestCandidates::take() {
  // The order is a strict total one (no NaN score, distinct ids), so any
  // sort gives the same list; a plain sort compares less than popping the
  // heap one by one.
  std::sort(heap_.begin(), heap_.end(), kRanksBefore);
  return std::move(heap_);
}

ZolvaResult<std::optional<std::vector<SearchHit>>> read_in_order(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    std::span<const RankedCandidate> order, uint64_t first_batch, bool check_keys,
    NodeReads* lean, bool* reported) {
  // A hit carries its whole record: growing the list moved every record held
  // so far, and the page rarely loses a candidate. The candidates bound it.
  std::vector<SearchHit> hits;
  hits.reserve(static_cast<size_t>(std::min<uint64_t>(limit, order.size())));
  size_t next = 0;
  uint64_t batch = std::max<uint64_t>(1, first_batch);
  std::vector<NodeId> ids;
  size_t batches = 0;
  bool first_reported = true;
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  while (hits.size() < limit && next < order.size()) {
    const size_t end = next + static_cast<size_t>(std::min<uint64_t>(batch, order.size() - next));
    ids.clear();
    ids.reserve(end - next);
    for (size_t i = next; i < end; ++i) {
      ids.push_back(order[i].id);
      // The read counts each access and looks up each stored offset after
      // the liveness verdicts below: their lines are asked for now, so that
      // they arrive while the verdicts wait on theirs.
      engine.access_tracker->prefetch(order[i].id);
      index->prefetch_place(order[i].id);
      // The keys are checked against the records once read; they lie in
      // the posting lists, long out of cache by then, so they are fetched
      // now, behind the reads.
      if (check_keys) zv::prefetch_line(order[i].key.data());
    }
    drop_held_strangers(engine, ns, ids);
    ZV_ASSIGN_OR_RETURN(BatchRead nodes, BatchRead::read(engine, ids));
    const NodesById by_id(nodes.size(), [&](size_t j) { return nodes.id(j); });
    for (size_t i = next; i < end && hits.size() < limit; ++i) {
      const size_t at = by_id.find(order[i].id);
      if (at == NodesById::kNone) continue;
      // A repeated candidate finds the same node each time: it keeps its values.
      const bool last = !by_id.repeated(order[i].id);
      if (!nodes.add_hit(at, ns, filters, order[i].score, lean, last, hits)) continue;
      if (check_keys && hits.back().record.key != order[i].key) {
        if (lean != nullptr) lean->clear();
        return std::nullopt;
      }
    }
    if (++batches == 1 && reported != nullptr) {
      // The batch's ids are read by now: their list takes the nodes' ids.
      nodes.ids_into(ids);
      first_reported = hits_reported_by(hits, ids);
    }
    nodes.keep(lean);
    next = end;
    batch = batch > (uint64_t{1} << 40) ? batch : batch * 2;
  }
  // Pairs across batches were counted by no batch's report.
  if (reported != nullptr) *reported = batches <= 1 && first_reported;
  return std::optional<std::vector<SearchHit>>(std::move(hits));
}

bool hits_reported_by(const std::vector<SearchHit>& hits, std::span<const NodeId> read) {
  // A report of fewer than two ids counts nothing.
  if (hits.size() < 2) return true;
  const size_t paired_hits = std::min(hits.size(), CacheWarmer::kMaxPairedIds);
  const size_t paired_read = std::min(read.size(), CacheWarmer::kMaxPairedIds);
  size_t h = 0;
  for (size_t n = 0; n < paired_read && h < paired_hits; ++n) {
    if (read[n] == hits[h].record.node_id) ++h;
  }
  return h == paired_hits;
}

size_t ranked_first_count(size_t count, uint64_t limit) {
  // The first read asks for the page alone: every node read is decoded in
  // full, and most pages lose no candidate to the drops.
  const uint64_t ranked_first = 4 * std::max<uint64_t>(16, limit);
  return static_cast<size_t>(std::min<uint64_t>(count, ranked_first));
}

ZolvaResult<std::optional<std::vector<SearchHit>>> read_best_then_all(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    std::vector<RankedCandidate> best, size_t count,
    const std::function<std::vector<RankedCandidate>()>& all, NodeReads* lean, bool* reported) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::vector<SearchHit>> ranked,
                      read_in_order(engine, ns, filters, limit, best, limit, /*check_keys=*/true,
                                    lean, reported));
  if (ranked && ranked->size() < limit && best.size() < count) {
    std::vector<RankedCandidate> order = all();
    rank_candidates(order);
    if (lean != nullptr) lean->clear();
    ZV_ASSIGN_OR_RETURN(ranked, read_in_order(engine, ns, filters, limit, order, limit,
                                              /*check_keys=*/true, lean, reported));
  }
  return ranked;
}

ZolvaResult<std::vector<SearchHit>> read_all_then_rank(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    std::span<const std::pair<NodeId, float>> scored, NodeReads* lean) {
  std::vector<NodeId> ids;
  ids.reserve(scored.size());
  for (const auto& [id, score] : scored) ids.push_back(id);
  drop_held_strangers(engine, ns, ids);
  ZV_ASSIGN_OR_RETURN(BatchRead nodes, BatchRead::read(engine, ids));
  const NodesById by_id(nodes.size(), [&](size_t j) { return nodes.id(j); });
  std::vector<SearchHit> hits;
  hits.reserve(nodes.size());
  for (const auto& [id, score] : scored) {
    const size_t at = by_id.find(id);
    if (at == NodesById::kNone) continue;
    nodes.add_hit(at, ns, filters, score, lean, !by_id.repeated(id), hits);
  }
  nodes.keep(lean);
  sort_hits(hits);
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

void record_hits_access(StorageEngine& engine, const std::vector<SearchHit>& hits) {
  if (hits.size() < 2) return;
  std::vector<NodeId> ids;
  ids.reserve(hits.size());
  for (const SearchHit& h : hits) ids.push_back(h.record.node_id);
  engine.cache_warmer.record_access(ids);
}

}  // namespace zv::search
