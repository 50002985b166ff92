// Writers and readers on one memtable at once; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tervik/memtable/concurrent_arena.h"
#include "tervik/memtable/memtable.h"

namespace tervik {
namespace {

// Writer w takes the numbers i * 4 + w, so the four share 0 to 15999 without overlap: writer 2 at
// i = 3 writes 14. The exact counts at the end of the test rest on that.
constexpr int kWriters = 4;
constexpr int kReaders = 3;
constexpr int kPerWriter = 4000;

// 1000 is a multiple of 5 and of 4, so i and i + 1000 give the same key from the same writer: 5,
// 1005 and 2005 all give the long form of "key5", from writer 1. Each key gets 16 versions.
std::string key_of(int i) {
  // Every fifth key is long enough to live in a shared buffer.
  std::string k = "key" + std::to_string(i % 1000);
  if (i % 5 == 0) k += std::string(24, 'L');
  return k;
}

// The value names its key and sequence number, so readers can tell a torn
// or mismatched entry.
std::string value_of(std::string_view key, SeqNo s, int writer) {
  return std::string(key) + "@" + std::to_string(s) + "#" + std::to_string(writer);
}

// Leaves out the writer after '#', since which replacement stays is a matter of timing. The '#'
// also closes the number: at seqno 1 the prefix ends in "@1#", which a value written for seqno 12
// does not match.
bool consistent(const InternalValue& v) {
  std::string prefix = std::string(v.key.user_key.view()) + "@" + std::to_string(v.key.seqno) + "#";
  return v.value.view().substr(0, prefix.size()) == prefix;
}

TEST(MemtableConcurrentTest, WritersAndTwoWayReaders) {
  auto m = Memtable::create(1);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        int n = i * kWriters + w;
        std::string k = key_of(n);
        SeqNo s = static_cast<SeqNo>(n);
        m->insert(InternalValue::new_value(Slice(k), Slice(value_of(k, s, w)), s));
        // Every writer also hits one shared internal key: replacements race.
        if (i % 16 == 0) {
          m->insert(InternalValue::new_value(Slice("shared"), Slice(value_of("shared", 0, w)), 0));
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      while (!done.load(std::memory_order_acquire)) {
        // From 0, which sees nothing, to 16009, which hides nothing, as a read sees only sequence
        // numbers below its snapshot.
        SeqNo snapshot = rng() % (kWriters * kPerWriter + 10);
        MemtableRange it = m->range(KeyRange::all(), snapshot);
        // Writers go on while the range is read, so only order can be checked, not contents. Keys
        // from the front must rise, keys from the back must fall, and neither end may reach a key
        // the other has given out.
        std::optional<InternalKey> last_front, last_back;
        for (int step = 0; step < 2000; ++step) {
          bool back = rng() % 2;
          ReadItem item = back ? it.next_back() : it.next();
          if (!item) break;
          const InternalValue& v = item->value();
          bool ok = v.key.seqno < snapshot && consistent(v);
          if (back) {
            ok = ok && (!last_back || v.key < *last_back) && (!last_front || *last_front < v.key);
            last_back = v.key;
          } else {
            ok = ok && (!last_front || *last_front < v.key) && (!last_back || v.key < *last_back);
            last_front = v.key;
          }
          if (!ok) failures.fetch_add(1);
        }
        std::string k = key_of(static_cast<int>(rng() % 1000));
        // Finding nothing is no failure: the key may not be written yet, or only at or above the
        // snapshot.
        if (auto got = m->get(k, snapshot)) {
          if (got->key.user_key != Slice(k) || got->key.seqno >= snapshot || !consistent(*got)) {
            failures.fetch_add(1);
          }
        }
      }
    });
  }
  // Writers first: the readers stop only on `done`, so they keep reading for as long as anything
  // is written. Joining them before it is set would wait forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true, std::memory_order_release);
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);

  // Afterwards: exactly every written entry, in order, once; the shared key
  // once.
  EXPECT_EQ(m->len(), size_t{kWriters * kPerWriter + 1});
  std::set<SeqNo> seen;
  MemtableRange it = m->iter();
  std::optional<InternalKey> prev;
  for (ReadItem item = it.next(); item; item = it.next()) {
    const InternalValue& v = item->value();
    EXPECT_TRUE(consistent(v)) << v.debug_string();
    if (prev) {
      EXPECT_LT(*prev, v.key);
    }
    prev = v.key;
    // "shared" has sequence number 0, as has the first write of key_of(0); counting it would hide
    // the loss of that one.
    if (v.key.user_key != Slice("shared")) seen.insert(v.key.seqno);
  }
  EXPECT_EQ(seen.size(), size_t{kWriters * kPerWriter});
  EXPECT_EQ(m->get_highest_seqno(), SeqNo{kWriters * kPerWriter - 1});
}

