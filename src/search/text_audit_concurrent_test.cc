// The text index audits and repair beside writers and searches that never
// pause: audits may see differences but finish cleanly, repairs let writers
// through the index gate, no search fails, and the index is whole at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/search/explain_report.h"
#include "src/search/request.h"
#include "src/search/text_audit.h"

namespace zv::search {
namespace {

// Each writer stays within 16 keys of its own, so the threads overwrite their own records and
// never each other's, and a low key count makes replacements and deletes of stored text frequent.
class TextAuditConcurrent : public sdk_testing::DbFixture {
 protected:
  TextAuditConcurrent() { config.wal_sync_mode = 0; }

  // The key number and the words both follow from n. For writer 0 and n = 7 the key is "w0-7" and
  // 1 + 7 % 5 = 3 words follow, "t7 t8 t0", the last one wrapping at nine.
  static MemoryInput input(int writer, uint32_t n) {
    MemoryInput in;
    in.ns = "ns";
    in.key = "w" + std::to_string(writer) + "-" + std::to_string(n % 16);
    for (uint32_t i = 0; i < 1 + n % 5; ++i) in.payload += "t" + std::to_string((n + i) % 9) + " ";
    return in;
  }
};

TEST_F(TextAuditConcurrent, AuditsBesideWritersFinish) {
  EmbeddedDb db = open_ok();
  constexpr int kWriters = 2;
  constexpr int kOps = 150;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::atomic<int> audits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w, h = db.clone()] {
      std::mt19937 rng(w + 7);
      for (int op = 0; op < kOps; ++op) {
        // About one operation in five is a delete. Its key may never have been put or may be gone
        // already, and that too must return ok, or failures would rise.
        if (rng() % 5 == 0) {
          if (!h.del("ns", input(w, rng()).key).ok()) ++failures;
        } else if (!h.put(input(w, rng())).ok()) {
          ++failures;
        }
      }
      --writers_left;
    });
  }
  for (bool deep : {false, true}) {
    threads.emplace_back([&, deep, h = db.clone()] {
      // Two rounds run even when the writers are done first: two threads with two rounds each give
      // the bound of 4 below, and the deep thread gets through both the unfiltered and the "ns"
      // form.
      for (int round = 0; writers_left > 0 || round < 2; ++round) {
        auto r = deep ? h.audit_text_index_deep(round % 2 ? std::optional<std::string_view>("ns")
                                                          : std::nullopt)
                      : h.audit_text_index(std::nullopt);
        // The verdict is not looked at here, since a write between two scans can show as a
        // difference; only a failed call counts.
        if (!r.ok()) ++failures;
        ++audits;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(audits.load(), 4);
  // All writers are joined, so from here a difference would be real damage.
  auto after = db.audit_text_index_deep(std::nullopt);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->passed) << after->mismatches;
}

TEST_F(TextAuditConcurrent, RepairsBesideSearchesAndWriters) {
  EmbeddedDb db = open_ok();
  // All 32 keys exist before the threads start, so the first repair and the first search already
  // have text to work on.
  for (int w = 0; w < 2; ++w) {
    for (uint32_t n = 0; n < 16; ++n) ASSERT_TRUE(db.put(input(w, n)).ok());
  }
  constexpr int kWriters = 2;
  constexpr int kOps = 120;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::atomic<int> search_failures{0};
  std::atomic<int> repairs{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w, h = db.clone()] {
      std::mt19937 rng(w + 11);
      for (int op = 0; op < kOps; ++op) {
        if (!h.put(input(w, rng())).ok()) ++failures;
      }
      --writers_left;
    });
  }
  // The repairs run back to back; the writers above still finish.
  threads.emplace_back([&, h = db.clone()] {
    while (writers_left > 0) {
      if (!h.repair_text_index().ok()) ++failures;
      // This counts finished calls whatever their result; a failed repair shows in failures.
      ++repairs;
    }
  });
  threads.emplace_back([&, h = db.clone()] {
    SearchRequest req;
    req.ns = "ns";
    req.text_query = "t3 t4";
    req.top_k = 5;
    while (writers_left > 0) {
      if (!h.search(req, 5).ok()) ++search_failures;
      if (!h.explain_memory_search(req).ok()) ++search_failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(search_failures.load(), 0);
  EXPECT_GE(repairs.load(), 1);
  auto after = db.audit_text_index_deep(std::nullopt);
  ASSERT_TRUE(after.ok());
  // The state status is printed as well because a wrong state record can fail the verdict while
  // the entries agree.
  EXPECT_TRUE(after->passed) << after->mismatches << " " << after->state_status;
}

}  // namespace
}  // namespace zv::search
