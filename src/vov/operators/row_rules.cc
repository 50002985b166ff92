/*
 * Decides how field values compare and how names are normalised for the operators. A relational
 * test first demands equal kinds, then reduces strings and integers to a three-way result read by
 * one operator table, while floats and booleans apply the operator directly. The functions keep no
 * state between calls.
 */
#include "src/vov/operators/row_rules.h"

#include <string>


namespace zv::vov {
namespace {

// -1, 0 or 1 as a three-way result compares under op.
bool ordered_passes(int cmp, FilterOp op) {
  switch (op) {
    case FilterOp::kEq: return cmp == 0;
    case FilterOp::kNeq: return cmp != 0;
    case FilterOp::kGt: return cmp > 0;
    case FilterOp::kLt: return cmp < 0;
    case FilterOp::kGte: return cmp >= 0;
    case FilterOp::kLte: return cmp <= 0;
  }
  return false;
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::string_view field_key(std::string_view field) {
  // Only the last segment counts: "a.b.c" gives "c", and a trailing dot gives an empty key. The
  // result views the caller's characters, which must outlive it.
  const size_t dot = field.rfind('.');
  return dot == std::string_view::npos ? field : field.substr(dot + 1);
}

bool relational_test(const FieldValue& row_value, FilterOp op, const FieldValue& operand) {
  // A kind mismatch fails every operator, Neq included: Int 1 against Float 2.0 does not pass.
  if (row_value.kind() != operand.kind()) return false;
  switch (row_value.kind()) {
    case FieldKind::kString: {
      const int c = row_value.if_string()->compare(*operand.if_string());
      return ordered_passes(c < 0 ? -1 : (c > 0 ? 1 : 0), op);
    }
    case FieldKind::kInt:
      return ordered_passes(three_way(*row_value.if_int(), *operand.if_int()), op);
    case FieldKind::kFloat: {
      const double a = *row_value.if_float();
      const double b = *operand.if_float();
      // Floats bypass the three-way result, which would turn NaN into 0 and let it pass Eq, Gte
      // and Lte.
      switch (op) {
        case FilterOp::kEq: return a == b;
        case FilterOp::kNeq: return !(a == b);
        case FilterOp::kGt: return a > b;
        case FilterOp::kLt: return a < b;
        case FilterOp::kGte: return a >= b;
        case FilterOp::kLte: return a <= b;
      }
      return false;
    }
    case FieldKind::kBool:
      if (op == FilterOp::kEq) return *row_value.if_bool() == *operand.if_bool();
      if (op == FilterOp::kNeq) return *row_value.if_bool() != *operand.if_bool();
      return false;
    case FieldKind::kNull:
      return op == FilterOp::kEq;
    default:
      return false;  // DateTime and lists never pass
  }
}

std::string sanitized_namespace(std::string_view ns) {
  std::string out(ns);
  for (char& c : out)
    if (c == '-' || c == '/') c = '_';
  const bool letter_or_underscore =
      !out.empty() && (out[0] == '_' || (out[0] >= 'a' && out[0] <= 'z') ||
                       (out[0] >= 'A' && out[0] <= 'Z'));
  // Tested after the replacement: "-a" is already "_a" and gains nothing, while "9a" becomes
  // "_9a".
  if (!letter_or_underscore) out.insert(out.begin(), '_');
  return out;
}

}  // namespace zv::vov
