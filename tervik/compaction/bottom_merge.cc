/*
 * One pass over the levels gathers the table ids and also tests whether the tree already has the
 * shape a full merge would leave; each return goes through decided(), so outcome() agrees with the
 * returned choice.
 */
#include "tervik/compaction/bottom_merge.h"

namespace tervik::compaction {

Choice BottomMerge::choose(const Version& version, const TreeConfig& config,
                           const HiddenTableSet& hidden) const {
  const size_t last = static_cast<size_t>(config.level_count) - 1;
  std::vector<uint64_t> ids;
  bool settled = true;  // one run in the last level, no tombstone in it
  for (size_t level = 0; level < version.level_count(); ++level) {
    const Level& l = *version.levels()[level];
    if (!l.empty() && (level != last || l.run_count() != 1)) settled = false;
    for (const RunHandle& run : l.runs()) {
      for (const Table& t : run->tables()) {
        ids.push_back(table_id(t));
        if (t.meta().tombstone_count != 0 || t.meta().weak_tombstone_count != 0) settled = false;
      }
    }
  }
  // Tested before the hidden set, so a settled tree reports kNothingToDo even while some table is
  // held.
  if (ids.empty() || settled) return decided(Outcome::kNothingToDo, DoNothing{});
  if (contains_any(hidden, ids)) return decided(Outcome::kBlocked, DoNothing{});
  const auto dest = static_cast<uint8_t>(last);
  return decided(Outcome::kMerge, Merge{Input{make_id_set(std::move(ids)), dest, dest, target_size_}});
}

}  // namespace tervik::compaction
