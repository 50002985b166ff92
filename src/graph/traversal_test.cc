// Traversals over small graphs made with add_edge: the cases of each walk
// in one table, failed batch reads at every level, and the depth-first
// walks against a plain recursive model on random graphs and on a chain
// far longer than a small thread stack allows recursion for.
#include "src/graph/traversal.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "platform/testing/small_stack.h"
#include "src/graph/testing/graph_fixture.h"

namespace zv {
namespace {

using graph_testing::add_nodes;
using graph_testing::engine_of;
using graph_testing::GraphDb;
using graph_testing::link;
using graph_testing::Setup;
using Ids = std::vector<NodeId>;

constexpr uint64_t kNoLimit = graph::kUnlimitedDepth;

// What one call gave: the ids, "true"/"false", or the error's message.
struct Outcome {
  // Success sets one of the two optionals and leaves error empty; failure sets neither. An empty
  // id list is therefore a set optional and does not compare equal to a failure.
  std::optional<Ids> ids;
  std::optional<bool> flag;
  std::string error;
  bool operator==(const Outcome&) const = default;
};
// Errors are reduced to their message, so comparisons check the text and not the error kind.
Outcome of(const ZolvaResult<Ids>& r) { return r.ok() ? Outcome{*r, {}, ""} : Outcome{{}, {}, r.error().message()}; }
Outcome of(const ZolvaResult<bool>& r) { return r.ok() ? Outcome{{}, *r, ""} : Outcome{{}, {}, r.error().message()}; }
Outcome ids_are(Ids ids) { return Outcome{std::move(ids), {}, ""}; }
Outcome flag_is(bool b) { return Outcome{{}, b, ""}; }
Outcome fails(std::string msg) { return Outcome{{}, {}, std::move(msg)}; }

// Lets a failed EXPECT_EQ print readable ids. It sits in the same namespace as Outcome so that
// argument-dependent lookup finds it from inside the test framework.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.ids) {
    os << "[";
    for (NodeId id : *o.ids) os << node_id_to_string(id) << " ";
    return os << "]";
  }
  if (o.flag) return os << (*o.flag ? "true" : "false");
  return os << "error: " << o.error;
}

// Gives each test a new database holding several small graphs. Each graph has its own block of ids
// and no link crosses blocks, so a walk from one block's root cannot pick up nodes of another.
class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<EmbeddedDb>(rig.open());
    add_nodes(*db, {101, 102, 103});  // chain
    link(*db, 101, 102);
    link(*db, 102, 103);
    add_nodes(*db, {200, 230, 210, 220});  // fan-out added as 30, 10, 20
    link(*db, 200, 230);
    link(*db, 200, 210);
    link(*db, 200, 220);
    add_nodes(*db, {300});  // self-loop
    link(*db, 300, 300);
    // Two separate pairs, 401 -> 403 and 402 -> 404. Sorting from roots {401, 402} gives
    // post-order 403, 401, 404, 402, so the reversed result starts with the second root's part.
    add_nodes(*db, {401, 402, 403, 404});
    link(*db, 401, 403);
    link(*db, 402, 404);
    // A diamond: 504 is reached through 502 and through 503, which must neither count as a cycle
    // nor list 504 twice.
    add_nodes(*db, {501, 502, 503, 504});
    link(*db, 501, 502);
    link(*db, 501, 503);
    link(*db, 502, 504);
    link(*db, 503, 504);
    // The cycle 601 -> 602 -> 603 -> 601 is reachable from 600 but not from 610, so the same block
    // gives a failing and a succeeding sort depending on the root.
    add_nodes(*db, {600, 601, 602, 603, 610, 611});  // a cycle beside a tree
    link(*db, 600, 610);
    link(*db, 610, 611);
    link(*db, 600, 601);
    link(*db, 601, 602);
    link(*db, 602, 603);
    link(*db, 603, 601);
    add_nodes(*db, {701, 702});  // both ways, label L, times 1000 and 2000
    link(*db, 701, 702, "L", 1000);
    link(*db, 702, 701, "L", 2000);
    add_nodes(*db, {801, 803, 804});  // the relation example
    {
      auto e = engine_of(*db);
      // Filters take label numbers, not names, so the number for "L" is kept in label_l for the
      // cases.
      const uint32_t l = *e->intern_label("L");
      auto a = e->get(801);
      a.value()->add_edge(803, l, 1.0f);  // files 803 in A's per-label index
      ASSERT_TRUE(e->insert(**a).ok());
      label_l = l;
    }
    // 804 comes through link while 803 was added on the node itself. A filtered walk under L must
    // find both, so following only what the per-label index was given above would fail the table's
    // relation case.
    link(*db, 801, 804, "L");
    link(*db, 801, 803, "M");
  }

  // Declared before db so that it is destroyed after it; db was opened from this rig.
  GraphDb rig{Setup::kMemory};
  std::unique_ptr<EmbeddedDb> db;
  uint32_t label_l = 0;
};

