#include "tervik/block/index_fences.h"

#include <algorithm>

#include "platform/coding.h"
#include "platform/prefetch.h"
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
  const size_t n = key.size() - head_.size();
  // Most keys run on past the fence: one load. A shorter one pads with zeros.
  if (n >= kFenceBytes) return zv::coding::get_u64_be(p);
  uint64_t f = 0;
  for (size_t i = 0; i < n; ++i) f |= static_cast<uint64_t>(p[i]) << (56 - 8 * i);
  return f;
}

std::optional<IndexFences> IndexFences::build(const Block& block) {
  auto cursor = BlockCursor::open(block.data, BlockLayout::kIndex);
  if (!cursor.ok()) return std::nullopt;
  const BlockTrailer& t = cursor->trailer();
  const std::string_view payload = block.data.view();
  // The key at restart k, or false when it cannot be read.
  auto key_at = [&](uint32_t k, std::string_view* key) {
    auto pos = cursor->restart_position(k);
    IndexItemKey at;
    if (!pos.ok() || !locate_index_item_key(payload, t.items_end(), *pos, &at)) return false;
    *key = payload.substr(at.key_pos, at.key_len);
    return true;
  };
  IndexFences out(std::string(), {});
  if (t.restart_count == 0) return out;
  // Sorted keys share with each other what the first shares with the last:
  // the head is known before the pass, which then reads each key once.
  std::string_view first;
  std::string_view last;
  if (!key_at(0, &first) || !key_at(t.restart_count - 1, &last)) return std::nullopt;
  out.head_.assign(first.substr(0, shared_head(first, last)));
  out.fences_.reserve(t.restart_count);
  for (uint32_t k = 0; k < t.restart_count; ++k) {
    std::string_view key;
    if (!key_at(k, &key)) return std::nullopt;
    // Out of order, the block is not one whose search the fences may cut short.
    if (key.substr(0, out.head_.size()) != out.head_) return std::nullopt;
    const uint64_t f = out.fence_of(key);
    if (!out.fences_.empty() && f < out.fences_.back()) return std::nullopt;
    out.fences_.push_back(f);
  }
  return out;
}

FenceRange IndexFences::range_from(uint32_t lo, uint64_t f) const {
  const uint32_t n = static_cast<uint32_t>(fences_.size());
  // Fences are mostly distinct: the entry at lo is then already larger. A
  // run of equal fences is stepped over in doubling strides, and the upper
  // end sought within the last stride.
  if (lo == n || fences_[lo] > f) return FenceRange{lo, lo};
  uint32_t below = lo, step = 1;
  while (below + step < n && fences_[below + step] <= f) {
    below += step;
    step *= 2;
  }
  const auto end = fences_.begin() + std::min<uint64_t>(uint64_t{below} + step, n);
  const auto hi = std::upper_bound(fences_.begin() + below, end, f);
  return FenceRange{lo, static_cast<uint32_t>(hi - fences_.begin())};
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
  return range_from(static_cast<uint32_t>(lo - fences_.begin()), f);
}

void IndexFences::narrow_many(std::span<const std::string_view> keys,
                              std::span<FenceRange> out) const {
  constexpr size_t kSide = 32;
  if (keys.size() > kSide) {
    for (size_t at = 0; at < keys.size(); at += kSide) {
      const size_t m = std::min(kSide, keys.size() - at);
      narrow_many(keys.subspan(at, m), out.subspan(at, m));
    }
    return;
  }
  const uint32_t n = static_cast<uint32_t>(fences_.size());
  // The keys with the shared head, by position, and their fences.
  uint32_t which[kSide];
  uint64_t f[kSide];
  uint32_t base[kSide];
  size_t m = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (n == 0 || keys[i].substr(0, head_.size()) != head_) {
      out[i] = narrow(keys[i]);
      continue;
    }
    which[m] = static_cast<uint32_t>(i);
    f[m] = fence_of(keys[i]);
    base[m] = 0;
    ++m;
  }
  // A lower bound without branches, every key one step at a time: a key's
  // answer lies in [base, base + len]. The next step's fence of every key is
  // asked for before any is read.
  const uint64_t* a = fences_.data();
  for (uint32_t len = n; len > 1;) {
    const uint32_t half = len / 2;
    for (size_t j = 0; j < m; ++j) base[j] = a[base[j] + half] < f[j] ? base[j] + half : base[j];
    len -= half;
    if (len > 1) {
      for (size_t j = 0; j < m; ++j) zv::prefetch_line(&a[base[j] + len / 2]);
    }
  }
  for (size_t j = 0; j < m; ++j) {
    const uint32_t lo = base[j] + (a[base[j]] < f[j] ? 1 : 0);
    out[which[j]] = range_from(lo, f[j]);
  }
}

}  // namespace tervik
