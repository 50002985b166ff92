// The engine's scalar index against the stored nodes after every write path
// of the SDK: put (new, and rewritten with its values moving), put_batch
// (new and rewritten), delete, the expiry purge, the index rebuild and the
// fill at open.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/record/node_key.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/storage/scalar_index.h"

namespace zv {
namespace {

using sdk_testing::kTestNowMs;
using sdk_testing::make_input;
using sdk_testing::TestClock;

class ScalarIndexWritesTest : public sdk_testing::MemoryFixture {};

std::string entry_text(std::string_view name, const FieldValue& value) {
  return std::string(name) + "=" + value.debug_string();
}

// Every stored node's entries are its stored fields and each of its lists
// names it once, but for the nodes in `blind` (rewritten by a batch, which
// adds without removing): their entries may mix versions, so they are not
// given out, and their lists name them at least once. A node no longer
// stored is in no list it was in and has no entries.
void expect_index_follows_store(StorageEngine& e, const std::set<NodeId>& blind,
                                const std::vector<NodeId>& gone,
                                const std::vector<FieldMap>& gone_fields, const std::string& where) {
  auto nodes = e.scan_all_nodes();
  ASSERT_TRUE(nodes.ok()) << where;
  std::vector<NodeId> ids;
  for (const EngineNode& n : *nodes) ids.push_back(n.id);
  ScalarIndex& idx = *e.scalar_index;
  idx.visit_node_entries(ids, [&](size_t i, const ScalarIndex::Entries* held) {
    const EngineNode& n = (*nodes)[i];
    std::multiset<std::string> stored;
    for (const auto& [name, value] : n.fields) stored.insert(entry_text(name, value));
    if (blind.contains(n.id)) {
      EXPECT_EQ(held, nullptr) << where << " node " << node_id_to_string(n.id);
      for (const auto& [name, value] : n.fields) {
        const std::vector<NodeId> listed = idx.lookup(name, value);
        EXPECT_GE(std::count(listed.begin(), listed.end(), n.id), 1) << where << " " << entry_text(name, value);
      }
      return;
    }
    ASSERT_NE(held, nullptr) << where << " node " << node_id_to_string(n.id);
    std::multiset<std::string> got;
    for (const HeldValue* h : *held) got.insert(entry_text(h->second.field(), h->first));
    EXPECT_EQ(got, stored) << where << " node " << node_id_to_string(n.id);
    for (const auto& [name, value] : n.fields) {
      const std::vector<NodeId> listed = idx.lookup(name, value);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), n.id), 1) << where << " " << entry_text(name, value);
    }
  });
  idx.visit_node_entries(gone, [&](size_t i, const ScalarIndex::Entries* held) {
    EXPECT_EQ(held, nullptr) << where << " gone node " << i;
    for (const auto& [name, value] : gone_fields[i]) {
      const std::vector<NodeId> listed = idx.lookup(name, value);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), gone[i]), 0) << where << " " << entry_text(name, value);
    }
  });
}

