#include "src/foundation/node_id.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(NodeIdText, ReadsWhatItWritesAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::optional<NodeId> id;
  } cases[] = {
      {"0", NodeId{0}},
      {"42", NodeId{42}},
      {"+42", NodeId{42}},
      {"0042", NodeId{42}},
      {"340282366920938463463374607431768211455", kMaxNodeId},
      {"000340282366920938463463374607431768211455", kMaxNodeId},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"999999999999999999999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"4x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_id_text(c.text), c.id) << c.text;
  for (NodeId id : {NodeId{0}, NodeId{9}, NodeId{10}, make_node_id(1, 0), kMaxNodeId - 1, kMaxNodeId})
    EXPECT_EQ(parse_node_id_text(node_id_to_string(id)), id);
}

}  // namespace
}  // namespace zv
