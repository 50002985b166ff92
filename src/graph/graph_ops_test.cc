// The handle's graph operations in memory and directory mode: node inserts
// and their vector and content rules, edges and their mirrors, the refusals
// that must leave both nodes as they were, read-only and closed handles,
// engine errors passed on, labels across reopens, archived-node recovery.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/clock.h"
#include "src/record/binary_form.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/graph/testing/graph_fixture.h"
#include "src/sdk/testing/memory_fixture.h"

namespace zv {
namespace {

using graph_testing::add_nodes;
using graph_testing::engine_of;
using graph_testing::GraphDb;
using graph_testing::link;
using graph_testing::Setup;
using graph_testing::stored_record;

// Each test runs once per setup listed at the instantiation below. A new fixture is built for
// every run, so no test sees the rig of another.
class GraphOpsTest : public ::testing::TestWithParam<Setup> {
 protected:
  GraphDb rig{GetParam()};
};

// Reads a node the test expects to exist. A failed or empty read is recorded without stopping the
// test, and a default view comes back so that the caller never dereferences an empty optional.
GraphNode must_get(const EmbeddedDb& db, NodeId id) {
  auto got = db.get_node(id);
  EXPECT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got.ok() && got->has_value()) << node_id_to_string(id);
  return got.ok() && *got ? **got : GraphNode{};
}

TEST_P(GraphOpsTest, InsertNodeContentVectorAndReplacement) {
  EmbeddedDb db = rig.open();
  struct Case {
    const char* name;
    std::optional<std::vector<float>> vector;
    bool kept;
  };
  // NaN is kept apart from the table below because its insert is refused, while the table's
  // inserts all succeed and differ only in whether the vector is kept.
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"empty", std::vector<float>{}, false},
      {"all zero", std::vector<float>{0.0f, -0.0f, 0.0f}, false},
      {"one non-zero", std::vector<float>{0.0f, 0.5f}, true},
  };
  // Raised before each use: the cases take ids 101 to 104 and the NaN node takes 105, away from
  // the small ids used further down.
  NodeId id = 100;
  for (const Case& c : cases) {
    NodeInput in;
    in.id = ++id;
    // The content is written first and the fields after it, so the Y given under the same name
    // replaces this X.
    in.content = "X";
    in.vector = c.vector;
    in.fields = {{"content", FieldValue::string("Y")}, {"n", FieldValue::integer(3)}};
    ASSERT_TRUE(db.insert_node(std::move(in)).ok()) << c.name;
    // The view does not show the vector flag, so the engine's node is read to check that the flag
    // and the vector agree.
    auto raw = engine_of(db)->get(id);
    ASSERT_TRUE(raw.ok() && *raw) << c.name;
    EXPECT_EQ(((*raw)->flags & kNodeFlagHasVector) != 0, c.kept) << c.name;
    GraphNode view = must_get(db, id);
    EXPECT_EQ(view.fields.at("content"), FieldValue::string("Y")) << c.name;
    EXPECT_EQ(view.fields.at("n"), FieldValue::integer(3)) << c.name;
    ASSERT_EQ(view.vector.has_value(), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(view.vector_dims, 2u) << c.name;
      EXPECT_EQ((*view.vector)[0], 0.0f);
    }
    // NodeInput has no member for any of these, so they show what a newly inserted node starts
    // with.
    EXPECT_EQ(view.tier, Tier::kCold);
    EXPECT_EQ(view.confidence_score, 0.5f);
    EXPECT_EQ(view.importance, 0.1f);
    EXPECT_EQ(view.epoch, 0u);
    EXPECT_TRUE(view.is_alive);
  }
  // NaN is not zero, so the vector is kept, and then refused by the engine
  // as every non-finite vector is: nothing is stored.
  NodeInput with_nan;
  with_nan.id = ++id;
  with_nan.vector = std::vector<float>{0.0f, nan};
  auto refused = db.insert_node(std::move(with_nan));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ZolvaErrorKind::kValidation);
  EXPECT_FALSE(db.get_node(id)->has_value());

  // Content alone becomes the "content" field.
  NodeInput plain;
  plain.id = 7;
  plain.content = "only";
  ASSERT_TRUE(db.insert_node(std::move(plain)).ok());
  EXPECT_EQ(must_get(db, 7).fields.at("content"), FieldValue::string("only"));

  // Replacing a node drops its fields, vector and entries; the peers keep
  // their mirrors.
  add_nodes(db, {1, 2});
  // Node 3 gets a field, a vector, an outgoing entry and a mirror, so that the replacement has one
  // of each to lose.
  NodeInput first;
  first.id = 3;
  first.vector = std::vector<float>{1.0f, 2.0f};
  first.fields = {{"old", FieldValue::boolean(true)}};
  ASSERT_TRUE(db.insert_node(std::move(first)).ok());
  link(db, 3, 1);
  link(db, 2, 3);
  // A bare insert under an id already in use replaces the node; nothing of the old one is merged
  // in.
  add_nodes(db, {3});
  GraphNode replaced = must_get(db, 3);
  EXPECT_TRUE(replaced.edges.empty());
  EXPECT_TRUE(replaced.fields.empty());
  EXPECT_FALSE(replaced.vector.has_value());
  // Node 1 still has the mirror of 3 to 1, and node 2 the outgoing entry of 2 to 3. After a
  // replacement an entry therefore does not prove that its counterpart exists.
  EXPECT_EQ(must_get(db, 1).edges.size(), 1u);
  EXPECT_EQ(must_get(db, 2).edges.size(), 1u);

  // A node that does not exist is a successful read with an empty optional. Deleting it succeeds
  // too, so the status of delete_node does not tell whether there was a node.
  auto absent = db.get_node(999);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(db.delete_node(999, "manual deletion").ok());
  ASSERT_TRUE(db.delete_node(1, "manual deletion").ok());
  EXPECT_FALSE(db.get_node(1)->has_value());
}

