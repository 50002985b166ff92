// HeldLengthCursor: finds the held length-table entries of a term's postings
// as a fill reads them in key order. Not thread-safe; one per fill.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/coding.h"
#include "src/foundation/node_id.h"
#include "src/text/doc_len_cache.h"

namespace zv::search {

// Looks up the held lengths of a term's postings in their key order. A
// table is built from one pass over the statistics, so its entries ascend
// by record key as the postings do: a cursor that only moves forward finds
// each record near the last one, where a lookup by id lands anywhere in a
// table of the whole namespace. The table's own lookup answers whenever the
// cursor finds nothing, so an entry out of order costs time, never a
// length: an entry found by key and id is the entry the table holds for
// that record.
class HeldLengthCursor {
 public:
  // Whether two keys hold the same bytes. Record keys are mostly short: two
  // overlapping loads of four or eight bytes compare them without a library
  // call, which a fill would otherwise make for every posting.
  static bool same_key(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
      return coding::get_u64_le(a.data()) == coding::get_u64_le(b.data()) &&
             coding::get_u64_le(a.data() + n - 8) == coding::get_u64_le(b.data() + n - 8);
    }
    if (n >= 4 && n < 8) {
      return coding::get_u32_le(a.data()) == coding::get_u32_le(b.data()) &&
             coding::get_u32_le(a.data() + n - 4) == coding::get_u32_le(b.data() + n - 4);
    }
    return a == b;
  }

  explicit HeldLengthCursor(const text::DocLenTable& table) : table_(table) {}

  std::optional<uint32_t> find_ordinal(NodeId id, std::string_view record_key) {
    // A short run of entries past the last record found, by id: the next
    // record of a common word is mostly a few entries on, and ids compare
    // in two words where keys take a library call each. The ids' tags are
    // stepped over first: a table of a large namespace is far out of cache,
    // and a run of whole entries would load a line every two entries.
    const size_t end = std::min(table_.size(), at_ + kScan);
    const uint32_t tag = text::DocLenTable::tag_of(id);
    for (size_t k = at_; k < end; ++k) {
      const auto ordinal = static_cast<uint32_t>(k);
      if (table_.tag(ordinal) != tag || table_.id(ordinal) != id) continue;
      if (table_.ambiguous(ordinal) || !same_key(table_.key(ordinal), record_key)) break;
      found(k);
      return ordinal;
    }
    const std::optional<uint32_t> at = table_.ordinal(id);
    if (!at || !same_key(table_.key(*at), record_key)) return std::nullopt;
    found(*at);
    return at;
  }

 private:
  // Entries stepped over before the table's own lookup answers.
  static constexpr size_t kScan = 48;
  // How many postings ahead the entries are loaded. A term's entries lie
  // a few apart all over a table of the whole namespace, far out of cache:
  // a fill that waits for each one spends most of its time waiting.
  static constexpr size_t kAhead = 8;

  // Moves past entry `k`, found for a posting, and starts loading the entry
  // the posting kAhead on is likely to name, by the mean step so far.
  void found(size_t k) {
    const size_t step = k + 1 > at_ ? k + 1 - at_ : 1;
    step4_ = step4_ - step4_ / 4 + step;
    at_ = k + 1;
    const size_t ahead = at_ + kAhead * step4_ / 4;
    if (ahead < table_.size()) table_.prefetch(static_cast<uint32_t>(ahead));
  }

  const text::DocLenTable& table_;
  size_t at_ = 0;    // past the last entry found
  size_t step4_ = 0;  // about four times the step between entries found
};

}  // namespace zv::search
