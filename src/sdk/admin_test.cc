// The administration operations: refusals, the engine results passed
// through, the index rebuild with its repair mark, the re-index's paging and
// timings, and the operational metrics snapshot.
#include "src/sdk/admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "platform/log.h"
#include "platform/testing/child_process.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/sdk/testing/probe_backend.h"

namespace zv {
namespace {

using sdk_testing::DbFixture;
using sdk_testing::make_input;
using sdk_testing::ProbeBackend;

// In a child started by the absent-gauge test: reports whether the resident
// bytes gauge is present before anything opened a database.
constexpr const char* kMetricsChildEnv = "ZV_ADMIN_METRICS_CHILD";
// Runs during static initialisation, ahead of main and so ahead of every test. With the variable
// set, its value is the descriptor to answer on, and _exit ends the process before gtest starts.
// In an ordinary run the variable is absent and the constant is just false.
const bool kMetricsChildRan = [] {
  if (const char* v = std::getenv(kMetricsChildEnv)) {
    const int fd = std::atoi(v);
    const sdk::OperationalMetrics m = read_operational_metrics();
    testing::say(fd, m.mmap_resident_bytes ? "present" : "absent");
    ::_exit(0);
  }
  return false;
}();

// Compared as a whole string for each writing operation, so a change of wording in the refusal has
// to be made here too.
const std::string kReadOnlyRefusal =
    "Validation error on read_only: this operation is not available when ZivirOR is opened "
    "read-only";

// The generator is seeded with i, so the same index gives the same eight floats on each call.
// Tests rely on this to recompute a record's expected vector instead of keeping it.
std::vector<float> some_vector(uint32_t i) {
  std::mt19937 rng(i);
  std::normal_distribution<float> g;
  std::vector<float> v(8);
  for (float& x : v) x = g(rng);
  return v;
}

// Builds on the fixture's config, seams and open_ok; a test that changes config or seams must do
// so before it opens the database.
class AdminTest : public DbFixture {
 protected:
  // Writes records k0 to k(n-1) in one batch. The ASSERT at the end leaves only this helper, so
  // after a failed batch the calling test runs on and fails at its own checks.
  void put_records(const EmbeddedDb& db, const std::string& ns, int n, bool with_vectors) {
    std::vector<MemoryInput> inputs;
    for (int i = 0; i < n; ++i) {
      // The texts share "alpha beta" and differ in their number, and the field g cycles through 0,
      // 1 and 2, so the payload and text indexes get both shared and distinct entries.
      MemoryInput in = make_input(ns, "k" + std::to_string(i), "alpha beta " + std::to_string(i),
                                  {{"g", FieldValue::integer(i % 3)}});
      if (with_vectors) in.vector = some_vector(static_cast<uint32_t>(i));
      // Entry 1 is common to all records and the second entry spreads over 2 to 6: record 7 gets 2
      // + 7 % 5 = 4.
      in.sparse_vector = SparseVector{{1, 0.5f}, {static_cast<uint32_t>(2 + i % 5), 1.0f}};
      inputs.push_back(std::move(in));
    }
    auto r = db.put_batch(std::move(inputs));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
};

// The five writing operations, each as a status.
const std::vector<std::pair<const char*, std::function<ZolvaStatus(const EmbeddedDb&)>>>&
writers() {
  // Built once, on first use. The operations that return a report or a count are reduced to their
  // status, so one loop can check all of them alike.
  static const std::vector<std::pair<const char*, std::function<ZolvaStatus(const EmbeddedDb&)>>>
      kWriters = {
          {"flush", [](const EmbeddedDb& db) { return db.flush(); }},
          {"compact_wal", [](const EmbeddedDb& db) { return db.compact_wal(); }},
          {"compact_layout",
           [](const EmbeddedDb& db) { return sdk_testing::status_of(db.compact_layout()); }},
          {"rebuild_index",
           [](const EmbeddedDb& db) { return sdk_testing::status_of(db.rebuild_index()); }},
          {"reindex_hnsw_from_text",
           [](const EmbeddedDb& db) {
             // The namespace is a valid one, so a failure here comes from the read-only check or
             // the missing engine and not from the namespace check.
             return sdk_testing::status_of(db.reindex_hnsw_from_text("ns", std::nullopt));
           }},
      };
  return kWriters;
}

// Checks the order of the checks: read-only first, then the engine. The writable open and close at
// the start let the read-only open meet an existing store.
TEST_F(AdminTest, WritingOperationsRefuseReadOnlyFirstThenNeedTheEngine) {
  { EmbeddedDb db = open_ok(); ASSERT_TRUE(db.close().ok()); }
  Config ro = config;
  ro.read_only = true;
  EmbeddedDb read_only = open_ok(ro);
  // The second round works on a closed handle and still expects the read-only refusal. If the
  // engine were looked up first, that round would get kNotInitialized instead.
  for (int round = 0; round < 2; ++round) {  // open, then closed
    for (const auto& [name, op] : writers()) {
      ZolvaStatus s = op(read_only);
      ASSERT_FALSE(s.ok()) << name;
      EXPECT_EQ(s.error().kind(), ZolvaErrorKind::kValidation) << name;
      EXPECT_EQ(s.error().message(), kReadOnlyRefusal) << name;
    }
    // Runs in both rounds, so closing an already closed handle must succeed as well.
    ASSERT_TRUE(read_only.close().ok());
  }
  EmbeddedDb writable = open_ok();
  ASSERT_TRUE(writable.close().ok());
  for (const auto& [name, op] : writers()) {
    // A new sink for each operation, so an event left by the previous one cannot satisfy the check
    // below.
    log::CaptureSink sink(log::Level::kError);
    ZolvaStatus s = op(writable);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().kind(), ZolvaErrorKind::kNotInitialized) << name;
    // Each failure is reported as an error event carrying the error.
    bool reported = false;
    for (const log::Event& e : sink.events()) {
      for (const auto& [k, v] : e.fields) reported |= k == "error" && v == s.error().message();
    }
    EXPECT_TRUE(reported) << name;
  }
  // The namespace is checked before the engine is taken or a page listed.
  int pages = 0;
  AdminSeams seams;
  seams.on_reindex_page = [&](uint64_t) { ++pages; };
  // The handle is closed here, so an engine check placed first would give kNotInitialized. Getting
  // the message of validate_namespace shows that the name is judged before that.
  auto bad = reindex_hnsw_from_text_with_seams(writable, "bad ns!", 10, seams);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), validate_namespace("bad ns!").error().message());
  EXPECT_EQ(pages, 0);
}

