// Entries inserted from borrowed bytes (SkipList::EntryView): the memtable
// copies keys and values into its arena, so what it hands out must match a
// plain model whatever the bytes and the order, and must stay readable after
// the memtable is gone (memtable_concurrent_test.cc has them under
// writers that never pause).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/heap_release.h"
#include "tervik/core/testing/panic_capture.h"
#include "tervik/memtable/concurrent_arena.h"
#include "tervik/memtable/memtable.h"

namespace tervik {
namespace {

struct Written {
  std::string key;
  std::string value;
  SeqNo seqno;
  ValueType type;
};

// Bytes that break careless copies: zero bytes, 0xFF, lengths on both sides
// of the inline limit and of the 16-byte key head, values larger than an
// arena block's share and than a whole block.
std::string hostile(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) {
    const uint64_t r = rng() % 4;
    c = r == 0 ? '\0' : (r == 1 ? '\xff' : static_cast<char>(rng()));
  }
  return s;
}

const size_t kKeyLengths[] = {1, 15, 16, 17, 20, 21, 40, 300, 65535};
const size_t kValueLengths[] = {0, 1, 20, 21, 100, 4096, 40000};

SkipList::EntryView view_of(const Written& w) {
  return SkipList::EntryView{w.key, w.value, w.seqno, w.type};
}

std::string shown(const InternalValue& v) {
  return std::to_string(v.key.user_key.size()) + ":" + std::string(v.key.user_key.view()) + ":" +
         std::to_string(v.key.seqno) + ":" + std::string(value_type_short(v.key.value_type)) + ":" +
         std::string(v.value.view());
}

std::string shown(const Written& w) {
  return std::to_string(w.key.size()) + ":" + w.key + ":" + std::to_string(w.seqno) + ":" +
         std::string(value_type_short(w.type)) + ":" + w.value;
}

// The model's view of a list of writes: the later write of an internal key
// wins, in internal key order.
std::vector<std::string> model_of(const std::vector<Written>& writes) {
  std::map<std::pair<std::string, uint64_t>, const Written*> model;
  for (const Written& w : writes) model[{w.key, ~w.seqno}] = &w;
  std::vector<std::string> out;
  for (const auto& [k, w] : model) out.push_back(shown(*w));
  return out;
}

std::vector<std::string> contents(const Memtable& m) {
  std::vector<std::string> out;
  MemtableRange it = m.iter();
  for (ReadItem i = it.next(); i; i = it.next()) out.push_back(shown(i->value()));
  return out;
}

TEST(MemtableArenaTest, HostileBytesInEveryInsertionOrder) {
  std::mt19937_64 rng(11);
  // Six writes: two of one user key at two sequence numbers, one repeating
  // an internal key (a replacement), the rest of hostile lengths. Every one
  // of the 720 orders, with and without a finger.
  for (int set = 0; set < 6; ++set) {
    const std::string shared = hostile(rng, kKeyLengths[rng() % std::size(kKeyLengths)]);
    std::vector<Written> writes;
    writes.push_back({shared, hostile(rng, kValueLengths[set % std::size(kValueLengths)]), 4, ValueType::kValue});
    writes.push_back({shared, "", 9, ValueType::kTombstone});
    writes.push_back({shared, hostile(rng, kValueLengths[(set + 3) % std::size(kValueLengths)]), 4,
                      ValueType::kValue});
    for (int i = 0; i < 3; ++i) {
      writes.push_back({hostile(rng, kKeyLengths[rng() % std::size(kKeyLengths)]),
                        hostile(rng, kValueLengths[rng() % std::size(kValueLengths)]), rng() % 8,
                        ValueType::kValue});
    }
    std::vector<size_t> order(writes.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      for (const bool fingered : {false, true}) {
        auto m = Memtable::create(1);
        Memtable::Finger finger;
        std::vector<Written> in_order;
        uint64_t size = 0;
        for (size_t i : order) {
          in_order.push_back(writes[i]);
          // The caller's bytes die right after the insert.
          Written copy = writes[i];
          const auto [item, total] = m->insert(view_of(copy), fingered ? &finger : nullptr);
          copy.key.assign(copy.key.size(), 'X');
          copy.value.assign(copy.value.size(), 'X');
          EXPECT_EQ(item, writes[i].key.size() + writes[i].value.size() + kEntryOverhead);
          size += item;
          EXPECT_EQ(total, size);
        }
        ASSERT_EQ(contents(*m), model_of(in_order)) << "set " << set << " fingered " << fingered;
        // The shared key at a snapshot between its two sequence numbers:
        // the value its later write at 4 left.
        std::string want;
        for (const Written& w : in_order) {
          if (w.key == shared && w.seqno == 4) want = w.value;
        }
        const auto got = m->get(shared, 9);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->value.view(), want) << "set " << set;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(MemtableArenaTest, SlicesOutliveTheMemtable) {
  std::mt19937_64 rng(5);
  std::vector<Written> writes;
  for (int i = 0; i < 400; ++i) {
    // Now and then a value far larger than a block.
    const size_t length = i % 97 == 0 ? 300000 : kValueLengths[rng() % std::size(kValueLengths)];
    writes.push_back({"k" + std::to_string(i) + hostile(rng, rng() % 60), hostile(rng, length),
                      static_cast<SeqNo>(i), ValueType::kValue});
  }
  std::vector<InternalValue> kept;
  {
    auto m = Memtable::create(1);
    for (const Written& w : writes) m->insert(view_of(w));
    MemtableRange it = m->iter();
    for (ReadItem i = it.next(); i; i = it.next()) kept.push_back(i->value());
    for (size_t i = 0; i < writes.size(); i += 7) {
      kept.push_back(*m->get(writes[i].key, writes[i].seqno + 1));
      // A sub-range of a kept slice keeps the block as well.
      const Slice& v = kept.back().value;
      if (v.size() > 2 * Slice::kInlineCapacity) kept.back().value = v.sub(1, v.size() - 2);
    }
  }
  std::map<std::string, const Written*> by_key;
  for (const Written& w : writes) by_key[w.key] = &w;
  for (const InternalValue& v : kept) {
    const Written& w = *by_key.at(std::string(v.key.user_key.view()));
    const std::string_view got = v.value.view();
    if (got.size() == w.value.size()) {
      EXPECT_EQ(got, w.value);
    } else {
      EXPECT_EQ(got, std::string_view(w.value).substr(1, w.value.size() - 2));
    }
  }
}

// Dropping a memtable gives back every value it was handed as a buffer of
// its own, replaced entries included, however those mix with values copied
// into its arena (a list of copies alone skips the walk that releases them):
// the heap in use returns to where it stood.
TEST(MemtableArenaTest, DropReleasesHandedOverValues) {
  const std::optional<size_t> start = zv::heap_bytes_in_use();
  if (!start) GTEST_SKIP() << "the allocator does not report its heap in use";
  constexpr int kKeys = 1500;
  constexpr size_t kHanded = 4096;  // 3 x 1,500 of them: about 18 MB if kept
  struct Case {
    const char* name;
    bool copied_first;  // copies inserted before any handed-over value
    bool handed;        // handed-over values at all
  };
  for (const Case& c : {Case{"copies only", true, false}, Case{"copies, then handed over", true, true},
                        Case{"handed over only", false, true}}) {
    SCOPED_TRACE(c.name);
    const size_t before = *zv::heap_bytes_in_use();
    {
      auto m = Memtable::create(1);
      const std::string copied(100, 'c');
      auto key = [](int i) { return "key" + std::to_string(i); };
      if (c.copied_first) {
        for (int i = 0; i < kKeys; ++i) m->insert(SkipList::EntryView{key(i), copied, 7});
      }
      if (c.handed) {
        // New keys, then twice over the same internal keys: each later
        // insert replaces the entry and keeps the one it replaced.
        for (int round = 0; round < 3; ++round) {
          for (int i = 0; i < kKeys; ++i) {
            const std::string k = round == 0 ? key(kKeys + i) : key(i);
            m->insert(InternalValue::new_value(Slice(k), Slice(std::string(kHanded, 'a' + round)),
                                               7));
          }
        }
        EXPECT_EQ(m->get(key(0), 8)->value.view(), std::string(kHanded, 'c'));
      }
      EXPECT_GT(*zv::heap_bytes_in_use(), before);
    }
    EXPECT_LT(*zv::heap_bytes_in_use(), before + (1u << 20));
  }
}

// Past its first megabytes the arena takes far larger blocks: allocations
// on both sides of the switch, and across the large blocks' ends, must stay
// apart and aligned, and a slice of a large block must outlive the arena.
// Plain allocations and ones placed before a line boundary interleave (the
// latter move the bump by odd amounts), and now and then one is too large to
// share a block.
TEST(MemtableArenaTest, AllocationsAcrossLargeBlocksStayApart) {
  std::mt19937_64 rng(17);
  struct Placed {
    uint8_t* at;
    size_t n;
    uint8_t fill;
  };
  std::vector<Placed> placed;
  Slice kept;
  std::string kept_bytes;
  size_t asked = 0;
  {
    ConcurrentArena arena;
    // Enough for the small blocks and three large ones; sizes mostly up to
    // the largest that still bumps a shared block.
    while (asked < ConcurrentArena::kLargeBlocksFrom + 3 * ConcurrentArena::kLargeBlockSize) {
      const bool own_block = rng() % 64 == 0;
      const size_t n = own_block ? ConcurrentArena::kBlockSize / 4 + rng() % ConcurrentArena::kBlockSize
                                 : 1 + rng() % (ConcurrentArena::kBlockSize / 4);
      const bool before_line = rng() % 2 == 0;
      const size_t lead = before_line ? rng() % (n + 1) : 0;
      const Slice* buffer = nullptr;
      auto* at = static_cast<uint8_t*>(before_line ? arena.allocate_before_line(lead, n, &buffer)
                                                   : arena.allocate(n, &buffer));
      if (before_line) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(at + lead) % ConcurrentArena::kLine, 0u) << n << " " << lead;
      } else {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(at) % ConcurrentArena::kAlign, 0u);
      }
      ASSERT_GE(at, buffer->data());
      ASSERT_LE(at + n, buffer->data() + buffer->size());
      const auto fill = static_cast<uint8_t>(placed.size() * 131 + 7);
      std::memset(at, fill, n);
      placed.push_back({at, n, fill});
      asked += n;
      if (kept.empty() && asked > ConcurrentArena::kLargeBlocksFrom + ConcurrentArena::kLargeBlockSize &&
          n > 2 * Slice::kInlineCapacity) {
        kept = buffer->sub(static_cast<size_t>(at - buffer->data()), n);
        kept_bytes = std::string(n, static_cast<char>(fill));
      }
    }
    EXPECT_GE(arena.memory_usage(), asked);
    // Every block but the last is mostly used, the huge pages' slack aside.
    EXPECT_LE(arena.memory_usage(), 2 * asked);
    for (const Placed& p : placed) {
      ASSERT_EQ(std::count(p.at, p.at + p.n, p.fill), static_cast<std::ptrdiff_t>(p.n));
    }
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.view(), kept_bytes);
}

TEST(MemtableArenaTest, KeyChecksAndSizesMatchOwnedEntries) {
  auto m = Memtable::create(1);
  const std::string long_key(65536, 'k');
  EXPECT_EQ(testing::panic_message([&] { m->insert(SkipList::EntryView{long_key, "v", 1, ValueType::kValue}); }),
            "keys can be 65535 bytes in length");
  // The size grows before the check, as with an owned entry.
  EXPECT_EQ(m->size(), 65536u + 1 + kEntryOverhead);
  EXPECT_EQ(m->len(), 0u);
  // The same writes through both doors: equal contents and sizes.
  std::mt19937_64 rng(3);
  auto owned = Memtable::create(2);
  auto viewed = Memtable::create(3);
  for (int i = 0; i < 500; ++i) {
    const Written w{hostile(rng, 1 + rng() % 40), hostile(rng, rng() % 64), rng() % 100,
                    rng() % 3 == 0 ? ValueType::kTombstone : ValueType::kValue};
    EXPECT_EQ(owned->insert(InternalValue::from_components(Slice(w.key), Slice(w.value), w.seqno, w.type)),
              viewed->insert(view_of(w)));
  }
  EXPECT_EQ(contents(*owned), contents(*viewed));
}

}  // namespace
}  // namespace tervik
