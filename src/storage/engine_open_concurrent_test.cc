#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <map>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "src/storage/engine_open.h"
#include "src/storage/run_together.h"
#include "src/storage/stored_entries_scan.h"
#include "src/storage/testing/open_fixture.h"

namespace zv {
namespace {

using Visit = std::tuple<NodeId, uint32_t, float, std::vector<std::pair<std::string, std::string>>>;
using ValueLists = std::vector<std::pair<FieldValue, std::vector<NodeId>>>;

// What an open leaves for its callers to see: its error, the caller's
// entries pass, the field statistics, every field's value lists in the
// scalar index (in the order it hands them out) and the indexed nodes.
struct Seen {
  std::string error;
  bool done = false;
  int partition_reads = 0;
  std::vector<Visit> visits;
  std::map<std::string, std::map<std::string, uint64_t>> stats;
  std::map<std::string, ValueLists> scalars;
  uint64_t indexed = 0;
};

constexpr NodeId kOpenNodes = 700;  // more than one of the pass's chunks
const char* const kOpenFields[] = {"k", "kind", "n", "bytes", "again"};

class EngineOpenPool : public testing::OpenFixture {
 protected:
  // Distinct directions: the index builds quickly.
  static std::vector<float> spread(NodeId id) {
    const float a = static_cast<float>(id) * 0.37f;
    return {std::cos(a), std::sin(a), static_cast<float>(id % 13) * 0.1f};
  }

  // A database whose partition 0 holds, besides plain nodes, values with
  // hostile bytes, rewritten and deleted nodes, a value that does not
  // decode and a key of another length.
  void build() {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    for (NodeId id = 1; id <= kOpenNodes; ++id) {
      EngineNode n = node(id, spread(id));
      n.set_field("kind", FieldValue::string(id % 4 == 0 ? "a" : "b\xC3\xA9"));
      n.set_field("n", FieldValue::integer(static_cast<int64_t>(id % 7)));
      if (id % 3 == 0)
        n.set_field("bytes", FieldValue::string(std::string("\x00\xC3\xA9\n\"\\", 6) + node_id_to_string(id)));
      if (id % 5 == 0) n.confidence_score = 0.25f;
      ASSERT_TRUE(e->insert(n).ok());
    }
    for (NodeId id = kOpenNodes; id >= 1; id -= 7) {  // down to 0, no wrap
      EngineNode n = node(id, spread(id));
      n.set_field("again", FieldValue::integer(static_cast<int64_t>(id)));
      ASSERT_TRUE(e->insert(n).ok());
    }
    for (NodeId id = 11; id <= kOpenNodes; id += 67) ASSERT_TRUE(e->delete_node(id, "test").ok());
    ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(20), "\xFF").ok());
    ASSERT_TRUE(e->backend->put(Partition::kDefault, std::string(17, 'k'), "x").ok());
    ASSERT_TRUE(e->flush().ok());
  }

  Seen open_with(size_t threads) {
    Seen seen;
    OpenEntriesPass pass;
    pass.visit = [&](NodeId id, uint32_t flags, float confidence, std::span<const FieldEntryView> fields) {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const FieldEntryView& f : fields) entries.emplace_back(f.name, f.value);
      seen.visits.emplace_back(id, flags, confidence, std::move(entries));
    };
    seams.entries_pass = &pass;
    seams.index_partition_reads = [&](StorageBackend&) { ++seen.partition_reads; };
    tbb::task_arena arena(static_cast<int>(threads));
    auto opened = arena.execute([&] { return try_open(); });
    seams.entries_pass = nullptr;
    seams.index_partition_reads = nullptr;
    seen.done = pass.done;
    if (!opened.ok()) {
      seen.error = opened.error().message();
      return seen;
    }
    StorageEngine& e = **opened;
    {
      std::shared_lock lock(e.field_stats.mu);
      for (const auto& [name, counts] : e.field_stats.value.fields())
        seen.stats[name] = std::map<std::string, uint64_t>(counts.begin(), counts.end());
    }
    for (const char* f : kOpenFields) seen.scalars[f] = e.scalar_index->field_values(f).value_or(ValueLists{});
    seen.indexed = e.vector_index()->len();
    return seen;
  }
};

