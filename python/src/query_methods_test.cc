// The one-line text of a query result, over constructed results: the exact
// renderings that query hands to Python, where a running executor could not
// produce every value (ids from 2^64 up, rounding ties, hostile messages).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/src/query_methods.h"

namespace zv::py {
namespace {

GraphNode query_node(NodeId id, Tier tier, float confidence, uint32_t hits) {
  GraphNode node;
  node.id = id;
  node.tier = tier;
  node.confidence_score = confidence;
  node.hits = hits;
  return node;
}

GraphQueryResult read_of(std::vector<GraphNode> nodes) {
  return GraphQueryResult{QueryRead<GraphNode>{std::move(nodes)}};
}

TEST(QueryResultTextTest, RendersEachKindExactly) {
  const NodeId two_pow_64 = NodeId{1} << 64;
  struct Case {
    GraphQueryResult result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {read_of({}), "[]"},
      {read_of({query_node(5, Tier::kHot, 0.5f, 3)}), "[{id: 5, tier: Hot, confidence: 0.50, hits: 3}]"},
      {read_of({query_node(1, Tier::kCold, 0.1f, 0), query_node(two_pow_64, Tier::kHot, 0.125f, 4294967295u)}),
       "[{id: 1, tier: Cold, confidence: 0.10, hits: 0}, "
       "{id: 18446744073709551616, tier: Hot, confidence: 0.12, hits: 4294967295}]"},
      // 0.375 is exact in binary: ties go to even.
      {read_of({query_node(2, Tier::kCold, 0.375f, 1)}), "[{id: 2, tier: Cold, confidence: 0.38, hits: 1}]"},
      {GraphQueryResult{QueryWrite{1, "done", std::nullopt}}, "{affected: 1, message: \"done\", node_id: None}"},
      {GraphQueryResult{QueryWrite{1, "done", NodeId{7}}}, "{affected: 1, message: \"done\", node_id: Some(7)}"},
      {GraphQueryResult{QueryWrite{18446744073709551615u, "say \"hi\" {x}", two_pow_64}},
       "{affected: 18446744073709551615, message: \"say \"hi\" {x}\", node_id: Some(18446744073709551616)}"},
      {GraphQueryResult{QueryStaleContext{42}}, "{stale_context: 42, action: \"rehydration_required\"}"},
      {GraphQueryResult{QueryStaleContext{~NodeId{0}}},
       "{stale_context: 340282366920938463463374607431768211455, action: \"rehydration_required\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_result_text(c.result), c.text);
}

}  // namespace
}  // namespace zv::py
