/*
 * Parses one statement by recursive descent over string views. Each function takes the unread text
 * and returns a value with the text after it, or a ParseError. An Error means that this
 * alternative does not apply and lets the caller try another or skip an optional part; a Failure
 * is passed up and ends the parse. Since a view is moved on after success, going back costs
 * nothing but the counters in Grammar, which tries the statement forms in turn. Text left after
 * the statement is returned to the caller, not rejected here.
 */
#include "src/vov/parser.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zv::vov {
namespace {

using std::string_view;

// Wraps an error so that it converts to the ParseResult of whatever type the calling function
// returns.
Unexpected<ParseError> fail(const ParseError& e) { return make_unexpected(e); }

// Runs an optional part: on success stores its value in `out` and moves `t`
// past it; on Error leaves both as they were. A Failure is handed back for
// the caller to return.
template <class T, class V>
std::optional<ParseError> optional_part(ParseResult<T> r, string_view& t, V& out) {
  // The callers parse from the same view they pass as `t`. That works because `r` already holds
  // its own rest, and `t` is assigned from it here, after the parse.
  if (r) {
    out = std::move(r->value);
    t = r->rest;
    return std::nullopt;
  }
  // An Error is dropped, so a malformed optional part looks the same as an absent one: its text
  // stays unread, and the next clause or the caller meets it.
  if (r.error().fatal()) return r.error();
  return std::nullopt;
}

// One or more items (zero or more when `at_least_one` is false) separated by
// a token. The list ends at the first separator that does not match, or at
// the first item after a separator that gives Error; that separator and what
// follows stay unread.
template <class T, class Item>
ParseResult<std::vector<T>> separated(string_view t, bool at_least_one, string_view sep, Item item) {
  auto separator = [sep](string_view s) {
    return sep.size() == 1 ? char_token(s, sep[0]) : exact_token(s, sep);
  };
  std::vector<T> out;
  auto first = item(t);
  if (!first) {
    // With zero items allowed, an Error on the first one means an empty list and nothing read, as
    // in the "{ }" of an INSERT.
    if (first.error().fatal() || at_least_one) return fail(first.error());
    return Parsed<std::vector<T>>{std::move(out), t};
  }
  out.push_back(std::move(first->value));
  t = first->rest;
  while (true) {
    auto s = separator(t);
    if (!s) break;
    // The item is parsed from behind the separator while `t` still stands before it. Reading
    // identifiers from "a, b, 5" by commas, a third item that gives Error leaves {a, b} and the
    // rest ", 5".
    auto next = item(*s);
    if (!next) {
      if (next.error().fatal()) return fail(next.error());
      break;
    }
    out.push_back(std::move(next->value));
    t = next->rest;
  }
  return Parsed<std::vector<T>>{std::move(out), t};
}

// A token followed by a primitive's value.
template <class T, class Prim>
ParseResult<T> after_token(string_view t, string_view token, Prim prim) {
  ZV_ASSIGN_OR_RETURN(const string_view rest, exact_token(t, token));
  return prim(rest);
}

// The value of the first of the tokens that matches, tried in order; when
// none does, the last one's error.
template <class V, size_t N>
ParseResult<V> first_token_of(string_view t, const std::pair<string_view, V> (&choices)[N]) {
  // A starting value that the first pass of the loop replaces; an array has at least one choice.
  TokenResult r = make_unexpected(ParseError::error(t, ParseCode::kTag));
  for (const auto& [token, value] : choices) {
    r = exact_token(t, token);
    if (r) return Parsed<V>{value, *r};
  }
  return fail(r.error());
}

// "VECTOR [ f, f, ... ]"
ParseResult<std::vector<float>> vector_clause(string_view t) {
  ZV_ASSIGN_OR_RETURN(string_view rest, exact_token(t, "VECTOR"));
  ZV_ASSIGN_OR_RETURN(rest, char_token(rest, '['));
  // At least one number is required, so an empty pair of brackets does not make a vector.
  ZV_ASSIGN_OR_RETURN(Parsed<std::vector<float>> values,
                      separated<float>(rest, true, ",", [](string_view s) { return f32_number(s); }));
  // Moves the rest inside `values` past the bracket, so that the value and its new rest are
  // returned together.
  ZV_ASSIGN_OR_RETURN(values.rest, char_token(values.rest, ']'));
  return values;
}

using Assignment = std::pair<std::string, FieldValue>;

// name = value
ParseResult<Assignment> assignment(string_view t) {
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> name, identifier(t));
  ZV_ASSIGN_OR_RETURN(const string_view rest, char_token(name.rest, '='));
  ZV_ASSIGN_OR_RETURN(Parsed<FieldValue> value, field_value(rest));
  return Parsed<Assignment>{{std::move(name.value), std::move(value.value)}, value.rest};
}

