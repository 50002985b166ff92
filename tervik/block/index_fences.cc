#include "tervik/block/index_fences.h"

#include <algorithm>

#include "tervik/block/block_cursor.h"
#include "tervik/block/block_layout.h"

namespace tervik {

namespace {

constexpr size_t kFenceBytes = 8;

size_t shared_head(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

uint64_t IndexFences::fence_of(std::string_view key) const {
  const auto* p = reinterpret_cast<const uint8_t*>(key.data()) + head_.size();
  const size_t n = std::min(key.size() - head_.size(), kFenceBytes);
  uint64_t f = 0;
  for (size_t i = 0; i < n; ++i) f |= static_cast<uint64_t>(p[i]) << (56 - 8 * i);
  return f;
}

std::optional<IndexFences> IndexFences::build(const Block& block) {
  auto cursor = BlockCursor::open(block.data, BlockLayout::kIndex);
  if (!cursor.ok()) return std::nullopt;
  const BlockTrailer& t = cursor->trailer();
  const std::string_view payload = block.data.view();
  std::vector<std::string_view> keys;
  keys.reserve(t.restart_count);
  for (uint32_t k = 0; k < t.restart_count; ++k) {
    auto pos = cursor->restart_position(k);
    IndexItemKey at;
    if (!pos.ok() || !locate_index_item_key(payload, t.items_end(), *pos, &at)) return std::nullopt;
    keys.push_back(payload.substr(at.key_pos, at.key_len));
  }
  // Sorted keys share with each other what the first shares with the last.
  IndexFences out(std::string(), {});
  if (!keys.empty()) out.head_.assign(keys.front().substr(0, shared_head(keys.front(), keys.back())));
  out.fences_.reserve(keys.size());
  for (std::string_view key : keys) {
    // Out of order, the block is not one whose search the fences may cut short.
    if (key.substr(0, out.head_.size()) != out.head_) return std::nullopt;
    const uint64_t f = out.fence_of(key);
    if (!out.fences_.empty() && f < out.fences_.back()) return std::nullopt;
    out.fences_.push_back(f);
  }
  return out;
}

FenceRange IndexFences::narrow(std::string_view key) const {
  const uint32_t n = static_cast<uint32_t>(fences_.size());
  // A key without the shared head orders against every entry as it orders
  // against the head: before them all, or after them all.
  if (key.substr(0, head_.size()) != head_) {
    return key < std::string_view(head_) ? FenceRange{0, 0} : FenceRange{n, n};
  }
  const uint64_t f = fence_of(key);
  // A smaller fence means a smaller key and a larger one a larger key; equal
  // fences (a shared eight-byte stretch, or zero padding against zero bytes)
  // leave the order to the whole keys.
  auto lo = std::lower_bound(fences_.begin(), fences_.end(), f);
  auto hi = std::upper_bound(lo, fences_.end(), f);
  return FenceRange{static_cast<uint32_t>(lo - fences_.begin()),
                    static_cast<uint32_t>(hi - fences_.begin())};
}

}  // namespace tervik
