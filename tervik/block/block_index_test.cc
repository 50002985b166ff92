/*
 * Checks the three index kinds against a plain vector of entries, where the right answer is found
 * by a linear search or by position. The fixture lays the same entries out twice, as one full
 * block and as partitions under a top level, and builds an index of each kind over them. The
 * volatile and two-level kinds read through FakeTable, whose counters and one-time failures show
 * which blocks a walk fetched and what it does after an error. Fixed seeds make a failing round
 * repeatable.
 */
#include "tervik/block/block_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace tervik {
namespace {

IndexBlock index_block(std::span<const IndexBlockEntry> entries) {
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT_TRUE needs a function that returns void.
  EXPECT_TRUE(IndexBlock::encode_into(&out, entries).ok());
  return IndexBlock(Block{BlockHeader{}, Slice(out)});
}

// Index blocks "on disk", fetched by handle offset; counts fetches and fails
// the offsets in `fail_once` one time each.
struct FakeTable {
  std::map<uint64_t, Block> blocks;
  // Counts failed attempts too, so one failure and its retry make 2.
  std::map<uint64_t, int> fetches;
  std::set<uint64_t> fail_once;

  // The returned function holds a pointer to this table, so the table must outlive every index
  // built with it and must not be moved or copied away from under them.
  IndexBlockFetch fetch() {
    return [this](const BlockHandle& h) -> TervikResult<Block> {
      ++fetches[h.offset];
      // erase returns how many offsets it removed, so one call both tests for a planned failure
      // and disarms it; the next fetch of that offset succeeds.
      if (fail_once.erase(h.offset)) {
        return zv::make_unexpected(TervikError::io(zv::IoError(zv::IoErrorKind::kOther, "boom")));
      }
      // at() throws for an offset no block was stored under, so a wrong handle cannot pass as an
      // empty block.
      return blocks.at(h.offset);
    };
  }
};

struct Fixture {
  std::vector<IndexBlockEntry> entries;  // the data blocks, in order
  FakeTable table;
  // Tests pick from these by position: 0 is pinned, 1 volatile, 2 two-level.
  std::vector<BlockIndex> indexes;  // pinned, volatile, two-level

  Fixture(size_t n, size_t per_partition, std::mt19937& rng) {
    for (size_t i = 0; i < n; ++i) {
      char key[16];
      // Steps of ten plus 0 to 2 keep the keys distinct and ascending, and five padded digits make
      // byte order agree with number order. Entry 3 gets a key from k00030 to k00032.
      std::snprintf(key, sizeof(key), "k%05zu", i * 10 + rng() % 3);
      entries.push_back(IndexBlockEntry{Slice(std::string(key)), rng() % 50, BlockHandle{i * 100, 90}});
    }
    IndexBlock full = index_block(entries);
    const uint64_t full_at = 1'000'000;
    table.blocks.emplace(full_at, full.block());
    std::vector<IndexBlockEntry> top;
    for (size_t at = 0; at < n; at += per_partition) {
      std::span<const IndexBlockEntry> part(entries.data() + at, std::min(per_partition, n - at));
      // A partition's offset encodes the position of its first entry: with five entries to a
      // partition, entries 5 to 9 lie at 2'000'005. That range stays clear of the full block at
      // 1'000'000.
      uint64_t offset = 2'000'000 + at;
      table.blocks.emplace(offset, index_block(part).block());
      // The top level repeats the partition's last key and seqno, so a lower bound that passes
      // over a top-level entry also rules out every entry in that partition.
      top.push_back(IndexBlockEntry{part.back().end_key, part.back().seqno, BlockHandle{offset, 1}});
    }
    indexes.push_back(BlockIndex::full_pinned(full));
    indexes.push_back(BlockIndex::full_volatile(BlockHandle{full_at, 1}, table.fetch()));
    indexes.push_back(BlockIndex::two_level(index_block(top), table.fetch()));
  }
};

TEST(BlockIndex, EveryKindWalksTheBoundedModelFromBothEnds) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    size_t n = 1 + rng() % 60;
    size_t per = 1 + rng() % 8;
    Fixture fx(n, per, rng);
    for (int probe = 0; probe < 10; ++probe) {
      std::optional<std::pair<std::string, SeqNo>> lo;
      std::optional<std::string> hi;
      // One pick in three moves the last digit up by one, which lands between stored keys: k00012
      // becomes k00013, while the next stored key is k00020 or higher.
      auto pick = [&] {
        std::string k(fx.entries[rng() % n].end_key.view());
        if (rng() % 3 == 0) k.back() = static_cast<char>(k.back() + 1);
        return k;
      };
      // Bound seqnos run to 59 but stored ones stop at 49, so some bounds admit every stored
      // version of their key.
      if (rng() % 3) lo.emplace(pick(), rng() % 60);
      if (rng() % 3) hi = pick();
      auto first = fx.entries.begin();
      if (lo) {
        first = std::find_if(fx.entries.begin(), fx.entries.end(), [&](const IndexBlockEntry& e) {
          // A last key equal to the bound counts only when its seqno is strictly lower: an entry
          // with seqno 7 is skipped for bound 7 and taken for bound 8.
          int c = e.end_key.compare(std::string_view(lo->first));
          return c > 0 || (c == 0 && e.seqno < lo->second);
        });
      }
      auto last = fx.entries.end();  // one past the final entry
      if (hi) {
        last = std::find_if(fx.entries.begin(), fx.entries.end(), [&](const IndexBlockEntry& e) {
          return e.end_key.compare(std::string_view(*hi)) > 0;
        });
        // The first entry whose last key is above the bound still belongs to the walk, since its
        // data block may begin with keys at or below the bound; hence one past it.
        last = last == fx.entries.end() ? last : last + 1;
      }
      std::vector<IndexBlockEntry> want;
      // Bounds that cross leave nothing to walk, and the iterator must then report the end from
      // both sides.
      if (first < last) want.assign(first, last);
      for (const BlockIndex& index : fx.indexes) {
        SCOPED_TRACE("round " + std::to_string(round) + " kind " +
                     std::to_string(static_cast<int>(index.kind())) + " per " + std::to_string(per));
        auto it = index.iter();
        ASSERT_TRUE(it.ok());
        if (lo) {
          ASSERT_TRUE(it->seek_lower(lo->first, lo->second).ok());
        }
        if (hi) {
          ASSERT_TRUE(it->seek_upper(*hi, 0).ok());
        }
        std::vector<IndexBlockEntry> front, back;
        bool front_done = false, back_done = false;
        while (!front_done || !back_done) {
          // Takes a random end while both are open, then drains the other, so the two ends meet at
          // a different place each time.
          bool from_back = front_done || (!back_done && rng() % 2);
          auto r = from_back ? it->next_back() : it->next();
          ASSERT_TRUE(r.ok());
          if (!*r) {
            (from_back ? back_done : front_done) = true;
          } else {
            (from_back ? back : front).push_back(**r);
          }
        }
        // The back entries were collected last to first. With front 0, 1 and back 4, 3, 2 the
        // joined list is 0 to 4, so an entry lost or given twice at the meeting point breaks the
        // comparison.
        front.insert(front.end(), back.rbegin(), back.rend());
        ASSERT_EQ(front, want);
      }
    }
  }
}