TEST_P(GraphOpsTest, AddEdgeStoresEntryAndMirrorAndInternsLabels) {
  EmbeddedDb db = rig.open();
  add_nodes(db, {1, 2, 3});
  {
    // The edge below passes neither time nor weight: the time comes from this clock, the weight
    // from the default of 1.0. The later edges give their own times and need no clock.
    sdk_testing::TestClock clock(1'700'000'123'456);
    ASSERT_TRUE(db.add_edge(1, 2, "knows", std::nullopt, std::nullopt).ok());
  }
  ASSERT_TRUE(db.add_edge(2, 3, "likes", 0.25f, 77).ok());
  // The same edge is added twice on purpose. Edges are not deduplicated by ends, label, weight or
  // time, so each call appends one more entry and one more mirror.
  ASSERT_TRUE(db.add_edge(1, 2, "knows", 2.0f, 5).ok());
  ASSERT_TRUE(db.add_edge(1, 2, "knows", 2.0f, 5).ok());
  // Both entries of a self-loop land on the one node, the outgoing one first. They are appended to
  // a single copy and stored by one insert; two separate copies would lose one of them.
  ASSERT_TRUE(db.add_edge(3, 3, "self", 1.5f, 9).ok());
  {
    auto e = engine_of(db);
    // Held in a block of its own because get_node locks the same mutex to name the labels; calling
    // it with the lock still held would lock a std::mutex twice in one thread.
    std::lock_guard<std::mutex> g(e->labels.mu);
    EXPECT_EQ(e->labels.value.find("knows"), std::optional<uint32_t>(0));
    EXPECT_EQ(e->labels.value.find("likes"), std::optional<uint32_t>(1));
    EXPECT_EQ(e->labels.value.find("self"), std::optional<uint32_t>(2));
    // Five edges but three labels: a known name gets its old id back.
    EXPECT_EQ(e->labels.value.size(), 3u);
  }
  const uint64_t t = 1'700'000'123'456;
  // Entries keep the order of the calls, not of their times: the one stamped t stands before those
  // stamped 5.
  EXPECT_EQ(must_get(db, 1).edges,
            (std::vector<GraphEdge>{{2, "knows", t, 1.0f, 0}, {2, "knows", 5, 2.0f, 0},
                                    {2, "knows", 5, 2.0f, 0}}));
  EXPECT_EQ(must_get(db, 2).edges,
            (std::vector<GraphEdge>{{1, "knows", t, 1.0f, 1}, {3, "likes", 77, 0.25f, 0},
                                    {1, "knows", 5, 2.0f, 1}, {1, "knows", 5, 2.0f, 1}}));
  EXPECT_EQ(must_get(db, 3).edges,
            (std::vector<GraphEdge>{{2, "likes", 77, 0.25f, 1}, {3, "self", 9, 1.5f, 0},
                                    {3, "self", 9, 1.5f, 1}}));
  // The engine's own per-label index is left alone.
  auto raw = engine_of(db)->get(1);
  ASSERT_TRUE(raw.ok() && *raw);
  EXPECT_TRUE((*raw)->label_index.empty());
}

