#include "tervik/tree/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <random>
#include <string>
#include <vector>

#include "tervik/tree/testing/compaction_fixture.h"
#include "tervik/tree/testing/run_builder.h"
#include "tervik/tree/testing/tree_fixture.h"
#include "tervik/tree/tree_iter.h"

namespace tervik {
namespace {

using Keys = std::vector<std::string>;
using testing::value_entry;

// "key=value@seqno" per entry a TreeIter over the same state yields.
Keys iter_entries(const SuperVersion& sv, std::string_view start, SeqNo seqno) {
  Keys out;
  TreeIter it = TreeIter::create_range(sv, KeyRange{Bound::included(Slice(start)), Bound::unbounded()}, seqno);
  while (ReadItem item = it.next()) {
    if (!item->ok()) return {"<error>"};
    out.push_back(std::string((*item)->key.user_key.view()) + "=" + std::string((*item)->value.view()) +
                  "@" + std::to_string((*item)->key.seqno));
  }
  return out;
}

Keys walk_entries(const SuperVersion& sv, std::string_view start, SeqNo seqno) {
  Keys out;
  if (!scan_entries(sv, start, seqno, [&](const EntryView& e) {
         out.push_back(std::string(e.key) + "=" + std::string(e.value) + "@" + std::to_string(e.seqno));
         return true;
       }).ok()) {
    return {"<error>"};
  }
  return out;
}

// The keys a walk from the first key hands out, into `seen`; the walk's
// result.
TervikStatus walk_keys(const SuperVersion& sv, Keys& seen) {
  return scan_entries(sv, "", 10, [&](const EntryView& e) {
    seen.emplace_back(e.key);
    return true;
  });
}

// Random writes, deletes (strong and weak), memtable rotations, flushes
// and compactions that keep or drop old versions; after every step the
// walk hands out exactly the entries a TreeIter yields, at the newest
// number and at older ones, from several starts. Keys are hostile: bytes 0x00 and
// 0xFF, lengths from 1 to over 40 bytes, long shared prefixes (the blocks'
// truncated keys), so assembly in the reused buffer is exercised.
TEST(TreeWalk, HandsOutWhatTheTreeIteratorYields) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::TreeDir dir;
    Tree tree = dir.open();
    std::mt19937_64 rng(seed);
    const std::string stems[] = {std::string("\0\0", 2), "\xFF\xFF\xFF", "shared-prefix-of-many-keys-",
                                 "a", std::string(30, 'z')};
    auto key = [&] {
      std::string k = stems[rng() % 5];
      const size_t tail = rng() % 12;
      for (size_t i = 0; i < tail; ++i) k.push_back("\0a\xFF~"[rng() % 4]);
      return k.empty() ? std::string("k") : k;
    };
    std::vector<SeqNo> numbers;  // numbers of past writes, read at again
    for (int step = 0; step < 600; ++step) {
      const uint64_t r = rng() % 100;
      const SeqNo s = dir.seqno.next();
      if (r < 75) {
        if (r < 55) {
          testing::put(tree, key(), std::string(rng() % 80, "v\0\xFF"[rng() % 3]), s);
        } else if (r < 70) {
          tree.remove(key(), s);
        } else {
          tree.remove_weak(key(), s);
        }
        // Read later at this very number, which hides this write.
        if (rng() % 8 == 0) numbers.push_back(s);
      } else if (r < 82) {
        (void)tree.rotate_memtable();
      } else if (r < 90) {
        auto guard = tree.lock_flush();
        (void)tree.rotate_memtable();
        ASSERT_TRUE(tree.flush_sealed_memtables(rng() % 2 ? s : 0).ok());
      } else {
        // A watermark at the newest number drops the versions it covers.
        const SeqNo watermark = rng() % 2 ? s : (numbers.empty() ? 0 : numbers[rng() % numbers.size()]);
        ASSERT_TRUE(tree.compact(testing::small_leveled(), watermark).ok());
      }
      const SuperVersion sv = tree.latest_super_version();
      std::vector<SeqNo> reads = {s + 1, s};
      if (!numbers.empty()) reads.push_back(numbers[rng() % numbers.size()]);
      for (SeqNo at : reads) {
        for (const std::string& start : {std::string(), key(), std::string("\xFF")}) {
          ASSERT_EQ(walk_entries(sv, start, at), iter_entries(sv, start, at))
              << "step " << step << " at " << at << " start size " << start.size();
        }
      }
    }
  }
}

