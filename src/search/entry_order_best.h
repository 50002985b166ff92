// The best candidates of a keyword query whose posting lists all name entries
// of one held length table: the lists are merged in entry order, which is
// record key order, one record at a time, and a record is scored in full only
// when the bounds of its terms could still lift it among the best. Used by the
// keyword stage on lists of large namespaces, where a common word names a
// good part of the records and a table of every one costs more than the
// scoring. Pure function over lists the caller holds; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "src/text/posting_cache.h"

namespace zv::search {

// One record of the best: its table entry and its score, summed over its
// terms in ascending term order from the record's first term on, as the
// stage that scores every posting sums it.
struct EntryScore {
  uint32_t entry = 0;
  float score = 0.0f;
};

// The best `keep` of the records the lists name, by score descending,
// then entry (record key) ascending, each with its exact score; every record
// the lists name when they name no more than `keep`. None when the lists do
// not allow it: a list not naming entries of the same table (or its entries
// not ascending, or an id not its key's), a negative or non-finite idf or
// average length, more than kMaxMergedTerms lists, `keep` 0, or a score that
// is not finite. `on_probed_only`, when set, is told each term (its number
// among the lists) that from then on is only looked up for the records the
// other terms bring.
inline constexpr size_t kMaxMergedTerms = 16;
std::optional<std::vector<EntryScore>> best_in_entry_order(
    std::span<const text::PostingList* const> lists, std::span<const float> idfs, float avgdl,
    size_t keep, const std::function<void(size_t term)>& on_probed_only = {});

// The same records and scores, allowed on the same lists, summed in a flat
// array over the table's entries rather than merged: each posting is one
// add at its entry, no record is skipped by its bounds. Cheaper than the
// merge and than a table of candidates when the lists name a good share of
// a small table; the array costs a few bytes per entry of the table.
std::optional<std::vector<EntryScore>> best_by_entry_sums(
    std::span<const text::PostingList* const> lists, std::span<const float> idfs, float avgdl,
    size_t keep);

}  // namespace zv::search
