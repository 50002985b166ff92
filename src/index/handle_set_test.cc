#include "src/index/handle_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/index/node_table.h"

namespace zv {
namespace {

// Every id is found under its own handle and no other, and absent ids are
// not found, after each insertion (so across every growth), whatever the
// hash: the table's own, hashes whose place bits are all equal (one probe
// chain that wraps around the end), and hashes that differ only in the
// shard bits the set does not use.
TEST(HandleSetTest, FindsEveryInsertedIdUnderAnyHash) {
  struct Case {
    const char* name;
    std::function<size_t(NodeId)> hash;
  } cases[] = {
      {"node id hash", [](NodeId id) { return NodeIdHash{}(id); }},
      {"one place", [](NodeId) { return ~size_t{0}; }},
      {"shard bits only", [](NodeId id) { return static_cast<size_t>(id) & 63; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids far apart in both halves, and neighbours that differ in one bit.
    std::vector<NodeId> ids;
    for (uint64_t i = 0; i < 300; ++i) {
      ids.push_back(make_node_id(i * 0x9E3779B97F4A7C15ull, i));
      ids.push_back(make_node_id(i, 0) ^ (NodeId{1} << 100));
    }
    HandleSet set;
    auto id_of = [&ids](uint32_t h) { return ids[h]; };
    auto hash_of = [&](uint32_t h) { return c.hash(ids[h]); };
    const NodeId absent = make_node_id(~uint64_t{0}, 12345);
    for (uint32_t h = 0; h < ids.size(); ++h) {
      EXPECT_EQ(set.find(ids[h], c.hash(ids[h]), id_of), HandleSet::kEmpty);
      set.insert(h, c.hash(ids[h]), hash_of);
      EXPECT_LE(uint64_t{h + 1} * 2 * sizeof(uint32_t), set.bytes());
      if (h % 37 != 0 && h + 1 != ids.size()) continue;
      for (uint32_t k = 0; k <= h; ++k)
        ASSERT_EQ(set.find(ids[k], c.hash(ids[k]), id_of), k) << "after " << h << ", id " << k;
      EXPECT_EQ(set.find(absent, c.hash(absent), id_of), HandleSet::kEmpty);
    }
  }
}

// The node table hands out one slot per id, in order, finds them again,
// and counts the id map's bytes in what it reports.
TEST(HandleSetTest, NodeTableInternsEachIdOnce) {
  NodeTable table;
  std::unordered_map<NodeId, uint32_t, NodeIdHash> want;
  for (uint64_t i = 0; i < 5000; ++i) {
    const uint64_t j = i % 3000;  // the last 2000 are met again
    const NodeId id = make_node_id(j % 7, j * 0xD6E8FEB86659FD93ull);
    const uint32_t s = table.intern(id);
    auto [it, fresh] = want.emplace(id, s);
    EXPECT_EQ(it->second, s) << i;
    if (fresh) {
      EXPECT_EQ(s, want.size() - 1);
    }
    EXPECT_EQ(table.id_of(s), id);
  }
  for (const auto& [id, s] : want) ASSERT_EQ(table.find(id), s);
  EXPECT_EQ(table.find(make_node_id(99, 1)), std::nullopt);
  EXPECT_GE(table.table_bytes(), uint64_t{table.slot_count()} * (sizeof(NodeSlot) + 8));
}

}  // namespace
}  // namespace zv
