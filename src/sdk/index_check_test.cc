#include "src/sdk/index_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/backends/backend_kv_service.h"
#include "src/backends/in_memory_backend.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/text/derived_index.h"
#include "src/text/index_check.h"
#include "src/text/sparse_index.h"
#include "src/text/text_codecs.h"
#include "src/text/text_index_state.h"
#include "src/text/text_keys.h"

namespace zv {
namespace {

using sdk_testing::make_record;
using namespace std::string_literals;

class IndexCheckTest : public sdk_testing::DbFixture {
 protected:
  static uint64_t repairs() { return OperationalCounters::global().text_index_repairs.read(); }

  static void mark_states(StorageEngine& e) { sdk_testing::mark_index_states(e); }
  static std::string rebuilt(StorageEngine& e) { return sdk_testing::rebuilt_indexes(e); }
  static void drop_states(StorageEngine& e) {
    for (auto key : {text::kDerivedIndexStateKey, text::kTextIndexStateKey, text::kSparseIndexStateKey}) {
      ASSERT_TRUE(e.backend->del(Partition::kInternalMetadata, key).ok());
    }
  }
};

TEST_F(IndexCheckTest, EmptyDatabaseGetsZeroStatesWithoutRebuild) {
  const uint64_t before = repairs();
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  const auto d = **text::DerivedIndexState::read(*e->backend);
  const auto t = **text::TextIndexState::read(*e->backend);
  const auto s = **text::SparseIndexState::read(*e->backend);
  EXPECT_EQ(d.record_count + d.namespace_entries + d.payload_entries, 0u);
  EXPECT_TRUE(t.is_compatible());
  EXPECT_EQ(t.record_count + t.posting_entries + t.term_stats_entries, 0u);
  EXPECT_EQ(s.record_count + s.posting_entries, 0u);
  EXPECT_EQ(repairs(), before);
}

TEST_F(IndexCheckTest, RecordsWithoutStatesAreRebuiltAtTheFirstWritableOpen) {
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(sdk_testing::put_node_only(
          *e, make_record("ns", "k" + std::to_string(i), "alpha beta",
                          {{"tags", FieldValue::list_string({"x", "y", "x"})}},
                          SparseVector{{1, 0.5f}, {9, 1.0f}})).ok());
    }
    drop_states(*e);
    ASSERT_TRUE(db.close().ok());
  }
  // Read-only: nothing is checked or written.
  Config ro = config;
  ro.read_only = true;
  {
    EmbeddedDb db = open_ok(ro);
    auto e = engine_of(db);
    EXPECT_TRUE(e->backend->scan_all(Partition::kInternalMetadata)->size() <= 1);  // checkpoint only
    EXPECT_FALSE(text::TextIndexState::read(*e->backend)->has_value());
  }
  const uint64_t before = repairs();
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    EXPECT_EQ(repairs(), before + 1);
    const auto d = **text::DerivedIndexState::read(*e->backend);
    EXPECT_EQ(d.record_count, 5u);
    EXPECT_EQ(d.payload_entries, 10u);  // x and y per record
    EXPECT_EQ((**text::TextIndexState::read(*e->backend)).posting_entries, 10u);
    EXPECT_EQ((**text::SparseIndexState::read(*e->backend)).posting_entries, 10u);
    mark_states(*e);
    ASSERT_TRUE(db.close().ok());
  }
  // List metadata, distinct keys counted: the next open rebuilds nothing.
  EmbeddedDb db = open_ok();
  EXPECT_EQ(rebuilt(*engine_of(db)), "");
  EXPECT_EQ(repairs(), before + 1);
}

