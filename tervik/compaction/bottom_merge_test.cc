// The one-off full merge's choice: every table into one run of the last
// level, nothing for a tree already there, and no start while a table is
// held by a running compaction.
#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "tervik/compaction/bottom_merge.h"
#include "tervik/compaction/testing/strategy_tables.h"
#include "tervik/version/testing/version_builders.h"

namespace tervik::compaction {
namespace {

using tervik::testing::IdRuns;
using Outcome = BottomMerge::Outcome;

// Lays the same four tables out in different level shapes, so that the cases differ only in layout
// and hidden set.
class BottomMergeTest : public ::testing::Test {
 protected:
  // A version of tables 1-4 (disjoint keys) laid out as `levels`.
  Version build(const std::string& name, const std::vector<IdRuns>& levels) {
    // A subdirectory for each case name, since the cases all create tables with ids 1 to 4 under
    // one temporary directory.
    tervik::testing::StrategyTables maker(zv::fs::join(dir_.path(), name));
    std::vector<Table> tables;
    // Row id - 1 holds the table's first and last key; the ranges ascend without overlap, so the
    // ids can be grouped into runs freely.
    const char* keys[][2] = {{"a0", "a1"}, {"b0", "b1"}, {"c0", "c1"}, {"d0", "d1"}};
    for (uint64_t id = 1; id <= 4; ++id) tables.push_back(maker.make(id, keys[id - 1][0], keys[id - 1][1]));
    return tervik::testing::version_of(1, levels, tables);
  }

  // Declared before config_, whose initializer reads dir_.path().
  zv::testing::TempDir dir_;
  TreeConfig config_ = TreeConfig::create(dir_.path(), SeqNoCounter(0), SeqNoCounter(0));
};

TEST_F(BottomMergeTest, MergesEverythingIntoTheLastLevelUnlessSettledOrHeld) {
  const uint8_t last = static_cast<uint8_t>(config_.level_count - 1);
  const auto at_last = [&](IdRuns runs) {
    std::vector<IdRuns> levels(config_.level_count);
    levels[last] = std::move(runs);
    return levels;
  };
  // The target size must equal the one given to BottomMerge in the loop, as choose copies it into
  // the Input.
  const Input all{make_id_set({1, 2, 3, 4}), last, last, 1000};
  struct Case {
    const char* name;
    std::vector<IdRuns> levels;
    HiddenTableSet hidden;
    Choice want;
    Outcome outcome;
  };
  // Id 3 is in the tree and blocks the merge; id 9 is in no level, and that tree is settled
  // anyway.
  const std::vector<Case> cases = {
      {"empty tree", {}, {}, DoNothing{}, Outcome::kNothingToDo},
      {"one run at the last level", at_last({{1, 2, 3, 4}}), {}, DoNothing{}, Outcome::kNothingToDo},
      {"two runs at the last level", at_last({{1, 2}, {3, 4}}), {}, Merge{all}, Outcome::kMerge},
      {"spread over levels", {{{1}, {2}}, {{3}}, {}, {{4}}}, {}, Merge{all}, Outcome::kMerge},
      {"one table held", {{{1}, {2}}, {{3}}, {}, {{4}}}, {3}, DoNothing{}, Outcome::kBlocked},
      {"settled, another table held", at_last({{1, 2, 3, 4}}), {9}, DoNothing{}, Outcome::kNothingToDo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so the outcome starts at kNotAsked and cannot be left over from
    // the case before.
    BottomMerge merge(1000);
    EXPECT_EQ(merge.outcome(), Outcome::kNotAsked);
    const Version v = build(c.name, c.levels);
    EXPECT_EQ(merge.choose(v, config_, c.hidden), c.want);
    EXPECT_EQ(merge.outcome(), c.outcome);
  }
}

}  // namespace
}  // namespace tervik::compaction