TEST_F(ScalarIndexWritesTest, TheIndexFollowsTheStoreOnEveryWritePath) {
  TestClock clock(kTestNowMs);
  config.backend = BackendKind::kMorva;
  std::set<NodeId> blind;
  std::vector<NodeId> gone;
  std::vector<FieldMap> gone_fields;
  auto fields_of = [](StorageEngine& e, NodeId id) {
    auto n = e.get(id);
    EXPECT_TRUE(n.ok() && n->has_value());
    return n.ok() && n->has_value() ? (*n)->fields : FieldMap{};
  };
  auto meta = [](int i) {
    return FieldMap{{"topic", FieldValue::string("t" + std::to_string(i % 3))},
                    {"n", FieldValue::integer(i)},
                    {"tags", FieldValue::list_string({"x", std::to_string(i % 2)})}};
  };
  {
    EmbeddedDb db = open_ok();
    auto engine = engine_of(db);
    auto check = [&](const std::string& where) {
      expect_index_follows_store(*engine, blind, gone, gone_fields, where);
    };
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(db.put(make_input("ns", "k" + std::to_string(i), "payload " + std::to_string(i), meta(i))).ok());
    check("put");
    // Rewrites whose values move: another topic, number, payload and a TTL.
    for (int i = 0; i < 6; i += 2) {
      MemoryInput in = make_input("ns", "k" + std::to_string(i), "moved " + std::to_string(i), meta(i + 1));
      in.ttl_ms = i == 0 ? std::optional<uint64_t>(5) : std::nullopt;
      ASSERT_TRUE(db.put(std::move(in)).ok());
    }
    check("put rewriting");
    std::vector<MemoryInput> batch;
    for (int i = 4; i < 9; ++i) batch.push_back(make_input("ns", "k" + std::to_string(i), "batch " + std::to_string(i), meta(i * 7)));
    ASSERT_TRUE(db.put_batch(std::move(batch)).ok());
    blind = {record_node_id("ns", "k4"), record_node_id("ns", "k5")};
    check("put_batch");
    for (const char* key : {"k1", "k8"}) {
      gone.push_back(record_node_id("ns", key));
      gone_fields.push_back(fields_of(*engine, gone.back()));
      ASSERT_TRUE(*db.del("ns", key));
    }
    check("delete");
    gone.push_back(record_node_id("ns", "k0"));
    gone_fields.push_back(fields_of(*engine, gone.back()));
    clock.set(kTestNowMs + 50);
    auto purged = db.purge_expired();
    ASSERT_TRUE(purged.ok());
    EXPECT_EQ(*purged, 1u);
    check("purge");
    ASSERT_TRUE(db.rebuild_index().ok());
    blind.clear();
    check("rebuild");
    ASSERT_TRUE(db.put(make_input("ns", "k2", "after the rebuild", meta(40))).ok());
    check("put after the rebuild");
    engine.reset();
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb again = open_ok();
  auto reopened = engine_of(again);
  expect_index_follows_store(*reopened, blind, gone, gone_fields, "open");
}


// Field statistics as a plain map, for comparing a live engine's with the
// ones an open counts from the store.
std::map<std::string, std::map<std::string, uint64_t>> stats_of(StorageEngine& e) {
  std::scoped_lock lock(e.field_stats.mu);
  std::map<std::string, std::map<std::string, uint64_t>> out;
  for (const auto& [name, counts] : e.field_stats.value.fields()) {
    out[name] = std::map<std::string, uint64_t>(counts.begin(), counts.end());
  }
  return out;
}

// Puts of keys never stored, of keys stored, of keys deleted and of keys
// whose record expired, over several namespaces in a shuffled order, with
// payloads and metadata of hostile bytes: the index and the statistics the writes keep
// are those the store gives at the next open.
TEST_F(ScalarIndexWritesTest, PutsOfNewAndStoredKeysKeepWhatTheStoreGives) {
  TestClock clock(kTestNowMs);
  config.backend = BackendKind::kMorva;
  const std::string hostile("\0\x01k=\"\\\n\xc3\xa9\x7f", 10);
  struct Step {
    int key;
    enum Kind { kPut, kPutExpiring, kDelete } kind;
  };
  std::vector<Step> steps;
  for (int key = 0; key < 24; ++key) {
    steps.push_back({key, key % 4 == 1 ? Step::kPutExpiring : Step::kPut});
    if (key % 3 == 0) steps.push_back({key, Step::kPut});
    if (key % 5 == 0) steps.push_back({key, Step::kDelete});
  }
  std::mt19937 rng(73);
  std::shuffle(steps.begin(), steps.end(), rng);
  // Every key once more at the end: over a record, an expired one, a
  // deleted one, or nothing.
  for (int key = 0; key < 24; key += 2) steps.push_back({key, Step::kPut});
  std::set<NodeId> live;
  std::map<std::string, std::map<std::string, uint64_t>> stats;
  {
    EmbeddedDb db = open_ok();
    auto engine = engine_of(db);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      const std::string ns = "ns" + std::to_string(s.key % 3);
      const std::string key = "k\xc3\xa9-" + std::to_string(s.key);
      const NodeId id = record_node_id(ns, key);
      if (s.kind == Step::kDelete) {
        auto deleted = db.del(ns, key);
        ASSERT_TRUE(deleted.ok()) << i << " " << deleted.error().message();
        live.erase(id);
        continue;
      }
      FieldMap meta{{"topic", FieldValue::string(hostile + std::to_string(i % 4))},
                    {"n", FieldValue::integer(static_cast<int64_t>(i % 5))},
                    {"tags", FieldValue::list_string({hostile, std::to_string(s.key % 2)})}};
      MemoryInput in = make_input(ns, key, "payload " + hostile + std::to_string(i), std::move(meta));
      if (s.kind == Step::kPutExpiring) in.ttl_ms = 5;
      auto put = db.put(std::move(in));
      ASSERT_TRUE(put.ok()) << i << " " << put.error().message();
      live.insert(id);
      // The expiring records are expired for the steps after this one.
      clock.set(kTestNowMs + 10 * (i + 1));
    }
    expect_index_follows_store(*engine, {}, {}, {}, "writes");
    stats = stats_of(*engine);
    engine.reset();
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb again = open_ok();
  auto reopened = engine_of(again);
  expect_index_follows_store(*reopened, {}, {}, {}, "open");
  EXPECT_EQ(stats_of(*reopened), stats);
}

// Enough records for the open's fill to take several chunks, each record
// with its own choice of metadata names (so the names at each place change
// from one node to the next), hostile bytes in keys, payloads and values,
// over several namespaces, some deleted and some expired: the index and the
// statistics the open fills equal those the writes kept. A field holding
// the most texts a field keeps has kept the first ones each pass met, which
// depend on the order (and on the deletes since): those of the fields of
// few texts are compared.
TEST_F(ScalarIndexWritesTest, TheOpensFillOverManyChunksKeepsWhatTheWritesKept) {
  TestClock clock(kTestNowMs);
  config.backend = BackendKind::kMorva;
  const std::string hostile("\0\x01k=\"\\\n\xc3\xa9\x7f", 10);
  // Keys and names take every byte but NUL.
  const std::string odd = hostile.substr(1);
  const std::vector<std::string> names = {"a", "b" + odd, "n", "tags", "topic", "zz"};
  std::mt19937 rng(1301);
  std::vector<NodeId> gone;
  std::vector<FieldMap> gone_fields;
  std::map<std::string, std::map<std::string, uint64_t>> stats;
  {
    EmbeddedDb db = open_ok();
    auto engine = engine_of(db);
    std::vector<MemoryInput> batch;
    for (int i = 0; i < 1300; ++i) {
      FieldMap meta;
      for (size_t f = 0; f < names.size(); ++f) {
        if (rng() % 3 == 0) continue;
        const int v = static_cast<int>(rng() % 40);
        switch (f % 3) {
          case 0: meta[names[f]] = FieldValue::string(hostile + std::to_string(v)); break;
          case 1: meta[names[f]] = FieldValue::integer(v); break;
          default: meta[names[f]] = FieldValue::list_string({hostile, std::to_string(v % 3)}); break;
        }
      }
      MemoryInput in = make_input("ns" + std::to_string(i % 3), "k" + odd + std::to_string(i),
                                  "payload " + hostile + std::to_string(i), std::move(meta));
      if (i % 7 == 0) in.ttl_ms = 5;
      batch.push_back(std::move(in));
      if (batch.size() == 400 || i == 1299) {
        auto put = db.put_batch(std::move(batch));
        ASSERT_TRUE(put.ok()) << put.error().message();
        batch.clear();
      }
    }
    clock.set(kTestNowMs + 100);  // the expiring records are expired now
    for (int i = 5; i < 1300; i += 97) {
      if (i % 7 == 0) continue;  // expired: nothing to delete
      const std::string ns = "ns" + std::to_string(i % 3);
      const std::string key = "k" + odd + std::to_string(i);
      auto n = engine->get(record_node_id(ns, key));
      ASSERT_TRUE(n.ok() && n->has_value());
      gone.push_back(record_node_id(ns, key));
      gone_fields.push_back((*n)->fields);
      auto deleted = db.del(ns, key);
      ASSERT_TRUE(deleted.ok() && *deleted) << i;
    }
    expect_index_follows_store(*engine, {}, gone, gone_fields, "writes");
    stats = stats_of(*engine);
    engine.reset();
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb again = open_ok();
  auto reopened = engine_of(again);
  expect_index_follows_store(*reopened, {}, gone, gone_fields, "open");
  auto opened = stats_of(*reopened);
  ASSERT_EQ(opened.size(), stats.size());
  std::set<std::string> few(names.begin(), names.end());
  few.emplace(kZolvaNamespace);
  for (const auto& [name, counts] : stats) {
    ASSERT_TRUE(opened.contains(name)) << name;
    if (few.contains(name)) {
      EXPECT_EQ(opened[name], counts) << name;
    }
  }
}

}  // namespace
}  // namespace zv
