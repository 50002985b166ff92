#include "src/backends/snapshot_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zv {
namespace {

using Model = std::map<std::string, std::string>;

std::vector<std::pair<std::string, std::string>> walk(const SnapshotTree::Node* root,
                                                      std::string_view from = {}) {
  std::vector<std::pair<std::string, std::string>> out;
  SnapshotTree::Cursor c(root);
  for (c.seek(from); c.valid(); c.next()) out.emplace_back(c.key(), c.value());
  return out;
}

std::vector<std::pair<std::string, std::string>> walk(const Model& m, std::string_view from = {}) {
  return {m.lower_bound(std::string(from)), m.end()};
}

// A batch's writes sorted by key, a key's writes in batch order, each also
// applied to the model: puts[i] stores values[i] under keys[i], otherwise
// keys[i] is erased. The writes view `keys` and `values`.
std::vector<SnapshotTree::Write> sorted_writes(const std::vector<std::string>& keys,
                                               const std::vector<bool>& puts,
                                               const std::vector<std::string>& values, Model& m) {
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<SnapshotTree::Write> writes;
  for (size_t i : order) {
    writes.push_back({keys[i], puts[i] ? std::optional<std::string_view>(values[i]) : std::nullopt});
    if (puts[i]) {
      m[keys[i]] = values[i];
    } else {
      m.erase(keys[i]);
    }
  }
  return writes;
}

// Random puts (new keys, same-size and resized values, values large enough
// to split leaves alone) and deletes against a std::map, with snapshots taken
// along the way that must keep the contents they had.
TEST(SnapshotTree, MatchesAnOrderedMapAndSnapshotsNeverChange) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    SnapshotTree t;
    Model m;
    std::vector<std::pair<SnapshotTree::Snapshot, Model>> snaps;
    auto key = [&] {
      // Few distinct first bytes, so keys share prefixes; bytes 0 and 0xFF included.
      std::string k(1 + rng() % 24, '\0');
      static constexpr char kBytes[] = {'\x00', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
      for (char& ch : k) ch = kBytes[rng() % sizeof kBytes];
      // A third of the keys share a long run of one byte before them, so that
      // nodes share many bytes and keys differ anywhere in a word of them.
      if (rng() % 3 == 0) k.insert(0, std::string(rng() % 20, k[0]));
      return k;
    };
    for (int step = 0; step < 20000; ++step) {
      const uint64_t r = rng() % 1000;
      if (r < 600) {
        std::string k = key();
        std::string v(rng() % 50 == 0 ? rng() % 6000 : rng() % 40, static_cast<char>('a' + step % 26));
        t.put(k, v);
        m[k] = v;
      } else if (r < 950) {
        // Deletes of absent keys as often as of present ones.
        std::string k = key();
        if (rng() % 2 && !m.empty()) k = std::next(m.begin(), static_cast<long>(rng() % m.size()))->first;
        t.erase(k);
        m.erase(k);
      } else if (r < 953) {
        snaps.emplace_back(t.snapshot(), m);
      } else {
        const std::string k = key();
        auto got = t.find(k);
        auto want = m.find(k);
        ASSERT_EQ(got.has_value(), want != m.end()) << "seed " << seed << " step " << step;
        if (got) {
          ASSERT_EQ(*got, want->second);
        }
        // The batched lookup, over groups longer than it takes at once:
        // stored and absent keys mixed, some repeated, in no order.
        std::vector<std::string> many(1 + rng() % 40);
        for (std::string& x : many) {
          x = rng() % 2 && !m.empty() ? std::next(m.begin(), static_cast<long>(rng() % m.size()))->first : key();
        }
        const std::vector<std::string_view> views(many.begin(), many.end());
        std::vector<std::optional<std::string_view>> found(views.size(), std::string_view("stale"));
        t.find_many(views, found);
        for (size_t i = 0; i < many.size(); ++i) {
          auto w = m.find(many[i]);
          ASSERT_EQ(found[i].has_value(), w != m.end()) << "seed " << seed << " step " << step << " key " << i;
          if (found[i]) {
            ASSERT_EQ(*found[i], w->second);
          }
        }
      }
      ASSERT_EQ(t.size(), m.size());
    }
    ASSERT_EQ(walk(t.root()), walk(m)) << "seed " << seed;
    for (const std::string& from : {std::string("a"), std::string("\x80"), std::string("\xff\xff"), std::string(1, '\0')})
      ASSERT_EQ(walk(t.root(), from), walk(m, from)) << "seed " << seed;
    for (const auto& [snap, model] : snaps) ASSERT_EQ(walk(snap.get()), walk(model)) << "seed " << seed;
    // Emptied, the tree is empty again and its snapshots stay.
    for (const auto& [k, v] : m) t.erase(k);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_TRUE(walk(t.root()).empty());
    for (const auto& [snap, model] : snaps) ASSERT_EQ(walk(snap.get()), walk(model)) << "seed " << seed;
  }
}

