// Test support: a physical operator over a fixed list of rows that counts
// its calls and its destruction, and can fail its open or a chosen next.
// Test-only; single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/vov/operators/physical_operator.h"

namespace zv::vov::optest {

struct StubCounts {
  int opens = 0;
  int closes = 0;
  int pulls = 0;  // calls of next
  int destroyed = 0;
};

class StubOperator final : public PhysicalOperator {
 public:
  explicit StubOperator(std::vector<EngineNode> rows,
                        std::shared_ptr<StubCounts> counts = std::make_shared<StubCounts>())
      : rows_(std::move(rows)), counts_(std::move(counts)) {}
  ~StubOperator() override { ++counts_->destroyed; }

  std::optional<size_t> fail_next_at;  // next fails instead of giving this row
  bool fail_open = false;

  ZolvaStatus open() override {
    ++counts_->opens;
    if (fail_open) return make_unexpected(ZolvaError::backend("stub open failure"));
    cursor_ = 0;
    return {};
  }
  RowResult next() override {
    ++counts_->pulls;
    if (fail_next_at && *fail_next_at == cursor_)
      return make_unexpected(ZolvaError::backend("stub next failure"));
    if (cursor_ >= rows_.size()) return std::optional<EngineNode>();
    return std::optional<EngineNode>(rows_[cursor_++]);
  }
  ZolvaStatus close() override {
    ++counts_->closes;
    return {};
  }
  std::string describe() const override { return "Stub(rows: " + std::to_string(rows_.size()) + ")"; }
  const StubCounts& counts() const { return *counts_; }

 private:
  std::vector<EngineNode> rows_;
  size_t cursor_ = 0;
  std::shared_ptr<StubCounts> counts_;
};

// A stub over rows, with its counts shared with the caller.
inline PhysicalOperatorPtr stub(std::vector<EngineNode> rows,
                                std::shared_ptr<StubCounts> counts = std::make_shared<StubCounts>()) {
  return make_operator<StubOperator>(std::move(rows), std::move(counts));
}

// A row with an id and fields.
inline EngineNode row(NodeId id, zv::FieldMap fields = {}) {
  EngineNode n = EngineNode::create(id);
  n.fields = std::move(fields);
  return n;
}

// Pulls until the end; the first error as the result.
inline ZolvaResult<std::vector<EngineNode>> drain(PhysicalOperator& op) {
  std::vector<EngineNode> out;
  while (true) {
    RowResult r = op.next();
    if (!r.ok()) return make_unexpected(std::move(r).error());
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}

// open, drain, close.
inline ZolvaResult<std::vector<EngineNode>> run(PhysicalOperator& op) {
  ZV_TRY(op.open());
  ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> rows, drain(op));
  ZV_TRY(op.close());
  return rows;
}

inline std::vector<NodeId> ids_of(const std::vector<EngineNode>& rows) {
  std::vector<NodeId> out;
  for (const EngineNode& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace zv::vov::optest
