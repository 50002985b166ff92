// The value readers of the record kinds: lists, vectors, sparse vectors,
// date-times, confidence classes, tagged field values and metadata.
#include <string>
#include <vector>

#include "src/record/json_messages.h"
#include "src/record/json_reader.h"

namespace zv {

using namespace json_msg;

namespace {

// Reads a JSON array of one element kind; `want` names the array kind.
template <class T, class Read>
bool read_array_of(JsonDeserializer& d, std::vector<T>* out, Read&& read) {
  d.skip_ws();
  if (d.peek() != '[') return d.fail_invalid_type(kJsonWantSequence);
  if (!d.open_array()) return false;
  // Cleared only once the bracket has been taken, so a value of the wrong type leaves the caller's
  // list as it was. An error further on leaves the elements read up to then.
  out->clear();
  bool first = true;
  for (;;) {
    bool more = false;
    if (!d.array_next(&first, &more)) return false;
    if (!more) return true;
    T v{};
    if (!read(&v)) return false;
    out->push_back(std::move(v));
  }
}

}  // namespace

bool JsonDeserializer::read_string_list(std::vector<std::string>* out) {
  return read_array_of(*this, out, [this](std::string* v) { return read_string(v); });
}

// Reads the same array form as read_array_of, but with a short cut past array_next for densely
// written numbers. Both ways end in read_f32, so the number itself is checked alike.
bool JsonDeserializer::read_vector(std::vector<float>* out) {
  skip_ws();
  if (peek() != '[') return fail_invalid_type(kJsonWantSequence);
  if (!open_array()) return false;
  out->clear();
  bool first = true;
  for (;;) {
    // The writer's form, "[x,y,...]" without blanks, goes straight from one
    // element to the next; anything else takes the general separator rules.
    const int c = peek();
    // For "[1,-2]" the first element goes through array_next, then the comma followed by "-" takes
    // the short cut. With "1, 2" or "1,]" the byte after the comma is no digit or minus sign, and
    // array_next gets the comma still unread. The size check comes before the look-ahead because
    // the text may end at the comma.
    const bool plain_next = !first && c == ',' && pos_ + 1 < s_.size() &&
                            (s_[pos_ + 1] == '-' || (s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9'));
    if (plain_next) {
      ++pos_;
    } else {
      bool more = false;
      if (!array_next(&first, &more)) return false;
      if (!more) return true;
    }
    float v = 0;
    if (!read_f32(&v)) return false;
    out->push_back(v);
  }
}

// Walks the members itself instead of using object_next, because a name here has to be parsed as a
// number and not as a string. It must therefore call leave() at the closing brace to give back the
// level open_object took.
bool JsonDeserializer::read_sparse_vector(SparseVector* out) {
  skip_ws();
  if (peek() != '{') return fail_invalid_type(kJsonWantMap);
  if (!open_object()) return false;
  out->clear();
  bool first = true;
  for (;;) {
    skip_ws();
    if (at_end()) return fail_here(std::string(kEofObject));
    char c = s_[pos_];
    if (c == '}') {
      ++pos_;
      leave();
      return true;
    }
    // A comma is needed before each member but the first. The byte after it is loaded into c
    // again, since the quote check below must see the start of the name; in {"1":0.5,} that byte
    // is the brace, which gives the trailing comma error.
    if (!first) {
      if (c != ',') return fail_here(std::string(kExpectedObjectCommaOrEnd));
      ++pos_;
      skip_ws();
      if (at_end()) return fail_here(std::string(kEofValue));
      c = s_[pos_];
      if (c == '}') return fail_here(std::string(kTrailingComma));
    }
    first = false;
    if (c != '"') return fail_here(std::string(kKeyMustBeString));
    ++pos_;
    // The dimension is a JSON number standing inside the quotes.
    if (at_end()) return fail_here(std::string(kEofValue));
    const char d = s_[pos_];
    // A minus sign is let through so that a name such as "-3" is read as a number and then refused
    // by the u32 check, not reported as something that is no number.
    if (d != '-' && (d < '0' || d > '9')) return fail_here(std::string(kExpectedNumericKey));
    Number n;
    if (!read_number(&n)) return false;
    // The range is checked before the narrowing cast below: 4294967295 is the largest dimension
    // taken, while 4294967296 would wrap to 0 and overwrite the weight of that dimension.
    if (n.kind != Number::Kind::kUnsigned || n.u > UINT32_MAX) return number_want(n, kJsonWantU32);
    if (at_end()) return fail_here(std::string(kEofValue));
    // The closing quote must follow the number directly, so "12 " with a blank inside the quotes
    // is refused.
    if (s_[pos_] != '"') return fail_here(std::string(kExpectedQuote));
    ++pos_;
    if (!expect_colon()) return false;
    float w = 0;
    // The weight is read before the map is touched, so a bad weight adds no entry, though earlier
    // ones stay in the map.
    if (!read_f32(&w)) return false;
    (*out)[static_cast<uint32_t>(n.u)] = w;  // a repeated dimension keeps the later weight
  }
}

bool JsonDeserializer::read_datetime(DateTime* out) {
  skip_ws();
  if (peek() != '"') return fail_invalid_type(kWantDateTime);
  std::string_view text;
  if (!parse_string_at_quote(&text)) return false;
  Result<DateTime, DateTimeParseError> t = parse_datetime_with_reason(text);
  // The whole string has been read by now, so the error is placed at its last byte and not at the
  // character the date parser objected to.
  if (!t.ok()) return fail_last(std::string(datetime_parse_error_text(t.error())));
  *out = *t;
  return true;
}

// Reads the null that stands as the content of a variant without data, for confidence classes and
// field values alike.
bool JsonDeserializer::read_unit() {
  skip_ws();
  if (peek() == 'n') {
    ++pos_;
    return read_ident("ull");
  }
  return fail_invalid_type(kWantUnit);
}

bool JsonDeserializer::read_confidence_class(ConfidenceClass* out) {
  skip_ws();
  const int c = peek();
  // Shared by the bare and the object form. It has to run right after the name is read: fail_last
  // then points at the end of the name, and the view is still valid.
  auto by_name = [&](std::string_view name) {
    if (name == kAssertedText) {
      *out = ConfidenceClass::kAsserted;
      return true;
    }
    if (name == kDerivedText) {
      *out = ConfidenceClass::kDerived;
      return true;
    }
    return fail_last("unknown variant `" + std::string(name) + "`, expected " +
                     std::string(kConfidenceClassNames));
  };
  if (c == '"') {
    std::string_view name;
    return parse_string_at_quote(&name) && by_name(name);
  }
  if (c != '{') return c < 0 ? fail_here(std::string(kEofValue)) : fail_here(std::string(kExpectedValue));
  // The one-member object form: {"Derived": null}.
  if (!enter()) return false;
  // enter() only counts the nesting level, so the brace is stepped over here. The matching leave()
  // is on the success path alone, as the first error ends the reading.
  ++pos_;
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofValue));
  if (s_[pos_] == '}') return fail_here(std::string(kExpectedValue));
  if (s_[pos_] != '"') return fail_here(std::string(kKeyMustBeString));
  std::string_view name;
  // The steps run from left to right and stop at the first failure. The class is stored by by_name
  // before the null is read, so *out may already be set when this returns false.
  if (!parse_string_at_quote(&name) || !by_name(name) || !expect_colon() || !read_unit()) return false;
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofObject));
  // Exactly one member is allowed; a comma after the null fails here too.
  if (s_[pos_] != '}') return fail_here(std::string(kExpectedValue));
  ++pos_;
  leave();
  return true;
}