// Several runs flushed one after another, each holding stretches of keys
// that fall between the others' (as posting keys of records written in
// turn do), the memtables on top: the walk takes long stretches from one
// source and must still hand each key once, its newest visible version,
// in TreeIter's order. Keys share long heads and differ in their last
// bytes or only before them (equal tails), lengths below and above eight
// bytes, with 0x00 and 0xFF inside; some keys are rewritten or deleted in
// later runs and in the memtables. Every order of the runs' writes is
// tried.
TEST(TreeWalk, InterleavedRunsHandOutEachKeyOnce) {
  auto key = [](int head, int record) {
    std::string k = head % 2 ? std::string("ns\0tok", 6) : std::string("\xFF\xFFz", 3);
    k.push_back(static_cast<char>('a' + head));
    if (record % 3 == 0) return k + std::string(1, static_cast<char>(record));
    k += std::string("\0", 1) + std::string(static_cast<size_t>(record % 5), '\xFF');
    // Equal tails: the records differ only ahead of their last eight bytes.
    return k + std::to_string(record) + (record % 2 ? "-tail-same" : "\0\xFF-suffix!");
  };
  std::vector<int> order = {0, 1, 2, 3};
  do {
    SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) +
                 std::to_string(order[2]) + std::to_string(order[3]));
    testing::TreeDir dir;
    Tree tree = dir.open();
    std::vector<SeqNo> numbers;
    for (int part : order) {
      for (int head = 0; head < 4; ++head) {
        // Each run holds its own records of every head, in stretches.
        for (int record = part * 7; record < part * 7 + 7; ++record)
          testing::put(tree, key(head, record), "v" + std::to_string(part), dir.seqno.next());
        // Keys of other runs rewritten and deleted here.
        testing::put(tree, key(head, (part * 7 + 9) % 28), "again", dir.seqno.next());
        tree.remove(key(head, (part * 7 + 11) % 28), dir.seqno.next());
      }
      numbers.push_back(dir.seqno.next());
      if (part != order.back()) {
        auto guard = tree.lock_flush();
        (void)tree.rotate_memtable();
        ASSERT_TRUE(tree.flush_sealed_memtables(0).ok());
      }
    }
    // A sealed memtable and the active one on top of the runs.
    testing::put(tree, key(1, 3), "sealed", dir.seqno.next());
    tree.remove(key(2, 8), dir.seqno.next());
    (void)tree.rotate_memtable();
    tree.remove(key(1, 3), dir.seqno.next());
    testing::put(tree, key(3, 27), "active", dir.seqno.next());
    numbers.push_back(dir.seqno.next());
    const SuperVersion sv = tree.latest_super_version();
    for (SeqNo at : numbers) {
      for (const std::string& start : {std::string(), key(1, 10), key(2, 0), std::string("\xFF")}) {
        const Keys walked = walk_entries(sv, start, at);
        ASSERT_EQ(walked, iter_entries(sv, start, at)) << "at " << at << " start size " << start.size();
        if (start.empty() && at == numbers.back()) {
          ASSERT_GT(walked.size(), 80u);
        }
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Keys made of a restart key's head and an item's own bytes, with shared
// heads of every length from 0 to 41 bytes (0x00, 0x80 and 0xFF inside) and
// own tails of 0 to 17 bytes, values empty or short: each comes out whole,
// as a TreeIter reads it, from a run and with rewrites and deletes above it.
TEST(TreeWalk, KeysOfEverySharedHeadAndTailLength) {
  testing::TreeDir dir;
  Tree tree = dir.open();
  std::vector<std::string> keys;
  for (size_t head = 0; head <= 40; ++head) {
    std::string stem;
    for (size_t i = 0; i < head; ++i) stem.push_back("\0\xFF\x80z"[i % 4]);
    stem.push_back(static_cast<char>(head));
    for (size_t tail = 0; tail <= 17; ++tail) {
      keys.push_back(stem + std::string(tail, static_cast<char>(0xF0 + tail % 16)));
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) testing::put(tree, keys[i], i % 3 ? "v" : "", dir.seqno.next());
  {
    auto guard = tree.lock_flush();
    (void)tree.rotate_memtable();
    ASSERT_TRUE(tree.flush_sealed_memtables(0).ok());
  }
  for (size_t i = 0; i < keys.size(); i += 7) {
    if (i % 2) {
      tree.remove(keys[i], dir.seqno.next());
    } else {
      testing::put(tree, keys[i], "again", dir.seqno.next());
    }
  }
  const SeqNo at = dir.seqno.next();
  const SuperVersion sv = tree.latest_super_version();
  for (const std::string& start : {std::string(), keys[300], keys[301].substr(0, 9)}) {
    const Keys walked = walk_entries(sv, start, at);
    ASSERT_EQ(walked, iter_entries(sv, start, at)) << "start size " << start.size();
    if (start.empty()) {
      ASSERT_GT(walked.size(), keys.size() * 6 / 7);
    }
  }
}

TEST(TreeWalk, StopsWhenTheVisitSaysSo) {
  testing::TreeDir dir;
  Tree tree = dir.open();
  testing::add_run(tree, {{value_entry("a", "1", 1), value_entry("b", "1", 1)}, {value_entry("c", "1", 1)}});
  testing::put(tree, "d", "1", 2);
  size_t visits = 0;
  ASSERT_TRUE(scan_entries(tree.latest_super_version(), "", 10, [&](const EntryView&) {
                return ++visits < 3;
              }).ok());
  EXPECT_EQ(visits, 3u);
}

// A damaged data block in the second table of a run ends the walk with the
// error a TreeIter reports.
TEST(TreeWalk, ADamagedBlockIsTheWalksError) {
  testing::TreeDir dir;
  Tree tree = dir.open();
  std::vector<Table> tables = testing::add_run(
      tree, {{value_entry("a", "1", 1)}, {value_entry("b", "1", 1)}, {value_entry("c", "1", 1)}});
  ASSERT_EQ(tables.size(), 3u);
  testing::damage_first_block(tables[1]);
  Keys seen;
  TervikStatus walked = walk_keys(tree.latest_super_version(), seen);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().kind(), TervikErrorKind::kChecksumMismatch);
  EXPECT_EQ(seen, Keys{"a"});
}

// A walk over a table of many blocks reads the file ahead of the block it
// needs, in growing chunks: every start hands out what a TreeIter yields,
// with blocks the cache holds in between (read by point reads) and without,
// and a damaged block deep inside a chunk read ahead is still the walk's
// error, after exactly the keys of the blocks before it.
TEST(TreeWalk, ReadsATableAheadAndChecksEveryBlock) {
  testing::TreeDir dir;
  Tree tree = dir.open();
  testing::TableEntries entries;
  Keys keys;
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    keys.emplace_back(key);
    entries.push_back(value_entry(key, std::string(40 + i % 90, static_cast<char>('a' + i % 26)), 1));
  }
  {
    testing::add_run(tree, {entries});
    const SuperVersion sv = tree.latest_super_version();
    // Walked before the iterator reads (and caches) the blocks.
    const Keys walked = walk_entries(sv, "", 10);
    EXPECT_EQ(walked, iter_entries(sv, "", 10));
    for (std::string_view start : {"k000000", "k001234", "k002999", "k1"}) {
      EXPECT_EQ(walk_entries(sv, start, 10), iter_entries(sv, start, 10)) << start;
    }
  }
  // A second tree of the same table, its blocks read only by the walk and
  // by point reads of every 97th key, which cache the blocks they read.
  testing::TreeDir dir2("tree2");
  tree = dir2.open();
  std::vector<Table> tables = testing::add_run(tree, {entries});
  ASSERT_EQ(tables.size(), 1u);
  for (int i = 0; i < 3000; i += 97) ASSERT_TRUE(tree.get(keys[i], 10).ok());
  Keys whole;
  ASSERT_TRUE(walk_keys(tree.latest_super_version(), whole).ok());
  EXPECT_EQ(whole, keys);

  // A block deep inside the chunks read ahead (16 KiB, then 32, 64, ...)
  // and not among those the point reads cached: damaged, it ends the walk
  // with its checksum error, after every key of the blocks before it.
  auto idx = tables[0].inner()->block_index.iter();
  ASSERT_TRUE(idx.ok());
  size_t damaged = 0;
  std::string last_before;
  int first = 0;  // the number of the block's first key
  for (size_t n = 0;; ++n) {
    auto next = idx->next();
    ASSERT_TRUE(next.ok() && next->has_value()) << "no block to damage";
    const int last = std::stoi(std::string((*next)->end_key.view()).substr(1));
    if (n >= 40 && first / 97 == last / 97 && first % 97 != 0) {
      damaged = n;
      break;
    }
    last_before = std::string((*next)->end_key.view());
    first = last + 1;
  }
  testing::damage_block(tables[0], damaged);
  Keys seen;
  TervikStatus walked = walk_keys(tree.latest_super_version(), seen);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().kind(), TervikErrorKind::kChecksumMismatch);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), last_before);
  EXPECT_EQ(seen, Keys(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(seen.size())));
}

