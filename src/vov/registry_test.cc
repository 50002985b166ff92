/*
 * Checks the default registry's cost estimates, the compile errors and a working dedup. Stub
 * operators serve as child pipelines, and a shared counter records their destruction, so the
 * release of a child can be seen from outside.
 */
#include "src/vov/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/vov/operators/shaping.h"
#include "src/vov/testing/stub_operator.h"

namespace zv::vov {
namespace {

using optest::row;
using optest::stub;

// dedup goes through its registered estimator while sort, having no entry, takes the registry's
// default; both must give the same numbers.
TEST(OperatorRegistryTest, EstimatesWithSaturation) {
  const OperatorRegistry r = planner::default_operator_registry();
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.contains("dedup"));
  const LogicalOperator dedup{DedupOp{"k"}};
  const LogicalOperator sort{SortOp{"k", false}};
  EXPECT_EQ(r.estimate(dedup, 10.0), (CostEstimate{10240, 10.0}));
  EXPECT_EQ(r.estimate(sort, 10.0), (CostEstimate{10240, 10.0}));
  const struct {
    double rows;
    uint64_t cost;
  } cases[] = {
      {-1.0, 0},
      {std::nan(""), 0},
      {0.5, 512},
      {1.0009, 1024},  // truncated toward zero
      {1e17, std::numeric_limits<uint64_t>::max()},
      {INFINITY, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    // Only the cost is compared, since a NaN row estimate passes through and never equals itself.
    EXPECT_EQ(r.estimate(dedup, c.rows).first, c.cost) << c.rows;
    EXPECT_EQ(r.estimate(sort, c.rows).first, c.cost) << c.rows;
  }
}

TEST(OperatorRegistryTest, CompileFailuresReleaseTheChild) {
  const OperatorRegistry r = planner::default_operator_registry();
  auto counts = std::make_shared<optest::StubCounts>();
  const LogicalOperator join{JoinOp{}};
  auto joined = r.compile(join, stub({}, counts));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(),
            "Schema error: SCHEMA_UNKNOWN_OPERATOR: 'join' has no registered compiler");
  // The result still exists here, so the failed call released the child and the error does not
  // keep it alive.
  EXPECT_EQ(counts->destroyed, 1);

  const LogicalOperator sort{SortOp{"k", true}};
  // Called directly, because the registry would refuse sort before reaching this compiler. The
  // counter is shared with the first stub, so it goes on to 2.
  auto sorted = DedupCompiler().compile(sort, stub({}, counts));
  ASSERT_FALSE(sorted.ok());
  EXPECT_EQ(sorted.error().message(), "Schema error: dedup compiler cannot compile 'sort'");
  EXPECT_EQ(counts->destroyed, 2);
}

TEST(OperatorRegistryTest, CompilesDedupsWithTheirOwnHashKeys) {
  const OperatorRegistry r = planner::default_operator_registry();
  const LogicalOperator dedup{DedupOp{"k"}};
  auto a = r.compile(dedup, stub({row(1, {{"k", FieldValue::integer(1)}}),
                                  row(2, {{"k", FieldValue::integer(1)}})}));
  auto b = r.compile(dedup, stub({}));
  ASSERT_TRUE(a.ok() && b.ok());
  auto* da = dynamic_cast<DedupOperator*>(a->get());
  auto* db = dynamic_cast<DedupOperator*>(b->get());
  ASSERT_TRUE(da && db);
  // Fails only when both key halves match, as one equal half does not make the keys equal.
  EXPECT_FALSE(da->hash().k0 == db->hash().k0 && da->hash().k1 == db->hash().k1);
  EXPECT_EQ((*a)->describe(), "Dedup(field: \"k\")");
  // Both rows carry k = 1, so one is left.
  auto rows = optest::run(**a);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace zv::vov
