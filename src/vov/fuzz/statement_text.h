// The fuzz targets' reading of an input as one statement's text: half the
// inputs are raw text; the other half are token sequences (one byte picks a
// fragment: every token of the grammar, names, numbers, literals and pieces
// of whole statements), which reach deep into the grammar without a corpus.
// Fuzz-only; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::vov::fuzz {

inline constexpr std::string_view kFragments[] = {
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
inline constexpr size_t kFragmentCount = sizeof(kFragments) / sizeof(kFragments[0]);

// The first byte chooses raw text or fragments; for fragments, each later
// byte picks one and whether a blank follows it.
inline std::string statement_text(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const bool tokens = (data[0] & 1) != 0;
  ++data;
  --size;
  std::string text;
  if (!tokens) {
    text.assign(reinterpret_cast<const char*>(data), size);
    return text;
  }
  for (size_t k = 0; k < size; ++k) {
    text += kFragments[(data[k] >> 1) % kFragmentCount];
    if (data[k] & 1) text += ' ';
  }
  return text;
}

}  // namespace zv::vov::fuzz
