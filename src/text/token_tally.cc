/*
 * Places new tokens for the lookup in count(): insert_at() fills the empty slot found there, and
 * grow() doubles the table while bytes_ and the offsets into it stay as they are.
 */
#include "src/text/token_tally.h"

#include "platform/checksum.h"

namespace zv::text {

namespace {
constexpr size_t kFirstSlots = 256;
}  // namespace

TokenTally::TokenTally() : slots_(kFirstSlots), mask_(kFirstSlots - 1) {}

uint64_t TokenTally::hash(std::string_view token) { return xxh3_64(token.data(), token.size()); }

void TokenTally::insert_at(size_t i, uint64_t h, std::string_view token, uint64_t record) {
  Slot& s = slots_[i];
  s.check = check_of(h);
  s.record = record;
  s.offset = bytes_.size();
  s.len = static_cast<uint32_t>(token.size());
  bytes_.append(token);
  // Kept at most half full: probes stay short.
  if (++used_ * 2 > slots_.size()) grow();
}

void TokenTally::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.len == 0) continue;
    // The slot keeps only the high 32 hash bits, so the low bits that choose its new place are
    // recomputed from the stored bytes.
    size_t i = hash(std::string_view(bytes_).substr(s.offset, s.len)) & mask_;
    while (slots_[i].len != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace zv::text