// Runs each row against the shared graphs and compares the whole outcome, order included. The rows
// fix the answers for empty, repeated and unknown roots, depth limits, directions, cycles and
// filter bounds.
TEST_F(TraversalTest, Table) {
  const EmbeddedDb& d = *db;
  const std::vector<uint32_t> l{label_l};
  // A number that no link in the fixture is expected to carry: with it a walk should stop at its
  // roots, unlike an empty label list, which lets every label through.
  const std::vector<uint32_t> unknown{9999};
  const std::string cycle = "Cycle detected in graph operation";
  struct Case {
    const char* name;
    std::function<Outcome()> call;
    Outcome want;
  };
  const Ids none;
  // The calls capture l, none and unknown by reference and run in the loop below, so those must
  // outlive the table. The row comparing an unfiltered walk with bfs differs: its expected value
  // is a real bfs call made while the table is built. Depth 0 rows use {103, 999, 101, 103} to
  // show that roots keep their given order, that 999 is listed without having a node, and that the
  // second 103 is dropped.
  const std::vector<Case> cases = {
      {"bfs empty roots", [&] { return of(d.graph_bfs(none, kNoLimit, Direction::kForward)); }, ids_are({})},
      {"dfs empty roots", [&] { return of(d.graph_dfs(none, kNoLimit, Direction::kForward)); }, ids_are({})},
      {"filtered empty roots", [&] { return of(d.graph_bfs_filtered(none, 3, Direction::kBoth, l, std::nullopt)); }, ids_are({})},
      {"sort empty roots", [&] { return of(d.graph_topological_sort(none)); }, ids_are({})},
      {"dag empty roots", [&] { return of(d.graph_is_dag(none)); }, flag_is(true)},
      {"bfs depth 0", [&] { return of(d.graph_bfs(Ids{103, 999, 101, 103}, 0, Direction::kBoth)); }, ids_are({103, 999, 101})},
      {"dfs depth 0", [&] { return of(d.graph_dfs(Ids{103, 999, 101, 103}, 0, Direction::kBoth)); }, ids_are({103, 999, 101})},
      {"filtered depth 0", [&] { return of(d.graph_bfs_filtered(Ids{103, 999, 101}, 0, Direction::kBoth, {}, std::nullopt)); }, ids_are({103, 999, 101})},
      {"bfs root without node first", [&] { return of(d.graph_bfs(Ids{999, 101}, kNoLimit, Direction::kForward)); }, ids_are({999, 101, 102, 103})},
      {"dfs root without node first", [&] { return of(d.graph_dfs(Ids{999, 101}, kNoLimit, Direction::kForward)); }, ids_are({999, 101, 102, 103})},
      {"dag root without node", [&] { return of(d.graph_is_dag(Ids{999})); }, flag_is(true)},
      {"sort root without node", [&] { return of(d.graph_topological_sort(Ids{999})); }, ids_are({999})},
      {"repeated roots", [&] { return of(d.graph_bfs(Ids{101, 101, 200}, 0, Direction::kForward)); }, ids_are({101, 200})},
      {"chain forward depth 1", [&] { return of(d.graph_bfs(Ids{101}, 1, Direction::kForward)); }, ids_are({101, 102})},
      {"chain forward depth 2", [&] { return of(d.graph_bfs(Ids{101}, 2, Direction::kForward)); }, ids_are({101, 102, 103})},
      {"chain dfs depth 1 still expands keys", [&] { return of(d.graph_dfs(Ids{101}, 1, Direction::kForward)); }, ids_are({101, 102})},
      {"chain reverse from C", [&] { return of(d.graph_bfs(Ids{103}, 2, Direction::kReverse)); }, ids_are({103, 102, 101})},
      {"chain dfs reverse from C", [&] { return of(d.graph_dfs(Ids{103}, kNoLimit, Direction::kReverse)); }, ids_are({103, 102, 101})},
      {"chain both from B", [&] { return of(d.graph_bfs(Ids{102}, 1, Direction::kBoth)); }, ids_are({102, 101, 103})},
      {"fan-out bfs", [&] { return of(d.graph_bfs(Ids{200}, kNoLimit, Direction::kForward)); }, ids_are({200, 210, 220, 230})},
      {"fan-out dfs", [&] { return of(d.graph_dfs(Ids{200}, kNoLimit, Direction::kForward)); }, ids_are({200, 230, 210, 220})},
      {"self-loop bfs", [&] { return of(d.graph_bfs(Ids{300}, kNoLimit, Direction::kBoth)); }, ids_are({300})},
      {"self-loop dfs", [&] { return of(d.graph_dfs(Ids{300}, kNoLimit, Direction::kBoth)); }, ids_are({300})},
      {"self-loop sort", [&] { return of(d.graph_topological_sort(Ids{300})); }, fails(cycle)},
      {"self-loop dag", [&] { return of(d.graph_is_dag(Ids{300})); }, flag_is(false)},
      {"sort two roots", [&] { return of(d.graph_topological_sort(Ids{401, 402})); }, ids_are({402, 404, 401, 403})},
      {"sort diamond", [&] { return of(d.graph_topological_sort(Ids{501})); }, ids_are({501, 503, 502, 504})},
      {"dag diamond", [&] { return of(d.graph_is_dag(Ids{501})); }, flag_is(true)},
      {"sort cycle beside a tree", [&] { return of(d.graph_topological_sort(Ids{600})); }, fails(cycle)},
      {"sort tree part alone", [&] { return of(d.graph_topological_sort(Ids{610})); }, ids_are({610, 611})},
      {"dag cycle beside a tree", [&] { return of(d.graph_is_dag(Ids{600})); }, flag_is(false)},
      {"filtered without filters equals bfs", [&] { return of(d.graph_bfs_filtered(Ids{600}, kNoLimit, Direction::kForward, {}, std::nullopt)); }, of(d.graph_bfs(Ids{600}, kNoLimit, Direction::kForward))},
      {"filtered point range", [&] { return of(d.graph_bfs_filtered(Ids{701}, kNoLimit, Direction::kForward, {}, TimeRange{1000, 1000})); }, ids_are({701, 702})},
      {"filtered range missing the time", [&] { return of(d.graph_bfs_filtered(Ids{701}, kNoLimit, Direction::kForward, {}, TimeRange{1001, 1999})); }, ids_are({701})},
      {"filtered start after end", [&] { return of(d.graph_bfs_filtered(Ids{701, 101}, kNoLimit, Direction::kBoth, {}, TimeRange{2000, 1000})); }, ids_are({701, 101})},
      {"filtered unknown label", [&] { return of(d.graph_bfs_filtered(Ids{701, 101}, kNoLimit, Direction::kBoth, unknown, std::nullopt)); }, ids_are({701, 101})},
      {"filtered L forward", [&] { return of(d.graph_bfs_filtered(Ids{701}, kNoLimit, Direction::kForward, l, std::nullopt)); }, ids_are({701, 702})},
      {"filtered L reverse through the mirror", [&] { return of(d.graph_bfs_filtered(Ids{701}, 1, Direction::kReverse, l, TimeRange{2000, 2000})); }, ids_are({701, 702})},
      {"relation node under L reaches C and D", [&] { return of(d.graph_bfs_filtered(Ids{801}, kNoLimit, Direction::kForward, l, std::nullopt)); }, ids_are({801, 803, 804})},
      {"relation node without labels", [&] { return of(d.graph_bfs_filtered(Ids{801}, kNoLimit, Direction::kForward, {}, std::nullopt)); }, ids_are({801, 803, 804})},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

// A batch read that fails at any level ends each walk with that error.
TEST(TraversalFaultTest, FailedBatchReadAtAnyLevelIsReturned) {
  GraphDb rig(Setup::kFault);
  {
    // The chain 1 -> 2 -> 3 -> 4 is written and closed in this scope, so the walks run on a newly
    // opened database over the same rig and not on the handle that wrote the nodes.
    EmbeddedDb db = rig.open();
    add_nodes(db, {1, 2, 3, 4});
    link(db, 1, 2);
    link(db, 2, 3);
    link(db, 3, 4);
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb db = rig.open();
  const Ids roots{1};
  const std::vector<std::pair<const char*, std::function<Outcome()>>> walks = {
      {"bfs", [&] { return of(db.graph_bfs(roots, kNoLimit, Direction::kForward)); }},
      {"filtered", [&] { return of(db.graph_bfs_filtered(roots, kNoLimit, Direction::kForward, {}, std::nullopt)); }},
      {"dfs", [&] { return of(db.graph_dfs(roots, kNoLimit, Direction::kForward)); }},
      {"sort", [&] { return of(db.graph_topological_sort(roots)); }},
      {"dag", [&] { return of(db.graph_is_dag(roots)); }},
  };
  for (const auto& [name, walk] : walks) {
    // The counter is not reset between walks, so the reads of one walk are the difference before
    // and after a clean run.
    const int start = rig.fault->multi_gets.load();
    const Outcome clean = walk();
    ASSERT_TRUE(clean.error.empty()) << name << ": " << clean.error;
    const int levels = rig.fault->multi_gets.load() - start;
    // level_order asks for {1}, {2}, {3} and {4} in turn. The lower bound makes sure the loop
    // below also injects failures after the first level, when some ids have already been gathered.
    EXPECT_GE(levels, 3) << name;
    for (int level = 1; level <= levels; ++level) {
      // The number is absolute, so it is worked out again from the current count each time: with
      // 10 reads made so far and level 2, the 12th read fails. A failed walk also advances the
      // count.
      rig.fault->fail_multi_get_number = rig.fault->multi_gets.load() + level;
      // Comparing the full outcome also shows that no partial id list comes back and that is_dag
      // does not turn a read error into false.
      EXPECT_EQ(walk(), fails("Backend error: injected batch read failure")) << name << " level " << level;
    }
    // Disarms the fault before the next walk's clean run.
    rig.fault->fail_multi_get_number = 0;
  }
  // Depth 0 reads nothing: a read set to fail is never made.
  rig.fault->fail_multi_gets = 1;
  EXPECT_EQ(of(db.graph_bfs(Ids{1, 2}, 0, Direction::kBoth)), ids_are({1, 2}));
  EXPECT_EQ(of(db.graph_dfs(Ids{1, 2}, 0, Direction::kBoth)), ids_are({1, 2}));
  // The armed failure is still unused, which shows that neither walk made a batch read.
  EXPECT_EQ(rig.fault->fail_multi_gets.load(), 1);
}

// The Part's steps written recursively over an in-test model: `out` holds
// the stored nodes' entries as (target, direction) in stored order.
struct Model {
  // The bool is true for an incoming entry, as in NodeEdge::direction. A deleted node has no key,
  // though other nodes' entries may still name it.
  std::map<NodeId, std::vector<std::pair<NodeId, bool>>> nodes;

  std::vector<NodeId> matching(NodeId id, Direction d) const {
    std::vector<NodeId> out;
    auto it = nodes.find(id);
    if (it == nodes.end()) return out;
    for (auto [t, dir] : it->second) {
      // For kReverse the left side is false, so an entry passes when !dir is false too, that is,
      // when it is incoming. For kForward it passes when dir is false.
      if (d == Direction::kBoth || (d == Direction::kForward) == !dir) out.push_back(t);
    }
    return out;
  }
  Ids bfs(const Ids& roots, uint64_t max_depth, Direction d) const {
    Ids result;
    std::set<NodeId> visited;
    Ids frontier = roots;
    for (uint64_t depth = 0; !frontier.empty(); ++depth) {
      Ids read;
      for (NodeId id : frontier) {
        if (visited.insert(id).second) {
          result.push_back(id);
          read.push_back(id);
        }
      }
      if (depth == max_depth) break;
      // The ordered set does the work of both the queued levels and the sort in level_order: each
      // target once, in id order.
      std::set<NodeId> next;
      for (NodeId id : read)
        for (NodeId t : matching(id, d))
          if (!visited.count(t)) next.insert(t);
      frontier.assign(next.begin(), next.end());
    }
    return result;
  }
  // Marks nodes as seen by their key in adj, so an id without a node is never marked and may be
  // queued again. It adds no targets, so the loop still ends.
  std::map<NodeId, Ids> adjacency(const Ids& roots, uint64_t max_depth, Direction d) const {
    std::map<NodeId, Ids> adj;
    Ids frontier = roots;
    for (uint64_t depth = 0; !frontier.empty(); ++depth) {
      Ids read;
      for (NodeId id : frontier)
        if (!adj.count(id)) read.push_back(id);
      // read can be empty although the frontier is not. With roots {1, 2} and 1 -> 2, node 2 is
      // queued while 1 is handled, then gets its own key in the same round, leaving nothing to
      // read in the next.
      if (depth == max_depth || read.empty()) break;
      std::set<NodeId> next;
      for (NodeId id : read) {
        if (!nodes.count(id)) continue;
        // A node with no matching entry still gets a key with an empty list, as collect_adjacency
        // is expected to give.
        adj.emplace(id, matching(id, d));
        for (NodeId t : adj[id])
          if (!adj.count(t)) next.insert(t);
      }
      frontier.assign(next.begin(), next.end());
    }
    return adj;
  }
  Ids dfs(const Ids& roots, uint64_t max_depth, Direction d) const {
    const auto adj = adjacency(roots, max_depth, d);
    Ids result;
    std::set<NodeId> visited;
    std::function<void(NodeId)> visit = [&](NodeId id) {
      if (!visited.insert(id).second) return;
      result.push_back(id);
      auto it = adj.find(id);
      // An id without a key, at the depth limit or without a node, is listed but not expanded, so
      // the limit acts through the adjacency alone.
      if (it != adj.end())
        for (NodeId t : it->second) visit(t);
    };
    for (NodeId r : roots) visit(r);
    return result;
  }
  // Gives nothing when a cycle is reachable. A first lookup in state inserts 0, which stands for a
  // node not yet entered.
  std::optional<Ids> topo(const Ids& roots) const {
    const auto adj = adjacency(roots, kNoLimit, Direction::kForward);
    std::map<NodeId, int> state;  // 1 on path, 2 done
    Ids order;
    std::function<bool(NodeId)> visit = [&](NodeId id) {
      // Meeting a node still on the recursion path is a cycle; meeting a finished one is only a
      // second way to it.
      if (state[id] == 1) return false;
      if (state[id] == 2) return true;
      state[id] = 1;
      auto it = adj.find(id);
      if (it != adj.end())
        for (NodeId t : it->second)
          if (!visit(t)) return false;
      state[id] = 2;
      order.push_back(id);
      return true;
    };
    for (NodeId r : roots)
      if (!visit(r)) return std::nullopt;
    return Ids(order.rbegin(), order.rend());
  }
};

// Compares the walks with the model on 300 graphs kept in one database. Each graph owns the ids
// from (g + 1) * 1000 and has at most 60 nodes, so graphs cannot touch each other.
TEST(TraversalRandomTest, MatchesRecursiveModelOnRandomGraphs) {
  GraphDb rig(Setup::kMemory);
  EmbeddedDb db = rig.open();
  // A fixed seed repeats the same graphs on each run. Values are taken with % from the engine,
  // whose sequence the C++ standard fixes, and not through distributions, whose results may differ
  // between libraries.
  std::mt19937_64 rng(20261213);
  for (int g = 0; g < 300; ++g) {
    const NodeId base = static_cast<NodeId>(g + 1) * 1000;
    const size_t n = 1 + rng() % 60;
    Model model;
    for (size_t i = 0; i < n; ++i) {
      add_nodes(db, {base + i});
      // Creates an empty entry list, so a node without links still counts as stored in the model.
      model.nodes[base + i];
    }
    const size_t edges = rng() % (2 * n + 1);
    for (size_t k = 0; k < edges; ++k) {
      // Sparse graphs with a bias towards higher ids, so that some are
      // acyclic; self-loops and parallel edges come by chance.
      const NodeId a = base + rng() % n;
      // One draw in four picks any node; the others pick one to five ids above a, capped at the
      // last node. With base 1000 and n 10, a = 1008 always gives 1009 here, and a = 1009 gives
      // itself, a self-loop.
      const NodeId b = (rng() % 4 == 0) ? base + rng() % n : std::min<NodeId>(base + n - 1, a + 1 + rng() % 5);
      link(db, a, b);
      // Both ends get an entry, in the order link is expected to store them. A self-loop leaves
      // two on one node, the outgoing one first, and the depth-first results depend on this order.
      model.nodes[a].push_back({b, false});
      model.nodes[b].push_back({a, true});
    }
    // Some nodes go, leaving entries that point at ids without a node.
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 8 != 0) continue;
      ASSERT_TRUE(db.delete_node(base + i, "r").ok());
      // Removes only the node's own list. Entries in other lists stay, matching a delete that
      // leaves them dangling.
      model.nodes.erase(base + i);
    }
    Ids roots;
    const size_t root_count = 1 + rng() % 3;
    // The last two possible values, base + n and base + n + 1, were never added. Roots may also
    // repeat.
    for (size_t r = 0; r < root_count; ++r) roots.push_back(base + rng() % (n + 2));  // may lack a node
    for (uint64_t depth : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{4}, kNoLimit}) {
      for (Direction d : {Direction::kForward, Direction::kReverse, Direction::kBoth}) {
        const std::string where = "graph " + std::to_string(g) + " depth " + std::to_string(depth) +
                                  " direction " + std::to_string(static_cast<int>(d));
        EXPECT_EQ(of(db.graph_bfs(roots, depth, d)), ids_are(model.bfs(roots, depth, d))) << where;
        EXPECT_EQ(of(db.graph_dfs(roots, depth, d)), ids_are(model.dfs(roots, depth, d))) << where;
        // Called on the engine directly, since its result is a map and not one of the forms
        // Outcome holds.
        auto adjacency = graph::collect_adjacency(*graph_testing::engine_of(db), roots, depth, d);
        ASSERT_TRUE(adjacency.ok()) << where;
        std::map<NodeId, Ids> got;
        for (const auto& [id, entries] : *adjacency) {
          for (const NodeEdge& e : entries) got[id].push_back(e.target);
          // Creates the key even when the entry loop ran zero times; without it, nodes with empty
          // lists would be missing from the comparison.
          got[id];
        }
        EXPECT_EQ(got, model.adjacency(roots, depth, d)) << where;
      }
    }
    const std::optional<Ids> order = model.topo(roots);
    EXPECT_EQ(of(db.graph_topological_sort(roots)),
              order ? ids_are(*order) : fails("Cycle detected in graph operation"))
        << "graph " << g;
    EXPECT_EQ(of(db.graph_is_dag(roots)), flag_is(order.has_value())) << "graph " << g;
    // Stops at the first graph that fails, as the checks above are non-fatal and would otherwise
    // repeat for the remaining graphs.
    if (HasFailure()) return;
  }
}

