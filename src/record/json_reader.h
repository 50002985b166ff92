// JsonDeserializer: the strict, single-pass JSON reader shared by the readers
// of import records, export lines and stored sparse-vector text. It holds the
// input, the read position, a scratch buffer for strings with escapes and the
// nesting depth, and offers one value reader per kind those documents use
// (strings, numbers of each width, tagged field values, metadata, vectors,
// date-times, confidence classes) plus the array and object walks the struct
// readers build on. Values are built as the bytes go by; nothing is reserved
// from counts in the text and no syntax tree is kept.
//
// Readers return false on the first error and keep it (message and the byte
// where it was found); `error()` turns it into the Serialization error whose
// text ends with " at line L column C". One deserializer per text; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/foundation/error.h"
#include "src/record/datetime.h"
#include "src/record/field_value.h"
#include "src/record/validation.h"

namespace zv {

// Arrays and objects nest at most this deep, the outermost counted; entering
// one more fails with "recursion limit exceeded".
inline constexpr uint32_t kJsonMaxDepth = 127;

// Expectation texts of the "invalid type" and "invalid value" messages.
inline constexpr std::string_view kJsonWantString = "a string";
inline constexpr std::string_view kJsonWantBool = "a boolean";
inline constexpr std::string_view kJsonWantSequence = "a sequence";
inline constexpr std::string_view kJsonWantMap = "a map";
inline constexpr std::string_view kJsonWantF32 = "f32";
inline constexpr std::string_view kJsonWantF64 = "f64";
inline constexpr std::string_view kJsonWantI64 = "i64";
inline constexpr std::string_view kJsonWantU64 = "u64";
inline constexpr std::string_view kJsonWantU32 = "u32";

class JsonDeserializer {
 public:
  explicit JsonDeserializer(std::string_view text) : s_(text) {}

  JsonDeserializer(const JsonDeserializer&) = delete;
  JsonDeserializer& operator=(const JsonDeserializer&) = delete;

  // --- Position and tokens.
  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The byte at the position, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[pos_]); }

  // After the last value: only whitespace may follow ("trailing characters").
  bool finish();

  // --- Errors. Each returns false so a reader can `return fail...(...)`.
  // At the byte under the position (one about to be read).
  bool fail_here(std::string msg) { return fail_at(pos_, std::move(msg)); }
  // At the byte read last.
  bool fail_last(std::string msg) { return fail_at(pos_ > 0 ? pos_ - 1 : 0, std::move(msg)); }
  bool fail_at(size_t offset, std::string msg);
  // "invalid type: <what the value at the position is>, expected <want>";
  // reads as much of the value as it needs to name it.
  bool fail_invalid_type(std::string_view want);
  // "invalid length <index>, expected <want>".
  bool fail_invalid_length(size_t index, std::string_view want);
  // "missing field `<name>`" and "duplicate field `<name>`".
  bool fail_missing_field(std::string_view name);
  bool fail_duplicate_field(std::string_view name);

  // The kept error as the core's Serialization error with its position.
  ZolvaError error() const;

  // --- Structure walks. open_* expect the bracket under the position (after
  // skip_ws) and take one nesting level; the walks give it back at the
  // closing bracket.
  bool open_array();
  // Before each element: *more is false once "]" was read.
  bool array_next(bool* first, bool* more);
  bool open_object();
  // Before each member: reads its name (into the scratch buffer or a view of
  // the input, valid until the next string is read) and the colon; *more is
  // false once "}" was read.
  bool object_next(bool* first, bool* more, std::string_view* name);
  // Reads and drops any well-formed value (unknown members).
  bool skip_value();

  // Positional arrays: each element reader first looks at the separator;
  // once "]" was met every later element reports absent.
  struct Positional {
    bool first = true;
    bool ended = false;
  };
  bool positional_next(Positional* p, bool* present);
  // After the last field: the array must close ("trailing characters" for a
  // further element, "trailing comma" for a comma before "]").
  bool positional_close(Positional* p);

  // --- Value readers. Each skips leading whitespace itself.
  bool read_null_if_present(bool* was_null);  // true with *was_null at "null"
  bool read_string(std::string* out);
  // A string as a view (input or scratch buffer), valid until the next read.
  bool read_string_view(std::string_view* out);
  bool read_bool(bool* out);
  bool read_f32(float* out);
  bool read_f64(double* out);
  bool read_i64(int64_t* out);
  bool read_u64(uint64_t* out);
  bool read_u32(uint32_t* out);
  bool read_string_list(std::vector<std::string>* out);
  bool read_vector(std::vector<float>* out);
  bool read_sparse_vector(SparseVector* out);
  bool read_datetime(DateTime* out);
  bool read_confidence_class(ConfidenceClass* out);
  bool read_field_value(FieldValue* out);
  bool read_metadata(FieldMap* out);

  // Optional kinds: null gives none.
  template <class T, class Read>
  bool read_optional(std::optional<T>* out, Read&& read) {
    bool was_null = false;
    if (!read_null_if_present(&was_null)) return false;
    if (was_null) {
      out->reset();
      return true;
    }
    T v{};
    if (!read(&v)) return false;
    *out = std::move(v);
    return true;
  }

 private:
  // A number as read: an unsigned or negative integer, or a float (a number
  // with a fraction or exponent, -0, or an integer beyond 64 bits).
  struct Number {
    enum class Kind : uint8_t { kUnsigned, kNegative, kFloat } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool read_number(Number* n);
  // Scans the number's syntax; *is_float when it has a fraction or exponent.
  bool scan_number(bool* is_float);
  bool parse_string_at_quote(std::string_view* out);
  bool read_hex4(uint32_t* cp);
  bool read_ident(std::string_view rest);  // after its first byte was seen
  bool enter();
  void leave() { --depth_; }
  bool read_unit();
  bool expect_colon();
  // The kind of a variant name or the unknown-variant error.
  bool variant_kind(std::string_view name, FieldKind* kind);
  bool read_field_payload(FieldKind kind, FieldValue* out);
  bool number_want(const Number& n, std::string_view want);

  std::string_view s_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  std::string scratch_;
  bool failed_ = false;
  std::string err_msg_;
  size_t err_off_ = 0;
};

