#include "src/search/dense_stage.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>

#include "platform/stable_merge_sort.h"
#include "src/runtime/filter_bitset.h"
#include "src/runtime/operational_counters.h"
#include "src/search/hit_order.h"
#include "src/search/lean_hits.h"
#include "src/search/ranked_reads.h"
#include "src/search/shred_filter.h"
#include "src/storage/candidate_vectors.h"
#include "src/storage/field_stats.h"
#include "src/storage/filtered_records.h"
#include "src/storage/shred_record.h"
#include "src/storage/stored_node.h"
#include "src/record/node_key.h"
#include "src/vector/kernel_call.h"

namespace zv::search {
namespace {

constexpr float kExactBelow = 0.01f;
constexpr float kPrefilterBelow = 0.1f;
constexpr float kMinNorm = 1.1920929e-7f;  // 2^-23
// An exact scan leaves vectors partly unread only for pages of at most this
// many hits, and for norms whose products stay far from overflow.
constexpr uint64_t kMaxSkipCount = 4096;
constexpr float kMaxSkipNorm = 1e30f;
// Above any difference between a computed cosine and its bound's rounding.
constexpr float kSkipMargin = 1e-3f;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The index fetch count without a pre-filter: ten times the count, at most
// 500, never fewer than the count.
uint64_t fetch_count(uint64_t count) {
  return std::max(count, std::min<uint64_t>(saturating_mul(count, 10), 500));
}

float exact_score(std::span<const float> query, float query_norm, F32View v,
                  DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::kSparseDot: return 0.0f;
    case DistanceMetric::kEuclidean: return -kern::l2_squared(query, v);
    case DistanceMetric::kCosine: break;
  }
  if (query_norm < kMinNorm) return 0.0f;
  const auto [dot, norm2] = kern::dot_norm(query, v);
  const float norm = std::sqrt(norm2);
  if (norm < kMinNorm) return 0.0f;
  return dot / (norm * query_norm);
}

// The first `count` of the listed records by exact score (ties by key,
// then id), as hits.
ZolvaResult<std::vector<SearchHit>> exact_route(StorageEngine& engine,
                                                std::span<const float> query, uint64_t count,
                                                DistanceMetric metric,
                                                std::vector<MemoryRecord> listed) {
  const float query_norm = std::sqrt(kern::dot_norm(query, query).second);
  // Scored entries are sorted in place of the records, and only the kept
  // ones become hits; the order is the hit order (compare_hits).
  struct Scored {
    float score;
    MemoryRecord* record;
  };
  std::vector<Scored> scored;
  scored.reserve(listed.size());
  for (MemoryRecord& record : listed) {
    if (!record.vector || record.vector->size() != query.size()) continue;
    scored.push_back(Scored{exact_score(query, query_norm, *record.vector, metric), &record});
  }
  stable_merge_sort(scored, [](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    const int c = a.record->key.compare(b.record->key);
    if (c != 0) return c < 0;
    return a.record->node_id < b.record->node_id;
  });
  if (scored.size() > count) scored.resize(count);
  std::vector<SearchHit> hits;
  hits.reserve(scored.size());
  for (const Scored& s : scored) {
    hits.push_back(SearchHit{std::move(*s.record), std::nullopt, s.score});
  }
  record_hits_access(engine, hits);
  if (metric == DistanceMetric::kEuclidean) {
    for (SearchHit& h : hits) h.score = -std::sqrt(std::max(-h.score, 0.0f));
  }
  return hits;
}

// The hits of a page whose `kept` nodes passed the lean check when they
// were read: node j's record built by `record_at(j)` (expiry since the check
// does not drop it), scored `score_at(j)`; their access recorded, Euclidean
// scores turned into negated distances.
template <class RecordAt, class ScoreAt>
ZolvaResult<std::vector<SearchHit>> built_page(StorageEngine& engine, size_t kept,
                                               RecordAt record_at, ScoreAt score_at,
                                               DistanceMetric metric) {
  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (size_t j = 0; j < kept; ++j) {
    std::optional<MemoryRecord> record = record_at(j);
    if (!record) return make_unexpected(ZolvaError::search("a search hit's record could not be built"));
    hits.push_back(SearchHit{std::move(*record), std::nullopt, score_at(j)});
  }
  record_hits_access(engine, hits);
  if (metric == DistanceMetric::kEuclidean) {
    for (SearchHit& h : hits) h.score = -std::sqrt(std::max(-h.score, 0.0f));
  }
  return hits;
}

// The records of the namespace that pass the filters, read once as stored
// bytes: the batch, and the position and lean hit of each passing node in
// index order.
struct FilteredReads {
  StoredBatch batch;
  std::vector<std::pair<size_t, SearchHit>> kept;
};

// The filtered records' candidates read lean; none when none passes and no
// derived index state exists (the node scan decides then).
ZolvaResult<std::optional<FilteredReads>> read_filtered(StorageEngine& engine, std::string_view ns,
                                                        const FieldMap& filters) {
  ZV_ASSIGN_OR_RETURN(const text::DerivedLookup lookup, filtered_candidate_ids(engine, ns, filters));
  FilteredReads out;
  ZV_ASSIGN_OR_RETURN(out.batch, engine.get_many_stored(lookup.ids));
  for (size_t i = 0; i < out.batch.size(); ++i) {
    if (std::optional<SearchHit> hit = lean_hit_of(out.batch, i, ns, filters, 0.0f)) {
      out.kept.emplace_back(i, std::move(*hit));
    }
  }
  if (out.kept.empty() && !lookup.state_exists) return std::optional<FilteredReads>();
  return std::optional<FilteredReads>(std::move(out));
}

// exact_route over lean reads: every passing vector scored in place, only
// the best `count` ordered (the order is total, so a partial sort keeps the
// same hits in the same order as sorting all) and only they built into
// records.
ZolvaResult<std::vector<SearchHit>> exact_over_reads(StorageEngine& engine, FilteredReads& reads,
                                                     std::span<const float> query, uint64_t count,
                                                     DistanceMetric metric) {
  const float query_norm = std::sqrt(kern::dot_norm(query, query).second);
  struct Scored {
    float score;
    SearchHit* hit;
    size_t at;
  };
  std::vector<Scored> scored;
  scored.reserve(reads.kept.size());
  for (auto& [at, hit] : reads.kept) {
    const std::vector<float>* v = reads.batch.vector(at).as_f32();
    if (v == nullptr || v->size() != query.size()) continue;
    scored.push_back(Scored{exact_score(query, query_norm, *v, metric), &hit, at});
  }
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(count, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(kept), scored.end(),
                    [](const Scored& a, const Scored& b) {
                      if (a.score > b.score) return true;
                      if (b.score > a.score) return false;
                      const int c = a.hit->record.key.compare(b.hit->record.key);
                      if (c != 0) return c < 0;
                      return a.hit->record.node_id < b.hit->record.node_id;
                    });
  return built_page(
      engine, kept, [&](size_t k) { return reads.batch.record(scored[k].at, false); },
      [&](size_t k) { return scored[k].score; }, metric);
}

// What exact_from_store asks of the hits of its page before it builds them
// (and reports their access): true to keep the page.
using PageCheck = std::function<bool(std::span<const std::pair<std::string_view, NodeId>> hits)>;

// The exact route scored before any record is read: every candidate's
// vector is scored from the index's resident copy of it, or else where the
// index places its record in the vector store, and records are read
// and checked only from the best score down, in growing batches, until
// `count` checked hits are found and the next candidate scores strictly
// below the count-th of them (so no unread candidate can enter the page,
// and every candidate tied with the page's last is read). A candidate
// neither can score (no offset, a record that is not live, a vector that
// is not f32 or of another length) is read at once. The page is
// exact_route's; none when a read record's vector scores otherwise than its
// store record did (a write came between) or a score is NaN, and the caller
// then reads every candidate. With `page_check`, none as well when the page
// is empty or the check refuses its hits (key, id), before anything is
// built or reported. With `held`, the candidates are its listed ids (each
// taken once), their values read by its handles.
ZolvaResult<std::optional<std::vector<SearchHit>>> exact_from_store(
    StorageEngine& engine, std::string_view ns, std::span<const float> query,
    const FieldMap& filters, uint64_t count, DistanceMetric metric,
    const std::vector<NodeId>& ids, const PageCheck* page_check = nullptr,
    const CandidateHandles* held = nullptr) {
  using Page = std::optional<std::vector<SearchHit>>;
  const float query_norm = std::sqrt(kern::dot_norm(query, query).second);
  struct Scored {
    float score;
    size_t k;  // into ids
  };
  std::vector<Scored> scored;
  scored.reserve(ids.size());
  std::vector<NodeId> unscored;
  bool nan = false;
  // The first batch read below: the best `first` scores.
  const size_t first =
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(2 * count, 16), 1 << 16));
  // Under Cosine, a walk by handles leaves unread the rest of a vector
  // whose first quarter, with the norm the index keeps, shows its score
  // below the `first`-th best scored so far (less a margin that covers
  // every rounding): such a candidate can be neither in the first batch
  // nor on the page. Skipped candidates are scored after all as soon as
  // the reads go past the first batch, unless they and every unread one
  // score below the page's last; the reads and the page are then those of
  // a walk that scores every candidate.
  std::priority_queue<float, std::vector<float>, std::greater<float>> best;
  std::vector<size_t> skipped;
  float skipped_bound = -std::numeric_limits<float>::infinity();
  const size_t head = (query.size() / 4) & ~size_t{15};
  const bool skipping = held != nullptr && metric == DistanceMetric::kCosine && count > 0 &&
                        count <= kMaxSkipCount && head > 0 && query_norm >= kMinNorm &&
                        query_norm < kMaxSkipNorm;
  const std::span<const float> query_head = query.first(skipping ? head : 0);
  const std::span<const float> query_tail = query.subspan(query_head.size());
  const float query_tail_norm = std::sqrt(kern::dot_norm(query_tail, query_tail).second);
  const auto score_one = [&](size_t k, const F32View* f) {
    if (f == nullptr || f->size() != query.size()) {
      unscored.push_back(ids[k]);
      return;
    }
    const float score = exact_score(query, query_norm, *f, metric);
    nan = nan || std::isnan(score);
    scored.push_back(Scored{score, k});
    if (skipping && !std::isnan(score)) {
      if (best.size() < first) {
        best.push(score);
      } else if (score > best.top()) {
        best.pop();
        best.push(score);
      }
    }
  };
  HeadSkip skip;
  skip.head = head;
  skip.dim = query.size();
  skip.skip = [&](size_t k, const F32View& values, float sq_norm) {
    if (best.size() < first) return false;
    const float norm = std::sqrt(sq_norm);
    const float scale = norm * query_norm;
    if (!(norm >= 2 * kMinNorm) || !(scale < kMaxSkipNorm)) return false;
    const auto [dot, norm2] = kern::dot_norm(query_head, values);
    // |v|^2 less the head's, with room for both sums' rounding.
    const float tail = std::sqrt(std::max(sq_norm - norm2, 0.0f) + sq_norm * 1e-5f);
    const float bound = (dot + query_tail_norm * tail) / scale;
    if (!(bound + kSkipMargin < best.top())) return false;
    skipped.push_back(k);
    skipped_bound = std::max(skipped_bound, bound);
    return true;
  };
  if (held != nullptr) {
    ZV_TRY(for_each_candidate_vector(engine, *held, score_one, skipping ? &skip : nullptr));
  } else {
    ZV_TRY(for_each_candidate_vector(engine, ids, score_one));
  }
  if (nan) return Page();
  // Only the candidates read are put in score order, batch by batch: the
  // best of what is left are moved to its front, then sorted. Which of
  // several candidates tied on a batch's edge comes first does not matter:
  // every one tied with the page's last is read before the walk ends.
  const auto better = [](const Scored& a, const Scored& b) { return a.score > b.score; };
  size_t ordered = 0;
  auto order_through = [&](size_t end) {
    if (end <= ordered) return;
    if (end < scored.size()) {
      std::nth_element(scored.begin() + static_cast<ptrdiff_t>(ordered),
                       scored.begin() + static_cast<ptrdiff_t>(end), scored.end(), better);
    }
    std::sort(scored.begin() + static_cast<ptrdiff_t>(ordered),
              scored.begin() + static_cast<ptrdiff_t>(end), better);
    ordered = end;
  };

  struct Checked {
    float score;
    SearchHit hit;
    size_t batch, at;
  };
  std::vector<StoredBatch> batches;
  std::vector<Checked> checked;
  std::unordered_map<NodeId, float, NodeIdHash> expected;
  bool moved = false;
  auto check = [&](const std::vector<NodeId>& batch_ids) -> ZolvaStatus {
    ZV_ASSIGN_OR_RETURN(StoredBatch batch, engine.get_many_stored(batch_ids));
    for (size_t i = 0; i < batch.size(); ++i) {
      std::optional<SearchHit> hit = lean_hit_of(batch, i, ns, filters, 0.0f);
      if (!hit) continue;
      const std::vector<float>* v = batch.vector(i).as_f32();
      if (v == nullptr || v->size() != query.size()) continue;
      const float score = exact_score(query, query_norm, *v, metric);
      auto want = expected.find(batch.id(i));
      if (std::isnan(score) || (want != expected.end() && want->second != score)) moved = true;
      checked.push_back(Checked{score, std::move(*hit), batches.size(), i});
    }
    batches.push_back(std::move(batch));
    return {};
  };
  if (!unscored.empty()) ZV_TRY(check(unscored));
  // The count-th best checked score, once there are count checked hits.
  auto nth_score = [&]() -> std::optional<float> {
    if (count == 0 || checked.size() < count) return std::nullopt;
    std::vector<float> scores;
    scores.reserve(checked.size());
    for (const Checked& c : checked) scores.push_back(c.score);
    std::nth_element(scores.begin(), scores.begin() + static_cast<ptrdiff_t>(count - 1), scores.end(),
                     std::greater<float>());
    return scores[count - 1];
  };
  size_t next = 0;
  size_t step = first;
  // The skipped candidates scored from their whole values; the unread
  // part is then ordered again.
  auto score_skipped = [&]() -> ZolvaStatus {
    std::vector<NodeId> again;
    again.reserve(skipped.size());
    for (size_t k : skipped) again.push_back(ids[k]);
    const std::vector<size_t> at = std::move(skipped);
    skipped.clear();
    ZV_TRY(for_each_candidate_vector(engine, again,
                                     [&](size_t j, const F32View* f) { score_one(at[j], f); }));
    ordered = next;
    return {};
  };
  while (!moved) {
    if (!skipped.empty() && next > 0) {
      if (next < scored.size()) order_through(std::min(scored.size(), next + step));
      const std::optional<float> nth = nth_score();
      if (nth && (next >= scored.size() || scored[next].score < *nth) &&
          skipped_bound + kSkipMargin < *nth) {
        break;
      }
      ZV_TRY(score_skipped());
      if (nan) return Page();
      continue;
    }
    if (next >= scored.size()) break;
    const size_t end = std::min(scored.size(), next + step);
    order_through(end);
    if (const std::optional<float> nth = nth_score(); nth && scored[next].score < *nth) break;
    std::vector<NodeId> batch_ids;
    batch_ids.reserve(end - next);
    for (size_t j = next; j < end; ++j) {
      batch_ids.push_back(ids[scored[j].k]);
      expected[ids[scored[j].k]] = scored[j].score;
    }
    ZV_TRY(check(batch_ids));
    next = end;
    step *= 2;
  }
  if (moved) return Page();
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(count, checked.size()));
  std::partial_sort(checked.begin(), checked.begin() + static_cast<ptrdiff_t>(kept), checked.end(),
                    [](const Checked& a, const Checked& b) {
                      if (a.score != b.score) return a.score > b.score;
                      const int c = a.hit.record.key.compare(b.hit.record.key);
                      if (c != 0) return c < 0;
                      return a.hit.record.node_id < b.hit.record.node_id;
                    });
  if (page_check != nullptr) {
    std::vector<std::pair<std::string_view, NodeId>> page;
    page.reserve(kept);
    for (size_t j = 0; j < kept; ++j) {
      page.emplace_back(checked[j].hit.record.key, checked[j].hit.record.node_id);
    }
    if (page.empty() || !(*page_check)(page)) return Page();
  }
  ZV_ASSIGN_OR_RETURN(
      std::vector<SearchHit> hits,
      built_page(
          engine, kept, [&](size_t j) { return batches[checked[j].batch].record(checked[j].at, false); },
          [&](size_t j) { return checked[j].score; }, metric));
  return Page(std::move(hits));
}

