/*
 * Turns the bytes of a dump into write requests, checking them front to back and returning at the
 * first failure. Input that ends inside the header is an I/O error; every other refusal is a
 * validation error naming the part at fault.
 */
#include "src/sdk/dump_format.h"

#include <string>

#include "platform/coding.h"
#include "platform/file.h"
#include "platform/utf8.h"

namespace zv {
namespace {

ZolvaError short_dump_header() {
  return ZolvaError::io(IoError(IoErrorKind::kUnexpectedEof, kShortReadMessage));
}

// The reader's own message, without the Serialization prefix.
std::string reader_message(const ZolvaError& e) {
  // Any other kind of error, or a Serialization error with no inner error, keeps its full message.
  if (const auto* s = e.as<ZolvaError::Serialization>(); s != nullptr && s->error != nullptr) {
    return s->error->message();
  }
  return e.message();
}

}  // namespace

ZolvaResult<ParsedDump> parse_dump(std::string_view bytes) {
  if (bytes.size() < kDumpMagic.size()) return make_unexpected(short_dump_header());
  const std::string_view magic = bytes.substr(0, kDumpMagic.size());
  if (magic != kDumpMagic) {
    std::string reason = "invalid magic bytes: expected ZDBJSON\\n, got ";
    reason.append(is_valid_utf8(magic) ? magic : std::string_view("??"));
    return make_unexpected(ZolvaError::validation("header", std::move(reason)));
  }
  if (bytes.size() == kDumpMagic.size()) return make_unexpected(short_dump_header());
  const uint8_t version = static_cast<uint8_t>(bytes[kDumpMagic.size()]);
  if (version != kDumpFormatVersion) {
    return make_unexpected(ZolvaError::validation(
        "version", "unsupported format version: " + std::to_string(version)));
  }
  // Tested after the version, so 10 bytes with version 2 report the version, while 10 bytes with
  // version 1 report a short header.
  if (bytes.size() < kDumpHeaderBytes) return make_unexpected(short_dump_header());
  ParsedDump dump;
  // The count starts at byte 9, after 8 magic bytes and the version, and ends at 17, where the
  // body begins.
  dump.record_count = coding::get_u64_le(bytes.data() + kDumpMagic.size() + 1);
  auto records = MemoryInput::read_json_list(bytes.substr(kDumpHeaderBytes));
  if (!records.ok()) {
    return make_unexpected(ZolvaError::validation(
        "body", "JSON deserialization failed: " + reader_message(records.error())));
  }
  if (records->size() != dump.record_count) {
    return make_unexpected(ZolvaError::validation(
        "count", "declared " + std::to_string(dump.record_count) + " records but got " +
                     std::to_string(records->size())));
  }
  dump.records = std::move(*records);
  return dump;
}

}  // namespace zv
