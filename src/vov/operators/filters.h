// The filtering operators over one child: the relational filter, the vector
// search (which holds no query vector and so passes every row), the text
// filter and the subquery filter. They stream: each next pulls child rows
// until one passes. Single-threaded, like every operator tree.
#pragma once

#include <optional>
#include <string>

#include "src/record/field_value.h"
#include "src/record/validation.h"
#include "src/text/text_query.h"
#include "src/vector/vector_repr.h"
#include "src/vov/operators/physical_operator.h"

namespace zv::vov {

// Passes a row whose field (whole name) passes the relational test against
// the value, or that lacks the field when op is Neq.
class FilterRelationalOperator final : public PhysicalOperator {
 public:
  FilterRelationalOperator(std::string field, FieldValue value, PhysicalOperatorPtr child,
                           FilterOp op);
  ZolvaStatus open() override { return child_->open(); }
  RowResult next() override;
  ZolvaStatus close() override { return child_->close(); }
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override { return {child_.get()}; }

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override { detach_into(child_, out); }

 private:
  [[gnu::noinline]] bool passes(const EngineNode& row) const;

  std::string field_;
  FieldValue value_;
  PhysicalOperatorPtr child_;
  FilterOp op_;
};

// A similarity threshold that nothing yet gives a query vector: open clears
// it, and without one every child row passes unchanged.
class VectorSearchOperator final : public PhysicalOperator {
 public:
  VectorSearchOperator(std::string query_vec, PhysicalOperatorPtr child, float min_score);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override;
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override { return {child_.get()}; }

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override { detach_into(child_, out); }

 private:
  std::string query_vec_;
  std::optional<VectorRepr> query_vector_;
  PhysicalOperatorPtr child_;
  float min_score_;
};

// Passes a row whose String field matches the query: every phrase when the
// query has phrases, else every term; an empty query passes every String.
// A row passes by the words as written (white-space pieces, lower-cased) or
// by the index tokenizer's words, as a keyword search finds them. The query
// is parsed and tokenized once, when the operator is built.
class TextFilterOperator final : public PhysicalOperator {
 public:
  TextFilterOperator(std::string field, std::string query, PhysicalOperatorPtr child);
  ZolvaStatus open() override { return child_->open(); }
  RowResult next() override;
  ZolvaStatus close() override { return child_->close(); }
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override { return {child_.get()}; }

  // The test of one field text against the operator's query.
  bool text_passes(std::string_view text) const;

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override { detach_into(child_, out); }

 private:
  std::string field_;
  std::string query_;
  PhysicalOperatorPtr child_;
  text::ParsedTextQuery literal_;    // the query's white-space pieces
  text::ParsedTextQuery tokenized_;  // the same through the index tokenizer
};

// Compares each child row's field (by its field key) with one value: the
// first field, by name, of the subquery's first row. The subquery is drained
// at open. Without a value (no subquery row, or a row without fields) no row
// passes; a row without the field never passes.
class SubqueryFilterOperator final : public PhysicalOperator {
 public:
  SubqueryFilterOperator(std::string field, PhysicalOperatorPtr child,
                         PhysicalOperatorPtr subquery, FilterOp op);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override { return child_->close(); }
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override {
    return {child_.get(), subquery_.get()};
  }
  const std::optional<FieldValue>& subquery_value() const { return value_; }

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override {
    detach_into(child_, out);
    detach_into(subquery_, out);
  }

 private:
  std::string field_;
  std::optional<FieldValue> value_;
  PhysicalOperatorPtr child_;
  PhysicalOperatorPtr subquery_;
  FilterOp op_;
};

}  // namespace zv::vov