// One handle is closed from the start and the other is closed after the first round. Both must
// give the same answers in both rounds, so capabilities cannot depend on a running engine.
TEST_F(AdminTest, CapabilitiesReadOnlyTheConfiguration) {
  EmbeddedDb db = open_ok();
  { Config ro = config; ro.read_only = true; ASSERT_TRUE(db.close().ok()); }
  Config ro = config;
  ro.read_only = true;
  EmbeddedDb read_only = open_ok(ro);
  for (int round = 0; round < 2; ++round) {
    for (const auto& [h, want_ro] : {std::pair{&db, false}, std::pair{&read_only, true}}) {
      const Capabilities c = h->capabilities();
      EXPECT_TRUE(c.persistence && c.vector_search && c.vov_queries);
      EXPECT_EQ(c.read_only, want_ro);
    }
    ASSERT_TRUE(read_only.close().ok());
  }
}

// Checks the count that compact_layout returns, first for a store without vectors, where it is 0,
// and then for one with 25 vectors, where it must equal the length of the vector index.
TEST_F(AdminTest, CompactionsPassTheEngineResultThrough) {
  EmbeddedDb db = open_ok();
  put_records(db, "ns", 20, false);
  ASSERT_TRUE(db.compact_wal().ok());
  auto none = db.compact_layout();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, 0u);
  put_records(db, "vec", 25, true);
  auto engine = engine_of(db);
  // Read before the compaction, as the expected count. The later check against 25 keeps the
  // equality from passing with two zeros.
  const uint64_t indexed = engine->vector_index()->len();
  auto moved = db.compact_layout();
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(*moved, indexed);
  EXPECT_GE(indexed, 25u);
  // Each vector is read again after the move and compared exactly with the regenerated one, so a
  // record that now points at another record's data would show.
  for (int i = 0; i < 25; ++i) {
    auto r = db.get("vec", "k" + std::to_string(i));
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
    ASSERT_TRUE((*r)->vector.has_value()) << i;
    EXPECT_EQ(*(*r)->vector, some_vector(static_cast<uint32_t>(i))) << i;
  }
  // Compacts the log after the layout has moved, then reopens: the record must still be readable
  // from what is on disk, without help from the first handle's memory.
  ASSERT_TRUE(db.compact_wal().ok());
  ASSERT_TRUE(db.close().ok());
  EmbeddedDb again = open_ok();
  auto r = again.get("vec", "k3");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(*(*r)->vector, some_vector(3));
}

