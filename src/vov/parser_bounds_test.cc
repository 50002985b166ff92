// The bounds on subquery nesting and on the number of conditions and joins:
// everything within them parses (and is released) on a small stack, one item
// more fails at that item, and hostile texts of megabytes are refused without
// exhausting the stack.
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/small_stack.h"
#include "src/vov/parse_report.h"
#include "src/vov/parser.h"
#include "src/vov/testing/bound_statements.h"

namespace zv::vov {
namespace {

using optest::many_conditions;
using optest::many_joins;
using optest::nested_select;

constexpr size_t kSmallStack = 256 * 1024;

// Byte offset of the n-th (1-based) occurrence of `what`.
size_t nth(const std::string& text, std::string_view what, size_t n) {
  size_t at = std::string::npos;
  for (size_t k = 0; k < n; ++k) at = text.find(what, at + 1);
  return at;
}

// The parse fails with the fatal "Verify" at byte `at`.
void expect_bound_failure(const std::string& text, size_t at) {
  const auto r = parse_statement(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().severity, ParseSeverity::kFailure);
  EXPECT_EQ(r.error().code, ParseCode::kVerify);
  EXPECT_EQ(text.size() - r.error().input.size(), at);
  const ParseReport report = parse_report(text, r.error());
  EXPECT_TRUE(report.msg.starts_with("Parsing Failure: Error { input: ")) << report.msg.substr(0, 80);
}

uint32_t subquery_depth(const SelectStatement& s) {
  uint32_t depth = 0;
  for (const SelectStatement* cur = &s; !cur->subquery_conditions.empty(); ++depth)
    cur = cur->subquery_conditions.front().subquery.get();
  return depth;
}

TEST(VovParserBounds, SubqueriesNestThirtyTwoDeepAndNoDeeper) {
  const std::string deepest = nested_select(kMaxSubqueryDepth, 2);
  const auto r = parse_statement(deepest);
  ASSERT_TRUE(r) << parse_report(deepest, r.error()).msg.substr(0, 200);
  EXPECT_EQ(r->rest, "");
  EXPECT_EQ(subquery_depth(std::get<SelectStatement>(r->value)), kMaxSubqueryDepth);

  const std::string deeper = nested_select(kMaxSubqueryDepth + 1, 2);
  expect_bound_failure(deeper, nth(deeper, "(", kMaxSubqueryDepth + 1));
}

TEST(VovParserBounds, ConditionsAndJoinsCountTogetherOverEveryLevel) {
  struct Case {
    std::string name;
    std::string text;
    size_t fail_at;  // npos: parses
  };
  const std::string conds_over = many_conditions(kMaxClauseItems + 1);
  const std::string joins_over = many_joins(kMaxClauseItems + 1);
  const std::string mixed_over = many_joins(1000, 25);
  // 1,023 plain conditions and a subquery condition holding one more: the
  // inner condition is the 1,024th item, the subquery condition the 1,025th.
  std::string sub_over = "SELECT * FROM T WHERE " + many_conditions(kMaxClauseItems - 1).substr(14) +
                         " AND s = (SELECT id FROM U WHERE k = 1)";
  std::string sub_within = "SELECT * FROM T WHERE " + many_conditions(kMaxClauseItems - 2).substr(14) +
                           " AND s = (SELECT id FROM U WHERE k = 1)";
  const Case cases[] = {
      {"1,024 conditions", many_conditions(kMaxClauseItems), std::string::npos},
      {"1,025 conditions", conds_over, nth(conds_over, "a1024", 1)},
      {"1,024 joins", many_joins(kMaxClauseItems), std::string::npos},
      {"1,025 joins", joins_over, nth(joins_over, "JOIN", kMaxClauseItems + 1)},
      {"1,000 joins and 24 conditions", many_joins(1000, 24), std::string::npos},
      {"1,000 joins and 25 conditions", mixed_over, nth(mixed_over, "a24 ", 1)},
      {"subquery condition within", sub_within, std::string::npos},
      {"subquery condition over", sub_over, sub_over.find("s = (")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fail_at == std::string::npos) {
      const auto r = parse_statement(c.text);
      ASSERT_TRUE(r) << parse_report(c.text, r.error()).msg.substr(0, 200);
      EXPECT_EQ(r->rest, "");
    } else {
      expect_bound_failure(c.text, c.fail_at);
    }
  }
}

TEST(VovParserBounds, AnItemThatFailsStaysUnreadAndUncounted) {
  // The 1,025th condition does not parse: the list ends before it, with no
  // bound failure. A subquery that does not close ends the list too.
  std::string text = many_conditions(kMaxClauseItems) + " AND x = e5";
  auto r = parse_statement(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rest, "AND x = e5");
  text = "SELECT * FROM T WHERE a = 1 AND s = (SELECT * FROM U WHERE " + many_conditions(1000).substr(14);
  r = parse_statement(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<SelectStatement>(r->value).where_clause->size(), 1u);
  EXPECT_TRUE(r->rest.starts_with("AND s = (SELECT"));
}

TEST(VovParserBounds, LargestStatementsParseAndReleaseOnASmallStack) {
  const std::string texts[] = {nested_select(kMaxSubqueryDepth, 20), many_joins(kMaxClauseItems),
                               many_conditions(kMaxClauseItems), many_joins(512, 512)};
  for (const std::string& text : texts) {
    bool parsed = false;
    ASSERT_TRUE(testing::run_with_stack(kSmallStack, [&] {
      auto r = parse_statement(text);
      parsed = r && r->rest.empty();
    }));
    EXPECT_TRUE(parsed) << text.substr(0, 80);
  }
}

TEST(VovParserBounds, MegabytesOfHostileTextAreRefusedOnASmallStack) {
  std::string joins = many_joins(100000);
  std::string ands = many_conditions(100000);
  std::string nest;
  for (int k = 0; k < 100000; ++k) nest += "SELECT * FROM T WHERE a = (";
  std::string parens = "MATCH P WHERE a = " + std::string(1 << 20, '(');
  struct Case {
    const std::string* text;
    size_t fail_at;  // npos: parses without the hostile part
  } cases[] = {
      {&joins, nth(joins, "JOIN", kMaxClauseItems + 1)},
      {&ands, nth(ands, "a1024 ", 1)},
      {&nest, nth(nest, "(", kMaxSubqueryDepth + 1)},
      {&parens, std::string::npos},
  };
  for (const Case& c : cases) {
    ASSERT_GT(c.text->size(), 1000000u);
    ASSERT_TRUE(testing::run_with_stack(kSmallStack, [&] {
      const auto r = parse_statement(*c.text);
      if (c.fail_at == std::string::npos) {
        EXPECT_TRUE(r && r->rest.starts_with("WHERE a = ((("));
        return;
      }
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().fatal());
      EXPECT_EQ(r.error().code, ParseCode::kVerify);
      EXPECT_EQ(c.text->size() - r.error().input.size(), c.fail_at);
    }));
  }
}

}  // namespace
}  // namespace zv::vov
