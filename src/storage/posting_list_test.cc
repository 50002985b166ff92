#include "src/storage/posting_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zv {
namespace {

// Random adds and removals, repeated ids among them, against a plain vector:
// lists that stay short, lists chained as they grow past the short length
// (write paths) or filled in bulk and chained at their first removal, and
// lists that shrink back below the chaining length and grow again, in every
// order the seeds give.
TEST(PostingList, MatchesAVectorModelUnderRandomEdits) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    PostingList list;
    std::vector<NodeId> model;
    const bool bulk = seed % 2 == 0;
    const uint32_t ids = 2 + seed % 50;
    const int adds_first = static_cast<int>(rng() % 200);
    for (int step = 0; step < 600; ++step) {
      const NodeId id = 1 + rng() % ids;
      if (step < adds_first || rng() % 3 != 0) {
        list.add(id, /*chain=*/!bulk || step >= adds_first);
        model.push_back(id);
      } else {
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

}  // namespace
}  // namespace zv