// The bytes FF and FE are not UTF-8 and each becomes one U+FFFD (EF BF BD), while the valid pair
// C3 A9 is kept. The counts all differ, so two swapped fields would fail the test.
TEST(AdminReportTest, FromVectorReportCopiesAndMendsThePath) {
  zv::RebuildReport engine_report;
  engine_report.index_path = std::string("/data/ix\xff\xfe.bin") + "\xc3\xa9";
  engine_report.scanned_nodes = 5;
  engine_report.indexed_vectors = 4;
  engine_report.skipped_tombstones = 1;
  engine_report.duration_ms = 9;
  engine_report.success = true;
  const sdk::RebuildReport r = sdk::RebuildReport::from_vector_report(engine_report);
  EXPECT_EQ(r.index_path, "/data/ix\xef\xbf\xbd\xef\xbf\xbd.bin\xc3\xa9");
  EXPECT_EQ(r.scanned_nodes, 5u);
  EXPECT_EQ(r.indexed_vectors, 4u);
  EXPECT_EQ(r.skipped_tombstones, 1u);
  EXPECT_EQ(r.duration_ms, 9u);
  // The engine report filled above gives no time for the derived rebuild, so the conversion leaves
  // it at 0; rebuild_index is what reports a real figure.
  EXPECT_EQ(r.derived_rebuild_ms, 0u);
  EXPECT_TRUE(r.success);
}

TEST_F(AdminTest, RebuildIndexOnAFreshDatabase) {
  std::weak_ptr<ProbeBackend> probe;
  // The probing factories must be in place before the open, since the open creates the backend
  // through them and the probe can only be locked afterwards.
  seams.factories = sdk_testing::probe_factory_table(&probe);
  EmbeddedDb db = open_ok();
  // The derived rebuild's state write is slowed, the text rebuild's more:
  // the report carries the derived rebuild's time alone.
  probe.lock()->before_put = [](Partition p, std::string_view key) {
    // Writes to other partitions pass undelayed; only the two state keys are slowed.
    if (p != Partition::kInternalMetadata) return;
    if (key == text::kDerivedIndexStateKey) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    if (key == text::kTextIndexStateKey) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  auto r = db.rebuild_index();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->scanned_nodes, 0u);
  EXPECT_EQ(r->indexed_vectors, 0u);
  EXPECT_EQ(r->skipped_tombstones, 0u);
  EXPECT_TRUE(r->success);
  // The hook is removed before the direct engine rebuild below, which serves only to learn the
  // expected index path.
  probe.lock()->before_put = nullptr;
  auto engine = engine_of(db);
  auto direct = engine->rebuild_vector_index();
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(r->index_path, direct->index_path);
  EXPECT_FALSE(r->index_path.empty());
  // The two bounds tell the steps apart: the derived rebuild alone takes at least 60 ms, while a
  // figure that also took in the text rebuild would be at least 60 + 400 = 460 ms and break the
  // upper bound.
  EXPECT_GE(r->derived_rebuild_ms, 60u);
  EXPECT_LT(r->derived_rebuild_ms, 400u);
}

