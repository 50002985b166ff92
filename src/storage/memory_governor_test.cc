/*
 * Checks the governor's thresholds, the reuse of working set readings, the choice of victims and
 * the consolidation of nodes. The governor tests inject usage figures through the engine's memory
 * probe, so the outcome does not depend on the machine; the gauge test reads the real process.
 * Scoring tests pass in a fixed clock value. The operational counters are shared by the whole
 * process, so tests compare differences taken around a pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/log.h"
#include "src/runtime/operational_counters.h"
#include "src/storage/testing/consistency.h"
#include "src/storage/testing/engine_fixture.h"
#include "src/storage/testing/writer_fixture.h"

namespace zv {
namespace {

using testing::engine_disagreements;
using testing::test_node;
using testing::WriterRig;

// A rig whose governor sees a fixed working set; counts residency walks.
struct GovernorRig : WriterRig {
  // The probes capture this and read the members at call time, so a test can change the figures
  // between checks. The rig must stay at its address while the engine uses them.
  explicit GovernorRig(uint64_t limit, std::optional<uint64_t> ws, double ratio = 0.8)
      : WriterRig(config_for(limit, ratio)) {
    engine->memory_probe.working_set = [this] { return working_set; };
    engine->memory_probe.usage = [this] {
      ++usage_walks;
      MemoryUsage u;
      // resident_known stays false, which makes the governor use the estimate.
      u.estimated_bytes = estimate;
      return u;
    };
    working_set = ws;
  }
  static Config config_for(uint64_t limit, double ratio) {
    Config c;
    c.memory_limit = limit;
    c.memory_pressure_ratio = ratio;
    return c;
  }
  // Fills the cache directly, without an insert, so no governor check runs and no backend write is
  // counted. Ids start at 1000 to stay clear of the small ids the tests insert.
  void cache_hot(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      EngineNode node = test_node(1000 + i);
      node.tier = Tier::kHot;
      engine->node_cache.put(node);
    }
  }
  std::optional<uint64_t> working_set;
  uint64_t estimate = 0;
  int usage_walks = 0;
};

TEST(MemoryGovernor, LimitZeroNeverEvictsOrRefuses) {
  // The largest possible usage still equals the hard limit of an unlimited budget, and the check
  // asks for more than that.
  GovernorRig rig(0, std::numeric_limits<uint64_t>::max());
  rig.cache_hot(5);
  EXPECT_TRUE(rig.engine->check_memory_pressure().ok());
  EXPECT_TRUE(rig.engine->insert(test_node(1)).ok());
  EXPECT_EQ(rig.engine->node_cache.size(), 5u);
}

TEST(MemoryGovernor, PressurePathEvictsThenRefuses) {
  // 900 is above 1000 x 0.8, so the pass runs and the insert is still refused.
  GovernorRig rig(1000, 900);
  rig.cache_hot(5);
  auto& passes = OperationalCounters::global().eviction_passes;
  const uint64_t before = passes.read();
  auto r = rig.engine->insert(test_node(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            ZolvaError::resource_limit("Memory pressure: 900 bytes used (90% of 1000 limit, threshold 80%)").message());
  EXPECT_EQ(passes.read() - before, 1u);
  // One of the five hot nodes was consolidated, although the write that triggered the pass did not
  // go through.
  EXPECT_EQ(rig.engine->node_cache.size(), 4u);
  EXPECT_EQ(rig.backend->puts.load(), 1);  // the consolidated node only
  // Deletes and batches are refused under pressure as well, not just single inserts.
  EXPECT_FALSE(rig.engine->delete_node(1, "").ok());
  std::vector<EngineNode> b{test_node(2)};
  EXPECT_FALSE(rig.engine->batch_insert_with_opts(b, {}).ok());
}

TEST(MemoryGovernor, QuietPassBetweenHardLimitAndThreshold) {
  // 790 lies between the hard limit of 750 and the refusal threshold of 800.
  GovernorRig rig(1000, 790);
  rig.cache_hot(5);
  ASSERT_TRUE(rig.engine->insert(test_node(1)).ok());
  EXPECT_EQ(rig.engine->node_cache.size(), 4u);
  EXPECT_GT(rig.engine->memory_budget->last_eviction_ms.load(), 0u);
  EXPECT_EQ(rig.engine->memory_budget->usage_bytes.load(), 790u);
  // Another quiet pass is kept out while one runs.
  rig.engine->memory_budget->evicting = true;
  ASSERT_TRUE(rig.engine->check_memory_pressure().ok());
  EXPECT_EQ(rig.engine->node_cache.size(), 4u);
  rig.engine->memory_budget->evicting = false;
  // Below the hard limit nothing happens.
  rig.working_set = 700;
  ASSERT_TRUE(rig.engine->check_memory_pressure().ok());
  EXPECT_EQ(rig.engine->node_cache.size(), 4u);
  // Ratio 0 turns the governor off.
  GovernorRig off(1000, 5000, 0.0);
  EXPECT_TRUE(off.engine->check_memory_pressure().ok());
}

TEST(MemoryGovernor, CurrentUsageDecidesNotTheRecordedOne) {
  GovernorRig rig(1000, 790);
  rig.engine->memory_budget->usage_bytes = 5000;  // recorded above the limit
  // The measured 100 is far below both thresholds; a decision based on the recorded 5000 would
  // refuse.
  rig.working_set = 100;
  EXPECT_TRUE(rig.engine->check_memory_pressure().ok());
  EXPECT_TRUE(rig.engine->insert(test_node(1)).ok());
}

TEST(MemoryGovernor, ResidencyWalkOnlyWhenWorkingSetUnknown) {
  GovernorRig rig(1000, 100);
  ASSERT_TRUE(rig.engine->check_memory_pressure().ok());
  EXPECT_EQ(rig.usage_walks, 0);
  // With no working set the governor asks the usage probe, whose 900 is over the threshold of 800.
  rig.working_set = std::nullopt;
  rig.estimate = 900;
  EXPECT_FALSE(rig.engine->check_memory_pressure().ok());
  EXPECT_EQ(rig.usage_walks, 1);
  rig.working_set = 0;  // a zero answer counts as none
  EXPECT_FALSE(rig.engine->check_memory_pressure().ok());
  EXPECT_EQ(rig.usage_walks, 2);
}

// One reading serves a millisecond; the next one sees memory the process
// took meanwhile, and a clock that went back reads again.
TEST(MemoryGovernor, WorkingSetReadingIsReusedForAMillisecondOnly) {
  WorkingSetGauge gauge;
  // An arbitrary time. The gauge uses it only to judge the age of a reading, so the test needs no
  // sleeping.
  const uint64_t t = 5'000'000'000;
  const std::optional<uint64_t> first = gauge.read(t);
  ASSERT_TRUE(first && *first > 0);
  constexpr size_t kGrowth = size_t{96} << 20;
  std::vector<char> held(kGrowth, 1);  // touched: resident
  // One nanosecond before expiry the old figure comes back, even though 96 MiB has been touched
  // since.
  EXPECT_EQ(gauge.read(t + WorkingSetGauge::kReuseNs - 1), first);
  const std::optional<uint64_t> later = gauge.read(t + WorkingSetGauge::kReuseNs);
  ASSERT_TRUE(later);
  // Half the growth is enough, which leaves room for other pages to leave the working set
  // meanwhile.
  EXPECT_GE(*later, *first + kGrowth / 2);
  held = {};
  // Clearing a vector can keep its buffer; this asks for the buffer itself to be released.
  held.shrink_to_fit();
  // This time is earlier than the kept reading's. Reusing that reading would return the same
  // figure as before, so the smaller result shows a new one was taken.
  const std::optional<uint64_t> back = gauge.read(t);
  ASSERT_TRUE(back);
  EXPECT_LT(*back, *later);
}

TEST(MemoryUsage, EstimateCountsSegmentsIndexAndCache) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  for (NodeId id = 1; id <= 3; ++id) {
    EngineNode n = test_node(id);
    n.tier = Tier::kHot;
    ASSERT_TRUE(e.insert(n).ok());
  }
  const MemoryUsage u = e.memory_usage();
  // The rig has a single segment, and the three hot nodes stay cached after their inserts, adding
  // 4608 bytes.
  EXPECT_EQ(u.estimated_bytes,
            e.segments[0]->file.capacity() + e.vector_index()->memory_usage() + 3 * 1536);
  EXPECT_EQ(u.index_len, 3u);
  EXPECT_EQ(u.cache_entries, 3u);
}

TEST(Eviction, VictimCountAndOrder) {
  Config c;
  // Large enough that subtracting the ages below cannot wrap.
  const uint64_t now = 1'000'000'000;
  auto node_at = [&](NodeId id, uint64_t last) {
    EngineNode n = test_node(id);
    n.last_accessed = last;
    return n;
  };
  std::vector<EngineNode> seven, ten;
  for (NodeId i = 0; i < 7; ++i) seven.push_back(node_at(i, now));
  for (NodeId i = 0; i < 10; ++i) ten.push_back(node_at(i, now));
  // 0.2 x 7 is 1.4, truncated to 1. The fraction of 7.0 further down is clamped to 1, so it takes
  // all ten and no more.
  EXPECT_EQ(eviction_victims(seven, 0.2, c, now).size(), 1u);
  EXPECT_EQ(eviction_victims(ten, 0.2, c, now).size(), 2u);
  EXPECT_TRUE(eviction_victims(ten, 0.0, c, now).empty());
  EXPECT_EQ(eviction_victims(ten, 7.0, c, now).size(), 10u);
  // Read longest ago first; never read counts one second; equal keeps order.
  std::vector<EngineNode> ages{node_at(1, now - 5'000), node_at(2, now - 500'000), node_at(3, 0),
                               node_at(4, now - 500'000)};
  // The ages are 5, 500, 1 and 500 seconds. The two oldest tie and keep their order (1, 3), then
  // comes 5 seconds (0), then the never accessed node (2).
  EXPECT_EQ(eviction_victims(ages, 1.0, c, now), (std::vector<size_t>{1, 3, 0, 2}));
  // 1500 ms divides down to one whole second, the age given to a node that was never accessed.
  EXPECT_DOUBLE_EQ(eviction_score(node_at(3, 0), c, now), eviction_score(node_at(3, now - 1500), c, now));
  // A NaN score is never evicted.
  std::vector<EngineNode> nan{node_at(1, now)};
  nan[0].importance = std::numeric_limits<float>::quiet_NaN();
  // The minimum of one victim does not apply when no candidate has a usable score.
  EXPECT_TRUE(eviction_victims(nan, 1.0, c, now).empty());
}

TEST(Eviction, ConsolidateKeepsWhatReadsReturn) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  // The two versions differ in both vector form and values, so the checks below can tell which one
  // survived.
  EngineNode n = test_node(1, VectorRepr::sq8(0.5f, {1, 2}));
  n.tier = Tier::kHot;
  ASSERT_TRUE(e.insert(n).ok());
  EngineNode stale = n;
  // A later write lands between the candidate copy and the consolidation.
  EngineNode newer = test_node(1, VectorRepr::f32({3, 4}));
  newer.tier = Tier::kHot;
  ASSERT_TRUE(e.insert(newer).ok());
  // The stale copy is passed in, yet the version cached now must be the one written.
  ASSERT_TRUE(e.consolidate_node(stale, false).ok());
  EXPECT_FALSE(e.node_cache.find(1));
  // The node has left the cache, so this read shows what consolidation left in storage.
  auto g = e.get(1);
  ASSERT_TRUE(g.ok() && *g);
  EXPECT_EQ((*g)->vector, newer.vector);
  EXPECT_EQ((*g)->fields, newer.fields);
  EXPECT_EQ(e.vector_index()->vector(1), newer.vector);
  // A deleted node whose stale copy was a candidate stays deleted.
  ASSERT_TRUE(e.delete_node(1, "").ok());
  // The node is no longer cached, so consolidation succeeds without writing; the lookups below
  // confirm that neither the engine nor the backend has it again.
  ASSERT_TRUE(e.consolidate_node(newer, false).ok());
  EXPECT_FALSE(*e.get(1));
  EXPECT_FALSE(*e.backend->get(Partition::kDefault, node_key(1)));
  EXPECT_TRUE(engine_disagreements(e).empty());
}

TEST(Eviction, PassCountersAndReadOnly) {
  WriterRig rig;
  StorageEngine& e = *rig.engine;
  for (NodeId id = 1; id <= 10; ++id) {
    EngineNode n = test_node(id);
    // The cold node must not be a candidate. Nine hot nodes at 0.2 give 1.8, truncated to one
    // victim.
    n.tier = id <= 9 ? Tier::kHot : Tier::kCold;
    ASSERT_TRUE(e.insert(n).ok());
  }
  auto& k = OperationalCounters::global();
  const uint64_t ev = k.evicted_nodes.read(), cand = k.eviction_candidates.read();
  auto r = e.run_eviction(0.2, true, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidates, 9u);
  EXPECT_EQ(r->evicted, 1u);
  EXPECT_TRUE(r->limit_exceeded);
  // This counter belongs to the engine's own budget and starts at zero, so it needs no earlier
  // reading.
  EXPECT_EQ(e.memory_budget->over_limit_evictions.load(), 1u);
  EXPECT_EQ(k.evicted_nodes.read() - ev, 1u);
  EXPECT_EQ(k.eviction_candidates.read() - cand, 9u);
  EXPECT_TRUE(engine_disagreements(e).empty());
  Config c;
  c.read_only = true;
  auto ro = testing::memory_engine(c);
  EXPECT_FALSE(ro->run_eviction(0.2, false, false).ok());
  // consolidate_node refuses by its own check, not only when called through a pass.
  EXPECT_FALSE(ro->consolidate_node(test_node(1), false).ok());
}

}  // namespace
}  // namespace zv
