#include "src/storage/field_stats.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <utility>
#include <cstring>

#include "platform/hash_mix.h"
#include "src/record/float_text.h"

namespace zv {

namespace {

// The texts a value counts under: the record model's text forms, except that
// a Null value has none (its field entry is still created).
std::vector<std::string> value_texts(const FieldValue& v) {
  if (v.is_null()) return {};
  return v.to_strings();
}

}  // namespace

size_t FieldStats::TextFilter::bit(std::string_view text) {
  // The first and the last eight bytes (overlapping, or fewer, in a short
  // text) with the length: what tells apart the texts a field most often
  // holds (keys, times, payloads) at the cost of two loads.
  const size_t n = text.size();
  const size_t k = std::min<size_t>(n, 8);
  uint64_t head = 0;
  uint64_t tail = 0;
  std::memcpy(&head, text.data(), k);
  std::memcpy(&tail, text.data() + (n - k), k);
  const uint64_t h = mix64(head ^ mix64(tail ^ (static_cast<uint64_t>(n) << 56)));
  return static_cast<size_t>(h >> 54);  // 1,024 bits
}

const std::string& FieldStats::FloatTexts::of(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  std::array<Slot, 2>& set = sets_[mix64(bits) % kSets];
  auto held = [&](const Slot& s) { return s.set && s.bits == bits; };
  if (held(set[0])) return set[0].text;
  // The other slot, or the one used less lately, comes first.
  std::swap(set[0], set[1]);
  Slot& s = set[0];
  if (!held(s)) {
    s.text.clear();
    append_float_display(v, &s.text);
    s.bits = bits;
    s.set = true;
  }
  return s.text;
}

void FieldStats::count_text(FieldSlot field, const std::string& text) {
  ValueCounts& counts = *field.counts;
  if (counts.size() < kMaxValuesPerField) {
    auto [pos, inserted] = counts.try_emplace(text, 0);
    if (inserted) {
      ++total_;
      field.filter->add(text);
    }
    ++pos->second;
  } else if (field.filter->may_hold(text)) {
    if (auto pos = counts.find(text); pos != counts.end()) ++pos->second;
  }
}

const FieldStats::ValueCounts* FieldStats::field(const std::string& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

FieldStats::FieldSlot FieldStats::counts_of(std::string_view name, size_t at) {
  std::vector<std::pair<const std::string*, FieldSlot>>& recent = recent_.at;
  if (at < recent.size() && *recent[at].first == name) return recent[at].second;
  const std::string key(name);
  auto it = fields_.find(key);
  if (it == fields_.end()) it = fields_.emplace(key, ValueCounts{}).first;
  const FieldSlot slot{&it->second, &filters_[key]};
  if (at >= recent.size()) recent.resize(at + 1);
  recent[at] = {&it->first, slot};
  return slot;
}

void FieldStats::count_node(const EngineNode& node) { count_each(node.fields); }

void FieldStats::count_fields(std::span<const NamedField> fields) { count_each(fields); }

template <class Fields>
void FieldStats::count_each(const Fields& fields) {
  // The text form of a single number or flag, made in one buffer reused
  // from value to value (the form to_strings gives it).
  std::string formed;
  size_t at = 0;
  for (const auto& [name, value] : fields) {
    const FieldSlot field = counts_of(name, at++);
    // Texts are looked up as the value holds them; only the other kinds'
    // text forms are made.
    if (const std::string* text = value.if_string()) {
      count_text(field, *text);
    } else if (const std::vector<std::string>* texts = value.if_list_string()) {
      for (const std::string& t : *texts) count_text(field, t);
    } else if (const int64_t* i = value.if_int()) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
      formed.assign(digits, static_cast<size_t>(end - digits));
      count_text(field, formed);
    } else if (const bool* b = value.if_bool()) {
      formed.assign(*b ? "true" : "false");
      count_text(field, formed);
    } else if (const double* f = value.if_float()) {
      count_text(field, float_texts_.of(*f));
    } else {
      for (const std::string& t : value_texts(value)) count_text(field, t);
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
  filters_.erase(smallest->first);
  fields_.erase(smallest);
}

}  // namespace zv