// Deletes entries straight from the backend, sets the repair mark by hand and expects one rebuild
// to bring back the same indexes and clear the mark.
TEST_F(AdminTest, RebuildIndexRestoresDamagedEntriesAndClearsTheMark) {
  EmbeddedDb db = open_ok();
  put_records(db, "ns", 30, true);
  auto engine = engine_of(db);
  // Must be taken before the damage, because it is the state the rebuild has to reproduce.
  const sdk_testing::IndexSnapshot before = sdk_testing::snapshot_indexes(*engine);
  for (Partition p : {Partition::kNamespaceIndex, Partition::kPayloadIndex, Partition::kTextIndex,
                      Partition::kSparseIndex}) {
    auto pairs = engine->backend->scan_all(p);
    ASSERT_TRUE(pairs.ok());
    // An empty partition would leave nothing to damage, and the test would then prove nothing
    // about it.
    ASSERT_FALSE(pairs->empty());
    // Removes entries 0, 2, 4 and so on, which leaves a partly filled partition: the rebuild has
    // to cope with surviving entries as well as missing ones.
    for (size_t i = 0; i < pairs->size(); i += 2) {
      ASSERT_TRUE(engine->backend->del(p, (*pairs)[i].key).ok());
    }
  }
  engine->index_locks.repair_mark.set();
  auto r = db.rebuild_index();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->indexed_vectors, 30u);
  EXPECT_FALSE(sdk_testing::repair_marked(*engine));
  // Equality with the earlier snapshot rules out both entries still missing and extra ones left
  // over.
  EXPECT_EQ(sdk_testing::snapshot_indexes(*engine), before);
  sdk_testing::expect_indexes_match_records(*engine);
}

// Makes the text step fail after the vector and derived steps have run. Their results stay in
// place, the error is passed to the caller, and the repair mark stays set because the indexes are
// not yet whole.
TEST_F(AdminTest, RebuildIndexFailingStepKeepsEarlierStepsAndTheMark) {
  std::weak_ptr<ProbeBackend> probe;
  seams.factories = sdk_testing::probe_factory_table(&probe);
  EmbeddedDb db = open_ok();
  put_records(db, "ns", 10, true);
  auto engine = engine_of(db);
  // Goes with the rebuilt_indexes check further down, and has to come before the rebuild whose
  // effect on the states is being looked at.
  sdk_testing::mark_index_states(*engine);
  // Damaged text entries: the text rebuild must write its partition.
  auto text_pairs = engine->backend->scan_all(Partition::kTextIndex);
  ASSERT_TRUE(text_pairs.ok() && !text_pairs->empty());
  ASSERT_TRUE(engine->backend->del(Partition::kTextIndex, text_pairs->front().key).ok());
  engine->index_locks.repair_mark.set();
  // Kept so that identity can be compared afterwards: a rebuild that filled the same index object
  // again would leave the pointer unchanged.
  const auto index_before = engine->vector_index();
  // Set only now, because put_records and the deletion above write to the text partition
  // themselves. Other partitions still accept writes, which lets the earlier steps finish.
  probe.lock()->refuse_writes_of = Partition::kTextIndex;
  auto r = db.rebuild_index();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kBackend);
  EXPECT_NE(r.error().message().find("injected write failure"), std::string::npos);
  EXPECT_NE(engine->vector_index(), index_before);  // the vector rebuild swapped it
  EXPECT_EQ(sdk_testing::rebuilt_indexes(*engine), "d");
  EXPECT_TRUE(sdk_testing::repair_marked(*engine));
  // Lifted while the database is still open, so the refusal does not reach anything that runs
  // after the test's checks.
  probe.lock()->refuse_writes_of.reset();
}

