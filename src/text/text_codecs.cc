#include "src/text/text_codecs.h"

#include <bit>
#include <cstring>

#include "platform/short_bytes.h"
#include "platform/sysinfo.h"
#include "src/record/binary_form.h"
#include "src/text/index_codec_error.h"

namespace zv::text {

void append_text_posting(std::string* out, NodeId node_id, uint32_t term_frequency,
                         std::span<const uint32_t> positions) {
  coding::put_varint_u128(out, node_id);
  // The counts and the positions of a usual token (a few) go in with one
  // append; many positions take the byte-wise way.
  constexpr size_t kFew = 16;
  if (positions.size() > kFew) {
    coding::put_varint(out, term_frequency);
    coding::put_varint(out, positions.size());
    for (uint32_t p : positions) coding::put_varint(out, p);
    return;
  }
  char buf[(kFew + 2) * coding::kMaxVarintLen];
  char* at = coding::put_varint_at(buf, term_frequency);
  at = coding::put_varint_at(at, positions.size());
  for (uint32_t p : positions) at = coding::put_varint_at(at, p);
  out->append(buf, static_cast<size_t>(at - buf));
}

std::string encode_text_posting(NodeId node_id, uint32_t term_frequency,
                                const std::vector<uint32_t>& positions) {
  // Room for the longest id and counts, and small positions.
  std::string out;
  out.reserve(29 + positions.size() * 2);
  append_text_posting(&out, node_id, term_frequency, positions);
  return out;
}

void append_doc_stats(std::string* out, NodeId node_id, uint32_t doc_len) {
  coding::put_varint_u128(out, node_id);
  coding::put_varint(out, doc_len);
}

void append_term_stats(std::string* out, uint64_t df) { coding::put_varint(out, df); }

void append_namespace_stats(std::string* out, uint64_t doc_count, uint64_t total_doc_len) {
  coding::put_varint(out, doc_count);
  coding::put_varint(out, total_doc_len);
}

std::string encode_doc_stats(NodeId node_id, uint32_t doc_len) {
  std::string out;
  append_doc_stats(&out, node_id, doc_len);
  return out;
}

std::string encode_term_stats(uint64_t df) {
  std::string out;
  append_term_stats(&out, df);
  return out;
}

std::string encode_namespace_stats(uint64_t doc_count, uint64_t total_doc_len) {
  std::string out;
  append_namespace_stats(&out, doc_count, total_doc_len);
  return out;
}

namespace {

// One varint of at most `bits` bits: the one- and two-byte forms (the ids,
// counts and positions of ordinary texts) without the general loop.
[[gnu::always_inline]] inline bool read_varint(const uint8_t** p, const uint8_t* end, uint64_t* v,
                                              unsigned bits) {
  const uint8_t* q = *p;
  if (q < end && q[0] < 0x80) {
    *v = q[0];
    *p = q + 1;
    return true;
  }
  if (end - q >= 2 && q[1] < 0x80) {
    *v = (q[0] & 0x7Fu) | (uint64_t{q[1]} << 7);
    *p = q + 2;
    return true;
  }
  return coding::get_varint(p, end, v, bits) == coding::VarintStatus::kOk;
}

// Seven payload bits of each of the eight bytes of `w` (little-endian),
// packed into the low 56 bits.
[[gnu::always_inline]] inline uint64_t pack_varint_bytes(uint64_t w) {
  w &= 0x7F7F7F7F7F7F7F7Full;
  w = ((w & 0x7F007F007F007F00ull) >> 1) | (w & 0x007F007F007F007Full);
  w = ((w & 0x3FFF00003FFF0000ull) >> 2) | (w & 0x00003FFF00003FFFull);
  return ((w & 0x0FFFFFFF00000000ull) >> 4) | (w & 0x000000000FFFFFFFull);
}

// pack_varint_bytes in one instruction (pext) on a processor that has it,
// which the caller has checked: an id's varint takes three such packs, and
// the shifts and masks of each cost more than the rest of its read.
template <bool kBitExtract>
[[gnu::always_inline]] inline uint64_t pack_bytes(uint64_t w) {
#if defined(__x86_64__)
  if constexpr (kBitExtract) {
    uint64_t out;
    asm("pextq %2, %1, %0" : "=r"(out) : "r"(w), "r"(0x7F7F7F7F7F7F7F7Full));
    return out;
  }
#endif
  return pack_varint_bytes(w);
}

// Whether pack_bytes<true> may run here.
bool has_bit_extract() {
  static const bool fast = fast_bit_extract();
  return fast;
}

// The bytes of `w` up to and including byte `last`.
[[gnu::always_inline]] inline uint64_t bytes_through(uint64_t w, unsigned last) {
  return last == 7 ? w : w & ((uint64_t{1} << (8 * (last + 1))) - 1);
}

// A node id varint read eight bytes at a time from the words w0, w1, w2
// (bytes 0-23 of where it starts): an id is a hash, so its varint mostly
// takes all of its 19 bytes, which a byte loop over 128-bit shifts walks one
// by one. Returns the bytes the varint takes, or 0 when it does not end by
// its 19th byte within 128 bits.
template <bool kBitExtract = false>
[[gnu::always_inline]] inline unsigned id_from_words(uint64_t w0, uint64_t w1, uint64_t w2,
                                                     NodeId* id) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if (const uint64_t ends = ~w0 & kHigh; ends != 0) {
    const unsigned last = static_cast<unsigned>(std::countr_zero(ends)) / 8;
    *id = pack_bytes<kBitExtract>(bytes_through(w0, last));
    return last + 1;
  }
  if (const uint64_t ends = ~w1 & kHigh; ends != 0) {
    const unsigned last = static_cast<unsigned>(std::countr_zero(ends)) / 8;
    *id = NodeId{pack_bytes<kBitExtract>(w0)} |
          (NodeId{pack_bytes<kBitExtract>(bytes_through(w1, last))} << 56);
    return 8 + last + 1;
  }
  // Bytes 16 to 18 hold the last 16 bits; the 19th may add two at most.
  const uint64_t ends = ~w2 & kHigh & 0x808080ull;
  if (ends == 0) return 0;
  const unsigned last = static_cast<unsigned>(std::countr_zero(ends)) / 8;
  if (last == 2 && ((w2 >> 16) & 0xFF) > 0x03) return 0;
  *id = NodeId{pack_bytes<kBitExtract>(w0)} | (NodeId{pack_bytes<kBitExtract>(w1)} << 56) |
        (NodeId{pack_bytes<kBitExtract>(bytes_through(w2, last))} << 112);
  return 16 + last + 1;
}

// The node id varint at *p read by words; false (nothing read) when it does
// not end by its 19th byte within 128 bits or within the bytes left, which
// the byte reader then decides. Bytes past the value read as zero: a zero
// byte ends a varint, so a varint the real bytes do not end is found ending
// past them and refused.
template <bool kBitExtract = false>
[[gnu::always_inline]] inline bool read_id_words(const uint8_t** p, const uint8_t* end, NodeId* id) {
  constexpr size_t kWords = 24;
  const uint8_t* q = *p;
  const size_t left = static_cast<size_t>(end - q);
  const auto word = [](const uint8_t* at) { return coding::get_u64_le(reinterpret_cast<const char*>(at)); };
  unsigned used = 0;
  if (left >= kWords) {
    used = id_from_words<kBitExtract>(word(q), word(q + 8), word(q + 16), id);
  } else if (left > 16) {
    // Most values are 20 to 23 bytes (a posting of a short text, a
    // document's statistics): the third word is the value's last eight
    // bytes shifted down, so no byte is read past the value and none goes
    // through memory. A padded copy would be read back across two stores,
    // which the processor cannot forward, on every posting.
    const uint64_t w2 = word(end - 8) >> (8 * (kWords - left));
    used = id_from_words<kBitExtract>(word(q), word(q + 8), w2, id);
    if (used > left) return false;
  } else {
    // Copied in fixed-size pieces the compiler moves in registers: a
    // library copy of a length known only here cost more than the read.
    uint8_t padded[kWords] = {};
    copy_short(padded, q, left);
    used = id_from_words<kBitExtract>(word(padded), word(padded + 8), word(padded + 16), id);
    if (used > left) return false;
  }
  if (used == 0) return false;
  *p = q + used;
  return true;
}

// The id, frequency and position count at the front of a posting, straight
// from the bytes; false on any fault. Every position takes a byte at least:
// a count past the bytes left is a truncated posting, found before anything
// is reserved.
template <bool kBitExtract = false>
[[gnu::always_inline]] inline bool read_posting_front(const uint8_t** p, const uint8_t* end,
                                                      NodeId* id, uint32_t* tf, uint64_t* count) {
  uint64_t v = 0;
  if (!read_id_words<kBitExtract>(p, end, id)) {
    if (read_varint(p, end, &v, 64)) {
      *id = v;
    } else if (coding::get_varint_u128(p, end, id) != coding::VarintStatus::kOk) {
      return false;
    }
  }
  if (!read_varint(p, end, &v, 32)) return false;
  *tf = static_cast<uint32_t>(v);
  if (!read_varint(p, end, count, 64)) return false;
  return *count <= static_cast<uint64_t>(end - *p);
}

// The whole posting read straight from the bytes; false on any fault, which
// the reader below then names. Postings are scored by the hundred thousand
// per query, so the common case stays free of per-field error values.
bool decode_posting_fast(std::string_view bytes, bool keep_positions, TextPosting* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  uint64_t count = 0;
  if (!read_posting_front(&p, end, &out->node_id, &out->term_frequency, &count)) return false;
  uint64_t v = 0;
  if (keep_positions) out->positions.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (!read_varint(&p, end, &v, 32)) return false;
    if (keep_positions) out->positions.push_back(static_cast<uint32_t>(v));
  }
  return true;
}

