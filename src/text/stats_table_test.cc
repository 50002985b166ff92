#include "src/text/stats_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace zv::text {
namespace {

// Random puts, erases and drops against a plain map, with hashes chosen by
// the test: a handful of home slots (long probe runs that wrap around the
// array's end, erases from their middle) and the real hash. Keys carry
// zero bytes and share prefixes.
TEST(StatsTable, MatchesAPlainMapThroughPutsErasesAndDrops) {
  for (const bool real_hash : {false, true}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      StatsTable<uint64_t> t;
      std::unordered_map<std::string, uint64_t> model;
      auto key_of = [](uint32_t k) { return std::string("ns\0tok", 6) + std::to_string(k); };
      auto hash_of = [&](const std::string& key) {
        return real_hash ? StatsTable<uint64_t>::hash_of(key) : (key.size() * 7 + key.back()) % 5 + 13;
      };
      for (int step = 0; step < 4000; ++step) {
        const std::string key = key_of(rng() % 120);
        const uint32_t op = rng() % 10;
        if (op < 6) {
          t.put(key, hash_of(key), step);
          model[key] = step;
        } else if (op < 9) {
          t.erase(key, hash_of(key));
          model.erase(key);
        } else if (rng() % 20 == 0 && !model.empty()) {
          // A drop removes some entries: the model follows the table.
          t.drop(t.size() / 2);
          for (auto it = model.begin(); it != model.end();) {
            it = t.find(it->first, hash_of(it->first)) ? std::next(it) : model.erase(it);
          }
        }
        ASSERT_EQ(t.size(), model.size()) << step;
        for (uint32_t k = 0; k < 120; ++k) {
          const std::string probe = key_of(k);
          const uint64_t* v = t.find(probe, hash_of(probe));
          auto it = model.find(probe);
          ASSERT_EQ(v != nullptr, it != model.end()) << step << " " << k;
          if (v != nullptr) {
            ASSERT_EQ(*v, it->second);
          }
        }
      }
    }
  }
}

TEST(StatsTable, DropRemovesTheCountAskedAndClearEmpties) {
  StatsTable<int> t;
  for (int k = 0; k < 100; ++k) {
    const std::string key = "k" + std::to_string(k);
    t.put(key, StatsTable<int>::hash_of(key), k);
  }
  t.drop(50);
  EXPECT_EQ(t.size(), 50u);
  size_t found = 0;
  for (int k = 0; k < 100; ++k) {
    const std::string key = "k" + std::to_string(k);
    if (const int* v = t.find(key, StatsTable<int>::hash_of(key))) {
      EXPECT_EQ(*v, k);
      ++found;
    }
  }
  EXPECT_EQ(found, 50u);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.find("k1", StatsTable<int>::hash_of("k1")), nullptr);
}

}  // namespace
}  // namespace zv::text
