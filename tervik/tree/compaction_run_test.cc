// The compaction run over real trees, driven by scripted choices: every
// decline, the stop signal, moves, drops and merges with their installs, the
// collection failures after an install, and the per-level options of a
// merge's new tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/log.h"
#include "tervik/compaction/compaction_filter.h"
#include "tervik/tree/compaction_run.h"
#include "tervik/tree/tree_iter.h"
#include "tervik/tree/testing/compaction_fixture.h"
#include "tervik/tree/testing/tree_fixture.h"
#include "tervik/version/testing/version_fixture.h"

namespace tervik {
namespace {

using compaction::Choice;
using compaction::DoNothing;
using compaction::Drop;
using compaction::Merge;
using compaction::Move;
using testing::files_of;
using testing::flush;
using testing::input_of;
using testing::level_ids;
using testing::put;
using testing::read;
using testing::scripted;
using zv::log::CaptureSink;

using Ids = std::vector<std::vector<uint64_t>>;

// A tree with three level-0 tables over disjoint keys: a*, b*, c*.
struct ThreeTables {
  // Seqnos run on across the tables: a0 to a9 take 1 to 10, b0 to b9 take 11 to 20 and c0 to c9
  // take 21 to 30. The flush after each prefix is what puts it in a table of its own.
  ThreeTables() : tree(dir.open()) {
    SeqNo s = 1;
    for (char prefix : std::string("abc")) {
      for (int i = 0; i < 10; ++i) put(tree, std::string(1, prefix) + std::to_string(i), "v", s++);
      ids.push_back(flush(tree));
    }
  }
  // The default watermark of 0 lies below every seqno written here. Tests that need shadowed
  // versions merged away or older super versions collected pass 1000, which lies above all of
  // them.
  TervikStatus compact(Choice c, SeqNo watermark = 0) const { return tree.compact(scripted(std::move(c)), watermark); }

