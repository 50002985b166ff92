/*
 * Runs bulk imports of dumps built in memory and checks what they leave behind, through the
 * database's own calls, the audit lines and the engine's nodes. A dump passes its header and count
 * checks first, then its records are checked and stored chunk by chunk, and a successful run ends
 * with one audit line. Small values of bulk_commit_interval place a record in a chosen chunk,
 * which decides what is already stored when a later one fails. Loops that open a store per case
 * give each its own storage path, so that no case sees another's records.
 */
#include "src/sdk/bulk_import.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "src/record/node_key.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/testing/dump_writer.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/storage/shred_record.h"

namespace zv {
namespace {

using FV = FieldValue;
using sdk_testing::dump_bytes;
using sdk_testing::dump_header;
using sdk_testing::make_input;
using sdk_testing::MemoryFixture;
using sdk_testing::kTestNowMs;

// Adds two helpers to the shared fixture: one puts dump bytes into a file under the test
// directory, the other reads the reason of the newest audit line.
class BulkImportTest : public MemoryFixture {
 protected:
  std::string dump_file(const std::string& name, const std::string& bytes) {
    const std::string path = fs::join(dir.path(), name);
    // Binary mode keeps the header bytes as they are on platforms that translate line ends. The
    // temporary stream is closed at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::optional<std::string> last_audit_reason() {
    // No audit line, an empty last line, a missing reason and a null reason all give nullopt. A
    // test that expects no reason therefore does not prove that a line was written; that needs
    // audit_summary or audit_lines.
    auto lines = audit_lines();
    if (lines.empty() || lines.back().empty()) return std::nullopt;
    auto j = nlohmann::json::parse(lines.back());
    if (!j.contains("reason") || j["reason"].is_null()) return std::nullopt;
    return j["reason"].get<std::string>();
  }
};

// Each header fault, from bytes and from a file, gives the same error and
// stores nothing.
TEST_F(BulkImportTest, HeaderAndBodyFaults) {
  EmbeddedDb db = open_ok();
  // Two valid records, so that the count case fails for its declared 3 alone. The same text is
  // imported with a count of 2 at the end of the test.
  const std::string two = R"([{"namespace":"ns","key":"a","payload":"p","metadata":{}},)"
                          R"({"namespace":"ns","key":"b","payload":"p","metadata":{}}])";
  // Eight magic bytes, two of them never valid in UTF-8, and nine more to fill the 17-byte header.
  // The length is right, so the error comes from the magic and not from a short read.
  std::string magic_not_utf8 = "ZDB\xff\xfeSON" + std::string(9, '\1');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // the whole message, or its start ending in "..."
  } cases[] = {
      {"5 bytes", "ZDBJS", "IO error: failed to fill whole buffer"},
      {"magic only", std::string(kDumpMagic), "IO error: failed to fill whole buffer"},
      {"12 bytes", dump_header(0).substr(0, 12), "IO error: failed to fill whole buffer"},
      {"17 bytes, no body", dump_header(0),
       "Validation error on body: JSON deserialization failed: EOF while parsing..."},
      {"magic text", "ABCDEFGH" + dump_header(0).substr(8) + "[]",
       "Validation error on header: invalid magic bytes: expected ZDBJSON\\n, got ABCDEFGH"},
      {"magic bytes", magic_not_utf8 + "[]",
       "Validation error on header: invalid magic bytes: expected ZDBJSON\\n, got ??"},
      {"version 2", dump_header(0, 2) + "[]",
       "Validation error on version: unsupported format version: 2"},
      {"count above", dump_header(3) + two,
       "Validation error on count: declared 3 records but got 2"},
      {"count of u64 max", dump_header(UINT64_MAX) + "[]",
       "Validation error on count: declared 18446744073709551615 records but got 0"},
      {"trailing text", dump_header(0) + "[] x",
       "Validation error on body: JSON deserialization failed: trailing characters..."},
      {"not an array", dump_header(0) + "{}", "Validation error on body: JSON deserialization failed: ..."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case its own file name, since the case names hold spaces and commas.
    const std::string path = dump_file("case" + std::to_string(n++) + ".zdbdump", c.bytes);
    for (int from_file = 0; from_file < 2; ++from_file) {
      auto r = from_file ? db.bulk_import(path) : db.bulk_import_bytes(c.bytes);
      const std::string where = std::string(c.name) + (from_file ? " (file)" : " (bytes)");
      ASSERT_FALSE(r.ok()) << where;
      const std::string msg = r.error().message();
      // The three dots are cut off and the rest must start the message. This leaves the JSON
      // parser's own wording and position unpinned where a case ends in dots.
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 3))) << where << ": " << msg;
      } else {
        EXPECT_EQ(msg, c.error) << where;
      }
    }
  }
  // Covers the case with a wrong count too: its two records are valid and in this namespace, so
  // they would show here if storing began before the count was compared.
  EXPECT_EQ(db.count("ns", std::nullopt).value(), 0u);
  // White space around the array is fine.
  auto ok = db.bulk_import_bytes(dump_header(2) + " \r\n\t" + two + "\n ");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->total_records, 2u);
}

