/*
 * Builds engine nodes by hand, turns them into views with GraphNode::from_engine_node and compares
 * the result, with no database or engine behind it. One test sends vector forms through the
 * conversion, one tries flag words, and one fills the remaining parts of a node to see which of
 * them reach the view. Each conversion consumes its node, so anything needed for comparison is
 * noted beforehand. The label tables are local to one thread, so no lock is taken around the
 * calls.
 */
#include "src/graph/graph_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zv {
namespace {

// Ids are handed out from 0 in call order: knows is 0 and likes is 1. The edge test below depends
// on these numbers.
EdgeLabelTable two_labels() {
  EdgeLabelTable t;
  t.intern("knows");
  t.intern("likes");
  return t;
}

TEST(GraphNodeTest, VectorFormsGiveValuesOrDimensions) {
  std::vector<float> f32(384);
  for (size_t i = 0; i < f32.size(); ++i) f32[i] = static_cast<float>(i) * 0.5f;
  // 1539 bytes hold 384 whole floats and 3 spare bytes; 1539 / 4 drops the remainder and gives
  // 384.
  auto owner = std::make_shared<std::vector<unsigned char>>(1539);
  struct Case {
    const char* name;
    VectorRepr vector;
    bool has_values;
    uint64_t dims;
  };
  std::vector<Case> cases;
  cases.push_back({"f32", VectorRepr::f32(f32), true, 384});
  // The coded sizes are chosen to reach 384 as well: 384 codes, 192 bytes of two values each, 6
  // words of 64 bits.
  cases.push_back({"sq8", VectorRepr::sq8(2.0f, std::vector<int8_t>(384, 3)), false, 384});
  cases.push_back({"turbo", VectorRepr::turbo(std::vector<uint8_t>(192, 7)), false, 384});
  cases.push_back({"binary", VectorRepr::binary(std::vector<uint64_t>(6, 1)), false, 384});
  cases.push_back({"mapped 1539 bytes",
                   VectorRepr::mmap_full(MappedVector(owner, owner->data(), owner->size())), false,
                   384});
  cases.push_back({"mapped without region", VectorRepr::mmap_full(std::nullopt), false, 0});
  cases.push_back({"none", VectorRepr::none(), false, 0});
  const EdgeLabelTable labels;
  // Taken by reference because the vector is moved out of the case. The cases outlive the loop, so
  // the final reference count also needs that move to leave nothing behind.
  for (Case& c : cases) {
    EngineNode node = EngineNode::create(7);
    node.vector = std::move(c.vector);
    // Noted before the move: the view must return this same address.
    const float* data = node.vector.as_f32() ? node.vector.as_f32()->data() : nullptr;
    GraphNode view = GraphNode::from_engine_node(std::move(node), labels);
    EXPECT_EQ(view.vector_dims, c.dims) << c.name;
    ASSERT_EQ(view.vector.has_value(), c.has_values) << c.name;
    if (c.has_values) {
      EXPECT_EQ(*view.vector, f32) << c.name;
      EXPECT_EQ(view.vector->data(), data) << c.name << ": moved, not copied";
    }
  }
  // The mapped cases' nodes are gone: the test's reference is the last.
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(GraphNodeTest, AliveFlagsIgnoreOtherBits) {
  struct Case {
    uint32_t flags;
    bool alive;
  };
  const EdgeLabelTable labels;
  // 0x01 must be set and 0x08 clear: 0x21 is alive, 0x19 has both bits and is not.
  for (Case c : {Case{0x01, true}, Case{0x11, true}, Case{0x21, true}, Case{0x09, false},
                 Case{0x00, false}, Case{0x08, false}, Case{0x19, false}}) {
    EngineNode node = EngineNode::create(1);
    node.flags = c.flags;
    EXPECT_EQ(GraphNode::from_engine_node(std::move(node), labels).is_alive, c.alive) << c.flags;
  }
}

TEST(GraphNodeTest, CopiesEdgesFieldsCountersAndTierAndDropsTheRest) {
  const EdgeLabelTable labels = two_labels();
  EngineNode node = EngineNode::create(42);
  // Label ids 2 and 99 lie past the two-entry table and must read as unknown instead of failing.
  node.edges = {NodeEdge{5, 1, 0.25f, false, 1000}, NodeEdge{6, 0, 2.0f, true, 2000},
                NodeEdge{7, 2, 1.0f, false, 3000}, NodeEdge{8, 99, 1.0f, true, 4000}};
  // The view has no member for this index, the byte fields or the bitset.
  node.label_index[1] = {5};
  node.byte_fields["b"] = "bytes";
  node.bitset = {1, 2};
  node.set_field("zeta", FieldValue::integer(1));
  node.set_field("__zolva_ns", FieldValue::string("n"));
  node.set_field("alpha", FieldValue::string("a"));
  node.last_accessed = 123;
  node.confidence_score = 0.75f;
  node.importance = 0.5f;
  node.hits = 9;
  node.epoch = 3;
  node.tier = Tier::kHot;
  GraphNode view = GraphNode::from_engine_node(std::move(node), labels);
  EXPECT_EQ(view.id, NodeId{42});
  EXPECT_EQ(view.edges, (std::vector<GraphEdge>{{5, "likes", 1000, 0.25f, 0},
                                               {6, "knows", 2000, 2.0f, 1},
                                               {7, "<unknown>", 3000, 1.0f, 0},
                                               {8, "<unknown>", 4000, 1.0f, 1}}));
  // Insertion order was zeta, __zolva_ns, alpha. The underscore sorts before lower-case letters,
  // and the reserved name is not filtered out.
  std::vector<std::string> names;
  for (const auto& [name, value] : view.fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"__zolva_ns", "alpha", "zeta"}));
  EXPECT_EQ(view.last_accessed, 123u);
  EXPECT_EQ(view.confidence_score, 0.75f);
  EXPECT_EQ(view.importance, 0.5f);
  EXPECT_EQ(view.hits, 9u);
  EXPECT_EQ(view.epoch, 3u);
  EXPECT_EQ(view.tier, Tier::kHot);
  EXPECT_EQ(tier_text(view.tier), "Hot");
  EXPECT_EQ(tier_text(Tier::kCold), "Cold");
  EXPECT_FALSE(view.vector.has_value());
  EXPECT_EQ(view.vector_dims, 0u);
}

}  // namespace
}  // namespace zv