TEST_P(GraphOpsTest, RefusedEdgeLeavesBothNodesAsTheyWere) {
  EmbeddedDb db = rig.open();
  add_nodes(db, {1, 2});
  link(db, 1, 2);
  // A hub at the entry limit, written directly as an engine node.
  EngineNode hub = EngineNode::create(50);
  // Filled exactly to the limit, so a single further entry is one too many. The targets from 1000
  // up are never inserted; the engine's own insert accepts that, whereas add_edge looks up both
  // ends.
  for (uint32_t i = 0; i < kEdgeCountLimit; ++i) hub.edges.push_back(NodeEdge{1000 + i, 0, 1.0f, false, 1});
  ASSERT_TRUE(engine_of(db)->insert(hub).ok());
  // Whole stored records are compared, so a change in any part of a node shows, not just a new
  // edge.
  const auto before1 = stored_record(db, 1);
  const auto before2 = stored_record(db, 2);
  const auto before_hub = stored_record(db, 50);
  ASSERT_TRUE(before1 && before2 && before_hub);

  struct Case {
    const char* name;
    NodeId from, to;
    ZolvaErrorKind kind;
    std::string message;
  };
  // An empty message means that only the kind is compared. In the edge from 1 to the hub, node 1
  // alone would be accepted, so add_edge has to check both nodes before its first insert;
  // otherwise node 1 would keep an entry without a mirror.
  const std::vector<Case> cases = {
      {"missing source", 9, 1, ZolvaErrorKind::kNodeNotFound, "Node not found: 9"},
      {"missing target", 1, 8, ZolvaErrorKind::kNodeNotFound, "Node not found: 8"},
      {"both missing reports the source", 9, 8, ZolvaErrorKind::kNodeNotFound, "Node not found: 9"},
      {"from the full hub", 50, 2, ZolvaErrorKind::kEdgeCountOverflow, ""},
      {"to the full hub", 1, 50, ZolvaErrorKind::kEdgeCountOverflow, ""},
      {"self-loop on the full hub", 50, 50, ZolvaErrorKind::kEdgeCountOverflow, ""},
  };
  for (const Case& c : cases) {
    // The first attempt has already interned the label, so the second one reaches the refusal with
    // a known label.
    for (int attempt = 0; attempt < 2; ++attempt) {  // a retry stores nothing either
      auto s = db.add_edge(c.from, c.to, "new-" + std::string(c.name), 1.0f, 1);
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().kind(), c.kind) << c.name << ": " << s.error().message();
      if (!c.message.empty()) {
        EXPECT_EQ(s.error().message(), c.message) << c.name;
      }
    }
    EXPECT_EQ(stored_record(db, 1), before1) << c.name;
    EXPECT_EQ(stored_record(db, 2), before2) << c.name;
    EXPECT_EQ(stored_record(db, 50), before_hub) << c.name;
  }
  // A refused edge must not create the end it did not find.
  EXPECT_FALSE(stored_record(db, 8).has_value());
  EXPECT_FALSE(stored_record(db, 9).has_value());
  // A failing call's label stays interned.
  auto e = engine_of(db);
  std::lock_guard<std::mutex> g(e->labels.mu);
  // The label is interned before the nodes are looked up, so even a refused edge uses up a label
  // id.
  EXPECT_TRUE(e->labels.value.find("new-missing target").has_value());
}