TEST_F(IndexCheckTest, ExpiryMakesOnlyTheDerivedAndSparseStatesStale) {
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    MemoryRecord r = make_record("ns", "soon", "gone soon", {}, SparseVector{{2, 1.0f}});
    r.expires_at_ms = record_now_ms() + 30;
    ASSERT_TRUE(sdk_testing::put_indexed(*e, r).ok());
    ASSERT_TRUE(sdk_testing::put_indexed(*e, make_record("ns", "stay", "here")).ok());
    mark_states(*e);
    ASSERT_TRUE(db.close().ok());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EmbeddedDb db = open_ok();
  auto e = engine_of(db);
  EXPECT_EQ(rebuilt(*e), "ds");
  EXPECT_EQ((**text::DerivedIndexState::read(*e->backend)).record_count, 1u);
  EXPECT_EQ((**text::SparseIndexState::read(*e->backend)).posting_entries, 0u);
  EXPECT_EQ((**text::TextIndexState::read(*e->backend)).record_count, 2u);
}

TEST_F(IndexCheckTest, StaleOrUnreadableStatesAreRebuilt) {
  struct Case {
    const char* name;
    std::function<void(StorageEngine&)> damage;
    const char* want;  // rebuilt indexes
    bool repair;
  };
  const Case cases[] = {
      {"tokenizer version 2",
       [](StorageEngine& e) {
         auto t = **text::TextIndexState::read(*e.backend);
         t.tokenizer_version = 2;
         ASSERT_TRUE(text::TextIndexState::write(e, t).ok());
       },
       "t", true},
      {"unknown statistics kind",
       [](StorageEngine& e) {
         ASSERT_TRUE(e.backend->put(Partition::kTextIndex, std::string(text::kStatsMarker) + "xyz\0a"s, "1").ok());
       },
       "t", true},
      {"undecodable derived state",
       [](StorageEngine& e) {
         ASSERT_TRUE(e.backend->put(Partition::kInternalMetadata, text::kDerivedIndexStateKey, "\x01\x80").ok());
       },
       "d", false},
      {"sparse schema 2",
       [](StorageEngine& e) {
         auto s = **text::SparseIndexState::read(*e.backend);
         s.schema_version = 2;
         ASSERT_TRUE(text::SparseIndexState::write(e, s).ok());
       },
       "s", false},
      {"missing posting",
       [](StorageEngine& e) {
         ASSERT_TRUE(e.backend->del(Partition::kTextIndex, text::posting_key("ns", "one", "k")).ok());
       },
       "t", true},
      // The stored record changed around the index: one more distinct
      // token (between a NUL and a non-ASCII letter), as many entries
      // otherwise.
      {"record with a token its index lacks",
       [](StorageEngine& e) {
         const MemoryRecord r = make_record("ns", "k", "one two\0THREE\xC3\xBFone"s,
                                            {{"f", FieldValue::integer(1)}}, SparseVector{{4, 1.0f}});
         ASSERT_TRUE(e.insert(r.into_node()).ok());
       },
       "t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::TempDir fresh;
    config.storage_path = fresh.path();
    {
      EmbeddedDb db = open_ok();
      auto e = engine_of(db);
      ASSERT_TRUE(sdk_testing::put_indexed(*e, make_record("ns", "k", "one two", {{"f", FieldValue::integer(1)}},
                                                           SparseVector{{4, 1.0f}})).ok());
      mark_states(*e);
      c.damage(*e);
      ASSERT_TRUE(db.close().ok());
    }
    const uint64_t before = repairs();
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    EXPECT_EQ(rebuilt(*e), c.want);
    EXPECT_EQ(repairs(), before + (c.repair ? 1 : 0));
    EXPECT_EQ(text::count_stored_text_entries(*e->backend)->other_stats, 0u);
    ASSERT_TRUE(db.close().ok());
  }
}

// A crash after a replacement's node reached the log and before the backend
// kept its index change: the replayed version indexes exactly as many
// entries as the lost one, so only the replay tells the check.
TEST_F(IndexCheckTest, ReplayedReplacementWithEqualCountsIsReindexed) {
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    ASSERT_TRUE(sdk_testing::put_indexed(*e, make_record("ns", "k", "one two", {{"f", FieldValue::integer(1)}},
                                                         SparseVector{{4, 1.0f}})).ok());
    mark_states(*e);
    ASSERT_TRUE(db.close().ok());
  }
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    EXPECT_EQ(rebuilt(*e), "");
    MemoryRecord next = make_record("ns", "k", "three four", {{"f", FieldValue::integer(2)}},
                                    SparseVector{{5, 1.0f}});
    next.version = 2;
    ASSERT_TRUE(sdk_testing::put_node_only(*e, next).ok());
    // Dropped without a close: the backend keeps nothing since its last
    // flush, the log keeps the node.
  }
  const uint64_t before = repairs();
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    EXPECT_EQ(rebuilt(*e), "dts");
    EXPECT_EQ(repairs(), before + 1);
    sdk_testing::expect_indexes_match_records(*e);
    EXPECT_TRUE(e->backend->get(Partition::kTextIndex, text::posting_key("ns", "three", "k"))->has_value());
    EXPECT_FALSE(e->backend->get(Partition::kTextIndex, text::posting_key("ns", "one", "k"))->has_value());
    mark_states(*e);
    ASSERT_TRUE(db.close().ok());
  }
  // A clean close leaves nothing to replay: the next open trusts the states.
  EmbeddedDb db = open_ok();
  EXPECT_EQ(rebuilt(*engine_of(db)), "");
}

