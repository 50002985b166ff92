// Lean hits against the full ones: the node check agrees with the hit a
// full read makes over hostile nodes, and a hybrid search, which builds
// records only for its page, returns the records the full stages build.
#include "src/search/lean_hits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/record/testing/metadata_bytes.h"
#include "src/record/validation.h"
#include "src/search/dense_stage.h"
#include "src/search/driver.h"
#include "src/search/fusion.h"
#include "src/search/keyword_stage.h"
#include "src/search/ranked_reads.h"
#include "src/search/testing/vector_records.h"

namespace zv::search {
namespace {

using search_testing::fields;
using search_testing::RecordFixture;
using search_testing::vector_record;

// A node that makes a hit in namespace ns under the red filter, so a test that changes one thing
// knows what made the hit go away. Tests that store several nodes give each its own id in place of
// 7.
EngineNode base_node() {
  MemoryRecord r = vector_record("ns", "k", std::vector<float>{1.0f, 2.0f},
                                 fields("color", FieldValue::string("red")));
  r.node_id = 7;
  return r.into_node();
}

// The node stored in `f`'s engine (replacing its metadata value with `bytes`
// when given) and read back as a stored batch of one.
StoredBatch stored(RecordFixture& f, const EngineNode& node,
                   std::optional<std::string> bytes = std::nullopt) {
  // The insert comes first so that the engine holds the whole node; the put then replaces just the
  // value under the node's key. In the other order the insert would write the good value over the
  // crafted bytes.
  EXPECT_TRUE(f.engine().insert(node).ok());
  if (bytes) {
    EXPECT_TRUE(f.engine().backend->put(Partition::kDefault, node_key(node.id), *bytes).ok());
  }
  const NodeId ids[] = {node.id};
  // The batch may come back empty, so callers check its size before they ask about node 0.
  auto batch = f.engine().get_many_stored(ids);
  EXPECT_TRUE(batch.ok());
  return std::move(*batch);
}

// The hit get_many's node of `id` makes, or none when get_many drops it.
std::optional<SearchHit> full_hit(RecordFixture& f, NodeId id, std::string_view ns,
                                  const FieldMap& filters) {
  const NodeId ids[] = {id};
  auto nodes = f.engine().get_many(ids);
  EXPECT_TRUE(nodes.ok());
  if (nodes->empty()) return std::nullopt;
  // The score is the 0.5 the lean calls are given in the agreement tests, so their scores can be
  // compared for equality.
  return hit_of(nodes->front(), ns, filters, 0.5f);
}

// Two pairs are compared for each node, filter and namespace: lean_hit_of against hit_of on the
// node in memory, and lean_hit_of on the stored batch against hit_of on what get_many returns. The
// cases state no expected outcome; what is required is that both sides of a pair agree.
TEST(LeanHits, NodeCheckAgreesWithTheFullHit) {
  const FieldMap none;
  const FieldMap red = fields("color", FieldValue::string("red"));
  const FieldMap blue = fields("color", FieldValue::string("blue"));
  const uint64_t now = record_now_ms();
  struct Case {
    const char* name;
    std::function<void(EngineNode&)> change;
  };
  // Each case makes one change to a good node. Zeta is there for the sorted walk over the fields:
  // an upper-case Z sorts before an underscore, so the walk must step over it to reach names that
  // start with one, while color sorts after them.
  const std::vector<Case> cases = {
      {"as stored", [](EngineNode&) {}},
      {"deleted", [](EngineNode& n) { n.flags |= kNodeFlagDeleted; }},
      {"not alive", [](EngineNode& n) { n.flags &= ~kNodeFlagAlive; }},
      {"no fields", [](EngineNode& n) { n.fields.clear(); }},
      {"no namespace", [](EngineNode& n) { n.fields.erase(std::string(kZolvaNamespace)); }},
      {"other namespace",
       [](EngineNode& n) { n.set_field(std::string(kZolvaNamespace), FieldValue::string("ns2")); }},
      {"namespace not text",
       [](EngineNode& n) { n.set_field(std::string(kZolvaNamespace), FieldValue::integer(1)); }},
      {"key not text",
       [](EngineNode& n) { n.set_field(std::string(kZolvaKey), FieldValue::floating(1.0)); }},
      {"no payload", [](EngineNode& n) { n.fields.erase(std::string(kZolvaPayload)); }},
      {"negative created",
       [](EngineNode& n) { n.set_field(std::string(kZolvaCreatedAt), FieldValue::integer(-1)); }},
      {"updated as text",
       [](EngineNode& n) { n.set_field(std::string(kZolvaUpdatedAt), FieldValue::string("1")); }},
      {"no version", [](EngineNode& n) { n.fields.erase(std::string(kZolvaVersion)); }},
      {"expired",
       [](EngineNode& n) { n.set_field(std::string(kZolvaExpiresAt), FieldValue::integer(1)); }},
      {"expiry 0",
       [](EngineNode& n) { n.set_field(std::string(kZolvaExpiresAt), FieldValue::integer(0)); }},
      {"expiry negative",
       [](EngineNode& n) { n.set_field(std::string(kZolvaExpiresAt), FieldValue::integer(-5)); }},
      {"expiry ahead",
       [now](EngineNode& n) {
         // One hour ahead in milliseconds, so the node cannot expire while the test runs.
         n.set_field(std::string(kZolvaExpiresAt), FieldValue::integer(int64_t(now + 3600000)));
       }},
      {"colour blue", [](EngineNode& n) { n.set_field("color", FieldValue::string("blue")); }},
      {"colour as list",
       [](EngineNode& n) { n.set_field("color", FieldValue::list_string({"red"})); }},
      {"no colour", [](EngineNode& n) { n.fields.erase("color"); }},
      {"metadata sorting first", [](EngineNode& n) { n.set_field("Zeta", FieldValue::integer(1)); }},
      {"reserved fields only",
       [](EngineNode& n) {
         n.fields.erase("color");
         // The custom field goes too, since the change is also run on nodes that were given it.
         n.fields.erase("__zolva_custom");
       }},
  };
  // Filters on a reserved name never match (the record's metadata leaves
  // them out); an unreserved name under the reserved prefix is metadata.
  const std::vector<FieldMap> filters = {
      none, red, blue,
      fields(std::string(kZolvaKey), FieldValue::string("k")),
      fields("__zolva_custom", FieldValue::integer(1)),
      fields("__zolva_custom", FieldValue::floating(1.0)),
      fields("Zeta", FieldValue::integer(1))};
  // One engine holds the nodes of all cases, so each needs its own id: 21 cases, with and without
  // the custom field, take 100 to 141.
  RecordFixture engine;
  NodeId next_id = 100;
  for (const Case& c : cases) {
    for (bool custom : {false, true}) {
      EngineNode node = base_node();
      node.id = next_id++;
      if (custom) node.set_field("__zolva_custom", FieldValue::integer(1));
      // The change is made after the custom field is set; otherwise the cases that clear or erase
      // fields would get it back.
      c.change(node);
      // The node as read from storage, its fields checked in their bytes.
      const StoredBatch batch = stored(engine, node);
      for (size_t f = 0; f < filters.size(); ++f) {
        // Asking for ns2 as well gives the node moved to that namespace a hit to agree on, and
        // shows that the others are refused there.
        for (std::string_view ns : {"ns", "ns2"}) {
          const std::string where = std::string(c.name) + ", custom field " +
                                    std::to_string(custom) + ", filter " + std::to_string(f) +
                                    ", ns " + std::string(ns);
          const std::optional<SearchHit> full = hit_of(node, ns, filters[f], 0.5f);
          const std::optional<SearchHit> lean = lean_hit_of(node, ns, filters[f], 0.5f);
          ASSERT_EQ(lean.has_value(), full.has_value()) << where;
          const std::optional<SearchHit> read_full = full_hit(engine, node.id, ns, filters[f]);
          // A node the batch read left out counts as no hit, which must match get_many dropping
          // it.
          const std::optional<SearchHit> read_lean =
              batch.size() == 1 ? lean_hit_of(batch, 0, ns, filters[f], 0.5f) : std::nullopt;
          ASSERT_EQ(read_lean.has_value(), read_full.has_value()) << where;
          // Pointers to the optionals let one loop body check both pairs without copying hits. The
          // asserts above have shown that both sides of a pair are present or absent together, so
          // testing the lean side is enough before reading either.
          for (const auto& [l, h] : {std::pair{&lean, &full}, std::pair{&read_lean, &read_full}}) {
            if (!*l) continue;
            EXPECT_EQ((*l)->record.ns, (*h)->record.ns) << where;
            EXPECT_EQ((*l)->record.key, (*h)->record.key) << where;
            EXPECT_EQ((*l)->record.node_id, (*h)->record.node_id) << where;
            EXPECT_EQ((*l)->score, (*h)->score) << where;
          }
        }
      }
    }
  }
}

// Stored bytes the encoder never writes: a name given twice (decoding keeps
// the later value), names out of order, a payload that is not UTF-8, a
// truncated value, bytes after the value. The check in place agrees with
// the read that decodes the node, and a completed hit is that node's record.
TEST(LeanHits, StoredBytesCheckAgreesWithTheDecodedNode) {
  const EngineNode node = base_node();
  // The node's fields encoded in the given order, then no edges, a stamp and
  // no aux stamp.
  const auto encoded = [&](std::vector<std::pair<std::string, FieldValue>> entries,
                           std::string tail = "") {
    return testing::metadata_with_entries(entries, 5) + tail;
  };
  // A vector, since the node's own field map can hold neither a repeated name nor another order.
  std::vector<std::pair<std::string, FieldValue>> fields_in_order(node.fields.begin(),
                                                                  node.fields.end());
  // Appends to a copy, so the added entry comes after the node's own field of that name and is the
  // one decoding keeps. With a second namespace of ns2, for example, the node belongs to ns2 and
  // no longer to ns.
  const auto with = [&](std::string name, FieldValue v) {
    auto e = fields_in_order;
    e.emplace_back(std::move(name), std::move(v));
    return e;
  };
  auto reversed = fields_in_order;
  std::reverse(reversed.begin(), reversed.end());
  std::string bad_utf8 = encoded(with(std::string(kZolvaPayload), FieldValue::string("x")));
  // The added payload is the last field and three bytes follow the fields, which puts its single
  // byte fourth from the end. The byte 0xff occurs nowhere in valid UTF-8.
  bad_utf8[bad_utf8.size() - 4] = char(0xff);  // the payload's one byte
  std::string truncated = encoded(fields_in_order);
  // Four bytes are one more than follow the fields, so the cut reaches into the last field.
  truncated.resize(truncated.size() - 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"as encoded", encoded(fields_in_order)},
      {"names reversed", encoded(reversed)},
      {"namespace again, other", encoded(with(std::string(kZolvaNamespace), FieldValue::string("ns2")))},
      {"namespace again, same", encoded(with(std::string(kZolvaNamespace), FieldValue::string("ns")))},
      {"key again, not text", encoded(with(std::string(kZolvaKey), FieldValue::integer(3)))},
      {"colour again, blue", encoded(with("color", FieldValue::string("blue")))},
      {"version again, negative", encoded(with(std::string(kZolvaVersion), FieldValue::integer(-1)))},
      {"payload not UTF-8", bad_utf8},
      {"truncated", truncated},
      {"bytes after", encoded(fields_in_order, "junk")},
      {"empty", ""},
  };
  RecordFixture engine;
  NodeId next_id = 200;
  for (const Case& c : cases) {
    EngineNode n = node;
    n.id = next_id++;
    const StoredBatch batch = stored(engine, n, c.bytes);
    // The red filter is what tells the repeated colour apart: without it that node still makes a
    // hit, with it the later blue must refuse one.
    for (const FieldMap& filters : {FieldMap{}, fields("color", FieldValue::string("red"))}) {
      for (std::string_view ns : {"ns", "ns2"}) {
        const std::optional<SearchHit> full = full_hit(engine, n.id, ns, filters);
        const std::optional<SearchHit> lean =
            batch.size() == 1 ? lean_hit_of(batch, 0, ns, filters, 0.5f) : std::nullopt;
        ASSERT_EQ(lean.has_value(), full.has_value()) << c.name << ", ns " << ns;
        // Neither side made a hit, so there is nothing to complete.
        if (!lean) continue;
        EXPECT_EQ(lean->record.key, full->record.key) << c.name;
        NodeReads reads;
        // admit notes the number the next kept batch will get, so it has to run before keep.
        // Called after it, the note would be for batch 1 while only batch 0 exists, and find would
        // index past the end.
        reads.admit(0);
        // The node is stored and read again because keep takes the batch over, while the loops
        // still need theirs for the next namespace and filter.
        reads.keep(stored(engine, n, c.bytes));
        std::vector<SearchHit> hits = {*lean};
        ASSERT_TRUE(complete_hits(hits, {&reads}).ok()) << c.name;
        EXPECT_EQ(hits[0].record, full->record) << c.name;
      }
    }
  }
}

TEST(LeanHits, CompletedHitsAreTheFullHits) {
  RecordFixture f;
  EngineNode node = base_node();
  StoredBatch batch = stored(f, node);
  ASSERT_EQ(batch.size(), 1u);
  NodeReads reads;
  // A score other than the 0.5 of full_hit, so the check below shows that completing a hit
  // replaces its record and leaves its score alone.
  std::optional<SearchHit> lean = lean_hit_of(batch, 0, "ns", {}, 0.25f);
  ASSERT_TRUE(lean);
  reads.admit(0);
  // The batch can be moved away now: the lean hit owns copies of its namespace and key and does
  // not point into the batch.
  reads.keep(std::move(batch));
  std::vector<SearchHit> hits = {*lean};
  EXPECT_EQ(hits[0].record.key, "k");
  // A lean hit carries no vector yet, although the node has one; complete_hits brings it in with
  // the record.
  EXPECT_FALSE(hits[0].record.vector);
  // A hit no read holds is left as it is.
  MemoryRecord other = vector_record("ns", "other", std::nullopt);
  // An id that no admitted node has, so find returns none for it and complete_hits passes the hit
  // by.
  other.node_id = 8;
  hits.push_back(SearchHit{other, std::nullopt, 0.125f});
  ASSERT_TRUE(complete_hits(hits, {&reads}).ok());
  const std::optional<SearchHit> full = full_hit(f, node.id, "ns", {});
  ASSERT_TRUE(full);
  EXPECT_EQ(hits[0].record, full->record);
  EXPECT_EQ(hits[0].score, 0.25f);
  EXPECT_EQ(hits[1].record, other);

  // A kept node that makes no record fails the call rather than leave a
  // hit holding only its key.
  EngineNode broken = base_node();
  broken.id = 9;
  broken.fields.erase(std::string(kZolvaPayload));
  NodeReads bad;
  // Admitted by hand, since lean_hit_of refuses a node without a payload and would never let it
  // get this far.
  bad.admit(0);
  bad.keep(stored(f, broken));
  std::vector<SearchHit> lean_only = {SearchHit{}};
  // The id alone is enough here, because complete_hits looks nodes up by id and reads nothing else
  // of the hit.
  lean_only[0].record.node_id = 9;
  EXPECT_FALSE(complete_hits(lean_only, {&bad}).ok());
}

// The full stages behind the seam: the driver's lean calls fall back to them.
class FullStages final : public StageSeam {
 public:
  explicit FullStages(EngineSource source) : stages_(std::move(source)) {}
  ZolvaResult<std::vector<SearchHit>> keyword(std::string_view ns, std::string_view text,
                                              const FieldMap& filters, uint64_t count) override {
    return stages_.keyword(ns, text, filters, count);
  }
  ZolvaResult<std::vector<SearchHit>> dense(std::string_view ns, std::span<const float> query,
                                            const FieldMap& filters, uint64_t count,
                                            DistanceMetric metric, uint8_t method) override {
    return stages_.dense(ns, query, filters, count, metric, method);
  }
  ZolvaResult<std::vector<SearchHit>> sparse(std::string_view ns, const SparseVector& query,
                                             const FieldMap& filters, uint64_t count) override {
    return stages_.sparse(ns, query, filters, count);
  }

