#include "tervik/block/index_fences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tervik/block/index_block.h"

namespace tervik {
namespace {

IndexBlock fence_test_block(const std::vector<IndexBlockEntry>& entries) {
  std::string out;
  EXPECT_TRUE(IndexBlock::encode_into(&out, entries).ok());
  return IndexBlock(Block{BlockHeader{}, Slice(out)});
}

// Where a seek leaves the front: the result and the next entry's handle.
std::pair<bool, int64_t> fence_test_front(IndexBlockDecoder d, bool found) {
  auto e = d.next();
  EXPECT_TRUE(e.ok());
  return {found, e.ok() && *e ? static_cast<int64_t>((*e)->handle.offset) : -1};
}

// The range narrow() owes a key, worked out from the block's sorted keys:
// the fence is the eight bytes after the head the first and last keys share.
FenceRange reference_range(const std::vector<std::string>& keys, std::string_view key) {
  std::string_view head;
  if (!keys.empty()) {
    const std::string& a = keys.front();
    const std::string& b = keys.back();
    size_t h = 0;
    while (h < a.size() && h < b.size() && a[h] == b[h]) ++h;
    head = std::string_view(a).substr(0, h);
  }
  const auto n = static_cast<uint32_t>(keys.size());
  if (key.substr(0, head.size()) != head) return key < head ? FenceRange{0, 0} : FenceRange{n, n};
  auto fence = [&](std::string_view k) {
    uint64_t f = 0;
    for (size_t i = 0; i < 8 && head.size() + i < k.size(); ++i) {
      f |= static_cast<uint64_t>(static_cast<uint8_t>(k[head.size() + i])) << (56 - 8 * i);
    }
    return f;
  };
  std::vector<uint64_t> fences;
  for (const std::string& k : keys) fences.push_back(fence(k));
  const uint64_t f = fence(key);
  return FenceRange{
      static_cast<uint32_t>(std::lower_bound(fences.begin(), fences.end(), f) - fences.begin()),
      static_cast<uint32_t>(std::upper_bound(fences.begin(), fences.end(), f) - fences.begin())};
}

// narrow() of every probe is the reference range, and narrow_many() over
// the probes, forwards and backwards, gives narrow()'s range for each.
void expect_exact_ranges(const IndexFences& fences, const std::vector<std::string>& keys,
                         std::vector<std::string> probes) {
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string_view> views(probes.begin(), probes.end());
    std::vector<FenceRange> many(views.size());
    fences.narrow_many(views, many);
    for (size_t i = 0; i < probes.size(); ++i) {
      const FenceRange want = reference_range(keys, probes[i]);
      const FenceRange one = fences.narrow(probes[i]);
      EXPECT_EQ(one.lo, want.lo) << i;
      EXPECT_EQ(one.hi, want.hi) << i;
      EXPECT_EQ(many[i].lo, want.lo) << i;
      EXPECT_EQ(many[i].hi, want.hi) << i;
    }
    std::reverse(probes.begin(), probes.end());
  }
}

// Every probe sought through the fences lands where the plain seek lands.
void expect_same_seeks(const IndexBlock& block, const std::vector<std::string>& probes,
                       const std::vector<SeqNo>& seqnos) {
  std::optional<IndexFences> fences = IndexFences::build(block.block());
  ASSERT_TRUE(fences.has_value());
  for (const std::string& key : probes) {
    for (SeqNo s : seqnos) {
      auto plain = block.decoder();
      auto fenced = block.decoder();
      ASSERT_TRUE(plain.ok() && fenced.ok());
      auto a = plain->seek(key, s);
      auto b = fenced->seek_within(key, s, fences->narrow(key));
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(fence_test_front(std::move(*plain), *a), fence_test_front(std::move(*fenced), *b))
          << "key of " << key.size() << " bytes, seqno " << s;
    }
  }
}

std::string fence_test_key(std::mt19937_64& rng, const std::string& head) {
  // Few distinct bytes, zeros and 0xFF among them, and short keys: equal
  // fences, zero padding against zero bytes and keys that prefix others.
  static const char kBytes[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
  std::string k = head;
  const size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) k.push_back(kBytes[rng() % sizeof(kBytes)]);
  return k;
}

TEST(IndexFences, FencedSeeksMatchPlainSeeksOverRandomBlocks) {
  std::mt19937_64 rng(73);
  const std::string heads[] = {"", "k", "key:0000", std::string("\0\0\0\0\0\0\0\0\0", 9)};
  for (const std::string& head : heads) {
    for (int round = 0; round < 20; ++round) {
      // Sorted (key asc, seqno desc) entries; one key may span entries.
      std::vector<std::pair<std::string, SeqNo>> items;
      const size_t n = 1 + rng() % 60;
      for (size_t i = 0; i < n; ++i) items.emplace_back(fence_test_key(rng, head), rng() % 5);
      std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : x.second > y.second;
      });
      items.erase(std::unique(items.begin(), items.end()), items.end());
      std::vector<IndexBlockEntry> entries;
      for (size_t i = 0; i < items.size(); ++i) {
        entries.push_back(IndexBlockEntry{Slice(items[i].first), items[i].second,
                                          BlockHandle{i * 100, 100}});
      }
      std::vector<std::string> probes;
      for (const auto& it : items) probes.push_back(it.first);
      for (int p = 0; p < 40; ++p) probes.push_back(fence_test_key(rng, p % 4 == 0 ? "" : head));
      probes.push_back("");
      probes.push_back(std::string(20, '\xff'));
      SCOPED_TRACE("head of " + std::to_string(head.size()) + " bytes, round " + std::to_string(round));
      expect_same_seeks(fence_test_block(entries), probes, {0, 1, 3, 5, 1u << 30});
      std::vector<std::string> keys;
      for (const auto& it : items) keys.push_back(it.first);
      expect_exact_ranges(*IndexFences::build(fence_test_block(entries).block()), keys, probes);
    }
  }
}

