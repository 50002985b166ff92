/*
 * Checks the import of records and of export files by storing them in a real database in the
 * test's own directory and reading back what was kept. Most tests build records with fixed times
 * and a fixed version, import them, then compare the report's counts with what get, the engine or
 * the process-wide counters show. File tests turn the records into export lines first, so parse
 * failures and record failures can be told apart. Several tests end by checking the index
 * partitions as well, since an import must leave them matching the stored records.
 */
#include "src/sdk/import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "src/record/export_line.h"
#include "src/record/node_key.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/supersede.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/sdk/testing/probe_backend.h"
#include "src/storage/shred_record.h"
#include "src/text/text_index_state.h"

namespace zv {
namespace {

using FV = FieldValue;
using sdk_testing::MemoryFixture;

// A record as an export line would give it, stored under its own id.
MemoryRecord import_record(std::string key, std::string payload = "alpha beta",
                           FieldMap metadata = {}, std::string ns = "ns") {
  MemoryRecord r;
  // The id is computed before ns and key are moved from below; after the moves both strings would
  // be unspecified and the id would belong to another key.
  r.node_id = record_node_id(ns, key);
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.payload = std::move(payload);
  r.metadata = std::move(metadata);
  r.created_at_ms = 1000;
  r.updated_at_ms = 2000;
  r.valid_at_ms = 1000;
  // A version other than 1 shows whether the given number is kept: when this record replaces one
  // of version 9, get must return 7, not a count carried on from 9.
  r.version = 7;
  return r;
}

// Adds no line end, so a caller can choose a line feed, a carriage return with it, or none, as the
// file tests do.
std::string export_line(MemoryRecord r) {
  std::string out;
  MemoryExportLine::from_record(std::move(r)).append_json(&out);
  return out;
}

class ImportTest : public MemoryFixture {
 protected:
  // Binary mode keeps carriage returns and invalid bytes exactly as given. The stream is a
  // temporary destroyed at the end of its statement, so the bytes are flushed and the file closed
  // before the path is returned.
  std::string file_with(const std::string& name, const std::string& bytes) {
    const std::string path = fs::join(dir.path(), name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Gives a second database its own storage path under the same directory, so that two can be open
  // at once. The audit path is cleared so that they do not both write to the fixture's log.
  Config other_db(const std::string& name) {
    Config c = config;
    c.storage_path = fs::join(dir.path(), name);
    c.audit_log_path.reset();
    return c;
  }
};

TEST_F(ImportTest, RepeatedAndStoredKeysCountUpdatedAndKeepTheFileVersions) {
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  MemoryRecord second = import_record("a", "second words");
  second.version = 9;
  // Key "a" appears twice in one call. Its first record is inserted and its second updates that
  // copy, so three records give inserted 2 (a, b) and updated 1, and the later one is what stays
  // stored.
  auto r = db.import_records({import_record("a", "first words"), second, import_record("b")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->inserted, 2u);
  EXPECT_EQ(r->updated, 1u);
  EXPECT_EQ(r->errors, 0u);
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_EQ(r->quarantined, 0u);
  auto a = db.get("ns", "a");
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ(**a, second);  // exactly as given: version 9, the file's times
  EXPECT_EQ(version_entries(*e, "ns", "a"), 0u);  // no version history
  // The whole set again: every record replaces its stored copy.
  auto again = db.import_records({import_record("a"), import_record("b")});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->updated, 2u);
  EXPECT_EQ(again->inserted, 0u);
  EXPECT_EQ(db.get("ns", "a")->value().version, 7u);
  sdk_testing::expect_rebuild_writes_same(db, *e);
}

TEST_F(ImportTest, AnExpiredRecordIsStoredAndPurgedOnTheNextImport) {
  sdk_testing::TestClock clock(sdk_testing::kTestNowMs);
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  MemoryRecord gone = import_record("old", "stale words");
  gone.expires_at_ms = 5000;  // long past
  // Round 0 finds no record and round 1 finds the copy left by round 0. That copy has expired and
  // does not count as live, so both rounds report an insert and neither an update.
  for (int round = 0; round < 2; ++round) {
    auto r = db.import_records({gone});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->inserted, 1u) << round;
    EXPECT_EQ(r->errors, 0u) << round;
    // get hides an expired record while the engine still holds its node, so the two reads differ
    // on purpose.
    EXPECT_FALSE(db.get("ns", "old")->has_value());
    EXPECT_TRUE(e->get(gone.node_id)->has_value());
  }
  // Its entries went with the purge of the first copy and go with this one.
  ASSERT_EQ(db.purge_expired().value(), 1u);
  sdk_testing::expect_indexes_match_records(*e);
  sdk_testing::expect_rebuild_writes_same(db, *e);
}

TEST_F(ImportTest, AStoredQuarantineStaysOnARecordWithoutOne) {
  EmbeddedDb db = open_ok();
  MemoryRecord q = import_record("k");
  q.quarantined_at_ms = 1500;
  q.quarantine_reason = "why";
  q.quarantined_by = "who";
  ASSERT_TRUE(db.import_records({q}).ok());
  ASSERT_TRUE(db.import_records({import_record("k", "new words")}).ok());
  auto got = db.get("ns", "k")->value();
  EXPECT_EQ(got.payload, "new words");
  EXPECT_EQ(got.quarantined_at_ms, 1500u);
  EXPECT_EQ(got.quarantine_reason, "why");
  EXPECT_EQ(got.quarantined_by, "who");
  // The imported quarantine had no review time, so none may appear when it is carried over to the
  // new words.
  EXPECT_FALSE(got.quarantine_review_due_ms);
  // A quarantine of the imported record wins.
  MemoryRecord other = import_record("k");
  // Just the time is set here. The stored reason "why" must then vanish, which shows that the
  // quarantine fields are taken from one record as a set and not merged one by one.
  other.quarantined_at_ms = 1700;
  ASSERT_TRUE(db.import_records({other}).ok());
  EXPECT_EQ(db.get("ns", "k")->value().quarantined_at_ms, 1700u);
  EXPECT_FALSE(db.get("ns", "k")->value().quarantine_reason);
}

TEST_F(ImportTest, FailingRecordsAreCountedAndTheOthersStored) {
  EmbeddedDb db = open_ok();
  auto& counters = OperationalCounters::global();
  // The counters are global to the process and other tests add to them, so the test compares
  // differences from these starting values.
  const uint64_t imported0 = counters.records_imported.read();
  const uint64_t errors0 = counters.import_errors.read();
  MemoryRecord wrong_id = import_record("w");
  // Flipping the lowest bit always gives an id different from the one that namespace and key
  // imply.
  wrong_id.node_id ^= 1;
  std::vector<MemoryRecord> records = {
      import_record("r", "x", {{"__zolva_key", FV::string("other")}}),
      import_record("good1"),
      import_record("k", "x", {}, "bad namespace!"),
      wrong_id,
      import_record("", "x"),
      import_record("good2"),
  };
  // The four failures are the metadata naming another key, the bad namespace, the wrong id and the
  // empty key. A good record stands between them and another after the last, so stopping at a
  // failure would lose at least one.
  auto r = db.import_records(records);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->inserted, 2u);
  EXPECT_EQ(r->errors, 4u);
  EXPECT_EQ(counters.records_imported.read() - imported0, 2u);
  EXPECT_EQ(counters.import_errors.read() - errors0, 4u);
  EXPECT_TRUE(db.get("ns", "good1")->has_value());
  EXPECT_TRUE(db.get("ns", "good2")->has_value());
  EXPECT_FALSE(db.get("ns", "r")->has_value());
  // Neither the given id nor the one derived from the key may hold a node: a mismatched id is
  // refused, not corrected.
  EXPECT_FALSE(engine_of(db)->get(wrong_id.node_id)->has_value());
  EXPECT_FALSE(engine_of(db)->get(record_node_id("ns", "w"))->has_value());
}

TEST_F(ImportTest, ARefusedRecordChangeKeepsTheNodeAndSetsTheRepairMark) {
  std::weak_ptr<sdk_testing::ProbeBackend> probe;
  // The factories must be in place before the open, because it is the open that creates the
  // backend the weak pointer then refers to.
  seams.factories = sdk_testing::probe_factory_table(&probe, std::nullopt);
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  probe.lock()->refuse_writes_of = Partition::kTextIndex;
  auto r = db.import_records({import_record("a", "one")});
  // Writes are allowed again before anything else runs; otherwise the rebuild in the next import
  // would be refused too.
  probe.lock()->refuse_writes_of.reset();
  ASSERT_TRUE(r.ok());
  // An error in the report does not mean the record is absent: its node was stored before the
  // index change was refused, so get still finds "one".
  EXPECT_EQ(r->errors, 1u);
  EXPECT_TRUE(e->index_locks.repair_mark.is_set());
  EXPECT_EQ(db.get("ns", "a")->value().payload, "one");
  // The next import finds the mark and rebuilds, which clears it.
  int rebuilds = 0;
  ImportSeams s;
  s.on_full_rebuilds = [&] { ++rebuilds; };
  ASSERT_TRUE(import_records_with_seams(db, {import_record("b")}, s).ok());
  EXPECT_EQ(rebuilds, 1);
  EXPECT_FALSE(e->index_locks.repair_mark.is_set());
  sdk_testing::expect_indexes_match_records(*e);
}

TEST_F(ImportTest, ClosingRebuildsRunOnlyForUntrustedIndexes) {
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  int rebuilds = 0;
  ImportSeams s;
  s.on_full_rebuilds = [&] { ++rebuilds; };
  ASSERT_TRUE(import_records_with_seams(db, {import_record("a")}, s).ok());
  // An import of no records must not cause a rebuild either.
  ASSERT_TRUE(import_records_with_seams(db, {}, s).ok());
  EXPECT_EQ(rebuilds, 0);
  // Removing the text index's state record leaves its entries unvouched for, so the next import
  // rebuilds once. The count then stays at 1 for "c", because the rebuild wrote the state back.
  ASSERT_TRUE(e->backend->del(Partition::kInternalMetadata, text::kTextIndexStateKey).ok());
  ASSERT_TRUE(import_records_with_seams(db, {import_record("b")}, s).ok());
  EXPECT_EQ(rebuilds, 1);
  ASSERT_TRUE(import_records_with_seams(db, {import_record("c")}, s).ok());
  EXPECT_EQ(rebuilds, 1);
  sdk_testing::expect_rebuild_writes_same(db, *e);
}

TEST_F(ImportTest, ReadOnlyHandlesAreRefused) {
  { EmbeddedDb db = open_ok(); ASSERT_TRUE(db.import_records({import_record("a")}).ok()); (void)db.close(); }
  // The database was created and closed by a writable handle above; this copy leaves the fixture's
  // own config writable.
  Config ro = config;
  ro.read_only = true;
  EmbeddedDb db = open_ok(ro);
  sdk_testing::expect_error(sdk_testing::status_of(db.import_records({import_record("b")})),
                            ZolvaErrorKind::kValidation,
                            "read_only: import_records is not available when ZivirOR is opened read-only",
                            "import_records");
  // import_file: the path rule first, then the read-only refusal before the
  // file is opened (it does not exist).
  sdk_testing::expect_error(sdk_testing::status_of(db.import_file("a/../b.jsonl")),
                            ZolvaErrorKind::kValidation, "traversal", "path first");
  sdk_testing::expect_error(sdk_testing::status_of(db.import_file(fs::join(dir.path(), "missing"))),
                            ZolvaErrorKind::kValidation,
                            "read_only: import_file is not available when ZivirOR is opened read-only",
                            "read-only before open");
}

TEST_F(ImportTest, ImportFileCountsLinesAndImportsTheRest) {
  EmbeddedDb db = open_ok();
  MemoryRecord v3 = import_record("v3");
  std::string v3_line = export_line(v3);
  // The searched text is 18 characters long and its replacement has the same length. If the format
  // stopped containing it, find would return npos and replace would throw, so the test cannot pass
  // with an unchanged line.
  v3_line.replace(v3_line.find("\"schema_version\":2"), 18, "\"schema_version\":3");
  const std::string text = export_line(import_record("a")) + "\r\n" +  // CRLF
                           "\n" +                                     // blank
                           " \t\u3000 \r\n" +                          // white space (also Unicode)
                           "{not json\n" +                            // malformed
                           export_line(import_record("x")) + " junk\n" +  // trailing text
                           v3_line + "\n" +                           // unsupported version
                           export_line(import_record("b")) + "\n" +
                           export_line(import_record("c"));           // no line end
  auto& counters = OperationalCounters::global();
  const uint64_t errors0 = counters.import_errors.read();
  auto r = db.import_file(file_with("in.jsonl", text));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The eight lines split into 3 stored (a, b, c), 2 skipped as blank and 3 errors (malformed,
  // trailing text, version 3).
  EXPECT_EQ(r->inserted, 3u);
  EXPECT_EQ(r->updated, 0u);
  EXPECT_EQ(r->skipped, 2u);
  EXPECT_EQ(r->errors, 3u);
  EXPECT_EQ(counters.import_errors.read() - errors0, 3u);
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(db.get("ns", k)->has_value()) << k;
  EXPECT_FALSE(db.get("ns", "x")->has_value());
  // The audit entry covers the file as a whole and ends in ok although three of its lines failed.
  EXPECT_EQ(audit_summary().back(), "import_file N/A N/A ok");
  // Empty file: nothing at all.
  auto empty = db.import_file(file_with("empty.jsonl", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->inserted + empty->updated + empty->skipped + empty->errors, 0u);
}

TEST_F(ImportTest, ImportFileFailsWholeOnBytesThatAreNotUtf8OrAMissingFile) {
  EmbeddedDb db = open_ok();
  // The valid line for "a" comes before the bad bytes, so its absence afterwards shows that
  // nothing is stored ahead of the encoding check. The byte 0xff can never occur in UTF-8.
  const std::string text = export_line(import_record("a")) + "\n" + "\"\xff\xfe\"\n" +
                           export_line(import_record("b")) + "\n";
  auto r = db.import_file(file_with("bad.jsonl", text));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "IO error: stream did not contain valid UTF-8");
  EXPECT_FALSE(db.get("ns", "a")->has_value());
  EXPECT_EQ(audit_summary().back(), "import_file N/A N/A err");
  auto missing = db.import_file(fs::join(dir.path(), "nothing.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ZolvaErrorKind::kIo);
  EXPECT_EQ(audit_summary().back(), "import_file N/A N/A err");
}

// Records of every field kind survive an export and an import into an empty
// database unchanged, with the same index partitions.
TEST_F(ImportTest, ExportThenImportGivesEqualRecordsAndIndexes) {
  EmbeddedDb src = open_ok(other_db("src"));
  MemoryInput all = sdk_testing::make_input(
      "ns", "all", "every kind of field",
      sdk_testing::every_kind_metadata());
  all.vector = std::vector<float>{0.1f, 0.2f, 0.3f};
  all.sparse_vector = SparseVector{{1, 0.5f}, {7, 2.0f}};
  ASSERT_TRUE(src.put(all).ok());
  MemoryInput q = sdk_testing::make_input("ns", "quarantined", "held back words");
  q.quarantine = true;
  ASSERT_TRUE(src.put(q).ok());
  ASSERT_TRUE(src.put(sdk_testing::make_input("ns", "old", "older words")).ok());
  ASSERT_TRUE(src.put(sdk_testing::make_input("ns", "new", "newer words")).ok());
  // Superseding changes the stored state of "old", so the export also has to carry the link
  // between two records.
  ASSERT_TRUE(src.supersede("ns", "old", "new").ok());
  ASSERT_TRUE(src.put(sdk_testing::make_input("other", "k", "second namespace")).ok());
  MemoryRecord derived = import_record("derived", "derived words");
  derived.confidence_class = ConfidenceClass::kDerived;
  derived.confidence = 0.75f;
  derived.derived_from = {"ns/old", "ns/new"};
  ASSERT_TRUE(src.import_records({derived}).ok());

  const std::string file = fs::join(dir.path(), "export.jsonl");
  auto exported = src.export_all(file);
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  // Six records: all, quarantined, old, new and derived in "ns", and k in "other". Quarantined and
  // superseded ones are exported too.
  ASSERT_EQ(exported->records_exported, 6u);

  EmbeddedDb dst = open_ok(other_db("dst"));
  auto r = dst.import_file(file);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->inserted, 6u);
  EXPECT_EQ(r->errors, 0u);
  for (const auto& [ns, key] : std::vector<std::pair<std::string, std::string>>{
           {"ns", "all"}, {"ns", "quarantined"}, {"ns", "old"}, {"ns", "new"}, {"other", "k"},
           {"ns", "derived"}}) {
    auto a = src.get(ns, key);
    auto b = dst.get(ns, key);
    ASSERT_TRUE(a.ok() && *a && b.ok() && *b) << key;
    EXPECT_EQ(**a, **b) << key;
  }
  // The source's indexes grew through puts, a supersede and an import, the target's through one
  // file import; both routes must end in the same entries.
  EXPECT_EQ(sdk_testing::snapshot_indexes(*engine_of(src)),
            sdk_testing::snapshot_indexes(*engine_of(dst)));
  auto again = dst.import_file(file);
  ASSERT_TRUE(again.ok());
  // The six records are now live in the target, the quarantined and superseded ones included, so
  // the same file gives updates alone.
  EXPECT_EQ(again->updated, 6u);
  EXPECT_EQ(again->inserted, 0u);
  sdk_testing::expect_rebuild_writes_same(dst, *engine_of(dst));
}

// An import over a stored record drops its scalar-field record, which
// would otherwise answer filters with the old values.
TEST_F(ImportTest, AReplacedRecordLosesItsScalarFieldRecord) {
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  ASSERT_TRUE(db.put(sdk_testing::make_input("ns", "k", "words", {{"color", FV::string("blue")}})).ok());
  const NodeId id = record_node_id("ns", "k");
  // Proves that the put made a scalar-field record; without this the later check for its absence
  // could pass with nothing ever dropped.
  ASSERT_TRUE(e->backend->get(Partition::kInternalMetadata, shred_record::key(id))->has_value());
  ASSERT_TRUE(db.import_records({import_record("k", "words", {{"color", FV::string("red")}})}).ok());
  EXPECT_FALSE(e->backend->get(Partition::kInternalMetadata, shred_record::key(id))->has_value());
  // With the old scalar-field record gone, the filter has to see the imported value: one match for
  // red, where stale fields would still say blue and give 0.
  auto red = db.count("ns", std::vector<MemoryFilterItem>{MemoryFilterItem{"color", FilterOp::kEq, FV::string("red")}});
  ASSERT_TRUE(red.ok()) << red.error().message();
  EXPECT_EQ(*red, 1u);
}

}  // namespace
}  // namespace zv