ParseResult<FieldMap> assignments(string_view t, bool at_least_one) {
  ZV_ASSIGN_OR_RETURN(auto list, separated<Assignment>(t, at_least_one, ",", assignment));
  FieldMap fields;
  // A name given twice keeps its last value: "a = 1, a = 2" stores 2.
  for (auto& [name, value] : list.value) fields.insert_or_assign(std::move(name), std::move(value));
  return Parsed<FieldMap>{std::move(fields), list.rest};
}

// "AS OF n": absent when "AS" or "OF" does not match; once both have, the
// number's Error fails the enclosing statement.
ParseResult<std::optional<uint64_t>> as_of(string_view t) {
  // Holds the original `t`, so when "AS" matches but "OF" does not, the "AS" is given back as
  // well.
  auto absent = Parsed<std::optional<uint64_t>>{std::nullopt, t};
  auto as = exact_token(t, "AS");
  if (!as) return absent;
  auto of = exact_token(*as, "OF");
  if (!of) return absent;
  ZV_ASSIGN_OR_RETURN(Parsed<uint64_t> n, timestamp_number(*of));
  return Parsed<std::optional<uint64_t>>{n.value, n.rest};
}

// The AS OF clauses at their two positions: at most one may be given.
struct AsOfReader {
  std::optional<uint64_t> value;

  // Reads one position; `second` makes a value given twice a failure at the
  // second "AS".
  std::optional<ParseError> read(string_view& t, bool second) {
    auto r = as_of(t);
    // An Error is returned too, unlike in optional_part. A missing clause is a success with no
    // value, so an error here means that "AS OF" stood without a usable number.
    if (!r) return r.error();
    // The input must begin exactly at "AS", as parse_report compares its first bytes with "AS OF"
    // to choose the message for a repeated clause. Since `t` may still stand on blanks, they are
    // skipped first.
    if (r->value && second && value) return ParseError::failure(skip_whitespace(t), ParseCode::kVerify);
    if (r->value) value = r->value;
    t = r->rest;
    return std::nullopt;
  }
};

// "SIGUE min..max "label" [TYPE t] [AS alias]"
ParseResult<Traversal> traversal(string_view t) {
  Traversal tr;
  ZV_ASSIGN_OR_RETURN(Parsed<uint32_t> min, after_token<uint32_t>(t, "SIGUE", u32_number));
  ZV_ASSIGN_OR_RETURN(Parsed<uint32_t> max, after_token<uint32_t>(min.rest, kRangeToken, u32_number));
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> label, quoted_text(max.rest));
  tr.min_depth = min.value;
  tr.max_depth = max.value;
  tr.edge_label = std::move(label.value);
  t = label.rest;
  // The optional parts have a fixed order, TYPE before AS; a TYPE that follows the alias is not
  // read here.
  if (auto f = optional_part(after_token<std::string>(t, "TYPE", identifier), t, tr.target_type)) return fail(*f);
  // If no alias follows "AS", the word itself stays unread too, so the AS OF clause that
  // graph_query tries later can still take it.
  if (auto f = optional_part(after_token<std::string>(t, "AS", alias_name), t, tr.alias)) return fail(*f);
  return Parsed<Traversal>{std::move(tr), t};
}

