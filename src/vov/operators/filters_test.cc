/*
 * Runs each filter operator over stub children and checks which rows come out, by count, by id or
 * by comparing a whole row. One table of relational cases drives both the relational filter and
 * the subquery filter, so the two are held to the same comparison whenever the field is present,
 * and separate tests cover where they differ on absent and dotted fields. The remaining tests
 * cover a subquery that yields no value, reopening, text matching, errors from a child, and the
 * name rules the operators rely on.
 */
#include "src/vov/operators/filters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/record/filter_debug.h"
#include "src/vov/operators/row_rules.h"
#include "src/vov/testing/stub_operator.h"

namespace zv::vov {
namespace {

using optest::ids_of;
using optest::row;
using optest::run;
using optest::stub;
using Op = FilterOp;

FieldValue S(std::string s) { return FieldValue::string(std::move(s)); }
FieldValue I(int64_t v) { return FieldValue::integer(v); }
FieldValue F(double v) { return FieldValue::floating(v); }
FieldValue B(bool v) { return FieldValue::boolean(v); }

// One comparison, read left to right: the row's value, the operator, then the value held by the
// filter. The order matters for the unequal operators, as in 7 > 5.
struct RelCase {
  FieldValue row_value;
  Op op;
  FieldValue operand;
  bool passes;
};

// The relational test, shared by the relational filter and the subquery
// filter (row value OP operand).
const std::vector<RelCase>& relational_cases() {
  // Built once and returned by reference, so a case added here is run through both filters. Values
  // of different variants fail even when the numbers agree, as with integer 1 and floating 1.0.
  // Dates and lists fail under Eq and Neq alike, so a false Eq doesn't imply a true Neq. NaN
  // follows the usual floating-point rule: unequal to itself, and unordered.
  static const std::vector<RelCase> cases = {
      {S("b"), Op::kEq, S("b"), true},
      {S("b"), Op::kNeq, S("b"), false},
      {S("ab"), Op::kLt, S("abc"), true},  // a proper prefix first
      {S("abc"), Op::kGt, S("ab"), true},
      {S("\xC3\xA9"), Op::kGt, S("z"), true},  // bytewise, unsigned
      {S("a"), Op::kGte, S("a"), true},
      {S("a"), Op::kLte, S("b"), true},
      {I(-5), Op::kLt, I(3), true},
      {I(7), Op::kGt, I(5), true},
      {I(5), Op::kGt, I(5), false},
      {I(5), Op::kGte, I(5), true},
      {I(4), Op::kNeq, I(5), true},
      {F(7.5), Op::kGt, I(5), false},  // variants differ
      {I(1), Op::kEq, F(1.0), false},
      {F(0.0), Op::kEq, F(-0.0), true},
      {F(NAN), Op::kEq, F(NAN), false},
      {F(NAN), Op::kNeq, F(NAN), true},
      {F(NAN), Op::kNeq, F(1.0), true},
      {F(NAN), Op::kGt, F(1.0), false},
      {F(1.0), Op::kLte, F(NAN), false},
      {F(2.5), Op::kGte, F(2.5), true},
      {B(true), Op::kEq, B(true), true},
      {B(true), Op::kNeq, B(false), true},
      {B(true), Op::kGt, B(false), false},
      {FieldValue::null(), Op::kEq, FieldValue::null(), true},
      {FieldValue::null(), Op::kNeq, FieldValue::null(), false},
      {FieldValue::null(), Op::kGte, FieldValue::null(), false},
      {FieldValue::null(), Op::kEq, I(0), false},
      {FieldValue::date_time(*DateTime::from_unix(5, 0)), Op::kEq,
       FieldValue::date_time(*DateTime::from_unix(5, 0)), false},
      {FieldValue::date_time(*DateTime::from_unix(5, 0)), Op::kNeq,
       FieldValue::date_time(*DateTime::from_unix(6, 0)), false},
      {FieldValue::list_int({1}), Op::kEq, FieldValue::list_int({1}), false},
      {FieldValue::list_string({"a"}), Op::kNeq, FieldValue::list_string({"b"}), false},
      {S("1"), Op::kEq, I(1), false},
  };
  return cases;
}

TEST(RelationalTest, RelationalFilterAppliesTheTable) {
  for (const RelCase& c : relational_cases()) {
    FilterRelationalOperator f("x", c.operand, stub({row(1, {{"x", c.row_value}})}), c.op);
    auto rows = run(f);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), c.passes ? 1u : 0u)
        << c.row_value.debug_string() << " " << filter_op_name(c.op) << " " << c.operand.debug_string();
  }
}

// A subquery whose one row's first field by name is the operand.
PhysicalOperatorPtr subquery_of(const FieldValue& operand) {
  // The extra data catches a wrong pick. "zz" is written first but sorts after "a", so taking
  // fields in written order would give 99, and keeping the last row in place of the first would
  // give 0.
  return stub({row(50, {{"zz", I(99)}, {"a", operand}}), row(51, {{"a", I(0)}})});
}

