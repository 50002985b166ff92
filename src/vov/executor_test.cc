/*
 * Runs statements as text against a fresh in-memory engine and checks what they answer, store, log
 * and refuse. Most tests share a fixture that stores nodes directly, sends the text through
 * execute_hybrid and compares ids, fields or error messages. Others call the plan estimate, the
 * temperature cap or the memory reservation themselves, or inject backend faults. The reserved
 * byte count belongs to the whole process, so several tests check that it is back at zero once a
 * statement has ended, whether it ran or failed.
 */
#include "src/vov/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/log.h"
#include "src/record/node_key.h"
#include "src/search/testing/recording_index.h"
#include "src/storage/field_stats.h"
#include "src/storage/testing/engine_fixture.h"
#include "src/vov/parser.h"
#include "src/vov/query_memory.h"
#include "src/vov/testing/bound_statements.h"
#include "src/vov/testing/fixture_graph.h"
#include "platform/testing/small_stack.h"

namespace zv::vov {
namespace {

class ExecutorTest : public ::testing::Test {
 protected:
  std::shared_ptr<StorageEngine> engine = zv::testing::memory_engine();
  // Must stay below `engine`: members are initialised in declaration order, and this one copies
  // the pointer.
  Executor exec{engine};

  QueryResult run(std::string_view text) {
    auto r = exec.execute_hybrid(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(*r) : QueryResult{};
  }
  // A write has no read part; that is recorded as a failure and gives an empty list.
  std::vector<EngineNode> rows(std::string_view text) {
    QueryResult r = run(text);
    EXPECT_NE(r.read(), nullptr) << text;
    return r.read() ? r.read()->nodes : std::vector<EngineNode>{};
  }
  // Keeps the order in which the query returns its rows, so comparisons against a list check order
  // as well as content.
  std::vector<uint64_t> ids(std::string_view text) {
    std::vector<uint64_t> out;
    for (const EngineNode& n : rows(text)) out.push_back(static_cast<uint64_t>(n.id));
    return out;
  }
  // For statements that must be refused. One that succeeds is recorded as a failure and yields the
  // error "succeeded", which the caller's own checks then reject.
  ZolvaError fails(std::string_view text) {
    auto r = exec.execute_hybrid(text);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? ZolvaError::vov("succeeded") : r.error();
  }
  // Goes straight to the engine, past the parser and executor, so a test can choose the confidence
  // and the variant of each field. The ASSERT leaves only this helper; the calling test continues.
  void store(NodeId id, zv::FieldMap fields, float confidence = 1.0f) {
    EngineNode n = EngineNode::create(id);
    n.fields = std::move(fields);
    n.confidence_score = confidence;
    ASSERT_TRUE(engine->insert(n).ok());
  }
  // An empty result means the node is absent; an engine error also gives an empty result but is
  // recorded as a failure.
  std::optional<EngineNode> get(NodeId id) {
    auto r = engine->get(id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
};

FieldValue str(std::string s) { return FieldValue::string(std::move(s)); }
FieldValue num(int64_t v) { return FieldValue::integer(v); }

// The no-break space (U+00A0) and the ideographic space (U+3000) are trimmed like ASCII blanks, so
// a parenthesis behind them still counts as the first character.
TEST_F(ExecutorTest, ListSyntaxRefusedOnlyAsFirstCharacter) {
  for (std::string_view text : {"(match x)", "  \t\n(x", "\u00a0(x", "\u3000(x"}) {
    ZolvaError e = fails(text);
    EXPECT_EQ(e.kind(), ZolvaErrorKind::kVov) << text;
    EXPECT_NE(e.message().find(kListSyntaxMessage), std::string::npos) << e.message();
  }
  // Later on, a parenthesis is VOV text (a subquery condition).
  store(1, {{"type", str("Person")}, {"age", num(3)}});
  // The subquery yields age 3 from node 1, and the outer condition then matches the same node.
  EXPECT_EQ(ids("  SELECT * FROM Person WHERE age = (SELECT age FROM Person)"),
            std::vector<uint64_t>{1});
}

TEST_F(ExecutorTest, UnreadRestIsRefusedAndNothingRuns) {
  // Node 7 satisfies the readable start of the age conditions and is the target of the DELETE, so
  // a statement that ran in spite of its unread rest would show.
  store(7, {{"type", str("Person")}, {"age", num(30)}});
  const char* texts[] = {
      "MATCH Person WHERE age = e5",          "MATCH Person WHERE age = 30 OR age < 1",
      "MATCH Person AS p",                    "MATCH Person;",
      "DELETE NODE#7 garbage",                "SELECT * FROM Person JOIN",
  };
  for (const char* text : texts) {
    ZolvaError e = fails(text);
    ASSERT_EQ(e.kind(), ZolvaErrorKind::kVovParse) << text << ": " << e.message();
    const auto* p = e.as<ZolvaError::VovParse>();
    EXPECT_EQ(p->msg.rfind("Parsing Error: ", 0), 0u) << p->msg;
    EXPECT_NE(p->msg.find("code: Eof"), std::string::npos) << p->msg;
  }
  // "DELETE NODE#7" is complete before "garbage", so the node survives only because the rest is
  // checked before anything runs.
  EXPECT_TRUE(get(7).has_value());
  ZolvaError first = fails("  MATCH Person WHERE age = e5");
  EXPECT_EQ(first.as<ZolvaError::VovParse>()->line, 1u);
  // "MATCH Person" takes columns 1 to 12, so the unread rest begins at the blank before WHERE.
  // With the two leading blanks counted it would be 15.
  EXPECT_EQ(first.as<ZolvaError::VovParse>()->col, 13u);  // counted after the trim
  // Trailing White_Space is no rest.
  EXPECT_EQ(ids("MATCH Person WHERE age = 30 \n\u00a0").size(), 1u);
  EXPECT_TRUE(run("DELETE NODE#7  \n").write());
  EXPECT_FALSE(get(7).has_value());
}

// Only the exact spelling "Conflict" followed by # is refused. The lower-case form, and the bare
// name without a number, run as ordinary scans and find nothing here.
TEST_F(ExecutorTest, ConflictScanRefusedCaseSensitively) {
  ZolvaError e = fails("MATCH Conflict#12");
  EXPECT_EQ(e.kind(), ZolvaErrorKind::kVov);
  EXPECT_NE(e.message().find(kConflictScanMessage), std::string::npos);
  EXPECT_EQ(query_memory_in_use(), 0u);
  EXPECT_TRUE(ids("MATCH conflict#1").empty());
  EXPECT_TRUE(ids("MATCH Conflict").empty());
}

TEST_F(ExecutorTest, WritesAndTheirMessages) {
  // The field list is applied after TYPE, so its own "type" wins: the node is stored as Robot, not
  // Person.
  QueryResult ins = run(R"(INSERT NODE#42 TYPE Person {type = "Robot", text = "hi"} VECTOR [1.0, 2.0])");
  ASSERT_TRUE(ins.write());
  EXPECT_EQ(*ins.write(), (QueryWrite{1, "Node 42 inserted.", NodeId{42}}));
  std::optional<EngineNode> n = get(42);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->fields.at("type"), str("Robot"));
  EXPECT_TRUE(n->flags & kNodeFlagHasVector);
  ASSERT_NE(n->vector.as_f32(), nullptr);
  EXPECT_EQ(*n->vector.as_f32(), (std::vector<float>{1.0f, 2.0f}));

  store(2, {{"type", str("Office")}});
  QueryResult rel = run(R"(RELATE NODE#42 --"works_at"--> NODE#2)");
  ASSERT_TRUE(rel.write());
  EXPECT_EQ(rel.write()->message, "Edge related from 42 to 2.");
  n = get(42);
  ASSERT_EQ(n->edges.size(), 1u);
  EXPECT_EQ(n->edges[0].target, NodeId{2});
  EXPECT_EQ(n->edges[0].weight, 1.0f);
  // The edge is kept on the source node alone; the target is read to check that it exists but is
  // not stored again.
  EXPECT_TRUE(get(2)->edges.empty());

  QueryResult upd = run("UPDATE NODE#42 SET age = 5");
  EXPECT_EQ(upd.write()->message, "Node 42 updated.");
  // UPDATE merges into the stored node, so fields it does not name, the edge and the vector flag
  // must all survive.
  n = get(42);
  EXPECT_EQ(n->fields.at("age"), num(5));
  EXPECT_EQ(n->fields.at("type"), str("Robot"));
  EXPECT_EQ(n->edges.size(), 1u);
  EXPECT_TRUE(n->flags & kNodeFlagHasVector);

  // Thread 99 has no stored node here: insert_message links to the thread's id without reading it.
  QueryResult msg = run(R"(INSERT MESSAGE USER "hello" TO THREAD#99)");
  ASSERT_TRUE(msg.write());
  EXPECT_EQ(msg.write()->affected_nodes, 2u);
  const NodeId mid = *msg.write()->node_id;
  EXPECT_EQ(msg.write()->message,
            "Message " + node_id_to_string(mid) + " inserted and linked to Thread 99.");
  std::optional<EngineNode> m = get(mid);
  ASSERT_TRUE(m);
  // The keyword USER is stored as the lower-case role "user".
  EXPECT_EQ(m->fields.at("role"), str("user"));
  EXPECT_EQ(m->fields.at("content"), str("hello"));
  EXPECT_EQ(m->fields.at("type"), str("Message"));
  ASSERT_EQ(m->edges.size(), 1u);
  EXPECT_EQ(m->edges[0].target, NodeId{99});

  QueryResult del = run("DELETE NODE#42");
  EXPECT_EQ(del.write()->message, "Node 42 deleted.");
  EXPECT_FALSE(get(42));
}

TEST_F(ExecutorTest, WriteRefusals) {
  EXPECT_EQ(fails("UPDATE NODE#7 SET a = 1").message(), "node not found: 7");
  store(1, {});
  // The source is looked up first, so its absence is reported under a name of its own, before the
  // target is considered.
  EXPECT_EQ(fails(R"(RELATE NODE#5 --"x"--> NODE#1)").message(), "source_node not found: 5");
  EXPECT_EQ(fails(R"(RELATE NODE#1 --"x"--> NODE#5)").message(), "target_node not found: 5");
  // A tombstone put in by hand. The same RELATE now names a deleted target instead of one that is
  // merely missing.
  ASSERT_TRUE(engine->backend->put(Partition::kTombstones, node_key(5), "").ok());
  EXPECT_EQ(fails(R"(RELATE NODE#1 --"x"--> NODE#5)").message(), "tombstone_node not found: 5");
  // Refusals come before the source is stored, so node 1 gains no edge.
  EXPECT_TRUE(get(1)->edges.empty());
}

TEST_F(ExecutorTest, MessageIdsNeverCollideNorReplaceNodes) {
  // 2^60 µs lies far beyond the real clock, so ids handed out earlier from the real time stay
  // below it, and this executor's stopped clock sets the first id.
  Executor fixed(engine, ExecutorSeams{[] { return uint64_t{1} << 60; }});
  auto first = fixed.execute_hybrid(R"(INSERT MESSAGE USER "a" TO THREAD#1)");
  ASSERT_TRUE(first.ok());
  const NodeId a = *first->write()->node_id;
  // Occupies the very next id. The second message is offered a + 1, finds it stored, and moves on
  // to a + 2.
  store(a + 1, {{"keep", num(1)}});
  auto second = fixed.execute_hybrid(R"(INSERT MESSAGE USER "b" TO THREAD#1)");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->write()->node_id, a + 2);
  EXPECT_EQ(get(a + 1)->fields.at("keep"), num(1));
  EXPECT_EQ(get(a)->fields.at("content"), str("a"));
}

TEST_F(ExecutorTest, DiagnosticEvents) {
  log::CaptureSink sink;
  // Filters the captured events by exact message, since other events may be logged by the same
  // statements.
  auto events_saying = [&](std::string_view message) {
    std::vector<log::Event> out;
    for (const log::Event& e : sink.events())
      if (e.message == message) out.push_back(e);
    return out;
  };
  constexpr std::string_view kNoEmbedding = "LLM feature disabled: skipping automatic embedding generation";
  // A "text" field without a vector: the event, and no vector computed.
  run(R"(INSERT NODE#1 TYPE Doc {text = "hello"})");
  std::vector<log::Event> said = events_saying(kNoEmbedding);
  ASSERT_EQ(said.size(), 1u);
  // Spans are listed from the outermost inwards: the text entry point, then the statement it
  // dispatched.
  EXPECT_EQ(said[0].spans, (std::vector<std::string>{"execute_hybrid", "execute_statement"}));
  EXPECT_FALSE(get(1)->flags & kNodeFlagHasVector);
  // A given vector, or no "text" field, needs no word.
  run(R"(INSERT NODE#2 TYPE Doc {text = "hello"} VECTOR [1.0])");
  run(R"(INSERT NODE#3 TYPE Doc {body = "hello"})");
  // Still the one event of the first INSERT; neither later statement added another.
  EXPECT_EQ(events_saying(kNoEmbedding).size(), 1u);

  store(9, {{"type", str("SemanticSummary")}}, 0.1f);
  store(10, {{"type", str("SemanticSummary")}}, 0.9f);
  EXPECT_EQ(ids("MATCH SemanticSummary"), std::vector<uint64_t>{10});
  // Node 9 at 0.1 is dropped with one event naming its id; node 10 at 0.9 passes.
  EXPECT_EQ(events_saying("[Executor] Supervised mode: Low-confidence summary detected (ID 9). Skipping.").size(),
            1u);

  // The refusal must also reach the log as an error event. The loop looks for the message among
  // the field values, whatever the field is called.
  fails("UPDATE NODE#77 SET a = 1");
  bool reported = false;
  for (const log::Event& e : sink.events()) {
    for (const auto& [name, value] : e.fields)
      reported |= e.level == log::Level::kError && value == "node not found: 77";
  }
  EXPECT_TRUE(reported);
}

// Equality compares the variant along with the value: integer 7 does not match the string "7", and
// a list holding "a" does not match the string "a".
TEST_F(ExecutorTest, EqualityNeverMatchesAnotherVariantOrAList) {
  for (NodeId id = 1; id <= 4; ++id) {
    store(id, {{"type", str("Item")}, {"code", num(7)},
               {"tags", FieldValue::list_string({"a"})}});
  }
  EXPECT_TRUE(ids(R"(MATCH Item WHERE code = "7")").empty());
  EXPECT_EQ(ids("MATCH Item WHERE code = 7").size(), 4u);
  EXPECT_TRUE(ids(R"(MATCH Item WHERE tags = "a")").empty());
}

TEST_F(ExecutorTest, RoleFilterTable) {
  store(1, {{"type", str("Doc")}, {"_owner_role", str("user")}});
  store(2, {{"type", str("Doc")}, {"_owner_role", str("User")}});
  store(3, {{"type", str("Doc")}, {"_owner_role", num(1)}});
  store(4, {{"type", str("Doc")}});
  // The role "admin" sees all four, including the node with no owner and the one whose owner is
  // not a string.
  EXPECT_EQ(ids(R"(MATCH Doc ROLE "admin")").size(), 4u);
  // Other roles need an owner string that is exactly equal: "User" differs in case, 1 is an
  // integer, and node 4 has no owner, so they are left out.
  EXPECT_EQ(ids(R"(MATCH Doc ROLE "user")"), std::vector<uint64_t>{1});
  // The role is judged before the projection drops "_owner_role".
  std::vector<EngineNode> fetched = rows(R"(MATCH Doc FETCH type ROLE "user")");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].fields.size(), 1u);
  EXPECT_TRUE(fetched[0].fields.count("type"));
}

// The limit is strict: 0.39 is dropped and 0.4 stays. NaN stays too, because comparing it with the
// limit is false. Node 4 is absent throughout because its type differs in case.
TEST_F(ExecutorTest, SupervisedModeDropsOnlyLowConfidenceSummaries) {
  store(1, {{"type", str("SemanticSummary")}}, 0.39f);
  store(2, {{"type", str("SemanticSummary")}}, 0.4f);
  store(3, {{"type", str("SemanticSummary")}}, std::nanf(""));
  store(4, {{"type", str("semanticsummary")}}, 0.1f);
  EXPECT_EQ(ids("MATCH SemanticSummary"), (std::vector<uint64_t>{2, 3}));
  // The projection keeps only "x", so the filter has to judge the type before the projection
  // removes it.
  EXPECT_EQ(ids("MATCH SemanticSummary FETCH x"), (std::vector<uint64_t>{2, 3}));
  // SELECT does not apply the summary filter, so node 1 is returned as well.
  EXPECT_EQ(ids("SELECT * FROM SemanticSummary"), (std::vector<uint64_t>{1, 2, 3}));
}

// A node is valid up to, but not including, its invalid time: at 1000, node 1 (ends 1000) is out
// and node 2 (ends 1001) is in. A valid time of 0 or of a floating variant does not count and the
// creation time decides, so nodes 3 (2000) and 5 (3000) are still to come. Node 4 has no times and
// is kept.
TEST_F(ExecutorTest, AsOfTable) {
  store(1, {{"type", str("T")}, {"__zolva_valid_at_ms", num(500)}, {"__zolva_invalid_at_ms", num(1000)}});
  store(2, {{"type", str("T")}, {"__zolva_valid_at_ms", num(500)}, {"__zolva_invalid_at_ms", num(1001)}});
  store(3, {{"type", str("T")}, {"__zolva_valid_at_ms", num(0)}, {"__zolva_created_at_ms", num(2000)}});
  store(4, {{"type", str("T")}});
  store(5, {{"type", str("T")}, {"__zolva_valid_at_ms", FieldValue::floating(5.0)},
            {"__zolva_created_at_ms", num(3000)}});
  EXPECT_EQ(ids("MATCH T AS OF 1000"), (std::vector<uint64_t>{2, 4}));
  // Fetching only "type" must not change the answer: the time fields are read before the
  // projection drops them.
  EXPECT_EQ(ids("MATCH T AS OF 1000 FETCH type"), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(ids("SELECT type FROM T AS OF 1000"), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(ids("MATCH T").size(), 5u);
}

// The stored body contains "fox", so the refusals come from the missing query vector and not from
// the data. They hold for a condition standing alone, joined by AND, under the hybrid profile, in
// SELECT and inside a subquery.
TEST_F(ExecutorTest, VectorConditionsRefusedUnlessTheProfileDropsThem) {
  store(1, {{"type", str("Doc")}, {"body", str("red fox")}, {"n", num(1)}});
  const char* texts[] = {
      R"(MATCH Doc WHERE body ~ "fox", min = 0.5)",
      R"(MATCH Doc WHERE n = 1 AND body ~ "fox", min = 0.5)",
      R"(MATCH Doc WHERE body ~ "fox", min = 0.5 AND body ~ "red" PROFILE hybrid)",
      R"(SELECT * FROM Doc WHERE body ~ "fox", min = 0.5)",
      R"(SELECT * FROM Doc WHERE n = (SELECT n FROM Doc WHERE body ~ "fox", min = 0.5))",
  };
  for (const char* text : texts) {
    ZolvaError e = fails(text);
    EXPECT_EQ(e.kind(), ZolvaErrorKind::kVov) << text << ": " << e.message();
    EXPECT_NE(e.message().find("no query vector source for field 'body'"), std::string::npos)
        << e.message();
  }
  EXPECT_EQ(query_memory_in_use(), 0u);
  // The keyword profile drops the vector condition, which leaves a plain scan that returns the
  // node.
  EXPECT_EQ(ids(R"(MATCH Doc WHERE body ~ "fox", min = 0.5 PROFILE keyword)"),
            std::vector<uint64_t>{1});
}

TEST_F(ExecutorTest, EstimateIsTheLargestOperator) {
  for (NodeId id = 1; id <= 3; ++id) zv::testing::store_node(*engine, zv::testing::test_node(id));
  LogicalPlan plan;
  plan.operators.push_back({ScanOp{"*"}});
  plan.operators.push_back({TraverseOp{1, 10, "x"}});
  plan.operators.push_back({LimitOp{5}});
  // The traversal dominates: 1024 bytes x 3 nodes x depth 10 squared = 307,200, against 3,072 for
  // the scan. The estimates are not added up.
  EXPECT_EQ(Executor::estimate_plan_bytes(plan, *engine), 1024u * 3 * 100);
  // The cap applies strictly above 0.8, so this value leaves the depth at 10 and 0.81 cuts it to
  // 3.
  plan.temperature = 0.8f;
  Executor::apply_temperature(plan);
  EXPECT_EQ(plan.operators[1].as<TraverseOp>()->max_depth, 10u);
  plan.temperature = 0.81f;
  Executor::apply_temperature(plan);
  EXPECT_EQ(plan.operators[1].as<TraverseOp>()->max_depth, 3u);
  // With depth 3 the factor is 3 squared, giving 27,648 bytes.
  EXPECT_EQ(Executor::estimate_plan_bytes(plan, *engine), 1024u * 3 * 9);
  plan.operators[1].as<TraverseOp>()->max_depth = 2;  // shallow traversals are never deepened
  plan.temperature = 0.9f;
  Executor::apply_temperature(plan);
  EXPECT_EQ(plan.operators[1].as<TraverseOp>()->max_depth, 2u);
  LogicalPlan empty_scan;
  empty_scan.operators.push_back({ScanOp{"*"}});
  // An empty engine is counted as one node, so a scan still reserves something.
  EXPECT_EQ(Executor::estimate_plan_bytes(empty_scan, *zv::testing::memory_engine()), 1024u);
  EXPECT_EQ(Executor::estimate_plan_bytes(LogicalPlan{}, *engine), 0u);
}

// Admission reads the vector index's node count, so an index reporting a
// size stands in for millions of stored nodes.
TEST_F(ExecutorTest, AdmissionAgainstTheSoftLimit) {
  // Only one node is really stored, so the admitted scans stay cheap however large the reported
  // size is.
  store(1, {{"type", str("Person")}});
  auto index = std::make_shared<search_testing::RecordingIndex>(engine->vector_index());
  engine->swap_vector_index(index);
  struct Case {
    uint64_t nodes;
    const char* text;
    bool admitted;
  };
  // At 30,000 nodes, depth 10 asks for 1024 x 30,000 x 100 = 3,072,000,000 bytes, above the limit
  // of 2,147,483,648. Depth 3 asks for 1024 x 30,000 x 9 = 276,480,000, whether it was written so
  // or capped.
  const Case cases[] = {
      {2097152, "MATCH Person", true},  // 1024 x 2^21 is the limit itself
      {2097153, "MATCH Person", false},
      // 1024 x 30,000 x 10^2 passes the limit; above temperature 0.8 the
      // traversal goes 3 deep and fits.
      {30000, R"(MATCH Person SIGUE 1..10 "knows" WITH TEMPERATURE 0.8)", false},
      {30000, R"(MATCH Person SIGUE 1..10 "knows" WITH TEMPERATURE 0.81)", true},
      {30000, R"(MATCH Person SIGUE 1..3 "knows")", true},
  };
  for (const Case& c : cases) {
    index->set_reported_len(c.nodes);
    auto r = exec.execute_hybrid(c.text);
    EXPECT_EQ(r.ok(), c.admitted) << c.nodes << " " << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kResourceLimit);
      EXPECT_EQ(r.error().message(),
                "Resource limit exceeded: OOM Guard triggered: query exceeds soft memory limit.");
    } else if (std::string_view(c.text).find("SIGUE") == std::string_view::npos) {
      // Rows are counted only for the plain scan; the traversal cases check admission alone.
      EXPECT_EQ(r->read()->nodes.size(), 1u);
    }
    EXPECT_EQ(query_memory_in_use(), 0u);
  }
}

TEST(QueryMemory, SoftLimitIsExactAndReleased) {
  {
    // Takes the whole limit and holds it until the inner scope ends, where its destructor gives
    // the bytes back.
    auto all = QueryMemoryReservation::reserve(kQueryMemorySoftLimit);
    ASSERT_TRUE(all.ok());
    auto one = QueryMemoryReservation::reserve(1);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().message(),
              "Resource limit exceeded: OOM Guard triggered: query exceeds soft memory limit.");
    // The refused byte must not stay counted.
    EXPECT_EQ(query_memory_in_use(), kQueryMemorySoftLimit);
  }
  EXPECT_EQ(query_memory_in_use(), 0u);
  // Too large by itself, even with nothing else reserved; the largest u64 below is refused in the
  // same way.
  EXPECT_FALSE(QueryMemoryReservation::reserve(kQueryMemorySoftLimit + 1).ok());
  EXPECT_FALSE(QueryMemoryReservation::reserve(std::numeric_limits<uint64_t>::max()).ok());
  EXPECT_EQ(query_memory_in_use(), 0u);
}

