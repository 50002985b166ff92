#include "src/record/field_refill.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/record/testing/metadata_bytes.h"

namespace zv {
namespace {

using Entries = std::vector<std::pair<std::string, FieldValue>>;

// Each node's fields are the map the decoder builds from the same bytes, in
// the map's order, whatever nodes came before it through the same decoder
// and list: names that recur, leave or arrive before, among and after the
// last node's, values changing kind, hostile name bytes (empty, 0x00,
// multi-byte characters, which order after every ASCII byte), and entries
// out of order or repeated.
TEST(FieldDecoder, GivesWhatTheDecoderBuildsWhateverCameBefore) {
  const FieldValue s = FieldValue::string("text"), i = FieldValue::integer(-3),
                   f = FieldValue::floating(0.5), b = FieldValue::boolean(true),
                   l = FieldValue::list_string({"x", ""}), n = FieldValue::null();
  struct Case {
    const char* name;
    Entries before;
    Entries entries;
  };
  const std::vector<Case> cases = {
      {"first node", {}, {{"a", s}, {"b", i}, {"c", f}}},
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
      {"after a node out of order", {{"b", s}, {"a", i}}, {{"a", f}, {"b", b}}},
  };
  FieldDecoder decoder;
  std::vector<NamedField> out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Entries* node : {&c.before, &c.entries}) {
      const std::string bytes = testing::metadata_with_entries(*node, 7);
      auto decoded = decode_node_metadata(bytes);
      ASSERT_TRUE(decoded.ok());
      std::vector<FieldEntryView> views;
      ASSERT_TRUE(scan_node_metadata(bytes, &views).ok());
      const size_t from = out.size();
      ASSERT_TRUE(decoder.append(views, out));
      ASSERT_EQ(out.size() - from, decoded->fields.size());
      size_t k = from;
      for (const auto& [name, value] : decoded->fields) {
        EXPECT_EQ(out[k].first, name);
        EXPECT_EQ(out[k].second, value);
        ++k;
      }
    }
  }
  // The earlier nodes' fields are left as they were decoded, their names
  // still valid after every name the later nodes added.
  EXPECT_EQ(out[0].first, "a");
  EXPECT_EQ(out[0].second, s);
}

TEST(FieldDecoder, AValueThatFailsToDecodeLeavesTheListAsItWas) {
  FieldDecoder decoder;
  std::vector<NamedField> out;
  out.emplace_back("kept", FieldValue::integer(1));
  const std::string good = testing::metadata_with_entries({{"a", FieldValue::integer(2)}}, 7);
  std::vector<FieldEntryView> views;
  ASSERT_TRUE(scan_node_metadata(good, &views).ok());
  const std::string bad = "\x7F";  // a kind tag no value has
  views.push_back({"b", bad});
  EXPECT_FALSE(decoder.append(views, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "kept");
}

}  // namespace
}  // namespace zv
