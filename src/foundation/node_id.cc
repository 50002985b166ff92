#include "src/foundation/node_id.h"

namespace zv {

std::string node_id_to_string(NodeId id) {
  char buf[40];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(id % 10));
    id /= 10;
  } while (id != 0);
  return std::string(p, end);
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
