/*
 * Tests of what a batch call returns and what it leaves in the partitions, the audit log and the
 * indexes, and of when it rebuilds an index. Most tests open a database below the fixture's
 * folder, make a few calls, often at a fixed clock, and read back the records or the backend's raw
 * pairs. Two tests send the same random inputs through the shipped path and through one chosen by
 * a seam, and demand the same stored contents. Failures come from a probe backend or from damage
 * done to the index state. The clock and the counters outlive a test, so tests reset them or
 * compare differences.
 */
#include "src/sdk/put_batch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/clock.h"
#include "platform/fs.h"
#include "src/record/node_key.h"
#include "src/record/text_encoding.h"
#include "src/record/version_history.h"
#include "src/runtime/filter_bitset.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/provenance.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/sdk/testing/probe_backend.h"
#include "src/storage/shred_record.h"
#include "src/text/derived_index.h"
#include "src/text/sparse_index.h"
#include "src/text/text_index_state.h"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace zv {
namespace {

using sdk_testing::DbFixture;

MemoryInput batch_input(std::string key, std::string payload = "alpha beta", std::string ns = "ns") {
  MemoryInput in;
  in.ns = std::move(ns);
  in.key = std::move(key);
  in.payload = std::move(payload);
  return in;
}

// The values depend on i and dims alone, so a record's vector can be made again from its number
// when it is searched for. Number 0 seeds the generator with 1 and number 1 with 7920.
std::vector<float> vec_of(uint32_t i, size_t dims = 8) {
  std::vector<float> v(dims);
  std::mt19937 rng(i * 7919u + 1);
  for (float& x : v) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  return v;
}

struct AuditLine {
  std::string op, ns, key, outcome;
  std::optional<std::string> reason;
  bool operator==(const AuditLine&) const = default;
};

// Lets gtest print the differing lines when a comparison of audit logs fails; a line without a
// reason prints null in its place.
std::ostream& operator<<(std::ostream& os, const AuditLine& l) {
  return os << l.op << "/" << l.ns << "/" << l.key << "/" << l.outcome << "/"
            << l.reason.value_or("null");
}

// Gives the fixture an audit log and lets a test open several databases side by side. The helpers
// read config and seams at the moment of the call, so a test has to change those members before it
// opens a database.
class PutBatchTest : public DbFixture {
 protected:
  PutBatchTest() { config.audit_log_path = fs::join(dir.path(), "audit.log"); }

  // A configuration of its own database below the fixture's folder.
  Config sub_config(const std::string& name, std::optional<uint64_t> chunk = std::nullopt) {
    Config c = config;
    c.storage_path = fs::join(dir.path(), name);
    // Two databases of one test may be open together, and each test checks the log of one of them,
    // so the log is separate just as the storage is.
    c.audit_log_path = fs::join(dir.path(), name + ".audit.log");
    c.batch_size = chunk;
    return c;
  }
  EmbeddedDb open_sub(const Config& c) {
    auto db = EmbeddedDb::open_with_config(c, seams);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return std::move(db).value();
  }

  std::vector<AuditLine> audit_lines() { return audit_lines_of(*config.audit_log_path); }
  static std::vector<AuditLine> audit_lines_of(const std::string& path) {
    std::vector<AuditLine> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // A line that is not JSON makes parse throw, which fails the test instead of dropping the
      // line unseen.
      auto j = nlohmann::json::parse(line);
      AuditLine l{j["op"], j["namespace"], j["key"], j["outcome"], std::nullopt};
      if (!j["reason"].is_null()) l.reason = j["reason"].get<std::string>();
      out.push_back(l);
    }
    return out;
  }
  std::vector<AuditLine> audit_since(size_t n) {
    auto all = audit_lines();
    return std::vector<AuditLine>(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
  }
  // Lists the version numbers still kept for one record, in the order of the scan. What follows
  // the prefix in a key is the number with its highest byte first, so key order is also version
  // order: a rest of zero bytes followed by 1 and 2 reads as 1 * 256 + 2 = 258.
  std::vector<uint64_t> stored_versions(StorageEngine& e, std::string_view ns, std::string_view key) {
    std::vector<uint64_t> out;
    const std::vector<KvPair> pairs = e.backend->scan_all(Partition::kVersions).value();
    for (const KvPair& p : pairs) {
      const std::string prefix = version_prefix(ns, key);
      if (!p.key.starts_with(prefix)) continue;
      uint64_t v = 0;
      for (size_t i = prefix.size(); i < p.key.size(); ++i) v = (v << 8) | static_cast<uint8_t>(p.key[i]);
      out.push_back(v);
    }
    return out;
  }
};

TEST_F(PutBatchTest, EmptyCallAuditsNotApplicableAndRebuildsNothing) {
  EmbeddedDb db = open_ok();
  int rebuilds = 0;
  PutBatchSeams seams;
  seams.on_full_rebuilds = [&] { ++rebuilds; };
  auto r = put_batch_with_seams(db, {}, seams);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rebuilds, 0);
  // The audit line takes its namespace and key from the first input; with no input both fields
  // read N/A, and the call is still logged once.
  EXPECT_EQ(audit_lines(), (std::vector<AuditLine>{{"put_batch", "N/A", "N/A", "ok", std::nullopt}}));
}

