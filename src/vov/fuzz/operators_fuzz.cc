// Runs fuzzed rows through the row operators over a stub child: sort (both
// directions), relational filter, join, projection, limit and dedup. Rows
// hold values of every FieldValue kind, mixed variants, NaN, signed zeros and
// lists, so the sort's order is often not a strict weak order. Checks: no
// crash or sanitizer finding; the sort returns every row once; the filter,
// the limit and dedup return a subsequence of their input; the join returns
// at most one row per (left, right) pair; projection keeps only listed names.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/vov/operators/filters.h"
#include "src/vov/operators/shaping.h"
#include "src/vov/operators/sources.h"
#include "src/vov/testing/stub_operator.h"

namespace {

using namespace zv;
using namespace zv::vov;

// Hands out the input front to back and gives 0 once it is used up, so an input of any length
// decodes to something and no read leaves the buffer.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return i_ >= n_; }
  uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    // The first byte ends up highest: 3F F0 and six zero bytes give 0x3FF0000000000000, which
    // fuzz_double turns into 1.0.
    for (int k = 0; k < 8; ++k) v = (v << 8) | u8();
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

double fuzz_double(Bytes& b) {
  // NaN, both zeros and infinity get a selector of their own, since raw bits would seldom produce
  // them. A selector of 9 gives 9 % 6 = 3 and takes one more byte as a small whole number.
  switch (b.u8() % 6) {
    case 0: return NAN;
    case 1: return -0.0;
    case 2: return 0.0;
    case 3: return static_cast<double>(static_cast<int8_t>(b.u8()));
    case 4: return INFINITY;
    default: {
      uint64_t bits = b.u64();
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
  }
}

FieldValue fuzz_value(Bytes& b) {
  const uint8_t kind = b.u8() % kFieldKindCount;
  // Read for every kind, also for those that ignore it, so each value takes at least two bytes.
  // Lengths run from 0 to 3, which includes empty strings and lists.
  const size_t len = b.u8() % 4;
  switch (static_cast<FieldKind>(kind)) {
    case FieldKind::kString: return FieldValue::string(std::string(len, static_cast<char>('a' + b.u8() % 3)));
    case FieldKind::kInt: return FieldValue::integer(static_cast<int8_t>(b.u8()));
    case FieldKind::kFloat: return FieldValue::floating(fuzz_double(b));
    case FieldKind::kBool: return FieldValue::boolean(b.u8() & 1);
    case FieldKind::kDateTime: return FieldValue::date_time(*DateTime::from_unix(b.u8(), 0));
    case FieldKind::kListString: return FieldValue::list_string(std::vector<std::string>(len, "x"));
    case FieldKind::kListInt: return FieldValue::list_int(std::vector<int64_t>(len, b.u8()));
    case FieldKind::kListFloat: {
      std::vector<double> v;
      for (size_t i = 0; i < len; ++i) v.push_back(fuzz_double(b));
      return FieldValue::list_float(std::move(v));
    }
    case FieldKind::kListBool: return FieldValue::list_bool(std::vector<bool>(len, b.u8() & 1));
    case FieldKind::kListDateTime:
      return FieldValue::list_date_time(std::vector<DateTime>(len, *DateTime::from_unix(1, 0)));
    default: return FieldValue::null();
  }
}

constexpr const char* kNames[] = {"k", "j", "t.k", "z"};

std::vector<EngineNode> fuzz_rows(Bytes& b, size_t max_rows) {
  std::vector<EngineNode> rows;
  // One byte caps the count at 255 even for max_rows = 300; with 16 it wraps, so 40 gives 40 % 17
  // = 6 rows.
  const size_t n = b.u8() % (max_rows + 1);
  for (size_t i = 0; i < n && !b.empty(); ++i) {
    // The id is the row's index, hence unique and ascending. The sort check needs both, and
    // is_subsequence needs the ids to be unique.
    EngineNode r = EngineNode::create(i);
    // A clear bit leaves the field out of the row, so the operators also meet missing keys: mask 5
    // sets k and t.k only.
    const uint8_t mask = b.u8();
    for (int f = 0; f < 4; ++f)
      if (mask & (1 << f)) r.set_field(kNames[f], fuzz_value(b));
    rows.push_back(std::move(r));
  }
  return rows;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<EngineNode> run_all(PhysicalOperator& op) {
  auto rows = optest::run(op);
  check(rows.ok());
  return std::move(*rows);
}

// Matches greedily by id and compares no fields. Stepping past each match makes a repeated row
// fail: {0, 2} lies within {0, 1, 2}, while {2, 0} and {0, 0} do not.
bool is_subsequence(const std::vector<EngineNode>& sub, const std::vector<EngineNode>& of) {
  size_t j = 0;
  for (const EngineNode& r : sub) {
    while (j < of.size() && of[j].id != r.id) ++j;
    if (j == of.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  const std::vector<EngineNode> rows = fuzz_rows(b, 300);
  const std::vector<EngineNode> right = fuzz_rows(b, 16);
  const std::string field = kNames[b.u8() % 4];
  const FieldValue operand = fuzz_value(b);
  const auto op = static_cast<FilterOp>(b.u8() % 6);

  for (bool desc : {false, true}) {
    SortOperator sort(field, optest::stub(rows), desc);
    std::vector<NodeId> got = optest::ids_of(run_all(sort));
    // The order itself goes unchecked because mixed kinds may have no consistent one. Putting the
    // ids back in ascending order shows a lost or doubled row as a mismatch.
    std::sort(got.begin(), got.end());
    check(got == optest::ids_of(rows));
  }
  {
    FilterRelationalOperator filter(field, operand, optest::stub(rows), op);
    check(is_subsequence(run_all(filter), rows));
  }
  {
    JoinOperator join(optest::stub(rows), optest::stub(right), field, kNames[b.u8() % 4]);
    std::vector<EngineNode> out = run_all(join);
    check(out.size() <= rows.size() * right.size());
  }
  {
    // The field is listed twice, and three times when it is j, so the projection meets repeated
    // names.
    ProjectOperator project({field, "j", field}, optest::stub(rows));
    for (const EngineNode& r : run_all(project))
      for (const auto& [name, value] : r.fields) check(name == field || name == "j");
  }
  {
    const uint64_t top_k = b.u8() % 8;
    LimitOperator limit(optest::stub(rows), top_k);
    std::vector<EngineNode> out = run_all(limit);
    check(out.size() == std::min<uint64_t>(top_k, rows.size()) && is_subsequence(out, rows));
  }
  {
    DedupOperator dedup(field, optest::stub(rows));
    check(is_subsequence(run_all(dedup), rows));
  }
  return 0;
}
