// EmbeddedDb::purge_expired: which records it takes (the expiry rule at the
// call time, candidates the scalar index lists more than once or no longer
// holds), what it leaves (index entries and statistics moved by the totals,
// states, caches and counters equal to a rebuild of the remaining records),
// its failures (a refused batch, a node delete that times out) and the
// writers that meet an expired record of their key.
#include "src/sdk/purge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "src/backends/backend_factory.h"
#include "src/record/node_key.h"
#include "src/record/version_history.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/record_index.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/sdk/testing/probe_backend.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"
#include "src/text/text_stats_cache.h"

namespace zv {
namespace {

using sdk_testing::expect_error;
using sdk_testing::kTestNowMs;
using sdk_testing::make_input;
using sdk_testing::ProbeBackend;
using sdk_testing::status_of;
using sdk_testing::TestClock;

constexpr uint64_t kPurgeNow = kTestNowMs;

MemoryInput ttl_input(std::string ns, std::string key, std::string payload,
                      std::optional<uint64_t> ttl, FieldMap meta = {},
                      std::optional<SparseVector> sparse = std::nullopt) {
  MemoryInput in = make_input(std::move(ns), std::move(key), std::move(payload), std::move(meta));
  in.ttl_ms = ttl;
  in.sparse_vector = std::move(sparse);
  return in;
}

std::optional<uint64_t> stored_df(StorageEngine& e, std::string_view ns, std::string_view token) {
  auto v = e.backend->get(Partition::kTextIndex, text::term_stats_key(ns, token));
  EXPECT_TRUE(v.ok());
  if (!v.ok() || !*v) return std::nullopt;
  return text::decode_term_stats(**v)->df;
}

std::optional<text::TextNamespaceStats> stored_ns(StorageEngine& e, std::string_view ns) {
  auto v = e.backend->get(Partition::kTextIndex, text::namespace_stats_key(ns));
  EXPECT_TRUE(v.ok());
  if (!v.ok() || !*v) return std::nullopt;
  return *text::decode_namespace_stats(**v);
}

// The cached statistics of these terms and namespaces equal the stored ones
// (a statistic the store lacks is not cached). Every term and namespace
// named here was cached by the puts that raised it.
void expect_caches_equal_store(StorageEngine& e,
                               const std::vector<std::pair<std::string, std::string>>& terms,
                               const std::vector<std::string>& namespaces, const std::string& where) {
  for (const auto& [ns, token] : terms) {
    EXPECT_EQ(e.text_stats.term.lookup(text::term_cache_key(ns, token)).value, stored_df(e, ns, token))
        << where << ": " << ns << "/" << token;
  }
  for (const std::string& ns : namespaces) {
    EXPECT_EQ(e.text_stats.ns.lookup(ns).value, stored_ns(e, ns)) << where << ": " << ns;
  }
}

class PurgeTest : public sdk_testing::MemoryFixture {
 protected:
  void put(const EmbeddedDb& db, MemoryInput in) {
    auto r = db.put(std::move(in));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  bool node_stored(StorageEngine& e, std::string_view ns, std::string_view key) {
    auto n = e.get(record_node_id(ns, key));
    EXPECT_TRUE(n.ok());
    return n.ok() && n->has_value();
  }
  uint64_t purge_ok(const EmbeddedDb& db) {
    auto n = db.purge_expired();
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : 0;
  }
};

TEST_F(PurgeTest, RefusalsAndNothingToPurge) {
  TestClock clock(kPurgeNow);
  {
    EmbeddedDb db = open_ok();
    put(db, make_input("ns", "a", "alpha"));
    put(db, make_input("ns", "b", "beta"));
    ASSERT_TRUE(db.close().ok());
  }
  {
    Config ro = config;
    ro.read_only = true;
    EmbeddedDb reader = open_ok(ro);
    expect_error(status_of(reader.purge_expired()), ZolvaErrorKind::kValidation, "read_only", "ro");
  }
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  const sdk_testing::IndexSnapshot before = sdk_testing::snapshot_indexes(*engine);
  const uint64_t postings = OperationalCounters::global().text_postings_written.read();
  clock.set(kPurgeNow + 1'000'000);
  EXPECT_EQ(purge_ok(db), 0u);
  EXPECT_TRUE(sdk_testing::snapshot_indexes(*engine) == before);
  EXPECT_EQ(OperationalCounters::global().text_postings_written.read(), postings);
  EXPECT_EQ(*db.count("ns", std::nullopt), 2u);
  engine.reset();
  ASSERT_TRUE(db.close().ok());
  expect_error(status_of(db.purge_expired()), ZolvaErrorKind::kNotInitialized, "", "closed");
}

// Expiry is decided against the call time: a record expiring at it stays,
// one a millisecond earlier goes; an expiry of 0 never passes; candidates
// the scalar index still lists under an earlier expiry are read again and
// skipped when the stored record no longer has one that has passed.
TEST_F(PurgeTest, ExpiryIsDecidedAgainstTheCallTime) {
  TestClock clock(kPurgeNow);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  put(db, ttl_input("ns", "edge", "edge words", 100));
  put(db, ttl_input("ns", "before", "before words", 99));
  put(db, ttl_input("ns", "plain", "plain words", std::nullopt));
  MemoryRecord zero = sdk_testing::make_record("ns", "zero", "zero words");
  zero.expires_at_ms = 0;
  ASSERT_TRUE(sdk_testing::put_indexed(*engine, zero).ok());
  // Rewritten by put_batch (no stored-version lookup, so the scalar index
  // keeps the id under the first expiry too): no expiry, then a later one.
  ASSERT_TRUE(db.put_batch({ttl_input("ns", "cleared", "c", 1), ttl_input("ns", "later", "l", 1)}).ok());
  ASSERT_TRUE(db.put_batch({ttl_input("ns", "cleared", "c", std::nullopt),
                            ttl_input("ns", "later", "l", 1000)})
                  .ok());

  clock.set(kPurgeNow + 100);
  EXPECT_EQ(purge_ok(db), 1u);
  EXPECT_FALSE(node_stored(*engine, "ns", "before"));
  EXPECT_EQ(version_entries(*engine, "ns", "before"), 0u);
  for (const char* kept : {"edge", "plain", "zero", "cleared", "later"}) {
    EXPECT_TRUE(node_stored(*engine, "ns", kept)) << kept;
  }
  clock.set(kPurgeNow + 101);
  EXPECT_EQ(purge_ok(db), 1u);
  EXPECT_FALSE(node_stored(*engine, "ns", "edge"));
  EXPECT_EQ(purge_ok(db), 0u);
  EXPECT_EQ(*db.count("ns", std::nullopt), 4u);
  sdk_testing::expect_rebuild_writes_same(db, *engine);
}

// Two expired records sharing a token lower its frequency by 2 in one put;
// a namespace's last record takes its statistics key; an empty payload
// removes no posting but its document statistics. The states move by the
// totals, the caches follow, and the next open finds nothing to rebuild.
TEST_F(PurgeTest, StatisticsAndStatesMoveByTheTotals) {
  TestClock clock(kPurgeNow);
  std::weak_ptr<ProbeBackend> probe;
  seams.factories = sdk_testing::probe_factory_table(&probe);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  put(db, ttl_input("n1", "e1", "shared only1", 10,
                    {{"tag", FieldValue::string("x")}, {"num", FieldValue::integer(5)}}));
  put(db, ttl_input("n1", "e2", "shared only2", 10, {}, SparseVector{{1, 0.5f}, {2, 0.25f}}));
  put(db, ttl_input("n1", "live", "shared kept", std::nullopt, {}, SparseVector{{1, 1.0f}}));
  put(db, ttl_input("n1", "empty", "", 10));
  put(db, ttl_input("n2", "last", "lonely", 10));
  ASSERT_EQ(stored_df(*engine, "n1", "shared"), 3u);
  const auto text_before = **text::TextIndexState::read(*engine->backend);
  const auto derived_before = **text::DerivedIndexState::read(*engine->backend);
  const auto sparse_before = **text::SparseIndexState::read(*engine->backend);
  const uint64_t postings_before = OperationalCounters::global().text_postings_written.read();

  std::vector<BatchOp> shared_ops;
  const std::string shared_key = text::term_stats_key("n1", "shared");
  probe.lock()->before_batch = [&](const std::vector<BatchOp>& ops) {
    for (const BatchOp& op : ops) {
      if (op.partition == Partition::kTextIndex && op.key == shared_key) shared_ops.push_back(op);
    }
  };
  clock.set(kPurgeNow + 11);
  EXPECT_EQ(purge_ok(db), 4u);
  probe.lock()->before_batch = nullptr;

  ASSERT_EQ(shared_ops.size(), 1u);
  EXPECT_EQ(shared_ops[0].kind, BatchOp::Kind::kPut);
  EXPECT_EQ(stored_df(*engine, "n1", "shared"), 1u);
  EXPECT_EQ(stored_df(*engine, "n1", "only1"), std::nullopt);
  EXPECT_EQ(stored_ns(*engine, "n1")->doc_count, 1u);
  EXPECT_EQ(stored_ns(*engine, "n2"), std::nullopt);
  auto doc = engine->backend->get(Partition::kTextIndex, text::doc_stats_key("n1", "empty"));
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc->has_value());

