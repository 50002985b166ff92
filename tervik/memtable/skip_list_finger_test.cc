#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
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

// Every level ordered, and a seek from the head finds every node at its own
// internal key: a node linked between the wrong neighbours on an upper level
// breaks searches, which the bottom level's walk in listed() never shows.
void expect_every_level_ordered(const SkipList& list) {
  ASSERT_TRUE(list.levels_in_order());
  for (const SkipList::Node* n = list.first(); n; n = n->next(0)) {
    ASSERT_EQ(list.seek(n->user_key().view(), n->seqno()), n)
        << "key of " << n->user_key().view().size() << " bytes at " << n->seqno();
  }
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
// and one finger moved between two lists; and runs warmed first, inserted
// as warmed, at other sequence numbers than warmed (the warmed node may then
// lie past the key), shuffled after the warm, or cut short by a warm of the
// next run, with a finger warmed in one list used in another; and runs
// split over both lists, warmed in one go through a finger each.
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
      const unsigned how = rng() % 7;
      if (how == 6) {
        // One warm of both lists, each run with its own finger; the inserts
        // of the two interleave as warmed, or in another order.
        std::vector<bool> to_other(run.size());
        std::vector<std::string_view> keys[2];
        for (size_t i = 0; i < run.size(); ++i) {
          to_other[i] = rng() % 3 == 0;
          keys[to_other[i] ? 1 : 0].push_back(run[i].first);
        }
        const SkipList::WarmRun both[2] = {{&fingered, keys[0], &a}, {&other, keys[1], &b}};
        SkipList::warm(both, 1 + rng() % 3);
        std::vector<size_t> order(run.size());
        std::iota(order.begin(), order.end(), size_t{0});
        if (rng() % 4 == 0) std::shuffle(order.begin(), order.end(), rng);
        for (const size_t i : order) {
          const auto& [k, s] = run[i];
          const std::string value = "v" + std::to_string(n++);
          if (to_other[i]) {
            other.insert(entry(k, s, value), &b);
            model_other[{k, s}] = value;
          } else {
            plain.insert(entry(k, s, value));
            fingered.insert(entry(k, s, value), &a);
          }
        }
        continue;
      }
      if (how >= 4) {
        std::vector<std::string_view> keys;
        for (const auto& ks : run) keys.push_back(ks.first);
        // Warmed at one sequence number; the entries carry their own.
        fingered.warm(keys, 1 + rng() % 3, &a);
        if (rng() % 4 == 0) std::shuffle(run.begin(), run.end(), rng);
        if (rng() % 4 == 0) run.resize(run.size() / 2);
        if (how == 5 && rng() % 3 == 0) other.warm(keys, 2, &a);
      }
      for (const auto& [k, s] : run) {
        const std::string value = "v" + std::to_string(n++);
        plain.insert(entry(k, s, value));
        switch (how) {
          case 0: fingered.insert(entry(k, s, value), &a); break;
          case 1: fingered.insert(entry(k, s, value), rng() % 2 ? &a : &b); break;
          case 2: fingered.insert(entry(k, s, value)); break;
          case 4: fingered.insert(entry(k, s, value), &a); break;
          case 5:
            // Warmed paths of one list must not steer inserts into another.
            fingered.insert(entry(k, s, value), &a);
            if (rng() % 2 == 0) {
              other.insert(entry(k, s, value), &a);
              model_other[{k, s}] = value;
            }
            break;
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
    expect_every_level_ordered(fingered);
    expect_every_level_ordered(other);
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

}  // namespace
}  // namespace tervik

namespace tervik {
namespace {

// Keys that defeat the node's 16-byte head: a long shared prefix with zero
// and 0xff bytes in it, tails that are prefixes of one another, and a few
// short keys on either side of the prefix.
std::string hostile_key(std::mt19937& rng) {
  static const std::string kPrefix = std::string("\xffshared\0prefix\0\xff", 16) + "term";
  static const std::string kTails[] = {"", "a", "ab", std::string("ab\0", 3), "b", "\xff", "\xff\xff", "zz"};
  switch (rng() % 8) {
    case 0: return std::string(1, rng() % 3 == 0 ? '\0' : '\xff');
    case 1: return kPrefix.substr(0, 1 + rng() % (kPrefix.size() - 1));
    default: return kPrefix + kTails[rng() % 8] + static_cast<char>('0' + rng() % 4);
  }
}

// Batches of counter-like writes: the same keys get a new version batch
// after batch through a warmed finger (the case where an insert reuses the
// path of the key's last version), mixed with fresh keys, tombstones, equal
// internal keys, batches at lower sequence numbers than those before them
// (where the last path may lie past the key) and plain inserts between.
// After every batch the list holds exactly what a map of (key, sequence
// number) holds, in internal-key order.
TEST(SkipListFingerTest, RewrittenKeysMatchAMapModel) {
  std::mt19937 rng(23);
  for (int round = 0; round < 60; ++round) {
    SkipList list;
    SkipList::Finger finger;
    std::map<std::pair<std::string, SeqNo>, std::pair<ValueType, std::string>> model;
    std::vector<std::string> counters;
    for (int i = 0; i < 12; ++i) counters.push_back(hostile_key(rng));
    SeqNo seqno = 100;
    for (int batch = 0; batch < 40; ++batch) {
      seqno = rng() % 8 == 0 && seqno > 60 ? seqno - 1 - rng() % 50 : seqno + 1;
      std::vector<std::string> keys;
      const int len = static_cast<int>(rng() % 24);
      for (int i = 0; i < len; ++i) {
        keys.push_back(rng() % 3 == 0 ? hostile_key(rng) : counters[rng() % counters.size()]);
      }
      std::vector<std::string_view> views(keys.begin(), keys.end());
      list.warm(views, seqno, &finger);
      for (size_t i = 0; i < keys.size(); ++i) {
        const ValueType type = rng() % 5 == 0 ? ValueType::kTombstone : ValueType::kValue;
        const std::string value = type == ValueType::kValue ? "v" + std::to_string(batch * 100 + i) : "";
        const InternalValue v = InternalValue::from_components(Slice(keys[i]), Slice(value), seqno, type);
        if (rng() % 10 == 0) {
          list.insert(v);
        } else {
          list.insert(v, &finger);
        }
        model[{keys[i], seqno}] = {type, value};
      }
      Listed want;
      for (const auto& [ks, tv] : model) want.emplace_back(ks.first, ks.second, tv.second);
      std::stable_sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
        return std::get<0>(x) != std::get<0>(y) ? std::get<0>(x) < std::get<0>(y)
                                                : std::get<1>(x) > std::get<1>(y);
      });
      ASSERT_EQ(listed(list), want) << "round " << round << " batch " << batch;
      expect_every_level_ordered(list);
      // The newest version of each key is found from the head as well.
      for (const std::string& k : counters) {
        const SkipList::Node* n = list.seek(k, ~SeqNo{0} >> 8);
        auto it = model.lower_bound({k, 0});
        const bool present = it != model.end() && it->first.first == k;
        ASSERT_EQ(n != nullptr && n->user_key().view() == k, present) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace tervik
