/*
 * Checks the statement parser against two tables, one of texts that must parse and one of texts
 * that must fail. Small builder functions put together the expected syntax trees, and tree_cases
 * pairs such trees with their input and the text that must stay unread. The first test parses each
 * text and compares the whole tree and the exact rest. The second checks severity and code on the
 * error itself, then passes the text and error through parse_report to check line, column and
 * message. The cases share no state, so a new one can go anywhere in its table.
 */
#include "src/vov/parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/debug_quote.h"
#include "src/vov/parse_report.h"

namespace zv::vov {
namespace {

using Op = FilterOp;

// Builders of expected trees.
Condition rel(std::string field, Op op, FieldValue v) {
  // The type returned here fixes which kind of condition the tree holds, so a case fails if the
  // parser picks another kind with the same field and text.
  return RelationalCondition{std::move(field), op, std::move(v)};
}
Condition text_match(std::string field, std::string text) {
  return TextMatchCondition{std::move(field), std::move(text)};
}
// The `~` operator gives either this or a text match: `e ~ "q", min = 0.75` is a vector condition,
// while `e ~ "q"` alone is a text match.
Condition vector_sim(std::string field, std::string text, float min) {
  return VectorSimCondition{std::move(field), std::move(text), min};
}
// Integer and floating values are built apart because the parser keeps them apart: `a = 1` needs
// i(1), `b = 2.5` needs f(2.5).
FieldValue i(int64_t v) { return FieldValue::integer(v); }
FieldValue f(double v) { return FieldValue::floating(v); }
FieldValue s(std::string v) { return FieldValue::string(std::move(v)); }

// Sets the entity and leaves the other members at their defaults. Since whole trees are compared,
// a case that doesn't set a clause also asserts that the parser left it out.
Query query(std::string entity) {
  Query q;
  q.from_entity = std::move(entity);
  return q;
}

// Without an alias in the text the tree holds kDefaultAlias, so leaving out the second argument
// expects exactly that.
FromClause single(std::string entity, std::string alias = std::string(kDefaultAlias)) {
  return SingleFrom{std::move(entity), std::move(alias)};
}
// Moves both sides into heap nodes owned by the join. The two names are the fields of the ON
// clause in text order, qualifier included, such as "p.company_id" and "c.id".
FromClause join(FromClause left, FromClause right, std::string lf, std::string rf) {
  return JoinFrom{std::make_unique<FromClause>(std::move(left)), std::make_unique<FromClause>(std::move(right)),
                  std::move(lf), std::move(rf)};
}
// An empty projection list stands for `*`. The WHERE list stays absent here, which differs from a
// list that is present and empty.
SelectStatement select(std::vector<std::string> projections, FromClause from) {
  SelectStatement st;
  st.projections = std::move(projections);
  st.from = std::move(from);
  return st;
}
SubqueryCondition subquery(std::string field, Op op, SelectStatement sub) {
  return SubqueryCondition{std::move(field), op, std::make_unique<SelectStatement>(std::move(sub))};
}
// An absent rrf_k or candidate_k is nullopt; no default number is filled in by the parser.
SearchProfileConfig profile(SearchMode mode, std::optional<uint64_t> rrf_k, std::optional<uint64_t> candidate_k) {
  return SearchProfileConfig{mode, rrf_k, candidate_k};
}

// A text that must parse, with its tree and the text left over.
struct TreeCase {
  std::string text;
  // A function rather than a finished tree: the tree is built when the case runs, and the case can
  // be copied into the table even where a tree owning its subqueries or joins could not.
  std::function<Statement()> want;
  // Compared exactly. White space before the unread text is already skipped, so `... AS OF 7 x`
  // leaves "x" and trailing blanks leave "".
  std::string rest;
};

struct ErrorCase {
  std::string text;
  ParseSeverity severity;
  ParseCode code;
  uint64_t line;
  // In these cases, the number of bytes before the failure on its line, but at least 1. In "MATCH
  // 2x" six bytes precede the "2", giving 6; a failure at the very start gives 1, not 0.
  uint64_t col;
  std::string msg;
};

// Carries two aliases that must not be confused: `AS friend` belongs to the traversal, and the
// bare `f` after it is the alias of the query's target.
constexpr const char* kWorkedExample =
    "MATCH Person SIGUE 1..3 \"knows\" TYPE Person AS friend f AS OF 1700000000000 "
    "WHERE age >= 30 AND bio ~ \"graphs\" AND emb ~ \"graphs\", min = 0.8 FETCH name, age "
    "RANK BY age DESC WITH TEMPERATURE 0.2 ROLE \"analyst\" PROFILE hybrid rrf_k 60 candidate_k 100";

std::vector<TreeCase> tree_cases() {
  std::vector<TreeCase> c;
  c.push_back({kWorkedExample, [] {
                 Query q = query("Person");
                 q.traversal = Traversal{1, 3, "knows", "Person", "friend"};
                 q.target_alias = "f";
                 q.as_of_ms = 1700000000000;
                 q.where_clause = std::vector<Condition>{rel("age", Op::kGte, i(30)), text_match("bio", "graphs"),
                                                         vector_sim("emb", "graphs", 0.8f)};
                 q.fetch = std::vector<std::string>{"name", "age"};
                 q.rank_by = RankBy{"age", true};
                 q.temperature = 0.2f;
                 q.owner_role = "analyst";
                 q.search_profile = profile(SearchMode::kHybrid, 60, 100);
                 return q;
               }, ""});
  c.push_back({"MATCH Person", [] { return query("Person"); }, ""});
  // FROM heads the same graph query as MATCH. White space before the head is skipped, and a bare
  // word after the entity is its alias.
  c.push_back({"\n\t FROM Person p  ", [] {
                 Query q = query("Person");
                 q.target_alias = "p";
                 return q;
               }, ""});
  // Clause words are not reserved as entity names, so SELECT is taken as the entity here.
  c.push_back({"MATCH SELECT", [] { return query("SELECT"); }, ""});
  // Clause order is fixed: once RANK BY is read, a WHERE after it is no longer looked for and
  // stays in the rest. Without DESC the flag is false.
  c.push_back({"MATCH Person RANK BY age WHERE age > 3", [] {
                 Query q = query("Person");
                 q.rank_by = RankBy{"age", false};
                 return q;
               }, "WHERE age > 3"});
  // AND is consumed only together with a complete condition after it, so a dangling one is handed
  // back.
  c.push_back({"MATCH Person WHERE age > 3 AND", [] {
                 Query q = query("Person");
                 q.where_clause = std::vector<Condition>{rel("age", Op::kGt, i(3))};
                 return q;
               }, "AND"});
  c.push_back({"MATCH Person WHERE age > 3 OR age < 1", [] {
                 Query q = query("Person");
                 q.where_clause = std::vector<Condition>{rel("age", Op::kGt, i(3))};
                 return q;
               }, "OR age < 1"});
  // No blank is needed after AND: `ANDb = 2.5` reads as AND followed by field b.
  c.push_back({"MATCH Person WHERE a = 1 ANDb = 2.5", [] {
                 Query q = query("Person");
                 q.where_clause = std::vector<Condition>{rel("a", Op::kEq, i(1)), rel("b", Op::kEq, f(2.5))};
                 return q;
               }, ""});
  // `e5` is no value, so the list has no first condition and the whole WHERE goes unread without
  // an error. Contrast `1e` among the failures, where a number has begun and its broken exponent
  // is fatal.
  c.push_back({"MATCH Person WHERE age = e5", [] { return query("Person"); }, "WHERE age = e5"});
  c.push_back({"MATCH Person AS OF 1700000000000", [] {
                 Query q = query("Person");
                 q.as_of_ms = 1700000000000;
                 return q;
               }, ""});
  // AS OF is also accepted after the closing clauses, not just right after the entity. The whole
  // number 1 is valid as a temperature.
  c.push_back({"MATCH Person WITH TEMPERATURE 1 PROFILE keyword AS OF 7 x", [] {
                 Query q = query("Person");
                 q.temperature = 1.0f;
                 q.search_profile = profile(SearchMode::kKeyword, std::nullopt, std::nullopt);
                 q.as_of_ms = 7;
                 return q;
               }, "x"});
  // AS alone is neither an alias nor an error. Only a full `AS OF` commits the parser to a number,
  // after which a bad number fails the statement.
  c.push_back({"MATCH Person AS p", [] { return query("Person"); }, "AS p"});
  c.push_back({"MATCH Person AS O", [] { return query("Person"); }, "AS O"});
  c.push_back({"MATCH Doc PROFILE hybrid rrf_k 60 candidate_k 100", [] {
                 Query q = query("Doc");
                 q.search_profile = profile(SearchMode::kHybrid, 60, 100);
                 return q;
               }, ""});
  // rrf_k is looked for before candidate_k, so in the reverse order candidate_k is kept and the
  // rrf_k after it stays unread.
  c.push_back({"MATCH Doc PROFILE hybrid candidate_k 100 rrf_k 60", [] {
                 Query q = query("Doc");
                 q.search_profile = profile(SearchMode::kHybrid, std::nullopt, 100);
                 return q;
               }, "rrf_k 60"});
  // 4294967296 is 2^32, one more than 32 bits hold. The option is dropped and left unread, while
  // the profile itself stands.
  c.push_back({"MATCH Doc PROFILE vector rrf_k 4294967296", [] {
                 Query q = query("Doc");
                 q.search_profile = profile(SearchMode::kVector, std::nullopt, std::nullopt);
                 return q;
               }, "rrf_k 4294967296"});
  c.push_back({"MATCH Doc PROFILE HYBRID", [] { return query("Doc"); }, "PROFILE HYBRID"});
  // The hop range is stored as written; the parser doesn't require the first bound to be the
  // smaller.
  c.push_back({"MATCH P SIGUE 2..1 \"x\" AS OF 3", [] {
                 Query q = query("P");
                 q.traversal = Traversal{2, 1, "x", std::nullopt, std::nullopt};
                 q.as_of_ms = 3;
                 return q;
               }, ""});
  // A traversal without its quoted name is absent as a whole, and the well-formed WHERE behind it
  // stays unread too, since parsing can't skip over text.
  c.push_back({"MATCH P SIGUE 1..2 WHERE a = 1", [] { return query("P"); }, "SIGUE 1..2 WHERE a = 1"});
  c.push_back({"MATCH D WHERE e ~ \"q\", min = 0.75", [] {
                 Query q = query("D");
                 q.where_clause = std::vector<Condition>{vector_sim("e", "q", 0.75f)};
                 return q;
               }, ""});
  c.push_back({"MATCH D WHERE e ~ \"q\" AND t ~ \"r\"", [] {
                 Query q = query("D");
                 q.where_clause = std::vector<Condition>{text_match("e", "q"), text_match("t", "r")};
                 return q;
               }, ""});
  // Without the `=` the min part doesn't parse, so the condition falls back to a text match and
  // the rest begins at the comma.
  c.push_back({"MATCH D WHERE e ~ \"q\", min 0.75", [] {
                 Query q = query("D");
                 q.where_clause = std::vector<Condition>{text_match("e", "q")};
                 return q;
               }, ", min 0.75"});
  // Subquery conditions belong to SELECT; in a graph query the same text leaves the WHERE unread.
  c.push_back({"MATCH D WHERE a = (SELECT x FROM T)", [] { return query("D"); },
               "WHERE a = (SELECT x FROM T)"});
  // `=` and `==` give the same operator, and the escaped quote inside the string is stored
  // unescaped, as x"y.
  c.push_back({"MATCH D WHERE n = null AND b != true AND s == \"x\\\"y\"", [] {
                 Query q = query("D");
                 q.where_clause = std::vector<Condition>{rel("n", Op::kEq, FieldValue::null()),
                                                         rel("b", Op::kNeq, FieldValue::boolean(true)),
                                                         rel("s", Op::kEq, s("x\"y"))};
                 return q;
               }, ""});
  // SELECT.
  c.push_back({"SELECT * FROM Person", [] { return select({}, single("Person")); }, ""});
  // ANDY is an alias although it starts with AND: the whole word counts. A dotted projection stays
  // one string.
  c.push_back({"SELECT a, p.b FROM T ANDY", [] { return select({"a", "p.b"}, single("T", "ANDY")); }, ""});
  c.push_back({"SELECT name FROM Person p JOIN Company c ON p.company_id = c.id JOIN City t ON c.city = t.id",
               [] {
                 // Joins nest to the left: Person with Company is the left side of the join with
                 // City.
                 return select({"name"},
                               join(join(single("Person", "p"), single("Company", "c"), "p.company_id", "c.id"),
                                    single("City", "t"), "c.city", "t.id"));
               }, ""});
  // The joined entity has no alias here, so the whole JOIN is left unread, though the first entity
  // may go without one.
  c.push_back({"SELECT name FROM Person p JOIN Company ON p.x = c.y", [] { return select({"name"}, single("Person", "p")); },
               "JOIN Company ON p.x = c.y"});
  c.push_back({"SELECT * FROM T WHERE a = 1 AND b = (SELECT id FROM U u WHERE k < 2) AND c = 2", [] {
                 SelectStatement st = select({}, single("T"));
                 // Plain and subquery conditions go to separate lists, each in text order. The
                 // position of b between a and c is therefore not kept.
                 st.where_clause = std::vector<Condition>{rel("a", Op::kEq, i(1)), rel("c", Op::kEq, i(2))};
                 SelectStatement sub = select({"id"}, single("U", "u"));
                 sub.where_clause = std::vector<Condition>{rel("k", Op::kLt, i(2))};
                 st.subquery_conditions.push_back(subquery("b", Op::kEq, std::move(sub)));
                 return st;
               }, ""});
  c.push_back({"SELECT * FROM T WHERE b != (SELECT id FROM U)", [] {
                 SelectStatement st = select({}, single("T"));
                 // The clause was written but held just a subquery condition, so the plain list is
                 // present and empty rather than absent. Dropping this line would make the trees
                 // differ.
                 st.where_clause.emplace();
                 st.subquery_conditions.push_back(subquery("b", Op::kNeq, select({"id"}, single("U"))));
                 return st;
               }, ""});
  c.push_back({"SELECT * FROM T WHERE b = (SELECT id FROM U", [] { return select({}, single("T")); },
               "WHERE b = (SELECT id FROM U"});
  c.push_back({"SELECT * FROM T AS OF 5 WHERE a ~ \"x\" WITH TEMPERATURE 0.5 rest", [] {
                 SelectStatement st = select({}, single("T"));
                 st.as_of_ms = 5;
                 st.where_clause = std::vector<Condition>{text_match("a", "x")};
                 st.temperature = 0.5f;
                 return st;
               }, "rest"});
  c.push_back({"SELECT * FROM T WITH TEMPERATURE 0.5 AS OF 6", [] {
                 SelectStatement st = select({}, single("T"));
                 st.temperature = 0.5f;
                 st.as_of_ms = 6;
                 return st;
               }, ""});
  // Writes.
  c.push_back({"INSERT NODE#42 TYPE Person {age = 31, age = 32, code = 7}", [] {
                 // A repeated property keeps its last value: age is 32, not 31, and appears once.
                 return InsertStatement{42, "Person", {{"age", i(32)}, {"code", i(7)}}, std::nullopt};
               }, ""});
  c.push_back({"INSERT NODE#1 TYPE T {}", [] { return InsertStatement{1, "T", {}, std::nullopt}; }, ""});
  // A blank may follow `#`, though `NODE #7` is refused. Vector numbers may have exponents or lack
  // a leading digit: -2.5e1 is -25 and .5 is 0.5.
  c.push_back({"INSERT NODE# 1 TYPE T {a = \"x\", b = -2.5} VECTOR [1, -2.5e1, .5] tail", [] {
                 return InsertStatement{1, "T", {{"a", s("x")}, {"b", f(-2.5)}}, std::vector<float>{1, -25, 0.5f}};
               }, "tail"});
  // Empty braces are a valid property list, but a vector needs at least one number.
  c.push_back({"INSERT NODE#1 TYPE T {} VECTOR []", [] { return InsertStatement{1, "T", {}, std::nullopt}; },
               "VECTOR []"});
  c.push_back({"UPDATE NODE#1 SET VECTOR [1, 2.5]", [] {
                 return UpdateStatement{1, {}, std::vector<float>{1.0f, 2.5f}};
               }, ""});
  // SET takes either assignments or a vector. After an assignment the VECTOR part is left in the
  // rest and the tree's vector stays absent.
  c.push_back({"UPDATE NODE#1 SET a = 1 VECTOR [1]", [] { return UpdateStatement{1, {{"a", i(1)}}, std::nullopt}; },
               "VECTOR [1]"});
  // A trailing comma after SET is merely unread, whereas inside the braces of an INSERT it breaks
  // the statement, because the closing brace can't be reached.
  c.push_back({"UPDATE NODE#1 SET a = 1, b = 2,", [] {
                 return UpdateStatement{1, {{"a", i(1)}, {"b", i(2)}}, std::nullopt};
               }, ","});
  c.push_back({"DELETE NODE#7 garbage", [] { return DeleteStatement{7}; }, "garbage"});
  // The number is 2^128 - 1, the largest id; it must be read without loss or overflow.
  c.push_back({"DELETE NODE#340282366920938463463374607431768211455", [] { return DeleteStatement{kMaxNodeId}; }, ""});
  // White space right after the opening quote is dropped but that before the closing quote is
  // kept, hence "knows " with one blank at its end.
  c.push_back({"RELATE NODE#1 --\" knows \"--> NODE#2 WEIGHT 0.5", [] {
                 return RelateStatement{1, 2, "knows ", 0.5f};
               }, ""});
  // The blanks around the arrow are optional and a raw line break may stand in the name. `WEIGHT
  // x` has no number at all, so it is unread; `WEIGHT 3ex` is fatal.
  c.push_back({"RELATE NODE#1--\"a\nb\"-->NODE#2 WEIGHT x", [] {
                 return RelateStatement{1, 2, "a\nb", std::nullopt};
               }, "WEIGHT x"});
  // The role must be in capitals in the text but is stored in lower case.
  c.push_back({"INSERT MESSAGE SYSTEM \"be brief\" TO THREAD#9", [] {
                 return InsertMessageStatement{"system", "be brief", 9};
               }, ""});
  c.push_back({"INSERT MESSAGE USER \"hi\" TO THREAD# 9 x", [] {
                 return InsertMessageStatement{"user", "hi", 9};
               }, "x"});
  // Empty content is accepted here, unlike the empty name between the arrows of a RELATE, which
  // fails.
  c.push_back({"INSERT MESSAGE ASSISTANT \"\" TO THREAD#0", [] {
                 return InsertMessageStatement{"assistant", "", 0};
               }, ""});
  return c;
}

TEST(VovParser, StatementsGiveTheirTreesAndRest) {
  for (const TreeCase& c : tree_cases()) {
    const auto r = parse_statement(c.text);
    // Stops the test at a text that doesn't parse, since the lines below read the value and the
    // rest, which exist only on success.
    ASSERT_TRUE(r) << c.text << "\n" << parse_report(c.text, r.error()).msg;
    const Statement want = c.want();
    EXPECT_TRUE(r->value == want) << c.text << "\n got " << dump(r->value) << "\nwant " << dump(want);
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
}

TEST(VovParser, FailuresGiveCodeLineColumnAndMessage) {
  using S = ParseSeverity;
  using C = ParseCode;
  const std::string kAsOf(kAsOfTwiceMessage);
  // The plain AS OF errors show where a number can break: no digit gives Digit, `12.5` reads 12
  // and then refuses the point with Not, and twenty nines overflow and give MapRes at the number's
  // start. Failures of severity kFailure end the parse at once, so they keep their inner position
  // even within a SELECT or a write, where a plain error would not.
  const ErrorCase cases[] = {
      {"MATCH", S::kError, C::kTag, 1, 5, R"(Parsing Error: Error { input: "", code: Tag })"},
      {"select * from Person", S::kError, C::kTag, 1, 1,
       R"(Parsing Error: Error { input: "select * from Person", code: Tag })"},
      {"MATCH 2x", S::kError, C::kTag, 1, 6, R"(Parsing Error: Error { input: "2x", code: Tag })"},
      {"MATCH Person AS OF x", S::kError, C::kDigit, 1, 19, R"(Parsing Error: Error { input: "x", code: Digit })"},
      // No word boundary after OF: the number is then required.
      {"MATCH Person AS OFx", S::kError, C::kDigit, 1, 18, R"(Parsing Error: Error { input: "x", code: Digit })"},
      {"MATCH Person\n  AS OF\n  12.5", S::kError, C::kNot, 3, 4, R"(Parsing Error: Error { input: ".5", code: Not })"},
      {"FROM P WHERE a = 1 AS OF 99999999999999999999", S::kError, C::kMapRes, 1, 25,
       R"(Parsing Error: Error { input: "99999999999999999999", code: MapRes })"},
      {"MATCH Person AS OF 5 WHERE a = 1 AS OF 6", S::kFailure, C::kVerify, 1, 33, kAsOf},
      {"SELECT * FROM T AS OF 5 AS OF 6", S::kFailure, C::kVerify, 1, 24, kAsOf},
      {"MATCH Person WHERE x = 1e", S::kFailure, C::kFloat, 1, 23,
       R"(Parsing Failure: Error { input: "1e", code: Float })"},
      {"MATCH D WHERE e ~ \"q\", min = 2E+ x", S::kFailure, C::kFloat, 1, 29,
       R"(Parsing Failure: Error { input: "2E+ x", code: Float })"},
      {"RELATE NODE#1 --\"k\"--> NODE#2 WEIGHT 3ex", S::kFailure, C::kFloat, 1, 37,
       R"(Parsing Failure: Error { input: "3ex", code: Float })"},
      {"INSERT NODE#1 TYPE T {a = 1e}", S::kFailure, C::kFloat, 1, 26,
       R"(Parsing Failure: Error { input: "1e}", code: Float })"},
      {"SELECT * FROM T WHERE b = (SELECT id FROM U AS OF 5)", S::kFailure, C::kVerify, 1, 51,
       R"x(Parsing Failure: Error { input: ")", code: Verify })x"},
      // A broken write or SELECT is reported at the start of the statement.
      {"INSERT NODE#1 TYPE T {a = 1,}", S::kError, C::kTag, 1, 1,
       R"(Parsing Error: Error { input: "INSERT NODE#1 TYPE T {a = 1,}", code: Tag })"},
      {"RELATE NODE#1 --\"\"--> NODE#2", S::kError, C::kTag, 1, 1,
       R"(Parsing Error: Error { input: "RELATE NODE#1 --\"\"--> NODE#2", code: Tag })"},
      {"RELATE NODE#1 --\"open", S::kError, C::kTag, 1, 1,
       R"(Parsing Error: Error { input: "RELATE NODE#1 --\"open", code: Tag })"},
      {"INSERT MESSAGE user \"hi\" TO THREAD#9", S::kError, C::kTag, 1, 1,
       R"(Parsing Error: Error { input: "INSERT MESSAGE user \"hi\" TO THREAD#9", code: Tag })"},
      {"SELECT * FROM T AS OF x", S::kError, C::kTag, 1, 1,
       R"(Parsing Error: Error { input: "SELECT * FROM T AS OF x", code: Tag })"},
      {"UPDATE NODE#1 SET", S::kError, C::kTag, 1, 1,
       R"(Parsing Error: Error { input: "UPDATE NODE#1 SET", code: Tag })"},
      {"DELETE NODE #7", S::kError, C::kTag, 1, 1, R"(Parsing Error: Error { input: "DELETE NODE #7", code: Tag })"},
      {"", S::kError, C::kTag, 1, 1, R"(Parsing Error: Error { input: "", code: Tag })"},
      {"\xff", S::kError, C::kTag, 1, 1, R"(Parsing Error: Error { input: "\xff", code: Tag })"},
  };
  for (const ErrorCase& c : cases) {
    const auto r = parse_statement(c.text);
    ASSERT_FALSE(r) << c.text << " parsed as " << dump(r->value);
    EXPECT_EQ(r.error().severity, c.severity) << c.text;
    // Compared by name so that a mismatch prints readable codes.
    EXPECT_EQ(parse_code_name(r.error().code), parse_code_name(c.code)) << c.text;
    // Takes the same string that was parsed, because the error holds just a view of its unread
    // part, from which the position is found.
    const ParseReport report = parse_report(c.text, r.error());
    EXPECT_EQ(report.line, c.line) << c.text;
    EXPECT_EQ(report.col, c.col) << c.text;
    EXPECT_EQ(report.msg, c.msg) << c.text;
  }
}

}  // namespace
}  // namespace zv::vov