  // Must stay declared before `tree`: the constructor opens the tree from it, and members are
  // destroyed in reverse order, so the tree closes while its directory object still exists.
  testing::TreeDir dir;
  Tree tree;
  std::vector<uint64_t> ids;  // a, b, c
};

// The version file layer whose removals fail while `fail_remove` is set.
class FailingRemoveFs : public VersionFs {
 public:
  // Starts false so that a test can open and flush normally, then raise it just before the
  // compaction under test.
  std::atomic<bool> fail_remove{false};
  zv::IoStatus remove(const std::string& path) override {
    // Returns before the base class is called, so the file really stays on disk and is not merely
    // reported as failed.
    if (fail_remove) return zv::make_unexpected(zv::IoError(zv::IoErrorKind::kOther, "injected removal failure"));
    return VersionFs::remove(path);
  }
};

TEST(CompactionRun, DoNothingTouchesNothingAndLeavesTheLocksFree) {
  ThreeTables t;
  const auto before = files_of(t.dir.path());
  const auto tables_before = files_of(t.dir.tables());
  const uint64_t version = t.tree.current_version().id();
  ASSERT_TRUE(t.compact(DoNothing{}).ok());
  EXPECT_EQ(files_of(t.dir.path()), before);
  EXPECT_EQ(files_of(t.dir.tables()), tables_before);
  EXPECT_EQ(t.tree.current_version().id(), version);
  // Both locks are free: another thread takes each at once.
  std::thread([&] {
    // A lock that the compaction left held would block this thread, so a leak shows as a hang in
    // `join` and not as a failed expectation.
    auto hidden = t.tree.inner()->hidden_tables.lock();
    auto installing = t.tree.inner()->install_lock.lock();
    auto write = t.tree.inner()->version_history.write();
  }).join();
}

TEST(CompactionRun, StopSignalDeclinesAMergeButNotAMoveOrADrop) {
  ThreeTables t;
  // The signal is never lowered again in this test, so the move and the drop below run with it
  // raised too.
  t.tree.inner()->stop_signal->store(true);
  {
    CaptureSink sink;
    ASSERT_TRUE(t.compact(Merge{input_of({t.ids[0], t.ids[1]}, 1)}).ok());
    EXPECT_TRUE(sink.contains("Stopping before compaction because of stop signal"));
  }
  EXPECT_EQ(t.tree.current_version().table_count(), 3u);
  EXPECT_TRUE(level_ids(t.tree, 1).empty());
  ASSERT_TRUE(t.compact(Move{input_of({t.ids[0]}, 2)}).ok());
  // The same id turns up in level 2: a move only re-lists the table and writes no new one.
  EXPECT_EQ(level_ids(t.tree, 2), Ids({{t.ids[0]}}));
  ASSERT_TRUE(t.compact(Drop{{t.ids[1]}}).ok());
  // Three tables less the dropped one; the move did not change the count.
  EXPECT_EQ(t.tree.current_version().table_count(), 2u);
}

TEST(CompactionRun, MergeOfTablesWithAGapInTheirRunDeclines) {
  ThreeTables t;
  // The keys of the three tables are disjoint, so in level 1 they form a single run in the order
  // a, b, c. The gap needs this: in level 0 each table would not have neighbours in one run.
  ASSERT_TRUE(t.compact(Move{input_of(t.ids, 1)}).ok());
  ASSERT_EQ(level_ids(t.tree, 1), Ids({t.ids}));
  const auto tables_before = files_of(t.dir.tables());
  CaptureSink sink;
  // Names a and c but leaves out b, which lies between them in the run. The run declines with an
  // ok status, so only the log and the unchanged level show it.
  ASSERT_TRUE(t.compact(Merge{input_of({t.ids[0], t.ids[2]}, 2)}).ok());
  EXPECT_TRUE(sink.contains(compaction::kTablesDoNotExist));
  EXPECT_EQ(level_ids(t.tree, 1), Ids({t.ids}));
  EXPECT_TRUE(t.tree.inner()->hidden.empty());
}

TEST(CompactionRun, MissingInputTableDeclinesAndHidesNothing) {
  ThreeTables t;
  // The first id is real and 99 belongs to no table, so this also shows that a choice is declined
  // as a whole: the table that does exist is neither dropped nor left hidden.
  for (Choice c : std::vector<Choice>{Merge{input_of({t.ids[0], 99}, 1)}, Drop{{t.ids[0], 99}}}) {
    CaptureSink sink;
    ASSERT_TRUE(t.compact(c).ok());
    EXPECT_TRUE(sink.contains("Compaction task created by \"Scripted\" contained tables not referenced in the level manifest"))
        << compaction::debug_string(c);
    EXPECT_TRUE(t.tree.inner()->hidden.empty());
    EXPECT_EQ(t.tree.current_version().table_count(), 3u);
  }
}

TEST(CompactionRun, HiddenInputsDeclineEveryChoice) {
  ThreeTables t;
  // Put into the set by hand, in place of a second compaction that is working on table b.
  t.tree.inner()->hidden.insert(t.ids[1]);
  const uint64_t version = t.tree.current_version().id();
  // The merge also names table a, which is not hidden: one hidden input is enough to decline the
  // whole choice.
  for (Choice c : std::vector<Choice>{Move{input_of({t.ids[1]}, 1)}, Drop{{t.ids[1]}},
                                      Merge{input_of({t.ids[0], t.ids[1]}, 1)}}) {
    CaptureSink sink;
    ASSERT_TRUE(t.compact(c).ok());
    EXPECT_TRUE(sink.contains("Compaction task created by \"Scripted\" contained hidden tables, declining to run it"
                              " - please report this at "))
        << compaction::debug_string(c);
    EXPECT_EQ(t.tree.current_version().id(), version);
  }
  // A declined run may only unhide what it hid itself. Clearing the ids of its choice here would
  // open table b to a second compaction while the first still works on it.
  EXPECT_EQ(t.tree.inner()->hidden, HiddenTableSet({t.ids[1]})) << "the other run's tables stay hidden";
}

TEST(CompactionRun, MoveOfAVanishedTableChangesNothing) {
  ThreeTables t;
  ASSERT_TRUE(t.tree.clear().ok());  // as a concurrent drop would, every table goes
  const uint64_t version = t.tree.current_version().id();
  CaptureSink sink;
  // After the clear no table is left, so any id would do. The status is still ok, because a table
  // that went in the meantime is no error for a move.
  ASSERT_TRUE(t.compact(Move{input_of({7}, 1)}).ok());
  EXPECT_TRUE(sink.contains("[7] are not referenced anymore; skipping move"));
  EXPECT_EQ(t.tree.current_version().id(), version);
}

// A filter that raises the tree's stop signal when it sees the first item.
class StopOnFirst final : public CompactionFilter {
 public:
  explicit StopOnFirst(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  TervikResult<FilterVerdict> filter_item(const InternalValue&, FilterAccessor&,
                                          const CompactionFilterContext&) override {
    // The verdict is still "keep", so this item passes normally and the merge has to notice the
    // signal by itself afterwards.
    stop_->store(true);
    return FilterVerdict::keep();
  }
  // A stopped merge must abandon its filter: `finish` belongs to a merge that ran to its end, so a
  // call here fails the test.
  void finish() override { ADD_FAILURE() << "finish after a stop"; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Makes its filters with the function it is given.
class FactoryOf final : public CompactionFilterFactory {
 public:
  explicit FactoryOf(std::function<std::unique_ptr<CompactionFilter>()> make) : make_(std::move(make)) {}
  std::string name() const override { return "test"; }
  std::unique_ptr<CompactionFilter> make_filter(const CompactionFilterContext&) override { return make_(); }

 private:
  std::function<std::unique_ptr<CompactionFilter>()> make_;
};

TEST(CompactionRun, StopAmidstAMergeInstallsNothingAndOrphansItsFiles) {
  testing::TreeDir dir;
  // A cell that is filled later: the config needs the factory before the tree is opened, but the
  // signal exists only once the tree does. The lambda reads the cell when a filter is made, which
  // is after it was set.
  auto stop = std::make_shared<std::shared_ptr<std::atomic<bool>>>();
  TreeConfig config = dir.config();
  config.compaction_filter_factory = std::make_shared<FactoryOf>(
      [stop] { return std::make_unique<StopOnFirst>(*stop); });
  std::set<std::string> listed;
  {
    Tree tree = *Tree::open(config);
    *stop = tree.inner()->stop_signal;
    put(tree, "a", "1", 1);
    const uint64_t first = flush(tree);
    put(tree, "b", "2", 2);
    const uint64_t second = flush(tree);
    // Taken before the merge, so it names just the two input tables and serves as the expected
    // listing after the reopen.
    listed = files_of(dir.tables());
    const uint64_t version = tree.current_version().id();
    CaptureSink sink;
    ASSERT_TRUE(tree.compact(scripted(Merge{input_of({first, second}, 1)}), 0).ok());
    EXPECT_TRUE(sink.contains("Stopping amidst compaction because of stop signal"));
    EXPECT_EQ(tree.current_version().id(), version);
    // The inputs must be released on this path as well, or no later compaction could pick them.
    EXPECT_TRUE(tree.inner()->hidden.empty());
    EXPECT_GT(files_of(dir.tables()).size(), listed.size()) << "the partial output stays on disk";
  }
  // The scope above has closed the first tree. Its version never named the partial output, which
  // is how the open can tell that file from the two inputs.
  Tree reopened = *Tree::open(config);
  EXPECT_EQ(files_of(dir.tables()), listed) << "the orphan goes at the next open";
  EXPECT_EQ(read(reopened, "b", 100), "2");
}

TEST(CompactionRun, DroppedFilesGoOnceTheLastOlderSuperVersionLetsGo) {
  ThreeTables t;
  const std::string path = t.tree.current_version().find_table(t.ids[0])->path();
  // Held in an optional so that the test can let go of it at a chosen moment, by `reset`.
  std::optional<SuperVersion> reader = t.tree.latest_super_version();
  // With the watermark above all 30 seqnos, the tree's own list need not keep the older super
  // version, which leaves `reader` as the last holder of the dropped table.
  ASSERT_TRUE(t.compact(Drop{{t.ids[0]}}, /*watermark=*/1000).ok());
  EXPECT_FALSE(t.tree.current_version().find_table(t.ids[0]));
  EXPECT_TRUE(zv::fs::exists(path)) << "a reader still holds the older super version";
  EXPECT_EQ(read(t.tree, "a1", 1000), "<none>");
  reader.reset();
  EXPECT_FALSE(zv::fs::exists(path));
}

// A read view can outlive its tree: a database closed and opened again while
// an iterator of the old one is still held. The old tree drops the view's
// tables before it closes (the next open sweeps their files as orphans), or
// closes with them live and the next open drops them and removes the files
// itself. Either way the open after that gives their numbers to a new table:
// the view still reads its own tables, not the new one, and letting it go
// removes none of the new tree's files.
TEST(CompactionRun, AReadViewOutlivesItsTreeAndTheNextOpens) {
  for (const bool dropped_before_close : {true, false}) {
    SCOPED_TRACE(dropped_before_close ? "dropped before the close" : "dropped by the next open");
    testing::TreeDir dir;
    std::optional<SuperVersion> reader;
    std::vector<uint64_t> ids;
    // A lambda returning void, since ASSERT macros need one; a failure in it leaves only the
    // lambda. It captures `ids` by reference because they are filled in later.
    auto drop = [&](const Tree& t) {
      ASSERT_TRUE(t.compact(scripted(Drop{compaction::make_id_set(ids)}), 1000).ok());
    };
    {
      Tree tree = dir.open();
      SeqNo s = 1;
      for (char prefix : std::string("ab")) {
        for (int i = 0; i < 10; ++i) put(tree, std::string(1, prefix) + std::to_string(i), "v", s++);
        ids.push_back(flush(tree));
      }
      // Must come before the drop, so that the view holds both tables in either case.
      reader = tree.latest_super_version();
      if (dropped_before_close) drop(tree);
    }
    {
      Tree next = dir.open();
      if (!dropped_before_close) drop(next);
      EXPECT_EQ(files_of(dir.tables()), std::set<std::string>()) << "the dropped files are gone";
    }
    // Opened on an empty version, the tree numbers its tables from the start.
    Tree reopened = dir.open();
    put(reopened, "c", "new", 100);
    const uint64_t id = flush(reopened);
    // A precondition of the checks below: only if the new table's file has the name of one the
    // view held can a mix-up of the two show.
    ASSERT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "a dropped table's number is taken again";

    {
      // The exchange empties `reader` and hands the view to the iterator, so the end of this block
      // releases the last hold on the old tables, before the reads that follow.
      TreeIter it = TreeIter::create_range(*std::exchange(reader, std::nullopt), KeyRange::all(), 1000);
      std::string keys;
      while (auto item = it.next()) {
        ASSERT_TRUE(item->ok()) << item->error().to_string();
        keys += std::string((*item)->key.user_key.view()) + " ";
      }
      EXPECT_EQ(keys, "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 b0 b1 b2 b3 b4 b5 b6 b7 b8 b9 ");
    }
    EXPECT_EQ(read(reopened, "c", 1000), "new");
    // Another open goes by what is on disk, so it would notice a removed file even if `reopened`
    // still had it open.
    EXPECT_EQ(read(dir.open(), "c", 1000), "new");
  }
}

TEST(CompactionRun, CollectionFailureAfterAMoveIsLoggedAndTheMoveStays) {
  testing::TreeDir dir;
  FailingRemoveFs fs;
  uint64_t id = 0;
  {
    Tree tree = dir.open(fs);
    put(tree, "a", "1", 1);
    id = flush(tree);
    // Raised only after the flush, so that the failure falls in the collection that follows the
    // move's install.
    fs.fail_remove = true;
    CaptureSink sink;
    // Ok despite the failure: the new version is already in place, so an error would tell the
    // caller that the move had not happened.
    ASSERT_TRUE(tree.compact(scripted(Move{input_of({id}, 3)}), 1000).ok());
    EXPECT_TRUE(sink.contains("Manifest maintenance failed: tree " + std::to_string(tree.id())));
    EXPECT_EQ(level_ids(tree, 3), Ids({{id}}));
  }
  fs.fail_remove = false;
  Tree reopened = dir.open(fs);
  EXPECT_EQ(level_ids(reopened, 3), Ids({{id}})) << "the move is durable";
}

TEST(CompactionRun, CollectionFailureAfterADropStillFlagsTheDroppedTables) {
  testing::TreeDir dir;
  FailingRemoveFs fs;
  Tree tree = dir.open(fs);
  put(tree, "a", "1", 1);
  const uint64_t id = flush(tree);
  const std::string path = tree.current_version().find_table(id)->path();
  fs.fail_remove = true;
  CaptureSink sink;
  ASSERT_TRUE(tree.compact(scripted(Drop{{id}}), 1000).ok());
  EXPECT_TRUE(sink.contains("Manifest maintenance failed"));
  // The file goes while `fail_remove` is still set, so table files are not removed through this
  // file layer; it fails only the version files' removal.
  EXPECT_FALSE(zv::fs::exists(path)) << "flagged before the collection, so released and removed";
}

TEST(CompactionRun, PersistFailureLeavesListAndFlagsAsTheyWere) {
  for (auto step : {testing::FailingFs::Step::kCreate, testing::FailingFs::Step::kCurrent}) {
    testing::TreeDir dir;
    testing::FailingFs fs;
    Tree tree = dir.open(fs);
    put(tree, "a", "1", 1);
    const uint64_t first = flush(tree);
    put(tree, "a", "2", 2);
    const uint64_t second = flush(tree);
    // These copies keep the table handles at hand, so that the flags can be read whatever the
    // version lists later.
    const std::vector<Table> inputs = tree.current_version().tables();
    const size_t list = tree.super_version_count();
    // Each failure leaves both tables in place, which is why the same ids can serve all three
    // choices in turn.
    for (Choice c : std::vector<Choice>{Merge{input_of({first, second}, 1)}, Drop{{first}}, Move{input_of({first}, 1)}}) {
      fs.fail_at = step;
      CaptureSink sink;
      auto st = tree.compact(scripted(c), 0);
      ASSERT_FALSE(st.ok()) << compaction::debug_string(c);
      EXPECT_EQ(tree.super_version_count(), list);
      // A flagged table loses its file once its last holder lets go, so a flag set before a failed
      // install would destroy data that the current version still names.
      for (const Table& table : inputs) EXPECT_FALSE(table.is_deleted());
      EXPECT_TRUE(tree.inner()->hidden.empty());
    }
    EXPECT_EQ(read(tree, "a", 100), "2");
  }
}

TEST(CompactionRun, MergeReplacesItsInputsAndFlagsThemAfterThePublish) {
  ThreeTables t;
  put(t.tree, "a1", "new", 100);
  t.tree.remove("b1", 101);
  const uint64_t fourth = flush(t.tree);
  const std::vector<Table> inputs = t.tree.current_version().tables();
  ASSERT_TRUE(t.compact(Merge{input_of({t.ids[0], t.ids[1], t.ids[2], fourth}, 1)}, 1000).ok());
  EXPECT_TRUE(t.tree.current_version().l0().empty());
  ASSERT_EQ(level_ids(t.tree, 1).size(), 1u);
  for (const Table& table : inputs) EXPECT_TRUE(table.is_deleted());
  EXPECT_EQ(read(t.tree, "a1", 1000), "new");
  EXPECT_EQ(read(t.tree, "b1", 1000), "<none>");
  EXPECT_EQ(read(t.tree, "c9", 1000), "v");
  EXPECT_TRUE(t.tree.inner()->hidden.empty());
  // Level 1 is not the last: the tombstone stays, the shadowed value goes.
  const Table out = t.tree.current_version().levels()[1]->runs()[0]->tables()[0];
  // The inputs hold 32 entries: 30 first values, the new a1 and the tombstone of b1. The old a1
  // and the old b1 are shadowed and go, which leaves 10 for each prefix, with the tombstone
  // standing in for b1.
  EXPECT_EQ(out.meta().item_count, 30u);
  EXPECT_EQ(out.meta().tombstone_count, 1u);
}

TEST(CompactionRun, LastLevelEvictsTombstonesAndSkipsFiltersWhenHitsAreExpected) {
  for (bool expect_hits : {false, true}) {
    testing::TreeDir dir;
    TreeConfig config = dir.config();
    config.expect_point_read_hits = expect_hits;
    Tree tree = *Tree::open(config);
    put(tree, "a", "1", 1);
    put(tree, "b", "1", 2);
    const uint64_t first = flush(tree);
    tree.remove("a", 3);
    tree.remove("z", 4);  // the only version of its key
    const uint64_t second = flush(tree);
    ASSERT_TRUE(tree.compact(scripted(Merge{input_of({first, second}, 6)}), 1000).ok());
    const Table out = tree.current_version().levels()[6]->runs()[0]->tables()[0];
    // Four entries go in. The tombstone of a removes its value, and then both tombstones go, as no
    // deeper level can hold anything for them to hide.
    EXPECT_EQ(out.meta().item_count, 1u) << "only b stays";
    EXPECT_EQ(out.meta().tombstone_count, 0u);
    // A filter only saves lookups of absent keys, so with hits expected it would cost space on the
    // last level for little gain.
    EXPECT_EQ(out.regions().filter.has_value(), !expect_hits);
  }
}

TEST(CompactionRun, CanonicalLevelPicksTheWritingPoliciesAndDestinationTheFilter) {
  testing::TreeDir dir;
  TreeConfig config = dir.config();
  // Only entry 1 is LZ4, so finding LZ4 in the output rules out the entries on both sides of it.
  config.data_block_compression_policy = CompressionPolicy{CompressionType::kNone, CompressionType::kLz4,
                                                           CompressionType::kNone};
  // The reverse set-up: entries 0 to 5 build no filter, so one can come only from entry 6, the
  // destination.
  config.filter_policy = FilterPolicy{FilterPolicyEntry::none(), FilterPolicyEntry::none(),
                                      FilterPolicyEntry::none(), FilterPolicyEntry::none(),
                                      FilterPolicyEntry::none(), FilterPolicyEntry::none(),
                                      FilterPolicyEntry::bits_per_key(10.0f)};
  Tree tree = *Tree::open(config);
  put(tree, "a", "1", 1);
  const uint64_t first = flush(tree);
  put(tree, "b", "1", 2);
  const uint64_t second = flush(tree);
  // The third argument, 1, is the canonical level, set apart from the destination 6 so that the
  // two lookups give different answers.
  ASSERT_TRUE(tree.compact(scripted(Merge{input_of({first, second}, 6, 1)}), 0).ok());
  const Table out = tree.current_version().levels()[6]->runs()[0]->tables()[0];
  EXPECT_EQ(out.meta().data_compression, CompressionType::kLz4) << "entry 1 of the writing policies";
  EXPECT_TRUE(out.regions().filter.has_value()) << "entry 6 of the filter policy";
  EXPECT_EQ(read(tree, "b", 100), "1");
}

}  // namespace
}  // namespace tervik