// A query can fail after its bytes are reserved, either while its operators open or while rows are
// being pulled. Both paths must give the reservation back, or later queries would be refused for
// memory nobody uses.
TEST(ExecutorFaults, ReservationReleasedAfterOpenOrNextFails) {
  optest::FixtureGraph g = optest::make_fixture_graph();
  Executor exec(g.engine);
  auto ok = exec.execute_hybrid("MATCH Person");
  ASSERT_TRUE(ok.ok());
  // The row count without faults, which the repeated query has to reach again.
  const size_t want = ok->read()->nodes.size();
  // The scan's partition walk fails in open, its first tombstone read in
  // next.
  std::atomic<int>* faults[] = {&g.backend->fail_scans, &g.backend->fail_gets};
  const char* messages[] = {"Backend error: injected scan failure", "Backend error: injected get failure"};
  for (int i = 0; i < 2; ++i) {
    *faults[i] = 1;
    auto failed = exec.execute_hybrid("MATCH Person");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), messages[i]);
    EXPECT_EQ(query_memory_in_use(), 0u);
    // Each fault is armed for one failure, so the same statement now succeeds and shows that the
    // failed run left nothing behind.
    auto again = exec.execute_hybrid("MATCH Person");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->read()->nodes.size(), want);
    EXPECT_EQ(query_memory_in_use(), 0u);
  }
}

