// The lexical primitives of VOV, read straight from the query text (there is
// no token list): whitespace, exact tokens, identifiers and aliases, string
// literals, numbers, literal values and comparison operators, and the
// ParseError every one of them gives. A primitive is a pure function from the
// remaining text to a value with the text after it, or a ParseError; any
// number of threads may call them at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "src/foundation/node_id.h"
#include "src/record/field_value.h"
#include "src/record/validation.h"

namespace zv::vov {

// Recoverable errors let an enclosing alternative try its next choice and an
// optional clause be skipped; a failure ends the whole parse at once.
enum class ParseSeverity : uint8_t { kError = 0, kFailure = 1 };

enum class ParseCode : uint8_t {
  kTag,     // no exact token, identifier start or operator; unterminated literal
  kChar,    // no single-character token; no opening quote
  kDigit,   // no digits where an unsigned integer is required
  kMapRes,  // an unsigned integer too large for its width
  kNot,     // a timestamp followed by ".", "e" or "E"
  kFloat,   // no float form (recoverable); an exponent without digits (fatal)
  kVerify,  // a reserved word as alias; the statement bounds and checks (fatal)
  kEof,     // text left unread after a statement (given by the executor)
};

// "Tag", "Char", "Digit", "MapRes", "Not", "Float", "Verify", "Eof".
std::string_view parse_code_name(ParseCode code);

// `input` views the text being parsed (the rest of it where the failing
// primitive stood, after the whitespace it skips first): the error must not
// outlive that text.
struct ParseError {
  ParseSeverity severity = ParseSeverity::kError;
  std::string_view input;
  ParseCode code = ParseCode::kTag;

  static ParseError error(std::string_view input, ParseCode code) {
    return {ParseSeverity::kError, input, code};
  }
  static ParseError failure(std::string_view input, ParseCode code) {
    return {ParseSeverity::kFailure, input, code};
  }
  bool fatal() const { return severity == ParseSeverity::kFailure; }
};

// A primitive's value and the text after it.
template <class T>
struct Parsed {
  T value;
  std::string_view rest;
};

template <class T>
using ParseResult = Result<Parsed<T>, ParseError>;
// A token has no value: success is the text after it.
using TokenResult = Result<std::string_view, ParseError>;

// The tokens that hold more than one byte or no letters.
inline constexpr std::string_view kRankByToken = "RANK BY";
inline constexpr std::string_view kNodeRefToken = "NODE#";
inline constexpr std::string_view kThreadRefToken = "THREAD#";
inline constexpr std::string_view kEdgeOpenToken = "--\"";
inline constexpr std::string_view kEdgeCloseToken = "\"-->";
inline constexpr std::string_view kRangeToken = "..";

// The words no alias may be, in byte order (some no statement uses).
inline constexpr std::array<std::string_view, 32> kReservedWords = {
    "AND",    "AS",     "DELETE", "DESC",    "FETCH",  "FROM",   "INSERT",      "JOIN",
    "LIMIT",  "MATCH",  "MESSAGE", "OF",     "ON",     "PROFILE", "RANK",       "RELATE",
    "ROLE",   "SELECT", "SET",    "SIGUE",   "SYSTEM", "TEMPERATURE", "TIMEOUT", "TIPO",
    "TO",     "TYPE",   "UPDATE", "USER",    "VECTOR", "WEIGHT", "WHERE",       "WITH"};

// Whole, case-sensitive match against kReservedWords.
bool is_reserved_word(std::string_view word);

// Space, tab, line feed and carriage return only.
inline bool is_vov_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view skip_whitespace(std::string_view text);

// Every primitive but string_literal skips whitespace before and, on success,
// after what it reads. No word boundary is checked after a token.
TokenResult exact_token(std::string_view text, std::string_view token);
TokenResult char_token(std::string_view text, char c);
ParseResult<std::string> identifier(std::string_view text);
ParseResult<std::string> alias_name(std::string_view text);
// At the very first byte; no whitespace is skipped on either side.
ParseResult<std::string> string_literal(std::string_view text);
ParseResult<std::string> quoted_text(std::string_view text);
ParseResult<uint32_t> u32_number(std::string_view text);
ParseResult<uint64_t> timestamp_number(std::string_view text);
ParseResult<NodeId> node_id_number(std::string_view text);
ParseResult<float> f32_number(std::string_view text);
ParseResult<FieldValue> field_value(std::string_view text);
ParseResult<FilterOp> compare_op(std::string_view text);

}  // namespace zv::vov
