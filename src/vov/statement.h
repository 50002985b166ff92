// The syntax tree of one VOV statement, as the parser hands it to the planner
// and the executor: the seven statement forms and every record they hold.
// Plain owned values (move-only where a subtree is owned), compared field by
// field (floats by IEEE equality, as FieldValue itself) and dumped as text for
// diagnostics. Safe to read from many threads; not to mutate concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/foundation/node_id.h"
#include "src/record/field_value.h"
#include "src/record/validation.h"
#include "src/search/request.h"

namespace zv::vov {

// The FROM entity's alias, and the graph query's target alias, when none is
// written.
inline constexpr std::string_view kDefaultAlias = "target";

// "SIGUE min..max "label" [TYPE t] [AS a]". The parser does not compare the
// two depths.
struct Traversal {
  uint32_t min_depth = 0;
  uint32_t max_depth = 0;
  std::string edge_label;
  std::optional<std::string> target_type;
  std::optional<std::string> alias;

  bool operator==(const Traversal&) const = default;
};

// field op value; the value is a String, Int, Float, Bool or Null.
struct RelationalCondition {
  std::string field;
  FilterOp op = FilterOp::kEq;
  FieldValue value;

  bool operator==(const RelationalCondition&) const = default;
};

// field ~ "text", min = score
struct VectorSimCondition {
  std::string field;
  std::string text;
  float min_score = 0;

  bool operator==(const VectorSimCondition&) const = default;
};

// field ~ "text"
struct TextMatchCondition {
  std::string field;
  std::string text;

  bool operator==(const TextMatchCondition&) const = default;
};

using Condition = std::variant<RelationalCondition, VectorSimCondition, TextMatchCondition>;

struct RankBy {
  std::string field;
  bool desc = false;  // "DESC" was written

  bool operator==(const RankBy&) const = default;
};

// The graph query: MATCH (or FROM) an entity with its optional clauses.
struct Query {
  std::string from_entity;
  std::optional<Traversal> traversal;
  std::string target_alias{kDefaultAlias};
  std::optional<std::vector<Condition>> where_clause;  // at least one when present
  std::optional<std::vector<std::string>> fetch;        // at least one when present
  std::optional<RankBy> rank_by;
  std::optional<float> temperature;
  std::optional<std::string> owner_role;
  std::optional<SearchProfileConfig> search_profile;
  std::optional<uint64_t> as_of_ms;  // milliseconds since the Unix epoch

  bool operator==(const Query&) const = default;
};

struct FromClause;

// One table of a FROM clause.
struct SingleFrom {
  std::string entity;
  std::string alias{kDefaultAlias};

  bool operator==(const SingleFrom&) const = default;
};

// left JOIN right ON left_field = right_field. Joins nest to the left: the
// first join is innermost and `right` is always a SingleFrom.
struct JoinFrom {
  std::unique_ptr<FromClause> left;
  std::unique_ptr<FromClause> right;
  std::string left_field;
  std::string right_field;

  bool operator==(const JoinFrom& o) const;
};

// A SELECT's tables. Released without recursion, so a long chain of joins
// never deepens the stack.
struct FromClause {
  std::variant<SingleFrom, JoinFrom> node;

  FromClause() = default;
  FromClause(SingleFrom s) : node(std::move(s)) {}  // NOLINT
  FromClause(JoinFrom j) : node(std::move(j)) {}    // NOLINT
  FromClause(FromClause&&) = default;
  FromClause& operator=(FromClause&&);
  ~FromClause();

  bool operator==(const FromClause& o) const;
  const SingleFrom* if_single() const { return std::get_if<SingleFrom>(&node); }
  const JoinFrom* if_join() const { return std::get_if<JoinFrom>(&node); }
};

struct SubqueryCondition;

struct SelectStatement {
  std::vector<std::string> projections;  // empty for "*"
  FromClause from;
  // Absent without WHERE; with WHERE the plain conditions in their order,
  // possibly none when every condition was a subquery condition.
  std::optional<std::vector<Condition>> where_clause;
  std::vector<SubqueryCondition> subquery_conditions;
  std::optional<float> temperature;
  std::optional<uint64_t> as_of_ms;

  bool operator==(const SelectStatement& o) const;
};

// field op (SELECT ...); the subquery never carries as_of_ms.
struct SubqueryCondition {
  std::string field;
  FilterOp op = FilterOp::kEq;
  std::unique_ptr<SelectStatement> subquery;

  bool operator==(const SubqueryCondition& o) const;
};

// Field maps are ordered by name; a name given twice keeps its last value.
using FieldMap = std::map<std::string, FieldValue>;

struct InsertStatement {
  NodeId node_id = 0;
  std::string node_type;
  FieldMap fields;
  std::optional<std::vector<float>> vector;  // at least one element when present

  bool operator==(const InsertStatement&) const = default;
};

// Either fields (vector absent) or a vector (fields empty), never both.
struct UpdateStatement {
  NodeId node_id = 0;
  FieldMap fields;
  std::optional<std::vector<float>> vector;

  bool operator==(const UpdateStatement&) const = default;
};

struct DeleteStatement {
  NodeId node_id = 0;

  bool operator==(const DeleteStatement&) const = default;
};

struct RelateStatement {
  NodeId source_id = 0;
  NodeId target_id = 0;
  std::string label;
  std::optional<float> weight;

  bool operator==(const RelateStatement&) const = default;
};

struct InsertMessageStatement {
  std::string msg_role;  // "system", "user" or "assistant"
  std::string content;
  NodeId thread_id = 0;

  bool operator==(const InsertMessageStatement&) const = default;
};

// The variant index is the statement's tag.
enum class StatementKind : uint8_t {
  kQuery = 0,
  kSelect = 1,
  kInsert = 2,
  kUpdate = 3,
  kDelete = 4,
  kRelate = 5,
  kInsertMessage = 6,
};

using Statement = std::variant<Query, SelectStatement, InsertStatement, UpdateStatement,
                               DeleteStatement, RelateStatement, InsertMessageStatement>;

inline StatementKind statement_kind(const Statement& s) {
  return static_cast<StatementKind>(s.index());
}

// Readable renderings for diagnostics and test failures, e.g.
// "Relational(age, Gte, Int(30))" or "Delete { node_id: 7 }".
std::string dump(const Condition& c);
std::string dump(const FromClause& f);
std::string dump(const SelectStatement& s);
std::string dump(const Query& q);
std::string dump(const Statement& s);

}  // namespace zv::vov
