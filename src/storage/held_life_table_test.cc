#include "src/storage/held_life_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace zv {
namespace {

// Against a plain map, through growth and deletions that shift whole runs
// of slots (ids drawn from a small pool, so runs are long and wrap around
// the table's end): every id is found exactly while it is held, with the
// verdict last written into its slot, and a change sets the slot back.
TEST(HeldLifeTable, MatchesAMapThroughGrowthAndDeletions) {
  std::mt19937_64 rng(7);
  for (const size_t pool : {size_t{5}, size_t{40}, size_t{700}}) {
    HeldLifeTable table;
    std::map<NodeId, uint64_t> model;  // id -> the expiry written, 0: changed
    std::vector<NodeId> ids;
    for (size_t i = 0; i < pool; ++i) ids.push_back(make_node_id(rng(), i % 3 == 0 ? 0 : rng()));
    for (int step = 0; step < 20000; ++step) {
      // Sized ahead while slots are held: for fewer slots than held (no
      // change), then for more than the pool will ever hold.
      if (step == 5000) table.reserve(table.size() / 2);
      if (step == 9000) table.reserve(pool * 3);
      const NodeId id = ids[rng() % ids.size()];
      switch (rng() % 4) {
        case 0:
        case 1:
          table.mark_changed(id);
          model[id] = 0;
          break;
        case 2:
          table.erase(id);
          model.erase(id);
          break;
        default:
          if (HeldLifeTable::Slot* s = table.find(id)) {
            s->state = HeldLifeTable::kRecord;
            s->expires_at_ms = static_cast<uint64_t>(step) + 1;
            model[id] = s->expires_at_ms;
          }
          break;
      }
      if (step % 97 != 0 && step != 19999) continue;
      ASSERT_EQ(table.size(), model.size()) << "pool " << pool << " step " << step;
      for (NodeId each : ids) {
        HeldLifeTable::Slot* s = table.find(each);
        auto m = model.find(each);
        ASSERT_EQ(s != nullptr, m != model.end()) << "pool " << pool << " step " << step;
        if (s == nullptr) continue;
        EXPECT_EQ(s->id, each);
        if (m->second == 0) {
          EXPECT_EQ(s->state, HeldLifeTable::kChanged);
        } else {
          EXPECT_EQ(s->state, HeldLifeTable::kRecord);
          EXPECT_EQ(s->expires_at_ms, m->second);
        }
      }
    }
    table.mark_all_changed();
    for (const auto& [id, expiry] : model) EXPECT_EQ(table.find(id)->state, HeldLifeTable::kChanged);
  }
}

}  // namespace
}  // namespace zv
