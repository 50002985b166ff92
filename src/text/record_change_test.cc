/*
 * Checks apply_record_change by running single inserts, updates and deletes against an in-memory
 * backend and comparing the raw stored entries, the decoded statistics and the three state records
 * with hand-worked values. The fixture seeds zeroed states, and change() sends each old/new pair
 * through a writer whose last batch and batch count can be inspected. Reads go straight to the
 * backend, so the assertions see what was stored and not what the statistics caches hold. The
 * failure tests tell an error before the batch, which leaves the store as it was, from one at a
 * state record, which leaves the entries written.
 */
#include "src/text/record_change.h"

#include <gtest/gtest.h>

#include "src/backends/backend_kv_service.h"
#include "src/backends/in_memory_backend.h"
#include "src/record/node_key.h"
#include "src/runtime/operational_counters.h"
#include "src/text/derived_index.h"
#include "src/text/sparse_index.h"
#include "src/text/text_codecs.h"
#include "src/text/text_index_state.h"
#include "src/text/text_keys.h"
#include "src/text/text_rebuild.h"
#include "src/text/testing/index_testing.h"

namespace zv::text {
namespace {

using namespace std::string_literals;

using RecordingKv = testing::RecordingKv;

// Fixes the namespace to "ns", the default that df() and ns_stats() look up.
MemoryRecord rec(std::string key, std::string payload, FieldMap metadata = {},
                 std::optional<SparseVector> sparse = {}) {
  return testing::index_record("ns", std::move(key), std::move(payload), std::move(metadata),
                               std::move(sparse));
}

class RecordChangeTest : public ::testing::Test {
 protected:
  explicit RecordChangeTest(bool read_only = false) : kv(backend, read_only) {}
  void SetUp() override {
    // The states must exist before a change for its counts to be recorded: an absent state record
    // is not created by the change.
    ASSERT_TRUE(TextIndexState::write(kv.inner, TextIndexState::create(0, 0, 0, 0, 0)).ok());
    ASSERT_TRUE(DerivedIndexState::write(kv.inner, DerivedIndexState::create(0, 0, 0)).ok());
    ASSERT_TRUE(SparseIndexState::write(kv.inner, SparseIndexState::create(0, 0)).ok());
  }
  // A null old record is an insert and a null new one a delete. The target only refers to the
  // fixture's members, so cached statistics carry over from one call to the next within a test.
  ZolvaStatus change(const MemoryRecord* o, const MemoryRecord* n) {
    return apply_record_change(TextIndexTarget{*backend, kv, caches, locks}, o, n);
  }
  // Returns nullopt when the key is absent, which is how a term whose last record is gone must
  // look; a stored df of 0 would come back as 0.
  std::optional<uint64_t> df(std::string_view token, std::string_view ns = "ns") {
    auto v = backend->get(Partition::kTextIndex, term_stats_key(ns, token));
    if (!v->has_value()) return std::nullopt;
    return decode_term_stats(**v)->df;
  }
  std::optional<TextNamespaceStats> ns_stats(std::string_view ns = "ns") {
    auto v = backend->get(Partition::kTextIndex, namespace_stats_key(ns));
    if (!v->has_value()) return std::nullopt;
    return *decode_namespace_stats(**v);
  }
  // The first dereference takes the read result and the second the optional record, so the state
  // record must be present and readable.
  TextIndexState text_state() { return **TextIndexState::read(*backend); }
  std::vector<KvPair> text_pairs() { return *backend->scan_all(Partition::kTextIndex); }