size_t buffer_bytes(const SnapshotTree::Node* n) {
  size_t bytes = n->buf.size();
  for (const auto& kid : n->kids) bytes += buffer_bytes(kid.get());
  return bytes;
}

// Writes append to a node's buffer and leave the replaced or erased bytes
// behind. Rewriting values with other sizes and churning keys, and filling
// and emptying a range of leaves between two keys that stay (separators
// added and erased in their parents), keep the buffers within a small
// multiple of the live entries, and the contents right.
TEST(SnapshotTree, ReplacedAndErasedBytesAreReclaimed) {
  const auto check = [](const SnapshotTree& t, const Model& m, const char* what) {
    size_t live = 0;
    for (const auto& [k, v] : m) live += 8 + k.size() + v.size();
    EXPECT_LT(buffer_bytes(t.root()), 3 * live + 16384) << what;
    ASSERT_EQ(walk(t.root()), walk(m)) << what;
  };
  {
    std::mt19937_64 rng(7);
    SnapshotTree t;
    Model m;
    for (int step = 0; step < 100000; ++step) {
      std::string k = "key" + std::to_string(rng() % 3000);
      if (rng() % 4 == 0) {
        t.erase(k);
        m.erase(k);
      } else {
        std::string v(20 + rng() % 200, static_cast<char>('a' + step % 26));
        t.put(k, v);
        m[k] = v;
      }
    }
    check(t, m, "churn");
  }
  {
    SnapshotTree t;
    Model m;
    for (const char* k : {"a", "z"}) {
      t.put(k, "stays");
      m[k] = "stays";
    }
    for (int round = 0; round < 300; ++round) {
      const std::string prefix = "m" + std::string(40, 'x') + std::to_string(round) + "-";
      for (int i = 0; i < 300; ++i) t.put(prefix + std::to_string(i), std::string(100, 'v'));
      for (int i = 0; i < 300; ++i) t.erase(prefix + std::to_string(i));
    }
    check(t, m, "range filled and emptied");
  }
}

