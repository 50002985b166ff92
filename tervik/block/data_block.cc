/*
 * Writes a sorted run of entries as a block payload and answers reads over such a payload. The
 * encoder appends the items, gathers restart positions and hash buckets on the way and hands both
 * to finish_block_payload. Reads open a BlockCursor over the stored bytes, place it by hash bucket
 * or by a search on the key, and turn the item it finds into an InternalValue. encode_into and
 * position_for must hash the same key bytes with the same function, or lookups miss keys that are
 * present.
 */
#include "tervik/block/data_block.h"

#include <cmath>
#include <vector>

#include "platform/checksum.h"
#include "platform/coding.h"
#include "platform/panic.h"

namespace tervik {

namespace {

bool has_value_field(ValueType t) {
  return t == ValueType::kValue || t == ValueType::kIndirection;
}

// The cap comes before the cast because converting a float beyond the integer's range is
// undefined. A ratio of 0.001 over 100 items truncates to 0 and becomes 1, so the count can serve
// as a modulus.
uint32_t bucket_count(float ratio, size_t items) {
  float n = std::trunc(ratio * static_cast<float>(items));
  uint32_t count = n >= 4294967295.0f ? 0xFFFF'FFFFu : static_cast<uint32_t>(n);
  return count == 0 ? 1 : count;
}

size_t shared_prefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

TervikError key_length_error(size_t n) {
  return TervikError::io(zv::IoError(zv::IoErrorKind::kInvalidInput,
                                     "block key of " + std::to_string(n) +
                                         " bytes is outside 1 to 65535 bytes"));
}

TervikStatus DataBlock::encode_into(std::string* out, std::span<const InternalValue> items,
                                    uint8_t restart_interval, float hash_ratio) {
  if (items.empty()) zv::panic(kFatalEmptyChunk);
  if (restart_interval == 0) {
    return zv::make_unexpected(TervikError::io(
        zv::IoError(zv::IoErrorKind::kInvalidInput, "data block restart interval may not be 0")));
  }
  // signbit also catches -0.0f, which a test for less than zero lets through.
  if (std::signbit(hash_ratio)) zv::panic(kFatalNegativeHashRatio);
  std::vector<uint8_t> buckets;
  if (hash_ratio > 0.0f) buckets.assign(bucket_count(hash_ratio, items.size()), kHashBucketFree);

  // `out` may already hold other bytes: positions are taken relative to this point, and a refused
  // key cuts the string back to it.
  const size_t base = out->size();
  std::vector<uint64_t> restarts;
  restarts.reserve(items.size() / restart_interval + 1);
  // Views the entry's own key and not the copy in `out`, whose bytes may move as the string grows.
  std::string_view restart_key;
  for (size_t i = 0; i < items.size(); ++i) {
    const InternalValue& e = items[i];
    std::string_view key = e.key.user_key.view();
    if (key.empty() || key.size() > kMaxUserKeyLength) {
      out->resize(base);
      return zv::make_unexpected(key_length_error(key.size()));
    }
    const uint64_t item_pos = out->size() - base;
    zv::coding::put_u8(out, static_cast<uint8_t>(e.key.value_type));
    varint::write_u64(out, e.key.seqno);
    if (i % restart_interval == 0) {
      restarts.push_back(item_pos);
      restart_key = key;
      varint::write_u16(out, static_cast<uint16_t>(key.size()));
      out->append(key);
    } else {
      // Measured against the restart key, not the previous key, so an item decodes with its
      // restart item alone. After restart key "apple", "apricot" is stored as 2 shared bytes, a
      // suffix length of 5 and "ricot".
      size_t shared = shared_prefix(key, restart_key);
      varint::write_u16(out, static_cast<uint16_t>(shared));
      varint::write_u16(out, static_cast<uint16_t>(key.size() - shared));
      out->append(key.substr(shared));
    }
    if (has_value_field(e.key.value_type)) {
      varint::write_u32(out, static_cast<uint32_t>(e.value.size()));
      out->append(e.value.view());
    }
    if (out->size() - base > kMaxBlockLength) break;  // refused below
    size_t interval = i / restart_interval;
    // The range check precedes the narrowing to one byte, which must stay distinct from the free
    // and conflict marks. Keys of later intervals get no bucket, so such an index is unusable:
    // position_for would take their free buckets for absence.
    if (!buckets.empty() && interval < kMaxHashedIntervals) {
      uint8_t& b = buckets[zv::xxh3_64(key.data(), key.size()) % buckets.size()];
      if (b == kHashBucketFree) {
        b = static_cast<uint8_t>(interval);
      } else if (b != kHashBucketConflict && b != interval) {
        // Two intervals meet in this bucket, through a hash collision or because versions of one
        // key cross a restart. The mark is final; keys of the same interval share a bucket without
        // conflict.
        b = kHashBucketConflict;
      }
    }
  }
  return finish_block_payload(out, base, restarts, restart_interval, buckets.empty() ? nullptr : &buckets,
                              items.size());
}

TervikResult<std::optional<InternalValue>> DataBlock::point_read(std::string_view key,
                                                                 SeqNo snapshot) const {
  // The cursor is positioned where it was opened: a cursor is large, and the
  // moves of returning it through two results cost a read of a cached block
  // as much as its search.
  TervikResult<BlockCursor> cursor = BlockCursor::open(block_.data, BlockLayout::kData);
  if (!cursor.ok()) return zv::make_unexpected(std::move(cursor).error());
  ZV_ASSIGN_OR_RETURN(bool may_hold, position_for(*cursor, key));
  if (!may_hold) return std::optional<InternalValue>();
  return point_find(*cursor, key, snapshot);
}

TervikResult<bool> DataBlock::position_for(BlockCursor& cursor, std::string_view key) {
  const BlockTrailer& t = cursor.trailer();
  bool positioned = false;
  if (t.hash_bucket_count != 0) {
    uint64_t bucket = zv::xxh3_64(key.data(), key.size()) % t.hash_bucket_count;
    uint8_t b = static_cast<uint8_t>(cursor.payload()[t.hash_index_offset + bucket]);
    // Each key of an indexed block has marked its bucket, so a free one proves absence without
    // decoding an item.
    if (b == kHashBucketFree) return false;
    if (b != kHashBucketConflict) {
      // All keys hashing to this bucket lie in interval b, but `key` itself may not be among them;
      // the later search compares keys.
      ZV_TRY(cursor.start_front_at_interval(b));
      positioned = true;
    }
  }
  // Reached without a hash index or on a conflict, where the bucket names no interval.
  if (!positioned) ZV_TRY(cursor.start_front_before(key));
  cursor.prefetch_front();
  return true;
}

TervikResult<std::optional<BlockCursor>> DataBlock::point_seek(std::string_view key) const {
  using Out = std::optional<BlockCursor>;
  ZV_ASSIGN_OR_RETURN(BlockCursor cursor, BlockCursor::open(block_.data, BlockLayout::kData));
  ZV_ASSIGN_OR_RETURN(bool may_hold, position_for(cursor, key));
  if (!may_hold) return Out();
  return Out(std::move(cursor));
}

TervikResult<std::optional<InternalValue>> DataBlock::point_find(const BlockCursor& cursor,
                                                                 std::string_view key,
                                                                 SeqNo snapshot,
                                                                 BlockCursor::Place* place) {
  using Out = std::optional<InternalValue>;
  ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, cursor.find_visible(key, snapshot, place));
  if (!item) return Out();
  return Out(InternalValue(InternalKey(cursor.key_of(*item), item->seqno, item->value_type),
                           cursor.value_of(*item)));
}

std::optional<InternalValue> DataBlock::read_at(uint32_t restart_pos, uint32_t item_pos,
                                                std::string_view key, SeqNo snapshot) const {
  TervikResult<BlockCursor> cursor = BlockCursor::open(block_.data, BlockLayout::kData);
  if (!cursor.ok()) return std::nullopt;
  const std::optional<BlockItem> item = cursor->item_at(restart_pos, item_pos);
  // The place is only a hint, so seqno and key are both checked again. An entry with seqno 5 is
  // hidden from snapshot 5 and visible to snapshot 6.
  if (!item || item->seqno >= snapshot || cursor->compare_key(*item, key) != 0) return std::nullopt;
  return InternalValue(InternalKey(cursor->key_of(*item), item->seqno, item->value_type),
                       cursor->value_of(*item));
}

TervikResult<DataBlockDecoder> DataBlock::decoder() const { return DataBlockDecoder::open(block_); }

TervikResult<DataBlockDecoder> DataBlockDecoder::open(const Block& block) {
  ZV_ASSIGN_OR_RETURN(BlockCursor cursor, BlockCursor::open(block.data, BlockLayout::kData));
  return DataBlockDecoder(std::move(cursor));
}

DataBlockDecoder::Step DataBlockDecoder::materialize(
    TervikResult<std::optional<BlockItem>> item) const {
  if (!item.ok()) return zv::make_unexpected(std::move(item).error());
  if (!*item) return std::optional<InternalValue>();
  const BlockItem& it = **item;
  return std::optional<InternalValue>(InternalValue(
      InternalKey(cursor_.key_of(it), it.seqno, it.value_type), cursor_.value_of(it)));
}

// Both directions advance the same cursor, so an item taken from one end is gone for the other.
DataBlockDecoder::Step DataBlockDecoder::next() { return materialize(cursor_.next()); }
DataBlockDecoder::Step DataBlockDecoder::next_back() { return materialize(cursor_.next_back()); }

TervikResult<bool> DataBlockDecoder::seek(std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, cursor_.seek(key, false));
  // False can still leave the front on an item: seeking "b" over "a" and "c" returns false, and
  // next() then gives "c".
  return item.has_value() && cursor_.compare_key(*item, key) == 0;
}

TervikResult<bool> DataBlockDecoder::seek_exclusive(std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, cursor_.seek(key, true));
  return item.has_value();
}

TervikResult<bool> DataBlockDecoder::seek_upper(std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, cursor_.seek_upper(key, false));
  return item.has_value() && cursor_.compare_key(*item, key) == 0;
}

TervikResult<bool> DataBlockDecoder::seek_upper_exclusive(std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, cursor_.seek_upper(key, true));
  return item.has_value();
}

}  // namespace tervik