// The filter names "t.x" while the row stores "x", so each case also needs next() to reduce the
// name to its key. A null operand still counts as a value: the optional is engaged and holds null,
// which is why subquery_value() must be set for every case.
TEST(RelationalTest, SubqueryFilterAppliesTheTableToTheFirstFieldOfTheFirstRow) {
  for (const RelCase& c : relational_cases()) {
    SubqueryFilterOperator f("t.x", stub({row(1, {{"x", c.row_value}})}), subquery_of(c.operand), c.op);
    auto rows = run(f);
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(f.subquery_value());
    EXPECT_EQ(rows->size(), c.passes ? 1u : 0u)
        << c.row_value.debug_string() << " " << filter_op_name(c.op) << " " << c.operand.debug_string();
  }
}

// Rows 1 and 3 have no "x". The relational filter lets them through for Neq, while the subquery
// filter needs the field to be present before it compares.
TEST(RelationalTest, MissingFieldPassesNeqInTheFilterOnly) {
  std::vector<EngineNode> rows = {row(1), row(2, {{"x", I(1)}}), row(3, {{"y", I(1)}})};
  FilterRelationalOperator f("x", I(5), stub(rows), Op::kNeq);
  EXPECT_EQ(ids_of(*run(f)), (std::vector<NodeId>{1, 2, 3}));
  FilterRelationalOperator null_neq("x", FieldValue::null(), stub(rows), Op::kNeq);
  // Row 2 drops out because integer 1 and null are different variants, which fails even Neq.
  EXPECT_EQ(ids_of(*run(null_neq)), (std::vector<NodeId>{1, 3}));
  SubqueryFilterOperator s("x", stub(rows), subquery_of(I(5)), Op::kNeq);
  EXPECT_EQ(ids_of(*run(s)), (std::vector<NodeId>{2}));
  // The relational filter uses the whole name; the subquery filter the key.
  FilterRelationalOperator dotted("t.x", I(1), stub(rows), Op::kEq);
  // Row 2 has "x" equal to 1, but no row has a field called "t.x", and a missing field fails Eq.
  EXPECT_TRUE(run(dotted)->empty());
}

// Covers both ways to end up without a value: a subquery with no rows, and one whose row has no
// fields.
TEST(SubqueryFilterTest, WithoutAValueNoRowPasses) {
  for (std::vector<EngineNode> sub : {std::vector<EngineNode>{}, std::vector<EngineNode>{row(9)}}) {
    auto child_counts = std::make_shared<optest::StubCounts>();
    auto sub_counts = std::make_shared<optest::StubCounts>();
    {
      // The inner scope destroys the operator before the counts are read; the shared counters
      // outlive it.
      SubqueryFilterOperator f("x", stub({row(1, {{"x", I(1)}}), row(2)}, child_counts),
                               stub(sub, sub_counts), Op::kNeq);
      auto rows = run(f);
      ASSERT_TRUE(rows.ok());
      EXPECT_TRUE(rows->empty());
      EXPECT_FALSE(f.subquery_value());
    }
    // The child is opened and closed once although next() returns without pulling a row from it.
    EXPECT_EQ(child_counts->opens, 1);
    EXPECT_EQ(child_counts->closes, 1);
    // The subquery's single close comes from open(), which drains and closes it; the operator's
    // close() reaches only the child.
    EXPECT_EQ(sub_counts->opens, 1);
    EXPECT_EQ(sub_counts->closes, 1);
    EXPECT_EQ(child_counts->destroyed, 1);
    EXPECT_EQ(sub_counts->destroyed, 1);
  }
}

TEST(SubqueryFilterTest, ReopeningReplacesTheValueAndErrorsPass) {
  SubqueryFilterOperator f("x", stub({row(1, {{"x", I(1)}})}), subquery_of(I(1)), Op::kEq);
  EXPECT_EQ(run(f)->size(), 1u);
  // A second run on the same operator drains the subquery again and sets the value anew.
  EXPECT_EQ(run(f)->size(), 1u);
  auto failing = std::make_unique<optest::StubOperator>(std::vector<EngineNode>{row(1)});
  // The first pull fails, so open() returns that error while draining, before it gets to the
  // child.
  failing->fail_next_at = 0;
  SubqueryFilterOperator bad("x", stub({}), PhysicalOperatorPtr(failing.release()), Op::kEq);
  EXPECT_EQ(bad.open().error().message(), "Backend error: stub next failure");
}

// Row 2 carries no vector and the threshold is 0.99, yet both rows pass. Comparing the whole first
// row shows that its fields and vector are left as they were.
TEST(VectorSearchTest, PassesEveryRowUnchanged) {
  EngineNode a = row(1, {{"e", S("x")}});
  a.vector = VectorRepr::f32({0.1f, 0.2f});
  VectorSearchOperator v("some text", stub({a, row(2)}), 0.99f);
  auto rows = run(v);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], a);
}