// Skips `count` position varints from *p without storing them; false
// where a position may not read (the full reader then decides). Eight bytes
// at a time: a word's bytes below 0x80 end a varint each, so whole varints
// up to the word's last such byte (or up to the count-th) are counted at
// once, unless a run of four continuation bytes (a position past 28 bits)
// asks for the exact reader.
bool skip_positions(const uint8_t** p, const uint8_t* end, uint64_t count) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint8_t* q = *p;
  while (count > 0 && end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, sizeof w);
    uint64_t ends = ~w & kHigh;
    if (ends == 0) return false;
    // One bit a byte at bit 7 of each: their count, summed by a multiply.
    uint64_t n = ((ends >> 7) * 0x0101010101010101ull) >> 56;
    unsigned last = 0;  // the byte ending the last varint counted
    if (n <= count) {
      last = static_cast<unsigned>(63 - std::countl_zero(ends)) / 8;
    } else {
      // More varints than are left: only the first `count` are positions.
      for (uint64_t i = 1; i < count; ++i) ends &= ends - 1;
      last = static_cast<unsigned>(std::countr_zero(ends)) / 8;
      n = count;
    }
    const uint64_t used = last == 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * (last + 1))) - 1;
    const uint64_t cont = w & kHigh & used;
    if ((cont & (cont << 8) & (cont << 16) & (cont << 24)) != 0) break;
    q += last + 1;
    count -= n;
  }
  uint64_t v = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!read_varint(&q, end, &v, 32)) return false;
  }
  *p = q;
  return true;
}

