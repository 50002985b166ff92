/*
 * Checks reading and deleting records, and the version history that puts and deletes leave behind.
 * Tests call get, put and del on an embedded database, then use its engine to see what is still
 * stored. Audit lines are counted before and after a call, since some outcomes write one and
 * others do not. For failures, a probe backend is installed before opening and told to refuse one
 * partition once the records are in place, which shows how far a delete gets before it stops.
 */
#include "src/sdk/memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/log.h"
#include "src/record/node_key.h"
#include "src/record/version_history.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/sdk/testing/probe_backend.h"
#include "src/storage/shred_record.h"

namespace zv {
namespace {

using sdk_testing::expect_error;
using sdk_testing::make_record;
using sdk_testing::ProbeBackend;
using sdk_testing::status_of;
using sdk_testing::TestClock;
// Appears in the expected audit line below as 2023-11-14T22:13:20Z, so that literal has to change
// along with this value.
constexpr uint64_t kNow = sdk_testing::kTestNowMs;

MemoryInput input(std::string ns, std::string key, std::string payload = "some words") {
  return sdk_testing::make_input(std::move(ns), std::move(key), std::move(payload));
}

class MemoryTest : public sdk_testing::MemoryFixture {};

// --- get ---

TEST_F(MemoryTest, GetReadsOnlyLiveRecordsOfItsNamespaceAndKey) {
  TestClock clock(kNow);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  ASSERT_TRUE(db.put(input("ns", "k", "hello")).ok());
  // Stored by the helper, because a put at this clock cannot make it: even a ttl of 0 gives an
  // expiry of kNow, which is still live.
  MemoryRecord expired = make_record("ns", "old", "x");
  expired.expires_at_ms = kNow - 1;
  ASSERT_TRUE(sdk_testing::put_indexed(*engine, expired).ok());
  // A node without the reserved fields, and a record of another key stored
  // under this key's id (only a crafted write can make either).
  ASSERT_TRUE(engine->insert(EngineNode::create(record_node_id("ns", "plain"))).ok());
  MemoryRecord crafted = make_record("ns", "someone-else", "x");
  crafted.node_id = record_node_id("ns", "taken");
  ASSERT_TRUE(sdk_testing::put_node_only(*engine, crafted).ok());

  auto live = db.get("ns", "k");
  ASSERT_TRUE(live.ok() && live->has_value());
  EXPECT_EQ((*live)->payload, "hello");
  // Not stored, expired, and stored without the reserved fields: a get answers these three alike,
  // with success and no record. A node that belongs to another key is an error instead, checked
  // below.
  for (const char* key : {"missing", "old", "plain"}) {
    auto none = db.get("ns", key);
    ASSERT_TRUE(none.ok()) << key;
    EXPECT_FALSE(none->has_value()) << key;
  }
  auto other_ns = db.get("ns2", "k");
  ASSERT_TRUE(other_ns.ok());
  EXPECT_FALSE(other_ns->has_value());
  expect_error(status_of(db.get("ns", "taken")), ZolvaErrorKind::kNodeIdCollision,
               "Node ID collision: " + node_id_to_string(record_node_id("ns", "taken")), "taken");
  // Namespace first, then key.
  expect_error(status_of(db.get("bad ns", "")), ZolvaErrorKind::kValidation, "namespace", "ns");
  // The length is given because a plain C string would end at the NUL and pass the valid key "a".
  expect_error(status_of(db.get("ns", std::string("a\0b", 3))), ZolvaErrorKind::kValidation,
               "key must not contain NUL bytes", "key");
  EXPECT_TRUE(audit_lines().size() == 1);  // the put only; reads are not audited

  ASSERT_TRUE(db.close().ok());
  expect_error(status_of(db.get("ns", "k")), ZolvaErrorKind::kNotInitialized, "", "closed");
  Config ro = config;
  ro.read_only = true;
  EmbeddedDb reader = open_ok(ro);
  auto read = reader.get("ns", "k");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->payload, "hello");
}

// The spans of get and delete name the namespace and key when a sink
// records spans (their fields are only made then).
TEST_F(MemoryTest, TracedGetAndDeleteSpansNameTheRecord) {
  EmbeddedDb db = open_ok();
  ASSERT_TRUE(db.put(input("ns", "k")).ok());
  // Created after the put, so that the put's own spans are not captured.
  log::CaptureSink sink;
  ASSERT_TRUE(db.get("ns", "k").ok());
  ASSERT_TRUE(db.del("ns", "k").ok());
  std::vector<log::Fields> spans;
  for (const log::Event& e : sink.events()) {
    // The engine's own get and delete spans carry the node id instead.
    const bool sdk_span = !e.fields.empty() && e.fields[0].first == "namespace";
    if ((e.message == "enter get" || e.message == "enter delete") && sdk_span) {
      spans.push_back(e.fields);
    }
  }
  const log::Fields want{{"namespace", "ns"}, {"key", "k"}};
  // Exactly two spans, one from the get and one from the delete. A delete that looked its record
  // up through the public get would add a third.
  EXPECT_EQ(spans, (std::vector<log::Fields>{want, want}));
}

// --- delete ---

TEST_F(MemoryTest, DeleteOutcomesAndTheirAuditLines) {
  TestClock clock(kNow);
  {
    EmbeddedDb db = open_ok();
    auto engine = engine_of(db);
    ASSERT_TRUE(db.put(input("ns", "k")).ok());
    MemoryRecord expired = make_record("ns", "old", "x");
    expired.expires_at_ms = kNow - 1;
    ASSERT_TRUE(sdk_testing::put_indexed(*engine, expired).ok());
    ASSERT_TRUE(db.close().ok());
  }
  // The one put above; the expired record came through the helper, which writes no audit line.
  // Later counts build on this number.
  const size_t puts = 1;
  {
    Config ro = config;
    ro.read_only = true;
    EmbeddedDb reader = open_ok(ro);
    // Refused before the lookup: even a bad key gets the read-only error.
    expect_error(status_of(reader.del("ns", "")), ZolvaErrorKind::kValidation, "read_only", "ro");
    EXPECT_EQ(audit_lines().size(), puts);
  }
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  struct Case {
    std::string ns, key;
    ZolvaErrorKind error;  // kGeneric: no error
    bool deleted;
  };
  // Outcomes that must not be audited: refused input, including a key that is too long at 513
  // bytes, and deletes that find no live record. The latter succeed and return false, and an
  // expired record counts as not found.
  const Case quiet[] = {
      {"", "k", ZolvaErrorKind::kValidation, false},
      {"ns", std::string(513, 'k'), ZolvaErrorKind::kValidation, false},
      {"ns", "missing", ZolvaErrorKind::kGeneric, false},
      {"ns", "old", ZolvaErrorKind::kGeneric, false},
  };
  for (const Case& c : quiet) {
    auto r = db.del(c.ns, c.key);
    if (c.error == ZolvaErrorKind::kGeneric) {
      ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().message();
      EXPECT_EQ(*r, c.deleted) << c.key;
    } else {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().kind(), c.error) << c.key;
    }
    EXPECT_EQ(audit_lines().size(), puts) << c.key;
  }
  // The expired record stays stored.
  auto old = engine->get(record_node_id("ns", "old"));
  ASSERT_TRUE(old.ok() && old->has_value());