TEST(TextFilterTest, QueriesAgainstTexts) {
  const struct {
    std::string query;
    std::string text;
    bool passes;
  } cases[] = {
      // The literal rule of plain lower-case words.
      {"red fox", "the red quick fox", true},
      {"red fox", "the red dog", false},
      {"\"quick fox\" red", "a quick fox", true},  // only the phrase is tested
      {"\"quick fox\" red", "a fox quick red", false},
      {"", "anything", true},
      {"   ", "anything", true},
      {"\"\"", "anything", true},
      // Words as a keyword search finds them.
      {"paris", "I live in Paris.", true},
      {"paris?", "Paris is big", true},
      {"e-book", "E book", true},
      {"e-book", "book e", true},
      {"\"e-book reader\"", "my e-book reader", true},
      {"\"e-book reader\"", "e-book, the reader", false},
      {"Café", "café au lait", true},
      {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\xB2\xD0\xB5\xD1\x81\xD1\x8C \xD0\xBC\xD0\xB8\xD1\x80", true},
      {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\xB2\xD0\xB5\xD1\x81\xD1\x8C", false},
      {"?", "is it? yes", false},  // "it?" is not the piece "?"
      {"?", "what ?", true},       // the literal rule alone
      {"tokyo", "I live in Paris.", false},
      {"\"paris big\"", "Paris, big", true},
  };
  // Each case is checked directly and through next(), which must agree. For "e-book" against "book
  // e" the literal piece "e-book" is absent, but the tokens "e" and "book" are both found, and
  // terms may come in any order. A phrase needs its words adjacent, so "the" between "book" and
  // "reader" breaks it.
  for (const auto& c : cases) {
    TextFilterOperator t("bio", c.query, stub({row(1, {{"bio", S(c.text)}})}));
    EXPECT_EQ(t.text_passes(c.text), c.passes) << c.query << " / " << c.text;
    EXPECT_EQ(run(t)->size(), c.passes ? 1u : 0u) << c.query << " / " << c.text;
  }
}

// An empty query sets no condition, so the type check alone decides: row 3 passes with an empty
// string, while the missing, integer and list values are dropped before any text is tested.
TEST(TextFilterTest, RowsWithoutAStringFieldAreDropped) {
  TextFilterOperator t("bio", "", stub({row(1), row(2, {{"bio", I(1)}}), row(3, {{"bio", S("")}}),
                                        row(4, {{"bio", FieldValue::list_string({"x"})}})}));
  EXPECT_EQ(ids_of(*run(t)), (std::vector<NodeId>{3}));
}

TEST(FilterErrorsTest, ChildErrorsPassThroughEveryFilter) {
  // Makes a fresh stub per call, since each operator owns its child.
  auto failing = [] {
    auto s = std::make_unique<optest::StubOperator>(std::vector<EngineNode>{row(1)});
    s->fail_next_at = 0;
    return PhysicalOperatorPtr(s.release());
  };
  std::vector<PhysicalOperatorPtr> ops;
  ops.push_back(make_operator<FilterRelationalOperator>("x", I(1), failing(), Op::kNeq));
  ops.push_back(make_operator<VectorSearchOperator>("q", failing(), 0.5f));
  ops.push_back(make_operator<TextFilterOperator>("x", "a", failing()));
  // The failing stub is the child here, and the subquery must yield a value: without one, next()
  // would report the end of the rows and never meet the error.
  ops.push_back(make_operator<SubqueryFilterOperator>("x", failing(), subquery_of(I(1)), Op::kEq));
  for (auto& op : ops) {
    ASSERT_TRUE(op->open().ok()) << op->describe();
    auto r = op->next();
    ASSERT_FALSE(r.ok()) << op->describe();
    EXPECT_EQ(r.error().message(), "Backend error: stub next failure");
  }
}

TEST(RowRulesTest, FieldKeyAndSanitisedNamespace) {
  EXPECT_EQ(field_key("a.b.c"), "c");
  EXPECT_EQ(field_key("abc"), "abc");
  // The key is what follows the last dot, so a trailing dot leaves it empty.
  EXPECT_EQ(field_key("a."), "");
  EXPECT_EQ(sanitized_namespace("a-b/c"), "a_b_c");
  // A leading digit gains an underscore in front, but "-x" gets no second one, because its
  // replaced first character is already an underscore.
  EXPECT_EQ(sanitized_namespace("9x"), "_9x");
  EXPECT_EQ(sanitized_namespace(""), "_");
  EXPECT_EQ(sanitized_namespace("-x"), "_x");
  EXPECT_EQ(sanitized_namespace("\xC3\xA9"), "_\xC3\xA9");
}

}  // namespace
}  // namespace zv::vov
