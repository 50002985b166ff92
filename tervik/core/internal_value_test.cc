/*
 * Checks slices, the internal key order, entry construction and printing, stored type tags and the
 * sequence number counter. Many tests walk a table of cases, and the ordering tests compare each
 * pair in both directions. Fatal errors are observed through panic_message, which yields the
 * panic's text, or "<no panic>" when the callable simply returns.
 */
#include "tervik/core/internal_value.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tervik/core/tag_parse.h"
#include "tervik/core/testing/panic_capture.h"

namespace tervik {
namespace {

using testing::panic_message;

// Goes through the unchecked InternalKey constructor; the type can default because the order
// ignores it.
InternalKey key(std::string_view k, SeqNo s, ValueType t = ValueType::kValue) {
  return InternalKey(Slice(k), s, t);
}

TEST(SliceTest, InlineAndSharedStorage) {
  struct Case {
    size_t len;
    bool inline_expected;
  };
  // Lengths 20 and 21 sit on either side of kInlineCapacity, where storage moves from the handle
  // to the heap.
  for (const Case& c : {Case{0, true}, Case{4, true}, Case{20, true}, Case{21, false},
                        Case{5000, false}}) {
    std::string bytes(c.len, '\0');
    // As 7 is odd, the byte pattern repeats only after 256 bytes, so contents shifted by a few
    // places would not match.
    for (size_t i = 0; i < c.len; ++i) bytes[i] = static_cast<char>(i * 7);
    Slice s(bytes);
    SCOPED_TRACE(c.len);
    EXPECT_EQ(s.is_inline(), c.inline_expected);
    EXPECT_EQ(s.view(), bytes);
    Slice copy = s;
    EXPECT_EQ(copy.view(), bytes);
    if (!c.inline_expected) {
      EXPECT_EQ(copy.data(), s.data()) << "copies share the buffer";
    }
    Slice moved = std::move(copy);
    EXPECT_EQ(moved, s);
    s = Slice("x");  // the old buffer stays alive through `moved`
    EXPECT_EQ(moved.view(), bytes);
  }
}

TEST(SliceTest, SubRangesShareOrInline) {
  std::string bytes(100, 'q');
  // The one different byte exposes a wrong offset: sub(48, 5) covers bytes 48 to 52, so Z must
  // come third.
  bytes[50] = 'Z';
  Slice s(bytes);
  Slice tail = s.sub(40, 60);
  EXPECT_EQ(tail.view(), bytes.substr(40));
  // 60 bytes exceed the inline capacity, so the sub-range must point into the buffer of s rather
  // than at a copy.
  EXPECT_EQ(tail.data(), s.data() + 40);
  Slice small = s.sub(48, 5);
  EXPECT_TRUE(small.is_inline());
  EXPECT_EQ(small.view(), "qqZqq");
  EXPECT_EQ(panic_message([&] { (void)s.sub(90, 11); }), "slice range out of bounds");
  // allocate rejects the length before fill is called, so a callable that writes nothing is
  // enough.
  EXPECT_EQ(panic_message([] { (void)Slice::build(Slice::kMaxLength + 1, [](uint8_t*) {}); }),
            "byte slice too long");
}

// A borrowed range holds no reference: its holder leaves it undestroyed and
// the owner's reference alone keeps the buffer, while a copy of it takes a
// reference of its own and outlives the owner.
TEST(SliceTest, BorrowedSubRangesLeaveCopiesTheirOwnReference) {
  std::string bytes(100, 'q');
  bytes[50] = 'Z';
  Slice copy;
  {
    Slice owner(bytes);
    alignas(Slice) unsigned char room[sizeof(Slice)];
    // Placement new into raw storage keeps the compiler from destroying the handle. A plain local
    // would drop a reference it never took, bringing the owner's count from 1 to 0 and freeing the
    // buffer too early.
    const Slice* tail = ::new (static_cast<void*>(room)) Slice(owner.borrowed_sub(40, 60));
    EXPECT_EQ(tail->view(), bytes.substr(40));
    EXPECT_EQ(tail->data(), owner.data() + 40);
    // This raises the count from 1 to 2; when owner leaves the scope it falls back to 1 and the
    // bytes stay alive for the last check.
    copy = *tail;
    // Five bytes are copied inline, so this handle refers to no buffer and may be destroyed
    // normally.
    const Slice small = owner.borrowed_sub(48, 5);
    EXPECT_TRUE(small.is_inline());
    EXPECT_EQ(small.view(), "qqZqq");
    EXPECT_EQ(panic_message([&] { (void)owner.borrowed_sub(90, 11); }), "slice range out of bounds");
  }
  EXPECT_EQ(copy.view(), bytes.substr(40));
}

TEST(SliceTest, OrderIsUnsignedLexicographic) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::string long_a(30, 'a');
  // Pairs with fewer than four common bytes skip the head comparison. The long_a pairs and "aaaab"
  // against "aaaac" agree on the head, so later bytes or the length must decide.
  const Case cases[] = {
      {"a", "ab", -1},
      {"ab", "b", -1},
      {"", "a", -1},
      {"\x7f", "\x80", -1},  // bytes compare unsigned
      {"\xff", "\x01\x02", 1},
      {long_a, long_a + "a", -1},
      {long_a + "b", long_a + "a", 1},
      {"aaaab", "aaaac", -1},  // decided past the inline prefix
      {long_a, long_a, 0},
  };
  for (const Case& c : cases) {
    Slice a(c.a), b(c.b);
    EXPECT_EQ(a.compare(b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(b.compare(a), -c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(a == b, c.want == 0);
  }
}

// Every length on both sides of the handle's four head bytes, the inline
// limit and the word-compare limit, with the two keys differing at each
// place (up and down, 0x00 and 0xFF among them, the next place the other
// way) or one a prefix of the other: the order is the bytes' unsigned order,
// as std::string_view's, and equality agrees with it.
TEST(SliceTest, OrderMatchesBytewiseAtEveryPlaceAndLength) {
  // std::string_view::compare promises only a sign, while Slice::compare returns exactly -1, 0 or
  // 1.
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  auto check = [&](const std::string& x, const std::string& y) {
    const int want = sign(std::string_view(x).compare(y));
    const Slice a(x), b(y);
    // A failed ASSERT returns from this lambda only, so the loops below carry on with the next
    // pair.
    ASSERT_EQ(a.compare(b), want) << x.size() << " vs " << y.size();
    ASSERT_EQ(b.compare(a), -want) << x.size() << " vs " << y.size();
    ASSERT_EQ(a == b, want == 0) << x.size() << " vs " << y.size();
  };
  for (size_t n : {1, 3, 4, 5, 8, 9, 20, 21, 24, 63, 64, 65, 66, 72, 200}) {
    std::string base(n, '\0');
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>("\x00\x7f\x80\xff\x41"[i % 5]);
    for (size_t at = 0; at < n; ++at) {
      // The sums wrap within a byte: 0x00 - 1 becomes 0xFF and 0xFF + 1 becomes 0x00. Adding 0x80
      // flips the top bit, where signed and unsigned order disagree.
      for (int delta : {1, -1, 0x80}) {
        std::string other = base;
        other[at] = static_cast<char>(static_cast<uint8_t>(other[at]) + delta);
        check(base, other);
        check(base, other.substr(0, at + 1));  // shorter, differing at its end
        // A later place differing the other way must not decide.
        if (at + 1 < n) {
          // With at = 0 and delta = 1, the first byte goes from 0x00 to 0x01 and the second from
          // 0x7F to 0x7E, so base must still sort first.
          other[at + 1] = static_cast<char>(static_cast<uint8_t>(other[at + 1]) - delta);
          check(base, other);
        }
      }
      // At place 0 this is the empty string, which sorts before every base.
      check(base, base.substr(0, at));  // a proper prefix
    }
    check(base, base);
    // A comparison that padded the shorter key with zeros would wrongly call these two equal.
    check(base, base + '\0');
  }
}

TEST(InternalKeyTest, OrderByUserKeyThenSeqNoDescending) {
  // (a,9) < (a,5) < (a,0) < (ab,7) < (b,100)
  std::vector<InternalKey> sorted = {key("a", 9), key("a", 5), key("a", 0), key("ab", 7),
                                     key("b", 100)};
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      // The list is written in sorted order, so the two positions alone give the expected sign.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(sorted[i].compare(sorted[j]), want) << i << " " << j;
    }
  }
  // A tombstone and a value with the same user key and sequence number count as equal.
  EXPECT_EQ(key("k", 7, ValueType::kTombstone), key("k", 7, ValueType::kValue));
  EXPECT_LT(key("k", 8), key("k", 7));
}

TEST(InternalKeyTest, SnapshotLookupFindsNewestBelowSnapshot) {
  std::set<InternalKey> keys = {key("k", 9), key("k", 7), key("k", 3), key("l", 1)};
  struct Case {
    SeqNo snapshot;
    std::optional<SeqNo> found;
  };
  for (const Case& c : {Case{8, 7}, Case{7, 3}, Case{3, std::nullopt}, Case{100, 9},
                        Case{10, 9}}) {
    // A snapshot sees numbers below its own, and newer entries sort first, so the search starts at
    // snapshot - 1. Snapshot 8 seeks (k,7) and finds it; snapshot 3 seeks (k,2), passes (k,3) and
    // lands on (l,1), which the user key check then rejects. Snapshot 0 would wrap around and is
    // not among the cases.
    auto it = keys.lower_bound(key("k", c.snapshot - 1));
    std::optional<SeqNo> got;
    if (it != keys.end() && it->user_key == Slice("k")) got = it->seqno;
    EXPECT_EQ(got, c.found) << "snapshot " << c.snapshot;
  }
}

TEST(InternalValueTest, KeyLimits) {
  struct Case {
    size_t key_len;
    std::string panic;
  };
  const Case cases[] = {
      {1, "<no panic>"},
      {65535, "<no panic>"},
      {65536, "keys can be 65535 bytes in length"},
      {0, "key may not be empty"},
  };
  for (const Case& c : cases) {
    Slice k(std::string(c.key_len, 'k'));
    // The lambda passes k by value, so the original is still whole for the tombstone check that
    // follows.
    EXPECT_EQ(panic_message([&] { (void)InternalValue::new_value(k, Slice(), 1); }), c.panic)
        << c.key_len;
    EXPECT_EQ(panic_message([&] { (void)InternalValue::new_tombstone(k, 1); }), c.panic)
        << c.key_len;
  }
  InternalValue v = InternalValue::new_weak_tombstone(Slice("k"), 3);
  EXPECT_TRUE(v.value.empty());
  EXPECT_TRUE(v.is_tombstone());
  EXPECT_EQ(v.key.value_type, ValueType::kWeakTombstone);
  // The payload is stored without being decoded, so two arbitrary bytes will do.
  EXPECT_EQ(InternalValue::new_indirection(Slice("k"), "\x01\x02", 4).key.value_type,
            ValueType::kIndirection);
}

TEST(InternalValueTest, PrintForms) {
  struct Case {
    InternalValue v;
    std::string want;
  };
  // Entry constructors do not compare the sequence number with kSeqNoLimit, so even the largest
  // 64-bit value can be printed here.
  const Case cases[] = {
      {InternalValue::new_value(Slice("a"), Slice("hi"), 5), "Slice([97]):5:V => Slice([104, 105])"},
      {InternalValue::new_tombstone(Slice("a"), 0), "Slice([97]):0:T => Slice([])"},
      {InternalValue::new_weak_tombstone(Slice("\xff"), 18446744073709551615ull),
       "Slice([255]):18446744073709551615:W => Slice([])"},
      {InternalValue::new_indirection(Slice("a"), "\x05", 2), "Slice([97]):2:Vb => Slice([5])"},
      {InternalValue::new_value(Slice("a"), Slice(std::string(100, 'x')), 1),
       "Slice([97]):1:V => [ ... 100 bytes ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.debug_string(), c.want);
  // 99 bytes print in full.
  std::string full = InternalValue::new_value(Slice("a"), Slice(std::string(99, 'x')), 1).debug_string();
  // 99 numbers have 98 commas between them, and the one-byte key adds none.
  EXPECT_EQ(std::count(full.begin(), full.end(), ','), 98);
  // 3 key bytes + 10 value bytes + 64 of overhead = 77.
  EXPECT_EQ(InternalValue::new_value(Slice("abc"), Slice(std::string(10, 'v')), 1).size(), 77u);
}

TEST(ValueTypeTest, ParseStoredBytes) {
  // Covers every possible stored byte, including the gap at 3 between valid tags.
  for (int b = 0; b < 256; ++b) {
    auto r = parse_value_type(static_cast<uint8_t>(b));
    bool valid = b == 0 || b == 1 || b == 2 || b == 4;
    ASSERT_EQ(r.ok(), valid) << b;
    if (valid) {
      EXPECT_EQ(static_cast<int>(*r), b);
    } else {
      EXPECT_EQ(r.error().to_string(),
                "TervikError: InvalidTag((\"ValueType\", " + std::to_string(b) + "))");
    }
  }
  EXPECT_EQ(parse_compression_type(1).value(), CompressionType::kLz4);
  EXPECT_EQ(parse_compression_type(2).error().debug_string(), "InvalidTag((\"CompressionType\", 2))");
}

TEST(SeqNoCounterTest, HandsOutIncreasingValuesSharedByCopies) {
  SeqNoCounter c(5);
  SeqNoCounter alias = c;
  EXPECT_EQ(c.next(), 5u);
  EXPECT_EQ(alias.next(), 6u);
  EXPECT_EQ(c.next(), 7u);
  EXPECT_EQ(alias.get(), 8u);
  c.raise_to(4);
  EXPECT_EQ(c.get(), 8u) << "never lowered";
  c.raise_to(20);
  EXPECT_EQ(alias.get(), 20u);

  SeqNoCounter last(kSeqNoLimit - 1);
  // The last number that can be handed out; the cell then stands at kSeqNoLimit, so the next call
  // panics.
  EXPECT_EQ(last.next(), kSeqNoLimit - 1);
  EXPECT_EQ(panic_message([&] { (void)last.next(); }), "Ran out of sequence numbers");
}

TEST(SeqNoCounterTest, ConcurrentCallersGetDistinctValues) {
  SeqNoCounter c(0);
  constexpr int kThreads = 4, kPerThread = 10000;
  std::vector<std::vector<SeqNo>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, and the outer vector is sized beforehand, so no
    // lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(c.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<SeqNo> all;
  for (const auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // 40000 distinct values with a maximum of 39999 mean that nothing from 0 upward was skipped or
  // given out twice.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.rbegin(), SeqNo{kThreads * kPerThread - 1});
}

}  // namespace
}  // namespace tervik
