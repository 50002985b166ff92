// Reading the records of scored candidates, shared by the candidate stages:
// in a known order, in growing batches, until enough hits survive; or all at
// once in id order followed by the hit-order sort. A hit is a live,
// unexpired record of the namespace that passes the equality filters.
// Functions over the engine; thread-safe as the engine is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/field_value.h"
#include "src/search/lean_hits.h"
#include "src/search/search_hit.h"
#include "src/storage/storage_engine.h"

namespace zv::search {

// One scored candidate before its record is read: its id, its score and the
// record key its index entry names.
struct RankedCandidate {
  NodeId id = 0;
  float score = 0.0f;
  std::string_view key;
};

// The hit a read node makes, or none when the record is dropped.
std::optional<SearchHit> hit_of(const EngineNode& node, std::string_view ns,
                                const FieldMap& filters, float score);
// The same for the record a node makes (none: dropped).
std::optional<SearchHit> hit_of_record(std::optional<MemoryRecord> record, std::string_view ns,
                                       const FieldMap& filters, float score);

// Score descending, key ascending, id ascending: the hit order the records
// will have, when no score is NaN and every key is its record's. A strict
// total order when no score is NaN: node ids are distinct.
inline bool ranks_before(const RankedCandidate& a, const RankedCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.key != b.key) return a.key < b.key;
  return a.id < b.id;
}

// Sorts by ranks_before.
void rank_candidates(std::vector<RankedCandidate>& order);

// The best `n` of the candidates offered one by one, in rank order, kept in
// a heap of `n` so that a stage with thousands of candidates and a page of
// tens neither copies nor sorts them all. No score may be NaN. One call's.
// `offers`, when known, bounds the room taken up front: a page's few
// candidates then take a small block, not one the size of `n`.
class BestCandidates {
 public:
  explicit BestCandidates(size_t n, size_t offers = SIZE_MAX) : n_(n) {
    heap_.reserve(std::min(n, offers));
  }
  void offer(const RankedCandidate& c) {
    if (heap_.size() < n_) {
      push(c);
    } else if (n_ > 0 && ranks_before(c, heap_.front())) {
      replace_worst(c);
    }
  }
  // The kept candidates, best first.
  std::vector<RankedCandidate> take();

 private:
  void push(const RankedCandidate& c);
  void replace_worst(const RankedCandidate& c);

  size_t n_;
  std::vector<RankedCandidate> heap_;  // the worst kept on top
};

// Reads the candidates' nodes in the given order, first `first_batch` ids,
// then twice as many each round, and keeps hits until `limit` are held. With
// `check_keys`, none when a read record's key differs from its candidate's
// (the order was then not the hit order; the caller reads everything).
// With `lean`, the hits are lean and `lean` keeps their nodes (the reads
// functions below pass it on the same way). With `reported`, it tells
// whether the batch reads already taught the co-access warmer every pair a
// report of the hits would (hits_reported_by); the caller then skips that
// report.
ZolvaResult<std::optional<std::vector<SearchHit>>> read_in_order(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    std::span<const RankedCandidate> order, uint64_t first_batch, bool check_keys,
    NodeReads* lean = nullptr, bool* reported = nullptr);

// True when every ordered pair a report of `hits` would count was counted
// by the report of the one batch read that returned the nodes of `read`, in
// that order: the hits'
// leading ids appear, in the same order, among the batch's leading ids (a
// report pairs only its first CacheWarmer::kMaxPairedIds). A search then
// reports the ids it read once, not once as read and again as hits.
bool hits_reported_by(const std::vector<SearchHit>& hits, std::span<const NodeId> read);

// How many of `count` candidates rank_and_read ranks and reads first for a
// page of `limit`.
size_t ranked_first_count(size_t count, uint64_t limit);

// rank_and_read's reads once the best were picked: `best`, ranked, first;
// then, when they did not fill the page and there were more than them, every
// candidate (`all` lists them), ranked.
ZolvaResult<std::optional<std::vector<SearchHit>>> read_best_then_all(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    std::vector<RankedCandidate> best, size_t count,
    const std::function<std::vector<RankedCandidate>()>& all, NodeReads* lean,
    bool* reported = nullptr);

// The hit order's best `limit` hits read from `count` unranked candidates
// (no score NaN), `at(i)` giving the i-th: the best few are ranked and read
// first (a page rarely needs more), and all of them only when those did not
// fill the page. None as for read_in_order with keys checked.
template <class At>
ZolvaResult<std::optional<std::vector<SearchHit>>> rank_and_read(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    size_t count, At&& at, NodeReads* lean = nullptr, bool* reported = nullptr) {
  BestCandidates best(ranked_first_count(count, limit));
  for (size_t i = 0; i < count; ++i) best.offer(at(i));
  return read_best_then_all(engine, ns, filters, limit, best.take(), count, [&] {
    std::vector<RankedCandidate> all;
    all.reserve(count);
    for (size_t i = 0; i < count; ++i) all.push_back(at(i));
    return all;
  }, lean, reported);
}

// The same over candidates held in a list.
inline ZolvaResult<std::optional<std::vector<SearchHit>>> rank_and_read(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    const std::vector<RankedCandidate>& order) {
  return rank_and_read(engine, ns, filters, limit, order.size(),
                       [&](size_t i) -> const RankedCandidate& { return order[i]; });
}

// Every candidate read at once in ascending id order (`scored` is sorted by
// id), hits sorted by the hit order, cut to `limit`.
ZolvaResult<std::vector<SearchHit>> read_all_then_rank(
    StorageEngine& engine, std::string_view ns, const FieldMap& filters, uint64_t limit,
    std::span<const std::pair<NodeId, float>> scored, NodeReads* lean = nullptr);

// Notes the hits' records as fetched together (two or more), in hit order.
void record_hits_access(StorageEngine& engine, const std::vector<SearchHit>& hits);

}  // namespace zv::search