// The id and term frequency straight from the bytes, positions skipped;
// false on any fault, as decode_posting_fast.
bool decode_head_fast(std::string_view bytes, TextPostingHead* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  uint64_t count = 0;
  if (!read_posting_front(&p, end, &out->node_id, &out->term_frequency, &count)) return false;
  return skip_positions(&p, end, count);
}

}  // namespace

ZolvaResult<TextPostingHead> decode_posting_head(std::string_view bytes) {
  TextPostingHead head;
  if (decode_head_fast(bytes, &head)) return head;
  ZV_ASSIGN_OR_RETURN(TextPosting full, decode_text_posting(bytes, /*keep_positions=*/false));
  return TextPostingHead{full.node_id, full.term_frequency};
}

ZolvaResult<TextPosting> decode_text_posting(std::string_view bytes, bool keep_positions) {
  {
    TextPosting fast;
    if (decode_posting_fast(bytes, keep_positions, &fast)) return fast;
  }
  BinaryReader r(bytes);
  TextPosting p;
  ZV_INDEX_DECODE(p.node_id, r.varint_u128(), kPostingLabel);
  ZV_INDEX_DECODE(p.term_frequency, r.varint_u32(), kPostingLabel);
  ZV_INDEX_DECODE(uint64_t count, r.count(), kPostingLabel);
  // Never trust the count: nothing is reserved when fewer bytes remain.
  if (keep_positions) p.positions.reserve(r.reserve_hint(count, kPositionReserveCap));
  for (uint64_t i = 0; i < count; ++i) {
    ZV_INDEX_DECODE(uint32_t pos, r.varint_u32(), kPostingLabel);
    if (keep_positions) p.positions.push_back(pos);
  }
  return p;
}

