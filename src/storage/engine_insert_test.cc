/*
 * Drives the engine's write paths through a WriterRig, whose backend, index and file system can be
 * told to fail at a chosen point. A typical case inserts nodes and then compares what the write
 * left in separate places: the field value counts, the scalar index, the vector index's storage
 * offset, the store record's header, the log records and the backend's write counters. The store's
 * write offset is taken before the call under test, since the next record begins there. Many cases
 * end by asking engine_disagreements for an empty list, as a cross-check of those places against
 * each other. The last test covers raw key-value writes, which involve no node.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "src/index/hnsw_index.h"
#include "src/record/memory_record.h"
#include "src/record/node_key.h"
#include "src/record/text_encoding.h"
#include "src/storage/rebuild_from_store.h"
#include "src/storage/testing/consistency.h"
#include "src/storage/testing/engine_fixture.h"
#include "src/storage/testing/writer_fixture.h"
#include "src/vector/finite_vector.h"

namespace zv {
namespace {

using testing::engine_disagreements;
using testing::test_node;
using testing::WriterRig;

// Takes the statistics' mutex shared, so a caller must not hold it already. An unknown field and
// an unknown text both give 0.
uint64_t count_of(StorageEngine& e, const std::string& field, const std::string& text) {
  std::shared_lock l(e.field_stats.mu);
  const auto* f = e.field_stats.value.field(field);
  if (!f) return 0;
  auto it = f->find(text);
  return it == f->end() ? 0 : it->second;
}

// The tests tell two versions of one node apart by the text in "k" and by the vector, so both are
// parameters.
EngineNode node_with(NodeId id, std::vector<float> v, std::string k) {
  EngineNode n = EngineNode::create(id);
  n.vector = VectorRepr::f32(std::move(v));
  n.set_field("k", FieldValue::string(std::move(k)));
  return n;
}

// A replace appends a second store record instead of overwriting the first, so the index's offset
// moves while the old text's count and posting go away.
TEST(Insert, ReplaceMovesCountsPostingsRecordAndOffset) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  ASSERT_TRUE(e.insert(node_with(1, {1, 0}, "old")).ok());
  // Kept by value, because after the second insert the index no longer leads to the first record.
  const uint64_t first = *e.vector_index()->storage_offset(1);
  ASSERT_TRUE(e.insert(node_with(1, {0, 1}, "new")).ok());
  const uint64_t second = *e.vector_index()->storage_offset(1);
  EXPECT_NE(first, second);
  EXPECT_EQ(count_of(e, "k", "old"), 0u);
  EXPECT_EQ(count_of(e, "k", "new"), 1u);
  EXPECT_TRUE(e.scalar_index->lookup("k", FieldValue::string("old")).empty());
  EXPECT_EQ(e.scalar_index->lookup("k", FieldValue::string("new")), std::vector<NodeId>{1});
  // The earlier record stays in the store, unmarked.
  auto old_h = rig.header_at(first);
  ASSERT_TRUE(old_h);
  EXPECT_FALSE(old_h->deleted());
  auto got = e.get(1);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->fields.at("k"), FieldValue::string("new"));
  EXPECT_EQ((*got)->vector, VectorRepr::f32({0, 1}));
  EXPECT_TRUE(engine_disagreements(e).empty());
}

// An insert reads the stored node to learn which old values to take back. When that read fails the
// write still succeeds, but nothing is taken back: "old" and "new" both count 1, and node 1 stays
// listed under "old".
TEST(Insert, FailedStoredReadCountsAsNewNode) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  ASSERT_TRUE(e.insert(node_with(1, {1, 0}, "old")).ok());
  // Set after the first insert, so that the failure meets the replacing write's read.
  rig.backend->fail_gets = 1;
  ASSERT_TRUE(e.insert(node_with(1, {0, 1}, "new")).ok());
  EXPECT_EQ(count_of(e, "k", "old"), 1u);
  EXPECT_EQ(count_of(e, "k", "new"), 1u);
  EXPECT_EQ(e.scalar_index->lookup("k", FieldValue::string("old")), std::vector<NodeId>{1});
}

// The refusal must come before the first side effect, so each place an insert could change is
// looked at afterwards.
TEST(Insert, ReadOnlyRefusedBeforeStatistics) {
  Config c;
  c.read_only = true;
  WriterRig rig(c);
  StorageEngine& e = *rig.engine;
  const uint64_t w = rig.write_offset();
  auto r = e.insert(node_with(3, {1, 1}, "x"));
  ASSERT_FALSE(r.ok());
  // The expected text is built by the same error factory and constant, so rewording the reason
  // does not break the test.
  EXPECT_EQ(r.error().message(), ZolvaError::validation("read_only", std::string(kReadOnlyReason)).message());
  EXPECT_EQ(count_of(e, "k", "x"), 0u);
  EXPECT_TRUE(e.scalar_index->lookup("k", FieldValue::string("x")).empty());
  EXPECT_EQ(rig.write_offset(), w);
  EXPECT_EQ(e.vector_index()->len(), 0u);
  EXPECT_EQ(rig.backend->puts.load(), 0);
}

// A node the checks refuse, new or replacing a stored one, leaves the
// statistics and the scalar entries as they were.
TEST(Insert, RefusedNodeLeavesStatisticsAndScalarIndex) {
  // This first insert is the state both refused writes below must leave alone.
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  ASSERT_TRUE(e.insert(node_with(1, {1, 0}, "old")).ok());
  // Id 1 takes the replacing path and id 2 the new-node path. Neither pass may change anything, so
  // the expected counts stay at 1 for "old" and 0 for "new" in both.
  for (NodeId id : {NodeId{1}, NodeId{2}}) {
    EngineNode wide = node_with(id, {1, 1}, "new");
    // One word more than a filter bitset may have, which is enough for the checks to refuse the
    // node.
    wide.bitset.assign(FilterBitset::kMaxWords + 1, 1);
    ASSERT_FALSE(e.insert(wide).ok());
    EXPECT_EQ(count_of(e, "k", "old"), 1u);
    EXPECT_EQ(count_of(e, "k", "new"), 0u);
    EXPECT_EQ(e.scalar_index->lookup("k", FieldValue::string("old")), std::vector<NodeId>{1});
    EXPECT_TRUE(e.scalar_index->lookup("k", FieldValue::string("new")).empty());
  }
  EXPECT_TRUE(engine_disagreements(e).empty());
}

// Text that is not UTF-8, in the record's key, its payload, a field name,
// a text value or a text-list value, is refused with put's Validation error
// by the insert and by the whole batch, before the store, the log or the
// backend see anything.
TEST(Insert, UndecodableTextRefusedOnEveryWritePath) {
  // In UTF-8 the byte C3 opens a two-byte sequence, and 28 is not a continuation byte.
  const std::string bad = "ok\xC3\x28";
  // The other cases break UTF-8 in different ways: FF occurs in no sequence, ED A0 80 would encode
  // a surrogate, and C0 AF is an overlong form. A decoder that only counts continuation bytes
  // would let the last two through.
  struct Case {
    std::string name;
    FieldValue value;
    ZolvaError want;
  } cases[] = {
      {std::string(kZolvaKey), FieldValue::string(bad),
       ZolvaError::validation("key", std::string(kKeyNotUtf8))},
      {std::string(kZolvaPayload), FieldValue::string(bad),
       ZolvaError::validation("payload", std::string(kPayloadNotUtf8))},
      {"name\xFF", FieldValue::string("fine"), ZolvaError::validation("metadata", std::string(kMetadataNotUtf8))},
      {"k", FieldValue::string("\xED\xA0\x80"), ZolvaError::validation("metadata", std::string(kMetadataNotUtf8))},
      {"tags", FieldValue::list_string({"a", "\xC0\xAF"}),
       ZolvaError::validation("metadata", std::string(kMetadataNotUtf8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case starts the counters at zero, and the log is switched on so that an
    // empty list of log records means something.
    WriterRig rig(Config{}, true);
    EngineNode n = node_with(7, {1, 1}, "fine");
    // In the "k" case this overwrites the text "fine"; in the others it adds a field beside it.
    n.set_field(c.name, c.value);
    const uint64_t w = rig.write_offset();
    auto r = rig.engine->insert(n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want.message());
    // The valid node 99 comes first, so a batch that wrote nodes as it checked them would leave a
    // trace of it.
    std::vector<EngineNode> batch{test_node(99), n};
    for (InsertMode m : {InsertMode::kIncremental, InsertMode::kRebuild}) {
      BatchInsertOptions o;
      o.insert_mode = m;
      auto b = rig.engine->batch_insert_with_opts(batch, o);
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.want.message());
    }
    EXPECT_EQ(rig.write_offset(), w);
    EXPECT_TRUE(rig.log_records().empty());
    // Neither counter goes below zero, so a sum of 0 means that both are 0.
    EXPECT_EQ(rig.backend->puts.load() + rig.backend->batches.load(), 0);
    EXPECT_EQ(count_of(*rig.engine, "k", "fine"), 0u);
    EXPECT_EQ(rig.engine->vector_index()->len(), 0u);
  }
  // Valid multi-byte text passes.
  WriterRig rig;
  // Complete two-byte and four-byte sequences, to show that the check refuses broken text and not
  // simply bytes above 7F.
  EngineNode n = node_with(8, {1, 1}, "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  EXPECT_TRUE(rig.engine->insert(n).ok());
}

TEST(Writers, InsertLockTimeoutNamesTheOperation) {
  Config c;
  // Short, because each of the three calls below waits it out in full. The expected errors repeat
  // the 30.
  c.insert_lock_timeout_ms = 30;
  WriterRig rig(c);
  StorageEngine& e = *rig.engine;
  // Stored before the lock is taken, so that the delete below has an existing node to work on.
  ASSERT_TRUE(e.insert(test_node(9)).ok());
  // Held across the whole loop, which makes every call in it run into the timeout.
  auto held = e.lock_insert("test");
  ASSERT_TRUE(held.ok());
  // The text in op is part of the expected error, so that a timeout tells which operation was
  // waiting.
  struct Case {
    const char* op;
    std::function<ZolvaStatus()> call;
  } cases[] = {
      {"acquire insert_lock in insert (WAL + queue)", [&] { return e.insert(test_node(1)); }},
      {"acquire insert_lock in delete (WAL + apply)", [&] { return e.delete_node(9, "r"); }},
      {"acquire insert_lock in batch_insert",
       [&] {
         std::vector<EngineNode> b{test_node(2)};
         return e.batch_insert_with_opts(b, {});
       }},
  };
  for (auto& c2 : cases) {
    // Run on another thread: the timed mutex is held by this one.
    auto r = std::async(std::launch::async, c2.call).get();
    ASSERT_FALSE(r.ok()) << c2.op;
    EXPECT_EQ(r.error().message(), ZolvaError::timeout(c2.op, 30).message());
  }
  // Unlocked on the thread that locked it, as a timed mutex requires.
  held.value().unlock();
  // The batch's store record was voided: a rebuild does not see node 2.
  for (const RebuildItem& it : scan_store_for_rebuild(e.segments[0]->file).items)
    EXPECT_NE(it.id, NodeId{2});
  EXPECT_TRUE(engine_disagreements(e).empty());
}

// The cache follows the tier of the latest write: a hot insert puts the node in, a second one
// replaces that copy so that no stale fields are served, and a cold one takes it out.
TEST(Insert, ColdNeverCachedHotReplacesItsCopy) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  EngineNode hot = node_with(4, {1, 0}, "a");
  hot.tier = Tier::kHot;
  ASSERT_TRUE(e.insert(hot).ok());
  EXPECT_TRUE(e.node_cache.find(4));
  hot.set_field("k", FieldValue::string("b"));
  ASSERT_TRUE(e.insert(hot).ok());
  EXPECT_EQ(e.node_cache.find(4)->fields.at("k"), FieldValue::string("b"));
  // Same id and fields as the cached node, so only the tier can explain the entry's disappearance.
  EngineNode cold = hot;
  cold.tier = Tier::kCold;
  ASSERT_TRUE(e.insert(cold).ok());
  EXPECT_FALSE(e.node_cache.find(4));
}

TEST(Insert, EvictionPassAboveCacheCapacity) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  // Three hot nodes fill the cache exactly and stay, since 3 is not above 3. The fourth makes it
  // 4, and the pass brings it back to 3.
  e.node_cache_capacity = 3;
  for (NodeId id = 1; id <= 3; ++id) {
    EngineNode n = node_with(id, {1, float(id)}, "v");
    n.tier = Tier::kHot;
    ASSERT_TRUE(e.insert(n).ok());
  }
  EXPECT_EQ(e.node_cache.size(), 3u);
  EngineNode n = node_with(4, {1, 4}, "v");
  n.tier = Tier::kHot;
  ASSERT_TRUE(e.insert(n).ok());
  EXPECT_EQ(e.node_cache.size(), 3u);  // one of four consolidated
  // Whichever node left the cache, all four must still read back with their own vectors.
  for (NodeId id = 1; id <= 4; ++id) {
    auto g = e.get(id);
    ASSERT_TRUE(g.ok() && *g);
    EXPECT_EQ((*g)->vector, VectorRepr::f32({1, float(id)}));
  }
  EXPECT_TRUE(engine_disagreements(e).empty());
}

// The backend's put comes after the log append, the store append and the index entry, so its
// failure has to undo the last two.
TEST(Insert, FailedPutVoidsStoreRecordAndKeepsIndexAsBefore) {
  WriterRig rig(Config{}, /*with_wal=*/true);
  StorageEngine& e = *rig.engine;
  // A new node: out of the index, its record voided, its log record kept.
  rig.backend->fail_puts = 1;
  // The failed insert's record begins here; the index has dropped the node by then and cannot give
  // the offset.
  const uint64_t at = rig.write_offset();
  ASSERT_FALSE(e.insert(node_with(5, {1, 2}, "a")).ok());
  EXPECT_FALSE(e.vector_index()->contains(5));
  auto h = rig.header_at(at);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->deleted());
  // Voiding also clears the id, so the record no longer names node 5.
  EXPECT_EQ(h->node_id, NodeId{0});
  EXPECT_EQ(rig.log_records().size(), 1u);
  // A replaced node keeps its earlier entry and reads back as before.
  ASSERT_TRUE(e.insert(node_with(6, {1, 0}, "first")).ok());
  // The failed replace has to put exactly this offset back.
  const uint64_t before = *e.vector_index()->storage_offset(6);
  rig.backend->fail_puts = 1;
  ASSERT_FALSE(e.insert(node_with(6, {0, 1}, "second")).ok());
  EXPECT_EQ(*e.vector_index()->storage_offset(6), before);
  auto g = e.get(6);
  ASSERT_TRUE(g.ok() && *g);
  EXPECT_EQ((*g)->vector, VectorRepr::f32({1, 0}));
  EXPECT_EQ((*g)->fields.at("k"), FieldValue::string("first"));
  // A rebuild from the store takes the earlier record again.
  bool seen = false;
  for (const RebuildItem& it : scan_store_for_rebuild(e.segments[0]->file).items) {
    // Node 5's only record was voided, so the scan must not offer it.
    EXPECT_NE(it.id, NodeId{5});
    if (it.id == 6) {
      seen = true;
      // The segment bits are masked off on both sides, which leaves only the position within the
      // file to compare.
      EXPECT_EQ(it.storage_offset & ~kSegmentMask, before & ~kSegmentMask);
    }
  }
  // Without this the loop would also pass when the scan returned nothing for node 6.
  EXPECT_TRUE(seen);
  EXPECT_TRUE(engine_disagreements(e).empty());
}

