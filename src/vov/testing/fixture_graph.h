// Test support: a memory-mode engine over a fault-injecting backend, holding
// a small graph for the plan operators: typed nodes, nodes whose namespaces
// need sanitising, one node with a tombstone entry whose record is still
// stored, one node served from the node cache, and one partition 0 key that
// is not a node key. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "src/record/memory_record.h"
#include "src/record/node_key.h"
#include "src/storage/testing/engine_fixture.h"
#include "src/storage/testing/fault_backend.h"
#include "src/vov/testing/stub_operator.h"

namespace zv::vov::optest {

struct FixtureGraph {
  std::shared_ptr<zv::testing::FaultBackend> backend;
  std::shared_ptr<StorageEngine> engine;
};

// A node with a "type" field (none when empty) and a namespace field (none
// when absent).
inline EngineNode graph_node(NodeId id, std::string type, std::optional<std::string> ns) {
  EngineNode n = EngineNode::create(id);
  n.vector = VectorRepr::f32({1.0f, 0.5f});
  if (!type.empty()) n.set_field("type", FieldValue::string(std::move(type)));
  if (ns) n.set_field(std::string(kZolvaNamespace), FieldValue::string(std::move(*ns)));
  n.set_field("n", FieldValue::integer(static_cast<int64_t>(id)));
  return n;
}

inline std::shared_ptr<StorageEngine> fault_engine(std::shared_ptr<zv::testing::FaultBackend> backend) {
  Config config;
  config.backend = BackendKind::kInMemory;
  EngineParts parts = StorageEngine::memory_mode_parts(std::move(config));
  parts.backend = std::move(backend);
  return StorageEngine::assemble(std::move(parts));
}

// Nodes 1 (Person, "a-b/c"), 2 (Person, "9x"), 3 (Office, "", cached),
// 4 (no type, "people"), 5 (Person, tombstoned), 7 (Robot).
inline FixtureGraph make_fixture_graph() {
  FixtureGraph g;
  g.backend = std::make_shared<zv::testing::FaultBackend>();
  g.engine = fault_engine(g.backend);
  const EngineNode nodes[] = {graph_node(1, "Person", "a-b/c"), graph_node(2, "Person", "9x"),
                              graph_node(3, "Office", ""),       graph_node(4, "", "people"),
                              graph_node(5, "Person", "x"),      graph_node(7, "Robot", std::nullopt)};
  for (const EngineNode& n : nodes) zv::testing::store_node(*g.engine, n);
  // No engine write leaves a tombstone with the record still stored; the
  // entry goes straight into partition 3.
  EXPECT_TRUE(g.backend->put(Partition::kTombstones, node_key(5), "").ok());
  EXPECT_TRUE(g.backend->put(Partition::kDefault, "short", "x").ok());
  g.engine->node_cache.put(nodes[2]);
  return g;
}

}  // namespace zv::vov::optest
