#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tervik/memtable/skip_list.h"

namespace tervik {
namespace {

InternalValue key_entry(const std::string& key, SeqNo s, const std::string& value) {
  return InternalValue::from_components(Slice(key), Slice(value), s, ValueType::kValue);
}

// The list holds exactly the keys k00000000 .. k<count - 1>, once each and
// in order, and a seek finds each: every upper level must be an ordered
// subsequence too, since a node linked between the wrong neighbours at a
// higher level breaks seeks, not the bottom walk.
void expect_keys_in_order(const SkipList& list, size_t count) {
  size_t i = 0;
  for (const SkipList::Node* n = list.first(); n; n = n->next(0), ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%08zu", i);
    ASSERT_EQ(n->user_key().view(), std::string_view(key));
    const SkipList::Node* found = list.seek(key, 1);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->user_key().view(), std::string_view(key));
  }
  ASSERT_EQ(i, count);
  ASSERT_TRUE(list.levels_in_order());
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
          list.insert(key_entry(key, 1, "x"), &f);
          if (i % 500 == 499) f = SkipList::Finger();  // some inserts from the head
        }
      });
    }
    for (std::thread& t : writers) t.join();
    SCOPED_TRACE("round " + std::to_string(round));
    expect_keys_in_order(list, kWriters * kPerWriter);
  }
}

// Writers that warm a few dozen keys far apart and then insert them never
// pause while the others link nodes next to those keys: the warmed paths go
// stale between the warm and each insert. Each writer puts every key into
// two lists, warmed one list at a time or both in one walk. Every key must
// still be linked once, in order, and found by a seek, in each list.
TEST(SkipListFingerTest, ConcurrentWarmedWritersKeepEveryLevelOrdered) {
  for (int round = 0; round < 6; ++round) {
    SkipList lists[2];
    static constexpr int kWriters = 4, kPerWriter = 3000, kRun = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&lists, w, round] {
        std::mt19937 rng(100 * round + w);
        std::vector<int> order(kPerWriter);
        for (int i = 0; i < kPerWriter; ++i) order[i] = i * kWriters + w;
        std::shuffle(order.begin(), order.end(), rng);
        SkipList::Finger f[2];
        for (int at = 0; at < kPerWriter; at += kRun) {
          std::vector<std::string> keys;
          for (int i = at; i < std::min(kPerWriter, at + kRun); ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "k%08d", order[i]);
            keys.emplace_back(key);
          }
          if (rng() % 2 == 0) std::sort(keys.begin(), keys.end());
          const std::vector<std::string_view> views(keys.begin(), keys.end());
          if (round % 2 == 0) {
            lists[0].warm(views, 1, &f[0]);
            lists[1].warm(views, 1, &f[1]);
          } else {
            const SkipList::WarmRun both[2] = {{&lists[0], views, &f[0]}, {&lists[1], views, &f[1]}};
            SkipList::warm(both, 1);
          }
          for (const std::string& k : keys) {
            lists[0].insert(key_entry(k, 1, "x"), &f[0]);
            lists[1].insert(key_entry(k, 1, "x"), &f[1]);
          }
        }
      });
    }
    for (std::thread& t : writers) t.join();
    SCOPED_TRACE("round " + std::to_string(round));
    expect_keys_in_order(lists[0], kWriters * kPerWriter);
    expect_keys_in_order(lists[1], kWriters * kPerWriter);
  }
}

// Writers that never pause give the same few keys a new version in every
// batch, warmed first, as counts kept under one key are written: each
// insert then takes the key's last path, which the other writers record
// over at the same moment, while a reader seeks the keys alongside. Every
// version must be linked once, in internal-key order, at every level.
TEST(SkipListFingerTest, ConcurrentRewritersOfSharedKeysKeepEveryVersion) {
  static constexpr int kWriters = 4, kBatches = 1500, kKeys = 6;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(std::string("\xffshared\0prefix\0\xff_count", 22) + static_cast<char>('a' + i));
  }
  for (int round = 0; round < 4; ++round) {
    SkipList list;
    std::atomic<bool> done{false};
    // A key once found stays found: nodes are never unlinked.
    std::thread reader([&] {
      std::vector<bool> seen(kKeys);
      while (!done.load()) {
        for (int i = 0; i < kKeys; ++i) {
          const SkipList::Node* n = list.seek(keys[i], ~SeqNo{0} >> 8);
          const bool found = n != nullptr && n->user_key().view() == keys[i];
          ASSERT_TRUE(found || !seen[i]) << "key " << i;
          if (found) seen[i] = true;
        }
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&list, &keys, w, round] {
        std::mt19937 rng(10 * round + w);
        SkipList::Finger f;
        for (int b = 0; b < kBatches; ++b) {
          // Sequence numbers rise per writer and never repeat across them.
          const SeqNo seqno = 1 + static_cast<SeqNo>(b) * kWriters + w;
          std::vector<std::string> batch;
          for (int i = 0; i < kKeys; ++i) {
            if (rng() % 3 != 0) batch.push_back(keys[i]);
          }
          char fresh[32];
          std::snprintf(fresh, sizeof fresh, "f%d_%05d", w, b);
          batch.emplace_back(fresh);
          std::sort(batch.begin(), batch.end());
          const std::vector<std::string_view> views(batch.begin(), batch.end());
          list.warm(views, seqno, &f);
          for (const std::string& k : batch) list.insert(key_entry(k, seqno, "v"), &f);
        }
      });
    }
    for (std::thread& t : writers) t.join();
    done.store(true);
    reader.join();
    // The same batches replayed into a plain list give the expected order.
    SkipList plain;
    for (int w = 0; w < kWriters; ++w) {
      std::mt19937 rng(10 * round + w);
      for (int b = 0; b < kBatches; ++b) {
        const SeqNo seqno = 1 + static_cast<SeqNo>(b) * kWriters + w;
        for (int i = 0; i < kKeys; ++i) {
          if (rng() % 3 != 0) plain.insert(key_entry(keys[i], seqno, "v"));
        }
        char fresh[32];
        std::snprintf(fresh, sizeof fresh, "f%d_%05d", w, b);
        plain.insert(key_entry(fresh, seqno, "v"));
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(list.len(), plain.len());
    const SkipList::Node* want = plain.first();
    for (const SkipList::Node* n = list.first(); n; n = n->next(0), want = want->next(0)) {
      ASSERT_NE(want, nullptr);
      ASSERT_EQ(n->user_key().view(), want->user_key().view());
      ASSERT_EQ(n->seqno(), want->seqno());
      ASSERT_EQ(list.seek(n->user_key().view(), n->seqno()), n);
    }
    ASSERT_TRUE(list.levels_in_order());
  }
}

}  // namespace
}  // namespace tervik
