/*
 * Turns single journal entries into bytes and back. The encoders append fixed little-endian fields
 * to the caller's string, and both Item writers fill their header through one routine, so their
 * output agrees byte for byte. Decoding reads a tag, branches on it and pulls the rest from the
 * source, which then stands at the next entry. The length checks must run before encoding, because
 * the header writer narrows lengths with plain casts.
 */
#include "morva/src/journal/entry.h"

#include <lz4.h>

#include <bit>
#include <cstring>

#include "platform/coding.h"
#include "platform/file.h"
#include "platform/log.h"
#include "tervik/block/block.h"
#include "tervik/core/tag_parse.h"

namespace morva {
namespace {

constexpr const char* kJournalEntryLog = "morva::journal::entry";

zv::IoError invalid_input(const std::string& what) {
  return zv::IoError(zv::IoErrorKind::kInvalidInput, what);
}

// The little-endian bytes of v at p: one store on a little-endian machine,
// where a loop of byte stores is what the compiler would otherwise keep.
template <class T>
void store_le(char* p, T v) {
  // The header offsets 3, 11, 13 and 17 are not aligned for the integers stored there, so the
  // bytes are copied rather than written through a cast pointer.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(T));
  } else {
    // Low byte first: the 16-bit value 0x0102 is stored as 02, then 01.
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  }
}

zv::IoError short_read() { return zv::IoError(zv::IoErrorKind::kUnexpectedEof, zv::kShortReadMessage); }

}  // namespace

MorvaStatus check_journal_item(size_t key_length, size_t value_length, bool compress) {
  if (key_length > kJournalMaxKeyLength) {
    return zv::make_unexpected(invalid_input("key of " + std::to_string(key_length) +
                                             " bytes exceeds the journal's limit of 65535"));
  }
  if (value_length > kJournalMaxValueLength) {
    return zv::make_unexpected(invalid_input("value of " + std::to_string(value_length) +
                                             " bytes exceeds the journal's limit of 4294967295"));
  }
  // The codec's input limit is below 4 GiB - 1, so a value can pass the check above and still be
  // refused here. The same value is accepted when it is to be stored plain.
  if (compress && value_length > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return zv::make_unexpected(invalid_input("value of " + std::to_string(value_length) +
                                             " bytes is too long to compress"));
  }
  return {};
}

MorvaStatus check_journal_batch_size(uint64_t entries) {
  if (entries > kJournalMaxBatchEntries) {
    return zv::make_unexpected(invalid_input("batch of " + std::to_string(entries) +
                                             " entries exceeds the journal's limit of 4294967295"));
  }
  return {};
}

void encode_journal_start(std::string* out, uint32_t item_count, uint64_t seqno) {
  zv::coding::put_u8(out, static_cast<uint8_t>(JournalMarkerTag::kStart));
  zv::coding::put_u32_le(out, item_count);
  zv::coding::put_u64_le(out, seqno);
}

namespace {

// An Item's header: its tag, type and codec, then the keyspace and the key's,
// the value's and the stored value's lengths.
void write_item_header(char* header, uint64_t keyspace_id, size_t key_size, size_t value_size,
                       tervik::ValueType value_type, bool compress, size_t stored_size) {
  header[0] = static_cast<char>(JournalMarkerTag::kItem);
  header[1] = static_cast<char>(value_type);
  header[2] = static_cast<char>(compress ? tervik::CompressionType::kLz4 : tervik::CompressionType::kNone);
  store_le<uint64_t>(header + 3, keyspace_id);
  // The casts drop high bits silently: a key of 65536 bytes would be recorded with length 0, which
  // is why check_journal_item has to come first.
  store_le<uint16_t>(header + 11, static_cast<uint16_t>(key_size));
  store_le<uint32_t>(header + 13, static_cast<uint32_t>(value_size));
  store_le<uint32_t>(header + 17, static_cast<uint32_t>(stored_size));
}

}  // namespace

MorvaStatus encode_journal_item(std::string* out, uint64_t keyspace_id, std::string_view key,
                                std::string_view value, tervik::ValueType value_type,
                                bool compress, std::string* lz4_scratch) {
  std::string_view stored = value;
  // Compression runs before the first append, so a failure leaves out unchanged. The block is
  // stored even when it is larger than the value, since the caller has already chosen the codec.
  if (compress) {
    ZV_TRY(tervik::lz4_compress(value, lz4_scratch));
    stored = *lz4_scratch;
  }
  char header[kJournalItemHeaderSize];
  write_item_header(header, keyspace_id, key.size(), value.size(), value_type, compress, stored.size());
  out->append(header, sizeof(header));
  out->append(key);
  out->append(stored);
  return {};
}

char* write_plain_journal_item(char* at, uint64_t keyspace_id, std::string_view key,
                               std::string_view value, tervik::ValueType value_type) {
  write_item_header(at, keyspace_id, key.size(), value.size(), value_type, false, value.size());
  at += kJournalItemHeaderSize;
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  at += key.size();
  if (!value.empty()) std::memcpy(at, value.data(), value.size());
  // For a key of 2 bytes and a value of 3 this is 21 + 2 + 3 = 26 bytes past the starting
  // position.
  return at + value.size();
}

void encode_journal_end(std::string* out, uint64_t checksum) {
  zv::coding::put_u8(out, static_cast<uint8_t>(JournalMarkerTag::kEnd));
  zv::coding::put_u64_le(out, checksum);
  // The length is passed because the trailer is a plain array of four bytes without a terminating
  // zero.
  out->append(kJournalTrailer, sizeof(kJournalTrailer));
}