// "PROFILE mode [rrf_k n] [candidate_k n]"
ParseResult<SearchProfileConfig> profile(string_view t) {
  ZV_ASSIGN_OR_RETURN(string_view rest, exact_token(t, "PROFILE"));
  static constexpr std::pair<string_view, SearchMode> kModes[] = {
      {"keyword", SearchMode::kKeyword}, {"vector", SearchMode::kVector}, {"hybrid", SearchMode::kHybrid}};
  ZV_ASSIGN_OR_RETURN(Parsed<SearchMode> mode, first_token_of(rest, kModes));
  SearchProfileConfig p;
  p.mode = mode.value;
  rest = mode.rest;
  // Shared by both optional numbers. Going through it leaves the defaults of SearchProfileConfig
  // in place when a number is not given.
  std::optional<uint32_t> n;
  if (auto f = optional_part(after_token<uint32_t>(rest, "rrf_k", u32_number), rest, n)) return fail(*f);
  if (n) p.rrf_k = *n;
  // Without the reset, "PROFILE hybrid rrf_k 20" would carry the 20 over into candidate_k.
  n.reset();
  if (auto f = optional_part(after_token<uint32_t>(rest, "candidate_k", u32_number), rest, n)) return fail(*f);
  if (n) p.candidate_k = *n;
  return Parsed<SearchProfileConfig>{p, rest};
}

// "RANK BY field [DESC]"
ParseResult<RankBy> rank_by(string_view t) {
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> field, after_token<std::string>(t, kRankByToken, identifier));
  RankBy r{std::move(field.value), false};
  string_view rest = field.rest;
  // Anything else after the field is left unread and the order stays ascending.
  if (auto desc = exact_token(rest, "DESC")) {
    r.desc = true;
    rest = *desc;
  }
  return Parsed<RankBy>{std::move(r), rest};
}

// "WITH TEMPERATURE f"
ParseResult<float> temperature(string_view t) {
  // If "TEMPERATURE" does not follow, the whole clause gives Error, and callers that use
  // optional_part keep "WITH" unread.
  ZV_ASSIGN_OR_RETURN(const string_view rest, exact_token(t, "WITH"));
  return after_token<float>(rest, "TEMPERATURE", f32_number);
}

// A join clause before it joins the tree.
struct JoinClause {
  // The right-hand entity with its alias. The left side is missing because it is the tree built so
  // far, which select_statement holds.
  SingleFrom right;
  std::string left_field;
  std::string right_field;
};

// A SELECT's WHERE item: a plain condition or a subquery condition.
using SelectCondition = std::variant<Condition, SubqueryCondition>;

// The statement forms. The parser counts the clause items and the nesting of
// one statement; a failed alternative gives back the items it counted.
class Grammar {
 public:
  // Meant for one call per object: the counters are reset between the forms but not before the
  // first.
  ParseResult<Statement> statement(string_view text);

 private:
  ParseResult<InsertMessageStatement> insert_message(string_view t);
  ParseResult<InsertStatement> insert_node(string_view t);
  ParseResult<UpdateStatement> update_node(string_view t);
  ParseResult<DeleteStatement> delete_node(string_view t);
  ParseResult<RelateStatement> relate_nodes(string_view t);
  ParseResult<SelectStatement> select_statement(string_view t);
  ParseResult<Query> graph_query(string_view t);
  ParseResult<JoinClause> join_clause(string_view t);
  // A WHERE condition; with `subqueries` also "field op (SELECT ...)".
  ParseResult<SelectCondition> condition(string_view t, bool subqueries);
  // "WHERE" and one or more conditions separated by "AND".
  ParseResult<std::vector<SelectCondition>> where_clause(string_view t, bool subqueries);
  // Counts one parsed item that began at `start`; past the bound a failure.
  std::optional<ParseError> count_item(string_view start);

  // Joins and conditions counted so far, those of nested subqueries included, so the bound covers
  // the statement as a whole.
  size_t items_ = 0;
  // Subqueries open at this moment. It goes up and down around the recursive call in condition.
  uint32_t depth_ = 0;
};

std::optional<ParseError> Grammar::count_item(string_view start) {
  // Item number kMaxClauseItems still passes and the next one fails. A Failure is needed here: an
  // Error would make the clause look absent and the parse would go on.
  if (++items_ > kMaxClauseItems) return ParseError::failure(start, ParseCode::kVerify);
  return std::nullopt;
}

template <class T>
ParseResult<Statement> as_statement(ParseResult<T> r) {
  // The error is wrapped anew because the results of two value types do not convert into each
  // other.
  if (!r) return fail(r.error());
  return Parsed<Statement>{Statement(std::move(r->value)), r->rest};
}

