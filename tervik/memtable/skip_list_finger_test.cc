#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tervik/memtable/skip_list.h"

namespace tervik {
namespace {

using Listed = std::vector<std::tuple<std::string, SeqNo, std::string>>;

InternalValue entry(const std::string& key, SeqNo s, const std::string& value) {
  return InternalValue::from_components(Slice(key), Slice(value), s, ValueType::kValue);
}

Listed listed(const SkipList& list) {
  Listed out;
  for (const SkipList::Node* n = list.first(); n; n = n->next(0)) {
    const InternalValue v = n->load();
    out.emplace_back(std::string(n->user_key().view()), n->seqno(), std::string(v.value.view()));
  }
  return out;
}

// Keys of three bytes over a small alphabet: runs collide with stored keys,
// share their first bytes and land before, inside and after what is there.
std::string small_key(std::mt19937& rng) {
  std::string k(3, 'a');
  for (char& c : k) c = static_cast<char>('a' + rng() % 6);
  return k;
}

// Inserts through fingers must leave exactly what plain inserts leave: the
// same nodes in internal-key order, an equal internal key replaced by the
// later value. Each round mixes ascending runs (the fast path), descending
// and random keys (a fallback from a finger that no longer fits), equal keys
// and plain inserts between finger inserts, over two fingers into one list
// and one finger moved between two lists.
TEST(SkipListFingerTest, FingerInsertsLeaveWhatPlainInsertsLeave) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    SkipList fingered, other, plain;
    std::map<std::pair<std::string, SeqNo>, std::string, std::less<>> model_other;
    SkipList::Finger a, b;
    const int runs = 1 + static_cast<int>(rng() % 12);
    for (int r = 0, n = 0; r < runs; ++r) {
      std::vector<std::pair<std::string, SeqNo>> run;
      const int len = static_cast<int>(rng() % 40);
      for (int i = 0; i < len; ++i) run.emplace_back(small_key(rng), 1 + rng() % 3);
      switch (rng() % 4) {
        case 0: std::sort(run.begin(), run.end()); break;
        case 1: std::sort(run.rbegin(), run.rend()); break;
        default: break;
      }
      const unsigned how = rng() % 4;
      for (const auto& [k, s] : run) {
        const std::string value = "v" + std::to_string(n++);
        plain.insert(entry(k, s, value));
        switch (how) {
          case 0: fingered.insert(entry(k, s, value), &a); break;
          case 1: fingered.insert(entry(k, s, value), rng() % 2 ? &a : &b); break;
          case 2: fingered.insert(entry(k, s, value)); break;
          default:
            // The same finger into another list and back: it must not carry
            // one list's nodes into the other.
            fingered.insert(entry(k, s, value), &a);
            other.insert(entry(k, s, value), &a);
            model_other[{k, s}] = value;
            break;
        }
      }
    }
    ASSERT_EQ(listed(fingered), listed(plain)) << "round " << round;
    ASSERT_EQ(fingered.len(), plain.len()) << "round " << round;
    Listed want_other;
    for (const auto& [ks, v] : model_other) want_other.emplace_back(ks.first, ks.second, v);
    // Internal-key order: newer sequence numbers first within a key.
    std::stable_sort(want_other.begin(), want_other.end(), [](const auto& x, const auto& y) {
      return std::get<0>(x) != std::get<0>(y) ? std::get<0>(x) < std::get<0>(y)
                                              : std::get<1>(x) > std::get<1>(y);
    });
    ASSERT_EQ(listed(other), want_other) << "round " << round;
  }
}

// Writers with fingers never pause while other writers link nodes into the
// same stretches of the list: fingers then point at nodes whose neighbours
// changed since. Every key must be linked once, in order, at every level.
TEST(SkipListFingerTest, ConcurrentFingerWritersKeepEveryLevelOrdered) {
  for (int round = 0; round < 8; ++round) {
    SkipList list;
    constexpr int kWriters = 4, kPerWriter = 4000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&list, w] {
        SkipList::Finger f;
        // Interleaved ascending keys: every writer's run crosses the others'.
        for (int i = 0; i < kPerWriter; ++i) {
          char key[32];
          std::snprintf(key, sizeof key, "k%08d", i * kWriters + w);
          list.insert(entry(key, 1, "x"), &f);
          if (i % 500 == 499) f = SkipList::Finger();  // some inserts from the head
        }
      });
    }
    for (std::thread& t : writers) t.join();
    const Listed all = listed(list);
    ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter)) << "round " << round;
    for (size_t i = 0; i < all.size(); ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "k%08zu", i);
      ASSERT_EQ(std::get<0>(all[i]), key) << "round " << round;
    }
    // Every upper level must be an ordered subsequence: a node linked between
    // the wrong neighbours at a higher level breaks seeks, not the bottom walk.
    for (size_t i = 0; i < all.size(); ++i) {
      const SkipList::Node* n = list.seek(std::get<0>(all[i]), 1);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->user_key().view(), std::get<0>(all[i])) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tervik
