/*
 * Turns namespace, token and record key into the byte keys of the text index and takes statistics
 * keys apart again. The append functions fix each layout; the functions that return a string
 * reserve the exact size and call them, so both ways give the same bytes. Parts are joined raw,
 * with no escaping or length, so the first 0x00 after a prefix is what ends the namespace. The
 * parsers check the prefix, split there, and then check each part for UTF-8.
 */
#include "src/text/text_keys.h"

#include "platform/log.h"
#include "platform/utf8.h"
#include "src/text/text_tokenizer.h"

namespace zv::text {

namespace {

constexpr std::string_view kLogTarget = "zolva::text_index";

// Raw key bytes for a warning: lower-case hex.
std::string hex_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a signed byte from 0x80 up would shift to a negative index. 0xC3
  // gives kHex[12] and kHex[3], so "c3".
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// substr clamps to the length of s, so an s shorter than p compares unequal and needs no length
// check.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Checks one key part; a bad one emits the warning with the UTF-8 error and
// the raw bytes.
bool utf8_part_ok(std::string_view part, std::string_view warning) {
  auto fault = find_utf8_fault(part);
  if (!fault) return true;
  ZV_WARN(kLogTarget, warning,
          {"e", "invalid utf-8 sequence at index " + std::to_string(fault->valid_up_to)},
          {"raw", hex_bytes(part)});
  return false;
}

}  // namespace

void append_posting_key(std::string* out, std::string_view ns, std::string_view token,
                        std::string_view record_key) {
  out->append(ns);
  out->push_back('\0');
  out->append(token);
  out->push_back('\0');
  // The record key comes last and has no closing 0x00; it runs to the end of the key.
  out->append(record_key);
}

void append_doc_stats_key(std::string* out, std::string_view ns, std::string_view record_key) {
  out->append(kDocStatsPrefix);
  out->append(ns);
  out->push_back('\0');
  out->append(record_key);
}

void append_term_stats_key(std::string* out, std::string_view ns, std::string_view token) {
  out->append(kTermStatsPrefix);
  out->append(ns);
  out->push_back('\0');
  out->append(token);
}

void append_namespace_stats_key(std::string* out, std::string_view ns) {
  out->append(kNamespaceStatsPrefix);
  out->append(ns);
}

std::string posting_key(std::string_view ns, std::string_view token, std::string_view record_key) {
  std::string out;
  out.reserve(ns.size() + token.size() + record_key.size() + 2);
  append_posting_key(&out, ns, token, record_key);
  return out;
}

std::string posting_prefix(std::string_view ns, std::string_view token) {
  // The empty record key leaves the closing 0x00 in place, so the prefix for "al" does not match
  // postings of "alpha".
  return posting_key(ns, token, {});
}

std::string doc_stats_key(std::string_view ns, std::string_view record_key) {
  std::string out;
  out.reserve(kDocStatsPrefix.size() + ns.size() + 1 + record_key.size());
  append_doc_stats_key(&out, ns, record_key);
  return out;
}

std::string term_stats_key(std::string_view ns, std::string_view token) {
  std::string out;
  out.reserve(kTermStatsPrefix.size() + ns.size() + 1 + token.size());
  append_term_stats_key(&out, ns, token);
  return out;
}

std::string namespace_stats_key(std::string_view ns) {
  std::string out;
  out.reserve(kNamespaceStatsPrefix.size() + ns.size());
  append_namespace_stats_key(&out, ns);
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_term_stats_key(std::string_view key) {
  // The <= also turns away the bare prefix, so at least one byte follows it.
  if (key.size() <= kTermStatsPrefix.size() || !starts_with(key, kTermStatsPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = key.substr(kTermStatsPrefix.size());
  const size_t sep = rest.find('\0');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view ns = rest.substr(0, sep);
  // When the 0x00 is the last byte, sep + 1 equals the size, which substr accepts, and the token
  // is empty.
  const std::string_view token = rest.substr(sep + 1);
  // The namespace is checked first, so a key with two bad parts logs one warning, for the
  // namespace.
  if (!utf8_part_ok(ns, "Invalid UTF-8 namespace in term stats key")) return std::nullopt;
  if (!utf8_part_ok(token, "Invalid UTF-8 token in term stats key")) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(ns), std::string(token));
}

std::optional<std::string> parse_namespace_stats_key(std::string_view key) {
  if (!starts_with(key, kNamespaceStatsPrefix)) {
    return std::nullopt;
  }
  const std::string_view ns = key.substr(kNamespaceStatsPrefix.size());
  if (!utf8_part_ok(ns, "Invalid UTF-8 in namespace stats key")) return std::nullopt;
  return std::string(ns);
}

bool key_in_namespace(std::string_view key, std::string_view ns) {
  auto begins_with_ns_sep = [&](std::string_view rest) {
    // The size test comes first because it keeps rest[ns.size()] in range. For "a", the key
    // "ab..." fails on its second byte, which is not 0x00.
    return rest.size() > ns.size() && starts_with(rest, ns) && rest[ns.size()] == '\0';
  };
  if (!starts_with(key, kStatsMarker)) return begins_with_ns_sep(key);
  if (starts_with(key, kTermStatsPrefix)) return begins_with_ns_sep(key.substr(kTermStatsPrefix.size()));
  if (starts_with(key, kDocStatsPrefix)) return begins_with_ns_sep(key.substr(kDocStatsPrefix.size()));
  // This layout has no 0x00 after the namespace, so the whole rest must be equal. A key with the
  // marker but none of the three prefixes belongs to no namespace.
  return starts_with(key, kNamespaceStatsPrefix) && key.substr(kNamespaceStatsPrefix.size()) == ns;
}

std::vector<BatchOp> posting_delete_ops(std::string_view ns, std::string_view record_key,
                                        std::string_view payload) {
  std::vector<BatchOp> ops;
  for (const auto& token : distinct_tokens(payload)) {
    // indexed_tokens applies the same test before a posting is written, so the deletes name the
    // tokens that were indexed.
    if (!token_fits(ns, token, record_key)) continue;
    ops.push_back(BatchOp::del(Partition::kTextIndex, posting_key(ns, token, record_key)));
  }
  return ops;
}

}  // namespace zv::text