TEST(BlockIndex, TwoLevelSkipsPartitionsBeforeTheLowerBound) {
  std::mt19937 rng(1);
  Fixture fx(20, 5, rng);
  auto it = fx.indexes[2].iter();
  std::string key(fx.entries[7].end_key.view());
  // No seqno is below 0, so entry 7 cannot qualify by its own key and the walk must start at entry
  // 8, in the second partition.
  ASSERT_TRUE(it->seek_lower(key, 0).ok());
  auto e = it->next();
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ(**e, fx.entries[8]);
  EXPECT_EQ(fx.table.fetches[2'000'000], 0);
  EXPECT_EQ(fx.table.fetches[2'000'005], 1);
}

TEST(BlockIndex, FailedFetchesLeaveTheIteratorUsable) {
  std::mt19937 rng(2);
  Fixture fx(12, 4, rng);
  {  // Volatile: the error, then the same block fetched again.
    fx.table.fail_once.insert(1'000'000);
    auto it = fx.indexes[1].iter();
    auto r = it->next();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TervikErrorKind::kIo);
    auto r2 = it->next();
    ASSERT_TRUE(r2.ok() && r2->has_value());
    EXPECT_EQ(**r2, fx.entries[0]);
    // The failed attempt and the successful one.
    EXPECT_EQ(fx.table.fetches[1'000'000], 2);
  }
  {  // Two-level: the error ends the walk at both ends; nothing is skipped.
    // Four entries to a partition put entries 4 to 7 at this offset, so the walk yields exactly
    // four entries before the error.
    fx.table.fail_once.insert(2'000'004);
    auto it = fx.indexes[2].iter();
    std::vector<IndexBlockEntry> got;
    for (;;) {
      auto r = it->next();
      ASSERT_TRUE(r.ok() || got.size() == 4u) << "the error comes with the second partition";
      if (!r.ok()) break;
      ASSERT_TRUE(r->has_value()) << "the error must surface before the end";
      got.push_back(**r);
    }
    EXPECT_EQ(got, std::vector<IndexBlockEntry>(fx.entries.begin(), fx.entries.begin() + 4));
    // Asked twice, to show that the end persists and no later step tries the partition again.
    for (int i = 0; i < 2; ++i) {
      auto front = it->next();
      auto back = it->next_back();
      ASSERT_TRUE(front.ok() && back.ok());
      EXPECT_FALSE(front->has_value());
      EXPECT_FALSE(back->has_value());
    }
  }
}

