// The operators that order, reshape, cut and de-duplicate the rows of one
// child: sort (buffered at open, stable), projection, limit and dedup (all
// three streaming). Single-threaded, like every operator tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/record/field_value.h"
#include "src/vov/operators/physical_operator.h"

namespace zv::vov {

// The sort order of two rows by one field, ascending: -1, 0 or 1. A row
// without the field comes first; values of one variant compare String
// bytewise, Int signed, Float IEEE (NaN equal to all), Bool false first;
// other pairings, DateTime, lists and Null compare equal. Not transitive
// across variants, so the sort uses a merge sort that stays well defined.
int compare_sort_keys(const FieldValue* a, const FieldValue* b);

class SortOperator final : public PhysicalOperator {
 public:
  SortOperator(std::string field, PhysicalOperatorPtr child, bool desc);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override;
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override { return {child_.get()}; }

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override { detach_into(child_, out); }

 private:
  std::string field_;
  RowBuffer buffer_;
  PhysicalOperatorPtr child_;
  bool desc_;
};

// Keeps the listed fields of one row and drops the others; the row's id,
// vector, edges and counters stay.
void project_fields(EngineNode& row, const std::vector<std::string>& fields);

// project_fields over every child row.
class ProjectOperator final : public PhysicalOperator {
 public:
  ProjectOperator(std::vector<std::string> fields, PhysicalOperatorPtr child);
  ZolvaStatus open() override { return child_->open(); }
  RowResult next() override;
  ZolvaStatus close() override { return child_->close(); }
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override { return {child_.get()}; }

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override { detach_into(child_, out); }

 private:
  std::vector<std::string> fields_;
  PhysicalOperatorPtr child_;
};

// At most top_k rows; pulls no row past them.
class LimitOperator final : public PhysicalOperator {
 public:
  LimitOperator(PhysicalOperatorPtr child, uint64_t top_k);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override { return child_->close(); }
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override { return {child_.get()}; }

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override { detach_into(child_, out); }

 private:
  PhysicalOperatorPtr child_;
  uint64_t top_k_;
  uint64_t count_ = 0;
};

// The seen-set's hash: SipHash-1-3 under this operator's own random keys,
// over the presence word and FieldValue::feed_hash.
struct KeyedFieldHash {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
  size_t operator()(const std::optional<FieldValue>& v) const;
};
// FieldValue's IEEE equality; the absent key equals the absent key.
struct IeeeKeyEq {
  bool operator()(const std::optional<FieldValue>& a, const std::optional<FieldValue>& b) const {
    if (!a || !b) return !a && !b;
    return *a == *b;
  }
};

// Passes the first row of each key (the field's value, or absent); a key
// that does not equal itself (a NaN) always passes and is never kept.
class DedupOperator final : public PhysicalOperator {
 public:
  // Fresh random hash keys from the OS.
  DedupOperator(std::string field, PhysicalOperatorPtr child);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override;
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override { return {child_.get()}; }
  KeyedFieldHash hash() const { return seen_.hash_function(); }

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override { detach_into(child_, out); }

 private:
  std::string field_;
  PhysicalOperatorPtr child_;
  std::unordered_set<std::optional<FieldValue>, KeyedFieldHash, IeeeKeyEq> seen_;
};

}  // namespace zv::vov