// After a replay each index is proven by its entries, whatever their
// count: one that differs from what the records imply in a single entry
// (a value naming another record, an entry swapped for a foreign one, a
// weight, a frequency, a statistic) is rebuilt, and only that one; one
// that holds exactly those entries is kept. The records carry NUL bytes in
// their namespace and payload and a list field naming one value twice.
TEST_F(IndexCheckTest, AfterAReplayOnlyAnIndexWhoseEntriesDifferIsRebuilt) {
  const std::string ns("n\0s", 3);
  auto key = [](int i) { return "k\xC3\xA9" + std::to_string(i); };
  auto record = [&](int i) {
    return make_record(ns, key(i), "w\xC3\xA9rd one two\0 x" + std::to_string(i) + " one"s,
                       {{"f", FieldValue::integer(i % 2)},
                        {"tags", FieldValue::list_string({"a\0b"s, "a\0b"s, "c"})}},
                       SparseVector{{static_cast<uint32_t>(i), 0.5f}});
  };
  auto put = [](StorageBackend& b, Partition p, const std::string& k, const std::string& v) {
    ASSERT_TRUE(b.put(p, k, v).ok());
  };
  // A damage that puts one pair.
  auto putting = [&](Partition p, std::string k, std::string v) {
    return [=](StorageBackend& b) { put(b, p, k, v); };
  };
  const NodeId id0 = record(0).node_id;
  const NodeId id1 = record(1).node_id;
  const std::string payload_key0 = *text::scalar_index_key(ns, "f", FieldValue::integer(0)) + key(0);
  struct Case {
    const char* name;
    std::function<void(StorageBackend&)> damage;
    const char* want;  // rebuilt indexes
  };
  const Case cases[] = {
      {"nothing", [](StorageBackend&) {}, ""},
      {"payload entry naming another record", putting(Partition::kPayloadIndex, payload_key0, node_key(id1)), "d"},
      {"namespace entry swapped for a foreign one",
       [&](StorageBackend& b) {
         ASSERT_TRUE(b.del(Partition::kNamespaceIndex, text::namespace_index_key(ns, key(0))).ok());
         put(b, Partition::kNamespaceIndex, text::namespace_index_key(ns, "\xFF\0"s), node_key(id0));
       },
       "d"},
      {"sparse weight",
       putting(Partition::kSparseIndex, text::sparse_posting_key(ns, 0, key(0)),
               text::encode_sparse_posting(id0, 0.25f)),
       "s"},
      {"posting frequency",
       putting(Partition::kTextIndex, text::posting_key(ns, "one", key(0)), text::encode_text_posting(id0, 1, {1})),
       "t"},
      {"term statistics", putting(Partition::kTextIndex, text::term_stats_key(ns, "one"), text::encode_term_stats(2)),
       "t"},
      {"stray posting",
       putting(Partition::kTextIndex, text::posting_key(ns, "z\xFF", key(0)), text::encode_text_posting(id0, 1, {0})),
       "t"},
      {"every index",
       [&](StorageBackend& b) {
         put(b, Partition::kPayloadIndex, payload_key0, node_key(id1));
         ASSERT_TRUE(b.del(Partition::kSparseIndex, text::sparse_posting_key(ns, 1, key(1))).ok());
         ASSERT_TRUE(b.del(Partition::kTextIndex, text::doc_stats_key(ns, key(1))).ok());
       },
       "dts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::TempDir fresh;
    config.storage_path = fresh.path();
    {
      EmbeddedDb db = open_ok();
      auto e = engine_of(db);
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(sdk_testing::put_indexed(*e, record(i)).ok());
      ASSERT_TRUE(db.close().ok());
    }
    {
      EmbeddedDb db = open_ok();
      auto e = engine_of(db);
      for (int i = 2; i < 4; ++i) ASSERT_TRUE(sdk_testing::put_indexed(*e, record(i)).ok());
      mark_states(*e);
      c.damage(*e->backend);
      // The backend keeps the writes and the damage; the log is not
      // checkpointed, so the next open replays the writes.
      ASSERT_TRUE(e->backend->flush().ok());
    }
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    EXPECT_NE(e->wal_records_replayed, 0u);
    EXPECT_EQ(rebuilt(*e), c.want);
    sdk_testing::expect_indexes_match_records(*e);
  }
}

// Resident bytes of this process's mappings of `path` (0 when none).
uint64_t mapped_resident_bytes(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  uint64_t kb = 0;
  while (std::getline(smaps, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Rss:") {
      uint64_t n = 0;
      words >> n;
      if (inside) kb += n;
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      // A mapping's first line: range, permissions, offset, device, inode, path.
      std::string skip, mapped;
      words >> skip >> skip >> skip >> skip >> mapped;
      inside = mapped == path;
    }
  }
  return kb * 1024;
}

// The open's pass over the stored records reads each record through the
// vector store's mapping. Under a memory budget the store is more than
// 1/256 of, the pages it brought in leave the process's resident set, and
// the store reads and takes writes as before.
TEST_F(IndexCheckTest, OpenLeavesTheVectorStoreOutOfTheResidentSet) {
  constexpr int kRecords = 1500;
  auto record = [](int i) {
    MemoryRecord r = make_record("ns", "k" + std::to_string(i), "text " + std::to_string(i));
    r.vector = std::vector<float>(256, 0.0f);
    (*r.vector)[i % 256] = 1.0f + static_cast<float>(i);
    return r;
  };
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(sdk_testing::put_indexed(*e, record(i)).ok());
  }
  Config budgeted = config;
  budgeted.memory_limit = uint64_t{256} << 20;  // a share of 1 MiB: the store is larger
  {
    EmbeddedDb db = open_ok(budgeted);
    auto e = engine_of(db);
    const std::string path = e->segments.at(0)->file.path();
    const uint64_t stored = e->segments.at(0)->file.write_offset();
    ASSERT_GT(stored, uint64_t{kRecords} * 1024);
    EXPECT_LT(mapped_resident_bytes(path), stored / 4);
    // Read back through the mapping, and written to after the open.
    auto got = db.get("ns", "k7");
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->vector, record(7).vector);
    EXPECT_GT(mapped_resident_bytes(path), 0u) << "the read maps its page again";
    ASSERT_TRUE(sdk_testing::put_indexed(*e, record(kRecords)).ok());
  }
  EmbeddedDb db = open_ok(budgeted);
  for (int i : {0, kRecords / 2, kRecords}) {
    auto got = db.get("ns", "k" + std::to_string(i));
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    EXPECT_EQ((*got)->vector, record(i).vector) << i;
  }
}

