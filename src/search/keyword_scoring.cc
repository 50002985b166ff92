#include "src/search/keyword_scoring.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/search/bm25.h"
#include "src/search/entry_order_best.h"
#include "src/search/kth_largest.h"
#include "src/text/doc_len_cache.h"

namespace zv::search {

namespace {

// The scoring loops read the held entries a list names without asking for
// them ahead: a list names them in ascending order, a few entries apart, a
// pattern the processor's own prefetcher follows. Explicit prefetches in
// these loops made a warm search at a million records a fifth slower.

// Scores a term's list into the candidates, in list order, as the
// switched-off road scores the same postings read. The candidates borrow the
// list's keys: the caller holds the list for the call.
uint64_t score_list(const text::PostingList& list, const std::string& token, float idf,
                    float avgdl, bool keep_positions, CandidateMap& table,
                    CandidatePositions& positions) {
  const size_t n = list.size();
  std::optional<text::PostingList::PositionReader> reader;
  if (keep_positions) reader.emplace(list);
  for (size_t i = 0; i < n; ++i) {
    const auto [c, added] = table.find_or_add_borrowed(list.id(i), list.key(i));
    if (added) {
      c->length_norm = bm25_length_norm(list.doc_len(i), avgdl);
      c->score = bm25_contribution_normed(list.term_frequency(i), c->length_norm, idf);
    } else {
      c->score = c->score + bm25_contribution_normed(list.term_frequency(i), c->length_norm, idf);
    }
    if (keep_positions) {
      if (added) positions.emplace_back();
      reader->next(&positions[table.slot_number(c)][token]);
    }
  }
  return n;
}

// What a posting's score may exceed its term's bound by through rounding:
// the bound is taken this much wider.
constexpr double kBoundSlack = 1.001;

// How far a score summed in another term order may stray from the one
// summed in ascending term order, as a share of it: a few roundings of a
// few terms stay far below.
constexpr double kReorderSlack = 1e-4;

// The most terms whose postings best_by_bound notes for each candidate.
constexpr size_t kMaxBoundTerms = 16;

// A bit per hashed id of the live candidates: a long list scanned for the
// few live ones turns most of its postings away on one bit test, where a
// probe of the candidate table took a multiply, two loads and a branch
// that missed half the time. A set bit only sends the posting on to the
// table, so the scores and their order of summing stay the table's.
class LiveIdFilter {
 public:
  LiveIdFilter(const CandidateMap& table, std::span<const uint32_t> live) {
    // Sixteen bits per live id: a posting of a dead or absent record passes
    // about one time in sixteen.
    const size_t bits = std::bit_ceil(std::max<size_t>(live.size() * 16, 512));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(bits));
    words_.assign(bits / 64, 0);
    for (const uint32_t s : live) {
      const size_t b = bit_of(table.slots()[s].id);
      words_[b / 64] |= uint64_t{1} << (b % 64);
    }
  }
  bool may_hold(NodeId id) const {
    const size_t b = bit_of(id);
    return (words_[b / 64] >> (b % 64)) & 1;
  }

 private:
  size_t bit_of(NodeId id) const {
    const uint64_t mixed = node_id_low(id) ^ (node_id_high(id) * 0x9E3779B97F4A7C15ull);
    return static_cast<size_t>((mixed * 0xC2B2AE3D27D4EB4Full) >> shift_);
  }