  // Must stay declared before kv: members are initialised in declaration order, and the
  // constructor passes this pointer to kv.
  std::shared_ptr<InMemoryBackend> backend = std::make_shared<InMemoryBackend>();
  RecordingKv kv;
  TextStatsCaches caches;
  IndexLocks locks;
};

TEST_F(RecordChangeTest, InsertWritesTheBatchInOrderAndMovesTheStates) {
  OperationalCounters& c = OperationalCounters::global();
  // The counter is process-wide and other tests move it too, so only the difference from this
  // reading is checked.
  const uint64_t written = c.text_postings_written.read();
  const MemoryRecord r = rec("k", "a b a", {{"score", FieldValue::integer(2)}}, SparseVector{{3, 0.5f}, {1, 0.25f}});
  ASSERT_TRUE(change(nullptr, &r).ok());
  const std::string id = node_key(r.node_id);
  // The vectors are compared element by element, so the order of operations is part of the
  // expectation. Sparse postings come in ascending dimension, 1 before 3, though the record lists
  // 3 first. The s suffix keeps the NUL separators, at which a plain literal would be cut short.
  std::vector<BatchOp> want = {
      BatchOp::put(Partition::kNamespaceIndex, "ns\0k"s, id),
      BatchOp::put(Partition::kPayloadIndex, "ns\0score\0i:2\0k"s, id),
      BatchOp::put(Partition::kTextIndex, posting_key("ns", "a", "k"), encode_text_posting(r.node_id, 2, {0, 2})),
      BatchOp::put(Partition::kTextIndex, posting_key("ns", "b", "k"), encode_text_posting(r.node_id, 1, {1})),
      BatchOp::put(Partition::kTextIndex, doc_stats_key("ns", "k"), encode_doc_stats(r.node_id, 3)),
      BatchOp::put(Partition::kTextIndex, term_stats_key("ns", "a"), encode_term_stats(1)),
      BatchOp::put(Partition::kTextIndex, term_stats_key("ns", "b"), encode_term_stats(1)),
      BatchOp::put(Partition::kTextIndex, namespace_stats_key("ns"), encode_namespace_stats(1, 3)),
      BatchOp::put(Partition::kSparseIndex, sparse_posting_key("ns", 1, "k"), encode_sparse_posting(r.node_id, 0.25f)),
      BatchOp::put(Partition::kSparseIndex, sparse_posting_key("ns", 3, "k"), encode_sparse_posting(r.node_id, 0.5f)),
  };
  // The three state records, moved, ride in the same batch after the entries.
  want.push_back(BatchOp::put(Partition::kInternalMetadata, std::string(kDerivedIndexStateKey),
                              (**DerivedIndexState::read(*backend)).encode()));
  want.push_back(BatchOp::put(Partition::kInternalMetadata, std::string(kTextIndexStateKey), text_state().encode()));
  want.push_back(BatchOp::put(Partition::kInternalMetadata, std::string(kSparseIndexStateKey),
                              (**SparseIndexState::read(*backend)).encode()));
  // The expected state values were read back after the change, so this proves only their place and
  // bytes in the batch; the counts themselves are checked below.
  EXPECT_EQ(kv.last_batch, want);
  const TextIndexState t = text_state();
  // "a b a" gives two distinct terms, hence 2 postings and 2 term statistics, with one document
  // entry and one namespace entry.
  EXPECT_EQ(std::vector<uint64_t>({t.record_count, t.posting_entries, t.doc_stats_entries,
                                   t.term_stats_entries, t.namespace_stats_entries}),
            std::vector<uint64_t>({1, 2, 1, 2, 1}));
  EXPECT_EQ(c.text_postings_written.read(), written + 2);
  auto d = **DerivedIndexState::read(*backend);
  EXPECT_EQ(std::vector<uint64_t>({d.record_count, d.namespace_entries, d.payload_entries}),
            std::vector<uint64_t>({1, 1, 1}));
  auto s = **SparseIndexState::read(*backend);
  EXPECT_EQ(s.record_count, 1u);
  EXPECT_EQ(s.posting_entries, 2u);
  // The sparse value of node 5, weight 0.5.
  EXPECT_EQ(encode_sparse_posting(5, 0.5f), "\x05\x00\x00\x00\x3F"s);
}

TEST_F(RecordChangeTest, UpdatesMoveOnlyWhatChanged) {
  const MemoryRecord ab = rec("k", "a b", {{"tags", FieldValue::list_string({"x", "y", "x"})}}, SparseVector{{1, 1.0f}});
  ASSERT_TRUE(change(nullptr, &ab).ok());
  const std::vector<KvPair> before = text_pairs();
  const TextIndexState state_before = text_state();
  // The same record again: every entry and count as before.
  ASSERT_TRUE(change(&ab, &ab).ok());
  EXPECT_EQ(text_pairs(), before);
  EXPECT_EQ(text_state(), state_before);
  // "a b" -> "a a b": no df moves, total length +1, count kept.
  const MemoryRecord aab = rec("k", "a a b");
  // The posting of "a" goes from one occurrence to two, and the document length from 2 to 3.
  ASSERT_TRUE(change(&ab, &aab).ok());
  EXPECT_EQ(df("a"), 1u);
  EXPECT_EQ(df("b"), 1u);
  EXPECT_EQ(ns_stats(), (TextNamespaceStats{1, 3}));
  // The dropped sparse vector leaves no posting; the derived state moved by
  // P(old) = 2 distinct payload keys down and P(new) = 0 up.
  EXPECT_TRUE(backend->scan_all(Partition::kSparseIndex)->empty());
  EXPECT_EQ((**SparseIndexState::read(*backend)).posting_entries, 0u);
  EXPECT_EQ((**DerivedIndexState::read(*backend)).payload_entries, 0u);
  EXPECT_TRUE(backend->scan_all(Partition::kPayloadIndex)->empty());
}

TEST_F(RecordChangeTest, DeletingTheLastRecordRemovesItsStatistics) {
  const MemoryRecord a = rec("a", "x y");
  const MemoryRecord b = rec("b", "y z");
  ASSERT_TRUE(change(nullptr, &a).ok());
  ASSERT_TRUE(change(nullptr, &b).ok());
  ASSERT_TRUE(change(&a, nullptr).ok());
  // The two inserts leave df x=1, y=2, z=1. Removing "x y" takes x to 0, which deletes its key,
  // and y to 1.
  EXPECT_EQ(df("x"), std::nullopt);
  EXPECT_EQ(df("y"), 1u);
  ASSERT_TRUE(change(&b, nullptr).ok());
  EXPECT_TRUE(text_pairs().empty());
  const TextIndexState t = text_state();
  EXPECT_EQ(std::vector<uint64_t>({t.record_count, t.posting_entries, t.doc_stats_entries,
                                   t.term_stats_entries, t.namespace_stats_entries}),
            std::vector<uint64_t>({0, 0, 0, 0, 0}));
  EXPECT_EQ((**DerivedIndexState::read(*backend)).record_count, 0u);
}

TEST_F(RecordChangeTest, MissingStatisticsFailBeforeAnythingIsWritten) {
  const MemoryRecord a = rec("a", "x y");
  ASSERT_TRUE(change(nullptr, &a).ok());
  ASSERT_TRUE(backend->del(Partition::kTextIndex, term_stats_key("ns", "y")).ok());
  // The insert may have left the df of "y" in the caches; clearing them makes the delete read the
  // store, where the key is now missing and there is nothing to subtract 1 from.
  caches.clear();
  const std::vector<KvPair> before = text_pairs();
  const int batches = kv.batches;
  auto r = change(&a, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("text index df would go negative"), std::string::npos);
  // An unchanged batch count shows the change stopped before submitting anything, not that a batch
  // was sent and refused.
  EXPECT_EQ(kv.batches, batches);
  EXPECT_EQ(text_pairs(), before);
}

TEST_F(RecordChangeTest, StateErrorsAfterTheBatchKeepTheEntries) {
  // A single byte cannot be decoded as a derived state. That state is handled before the text
  // state, so the text counts must stay put as well.
  ASSERT_TRUE(backend->put(Partition::kInternalMetadata, kDerivedIndexStateKey, "\x01").ok());
  const TextIndexState text_before = text_state();
  const MemoryRecord a = rec("a", "x");
  auto r = change(nullptr, &a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kSerialization);
  EXPECT_EQ(df("x"), 1u);                  // the batch stands
  EXPECT_EQ(text_state(), text_before);   // later states untouched
}

TEST_F(RecordChangeTest, WithoutStateRecordsOnlyTheEntriesAreWritten) {
  for (auto key : {kTextIndexStateKey, kDerivedIndexStateKey, kSparseIndexStateKey}) {
    ASSERT_TRUE(backend->del(Partition::kInternalMetadata, key).ok());
  }
  const MemoryRecord a = rec("a", "x", {}, SparseVector{{1, 1.0f}});
  ASSERT_TRUE(change(nullptr, &a).ok());
  EXPECT_EQ(df("x"), 1u);
  // The change leaves absent states absent and does not start them from zero.
  EXPECT_TRUE(backend->scan_all(Partition::kInternalMetadata)->empty());
  // A sparse state of another schema is left as it is.
  SparseIndexState v2 = SparseIndexState::create(7, 7);
  v2.schema_version = 2;
  ASSERT_TRUE(SparseIndexState::write(kv, v2).ok());
  ASSERT_TRUE(change(&a, nullptr).ok());
  // Had the delete been applied to this state, its counts would have dropped from 7 and 7 to 6 and
  // 6.
  EXPECT_EQ(**SparseIndexState::read(*backend), v2);
}

TEST_F(RecordChangeTest, OverLongTokensAreSkippedAndCounted) {
  OperationalCounters& c = OperationalCounters::global();
  const uint64_t skipped = c.text_tokens_skipped.read();
  const std::string huge(70000, 'q');
  const MemoryRecord a = rec("a", "alpha " + huge + " beta");
  ASSERT_TRUE(change(nullptr, &a).ok());
  EXPECT_EQ(c.text_tokens_skipped.read(), skipped + 1);
  // The loop variable hides the fixture's kv inside this statement.
  for (const KvPair& kv : text_pairs()) EXPECT_LE(kv.key.size(), kMaxIndexKeyBytes);
  // Of the three tokens only "alpha" and "beta" get postings.
  EXPECT_EQ(text_state().posting_entries, 2u);
  EXPECT_EQ(ns_stats(), (TextNamespaceStats{1, 3}));  // the length counts every token
  // The rebuild reproduces exactly what the change wrote.
  const std::vector<KvPair> incremental = text_pairs();
  auto collected = collect_text_index_entries_from_nodes({a.into_node()}, std::nullopt);
  ASSERT_TRUE(collected.ok());
  std::vector<KvPair> expected;
  for (auto& [k, v] : collected->expected_entries) expected.push_back({k, v});
  // Both lists must agree in order as well as in content.
  EXPECT_EQ(incremental, expected);
  // The delete has to skip the same token the insert skipped; otherwise it would lower a df that
  // was never stored and fail.
  ASSERT_TRUE(change(&a, nullptr).ok());
  EXPECT_TRUE(text_pairs().empty());
}

class ReadOnlyRecordChangeTest : public RecordChangeTest {
 protected:
  ReadOnlyRecordChangeTest() : RecordChangeTest(true) {}
  // Replaces the base seeding so that the store starts empty, which the scan of every partition
  // below relies on.
  void SetUp() override {}
};

TEST_F(ReadOnlyRecordChangeTest, TheRefusalWritesNothing) {
  const MemoryRecord a = rec("a", "x");
  auto r = change(nullptr, &a);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("read-only"), std::string::npos);
  // Covers all partitions, so a stray state record or payload entry would show up as well as a
  // text one.
  for (uint8_t p = 0; p < kPartitionCount; ++p) {
    EXPECT_TRUE(backend->scan_all(static_cast<Partition>(p))->empty());
  }
}

}  // namespace
}  // namespace zv::text
