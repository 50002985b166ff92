// The open after a writer stopped at each step of a batch write, over the
// key-value engine backend. The writer's folder is copied while its engine
// is still open (the files as a SIGKILL leaves them: the mapped store, the
// log and the key-value journal are in the page cache), and the copy is
// then wound back to the earlier steps of the last batch: its partition-0
// values not yet written, its store records not yet claimed. Each open must
// give every node of the batch back whole and found, replaying the log
// where store or partition 0 lack the batch, and taking the records the
// writer finished into the index without storing them again.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "src/backends/backend_factory.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/runtime/filter_bitset.h"
#include "src/storage/engine_open.h"
#include "src/storage/rebuild_from_store.h"
#include "src/storage/storage_engine.h"
#include "src/storage/testing/open_fixture.h"

namespace zv {
namespace {

std::vector<float> vector_of(NodeId id, uint64_t version) {
  return {1.0f, float(id), float(version), 0.25f * float(id % 7)};
}

// Directory-mode opens over the key-value engine itself, whatever the
// environment asks of the other directory-mode tests.
class ReplayAfterKill : public testing::OpenFixture {
 protected:
  ReplayAfterKill() { seams.factories = factory_registry(); }
  ZolvaResult<std::shared_ptr<StorageEngine>> open_at(const std::string& dir) {
    return StorageEngine::open(dir, config, seams);
  }
  static EngineNode node_of(NodeId id, uint64_t version) {
    EngineNode n = node(id, vector_of(id, version));
    n.set_field("v", FieldValue::integer(static_cast<int64_t>(version)));
    return n;
  }
};

// The step of the last batch at which the writer stopped.
enum class Stopped {
  kReturned,         // everything written but the index file
  kReturnedNoIndex,  // the same, and the index file lost
  kBeforeValues,     // logged and claimed, partition 0 not yet written
  kBeforeClaim,      // logged, store records not yet claimed
};

// Winds the copy at `dir` back to `step`: `before` holds each id's
// partition-0 value before the batch (none: absent), `from` is the store's
// write offset before it.
void wind_back(const std::string& dir, const Config& config, Stopped step,
               const std::map<NodeId, std::optional<std::string>>& before, uint64_t from) {
  const std::string data = fs::join(dir, kDataDirName);
  if (step == Stopped::kReturnedNoIndex) {
    ASSERT_TRUE(fs::remove_file(fs::join(data, kIndexFileName)).ok());
  }
  if (step != Stopped::kBeforeValues && step != Stopped::kBeforeClaim) return;
  {
    auto b = open_morva_backend(dir, config);
    ASSERT_TRUE(b.ok()) << b.error().message();
    for (const auto& [id, value] : before) {
      ZolvaStatus st = value ? (*b)->put(Partition::kDefault, node_key(id), *value)
                             : (*b)->del(Partition::kDefault, node_key(id));
      ASSERT_TRUE(st.ok());
    }
    ASSERT_TRUE((*b)->flush().ok());
  }
  if (step != Stopped::kBeforeClaim) return;
  auto store = VFile::open(fs::join(data, tier_file_name(0)), 0, false);
  ASSERT_TRUE(store.ok()) << store.error().message();
  std::vector<uint64_t> batch;
  walk_store_records(*store, [&](const NodeRecordHeader&, uint64_t p) {
    if (p >= from) batch.push_back(p);
  });
  ASSERT_FALSE(batch.empty());
  for (uint64_t p : batch) {
    NodeRecordHeader h = *store->node_header_at(p);
    h.node_id = 0;
    h.flags |= kRecordDeletedFlag;
    ASSERT_TRUE(store->write_node_header(p, h).ok());
  }
  ASSERT_TRUE(store->flush().ok());
}

TEST_F(ReplayAfterKill, EveryStepOfABatchOpensWhole) {
  const std::string live = fs::join(db, "live");
  // Ids 1-40 at version 1, flushed (the checkpoint); then one batch writes
  // ids 21-60 at version 2: twenty replaced, twenty new.
  std::map<NodeId, uint64_t> want;
  std::map<NodeId, std::optional<std::string>> before;
  uint64_t from = 0;
  std::vector<std::pair<Stopped, std::string>> images = {
      {Stopped::kReturned, "returned"},
      {Stopped::kReturnedNoIndex, "returned_no_index"},
      {Stopped::kBeforeValues, "before_values"},
      {Stopped::kBeforeClaim, "before_claim"}};
  uint64_t written_to = 0;
  {
    auto e = open_at(live);
    ASSERT_TRUE(e.ok()) << e.error().message();
    std::vector<EngineNode> first;
    for (NodeId id = 1; id <= 40; ++id) first.push_back(node_of(id, 1));
    ASSERT_TRUE((*e)->batch_insert_with_opts(first, BatchInsertOptions{}).ok());
    ASSERT_TRUE((*e)->flush().ok());
    std::vector<EngineNode> second;
    for (NodeId id = 21; id <= 60; ++id) {
      auto v = (*e)->backend->get(Partition::kDefault, node_key(id));
      ASSERT_TRUE(v.ok());
      before[id] = *v;
      second.push_back(node_of(id, 2));
    }
    from = (*e)->segments[0]->file.write_offset();
    ASSERT_TRUE((*e)->batch_insert_with_opts(second, BatchInsertOptions{}).ok());
    written_to = (*e)->segments[0]->file.write_offset();
    for (const auto& [step, name] : images) {
      std::filesystem::copy(live, fs::join(db, name),
                            std::filesystem::copy_options::recursive);
    }
  }
  for (NodeId id = 1; id <= 60; ++id) want[id] = id <= 20 ? 1 : 2;

  for (const auto& [step, name] : images) {
    SCOPED_TRACE(name);
    const std::string dir = fs::join(db, name);
    wind_back(dir, config, step, before, from);
    if (HasFatalFailure()) return;
    auto e = open_at(dir);
    ASSERT_TRUE(e.ok()) << e.error().message();
    StorageEngine& engine = **e;
    EXPECT_EQ(engine.vector_index()->len(), want.size());
    // Records the writer finished are not stored a second time; a batch the
    // store or partition 0 lacks is stored again from the log.
    const uint64_t end = engine.segments[0]->file.write_offset();
    if (step == Stopped::kReturned || step == Stopped::kReturnedNoIndex) {
      EXPECT_EQ(end, written_to);
    } else {
      EXPECT_GT(end, written_to);
    }
    for (const auto& [id, version] : want) {
      const std::string shown = node_id_to_string(id);
      auto got = engine.get(id);
      ASSERT_TRUE(got.ok() && got->has_value()) << "lost " << shown;
      const FieldValue* v = (*got)->get_field("v");
      ASSERT_NE(v, nullptr) << shown;
      EXPECT_EQ(*v, FieldValue::integer(static_cast<int64_t>(version))) << shown;
      EXPECT_EQ((*got)->vector.to_f32_vec(), vector_of(id, version)) << shown;
      const std::vector<float> q = vector_of(id, version);
      auto hits = engine.vector_index()->search_nearest(q, std::nullopt, std::nullopt,
                                                         FilterBitset::unfiltered(), 3, nullptr);
      bool found = false;
      for (const auto& h : hits) found |= h.id == id;
      EXPECT_TRUE(found) << "not found by its vector: " << shown;
    }
  }
}

}  // namespace
}  // namespace zv