  std::vector<uint64_t> words_;
  unsigned shift_ = 0;
};

// Adds the share of candidate `s`'s posting in `list`, found by its key, and
// notes where it is (`at`, as best_by_bound keeps it); returns the
// posting's number, or list.size() when the list does not name the record.
size_t add_found_by_key(const text::PostingList& list, size_t term, float idf,
                        CandidateMap& table, size_t s, size_t terms, std::vector<uint32_t>& at) {
  CandidateMap::Slot& slot = table.slots()[s];
  const size_t i = list.find_key(table.key(slot));
  if (i == list.size() || list.id(i) != slot.id) return list.size();
  Candidate& c = slot.value;
  c.score = c.score + bm25_contribution_normed(list.term_frequency(i), c.length_norm, idf);
  at[s * terms + term] = static_cast<uint32_t>(i + 1);
  return i;
}

// Adds a term's postings to the live candidates (slot numbers, `alive` by
// slot), adding none; each candidate found notes where term `term`'s posting
// is (`at`, as best_by_bound keeps it).
// Looks each live candidate up in the list by its key when they are few
// beside the list.
void add_to_live(const text::PostingList& list, size_t term, float idf, CandidateMap& table,
                 std::span<const uint32_t> live, const std::vector<bool>& alive,
                 size_t terms, std::vector<uint32_t>& at) {
  const size_t n = list.size();
  if (live.size() * (std::bit_width(n) + 1) * 2 < n) {
    for (const uint32_t s : live) add_found_by_key(list, term, idf, table, s, terms, at);
    return;
  }
  const LiveIdFilter filter(table, live);
  for (size_t i = 0; i < n; ++i) {
    const NodeId id = list.id(i);
    if (!filter.may_hold(id)) continue;
    Candidate* c = table.find(id);
    if (c == nullptr) continue;
    const size_t s = table.slot_number(c);
    if (!alive[s]) continue;
    c->score = c->score + bm25_contribution_normed(list.term_frequency(i), c->length_norm, idf);
    at[s * terms + term] = static_cast<uint32_t>(i + 1);
  }
}

// The largest share term list `list` can give one record.
float term_bound(const text::PostingList& list, float idf, float avgdl) {
  if (list.size() == 0) return 0.0f;
  return bm25_contribution_normed(list.max_term_frequency(),
                                  bm25_length_norm(list.min_doc_len(), avgdl), idf);
}

// Every posting's share as the whole score of a record with that one
// posting. In blocks of a fixed count, which the compiler scores a block at
// a time in vector registers: each lane rounds as the scalar steps do (no
// step is contracted in this file), so the scores are the same bits. Every
// posting costs two divisions, and a common word has thousands.
std::vector<float> single_share_scores(const text::PostingList& list, float idf, float avgdl) {
  const size_t n = list.size();
  std::vector<float> scores(n);
  constexpr size_t kBlock = 8;
  const auto score = [&](size_t i) {
    scores[i] = bm25_contribution_normed(list.term_frequency(i),
                                         bm25_length_norm(list.doc_len(i), avgdl), idf);
  };
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (size_t b = i; b < i + kBlock; ++b) score(b);
  }
  for (; i < n; ++i) score(i);
  return scores;
}

// The postings of the last list whose records no earlier list named, each
// scored as the record's whole score; the held candidates the list does
// name get their share added (and noted in `at`) as add_to_live adds it.
class LastListApart {
 public:
  LastListApart(CandidateMap& table, const text::PostingList& list, size_t term, float idf,
                float avgdl, size_t terms, std::vector<uint32_t>& at)
      : list_(list) {
    const size_t n = list.size();
    std::vector<bool> named(n, false);
    for (size_t s = 0; s < table.size(); ++s) {
      const size_t i = add_found_by_key(list, term, idf, table, s, terms, at);
      if (i < n) named[i] = true;
    }
    const std::vector<float> all = single_share_scores(list, idf, avgdl);
    postings_.reserve(n);
    scores_.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      if (named[k]) continue;
      postings_.push_back(static_cast<uint32_t>(k));
      scores_.push_back(all[k]);
    }
  }

  size_t size() const { return postings_.size(); }
  float score(size_t k) const { return scores_[k]; }

  // Adds every posting kept apart that scores at least `floor` to `best`.
  void add_from(float floor, float avgdl, CandidateMap& best) const {
    for (size_t k = 0; k < postings_.size(); ++k) {
      if (!(scores_[k] >= floor)) continue;
      const size_t i = postings_[k];
      Candidate& c = *best.find_or_add_borrowed(list_.id(i), list_.key(i)).first;
      c.length_norm = bm25_length_norm(list_.doc_len(i), avgdl);
      c.score = scores_[k];
    }
  }

 private:
  const text::PostingList& list_;
  std::vector<uint32_t> postings_;
  std::vector<float> scores_;
};

}  // namespace