// Must be called straight after the name was read, because an unknown name is reported at the byte
// read last.
bool JsonDeserializer::variant_kind(std::string_view name, FieldKind* kind) {
  std::optional<FieldKind> k = field_kind_from_name(name);
  if (!k) {
    return fail_last("unknown variant `" + std::string(name) + "`, expected " +
                     std::string(kFieldKindNames));
  }
  *kind = *k;
  return true;
}

// The kind named in the text picks the reader; the JSON type of the content is not used to guess
// it. Each case reads into a local first, so *out changes only when the content was read in full.
bool JsonDeserializer::read_field_payload(FieldKind kind, FieldValue* out) {
  switch (kind) {
    case FieldKind::kString: {
      std::string v;
      if (!read_string(&v)) return false;
      *out = FieldValue::string(std::move(v));
      return true;
    }
    case FieldKind::kInt: {
      int64_t v = 0;
      if (!read_i64(&v)) return false;
      *out = FieldValue::integer(v);
      return true;
    }
    case FieldKind::kFloat: {
      double v = 0;
      if (!read_f64(&v)) return false;
      *out = FieldValue::floating(v);
      return true;
    }
    case FieldKind::kBool: {
      bool v = false;
      if (!read_bool(&v)) return false;
      *out = FieldValue::boolean(v);
      return true;
    }
    case FieldKind::kDateTime: {
      DateTime v;
      if (!read_datetime(&v)) return false;
      *out = FieldValue::date_time(v);
      return true;
    }
    case FieldKind::kListString: {
      std::vector<std::string> v;
      if (!read_string_list(&v)) return false;
      *out = FieldValue::list_string(std::move(v));
      return true;
    }
    case FieldKind::kListInt: {
      std::vector<int64_t> v;
      if (!read_array_of(*this, &v, [this](int64_t* x) { return read_i64(x); })) return false;
      *out = FieldValue::list_int(std::move(v));
      return true;
    }
    case FieldKind::kListFloat: {
      std::vector<double> v;
      if (!read_array_of(*this, &v, [this](double* x) { return read_f64(x); })) return false;
      *out = FieldValue::list_float(std::move(v));
      return true;
    }
    case FieldKind::kListBool: {
      // std::vector<bool> hands out no bool*, so the elements go one by one.
      std::vector<bool> v;
      // The same steps as read_array_of, which cannot be used here; a change to one belongs in the
      // other.
      skip_ws();
      if (peek() != '[') return fail_invalid_type(kJsonWantSequence);
      if (!open_array()) return false;
      bool first = true;
      for (;;) {
        bool more = false;
        if (!array_next(&first, &more)) return false;
        if (!more) break;
        bool b = false;
        if (!read_bool(&b)) return false;
        v.push_back(b);
      }
      *out = FieldValue::list_bool(std::move(v));
      return true;
    }
    case FieldKind::kListDateTime: {
      std::vector<DateTime> v;
      if (!read_array_of(*this, &v, [this](DateTime* x) { return read_datetime(x); })) return false;
      *out = FieldValue::list_date_time(std::move(v));
      return true;
    }
    // The kind without content may thus be written as its bare name or as an object whose one
    // member is null.
    case FieldKind::kNull:
      if (!read_unit()) return false;
      *out = FieldValue::null();
      return true;
  }
  // Every case above returns, so only a kind without a case gets here.
  return fail_last(std::string(kExpectedValue));
}

