// Readers with co-access prefetch against a writer that replaces and deletes
// nodes and then clears their cache entries, as the engine's writers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/storage/storage_engine.h"
#include "src/storage/testing/engine_fixture.h"

namespace zv {
namespace {

constexpr NodeId kNodes = 24;

EngineNode version_of(NodeId id, int64_t version) {
  EngineNode n = testing::test_node(id, VectorRepr::f32({float(id), float(version)}));
  n.set_field("version", FieldValue::integer(version));
  return n;
}

// The writer's order: storage first, then the cache entry goes (bumping the
// generation).
void rewrite(StorageEngine& e, NodeId id, int64_t version, bool deleted) {
  EngineNode n = version_of(id, version);
  if (deleted) n.flags |= kNodeFlagDeleted;
  uint64_t offset;
  {
    auto lock = e.lock_segment0();
    offset = *e.segments[0]->file.append_node(n);
  }
  ASSERT_TRUE(e.vector_index()->add(id, FilterBitset(), n.vector, offset).ok());
  ASSERT_TRUE(e.backend->put(Partition::kDefault, node_key(id),
                             encode_node_metadata(node_metadata_of(n, 1))).ok());
  e.node_cache.remove(id);
}

TEST(NodeReadsConcurrent, PrefetchNeverLeavesAStaleCopyBehindAWriter) {
  auto e = testing::memory_engine();
  for (NodeId id = 1; id <= kNodes; ++id) testing::store_node(*e, version_of(id, 0));
  // Every node is a strong companion of its neighbours.
  for (int r = 0; r < 4; ++r)
    for (NodeId id = 1; id < kNodes; ++id)
      e->cache_warmer.record_access(std::vector<NodeId>{id, id + 1, (id + 5) % kNodes + 1});

  // The version each node's writer finished last (storage written, cache
  // entry removed). A cached copy older than that was inserted after the
  // writer cleared the entry: a stale copy that would be served from then on.
  std::vector<std::atomic<int64_t>> latest(kNodes + 1);
  std::atomic<uint64_t> stale{0};
  auto check = [&](NodeId id) {
    const int64_t done = latest[id].load(std::memory_order_acquire);
    auto cached = e->node_cache.find(id);
    if (cached && *cached->get_field("version")->if_int() < done) stale.fetch_add(1);
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      uint64_t i = t;
      while (!stop.load(std::memory_order_relaxed)) {
        const NodeId id = i % kNodes + 1;
        switch (i % 4) {
          case 0:
          case 1: (void)e->get(id); break;
          case 2: (void)e->get_many(std::vector<NodeId>{id, id % kNodes + 1, id}); break;
          case 3: (void)e->scan_nodes_page("", 5); break;
        }
        check(id % kNodes + 1);
        ++i;
      }
    });
  }
  int64_t version = 1;
  for (int round = 0; round < 300; ++round, ++version) {
    for (NodeId id = 1; id <= kNodes; ++id) {
      rewrite(*e, id, version, round % 7 == 6 && id % 2);
      latest[id].store(version, std::memory_order_release);
    }
  }
  // Writers also clear entries they never stored.
  for (NodeId id = 2; id <= kNodes; id += 3) e->node_cache.remove(id);
  stop = true;
  for (auto& th : readers) th.join();

  EXPECT_EQ(stale.load(), 0u);
  // Whatever the cache holds now must be what storage holds.
  for (NodeId id = 1; id <= kNodes; ++id) {
    auto cached = e->node_cache.find(id);
    if (!cached) continue;
    auto stored = e->read_stored_node(id);
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(stored->has_value()) << "deleted node " << node_id_to_string(id) << " cached";
    EXPECT_EQ(cached->fields, (*stored)->fields) << node_id_to_string(id);
    EXPECT_EQ(cached->vector, (*stored)->vector) << node_id_to_string(id);
  }
}

// A node whose vector names the version its fields carry.
EngineNode cold_version(NodeId id, int64_t version) {
  EngineNode n = version_of(id, version);
  n.vector = VectorRepr::f32({float(version), float(id)});
  n.tier = Tier::kCold;  // never cached: every read goes to storage
  // One outgoing entry naming the version too, and a mirror.
  n.edges = {NodeEdge{NodeId(version) + 100, 0, 1.0f, false, 1}, NodeEdge{id, 0, 1.0f, true, 1}};
  return n;
}

// Readers of every kind against a writer that never pauses: a node's
// pieces come from one write, and a node that is always stored is never
// missed (the batch read of entries alone has no vector to pair, so it is
// checked for a missed node or a partial entry list).
TEST(NodeReadsConcurrent, EveryReadPairsTheFieldsAndVectorOfOneWrite) {
  constexpr NodeId kKeys = 6;
  auto e = testing::memory_engine();
  for (NodeId id = 1; id <= kKeys; ++id) ASSERT_TRUE(e->insert(cold_version(id, 0)).ok());
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> seen{0};
  auto check = [&](const EngineNode& n) {
    const FieldValue* v = n.get_field("version");
    std::optional<F32View> view = n.vector.as_f32_slice();
    seen.fetch_add(1, std::memory_order_relaxed);
    if (v == nullptr || !view || view->size() != 2 || (*view)[0] != float(*v->if_int())) {
      torn.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::vector<NodeId> all;
      for (NodeId id = 1; id <= kKeys; ++id) all.push_back(id);
      for (uint64_t i = t; !stop.load(std::memory_order_relaxed); ++i) {
        if (i % 3 == 0) {
          auto got = e->get(i % kKeys + 1);
          if (got.ok() && *got) check(**got);
        } else if (i % 3 == 1) {
          auto many = e->get_many(all);
          if (many.ok())
            for (const EngineNode& n : *many) check(n);
        } else {
          auto edges = e->get_many_edges(all, [](const NodeEdge& x) { return !x.direction; });
          if (!edges.ok()) continue;
          seen.fetch_add(1, std::memory_order_relaxed);
          // Cached copies (a single read's prefetch) come first.
          std::vector<NodeId> ids = edges->ids;
          std::sort(ids.begin(), ids.end());
          bool whole = ids == all;
          for (size_t k = 0; k < edges->size(); ++k) whole = whole && edges->edges_of(k).size() == 1;
          if (!whole) torn.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (int64_t version = 1; version <= 8000; ++version) {
    ASSERT_TRUE(e->insert(cold_version(version % kKeys + 1, version)).ok());
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_EQ(torn.load(), 0u) << "of " << seen.load() << " nodes read";
}

}  // namespace
}  // namespace zv
