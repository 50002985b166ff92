#include "src/storage/companion_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace zv {
namespace {

// A decay that drops nodes from the map closes the gaps they leave in the
// probe runs. Seven nodes whose hashes put them in one run that wraps past
// the table's end, interned in every order; node 0 counts the companions
// kept (twice, so a count of 1 and the reference stay after the decay), the
// others are dropped. Every node left must be found with its count, no
// dropped one, and the dropped ones must go back in afterwards.
TEST(CompanionMap, DecayKeepsEveryRunWholeWhateverTheOrderAndTheDrops) {
  constexpr size_t kNodes = 7;
  const std::array<uint64_t, kNodes> hash = {14, 14, 15, 15, 0, 1, 14};
  auto id = [](size_t i) { return make_node_id(0, i + 1); };
  std::array<size_t, kNodes> order;
  for (size_t i = 0; i < kNodes; ++i) order[i] = i;
  std::vector<CompanionCounts::Slot> scratch;
  do {
    for (uint32_t kept = 0; kept < (1u << (kNodes - 1)); ++kept) {
      auto stays = [&](size_t i) { return i == 0 ? kept != 0 : ((kept >> (i - 1)) & 1) != 0; };
      std::string at = "order";
      for (size_t i : order) at += " " + std::to_string(i);
      at += ", kept mask " + std::to_string(kept);
      CompanionMap map;
      for (size_t i : order) map.intern(id(i), hash[i]);
      ASSERT_EQ(map.size(), kNodes);
      CompanionMap::Entry* owner = map.find(id(0), hash[0]);
      owner->outer = true;
      for (size_t i = 1; i < kNodes; ++i) {
        if (!stays(i)) continue;
        const uint32_t who = map.find(id(i), hash[i])->who;
        map.bump(*owner, who, hash[i], true);
        map.bump(*owner, who, hash[i], true);
      }
      map.decay(scratch);
      size_t left = 0;
      for (size_t i = 0; i < kNodes; ++i) {
        const CompanionMap::Entry* e = map.find(id(i), hash[i]);
        ASSERT_EQ(e != nullptr, stays(i)) << at << ", node " << i;
        left += stays(i);
        if (i == 0 || !stays(i)) continue;
        const uint32_t* count = map.find(id(0), hash[0])->counts.find(e->who, hash[i]);
        ASSERT_TRUE(count != nullptr && *count == 1) << at << ", node " << i;
      }
      ASSERT_EQ(map.size(), left) << at;
      for (size_t i = 0; i < kNodes; ++i) map.intern(id(i), hash[i]);
      ASSERT_EQ(map.size(), kNodes) << at;
      for (size_t i = 0; i < kNodes; ++i) ASSERT_NE(map.find(id(i), hash[i]), nullptr) << at << ", node " << i;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// A free slot of the map holds a zero key: the ids at both ends of the id
// space (0 among them) are nodes like any other, found through the growths
// of the table and a decay whichever goes in first, with their counts.
TEST(CompanionMap, IdsAtTheEndsOfTheIdSpaceSurviveGrowthAndDecay) {
  const std::array<NodeId, 2> ends = {make_node_id(0, 0), make_node_id(UINT64_MAX, UINT64_MAX)};
  auto other = [](uint64_t i) { return make_node_id(i, 1); };
  std::vector<CompanionCounts::Slot> scratch;
  for (const bool ends_first : {true, false}) {
    const std::string at = ends_first ? "ends first" : "ends last";
    CompanionMap map;
    auto add_ends = [&] {
      for (NodeId id : ends) map.intern(id, 0);
    };
    if (ends_first) add_ends();
    for (uint64_t i = 0; i < 100; ++i) map.intern(other(i), i);  // several growths
    if (!ends_first) add_ends();
    CompanionMap::Entry* owner = map.find(ends[0], 0);
    ASSERT_NE(owner, nullptr) << at;
    owner->outer = true;
    const uint32_t end_who = map.find(ends[1], 0)->who;
    for (int twice = 0; twice < 2; ++twice) {
      map.bump(*owner, end_who, 0, true);
      for (uint64_t i = 0; i < 100; i += 3) map.bump(*owner, map.find(other(i), i)->who, i, true);
    }
    EXPECT_EQ(map.decay(scratch), 1u + 34u) << at;
    owner = map.find(ends[0], 0);
    ASSERT_NE(owner, nullptr) << at;
    ASSERT_NE(map.find(ends[1], 0), nullptr) << at;
    const uint32_t* count = owner->counts.find(map.find(ends[1], 0)->who, 0);
    ASSERT_TRUE(count != nullptr && *count == 1) << at;
    for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(map.find(other(i), i) != nullptr, i % 3 == 0) << at << " " << i;
    EXPECT_EQ(map.size(), 2u + 34u) << at;
  }
}

}  // namespace
}  // namespace zv