TEST(BlockIndex, PinnedForwardReaderIsNoneWhenNothingQualifies) {
  std::mt19937 rng(3);
  Fixture fx(5, 2, rng);
  const IndexBlockEntry& last = fx.entries.back();
  // The bound is the last entry's own key and seqno; nothing is strictly below it there and no
  // entry follows.
  auto none = fx.indexes[0].forward_reader(last.end_key.view(), last.seqno);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // One above the stored seqno is the smallest bound that still admits entry 2.
  auto some = fx.indexes[0].forward_reader(fx.entries[2].end_key.view(), fx.entries[2].seqno + 1);
  ASSERT_TRUE(some.ok() && some->has_value());
  auto e = (*some)->next();
  EXPECT_EQ(**e, fx.entries[2]);
  // The other kinds record the bound and answer at their first step.
  auto lazy = fx.indexes[2].forward_reader(last.end_key.view(), last.seqno);
  ASSERT_TRUE(lazy.ok() && lazy->has_value());
  auto end = (*lazy)->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

// full_reader of a pinned and of a volatile index against the model: the
// first entry whose data block can hold a version of the key, then the rest.
// Keys share a long head, so the fences narrow every search; probes fall
// before, inside and after the head, and on and between the stored keys.
TEST(BlockIndex, FullReadersOfBothFullKindsMatchTheModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 1 + rng() % 300;
    std::vector<IndexBlockEntry> entries;
    std::string key = "node/" + std::string(rng() % 12, 'h');
    for (size_t i = 0; i < n; ++i) {
      // Some neighbours share their first eight bytes past the head.
      if (rng() % 4 == 0) key += static_cast<char>(rng() % 256);
      else if (key.size() > 5 && rng() % 3 == 0) key.back() = static_cast<char>(key.back() + 1);
      else key += "\x01";
      entries.push_back(IndexBlockEntry{Slice(key), rng() % 50, BlockHandle{i * 100, 90}});
    }
    // Keep the entries sorted by key, seqno descending within a key.
    std::sort(entries.begin(), entries.end(), [](const IndexBlockEntry& a, const IndexBlockEntry& b) {
      int c = a.end_key.compare(b.end_key);
      return c < 0 || (c == 0 && a.seqno > b.seqno);
    });
    IndexBlock full = index_block(entries);
    FakeTable table;
    table.blocks.emplace(0, full.block());
    const BlockIndex pinned = BlockIndex::full_pinned(full);
    const BlockIndex lazy = BlockIndex::full_volatile(BlockHandle{0, 1}, table.fetch());
    // The first fetch fails: nothing is learned from it.
    table.fail_once.insert(0);
    // The probe key does not matter here; only the fetch failure does. The probes below then show
    // that the index still answers correctly after it.
    ASSERT_FALSE(lazy.full_reader("node/", 1).ok());
    for (int probe = 0; probe < 60; ++probe) {
      std::string k(entries[rng() % n].end_key.view());
      switch (rng() % 5) {
        case 0: k.back() = static_cast<char>(k.back() + 1); break;
        case 1: k.pop_back(); break;
        case 2: k = rng() % 2 ? "a" : "z"; break;
        // A key with a zero byte added is its direct successor in byte order, so the entry for the
        // key itself must no longer qualify.
        case 3: k += '\0'; break;
        default: break;
      }
      const SeqNo seqno = rng() % 60;
      auto want = std::find_if(entries.begin(), entries.end(), [&](const IndexBlockEntry& e) {
        int c = e.end_key.compare(std::string_view(k));
        return c > 0 || (c == 0 && e.seqno < seqno);
      });
      for (const BlockIndex* index : {&pinned, &lazy}) {
        SCOPED_TRACE("round " + std::to_string(round) + " probe " + std::to_string(probe) +
                     " kind " + std::to_string(static_cast<int>(index->kind())));
        auto reader = index->full_reader(k, seqno);
        ASSERT_TRUE(reader.ok());
        // A missing reader is right exactly when the model finds no entry, so neither a false none
        // nor a reader placed at the end passes.
        ASSERT_EQ(reader->has_value(), want != entries.end());
        if (!*reader) continue;
        // Reads up to three entries, to show that the decoder carries on past the place the seek
        // chose.
        for (auto at = want; at != entries.end() && at < want + 3; ++at) {
          auto e = (*reader)->next();
          ASSERT_TRUE(e.ok() && e->has_value());
          EXPECT_EQ(**e, *at);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tervik