// The candidates that may rank among the best `keep` of every record the
// terms' lists name, with their exact scores, when the lists allow a cut
// (each term's share bounded, every id its key's, keys ascending, idf not
// below zero, at most kMaxBoundTerms terms); none otherwise. The terms are taken by
// descending bound, so that the rare ones gather the likely best first;
// once the `keep`-th best held already scores above what the terms left
// could give any record together, those terms only add to the candidates
// held (a record none of them holds can no longer reach the best `keep`).
// These sums are in another order than the hit scores', so they pick only
// the candidates within a rounding of the `keep`-th best, whose scores are
// then summed again from their postings in ascending term order as
// score_list sums them. A score summed in two orders differs by a few
// roundings, which kReorderSlack covers many times over.
std::optional<CandidateMap> best_by_bound(std::span<const std::shared_ptr<const text::PostingList>> lists,
                                          std::span<const std::string* const> tokens,
                                          std::span<const float> idfs, float avgdl, size_t keep,
                                          const TextQueryHooks* hooks) {
  const size_t n = lists.size();
  if (keep == 0 || n < 2 || n > kMaxBoundTerms || !std::isfinite(avgdl) || !(avgdl > 0.0f)) {
    return std::nullopt;
  }
  std::vector<float> bounds(n);
  for (size_t j = 0; j < n; ++j) {
    const text::PostingList& list = *lists[j];
    bounds[j] = term_bound(list, idfs[j], avgdl);
    if (!(idfs[j] >= 0.0f) || !std::isfinite(idfs[j]) || !std::isfinite(bounds[j]) ||
        !list.ids_follow_keys() || !list.keys_ascending()) {
      return std::nullopt;
    }
  }
  std::vector<size_t> order(n);
  for (size_t j = 0; j < n; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return bounds[a] > bounds[b]; });
  std::vector<double> rest(n + 1, 0.0);  // the bounds of the terms from order[p] on
  for (size_t p = n; p-- > 0;) rest[p] = rest[p + 1] + static_cast<double>(bounds[order[p]]) * kBoundSlack;

  CandidateMap table;
  std::optional<LastListApart> apart;
  // By slot, then term: 1 + the number of the term's posting of the
  // candidate, 0 when the term's list has none.
  std::vector<uint32_t> at;
  std::vector<float> scores;
  float top = 0.0f;  // the best sum so far: no cut while the terms left could pass it
  // Once cut: the candidates that may still reach the best `keep`, and the
  // sum a candidate needs, with the terms left, to stay among them.
  bool held_only = false;
  std::vector<uint32_t> live;
  std::vector<bool> alive;
  double needed = 0.0;
  const auto drop_hopeless = [&](double left) {
    size_t kept_live = 0;
    for (const uint32_t s : live) {
      if (static_cast<double>(table.slots()[s].value.score) + left * kBoundSlack >= needed) {
        live[kept_live++] = s;
      } else {
        alive[s] = false;
      }
    }
    live.resize(kept_live);
  };
  for (size_t p = 0; p < n; ++p) {
    const size_t j = order[p];
    const text::PostingList& list = *lists[j];
    if (!held_only && p > 0 && table.size() > keep &&
        rest[p] * kBoundSlack < static_cast<double>(top)) {
      const double cut_at = rest[p] * kBoundSlack;
      scores.resize(table.size());
      size_t above = 0;
      for (size_t s = 0; s < scores.size(); ++s) {
        scores[s] = table.slots()[s].value.score;
        above += static_cast<double>(scores[s]) > cut_at ? 1 : 0;
      }
      // The `keep`-th best passes the terms left exactly when `keep` scores
      // do: a count settles most checks that fail without ranking a score.
      double kth = 0.0;
      if (above >= keep) {
        kth = static_cast<double>(kth_largest(scores, keep));
        held_only = cut_at < kth;
      }
      if (held_only) {
        if (hooks && hooks->held_only_from) hooks->held_only_from(*tokens[j]);
        // A candidate that falls short of the `keep`-th by more than a
        // rounding, even with every term left at its bound, ranks below
        // `keep` others.
        needed = kth * (1.0 - kReorderSlack);
        live.resize(table.size());
        for (size_t s = 0; s < live.size(); ++s) live[s] = static_cast<uint32_t>(s);
        alive.assign(table.size(), true);
        drop_hopeless(rest[p]);
      }
    }
    if (held_only) {
      add_to_live(list, j, idfs[j], table, live, alive, n, at);
      drop_hopeless(rest[p + 1]);
      continue;
    }
    if (p + 1 == n && table.size() <= keep) {
      // The last list, with too few candidates held for a cut (a rare word
      // beside a common one): the records it alone names are most of the
      // list, and each one's whole score is its single share, the same bits
      // rescore gives a record of one posting. Those are scored in blocks
      // and kept apart; only the few held candidates are looked up.
      if (hooks && hooks->last_list_apart) hooks->last_list_apart(*tokens[j]);
      apart.emplace(table, list, j, idfs[j], avgdl, n, at);
      break;
    }
    // Room for every posting of the list to add a candidate: the table and
    // `at` then grow once per list, not once per candidate or doubling.
    table.reserve(table.size() + list.size());
    at.resize((table.size() + list.size()) * n, 0);
    for (size_t i = 0; i < list.size(); ++i) {
      const auto [c, added] = table.find_or_add_borrowed(list.id(i), list.key(i));
      if (added) {
        c->length_norm = bm25_length_norm(list.doc_len(i), avgdl);
        c->score = bm25_contribution_normed(list.term_frequency(i), c->length_norm, idfs[j]);
        at[(table.size() - 1) * n + j] = static_cast<uint32_t>(i + 1);
      } else {
        c->score = c->score + bm25_contribution_normed(list.term_frequency(i), c->length_norm, idfs[j]);
        at[table.slot_number(c) * n + j] = static_cast<uint32_t>(i + 1);
      }
      top = std::max(top, c->score);
    }
  }

  // The candidates within a rounding of the `keep`-th best sum.
  float floor = -1.0f;
  const size_t apart_count = apart ? apart->size() : 0;
  if (table.size() + apart_count > keep) {
    // Once cut, the best `keep` are live.
    if (apart) {
      scores.resize(table.size() + apart_count);
      for (size_t s = 0; s < table.size(); ++s) scores[s] = table.slots()[s].value.score;
      for (size_t k = 0; k < apart_count; ++k) scores[table.size() + k] = apart->score(k);
    } else if (held_only) {
      scores.resize(live.size());
      for (size_t i = 0; i < live.size(); ++i) scores[i] = table.slots()[live[i]].value.score;
    } else {
      scores.resize(table.size());
      for (size_t s = 0; s < scores.size(); ++s) scores[s] = table.slots()[s].value.score;
    }
    if (scores.size() < keep) return std::nullopt;
    const float kth = kth_largest(scores, keep);
    if (!std::isfinite(kth) || !(kth > 0.0f)) return std::nullopt;
    floor = static_cast<float>(static_cast<double>(kth) * (1.0 - kReorderSlack));
  }
  CandidateMap best;
  const auto rescore = [&](size_t s) {
    const CandidateMap::Slot& slot = table.slots()[s];
    const std::string_view key = table.key(slot);
    bool first = true;
    Candidate exact;
    for (size_t j = 0; j < n; ++j) {
      if (at[s * n + j] == 0) continue;
      const text::PostingList& list = *lists[j];
      const size_t i = at[s * n + j] - 1;
      if (first) {
        exact.length_norm = bm25_length_norm(list.doc_len(i), avgdl);
        exact.score = bm25_contribution_normed(list.term_frequency(i), exact.length_norm, idfs[j]);
        first = false;
      } else {
        exact.score = exact.score + bm25_contribution_normed(list.term_frequency(i), exact.length_norm, idfs[j]);
      }
    }
    *best.find_or_add_borrowed(slot.id, key).first = exact;
  };
  // In slot order. The sums gathered for the k-th best above (by live
  // position once cut: the live slots ascend and are the only ones alive)
  // are read in place of the slots, each twelve times their bytes.
  if (held_only) {
    for (size_t i = 0; i < live.size(); ++i) {
      if (scores[i] >= floor) rescore(live[i]);
    }
  } else if (table.size() + apart_count > keep) {
    for (size_t s = 0; s < table.size(); ++s) {
      if (scores[s] >= floor) rescore(s);
    }
  } else {
    for (size_t s = 0; s < table.size(); ++s) {
      if (table.slots()[s].value.score >= floor) rescore(s);
    }
  }
  if (apart) apart->add_from(floor, avgdl, best);
  return best;
}


