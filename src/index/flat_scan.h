// The exact scan behind the flat search: walks every node record of an index
// and keeps the best `keep` nodes that are live, pass the filter and can be
// compared with the query. Used by flat_search on the calling thread.
//
// An unfiltered scan reads each node from its search view (no lock), a
// chunk of views as several sequential streams: a view whose values are
// current is scored four nodes to a kernel call, and the node's id is read
// only when its score can enter the best. A node whose view is not current,
// and every node of a filtered scan, is read from its record under that one
// node's read lock.
#pragma once

#include <optional>
#include <span>

#include "src/index/hnsw_index.h"

namespace zv {

class FlatScan {
 public:
  FlatScan(const HnswIndex& index, std::span<const float> query, const FilterBitset& filter,
           DistanceMetric metric);
  // The best `keep` passing nodes under the candidate order, best first.
  NearestResult best(size_t keep) const;

 private:
  // The score of slot s's node read from its record under its read lock;
  // none when the node is absent, deleted, filtered out or cannot be
  // compared with the query.
  std::optional<float> score_record(uint32_t s) const;
  // Whether current view values are scored without their record: the
  // metrics whose record score is a plain function of the values and norms.
  bool views_score() const;

  const HnswIndex& index_;
  F32View query_;
  const FilterBitset& filter_;
  DistanceMetric metric_;
  bool unfiltered_;
  std::optional<float> inv_query_norm_;  // cosine fast path
};

}  // namespace zv
