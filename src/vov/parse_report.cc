/*
 * Turns a ParseError into a position, line, column and message by measuring how much of the text
 * its remaining input leaves out.
 */
#include "src/vov/parse_report.h"

#include <algorithm>

#include "platform/debug_quote.h"

namespace zv::vov {

std::string render_parse_error(const ParseError& error) {
  return "Error { input: " + debug_quote(error.input, InvalidUtf8::kEscapeHex) +
         ", code: " + std::string(parse_code_name(error.code)) + " }";
}

ParseReport parse_report(std::string_view text, const ParseError& error) {
  ParseReport r;
  // The clamp keeps the unsigned subtraction from wrapping: an input longer than the text gives
  // position 0.
  r.pos = text.size() - std::min(error.input.size(), text.size());
  const std::string_view before = text.substr(0, r.pos);
  r.line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_lf = before.rfind('\n');
  // For "A\nBCD" failing at "D", pos is 4 and last_lf 1, so col is 2.
  r.col = last_lf == std::string_view::npos ? r.pos : r.pos - (last_lf + 1);
  if (r.col == 0) r.col = 1;
  if (error.fatal() && error.code == ParseCode::kVerify && error.input.starts_with("AS OF")) {
    r.msg = kAsOfTwiceMessage;
  } else {
    r.msg = (error.fatal() ? "Parsing Failure: " : "Parsing Error: ") + render_parse_error(error);
  }
  return r;
}

ZolvaError parse_report_error(std::string_view text, const ParseError& error) {
  ParseReport r = parse_report(text, error);
  return ZolvaError::vov_parse(std::move(r.msg), r.line, r.col);
}

}  // namespace zv::vov