// A walk reads each block once: the blocks it reads from the files do not
// enter the block cache, but a block the cache holds is taken from there
// (here one a point read cached before its copy in the file was damaged).
TEST(TreeWalk, LeavesTheBlocksItReadsOutOfTheCache) {
  testing::TreeDir dir;
  Tree tree = dir.open();
  std::vector<Table> tables = testing::add_run(
      tree, {{value_entry("a", "1", 1)}, {value_entry("b", "2", 1)}, {value_entry("c", "3", 1)}});
  ASSERT_EQ(tables.size(), 3u);
  const BlockCache& cache = *tables[0].inner()->ctx->block_cache;
  const size_t held = cache.size();
  const Keys all{"a=1@1", "b=2@1", "c=3@1"};
  EXPECT_EQ(walk_entries(tree.latest_super_version(), "", 10), all);
  EXPECT_EQ(cache.size(), held);
  auto got = tree.get("b", 10);
  ASSERT_TRUE(got.ok() && got->has_value());
  ASSERT_EQ(cache.size(), held + 1);
  testing::damage_first_block(tables[1]);
  EXPECT_EQ(walk_entries(tree.latest_super_version(), "", 10), all);
  EXPECT_EQ(cache.size(), held + 1);
  // A walk told to keep its blocks leaves the two it read from the files in
  // the cache, beside the one that was there, and hands out the same.
  Keys kept;
  ASSERT_TRUE(scan_entries(tree.latest_super_version(), "", 10, [&](const EntryView& e) {
                kept.push_back(std::string(e.key) + "=" + std::string(e.value) + "@" +
                               std::to_string(e.seqno));
                return true;
              }, /*keep_blocks=*/true).ok());
  EXPECT_EQ(kept, all);
  EXPECT_EQ(cache.size(), held + 3);
  EXPECT_EQ(walk_entries(tree.latest_super_version(), "", 10), all);
}

}  // namespace
}  // namespace tervik
