#include "src/foundation/node_id.h"

#include <charconv>

namespace zv {

std::string node_id_to_string(NodeId id) {
  // In 64-bit chunks of 19 digits: two wide divisions rather than one per
  // digit. Every chunk but the leading one keeps its leading zeros.
  constexpr uint64_t kChunk = 10'000'000'000'000'000'000u;  // 10^19
  constexpr int kChunkDigits = 19;
  uint64_t chunks[3];
  int n = 0;
  do {
    chunks[n++] = static_cast<uint64_t>(id % kChunk);
    id /= kChunk;
  } while (id != 0);
  char buf[40];
  char* p = std::to_chars(buf, buf + sizeof(buf), chunks[n - 1]).ptr;
  for (int i = n - 2; i >= 0; --i) {
    char* end = p + kChunkDigits;
    for (uint64_t v = chunks[i]; end != p; v /= 10) *--end = static_cast<char>('0' + v % 10);
    p += kChunkDigits;
  }
  return std::string(buf, p);
}

std::optional<NodeId> parse_node_id_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  NodeId v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<NodeId>(c - '0');
    if (v > (kMaxNodeId - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zv
