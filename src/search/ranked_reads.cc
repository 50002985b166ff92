#include "src/search/ranked_reads.h"

#include <algorithm>

#include "src/record/memory_record.h"
#include "src/record/validation.h"
#include "src/search/hit_order.h"

namespace zv::search {
namespace {

// The nodes of one read by id: a sorted list, one allocation for the tens of
// nodes a read returns. A repeated id finds its first node in read order.
class NodesById {
 public:
  explicit NodesById(const std::vector<EngineNode>& nodes) {
    entries_.reserve(nodes.size());
    for (const EngineNode& n : nodes) entries_.push_back(Entry{n.id, &n});
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.id < b.id; });
  }
  const EngineNode* find(NodeId id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, NodeId x) { return e.id < x; });
    return it != entries_.end() && it->id == id ? it->node : nullptr;
  }

 private:
  struct Entry {
    NodeId id;
    const EngineNode* node;
  };
  std::vector<Entry> entries_;
};

// hit_of, or the lean hit when `lean` keeps the node.
std::optional<SearchHit> read_hit(const EngineNode& node, std::string_view ns,
                                  const FieldMap& filters, float score, NodeReads* lean) {
  if (lean == nullptr) return hit_of(node, ns, filters, score);
  std::optional<SearchHit> hit = lean_hit_of(node, ns, filters, score);
  if (hit) lean->admit(node);
  return hit;
}

}  // namespace

std::optional<SearchHit> hit_of(const EngineNode& node, std::string_view ns,
                                const FieldMap& filters, float score) {
  std::optional<MemoryRecord> record = MemoryRecord::from_node(node, /*exclude_expired=*/true);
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
  while (hits.size() < limit && next < order.size()) {
    const size_t end = next + static_cast<size_t>(std::min<uint64_t>(batch, order.size() - next));
    ids.clear();
    for (size_t i = next; i < end; ++i) ids.push_back(order[i].id);
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.get_many(ids));
    const NodesById by_id(nodes);
    for (size_t i = next; i < end && hits.size() < limit; ++i) {
      const EngineNode* node = by_id.find(order[i].id);
      if (node == nullptr) continue;
      std::optional<SearchHit> hit = read_hit(*node, ns, filters, order[i].score, lean);
      if (!hit) continue;
      if (check_keys && hit->record.key != order[i].key) {
        if (lean != nullptr) lean->clear();
        return std::nullopt;
      }
      hits.push_back(std::move(*hit));
    }
    if (++batches == 1 && reported != nullptr) {
      std::vector<NodeId> read;
      read.reserve(nodes.size());
      for (const EngineNode& n : nodes) read.push_back(n.id);
      first_reported = hits_reported_by(hits, read);
    }
    if (lean != nullptr) lean->keep(std::move(nodes));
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
  ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.get_many(ids));
  const NodesById by_id(nodes);
  std::vector<SearchHit> hits;
  hits.reserve(nodes.size());
  for (const auto& [id, score] : scored) {
    const EngineNode* node = by_id.find(id);
    if (node == nullptr) continue;
    if (auto hit = read_hit(*node, ns, filters, score, lean)) hits.push_back(std::move(*hit));
  }
  if (lean != nullptr) lean->keep(std::move(nodes));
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