TEST_P(GraphOpsTest, ReadOnlyAndClosedHandles) {
  if (GetParam() == Setup::kMemory) GTEST_SKIP() << "a read-only open needs a directory";
  {
    // Nodes, edge and label are written through a writable handle, which is closed before the same
    // directory is opened read-only.
    EmbeddedDb db = rig.open();
    add_nodes(db, {1, 2});
    link(db, 1, 2, "known");
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb ro = rig.open(/*read_only=*/true);
  const std::string refusal = "Validation error on read_only";
  // The ASSERT returns from this lambda only, so a call that wrongly succeeds is reported and the
  // remaining calls are still tried.
  auto expect_refused = [&](const ZolvaStatus& s, const char* what) {
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_EQ(s.error().kind(), ZolvaErrorKind::kValidation) << what;
    EXPECT_NE(s.error().message().find(refusal), std::string::npos) << s.error().message();
  };
  NodeInput in;
  in.id = 3;
  // Passed as a copy, because the closed handle further down inserts the same input again.
  expect_refused(ro.insert_node(in), "insert_node");
  expect_refused(ro.delete_node(1, "r"), "delete_node");
  expect_refused(ro.add_edge(1, 2, "unseen", std::nullopt, std::nullopt), "add_edge");
  {
    auto e = engine_of(ro);
    std::lock_guard<std::mutex> g(e->labels.mu);
    // Here the label must be absent: add_edge asks whether the handle is writable before it
    // interns anything, unlike a refusal for a node that is not found, which comes after.
    EXPECT_FALSE(e->labels.value.find("unseen").has_value());
  }
  EXPECT_EQ(must_get(ro, 1).edges.at(0).label, "known");
  // Reads still work on this handle. The walk lists its root first and then follows the outgoing
  // entry from 1 to 2.
  auto r = ro.graph_bfs(std::vector<NodeId>{1}, 5, Direction::kForward);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<NodeId>{1, 2}));
  // The engine refuses recovery on a read-only database.
  auto rec = ro.recover_archived_nodes(500);
  ASSERT_FALSE(rec.ok());
  EXPECT_NE(rec.error().message().find("read-only"), std::string::npos) << rec.error().message();
  ASSERT_TRUE(ro.close().ok());
  // Once closed, the handle still gives the read-only refusal, so that check comes ahead of the
  // one for the engine. The closed writable handle below reports the engine instead.
  expect_refused(ro.add_edge(1, 2, "x", std::nullopt, std::nullopt), "closed read-only add_edge");

  EmbeddedDb db = rig.open();
  ASSERT_TRUE(db.close().ok());
  const std::vector<NodeId> roots{1};
  // The outcomes are collected first and checked in one loop, since they must all carry the same
  // message. The number printed on a failure is the position in this list, counted from 0.
  std::vector<ZolvaStatus> results;
  results.push_back(db.insert_node(in));
  results.push_back(db.delete_node(1, "r"));
  results.push_back(db.add_edge(1, 2, "x", std::nullopt, std::nullopt));
  // Reads return different value types; reducing each to its status lets them share one vector.
  results.push_back(sdk_testing::status_of(db.get_node(1)));
  results.push_back(sdk_testing::status_of(db.graph_bfs(roots, 3, Direction::kBoth)));
  results.push_back(sdk_testing::status_of(db.graph_dfs(roots, 3, Direction::kBoth)));
  results.push_back(sdk_testing::status_of(db.graph_bfs_filtered(roots, 3, Direction::kBoth, {}, std::nullopt)));
  results.push_back(sdk_testing::status_of(db.graph_topological_sort(roots)));
  results.push_back(sdk_testing::status_of(db.graph_is_dag(roots)));
  results.push_back(sdk_testing::status_of(db.graph_page_rank(roots, 10, 0.85, 1e-6)));
  results.push_back(sdk_testing::status_of(db.graph_degree_centrality(roots)));
  results.push_back(sdk_testing::status_of(db.recover_archived_nodes(1)));
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].ok()) << i;
    EXPECT_EQ(results[i].error().message(), "Engine not initialized") << i;
  }
}