// Over the key-value engine's backend, whose passes read the stored bytes
// in place: a clean reopen finds every state current (nothing rebuilt, the
// indexes as the records imply), through overwrites and deletes of records
// with hostile bytes; and a record the index places where the store holds
// another node's is still found, failing the open.
TEST_F(IndexCheckTest, OverTheEngineBackendCurrentStatesStayAndDamageFailsTheOpen) {
  config.backend = BackendKind::kMorva;
  auto record = [](int i, int version) {
    const std::string payload = "w\xC3\xA9rd " + std::to_string(i % 7) + " v" + std::to_string(version) +
                                std::string(1, '\0') + " tail";
    return make_record(i % 2 ? "ns" : std::string("n\0s", 3), "k\xC3\xA9" + std::to_string(i), payload,
                       {{"f", FieldValue::integer(i % 3)}}, SparseVector{{static_cast<uint32_t>(i % 5), 1.0f}});
  };
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(sdk_testing::put_indexed(*e, record(i, 0)).ok());
    ASSERT_TRUE(e->flush().ok());
    for (int i = 0; i < 40; i += 3) ASSERT_TRUE(sdk_testing::put_indexed(*e, record(i, 1)).ok());
    for (int i = 1; i < 40; i += 5) ASSERT_TRUE(*sdk_testing::delete_indexed(*e, record(i, 0).node_id));
    ASSERT_TRUE(db.close().ok());
  }
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    mark_states(*e);
    ASSERT_TRUE(db.close().ok());
  }
  {
    EmbeddedDb db = open_ok();
    auto e = engine_of(db);
    EXPECT_EQ(rebuilt(*e), "");
    sdk_testing::expect_indexes_match_records(*e);
    // The first record placed at the second's offset, as the index file
    // the close writes keeps it.
    const std::vector<NodeId> ids = e->vector_index()->node_ids();
    ASSERT_GE(ids.size(), 2u);
    const uint64_t other = *e->vector_index()->storage_offset(ids[1]);
    ASSERT_TRUE(e->vector_index()->set_storage_offset(ids[0], other));
    ASSERT_TRUE(db.close().ok());
  }
  auto damaged = try_open();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), ZolvaErrorKind::kIncompatibleFormat);
  EXPECT_NE(damaged.error().message().find("where the vector index places it"), std::string::npos)
      << damaged.error().message();
}

