#include "tervik/table/point_places.h"

#include <algorithm>
#include <bit>

#include "platform/prefetch.h"

namespace tervik {

namespace {

// A slot: the block offset in the low 32 bits, the restart item's position
// in the next 16 and one more than the item's distance from it in the top
// 16; zero is an empty slot.
constexpr uint64_t kLow32 = 0xFFFFFFFFull;
constexpr uint64_t kLow16 = 0xFFFFull;
// At most 2^26 slots (512 MiB of entries would not fit memory otherwise).
constexpr uint32_t kMaxSlotBits = 26;

uint32_t slot_bits(uint64_t entries) {
  const uint64_t wanted = std::max<uint64_t>(entries, 64);
  return std::min<uint32_t>(kMaxSlotBits, static_cast<uint32_t>(std::bit_width(wanted - 1)));
}

}  // namespace

PointPlaces::PointPlaces(uint64_t entries) : shift_(64 - slot_bits(entries)) {}

PointPlaces::~PointPlaces() { delete[] slots_.load(std::memory_order_acquire); }

void PointPlaces::prefetch(uint64_t key_hash) const {
  if (std::atomic<uint64_t>* slots = slots_.load(std::memory_order_acquire)) {
    zv::prefetch_lines(&slots[slot_of(key_hash)], sizeof(uint64_t));
  }
}

std::optional<PointPlaces::Place> PointPlaces::find(uint64_t key_hash) const {
  std::atomic<uint64_t>* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return std::nullopt;
  const uint64_t word = slots[slot_of(key_hash)].load(std::memory_order_relaxed);
  if (word == 0) return std::nullopt;
  const uint32_t restart_pos = static_cast<uint32_t>((word >> 32) & kLow16);
  return Place{word & kLow32, restart_pos, restart_pos + static_cast<uint32_t>(word >> 48) - 1};
}

void PointPlaces::keep(uint64_t key_hash, Place place) {
  if (place.block_offset > kLow32 || place.restart_pos > kLow16 || place.item_pos < place.restart_pos ||
      place.item_pos - place.restart_pos >= kLow16) {
    return;
  }
  std::atomic<uint64_t>* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) {
    // The first keeper allocates; a racing one frees its own and takes the winner's.
    auto* fresh = new std::atomic<uint64_t>[size_t{1} << (64 - shift_)]();
    if (slots_.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
      slots = fresh;
    } else {
      delete[] fresh;
    }
  }
  const uint64_t word = place.block_offset | (uint64_t{place.restart_pos} << 32) |
                        (uint64_t{place.item_pos - place.restart_pos + 1} << 48);
  slots[slot_of(key_hash)].store(word, std::memory_order_relaxed);
}

}  // namespace tervik
