/*
 * Stress test for writers that meet on the same records: bulk imports, record imports, puts and
 * deletes run in six threads over a small set of keys. Once all threads are joined, the indexes
 * are compared with the stored records, and the database is opened again to see that nothing needs
 * a rebuild. The generators are seeded per thread, so the inputs repeat between runs while the
 * interleaving does not.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>

#include "src/record/node_key.h"
#include "src/sdk/import.h"
#include "src/sdk/testing/dump_writer.h"
#include "src/sdk/testing/indexed_writes.h"

namespace zv {
namespace {

using sdk_testing::DbFixture;

const std::array<const char*, 5> kImportWords = {"alpha", "beta", "gamma", "delta", "eps"};

// One input in four goes to "other", half carry a color and a third a sparse vector, so an
// overwrite often has to remove index entries as well as add them.
MemoryInput random_import_input(std::mt19937& rng, const std::string& key) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  MemoryInput in;
  in.ns = pick(0, 3) == 0 ? "other" : "ns";
  in.key = key;
  for (int w = pick(1, 5); w > 0; --w) in.payload += std::string(kImportWords[pick(0, 4)]) + " ";
  if (pick(0, 1)) in.metadata["color"] = FieldValue::string(kImportWords[pick(0, 4)]);
  if (pick(0, 2) == 0) in.sparse_vector = SparseVector{{static_cast<uint32_t>(pick(0, 5)), 0.5f}};
  return in;
}

MemoryRecord as_import_record(MemoryInput in, uint64_t version) {
  MemoryRecord r;
  // Derived before the moves below empty the namespace and key. An import refuses a record whose
  // id does not match them.
  r.node_id = record_node_id(in.ns, in.key);
  r.ns = std::move(in.ns);
  r.key = std::move(in.key);
  r.payload = std::move(in.payload);
  r.metadata = std::move(in.metadata);
  r.sparse_vector = std::move(in.sparse_vector);
  r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1000 + version;
  r.version = version;
  return r;
}

class ImportConcurrentTest : public DbFixture {};

// Bulk imports and record imports while four threads put and delete the
// same keys: afterwards the indexes equal a recount of the stored records
// and the next open's check rebuilds nothing.
TEST_F(ImportConcurrentTest, ImportsPutsAndDeletesKeepTheIndexesExact) {
  config.bulk_commit_interval = 4;
  {
    EmbeddedDb db = open_ok();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&db, t] {
        std::mt19937 rng(static_cast<uint32_t>(t) + 7);
        // Only twelve keys, so the threads collide often.
        auto key = [&] { return "k" + std::to_string(std::uniform_int_distribution<int>(0, 11)(rng)); };
        for (int round = 0; round < 40; ++round) {
          if (t == 0) {
            std::vector<MemoryInput> in;
            for (int i = 0; i < 10; ++i) in.push_back(random_import_input(rng, key()));
            // A failed assertion ends this thread's work only; the others run on to the join.
            auto r = db.bulk_import_bytes(sdk_testing::dump_bytes(in));
            ASSERT_TRUE(r.ok()) << r.error().message();
          } else if (t == 1) {
            std::vector<MemoryRecord> in;
            // Versions run from 1 to 40 with the rounds, giving times from 1001 to 1040.
            for (int i = 0; i < 10; ++i) in.push_back(as_import_record(random_import_input(rng, key()), round + 1));
            auto r = db.import_records(std::move(in));
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->errors, 0u);
          } else if (round % 3 == 0) {
            const std::string k = key();
            // Deletes must succeed even when the key is absent, which is common here.
            ASSERT_TRUE(db.del("ns", k).ok());
            ASSERT_TRUE(db.del("other", k).ok());
          } else {
            auto r = db.put(random_import_input(rng, key()));
            ASSERT_TRUE(r.ok()) << r.error().message();
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    auto e = engine_of(db);
    // A record change that failed partway would have set this mark.
    EXPECT_FALSE(e->index_locks.repair_mark.is_set());
    sdk_testing::expect_indexes_match_records(*e);
    sdk_testing::mark_index_states(*e);
    ASSERT_TRUE(db.close().ok());
  }
  EmbeddedDb again = open_ok();
  EXPECT_EQ(sdk_testing::rebuilt_indexes(*engine_of(again)), "");
}

}  // namespace
}  // namespace zv
