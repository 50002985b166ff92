#include "src/storage/field_stats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zv {
namespace {

EngineNode node_of(NodeId id, FieldMap fields) {
  EngineNode n = EngineNode::create(id);
  n.fields = std::move(fields);
  return n;
}

EngineNode one(const std::string& field, FieldValue v) {
  FieldMap m;
  m.emplace(field, std::move(v));
  return node_of(1, std::move(m));
}

TEST(FieldStats, PerFieldValueLimit) {
  FieldStats s;
  for (int i = 0; i < 99; ++i) s.add_node(one("f", FieldValue::integer(i)));
  EXPECT_EQ(s.field("f")->size(), 99u);
  s.add_node(one("f", FieldValue::integer(99)));  // the 100th value is taken
  EXPECT_EQ(s.field("f")->size(), 100u);
  s.add_node(one("f", FieldValue::integer(100)));  // the 101st is not
  EXPECT_EQ(s.field("f")->size(), 100u);
  EXPECT_EQ(s.field("f")->count("100"), 0u);
  s.add_node(one("f", FieldValue::integer(5)));  // a known one still counts
  EXPECT_EQ(s.field("f")->at("5"), 2u);
  // A list judged text by text against the size at that moment.
  FieldStats l;
  for (int i = 0; i < 99; ++i) l.add_node(one("g", FieldValue::integer(i)));
  l.add_node(one("g", FieldValue::list_string({"x", "y", "x"})));
  EXPECT_EQ(l.field("g")->at("x"), 2u);
  EXPECT_EQ(l.field("g")->count("y"), 0u);
}

// The counts equal counting every value's text forms (none for Null),
// whatever the kind: texts that several kinds share ("1", "true", "NaN",
// "-0"), NaNs of other payloads, extreme floats, NULs and 0xFF in strings,
// before and after a field holds its most texts, in a random order; counted
// from nodes and from a decoder's lists of fields alike.
TEST(FieldStats, CountsEqualTheValuesTextForms) {
  const double nan2 = std::bit_cast<double>(uint64_t{0x7FF8'0000'0000'0001});
  const FieldValue table[] = {
      FieldValue::string("1"), FieldValue::integer(1), FieldValue::floating(1.0),
      FieldValue::string("true"), FieldValue::boolean(true), FieldValue::boolean(false),
      FieldValue::string("NaN"), FieldValue::floating(std::nan("")), FieldValue::floating(nan2),
      FieldValue::string("-0"), FieldValue::floating(-0.0), FieldValue::floating(0.0),
      FieldValue::floating(1e300), FieldValue::floating(-5e-324),
      FieldValue::floating(std::numeric_limits<double>::infinity()),
      FieldValue::string(std::string("a\0b", 3)), FieldValue::string("\xFF\xFE"),
      FieldValue::string(std::string(300, '\xFF')), FieldValue::list_string({"1", "x", "1"}),
      FieldValue::list_float({0.1, std::nan(""), -0.0}), FieldValue::list_int({1, -1}),
      FieldValue::null(), FieldValue::string("null"), FieldValue::integer(0),
      FieldValue::integer(-1), FieldValue::integer(std::numeric_limits<int64_t>::min()),
      FieldValue::integer(std::numeric_limits<int64_t>::max()),
      FieldValue::string("-9223372036854775808"),
  };
  std::mt19937_64 rng(74);
  FieldStats got;
  FieldStats listed;
  std::unordered_map<std::string, FieldStats::ValueCounts> want;
  size_t want_total = 0;
  for (int i = 0; i < 4000; ++i) {
    FieldMap fields;
    for (const std::string& name : {std::string("a"), std::string("b"), std::string("\0z", 2)}) {
      // Now and then a text no other value has, so the fields fill up.
      FieldValue v = rng() % 5 == 0 ? FieldValue::floating(static_cast<double>(rng()) / 7.0)
                                    : table[rng() % std::size(table)];
      fields.insert_or_assign(name, v);
    }
    const EngineNode node = node_of(1, fields);
    got.count_node(node);
    std::vector<NamedField> list;
    for (const auto& [name, value] : node.fields) list.emplace_back(name, value);
    listed.count_fields(list);
    for (const auto& [name, value] : node.fields) {
      FieldStats::ValueCounts& counts = want[name];
      if (value.is_null()) continue;
      for (const std::string& text : value.to_strings()) {
        if (counts.size() < FieldStats::kMaxValuesPerField) {
          want_total += counts.try_emplace(text, 0).second;
          ++counts[text];
        } else if (auto pos = counts.find(text); pos != counts.end()) {
          ++pos->second;
        }
      }
    }
  }
  EXPECT_EQ(got.fields(), want);
  EXPECT_EQ(got.total_values(), want_total);
  EXPECT_EQ(got.field("a")->size(), FieldStats::kMaxValuesPerField);
  EXPECT_EQ(listed.fields(), want);
  EXPECT_EQ(listed.total_values(), want_total);
}

// A full field still counts exactly the texts it holds when texts share
// their length and outer bytes (they differ only in the middle), when
// removals bring it below its limit and new texts enter, and when short,
// empty and hostile texts come in any order: against a plain model.
TEST(FieldStats, FullFieldsCountExactlyTheirOwnTexts) {
  std::mt19937_64 rng(1474);
  auto text_of = [&](uint64_t r) -> std::string {
    switch (r % 5) {
      case 0: return "head0000" + std::to_string(r % 300) + "tail0000";  // outer bytes shared
      case 1: return std::string(static_cast<size_t>(r % 9), static_cast<char>('\0' + r % 3));
      case 2: return std::string(200, 'p') + std::to_string(r % 250);
      case 3: return std::string("\xFF\x00", 2) + static_cast<char>(r % 256);
      default: return std::to_string(r % 1000);
    }
  };
  FieldStats got;
  std::map<std::string, uint64_t> want;
  std::vector<std::string> counted;
  for (int i = 0; i < 20000; ++i) {
    if (!counted.empty() && rng() % 4 == 0) {
      const size_t at = rng() % counted.size();
      const std::string text = counted[at];
      counted.erase(counted.begin() + static_cast<std::ptrdiff_t>(at));
      got.remove_node(one("f", FieldValue::string(text)));
      auto pos = want.find(text);
      if (pos != want.end() && --pos->second == 0) want.erase(pos);
      continue;
    }
    const std::string text = text_of(rng());
    got.add_node(one("f", FieldValue::string(text)));
    if (want.size() < FieldStats::kMaxValuesPerField || want.count(text)) {
      ++want[text];
      counted.push_back(text);
    }
  }
  const std::map<std::string, uint64_t> held(got.field("f")->begin(), got.field("f")->end());
  EXPECT_EQ(held, want);
  EXPECT_EQ(want.size(), FieldStats::kMaxValuesPerField);
}

TEST(FieldStats, ReplaceNullAndNeverCountedRemovals) {
  FieldStats s;
  s.add_node(one("f", FieldValue::string("a")));
  s.remove_node(one("f", FieldValue::string("a")));
  s.add_node(one("f", FieldValue::string("b")));
  EXPECT_EQ(s.field("f")->count("a"), 0u);
  EXPECT_EQ(s.field("f")->at("b"), 1u);
  EXPECT_EQ(s.total_values(), 1u);

  s.add_node(one("n", FieldValue::null()));
  ASSERT_NE(s.field("n"), nullptr);
  EXPECT_TRUE(s.field("n")->empty());
  s.remove_node(one("n", FieldValue::null()));
  EXPECT_NE(s.field("n"), nullptr);

  // Texts never counted (a full field, an unknown field) change nothing.
  for (int i = 0; i < 100; ++i) s.add_node(one("full", FieldValue::integer(i)));
  const auto before = *s.field("full");
  s.remove_node(one("full", FieldValue::integer(500)));
  s.remove_node(one("other", FieldValue::integer(1)));
  EXPECT_EQ(*s.field("full"), before);
  EXPECT_EQ(s.field("other"), nullptr);
  // Counts never fall below zero.
  s.remove_node(one("f", FieldValue::string("b")));
  s.remove_node(one("f", FieldValue::string("b")));
  EXPECT_TRUE(s.field("f")->empty());
}

TEST(FieldStats, TotalLimitDropsOneSmallestField) {
  FieldStats s;
  // 99 fields of 100 values and one of 100: 10,000 in all, kept.
  for (int f = 0; f < 100; ++f)
    for (int v = 0; v < 100; ++v)
      s.count_node(one("f" + std::to_string(f), FieldValue::integer(v)));
  s.remove_node(one("f7", FieldValue::integer(0)));
  s.add_node(one("f7", FieldValue::integer(0)));
  EXPECT_EQ(s.total_values(), 10000u);
  EXPECT_EQ(s.fields().size(), 100u);
  // Shrink f3 so that it is the smallest, then push the total to 10,001.
  for (int v = 0; v < 10; ++v) s.remove_node(one("f3", FieldValue::integer(v)));
  for (int v = 0; v < 11; ++v) s.count_node(one("new", FieldValue::integer(v)));
  EXPECT_EQ(s.total_values(), 10001u);
  s.trim();
  EXPECT_EQ(s.fields().size(), 100u);
  EXPECT_EQ(s.field("new"), nullptr);  // 11 values, the fewest
  EXPECT_EQ(s.total_values(), 9990u);
  EXPECT_NE(s.field("f3"), nullptr);
}

// Nodes whose names differ from the node counted before, in number and at
// each place, count each text under its own field; a field dropped by the
// total limit and met again starts afresh.
TEST(FieldStats, NamesThatChangeFromNodeToNodeCountUnderTheirOwnField) {
  const std::vector<std::string> names = {"a", "b", "bb", "c", "tag", std::string(40, 'n')};
  std::mt19937 rng(7);
  FieldStats s;
  std::map<std::string, std::map<std::string, uint64_t>> want;
  for (int i = 0; i < 400; ++i) {
    FieldMap m;
    for (const std::string& name : names)
      if (rng() % 3 != 0) m[name] = FieldValue::string("v" + std::to_string(rng() % 5));
    for (const auto& [name, value] : m) ++want[name][*value.if_string()];
    s.count_node(node_of(1, std::move(m)));
  }
  ASSERT_EQ(s.fields().size(), want.size());
  for (const auto& [name, counts] : want) {
    ASSERT_NE(s.field(name), nullptr) << name;
    const std::map<std::string, uint64_t> got(s.field(name)->begin(), s.field(name)->end());
    EXPECT_EQ(got, counts) << name;
  }

  // "a" then holds the fewest texts and goes at the trim; the next node
  // names it at the same place as the nodes before.
  FieldStats t;
  for (int v = 0; v < 100; ++v) {
    FieldMap m{{"a", FieldValue::string("x")}};
    for (int f = 0; f < 100; ++f) m["f" + std::to_string(f)] = FieldValue::integer(v);
    t.count_node(node_of(1, std::move(m)));
  }
  t.trim();
  ASSERT_EQ(t.field("a"), nullptr);
  t.count_node(node_of(1, FieldMap{{"a", FieldValue::string("y")}, {"f0", FieldValue::integer(0)}}));
  ASSERT_NE(t.field("a"), nullptr);
  EXPECT_EQ(t.field("a")->size(), 1u);
  EXPECT_EQ(t.field("a")->at("y"), 1u);
  EXPECT_EQ(t.field("f0")->at("0"), 2u);
  // A copy counts into its own fields.
  FieldStats copy = t;
  copy.count_node(node_of(1, FieldMap{{"a", FieldValue::string("y")}}));
  EXPECT_EQ(copy.field("a")->at("y"), 2u);
  EXPECT_EQ(t.field("a")->at("y"), 1u);
}

}  // namespace
}  // namespace zv
