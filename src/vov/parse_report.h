// The report of a failed statement parse: where the error stands (byte
// position, line and column) and the message the caller sees, ready to become
// the VovParse error. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/foundation/error.h"
#include "src/vov/lexer.h"

namespace zv::vov {

inline constexpr std::string_view kAsOfTwiceMessage = "AS OF specified more than once";

struct ParseReport {
  uint64_t pos = 0;   // bytes of the parsed text before the error's input
  uint64_t line = 1;  // 1 + line feeds before pos; carriage returns do not count
  uint64_t col = 1;   // bytes since the last line feed before pos; 0 is reported as 1
  std::string msg;

  bool operator==(const ParseReport&) const = default;
};

// 'Error { input: "<input>", code: <code> }', the input quoted with every
// byte outside valid UTF-8 escaped, so the text is valid UTF-8.
std::string render_parse_error(const ParseError& error);

// The report of `error` against the text it was parsed from (the query
// without its leading whitespace), whose suffix its input is.
ParseReport parse_report(std::string_view text, const ParseError& error);

// The report as ZolvaError::vov_parse(msg, line, col).
ZolvaError parse_report_error(std::string_view text, const ParseError& error);

}  // namespace zv::vov
