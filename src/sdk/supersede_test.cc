// EmbeddedDb::supersede: its refusals in the order the checks run, what a
// success rewrites (the old record's lifecycle fields and version, nothing
// else: no index entry, audit line or change to the new record), and an
// insert failure that leaves everything as it was.
#include "src/sdk/supersede.h"

#include <gtest/gtest.h>

#include "src/record/version_history.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/memory_fixture.h"

namespace zv {
namespace {

using sdk_testing::expect_error;
using sdk_testing::kTestNowMs;
using sdk_testing::make_input;
using sdk_testing::status_of;
using sdk_testing::TestClock;

// Exercises supersede against a real database opened by the fixture, with a settable clock
// deciding expiry and validity. The first database test walks through the refusals, the second
// follows a record through supersede, put and supersede again, and the third blocks the insert.
// Each takes copies of the stored state beforehand and compares them afterwards, so an unwanted
// write shows up as a difference.
constexpr uint64_t kSupersedeNow = kTestNowMs;

class SupersedeTest : public sdk_testing::MemoryFixture {
 protected:
  // A fatal assertion here returns only from this helper, so the calling test goes on after a
  // failed put.
  void put(const EmbeddedDb& db, MemoryInput in) {
    auto r = db.put(std::move(in));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
  // missing record yields a default one, which avoids dereferencing an empty optional.
  MemoryRecord stored(const EmbeddedDb& db, std::string_view key) {
    auto r = db.get("ns", key);
    EXPECT_TRUE(r.ok() && r->has_value()) << key;
    return r.ok() && r->has_value() ? **r : MemoryRecord{};
  }
};

TEST(SupersedeErrors, RecordNotFoundNamesNamespaceAndKey) {
  const ZolvaError e = memory::record_not_found("ns", "k/1");
  EXPECT_EQ(e.kind(), ZolvaErrorKind::kNotFound);
  EXPECT_EQ(e.message(), "memory record not found: ns/k/1");
}

TEST_F(SupersedeTest, RefusalsInTheOrderOfTheChecks) {
  TestClock clock(kSupersedeNow);
  {
    EmbeddedDb db = open_ok();
    put(db, make_input("ns", "a", "alpha"));
    put(db, make_input("ns", "b", "beta"));
    put(db, make_input("ns", "c", "gamma"));
    // Prepares the "already superseded" case: from here on the stored "c" names "b" as its
    // successor.
    ASSERT_TRUE(db.supersede("ns", "c", "b").ok());
    MemoryInput brief = make_input("ns", "exp", "brief");
    // Written at kSupersedeNow with 5 ms to live, so it is past its life once the clock stands at
    // kSupersedeNow + 10.
    brief.ttl_ms = 5;
    put(db, brief);
    MemoryInput now_valid = make_input("ns", "now", "valid now");
    // Exactly the time the clock is later set to, which makes this record the accepted side of the
    // validity boundary; "future", one millisecond later, is the refused side.
    now_valid.valid_at_ms = kSupersedeNow + 10;
    put(db, now_valid);
    MemoryInput future = make_input("ns", "future", "valid later");
    future.valid_at_ms = kSupersedeNow + 11;
    put(db, future);
    ASSERT_TRUE(db.close().ok());
  }
  clock.set(kSupersedeNow + 10);  // "exp" has expired; "now" starts, "future" in 1 ms
  {
    Config ro = config;
    ro.read_only = true;
    // The empty namespace and keys would fail validation too, so getting the read_only error shows
    // that the writability check comes first.
    EmbeddedDb reader = open_ok(ro);
    // Refused before any validation.
    expect_error(reader.supersede("", "", ""), ZolvaErrorKind::kValidation, "read_only", "ro");
  }
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  // The baselines are taken after the setup writes and before the first refusal, so a later
  // difference can come only from the calls under test.
  const size_t lines = audit_lines().size();
  const sdk_testing::IndexSnapshot indexes = sdk_testing::snapshot_indexes(*engine);
  const MemoryRecord a_before = stored(db, "a");

  struct Case {
    const char* name;
    std::string ns, old_key, new_key;
    ZolvaErrorKind kind;
    std::string text;
  };
  // Several cases break two checks at once to pin their order. For example, "c" to "none" has both
  // a superseded old record and a missing successor, and must report the former; "none" to "none2"
  // misses both records and must name the old one.
  const Case cases[] = {
      {"namespace first", "", "", "", ZolvaErrorKind::kValidation, "namespace"},
      {"old key", "ns", "", "a", ZolvaErrorKind::kValidation, "Validation error on key"},
      {"new key", "ns", "a", std::string(513, 'k'), ZolvaErrorKind::kValidation,
       "Validation error on key"},
      {"equal keys before any read", "ns", "none", "none", ZolvaErrorKind::kInvalidInput,
       "Invalid input: supersede: old_key and new_key must be different"},
      {"old missing before new", "ns", "none", "none2", ZolvaErrorKind::kNotFound,
       "memory record not found: ns/none"},
      {"already superseded", "ns", "c", "none", ZolvaErrorKind::kInvalidInput,
       "Invalid input: record 'c' is already superseded by 'b'"},
      {"new missing", "ns", "a", "none", ZolvaErrorKind::kNotFound,
       "memory record not found: ns/none"},
      {"old expired", "ns", "exp", "a", ZolvaErrorKind::kNotFound, "memory record not found: ns/exp"},
      {"new expired", "ns", "a", "exp", ZolvaErrorKind::kNotFound, "memory record not found: ns/exp"},
      {"validity in the future", "ns", "future", "a", ZolvaErrorKind::kValidation,
       "Validation error on valid_at_ms: cannot supersede a record whose validity starts in the "
       "future (valid_at_ms 1700000000011 > now 1700000000010)"},
  };
  for (const Case& c : cases) {
    const ZolvaStatus s = db.supersede(c.ns, c.old_key, c.new_key);
    expect_error(s, c.kind, c.text, c.name);
    // Validation cases may list only a fragment, such as "namespace", so the whole message is
    // compared for the other kinds alone.
    if (!s.ok() && c.kind != ZolvaErrorKind::kValidation) {
      EXPECT_EQ(s.error().message(), c.text) << c.name;
    }
  }
  // Nothing was written by any of them.
  EXPECT_EQ(stored(db, "a"), a_before);
  // The single entry is the one from the first put; a refused call must not add a second.
  EXPECT_EQ(version_entries(*engine, "ns", "a"), 1u);
  EXPECT_EQ(audit_lines().size(), lines);
  EXPECT_TRUE(sdk_testing::snapshot_indexes(*engine) == indexes);

  // A validity start equal to now passes.
  EXPECT_TRUE(db.supersede("ns", "now", "a").ok());

  engine.reset();
  ASSERT_TRUE(db.close().ok());
  // Both keys are valid and different, so the error comes from the closed handle and not from the
  // argument checks.
  expect_error(db.supersede("ns", "a", "b"), ZolvaErrorKind::kNotInitialized, "", "closed");
}

// Follows the version of "a" through four writes: put gives 1, supersede 2, put 3 and supersede 4.
TEST_F(SupersedeTest, SuccessRewritesOnlyTheOldRecordsLifecycle) {
  TestClock clock(kSupersedeNow);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  MemoryInput a = make_input("ns", "a", "alpha words", {{"tag", FieldValue::string("x")}});
  a.quarantine = true;
  // A start 50 ms in the past passes the validity check. With the tag, quarantine, sparse vector
  // and confidence it also gives the record distinctive values, so a field lost in the rewrite
  // would fail the comparison below.
  a.valid_at_ms = kSupersedeNow - 50;
  a.sparse_vector = SparseVector{{3, 0.5f}};
  a.confidence = 0.7f;
  put(db, a);
  put(db, make_input("ns", "b", "beta words"));
  const MemoryRecord a_before = stored(db, "a");
  const MemoryRecord b_before = stored(db, "b");
  const size_t lines = audit_lines().size();
  const sdk_testing::IndexSnapshot indexes = sdk_testing::snapshot_indexes(*engine);

  clock.set(kSupersedeNow + 5);
  ASSERT_TRUE(db.supersede("ns", "a", "b").ok());
  // Starting from the earlier copy and changing only the expected fields makes the equality check
  // cover the fields that must stay as they were.
  MemoryRecord want = a_before;
  want.superseded_by = "b";
  want.superseded_at_ms = want.invalid_at_ms = want.updated_at_ms = kSupersedeNow + 5;
  want.version = 2;
  EXPECT_EQ(stored(db, "a"), want);
  EXPECT_EQ(stored(db, "b"), b_before);
  // One entry from the put and one from the supersede.
  EXPECT_EQ(version_entries(*engine, "ns", "a"), 2u);
  // Looks the entry up by version number, since a count of two alone would not show that the new
  // one is stored under version 2.
  auto v2 = engine->backend->get(Partition::kVersions, version_key("ns", "a", 2));
  ASSERT_TRUE(v2.ok() && v2->has_value());
  EXPECT_EQ(audit_lines().size(), lines);
  EXPECT_TRUE(sdk_testing::snapshot_indexes(*engine) == indexes);

  // The successor may itself be superseded, by its predecessor too.
  clock.set(kSupersedeNow + 6);
  ASSERT_TRUE(db.supersede("ns", "b", "a").ok());
  EXPECT_EQ(stored(db, "b").superseded_by, "a");
  EXPECT_EQ(stored(db, "b").invalid_at_ms, kSupersedeNow + 6);

  // A put of the old key builds it anew: the supersession is gone and it can
  // be superseded again.
  put(db, make_input("ns", "a", "alpha again"));
  // The put continues the version count from the superseded record instead of starting again at 1.
  const MemoryRecord rewritten = stored(db, "a");
  EXPECT_EQ(rewritten.superseded_by, std::nullopt);
  EXPECT_EQ(rewritten.superseded_at_ms, std::nullopt);
  EXPECT_EQ(rewritten.invalid_at_ms, std::nullopt);
  EXPECT_EQ(rewritten.version, 3u);
  clock.set(kSupersedeNow + 7);
  ASSERT_TRUE(db.supersede("ns", "a", "b").ok());
  EXPECT_EQ(stored(db, "a").version, 4u);
  EXPECT_EQ(stored(db, "a").superseded_at_ms, kSupersedeNow + 7);
  sdk_testing::expect_indexes_match_records(*engine);
}

TEST_F(SupersedeTest, AnInsertFailureLeavesEverythingUnchanged) {
  // Shortens the wait for the insert lock to 30 ms, so the blocked call below gives up quickly.
  config.insert_lock_timeout_ms = 30;
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  put(db, make_input("ns", "a", "alpha"));
  put(db, make_input("ns", "b", "beta"));
  const MemoryRecord a_before = stored(db, "a");
  ZolvaStatus s;
  {
    // While the holder lives, the supersede passes its checks and reads but cannot get the insert
    // lock. The block ends the hold before the stored state is examined.
    sdk_testing::InsertLockHolder holder(*engine);
    s = db.supersede("ns", "a", "b");
  }
  expect_error(s, ZolvaErrorKind::kTimeout, "timed out", "timeout");
  EXPECT_EQ(stored(db, "a"), a_before);
  // Still only the put's entry, because the history is written after a successful insert.
  EXPECT_EQ(version_entries(*engine, "ns", "a"), 1u);
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
}

}  // namespace
}  // namespace zv
