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

  // The entry of (id, record_key): the table's entry of `id` when it holds
  // the id once and under that key, else none.
  std::optional<uint32_t> find_ordinal(NodeId id, std::string_view record_key) {
    return confirm(locate(id), id, record_key);
  }

  // A fill that reads a few postings ahead splits the search in two: a
  // table of the whole namespace is far out of cache, and an entry asked
  // for by locate() has mostly arrived by the time confirm() reads it,
  // where a fill that waits for each entry spends most of its time waiting.
  //
  // locate(): the entry whose id's tag matches `id`'s in a run of entries
  // past the last one placed: the next record of a word is mostly a few
  // dozen entries on, and the tags, sixteen to a cache line, are compared
  // sixteen at a time. When the run holds no such tag, the table's index
  // is asked by tags alone. The entry found places the run of the next
  // call, and its line is loaded ahead. Only a guess: confirm() checks it.
  std::optional<uint32_t> locate(NodeId id) {
    const size_t end = std::min(table_.size(), at_ + kScan);
    std::optional<uint32_t> guess =
        at_ < end ? table_.first_tag(at_, end, text::DocLenTable::tag_of(id)) : std::nullopt;
    if (!guess) guess = table_.tagged(id);
    if (guess) {
      at_ = std::max<size_t>(at_, *guess + 1);
      table_.prefetch(*guess);
    }
    return guess;
  }

  // The entry of (id, record_key) as find_ordinal() gives it, with `guess`
  // the answer of locate(id). Ids are held once, so a guess holding the id
  // is the table's entry of it; any other guess leaves the answer to the
  // table's lookup.
  std::optional<uint32_t> confirm(std::optional<uint32_t> guess, NodeId id,
                                  std::string_view record_key) {
    if (guess && table_.id(*guess) == id) {
      if (table_.ambiguous(*guess) || !same_key(table_.key(*guess), record_key)) return std::nullopt;
      return guess;
    }
    const std::optional<uint32_t> at = table_.ordinal(id);
    if (!at || !same_key(table_.key(*at), record_key)) return std::nullopt;
    return at;
  }

 private:
  // Entries stepped over before the table's index is asked: the index
  // costs two loads out of cache, more than stepping over a few hundred
  // tags in order, and the next record of a word held by one record in
  // fifty mostly lies within this run.
  static constexpr size_t kScan = 192;

  const text::DocLenTable& table_;
  size_t at_ = 0;  // past the last entry placed
};

}  // namespace zv::search