// Shows that the depth-first walks keep their path on the heap: one recursive call per node would
// need a million nested frames.
TEST(TraversalLongPathTest, MillionNodeChainOnASmallStack) {
  constexpr NodeId kNodes = 1'000'000;
  auto engine = [] {
    Config c;
    c.backend = BackendKind::kInMemory;
    c.memory_pressure_ratio = 0;
    return StorageEngine::assemble(StorageEngine::memory_mode_parts(c));
  }();
  std::vector<EngineNode> chunk;
  for (NodeId i = 1; i <= kNodes; ++i) {
    EngineNode n = EngineNode::create(i);
    // Only the outgoing entry is stored, without its mirror on the next node, which is enough
    // because the walks below go forward. The last node has no entry and ends the chain.
    if (i < kNodes) n.edges.push_back(NodeEdge{i + 1, 0, 1.0f, false, 1});
    chunk.push_back(std::move(n));
    // 1,000,000 nodes make exactly 20 chunks, so nothing is left over after the loop. A node count
    // that is not a multiple of 50,000 would need a final insert.
    if (chunk.size() == 50'000) {
      ASSERT_TRUE(engine->batch_insert_with_opts(chunk, BatchInsertOptions{}).ok());
      chunk.clear();
    }
  }
  const Ids roots{1};
  // 256 KiB for a million nodes is about a quarter of a byte per node, far below any call frame.
  // Building the graph stays outside, on the normal stack.
  const bool ran = testing::run_with_stack(256 * 1024, [&] {
    auto order = graph::dfs(*engine, roots, kNoLimit, Direction::kForward);
    ASSERT_TRUE(order.ok()) << order.error().message();
    ASSERT_EQ(order->size(), static_cast<size_t>(kNodes));
    for (size_t i = 0; i < order->size(); ++i) ASSERT_EQ((*order)[i], static_cast<NodeId>(i + 1));
    auto sorted = graph::topological_sort(*engine, roots);
    ASSERT_TRUE(sorted.ok()) << sorted.error().message();
    // On a single chain, preorder and topological order are the same: 1, 2, 3 and so on.
    EXPECT_EQ(*sorted, *order);
    auto dag = graph::is_dag(*engine, roots);
    ASSERT_TRUE(dag.ok());
    EXPECT_TRUE(*dag);
  });
  // A fatal assertion inside the callable leaves only the callable, so whether it was run at all
  // is checked here.
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zv
