/*
 * Decodes one node's scanned entries onto the end of a shared list, with each name stored once and
 * viewed by every field that has it. Entries already in strictly ascending order need a single
 * pass; others are sorted and thinned afterwards.
 */
#include "src/record/field_refill.h"

#include <algorithm>

namespace zv {

std::string_view FieldDecoder::name(std::string_view text, size_t at) {
  if (at < last_.size() && last_[at] == text) return last_[at];
  auto it = known_.find(text);
  // The set must view the stored copy, not the caller's text, which may not outlive the call.
  if (it == known_.end()) it = known_.insert(held_.emplace_back(text)).first;
  if (at >= last_.size()) last_.resize(at + 1);
  last_[at] = *it;
  return *it;
}

bool FieldDecoder::append(std::span<const FieldEntryView> entries, std::vector<NamedField>& out) {
  const auto start = static_cast<std::ptrdiff_t>(out.size());
  bool ordered = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FieldEntryView& e = entries[i];
    if (i != 0 && !(entries[i - 1].name < e.name)) ordered = false;
    // Decoded where it stays, not moved there through a result.
    FieldValue& v = out.emplace_back(name(e.name, i), FieldValue()).second;
    if (!decode_scanned_entry(e, v)) {
      out.erase(out.begin() + start, out.end());
      return false;
    }
  }
  if (ordered) return true;
  // Out of order or repeated: sorted by name, each name's later entry kept.
  const auto first = out.begin() + start;
  std::stable_sort(first, out.end(),
                   [](const NamedField& a, const NamedField& b) { return a.first < b.first; });
  auto kept = first;
  for (auto it = first; it != out.end(); ++it) {
    // Skips all but the last of a run of equal names; the stable sort left them in entry order.
    // Entries b=1, a=2, b=3 become a=2, b=3.
    if (it + 1 != out.end() && (it + 1)->first == it->first) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  out.erase(kept, out.end());
  return true;
}

}  // namespace zv