TEST(SnapshotTree, EmptyTreeAndEmptyKeyAndValue) {
  SnapshotTree t;
  EXPECT_FALSE(t.find("").has_value());
  EXPECT_TRUE(walk(t.root()).empty());
  t.erase("absent");
  t.put("", "");
  ASSERT_TRUE(t.find("").has_value());
  EXPECT_EQ(*t.find(""), "");
  EXPECT_EQ(walk(t.root()), (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
}

// Sorted batches, small ones (key by key) and ones large next to the tree
// (merged into new nodes), against a std::map: repeated keys in one batch
// (put then erase, erase then put, two puts), erases of absent keys, a batch
// that empties the tree; snapshots taken between batches keep their contents
// and the tree takes plain puts afterwards.
TEST(SnapshotTree, SortedBatchesMatchAnOrderedMapOnBothPaths) {
  for (size_t batch_size : {size_t{40}, size_t{300}, size_t{5000}}) {
    std::mt19937_64 rng(batch_size);
    SnapshotTree t;
    Model m;
    std::vector<std::pair<SnapshotTree::Snapshot, Model>> snaps;
    for (int round = 0; round < 30; ++round) {
      std::vector<std::string> keys, values;
      std::vector<bool> puts;
      const bool clear_all = round == 20;
      if (clear_all) {
        for (const auto& [k, v] : m) keys.push_back(k);
      } else {
        for (size_t i = 0; i < batch_size; ++i) keys.push_back("k" + std::to_string(rng() % (batch_size * 4)));
      }
      for (size_t i = 0; i < keys.size(); ++i) {
        puts.push_back(!clear_all && rng() % 3 != 0);
        values.push_back(std::string(rng() % 50 == 0 ? 3000 : rng() % 30, static_cast<char>('a' + i % 26)));
      }
      const std::vector<SnapshotTree::Write> writes = sorted_writes(keys, puts, values, m);
      t.apply_sorted(writes);
      ASSERT_EQ(t.size(), m.size()) << batch_size << " round " << round;
      ASSERT_EQ(walk(t.root()), walk(m)) << batch_size << " round " << round;
      ASSERT_EQ(walk(t.root(), "k5"), walk(m, "k5")) << batch_size << " round " << round;
      if (round % 5 == 0) snaps.emplace_back(t.snapshot(), m);
    }
    for (int i = 0; i < 2000; ++i) {
      const std::string k = "k" + std::to_string(rng() % (batch_size * 4));
      t.put(k, "p");
      m[k] = "p";
      auto got = t.find(k);
      ASSERT_TRUE(got && *got == "p");
    }
    ASSERT_EQ(walk(t.root()), walk(m)) << batch_size;
    for (const auto& [snap, model] : snaps) ASSERT_EQ(walk(snap.get()), walk(model)) << batch_size;
  }
}

// A sorted batch against the same writes applied one by one to a second
// tree, over a tree deep enough that a batch's writes land in many leaves
// and its erases empty whole leaves and drop them: keys of hostile bytes
// (NUL, 0xFF, keys that are prefixes of one another), a key written
// several times in one batch (put then erase, erase then put), erases of
// absent keys. Snapshots held across batches make some writes copy nodes.
TEST(SnapshotTree, SortedBatchesMatchWritesOneByOne) {
  std::mt19937_64 rng(11);
  auto key = [&] {
    static constexpr char kBytes[] = {'\x00', '\x01', 'a', '\x7f', '\x80', '\xff'};
    // A few hundred stems with long shared runs; each key is a stem or a
    // stem extended, so many keys are prefixes of others.
    std::string k(std::string(rng() % 3 == 0 ? 30 : 2, '\xff') + std::to_string(rng() % 400));
    const size_t extra = rng() % 4;
    for (size_t i = 0; i < extra; ++i) k.push_back(kBytes[rng() % sizeof kBytes]);
    return k;
  };
  SnapshotTree batched, single;
  std::vector<SnapshotTree::Snapshot> held;
  for (int round = 0; round < 400; ++round) {
    // Mostly batches below the merging size, as one record change writes.
    const size_t n = 1 + rng() % (round % 50 == 0 ? 600 : 200);
    std::vector<std::string> keys, values;
    std::vector<bool> puts;
    // Every seventh round erases a run of stored keys, mostly, emptying
    // whole leaves on its way.
    const bool run = round % 7 == 6;
    const unsigned erase_share = run ? 9 : 3;
    std::vector<std::pair<std::string, std::string>> stored;
    if (run) stored = walk(single.root(), key());
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(run && i < stored.size() && rng() % 8 != 0 ? stored[i].first : key());
      // The same key twice in a row now and then, each way round.
      if (i > 0 && rng() % 10 == 0) keys.back() = keys[i - 1];
      puts.push_back(rng() % 10 >= erase_share);
      values.push_back(std::string(rng() % 40 == 0 ? 2000 : rng() % 60, static_cast<char>(i)));
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<SnapshotTree::Write> writes;
    for (size_t i : order) {
      writes.push_back({keys[i], puts[i] ? std::optional<std::string_view>(values[i]) : std::nullopt});
    }
    batched.apply_sorted(writes);
    for (size_t i : order) {
      if (puts[i]) {
        single.put(keys[i], values[i]);
      } else {
        single.erase(keys[i]);
      }
    }
    ASSERT_EQ(batched.size(), single.size()) << "round " << round;
    ASSERT_EQ(walk(batched.root()), walk(single.root())) << "round " << round;
    if (round % 40 == 0) held.push_back(batched.snapshot());
    if (held.size() > 3) held.erase(held.begin());
  }
  EXPECT_GT(batched.size(), 1000u);
}

// Nodes below the root are never empty (an emptied one leaves its parent),
// an internal node has a child per entry, and the tree's entries ascend.
void expect_well_formed(const SnapshotTree::Node* n, bool root, const std::string& what) {
  if (!root) {
    EXPECT_FALSE(n->slots.empty()) << what;
  }
  if (!n->leaf) {
    ASSERT_EQ(n->kids.size(), n->slots.size()) << what;
    for (const auto& kid : n->kids) expect_well_formed(kid.get(), false, what);
  }
}

// Batches below the merging size against a std::map, over a tree of
// several levels. Each batch's keys are drawn in ascending, descending or
// random order (then sorted stably, a key's writes kept in batch order)
// from a window of the key space: a narrow window puts
// many writes in one leaf, so that one batch splits a leaf several times
// over or empties it, and a wide one spreads them over many. The windows
// walk the key space up, then down, then jump about. Keys carry NUL, 0xFF
// and long shared runs and are prefixes of one another; a batch repeats
// keys (put then erase, erase then put), erases absent keys and, now and
// then, erases everything in its window, dropping whole subtrees. Single
// puts and erases come between batches, and snapshots taken before and
// after batches keep their contents.
TEST(SnapshotTree, WindowedBatchesMatchAnOrderedMapAndKeepSnapshots) {
  static const std::string kStems[] = {std::string(), std::string(1, '\0'), std::string(2, '\xff'),
                                       std::string(30, 'a'), std::string("a\0", 2)};
  for (uint64_t seed : {21u, 22u}) {
    std::mt19937_64 rng(seed);
    const auto key_at = [&](uint64_t n, size_t stem) {
      std::string digits = std::to_string(n);
      // Variable widths: "12" is a prefix of "120".
      return kStems[stem] + std::string(rng() % 2 ? 6 - std::min<size_t>(6, digits.size()) : 0, '0') + digits;
    };
    SnapshotTree t;
    Model m;
    std::vector<std::pair<SnapshotTree::Snapshot, Model>> snaps;
    constexpr uint64_t kSpace = 20000;
    uint64_t base = 0;
    for (int round = 0; round < 600; ++round) {
      const int phase = round / 200;  // up, down, anywhere
      const uint64_t width = rng() % 3 == 0 ? 40 : 2000 + rng() % 8000;
      if (phase == 0) base = (base + width / 2) % kSpace;
      if (phase == 1) base = (base + kSpace - width / 2) % kSpace;
      if (phase == 2) base = rng() % kSpace;
      const size_t stem = rng() % std::size(kStems);
      const size_t n = 1 + rng() % 255;
      const bool erase_window = rng() % 10 == 0;
      std::vector<std::string> keys, values;
      std::vector<bool> puts;
      if (erase_window) {
        for (auto it = m.lower_bound(key_at(base, stem)); it != m.end() && keys.size() < 255; ++it) {
          keys.push_back(it->first);
        }
      } else {
        for (size_t i = 0; i < n; ++i) {
          uint64_t pick = base + rng() % width;
          if (rng() % 3 == 0) pick = base + i * width / n;                  // ascending
          if (rng() % 3 == 0) pick = base + (n - i) * width / (n + 1);  // descending
          keys.push_back(key_at(pick % kSpace, stem));
          if (i > 0 && rng() % 8 == 0) keys.back() = keys[i - 1];
        }
      }
      // Erases alone, of present and absent keys alike, now and then; large
      // values often in a narrow window, so its leaf outgrows several splits.
      const bool erases_only = erase_window || rng() % 8 == 0;
      const uint64_t large_one_in = width == 40 ? 2 : 16;
      for (size_t i = 0; i < keys.size(); ++i) {
        puts.push_back(!erases_only && rng() % 4 != 0);
        values.push_back(std::string(rng() % large_one_in == 0 ? 1500 : rng() % 200, static_cast<char>(round + i)));
      }
      if (rng() % 16 == 0) snaps.emplace_back(t.snapshot(), m);
      const std::vector<SnapshotTree::Write> writes = sorted_writes(keys, puts, values, m);
      t.apply_sorted(writes);
      const std::string what = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      ASSERT_EQ(t.size(), m.size()) << what;
      // Every written key each round, the whole tree now and then.
      if (round % 16 == 0) {
        ASSERT_EQ(walk(t.root()), walk(m)) << what;
        expect_well_formed(t.root(), true, what);
      }
      for (size_t i = 0; i < keys.size(); ++i) {
        const auto got = t.find(keys[i]);
        const auto want = m.find(keys[i]);
        ASSERT_EQ(got.has_value(), want != m.end()) << what;
        if (got) {
          ASSERT_EQ(*got, want->second) << what;
        }
      }
      if (rng() % 16 == 0) snaps.emplace_back(t.snapshot(), m);
      for (int i = 0; i < 3; ++i) {
        const std::string k = key_at(rng() % kSpace, rng() % std::size(kStems));
        if (rng() % 2) {
          t.put(k, "single");
          m[k] = "single";
        } else {
          t.erase(k);
          m.erase(k);
        }
      }
      if (snaps.size() > 6) {
        ASSERT_EQ(walk(snaps.front().first.get()), walk(snaps.front().second)) << what;
        snaps.erase(snaps.begin());
      }
    }
    ASSERT_EQ(walk(t.root()), walk(m)) << "seed " << seed;
    expect_well_formed(t.root(), true, "end");
    for (const auto& [snap, model] : snaps) ASSERT_EQ(walk(snap.get()), walk(model)) << "seed " << seed;
    EXPECT_GT(t.size(), 2000u);
  }
}

}  // namespace
}  // namespace zv
