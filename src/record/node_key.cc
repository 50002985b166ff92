/*
 * Derives a record's 128-bit id by hashing its namespace and key around a zero byte, and converts
 * ids to and from 16-byte backend keys, where writing and reading must agree that the low half
 * comes first.
 */
#include "src/record/node_key.h"

#include <cstring>

#include "platform/checksum.h"
#include "platform/coding.h"

namespace zv {

NodeId record_node_id(std::string_view ns, std::string_view key) {
  // Valid namespaces and keys fit a small buffer: hash it in one call.
  char buf[1024];
  // The strict bound leaves room for the zero byte: 1023 bytes of input fill the buffer exactly.
  if (ns.size() + key.size() < sizeof buf) {
    std::memcpy(buf, ns.data(), ns.size());
    buf[ns.size()] = '\0';
    std::memcpy(buf + ns.size() + 1, key.data(), key.size());
    const Hash128 d = xxh3_128(buf, ns.size() + 1 + key.size());
    return make_node_id(d.high, d.low);
  }
  // Must hash the same byte sequence as the buffer path, or the id scheme would change with the
  // input's length.
  Xxh3Hasher128 h;
  h.update(ns);
  const char zero = '\0';
  h.update(&zero, 1);
  h.update(key);
  const Hash128 d = h.digest();
  return make_node_id(d.high, d.low);
}

std::string node_key(NodeId id) {
  std::string out(kNodeKeyLen, '\0');
  write_node_key(id, out.data());
  return out;
}

void write_node_key(NodeId id, char* out) {
  const uint64_t low = node_id_low(id), high = node_id_high(id);
  for (size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<char>(low >> (8 * i));
    out[8 + i] = static_cast<char>(high >> (8 * i));
  }
}

std::optional<NodeId> node_id_from_key(std::string_view key) {
  if (key.size() != kNodeKeyLen) return std::nullopt;
  return make_node_id(coding::get_u64_le(key.data() + 8), coding::get_u64_le(key.data()));
}

}  // namespace zv
