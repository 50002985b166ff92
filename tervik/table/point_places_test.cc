/*
 * Runs keep() and then find() on places at and just past each limit of the packed slot word,
 * expecting the same three numbers back or no place at all.
 */
#include "tervik/table/point_places.h"

#include <gtest/gtest.h>

namespace tervik {
namespace {

TEST(PointPlacesTest, KeepsWhatFitsASlotAndRefusesTheRest) {
  struct Case {
    const char* name;
    PointPlaces::Place place;
    bool kept;
  };
  // The largest distance kept is 0xFFFE, since a slot stores the distance plus one in 16 bits;
  // 0xFFFF would need a 17th.
  const Case cases[] = {
      {"the first item of the first block", {0, 0, 0}, true},
      {"an item inside its interval", {4096, 100, 180}, true},
      {"the largest numbers a slot holds", {0xFFFFFFFFull, 0xFFFF, 0xFFFF + 0xFFFE}, true},
      {"a block beyond 4 GiB", {uint64_t{1} << 32, 0, 0}, false},
      {"a restart item beyond 64 KiB", {0, 0x10000, 0x10000}, false},
      {"an item 64 KiB past its restart item", {0, 0, 0xFFFF}, false},
      {"an item before its restart item", {0, 10, 9}, false},
  };
  for (const Case& c : cases) {
    // A new object per case, so that the first find() meets no slots and a refused place cannot be
    // hidden by an earlier one.
    PointPlaces places(1000);
    EXPECT_FALSE(places.find(42).has_value()) << c.name;
    places.keep(42, c.place);
    const std::optional<PointPlaces::Place> got = places.find(42);
    ASSERT_EQ(got.has_value(), c.kept) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->block_offset, c.place.block_offset) << c.name;
    EXPECT_EQ(got->restart_pos, c.place.restart_pos) << c.name;
    EXPECT_EQ(got->item_pos, c.place.item_pos) << c.name;
    // A later place of the key replaces it.
    places.keep(42, {8, 1, 2});
    EXPECT_EQ(places.find(42)->block_offset, 8u) << c.name;
  }
}

}  // namespace
}  // namespace tervik
