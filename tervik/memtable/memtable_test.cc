/*
 * Checks a memtable from a single thread against fixed tables, a std::map used as a model, and a
 * second memtable filled another way. Entries go in through small builders and come out as short
 * strings such as "k:9:T", so that whole sequences compare at once. Two rules run through the
 * expectations: a read at a snapshot sees only sequence numbers below it, and the versions of a
 * key are ordered newest first. Writing the same key and sequence number again replaces the entry
 * but still adds to the size.
 */
#include "tervik/memtable/memtable.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <tuple>
#include <random>

#include "tervik/core/testing/panic_capture.h"

namespace tervik {
namespace {

InternalValue entry(std::string_view k, SeqNo s, ValueType t = ValueType::kValue,
                    std::string_view v = "") {
  return InternalValue::from_components(Slice(k), Slice(v), s, t);
}

std::string brief(const InternalValue& v) {
  return std::string(v.key.user_key.view()) + ":" + std::to_string(v.key.seqno) + ":" +
         std::string(value_type_short(v.key.value_type));
}

// Takes the range by value and reads it to its end from one side only, so each drain needs a new
// range. Values are not compared, as brief leaves them out.
std::vector<std::string> drain(MemtableRange it, bool backwards) {
  std::vector<std::string> out;
  for (ReadItem i = backwards ? it.next_back() : it.next(); i; i = backwards ? it.next_back() : it.next()) {
    out.push_back(brief(i->value()));
  }
  return out;
}

TEST(MemtableTest, GetAtSnapshots) {
  auto m = Memtable::create(1);
  m->insert(entry("k", 5));
  m->insert(entry("k", 9, ValueType::kTombstone));
  m->insert(entry("j", 0));
  m->insert(entry("ka", 1));
  struct Case {
    std::string key;
    SeqNo snapshot;
    std::string want;  // empty: none
  };
  // In order the entries are j:0, k:9, k:5, ka:1. At snapshot 5 neither version of "k" is visible,
  // and the next entry, ka:1, is visible but belongs to another key, so the answer is none. A
  // visible tombstone is returned as an entry, not as none.
  const Case cases[] = {
      {"k", 10, "k:9:T"}, {"k", 9, "k:5:V"}, {"k", 6, "k:5:V"}, {"k", 5, ""},
      {"j", 0, ""},       {"j", 1, "j:0:V"}, {"ka", 100, "ka:1:V"}, {"kb", 100, ""},
      {"", 100, ""},
  };
  for (const Case& c : cases) {
    auto got = m->get(c.key, c.snapshot);
    EXPECT_EQ(got ? brief(*got) : "", c.want) << c.key << "@" << c.snapshot;
  }
  EXPECT_EQ(testing::panic_message([&] { (void)m->get(std::string(65536, 'k'), 5); }),
            "keys can be 65535 bytes in length");
}

TEST(MemtableTest, SizesCountsAndReplacement) {
  auto m = Memtable::create(7);
  EXPECT_EQ(m->id(), 7u);
  EXPECT_TRUE(m->is_empty());
  EXPECT_EQ(m->get_highest_seqno(), std::nullopt);
  // The pair is this entry's size and the memtable's total. An entry counts its key, its value and
  // 64 bytes more: 3 + 10 + 64 = 77.
  EXPECT_EQ(m->insert(entry("abc", 7, ValueType::kValue, "0123456789")),
            (std::pair<uint64_t, uint64_t>{77, 77}));
  EXPECT_EQ(m->insert(entry("abc", 3, ValueType::kValue, "0123456789")),
            (std::pair<uint64_t, uint64_t>{77, 154}));
  EXPECT_EQ(m->get_highest_seqno(), 7u);
  // The same key and sequence number again: one entry, the later one, and
  // the size counted twice.
  auto big = std::string(40, 'v');
  m->insert(entry("abc", 3, ValueType::kTombstone));
  m->insert(entry("abc", 3, ValueType::kValue, big));
  EXPECT_EQ(m->len(), 2u);
  // The tombstone adds 3 + 0 + 64 and the 40-byte value 3 + 40 + 64, though each only replaces the
  // entry at 3.
  EXPECT_EQ(m->size(), 154u + 67 + 107);
  EXPECT_EQ(m->get("abc", 4)->value.view(), big);
  // The size grows before the key check.
  std::string long_key(65536, 'k');
  EXPECT_EQ(testing::panic_message([&] {
              m->insert(InternalValue(InternalKey(Slice(long_key), 1, ValueType::kValue), Slice()));
            }),
            "keys can be 65535 bytes in length");
  EXPECT_EQ(m->size(), 154u + 67 + 107 + 65536 + 64);
  EXPECT_EQ(m->len(), 2u);
}

TEST(MemtableTest, RangeBothDirectionsAtSnapshot) {
  auto m = Memtable::create(1);
  for (auto [k, s] : std::vector<std::pair<const char*, SeqNo>>{
           {"a", 5}, {"a", 6}, {"b", 1}, {"c", 3}, {"c", 9}, {"d", 2}}) {
    m->insert(entry(k, s));
  }
  struct Case {
    KeyRange range;
    SeqNo snapshot;
    std::vector<std::string> forward;
  };
  // Bounds are user keys, and the snapshot then picks among versions: from "b" up to but without
  // "d" at 100 gives both c:9 and c:3, while up to and with "c" at 4 gives c:3 alone. A bound need
  // not be a key that is present, as "bb" shows.
  const Case cases[] = {
      {KeyRange::all(), 6, {"a:5:V", "b:1:V", "c:3:V", "d:2:V"}},
      {KeyRange::all(), 100, {"a:6:V", "a:5:V", "b:1:V", "c:9:V", "c:3:V", "d:2:V"}},
      {{Bound::included(Slice("b")), Bound::excluded(Slice("d"))}, 100, {"b:1:V", "c:9:V", "c:3:V"}},
      {{Bound::excluded(Slice("a")), Bound::included(Slice("c"))}, 4, {"b:1:V", "c:3:V"}},
      {{Bound::excluded(Slice("bb")), Bound::unbounded()}, 100, {"c:9:V", "c:3:V", "d:2:V"}},
      {{Bound::included(Slice("e")), Bound::unbounded()}, 100, {}},
      {{Bound::included(Slice("c")), Bound::excluded(Slice("c"))}, 100, {}},
      {KeyRange::all(), 1, {}},
  };
  for (const Case& c : cases) {
    auto backward = c.forward;
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(drain(m->range(c.range, c.snapshot), false), c.forward);
    EXPECT_EQ(drain(m->range(c.range, c.snapshot), true), backward);
  }
  // iter() sees every entry regardless of sequence number.
  EXPECT_EQ(drain(m->iter(), false).size(), 6u);
}

TEST(MemtableTest, RandomInterleavingsMatchModel) {
  std::mt19937_64 rng(7);
  auto m = Memtable::create(1);
  std::map<InternalKey, InternalValue> model;
  for (int i = 0; i < 3000; ++i) {
    std::string k = "key" + std::to_string(rng() % 200);
    if (rng() % 3 == 0) k += std::string(30, 'x');  // shared-buffer keys too
    SeqNo s = rng() % 50;
    ValueType t = (rng() % 4 == 0) ? ValueType::kTombstone : ValueType::kValue;
    // The value is the write's number, so an entry that should have been replaced can be told from
    // the later one.
    InternalValue v = entry(k, s, t, t == ValueType::kValue ? std::to_string(i) : "");
    model[v.key] = v;  // later insert wins
    m->insert(v);
  }
  ASSERT_EQ(m->len(), model.size());
  for (int round = 0; round < 200; ++round) {
    SeqNo snapshot = rng() % 55;
    std::vector<InternalValue> want;
    for (const auto& [k, v] : model) {
      if (k.seqno < snapshot) want.push_back(v);
    }
    // Random interleaving of the two ends: the front takes from the start of
    // `want`, the back from its end.
    MemtableRange it = m->range(KeyRange::all(), snapshot);
    // [lo, hi) is what neither end has taken yet. With three wanted, a front read takes 0 and a
    // back read 2, leaving lo = 1 and hi = 2. At lo == hi both ends must report none, and go on
    // doing so when asked again.
    size_t lo = 0, hi = want.size();
    for (;;) {
      bool back = rng() % 2;
      ReadItem got = back ? it.next_back() : it.next();
      if (lo == hi) {
        ASSERT_FALSE(got.has_value());
        ASSERT_FALSE(it.next().has_value());
        ASSERT_FALSE(it.next_back().has_value());
        break;
      }
      ASSERT_TRUE(got.has_value());
      const InternalValue& expect = back ? want[--hi] : want[lo++];
      ASSERT_EQ(got->value().debug_string(), expect.debug_string());
    }
    // Point reads.
    for (int q = 0; q < 20; ++q) {
      std::string k = "key" + std::to_string(rng() % 200);
      std::optional<InternalValue> expect;
      // Newer versions of a key come first in the model, so the first one below the snapshot is
      // the one get must find.
      for (const auto& [mk, mv] : model) {
        if (mk.user_key == Slice(k) && mk.seqno < snapshot) {
          expect = mv;
          break;
        }
      }
      auto got = m->get(k, snapshot);
      ASSERT_EQ(got.has_value(), expect.has_value()) << k;
      if (got) {
        ASSERT_EQ(got->debug_string(), expect->debug_string());
      }
    }
  }
}

// A run goes in as its entries one by one would, through a finger or none:
// binary keys on both sides of the inline size, a key repeated inside a run
// (the later write of one internal key wins), runs out of seqno order.
TEST(MemtableTest, RunsInsertAsTheirEntriesOneByOne) {
  std::mt19937_64 rng(11);
  auto one_by_one = Memtable::create(1);
  auto by_runs = Memtable::create(2);
  Memtable::Finger single_finger;
  Memtable::Finger run_finger;
  // A deque because emplace_back leaves the strings already there in place. A growing vector would
  // move them, and short strings commonly keep their bytes inside the object, so earlier views
  // would dangle.
  std::deque<std::string> bytes;  // the views below point into these
  auto hostile = [&](size_t max_len) {
    std::string s(rng() % max_len + 1, '\0');
    constexpr char kBytes[] = {'\0', '\xff', '\x01', 'a', '/'};
    for (char& c : s) c = kBytes[rng() % sizeof(kBytes)];
    return s;
  };
  for (int r = 0; r < 400; ++r) {
    const SeqNo seqno = rng() % 90 + 1;
    std::vector<SkipList::EntryView> run(rng() % 30 + 1);
    for (SkipList::EntryView& e : run) {
      // A repeat takes the key of the entry before it, which the first entry lacks. As a run has
      // one seqno, the repeat is the same internal key, and the last write of it must win.
      const bool repeat = &e != run.data() && rng() % 4 == 0;
      e.key = repeat ? (&e - 1)->key : std::string_view(bytes.emplace_back(hostile(40)));
      e.type = rng() % 3 == 0 ? ValueType::kTombstone : ValueType::kValue;
      if (e.type == ValueType::kValue) e.value = bytes.emplace_back(hostile(rng() % 2 ? 4 : 200));
      e.seqno = seqno;
    }
    // Both memtables get the same choice. A run inserted without the finger does not move it, so
    // the next run that uses it starts from an older place in the list and must still land
    // correctly.
    const bool fingered = rng() % 2;
    for (const SkipList::EntryView& e : run) one_by_one->insert(e, fingered ? &single_finger : nullptr);
    const uint64_t before = by_runs->size();
    const uint64_t added = by_runs->insert_run(run, fingered ? &run_finger : nullptr);
    EXPECT_EQ(added, by_runs->size() - before);
  }
  auto dump = [](MemtableRange it) {
    std::vector<std::tuple<std::string, std::string, SeqNo, ValueType>> out;
    for (ReadItem i = it.next(); i; i = it.next()) {
      const InternalValue& v = i->value();
      out.emplace_back(v.key.user_key.view(), v.value.view(), v.key.seqno, v.key.value_type);
    }
    return out;
  };
  const auto want = dump(one_by_one->iter());
  const auto got = dump(by_runs->iter());
  // Two empty dumps would be equal and prove nothing.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got, want);
  EXPECT_EQ(by_runs->len(), one_by_one->len());
  EXPECT_EQ(by_runs->size(), one_by_one->size());
  EXPECT_EQ(by_runs->get_lowest_seqno(), one_by_one->get_lowest_seqno());
  EXPECT_EQ(by_runs->get_highest_seqno(), one_by_one->get_highest_seqno());
  EXPECT_EQ(by_runs->insert_run({}), 0u);
}

}  // namespace
}  // namespace tervik