bool JsonDeserializer::read_field_value(FieldValue* out) {
  skip_ws();
  const int c = peek();
  if (c == '"') {
    // A bare name: only the variant without content may stand alone.
    std::string_view name;
    FieldKind kind;
    if (!parse_string_at_quote(&name) || !variant_kind(name, &kind)) return false;
    if (kind != FieldKind::kNull) {
      return fail_last("invalid type: " + std::string(kFoundUnitVariant) + ", expected " +
                       std::string(kWantNewtypeVariant));
    }
    *out = FieldValue::null();
    return true;
  }
  if (c != '{') return c < 0 ? fail_here(std::string(kEofValue)) : fail_here(std::string(kExpectedValue));
  // Counts one level per tagged value. In an import the record list is level 1, a record 2, its
  // metadata 3, a tagged value 4 and a list inside it 5.
  if (!enter()) return false;
  ++pos_;
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofValue));
  if (s_[pos_] == '}') return fail_here(std::string(kExpectedValue));
  if (s_[pos_] != '"') return fail_here(std::string(kKeyMustBeString));
  std::string_view name;
  FieldKind kind;
  // The name must be turned into its kind before the payload is read, since a string in the
  // payload may overwrite the buffer the view points into.
  if (!parse_string_at_quote(&name) || !variant_kind(name, &kind) || !expect_colon()) return false;
  if (!read_field_payload(kind, out)) return false;
  skip_ws();
  if (at_end()) return fail_here(std::string(kEofObject));
  if (s_[pos_] != '}') return fail_here(std::string(kExpectedValue));
  ++pos_;
  leave();
  return true;
}

bool JsonDeserializer::read_metadata(FieldMap* out) {
  skip_ws();
  if (peek() != '{') return fail_invalid_type(kJsonWantMap);
  if (!open_object()) return false;
  out->clear();
  bool first = true;
  // Lives across the loop and is moved from at each insert; the assign below gives it a definite
  // value again before it is used.
  std::string name;
  for (;;) {
    bool more = false;
    std::string_view view;
    if (!object_next(&first, &more, &view)) return false;
    if (!more) return true;
    name.assign(view.data(), view.size());  // the value's strings reuse the scratch buffer
    FieldValue v;
    if (!read_field_value(&v)) return false;
    out->insert_or_assign(std::move(name), std::move(v));  // a repeated name keeps the later value
  }
}

ZolvaResult<std::optional<SparseVector>> parse_sparse_vector_json(std::string_view text) {
  JsonDeserializer d(text);
  std::optional<SparseVector> out;
  // The text "null" gives no vector, while "{}" gives one that is present but empty. finish() runs
  // only after a successful read, so the error returned is the first one met.
  if (!d.read_optional(&out, [&d](SparseVector* v) { return d.read_sparse_vector(v); }) || !d.finish()) {
    return make_unexpected(d.error());
  }
  return out;
}

}  // namespace zv
