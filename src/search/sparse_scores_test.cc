#include "src/search/sparse_scores.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace zv::search {
namespace {

struct Summed {
  float score;
  std::string key;
};

// Ids that share their low or high half, or hash to neighbouring slots, and
// the extremes: every probe path of the table, checked against a map.
TEST(SparseScores, SumsLikeAMapForCollidingIds) {
  std::mt19937_64 rng(11);
  const NodeId max = ~NodeId{0};
  for (size_t postings : {0u, 1u, 70u, 5000u}) {
    SparseScores scores;
    std::map<NodeId, Summed> model;
    for (size_t i = 0; i < postings; ++i) {
      NodeId id = 0;
      switch (rng() % 5) {
        case 0: id = make_node_id(0, rng() % 64); break;          // small, dense
        case 1: id = make_node_id(rng() % 64, 0); break;          // high half only
        case 2: id = make_node_id(rng() % 4, rng() % 4) << (rng() % 64); break;
        case 3: id = rng() % 2 ? max : max - (rng() % 8); break;
        default: id = make_node_id(rng(), rng()); break;
      }
      const float product = float(int(rng() % 9) - 4) * 0.25f;
      const std::string key = "k" + std::to_string(rng() % 100) + std::string(rng() % 3, '\0');
      scores.gather(id, product, key);
      auto [it, added] = model.try_emplace(id, Summed{product, key});
      if (!added) it->second.score = it->second.score + product;
    }
    scores.sum();
    ASSERT_EQ(scores.size(), model.size());
    size_t seen = 0;
    scores.for_each([&](const SparseScores::Entry& e) {
      auto it = model.find(e.id);
      ASSERT_NE(it, model.end());
      EXPECT_EQ(std::bit_cast<uint32_t>(e.score), std::bit_cast<uint32_t>(it->second.score));
      EXPECT_EQ(e.key, it->second.key);
      model.erase(it);
      ++seen;
    });
    EXPECT_EQ(seen, scores.size());
  }
}

}  // namespace
}  // namespace zv::search