ParseResult<Statement> Grammar::statement(string_view text) {
  // Each form from the whole text; the first success wins, a Failure ends
  // the parse, and when every form gives Error the graph query's is reported.
  ParseResult<Statement> r = as_statement(insert_message(text));
  // Does nothing once `r` holds a success or a Failure, so the calls below can stand in a plain
  // row.
  auto next = [&](auto form) {
    if (!r && !r.error().fatal()) {
      // A form may count joins and conditions before it gives Error; those must not use up the
      // bound of the next form.
      items_ = 0;
      depth_ = 0;
      r = as_statement(form(text));
    }
  };
  next([this](string_view t) { return insert_node(t); });
  next([this](string_view t) { return update_node(t); });
  next([this](string_view t) { return delete_node(t); });
  next([this](string_view t) { return relate_nodes(t); });
  next([this](string_view t) { return select_statement(t); });
  // Stands last because its error is the one reported. A lone "DELETE" therefore gives an error at
  // the start of the text, where neither FROM nor MATCH was found, and not behind the word DELETE.
  next([this](string_view t) { return graph_query(t); });
  return r;
}

ParseResult<InsertMessageStatement> Grammar::insert_message(string_view t) {
  ZV_ASSIGN_OR_RETURN(string_view rest, exact_token(t, "INSERT"));
  ZV_ASSIGN_OR_RETURN(rest, exact_token(rest, "MESSAGE"));
  // The keywords are upper case, the stored role names lower case.
  static constexpr std::pair<string_view, string_view> kRoles[] = {
      {"SYSTEM", "system"}, {"USER", "user"}, {"ASSISTANT", "assistant"}};
  ZV_ASSIGN_OR_RETURN(Parsed<string_view> role, first_token_of(rest, kRoles));
  InsertMessageStatement m;
  m.msg_role = role.value;
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> content, quoted_text(role.rest));
  ZV_ASSIGN_OR_RETURN(rest, exact_token(content.rest, "TO"));
  ZV_ASSIGN_OR_RETURN(Parsed<NodeId> thread, after_token<NodeId>(rest, kThreadRefToken, node_id_number));
  m.content = std::move(content.value);
  m.thread_id = thread.value;
  return Parsed<InsertMessageStatement>{std::move(m), thread.rest};
}

ParseResult<InsertStatement> Grammar::insert_node(string_view t) {
  ZV_ASSIGN_OR_RETURN(string_view rest, exact_token(t, "INSERT"));
  ZV_ASSIGN_OR_RETURN(Parsed<NodeId> id, after_token<NodeId>(rest, kNodeRefToken, node_id_number));
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> type, after_token<std::string>(id.rest, "TYPE", identifier));
  ZV_ASSIGN_OR_RETURN(rest, char_token(type.rest, '{'));
  ZV_ASSIGN_OR_RETURN(Parsed<FieldMap> fields, assignments(rest, false));
  ZV_ASSIGN_OR_RETURN(rest, char_token(fields.rest, '}'));
  InsertStatement s{id.value, std::move(type.value), std::move(fields.value), std::nullopt};
  // A vector part that gives Error does not undo the insert; the statement succeeds and the part
  // is left in the rest.
  if (auto f = optional_part(vector_clause(rest), rest, s.vector)) return fail(*f);
  return Parsed<InsertStatement>{std::move(s), rest};
}

ParseResult<UpdateStatement> Grammar::update_node(string_view t) {
  ZV_ASSIGN_OR_RETURN(string_view rest, exact_token(t, "UPDATE"));
  ZV_ASSIGN_OR_RETURN(Parsed<NodeId> id, after_token<NodeId>(rest, kNodeRefToken, node_id_number));
  ZV_ASSIGN_OR_RETURN(rest, exact_token(id.rest, "SET"));
  UpdateStatement s{id.value, {}, std::nullopt};
  // An update sets the vector or fields, not both. The vector is tried first, and if it gives
  // Error the assignments start again from the same place, right behind SET.
  auto vec = vector_clause(rest);
  if (vec) {
    s.vector = std::move(vec->value);
    return Parsed<UpdateStatement>{std::move(s), vec->rest};
  }
  if (vec.error().fatal()) return fail(vec.error());
  ZV_ASSIGN_OR_RETURN(Parsed<FieldMap> fields, assignments(rest, true));
  s.fields = std::move(fields.value);
  return Parsed<UpdateStatement>{std::move(s), fields.rest};
}

