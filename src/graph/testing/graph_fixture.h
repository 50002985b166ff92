// Test support for the graph operations: a handle over a temporary
// database in one of four setups (memory mode, directory mode over the
// durable test backend or over the key-value engine, directory mode over a
// backend whose calls can be made to fail), nodes and edges in a line, and
// the stored partition 0 record of a node. Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/take_or_stop.h"
#include "platform/testing/temp_dir.h"
#include "src/backends/testing/durable_test_backend.h"
#include "src/record/node_key.h"
#include "src/sdk/embedded_db.h"
#include "src/storage/testing/fault_backend.h"

namespace zv::graph_testing {

enum class Setup { kMemory, kDurable, kMorva, kFault };

inline const char* setup_name(Setup s) {
  switch (s) {
    case Setup::kMemory: return "Memory";
    case Setup::kDurable: return "Durable";
    case Setup::kMorva: return "KeyValueEngine";
    case Setup::kFault: return "Fault";
  }
  return "?";
}

class GraphDb {
 public:
  explicit GraphDb(Setup setup) : setup_(setup) {
    config.storage_path = dir.path() + "/db";
    config.memory_pressure_ratio = 0;
    config.backend = setup == Setup::kMemory ? BackendKind::kInMemory : BackendKind::kMorva;
    if (setup == Setup::kDurable) seams.factories = zv::testing::durable_factory_table();
    if (setup == Setup::kFault) {
      fault = std::make_shared<zv::testing::FaultBackend>();
      std::shared_ptr<zv::testing::FaultBackend> backend = fault;
      seams.factories[BackendKind::kMorva] = [backend](std::string_view, const Config&) {
        return ZolvaResult<BackendHandle>(backend);
      };
    }
  }

  // Opens (asserting success) a handle; read-only when asked.
  EmbeddedDb open(bool read_only = false) {
    Config c = config;
    c.read_only = read_only;
    return zv::testing::take_or_stop(EmbeddedDb::open_with_config(c, seams), "open");
  }

  Setup setup() const { return setup_; }
  bool persistent() const { return setup_ == Setup::kDurable || setup_ == Setup::kMorva; }

  zv::testing::TempDir dir;
  Config config;
  EngineOpenSeams seams;
  std::shared_ptr<zv::testing::FaultBackend> fault;  // kFault only

 private:
  Setup setup_;
};

inline std::shared_ptr<StorageEngine> engine_of(const EmbeddedDb& db) {
  auto e = db.engine();
  EXPECT_TRUE(e.ok());
  return e.ok() ? *e : nullptr;
}

inline void add_nodes(const EmbeddedDb& db, std::initializer_list<NodeId> ids) {
  for (NodeId id : ids) {
    NodeInput in;
    in.id = id;
    auto s = db.insert_node(std::move(in));
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
}

// An edge with a fixed weight and time, asserting success.
inline void link(const EmbeddedDb& db, NodeId from, NodeId to, std::string_view label = "L",
                 uint64_t at_ms = 1000) {
  auto s = db.add_edge(from, to, label, 1.0f, at_ms);
  ASSERT_TRUE(s.ok()) << s.error().message();
}

// The node's stored partition 0 record (fields and edges), none when absent.
inline std::optional<std::string> stored_record(const EmbeddedDb& db, NodeId id) {
  auto e = engine_of(db);
  auto got = e->backend->get(Partition::kDefault, node_key(id));
  EXPECT_TRUE(got.ok());
  return got.ok() ? *got : std::nullopt;
}

inline std::vector<NodeId> ids(std::initializer_list<NodeId> l) { return std::vector<NodeId>(l); }

}  // namespace zv::graph_testing