TEST_F(PutBatchTest, InvalidLastInputStoresNothingAndAuditsTheFirstInput) {
  EmbeddedDb db = open_ok();
  // The input with the empty key stands last, so the two good ones would already be stored if
  // validation went along with the writing.
  std::vector<MemoryInput> in = {batch_input("first"), batch_input("second"), batch_input("")};
  auto r = db.put_batch(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kValidation);
  EXPECT_FALSE(db.get("ns", "first")->has_value());
  auto e = engine_of(db);
  // The history partition is checked as a whole, which covers the second input too and would show
  // a version written without its record.
  EXPECT_TRUE(e->backend->scan_all(Partition::kVersions)->empty());
  EXPECT_EQ(audit_lines(), (std::vector<AuditLine>{{"put_batch", "ns", "first", "err", std::nullopt}}));
}

// Text that is not UTF-8 anywhere in the call refuses the whole call with
// put's Validation error before anything is stored.
TEST_F(PutBatchTest, UndecodableTextInAnyInputStoresNothing) {
  EmbeddedDb db = open_ok();
  // Three different breaks of UTF-8: a byte that the encoding does not use at all, a three-byte
  // sequence cut after its second byte, and an overlong two-byte form.
  MemoryInput bad_key = batch_input("k\xFF");
  MemoryInput bad_payload = batch_input("p");
  bad_payload.payload = "cut \xE2\x82";
  MemoryInput bad_meta = batch_input("m");
  bad_meta.metadata["tag"] = FieldValue::string("\xC0\xAF");
  const std::pair<MemoryInput, ZolvaError> cases[] = {
      {bad_key, ZolvaError::validation("key", std::string(kKeyNotUtf8))},
      {bad_payload, ZolvaError::validation("payload", std::string(kPayloadNotUtf8))},
      {bad_meta, ZolvaError::validation("metadata", std::string(kMetadataNotUtf8))},
  };
  for (const auto& [bad, want] : cases) {
    // The bad input stands between two good ones, so neither the records before it nor those after
    // it may be stored.
    auto r = db.put_batch({batch_input("first"), bad, batch_input("last")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want.message());
    EXPECT_FALSE(db.get("ns", "first")->has_value());
    EXPECT_FALSE(db.get("ns", "last")->has_value());
    EXPECT_TRUE(engine_of(db)->backend->scan_all(Partition::kVersions)->empty());
  }
}

TEST_F(PutBatchTest, ReadOnlyHandleFailsWithTheEngineRefusal) {
  { EmbeddedDb db = open_ok(); ASSERT_TRUE(db.put_batch({batch_input("k")}).ok()); }
  Config ro = config;
  ro.read_only = true;
  EmbeddedDb db = open_ok(ro);
  const std::string refusal =
      ZolvaError::validation("read_only", "StorageEngine is read-only; write operation rejected").message();
  // A call with nothing to write is refused as well: on a read-only handle an empty batch gives
  // the same error as one of two records and not an empty success.
  for (size_t n : {0u, 2u}) {
    std::vector<MemoryInput> in;
    for (size_t i = 0; i < n; ++i) in.push_back(batch_input("k" + std::to_string(i)));
    auto r = db.put_batch(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), refusal);
  }
  // Validation still comes first.
  auto bad = db.put_batch({batch_input("")});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message(), refusal);
}

