// The one place where the engine runs a tree's compaction: the worker loop's
// Compact, the meta keyspace's maintenance and a caller's full merge all come
// here. Thread-safe.
#pragma once

#include "tervik/compaction/strategy.h"
#include "tervik/core/error.h"
#include "tervik/core/seqno.h"
#include "tervik/tree/tree.h"

namespace morva {

// One compaction run of `tree` chosen by `strategy`, dropping versions that
// no snapshot below `gc_watermark` can see.
tervik::TervikStatus compact_tree(const tervik::Tree& tree, tervik::compaction::StrategyHandle strategy,
                                  tervik::SeqNo gc_watermark);

// Merges every table of `tree` into one run of its last level, dropping the
// versions and tombstones that no snapshot below `gc_watermark` needs. Waits
// for running compactions of the tree to end first; a tree that is already
// one run of the last level without tombstones is left alone. A crash at any
// moment leaves the tree as it was before the merge or after it.
tervik::TervikStatus merge_tree_to_bottom(const tervik::Tree& tree, tervik::SeqNo gc_watermark);

}  // namespace morva
