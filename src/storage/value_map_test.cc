#include "src/storage/value_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace zv {
namespace {

const std::string kField = "f";

// Values the map must tell apart, or take as one where key equality does
// (0.0 and -0.0, NaNs of any payload): texts with NUL and 0xFF bytes, empty
// and long ones, numbers at their extremes, the same number in other kinds.
std::vector<FieldValue> hostile_values() {
  double other_nan;
  const uint64_t nan_bits = 0x7FF0000000000ABCull;
  std::memcpy(&other_nan, &nan_bits, sizeof(other_nan));
  return {
      FieldValue::string(""),
      FieldValue::string(std::string(1, '\0')),
      FieldValue::string(std::string(2, '\0')),
      FieldValue::string("\xFF"),
      FieldValue::string(std::string("a\0b", 3)),
      FieldValue::string(std::string("a\0c", 3)),
      FieldValue::string(std::string(300, 'x')),
      FieldValue::string(std::string(299, 'x') + '\xFF'),
      FieldValue::string(std::string(5000, '\0')),
      FieldValue::integer(0),
      FieldValue::integer(-1),
      FieldValue::integer(std::numeric_limits<int64_t>::min()),
      FieldValue::integer(std::numeric_limits<int64_t>::max()),
      FieldValue::floating(0.0),
      FieldValue::floating(-0.0),
      FieldValue::floating(std::nan("")),
      FieldValue::floating(other_nan),
      FieldValue::floating(std::numeric_limits<double>::infinity()),
      FieldValue::boolean(false),
      FieldValue::boolean(true),
      FieldValue::null(),
      FieldValue::list_string({}),
      FieldValue::list_string({""}),
      FieldValue::list_string({"", ""}),
      FieldValue::list_float({-0.0, std::nan("")}),
      FieldValue::list_float({0.0, other_nan}),
  };
}

// The map against a plain list of its values, compared by key equality:
// each value is found exactly while held, at the address it was added at,
// and a walk visits each held element once.
class Model {
 public:
  explicit Model(ValueMap& map) : map_(&map) {}
  // The map's contents were moved to `map`.
  void moved_to(ValueMap& map) { map_ = &map; }

  void add(const FieldValue& v) {
    HeldValue& e = map_->find_or_add(v, &kField);
    auto it = find(v);
    if (it == held_.end()) {
      EXPECT_TRUE(FieldValueKeyEq{}(e.first, v)) << v.debug_string();
      EXPECT_EQ(e.second.field(), kField);
      held_.push_back({v, &e});
    } else {
      EXPECT_EQ(&e, it->second) << "a held value moved or was added twice: " << v.debug_string();
    }
  }
  void erase(const FieldValue& v) {
    auto it = find(v);
    if (it == held_.end()) return;
    map_->erase(it->second);
    held_.erase(it);
  }
  void check(const std::vector<FieldValue>& universe, const std::string& where) const {
    ASSERT_EQ(map_->size(), held_.size()) << where;
    for (const FieldValue& v : universe) {
      auto it = find(v);
      const HeldValue* got = map_->find(v);
      ASSERT_EQ(got, it == held_.end() ? nullptr : it->second) << where << " " << v.debug_string();
    }
    std::vector<const HeldValue*> walked;
    map_->for_each([&](const HeldValue& e) { walked.push_back(&e); });
    std::vector<const HeldValue*> want;
    for (const auto& h : held_) want.push_back(h.second);
    std::sort(walked.begin(), walked.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(walked, want) << where;
  }

 private:
  using Held = std::vector<std::pair<FieldValue, const HeldValue*>>;
  Held::const_iterator find(const FieldValue& v) const {
    return std::find_if(held_.begin(), held_.end(),
                        [&](const auto& h) { return FieldValueKeyEq{}(h.first, v); });
  }
  ValueMap* map_;
  Held held_;
};

// Every order of adding eight hostile values (two pairs of them equal as
// keys), through the table's first growth, then erasing them in that order
// while the later ones are added back.
TEST(ValueMap, EveryInsertionOrderOfHostileValues) {
  const std::vector<FieldValue> all = hostile_values();
  const std::vector<FieldValue> picked = {all[0],  all[1],  all[4],  all[8],
                                          all[11], all[13], all[14], all[16]};
  std::vector<size_t> order(picked.size());
  std::iota(order.begin(), order.end(), 0);
  size_t orders = 0;
  do {
    const std::string where = "order " + std::to_string(orders++);
    ValueMap map;
    Model model(map);
    for (size_t i : order) model.add(picked[i]);
    model.check(all, where + " added");
    for (size_t k = 0; k < order.size(); ++k) {
      model.erase(picked[order[k]]);
      if (k % 2 == 1) model.add(picked[order[k - 1]]);
    }
    model.check(all, where + " erased and re-added");
    if (::testing::Test::HasFatalFailure()) return;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 40320u);
}

// Random adds and erases over a pool of numbers and texts large enough for
// long probe runs, wrapping at the table's end and shifted back by erases,
// with the hostile values among them; a reserve in the middle, and a move.
TEST(ValueMap, MatchesAModelThroughGrowthErasesAndReuse) {
  std::mt19937_64 rng(11);
  std::vector<FieldValue> pool = hostile_values();
  for (int i = 0; i < 3000; ++i) {
    pool.push_back(FieldValue::integer(static_cast<int64_t>(rng() % 100000) - 50000));
    pool.push_back(FieldValue::string("k" + std::to_string(rng() % 5000) + std::string(i % 3, '\0')));
  }
  ValueMap map;
  Model model(map);
  for (int step = 0; step < 60000; ++step) {
    const FieldValue& v = pool[rng() % pool.size()];
    if (rng() % 3 == 0)
      model.erase(v);
    else
      model.add(v);
    if (step == 20000) map.reserve(map.size() * 4);
    if (step % 10000 == 9999) model.check(pool, "step " + std::to_string(step));
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A move keeps every element where it was.
  ValueMap moved(std::move(map));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(pool[0]), nullptr);
  model.moved_to(moved);
  model.check(pool, "moved");
  for (const FieldValue& v : pool) model.add(v);
  model.check(pool, "moved and filled");
}

}  // namespace
}  // namespace zv
