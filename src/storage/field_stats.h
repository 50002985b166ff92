// FieldStats: for each metadata field name, how often each value text occurs
// among the stored nodes; the query planner's selectivity estimate reads it.
// In memory only, rebuilt at open, bounded: a field admits at most 100
// distinct texts and the whole structure drops its smallest field when it
// holds more than 10,000. Not thread-safe: the engine guards it with a
// reader-writer lock held for writing across every update sequence.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/record/engine_node.h"
#include "src/record/field_refill.h"
#include "src/record/field_value.h"
#include "src/record/validation.h"

namespace zv {

class StorageEngine;

class FieldStats {
 public:
  static constexpr size_t kMaxValuesPerField = 100;
  static constexpr size_t kMaxTotalValues = 10000;

  using ValueCounts = std::unordered_map<std::string, uint64_t>;

  // Counts the node's value texts, then trims.
  void add_node(const EngineNode& node);
  // Counts without trimming (batch insert and open trim once at the end).
  void count_node(const EngineNode& node);
  // The same for a node's fields as a FieldDecoder lists them.
  void count_fields(std::span<const NamedField> fields);
  // Uncounts the node's value texts and drops texts whose count is 0.
  void remove_node(const EngineNode& node);
  // Drops the field with the fewest texts when the total exceeds the limit.
  void trim();

  // The estimated fraction of the nodes for which `field op value` holds,
  // from the engine's statistics and the size of its current vector index,
  // read together under the statistics' read lock. Not clamped: statistics
  // that count more nodes than the index holds give more than 1.0. Lists are
  // looked up by their first element; Null and empty lists as "null".
  static float selectivity(const StorageEngine& engine, const std::string& field, FilterOp op,
                           const FieldValue& value);

  const std::unordered_map<std::string, ValueCounts>& fields() const { return fields_; }
  const ValueCounts* field(const std::string& name) const;
  size_t total_values() const { return total_; }

 private:
  // The texts a field may hold, as one bit per text it ever took, at a
  // cheap hash of the text's length and outer bytes: a text whose bit is
  // clear was never taken, so a full field (most texts of a key or a time
  // are not among its own) is probed only for texts that may be. Bits stay
  // set when a text is uncounted: such a text only costs a probe.
  class TextFilter {
   public:
    void add(std::string_view text) {
      const size_t b = bit(text);
      words_[b / 64] |= uint64_t{1} << (b % 64);
    }
    bool may_hold(std::string_view text) const {
      const size_t b = bit(text);
      return (words_[b / 64] >> (b % 64)) & 1;
    }

   private:
    static size_t bit(std::string_view text);
    std::array<uint64_t, 16> words_{};
  };

  // One field's counts with the filter of the texts they took.
  struct FieldSlot {
    ValueCounts* counts;
    TextFilter* filter;
  };

  // The names of the node counted last, in its order, with their counts in
  // `fields_`: nodes mostly carry the same names, so the name at the same
  // place is compared first and the map is probed only when it differs.
  // The pointers name elements of this object's maps: a copy or a move
  // starts without them, and dropping a field clears them.
  class RecentNames {
   public:
    RecentNames() = default;
    RecentNames(const RecentNames&) {}
    RecentNames& operator=(const RecentNames&) {
      at.clear();
      return *this;
    }
    std::vector<std::pair<const std::string*, FieldSlot>> at;
  };

  // The display texts of the floats counted last, by their bits: a field
  // of floats mostly repeats a few values (a score, a ratio), whose texts
  // are then not formed again. A float's bits' hash picks a set of two
  // slots, the one used last kept first.
  class FloatTexts {
   public:
    const std::string& of(double v);

   private:
    struct Slot {
      uint64_t bits = 0;
      bool set = false;
      std::string text;
    };
    static constexpr size_t kSets = 128;
    std::array<std::array<Slot, 2>, kSets> sets_;
  };

  // The counts of the field at place `at` of the node being counted, made
  // when the field is new.
  FieldSlot counts_of(std::string_view name, size_t at);
  // count_node's work over (name, value) pairs.
  template <class Fields>
  void count_each(const Fields& fields);
  // Counts one text of a field: a new text while the field has room for
  // it, else only a text it holds. The text is copied only when it enters.
  void count_text(FieldSlot field, const std::string& text);

  std::unordered_map<std::string, ValueCounts> fields_;
  // Per field of `fields_`, the filter of the texts its counts took.
  std::unordered_map<std::string, TextFilter> filters_;
  size_t total_ = 0;  // sum of the value maps' sizes
  RecentNames recent_;
  FloatTexts float_texts_;
};

}  // namespace zv
