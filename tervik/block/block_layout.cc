/*
 * Reads and finishes the bytes of a block payload: items, an end marker, the binary index, an
 * optional hash index and a fixed trailer. BlockTrailer::parse checks that both indexes lie inside
 * the payload, parse_block_item decodes one item into positions within it, and compare_item_key
 * orders such an item against a key without joining its two parts. For index items with short
 * fields, locate_index_item_key and index_item_seqno reach the key and seqno with less work.
 * finish_block_payload writes the layout that the parsers read, so a change to one side needs the
 * same change to the other.
 */
#include "tervik/block/block_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/coding.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "tervik/block/block.h"
#include "tervik/core/internal_value.h"

namespace tervik {

namespace {

// Trailer fields, counted from the start of the trailer.
constexpr size_t kTrailerRestartInterval = 0;
constexpr size_t kTrailerStepSize = 1;
// This field and the three after it are four bytes each, little-endian. finish_block_payload
// writes them in this order without using these names.
constexpr size_t kTrailerRestartCount = 2;
constexpr size_t kTrailerBinaryIndexOffset = 6;
constexpr size_t kTrailerHashCount = 10;
constexpr size_t kTrailerHashOffset = 14;

// Reads fields of one item within [p, end).
class ItemReader {
 public:
  ItemReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  // A value that ends within (bits - 1) / 7 bytes can never exceed the
  // field's width: such values (nearly all: lengths, sizes, offsets, seqnos)
  // decode in this inlined loop. Only a value that reaches the byte where the
  // width matters takes the general decoder and its checks.
  [[gnu::always_inline]] bool varint(uint64_t* out, unsigned bits) {
    // Gives 2 bytes for a 16-bit field, 4 for 32 bits and 9 for 64 bits. The value 300 is stored
    // as AC 02 and decodes as 0x2C + (2 << 7).
    const unsigned quick = (bits - 1) / 7;
    // Works on a copy, so that the general decoder below starts again from the field's first byte
    // when the loop does not finish.
    const uint8_t* p = p_;
    uint64_t v = 0;
    for (unsigned i = 0; i < quick && p < end_; ++i) {
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        *out = v;
        p_ = p;
        return true;
      }
    }
    // Also reached when the input ends in the middle of a value.
    return zv::coding::get_varint(&p_, end_, out, bits) == zv::coding::VarintStatus::kOk;
  }
  bool skip(uint64_t n) {
    // Compares with the bytes left before moving, since a damaged length added to the pointer
    // first could carry it past the buffer.
    if (n > static_cast<uint64_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  const uint8_t* at() const { return p_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

TervikError corrupt_block(std::string_view reason) {
  return TervikError::logged_unrecoverable(kBlockLogTarget, "corrupt block: " + std::string(reason));
}

// Every offset is checked before it is used to index or subtract, so the order of the checks
// matters. The layout decides which fields count: an index block must have restart interval 1, and
// its hash fields are ignored.
TervikResult<BlockTrailer> BlockTrailer::parse(std::string_view payload, BlockLayout layout) {
  if (payload.size() < kBlockTrailerSize) {
    return zv::make_unexpected(corrupt_block("payload shorter than its trailer"));
  }
  const auto* t = reinterpret_cast<const uint8_t*>(payload.data()) + payload.size() -
                  kBlockTrailerSize;
  BlockTrailer tr;
  tr.restart_interval = t[kTrailerRestartInterval];
  tr.step_size = t[kTrailerStepSize];
  tr.restart_count = zv::coding::get_u32_le(t + kTrailerRestartCount);
  tr.binary_index_offset = zv::coding::get_u32_le(t + kTrailerBinaryIndexOffset);
  tr.hash_bucket_count = zv::coding::get_u32_le(t + kTrailerHashCount);
  tr.hash_index_offset = zv::coding::get_u32_le(t + kTrailerHashOffset);

  // The part in front of the trailer; both indexes must end within it.
  const uint64_t body = payload.size() - kBlockTrailerSize;
  if (tr.restart_interval == 0) {
    return zv::make_unexpected(corrupt_block("restart interval 0"));
  }
  if (layout == BlockLayout::kIndex && tr.restart_interval != 1) {
    return zv::make_unexpected(corrupt_block("index block with restart interval above 1"));
  }
  if (tr.step_size != 2 && tr.step_size != 4) {
    return zv::make_unexpected(corrupt_block("binary index step size not 2 or 4"));
  }
  // Zero is ruled out first because the byte before the offset is read, and the upper limit keeps
  // the subtraction in the next check from wrapping.
  if (tr.binary_index_offset == 0 || tr.binary_index_offset > body ||
      static_cast<uint8_t>(payload[tr.binary_index_offset - 1]) != kBlockEndMarker) {
    return zv::make_unexpected(corrupt_block("binary index offset not after the end marker"));
  }
  // The product is taken in 64 bits, so a huge count cannot wrap to a small one. With a body of
  // 100 and an offset of 90, five 2-byte restarts fit and six do not.
  if (static_cast<uint64_t>(tr.restart_count) * tr.step_size > body - tr.binary_index_offset) {
    return zv::make_unexpected(corrupt_block("binary index runs past the payload"));
  }
  // Both fields are cleared together, so a caller sees either a hash index whose range was checked
  // or zeros.
  if (layout == BlockLayout::kIndex || tr.hash_bucket_count == 0) {
    tr.hash_bucket_count = 0;
    tr.hash_index_offset = 0;
  } else if (tr.hash_index_offset > body || tr.hash_bucket_count > body - tr.hash_index_offset) {
    return zv::make_unexpected(corrupt_block("hash index runs past the payload"));
  }
  return tr;
}

// Decodes the item at pos. A null restart means the item stores its whole key; otherwise its key
// is a prefix of the restart key followed by its own suffix. The result holds positions into the
// payload, not copies, and next is where the following item starts. The reason is meaningful only
// with kDamaged: it may be set on success and is not set for a bad value type.
ItemParse parse_block_item(std::string_view payload, uint32_t items_end, uint32_t pos,
                           BlockLayout layout, const RestartKey* restart, BlockItem* out,
                           const char** reason) {
  // Stands as the reason for each failed varint or skip below, until a more exact one replaces it.
  const char* kRunsPast = "item runs past the items";
  if (pos >= items_end) {
    // Both this position and an end marker met at pos are a normal end, not damage.
    if (pos == items_end) return ItemParse::kEnd;
    *reason = "item position past the end marker";
    return ItemParse::kDamaged;
  }
  const auto* base = reinterpret_cast<const uint8_t*>(payload.data());
  const uint8_t tag = base[pos];
  if (tag == kBlockEndMarker) return ItemParse::kEnd;

  BlockItem& item = *out;
  item = BlockItem{};
  item.pos = pos;
  // Bounded by items_end rather than the payload's end, so a damaged length cannot reach into the
  // indexes or the trailer.
  ItemReader r(base + pos + 1, base + items_end);
  uint64_t v = 0;
  *reason = kRunsPast;

  if (layout == BlockLayout::kIndex) {
    if (restart != nullptr) {
      *reason = "truncated item in an index block";
      return ItemParse::kDamaged;
    }
    // The order after the tag is handle offset, handle size, seqno, key length, key bytes.
    // locate_index_item_key walks the same order.
    if (!r.varint(&item.handle_offset, 64) || !r.varint(&v, 32)) return ItemParse::kDamaged;
    item.handle_size = static_cast<uint32_t>(v);
    if (!r.varint(&item.seqno, 64) || !r.varint(&v, 16)) return ItemParse::kDamaged;
    item.suffix_pos = static_cast<uint32_t>(r.at() - base);
    item.suffix_len = static_cast<uint32_t>(v);
    if (!r.skip(v)) return ItemParse::kDamaged;
    item.next = static_cast<uint32_t>(r.at() - base);
    return ItemParse::kItem;
  }

  if (tag != 0 && tag != 1 && tag != 2 && tag != 4) return ItemParse::kBadValueType;
  item.value_type = static_cast<ValueType>(tag);
  if (!r.varint(&item.seqno, 64)) return ItemParse::kDamaged;
  // Only truncated items carry the shared length, so passing the wrong restart state would shift
  // every field after it.
  if (restart != nullptr) {
    uint64_t shared = 0;
    if (!r.varint(&shared, 16)) return ItemParse::kDamaged;
    // Without this limit the prefix would take in bytes that follow the restart key.
    if (shared > restart->len) {
      *reason = "shared prefix longer than the restart key";
      return ItemParse::kDamaged;
    }
    item.prefix_pos = restart->pos;
    item.prefix_len = static_cast<uint32_t>(shared);
  }
  if (!r.varint(&v, 16)) return ItemParse::kDamaged;
  item.suffix_pos = static_cast<uint32_t>(r.at() - base);
  item.suffix_len = static_cast<uint32_t>(v);
  if (!r.skip(v)) return ItemParse::kDamaged;
  // Each part fits 16 bits but their sum may not: a prefix of 40000 and a suffix of 30000 make
  // 70000, which is refused.
  uint64_t key_len = static_cast<uint64_t>(item.prefix_len) + item.suffix_len;
  if (key_len == 0 || key_len > kMaxUserKeyLength) {
    *reason = "key length outside 1 to 65535";
    return ItemParse::kDamaged;
  }
  // The other value types store no value field, and their next item starts right after the key.
  if (item.value_type == ValueType::kValue || item.value_type == ValueType::kIndirection) {
    if (!r.varint(&v, 32)) return ItemParse::kDamaged;
    item.value_pos = static_cast<uint32_t>(r.at() - base);
    item.value_len = static_cast<uint32_t>(v);
    if (!r.skip(v)) return ItemParse::kDamaged;
  }
  item.next = static_cast<uint32_t>(r.at() - base);
  return ItemParse::kItem;
}

// Takes the same payload and pos that parse_block_item was given, because it reads the tag byte
// again to name the bad value type.
TervikError item_parse_error(ItemParse status, std::string_view payload, uint32_t pos,
                             const char* reason) {
  if (status == ItemParse::kBadValueType) {
    return TervikError::invalid_tag(kValueTypeTagName, static_cast<uint8_t>(payload[pos]));
  }
  return corrupt_block(reason != nullptr ? reason : "damaged item");
}

namespace {

// The length of the varint at p, 1 to 8, or 0 when it runs on past 8 bytes.
// Reads 8 bytes at p: the caller keeps p at least 8 bytes before the end of
// the payload.
inline uint32_t short_varint_length(const uint8_t* p) {
  // A varint's last byte has its high bit clear, so after the inversion the lowest set bit marks
  // it. For the bytes 96 01 that is bit 15, and 15 / 8 + 1 gives length 2.
  const uint64_t ends = ~zv::coding::get_u64_le(p) & 0x8080808080808080ull;  // last bytes
  if (ends == 0) return 0;
  return static_cast<uint32_t>(std::countr_zero(ends) / 8 + 1);
}

}  // namespace

// False means only that this short path does not apply: it covers the end marker, a field longer
// than its limit and one that overruns the items. It is therefore no proof of damage. The output
// may be partly written by then, so use it only after true.
bool locate_index_item_key(std::string_view payload, uint32_t items_end, uint32_t pos,
                           IndexItemKey* out) {
  // The end marker and the trailer (31 bytes) follow the items, so 8-byte
  // reads starting before items_end stay inside the payload; every field
  // must still end by items_end, as parse_block_item demands.
  const auto* base = reinterpret_cast<const uint8_t*>(payload.data());
  if (base[pos] == kBlockEndMarker) return false;
  uint32_t at = pos + 1;
  // The next field's length when it is at most max_bytes long and ends in
  // time, else 0.
  auto field = [&](uint32_t max_bytes) -> uint32_t {
    if (at >= items_end) return 0;
    const uint32_t n = short_varint_length(base + at);
    return n != 0 && n <= max_bytes && n <= items_end - at ? n : 0;
  };
  uint32_t n = field(8);  // handle offset: skipped
  if (n == 0) return false;
  at += n;
  if ((n = field(4)) == 0) return false;  // handle size: skipped
  at += n;
  out->seqno_pos = at;
  if ((n = field(8)) == 0) return false;
  at += n;
  // Two bytes hold lengths up to 16383; a longer key makes the function return false.
  if ((n = field(2)) == 0) return false;
  // The second byte's high bit is known to be clear, so it needs no mask: AC 02 gives 0x2C + 256 =
  // 300.
  const uint32_t key_len = n == 1 ? base[at] : (base[at] & 0x7Fu) | (uint32_t{base[at + 1]} << 7);
  at += n;
  if (key_len > items_end - at) return false;
  out->key_pos = at;
  out->key_len = key_len;
  return true;
}

// Takes the seqno_pos of a successful locate_index_item_key. The loop has no bound of its own and
// relies on that call having found the last byte within 8 bytes.
uint64_t index_item_seqno(std::string_view payload, uint32_t seqno_pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data()) + seqno_pos;
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// Returns -1, 0 or 1 for the item's key against key, by unsigned bytes and then by length. With
// prefix "node/" and suffix "ab", the key "node/b" passes the prefix and is decided by "ab"
// against "b", giving -1.
int compare_item_key(std::string_view payload, const BlockItem& item, std::string_view key) {
  const char* base = payload.data();
  const char* k = key.data();
  size_t klen = key.size();
  // The shared prefix first, then the suffix against the rest of the key.
  size_t n = std::min<size_t>(item.prefix_len, klen);
  if (n != 0) {
    int c = std::memcmp(base + item.prefix_pos, k, n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // The whole key matched inside the prefix, so the item is equal or, with any bytes left over,
  // greater.
  if (klen <= item.prefix_len) return item.key_len() > klen ? 1 : 0;
  k += item.prefix_len;
  klen -= item.prefix_len;
  n = std::min<size_t>(item.suffix_len, klen);
  if (n != 0) {
    int c = std::memcmp(base + item.suffix_pos, k, n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (item.suffix_len == klen) return 0;
  return item.suffix_len < klen ? -1 : 1;
}

// Expects the items already written to out from base on; whatever lies before base is left alone,
// and all stored offsets count from base. On success the end marker, indexes and trailer are
// appended.
TervikStatus finish_block_payload(std::string* out, size_t base,
                                  const std::vector<uint64_t>& restarts,
                                  uint8_t restart_interval,
                                  const std::vector<uint8_t>* hash_buckets,
                                  uint64_t item_count) {
  auto too_large = [&] {
    // Drops the items as well as the tail, so a failed block leaves no bytes behind.
    out->resize(base);
    return zv::make_unexpected(TervikError::io(zv::IoError(
        zv::IoErrorKind::kInvalidInput,
        "block payload of more than " + std::to_string(kMaxBlockLength) + " bytes")));
  };
  if (restarts.empty()) zv::panic("should not be empty");
  out->push_back(static_cast<char>(kBlockEndMarker));
  const uint64_t binary_index_offset = out->size() - base;
  // The last restart stands for the largest, so the restarts must ascend. A last offset of 65535
  // still fits 2 bytes; 65536 makes every entry 4 bytes.
  const uint8_t step = restarts.back() < 0x10000 ? 2 : 4;
  const uint64_t tail = restarts.size() * step +
                        (hash_buckets ? hash_buckets->size() : 0) + kBlockTrailerSize;
  // Checked before anything but the end marker is appended, and before the offsets and counts are
  // narrowed to 32 bits below. Hash buckets count here even if they are then left out.
  if (binary_index_offset + tail > kMaxBlockLength || item_count > kMaxBlockLength) {
    return too_large();
  }
  for (uint64_t r : restarts) {
    if (step == 2) {
      zv::coding::put_u16_le(out, static_cast<uint16_t>(r));
    } else {
      zv::coding::put_u32_le(out, static_cast<uint32_t>(r));
    }
  }
  uint32_t hash_count = 0;
  uint32_t hash_offset = 0;
  // With too many intervals the buckets are left out, and the zero count and offset tell the
  // reader there is no hash index.
  if (hash_buckets != nullptr && !hash_buckets->empty() &&
      restarts.size() <= kMaxHashedIntervals) {
    hash_offset = static_cast<uint32_t>(out->size() - base);
    hash_count = static_cast<uint32_t>(hash_buckets->size());
    out->append(reinterpret_cast<const char*>(hash_buckets->data()), hash_buckets->size());
  }
  zv::coding::put_u8(out, restart_interval);
  zv::coding::put_u8(out, step);
  zv::coding::put_u32_le(out, static_cast<uint32_t>(restarts.size()));
  zv::coding::put_u32_le(out, static_cast<uint32_t>(binary_index_offset));
  zv::coding::put_u32_le(out, hash_count);
  zv::coding::put_u32_le(out, hash_offset);
  // This byte and the fields after it add 13 bytes to the 18 above, making up the 31-byte trailer.
  // BlockTrailer::parse reads none of them, but their width matters because it finds the trailer
  // by counting back from the payload's end.
  zv::coding::put_u8(out, 1);
  zv::coding::put_u8(out, 0);
  zv::coding::put_u16_le(out, 0);
  zv::coding::put_u8(out, 0);
  zv::coding::put_u32_le(out, 0);
  zv::coding::put_u32_le(out, static_cast<uint32_t>(item_count));
  return {};
}

}  // namespace tervik