// Writers that never pause insert borrowed bytes, long and short, through
// fingers, while readers copy entries out and keep them past the memtable.
TEST(MemtableArenaTest, ConcurrentWritersReadersAndKeptSlices) {
  constexpr int kViewWriters = 3;
  constexpr int kViewPerWriter = 3000;
  auto m = Memtable::create(1);
  std::atomic<int> writers_left{kViewWriters};
  std::atomic<int> failures{0};
  // Depends on key and sequence number alone, so a reader can rebuild the whole value and compare
  // every byte: s = 27 appends 27 times 'b'. The writers' values for the shared key are equal too,
  // whichever replacement wins.
  auto value_for = [](const std::string& key, SeqNo s) {
    return key + "=" + std::to_string(s) + std::string(s % 50, static_cast<char>('a' + s % 26));
  };
  std::vector<std::vector<InternalValue>> kept(kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kViewWriters; ++w) {
    threads.emplace_back([&, w] {
      // One finger per thread, as inserts change it. The shared key sorts after the "key..."
      // strings, so the insert that follows it finds the finger past its own key and searches from
      // the head.
      Memtable::Finger finger;
      for (int i = 0; i < kViewPerWriter; ++i) {
        const SeqNo s = static_cast<SeqNo>(i * kViewWriters + w);
        // Binary keys of 4 to 35 bytes. The two remainders repeat together every 2,100 numbers, so
        // the 9,000 writes make 2,100 keys of four or five versions each.
        std::string key = "key" + std::to_string(s % 700) + std::string(s % 30, '\0');
        std::string value = value_for(key, s);
        m->insert(SkipList::EntryView{key, value, s, ValueType::kValue}, &finger);
        // One internal key for every writer: replacements race with links.
        if (i % 16 == 0) {
          const std::string shared = "shared, past the inline bytes";
          const std::string shared_value = value_for(shared, 1);
          m->insert(SkipList::EntryView{shared, shared_value, 1, ValueType::kValue}, &finger);
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      while (writers_left.load() != 0) {
        MemtableRange it = m->iter();
        for (int step = 0; step < 200; ++step) {
          ReadItem item = rng() % 2 ? it.next() : it.next_back();
          if (!item) break;
          const InternalValue& v = item->value();
          if (v.value.view() != value_for(std::string(v.key.user_key.view()), v.key.seqno)) failures.fetch_add(1);
          if (rng() % 8 == 0) kept[r].push_back(v);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m->len(), size_t{kViewWriters * kViewPerWriter + 1});
  // From here the kept copies alone must hold the arena's blocks they point into, or the
  // comparisons below read freed memory.
  m.reset();
  for (const auto& list : kept) {
    for (const InternalValue& v : list) {
      ASSERT_EQ(v.value.view(), value_for(std::string(v.key.user_key.view()), v.key.seqno));
    }
  }
}

// Allocators that never pause share one arena, placing before a line
// boundary (a compare-and-swap on the bump) and plainly (an add) at once,
// over small and large blocks: every allocation keeps its alignment and no
// two overlap.
TEST(MemtableArenaTest, ConcurrentPlacedAndPlainAllocationsStayApart) {
  constexpr int kAllocators = 4;
  constexpr int kPerAllocator = 5000;
  struct Placed {
    uint8_t* at;
    size_t n;
    uint8_t fill;
  };
  ConcurrentArena arena;
  std::vector<std::vector<Placed>> placed(kAllocators);
  std::atomic<int> misplaced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAllocators; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      for (int i = 0; i < kPerAllocator; ++i) {
        const size_t n = rng() % 64 == 0 ? ConcurrentArena::kBlockSize / 2 : 1 + rng() % 600;
        const bool before_line = rng() % 2 == 0;
        const size_t lead = before_line ? rng() % (n + 1) : 0;
        const Slice* buffer = nullptr;
        auto* at = static_cast<uint8_t*>(before_line ? arena.allocate_before_line(lead, n, &buffer)
                                                     : arena.allocate(n, &buffer));
        const uintptr_t mark = reinterpret_cast<uintptr_t>(before_line ? at + lead : at);
        if (mark % (before_line ? ConcurrentArena::kLine : ConcurrentArena::kAlign) != 0 ||
            at < buffer->data() || at + n > buffer->data() + buffer->size()) {
          misplaced.fetch_add(1);
        }
        // Thread t fills with t * 64 + 1 to t * 64 + 61, so 1 to 61 for the first and 193 to 253
        // for the last: no two threads share a value, and successive allocations of one thread
        // differ.
        const auto fill = static_cast<uint8_t>(t * 64 + i % 61 + 1);
        std::memset(at, fill, n);
        placed[t].push_back({at, n, fill});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(misplaced.load(), 0);
  // Checked only once every thread is done, so that a later write over an earlier range shows: a
  // byte claimed by two different fills leaves at least one count short.
  for (const auto& list : placed) {
    for (const Placed& p : list) {
      ASSERT_EQ(std::count(p.at, p.at + p.n, p.fill), static_cast<std::ptrdiff_t>(p.n));
    }
  }
}

}  // namespace
}  // namespace tervik