// The parser's deepest and largest statements run through plan, build,
// open, next, close and release on a small stack.
TEST_F(ExecutorTest, LargestStatementsRunOnASmallStack) {
  store(1, {{"type", str("T")}, {"x", num(1)}, {"id", num(0)}, {"a0", num(0)}, {"z", num(0)}});
  store(2, {{"type", str("U")}, {"y", num(1)}});
  store(3, {{"type", str("P")}, {"a0", num(5)}});
  // Covers depth (subqueries nested to the parser's limit) and width (joins and conditions up to
  // the clause limit), since either could drive recursion.
  const std::string texts[] = {optest::nested_select(kMaxSubqueryDepth, 20),
                               optest::many_joins(kMaxClauseItems),
                               optest::many_conditions(kMaxClauseItems),
                               optest::many_joins(512, 512)};
  for (const std::string& text : texts) {
    bool ran = false;
    // The statement runs on a stack of 512 KiB. Its outcome is carried out in `ran` and judged
    // afterwards.
    ASSERT_TRUE(zv::testing::run_with_stack(512 * 1024, [&] { ran = exec.execute_hybrid(text).ok(); }));
    // These texts are very long, so only the first 80 characters are printed.
    EXPECT_TRUE(ran) << text.substr(0, 80);
    EXPECT_EQ(query_memory_in_use(), 0u);
  }
}

}  // namespace
}  // namespace zv::vov