// The shape of a struct read in its object form (members by name, in any
// order, unknown ones dropped) or its positional form (an array of the
// members in declared order).
struct JsonStructShape {
  std::string_view expecting;            // "struct MemoryInput": what the whole value must be
  std::string_view expecting_elements;   // "struct MemoryInput with 12 elements"
  const std::string_view* names;         // member names in declared order
  size_t count;
  uint64_t positional_required;          // bit i: element i must be present
  const uint8_t* required_order;         // members the object form must hold, in check order
  size_t required_count;
};

// Reads one struct value with read_field(index), which reads the value of
// member `index` into the caller's struct; absent members keep whatever the
// caller's struct holds (its defaults).
template <class ReadField>
bool read_json_struct(JsonDeserializer& d, const JsonStructShape& shape, ReadField&& read_field) {
  d.skip_ws();
  const int c = d.peek();
  if (c == '[') {
    if (!d.open_array()) return false;
    JsonDeserializer::Positional p;
    for (size_t i = 0; i < shape.count; ++i) {
      bool present = false;
      if (!d.positional_next(&p, &present)) return false;
      if (!present) {
        if (shape.positional_required >> i & 1) return d.fail_invalid_length(i, shape.expecting_elements);
        continue;
      }
      if (!read_field(i)) return false;
    }
    return d.positional_close(&p);
  }
  if (c != '{') return d.fail_invalid_type(shape.expecting);
  if (!d.open_object()) return false;
  uint64_t seen = 0;
  size_t expected = 0;  // members usually come in declared order: try that one first
  bool first = true;
  for (;;) {
    bool more = false;
    std::string_view name;
    if (!d.object_next(&first, &more, &name)) return false;
    if (!more) break;
    size_t index = shape.count;
    if (expected < shape.count && shape.names[expected] == name) {
      index = expected;
    } else {
      for (size_t i = 0; i < shape.count; ++i) {
        if (shape.names[i] == name) {
          index = i;
          break;
        }
      }
    }
    if (index == shape.count) {
      if (!d.skip_value()) return false;
      continue;
    }
    if (seen >> index & 1) return d.fail_duplicate_field(shape.names[index]);
    seen |= uint64_t{1} << index;
    expected = index + 1;
    if (!read_field(index)) return false;
  }
  for (size_t k = 0; k < shape.required_count; ++k) {
    const uint8_t i = shape.required_order[k];
    if (!(seen >> i & 1)) return d.fail_missing_field(shape.names[i]);
  }
  return true;
}

// The text form of a stored sparse vector: null (absent) or an object of
// decimal dimensions to numbers, read as one whole document.
ZolvaResult<std::optional<SparseVector>> parse_sparse_vector_json(std::string_view text);

}  // namespace zv