// The requested size is held between 1 and 1000 and an absent one means 1000, so 0 becomes 1 and
// 5000 becomes 1000. The second half checks that the re-index really walks in such pages.
TEST_F(AdminTest, ReindexPageSizes) {
  for (const auto& [given, want] : std::vector<std::pair<std::optional<uint64_t>, uint64_t>>{
           {std::nullopt, 1000}, {0, 1}, {1, 1}, {999, 999}, {1000, 1000}, {5000, 1000}}) {
    EXPECT_EQ(reindex_page_size(given), want);
  }
  EmbeddedDb db = open_ok();
  // One record more than the largest page, so even the default size needs a second page.
  put_records(db, "ns", 1001, false);
  struct Case {
    std::optional<uint64_t> page_size;
    std::vector<uint64_t> pages;
  };
  const std::vector<uint64_t> ones(1001, 1);
  // The expected pages add up to 1001: 1000 + 1 for the default and for the capped 5000, 1001
  // pages of one for 0, and 600 + 401 for 600.
  for (const Case& c : {Case{std::nullopt, {1000, 1}}, Case{5000, {1000, 1}},
                        Case{0, ones}, Case{600, {600, 401}}}) {
    std::vector<uint64_t> pages;
    AdminSeams seams;
    // The hook receives the number of records in each page, in the order of the walk.
    seams.on_reindex_page = [&](uint64_t n) { pages.push_back(n); };
    auto r = reindex_hnsw_from_text_with_seams(db, "ns", c.page_size, seams);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A last empty page may close the walk.
    if (!pages.empty() && pages.back() == 0) pages.pop_back();
    EXPECT_EQ(pages, c.pages) << (c.page_size ? std::to_string(*c.page_size) : "absent");
  }
}

// A field of an event, or "" when it has none.
std::string field_of(const log::Event& e, const std::string& name) {
  // The first field of that name wins. A field with an empty value cannot be told from a missing
  // one, so callers compare with non-empty text.
  for (const auto& [k, v] : e.fields) {
    if (k == name) return v;
  }
  return "";
}

// The listing covers only the named namespace, but the rebuild covers the whole store: total_found
// is 5 while 5 + 7 = 12 vectors are indexed.
TEST_F(AdminTest, ReindexTimesTheListingApartAndCoversEveryNamespace) {
  EmbeddedDb db = open_ok();
  put_records(db, "ns", 5, true);
  put_records(db, "other", 7, true);
  AdminSeams seams;
  // The sleep falls into the listing. Five records fit in one page, so it adds at least 150 ms to
  // derived_rebuild_ms and must not appear in duration_ms.
  seams.on_reindex_page = [](uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  // Created after the inserts, so only events from the re-index onward are captured.
  log::CaptureSink sink(log::Level::kInfo);
  auto r = reindex_hnsw_from_text_with_seams(db, "ns", std::nullopt, seams);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GE(r->derived_rebuild_ms, 150u);
  EXPECT_LT(r->duration_ms, 150u);
  EXPECT_EQ(r->indexed_vectors, 12u);  // both namespaces
  EXPECT_EQ(engine_of(db)->vector_index()->len(), 12u);
  EXPECT_FALSE(sink.contains("found records but engine scanned zero nodes"));
  bool completed = false;
  for (const log::Event& e : sink.events()) {
    if (e.message != "reindex_hnsw_from_text completed") continue;
    completed = true;
    EXPECT_EQ(field_of(e, "namespace"), "ns");
    EXPECT_EQ(field_of(e, "total_found"), "5");
    EXPECT_EQ(field_of(e, "scanned_nodes"), std::to_string(r->scanned_nodes));
    // The event reports the whole operation, the sum of the two times that the report keeps apart.
    EXPECT_EQ(field_of(e, "duration_ms"), std::to_string(r->duration_ms + r->derived_rebuild_ms));
  }
  // Without this check the test would pass even if the event were never emitted, since the loop
  // would then compare nothing.
  EXPECT_TRUE(completed);
}

// Produces a mismatch between listing and rebuild: the listing finds three records, the rebuild
// scans no node. The call still succeeds and tells of it only through a warning.
TEST_F(AdminTest, ReindexWarnsWhenRecordsWereFoundButNoNodeScanned) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  // Read before the first record is written, so going back to it later puts all three records
  // beyond the written part.
  const uint64_t empty_offset = engine->segments[0]->file.write_offset();
  put_records(db, "ns", 3, true);
  ASSERT_TRUE(db.flush().ok());
  // The store's records fall outside its written part: the rebuild's walk
  // finds none while the listing still reads the records.
  {
    // Segment 0 is locked while its write offset is changed; the guard ends with the block, before
    // the re-index runs.
    auto seg = engine->lock_segment0();
    ASSERT_TRUE(seg.ok());
    engine->segments[0]->file.set_write_offset(empty_offset);
  }
  log::CaptureSink sink(log::Level::kWarn);
  auto r = db.reindex_hnsw_from_text("ns", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->scanned_nodes, 0u);
  bool warned = false;
  for (const log::Event& e : sink.events()) {
    if (e.message != "reindex_hnsw_from_text: list() found records but engine scanned zero nodes")
      continue;
    warned = true;
    EXPECT_EQ(field_of(e, "namespace"), "ns");
    EXPECT_EQ(field_of(e, "total_found"), "3");
  }
  EXPECT_TRUE(warned);
}

