#include "src/search/ranked_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "src/search/testing/hits.h"
#include "src/search/testing/record_fixture.h"
#include "src/search/testing/vector_records.h"

namespace zv::search {
namespace {

using search_testing::fields;
using search_testing::RecordFixture;

// read_in_order against one read per candidate: whatever the batches, a
// candidate becomes the hit its own node makes, in the order given, until
// the page is full. The order mixes live records of two namespaces, with
// and without vectors, deleted nodes, ids that never existed and repeated
// ids (each of whose hits keeps the whole record, vector included), in
// every arrangement the seeds draw.
TEST(ReadInOrder, EqualsOneReadPerCandidate) {
  RecordFixture f;
  std::vector<NodeId> ids;
  for (int i = 0; i < 60; ++i) {
    std::optional<std::vector<float>> vector;
    if (i % 5 != 0) vector = std::vector<float>{float(i), 1.0f, -0.5f, float(i % 7)};
    ids.push_back(f.put(search_testing::vector_record(i % 3 ? "a" : "b", "k" + std::to_string(i),
                                                      std::move(vector),
                                                      fields("even", FieldValue::boolean(i % 2 == 0)))));
  }
  for (int i = 0; i < 60; i += 7) f.delete_node(ids[i]);
  ids.push_back(ids.back() + 1000);  // never stored
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::vector<RankedCandidate> order;
    for (int i = 0; i < 50; ++i) {
      order.push_back(RankedCandidate{ids[rng() % ids.size()], float(rng() % 9), {}});
    }
    for (const FieldMap& filters : {FieldMap{}, fields("even", FieldValue::boolean(true))}) {
      for (uint64_t limit : {1u, 7u, 40u, 100u}) {
        for (uint64_t first_batch : {1u, 5u, 64u}) {
          auto got = read_in_order(f.engine(), "a", filters, limit, order, first_batch,
                                   /*check_keys=*/false);
          ASSERT_TRUE(got.ok() && got->has_value());
          std::vector<SearchHit> want;
          for (const RankedCandidate& c : order) {
            if (want.size() >= limit) break;
            const NodeId one[] = {c.id};
            auto nodes = f.engine().get_many(one);
            ASSERT_TRUE(nodes.ok());
            if (nodes->empty()) continue;
            if (auto hit = hit_of(nodes->front(), "a", filters, c.score)) want.push_back(*hit);
          }
          const std::string where = "seed " + std::to_string(seed) + " limit " +
                                    std::to_string(limit) + " batch " +
                                    std::to_string(first_batch);
          ASSERT_EQ(search_testing::keys_of(**got), search_testing::keys_of(want)) << where;
          // Lean, then completed from the nodes the read kept: the same hits.
          NodeReads reads;
          auto lean = read_in_order(f.engine(), "a", filters, limit, order, first_batch,
                                    /*check_keys=*/false, &reads);
          ASSERT_TRUE(lean.ok() && lean->has_value());
          ASSERT_TRUE(complete_hits(**lean, {&reads}).ok());
          ASSERT_EQ(search_testing::keys_of(**lean), search_testing::keys_of(want)) << where;
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((**got)[i].record, want[i].record) << where;
            EXPECT_EQ((**got)[i].score, want[i].score) << where;
            EXPECT_EQ((**lean)[i].record, want[i].record) << where;
            EXPECT_EQ((**lean)[i].score, want[i].score) << where;
          }
        }
      }
    }
  }
}

// The best n of candidates offered in any order are the first n of them
// all sorted, ties on the score going by key and then id.
TEST(BestCandidates, KeepTheFirstOfTheSortedCandidates) {
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    std::vector<RankedCandidate> all;
    const size_t count = rng() % 300;
    for (size_t i = 0; i < count; ++i) {
      all.push_back(RankedCandidate{NodeId(i + 1), float(rng() % 13), keys[rng() % keys.size()]});
    }
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{160}, count}) {
      BestCandidates best(n);
      for (const RankedCandidate& c : all) best.offer(c);
      std::vector<RankedCandidate> want = all;
      rank_candidates(want);
      want.resize(std::min(n, want.size()));
      const std::vector<RankedCandidate> got = best.take();
      ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " n " << n;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "seed " << seed << " n " << n << " at " << i;
      }
    }
  }
}

// A read that says its batch reads already reported its hits leaves the
// co-access warmer knowing the same pairs as a read whose hits are always
// reported again: of two engines holding the same records, one skips the
// hits' report when told so, the other never does, and after the read both
// know the same ordered pairs. The orders hold drops (deleted nodes, the
// other namespace, a filter, repeated ids), run over several batches, and
// read more nodes than a report pairs.
TEST(ReadInOrder, SkippedHitReportsLeaveTheSamePairsLearned) {
  struct Engine {
    RecordFixture f;
    std::vector<NodeId> ids;
    Engine() {
      for (int i = 0; i < 90; ++i) {
        ids.push_back(f.put(i % 5 ? "a" : "b", "k" + std::to_string(i), "payload",
                            fields("even", FieldValue::boolean(i % 2 == 0))));
      }
      for (int i = 3; i < 90; i += 11) f.delete_node(ids[i]);
    }
  };
  size_t skipped = 0;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    for (const FieldMap& filters : {FieldMap{}, fields("even", FieldValue::boolean(true))}) {
      for (uint64_t limit : {2u, 7u, 100u}) {
        for (uint64_t first_batch : {1u, 5u, 80u}) {
          Engine skipping;
          Engine always;
          std::mt19937 rng(seed);
          std::vector<RankedCandidate> order;
          const size_t n = seed % 2 ? 80 : 12;
          for (size_t i = 0; i < n; ++i) {
            // Mostly distinct ids in a shuffled order, some repeated.
            const size_t at = i % 9 == 8 ? rng() % 90 : (i * 37 + seed) % 90;
            order.push_back(RankedCandidate{skipping.ids[at], float(rng() % 9), {}});
          }
          bool reported = false;
          auto a = read_in_order(skipping.f.engine(), "a", filters, limit, order, first_batch,
                                 /*check_keys=*/false, nullptr, &reported);
          auto b = read_in_order(always.f.engine(), "a", filters, limit, order, first_batch,
                                 /*check_keys=*/false);
          ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
          if (reported) {
            ++skipped;
          } else {
            record_hits_access(skipping.f.engine(), **a);
          }
          record_hits_access(always.f.engine(), **b);
          const std::string where = "seed " + std::to_string(seed) + " limit " +
                                    std::to_string(limit) + " batch " +
                                    std::to_string(first_batch);
          for (NodeId x : skipping.ids) {
            for (NodeId y : skipping.ids) {
              ASSERT_EQ(skipping.f.engine().cache_warmer.count(x, y).has_value(),
                        always.f.engine().cache_warmer.count(x, y).has_value())
                  << where;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(skipped, 0u);  // the cases do exercise the skip
}

}  // namespace
}  // namespace zv::search
