#include "src/record/json_text.h"

#include <array>

#include "platform/utf8.h"

namespace zv {
namespace {

// Which bytes go out unchanged: not a control character, quotation mark or
// reverse solidus, and (when the text is not valid UTF-8) below 0x80.
constexpr std::array<bool, 256> plain_bytes(bool high_plain) {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 256; ++b) t[b] = b != '"' && b != '\\' && (b < 0x80 || high_plain);
  return t;
}
constexpr std::array<bool, 256> kPlainInValid = plain_bytes(true);
constexpr std::array<bool, 256> kPlainInInvalid = plain_bytes(false);

}  // namespace

void append_json_string(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const bool valid = is_valid_utf8(s);
  const bool* plain = valid ? kPlainInValid.data() : kPlainInInvalid.data();
  size_t i = 0;
  while (i < s.size()) {
    // Bytes that need no escaping go out as one run rather than one by one.
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && !valid) {
      const Utf8Char ch = decode_utf8_at(s, i);
      append_utf8(out, ch.cp);
      i += ch.len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->push_back('"');
}

}  // namespace zv
