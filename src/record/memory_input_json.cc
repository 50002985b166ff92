// The reader of import records: a JSON array of MemoryInput values, as dump
// bodies hold them.
#include <array>

#include "src/record/json_reader.h"
#include "src/record/memory_input.h"

namespace zv {
namespace {

constexpr std::string_view kExpectInput = "struct MemoryInput";
constexpr std::string_view kExpectInputElements = "struct MemoryInput with 12 elements";

// A member's place here is its index everywhere: the position in the array form, the bit in the
// required mask, the entry in the required order and the case in read_input_field. Moving or
// inserting a name means changing all of them.
constexpr std::array<std::string_view, 12> kInputMembers = {
    "namespace",   "key",         "payload",          "metadata",   "vector",       "sparse_vector",
    "ttl_ms",      "valid_at_ms", "confidence_class", "confidence", "derived_from", "quarantine"};

// Positional elements 0-4 and 6 must be present (a record of five elements
// therefore fails at element 6); 5 and 7-11 may be left out.
constexpr uint64_t kInputPositionalRequired = 0b101'1111;
// The object form needs only these four, and the first one absent in this order is reported:
// {"key":"k"} fails on `namespace`. The vector and ttl_ms, which the array form must hold, may be
// left out of an object.
constexpr uint8_t kInputRequiredOrder[] = {0, 1, 2, 3};

// The shortest array form is seven elements, such as ["n","k","p",{},null,null,5]; element 5 may
// be null but has to be written to reach element 6.
constexpr JsonStructShape kInputShape{kExpectInput,
                                      kExpectInputElements,
                                      kInputMembers.data(),
                                      kInputMembers.size(),
                                      kInputPositionalRequired,
                                      kInputRequiredOrder,
                                      sizeof kInputRequiredOrder};

// Members read through read_optional accept null as none; the others, quarantine included, go
// straight to their value reader.
bool read_input_field(JsonDeserializer& d, size_t index, MemoryInput* in) {
  switch (index) {
    case 0: return d.read_string(&in->ns);
    case 1: return d.read_string(&in->key);
    case 2: return d.read_string(&in->payload);
    case 3: return d.read_metadata(&in->metadata);
    case 4: return d.read_optional(&in->vector, [&d](std::vector<float>* v) { return d.read_vector(v); });
    case 5:
      return d.read_optional(&in->sparse_vector, [&d](SparseVector* v) { return d.read_sparse_vector(v); });
    case 6: return d.read_optional(&in->ttl_ms, [&d](uint64_t* v) { return d.read_u64(v); });
    case 7: return d.read_optional(&in->valid_at_ms, [&d](uint64_t* v) { return d.read_u64(v); });
    case 8:
      return d.read_optional(&in->confidence_class,
                             [&d](ConfidenceClass* v) { return d.read_confidence_class(v); });
    case 9: return d.read_optional(&in->confidence, [&d](float* v) { return d.read_f32(v); });
    case 10:
      return d.read_optional(&in->derived_from,
                             [&d](std::vector<std::string>* v) { return d.read_string_list(v); });
    case 11: return d.read_bool(&in->quarantine);
  }
  // Not reached from read_json_struct, which passes only indexes below the member count.
  return false;
}

bool read_input_list(JsonDeserializer& d, std::vector<MemoryInput>* out) {
  d.skip_ws();
  if (d.peek() != '[') return d.fail_invalid_type(kJsonWantSequence);
  if (!d.open_array()) return false;
  bool first = true;
  for (;;) {
    bool more = false;
    if (!d.array_next(&first, &more)) return false;
    if (!more) break;
    MemoryInput in;  // absent members keep these defaults
    if (!read_json_struct(d, kInputShape, [&](size_t i) { return read_input_field(d, i, &in); })) {
      return false;
    }
    out->push_back(std::move(in));
  }
  // Run after the closing bracket, so further text behind the list fails the whole read.
  return d.finish();
}

}  // namespace

ZolvaResult<std::vector<MemoryInput>> MemoryInput::read_json_list(std::string_view text) {
  JsonDeserializer d(text);
  std::vector<MemoryInput> out;
  // Records read before the error are dropped with the local list, so the caller gets either all
  // of them or the error.
  if (!read_input_list(d, &out)) return make_unexpected(d.error());
  return out;
}

}  // namespace zv