// The exact route over the namespace's filtered records: from the vector
// store first, else every candidate read (the node scan when none passes
// and no derived index state exists).
//
// The candidates come from the scalar index, held in memory, when it can
// stand in for the payload index's walk: its list of the value holds every
// record the walk would list that passes the filters, and others, which
// either fail the filters when read or are caught before the page is built:
// each hit's own payload index entry is looked up, and a page with a hit the
// payload index does not list under the value (or an empty page, which the
// state record decides) is found again from the walk. The page found from
// the wider list is then the walk's: its hits are the best of the wider set
// of passing records, all in the narrower one.
ZolvaResult<std::vector<SearchHit>> exact_filtered(StorageEngine& engine, std::string_view ns,
                                                   std::span<const float> query,
                                                   const FieldMap& filters, uint64_t count,
                                                   DistanceMetric metric) {
  if (std::shared_ptr<const CandidateHandles> held = held_filter_candidates(engine, ns, filters);
      held && !held->listed.empty() && count > 0) {
    const PageCheck listed = [&](std::span<const std::pair<std::string_view, NodeId>> hits) {
      return payload_index_lists(engine, ns, filters, hits);
    };
    // A failure too is left to the walk: the wider list may name records
    // (of other namespaces) that the walk never reads.
    ZolvaResult<std::optional<std::vector<SearchHit>>> page =
        exact_from_store(engine, ns, query, filters, count, metric, held->listed, &listed,
                         held.get());
    if (page.ok() && *page) {
      // The lookup the walk would have counted.
      OperationalCounters::global().derived_prefix_scans.add(1);
      return std::move(**page);
    }
  }
  ZV_ASSIGN_OR_RETURN(const text::DerivedLookup lookup, filtered_candidate_ids(engine, ns, filters));
  ZV_ASSIGN_OR_RETURN(std::optional<std::vector<SearchHit>> page,
                      exact_from_store(engine, ns, query, filters, count, metric, lookup.ids));
  if (page && (!page->empty() || lookup.state_exists)) return std::move(*page);
  ZV_ASSIGN_OR_RETURN(std::optional<FilteredReads> reads, read_filtered(engine, ns, filters));
  if (reads) return exact_over_reads(engine, *reads, query, count, metric);
  ZV_ASSIGN_OR_RETURN(std::vector<MemoryRecord> scanned, scan_filtered_records(engine, ns, filters));
  return exact_route(engine, query, count, metric, std::move(scanned));
}

