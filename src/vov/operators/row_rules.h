// The row rules that several plan operators share: the field key that joins
// and subquery filters look up, the relational test of a row value against
// an operand, the join equality and the sanitised namespace of the scan's
// entity test. Pure functions.
#pragma once

#include <string_view>

#include <string>
#include "src/record/field_value.h"
#include "src/record/validation.h"

namespace zv::vov {

// The part of a field name after its last "." (the whole name without one).
std::string_view field_key(std::string_view field);

// row_value OP operand: same variant only; String bytewise (a proper prefix
// first), Int signed, Float IEEE (NaN passes only Neq), Bool only Eq and
// Neq, Null only Eq; DateTime and list values never pass.
bool relational_test(const FieldValue& row_value, FilterOp op, const FieldValue& operand);

// The Eq column of the relational test.
inline bool join_equal(const FieldValue& a, const FieldValue& b) {
  return relational_test(a, FilterOp::kEq, b);
}

// A namespace as an entity name: "-" and "/" become "_", and one "_" goes in
// front unless the result starts with "_" or an ASCII letter ("" gives "_").
std::string sanitized_namespace(std::string_view ns);

}  // namespace zv::vov
