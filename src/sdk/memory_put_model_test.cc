// A put writes its scalar-field record, version history, index entries and
// index states in one backend batch. Here every put of a random run is
// replayed on a twin database by the separate writes that batch stands for
// (each in its own backend write, in the order put used to make them), and
// the two stores must hold the same bytes in every partition and answer
// every read alike: hostile payload and metadata bytes, updates, deletes,
// expired records written over, quarantines, pruned histories and many
// namespaces.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/record/node_key.h"
#include "src/record/version_history.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/purge.h"
#include "src/sdk/record_index.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/storage/shred_record.h"
#include "src/text/index_locks.h"

namespace zv {
namespace {

using sdk_testing::TestClock;

constexpr uint64_t kHistoryLimit = 3;

struct Db {
  std::optional<EmbeddedDb> db;
  std::shared_ptr<StorageEngine> engine;
};

Db open_memory_db(const EngineOpenSeams& seams = {}) {
  Config config;
  config.backend = BackendKind::kInMemory;
  config.version_history_limit = kHistoryLimit;
  config.quarantine_review_default_days = 3;
  auto db = EmbeddedDb::open_with_config(config, seams);
  EXPECT_TRUE(db.ok()) << db.error().message();
  Db out;
  out.db.emplace(std::move(db).value());
  out.engine = out.db->engine().value();
  return out;
}

// What put stored, written the way put wrote it before its batch: the stored
// record read (an expired one purged), the history of a new key cleared, the
// node, then the scalar-field record, the version and its prune, and the
// record change, each a write of its own.
ZolvaStatus put_by_separate_writes(StorageEngine& e, const MemoryRecord& stored) {
  text::RecordWriteGuard guard(e.index_locks, stored.node_id);
  ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> node, e.get(stored.node_id));
  std::optional<MemoryRecord> existing;
  if (node) {
    ZV_ASSIGN_OR_RETURN(existing, memory::stored_record_for_write(e, stored.ns, stored.key,
                                                                  std::move(*node)));
  }
  if (!existing) ZV_TRY(delete_versions(e, stored.ns, stored.key));
  ZV_TRY(e.insert(stored.into_node()));
  if (!stored.metadata.empty()) (void)shred_record::put(stored.node_id, stored.metadata, *e.backend);
  (void)record_version(e, stored, kHistoryLimit);
  return apply_record_change(e, existing ? &*existing : nullptr, &stored);
}

// Payload text: words, hostile bytes (controls, quotes, separators, NUL,
// multi-byte characters) or nothing.
std::string payload(std::mt19937_64& rng) {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "the", "quick", "fox", "Ünïcødé",
                                       "日本語", "x",     "\"q\"", "a\\b", "tab\there"};
  static const std::string kHostile[] = {std::string("\0", 1), "\x01", "\x1f", "\x7f", "\n",
                                         "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\\0",
                                         "{\"k\":1}", " ", "--"};
  std::string out;
  switch (rng() % 4) {
    case 0: return out;
    case 1:
      for (size_t i = rng() % 12; i > 0; --i) out += kHostile[rng() % std::size(kHostile)];
      return out;
    default:
      for (size_t i = 1 + rng() % 30; i > 0; --i) {
        out += kWords[rng() % std::size(kWords)];
        out += rng() % 5 == 0 ? kHostile[rng() % std::size(kHostile)] : std::string(" ");
      }
      return out;
  }
}

FieldMap metadata(std::mt19937_64& rng) {
  FieldMap m;
  for (size_t i = rng() % 4; i > 0; --i) {
    const std::string name = "f" + std::to_string(rng() % 5);
    switch (rng() % 4) {
      case 0: m.insert_or_assign(name, FieldValue::string(payload(rng))); break;
      case 1: m.insert_or_assign(name, FieldValue::integer(static_cast<int64_t>(rng() % 7) - 3)); break;
      case 2: m.insert_or_assign(name, FieldValue::boolean(rng() % 2 == 0)); break;
      default: m.insert_or_assign(name, FieldValue::list_string({payload(rng), "x"})); break;
    }
  }
  return m;
}

void expect_same_stores(StorageEngine& a, StorageEngine& b, const std::string& where) {
  for (uint8_t p = 0; p < kPartitionCount; ++p) {
    auto in_a = a.backend->scan_all(static_cast<Partition>(p));
    auto in_b = b.backend->scan_all(static_cast<Partition>(p));
    ASSERT_TRUE(in_a.ok() && in_b.ok());
    ASSERT_EQ(*in_a, *in_b) << where << ": partition " << int{p};
  }
}

TEST(PutModel, OneBatchStoresWhatTheSeparateWritesStored) {
  TestClock clock(sdk_testing::kTestNowMs);
  uint64_t now = sdk_testing::kTestNowMs;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    Db a = open_memory_db();
    Db b = open_memory_db();
    std::mt19937_64 rng(seed);
    std::vector<std::pair<std::string, std::string>> names;
    for (int n = 0; n < 6; ++n) {
      for (int k = 0; k < 6; ++k) names.emplace_back("ns" + std::to_string(n), "key " + std::to_string(k));
    }
    for (int step = 0; step < 250; ++step) {
      const auto& [ns, key] = names[rng() % names.size()];
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const uint64_t op = rng() % 10;
      if (op == 0) {
        now += rng() % 40;  // records with a short TTL expire
        clock.set(now);
      } else if (op == 1) {
        auto da = a.db->del(ns, key);
        auto db = b.db->del(ns, key);
        ASSERT_TRUE(da.ok() && db.ok()) << where;
        EXPECT_EQ(*da, *db) << where;
      } else {
        MemoryInput in;
        in.ns = ns;
        in.key = key;
        in.payload = payload(rng);
        in.metadata = metadata(rng);
        if (rng() % 5 == 0) in.ttl_ms = rng() % 30;
        in.quarantine = rng() % 6 == 0;
        if (rng() % 4 == 0) in.sparse_vector = SparseVector{{static_cast<uint32_t>(rng() % 9), 0.5f}};
        auto stored = a.db->put(in);
        if (!stored.ok()) {
          // Refused (an expired record in the way is purged first): the
          // twin takes the same path through the same refusal.
          auto again = b.db->put(in);
          ASSERT_FALSE(again.ok()) << where;
          EXPECT_EQ(again.error().message(), stored.error().message()) << where;
        } else {
          auto replayed = put_by_separate_writes(*b.engine, *stored);
          ASSERT_TRUE(replayed.ok()) << where << ": " << replayed.error().message();
        }
      }
      if (step % 25 == 0) expect_same_stores(*a.engine, *b.engine, where);
      auto ga = a.db->get(ns, key);
      auto gb = b.db->get(ns, key);
      ASSERT_TRUE(ga.ok() && gb.ok()) << where;
      EXPECT_EQ(*ga, *gb) << where;
    }
    expect_same_stores(*a.engine, *b.engine, "seed " + std::to_string(seed));
    auto la = a.db->list_namespaces();
    auto lb = b.db->list_namespaces();
    ASSERT_TRUE(la.ok() && lb.ok());
    EXPECT_EQ(*la, *lb);
  }
}

}  // namespace
}  // namespace zv