namespace {

template <bool kBitExtract>
bool read_in_place(std::string_view bytes, NodeId* id, uint32_t* term_frequency,
                   std::span<uint32_t> positions, size_t* count) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  uint64_t n = 0;
  if (!read_posting_front<kBitExtract>(&p, end, id, term_frequency, &n) || n > positions.size()) {
    return false;
  }
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!read_varint(&p, end, &v, 32)) return false;
    positions[i] = static_cast<uint32_t>(v);
  }
  *count = static_cast<size_t>(n);
  return true;
}

}  // namespace

bool decode_posting_in_place(std::string_view bytes, NodeId* id, uint32_t* term_frequency,
                             std::span<uint32_t> positions, size_t* count) {
  return has_bit_extract() ? read_in_place<true>(bytes, id, term_frequency, positions, count)
                           : read_in_place<false>(bytes, id, term_frequency, positions, count);
}

ZolvaStatus decode_text_posting_into(std::string_view bytes, TextPosting* out) {
  out->positions.clear();
  if (decode_posting_fast(bytes, /*keep_positions=*/true, out)) return {};
  ZV_ASSIGN_OR_RETURN(*out, decode_text_posting(bytes));
  return {};
}

namespace {

// A document's statistics straight from the bytes; false where the general
// reader decides.
template <bool kBitExtract>
bool read_doc_stats(std::string_view bytes, TextDocStats* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  uint64_t len = 0;
  if (!read_id_words<kBitExtract>(&p, end, &out->node_id) || !read_varint(&p, end, &len, 32)) {
    return false;
  }
  out->doc_len = static_cast<uint32_t>(len);
  return true;
}

}  // namespace

ZolvaResult<TextDocStats> decode_doc_stats(std::string_view bytes) {
  // A namespace's held lengths are built from every record's statistics.
  if (TextDocStats fast; has_bit_extract() ? read_doc_stats<true>(bytes, &fast)
                                           : read_doc_stats<false>(bytes, &fast)) {
    return fast;
  }
  BinaryReader r(bytes);
  TextDocStats s;
  ZV_INDEX_DECODE(s.node_id, r.varint_u128(), kDocStatsLabel);
  ZV_INDEX_DECODE(s.doc_len, r.varint_u32(), kDocStatsLabel);
  return s;
}

ZolvaResult<TextTermStats> decode_term_stats(std::string_view bytes) {
  BinaryReader r(bytes);
  TextTermStats s;
  ZV_INDEX_DECODE(s.df, r.varint_u64(), kTermStatsLabel);
  return s;
}

ZolvaResult<TextNamespaceStats> decode_namespace_stats(std::string_view bytes) {
  BinaryReader r(bytes);
  TextNamespaceStats s;
  ZV_INDEX_DECODE(s.doc_count, r.varint_u64(), kNamespaceStatsLabel);
  ZV_INDEX_DECODE(s.total_doc_len, r.varint_u64(), kNamespaceStatsLabel);
  return s;
}

}  // namespace zv::text
