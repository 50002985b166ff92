// The four source operators of a read pipeline: the scan of an entity (or
// one "name#id" node), the fetch of listed ids, the reciprocal rank fusion of
// several child pipelines, and the nested-loop equi-join of two. Each loads
// its rows at open and hands them out (the scan moves them out, the others
// copy); a buffered source never opened reports the end. Single-threaded,
// like every operator tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/storage/storage_engine.h"
#include "src/vov/operators/physical_operator.h"

namespace zv::vov {

// The nodes of one entity: every node for "*", the nodes whose "type" field
// or sanitised namespace is the entity, or the one node of "name#id";
// tombstoned nodes are skipped.
class ScanOperator final : public PhysicalOperator {
 public:
  ScanOperator(std::shared_ptr<StorageEngine> engine, std::string entity);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override;
  std::string describe() const override;

 private:
  bool entity_matches(const EngineNode& row) const;

  std::string entity_;
  RowBuffer buffer_;
  std::shared_ptr<StorageEngine> engine_;
  bool has_hash_ = false;  // the entity holds "#": every loaded row matches
};

// The nodes of an id list, tombstoned ones skipped. The vector search's
// query text and minimum score are carried for diagnostics, not read.
class NodeFetchOperator final : public PhysicalOperator {
 public:
  NodeFetchOperator(std::shared_ptr<StorageEngine> engine, std::vector<NodeId> ids,
                    std::string query_vec, float min_score);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override;
  std::string describe() const override;

 private:
  std::vector<NodeId> ids_;
  std::string query_vec_;
  float min_score_;
  RowBuffer buffer_;
  std::shared_ptr<StorageEngine> engine_;
};

// Reciprocal rank fusion: each child is drained at open; a row at rank r adds
// 1 / ((r + k) + 1) to its id's score (32-bit floats); rows come out by score
// descending, then id ascending, the first copy of each id kept.
class FusedSourceOperator final : public PhysicalOperator {
 public:
  FusedSourceOperator(std::vector<PhysicalOperatorPtr> children, float k);
  // What a row at `rank` adds to its id's score: 1 / ((rank + k) + 1), in
  // 32-bit floats.
  static float rank_score(uint64_t rank, float k) {
    return 1.0f / ((static_cast<float>(rank) + k) + 1.0f);
  }
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override;
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override;

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override;

 private:
  std::vector<PhysicalOperatorPtr> children_;
  RowBuffer buffer_;
  float k_;
};

// Nested-loop equi-join on the field keys of left_field and right_field:
// the right side is drained at open; each left row is paired with every
// join-equal right row in right order. The result row has the left row's id
// and the left fields plus the right fields whose names the left lacks.
class JoinOperator final : public PhysicalOperator {
 public:
  JoinOperator(PhysicalOperatorPtr left, PhysicalOperatorPtr right, std::string left_field,
               std::string right_field);
  ZolvaStatus open() override;
  RowResult next() override;
  ZolvaStatus close() override;
  std::string describe() const override;
  std::vector<const PhysicalOperator*> children() const override;

 protected:
  void detach_children(std::vector<PhysicalOperator*>& out) override;

 private:
  // Kept out of the frames of open and next (see sources.cc).
  [[gnu::noinline]] ZolvaStatus load_right();
  [[gnu::noinline]] const EngineNode* next_match();
  [[gnu::noinline]] RowResult paired_row(const EngineNode& right) const;

  std::optional<EngineNode> current_left_;
  PhysicalOperatorPtr left_;
  PhysicalOperatorPtr right_;
  size_t right_index_ = 0;
  std::string left_field_;
  std::string right_field_;
  std::vector<EngineNode> right_rows_;
};

}  // namespace zv::vov