ParseResult<DeleteStatement> Grammar::delete_node(string_view t) {
  ZV_ASSIGN_OR_RETURN(const string_view rest, exact_token(t, "DELETE"));
  ZV_ASSIGN_OR_RETURN(Parsed<NodeId> id, after_token<NodeId>(rest, kNodeRefToken, node_id_number));
  return Parsed<DeleteStatement>{DeleteStatement{id.value}, id.rest};
}

ParseResult<RelateStatement> Grammar::relate_nodes(string_view t) {
  ZV_ASSIGN_OR_RETURN(string_view rest, exact_token(t, "RELATE"));
  ZV_ASSIGN_OR_RETURN(Parsed<NodeId> source, after_token<NodeId>(rest, kNodeRefToken, node_id_number));
  ZV_ASSIGN_OR_RETURN(rest, exact_token(source.rest, kEdgeOpenToken));
  // The label runs to the next double quote, blanks before it included.
  const size_t quote = std::min(rest.find('"'), rest.size());
  // Refuses an empty label. When there is no quote at all, `quote` is the full length instead; the
  // label then takes everything, and the closing token fails on the empty text that remains.
  if (quote == 0) return fail(ParseError::error(rest, ParseCode::kTag));
  // The target id is 0 until it has been read further down. The label is copied byte for byte,
  // with no escapes decoded.
  RelateStatement r{source.value, 0, std::string(rest.substr(0, quote)), std::nullopt};
  // Matched from the quote itself, which is not skipped beforehand.
  ZV_ASSIGN_OR_RETURN(rest, exact_token(rest.substr(quote), kEdgeCloseToken));
  ZV_ASSIGN_OR_RETURN(Parsed<NodeId> target, after_token<NodeId>(rest, kNodeRefToken, node_id_number));
  r.target_id = target.value;
  rest = target.rest;
  if (auto f = optional_part(after_token<float>(rest, "WEIGHT", f32_number), rest, r.weight)) return fail(*f);
  return Parsed<RelateStatement>{std::move(r), rest};
}

ParseResult<JoinClause> Grammar::join_clause(string_view t) {
  // Blanks are skipped first so that a failure from count_item points at "JOIN" itself.
  const string_view start = skip_whitespace(t);
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> entity, after_token<std::string>(start, "JOIN", identifier));
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> alias, identifier(entity.rest));
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> left, after_token<std::string>(alias.rest, "ON", identifier));
  ZV_ASSIGN_OR_RETURN(const string_view rest, char_token(left.rest, '='));
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> right, identifier(rest));
  // Counted when the clause is complete, so a join that gives Error has nothing to take back.
  if (auto f = count_item(start)) return fail(*f);
  return Parsed<JoinClause>{
      JoinClause{SingleFrom{std::move(entity.value), std::move(alias.value)}, std::move(left.value),
                 std::move(right.value)},
      right.rest};
}

