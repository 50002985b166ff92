// Debug renderings of the syntax tree, in the style of the other debug texts
// of the core: records as "Name { field: value, ... }", absent values as
// None, present ones as Some(...), strings quoted with escapes.
#include <string>

#include "platform/debug_quote.h"
#include "src/record/filter_debug.h"
#include "src/record/float_text.h"
#include "src/vov/statement.h"

namespace zv::vov {
namespace {

// Having a single signature, this can be passed by name as the renderer of some() and list();
// number() is overloaded, so callers wrap it in a lambda that fixes the argument type.
std::string text(const std::string& s) { return debug_quote(s); }
std::string number(float v) { return float_debug_f32(v); }
std::string number(uint64_t v) { return std::to_string(v); }
// Without this overload a uint32_t argument would be ambiguous, since it converts equally well to
// float and to uint64_t.
std::string number(uint32_t v) { return std::to_string(v); }
std::string id(NodeId v) { return node_id_to_string(v); }

// Calls render only when a value is present, so renderers never have to handle absence. An
// optional holding 5 gives Some(5), an empty one None.
template <class T, class F>
std::string some(const std::optional<T>& v, F render) {
  return v ? "Some(" + render(*v) + ")" : std::string("None");
}

// Renders the items in order, with the separator written before each item but the first: two items
// give [a, b], an empty vector gives [].
template <class T, class F>
std::string list(const std::vector<T>& items, F render) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(items[i]);
  }
  return out + "]";
}

// Entries follow the map's own iteration order; nothing is sorted here. Keys are quoted, values
// render themselves, and an empty map gives {}.
std::string fields(const FieldMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : m) {
    out += first ? "" : ", ";
    first = false;
    out += text(name) + ": " + value.debug_string();
  }
  return out + "}";
}

std::string floats(const std::vector<float>& v) {
  return list(v, [](float f) { return number(f); });
}

std::string traversal_text(const Traversal& t) {
  return "Traversal { min_depth: " + number(t.min_depth) + ", max_depth: " + number(t.max_depth) +
         ", edge_label: " + text(t.edge_label) + ", target_type: " + some(t.target_type, text) +
         ", alias: " + some(t.alias, text) + " }";
}

std::string conditions(const std::vector<Condition>& c) {
  // The lambda is needed because dump is overloaded and its bare name could not be deduced as the
  // renderer's type.
  return list(c, [](const Condition& x) { return dump(x); });
}

std::string names(const std::vector<std::string>& v) { return list(v, text); }

}  // namespace

// Tests two alternatives with get_if and takes the third for granted. The final std::get throws
// std::bad_variant_access on any other alternative, so a new condition type needs its own branch
// before it. Values are positional: field title with text fox gives TextMatch("title", "fox").
std::string dump(const Condition& c) {
  if (const auto* r = std::get_if<RelationalCondition>(&c))
    return "Relational(" + text(r->field) + ", " + std::string(filter_op_name(r->op)) + ", " +
           r->value.debug_string() + ")";
  if (const auto* v = std::get_if<VectorSimCondition>(&c))
    return "VectorSim(" + text(v->field) + ", " + text(v->text) + ", " + number(v->min_score) + ")";
  const auto& t = std::get<TextMatchCondition>(c);
  return "TextMatch(" + text(t.field) + ", " + text(t.text) + ")";
}

// Recurses through both sides of a join, so stack use grows with the depth of the join tree. A
// clause that is not single must be a join, because the pointer from if_join() is dereferenced
// unchecked.
std::string dump(const FromClause& f) {
  if (const SingleFrom* s = f.if_single())
    return "Single { entity: " + text(s->entity) + ", alias: " + text(s->alias) + " }";
  const JoinFrom& j = *f.if_join();
  // A missing side prints as a bare null, unlike an absent optional, which prints as None.
  auto side = [](const std::unique_ptr<FromClause>& p) { return p ? dump(*p) : std::string("null"); };
  return "Join { left: " + side(j.left) + ", right: " + side(j.right) +
         ", left_field: " + text(j.left_field) + ", right_field: " + text(j.right_field) + " }";
}

