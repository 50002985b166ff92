#include "src/storage/field_stats.h"

#include <charconv>

namespace zv {

namespace {

// The texts a value counts under: the record model's text forms, except that
// a Null value has none (its field entry is still created).
std::vector<std::string> value_texts(const FieldValue& v) {
  if (v.is_null()) return {};
  return v.to_strings();
}

// Counts one text of a field: a new text while the field has room for it,
// else only a text it holds. The text is copied only when it enters.
void count_text(FieldStats::ValueCounts& counts, const std::string& text, size_t& total) {
  if (counts.size() < FieldStats::kMaxValuesPerField) {
    auto [pos, inserted] = counts.try_emplace(text, 0);
    if (inserted) ++total;
    ++pos->second;
  } else if (auto pos = counts.find(text); pos != counts.end()) {
    ++pos->second;
  }
}

}  // namespace

const FieldStats::ValueCounts* FieldStats::field(const std::string& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

FieldStats::ValueCounts& FieldStats::counts_of(const std::string& name, size_t at) {
  std::vector<std::pair<const std::string*, ValueCounts*>>& recent = recent_.at;
  if (at < recent.size() && *recent[at].first == name) return *recent[at].second;
  auto it = fields_.find(name);
  if (it == fields_.end()) it = fields_.emplace(name, ValueCounts{}).first;
  if (at >= recent.size()) recent.resize(at + 1);
  recent[at] = {&it->first, &it->second};
  return it->second;
}

void FieldStats::count_node(const EngineNode& node) {
  // The text form of a single number or flag, made in one buffer reused
  // from value to value (the form to_strings gives it).
  std::string formed;
  size_t at = 0;
  for (const auto& [name, value] : node.fields) {
    ValueCounts& counts = counts_of(name, at++);
    // Texts are looked up as the value holds them; only the other kinds'
    // text forms are made.
    if (const std::string* text = value.if_string()) {
      count_text(counts, *text, total_);
    } else if (const std::vector<std::string>* texts = value.if_list_string()) {
      for (const std::string& t : *texts) count_text(counts, t, total_);
    } else if (const int64_t* i = value.if_int()) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
      formed.assign(digits, static_cast<size_t>(end - digits));
      count_text(counts, formed, total_);
    } else if (const bool* b = value.if_bool()) {
      formed.assign(*b ? "true" : "false");
      count_text(counts, formed, total_);
    } else {
      for (const std::string& t : value_texts(value)) count_text(counts, t, total_);
    }
  }
}

void FieldStats::add_node(const EngineNode& node) {
  count_node(node);
  trim();
}

void FieldStats::remove_node(const EngineNode& node) {
  for (const auto& [name, value] : node.fields) {
    auto it = fields_.find(name);
    if (it == fields_.end()) continue;
    ValueCounts& counts = it->second;
    // Counts are never left at zero, so only the texts uncounted here can
    // reach it: a walk over the field's other texts would cost every delete
    // up to the per-field bound.
    for (const std::string& text : value_texts(value)) {
      auto pos = counts.find(text);
      if (pos == counts.end() || pos->second == 0) continue;
      if (--pos->second == 0) {
        counts.erase(pos);
        --total_;
      }
    }
  }
}

void FieldStats::trim() {
  if (total_ <= kMaxTotalValues) return;
  auto smallest = fields_.end();
  for (auto it = fields_.begin(); it != fields_.end(); ++it)
    if (smallest == fields_.end() || it->second.size() < smallest->second.size()) smallest = it;
  if (smallest == fields_.end()) return;
  total_ -= smallest->second.size();
  recent_.at.clear();
  fields_.erase(smallest);
}

}  // namespace zv