TEST(TextIndexStateStatus, Texts) {
  auto backend = std::make_shared<InMemoryBackend>();
  BackendKvService kv(backend, false);
  const text::TextIndexCounts counts{1, 2, 1, 2, 1};
  auto status = [&](bool skip) { return text::text_index_state_status(*backend, counts, skip); };
  EXPECT_EQ(status(false).state_status, "missing");
  ASSERT_TRUE(text::TextIndexState::write(kv, text::TextIndexState::create(1, 2, 1, 2, 1)).ok());
  EXPECT_TRUE(status(false).state_valid);
  EXPECT_EQ(status(false).state_status, "current");
  ASSERT_TRUE(text::TextIndexState::write(kv, text::TextIndexState::create(1, 3, 1, 2, 1)).ok());
  EXPECT_EQ(status(false).state_status, "count_mismatch");
  EXPECT_FALSE(status(false).state_valid);
  EXPECT_EQ(status(true).state_status, "current");
  auto v2 = text::TextIndexState::create(1, 2, 1, 2, 1);
  v2.schema_version = 2;
  ASSERT_TRUE(text::TextIndexState::write(kv, v2).ok());
  EXPECT_EQ(status(true).state_status, "incompatible");
  ASSERT_TRUE(backend->put(Partition::kInternalMetadata, text::kTextIndexStateKey, "\x03").ok());
  const auto bad = status(false);
  EXPECT_FALSE(bad.state_valid);
  EXPECT_EQ(bad.state_status.rfind("decode_error: ", 0), 0u) << bad.state_status;
}

}  // namespace
}  // namespace zv
