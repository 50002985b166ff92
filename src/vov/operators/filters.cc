#include "src/vov/operators/filters.h"

#include "platform/debug_quote.h"
#include "src/record/filter_debug.h"
#include "src/search/phrase.h"
#include "src/search/query_terms.h"
#include "src/text/text_tokenizer.h"
#include "src/vov/operators/row_rules.h"

namespace zv::vov {
namespace {

using Positions = std::map<std::string, std::vector<uint32_t>, std::less<>>;

// The query's rules over one position map: phrases when there are phrases,
// else every term a token; a query with neither passes.
bool query_matches(const text::ParsedTextQuery& q, const Positions& positions) {
  if (!q.phrases.empty()) return search::all_phrases_match(q.phrases, positions);
  for (const std::string& term : q.terms)
    if (positions.find(term) == positions.end()) return false;
  return true;
}

}  // namespace

// --- FilterRelationalOperator ---

FilterRelationalOperator::FilterRelationalOperator(std::string field, FieldValue value,
                                                   PhysicalOperatorPtr child, FilterOp op)
    : field_(std::move(field)), value_(std::move(value)), child_(std::move(child)), op_(op) {}

bool FilterRelationalOperator::passes(const EngineNode& row) const {
  const FieldValue* v = row.get_field(field_);
  return v ? relational_test(*v, op_, value_) : op_ == FilterOp::kNeq;
}

// Filters stack as deep as a statement has conditions: the child's result is
// returned in place, so each level's frame holds no row of its own.
RowResult FilterRelationalOperator::next() {
  while (true) {
    RowResult row = child_->next();
    if (!row.ok() || !*row || passes(**row)) return row;
  }
}

std::string FilterRelationalOperator::describe() const {
  return "FilterRelational(field: " + debug_quote(field_) + ", op: " +
         std::string(filter_op_name(op_)) + ", value: " + value_.debug_string() + ")";
}

// --- VectorSearchOperator ---

VectorSearchOperator::VectorSearchOperator(std::string query_vec, PhysicalOperatorPtr child,
                                           float min_score)
    : query_vec_(std::move(query_vec)), child_(std::move(child)), min_score_(min_score) {}

ZolvaStatus VectorSearchOperator::open() {
  ZV_TRY(child_->open());
  query_vector_.reset();
  return {};
}

RowResult VectorSearchOperator::next() {
  // Nothing turns the query text into a vector, so there is never a
  // threshold to apply: every child row passes.
  return child_->next();
}

ZolvaStatus VectorSearchOperator::close() {
  query_vector_.reset();
  return child_->close();
}

std::string VectorSearchOperator::describe() const {
  return "VectorSearch(query_vec: " + debug_quote(query_vec_) +
         ", min_score: " + std::to_string(min_score_) + ")";
}

// --- TextFilterOperator ---

TextFilterOperator::TextFilterOperator(std::string field, std::string query,
                                       PhysicalOperatorPtr child)
    : field_(std::move(field)),
      query_(std::move(query)),
      child_(std::move(child)),
      literal_(text::parse_text_query(query_)),
      tokenized_(search::query_index_terms(literal_)) {}

bool TextFilterOperator::text_passes(std::string_view text) const {
  // The rule on the words as written keeps what words the index tokenizer
  // cannot see (Cyrillic, Greek, CJK) matching; the rule on index tokens
  // finds what a keyword search finds ("paris" in "Paris.").
  if (query_matches(literal_, text::tokenize_terms(text))) return true;
  if (tokenized_.terms.empty()) return false;
  return query_matches(tokenized_, text::token_stats(text).positions);
}

RowResult TextFilterOperator::next() {
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, child_->next());
    if (!row) return row;
    const FieldValue* v = row->get_field(field_);
    const std::string* s = v ? v->if_string() : nullptr;
    if (s && text_passes(*s)) return row;
  }
}

std::string TextFilterOperator::describe() const {
  return "TextFilter(field: " + debug_quote(field_) + ", query: " + debug_quote(query_) + ")";
}

// --- SubqueryFilterOperator ---

SubqueryFilterOperator::SubqueryFilterOperator(std::string field, PhysicalOperatorPtr child,
                                               PhysicalOperatorPtr subquery, FilterOp op)
    : field_(std::move(field)),
      child_(std::move(child)),
      subquery_(std::move(subquery)),
      op_(op) {}

ZolvaStatus SubqueryFilterOperator::open() {
  ZV_TRY(subquery_->open());
  std::optional<EngineNode> first;
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, subquery_->next());
    if (!row) break;
    if (!first) first = std::move(row);
  }
  ZV_TRY(subquery_->close());
  value_.reset();
  if (first && !first->fields.empty()) value_ = first->fields.begin()->second;
  return child_->open();
}

RowResult SubqueryFilterOperator::next() {
  // No value to compare with: no row can pass (an empty subquery is not a
  // condition that every row meets).
  if (!value_) return std::optional<EngineNode>();
  const std::string_view key = field_key(field_);
  while (true) {
    ZV_ASSIGN_OR_RETURN(std::optional<EngineNode> row, child_->next());
    if (!row) return row;
    const FieldValue* v = row->get_field(key);
    if (v && relational_test(*v, op_, *value_)) return row;
  }
}

std::string SubqueryFilterOperator::describe() const {
  return "SubqueryFilter(field: " + debug_quote(field_) + ", op: " +
         std::string(filter_op_name(op_)) + ")";
}

}  // namespace zv::vov
