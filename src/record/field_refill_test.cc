#include "src/record/field_refill.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/record/testing/metadata_bytes.h"

namespace zv {
namespace {

using Entries = std::vector<std::pair<std::string, FieldValue>>;

// Every refill gives the map the decoder builds from the same bytes,
// whatever the map held: names that recur, leave or arrive before, among
// and after the held ones, values changing kind, hostile name bytes
// (empty, 0x00, multi-byte characters, which order after every ASCII
// byte), and entries out of order or repeated.
TEST(RefillFieldMap, GivesWhatTheDecoderBuildsWhateverTheMapHeld) {
  const FieldValue s = FieldValue::string("text"), i = FieldValue::integer(-3),
                   f = FieldValue::floating(0.5), b = FieldValue::boolean(true),
                   l = FieldValue::list_string({"x", ""}), n = FieldValue::null();
  struct Case {
    const char* name;
    FieldMap held;
    Entries entries;
  };
  const std::vector<Case> cases = {
      {"into an empty map", {}, {{"a", s}, {"b", i}, {"c", f}}},
      {"names leave around the kept one", {{"a", s}, {"b", s}, {"c", s}}, {{"b", i}}},
      {"names arrive around the kept one", {{"b", s}}, {{"a", b}, {"b", l}, {"c", n}}},
      {"every name new", {{"m", s}}, {{"a", s}, {"z", s}}},
      {"value kinds change", {{"a", s}, {"b", l}}, {{"a", i}, {"b", n}}},
      {"no entries", {{"a", s}, {"b", s}}, {}},
      {"hostile names", {{"\xF0\x9F\x98\x80", s}, {"b", s}},
       {{"", i}, {std::string(1, '\0'), f}, {"a", b}, {"\xC3\xA9", n}, {"\xF0\x9F\x98\x80", l}}},
      {"out of order", {{"x", s}}, {{"c", s}, {"a", i}, {"b", f}}},
      {"a name repeated", {{"a", s}}, {{"a", i}, {"a", f}}},
      {"repeated out of order", {}, {{"b", s}, {"a", i}, {"b", b}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::metadata_with_entries(c.entries, 7);
    auto decoded = decode_node_metadata(bytes);
    ASSERT_TRUE(decoded.ok());
    std::vector<FieldEntryView> views;
    ASSERT_TRUE(scan_node_metadata(bytes, &views).ok());
    FieldMap map = c.held;
    ASSERT_TRUE(refill_field_map(map, views));
    EXPECT_EQ(map, decoded->fields);
  }
}

TEST(RefillFieldMap, AValueThatFailsToDecodeFails) {
  FieldMap map{{"a", FieldValue::integer(1)}};
  const std::string bad = "\x7F";  // a kind tag no value has
  const std::vector<FieldEntryView> views = {{"a", bad}};
  EXPECT_FALSE(refill_field_map(map, views));
}

}  // namespace
}  // namespace zv