  auto first = db.del("ns", "k");
  ASSERT_TRUE(first.ok() && *first);
  ASSERT_EQ(audit_lines().size(), puts + 1);
  // The whole line is compared as text, which fixes field order and time format too and works only
  // while the TestClock is in place.
  EXPECT_EQ(audit_lines().back(),
            R"({"timestamp":"2023-11-14T22:13:20Z","op":"delete","namespace":"ns","key":"k",)"
            R"("outcome":"ok","reason":"memory delete"})");
  // The same call again finds nothing, so it returns false and adds no line.
  auto second = db.del("ns", "k");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(audit_lines().size(), puts + 1);
  EXPECT_EQ(version_entries(*engine, "ns", "k"), 0u);
  sdk_testing::expect_indexes_match_records(*engine);

  ASSERT_TRUE(db.close().ok());
  expect_error(status_of(db.del("ns", "k")), ZolvaErrorKind::kNotInitialized, "", "closed");
  EXPECT_EQ(audit_lines().size(), puts + 1);
}

TEST_F(MemoryTest, DeleteThenPutStartsAFreshHistory) {
  TestClock clock(kNow);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.put(input("ns", "k")).ok());
  EXPECT_EQ(version_entries(*engine, "ns", "k"), 3u);
  ASSERT_TRUE(*db.del("ns", "k"));
  // Moves the time so that a creation time carried over from the deleted record could be told from
  // a new one.
  clock.set(kNow + 10);
  auto again = db.put(input("ns", "k"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->version, 1u);
  EXPECT_EQ(again->created_at_ms, kNow + 10);
  auto versions = engine->scan_prefix(Partition::kVersions, version_prefix("ns", "k"));
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 1u);
  // One entry under version 1: the three old versions are gone and numbering did not go on at 4.
  EXPECT_EQ(versions->front().key, version_key("ns", "k", 1));
}

