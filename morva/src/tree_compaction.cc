#include "morva/src/tree_compaction.h"

#include "platform/clock.h"
#include "tervik/compaction/bottom_merge.h"
#include "tervik/config/leveled_options.h"

namespace morva {
namespace {

// How long a full merge waits, in steps of 1 ms, for the worker's
// compactions of the tree to let go of its tables before it gives up.
constexpr int kBlockedRetries = 30'000;

}  // namespace

tervik::TervikStatus compact_tree(const tervik::Tree& tree, tervik::compaction::StrategyHandle strategy,
                                  tervik::SeqNo gc_watermark) {
  return tree.compact(std::move(strategy), gc_watermark);
}

tervik::TervikStatus merge_tree_to_bottom(const tervik::Tree& tree, tervik::SeqNo gc_watermark) {
  using Outcome = tervik::compaction::BottomMerge::Outcome;
  auto merge = std::make_shared<tervik::compaction::BottomMerge>(tervik::LeveledOptions::kDefaultTargetSize);
  for (int attempt = 0;; ++attempt) {
    ZV_TRY(compact_tree(tree, merge, gc_watermark));
    // Giving up while blocked only leaves the dead entries for the next call.
    if (merge->outcome() != Outcome::kBlocked || attempt == kBlockedRetries) return {};
    zv::sleep_ms(1);
  }
}

}  // namespace morva