// The pre-filter band. The shred records decide only whether any record of
// the namespace passes: the bits a pre-filter would set are never set on the
// index's nodes, so an index search under them finds nothing and the exact
// route's result is what the search returns. No bitset is built.
//
// The namespace is walked in key order; the first id whose shred record
// passes, or that has none (the filtered records then decide), settles it on
// the exact route, and no such id gives no hits. Both outcomes on the exact
// route hold only when the filtered records are not empty, and an empty
// exact page makes both empty, so the page is found first; its hits' own
// shred records are tried before the walk (one of them normally settles it
// at once), and the other filtered records only when neither settles it.
ZolvaResult<std::vector<SearchHit>> prefilter_route(StorageEngine& engine, std::string_view ns,
                                                    std::span<const float> query,
                                                    const FieldMap& filters, uint64_t count,
                                                    DistanceMetric metric) {
  // A shred record holds only scalars: a date, list or Null filter would
  // pass nothing here while the record itself matches.
  ZV_ASSIGN_OR_RETURN(std::vector<SearchHit> hits,
                      exact_filtered(engine, ns, query, filters, count, metric));
  // No hit: whatever the shred records say, the answer is empty.
  if (!shred_can_test(filters) || hits.empty()) return hits;
  StorageBackend& backend = *engine.backend;
  // Whether the id settles the band on the exact route.
  auto settles = [&](NodeId id) {
    auto stored = backend.get(Partition::kInternalMetadata, shred_record::key(id));
    return !stored.ok() || !stored->has_value() ||
           shred_passes(decode_shred_lenient(**stored), filters);
  };
  if (std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) { return settles(h.record.node_id); })) {
    return hits;
  }
  std::string prefix(ns);
  prefix.push_back('\0');
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PrefixIter> ids,
                      backend.prefix_iter(Partition::kNamespaceIndex, prefix));
  OperationalCounters::global().derived_prefix_scans.add(1);
  while (auto item = ids->next()) {
    if (!item->ok()) return make_unexpected(std::move(*item).error());
    const std::optional<NodeId> id = node_id_from_key((*item)->value);
    if (id && settles(*id)) return hits;
  }
  // The filtered records beyond the page may still settle it.
  ZV_ASSIGN_OR_RETURN(std::vector<MemoryRecord> passing, list_filtered_records(engine, ns, filters));
  for (const MemoryRecord& r : passing) {
    if (settles(r.node_id)) return hits;
  }
  return std::vector<SearchHit>();
}