void encode_journal_clear(std::string* out, uint64_t keyspace_id) {
  zv::coding::put_u8(out, static_cast<uint8_t>(JournalMarkerTag::kClear));
  zv::coding::put_u64_le(out, keyspace_id);
}

zv::IoStatus MemoryJournalSource::read_exact(void* buf, size_t n) {
  // Comparing n with the bytes left cannot overflow, as pos_ + n could. A short read leaves buf
  // untouched but moves to the end, so remaining() is 0 afterwards.
  if (n > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return zv::make_unexpected(short_read());
  }
  if (n != 0) std::memcpy(buf, bytes_.data() + pos_, n);
  pos_ += n;
  return {};
}

namespace {

MorvaResult<JournalEntry> decode_item(JournalSource& src, zv::Xxh3Hasher64* hasher) {
  uint8_t header[kJournalItemHeaderSize];
  // The caller has already consumed the tag; it is put back here because the hash covers the whole
  // header.
  header[0] = static_cast<uint8_t>(JournalMarkerTag::kItem);
  // Type and codec are read and checked one at a time, so a bad byte is reported as an invalid tag
  // even when the data ends right after it.
  ZV_TRY(src.read_exact(header + 1, 1));
  ZV_ASSIGN_OR_RETURN(tervik::ValueType value_type, tervik::parse_value_type(header[1]));
  ZV_TRY(src.read_exact(header + 2, 1));
  ZV_ASSIGN_OR_RETURN(tervik::CompressionType compression,
                      tervik::parse_compression_type(header[2]));
  ZV_TRY(src.read_exact(header + 3, kJournalItemHeaderSize - 3));
  JournalItem item;
  item.value_type = value_type;
  item.compression = compression;
  item.keyspace_id = zv::coding::get_u64_le(header + 3);
  const uint16_t key_len = zv::coding::get_u16_le(header + 11);
  const uint32_t value_len = zv::coding::get_u32_le(header + 13);
  const uint32_t stored_len = zv::coding::get_u32_le(header + 17);
  // A length beyond the end is a torn or damaged entry: fail before
  // allocating what the damaged header asks for.
  if (static_cast<uint64_t>(key_len) + stored_len > src.remaining()) {
    // The sum tested above is 64 bits wide. In 32 bits, a key length of 1 and a stored length of
    // 0xFFFFFFFF would wrap to 0 and pass.
    return zv::make_unexpected(MorvaError(short_read()));
  }
  item.key.resize(key_len);
  ZV_TRY(src.read_exact(item.key.data(), key_len));
  std::string stored(stored_len, '\0');
  ZV_TRY(src.read_exact(stored.data(), stored_len));
  // Hashing waits until the whole item has been read, so a cut item leaves the hasher as it was.
  // It comes before decompression because the checksum covers the stored bytes, not the value.
  if (hasher != nullptr) {
    hasher->update(header, sizeof(header));
    hasher->update(item.key);
    hasher->update(stored);
  }
  if (compression == tervik::CompressionType::kLz4) {
    auto value = tervik::lz4_decompress(stored, value_len);
    if (!value.ok()) {
      // The returned error names only the codec, so the cause is kept in the log.
      ZV_ERROR(kJournalEntryLog, "LZ4 decompression failed: " + value.error().debug_string());
      return zv::make_unexpected(MorvaError::decompress(tervik::CompressionType::kLz4));
    }
    if (value->size() != value_len) {
      ZV_ERROR(kJournalEntryLog, "Decompressed size does not match expected value size");
      return zv::make_unexpected(MorvaError::decompress(tervik::CompressionType::kLz4));
    }
    item.value.assign(value->view());
  } else {
    item.value = std::move(stored);
  }
  return JournalEntry(std::move(item));
}

}  // namespace

// An empty source fails as a short read, not as a clean end, so a caller looping over entries has
// to test remaining() first.
MorvaResult<JournalEntry> decode_journal_entry(JournalSource& src, zv::Xxh3Hasher64* hasher) {
  uint8_t tag = 0;
  ZV_TRY(src.read_exact(&tag, 1));
  switch (tag) {
    case static_cast<uint8_t>(JournalMarkerTag::kStart): {
      uint8_t b[12];
      ZV_TRY(src.read_exact(b, sizeof(b)));
      return JournalEntry(JournalStart{zv::coding::get_u32_le(b), zv::coding::get_u64_le(b + 4)});
    }
    case static_cast<uint8_t>(JournalMarkerTag::kItem):
      return decode_item(src, hasher);
    case static_cast<uint8_t>(JournalMarkerTag::kEnd): {
      uint8_t b[12];
      ZV_TRY(src.read_exact(b, sizeof(b)));
      // The trailer follows the 8 checksum bytes. The checksum is returned without being compared;
      // matching it against the hasher's digest is left to the caller.
      if (std::memcmp(b + 8, kJournalTrailer, sizeof(kJournalTrailer)) != 0) {
        return zv::make_unexpected(MorvaError::invalid_trailer());
      }
      return JournalEntry(JournalEnd{zv::coding::get_u64_le(b)});
    }
    case static_cast<uint8_t>(JournalMarkerTag::kClear): {
      uint8_t b[kJournalClearSize];
      b[0] = tag;
      ZV_TRY(src.read_exact(b + 1, 8));
      if (hasher != nullptr) hasher->update(b, sizeof(b));
      return JournalEntry(JournalClear{zv::coding::get_u64_le(b + 1)});
    }
    default:
      return zv::make_unexpected(MorvaError::invalid_tag(kJournalMarkerTagName, tag));
  }
}

}  // namespace morva