TEST_P(GraphOpsTest, LabelsSurviveReopenAndDropWithoutFlush) {
  if (!rig.persistent()) GTEST_SKIP() << "memory mode keeps nothing";
  for (bool close_first : {true, false}) {
    // Each pass gets a database of its own. Edges and label ids left by the first pass would
    // change both the lists and the id expected in the second.
    GraphDb fresh(GetParam());
    {
      EmbeddedDb db = fresh.open();
      add_nodes(db, {1, 2, 3});
      link(db, 1, 2, "alpha");
      link(db, 2, 3, "beta");
      link(db, 3, 1, "alpha");
      if (close_first) {
        ASSERT_TRUE(db.close().ok());
      }
      // Otherwise dropped here without a flush.
    }
    EmbeddedDb db = fresh.open();
    // Edges store label ids, not names, so these names appear only if the label table came back
    // too. Without it the entries would read as unknown.
    EXPECT_EQ(must_get(db, 1).edges,
              (std::vector<GraphEdge>{{2, "alpha", 1000, 1.0f, 0}, {3, "alpha", 1000, 1.0f, 1}}))
        << close_first;
    EXPECT_EQ(must_get(db, 2).edges,
              (std::vector<GraphEdge>{{1, "alpha", 1000, 1.0f, 1}, {3, "beta", 1000, 1.0f, 0}}))
        << close_first;
    link(db, 1, 3, "gamma");
    auto e = engine_of(db);
    std::lock_guard<std::mutex> g(e->labels.mu);
    // The reloaded table holds alpha as 0 and beta as 1, so the next new label must be 2. A table
    // that began again at 0 would give gamma an id that stored edges already use for alpha.
    EXPECT_EQ(e->labels.value.find("gamma"), std::optional<uint32_t>(2)) << close_first;
  }
}

TEST_P(GraphOpsTest, RecoverArchivedNodesGivesViewsInTheEnginesOrder) {
  EmbeddedDb db = rig.open();
  auto e = engine_of(db);
  // Interned first because the archived bytes carry the label's id, and the recovered view finds
  // the name through the same table.
  const uint32_t belonged = *e->intern_label("belonged_to");
  auto archived = [&](NodeId id) {
    EngineNode n = EngineNode::create(id);
    // No alive bit is archived, yet the views below must be alive and hot, so recovery has to set
    // that state and not hand out the archived one.
    n.flags = 0;
    n.set_field("k", FieldValue::integer(static_cast<int64_t>(id)));
    // This outgoing entry ties the node to summary 500; asking for 501 further down finds neither
    // node.
    n.edges.push_back(NodeEdge{500, belonged, 1.0f, false, 10});
    std::string out;
    BinaryWriter w(&out);
    encode_node(w, n);
    return out;
  };
  // Key b holds node 4 and is written first, key a holds node 9. Key order therefore gives 9 then
  // 4, while the order of writing or of ids would give 4 then 9.
  ASSERT_TRUE(e->kv_put(Partition::kTombstoneStorage, "b", archived(4)).ok());
  ASSERT_TRUE(e->kv_put(Partition::kTombstoneStorage, "a", archived(9)).ok());
  auto got = db.recover_archived_nodes(500);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, NodeId{9});  // key order of the archive
  EXPECT_EQ((*got)[1].id, NodeId{4});
  for (const GraphNode& n : *got) {
    EXPECT_EQ(n.tier, Tier::kHot);
    EXPECT_TRUE(n.is_alive);
    EXPECT_EQ(n.edges, (std::vector<GraphEdge>{{500, "belonged_to", 10, 1.0f, 0}}));
    // Read back through the handle: recovery must store the nodes in the graph again, not just
    // return them.
    EXPECT_EQ(must_get(db, n.id).fields.at("k"), FieldValue::integer(static_cast<int64_t>(n.id)));
  }
  // A summary without archived nodes gives a successful empty list, not an error.
  auto none = db.recover_archived_nodes(501);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A graph node carrying record fields is a record no record index names:
// from its insert on, count walks the namespace index as listing does
// instead of counting the records the nodes hold. Plain graph nodes leave
// the count's shortcut in place; a recovery of archived nodes, which may be
// records, does not.
TEST_P(GraphOpsTest, RecordFieldsWrittenAsGraphNodesEnterNoCount) {
  EmbeddedDb db = rig.open();
  auto e = engine_of(db);
  ASSERT_TRUE(db.put(sdk_testing::make_input("n", "listed")).ok());
  // Bound by reference, so each load below sees the flag as the latest call left it.
  auto& proven = e->index_locks.namespace_index_proven;
  EXPECT_TRUE(proven.load());
  // Bare nodes have no reserved field name, which is what insert_node looks for before it clears
  // the flag.
  add_nodes(db, {1});
  EXPECT_TRUE(proven.load());

  const NodeId id = record_node_id("n", "unlisted");
  auto listed = db.get("n", "listed");
  ASSERT_TRUE(listed.ok() && listed->has_value());
  // A record read from the store serves as the pattern, so the fields are those of a real record.
  // Key and node id are changed together, because the id is derived from namespace and key.
  MemoryRecord unlisted = **listed;
  unlisted.key = "unlisted";
  unlisted.node_id = id;
  NodeInput in;
  in.id = id;
  in.fields = unlisted.into_node().fields;
  ASSERT_TRUE(db.insert_node(std::move(in)).ok());
  // insert_node clears the flag before it stores the node, so a count running at the same time
  // does not rely on the shortcut once the node is there.
  EXPECT_FALSE(proven.load());
  // Two nodes now carry records of this namespace, but the index names one of them. Count and list
  // must agree on 1.
  EXPECT_EQ(*db.count("n", std::nullopt), 1u);
  MemoryListOptions all;
  all.limit = 10;
  EXPECT_EQ(db.list("n", all)->records.size(), 1u);

  proven.store(true);  // as a fresh open would find it again after a rebuild
  // Nothing is archived here, and the flag is cleared all the same: the handle does so before it
  // asks the engine, whatever is then found.
  ASSERT_TRUE(db.recover_archived_nodes(500).ok());
  EXPECT_FALSE(proven.load());
}

// The fault setup is not in this list; the test below builds it itself. The setup's name becomes
// part of each test's name.
INSTANTIATE_TEST_SUITE_P(Setups, GraphOpsTest,
                         ::testing::Values(Setup::kMemory, Setup::kDurable, Setup::kMorva),
                         [](const auto& info) { return std::string(graph_testing::setup_name(info.param)); });

// Errors of the engine's reads reach the caller unchanged.
TEST(GraphOpsFaultTest, EngineErrorsPassUnchanged) {
  GraphDb rig(Setup::kFault);
  {
    EmbeddedDb db = rig.open();
    add_nodes(db, {1, 2});
    link(db, 1, 2);
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb db = rig.open();  // an empty node cache: reads reach the backend
  // Set again before each call under test, so that the plain reads between them are not the ones
  // that fail.
  rig.fault->fail_gets = 1;
  auto got = db.get_node(1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ZolvaErrorKind::kBackend);
  EXPECT_NE(got.error().message().find("injected get failure"), std::string::npos);
  const auto before = stored_record(db, 1);
  rig.fault->fail_gets = 1;
  // Both nodes are read before the first insert, so a failed read ends the call with node 1
  // unchanged.
  auto edge = db.add_edge(1, 2, "L", std::nullopt, std::nullopt);
  ASSERT_FALSE(edge.ok());
  EXPECT_NE(edge.error().message().find("injected get failure"), std::string::npos);
  EXPECT_EQ(stored_record(db, 1), before);
  // The walk reads its nodes in batches, and batch reads have a failure setting of their own.
  rig.fault->fail_multi_gets = 1;
  auto walk = db.graph_bfs(std::vector<NodeId>{1}, 3, Direction::kForward);
  ASSERT_FALSE(walk.ok());
  EXPECT_NE(walk.error().message().find("injected batch read failure"), std::string::npos);
}

}  // namespace
}  // namespace zv