// The index search with a match-all filter; candidates are read in the
// index's order, in growing batches, and filtered until `count` hits.
ZolvaResult<std::vector<SearchHit>> index_route(StorageEngine& engine, std::string_view ns,
                                                std::span<const float> query,
                                                const FieldMap& filters, uint64_t count,
                                                DistanceMetric metric, uint8_t method,
                                                NodeReads* lean) {
  const std::shared_ptr<VectorIndexPort> index = engine.vector_index();
  const uint64_t held = index->len();
  // An index never returns more than it holds, and a width at its size
  // explores it whole: the cap changes no result and keeps huge counts out.
  const uint64_t fetch = std::min(fetch_count(count), held);
  const FilterBitset& match_all = FilterBitset::unfiltered();
  NearestResult candidates;
  if (method == kMethodNone) {
    candidates = index->search_nearest_with_metric(query, match_all, fetch, nullptr, metric);
  } else {
    ZV_ASSIGN_OR_RETURN(candidates,
                        index->search_by_method(method, query, match_all, fetch, metric));
  }
  std::vector<RankedCandidate> order;
  order.reserve(candidates.size());
  for (const ScoredCandidate& c : candidates) order.push_back(RankedCandidate{c.id, c.score, {}});
  bool reported = false;
  auto walked = read_in_order(engine, ns, filters, count, order, count, /*check_keys=*/false,
                              lean, &reported);
  if (!walked.ok()) return make_unexpected(std::move(walked).error());
  std::vector<SearchHit> hits;
  if (walked->has_value()) hits.swap(**walked);
  if (hits.empty()) {
    if (lean != nullptr) lean->clear();
    return exact_filtered(engine, ns, query, filters, count, metric);
  }
  if (hits.size() < count && candidates.size() >= fetch && fetch < held) {
    // The fetch ran out before the page filled while the index holds more:
    // in a small namespace of a large index its nearer records may lie
    // beyond the fetch. The exact route finds every one of them.
    ZV_ASSIGN_OR_RETURN(std::vector<SearchHit> exact,
                        exact_filtered(engine, ns, query, filters, count, metric));
    if (exact.size() > hits.size()) {
      if (lean != nullptr) lean->clear();
      return exact;
    }
  }
  if (!reported) record_hits_access(engine, hits);
  return hits;
}

}  // namespace

