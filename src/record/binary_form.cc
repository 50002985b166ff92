/*
 * Decodes composite values by chaining the reader's smaller reads: a length varint first, then the
 * bytes it covers, then a check of the text. A failed step returns its error at once, and the
 * bytes consumed before it stay consumed.
 */
#include "src/record/binary_form.h"

#include <cstring>

#include "platform/utf8.h"

namespace zv {

void BinaryWriter::datetime(const DateTime& t) {
  // The text is at most 34 bytes, so its length varint is one byte: write a
  // placeholder, render in place, then patch the length.
  const size_t len_at = out_->size();
  // The position is kept as an index because the append below may move the buffer. For the epoch
  // the patched byte becomes 20.
  out_->push_back('\0');
  const size_t n = append_datetime_z(t, out_);
  (*out_)[len_at] = static_cast<char>(n);
}

BinResult<uint32_t> BinaryReader::varint_u32_slow() {
  // The 32-bit limit refuses larger values, so the cast below loses nothing.
  ZV_ASSIGN_OR_RETURN(uint64_t v, varint_bits(32));
  return static_cast<uint32_t>(v);
}

BinResult<bool> BinaryReader::option() {
  ZV_ASSIGN_OR_RETURN(uint8_t b, u8());
  if (b > 1) return bin_error(BinaryFormatErrorKind::kBadOption);
  return b == 1;
}

BinResult<int64_t> BinaryReader::zigzag() {
  ZV_ASSIGN_OR_RETURN(uint64_t u, varint_u64());
  return coding::zigzag_decode(u);
}

BinResult<double> BinaryReader::f64() {
  if (remaining() < 8) return bin_error(BinaryFormatErrorKind::kUnexpectedEnd);
  const double v = coding::get_f64_le(pos_);
  pos_ += 8;
  return v;
}

BinResult<std::string_view> BinaryReader::bytes() {
  ZV_ASSIGN_OR_RETURN(uint64_t n, varint_u64());
  return take(n);
}

BinResult<std::string_view> BinaryReader::str_view() {
  // The view points into the reader's input and must not outlive it; str() makes the copy.
  ZV_ASSIGN_OR_RETURN(std::string_view b, bytes());
  if (!is_valid_utf8(b)) return bin_error(BinaryFormatErrorKind::kBadUtf8);
  return b;
}

BinResult<std::string> BinaryReader::str() {
  ZV_ASSIGN_OR_RETURN(std::string_view b, str_view());
  return std::string(b);
}

BinResult<DateTime> BinaryReader::datetime() {
  ZV_ASSIGN_OR_RETURN(std::string_view b, bytes());
  if (!is_valid_utf8(b)) return bin_error(BinaryFormatErrorKind::kBadUtf8);
  std::optional<DateTime> t = parse_datetime(b);
  if (!t) return bin_error(BinaryFormatErrorKind::kDecodeCustom);
  return *t;
}

}  // namespace zv