// Runs of entries sharing their eight bytes, from one entry to more than a
// batch, before, between and after distinct ones: the range's upper end is
// found past every run, alone and in batches of every size.
TEST(IndexFences, RangesSpanRunsOfEqualFencesWhole) {
  for (size_t run : {1, 2, 3, 5, 8, 17, 40, 100}) {
    std::vector<std::string> keys;
    auto add = [&](const std::string& k) { keys.push_back(k); };
    add("key:a");
    for (size_t i = 0; i < run; ++i) add("key:bbbbbbbb" + std::string(1 + i / 200, 'x') + std::to_string(1000 + i));
    add("key:c");
    for (size_t i = 0; i < run; ++i) add("key:dddddddd" + std::to_string(1000 + i));
    std::sort(keys.begin(), keys.end());
    std::vector<IndexBlockEntry> entries;
    for (size_t i = 0; i < keys.size(); ++i) {
      entries.push_back(IndexBlockEntry{Slice(keys[i]), 1, BlockHandle{i * 10, 10}});
    }
    auto fences = IndexFences::build(fence_test_block(entries).block());
    ASSERT_TRUE(fences.has_value());
    std::vector<std::string> probes = {"key:", "key:a", "key:bbbbbbbb", "key:bbbbbbbbz", "key:bbbbbbba",
                                       "key:c", "key:dddddddd1050", "key:dddddddd", "key:e", "kez", "a"};
    probes.insert(probes.end(), keys.begin(), keys.end());
    SCOPED_TRACE("run of " + std::to_string(run));
    expect_exact_ranges(*fences, keys, probes);
    for (size_t batch = 1; batch <= probes.size(); batch += 7) {
      std::vector<std::string> some(probes.begin(), probes.begin() + static_cast<ptrdiff_t>(batch));
      expect_exact_ranges(*fences, keys, some);
    }
  }
}

// A block whose keys are out of order gets no fences, wherever the fault
// lies: a fenced search there could skip the entry a plain one finds.
TEST(IndexFences, RefusesBlocksOutOfOrder) {
  const std::vector<std::vector<std::string>> blocks = {
      {"b", "a"},
      {"key:a", "bad", "key:z"},                       // a middle key without the shared head
      {"key:aaaaaaaa", "key:bbbbbbbb", "key:abababab"},  // a fence going down
      {"key:aaaaaaaa1", "key:aaaaaaab", "key:aaaaaaaa2", "key:b"},
      {std::string("k\0\xff\xff\xff\xff\xff\xff\xff\xff", 10), std::string("k\0\x01", 3), "kz"},
  };
  for (const std::vector<std::string>& keys : blocks) {
    std::vector<IndexBlockEntry> entries;
    for (size_t i = 0; i < keys.size(); ++i) entries.push_back(IndexBlockEntry{Slice(keys[i]), 1, BlockHandle{i, 1}});
    EXPECT_FALSE(IndexFences::build(fence_test_block(entries).block()).has_value()) << keys[1];
  }
  // The same keys sorted do get fences, and ranges as the reference's.
  for (std::vector<std::string> keys : blocks) {
    std::sort(keys.begin(), keys.end());
    std::vector<IndexBlockEntry> entries;
    for (size_t i = 0; i < keys.size(); ++i) entries.push_back(IndexBlockEntry{Slice(keys[i]), 1, BlockHandle{i, 1}});
    auto fences = IndexFences::build(fence_test_block(entries).block());
    ASSERT_TRUE(fences.has_value()) << keys[0];
    expect_exact_ranges(*fences, keys, keys);
  }
}

TEST(IndexFences, NarrowsToTheEntriesSharingEightBytes) {
  std::vector<IndexBlockEntry> entries;
  const char* keys[] = {"pre:aaaaaaaa1", "pre:aaaaaaaa2", "pre:aaaaaaab", "pre:b", "pre:c"};
  for (size_t i = 0; i < 5; ++i) entries.push_back(IndexBlockEntry{Slice(std::string(keys[i])), 1, BlockHandle{i, 1}});
  const IndexBlock block = fence_test_block(entries);
  auto fences = IndexFences::build(block.block());
  ASSERT_TRUE(fences.has_value());
  struct Case {
    const char* key;
    uint32_t lo, hi;
  };
  const Case cases[] = {
      {"pre:aaaaaaaa0", 0, 2}, {"pre:aaaaaaab", 2, 3}, {"pre:b", 3, 4},
      {"pre:", 0, 0},          {"pra", 0, 0},           {"prf", 5, 5},
      {"pre:z", 5, 5},
  };
  for (const Case& c : cases) {
    FenceRange r = fences->narrow(c.key);
    EXPECT_EQ(r.lo, c.lo) << c.key;
    EXPECT_EQ(r.hi, c.hi) << c.key;
  }
}

}  // namespace
}  // namespace tervik
