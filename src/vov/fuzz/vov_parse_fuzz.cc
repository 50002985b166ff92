// Parses fuzzed statements and reports their failures. Half the inputs are
// raw text; the other half are read as token sequences (one byte picks a
// fragment: every token of the grammar, names, numbers, literals and pieces
// of whole statements), which reach deep into the grammar without a corpus.
// Checks: no crash or sanitizer finding; a failure reports 1 <= line,
// 1 <= col, a position within the text and a valid UTF-8 message; a success
// leaves a suffix of the text as its rest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "src/vov/parse_report.h"
#include "src/vov/fuzz/statement_text.h"
#include "src/vov/parser.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// `part` views the end of `text`.
bool is_suffix(std::string_view text, std::string_view part) {
  return part.size() <= text.size() && part.data() + part.size() == text.data() + text.size();
}

void check_report(std::string_view text, const zv::vov::ParseError& e) {
  check(is_suffix(text, e.input));
  const zv::vov::ParseReport r = zv::vov::parse_report(text, e);
  check(r.line >= 1 && r.col >= 1 && r.pos <= text.size() && r.col <= r.pos + 1);
  check(zv::is_valid_utf8(r.msg));
}

void parse_and_check(const std::string& text) {
  const auto r = zv::vov::parse_statement(text);
  if (!r) {
    check_report(text, r.error());
    return;
  }
  check(is_suffix(text, r->rest));
  // What the executor does with a rest that is not blank.
  if (!r->rest.empty()) check_report(text, zv::vov::ParseError::error(r->rest, zv::vov::ParseCode::kEof));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  parse_and_check(zv::vov::fuzz::statement_text(data, size));
  return 0;
}
