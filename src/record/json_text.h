// The JSON string form every JSON writer of the system shares (export lines,
// audit lines): quotation mark and reverse solidus escaped, the five named
// control escapes, other bytes below 0x20 as \u00XX in lower-case hex, and
// everything else (0x7F, the solidus, non-ASCII text) unchanged. Pure.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// Appends `s` as a quoted JSON string. A byte sequence that is not UTF-8 is
// written as U+FFFD, so the output is always valid UTF-8.
void append_json_string(std::string* out, std::string_view s);

}  // namespace zv