// A key twice in one call and across chunks: consecutive versions, the
// creation time of the first occurrence (also as the default validity
// start), a quarantine kept, one quarantine audit per new quarantine; the
// history keeps the newest versions up to the limit.
TEST_F(PutBatchTest, RepeatedKeysCarryVersionCreationTimeAndQuarantine) {
  // The lengths move the repeats to different places. With 1, each earlier state is read back from
  // the store; with 1000, all six inputs share a chunk and a repeat builds on the occurrence
  // before it; with 2, the second new is read from the store and the third builds on the second.
  for (uint64_t chunk : {1u, 2u, 1000u}) {
    SCOPED_TRACE(chunk);
    Config c = sub_config("chunk" + std::to_string(chunk), chunk);
    c.version_history_limit = 3;
    EmbeddedDb db = open_sub(c);
    // The clock stands at 1000 for the first call and at 2000 for the second, so a time carried
    // over from the stored record can be told from one newly set.
    set_now_ms_for_testing(1000);
    ASSERT_TRUE(db.put_batch({batch_input("old")}).ok());
    set_now_ms_for_testing(2000);
    MemoryInput q = batch_input("new");
    q.quarantine = true;
    std::vector<MemoryInput> in = {q, batch_input("old"), batch_input("new"), q, batch_input("new"), batch_input("new")};
    auto r = db.put_batch(in);
    set_now_ms_for_testing(0);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 6u);
    const std::vector<MemoryRecord>& got = *r;
    EXPECT_EQ(got[1].version, 2u);
    EXPECT_EQ(got[1].created_at_ms, 1000u);
    EXPECT_EQ(got[1].valid_at_ms, 1000u);
    EXPECT_EQ(got[1].updated_at_ms, 2000u);
    EXPECT_FALSE(got[1].quarantined_at_ms.has_value());
    // Only inputs 0 and 3 ask for a quarantine. Inputs 2, 4 and 5 do not, yet must come back with
    // it, because a later write of a key does not lift it.
    for (size_t i : {0u, 2u, 3u, 4u, 5u}) {
      EXPECT_EQ(got[i].created_at_ms, 2000u);
      EXPECT_EQ(got[i].valid_at_ms, 2000u);
      EXPECT_EQ(got[i].quarantined_at_ms, 2000u);
      EXPECT_EQ(got[i].quarantined_by, "system:put_batch");
      EXPECT_EQ(got[i].quarantine_reason, "explicit_write");
      // 30 days of 86,400,000 ms after the quarantine at 2000 give 2,592,002,000. The product
      // needs the 64-bit suffix, since it does not fit a 32-bit int.
      EXPECT_EQ(got[i].quarantine_review_due_ms, 2000u + 30 * 86400000ull);
    }
    EXPECT_EQ((std::vector<uint64_t>{got[0].version, got[2].version, got[3].version,
                                     got[4].version, got[5].version}),
              (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(db.get("ns", "new")->value(), got[5]);
    auto e = engine_of(db);
    // Versions 1 to 5 were written with a limit of 3, so 1 and 2 are gone; the two versions of old
    // stay below the limit.
    EXPECT_EQ(stored_versions(*e, "ns", "new"), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_EQ(stored_versions(*e, "ns", "old"), (std::vector<uint64_t>{1, 2}));
    // The first line belongs to the setup call. Input 3 asks for a quarantine again but adds no
    // second quarantine_enter line, as the record already is in one, and the call's own line comes
    // after the quarantine's.
    EXPECT_EQ(audit_lines_of(*c.audit_log_path),
              (std::vector<AuditLine>{{"put_batch", "ns", "old", "ok", std::nullopt},
                                      {"quarantine_enter", "ns", "new", "ok", "explicit_write"},
                                      {"put_batch", "ns", "new", "ok", std::nullopt}}));
    sdk_testing::expect_indexes_match_records(*e);
  }
}

// The fields of a single put's rules, on one call of several records.
TEST_F(PutBatchTest, RecordFieldsFollowThePutRules) {
  Config c = sub_config("fields", 3);
  // The default lifetime is looked up by namespace, so it touches only the two inputs stored in
  // short.
  c.memory_default_ttl_ms["short"] = 50;
  c.quarantine_review_default_days = 0;
  EmbeddedDb db = open_sub(c);
  set_now_ms_for_testing(5000);
  MemoryInput quarantined = batch_input("held");
  quarantined.quarantine = true;
  ASSERT_TRUE(db.put_batch({quarantined}).ok());
  set_now_ms_for_testing(7000);
  MemoryInput ttl0 = batch_input("ttl0");
  // A lifetime of 0 is not the same as none: the record expires at the moment of its write, 7000 +
  // 0.
  ttl0.ttl_ms = 0;
  MemoryInput ttl_max = batch_input("ttlmax");
  // The sum has to stop at the top of the range: 7000 + UINT64_MAX would wrap round to 6999, and
  // the record would have expired before it was written.
  ttl_max.ttl_ms = UINT64_MAX;
  MemoryInput zeros = batch_input("zeros");
  // A vector of nothing but zeros has no direction. The record is stored without a vector, and the
  // negative zero must count as zero for that.
  zeros.vector = std::vector<float>{0.0f, -0.0f, 0.0f};
  MemoryInput valid = batch_input("valid");
  valid.valid_at_ms = 42;
  MemoryInput defaulted = batch_input("d", "x", "short");
  MemoryInput overridden = batch_input("o", "x", "short");
  overridden.ttl_ms = 7;
  std::vector<MemoryInput> in = {batch_input("held"), ttl0, ttl_max, zeros, valid, defaulted, overridden};
  auto r = db.put_batch(in);
  set_now_ms_for_testing(0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<MemoryRecord>& got = *r;
  // The quarantined record keeps its earlier quarantine, without review date.
  EXPECT_EQ(got[0].quarantined_at_ms, 5000u);
  EXPECT_EQ(got[0].quarantine_review_due_ms, std::nullopt);
  EXPECT_EQ(got[0].created_at_ms, 5000u);
  EXPECT_EQ(got[1].expires_at_ms, 7000u);
  EXPECT_EQ(got[2].expires_at_ms, UINT64_MAX);
  EXPECT_EQ(got[3].vector, std::nullopt);
  EXPECT_EQ(got[4].valid_at_ms, 42u);
  // The namespace default gives 7000 + 50; the next input brings its own 7 ms, which wins over the
  // default and gives 7007.
  EXPECT_EQ(got[5].expires_at_ms, 7050u);
  EXPECT_EQ(got[6].expires_at_ms, 7007u);
  // One update time per chunk (chunks of 3 here, all at the same clock).
  for (const MemoryRecord& m : got) EXPECT_EQ(m.updated_at_ms, 7000u);
  // Starts at 1 because record 0 existed before and keeps its creation time of 5000.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].created_at_ms, 7000u);

  // valid_at_ms 0 fails before anything of its chunk is stored.
  MemoryInput zero_valid = batch_input("zv");
  zero_valid.valid_at_ms = 0;
  auto z = db.put_batch({zero_valid});
  ASSERT_FALSE(z.ok());
  EXPECT_NE(z.error().message().find("must be greater than 0; omit the field to default to created_at_ms"),
            std::string::npos);
  EXPECT_FALSE(db.get("ns", "zv")->has_value());
}

TEST_F(PutBatchTest, ChunkTimesAndExpiredKeys) {
  Config c = sub_config("times", 2);
  EmbeddedDb db = open_sub(c);
  MemoryInput brief = batch_input("brief");
  // Written at 100, the record expires at 110, well before the second call at 200.
  brief.ttl_ms = 10;
  set_now_ms_for_testing(100);
  ASSERT_TRUE(db.put_batch({brief}).ok());
  set_now_ms_for_testing(200);
  // The record expired and was not purged: the batch purges it and stores
  // the key anew, in the chunk's time.
  auto r = db.put_batch({batch_input("other"), batch_input("brief")});
  set_now_ms_for_testing(0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Had the expired record served as the earlier state, this would be version 2 with the creation
  // time 100. The missing expiry shows that the old lifetime was not taken over either.
  EXPECT_EQ((*r)[1].version, 1u);
  EXPECT_EQ((*r)[1].created_at_ms, 200u);
  EXPECT_EQ((*r)[1].expires_at_ms, std::nullopt);
}

TEST_F(PutBatchTest, DerivedParentMustBeStoredBeforeItsChunk) {
  MemoryInput parent = batch_input("parent");
  MemoryInput child = batch_input("child");
  child.confidence_class = ConfidenceClass::kDerived;
  child.derived_from = std::vector<std::string>{"parent"};
  {
    // Without a chunk length of 1 both inputs fall into one chunk. The parent is looked up among
    // the stored records only, so its place earlier in the same chunk does not help and the whole
    // call fails.
    EmbeddedDb db = open_sub(sub_config("together"));
    auto r = db.put_batch({parent, child});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), memory::parent_not_found(child, "parent").message());
  }
  // One input a chunk: the parent is in the store by the time the child's chunk looks for it, and
  // the same two inputs succeed.
  EmbeddedDb db = open_sub(sub_config("apart", 1));
  auto r = db.put_batch({parent, child});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[1].derived_from, std::vector<std::string>{"parent"});
  EXPECT_FLOAT_EQ((*r)[1].confidence, 0.9f);
}

// The main check of the per-chunk index change: random calls stored twice,
// once as shipped and once with the full rebuilds after every call, leave
// the same index entries and state counts after each call.
TEST_F(PutBatchTest, IndexesEqualTheFullRebuildsAfterEveryCall) {
  for (uint64_t chunk : {1u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    EmbeddedDb built = open_sub(sub_config("built" + std::to_string(chunk), chunk));
    EmbeddedDb literal = open_sub(sub_config("literal" + std::to_string(chunk), chunk));
    PutBatchSeams full;
    // The store named literal gets its indexes from a full rebuild after every call and so serves
    // as the reference for the entries that the other store changes chunk by chunk.
    full.force_full_rebuilds = true;
    std::mt19937 rng(static_cast<uint32_t>(chunk));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps"};
    for (int call = 0; call < 12; ++call) {
      std::vector<MemoryInput> in;
      const int n = pick(1, 25);
      for (int i = 0; i < n; ++i) {
        // Up to 25 inputs over 31 keys and two namespaces repeat keys within a call as well as
        // across calls, so old index entries have to be taken out while new ones go in.
        MemoryInput m = batch_input("k" + std::to_string(pick(0, 30)), "", pick(0, 3) == 0 ? "other" : "ns");
        for (int w = pick(0, 6); w > 0; --w) {
          // About one word in 61 is a single run of 70,000 letters, which takes the index through
          // very long tokens; the blob field below does the same for metadata values. With no
          // words drawn the payload stays empty.
          m.payload += (pick(0, 60) == 0 ? std::string(70000, 'q') : words[pick(0, 4)]) + " ";
        }
        if (pick(0, 1)) m.metadata["tags"] = FieldValue::list_string({words[pick(0, 4)], words[pick(0, 4)]});
        if (pick(0, 2) == 0) m.metadata["n"] = FieldValue::integer(pick(0, 3));
        if (pick(0, 40) == 0) m.metadata["blob"] = FieldValue::string(std::string(70000, 'm'));
        if (pick(0, 2) == 0) m.sparse_vector = SparseVector{{static_cast<uint32_t>(pick(0, 5)), 0.5f}};
        if (pick(0, 2) == 0) m.vector = vec_of(static_cast<uint32_t>(pick(0, 1000)));
        if (pick(0, 5) == 0) m.quarantine = true;
        // A billion milliseconds is more than eleven days, so these records carry an expiry but
        // none runs out during the test.
        if (pick(0, 5) == 0) m.ttl_ms = 1000000000ull;
        in.push_back(std::move(m));
      }
      auto a = built.put_batch(in);
      auto b = put_batch_with_seams(literal, in, full);
      ASSERT_TRUE(a.ok()) << a.error().message();
      ASSERT_TRUE(b.ok()) << b.error().message();
      auto ea = engine_of(built);
      auto eb = engine_of(literal);
      for (Partition p : {Partition::kNamespaceIndex, Partition::kPayloadIndex,
                          Partition::kTextIndex, Partition::kSparseIndex}) {
        // Compares whole partitions, keys and values, after each call and not just at the end, so
        // a difference names the call that made it and cannot be hidden by a later rewrite of the
        // key.
        ASSERT_EQ(*ea->backend->scan_all(p), *eb->backend->scan_all(p)) << "call " << call;
      }
      auto ta = **text::TextIndexState::read(*ea->backend);
      auto tb = **text::TextIndexState::read(*eb->backend);
      // The clock runs freely here and the two stores write their states at different moments. The
      // build time is therefore made equal first, which leaves the remaining fields, such as the
      // counts, to be compared.
      ta.built_at_ms = tb.built_at_ms;
      EXPECT_EQ(ta, tb);
      auto da = **text::DerivedIndexState::read(*ea->backend);
      auto db2 = **text::DerivedIndexState::read(*eb->backend);
      da.built_at_ms = db2.built_at_ms;
      EXPECT_EQ(da, db2);
      auto sa = **text::SparseIndexState::read(*ea->backend);
      auto sb = **text::SparseIndexState::read(*eb->backend);
      sa.built_at_ms = sb.built_at_ms;
      EXPECT_EQ(sa, sb);
    }
  }
}

// The chunk's scalar-field records written inside its version-history batch
// leave every partition byte for byte as one write per record did: random
// calls at a fixed clock with repeated keys in a chunk and across calls,
// metadata that has scalar fields, has none or loses them, and hostile bytes
// in keys, payloads and string values.
TEST_F(PutBatchTest, ScalarRecordsInTheHistoryBatchLeaveTheSameBytes) {
  // Hostile but valid UTF-8 (text that is not is refused before anything
  // is written): NUL, a noncharacter and a C1 control, a shred-like key.
  const std::vector<std::string> hostile = {
      std::string("nul\0byte", 8), "\xef\xbf\xbe\xc2\x80", "shred::1", std::string(3000, '\x01'), "", "w"};
  for (BackendKind backend : {BackendKind::kMorva, BackendKind::kInMemory}) {
    for (uint64_t chunk : {1u, 3u, 1000u}) {
      const std::string name = std::to_string(static_cast<int>(backend)) + "_" + std::to_string(chunk);
      SCOPED_TRACE(name);
      Config cfg_batched = sub_config("batched" + name, chunk);
      Config cfg_single = sub_config("single" + name, chunk);
      cfg_batched.backend = cfg_single.backend = backend;
      // A limit of 2 makes old versions drop out often, so the history batch carries deletions
      // next to the scalar-field records.
      cfg_batched.version_history_limit = cfg_single.version_history_limit = 2;
      // One clock for both stores from their opening on: the index state
      // records they write carry its time.
      struct WallClockAfter {
        // A failed ASSERT returns from the test at once, so the reset sits in a destructor. Being
        // declared before the two databases, the object is destroyed after them, and they still
        // close at the fixed clock.
        ~WallClockAfter() { set_now_ms_for_testing(0); }
      } wall_clock_after;
      set_now_ms_for_testing(9000);
      EmbeddedDb batched = open_sub(cfg_batched);
      EmbeddedDb single = open_sub(cfg_single);
      PutBatchSeams old_way;
      old_way.separate_scalar_writes = true;
      std::mt19937 rng(static_cast<uint32_t>(chunk) * 31u + static_cast<uint32_t>(backend));
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      for (int call = 0; call < 10; ++call) {
        std::vector<MemoryInput> in;
        for (int i = pick(1, 12); i > 0; --i) {
          // Keys take only the first three hostile strings as a suffix; the 3,000-byte one and the
          // empty one are left to payloads and values. Ten key numbers for up to 12 inputs give
          // repeats within a call.
          MemoryInput m = batch_input("k" + std::to_string(pick(0, 9)) + (pick(0, 4) == 0 ? hostile[pick(0, 2)] : ""),
                                      hostile[pick(0, 5)] + " alpha", pick(0, 3) == 0 ? "other" : "ns");
          if (pick(0, 3) != 0) m.metadata["s"] = FieldValue::string(hostile[pick(0, 5)]);
          if (pick(0, 2) == 0) m.metadata["i"] = FieldValue::integer(pick(0, 1) ? INT64_MIN : pick(-5, 5));
          // Negative zero compares equal to zero but has other bytes, so only a byte comparison
          // notices if one path loses the sign; 1e308 lies near the upper end of a double.
          if (pick(0, 2) == 0) m.metadata["f"] = FieldValue::floating(pick(0, 1) ? -0.0 : 1e308);
          if (pick(0, 3) == 0) m.metadata["b"] = FieldValue::boolean(pick(0, 1) == 1);
          if (pick(0, 3) == 0) m.metadata["tags"] = FieldValue::list_string({hostile[pick(0, 5)]});
          if (pick(0, 2) == 0) m.vector = vec_of(static_cast<uint32_t>(pick(0, 50)));
          in.push_back(std::move(m));
        }
        // Both stores see the same time within a call and a new one in the next, so the timestamps
        // agree between the stores while rewrites of a key still differ from call to call.
        set_now_ms_for_testing(10000 + static_cast<uint64_t>(call));
        auto a = batched.put_batch(in);
        auto b = put_batch_with_seams(single, in, old_way);
        // A call may fail as long as it fails in both stores. The partitions are compared in that
        // case too, so a refused call must also leave the same bytes behind.
        ASSERT_EQ(a.ok(), b.ok()) << "call " << call;
        if (a.ok()) {
          ASSERT_EQ(*a, *b) << "call " << call;
        }
        auto ea = engine_of(batched);
        auto eb = engine_of(single);
        // Goes through all partitions and not just the ones the two write paths touch directly, so
        // a record put into the wrong partition is found as well.
        for (uint8_t p = 0; p < kPartitionCount; ++p) {
          ASSERT_EQ(*ea->backend->scan_all(static_cast<Partition>(p)),
                    *eb->backend->scan_all(static_cast<Partition>(p)))
              << "call " << call << ", partition " << static_cast<int>(p);
        }
      }
      auto shreds = engine_of(batched)->backend->scan_all(Partition::kInternalMetadata);
      // Keeps the comparison from passing on nothing: if no scalar-field record had been written,
      // both stores would agree without having tested the point.
      EXPECT_TRUE(std::any_of(shreds->begin(), shreds->end(),
                              [](const KvPair& kv) { return kv.key.starts_with(shred_record::kKeyPrefix); }));
    }
  }
}

// The closing full rebuilds run when the indexes could not be trusted at the
// call's start, repair them and clear the mark; otherwise they do not run.
TEST_F(PutBatchTest, FullRebuildsRunOnlyForUntrustedIndexes) {
  // Three ways for a state record to be unusable, one for each of the three indexes, and the
  // repair mark on its own with all the states intact.
  enum Damage { kTextStateMissing, kDerivedStateUndecodable, kSparseStateIncompatible, kRepairMark };
  for (Damage damage : {kTextStateMissing, kDerivedStateUndecodable, kSparseStateIncompatible,
                        kRepairMark}) {
    SCOPED_TRACE(static_cast<int>(damage));
    EmbeddedDb db = open_sub(sub_config("damage" + std::to_string(damage)));
    auto e = engine_of(db);
    ASSERT_TRUE(db.put_batch({batch_input("a", "one two"), batch_input("b", "two three")}).ok());
    // A node stored without its index entries, as a failed record change leaves it.
    ASSERT_TRUE(sdk_testing::put_node_only(*e, sdk_testing::make_record("ns", "lost", "four")).ok());
    switch (damage) {
      case kTextStateMissing:
        ASSERT_TRUE(e->backend->del(Partition::kInternalMetadata, text::kTextIndexStateKey).ok());
        break;
      case kDerivedStateUndecodable:
        ASSERT_TRUE(e->backend->put(Partition::kInternalMetadata, text::kDerivedIndexStateKey, "\x01").ok());
        break;
      case kSparseStateIncompatible: {
        text::SparseIndexState v2 = text::SparseIndexState::create(0, 0);
        // The record still decodes, but its schema version is not the one the indexes are built
        // with, so it must be treated like a missing one.
        v2.schema_version = 2;
        ASSERT_TRUE(text::SparseIndexState::write(*e, v2).ok());
        break;
      }
      case kRepairMark:
        e->index_locks.repair_mark.set();
        break;
    }
    int rebuilds = 0;
    PutBatchSeams seams;
    seams.on_full_rebuilds = [&] { ++rebuilds; };
    OperationalCounters& counters = OperationalCounters::global();
    // The counter belongs to the process and other tests add to it, so only the difference from
    // this reading is checked.
    const uint64_t repairs = counters.text_index_repairs.read();
    auto repaired = put_batch_with_seams(db, {batch_input("c", "five")}, seams);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message();
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(counters.text_index_repairs.read(), repairs + 1);
    EXPECT_FALSE(e->index_locks.repair_mark.is_set());
    // This includes the record named lost, which the call did not mention: a change limited to the
    // call's own records would have left it out of the indexes.
    sdk_testing::expect_indexes_match_records(*e);
    // Trusted again: the next call changes the index only for its records.
    ASSERT_TRUE(put_batch_with_seams(db, {batch_input("a", "six")}, seams).ok());
    ASSERT_TRUE(put_batch_with_seams(db, {}, seams).ok());
    // Still the one rebuild from before. Both later calls used the same seams, so a rebuild in
    // either, the empty one included, would have counted here.
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(counters.text_index_repairs.read(), repairs + 1);
    sdk_testing::expect_indexes_match_records(*e);
  }
}

// A chunk whose index change fails leaves its records stored, sets the mark
// and fails the call; the next call repairs.
TEST_F(PutBatchTest, AFailedIndexChangeSetsTheRepairMark) {
  // The factories set this when the database opens, so it can be locked only after that; being
  // weak, it does not keep the backend alive past the engine.
  std::weak_ptr<sdk_testing::ProbeBackend> probe;
  seams.factories = sdk_testing::probe_factory_table(&probe, std::nullopt);
  EmbeddedDb db = open_sub(sub_config("mark"));
  auto e = engine_of(db);
  // Refused only once the database is open, so that the index writes of the opening itself go
  // through.
  probe.lock()->refuse_writes_of = Partition::kTextIndex;
  auto r = db.put_batch({batch_input("a", "one")});
  // Lifted before the checks, as the next call needs the text partition to carry out its repair.
  probe.lock()->refuse_writes_of.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(e->index_locks.repair_mark.is_set());
  // The record went in before its index change failed, so it can be read although the call
  // returned an error. That gap between records and indexes is what the mark stands for.
  EXPECT_EQ(db.get("ns", "a")->value().payload, "one");
  EXPECT_EQ(audit_lines_of(*sub_config("mark").audit_log_path).back(),
            (AuditLine{"put_batch", "ns", "a", "err", std::nullopt}));
  ASSERT_TRUE(db.put_batch({batch_input("b", "two")}).ok());
  EXPECT_FALSE(e->index_locks.repair_mark.is_set());
  sdk_testing::expect_indexes_match_records(*e);
}

// Another writer between two chunks of a call: the later chunk builds on
// what that writer stored, not on the call's own earlier record.
TEST_F(PutBatchTest, AWriterBetweenChunksIsNotOverwrittenBlindly) {
  // With one input a chunk, the hook's index is also the input's index. The put before chunk 1
  // falls between the two inputs of k, at 0 and 2, and the delete before chunk 3 between the two
  // of gone, at 1 and 3.
  EmbeddedDb db = open_sub(sub_config("between", 1));
  PutBatchSeams s;
  s.before_chunk = [&](size_t chunk) {
    if (chunk == 1) {
      ASSERT_TRUE(db.put(batch_input("k", "from the other writer")).ok());
    }
    if (chunk == 3) {
      ASSERT_TRUE(db.del("ns", "gone").ok());
    }
  };
  auto r = put_batch_with_seams(db, {batch_input("k", "first"), batch_input("gone", "x y"), batch_input("k", "second"),
                                     batch_input("gone", "again")}, s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].version, 1u);
  EXPECT_EQ((*r)[2].version, 3u);  // 1 by the call, 2 by the other writer
  EXPECT_EQ((*r)[3].version, 1u);  // deleted in between: a new record
  EXPECT_EQ(db.get("ns", "k")->value().version, 3u);
  sdk_testing::expect_indexes_match_records(*engine_of(db));
}

// Key, word and vector follow from the number i, so calls over neighbouring ranges share no key.
// From 1000 on, the first record is v1000 with word14, as 1000 leaves 14 when divided by 17.
std::vector<MemoryInput> vector_inputs(size_t from, size_t count) {
  std::vector<MemoryInput> in;
  for (size_t i = from; i < from + count; ++i) {
    MemoryInput m = batch_input("v" + std::to_string(i), "word" + std::to_string(i % 17));
    m.vector = vec_of(static_cast<uint32_t>(i));
    in.push_back(std::move(m));
  }
  return in;
}

// Every record's vector is found by a search for it.
void expect_vectors_found(StorageEngine& e, const std::vector<MemoryInput>& in) {
  auto index = e.vector_index();
  // Misses are counted and reported once, so a broken index gives one failure with a total and not
  // one for each record.
  size_t missing = 0;
  for (const MemoryInput& m : in) {
    const NodeId id = record_node_id(m.ns, m.key);
    // Being among the ten nearest is enough; the record need not come first.
    auto hits = index->search_nearest(*m.vector, std::nullopt, std::nullopt,
                                      FilterBitset::unfiltered(), 10, nullptr);
    bool found = false;
    for (const auto& h : hits) found |= h.id == id;
    if (!found) ++missing;
  }
  EXPECT_EQ(missing, 0u);
}

// On a persistent backend a chunk of 1,000 goes to one rebuild at the end
// only while the index holds no more vectors than the call brings.
TEST_F(PutBatchTest, VectorIndexRebuildsOnlyWhenTheCallOutweighsTheIndex) {
  CounterCell& scanned = OperationalCounters::global().ann_rebuild_scanned_nodes;
  struct Case {
    std::string name;
    BackendKind backend;
    size_t before;  // vectors stored beforehand (calls of 1,000 and a rest)
    size_t call;
    int threads;  // the data-parallel pool's limit
    bool rebuilds;
  };
  // 999 is one below kPutBatchDeferredChunk, so that chunk is inserted directly even into an empty
  // index. 1000 stored against 1000 new still rebuilds, since the index may hold as many as the
  // call brings but not more; 5000 against 1000 does not. The in-memory backend does not rebuild
  // even when empty.
  const std::vector<Case> cases = {
      {"empty1000", BackendKind::kMorva, 0, 1000, 2, true},
      {"empty1000_one_thread", BackendKind::kMorva, 0, 1000, 1, true},
      {"empty999", BackendKind::kMorva, 0, 999, 2, false},
      {"half1000", BackendKind::kMorva, 1000, 1000, 2, true},
      // One thread would insert the stored vectors again for nothing.
      {"half1000_one_thread", BackendKind::kMorva, 1000, 1000, 1, false},
      {"full1000", BackendKind::kMorva, 5000, 1000, 2, false},
      {"memory1000", BackendKind::kInMemory, 0, 1000, 2, false},
  };
  // A process confined to one CPU has one thread whatever the limit says.
  const bool one_cpu = tbb::this_task_arena::max_concurrency() < 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With one processor the cases that need two threads would take the one-thread path and miss
    // their expected result; the one-thread cases still run.
    if (one_cpu && c.threads > 1) continue;
    // The limit lasts as long as this object, so it covers the opening, the filling and the
    // measured call, and it ends before the next case sets its own.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                static_cast<size_t>(c.threads));
    Config cfg = sub_config(c.name);
    cfg.backend = c.backend;
    EmbeddedDb db = open_sub(cfg);
    auto e = engine_of(db);
    for (size_t at = 0; at < c.before; at += 1000) {
      ASSERT_TRUE(db.put_batch(vector_inputs(at, std::min<size_t>(1000, c.before - at))).ok());
    }
    ASSERT_EQ(e->vector_index()->len(), c.before);
    const std::vector<MemoryInput> in = vector_inputs(c.before, c.call);
    // Reset after the filling, because those calls can rebuild too: the first 1000 vectors meet an
    // empty index and would leave 1000 here.
    scanned.set(0);  // a maximum: the largest rebuild since
    auto r = db.put_batch(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A rebuild reads the stored vectors along with the new ones, so half1000 expects 1000 + 1000
    // = 2000. A count of 0 means that the chunk was inserted directly.
    EXPECT_EQ(scanned.read(), c.rebuilds ? c.before + c.call : 0u);  // the whole index
    EXPECT_EQ(e->vector_index()->len(), c.before + c.call);
    expect_vectors_found(*e, in);
  }
}

// Chunk 3 of 4 fails in the engine: chunks 1 and 2 stay stored, indexed and
// searchable (their deferred vectors rebuilt before the error returns), chunk
// 3 adds nothing.
TEST_F(PutBatchTest, AFailingChunkLeavesEarlierChunksWholeAndSearchable) {
  std::weak_ptr<sdk_testing::ProbeBackend> probe;
  seams.factories = sdk_testing::probe_factory_table(&probe, std::nullopt);
  Config cfg = sub_config("fail", 1000);
  EmbeddedDb db = open_sub(cfg);
  auto e = engine_of(db);
  const std::vector<MemoryInput> in = vector_inputs(0, 4000);
  PutBatchSeams s;
  s.before_chunk = [&](size_t chunk) {
    // The hook counts from 0, so 2 is the third chunk, records 2000 to 2999. Both earlier chunks
    // are already stored when the refusal starts.
    if (chunk == 2) probe.lock()->refuse_writes_of = Partition::kDefault;
  };
  auto r = put_batch_with_seams(db, in, s);
  probe.lock()->refuse_writes_of.reset();
  ASSERT_FALSE(r.ok());
  // The line names the call's first input, v0, although the failure came 2000 records later.
  EXPECT_EQ(audit_lines_of(*cfg.audit_log_path).back(),
            (AuditLine{"put_batch", "ns", "v0", "err", std::nullopt}));
  const std::vector<MemoryInput> stored(in.begin(), in.begin() + 2000);
  // The first and last record of each stored chunk, and below them records of the failed chunk and
  // of the fourth, which must not be stored after the failure.
  for (size_t i : {0u, 999u, 1000u, 1999u}) EXPECT_TRUE(db.get("ns", in[i].key)->has_value());
  for (size_t i : {2000u, 2999u, 3999u}) EXPECT_FALSE(db.get("ns", in[i].key)->has_value());
  EXPECT_EQ(e->vector_index()->len(), 2000u);
  expect_vectors_found(*e, stored);
  // The third chunk failed before any of its records were stored, so records and indexes still
  // agree and there is nothing to repair.
  EXPECT_FALSE(e->index_locks.repair_mark.is_set());
  sdk_testing::expect_indexes_match_records(*e);
}

}  // namespace
}  // namespace zv
