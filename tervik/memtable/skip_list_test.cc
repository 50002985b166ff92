#include "tervik/memtable/skip_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tervik {
namespace {

InternalValue version(std::string_view key, SeqNo s) {
  return InternalValue::from_components(Slice(key), Slice("v"), s, ValueType::kValue);
}

// A seek must answer with the node it compared, never with one linked in
// front of it meanwhile. The predicate stands in for a concurrent writer: each
// time it looks at the target it links a newer version of the key just
// behind the search position. A target of height one is compared last at the
// bottom level, so the insert lands after the final comparison; over many
// fresh lists some target always has that height.
TEST(SkipListTest, SeekIgnoresNodesLinkedBehindTheSearch) {
  for (int round = 0; round < 64; ++round) {
    SkipList list;
    list.insert(version("a", 1));
    list.insert(version("m", 5));
    SeqNo newer = 100;
    // Seeking version 5 of "m" (a snapshot that does not see newer ones).
    const SkipList::Node* found = list.first_not_before([&](const SkipList::Node& n) {
      const bool before = n.user_key().view() < std::string_view("m") ||
                          (n.user_key().view() == "m" && n.seqno() > 5);
      if (!before && n.user_key().view() == "m") list.insert(version("m", newer++));
      return before;
    });
    ASSERT_NE(found, nullptr) << "round " << round;
    EXPECT_EQ(found->user_key().view(), "m") << "round " << round;
    EXPECT_EQ(found->seqno(), 5u) << "round " << round;
  }
}

// Keys that an order decided on the first eight bytes gets wrong when it
// slips: bytes on both sides of 0x80 (a signed compare flips them), zero
// bytes, keys shorter than, equal to and just past eight bytes, keys that
// share their first eight bytes, and keys that are prefixes of others. Every
// insertion order must give the byte order (newest version first), and every
// seek must land where a sorted vector's lower bound does.
TEST(SkipListTest, OrdersAndSeeksHostileKeysLikeASortedVector) {
  using namespace std::string_literals;
  const std::vector<std::string> keys = {
      "\x00"s, "\x00\x00\x00\x00\x00\x00\x00\x00"s, "\x00\x00\x00\x00\x00\x00\x00\x00\x00"s,
      "\x7f"s, "\x80"s, "\xff"s, "abcdefg"s, "abcdefgh"s, "abcdefgh\x00"s, "abcdefgh\xff"s,
      "abcdefgi"s, "abcdefg\x80xyz"s, "abcdefg\x7fxyz"s, "\xff\xff\xff\xff\xff\xff\xff\xff"s,
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, "0123456789abcdef"s, "0123456789abcdeg"s,
      "\x80\x00\x00\x00\x00\x00\x00\x01"s, "\x7f\xff\xff\xff\xff\xff\xff\xff"s};
  // (key, seqno) in internal-key order: key ascending by unsigned bytes,
  // newer first.
  std::vector<std::pair<std::string, SeqNo>> expected;
  for (const std::string& k : keys) {
    for (SeqNo s : {SeqNo{3}, SeqNo{7}}) expected.emplace_back(k, s);
  }
  auto less = [](const std::pair<std::string, SeqNo>& a, const std::pair<std::string, SeqNo>& b) {
    const int c = std::string_view(a.first).compare(b.first);
    return c != 0 ? c < 0 : a.second > b.second;
  };
  std::sort(expected.begin(), expected.end(), less);

  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<std::string, SeqNo>> order = expected;
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round > 1) std::shuffle(order.begin(), order.end(), rng);
    SkipList list;
    for (const auto& [k, s] : order) list.insert(version(k, s));

    std::vector<std::pair<std::string, SeqNo>> listed;
    for (const SkipList::Node* n = list.first(); n; n = n->next(0)) {
      listed.emplace_back(std::string(n->user_key().view()), n->seqno());
    }
    ASSERT_EQ(listed, expected) << "round " << round;

    for (const std::string& k : keys) {
      for (SeqNo s : {SeqNo{0}, SeqNo{5}, SeqNo{9}}) {
        const auto want = std::lower_bound(expected.begin(), expected.end(), std::pair(k, s), less);
        const SkipList::Node* got = list.seek(k, s);
        if (want == expected.end()) {
          EXPECT_EQ(got, nullptr) << "round " << round;
        } else {
          ASSERT_NE(got, nullptr) << "round " << round;
          EXPECT_EQ(std::pair(std::string(got->user_key().view()), got->seqno()), *want) << "round " << round;
        }
      }
    }
  }
}

