// A kill while a put's log record is forced to disk: the put's vector goes
// into the index beside that sync, and the store and the key-value engine
// take the record only after it. The folder is copied at the sync of every
// put of a run (as a SIGKILL at that moment leaves the files); each copy
// must open with every earlier put byte for byte and the put in flight whole
// (its record was written before the sync began), each with its vector in
// the index. Over the durable test backend, which keeps nothing since its
// last flush (so the log alone brings the records back), and over the
// key-value engine.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/testing/faulty_file_system.h"
#include "src/backends/backend_factory.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/wal/wal_records.h"

namespace zv {
namespace {

using zv::testing::FaultOp;

class PutSyncCrash : public sdk_testing::DbFixture {};

MemoryInput input(std::string key, std::string payload, int n) {
  MemoryInput in;
  in.ns = "ns";
  in.key = std::move(key);
  in.payload = std::move(payload);
  in.metadata.emplace("n", FieldValue::integer(n));
  in.metadata.emplace("tag", FieldValue::string(n % 2 ? "odd \"q\"\n" : "even"));
  std::vector<float> v(8);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 1.0f + static_cast<float>((n * 3 + i) % 5);
  in.vector = std::move(v);
  return in;
}

TEST_F(PutSyncCrash, AKillDuringEachPutsSyncReopensWithEveryPutWhole) {
  // New keys first, then replacements of some of them; payloads with
  // quotes, control characters and multi-byte text.
  std::vector<MemoryInput> puts;
  for (int i = 0; i < 5; ++i)
    puts.push_back(input("k" + std::to_string(i), "alpha \"b\"\t\xC3\xA9t\xC3\xA9 " + std::to_string(i), i));
  puts.push_back(input("k1", "replaced one \\ \xE2\x82\xAC", 10));
  puts.push_back(input("k3", "replaced three", 11));
  puts.push_back(input("k1", "replaced one again", 12));

  for (const bool kv_engine : {false, true}) {
    SCOPED_TRACE(kv_engine ? "key-value engine" : "durable test backend");
    const std::string base = fs::join(dir.path(), kv_engine ? "kv" : "durable");
    const std::string live = fs::join(base, "live");
    EngineOpenSeams open_seams = seams;
    if (kv_engine) open_seams.factories = factory_registry();
    Config at = config;
    at.storage_path = live;

    zv::testing::FaultyFileSystem wal_fs;
    wal::ShardedWalOptions wal_options = wal::sharded_wal_options(at);
    wal_options.fs = &wal_fs;
    EngineOpenSeams writing = open_seams;
    writing.wal_options = wal_options;
    std::string copy_to;
    wal_fs.on_call = [&](FaultOp op) {
      if (op != FaultOp::kSync || copy_to.empty()) return;
      std::filesystem::copy(live, copy_to, std::filesystem::copy_options::recursive);
      copy_to.clear();
    };
    {
      auto db = EmbeddedDb::open_with_config(at, writing);
      ASSERT_TRUE(db.ok()) << db.error().message();
      for (size_t i = 0; i < puts.size(); ++i) {
        copy_to = fs::join(base, "crash" + std::to_string(i));
        ASSERT_TRUE(db->put(puts[i]).ok()) << i;
        ASSERT_TRUE(copy_to.empty()) << "no sync during put " << i;
      }
    }
    wal_fs.on_call = nullptr;

    for (size_t i = 0; i < puts.size(); ++i) {
      SCOPED_TRACE("killed during put " + std::to_string(i));
      Config crashed = at;
      crashed.storage_path = fs::join(base, "crash" + std::to_string(i));
      auto db = EmbeddedDb::open_with_config(crashed, open_seams);
      ASSERT_TRUE(db.ok()) << db.error().message();
      auto engine = engine_of(*db);
      std::map<std::string, const MemoryInput*> latest;
      for (size_t j = 0; j <= i; ++j) latest[puts[j].key] = &puts[j];
      for (const auto& [key, want] : latest) {
        auto got = db->get("ns", key);
        ASSERT_TRUE(got.ok() && got->has_value()) << "lost " << key;
        EXPECT_EQ((*got)->payload, want->payload) << key;
        EXPECT_EQ((*got)->metadata, want->metadata) << key;
        EXPECT_EQ((*got)->vector, want->vector) << key;
        auto indexed = engine->vector_index()->vector_and_offset((*got)->node_id);
        ASSERT_TRUE(indexed.has_value()) << key << " is not in the index";
        EXPECT_EQ(indexed->second, VectorRepr::f32(*want->vector)) << key;
      }
      for (int k = 0; k < 5; ++k) {
        const std::string key = "k" + std::to_string(k);
        if (latest.count(key)) continue;
        auto got = db->get("ns", key);
        ASSERT_TRUE(got.ok());
        EXPECT_FALSE(got->has_value()) << key << " was never put";
      }
      sdk_testing::expect_indexes_match_records(*engine);
    }
  }
}

}  // namespace
}  // namespace zv
