// The vectors an exact scan over a filter's candidates scores, taken where
// reading them costs least: the copy the vector index holds in memory when
// it is exactly the values of the record the index places, else the vector
// store record itself. Used by the dense stage's exact route; thread-safe
// as the engine is, reads only.
#pragma once

#include <functional>
#include <span>

#include "src/foundation/error.h"
#include "src/foundation/node_id.h"
#include "src/storage/candidate_vectors_cache.h"
#include "src/vector/f32_view.h"

namespace zv {

class StorageEngine;

// for_each_stored_vector's visit over the same ids, with the same values
// for each: the index's resident copy where it holds one (the same bits the
// store record at its offset holds, read without touching the store's
// pages), the store record otherwise. Ids are visited in no set order: the
// resident ones first, then the others in order. `visit` must not call into
// the engine; the values are valid only during the call.
ZolvaStatus for_each_candidate_vector(const StorageEngine& engine, std::span<const NodeId> ids,
                                      const std::function<void(size_t k, const F32View* values)>& visit);

// What a walk by handles may leave unread: `skip(k, first, sq_norm)` is
// asked, for each candidate whose resident values are `dim` long and come
// with a positive squared norm, with its first `head` values alone; true leaves the rest
// unread and the candidate unvisited.
struct HeadSkip {
  size_t head = 0;
  size_t dim = 0;  // asked only of values of this length
  std::function<bool(size_t k, const F32View& first, float sq_norm)> skip;
};

// The same visit over `held`'s listed ids, each once, k its first
// position in held.listed: the values of those with a handle read in one
// ascending pass over the index's memory (no id looked up), the others
// as above. Under an index other than held's, the ids are looked up. With
// `skip`, candidates it skips are not visited.
ZolvaStatus for_each_candidate_vector(const StorageEngine& engine, const CandidateHandles& held,
                                      const std::function<void(size_t k, const F32View* values)>& visit,
                                      const HeadSkip* skip = nullptr);

}  // namespace zv