ParseResult<SelectCondition> Grammar::condition(string_view t, bool subqueries) {
  auto done = [](auto value, string_view rest) {
    return Parsed<SelectCondition>{SelectCondition(std::move(value)), rest};
  };
  // Remembered because a subquery attempt can count items and then be abandoned.
  const size_t items_before = items_;
  const string_view start = skip_whitespace(t);
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> field, identifier(start));
  if (auto tilde = char_token(field.rest, '~')) {
    // field ~ "text", min = score; without the part from "," on, a text match.
    // When the text is missing the last alternative, a relational condition,
    // fails at the "~".
    auto text = quoted_text(*tilde);
    if (!text) return fail(ParseError::error(skip_whitespace(field.rest), ParseCode::kTag));
    std::optional<Parsed<float>> min;
    // Each step runs when the one before it matched and otherwise passes the failed result on. For
    // `name ~ "x", max` the word does not match, so the condition is a text match and its rest
    // begins at the comma.
    auto comma = char_token(text->rest, ',');
    auto word = comma ? exact_token(*comma, "min") : comma;
    auto equals = word ? char_token(*word, '=') : word;
    if (equals) {
      auto score = f32_number(*equals);
      if (score) {
        min = std::move(*score);
      } else if (score.error().fatal()) {
        return fail(score.error());
      }
    }
    if (auto f = count_item(start)) return fail(*f);
    if (min)
      return done(Condition(VectorSimCondition{std::move(field.value), std::move(text->value), min->value}),
                  min->rest);
    return done(Condition(TextMatchCondition{std::move(field.value), std::move(text->value)}), text->rest);
  }
  ZV_ASSIGN_OR_RETURN(Parsed<FilterOp> op, compare_op(field.rest));
  if (subqueries) {
    if (auto open = char_token(op.rest, '(')) {
      // Checked before the recursion, which bounds the stack a nested statement can use. At the
      // limit an opening parenthesis is a failure whatever follows it.
      if (depth_ >= kMaxSubqueryDepth) return fail(ParseError::failure(skip_whitespace(op.rest), ParseCode::kVerify));
      ++depth_;
      auto sub = select_statement(*open);
      // Lowered before the result is looked at, so that no return below can leave the depth too
      // high.
      --depth_;
      if (sub) {
        // AS OF belongs to the outermost statement. The failure's input is the text after the
        // subquery, not the clause itself.
        if (sub->value.as_of_ms) return fail(ParseError::failure(sub->rest, ParseCode::kVerify));
        if (auto close = char_token(sub->rest, ')')) {
          if (auto f = count_item(start)) return fail(*f);
          return done(SubqueryCondition{std::move(field.value), op.value,
                                        std::make_unique<SelectStatement>(std::move(sub->value))},
                      *close);
        }
      } else if (sub.error().fatal()) {
        return fail(sub.error());
      }
      // Not a subquery condition: what the nested statement counted goes.
      items_ = items_before;
    }
  }
  ZV_ASSIGN_OR_RETURN(Parsed<FieldValue> value, field_value(op.rest));
  if (auto f = count_item(start)) return fail(*f);
  return done(Condition(RelationalCondition{std::move(field.value), op.value, std::move(value.value)}),
              value.rest);
}

ParseResult<std::vector<SelectCondition>> Grammar::where_clause(string_view t, bool subqueries) {
  ZV_ASSIGN_OR_RETURN(const string_view rest, exact_token(t, "WHERE"));
  // A trailing "AND" without a usable condition stays unread and the conditions before it are
  // kept. When the first condition gives Error, so does the clause.
  return separated<SelectCondition>(rest, true, "AND",
                                    [this, subqueries](string_view c) { return condition(c, subqueries); });
}

ParseResult<SelectStatement> Grammar::select_statement(string_view t) {
  SelectStatement s;
  ZV_ASSIGN_OR_RETURN(string_view rest, exact_token(t, "SELECT"));
  // The star leaves the projections as they are in a new SelectStatement, without names.
  if (auto star = char_token(rest, '*')) {
    rest = *star;
  } else {
    ZV_ASSIGN_OR_RETURN(Parsed<std::vector<std::string>> names,
                        separated<std::string>(rest, true, ",", [](string_view x) { return identifier(x); }));
    s.projections = std::move(names.value);
    rest = names.rest;
  }
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> entity, after_token<std::string>(rest, "FROM", identifier));
  rest = entity.rest;
  // Starts with the default alias, which optional_part overwrites if one is given.
  SingleFrom first{std::move(entity.value), std::string(kDefaultAlias)};
  if (auto f = optional_part(alias_name(rest), rest, first.alias)) return fail(*f);
  s.from = FromClause(std::move(first));
  while (true) {
    auto join = join_clause(rest);
    if (!join) {
      if (join.error().fatal()) return fail(join.error());
      break;
    }
    // The tree so far becomes the left child, so joins nest to the left: A JOIN B JOIN C is (A
    // JOIN B) JOIN C. It has to be moved out before s.from is assigned the new node.
    JoinFrom j{std::make_unique<FromClause>(std::move(s.from)),
               std::make_unique<FromClause>(std::move(join->value.right)), std::move(join->value.left_field),
               std::move(join->value.right_field)};
    s.from = FromClause(std::move(j));
    rest = join->rest;
  }
  AsOfReader as_of_ms;
  // The first of two places for AS OF, before WHERE; the other is behind the temperature. One
  // reader serves both, which is how a repetition is noticed.
  if (auto f = as_of_ms.read(rest, false)) return fail(*f);
  std::optional<std::vector<SelectCondition>> where;
  if (auto f = optional_part(where_clause(rest, true), rest, where)) return fail(*f);
  if (where) {
    // Set whenever a WHERE was read, so a clause made of subquery conditions alone leaves an empty
    // list here, not an absent one.
    s.where_clause.emplace();
    for (SelectCondition& c : *where) {
      // Plain and subquery conditions go to separate lists. Each keeps its own order, but how the
      // two kinds were mixed is lost.
      if (auto* plain = std::get_if<Condition>(&c)) {
        s.where_clause->push_back(std::move(*plain));
      } else {
        s.subquery_conditions.push_back(std::move(std::get<SubqueryCondition>(c)));
      }
    }
  }
  if (auto f = optional_part(temperature(rest), rest, s.temperature)) return fail(*f);
  if (auto f = as_of_ms.read(rest, true)) return fail(*f);
  s.as_of_ms = as_of_ms.value;
  return Parsed<SelectStatement>{std::move(s), rest};
}

