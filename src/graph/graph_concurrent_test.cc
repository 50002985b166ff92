// Graph writers racing each other and readers: edges added to one hub from
// eight threads while others read it, an edge racing the deletion of its
// source, and an edge racing record puts of the node it names.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "src/graph/testing/graph_fixture.h"
#include "src/sdk/testing/memory_fixture.h"

namespace zv {
namespace {

using graph_testing::add_nodes;
using graph_testing::GraphDb;
using graph_testing::Setup;

#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 4;  // each call rewrites the whole hub
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Tested in a nested #if, because a preprocessor that lacks __has_feature could not parse its use
// in a combined condition.
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif
#else
constexpr int kScale = 1;
#endif

// Looks for lost updates on one heavily shared node. Each writer records what it added, and after
// the joins the hub and every other node must hold exactly those entries.
TEST(GraphConcurrentTest, HubKeepsEveryEdgeWhileReadersWalkIt) {
  constexpr int kWriters = 8;
  const int per_writer = 1000 / kScale;
  constexpr NodeId kHub = 5000;
  constexpr NodeId kNodes = 1000;
  GraphDb rig(Setup::kMemory);
  EmbeddedDb db = rig.open();
  for (NodeId i = 1; i <= kNodes; ++i) add_nodes(db, {i});
  add_nodes(db, {kHub});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Per node: entries expected as (outgoing from the hub, into the hub).
  std::vector<std::vector<std::pair<int, int>>> counts(kWriters, std::vector<std::pair<int, int>>(kNodes + 1));
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (int i = 0; i < per_writer; ++i) {
        // Gives 1 to 1000, never the hub's 5000, so no edge is a self-loop and each one touches
        // two different nodes.
        const NodeId other = 1 + rng() % kNodes;
        const bool hub_is_source = rng() % 2 == 0;
        auto s = hub_is_source ? db.add_edge(kHub, other, "w" + std::to_string(w), 1.0f, i)
                               : db.add_edge(other, kHub, "w" + std::to_string(w), 1.0f, i);
        if (!s.ok()) ++failures;
        // Each writer changes only its own row of counts, so plain ints need no lock. The rows are
        // summed after the writers are joined.
        auto& c = counts[w][static_cast<size_t>(other)];
        (hub_is_source ? c.first : c.second)++;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (!stop.load()) {
        if (r == 0) {
          auto n = db.get_node(kHub);
          if (!n.ok() || !n->has_value()) ++failures;
        } else {
          auto walk = db.graph_bfs(std::vector<NodeId>{kHub}, 1, Direction::kBoth);
          // The start node must come first in the walk, even while its entries are changing.
          if (!walk.ok() || walk->empty() || walk->front() != kHub) ++failures;
        }
      }
    });
  }
  // Writers are joined before stop is set, so the readers keep running until the last edge is in.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  ASSERT_EQ(failures.load(), 0);

  auto hub = db.get_node(kHub);
  ASSERT_TRUE(hub.ok() && hub->has_value());
  // Each call leaves one entry on the hub, outgoing or mirror, so the size equals the number of
  // calls: 8 * 1000 at scale 1. Two writers overwriting each other would make it smaller.
  EXPECT_EQ((*hub)->edges.size(), static_cast<size_t>(kWriters * per_writer));
  for (NodeId other = 1; other <= kNodes; ++other) {
    int out = 0, in = 0;
    for (int w = 0; w < kWriters; ++w) {
      out += counts[w][static_cast<size_t>(other)].first;
      in += counts[w][static_cast<size_t>(other)].second;
    }
    auto n = db.get_node(other);
    ASSERT_TRUE(n.ok() && n->has_value());
    int mirrors = 0, outgoing = 0;
    for (const GraphEdge& e : (*n)->edges) {
      ASSERT_EQ(e.peer, kHub);
      (e.direction == 1 ? mirrors : outgoing)++;
    }
    // The sides cross over: an edge going out from the hub is a mirror (direction 1) on the other
    // node, and an edge into the hub is an outgoing entry there.
    EXPECT_EQ(mirrors, out) << node_id_to_string(other);
    EXPECT_EQ(outgoing, in) << node_id_to_string(other);
  }
}