  const auto text_after = **text::TextIndexState::read(*engine->backend);
  EXPECT_EQ(text_before.record_count - text_after.record_count, 4u);
  EXPECT_EQ(text_before.posting_entries - text_after.posting_entries, 5u);
  EXPECT_EQ(text_before.doc_stats_entries - text_after.doc_stats_entries, 4u);
  EXPECT_EQ(text_before.term_stats_entries - text_after.term_stats_entries, 3u);  // only1, only2, lonely
  EXPECT_EQ(text_before.namespace_stats_entries - text_after.namespace_stats_entries, 1u);
  const auto derived_after = **text::DerivedIndexState::read(*engine->backend);
  EXPECT_EQ(derived_before.record_count - derived_after.record_count, 4u);
  EXPECT_EQ(derived_before.namespace_entries - derived_after.namespace_entries, 4u);
  EXPECT_EQ(derived_before.payload_entries - derived_after.payload_entries, 2u);
  const auto sparse_after = **text::SparseIndexState::read(*engine->backend);
  EXPECT_EQ(sparse_before.posting_entries - sparse_after.posting_entries, 2u);
  EXPECT_EQ(OperationalCounters::global().text_postings_written.read() - postings_before, 5u);

  expect_caches_equal_store(*engine, {{"n1", "shared"}, {"n1", "only1"}, {"n1", "only2"}, {"n2", "lonely"}},
                            {"n1", "n2"}, "after purge");
  EXPECT_EQ(*db.count("n1", std::nullopt), 1u);
  MemoryListOptions page;
  page.limit = 10;
  auto listed = db.list("n1", page);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->records.size(), 1u);
  EXPECT_EQ(listed->records[0].key, "live");
  for (const auto& [ns, key] : {std::pair{"n1", "e1"}, {"n1", "e2"}, {"n1", "empty"}, {"n2", "last"}}) {
    EXPECT_EQ(version_entries(*engine, ns, key), 0u) << key;
  }
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
  sdk_testing::expect_indexes_match_records(*engine);