// With no log in the rig the store record is appended before the index entry is made, so a failed
// add leaves a record behind that must be voided.
TEST(Insert, IndexFailureVoidsStoreRecordAndWritesNoRecord) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  ASSERT_TRUE(e.insert(node_with(7, {1, 0}, "first")).ok());
  // Set after the first insert, so that only the replacing add fails.
  rig.index->fail_adds = 1;
  const uint64_t at = rig.write_offset();
  ASSERT_FALSE(e.insert(node_with(7, {0, 1}, "second")).ok());
  EXPECT_TRUE(rig.header_at(at)->deleted());
  auto g = e.get(7);
  ASSERT_TRUE(g.ok() && *g);
  EXPECT_EQ((*g)->vector, VectorRepr::f32({1, 0}));
  EXPECT_TRUE(engine_disagreements(e).empty());
}

// A vector's index entry is made while the log's record is forced to disk;
// the store record and partition 0 are written only once the sync returned.
// When the sync fails, the entry goes again (a replaced node's earlier entry
// comes back) and nothing else of the write is left; an index failure
// during the sync voids the store record as it does without a log.
TEST(Insert, VectorIndexedBesideTheLogSyncUndoneWhenItFails) {
  using zv::testing::FaultOp;
  // What the id holds before the insert under test. kNoVector is a case of its own because such a
  // node has an index entry but no vector to replace.
  enum class Before { kNothing, kVector, kNoVector };
  struct Case {
    const char* name;
    Before before;
    bool fail_sync;
    bool fail_index;
    bool beside;  // the entry is made during the sync
  };
  const Case cases[] = {
      {"new node, synced", Before::kNothing, false, false, true},
      {"replaced node, synced", Before::kVector, false, false, true},
      {"replaced node stored without a vector", Before::kNoVector, false, false, true},
      {"new node, sync fails", Before::kNothing, true, false, true},
      {"replaced node, sync fails", Before::kVector, true, false, true},
      {"replaced node, index fails", Before::kVector, false, true, false},
  };
  for (const Case& c : cases) {
    WriterRig rig(Config{}, /*with_wal=*/true);
    StorageEngine& e = *rig.engine;
    const NodeId id = 8;
    const bool replace = c.before != Before::kNothing;
    if (replace) {
      EngineNode first = node_with(id, {1, 0}, "first");
      // Only the vector is dropped; the field "k" stays, so the node is still stored and indexed.
      if (c.before == Before::kNoVector) first.vector = VectorRepr::none();
      ASSERT_TRUE(e.insert(first).ok()) << c.name;
    }
    const std::optional<uint64_t> earlier = e.vector_index()->storage_offset(id);
    const size_t logged = rig.log_records().size();
    // This one offset serves three outcomes: the new record's place on success, the voided
    // record's place after an index failure, and the unchanged end after a failed sync.
    const uint64_t end = rig.write_offset();
    // A failed read gives a marker text instead of an empty optional, so that it is not mistaken
    // for an absent record.
    auto read_kept = [&] {
      auto kept = e.backend->get(Partition::kDefault, node_key(id));
      return kept.ok() ? *kept : std::optional<std::string>("unreadable");
    };
    const std::optional<std::string> kept_before = read_kept();
    // The last two flags start at the values their expectations reject, so the case fails if the
    // hook never runs during a sync.
    bool indexed_in_sync = false;
    bool stored_in_sync = true;
    bool paired_in_sync = false;
    const VectorRepr second = VectorRepr::f32({0, 1});
    // Compares the vector itself, since a replaced node has an entry before the write begins.
    auto index_holds_second = [&] {
      auto entry = e.vector_index()->vector_and_offset(id);
      return entry && entry->second == second;
    };
    // Runs inside the file system's sync call, while the insert under test cannot have finished,
    // and so sees the state between the log append and its completion.
    rig.fs->on_call = [&](FaultOp op) {
      if (op != FaultOp::kSync) return;
      // Bounds the wait, so that an entry made only after the sync shows up as a failed
      // expectation and not as a hang.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Until the new vector is in (a failing add is made at once).
      while (c.beside && !index_holds_second() &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      indexed_in_sync = index_holds_second();
      // Either a longer store or a changed partition 0 record counts as written too early.
      stored_in_sync = rig.write_offset() != end || read_kept() != kept_before;
      // A reader pairs the record partition 0 names with the record at the
      // index's offset: that one must be there.
      const std::optional<uint64_t> at = e.vector_index()->storage_offset(id);
      const std::optional<NodeRecordHeader> h = at ? rig.header_at(*at) : std::nullopt;
      // Holds trivially when partition 0 or the index has nothing for the id. For a replaced node
      // the index already has the new vector, yet its offset must still lead to the earlier live
      // record, because the new one is not written.
      paired_in_sync = !read_kept() || !at || (h && h->node_id == id && !h->deleted());
    };
    // Armed only after the setup insert, whose own sync has to succeed.
    if (c.fail_sync) rig.fs->fail_nth(FaultOp::kSync, 1);
    if (c.fail_index) rig.index->fail_adds = 1;
    auto st = e.insert(node_with(id, {0, 1}, "second"));
    // The hook refers to locals declared after the rig, which are destroyed before it, so it must
    // not outlive this call.
    rig.fs->on_call = nullptr;
    const bool ok = !c.fail_sync && !c.fail_index;
    EXPECT_EQ(st.ok(), ok) << c.name;
    EXPECT_EQ(indexed_in_sync, c.beside) << c.name;
    EXPECT_FALSE(stored_in_sync) << c.name;
    EXPECT_TRUE(paired_in_sync) << c.name;
    // A replaced node starts with 1 record: a successful sync makes it 2, a failed one leaves 1.
    // An index failure still gives 2, because the log's record was already written.
    EXPECT_EQ(rig.log_records().size(), logged + (c.fail_sync ? 0 : 1)) << c.name;
    auto g = e.get(id);
    ASSERT_TRUE(g.ok()) << c.name;
    if (ok) {
      EXPECT_EQ(*e.vector_index()->storage_offset(id), end) << c.name;
      ASSERT_TRUE(*g) << c.name;
      EXPECT_EQ((*g)->vector, VectorRepr::f32({0, 1})) << c.name;
    } else if (replace) {
      // Both sides are optionals, so a lost entry fails the comparison instead of being
      // dereferenced.
      EXPECT_EQ(e.vector_index()->storage_offset(id), earlier) << c.name;
      ASSERT_TRUE(*g) << c.name;
      EXPECT_EQ((*g)->fields.at("k"), FieldValue::string("first")) << c.name;
    } else {
      EXPECT_FALSE(e.vector_index()->contains(id)) << c.name;
      EXPECT_FALSE(*g) << c.name;
    }
    // A failed sync leaves the store as it was; a failed index voids the
    // record it appended.
    if (c.fail_sync) {
      EXPECT_EQ(rig.write_offset(), end) << c.name;
    }
    if (c.fail_index) {
      EXPECT_TRUE(rig.header_at(end)->deleted()) << c.name;
    }
    EXPECT_TRUE(engine_disagreements(e).empty()) << c.name;
  }
}

// Nodes a later step would refuse never reach the log, the store or the
// backend, so they cannot fail every later replay.
TEST(Insert, RefusedNodesWriteNothing) {
  EngineNode zero = node_with(10, {0, 0}, "z");
  // An empty vector has norm zero too, so it meets the same refusal as the one above.
  EngineNode empty_vec = node_with(11, {}, "z");
  EngineNode wide = node_with(12, {1, 1}, "z");
  wide.bitset.assign(FilterBitset::kMaxWords + 1, 1);
  EngineNode edgy = node_with(13, {1, 1}, "z");
  // Only the number of edges matters here, so they are left default-made.
  edgy.edges.resize(65'536);
  const float inf = std::numeric_limits<float>::infinity();
  EngineNode infinite = node_with(14, {1, inf}, "z");
  EngineNode not_a_number = node_with(15, {std::nanf(""), 1}, "z");
  // Each component is a finite float, but the squares add up to about 2.7e77, far beyond the
  // largest float of about 3.4e38. Testing the components one by one would miss it.
  EngineNode overflowing = node_with(16, {3e38f, 3e38f, 3e38f}, "z");
  EngineNode sq8_inf = node_with(17, {}, "z");
  // The codes 1 and 2 are ordinary; the infinity sits in the other argument alone.
  sq8_inf.vector = VectorRepr::sq8(inf, {1, 2});
  struct Case {
    EngineNode node;
    std::string want;
  } cases[] = {
      {zero, "zero-norm vector is undefined under cosine similarity"},
      {empty_vec, "zero-norm"},
      {wide, "filter"},
      {edgy, ZolvaError::edge_count_overflow(13, 65'536).message()},
      {infinite, std::string(kNonFiniteVector)},
      {not_a_number, std::string(kNonFiniteVector)},
      {overflowing, std::string(kNonFiniteVector)},
      {sq8_inf, std::string(kNonFiniteVector)},
  };
  for (const Case& c : cases) {
    WriterRig rig(Config{}, true);
    const uint64_t w = rig.write_offset();
    auto r = rig.engine->insert(c.node);
    ASSERT_FALSE(r.ok());
    // Looks for a part of the message, which lets the table give just "filter" or "zero-norm".
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    std::vector<EngineNode> batch{test_node(99), c.node};
    for (InsertMode m : {InsertMode::kIncremental, InsertMode::kRebuild}) {
      BatchInsertOptions o;
      o.insert_mode = m;
      ASSERT_FALSE(rig.engine->batch_insert_with_opts(batch, o).ok());
    }
    EXPECT_EQ(rig.write_offset(), w);
    EXPECT_TRUE(rig.log_records().empty());
    EXPECT_EQ(rig.backend->puts.load() + rig.backend->batches.load(), 0);
  }
  // An id the index holds is updated in place, zero vector and all.
  WriterRig rig;
  ASSERT_TRUE(rig.engine->insert(node_with(10, {1, 0}, "a")).ok());
  // The same node was refused in the loop above, where its id 10 was new to the index.
  EXPECT_TRUE(rig.engine->insert(zero).ok());
}

TEST(Insert, WritesOneLogRecordWithInsertTime) {
  WriterRig rig(Config{}, true);
  EngineNode n = node_with(20, {1, 2}, "a");
  // An old time, so that the stamp the insert puts into the log record is plainly later.
  n.last_accessed = 5;
  ASSERT_TRUE(rig.engine->insert(n).ok());
  auto recs = rig.log_records();
  ASSERT_EQ(recs.size(), 1u);
  // Null when the record is of another kind, which the next check catches.
  const auto* ins = std::get_if<WalInsert>(&recs[0]);
  ASSERT_TRUE(ins);
  EXPECT_GT(ins->node.last_accessed, 5u);
  EngineNode back = ins->node;
  // With the time set back, whole nodes can be compared, which shows that the log record differs
  // in nothing else.
  back.last_accessed = 5;
  EXPECT_EQ(back, n);
}

// The index entry carries the store offset, so even a node without a vector needs one.
TEST(Insert, NodeWithoutVectorIsStoredAndIndexed) {
  WriterRig rig;
  EngineNode n = EngineNode::create(30);
  ASSERT_TRUE(rig.engine->insert(n).ok());
  EXPECT_TRUE(rig.engine->vector_index()->storage_offset(30));
  auto g = rig.engine->get(30);
  ASSERT_TRUE(g.ok() && *g);
}

// A record stored first without a vector is found by a vector search once
// a later write gives it one.
TEST(Insert, NodeGivenAVectorLaterIsSearchable) {
  WriterRig rig(Config{}, /*with_wal=*/true);
  StorageEngine& e = *rig.engine;
  e.vector_index()->set_flat_threshold(0);  // the graph answers, not an exact scan
  // The angle runs from 0.021 to 6.3, about one full turn, which spreads the nodes over a circle
  // at the low height 0.1.
  for (NodeId id = 1; id <= 300; ++id) {
    const float a = 0.021f * float(id);
    ASSERT_TRUE(e.insert(node_with(id, {std::cos(a), std::sin(a), 0.1f}, "x")).ok());
  }
  ASSERT_TRUE(e.insert(EngineNode::create(500)).ok());
  // Points mostly along the third axis, away from that circle, so node 500 is the clear nearest
  // hit once the graph is linked by its new vector.
  const std::vector<float> v{-0.3f, 0.2f, 0.9f};
  ASSERT_TRUE(e.insert(node_with(500, v, "y")).ok());
  auto hits = e.vector_index()->search_nearest(v, std::nullopt, std::nullopt,
                                               FilterBitset::unfiltered(), 1, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, NodeId{500});
  EXPECT_TRUE(engine_disagreements(e).empty());
}

TEST(KvWrites, ReadOnlyWritesNothingEmptyBatchPassedOn) {
  Config c;
  c.read_only = true;
  WriterRig ro(c);
  EXPECT_FALSE(ro.engine->kv_put(Partition::kTextIndex, "k", "v").ok());
  std::vector<BatchOp> ops{BatchOp::put(Partition::kTextIndex, "k", "v")};
  EXPECT_FALSE(ro.engine->kv_write_batch(ops).ok());
  // Refused by the read-only engine here, then sent through the writable one below.
  PackedBatch packed;
  packed.put(Partition::kTextIndex, "k", "v");
  EXPECT_FALSE(ro.engine->kv_write_packed(packed).ok());
  EXPECT_EQ(ro.backend->puts.load() + ro.backend->batches.load(), 0);
  WriterRig rw;
  ASSERT_TRUE(rw.engine->kv_write_batch({}).ok());
  // An empty batch is not dropped by the engine; the backend counts it as one.
  EXPECT_EQ(rw.backend->batches.load(), 1);
  // A packed batch reaches a backend that knows only BatchOps as one batch.
  ASSERT_TRUE(rw.engine->kv_write_packed(packed).ok());
  EXPECT_EQ(rw.backend->batches.load(), 2);
  auto k = rw.engine->scan_prefix(Partition::kTextIndex, "k");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, (std::vector<KvPair>{{"k", "v"}}));
  // The length is given because a string built from the bare literal would end at the zero byte
  // and make the key "a".
  ASSERT_TRUE(rw.engine->kv_put(Partition::kTextIndex, std::string("a\0b", 3), "v").ok());
  // The two-byte prefix includes the zero byte, so the scan must compare by length to find the
  // key.
  auto got = rw.engine->scan_prefix(Partition::kTextIndex, std::string("a\0", 2));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
}

}  // namespace
}  // namespace zv