ParseResult<Query> Grammar::graph_query(string_view t) {
  Query q;
  auto head = exact_token(t, "FROM");
  // FROM and MATCH mean the same here. When neither is found, the error kept is that of MATCH.
  if (!head) head = exact_token(t, "MATCH");
  if (!head) return fail(head.error());
  ZV_ASSIGN_OR_RETURN(Parsed<std::string> entity, identifier(*head));
  q.from_entity = std::move(entity.value);
  string_view rest = entity.rest;
  if (auto f = optional_part(traversal(rest), rest, q.traversal)) return fail(*f);
  if (auto f = optional_part(alias_name(rest), rest, q.target_alias)) return fail(*f);
  AsOfReader as_of_ms;
  if (auto f = as_of_ms.read(rest, false)) return fail(*f);
  std::optional<std::vector<SelectCondition>> where;
  // In "MATCH Person WHERE age = e5" the value gives Error, so the clause is skipped, the query
  // succeeds, and the rest holds the text from WHERE on.
  if (auto f = optional_part(where_clause(rest, false), rest, where)) return fail(*f);
  if (where) {
    q.where_clause.emplace();
    // The get cannot throw: with subqueries switched off, condition builds no SubqueryCondition.
    for (SelectCondition& c : *where) q.where_clause->push_back(std::move(std::get<Condition>(c)));
  }
  auto fetch_part = [](string_view x) -> ParseResult<std::vector<std::string>> {
    ZV_ASSIGN_OR_RETURN(const string_view after, exact_token(x, "FETCH"));
    return separated<std::string>(after, true, ",", [](string_view c) { return identifier(c); });
  };
  // The clauses from here on are each tried once, in this order: FETCH, RANK BY, WITH TEMPERATURE,
  // ROLE, PROFILE, AS OF. One written out of order stays in the rest.
  if (auto f = optional_part(fetch_part(rest), rest, q.fetch)) return fail(*f);
  if (auto f = optional_part(rank_by(rest), rest, q.rank_by)) return fail(*f);
  if (auto f = optional_part(temperature(rest), rest, q.temperature)) return fail(*f);
  if (auto f = optional_part(after_token<std::string>(rest, "ROLE", quoted_text), rest, q.owner_role))
    return fail(*f);
  if (auto f = optional_part(profile(rest), rest, q.search_profile)) return fail(*f);
  if (auto f = as_of_ms.read(rest, true)) return fail(*f);
  q.as_of_ms = as_of_ms.value;
  return Parsed<Query>{std::move(q), rest};
}

}  // namespace

// A new Grammar for each call starts the counters at zero and shares nothing between calls. The
// caller has to look at the rest to learn whether the whole text was used.
ParseResult<Statement> parse_statement(string_view text) { return Grammar().statement(text); }

}  // namespace zv::vov
