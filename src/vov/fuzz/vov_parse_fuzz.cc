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
#include "src/vov/parser.h"

namespace {

constexpr std::string_view kFragments[] = {
    // Statement and clause words, roles, node references.
    "MATCH", "FROM", "SELECT", "INSERT", "UPDATE", "DELETE", "RELATE", "MESSAGE", "SET", "TO", "SIGUE",
    "TYPE", "AS", "OF", "AS OF", "WHERE", "AND", "FETCH", "RANK BY", "DESC", "WITH", "TEMPERATURE",
    "ROLE", "PROFILE", "JOIN", "ON", "VECTOR", "WEIGHT", "SYSTEM", "USER", "ASSISTANT", "NODE#",
    "THREAD#", "LIMIT", "TIPO", "OR",
    // Lower-case words.
    "keyword", "vector", "hybrid", "rrf_k", "candidate_k", "min", "true", "false", "null", "select",
    // Punctuation.
    "*", "~", "..", "=", "==", "!=", "<", "<=", ">", ">=", "<>", ",", "(", ")", "{", "}", "[", "]",
    "--\"", "\"-->", "\"", "\\", "#", ".",
    // Names, numbers and literals.
    "Person", "p", "p.name", "_x", "n#1", "age", "ANDY", "2a", "0", "7", "42", "007", "-0", "12.5",
    ".5", "5.", "+5", "1e3", "1e", "2.5E+", "3ex", "nan", "INF", "infinity", "-inf", "4294967296",
    "18446744073709551616", "9223372036854775808", "340282366920938463463374607431768211456",
    "1700000000000", "\"knows\"", "\"a\\qb\"", "\"a\\\"b\"", "\"\\", "\"\"", "\"open",
    // Whitespace and bytes that are no whitespace.
    " ", "\t", "\n", "\r", "\xC2\xA0", "\xFF", std::string_view("\0", 1),
    // Pieces of whole statements.
    "MATCH Person SIGUE 1..3 \"knows\" TYPE Person AS friend f",
    "WHERE age >= 30 AND bio ~ \"graphs\" AND emb ~ \"graphs\", min = 0.8",
    "FETCH name, age RANK BY age DESC WITH TEMPERATURE 0.2 ROLE \"analyst\"",
    "PROFILE hybrid rrf_k 60 candidate_k 100", "AS OF 1700000000000",
    "SELECT name FROM Person p JOIN Company c ON p.company_id = c.id",
    "b = (SELECT id FROM T WHERE a = 1", "INSERT NODE#42 TYPE Person {age = 31, code = 7}",
    "UPDATE NODE#1 SET VECTOR [1, 2.5]", "RELATE NODE#1 --\" knows \"--> NODE#2 WEIGHT 0.5",
    "INSERT MESSAGE USER \"hi\" TO THREAD#9", "DELETE NODE#7",
};
constexpr size_t kFragmentCount = sizeof(kFragments) / sizeof(kFragments[0]);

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
  const bool tokens = (data[0] & 1) != 0;
  ++data;
  --size;
  std::string text;
  if (!tokens) {
    text.assign(reinterpret_cast<const char*>(data), size);
  } else {
    // Each byte: the fragment, and whether a blank follows it.
    for (size_t k = 0; k < size; ++k) {
      text += kFragments[(data[k] >> 1) % kFragmentCount];
      if (data[k] & 1) text += ' ';
    }
  }
  parse_and_check(text);
  return 0;
}