  sdk_testing::mark_index_states(*engine);
  engine.reset();
  ASSERT_TRUE(db.close().ok());
  EmbeddedDb again = open_ok();
  auto reopened = engine_of(again);
  EXPECT_EQ(sdk_testing::rebuilt_indexes(*reopened), "");
  sdk_testing::expect_rebuild_writes_same(again, *reopened);
}

TEST_F(PurgeTest, WithoutATextStateTheStatisticsAreStillWritten) {
  TestClock clock(kPurgeNow);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  put(db, ttl_input("ns", "gone", "shared word", 10));
  put(db, ttl_input("ns", "kept", "shared", std::nullopt));
  ASSERT_TRUE(engine->backend->del(Partition::kInternalMetadata, text::kTextIndexStateKey).ok());
  clock.set(kPurgeNow + 11);
  EXPECT_EQ(purge_ok(db), 1u);
  EXPECT_EQ(stored_df(*engine, "ns", "shared"), 1u);
  EXPECT_EQ(stored_df(*engine, "ns", "word"), std::nullopt);
  EXPECT_EQ(stored_ns(*engine, "ns")->doc_count, 1u);
  auto state = text::TextIndexState::read(*engine->backend);
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->has_value());
}

// Index keys past the key-value engine's limit were never written, so the
// purge never sends them: the batch passes on every backend and no
// statistic falls below what was raised.
TEST_F(PurgeTest, OverLongIndexKeysAreLeftOutOnEveryBackend) {
  struct Case {
    const char* name;
    BackendKind backend;
    bool durable_test_backend;
  };
  const Case cases[] = {{"durable", BackendKind::kMorva, true},
                        {"morva", BackendKind::kMorva, false},
                        {"memory", BackendKind::kInMemory, false}};
  const std::string token(70'000, 'q');
  const std::string value(70'000, 'v');
  for (const Case& c : cases) {
    TestClock clock(kPurgeNow);
    Config cfg = config;
    cfg.backend = c.backend;
    cfg.storage_path = fs::join(dir.path(), c.name);
    seams.factories = c.durable_test_backend ? zv::testing::durable_factory_table() : factory_registry();
    EmbeddedDb db = open_ok(cfg);
    auto engine = engine_of(db);
    put(db, ttl_input("ns", "long", "findme " + token + " more", 10, {{"big", FieldValue::string(value)}}));
    put(db, ttl_input("ns", "short", "findme", 10, {{"big", FieldValue::string("small")}}));
    put(db, ttl_input("ns", "kept", "findme kept", std::nullopt));
    clock.set(kPurgeNow + 11);
    auto n = db.purge_expired();
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, 2u) << c.name;
    EXPECT_EQ(stored_df(*engine, "ns", "findme"), 1u) << c.name;
    EXPECT_FALSE(sdk_testing::repair_marked(*engine)) << c.name;
    sdk_testing::expect_indexes_match_records(*engine);
    sdk_testing::expect_rebuild_writes_same(db, *engine, c.name);
  }
}

// A refused batch: the nodes are gone, their entries stay, the caches still
// equal the store, and the repair mark tells the next writer.
TEST_F(PurgeTest, ARefusedBatchLeavesTheCachesEqualToTheStore) {
  TestClock clock(kPurgeNow);
  std::weak_ptr<ProbeBackend> probe;
  seams.factories = sdk_testing::probe_factory_table(&probe);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  put(db, ttl_input("ns", "a", "shared alpha", 10));
  put(db, ttl_input("ns", "b", "shared beta", 10));
  put(db, ttl_input("ns", "c", "shared", std::nullopt));
  probe.lock()->refuse_writes_of = Partition::kTextIndex;
  clock.set(kPurgeNow + 11);
  expect_error(status_of(db.purge_expired()), ZolvaErrorKind::kBackend, "injected", "batch");
  probe.lock()->refuse_writes_of.reset();
  EXPECT_FALSE(node_stored(*engine, "ns", "a"));
  EXPECT_FALSE(node_stored(*engine, "ns", "b"));
  EXPECT_EQ(stored_df(*engine, "ns", "shared"), 3u);
  expect_caches_equal_store(*engine, {{"ns", "shared"}, {"ns", "alpha"}, {"ns", "beta"}}, {"ns"},
                            "refused batch");
  EXPECT_TRUE(sdk_testing::repair_marked(*engine));
}

// The second of five node deletes cannot take the insert lock: the first
// record's entries and statistics are still removed, the others keep
// theirs, and the delete's error is returned.
TEST_F(PurgeTest, AFailedNodeDeleteStillCleansTheRecordsDeletedBeforeIt) {
  TestClock clock(kPurgeNow);
  config.insert_lock_timeout_ms = 30;
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  for (int i = 0; i < 5; ++i) {
    put(db, ttl_input("ns", "r" + std::to_string(i), "common tok" + std::to_string(i), 10));
  }
  put(db, ttl_input("ns", "live", "common", std::nullopt));
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder;
  int deletes = 0;
  engine->maintenance_seams.at_step = [&](std::string_view step) {
    if (step != kPurgeNodeDeletedStep || deletes++ != 0) return;
    holder = std::thread([&] {
      auto guard = engine->lock_insert("test holder");
      std::unique_lock l(mu);
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held; });
  };
  clock.set(kPurgeNow + 11);
  auto result = db.purge_expired();
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  engine->maintenance_seams.at_step = nullptr;
  expect_error(status_of(result), ZolvaErrorKind::kTimeout, "timed out", "second delete");
  EXPECT_EQ(deletes, 1);
  int gone = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string key = "r" + std::to_string(i);
    const std::string token = "tok" + std::to_string(i);
    auto posting = engine->backend->get(Partition::kTextIndex, text::posting_key("ns", token, key));
    ASSERT_TRUE(posting.ok());
    if (node_stored(*engine, "ns", key)) {
      EXPECT_TRUE(posting->has_value()) << key;
      EXPECT_EQ(stored_df(*engine, "ns", token), 1u) << key;
    } else {
      ++gone;
      EXPECT_FALSE(posting->has_value()) << key;
      EXPECT_EQ(stored_df(*engine, "ns", token), std::nullopt) << key;
    }
  }
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(stored_df(*engine, "ns", "common"), 5u);
  EXPECT_EQ(stored_ns(*engine, "ns")->doc_count, 5u);
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
}

