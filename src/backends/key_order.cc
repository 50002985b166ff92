#include "src/backends/key_order.h"

#include <algorithm>

#include "platform/panic.h"

namespace zv {

namespace {

// A key's place in the sort: the first 32 key bytes after the shared prefix
// (big-endian, zero-padded) and the key's length, so that most comparisons,
// those of one key's repeated writes included, stay out of the keys' memory.
struct SortKey {
  uint64_t head[4];
  uint32_t length;
  uint32_t index;
};
constexpr size_t kHeadBytes = sizeof(SortKey::head);

uint64_t load_be(std::string_view s, size_t from) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (from + i < s.size()) v |= static_cast<unsigned char>(s[from + i]);
  }
  return v;
}

}  // namespace

std::vector<uint32_t> key_order(std::span<const std::string_view> keys) {
  ZV_CHECK(keys.size() < UINT32_MAX, "too many keys to order");
  std::vector<uint32_t> order;
  if (keys.empty()) return order;
  size_t shared = keys[0].size();
  for (const std::string_view k : keys) {
    size_t i = 0;
    while (i < shared && i < k.size() && k[i] == keys[0][i]) ++i;
    shared = i;
  }
  // Keys up to this length are told apart by head and length alone.
  const size_t covered = shared + kHeadBytes;
  std::vector<SortKey> sort_keys(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view k = keys[i];
    sort_keys[i] = SortKey{{load_be(k, shared), load_be(k, shared + 8), load_be(k, shared + 16),
                            load_be(k, shared + 24)},
                           static_cast<uint32_t>(std::min<size_t>(k.size(), UINT32_MAX)),
                           static_cast<uint32_t>(i)};
  }
  std::sort(sort_keys.begin(), sort_keys.end(), [&](const SortKey& a, const SortKey& b) {
    for (size_t j = 0; j < 4; ++j) {
      if (a.head[j] != b.head[j]) return a.head[j] < b.head[j];
    }
    if (a.length <= covered && b.length <= covered) {
      if (a.length != b.length) return a.length < b.length;
    } else if (const int c = keys[a.index].compare(keys[b.index]); c != 0) {
      return c < 0;
    }
    return a.index < b.index;
  });
  order.reserve(keys.size());
  for (const SortKey& k : sort_keys) order.push_back(k.index);
  return order;
}

}  // namespace zv