// Keys that agree on far more than the sixteen bytes of a node's head, so
// that nearly every order is decided on the node's copy of the key: a
// shared prefix of 27 bytes (zero and high bytes in it), then random tails
// of 0 to 14 bytes from a small alphabet (so that many keys are prefixes of
// others), several versions each, and the occasional key shorter than the
// head. Inserted forward, backward and shuffled, with and without a finger,
// the list must list them as an ordered map does, keep the last value of a
// repeated (key, version), and seek where the map's lower bound is.
TEST(SkipListTest, LongSharedPrefixesOrderAsAMap) {
  using namespace std::string_literals;
  const std::string prefix = "\xffprefix_v3\x00term\x00namespace\x80\x00"s;
  ASSERT_EQ(prefix.size(), 27u);
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, SeqNo>> items;
  for (int i = 0; i < 300; ++i) {
    std::string key = i % 25 == 0 ? prefix.substr(0, rng() % 17) : prefix;
    const size_t tail = rng() % 15;
    for (size_t j = 0; j < tail; ++j) key.push_back("\x00\x01\x7f\x80\xff"s[rng() % 5]);
    for (int v = 0; v < 1 + static_cast<int>(rng() % 4); ++v) items.emplace_back(key, rng() % 6);
  }
  // Internal-key order: bytes ascending, newer first.
  auto less = [](const std::pair<std::string, SeqNo>& a, const std::pair<std::string, SeqNo>& b) {
    const int c = std::string_view(a.first).compare(b.first);
    return c != 0 ? c < 0 : a.second > b.second;
  };
  for (int round = 0; round < 12; ++round) {
    std::vector<std::pair<std::string, SeqNo>> order = items;
    std::sort(order.begin(), order.end(), less);
    if (round % 3 == 1) std::reverse(order.begin(), order.end());
    if (round % 3 == 2) std::shuffle(order.begin(), order.end(), rng);
    const bool with_finger = round >= 6;
    SkipList list;
    SkipList::Finger finger;
    std::map<std::pair<std::string, SeqNo>, std::string, decltype(less)> want(less);
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string value = std::to_string(i);
      list.insert(InternalValue::from_components(Slice(order[i].first), Slice(value),
                                                 order[i].second, ValueType::kValue),
                  with_finger ? &finger : nullptr);
      want[order[i]] = value;
    }
    ASSERT_EQ(list.len(), want.size()) << "round " << round;
    auto it = want.begin();
    for (const SkipList::Node* n = list.first(); n; n = n->next(0), ++it) {
      ASSERT_NE(it, want.end()) << "round " << round;
      const InternalValue v = n->load();
      ASSERT_EQ(std::pair(std::string(v.key.user_key.view()), v.key.seqno), it->first)
          << "round " << round;
      ASSERT_EQ(v.value.view(), it->second) << "round " << round;
    }
    ASSERT_EQ(it, want.end()) << "round " << round;
    for (const auto& [k, s] : items) {
      for (SeqNo at : {SeqNo{0}, s, SeqNo{9}}) {
        const auto w = want.lower_bound(std::pair(k, at));
        const SkipList::Node* got = list.seek(k, at);
        if (w == want.end()) {
          ASSERT_EQ(got, nullptr) << "round " << round;
        } else {
          ASSERT_NE(got, nullptr) << "round " << round;
          ASSERT_EQ(std::pair(std::string(got->user_key().view()), got->seqno()), w->first)
              << "round " << round;
        }
      }
    }
  }
}

// Keys that first differ at every place from 0 to 40 bytes in, on both
// sides of the node's 16-byte head and of each 8-byte word past it, by a
// 0x00, 0x7F, 0x80 or 0xFF byte (a signed or padded word order slips on
// them), each next to its proper prefix and in two versions. Inserted
// sorted, reversed and shuffled, with and without a finger, while a reader
// seeks throughout, the list must list them in bytewise order (newer
// first) and seek where a sorted vector's lower bound is.
TEST(SkipListTest, KeysDifferingAtEveryPlaceOrderBytewise) {
  using namespace std::string_literals;
  const std::string shared = "\xFFmarker_v9\x00\x80rest\x7F\x00\xFF-of-the-shared-bytes\x00\x01"s;
  ASSERT_GE(shared.size(), 41u);
  std::vector<std::string> keys;
  for (size_t at = 0; at <= 40; ++at) {
    const std::string prefix = shared.substr(0, at);
    if (!prefix.empty()) keys.push_back(prefix);  // a key is never empty
    for (char c : "\x00\x7F\x80\xFF"s) {
      keys.push_back(prefix + c);
      keys.push_back(prefix + c + shared.substr(at));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  using Item = std::pair<std::string, SeqNo>;
  auto less = [](const Item& a, const Item& b) {
    const int c = std::string_view(a.first).compare(b.first);
    return c != 0 ? c < 0 : a.second > b.second;
  };
  std::vector<Item> expected;
  for (const std::string& k : keys) {
    for (SeqNo s : {SeqNo{2}, SeqNo{9}}) expected.emplace_back(k, s);
  }
  std::sort(expected.begin(), expected.end(), less);

  std::mt19937 rng(23);
  for (int round = 0; round < 10; ++round) {
    std::vector<Item> order = expected;
    if (round % 5 == 1) std::reverse(order.begin(), order.end());
    if (round % 5 >= 2) std::shuffle(order.begin(), order.end(), rng);
    SkipList list;
    SkipList::Finger finger;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::mt19937 r(round);
      while (!done.load(std::memory_order_acquire)) {
        const Item probe(keys[r() % keys.size()], r() % 11);
        const SkipList::Node* got = list.seek(probe.first, probe.second);
        if (got == nullptr) continue;
        const Item at(std::string(got->user_key().view()), got->seqno());
        ASSERT_FALSE(less(at, probe)) << "round " << round;
      }
    });
    for (const auto& [k, s] : order) list.insert(version(k, s), round >= 5 ? &finger : nullptr);
    done.store(true, std::memory_order_release);
    reader.join();

    std::vector<Item> listed;
    for (const SkipList::Node* n = list.first(); n; n = n->next(0)) {
      listed.emplace_back(std::string(n->user_key().view()), n->seqno());
    }
    ASSERT_EQ(listed, expected) << "round " << round;
    ASSERT_TRUE(list.levels_in_order()) << "round " << round;
    for (const std::string& k : keys) {
      for (SeqNo s : {SeqNo{0}, SeqNo{5}, SeqNo{10}}) {
        const auto want = std::lower_bound(expected.begin(), expected.end(), Item(k, s), less);
        const SkipList::Node* got = list.seek(k, s);
        if (want == expected.end()) {
          ASSERT_EQ(got, nullptr) << "round " << round;
        } else {
          ASSERT_NE(got, nullptr) << "round " << round;
          ASSERT_EQ(Item(std::string(got->user_key().view()), got->seqno()), *want) << "round " << round;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tervik