// The open's pass over the stored nodes, split over the pool's threads,
// leaves exactly what one thread's single walk leaves: the same statistics,
// scalar index lists in the same order, the same visits of the caller's
// pass, and the same failures (a damaged record in the middle of the walk,
// a store cut short below nodes the index lacks, whose error names the
// first of them the open met). The caller's partition reads run once.
TEST_F(EngineOpenPool, SplitPassLeavesWhatOneWalkLeaves) {
  struct Case {
    const char* name;
    std::function<void()> damage;  // after the build, on the closed folder
    bool fails;
    bool replayed;
    // The open fills the index from the store, on the pool library's own
    // loop (see below).
    bool refills = false;
  };
  auto with_engine = [this](const std::function<void(StorageEngine&)>& change) {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    change(*e);
    ASSERT_TRUE(e->vector_index()->persist(fs::join(e->data_dir, kIndexFileName)).ok());
  };
  // The index places a node at another node's record: damage.
  auto misplace = [](StorageEngine& e) {
    const uint64_t other = *e.vector_index()->storage_offset(401);
    ASSERT_TRUE(e.vector_index()->set_storage_offset(400, other));
  };
  const std::vector<Case> cases = {
      {"clean", [] {}, false, false},
      {"index lacks nodes in several chunks",
       [&] {
         with_engine([](StorageEngine& e) {
           for (NodeId id : {NodeId{1}, NodeId{30}, NodeId{511}, NodeId{512}, NodeId{699}})
             ASSERT_TRUE(e.vector_index()->remove(id));
         });
       },
       false, false, true},
      {"damaged record mid-walk", [&] { with_engine(misplace); }, true, false},
      {"damaged record, index lacks a node",
       [&] {
         with_engine([&](StorageEngine& e) {
           misplace(e);
           ASSERT_TRUE(e.vector_index()->remove(600));
         });
       },
       false, false, true},
      {"store cut short, index file lost",
       [this] {
         const std::string store = fs::join(data_dir(), tier_file_name(0));
         ASSERT_TRUE(fs::write_file(store, fs::read_file(store).value().substr(0, 64 + 128 * 300)).ok());
         ASSERT_TRUE(fs::remove_file(fs::join(data_dir(), kIndexFileName)).ok());
       },
       true, false, true},
      // The header still states the node count; the index is filled from
      // the store instead.
      {"index file cut after its header",
       [this] {
         const std::string path = fs::join(data_dir(), kIndexFileName);
         ASSERT_TRUE(fs::write_file(path, fs::read_file(path).value().substr(0, 200)).ok());
       },
       false, false, true},
      // A rewrite of a stored node: the index's count stays, partition 0
      // changes under the fill that started before the replay.
      {"replayed log",
       [this] {
         EngineNode n = node(5, spread(5));
         n.set_field("kind", FieldValue::string("replayed"));
         write_log(4, {WalRecord(std::in_place_index<0>, WalInsert{n})});
       },
       false, true},
  };
  const std::string root = db;
  for (const Case& c : cases) {
#if defined(ZV_RUN_TOGETHER_PLAIN_THREADS)
    // The index's fill from the store runs on the pool library, which the
    // thread sanitizer does not see into: it would report the library's own
    // hand-offs. The plain build covers these cases.
    if (c.refills) continue;
#endif
    std::vector<Seen> runs;
    for (const size_t threads : {size_t{1}, size_t{2}, size_t{4}}) {
      db = fs::join(root, std::string(c.name) + " " + std::to_string(threads));
      build();
      c.damage();
      runs.push_back(open_with(threads));
    }
    Seen& one = runs[0];
    EXPECT_EQ(!one.error.empty(), c.fails) << c.name << ": " << one.error;
    // One thread leaves the reads to the caller after a replay; more make
    // them beside the index load, before the replay.
    EXPECT_EQ(one.partition_reads, c.replayed ? 0 : 1) << c.name;
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].partition_reads, 1) << c.name << ", run " << i;
    if (!c.fails) {
      EXPECT_GT(one.stats.size(), 3u) << c.name;
      EXPECT_GE(one.scalars["kind"].size(), 2u) << c.name;
    }
    for (size_t i = 1; i < runs.size(); ++i) {
      Seen& many = runs[i];
      const std::string shown = std::string(c.name) + ", run " + std::to_string(i);
      EXPECT_EQ(many.error, one.error) << shown;
      EXPECT_EQ(many.done, one.done) << shown;
      EXPECT_TRUE(many.visits == one.visits) << shown;
      EXPECT_EQ(many.stats, one.stats) << shown;
      for (const char* f : kOpenFields) EXPECT_TRUE(many.scalars[f] == one.scalars[f]) << shown << " " << f;
      EXPECT_EQ(many.indexed, one.indexed) << shown;
    }
  }
  db = root;
}

}  // namespace
}  // namespace zv