// The best `keep` records of a one-term query, and every record tied with
// the last of them, each scored as score_list scores a record's first
// posting, without a table of every record; none when the list could name
// a record twice or a score is NaN.
std::optional<CandidateMap> best_of_one(const text::PostingList& list, float idf, float avgdl,
                                        size_t keep) {
  if (keep == 0 || !list.ids_follow_keys() || !list.keys_ascending()) return std::nullopt;
  const size_t n = list.size();
  const std::vector<float> scores = single_share_scores(list, idf, avgdl);
  bool nan = false;
  for (const float s : scores) nan |= std::isnan(s);
  if (nan) return std::nullopt;
  float floor = -std::numeric_limits<float>::infinity();
  if (n > keep) floor = kth_largest(scores, keep);
  CandidateMap best;
  best.reserve(std::min(n, 2 * keep));
  for (size_t i = 0; i < n; ++i) {
    if (scores[i] < floor) continue;
    Candidate& c = *best.find_or_add_borrowed(list.id(i), list.key(i)).first;
    c.length_norm = bm25_length_norm(list.doc_len(i), avgdl);
    c.score = scores[i];
  }
  return best;
}

namespace {

// The merge in entry order pays once a list is this long: over shorter
// lists, sums in a table of candidates cost less than its per-record steps.
constexpr size_t kMergedListMin = 2048;

// Sums in an array over the held table's entries pay once the lists'
// postings are at least this share of its entries: an entry costs a few
// bytes zeroed, a posting a hashed candidate on the other roads.
constexpr size_t kEntriesPerSummedPosting = 16;
// Nor past this many entries, whatever the postings: the array is zeroed
// for every query, and a large table's lists are cut or merged instead.
constexpr size_t kMaxSummedEntries = size_t{1} << 17;

}  // namespace