// put_batch rewrote the record with a new TTL; the scalar index lists it
// under both expiries, both past: it is purged once and its statistics fall
// once.
TEST_F(PurgeTest, ARecordListedUnderTwoExpiriesIsPurgedOnce) {
  TestClock clock(kPurgeNow);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  ASSERT_TRUE(db.put_batch({ttl_input("ns", "r", "shared first", 5)}).ok());
  clock.set(kPurgeNow + 1);
  ASSERT_TRUE(db.put_batch({ttl_input("ns", "r", "shared second", 7)}).ok());
  put(db, ttl_input("ns", "other", "shared", std::nullopt));
  ASSERT_EQ(engine->scalar_index->lookup(kZolvaExpiresAt, FieldValue::integer(kPurgeNow + 5)),
            std::vector<NodeId>{record_node_id("ns", "r")});
  clock.set(kPurgeNow + 20);
  EXPECT_EQ(purge_ok(db), 1u);
  EXPECT_EQ(stored_df(*engine, "ns", "shared"), 1u);
  EXPECT_EQ(stored_ns(*engine, "ns")->doc_count, 1u);
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
  sdk_testing::expect_indexes_match_records(*engine);
  sdk_testing::expect_rebuild_writes_same(db, *engine);
}

// A write of a key whose record has expired purges that record and stores
// a new one (version 1, created now), through put and put_batch (alone and
// beside other records), in memory and directory mode. A node of another
// namespace under the id stays a collision.
TEST_F(PurgeTest, WritingAnExpiredKeyStoresANewRecord) {
  enum class Path { kPut, kBatchAlone, kBatchBeside };
  for (const BackendKind backend : {BackendKind::kMorva, BackendKind::kInMemory}) {
    for (const Path path : {Path::kPut, Path::kBatchAlone, Path::kBatchBeside}) {
      const std::string name = std::string(backend == BackendKind::kInMemory ? "memory" : "dir") +
                               std::to_string(static_cast<int>(path));
      SCOPED_TRACE(name);
      TestClock clock(kPurgeNow);
      Config cfg = config;
      cfg.backend = backend;
      cfg.storage_path = fs::join(dir.path(), name);
      EmbeddedDb db = open_ok(cfg);
      auto engine = engine_of(db);
      put(db, ttl_input("ns", "k", "old words", 10, {{"tag", FieldValue::string("old")}},
                        SparseVector{{1, 1.0f}}));
      put(db, ttl_input("ns", "k", "old words again", 10, {{"tag", FieldValue::string("old")}},
                        SparseVector{{1, 1.0f}}));
      put(db, ttl_input("ns", "other", "words", std::nullopt));
      clock.set(kPurgeNow + 20);
      MemoryInput fresh = ttl_input("ns", "k", "new text", std::nullopt,
                                    {{"tag", FieldValue::string("new")}}, SparseVector{{2, 1.0f}});
      MemoryRecord written;
      if (path == Path::kPut) {
        auto r = db.put(fresh);
        ASSERT_TRUE(r.ok()) << r.error().message();
        written = *r;
      } else {
        std::vector<MemoryInput> in = {fresh};
        if (path == Path::kBatchBeside) {
          in.insert(in.begin(), make_input("ns", "before", "near"));
          in.push_back(make_input("ns", "after", "far"));
        }
        auto r = db.put_batch(in);
        ASSERT_TRUE(r.ok()) << r.error().message();
        written = (*r)[path == Path::kBatchBeside ? 1 : 0];
      }
      EXPECT_EQ(written.version, 1u);
      EXPECT_EQ(written.created_at_ms, kPurgeNow + 20);
      EXPECT_EQ(version_entries(*engine, "ns", "k"), 1u);
      EXPECT_EQ(stored_df(*engine, "ns", "old"), std::nullopt);
      EXPECT_EQ(stored_df(*engine, "ns", "new"), 1u);
      EXPECT_EQ(stored_df(*engine, "ns", "words"), 1u);
      EXPECT_EQ(stored_ns(*engine, "ns")->doc_count, path == Path::kBatchBeside ? 4u : 2u);
      auto old_tag = payload_index_ids(*engine, "ns", "tag", FieldValue::string("old"), 0, std::nullopt);
      ASSERT_TRUE(old_tag.ok());
      EXPECT_TRUE(old_tag->ids.empty());
      EXPECT_FALSE(sdk_testing::repair_marked(*engine));
      sdk_testing::expect_indexes_match_records(*engine);

      // A node of another namespace under a key's id: still a collision,
      // expired or not.
      MemoryRecord foreign = sdk_testing::make_record("elsewhere", "k2", "x");
      foreign.node_id = record_node_id("ns", "k2");
      foreign.expires_at_ms = 5;
      ASSERT_TRUE(sdk_testing::put_node_only(*engine, foreign).ok());
      EXPECT_EQ(db.put(make_input("ns", "k2")).error().kind(), ZolvaErrorKind::kNodeIdCollision);
      EXPECT_EQ(db.put_batch({make_input("ns", "k2")}).error().kind(), ZolvaErrorKind::kNodeIdCollision);
      ASSERT_TRUE(engine->delete_node(foreign.node_id, "test").ok());
      if (backend == BackendKind::kInMemory) continue;

      sdk_testing::mark_index_states(*engine);
      engine.reset();
      ASSERT_TRUE(db.close().ok());
      EmbeddedDb again = open_ok(cfg);
      auto reopened = engine_of(again);
      EXPECT_EQ(sdk_testing::rebuilt_indexes(*reopened), "");
      auto got = again.get("ns", "k");
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->payload, "new text");
      EXPECT_EQ((*got)->version, 1u);
      sdk_testing::expect_rebuild_writes_same(again, *reopened);
    }
  }
}