// Each subquery is dumped by calling this function again, one level of recursion per nesting
// level. The subquery text is built first but printed after the where clause.
std::string dump(const SelectStatement& s) {
  std::string subs = list(s.subquery_conditions, [](const SubqueryCondition& c) {
    return "SubqueryCondition { field: " + text(c.field) + ", op: " + std::string(filter_op_name(c.op)) +
           ", subquery: " + (c.subquery ? dump(*c.subquery) : std::string("null")) + " }";
  });
  return "SelectStatement { projections: " + names(s.projections) + ", from: " + dump(s.from) +
         ", where_clause: " + some(s.where_clause, conditions) + ", subquery_conditions: " + subs +
         ", temperature: " + some(s.temperature, [](float v) { return number(v); }) +
         ", as_of_ms: " + some(s.as_of_ms, [](uint64_t v) { return number(v); }) + " }";
}

std::string dump(const Query& q) {
  return "Query { from_entity: " + text(q.from_entity) + ", traversal: " + some(q.traversal, traversal_text) +
         ", target_alias: " + text(q.target_alias) + ", where_clause: " + some(q.where_clause, conditions) +
         ", fetch: " + some(q.fetch, names) + ", rank_by: " +
         some(q.rank_by,
              [](const RankBy& r) {
                // The parentheses around the conditional matter: + binds tighter than ?:, so
                // without them the concatenated string would become the condition.
                return "RankBy { field: " + text(r.field) + ", desc: " + (r.desc ? "true" : "false") + " }";
              }) +
         ", temperature: " + some(q.temperature, [](float v) { return number(v); }) +
         ", owner_role: " + some(q.owner_role, text) +
         ", search_profile: " + some(q.search_profile, [](const SearchProfileConfig& p) { return p.debug_string(); }) +
         ", as_of_ms: " + some(q.as_of_ms, [](uint64_t v) { return number(v); }) + " }";
}

// Queries and selects delegate to their own overloads; the other kinds are written out inside
// their case. The kind must match the alternative held, or std::get throws.
std::string dump(const Statement& s) {
  switch (statement_kind(s)) {
    case StatementKind::kQuery: return "Query(" + dump(std::get<Query>(s)) + ")";
    case StatementKind::kSelect: return "Select(" + dump(std::get<SelectStatement>(s)) + ")";
    case StatementKind::kInsert: {
      const auto& i = std::get<InsertStatement>(s);
      return "Insert(InsertStatement { node_id: " + id(i.node_id) + ", node_type: " + text(i.node_type) +
             ", fields: " + fields(i.fields) + ", vector: " + some(i.vector, floats) + " })";
    }
    case StatementKind::kUpdate: {
      const auto& u = std::get<UpdateStatement>(s);
      return "Update(UpdateStatement { node_id: " + id(u.node_id) + ", fields: " + fields(u.fields) +
             ", vector: " + some(u.vector, floats) + " })";
    }
    case StatementKind::kDelete:
      return "Delete(DeleteStatement { node_id: " + id(std::get<DeleteStatement>(s).node_id) + " })";
    case StatementKind::kRelate: {
      const auto& r = std::get<RelateStatement>(s);
      return "Relate(RelateStatement { source_id: " + id(r.source_id) + ", target_id: " + id(r.target_id) +
             ", label: " + text(r.label) + ", weight: " + some(r.weight, [](float v) { return number(v); }) +
             " })";
    }
    case StatementKind::kInsertMessage: {
      const auto& m = std::get<InsertMessageStatement>(s);
      return "InsertMessage(InsertMessageStatement { msg_role: " + text(m.msg_role) +
             ", content: " + text(m.content) + ", thread_id: " + id(m.thread_id) + " })";
    }
  }
  // Reached only for a kind that has no case above, which then dumps as empty text instead of
  // failing.
  return "";
}

}  // namespace zv::vov
