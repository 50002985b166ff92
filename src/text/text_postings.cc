/*
 * Makes posting Puts from a payload by two routes that must yield the same bytes. The flat route
 * sorts token occurrences into IndexedTokens and writes them into a PackedBatch; the other walks
 * the maps of TextTokenStats and emits separate BatchOps. Only indexed_tokens tests the key length
 * here, so the map route writes every token it is handed.
 */
#include "src/text/text_postings.h"

#include <algorithm>
#include <cstdint>

#include "src/text/key_limit.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"

namespace zv::text {

IndexedTokens indexed_tokens(std::string_view ns, std::string_view record_key,
                             std::string_view payload, uint64_t* skipped) {
  // Every occurrence first (its bytes in one buffer), then sorted by token
  // and position and grouped: a few flat allocations per payload instead of
  // map nodes per token. Each occurrence keeps its token's first 8 bytes big-endian (zero
  // padded; tokens hold no zero byte), so the sort compares integers and
  // reads the bytes only past equal heads.
  struct Occurrence {
    // An offset, not a view, because out.text may move while tokens are still being appended.
    size_t offset, length;
    uint64_t head;
    uint32_t position;
  };
  IndexedTokens out;
  std::vector<Occurrence> occ;
  // Room for words of three letters and a separator: one growth at most.
  occ.reserve(payload.size() / 4 + 1);
  out.text.reserve(payload.size());
  // Counted in 64 bits so that positions and doc_len stop at UINT32_MAX instead of wrapping.
  uint64_t index = 0;
  for_each_token(payload, [&](std::string_view t) {
    uint64_t head = 0;
    for (size_t k = 0; k < 8; ++k) {
      // "ab" becomes 0x6162000000000000, which sorts before "abc" at 0x6162630000000000, as byte
      // order wants.
      head = (head << 8) | (k < t.size() ? static_cast<unsigned char>(t[k]) : 0u);
    }
    // Must run before the append: the current size of the text is where this token will start.
    occ.push_back({out.text.size(), t.size(), head,
                   index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index)});
    out.text.append(t);
    ++index;
  });
  out.doc_len = index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index);
  // Taken only once tokenizing is done, since a later append could leave the view dangling.
  const std::string_view text = out.text;
  auto token_of = [&](const Occurrence& o) { return text.substr(o.offset, o.length); };
  std::sort(occ.begin(), occ.end(), [&](const Occurrence& a, const Occurrence& b) {
    if (a.head != b.head) return a.head < b.head;
    // With equal heads, two tokens of at most 8 bytes are identical. If one is longer, the other
    // has at least 8 bytes, so substr(8) stays in range: "abcdefgh" against "abcdefgha" compares
    // "" with "a".
    if (a.length > 8 || b.length > 8) {
      const int c = token_of(a).substr(8).compare(token_of(b).substr(8));
      if (c != 0) return c < 0;
    }
    // Keeps the positions within each token's group ascending.
    return a.position < b.position;
  });
  out.terms.reserve(occ.size());
  out.positions.reserve(occ.size());
  for (size_t i = 0; i < occ.size();) {
    const std::string_view token = token_of(occ[i]);
    // The group of one token is [i, j). For "b a b" the sorted order is a@1, b@0, b@2, giving
    // positions {1, 0, 2}, with "a" starting at 0 and "b" at 1.
    size_t j = i;
    while (j < occ.size() && occ[j].head == occ[i].head && token_of(occ[j]) == token) ++j;
    // Tested once per group, so *skipped grows by one for a long token however often it occurs;
    // doc_len has already counted every occurrence.
    if (token_fits(ns, token, record_key)) {
      // positions.size() is the start of this term's range only until the loop below adds to it.
      out.terms.push_back({occ[i].offset, occ[i].length, j - i > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(j - i),
                           out.positions.size(), j - i});
      for (size_t k = i; k < j; ++k) out.positions.push_back(occ[k].position);
    } else if (skipped != nullptr) {
      ++*skipped;
    }
    i = j;
  }
  return out;
}

void append_posting_puts(std::string_view ns, std::string_view record_key,
                         const IndexedTokens& tokens, NodeId node_id, PackedBatch* out) {
  std::string* buf = out->buffer();
  for (const IndexedTokens::Term& t : tokens.terms) {
    // The two marks bound the key, and the value follows the second, so key, value and push_put
    // must keep this order with no other write to the buffer between them.
    const size_t key_at = out->mark();
    append_posting_key(buf, ns, tokens.token(t), record_key);
    const size_t value_at = out->mark();
    append_text_posting(buf, node_id, t.term_frequency, tokens.positions_of(t));
    out->push_put(Partition::kTextIndex, key_at, value_at);
  }
}

ZolvaStatus collect_posting_writes(std::string_view ns, std::string_view record_key,
                                   std::string_view token, uint32_t term_frequency,
                                   const std::vector<uint32_t>& positions, NodeId node_id,
                                   std::vector<BatchOp>* out) {
  out->push_back(BatchOp::put(Partition::kTextIndex, posting_key(ns, token, record_key),
                              encode_text_posting(node_id, term_frequency, positions)));
  return {};
}

ZolvaStatus append_posting_put_ops(std::string_view ns, std::string_view record_key,
                                   const TextTokenStats& stats, NodeId node_id,
                                   std::vector<BatchOp>* out) {
  // Static so that the reference below can bind to it without a copy; a token with no recorded
  // positions is written with an empty list.
  static const std::vector<uint32_t> kNoPositions;
  for (const auto& [token, tf] : stats.term_frequencies) {
    auto pos = stats.positions.find(token);
    const std::vector<uint32_t>& positions = pos == stats.positions.end() ? kNoPositions : pos->second;
    ZV_TRY(collect_posting_writes(ns, record_key, token, tf, positions, node_id, out));
  }
  return {};
}

ZolvaResult<std::vector<BatchOp>> posting_put_ops(std::string_view ns, std::string_view record_key,
                                                  const TextTokenStats& stats, NodeId node_id) {
  std::vector<BatchOp> out;
  out.reserve(stats.term_frequencies.size());
  ZV_TRY(append_posting_put_ops(ns, record_key, stats, node_id, &out));
  return out;
}

}  // namespace zv::text
