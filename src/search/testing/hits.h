// Small builders of search hits for the search tests. Test-only.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/search/search_hit.h"

namespace zv::search_testing {

inline SearchHit hit(std::string ns, std::string key, NodeId id, float score) {
  SearchHit h;
  h.record.ns = std::move(ns);
  h.record.key = std::move(key);
  h.record.node_id = id;
  h.score = score;
  return h;
}

inline SearchHit hit(std::string key, float score, NodeId id = 1) {
  return hit("ns", std::move(key), id, score);
}

inline std::vector<std::string> keys_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(h.record.key);
  return out;
}

// Each hit's key and the bits of its score: two rankings compare equal only
// when every score is the same bit for bit.
using RankedBits = std::vector<std::pair<std::string, uint32_t>>;
inline RankedBits ranked_bits(const std::vector<SearchHit>& hits) {
  RankedBits out;
  for (const SearchHit& h : hits) out.emplace_back(h.record.key, std::bit_cast<uint32_t>(h.score));
  return out;
}

}  // namespace zv::search_testing
