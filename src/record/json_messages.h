// The message texts of the JSON readers (json_reader.cc and
// json_value_readers.cc): the syntax errors and the fixed parts of the
// value errors. Constants only.
#pragma once

#include <string_view>

namespace zv::json_msg {

// The end-of-text messages differ by what the reader was waiting for. After a comma a value is
// due, so `[1,` gives this one, while `[1` gives the list one.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
// Used when a word begins like null, true or false but then departs from it, as in `nulx`.
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
// The doubled backslashes put the six characters of each escape into the message, not the control
// characters themselves.
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
// Covers both halves of a surrogate pair: a low half that comes first, and a high half followed by
// an escape that is no low half.
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kExpectedNumericKey = "invalid value: expected key to be a number in quotes";
// The next texts are fragments, not whole messages, so they carry no leading capital, final stop
// or position.
inline constexpr std::string_view kWantDateTime = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view kWantUnit = "unit";
inline constexpr std::string_view kWantNewtypeVariant = "newtype variant";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";
// The backquotes are part of the text, and the adjacent literals join without a break, so the
// space that ends the first piece is needed.
inline constexpr std::string_view kFieldKindNames =
    "one of `String`, `Int`, `Float`, `Bool`, `DateTime`, `ListString`, `ListInt`, "
    "`ListFloat`, `ListBool`, `ListDateTime`, `Null`";
inline constexpr std::string_view kConfidenceClassNames = "`Asserted` or `Derived`";

}  // namespace zv::json_msg
