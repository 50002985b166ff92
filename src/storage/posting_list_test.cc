#include "src/storage/posting_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zv {
namespace {

// Random adds and removals, repeated ids among them, against a plain vector:
// lists that stay short, long lists chained at their first removal with many
// slots added between later removals (linked only when a removal comes),
// removals of ids listed only in those unlinked slots, and lists that shrink
// back below the chaining length and grow again, in every order the seeds
// give.
TEST(PostingList, MatchesAVectorModelUnderRandomEdits) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    PostingList list;
    std::vector<NodeId> model;
    const uint32_t ids = 2 + seed % 50;
    const int adds_first = static_cast<int>(rng() % 200);
    for (int step = 0; step < 600; ++step) {
      // Every few hundred steps a run of adds alone, fresh ids among them.
      const bool adds_only = step < adds_first || (step / 100) % 3 == 1;
      if (adds_only || rng() % 3 != 0) {
        const NodeId id = adds_only && rng() % 4 == 0 ? 1000 + step : 1 + rng() % ids;
        list.add(id);
        model.push_back(id);
      } else {
        // Half the removals take a listed id, often one added just before.
        const NodeId id = !model.empty() && rng() % 2 == 0
                              ? model[model.size() - 1 - rng() % std::min<size_t>(model.size(), 40)]
                              : 1 + rng() % ids;
        list.remove(id);
        std::erase(model, id);
      }
      ASSERT_EQ(list.size(), model.size()) << "seed " << seed << " step " << step;
      ASSERT_EQ(list.empty(), model.empty());
      if (step % 37 == 0) {
        ASSERT_EQ(list.ids(), model) << "seed " << seed << " step " << step;
      }
    }
    EXPECT_EQ(list.ids(), model) << "seed " << seed;
    // Removing what is not listed changes nothing.
    list.remove(ids + 100);
    EXPECT_EQ(list.ids(), model);
  }
}

// One list of thousands of ids, most listed once, some twice: removals of
// listed and unlisted ids, re-adds of removed ones and fresh adds, through
// the scans of an unchained list, its chaining, the growth of its table of
// chain heads and the removals that shift that table's entries back, and
// its compactions, against a plain vector.
TEST(PostingList, ALongListMatchesAVectorModelThroughItsChaining) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    PostingList list;
    std::vector<NodeId> model;
    const uint32_t first = 1000 * seed;
    for (uint32_t i = 0; i < first; ++i) {
      // Ids spread over both halves of the 128 bits, as hashed ids are.
      const NodeId id = (static_cast<NodeId>(rng()) << 64) | rng();
      list.add(id);
      model.push_back(id);
      if (i % 7 == 0) {
        list.add(id);
        model.push_back(id);
      }
    }
    std::vector<NodeId> removed;
    for (int step = 0; step < 6000; ++step) {
      const uint64_t r = rng() % 10;
      if (r < 6 && !model.empty()) {
        const NodeId id = model[rng() % model.size()];
        list.remove(id);
        std::erase(model, id);
        removed.push_back(id);
      } else if (r < 7) {
        list.remove((static_cast<NodeId>(rng()) << 64) | rng());
      } else {
        const NodeId id = r < 9 && !removed.empty() ? removed[rng() % removed.size()]
                                                    : (static_cast<NodeId>(rng()) << 64) | rng();
        list.add(id);
        model.push_back(id);
      }
      ASSERT_EQ(list.size(), model.size()) << "seed " << seed << " step " << step;
      if (step % 250 == 0) {
        ASSERT_EQ(list.ids(), model) << "seed " << seed << " step " << step;
      }
    }
    EXPECT_EQ(list.ids(), model) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zv
