/*
 * Runs both rebuilds against an in-memory backend, with hand-built nodes in place of an engine's
 * node scan. The rebuilds read the stored partitions straight from the backend and write through a
 * recording key-value service over the same backend, so a test can compare stored keys and also
 * count the batches written. State records do not show up in that count, which lets a test tell a
 * rebuild that changed entries from one that only renewed its state.
 */
#include "src/text/index_rebuild.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/clock.h"
#include "src/backends/backend_kv_service.h"
#include "src/backends/in_memory_backend.h"
#include "src/record/node_key.h"
#include "src/text/derived_index.h"
#include "src/text/sparse_index.h"
#include "src/text/testing/index_testing.h"

namespace zv::text {
namespace {

using namespace std::string_literals;

using CountingKv = testing::RecordingKv;

// Goes through a MemoryRecord so that the node has the stored form that the rebuild's from_node
// parses back. Every node lands in namespace "n".
EngineNode node(std::string key, FieldMap metadata, std::optional<SparseVector> sparse = {},
                std::optional<uint64_t> expires = {}) {
  MemoryRecord r = testing::index_record("n", std::move(key), "text", std::move(metadata),
                                         std::move(sparse));
  r.expires_at_ms = expires;
  return r.into_node();
}

class IndexRebuildTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryBackend> backend = std::make_shared<InMemoryBackend>();
  CountingKv kv{backend};
  std::vector<std::string> keys(Partition p) {
    std::vector<std::string> out;
    auto pairs = backend->scan_all(p);
    for (auto& kv : *pairs) out.push_back(kv.key);
    return out;
  }
};

// With no nodes and nothing stored there is no operation to write, so the batch is skipped, yet
// both state records must still appear, with zero counts.
TEST_F(IndexRebuildTest, EmptyDatabaseWritesOnlyZeroStates) {
  auto d = rebuild_derived_index_from_nodes(*backend, kv, {}, monotonic_ns());
  auto s = rebuild_sparse_index_from_nodes(*backend, kv, {}, monotonic_ns());
  ASSERT_TRUE(d.ok() && s.ok());
  EXPECT_EQ(kv.batches, 0);
  auto ds = **DerivedIndexState::read(*backend);
  EXPECT_EQ(ds.record_count + ds.namespace_entries + ds.payload_entries, 0u);
  EXPECT_EQ(ds.schema_version, 1u);
  auto ss = **SparseIndexState::read(*backend);
  EXPECT_EQ(ss.record_count + ss.posting_entries, 0u);
}

TEST_F(IndexRebuildTest, RebuildReplacesStaleEntriesAndSkipsExpired) {
  // Stale entries of records that no longer exist.
  ASSERT_TRUE(backend->put(Partition::kNamespaceIndex, "n\0gone"s, node_key(1)).ok());
  // The s suffix makes a std::string of the whole literal; as a plain C string the key would end
  // at its first zero byte.
  ASSERT_TRUE(backend->put(Partition::kPayloadIndex, "n\0f\0s:x\0gone"s, node_key(1)).ok());
  ASSERT_TRUE(backend->put(Partition::kSparseIndex, sparse_posting_key("n", 9, "gone"), "x").ok());
  // A live record's entry naming another id.
  ASSERT_TRUE(backend->put(Partition::kNamespaceIndex, "n\0a"s, node_key(999)).ok());
  CounterCell rebuild_ms, skipped;
  // Each node covers a case: "a" repeats the tag x, which must give one entry, and has an empty
  // list, which gives none; the 70000-byte value of "b" takes its key past the 65535-byte limit;
  // "old" expired at 1 ms and must leave nothing in any index.
  const std::vector<EngineNode> nodes = {
      node("a", {{"tags", FieldValue::list_string({"x", "y", "x"})}, {"e", FieldValue::list_int({})}},
           SparseVector{{3, 0.5f}, {1, 0.25f}}),
      node("b", {{"big", FieldValue::string(std::string(70000, 'z'))}}),
      node("old", {{"f", FieldValue::integer(1)}}, SparseVector{{1, 1.0f}}, /*expires=*/1),
  };
  auto d = rebuild_derived_index_from_nodes(*backend, kv, nodes, monotonic_ns(),
                                            {&rebuild_ms, &skipped});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->record_count, 2u);
  EXPECT_EQ(d->namespace_entries, 2u);
  EXPECT_EQ(d->payload_entries, 2u);  // x and y; the over-long entry is skipped
  EXPECT_EQ(skipped.read(), 1u);
  EXPECT_EQ(keys(Partition::kNamespaceIndex), (std::vector<std::string>{"n\0a"s, "n\0b"s}));
  // The key was already stored with id 999, so this shows that an entry with other bytes is
  // overwritten, not just that missing ones are added.
  EXPECT_EQ(**backend->get(Partition::kNamespaceIndex, "n\0a"s), node_key(nodes[0].id));
  EXPECT_EQ(keys(Partition::kPayloadIndex),
            (std::vector<std::string>{"n\0tags\0s:x\0a"s, "n\0tags\0s:y\0a"s}));
  // The state agrees with what is stored.
  auto ds = **DerivedIndexState::read(*backend);
  EXPECT_EQ(ds.payload_entries, keys(Partition::kPayloadIndex).size());
  EXPECT_EQ(ds.namespace_entries, keys(Partition::kNamespaceIndex).size());

  auto s = rebuild_sparse_index_from_nodes(*backend, kv, nodes, monotonic_ns());
  ASSERT_TRUE(s.ok());
  // Live records are counted whether or not they have a sparse vector: "b" has none, and both
  // postings come from "a".
  EXPECT_EQ(s->record_count, 2u);
  EXPECT_EQ(s->posting_entries, 2u);
  EXPECT_EQ(keys(Partition::kSparseIndex),
            (std::vector<std::string>{sparse_posting_key("n", 1, "a"), sparse_posting_key("n", 3, "a")}));
  EXPECT_EQ(kv.batches, 2);
  // Rebuilt again over current indexes: the same states, no entry written.
  ASSERT_TRUE(rebuild_derived_index_from_nodes(*backend, kv, nodes, monotonic_ns()).ok());
  ASSERT_TRUE(rebuild_sparse_index_from_nodes(*backend, kv, nodes, monotonic_ns()).ok());
  // The comparison finds each entry stored with the same bytes, leaves the operations empty and so
  // writes no batch.
  EXPECT_EQ(kv.batches, 2);
  EXPECT_EQ((**DerivedIndexState::read(*backend)).payload_entries, 2u);
  EXPECT_EQ((**SparseIndexState::read(*backend)).posting_entries, 2u);
}

// The stale entry and the missing one for "a" make the batch non-empty, so the refusal strikes
// there. The rebuild returns before its state write, and so no state record may claim counts that
// the partitions do not hold.
TEST_F(IndexRebuildTest, ReadOnlyRefusalWritesNothing) {
  ASSERT_TRUE(backend->put(Partition::kNamespaceIndex, "n\0gone"s, node_key(1)).ok());
  CountingKv read_only(backend, true);
  auto d = rebuild_derived_index_from_nodes(*backend, read_only, {node("a", {})}, monotonic_ns());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(keys(Partition::kNamespaceIndex), (std::vector<std::string>{"n\0gone"s}));
  EXPECT_FALSE(DerivedIndexState::read(*backend)->has_value());
}

}  // namespace
}  // namespace zv::text