 private:
  // Held as a member rather than inherited from, so that this class passes on the three full calls
  // and nothing else of EngineStages.
  EngineStages stages_;
};

// Records the lean reads drop or keep: other namespaces, expired and
// expiring records, metadata the filters test, records without a vector or
// without the word, and more candidates than the page.
TEST(LeanHits, HybridPagesEqualThePagesOfTheFullStages) {
  RecordFixture records;
  const uint64_t now = record_now_ms();
  // The remainders mix the traits. Ten of the 60 records go to the other namespace and five of the
  // rest have expired, which leaves 45. Record 44 has neither a vector nor the word, so at most 44
  // can be found, still more than the largest page of 40. Under the red filter 18 are left, so
  // that page comes out short.
  for (int i = 0; i < 60; ++i) {
    std::optional<std::vector<float>> v;
    // The coordinates repeat every 21 records, so 0 and 21 have the same vector and tie in the
    // dense stage. Both runs must put such ties in the same order.
    if (i % 5 != 4) v = std::vector<float>{1.0f, float(i % 7) * 0.1f, float(i % 3) * 0.2f};
    const std::string ns = i % 6 == 5 ? "other" : "ns";
    MemoryRecord r = vector_record(ns, "r" + std::to_string(100 + i), v,
                                   fields("color", FieldValue::string(i % 2 ? "red" : "blue")));
    r.payload = i % 9 == 8 ? "plum" : "apple pie " + std::string(size_t(i % 5 + 1), 'x');
    // An expiry of 5 ms has long passed, while the one an hour ahead cannot pass between the two
    // searches and make their pages differ.
    if (i % 11 == 3) r.expires_at_ms = 5;
    if (i % 11 == 7) r.expires_at_ms = now + 3600000;
    if (i % 13 == 2) r.metadata.emplace("__zolva_custom", FieldValue::integer(1));
    records.put(std::move(r));
  }
  // Both sets of stages read the same engine through this source, so a difference between the
  // pages can come only from the stages. It refers to the fixture, which has to outlive them.
  const EngineSource source = [&records]() -> ZolvaResult<std::shared_ptr<StorageEngine>> {
    return records.shared_engine();
  };
  const SearchContext ctx{source, std::nullopt};
  for (const FieldMap& filter : {FieldMap{}, fields("color", FieldValue::string("red"))}) {
    for (uint64_t top_k : {1u, 5u, 10u, 40u}) {
      SearchRequest req;
      req.ns = "ns";
      req.text_query = "apple";
      req.query_vector = {1.0f, 0.3f, 0.2f};
      req.top_k = top_k;
      req.include_quarantined = true;
      req.filters = filter;
      // New stages for each request, so neither run can depend on what an earlier request left in
      // them.
      EngineStages lean(source);
      FullStages full(source);
      auto got = search_impl(ctx, req, kMethodNone, lean);
      auto want = search_impl(ctx, req, kMethodNone, full);
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(got->hits.size(), want->hits.size()) << top_k;
      // Two empty pages would agree without showing anything.
      ASSERT_FALSE(got->hits.empty());
      for (size_t i = 0; i < got->hits.size(); ++i) {
        // Whole records are compared, so a hit on the lean side that still held only its
        // namespace, key and id would fail here.
        EXPECT_EQ(got->hits[i].record, want->hits[i].record) << top_k << " hit " << i;
        EXPECT_EQ(got->hits[i].score, want->hits[i].score) << top_k << " hit " << i;
        // A found record has the word in its payload or a vector; a lean hit left without its
        // record has neither.
        EXPECT_TRUE(got->hits[i].record.payload.starts_with("apple") ||
                    got->hits[i].record.vector);
      }
      // The next page must start at the same place too, though one run built records only for the
      // page.
      EXPECT_EQ(got->next_cursor, want->next_cursor);
    }
  }
}

}  // namespace
}  // namespace zv::search
