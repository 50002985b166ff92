#include "src/record/field_refill.h"

#include <string>
#include <string_view>

namespace zv {

bool refill_field_map(FieldMap& map, std::span<const FieldEntryView> entries) {
  auto at = map.begin();
  for (size_t i = 0; i < entries.size(); ++i) {
    const FieldEntryView& e = entries[i];
    if (i != 0 && !(entries[i - 1].name < e.name)) {
      // Out of order or repeated: entry by entry, the later one winning.
      map.clear();
      for (const FieldEntryView& f : entries) {
        ZolvaResult<FieldValue> v = decode_field_entry(f);
        if (!v.ok()) return false;
        map.insert_or_assign(std::string(f.name), std::move(v).value());
      }
      return true;
    }
    // The names come in the map's order: one walk over both.
    while (at != map.end() && std::string_view(at->first) < e.name) at = map.erase(at);
    ZolvaResult<FieldValue> v = decode_field_entry(e);
    if (!v.ok()) return false;
    if (at != map.end() && at->first == e.name) {
      at->second = std::move(v).value();
      ++at;
    } else {
      map.emplace_hint(at, std::string(e.name), std::move(v).value());
    }
  }
  map.erase(at, map.end());
  return true;
}

}  // namespace zv
