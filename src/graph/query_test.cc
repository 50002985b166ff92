/*
 * Runs query-language text through EmbeddedDb::query and checks the results, once per storage
 * setup. write_graph stores a fixed graph of persons, offices and edges, and check_reads states
 * the answers expected from it. Because the two are separate, the same answers can be demanded
 * again from a reopened handle. The remaining tests cover a refused text, a closed handle, and a
 * read-only handle whose refused writes must leave person nodes, field statistics and labels
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/graph/testing/graph_fixture.h"
#include "src/sdk/embedded_db.h"
#include "src/vov/query_memory.h"

namespace zv {
namespace {

using graph_testing::GraphDb;
using graph_testing::Setup;

class QueryTest : public ::testing::TestWithParam<Setup> {
 protected:
  // Lives until the test body has ended, so its temporary directory outlasts each handle opened
  // there and a second open uses the same path.
  GraphDb rig{GetParam()};
};

// A failed or non-write result is reported as a test failure, and an empty QueryWrite is returned
// so the caller keeps running; r is dereferenced only after ok().
QueryWrite must_write(const EmbeddedDb& db, std::string_view text) {
  auto r = db.query(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  EXPECT_TRUE(r.ok() && r->write()) << text;
  return r.ok() && r->write() ? *r->write() : QueryWrite{};
}

std::vector<GraphNode> must_read(const EmbeddedDb& db, std::string_view text) {
  auto r = db.query(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  EXPECT_TRUE(r.ok() && r->read()) << text;
  return r.ok() && r->read() ? r->read()->nodes : std::vector<GraphNode>{};
}

std::vector<uint64_t> ids_of(const std::vector<GraphNode>& nodes) {
  std::vector<uint64_t> out;
  for (const GraphNode& n : nodes) out.push_back(static_cast<uint64_t>(n.id));
  return out;
}

// Bob's age starts at 25 and the closing update makes it 26, the exact bound check_reads filters
// on. Only cid is given a creation time, 5000, for the AS OF read.
void write_graph(const EmbeddedDb& db) {
  const char* writes[] = {
      R"(INSERT NODE#1 TYPE Person {name = "ann", age = 31, city = "oslo", bio = "likes graph theory", _owner_role = "user"})",
      R"(INSERT NODE#2 TYPE Person {name = "bob", age = 25, city = "rome", bio = "cooks pasta", _owner_role = "admin"})",
      R"(INSERT NODE#3 TYPE Person {name = "cid", age = 40, city = "oslo", bio = "graph databases", __zolva_created_at_ms = 5000})",
      R"(INSERT NODE#10 TYPE Office {city = "oslo", floor = 3})",
      R"(INSERT NODE#11 TYPE Office {city = "rome", floor = 1})",
      R"(RELATE NODE#1 --"knows"--> NODE#2)",
      R"(RELATE NODE#2 --"knows"--> NODE#3 WEIGHT 0.5)",
      R"(RELATE NODE#1 --"works_at"--> NODE#10)",
      R"(UPDATE NODE#2 SET age = 26)",
  };
  for (const char* w : writes) must_write(db, w);
  QueryWrite m = must_write(db, R"(INSERT MESSAGE USER "hello" TO THREAD#500)");
  EXPECT_EQ(m.affected_nodes, 2u);
}

void check_reads(const EmbeddedDb& db) {
  EXPECT_EQ(ids_of(must_read(db, "MATCH Person")), (std::vector<uint64_t>{1, 2, 3}));
  // Bob, at 26, meets the age bound and is dropped for his city, rome; ann (31) and cid (40) meet
  // both conditions.
  EXPECT_EQ(ids_of(must_read(db, "MATCH Person WHERE age >= 26 AND city = \"oslo\"")),
            (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(ids_of(must_read(db, "MATCH Person WHERE bio ~ \"graph\"")), (std::vector<uint64_t>{1, 3}));
  // Ages 40, 31 and 26 give the order 3, 1, 2, though age itself is not fetched: the view holds
  // name alone.
  std::vector<GraphNode> ranked = must_read(db, "MATCH Person FETCH name RANK BY age DESC");
  ASSERT_EQ(ids_of(ranked), (std::vector<uint64_t>{3, 1, 2}));
  EXPECT_EQ(ranked[0].fields.size(), 1u);
  EXPECT_EQ(ranked[0].fields.at("name"), FieldValue::string("cid"));
  EXPECT_EQ(ids_of(must_read(db, "MATCH Person ROLE \"user\"")), (std::vector<uint64_t>{1}));
  // Node 3 was created at 5000, after 4000, and drops out; nodes 1 and 2 were inserted without a
  // creation time and stay.
  EXPECT_EQ(ids_of(must_read(db, "MATCH Person AS OF 4000")), (std::vector<uint64_t>{1, 2}));
  // Labels by name; the edge lives on the source only.
  std::vector<GraphNode> ann = must_read(db, "MATCH Person WHERE name = \"ann\"");
  ASSERT_EQ(ann.size(), 1u);
  ASSERT_EQ(ann[0].edges.size(), 2u);
  EXPECT_EQ(ann[0].edges[0].label, "knows");
  EXPECT_EQ(ann[0].edges[1].label, "works_at");
  EXPECT_EQ(ann[0].fields.at("type"), FieldValue::string("Person"));

  // The result ids are those of the Person side: ann and cid meet office 10 on oslo (floor 3), bob
  // meets office 11 on rome (floor 1).
  std::vector<GraphNode> joined =
      must_read(db, "SELECT name, floor FROM Person p JOIN Office o ON p.city = o.city");
  ASSERT_EQ(ids_of(joined), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(joined[0].fields.at("floor"), FieldValue::integer(3));
  EXPECT_EQ(joined[1].fields.at("floor"), FieldValue::integer(1));
  EXPECT_EQ(joined[0].fields.size(), 2u);
  EXPECT_EQ(ids_of(must_read(db, "SELECT name FROM Person WHERE age = (SELECT age FROM Person WHERE name = \"cid\")")),
            (std::vector<uint64_t>{3}));

  auto bfs = db.graph_bfs(std::vector<NodeId>{1}, 5, Direction::kForward);
  ASSERT_TRUE(bfs.ok());
  EXPECT_EQ(bfs->size(), 4u);  // 1, then 2 and 10, then 3
}

TEST_P(QueryTest, EndToEndAndAfterReopen) {
  {
    EmbeddedDb db = rig.open();
    write_graph(db);
    check_reads(db);
    EXPECT_EQ(vov::query_memory_in_use(), 0u);
    ASSERT_TRUE(db.close().ok());
  }
  // Only a setup that keeps its data past the close can be checked a second time.
  if (!rig.persistent()) return;
  EmbeddedDb db = rig.open();
  check_reads(db);
}

TEST_P(QueryTest, RefusalsAndClosedHandle) {
  EmbeddedDb db = rig.open();
  auto lisp = db.query("  (match)");
  ASSERT_FALSE(lisp.ok());
  EXPECT_EQ(lisp.error().kind(), ZolvaErrorKind::kVov);
  ASSERT_TRUE(db.close().ok());
  auto closed = db.query("MATCH Person");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "Engine not initialized");
}

TEST_P(QueryTest, ReadOnlyRefusesEveryWriteAndChangesNothing) {
  if (!rig.persistent()) GTEST_SKIP() << "a read-only open needs a directory";
  {
    EmbeddedDb db = rig.open();
    write_graph(db);
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb ro = rig.open(/*read_only=*/true);
  // Reading stamps a node's access time, so two reads differ there by the
  // clock alone; everything else must be as it was.
  auto read_people = [&] {
    std::vector<GraphNode> nodes = must_read(ro, "SELECT * FROM Person");
    for (GraphNode& n : nodes) n.last_accessed = 0;
    return nodes;
  };
  const std::vector<GraphNode> before = read_people();
  std::shared_ptr<StorageEngine> engine = graph_testing::engine_of(ro);
  auto stats = [&] {
    std::shared_lock lock(engine->field_stats.mu);
    return engine->field_stats.value.fields();
  };
  const auto stats_before = stats();
  // The RELATE texts differ in their label: new_label is not in the stored graph while knows is,
  // so a write that needs a new label and one that does not must both be refused.
  const char* writes[] = {
      R"(INSERT NODE#7 TYPE Person {name = "x"})",  "UPDATE NODE#1 SET age = 1",
      "DELETE NODE#2",                               R"(RELATE NODE#1 --"new_label"--> NODE#3)",
      R"(RELATE NODE#1 --"knows"--> NODE#3)",        R"(INSERT MESSAGE USER "x" TO THREAD#1)",
  };
  for (const char* w : writes) {
    auto r = ro.query(w);
    ASSERT_FALSE(r.ok()) << w;
    EXPECT_NE(r.error().message().find("read"), std::string::npos) << w << ": " << r.error().message();
  }
  EXPECT_EQ(read_people(), before);
  EXPECT_EQ(stats(), stats_before);
  // Taken only after the last read: query locks this same non-recursive mutex for each node it
  // returns, so holding it across read_people would deadlock.
  std::lock_guard<std::mutex> labels(engine->labels.mu);
  EXPECT_FALSE(engine->labels.value.find("new_label").has_value());
}

INSTANTIATE_TEST_SUITE_P(Setups, QueryTest,
                         ::testing::Values(Setup::kMemory, Setup::kDurable, Setup::kMorva),
                         [](const auto& info) { return std::string(graph_testing::setup_name(info.param)); });

}  // namespace
}  // namespace zv