// The order matters as well as the names, since the test below compares by position. Counting from
// 0, mmap_resident_bytes is 28, volatile_cache_cap_bytes is 30, and the six jemalloc figures are
// 31 to 36.
const std::vector<std::string_view> kMetricNames = {
    "startup_ms", "wal_replay_ms", "wal_records_replayed", "ann_rebuild_ms",
    "ann_rebuild_scanned_nodes", "derived_rebuild_ms", "text_index_rebuild_ms",
    "text_postings_written", "text_index_repairs", "text_lexical_queries",
    "text_lexical_query_ms", "text_candidates_scored", "text_consistency_audits",
    "text_consistency_audit_failures", "hybrid_query_ms", "hybrid_candidates_fused",
    "planner_hybrid_queries", "planner_text_only_queries", "planner_vector_only_queries",
    "records_exported", "records_imported", "import_errors", "derived_prefix_scans",
    "derived_full_scan_fallbacks", "process_rss_bytes", "process_virtual_bytes",
    "hnsw_nodes_count", "hnsw_logical_bytes", "mmap_resident_bytes", "volatile_cache_entries",
    "volatile_cache_cap_bytes", "jemalloc_allocated_bytes", "jemalloc_active_bytes",
    "jemalloc_metadata_bytes", "jemalloc_resident_bytes", "jemalloc_mapped_bytes",
    "jemalloc_retained_bytes"};

// Compares the field list with the expected names, then the values with the global counters and
// with the engine itself.
TEST_F(AdminTest, MetricsFieldsInOrderFromTheCells) {
  EmbeddedDb db = open_ok();
  put_records(db, "ns", 10, true);
  const sdk::OperationalMetrics m = db.operational_metrics();
  const std::vector<MetricsField> fields = metrics_fields(m);
  // An ASSERT, because the lines below index both lists by position and would run past the end of
  // a shorter one.
  ASSERT_EQ(fields.size(), 37u);
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].name, kMetricNames[i]) << i;
  // Fields 1 to 30 are the cells of the same names (nothing else runs now).
  const OperationalCounters& c = OperationalCounters::global();
  for (const OperationalCounters::CellInfo& cell : OperationalCounters::cells()) {
    for (size_t i = 0; i < 30; ++i) {
      // Matched by name and not by position, so the order of the cells may differ from the order
      // of the fields.
      if (fields[i].name == cell.name) {
        EXPECT_EQ(fields[i].value, (c.*cell.cell).read()) << cell.name;
      }
    }
  }
  EXPECT_EQ(fields[28].value, c.mmap_resident_bytes.read());
  EXPECT_EQ(m.volatile_cache_cap_bytes, 0u);
  // The jemalloc fields stay in the list without a value, which keeps an unknown figure distinct
  // from a measured 0.
  for (size_t i = 31; i < 37; ++i) EXPECT_FALSE(fields[i].value.has_value()) << fields[i].name;
  EXPECT_EQ(m.hnsw_nodes_count, 10u);
  EXPECT_EQ(m.hnsw_logical_bytes, engine_of(db)->memory_usage().estimated_bytes);
  EXPECT_EQ(m.volatile_cache_entries, engine_of(db)->node_cache.size());
  EXPECT_TRUE(m.mmap_resident_bytes.has_value());
  EXPECT_GT(m.process_rss_bytes, 0u);
  EXPECT_GT(m.process_virtual_bytes, 0u);
}

// Stands in for a platform memory read and fails with EIO each time.
IoResult<uint64_t> failing_read() { return make_unexpected(IoError::from_errno(EIO)); }