TEST_F(MemoryTest, DeleteWhoseEngineDeleteTimesOutIsAuditedAsError) {
  // Keeps the wait short. It must be set before the database is opened.
  config.insert_lock_timeout_ms = 50;
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  ASSERT_TRUE(db.put(input("ns", "k")).ok());
  // Declared outside the block so that the result outlives the lock holder, which has to let go
  // before the checks that follow.
  ZolvaResult<bool> r = false;
  {
    sdk_testing::InsertLockHolder holder(*engine);
    r = db.del("ns", "k");
  }
  expect_error(status_of(r), ZolvaErrorKind::kTimeout, "timed out", "timeout");
  ASSERT_EQ(audit_summary().back(), "delete ns k err");
  auto still = db.get("ns", "k");
  ASSERT_TRUE(still.ok() && still->has_value());
  // The delete gave up before it removed anything, so record and indexes still agree and no repair
  // is needed.
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
}

TEST_F(MemoryTest, DeleteWhoseIndexRemovalFailsKeepsHistoryAndMarksRepair) {
  std::weak_ptr<ProbeBackend> probe;
  seams.factories = sdk_testing::probe_factory_table(&probe);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  ASSERT_TRUE(db.put(input("ns", "k", "alpha beta")).ok());
  // Shows that the mark found at the end comes from the delete and was not left by the put.
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
  probe.lock()->refuse_writes_of = Partition::kTextIndex;
  const size_t lines = audit_lines().size();
  expect_error(status_of(db.del("ns", "k")), ZolvaErrorKind::kBackend, "injected", "del");
  probe.lock()->refuse_writes_of.reset();
  // A delete that fails on the index adds no audit line, while a failed history delete, tested
  // next, is audited as an error.
  EXPECT_EQ(audit_lines().size(), lines);
  auto gone = db.get("ns", "k");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // History is removed after the index entries, so a failure there leaves the version in place
  // although the record itself is already gone.
  EXPECT_EQ(version_entries(*engine, "ns", "k"), 1u);
  EXPECT_TRUE(sdk_testing::repair_marked(*engine));
}

// A history delete that fails is the delete's error (the record stays
// deleted); the next put of the key starts at version 1 and removes the
// history left behind before writing its own.
TEST_F(MemoryTest, DeleteWhoseHistoryDeleteFailsReportsItAndPutClearsTheRest) {
  std::weak_ptr<ProbeBackend> probe;
  seams.factories = sdk_testing::probe_factory_table(&probe);
  config.version_history_limit = 2;
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(db.put(input("ns", "k")).ok());
  // Lets node and index removal succeed and stops the delete at its last part, the history.
  probe.lock()->refuse_writes_of = Partition::kVersions;
  expect_error(status_of(db.del("ns", "k")), ZolvaErrorKind::kBackend, "injected", "del");
  probe.lock()->refuse_writes_of.reset();
  EXPECT_EQ(audit_summary().back(), "delete ns k err");
  auto gone = db.get("ns", "k");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  ASSERT_EQ(version_entries(*engine, "ns", "k"), 2u) << "the refused history delete left it";

  // Versions 1 and 2 of the deleted record are still stored. Unless the put cleared them first,
  // the new version 1 would stand beside the old version 2.
  auto again = db.put(input("ns", "k"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->version, 1u);
  auto versions = engine->scan_prefix(Partition::kVersions, version_prefix("ns", "k"));
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ(versions->front().key, version_key("ns", "k", 1));
  ASSERT_TRUE(db.put(input("ns", "k")).ok());
  ASSERT_TRUE(db.put(input("ns", "k")).ok());
  versions = engine->scan_prefix(Partition::kVersions, version_prefix("ns", "k"));
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 2u);
  // Three puts under a limit of 2 leave versions 2 and 3. The scan returns keys in order, so the
  // last one is the newest.
  EXPECT_EQ(versions->back().key, version_key("ns", "k", 3)) << "the newest version pruned";
}

// The history a put leaves under each limit, the first version of a key
// and the next one alike; a limit of 0 keeps none.
TEST_F(MemoryTest, HistoryLimitHoldsFromTheFirstVersion) {
  struct Case {
    std::optional<uint64_t> limit;
    size_t after_first;
    size_t after_second;
  };
  // With a limit of 1 the second put prunes version 1 and one entry remains; with 2, or with no
  // limit, both stay.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 2}, {std::nullopt, 1, 2}};
  int n = 0;
  for (const Case& c : cases) {
    config.version_history_limit = c.limit;
    EmbeddedDb db = open_ok();
    auto engine = engine_of(db);
    // A fresh key for each case, because the store outlives the close and versions from the case
    // before would be counted too.
    const std::string key = "k" + std::to_string(n++);
    const std::string shown = c.limit ? std::to_string(*c.limit) : "none";
    ASSERT_TRUE(db.put(input("ns", key)).ok()) << shown;
    EXPECT_EQ(version_entries(*engine, "ns", key), c.after_first) << shown;
    ASSERT_TRUE(db.put(input("ns", key)).ok()) << shown;
    EXPECT_EQ(version_entries(*engine, "ns", key), c.after_second) << shown;
    ASSERT_TRUE(db.close().ok());
  }
}

}  // namespace
}  // namespace zv
