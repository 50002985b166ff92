// The open after a writer was killed rebuilds the derived, sparse and text
// indexes from the stored records. A kill at each step of those rebuilds
// (the folder copied while the open runs, as a SIGKILL leaves the files)
// must leave a folder whose next open gives every record back with indexes
// that match the records, over the key-value engine backend.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "src/backends/backend_factory.h"
#include "src/sdk/index_check.h"
#include "src/sdk/testing/indexed_writes.h"

namespace zv {
namespace {

using sdk_testing::make_record;

class OpenRebuildCrash : public sdk_testing::DbFixture {
 protected:
  OpenRebuildCrash() { seams.factories = factory_registry(); }

  Config at(const std::string& path) const {
    Config c = config;
    c.storage_path = path;
    return c;
  }
};

void copy_folder(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

TEST_F(OpenRebuildCrash, AKillAtEachStepOfTheRebuildsReopensWhole) {
  const std::string live = fs::join(dir.path(), "live");
  const std::string killed = fs::join(dir.path(), "killed");
  std::vector<MemoryRecord> records;
  {
    EmbeddedDb db = open_ok(at(live));
    auto e = engine_of(db);
    for (int i = 0; i < 40; ++i) {
      FieldMap meta;
      meta.emplace("n", FieldValue::integer(i));
      meta.emplace("topic", FieldValue::string(i % 2 ? "odd" : "even"));
      records.push_back(make_record(i % 3 ? "ns" : "other", "k" + std::to_string(i),
                                    "alpha beta word" + std::to_string(i % 7), std::move(meta)));
      // Every fourth write stops before its index change: the rebuilds at
      // the next open have entries to add, not only to confirm.
      const MemoryRecord& r = records.back();
      ASSERT_TRUE((i % 4 ? sdk_testing::put_indexed(*e, r) : sdk_testing::put_node_only(*e, r)).ok());
    }
    // One record replaced and one deleted after their first writes.
    records[5] = make_record("ns", "k5", "gamma delta", {});
    ASSERT_TRUE(sdk_testing::put_indexed(*e, records[5]).ok());
    ASSERT_TRUE(sdk_testing::delete_indexed(*e, records[7].node_id).ok());
    records.erase(records.begin() + 7);
    copy_folder(live, killed);
  }

  for (std::string_view step : {kOpenIndexesScannedStep, kOpenDerivedCheckedStep,
                                kOpenSparseCheckedStep, kOpenTextCheckedStep}) {
    SCOPED_TRACE(std::string(step));
    const std::string run = fs::join(dir.path(), "run_" + std::string(step));
    const std::string crash = fs::join(dir.path(), "crash_" + std::string(step));
    copy_folder(killed, run);
    bool copied = false;
    seams.at_step = [&](std::string_view s) {
      if (s != step) return;
      copy_folder(run, crash);
      copied = true;
    };
    { EmbeddedDb db = open_ok(at(run)); }
    seams.at_step = nullptr;
    ASSERT_TRUE(copied);

    EmbeddedDb db = open_ok(at(crash));
    auto e = engine_of(db);
    sdk_testing::expect_indexes_match_records(*e);
    size_t live_nodes = 0;
    for (const MemoryRecord& want : records) {
      const std::string shown = want.ns + "/" + want.key;
      auto got = e->get(want.node_id);
      ASSERT_TRUE(got.ok() && got->has_value()) << "lost " << shown;
      std::optional<MemoryRecord> r = MemoryRecord::from_node(**got, /*exclude_expired=*/false);
      ASSERT_TRUE(r.has_value()) << shown;
      EXPECT_EQ(r->payload, want.payload) << shown;
      EXPECT_EQ(r->metadata, want.metadata) << shown;
      ++live_nodes;
    }
    auto gone = e->get(make_record("ns", "k7", "", {}).node_id);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(live_nodes, records.size());
  }
}

}  // namespace
}  // namespace zv