// A failed platform read turns into 0 and does not fail the snapshot. The seams apply to that one
// call, so the plain call at the end reports a real figure again.
TEST_F(AdminTest, MetricsProcessFiguresAreZeroWhenThePlatformReadFails) {
  EmbeddedDb db = open_ok();
  AdminSeams seams;
  seams.process_memory.working_set = failing_read;
  seams.process_memory.committed = failing_read;
  const sdk::OperationalMetrics m = operational_metrics_with_seams(db, seams);
  EXPECT_EQ(m.process_rss_bytes, 0u);
  EXPECT_EQ(m.process_virtual_bytes, 0u);
  EXPECT_GT(db.operational_metrics().process_rss_bytes, 0u);
}

// Without an engine the snapshot is just what the process-wide cells hold, so it must equal a
// direct read of them.
TEST_F(AdminTest, MetricsAfterCloseKeepTheLastGaugesAndNeverFail) {
  EmbeddedDb db = open_ok();
  put_records(db, "ns", 12, true);
  const sdk::OperationalMetrics open = db.operational_metrics();
  ASSERT_TRUE(db.close().ok());
  // The close's flush refreshed the gauges last; without an engine they stay.
  const sdk::OperationalMetrics closed = db.operational_metrics();
  EXPECT_EQ(closed, read_operational_metrics());
  EXPECT_EQ(closed.hnsw_nodes_count, open.hnsw_nodes_count);
  EXPECT_TRUE(closed.mmap_resident_bytes.has_value());
  EXPECT_EQ(closed.startup_ms, open.startup_ms);
  EXPECT_EQ(closed.text_postings_written, open.text_postings_written);
  // A second read gives the same snapshot, so taking one on a closed handle changes no cell.
  EXPECT_EQ(db.operational_metrics(), closed);
}

// The counters belong to the process, not to a handle. The first open takes at least 300 ms, and
// the quicker second open must not lower startup_ms.
TEST_F(AdminTest, TwoDatabasesShareTheCountersAndTheSlowestOpenStays) {
  // The first open is slowed in its backend open.
  auto durable = seams.factories.at(BackendKind::kMorva);
  // Only this copy gets the slow factory; open_ok for the second database goes on using the
  // undelayed one in seams.
  EngineOpenSeams slow = seams;
  slow.factories[BackendKind::kMorva] = [durable](std::string_view path, const Config& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return durable(path, c);
  };
  auto first = EmbeddedDb::open_with_config(config, slow);
  ASSERT_TRUE(first.ok());
  EXPECT_GE(first->operational_metrics().startup_ms, 300u);
  // Declared before the second database, so it is destroyed after it and the directory outlives
  // the open files.
  zv::testing::TempDir other_dir;
  Config other = config;
  other.storage_path = other_dir.path();
  EmbeddedDb second = open_ok(other);
  // Written through the second handle only, so that the equal posting counts below show the first
  // handle reading the same counter.
  put_records(second, "ns", 3, false);
  const sdk::OperationalMetrics a = first->operational_metrics();
  const sdk::OperationalMetrics b = second.operational_metrics();
  EXPECT_GE(b.startup_ms, 300u);
  EXPECT_EQ(a.startup_ms, b.startup_ms);
  EXPECT_EQ(a.text_postings_written, b.text_postings_written);
  EXPECT_EQ(a.derived_rebuild_ms, b.derived_rebuild_ms);
}

// Needs a process of its own: the counters are process-wide, and another test in this one may
// already have set the gauge.
TEST(AdminMetricsProcessTest, ResidentBytesAbsentBeforeAnyOpenOrSnapshot) {
  // Starts this test binary again with the variable set to the descriptor number; the initialiser
  // of kMetricsChildRan then answers and exits.
  testing::ChildProcess c = testing::spawn_self(kMetricsChildEnv, [](int fd) { return std::to_string(fd); });
  ASSERT_GE(c.pid, 0);
  std::string out;
  char buf[256];
  // Reads until end of file or an error, as the answer may arrive in pieces.
  for (ssize_t r; (r = testing::read_child(c, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(r));
  (void)testing::kill_and_collect(c, out);
  EXPECT_EQ(out, "absent\n");
}

}  // namespace
}  // namespace zv
