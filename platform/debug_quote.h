// Text quoted for diagnostic renderings (errors, metadata values, settings
// warnings): surrounding double quotes, with quotes, backslashes, NUL and C0
// and C1 control characters escaped. Shared by the core and the engines. Pure.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// What becomes of a byte that is not part of valid UTF-8.
enum class InvalidUtf8 {
  kPassThrough,  // written unchanged
  kEscapeHex,    // written as \x and two lower-case hex digits
};

// '"' and '\' are preceded by a backslash; line feed, carriage return and tab
// are \n, \r and \t; NUL is \0; other bytes below 0x20, 0x7F and the C1
// controls U+0080..U+009F are \u{..}. With kEscapeHex the result is valid
// UTF-8 whatever the input holds.
std::string debug_quote(std::string_view text, InvalidUtf8 invalid = InvalidUtf8::kPassThrough);

}  // namespace zv
