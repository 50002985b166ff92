#include "src/search/entry_order_best.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "src/search/bm25.h"
#include "src/search/kth_largest.h"

namespace zv::search {
namespace {

// What a posting's share may exceed the bound taken from its frequency and
// its list's shortest record by through rounding: the bounds are taken this
// much wider. A sum of a few shares rounds far less.
constexpr double kShareSlack = 1.001;

// The bounds of frequencies below this are computed once per query.
constexpr uint32_t kTabledFrequencies = 64;

// One query term's list as the merge walks it.
struct MergedTerm {
  const text::PostingList* list = nullptr;
  float idf = 0.0f;
  float shortest_norm = 0.0f;         // the length part of the list's shortest record
  std::vector<double> bound_by_tf;    // the share bound of the small frequencies
  double bound = 0.0;                 // of any posting of the list
  size_t at = 0;                      // the next posting not yet passed

  double share_bound(uint32_t tf) const {
    if (tf < bound_by_tf.size()) return bound_by_tf[tf];
    return static_cast<double>(bm25_contribution_normed(tf, shortest_norm, idf)) * kShareSlack;
  }
  bool done() const { return at >= list->size(); }
};

// A kept record; the heap holds the worst on top.
struct Kept {
  float score = 0.0f;
  uint32_t entry = 0;
};
// Whether `a` ranks before `b`: the hit order, entries standing for keys.
bool ranks_before(const Kept& a, const Kept& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.entry < b.entry;
}

bool lists_allow_merge(std::span<const text::PostingList* const> lists, std::span<const float> idfs,
                       float avgdl, size_t keep) {
  if (keep == 0 || lists.empty() || lists.size() > kMaxMergedTerms || !std::isfinite(avgdl) ||
      !(avgdl > 0.0f)) {
    return false;
  }
  const text::DocLenTable* table = lists[0]->table().get();
  if (table == nullptr || !table->keys_ascending() || !table->ids_follow_keys()) return false;
  for (size_t j = 0; j < lists.size(); ++j) {
    const text::PostingList& list = *lists[j];
    if (!list.names_by_entry() || list.table().get() != table || !list.keys_ascending() ||
        !list.ids_follow_keys() || !std::isfinite(idfs[j]) || !(idfs[j] >= 0.0f)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<EntryScore>> best_in_entry_order(
    std::span<const text::PostingList* const> lists, std::span<const float> idfs, float avgdl,
    size_t keep, const std::function<void(size_t term)>& on_probed_only) {
  if (!lists_allow_merge(lists, idfs, avgdl, keep)) return std::nullopt;
  const text::DocLenTable& table = *lists[0]->table();
  const size_t n = lists.size();
  std::vector<MergedTerm> terms(n);
  for (size_t j = 0; j < n; ++j) {
    MergedTerm& t = terms[j];
    t.list = lists[j];
    t.idf = idfs[j];
    if (t.list->size() == 0) continue;
    t.shortest_norm = bm25_length_norm(t.list->min_doc_len(), avgdl);
    const uint32_t tabled = std::min(t.list->max_term_frequency() + 1, kTabledFrequencies);
    t.bound_by_tf.resize(tabled);
    for (uint32_t tf = 0; tf < tabled; ++tf) {
      t.bound_by_tf[tf] =
          static_cast<double>(bm25_contribution_normed(tf, t.shortest_norm, t.idf)) * kShareSlack;
    }
    t.bound = t.share_bound(t.list->max_term_frequency());
    if (!std::isfinite(t.bound)) return std::nullopt;
  }
  // The terms by ascending bound: those from `essential` on bring the
  // records; the ones before it together cannot lift a record of theirs
  // alone past the worst kept, so they are only looked up for the records
  // the others bring. `below[p]` bounds the terms before position p.
  std::vector<size_t> order(n);
  for (size_t j = 0; j < n; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return terms[a].bound < terms[b].bound; });
  std::vector<double> below(n + 1, 0.0);
  for (size_t p = 0; p < n; ++p) below[p + 1] = below[p] + terms[order[p]].bound;
  size_t essential = 0;

  std::vector<Kept> kept;
  kept.reserve(keep);
  float worst = 0.0f;  // the worst kept score, once `keep` are kept
  const auto full = [&] { return kept.size() == keep; };
  const auto raise_worst = [&] {
    worst = kept.front().score;
    while (essential < n && below[essential + 1] <= static_cast<double>(worst)) {
      if (on_probed_only) on_probed_only(order[essential]);
      ++essential;
    }
  };

  // With the page full and one term left bringing records, a posting whose
  // own bound and the looked-up terms' together stay at or below the worst
  // kept is passed with nothing else done; such postings are passed here a
  // frequency test each, by whether the bound of their frequency falls
  // short, as the steps below would pass them one record at a time. The
  // test is made again whenever the worst kept or the essential terms move.
  std::vector<uint8_t> short_of_worst;  // by frequency below the table's end
  size_t tested_essential = n;
  float tested_worst = 0.0f;
  const auto pass_hopeless = [&](MergedTerm& t) {
    if (tested_essential != essential || tested_worst != worst) {
      tested_essential = essential;
      tested_worst = worst;
      short_of_worst.resize(t.bound_by_tf.size());
      for (size_t f = 0; f < short_of_worst.size(); ++f) {
        double bound = below[essential];
        bound += t.bound_by_tf[f];
        short_of_worst[f] = bound <= static_cast<double>(worst) ? 1 : 0;
      }
    }
    const text::PostingList& list = *t.list;
    const size_t size = list.size();
    const size_t tabled = short_of_worst.size();
    size_t at = t.at;
    while (at < size) {
      const uint32_t f = list.term_frequency(at);
      if (f >= tabled || short_of_worst[f] == 0) break;
      ++at;
    }
    t.at = at;
  };

  std::array<uint32_t, kMaxMergedTerms> tf{};
  for (;;) {
    if (full() && essential + 1 == n) pass_hopeless(terms[order[essential]]);
    // The next record any term that brings records names.
    uint32_t next = UINT32_MAX;
    bool any = false;
    for (size_t p = essential; p < n; ++p) {
      const MergedTerm& t = terms[order[p]];
      if (t.done()) continue;
      any = true;
      next = std::min(next, t.list->entry(t.at));
    }
    if (!any) break;
    uint32_t named = 0;  // a bit per term naming the record
    double bound = below[essential];
    for (size_t p = essential; p < n; ++p) {
      const size_t j = order[p];
      MergedTerm& t = terms[j];
      if (t.done() || t.list->entry(t.at) != next) continue;
      tf[j] = t.list->term_frequency(t.at);
      named |= uint32_t{1} << j;
      bound += t.share_bound(tf[j]);
      ++t.at;
    }
    // The terms only looked up, the greatest bound first: each one's share
    // replaces its bound while the record can still pass the worst kept.
    bool hopeless = full() && bound <= static_cast<double>(worst);
    for (size_t p = essential; p-- > 0 && !hopeless;) {
      const size_t j = order[p];
      MergedTerm& t = terms[j];
      bound -= t.bound;
      t.at = t.list->seek_entry(t.at, next);
      if (!t.done() && t.list->entry(t.at) == next) {
        tf[j] = t.list->term_frequency(t.at);
        named |= uint32_t{1} << j;
        bound += t.share_bound(tf[j]);
        ++t.at;
      }
      hopeless = full() && bound <= static_cast<double>(worst);
    }
    if (hopeless) continue;
    // The exact score, summed in ascending term order.
    const float norm = bm25_length_norm(table.doc_len(next), avgdl);
    float score = 0.0f;
    bool first = true;
    for (size_t j = 0; j < n; ++j) {
      if ((named >> j & 1) == 0) continue;
      const float share = bm25_contribution_normed(tf[j], norm, terms[j].idf);
      score = first ? share : score + share;
      first = false;
    }
    if (!std::isfinite(score)) return std::nullopt;
    const Kept record{score, next};
    if (!full()) {
      kept.push_back(record);
      std::push_heap(kept.begin(), kept.end(), ranks_before);
      if (full()) raise_worst();
    } else if (score > worst) {
      std::pop_heap(kept.begin(), kept.end(), ranks_before);
      kept.back() = record;
      std::push_heap(kept.begin(), kept.end(), ranks_before);
      raise_worst();
    }
  }
  std::sort(kept.begin(), kept.end(), ranks_before);
  std::vector<EntryScore> best;
  best.reserve(kept.size());
  for (const Kept& k : kept) best.push_back(EntryScore{k.entry, k.score});
  return best;
}

std::optional<std::vector<EntryScore>> best_by_entry_sums(
    std::span<const text::PostingList* const> lists, std::span<const float> idfs, float avgdl,
    size_t keep) {
  if (!lists_allow_merge(lists, idfs, avgdl, keep)) return std::nullopt;
  const text::DocLenTable& table = *lists[0]->table();
  // An entry's length part is above zero once set (the average is finite
  // and positive): zero marks an entry no term named yet.
  struct Sum {
    float score = 0.0f;
    float norm = 0.0f;
  };
  std::vector<Sum> sums(table.size());
  size_t postings = 0;
  for (const text::PostingList* list : lists) postings += list->size();
  std::vector<uint32_t> named;  // in the order first named
  named.reserve(std::min(postings, table.size()));
  // Term by term in ascending order: each record's score is summed from its
  // first term on, as the stage that scores every posting sums it.
  for (size_t j = 0; j < lists.size(); ++j) {
    const text::PostingList& list = *lists[j];
    const float idf = idfs[j];
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t e = list.entry(i);
      Sum& s = sums[e];
      if (s.norm == 0.0f) {
        s.norm = bm25_length_norm(table.doc_len(e), avgdl);
        s.score = bm25_contribution_normed(list.term_frequency(i), s.norm, idf);
        named.push_back(e);
      } else {
        s.score = s.score + bm25_contribution_normed(list.term_frequency(i), s.norm, idf);
      }
    }
  }
  // The k-th best sum first, on the sums alone; only the records reaching
  // it (ties included) are then ranked.
  std::vector<float> scores(named.size());
  for (size_t k = 0; k < named.size(); ++k) {
    scores[k] = sums[named[k]].score;
    if (!std::isfinite(scores[k])) return std::nullopt;
  }
  const float floor =
      named.size() > keep ? kth_largest(scores, keep) : -std::numeric_limits<float>::infinity();
  std::vector<Kept> kept;
  kept.reserve(std::min(named.size(), 2 * keep));
  for (size_t k = 0; k < named.size(); ++k) {
    if (scores[k] >= floor) kept.push_back(Kept{scores[k], named[k]});
  }
  std::sort(kept.begin(), kept.end(), ranks_before);
  if (kept.size() > keep) kept.resize(keep);
  std::vector<EntryScore> best;
  best.reserve(kept.size());
  for (const Kept& k : kept) best.push_back(EntryScore{k.entry, k.score});
  return best;
}

}  // namespace zv::search