float filter_selectivity(const StorageEngine& engine, const FieldMap& filters) {
  float s = 1.0f;
  for (const auto& [field, value] : filters) {
    s = s * FieldStats::selectivity(engine, field, FilterOp::kEq, value);
  }
  return s;
}

ZolvaResult<std::vector<SearchHit>> dense_candidates(const EngineSource& source,
                                                     std::string_view ns,
                                                     std::span<const float> query,
                                                     const FieldMap& filters, uint64_t count,
                                                     DistanceMetric metric, uint8_t method) {
  if (query.empty()) return std::vector<SearchHit>();
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, source());
  return dense_candidates(*engine, ns, query, filters, count, metric, method);
}

namespace {

// The routes by the filters' selectivity; `lean` is passed to the index
// route alone.
ZolvaResult<std::vector<SearchHit>> routed(StorageEngine& engine, std::string_view ns,
                                           std::span<const float> query, const FieldMap& filters,
                                           uint64_t count, DistanceMetric metric, uint8_t method,
                                           NodeReads* lean) {
  if (query.empty()) return std::vector<SearchHit>();
  const float s = filters.empty() ? 1.0f : filter_selectivity(engine, filters);
  if (s < kExactBelow) return exact_filtered(engine, ns, query, filters, count, metric);
  if (s < kPrefilterBelow) return prefilter_route(engine, ns, query, filters, count, metric);
  return index_route(engine, ns, query, filters, count, metric, method, lean);
}

}  // namespace

ZolvaResult<std::vector<SearchHit>> dense_candidates(StorageEngine& engine, std::string_view ns,
                                                     std::span<const float> query,
                                                     const FieldMap& filters, uint64_t count,
                                                     DistanceMetric metric, uint8_t method) {
  return routed(engine, ns, query, filters, count, metric, method, nullptr);
}

ZolvaResult<std::vector<SearchHit>> dense_candidates_lean(
    const EngineSource& source, std::string_view ns, std::span<const float> query,
    const FieldMap& filters, uint64_t count, DistanceMetric metric, uint8_t method,
    NodeReads& lean) {
  if (query.empty()) return std::vector<SearchHit>();
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, source());
  return routed(*engine, ns, query, filters, count, metric, method, &lean);
}

ZolvaResult<std::vector<SearchHit>> exact_dense_candidates(StorageEngine& engine,
                                                           std::string_view ns,
                                                           std::span<const float> query,
                                                           const FieldMap& filters,
                                                           uint64_t count, DistanceMetric metric) {
  return exact_filtered(engine, ns, query, filters, count, metric);
}

}  // namespace zv::search
