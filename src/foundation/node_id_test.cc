/*
 * Checks the decimal text of node ids in both directions. The parser is run against fixed accepted
 * and refused texts, then the writer's output is fed back to it. The chunked writer is also
 * compared with a plain digit-by-digit one, so a mistake that writer and parser share can't hide
 * behind a round trip.
 */
#include "src/foundation/node_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // make_node_id(1, 0) is 2^64, which has 20 digits and so is the case here that needs two chunks;
  // kMaxNodeId needs three.
  for (NodeId id : {NodeId{0}, NodeId{9}, NodeId{10}, make_node_id(1, 0), kMaxNodeId - 1, kMaxNodeId})
    EXPECT_EQ(parse_node_id_text(node_id_to_string(id)), id);
}

// The decimal digits one at a time, as plainly as they can be made.
std::string digit_by_digit(NodeId id) {
  std::string out;
  // The do loop runs once even for zero, which gives "0" and not an empty string.
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<unsigned>(id % 10)));
    id /= 10;
  } while (id != 0);
  return out;
}

TEST(NodeIdText, WritesEveryDigitAcrossItsChunks) {
  // The writer works in chunks of 19 digits: zeros inside a chunk and at
  // either side of each boundary are where a fault would show.
  const NodeId e19 = NodeId{10'000'000'000'000'000'000u};
  std::vector<NodeId> ids = {0, 1, 9, 10, 99, 100, e19 - 1, e19, e19 + 1, e19 * 10 - 1, e19 * 10,
                             NodeId{~uint64_t{0}}, NodeId{~uint64_t{0}} + 1, e19 * e19 - 1, e19 * e19,
                             e19 * e19 + 1, e19 * e19 + e19, kMaxNodeId - 1, kMaxNodeId};
  // The fixed seed gives the same ids on every run. It must not be zero, because the xor and shift
  // steps would then yield zero forever.
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 2000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const NodeId wide = make_node_id(state, state * 0xD6E8FEB86659FD93u);
    // Shifting by 0 to 127 bits varies the length: at 127 only 0 or 1 is left, at 0 all 128 bits
    // stay.
    ids.push_back(wide >> (i % 128));
  }
  for (NodeId id : ids) EXPECT_EQ(node_id_to_string(id), digit_by_digit(id)) << digit_by_digit(id);
  EXPECT_EQ(node_id_to_string(e19), "10000000000000000000");
  EXPECT_EQ(node_id_to_string(kMaxNodeId), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace zv
