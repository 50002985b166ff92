#include "src/text/derived_walk_resume.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "src/backends/in_memory_backend.h"
#include "src/backends/testing/morva_factory.h"
#include "src/record/node_key.h"
#include "src/text/derived_index.h"
#include "src/text/derived_lookup.h"

namespace zv::text {
namespace {

// Pages of a namespace index read with the resume against the same pages
// read from the start, while random writes land between pages: entries
// added and removed before and after the cursor, damaged values (neither
// returned nor counted) among them.
void check_paging_matches_fresh_walks(StorageBackend& backend, uint32_t seed) {
  std::mt19937 rng(seed);
  auto random_key = [&] { return "k" + std::to_string(rng() % 400); };
  auto write_one = [&] {
    const std::string key = namespace_index_key("n", random_key());
    const uint32_t what = rng() % 8;
    if (what == 0) {
      ASSERT_TRUE(backend.del(Partition::kNamespaceIndex, key).ok());
    } else {
      const std::string value = what == 1 ? std::string("damaged") : node_key(rng() % 1000 + 1);
      ASSERT_TRUE(backend.put(Partition::kNamespaceIndex, key, value).ok());
    }
  };
  for (int i = 0; i < 300; ++i) write_one();
  // A neighbouring namespace whose keys extend the prefix's bytes.
  ASSERT_TRUE(backend.put(Partition::kNamespaceIndex, namespace_index_key("n2", "a"), node_key(7)).ok());

  DerivedWalkResume resume;
  uint64_t resumed = 0;
  for (int listing = 0; listing < 12; ++listing) {
    const uint64_t limit = 1 + rng() % 40;
    const bool quiet = listing % 3 == 0;  // some listings see no writes at all
    for (uint64_t cursor = 0;; cursor += limit) {
      if (resume.find(Partition::kNamespaceIndex, std::string("n\0", 2), cursor,
                      *backend.visible_generation())) {
        ++resumed;
      }
      auto page = namespace_index_ids(backend, "n", cursor, limit, nullptr, &resume);
      auto fresh = namespace_index_ids(backend, "n", cursor, limit);
      ASSERT_TRUE(page.ok() && fresh.ok());
      ASSERT_EQ(page->ids, fresh->ids) << "listing " << listing << " cursor " << cursor;
      if (page->ids.size() < limit) break;
      if (!quiet && rng() % 2 == 0) {
        for (uint32_t n = rng() % 4; n > 0; --n) write_one();
      }
    }
  }
  EXPECT_GT(resumed, 10u);  // the quiet listings did resume
}

TEST(DerivedWalkResume, PagingMatchesFreshWalksInMemory) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    InMemoryBackend backend;
    check_paging_matches_fresh_walks(backend, seed);
  }
}

TEST(DerivedWalkResume, PagingMatchesFreshWalksOnDisk) {
  for (uint32_t seed : {4u, 5u}) {
    zv::testing::TempDir dir;
    std::shared_ptr<MorvaBackend> backend = zv::testing::open_morva(dir.path());
    check_paging_matches_fresh_walks(*backend, seed);
  }
}

TEST(DerivedWalkResume, EntriesMatchPositionGenerationAndPrefix) {
  DerivedWalkResume r;
  r.remember(Partition::kNamespaceIndex, "a", 10, "a10", 7);
  EXPECT_EQ(r.find(Partition::kNamespaceIndex, "a", 10, 7), "a10");
  EXPECT_FALSE(r.find(Partition::kNamespaceIndex, "a", 10, 8));
  EXPECT_FALSE(r.find(Partition::kNamespaceIndex, "a", 11, 7));
  EXPECT_FALSE(r.find(Partition::kPayloadIndex, "a", 10, 7));
  EXPECT_FALSE(r.find(Partition::kNamespaceIndex, "b", 10, 7));
  // The next page of the same listing takes the entry's slot; other
  // listings keep theirs.
  r.remember(Partition::kNamespaceIndex, "b", 5, "b5", 7);
  r.remember(Partition::kNamespaceIndex, "a", 20, "a20", 7);
  EXPECT_FALSE(r.find(Partition::kNamespaceIndex, "a", 10, 7));
  EXPECT_EQ(r.find(Partition::kNamespaceIndex, "a", 20, 7), "a20");
  EXPECT_EQ(r.find(Partition::kNamespaceIndex, "b", 5, 7), "b5");
  for (int i = 0; i < 20; ++i) r.remember(Partition::kNamespaceIndex, "c" + std::to_string(i), 1, "x", 7);
  EXPECT_FALSE(r.find(Partition::kNamespaceIndex, "a", 20, 7));  // the oldest made room
}

// The backends' own seek and the default walk that passes over the keys
// before `after` give the same pairs.
TEST(DerivedWalkResume, PrefixIterAfterSeeksOrPassesOver) {
  InMemoryBackend backend;
  for (const char* k : {"a", "p1", "p2", "p3", "q"}) {
    ASSERT_TRUE(backend.put(Partition::kNamespaceIndex, k, "v").ok());
  }
  auto keys = [](std::unique_ptr<PrefixIter> it) {
    std::vector<std::string> out;
    while (auto item = it->next()) out.push_back((*item)->key);
    return out;
  };
  using V = std::vector<std::string>;
  for (auto [after, want] : std::vector<std::pair<std::string, V>>{
           {"p1", {"p2", "p3"}}, {"p15", {"p2", "p3"}}, {"p3", {}}, {"", {"p1", "p2", "p3"}},
           {"a", {"p1", "p2", "p3"}}}) {
    EXPECT_EQ(keys(*backend.prefix_iter_after(Partition::kNamespaceIndex, "p", after)), want) << after;
    EXPECT_EQ(keys(*backend.StorageBackend::prefix_iter_after(Partition::kNamespaceIndex, "p", after)),
              want)
        << after;
  }
  zv::testing::TempDir dir;
  std::shared_ptr<MorvaBackend> disk = zv::testing::open_morva(dir.path());
  for (const char* k : {"a", "p1", "p2", "p3", "q"}) {
    ASSERT_TRUE(disk->put(Partition::kNamespaceIndex, k, "v").ok());
  }
  EXPECT_EQ(keys(*disk->prefix_iter_after(Partition::kNamespaceIndex, "p", "p1")), (V{"p2", "p3"}));
  EXPECT_EQ(keys(*disk->prefix_iter_after(Partition::kNamespaceIndex, "p", "a")), (V{"p1", "p2", "p3"}));
  const uint64_t before = *disk->visible_generation();
  ASSERT_TRUE(disk->put(Partition::kNamespaceIndex, "p4", "v").ok());
  EXPECT_GT(*disk->visible_generation(), before);
}

}  // namespace
}  // namespace zv::text