TEST(GraphConcurrentTest, EdgeRacingDeleteNeverBringsTheSourceBack) {
  GraphDb rig(Setup::kMemory);
  EmbeddedDb db = rig.open();
  const int rounds = 200 / kScale;
  add_nodes(db, {1});
  for (int round = 0; round < rounds; ++round) {
    // A new id each round, so an earlier deletion can't affect this one. Node 1, the target, stays
    // throughout.
    const NodeId source = 100 + round;
    add_nodes(db, {source});
    std::atomic<bool> go{false};
    ZolvaStatus edge;
    std::thread adder([&] {
      // Spins until the main thread is about to delete, so that the two calls start close
      // together.
      while (!go.load()) {
      }
      edge = db.add_edge(source, 1, "L", std::nullopt, std::nullopt);
    });
    go = true;
    ASSERT_TRUE(db.delete_node(source, "r").ok());
    // The join must come before edge is read, since the other thread writes it without a lock.
    adder.join();
    // Either order is allowed. If the edge wins, it succeeds and its source is deleted afterwards;
    // if the deletion wins, the only accepted error is kNodeNotFound.
    if (!edge.ok()) {
      EXPECT_EQ(edge.error().kind(), ZolvaErrorKind::kNodeNotFound) << edge.error().message();
    }
    auto n = db.get_node(source);
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n->has_value()) << "round " << round << ": the deleted source was stored again";
  }
}

// Edges into a record's node race with puts of that same record. Neither side may fail, skip a
// version or lose an entry on the source.
TEST(GraphConcurrentTest, EdgeRacingRecordPutsLosesNeither) {
  GraphDb rig(Setup::kMemory);
  EmbeddedDb db = rig.open();
  const int puts = 200 / kScale;
  auto first = db.put(sdk_testing::make_input("n", "k", "v0"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  const NodeId record = first->node_id;
  add_nodes(db, {1});
  std::thread adder([&] {
    for (int i = 0; i < puts; ++i) {
      // A failed ASSERT here returns from the lambda only: it ends this thread's loop, and the
      // main thread goes on.
      auto s = db.add_edge(1, record, "about", std::nullopt, static_cast<uint64_t>(i));
      ASSERT_TRUE(s.ok()) << s.error().message();
    }
  });
  for (int i = 1; i <= puts; ++i) {
    auto r = db.put(sdk_testing::make_input("n", "k", "v" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The put before the loop made version 1, so put i must return i + 1. A mirror added in
    // between must not use up a version.
    EXPECT_EQ(r->version, static_cast<uint64_t>(i + 1));
  }
  adder.join();
  auto got = db.get("n", "k");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->version, static_cast<uint64_t>(puts + 1));
  EXPECT_EQ((*got)->payload, "v" + std::to_string(puts));
  auto source = db.get_node(1);
  ASSERT_TRUE(source.ok() && source->has_value());
  // The puts don't replace node 1, so it must hold one outgoing entry for every add_edge call.
  EXPECT_EQ((*source)->edges.size(), static_cast<size_t>(puts));
  // A put replaces the record's node whole; the mirrors it holds are those
  // added after the last put, each with its outgoing entry on the source.
  auto node = db.get_node(record);
  ASSERT_TRUE(node.ok() && node->has_value());
  // The number of mirrors depends on timing and isn't checked, only that each one names node 1 as
  // its peer.
  for (const GraphEdge& e : (*node)->edges) {
    EXPECT_EQ(e.peer, NodeId{1});
    EXPECT_EQ(e.direction, 1);
  }
}

}  // namespace
}  // namespace zv