// The best `keep` candidates of lists that name held lengths, merged in the
// table's order (see best_in_entry_order) when a list is long, else summed
// by entry (see best_by_entry_sums) when they name a good share of the
// table, as a table borrowing the held table's keys; none when the lists
// are short beside the table or do not allow it.
std::optional<CandidateMap> best_of_entries(std::span<const std::shared_ptr<const text::PostingList>> lists,
                                            std::span<const std::string* const> tokens,
                                            std::span<const float> idfs, float avgdl, size_t keep,
                                            const TextQueryHooks* hooks) {
  if (hooks != nullptr && hooks->no_entry_merge) return std::nullopt;
  const bool merge_asked = hooks != nullptr && hooks->merge_short_lists;
  size_t longest = 0;
  size_t postings = 0;
  for (const auto& list : lists) {
    longest = std::max(longest, list->size());
    postings += list->size();
  }
  const text::DocLenTable* named = lists.empty() ? nullptr : lists[0]->table().get();
  // Long lists skip most records in the merge; one list is scored apart as
  // cheaply (best_of_one).
  const bool merge = merge_asked || longest >= kMergedListMin;
  const bool sum = !merge && lists.size() >= 2 && named != nullptr &&
                   named->size() <= kMaxSummedEntries &&
                   named->size() <= kEntriesPerSummedPosting * postings;
  if (!sum && !merge) return std::nullopt;
  std::vector<const text::PostingList*> plain(lists.size());
  for (size_t j = 0; j < lists.size(); ++j) plain[j] = lists[j].get();
  std::optional<std::vector<EntryScore>> best;
  if (sum) {
    best = best_by_entry_sums(plain, idfs, avgdl, keep);
  } else {
    std::function<void(size_t)> looked_up_only;
    if (hooks != nullptr && hooks->looked_up_only_from) {
      looked_up_only = [&](size_t j) { hooks->looked_up_only_from(*tokens[j]); };
    }
    best = best_in_entry_order(plain, idfs, avgdl, keep, looked_up_only);
  }
  if (!best) return std::nullopt;
  const text::DocLenTable& held = *lists[0]->table();
  CandidateMap table;
  table.reserve(best->size());
  for (const EntryScore& e : *best) {
    Candidate& c = *table.find_or_add_borrowed(held.id(e.entry), held.key(e.entry)).first;
    c.length_norm = bm25_length_norm(held.doc_len(e.entry), avgdl);
    c.score = e.score;
  }
  return table;
}


// The terms' lists scored into the candidates in ascending term order, each
// candidate's score summed as score_list sums it: every record the lists
// name.
void score_lists(std::span<const std::shared_ptr<const text::PostingList>> lists,
                 std::span<const std::string* const> tokens, std::span<const float> idfs,
                 float avgdl, bool keep_positions, CandidateMap& table,
                 CandidatePositions& positions) {
  for (size_t j = 0; j < lists.size(); ++j) {
    score_list(*lists[j], *tokens[j], idfs[j], avgdl, keep_positions, table, positions);
  }
}

}  // namespace zv::search
