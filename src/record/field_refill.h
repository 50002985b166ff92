// Decoding the scanned field entries of many stored nodes in a row (the
// open's record pass) into one flat list of (name, value) fields, with no
// map built per node: each name is held once by the decoder and the fields
// view it. Pure; one decoder per thread.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/record/field_value.h"
#include "src/record/node_codec.h"

namespace zv {

// One decoded field: its name, viewed in the decoder's names, and its value.
using NamedField = std::pair<std::string_view, FieldValue>;

class FieldDecoder {
 public:
  // Appends to `out` the fields decoding the entries into a FieldMap gives,
  // in the map's order (names ascending, a repeated name keeping its later
  // entry). The entries are those scan_node_metadata listed: their texts,
  // which it checked as UTF-8, are not checked again. False when an entry's
  // value fails to decode, with `out` as it was before the call. The names
  // stay valid as long as the decoder.
  bool append(std::span<const FieldEntryView> entries, std::vector<NamedField>& out);

 private:
  // The held name equal to `text`, tried first at place `at` of the last
  // node (nodes mostly carry the same names), else looked up or added.
  std::string_view name(std::string_view text, size_t at);

  std::deque<std::string> held_;  // never moves an element
  std::unordered_set<std::string_view> known_;  // views of held_
  std::vector<std::string_view> last_;  // the last node's names by place
};

}  // namespace zv
