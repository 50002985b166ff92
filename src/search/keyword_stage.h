// The keyword candidate stage of search: Okapi BM25 over the text index of
// one namespace, quoted phrases as a filter, hits in the search hit order.
// Reads the index, the statistics and the stored nodes through the engine
// while writers run (separate reads, not one snapshot); updates the
// process-wide keyword counters. Thread-safe; holds no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/field_value.h"
#include "src/search/lean_hits.h"
#include "src/search/search_hit.h"
#include "src/storage/storage_engine.h"

namespace zv::search {

// Interleaving points for tests; unset members are skipped.
struct TextQueryHooks {
  // After every term's postings were scored, before any node is read.
  std::function<void()> after_posting_scan;
  // Before the first read of a record's document statistics.
  std::function<void(std::string_view record_key)> before_doc_stats;
  // After a term's list was read from the backend, before it is offered to
  // the engine's posting cache.
  std::function<void(std::string_view token)> after_list_fill;
  // When the terms from `token` on, taken by descending score bound, only
  // add to the candidates already held.
  std::function<void(std::string_view token)> held_only_from;
  // When `token`, the last term by score bound, comes with too few
  // candidates held for a cut and scores the records it alone names apart.
  std::function<void(std::string_view token)> last_list_apart;
  // When `token` is from then on only looked up for the records the other
  // terms name, as lists naming held lengths are merged in their order.
  std::function<void(std::string_view token)> looked_up_only_from;
  // Lists naming held lengths are cut by bounds as other lists are, not
  // merged in their order.
  bool no_entry_merge = false;
  // Lists naming held lengths are merged in their order however short.
  bool merge_short_lists = false;
  // Scores from the backend's postings and statistics alone: no held list or
  // document length is read, built or dropped.
  bool bypass_caches = false;
};

// The records of `ns` matching `query`, best first, at most `limit`; each hit
// holds the record and its BM25 score, no explanation. `filters` (may be
// empty) are equality tests on the metadata.
ZolvaResult<std::vector<SearchHit>> text_query(StorageEngine& engine, std::string_view ns,
                                               std::string_view query, const FieldMap& filters,
                                               uint64_t limit,
                                               const TextQueryHooks* hooks = nullptr);
// The same hits, lean, their nodes kept by `lean` (for a fused search).
ZolvaResult<std::vector<SearchHit>> text_query_lean(StorageEngine& engine, std::string_view ns,
                                                    std::string_view query,
                                                    const FieldMap& filters, uint64_t limit,
                                                    NodeReads& lean);

}  // namespace zv::search
