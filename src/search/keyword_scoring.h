// Scoring the cached posting lists of a keyword query into candidates:
// every posting of every list, or, where the lists allow it, only the
// records that can still rank among the best of the page, with the scores
// and their order of summing that scoring every posting gives. Used by the
// keyword stage; pure functions over the lists.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/search/candidate_table.h"
#include "src/search/keyword_stage.h"
#include "src/search/phrase.h"
#include "src/text/posting_cache.h"

namespace zv::search {

// One scored record: its summed score and the length part of its BM25
// denominator (from its document length, read once per call); the table keeps the record key its first posting named. Every
// score is summed in ascending term order, so a hash table serves; id order
// is restored where it matters. Plain data, so the table grows by copying
// bytes; each term's positions (kept only when the query has phrases) live
// beside it, at the candidate's slot number.
struct Candidate {
  float score = 0.0f;
  float length_norm = 0.0f;
};

using CandidateMap = CandidateTable<Candidate>;

// The positions of each scored record, by slot number.
using CandidatePositions = std::vector<PositionsMap>;

// Scores the terms' lists into `table` in ascending term order, every
// record the lists name, keeping each term's positions when asked.
void score_lists(std::span<const std::shared_ptr<const text::PostingList>> lists,
                 std::span<const std::string* const> tokens, std::span<const float> idfs,
                 float avgdl, bool keep_positions, CandidateMap& table,
                 CandidatePositions& positions);

// The candidates that may rank among the best `keep` of several lists, cut
// by each term's bound; none when the lists do not allow the cut.
std::optional<CandidateMap> best_by_bound(std::span<const std::shared_ptr<const text::PostingList>> lists,
                                          std::span<const std::string* const> tokens,
                                          std::span<const float> idfs, float avgdl, size_t keep,
                                          const TextQueryHooks* hooks);

// The best `keep` records of a one-term query and every record tied with
// the last of them; none when the list does not allow it.
std::optional<CandidateMap> best_of_one(const text::PostingList& list, float idf, float avgdl,
                                        size_t keep);

// The best `keep` candidates of lists that name one held length table,
// merged in entry order or summed by entry; none when they do not allow it
// or are short beside the table.
std::optional<CandidateMap> best_of_entries(std::span<const std::shared_ptr<const text::PostingList>> lists,
                                            std::span<const std::string* const> tokens,
                                            std::span<const float> idfs, float avgdl, size_t keep,
                                            const TextQueryHooks* hooks);

}  // namespace zv::search