// The expiry order the purge walks agrees with the scalar index's lists of
// the expiry field: every id listed under an Int expiry up to a bound, and
// only those, with exactly the expiries that list an id kept in order.
void expect_expiry_order_in_step(StorageEngine& e, const std::string& where) {
  const auto listed = e.scalar_index->field_values(kZolvaExpiresAt);
  std::set<int64_t> expiries;
  std::multiset<NodeId> all;
  if (listed) {
    for (const auto& [value, ids] : *listed) {
      if (value.if_int() == nullptr || ids.empty()) continue;
      expiries.insert(*value.if_int());
      all.insert(ids.begin(), ids.end());
    }
  }
  EXPECT_EQ(e.scalar_index->ordered_value_count(), expiries.size()) << where;
  const std::vector<NodeId> walked =
      e.scalar_index->ids_of_ints_at_most(kZolvaExpiresAt, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(std::multiset<NodeId>(walked.begin(), walked.end()), all) << where;
  for (const int64_t at : expiries) {
    const std::vector<NodeId> due = e.scalar_index->ids_of_ints_at_most(kZolvaExpiresAt, at);
    std::vector<NodeId> want;
    for (const auto& [value, ids] : *listed) {
      if (value.if_int() != nullptr && *value.if_int() <= at) want.insert(want.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(std::multiset<NodeId>(due.begin(), due.end()), std::multiset<NodeId>(want.begin(), want.end()))
        << where << " at " << at;
  }
}

// Every write path keeps the expiry order in step: put (new, a new TTL,
// the TTL dropped), put_batch (new and rewritten records), delete,
// supersede, imports, the purge, the write of an expired key, and the
// rebuild at open.
TEST_F(PurgeTest, TheExpiryOrderFollowsEveryWritePath) {
  TestClock clock(kPurgeNow);
  config.backend = BackendKind::kMorva;
  {
    EmbeddedDb db = open_ok();
    auto engine = engine_of(db);
    const auto check = [&](const std::string& where) { expect_expiry_order_in_step(*engine, where); };
    put(db, ttl_input("ns", "a", "alpha", 10));
    put(db, ttl_input("ns", "b", "beta", 20));
    put(db, ttl_input("ns", "c", "gamma", std::nullopt));
    check("put");
    EXPECT_EQ(engine->scalar_index->ordered_value_count(), 2u);
    put(db, ttl_input("ns", "a", "alpha again", 30));
    check("put with a new ttl");
    put(db, ttl_input("ns", "b", "beta kept", std::nullopt));
    check("put without ttl");
    ASSERT_TRUE(db.put_batch({ttl_input("ns", "d", "delta", 5), ttl_input("ns", "a", "alpha batch", 40),
                              ttl_input("ns", "e", "eps", 6)})
                    .ok());
    check("put_batch");
    ASSERT_TRUE(*db.del("ns", "d"));
    check("delete");
    ASSERT_TRUE(db.supersede("ns", "a", "c").ok());
    check("supersede");
    MemoryRecord imported = sdk_testing::make_record("ns", "f", "phi");
    imported.expires_at_ms = kPurgeNow + 3;
    imported.created_at_ms = imported.updated_at_ms = kPurgeNow;
    MemoryRecord lasting = sdk_testing::make_record("ns", "g", "chi");
    lasting.expires_at_ms = kPurgeNow + 500;
    lasting.created_at_ms = lasting.updated_at_ms = kPurgeNow;
    auto report = db.import_records({imported, lasting});
    ASSERT_TRUE(report.ok()) << report.error().message();
    check("import");
    clock.set(kPurgeNow + 8);
    EXPECT_EQ(purge_ok(db), 2u);  // e and f
    check("purge");
    EXPECT_EQ(engine->scalar_index->ordered_value_count(), 3u);  // a's 10 and 40 (its stale and live), g
    clock.set(kPurgeNow + 45);
    put(db, ttl_input("ns", "a", "alpha reborn", 100));
    check("write of an expired key");
    engine.reset();
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb again = open_ok();
  auto reopened = engine_of(again);
  expect_expiry_order_in_step(*reopened, "open");
  EXPECT_EQ(reopened->scalar_index->ordered_value_count(), 2u);  // a's 145, g's 500
  clock.set(kPurgeNow + 600);
  EXPECT_EQ(purge_ok(again), 2u);
  expect_expiry_order_in_step(*reopened, "purge after open");
  EXPECT_EQ(reopened->scalar_index->ordered_value_count(), 0u);
}

// Records with random TTLs (some none, some rewritten with another TTL or
// none, by put or by put_batch chunks), written in a random order; the
// clock then advances in random steps. Each purge takes exactly the records
// whose expiry lies before its call time, and every other record stays
// readable.
TEST_F(PurgeTest, EachPurgeTakesWhatExpiredInAnyInsertionOrder) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    TestClock clock(kPurgeNow);
    Config cfg = config;
    cfg.storage_path = fs::join(dir.path(), "seed" + std::to_string(seed));
    EmbeddedDb db = open_ok(cfg);
    auto engine = engine_of(db);
    std::map<std::string, std::optional<uint64_t>> model;  // key -> expires_at_ms
    std::vector<std::string> keys;
    for (int i = 0; i < 50; ++i) keys.push_back("k" + std::to_string(i));
    for (int i = 0; i < 30; ++i) keys.push_back(keys[rng() % keys.size()]);  // rewrites
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<MemoryInput> chunk;
    for (size_t i = 0; i < keys.size(); ++i) {
      std::optional<uint64_t> ttl;
      if (rng() % 4 != 0) ttl = 1 + rng() % 60;
      chunk.push_back(ttl_input("ns", keys[i], "word" + std::to_string(rng() % 7), ttl));
      model[keys[i]] = ttl ? std::optional<uint64_t>(kPurgeNow + *ttl) : std::nullopt;
      // A batch holds each key once; a chunk ends at random or before a
      // key it already holds.
      const bool last = i + 1 == keys.size();
      bool repeat = false;
      if (!last) {
        for (const MemoryInput& in : chunk) repeat = repeat || in.key == keys[i + 1];
      }
      if (last || repeat || rng() % 3 == 0) {
        if (chunk.size() == 1 && rng() % 2 == 0) {
          put(db, std::move(chunk[0]));
        } else {
          ASSERT_TRUE(db.put_batch(chunk).ok());
        }
        chunk.clear();
      }
    }
    uint64_t now = kPurgeNow;
    while (!model.empty() && now < kPurgeNow + 80) {
      now += 1 + rng() % 15;
      clock.set(now);
      uint64_t want = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (it->second && *it->second < now) {
          ++want;
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      EXPECT_EQ(purge_ok(db), want) << "at " << now;
      for (const auto& [key, expiry] : model) {
        auto got = db.get("ns", key);
        EXPECT_TRUE(got.ok() && got->has_value()) << key << " at " << now;
      }
      EXPECT_EQ(*db.count("ns", std::nullopt), model.size());
      expect_expiry_order_in_step(*engine, "at " + std::to_string(now));
    }
    EXPECT_FALSE(sdk_testing::repair_marked(*engine));
    sdk_testing::expect_indexes_match_records(*engine);
    engine.reset();
    ASSERT_TRUE(db.close().ok());
  }
}

}  // namespace
}  // namespace zv