TEST_F(BulkImportTest, ReadOnlyHandles) {
  const std::string dump = dump_bytes({make_input("ns", "a")});
  const std::string path = dump_file("a.zdbdump", dump);
  { EmbeddedDb db = open_ok(); (void)db.close(); }
  // The writable handle above has created the store and been closed before this read-only one is
  // opened.
  Config ro = config;
  ro.read_only = true;
  EmbeddedDb db = open_ok(ro);
  // bulk_import opens the file before it calls ensure_writable, so a missing path is an I/O error
  // even on a read-only handle. With the two steps swapped this would be the read-only refusal.
  auto missing = db.bulk_import(fs::join(dir.path(), "missing.zdbdump"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ZolvaErrorKind::kIo);
  const std::string refusal =
      "Validation error on read_only: this operation is not available when ZivirOR is opened read-only";
  auto existing = db.bulk_import(path);
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().message(), refusal);
  auto bytes = db.bulk_import_bytes("junk");  // refused before the header is looked at
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), refusal);
}

TEST_F(BulkImportTest, ChunksAndTheAuditLine) {
  EmbeddedDb db = open_ok();
  auto empty = db.bulk_import_bytes(dump_bytes({}));
  ASSERT_TRUE(empty.ok());
  // The duration depends on the clock, so it is compared with itself; the other three fields must
  // be 0. An empty dump runs no chunk but still reaches the audit call after the loop.
  EXPECT_EQ(*empty, (BulkImportReport{0, 0, 0, empty->duration_ms}));
  EXPECT_EQ(audit_summary().back(), "bulk_import N/A N/A ok");
  EXPECT_FALSE(last_audit_reason());

  // Each row is interval, records and expected batches. 7 records by 3 make 3 + 3 + 1, so 3
  // batches. An interval of 0 counts as unset and takes the default of 10,000, which holds all 7
  // in one batch; 25,000 records make 10,000 + 10,000 + 5,000, whether that size is the default or
  // configured.
  for (auto [interval, records, batches] : std::vector<std::tuple<std::optional<uint64_t>, int, uint64_t>>{
           {3, 7, 3}, {0, 7, 1}, {std::nullopt, 25'000, 3}, {10'000, 25'000, 3}}) {
    Config c = config;
    // Record count and interval together keep the paths apart, with 99 standing in for no
    // interval: the two runs of 25,000 end in 2500099 and 2500010000.
    c.storage_path = fs::join(dir.path(), "chunks" + std::to_string(records) +
                                              std::to_string(interval.value_or(99)));
    c.bulk_commit_interval = interval;
    c.backend = BackendKind::kInMemory;  // the count is the point, not the files
    EmbeddedDb sub = open_ok(c);
    std::vector<MemoryInput> inputs;
    // The keys are distinct, so the namespace count below must equal the number of records.
    // Repeated keys would replace each other and lower it.
    for (int i = 0; i < records; ++i) inputs.push_back(make_input("ns", "k" + std::to_string(i), "w"));
    auto r = sub.bulk_import_bytes(dump_bytes(inputs));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->batches_committed, batches) << records;
    EXPECT_EQ(r->total_records, static_cast<uint64_t>(records));
    EXPECT_EQ(sub.count("ns", std::nullopt).value(), static_cast<uint64_t>(records));
  }
}

TEST_F(BulkImportTest, RecordChecksEndTheImportAtThatRecord) {
  // Each edit turns a valid input into the one under test; the error is the start of the expected
  // message.
  struct Case {
    const char* name;
    void (*edit)(MemoryInput&);
    std::string error;  // empty: stored
  } cases[] = {
      {"confidence 0", [](MemoryInput& in) { in.confidence = 0.0f; }, ""},
      {"confidence 1", [](MemoryInput& in) { in.confidence = 1.0f; }, ""},
      {"confidence -0", [](MemoryInput& in) { in.confidence = -0.0f; }, ""},
      {"confidence 1.5", [](MemoryInput& in) { in.confidence = 1.5f; },
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {"confidence -0.5", [](MemoryInput& in) { in.confidence = -0.5f; },
       "Validation error on confidence: confidence must be a finite number in [0,1]"},
      {"valid_at 0", [](MemoryInput& in) { in.valid_at_ms = 0; },
       "Validation error on valid_at_ms: must be greater than 0; omit the field to default to the import timestamp"},
      {"empty parents", [](MemoryInput& in) { in.derived_from = std::vector<std::string>{}; }, ""},
      {"parents", [](MemoryInput& in) { in.derived_from = std::vector<std::string>{"ns/p"}; },
       "Validation error on confidence_class: derived records are not supported by bulk import; use put_batch"},
      {"derived class", [](MemoryInput& in) { in.confidence_class = ConfidenceClass::kDerived; },
       "Validation error on confidence_class: derived records are not supported by bulk import; use put_batch"},
      // Put's validators: such records could never be read back.
      {"bad namespace", [](MemoryInput& in) { in.ns = "bad ns!"; }, "Validation error on namespace"},
      {"empty namespace", [](MemoryInput& in) { in.ns = ""; }, "Validation error on namespace"},
      {"empty key", [](MemoryInput& in) { in.key = ""; }, "Validation error on key"},
      {"key with NUL", [](MemoryInput& in) { in.key = std::string("a\0b", 3); }, "Validation error on key"},
      {"reserved name", [](MemoryInput& in) { in.metadata["__zolva_key"] = FV::string("x"); },
       "Validation error on metadata"},
      {"reserved version", [](MemoryInput& in) { in.metadata["__zolva_version"] = FV::integer(3); },
       "Validation error on metadata"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Config cfg = config;
    cfg.storage_path = fs::join(dir.path(), "rec" + std::to_string(n++));
    // With an interval of 2 the dump splits into {a, b} and {bad, c}. The first chunk is committed
    // before the second is checked, so a and b stay when the bad record fails, and c is never
    // reached.
    cfg.bulk_commit_interval = 2;  // the failing record sits in the second chunk
    EmbeddedDb db = open_ok(cfg);
    MemoryInput bad = make_input("ns", "z");
    c.edit(bad);
    // Taken after the open, so that the comparison below sees only what the import adds.
    const size_t audits_before = audit_lines().size();
    auto r = db.bulk_import_bytes(
        dump_bytes({make_input("ns", "a"), make_input("ns", "b"), bad, make_input("ns", "c")}));
    EXPECT_TRUE(db.get("ns", "a")->has_value()) << c.name;
    EXPECT_TRUE(db.get("ns", "b")->has_value()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      auto z = db.get(bad.ns, bad.key)->value();
      EXPECT_EQ(z.confidence_class, ConfidenceClass::kAsserted) << c.name;
      // A request without a confidence is stored as 1.0. The -0 case compares equal to 0 here, so
      // the sign of the stored zero is not checked.
      EXPECT_EQ(z.confidence, bad.confidence.value_or(1.0f)) << c.name;
      EXPECT_TRUE(db.get("ns", "c")->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
      EXPECT_FALSE(db.get("ns", "c")->has_value()) << c.name;
      EXPECT_EQ(db.count("ns", std::nullopt).value(), 2u) << c.name;
      // The audit call comes after the last chunk, and a failing chunk returns before it. The two
      // stored records thus leave no line of their own.
      EXPECT_EQ(audit_lines().size(), audits_before) << c.name;  // no audit line
    }
    // Runs for stored and refused cases alike, so a store left by an import that stopped halfway
    // is held to the same check as a complete one.
    sdk_testing::expect_rebuild_writes_same(db, *engine_of(db), c.name);
  }
  // A confidence beyond f32 reads as infinite and is refused too.
  EmbeddedDb db = open_ok();
  // Written by hand because a float confidence cannot hold 1e39; the largest finite one is about
  // 3.4e38. The dump itself parses, and the refusal comes from the record's range check.
  auto big = db.bulk_import_bytes(
      dump_header(1) + R"([{"namespace":"ns","key":"k","payload":"p","metadata":{},"confidence":1e39}])");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(),
            "Validation error on confidence: confidence must be a finite number in [0,1]");
}

TEST_F(BulkImportTest, RecordsTakeTheImportTimeQuarantineAndExpiry) {
  // The clock stands still until it is set, so times can be compared exactly.
  sdk_testing::TestClock clock(kTestNowMs);
  EmbeddedDb db = open_ok();
  // A stored record of version 2 is replaced whole.
  ASSERT_TRUE(db.put(make_input("ns", "old", "first", {{"gone", FV::string("x")}})).ok());
  ASSERT_TRUE(db.put(make_input("ns", "old", "second")).ok());
  // Five seconds after the puts, so a created_at_ms kept from the replaced record would differ
  // from the import time.
  clock.set(kTestNowMs + 5000);
  MemoryInput q = make_input("ns", "q");
  q.quarantine = true;
  MemoryInput ttl = make_input("ns", "ttl");
  // Added to any time above 0 this would overflow; sat_add_u64 stops at the largest value instead
  // of wrapping to an expiry in the past.
  ttl.ttl_ms = UINT64_MAX;
  MemoryInput valid = make_input("ns", "valid");
  valid.valid_at_ms = 42;
  auto r = db.bulk_import_bytes(dump_bytes({make_input("ns", "old", "third"), q, ttl, valid}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Only q carries the flag, and the audit reason is built from this count.
  EXPECT_EQ(r->quarantined_records, 1u);
  EXPECT_EQ(last_audit_reason(), "1 quarantined");
  const uint64_t now = kTestNowMs + 5000;
  auto old = db.get("ns", "old")->value();
  EXPECT_EQ(old.version, 1u);
  EXPECT_EQ(old.created_at_ms, now);
  EXPECT_EQ(old.updated_at_ms, now);
  EXPECT_EQ(old.valid_at_ms, now);
  EXPECT_TRUE(old.metadata.empty());
  EXPECT_EQ(old.payload, "third");
  auto got_q = db.get("ns", "q")->value();
  EXPECT_EQ(got_q.quarantined_at_ms, now);
  EXPECT_EQ(got_q.quarantine_reason, "explicit_write");
  EXPECT_EQ(got_q.quarantined_by, "system:bulk_import");
  // The fixture's review period is 30 days: 30 * 86,400,000 ms after the import time. The sum is
  // taken once per run, so it does not depend on the record's chunk.
  EXPECT_EQ(got_q.quarantine_review_due_ms, now + 30 * 86'400'000ull);
  // The expiry saturates at the largest value, stored as put stores it.
  MemoryInput put_ttl = make_input("ns", "put_ttl");
  put_ttl.ttl_ms = UINT64_MAX;
  auto by_put = db.put(put_ttl);
  ASSERT_TRUE(by_put.ok());
  // Read from the engine, because the stored form of the expiry is the point here and db.get
  // returns it already decoded.
  auto ttl_node = engine_of(db)->get(record_node_id("ns", "ttl"));
  auto put_node = engine_of(db)->get(record_node_id("ns", "put_ttl"));
  ASSERT_TRUE(ttl_node.ok() && *ttl_node && put_node.ok() && *put_node);
  // The field is a signed integer, and the largest unsigned 64-bit value has all bits set, which
  // reads as -1.
  EXPECT_EQ((*ttl_node)->fields.at(std::string(kZolvaExpiresAt)), FV::integer(-1));
  EXPECT_EQ((*put_node)->fields.at(std::string(kZolvaExpiresAt)), FV::integer(-1));
  EXPECT_EQ(db.get("ns", "ttl")->value().expires_at_ms,
            db.get("ns", "put_ttl")->value().expires_at_ms);
  EXPECT_EQ(db.get("ns", "valid")->value().valid_at_ms, 42u);
  // Again without the flag: the quarantine stays, uncounted.
  clock.set(now + 1000);
  // This input has no quarantine flag, so the import reads the state stored under the same id and
  // carries it into the new record. The count covers flagged requests only and stays 0.
  auto again = db.bulk_import_bytes(dump_bytes({make_input("ns", "q", "new words")}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->quarantined_records, 0u);
  EXPECT_FALSE(last_audit_reason());
  auto kept = db.get("ns", "q")->value();
  EXPECT_EQ(kept.payload, "new words");
  // Still the time of the first import although the clock has moved on by a second: the old state
  // is copied, not stamped again.
  EXPECT_EQ(kept.quarantined_at_ms, now);
  EXPECT_EQ(kept.quarantine_reason, "explicit_write");
  EXPECT_EQ(kept.quarantined_by, "system:bulk_import");
  EXPECT_EQ(kept.quarantine_review_due_ms, now + 30 * 86'400'000ull);
  // No review date with a review period of 0.
  Config c = config;
  c.storage_path = fs::join(dir.path(), "noreview");
  // With 0 days the run has no review date at all, rather than one equal to the import time.
  c.quarantine_review_default_days = 0;
  EmbeddedDb other = open_ok(c);
  // q still has its flag, since the earlier dump was built from a copy of it.
  ASSERT_TRUE(other.bulk_import_bytes(dump_bytes({q})).ok());
  EXPECT_FALSE(other.get("ns", "q")->value().quarantine_review_due_ms);
}

// Every metadata kind and the sparse vector are stored; the records are
// listed, counted and indexed as put would leave them, a replaced record's
// entries and scalar-field record are gone, and a reopen rebuilds nothing.
TEST_F(BulkImportTest, RecordsAreStoredWholeAndIndexed) {
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  ASSERT_TRUE(db.put(make_input("ns", "k", "blue sky words", {{"color", FV::string("blue")}})).ok());
  const NodeId id = record_node_id("ns", "k");
  // Makes sure put has written the scalar-field record. Without this, the check after the import
  // that it is gone could pass with nothing ever deleted.
  ASSERT_TRUE(e->backend->get(Partition::kInternalMetadata, shred_record::key(id))->has_value());
  const FieldMap all = sdk_testing::every_kind_metadata();
  MemoryInput whole = make_input("ns", "k", "red sunset words", all);
  // A vector with a value other than zero, like the one below, is needed to see it come back: the
  // import passes vectors through nonzero_vector.
  whole.sparse_vector = SparseVector{{1, 0.5f}, {7, 2.0f}};
  whole.vector = std::vector<float>{0.1f, 0.2f, 0.3f};
  std::vector<MemoryInput> inputs = {whole};
  // Odd numbers are red and even ones green, ten of each, which gives the red count below.
  for (int i = 0; i < 20; ++i) {
    inputs.push_back(make_input("ns", "n" + std::to_string(i), "plain words " + std::to_string(i),
                                {{"color", FV::string(i % 2 ? "red" : "green")}}));
  }
  ASSERT_TRUE(db.bulk_import_bytes(dump_bytes(inputs)).ok());
  auto got = db.get("ns", "k")->value();
  EXPECT_EQ(got.metadata, all);
  EXPECT_EQ(got.sparse_vector, whole.sparse_vector);
  EXPECT_EQ(got.vector, whole.vector);
  // batch_insert_with_opts replaces the node but leaves this record; the import deletes it in a
  // step of its own for ids that held a node before.
  EXPECT_FALSE(e->backend->get(Partition::kInternalMetadata, shred_record::key(id))->has_value());
  // The 20 numbered records and k, which was replaced and so counts once.
  EXPECT_EQ(db.count("ns", std::nullopt).value(), 21u);
  auto red = db.count("ns", std::vector<MemoryFilterItem>{{"color", FilterOp::kEq, FV::string("red")}});
  ASSERT_TRUE(red.ok());
  EXPECT_EQ(*red, 10u);  // the replaced record's "blue" is gone and k has no color now
  auto blue = db.count("ns", std::vector<MemoryFilterItem>{{"color", FilterOp::kEq, FV::string("blue")}});
  EXPECT_EQ(*blue, 0u);
  sdk_testing::expect_indexes_match_records(*e);
  sdk_testing::expect_rebuild_writes_same(db, *e);
  // The next writable open finds the indexes current.
  sdk_testing::mark_index_states(*e);
  // e shares ownership of the engine. Kept until the reopen, it would hold the old engine alive
  // beside the new one.
  e.reset();
  (void)db.close();
  EmbeddedDb reopened = open_ok();
  EXPECT_EQ(sdk_testing::rebuilt_indexes(*engine_of(reopened)), "");
}

// A key repeated within a chunk and across chunks reads as if its records
// were stored one by one: the last one stays, an earlier quarantine stays
// with it, and the indexes hold only the last record's entries.
TEST_F(BulkImportTest, RepeatedKeysWithinAndAcrossChunks) {
  // The dump's keys are k, k, j, k. A chunk of 10 holds them all, so the quarantine passes between
  // records of one chunk; a chunk of 1 has to read it back from the store each time; a chunk of 2
  // gives {k, k} and {j, k}, which needs both ways.
  for (const uint64_t chunk : {uint64_t{10}, uint64_t{1}, uint64_t{2}}) {
    Config c = config;
    c.storage_path = fs::join(dir.path(), "repeat" + std::to_string(chunk));
    c.bulk_commit_interval = chunk;
    EmbeddedDb db = open_ok(c);
    MemoryInput q = make_input("ns", "k", "first red words", {{"color", FV::string("red")}});
    // Only the first k is flagged. The later ones must take over its quarantine.
    q.quarantine = true;
    auto r = db.bulk_import_bytes(dump_bytes(
        {q, make_input("ns", "k", "second blue words", {{"color", FV::string("blue")}}),
         make_input("ns", "j", "other"), make_input("ns", "k", "third green words")}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The two later k records are quarantined as well but carry no flag, so they are not counted.
    EXPECT_EQ(r->quarantined_records, 1u);
    auto k = db.get("ns", "k")->value();
    EXPECT_EQ(k.payload, "third green words") << chunk;
    EXPECT_TRUE(k.quarantined_at_ms) << chunk;
    EXPECT_EQ(k.quarantined_by, "system:bulk_import") << chunk;
    // With a chunk of 10 the red record never reaches the indexes, because each id gets one change
    // from its old record to its last. With a chunk of 1 its entry is written and must then be
    // removed by the next k.
    auto red = db.count("ns", std::vector<MemoryFilterItem>{{"color", FilterOp::kEq, FV::string("red")}});
    EXPECT_EQ(*red, 0u) << chunk;
    sdk_testing::expect_indexes_match_records(*engine_of(db));
    sdk_testing::expect_rebuild_writes_same(db, *engine_of(db), "chunk " + std::to_string(chunk));
  }
}

// Over-long tokens and metadata strings are left out of the indexes (and
// counted) as put leaves them; the record is stored.
TEST_F(BulkImportTest, OverLongEntriesAreSkipped) {
  // The order matters: the second pass resets the fixture's seams and nothing puts them back, so
  // the test backend has to run first.
  for (const bool real_engine : {false, true}) {
  SCOPED_TRACE(real_engine ? "key-value engine" : "test backend");
  // Must come before open_ok, which opens the engine.
  if (real_engine) seams = EngineOpenSeams{};
  Config c = config;
  c.storage_path = fs::join(dir.path(), real_engine ? "real" : "test");
  EmbeddedDb db = open_ok(c);
  auto& counters = OperationalCounters::global();
  // The counters are shared by the whole process and may already hold counts from other tests, so
  // they are compared with their values before the import.
  const uint64_t tokens0 = counters.text_tokens_skipped.read();
  const uint64_t keys0 = counters.derived_payload_keys_skipped.read();
  // Used both as one unbroken word of the payload and as a metadata value, so a single record
  // reaches both skip counters.
  const std::string huge(70'000, 'q');
  auto r = db.bulk_import_bytes(
      dump_bytes({make_input("ns", "long", "short " + huge, {{"m", FV::string(huge)}})}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The value is left out of the index only; the record keeps it whole.
  EXPECT_EQ(db.get("ns", "long")->value().metadata.at("m"), FV::string(huge));
  EXPECT_GT(counters.text_tokens_skipped.read(), tokens0);
  EXPECT_GT(counters.derived_payload_keys_skipped.read(), keys0);
  // A rebuild has to leave out the same entries as the import did, or the two would differ here.
  sdk_testing::expect_rebuild_writes_same(db, *engine_of(db));
  }
}

}  // namespace
}  // namespace zv
