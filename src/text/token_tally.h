// TokenTally: the distinct tokens of one namespace as the open's check
// counts them, each with the number of the last record that counted it, so
// that a record's repeats of a token are told apart without a set per
// record. An open-addressing table (linear probing, a power of two of
// slots, each holding half of the token's hash) over one buffer of token
// bytes: a lookup costs one hash of the short token and, mostly, one slot.
// Not thread-safe; one per namespace of one check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::text {

class TokenTally {
 public:
  TokenTally();

  // Marks `token` as counted by record `record` (numbered from 1, never
  // decreasing). Returns false when that record had counted it already.
  // `fits` is asked only for a token the record has not counted yet; a
  // token it refuses is neither counted nor kept.
  template <class Fits>
  bool count(std::string_view token, uint64_t record, Fits&& fits) {
    const uint64_t h = hash(token);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.len == 0) break;
      if (s.check == check_of(h) && same(s, token)) {
        if (s.record == record) return false;
        if (!fits()) return false;
        s.record = record;
        return true;
      }
    }
    if (!fits()) return false;
    insert_at(i, h, token, record);
    return true;
  }

  // The distinct tokens kept.
  uint64_t size() const { return used_; }

 private:
  struct Slot {
    uint64_t record = 0;
    uint64_t offset = 0;  // into bytes_
    uint32_t check = 0;   // the hash's high half (the low bits place it)
    uint32_t len = 0;     // 0: empty (no token is empty)
  };

  static uint64_t hash(std::string_view token);
  static uint32_t check_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  bool same(const Slot& s, std::string_view token) const {
    if (s.len != token.size()) return false;
    const char* kept = bytes_.data() + s.offset;
    // Most tokens are a few bytes: compared in place, without a call.
    if (s.len > 16) return std::string_view(kept, s.len) == token;
    for (size_t k = 0; k < s.len; ++k)
      if (kept[k] != token[k]) return false;
    return true;
  }
  void insert_at(size_t i, uint64_t h, std::string_view token, uint64_t record);
  void grow();

  std::vector<Slot> slots_;
  size_t mask_;
  uint64_t used_ = 0;
  std::string bytes_;
};

}  // namespace zv::text
