/*
 * Checks block encoding and reading against models computed from plain item lists. The helpers
 * turn Items into a payload and a Block, read figures back from the trailer, and drain decoders
 * into Items again for comparison. Two tests use seeded random blocks and one runs through seek
 * orders on tiny blocks; the rest pin layout figures, version and bucket lookups, refused
 * arguments and the errors of damaged payloads. The random tests draw all their choices from one
 * generator in sequence, so adding or removing a draw changes the cases that follow it.
 */
#include "tervik/block/data_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "platform/coding.h"
#include "platform/panic.h"
#include "tervik/block/block_cursor.h"

namespace tervik {
namespace {

// Owns its strings, so expected and drained items can be compared after the decoder has moved on.
struct Item {
  std::string key;
  SeqNo seqno;
  ValueType type;
  std::string value;
};

InternalValue entry(const Item& i) {
  return InternalValue::from_components(Slice(i.key), Slice(i.value), i.seqno, i.type);
}

// The header stays default because the reads tested here open their cursor on the payload bytes
// alone.
Block block_of(std::string payload) { return Block{BlockHeader{}, Slice(payload)}; }

std::string encode(const std::vector<Item>& items, uint8_t restart, float ratio) {
  std::vector<InternalValue> entries;
  for (const Item& i : items) entries.push_back(entry(i));
  std::string out;
  auto st = DataBlock::encode_into(&out, entries, restart, ratio);
  // A fatal ASSERT returns void and so can't be used in a helper that returns a value; a failure
  // is recorded and the caller goes on with what was written.
  EXPECT_TRUE(st.ok());
  return out;
}

struct Trailer {
  uint8_t restart, step;
  uint32_t restarts, bi_offset, hash_count, hash_offset, items;
};
Trailer trailer_of(const std::string& p) {
  // The trailer is the last 31 bytes. Two single bytes come first, then u32 fields at 2, 6, 10 and
  // 14; the item count at 27 ends exactly at the payload's end. The bytes between 18 and 27 are
  // not read here. The payload must hold at least 31 bytes.
  const char* t = p.data() + p.size() - 31;
  return Trailer{static_cast<uint8_t>(t[0]),         static_cast<uint8_t>(t[1]),
                 zv::coding::get_u32_le(t + 2),     zv::coding::get_u32_le(t + 6),
                 zv::coding::get_u32_le(t + 10),    zv::coding::get_u32_le(t + 14),
                 zv::coding::get_u32_le(t + 27)};
}

// Sorted items over a small alphabet, so that keys share prefixes and user
// keys repeat with several seqnos.
std::vector<Item> random_items(std::mt19937& rng, size_t n, size_t max_value) {
  // The result can be shorter than n because duplicates are dropped at the end, so callers must
  // use its size and not n.
  std::vector<Item> items;
  const ValueType types[] = {ValueType::kValue, ValueType::kTombstone, ValueType::kWeakTombstone,
                             ValueType::kIndirection};
  for (size_t i = 0; i < n; ++i) {
    Item it;
    size_t len = 1 + rng() % 12;
    for (size_t j = 0; j < len; ++j) it.key.push_back(static_cast<char>('a' + rng() % 3));
    // About one seqno in four lies above 2^40 and needs a long varint. The others stay below 50,
    // close to the small snapshots the model test draws, so that those snapshots fall between
    // versions.
    it.seqno = rng() % 4 == 0 ? (uint64_t{1} << 40) + rng() : rng() % 50;
    it.type = types[rng() % 4];
    // The encoder stores no value for the two tombstone types, so giving them one here would make
    // the round trip differ from the model.
    if (it.type == ValueType::kValue || it.type == ValueType::kIndirection) {
      it.value = std::string(rng() % (max_value + 1), static_cast<char>('0' + rng() % 10));
    }
    items.push_back(std::move(it));
  }
  // The order encode_into expects: keys ascending and, within a key, the newest seqno first. The
  // models rely on it too, taking the first match as the newest.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.key != b.key ? a.key < b.key : a.seqno > b.seqno;
  });
  // Two items with equal key and seqno would leave it open which one a read should return.
  // std::unique drops only neighbours, so this has to follow the sort.
  items.erase(std::unique(items.begin(), items.end(),
                          [](const Item& a, const Item& b) {
                            return a.key == b.key && a.seqno == b.seqno;
                          }),
              items.end());
  return items;
}

void expect_item(const std::optional<InternalValue>& got, const Item& want) {
  // A failed ASSERT leaves only this helper, not the test that called it. It keeps the lines below
  // from dereferencing an empty optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key.user_key.view(), want.key);
  EXPECT_EQ(got->key.seqno, want.seqno);
  EXPECT_EQ(got->key.value_type, want.type);
  EXPECT_EQ(got->value.view(), want.value);
}

// Drains the decoder from the front, or from the back when `back`.
std::vector<Item> drain(DataBlockDecoder& d, bool back) {
  std::vector<Item> out;
  for (;;) {
    auto r = back ? d.next_back() : d.next();
    EXPECT_TRUE(r.ok());
    // An error ends the loop as well as the end of the items does, so a failing decoder can't keep
    // it running.
    if (!r.ok() || !*r) break;
    const InternalValue& v = **r;
    out.push_back(Item{std::string(v.key.user_key.view()), v.key.seqno, v.key.value_type,
                       std::string(v.value.view())});
  }
  // Items taken from the back arrive last to first; turning them round lets both directions be
  // compared with the same sorted list.
  if (back) std::reverse(out.begin(), out.end());
  return out;
}

// Takes items from random ends until both are done; returns them in order.
std::vector<Item> drain_mixed(DataBlockDecoder& d, std::mt19937& rng) {
  std::vector<Item> front, back;
  bool front_done = false, back_done = false;
  while (!front_done || !back_done) {
    // Once an end has reported none, only the other is asked. The loop therefore runs until each
    // end has itself said that it is empty, not just until the items run out.
    bool from_back = front_done || (!back_done && rng() % 2);
    auto r = from_back ? d.next_back() : d.next();
    EXPECT_TRUE(r.ok());
    if (!r.ok()) break;
    if (!*r) {
      (from_back ? back_done : front_done) = true;
      continue;
    }
    const InternalValue& v = **r;
    (from_back ? back : front)
        .push_back(Item{std::string(v.key.user_key.view()), v.key.seqno, v.key.value_type,
                        std::string(v.value.view())});
  }
  // With "a" taken from the front and "c", then "b" from the back, reversing the back part and
  // appending it gives "a", "b", "c". A repeated or lost item shows up as a difference from the
  // sorted list.
  std::reverse(back.begin(), back.end());
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

bool same(const std::vector<Item>& a, std::vector<Item>::const_iterator b,
          std::vector<Item>::const_iterator e) {
  // The form of std::equal with both end iterators also returns false when the lengths differ, so
  // missing or extra items fail the comparison.
  return std::equal(a.begin(), a.end(), b, e, [](const Item& x, const Item& y) {
    return x.key == y.key && x.seqno == y.seqno && x.type == y.type && x.value == y.value;
  });
}

std::string probe_key(std::mt19937& rng, const std::vector<Item>& items) {
  // `items` must not be empty. Half of the probes are stored keys; the others may use the letter
  // 'd' or a 13th letter, neither of which random_items produces, so absent keys and keys past the
  // end are probed too.
  if (rng() % 2) return items[rng() % items.size()].key;
  std::string k;
  size_t len = 1 + rng() % 13;
  for (size_t j = 0; j < len; ++j) k.push_back(static_cast<char>('a' + rng() % 4));
  return k;
}

TEST(DataBlock, MatchesASortedModel) {
  std::mt19937 rng(20261211);
  const float ratios[] = {0.0f, 0.001f, 0.5f, 1.33f, 4.0f};
  // Indexed by the step size itself, of which the test expects 2 and 4 to turn up.
  bool saw_step[5] = {};
  for (int round = 0; round < 240; ++round) {
    size_t n = 1 + rng() % 400;
    // Every fourth round stores large values so that restart positions pass
    // 65535 and the binary index widens to u32.
    size_t max_value = round % 4 == 0 ? 3000 : 12;
    std::vector<Item> items = random_items(rng, n, max_value);
    // Small intervals give many restarts. Large ones, up to 255, often put many items or the whole
    // block behind a single restart key.
    uint8_t restart = static_cast<uint8_t>(round % 3 == 0 ? 1 + rng() % 4 : 1 + rng() % 255);
    float ratio = ratios[rng() % 5];
    SCOPED_TRACE("round " + std::to_string(round) + " items " + std::to_string(items.size()) +
                 " restart " + std::to_string(restart) + " ratio " + std::to_string(ratio));
    std::string payload = encode(items, restart, ratio);
    Trailer t = trailer_of(payload);
    ASSERT_EQ(t.restart, restart);
    ASSERT_EQ(t.items, items.size());
    // The division rounds up because a partly filled last interval has a restart too: 10 items at
    // interval 4 give (10 + 3) / 4 = 3.
    ASSERT_EQ(t.restarts, (items.size() + restart - 1) / restart);
    saw_step[t.step] = true;
    DataBlock block(block_of(payload));

    {  // Whole block from each end.
      auto d = block.decoder();
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(same(drain(*d, false), items.begin(), items.end()));
      auto d2 = block.decoder();
      ASSERT_TRUE(same(drain(*d2, true), items.begin(), items.end()));
    }
    {  // Random interleaving of both ends meets without repeats or losses.
      auto d = block.decoder();
      ASSERT_TRUE(same(drain_mixed(*d, rng), items.begin(), items.end()));
    }
    for (int probe = 0; probe < 12; ++probe) {
      std::string lo = probe_key(rng, items);
      std::string hi = probe_key(rng, items);
      bool lo_ex = rng() % 2;
      bool hi_ex = rng() % 2;
      SCOPED_TRACE("lo " + lo + (lo_ex ? " (excl)" : "") + " hi " + hi + (hi_ex ? " (excl)" : ""));
      // `first` and `last` bound the expected range by plain linear search, independent of any
      // index in the block.
      auto first = std::find_if(items.begin(), items.end(), [&](const Item& i) {
        return lo_ex ? i.key > lo : i.key >= lo;
      });
      // Starting at `first` keeps `last` from falling before it. When `hi` lies below `lo`, the
      // search stops at once and the range is empty.
      auto last = std::find_if(first, items.end(), [&](const Item& i) {
        return hi_ex ? i.key >= hi : i.key > hi;
      });
      const bool back_first = probe % 2 == 1;
      SCOPED_TRACE(back_first ? "back seek first" : "front seek first");
      // Searches the whole block from the back without regard to `lo`, which is what a back seek
      // sees when it runs first.
      auto upper_it = std::find_if(items.rbegin(), items.rend(), [&](const Item& i) {
        return hi_ex ? i.key < hi : i.key <= hi;
      });
      // Each probe needs a fresh decoder, since an end may be sought only once and draining uses
      // the items up.
      auto d = block.decoder();
      auto seek_front = [&] { return lo_ex ? d->seek_exclusive(lo) : d->seek(lo); };
      auto seek_back = [&] { return hi_ex ? d->seek_upper_exclusive(hi) : d->seek_upper(hi); };
      if (back_first) {
        auto u = seek_back();
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(*u, hi_ex ? upper_it != items.rend()
                            : upper_it != items.rend() && upper_it->key == hi);
      }
      auto s = seek_front();
      ASSERT_TRUE(s.ok());
      // The second seek finds its item only inside what the first left over.
      bool front_in = first != items.end() && (!back_first || first < last);
      EXPECT_EQ(*s, lo_ex ? front_in : front_in && first->key == lo);
      if (!back_first) {
        auto u = seek_back();
        ASSERT_TRUE(u.ok());
        // base() - 1 is the forward iterator to the item upper_it points at. The rend test must
        // come first, as the subtraction would otherwise step before the beginning. If the item
        // lies before `first`, the front seek has already passed it and the back seek must report
        // false.
        bool in_range = upper_it != items.rend() && upper_it.base() - 1 >= first;
        EXPECT_EQ(*u, hi_ex ? in_range : in_range && upper_it->key == hi);
      }
      std::vector<Item> want;
      if (first < last) want.assign(first, last);
      // The seek order alternates with probe % 2 and the drain with probe % 3, so the 12 probes
      // cover each of the six pairings twice.
      switch (probe % 3) {
        case 0: ASSERT_TRUE(same(drain(*d, false), want.begin(), want.end())); break;
        case 1: ASSERT_TRUE(same(drain(*d, true), want.begin(), want.end())); break;
        default: ASSERT_TRUE(same(drain_mixed(*d, rng), want.begin(), want.end())); break;
      }

      // 2^41 lies above every seqno random_items makes, so such a read sees the newest version. A
      // snapshot below 60 hides some or all versions, and 0 hides them all.
      SeqNo snapshot = rng() % 3 == 0 ? (uint64_t{1} << 41) : rng() % 60;
      auto model = std::find_if(items.begin(), items.end(), [&](const Item& i) {
        return i.key == lo && i.seqno < snapshot;
      });
      auto got = block.point_read(lo, snapshot);
      ASSERT_TRUE(got.ok());
      // The batched read's two steps position their cursor apart from the
      // single read's: both answer alike.
      auto seek = block.point_seek(lo);
      ASSERT_TRUE(seek.ok());
      std::optional<InternalValue> stepped;
      // No cursor means that the hash index ruled the key out, which counts as finding no entry;
      // `stepped` then stays empty and must agree with point_read.
      if (*seek) {
        auto found = DataBlock::point_find(**seek, lo, snapshot);
        ASSERT_TRUE(found.ok());
        stepped = std::move(*found);
      }
      EXPECT_EQ(stepped.has_value(), got->has_value()) << "snapshot " << snapshot;
      if (model == items.end()) {
        EXPECT_FALSE(got->has_value()) << "snapshot " << snapshot;
      } else {
        expect_item(*got, *model);
        if (stepped) expect_item(stepped, *model);
      }
    }
  }
  // Without these two checks the test could pass while its random blocks exercised only one width
  // of the binary index.
  EXPECT_TRUE(saw_step[2]);
  EXPECT_TRUE(saw_step[4]);
}

// A cursor's items taken in place (next_into) are those next() hands out,
// through every state of the front: a plain walk, a walk after a front seek
// (its buffered item), after a back seek, and with items taken from the back
// meanwhile until the ends meet; a damaged block fails both alike.
TEST(DataBlock, ItemsTakenInPlaceAreThoseOfNext) {
  std::mt19937 rng(20261215);
  // Both cursors read the same payload, so equal positions and lengths mean equal key and value
  // bytes; the bytes themselves need no comparison.
  auto same_item = [](const BlockItem& a, const BlockItem& b) {
    return a.pos == b.pos && a.next == b.next && a.prefix_pos == b.prefix_pos &&
           a.prefix_len == b.prefix_len && a.suffix_pos == b.suffix_pos &&
           a.suffix_len == b.suffix_len && a.seqno == b.seqno && a.value_type == b.value_type &&
           a.value_pos == b.value_pos && a.value_len == b.value_len;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Item> items = random_items(rng, 1 + rng() % 120, round % 5 == 0 ? 300 : 12);
    const uint8_t restart = static_cast<uint8_t>(1 + rng() % 17);
    std::string payload = encode(items, restart, round % 2 ? 0.0f : 0.75f);
    // One byte changes in every seventh round, before either cursor opens, so both see the same
    // damage. XOR with a non-zero value is certain to alter the byte. Keeping to the first half
    // leaves most of the trailer alone, so that many damaged payloads still open and fail later,
    // during a seek or walk.
    if (round % 7 == 6) payload[rng() % (payload.size() / 2)] ^= 0x5A;  // damaged
    auto a = BlockCursor::open(Slice(payload), BlockLayout::kData);
    auto b = BlockCursor::open(Slice(payload), BlockLayout::kData);
    ASSERT_EQ(a.ok(), b.ok());
    if (!a.ok()) continue;
    // Mode 0 walks without a seek, 1 seeks the front, 2 the back and 3 both, front first.
    const int mode = round % 4;
    const std::string lo = probe_key(rng, items);
    const std::string hi = probe_key(rng, items);
    if (mode == 1 || mode == 3) {
      auto x = a->seek(lo, false);
      auto y = b->seek(lo, false);
      ASSERT_EQ(x.ok(), y.ok());
      // Once both cursors have failed alike, nothing is left to compare in this round.
      if (!x.ok()) continue;
    }
    if (mode == 2 || mode == 3) {
      auto x = a->seek_upper(hi, false);
      auto y = b->seek_upper(hi, false);
      ASSERT_EQ(x.ok(), y.ok());
      if (!x.ok()) continue;
    }
    // Shared by all steps, so a field that next_into left unwritten would keep the previous item's
    // value and be caught by same_item.
    BlockItem got;
    // A block has at most 120 items, and the walk normally ends when the front has none left. Back
    // steps that find nothing just continue, so the bound also guards against a walk that doesn't
    // end.
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      if (rng() % 5 == 0) {  // the same item taken from the back of both
        auto x = a->next_back();
        auto y = b->next_back();
        ASSERT_EQ(x.ok(), y.ok());
        if (!x.ok()) break;
        ASSERT_EQ(x->has_value(), y->has_value());
        if (x->has_value()) {
          ASSERT_TRUE(same_item(**x, **y));
        }
        continue;
      }
      auto want = a->next();
      auto took = b->next_into(got);
      ASSERT_EQ(want.ok(), took.ok());
      if (!want.ok()) {
        // Comparing the texts is stricter than comparing kinds: both ways of taking an item must
        // report the same damage in the same words.
        EXPECT_EQ(want.error().to_string(), took.error().to_string());
        break;
      }
      ASSERT_EQ(want->has_value(), *took);
      if (!*took) break;
      ASSERT_TRUE(same_item(**want, got));
    }
  }
}

// Every seek order and every way of taking items over tiny blocks, against a
// deque model of the range: an item a seek buffered at one end is handed out
// exactly once, by whichever end reaches it first.
TEST(DataBlock, SeekOrdersMatchARangeModel) {
  const std::vector<Item> abc = {{"a", 50, ValueType::kValue, "1"},
                                 {"b", 50, ValueType::kValue, "2"},
                                 {"c", 50, ValueType::kValue, "3"}};
  // Seeks look at user keys only, so both versions of "b" must fall inside or outside a range
  // together. At restart interval 2 they lie in different intervals, at 3 in the same one.
  const std::vector<Item> dups = {{"a", 50, ValueType::kValue, "1"},
                                  {"b", 50, ValueType::kValue, "2"},
                                  {"b", 40, ValueType::kTombstone, ""},
                                  {"c", 50, ValueType::kValue, "3"}};
  // Covers a key before all items, each stored key, one between "b" and "c", and one after the
  // end.
  const char* keys[] = {"0", "a", "b", "bb", "c", "d"};
  // f: next(), b: next_back(); the pattern repeats until both ends are done.
  const char* takes[] = {"b", "f", "bf", "fb", "bbf"};
  for (const std::vector<Item>* items : {&abc, &dups}) {
    // Interval 1 makes each item a restart, while 16 puts the whole block into one interval.
    for (uint8_t restart : {1, 2, 3, 16}) {
      DataBlock block(block_of(encode(*items, restart, 0.0f)));
      for (bool back_first : {false, true}) {
        for (const char* lo : keys) {
          for (const char* hi : keys) {
            for (int ex = 0; ex < 4; ++ex) {
              // The low bit makes the lower bound exclusive and the next bit the upper one, so ex
              // runs through all four combinations.
              const bool lo_ex = ex & 1, hi_ex = ex & 2;
              for (const char* take : takes) {
                SCOPED_TRACE(std::string(back_first ? "upper " : "lower ") + "first, items " +
                             std::to_string(items->size()) + " restart " +
                             std::to_string(restart) + " lo " + lo + (lo_ex ? "(ex)" : "") +
                             " hi " + hi + (hi_ex ? "(ex)" : "") + " take " + take);
                // Over `dups`, an exclusive "a" and an inclusive "c" leave both versions of "b"
                // and then "c". With `lo` above `hi` nothing is left.
                std::vector<Item> range;
                for (const Item& i : *items) {
                  bool above = lo_ex ? i.key > lo : i.key >= lo;
                  bool below = hi_ex ? i.key < hi : i.key <= hi;
                  if (above && below) range.push_back(i);
                }
                auto d = block.decoder();
                ASSERT_TRUE(d.ok());
                auto seek_lo = [&] { return lo_ex ? d->seek_exclusive(lo) : d->seek(lo); };
                auto seek_hi = [&] { return hi_ex ? d->seek_upper_exclusive(hi) : d->seek_upper(hi); };
                // Only success is checked here; the items taken below show whether the seeks
                // landed correctly.
                ASSERT_TRUE((back_first ? seek_hi() : seek_lo()).ok());
                ASSERT_TRUE((back_first ? seek_lo() : seek_hi()).ok());
                // The items still to be handed out are range[front] up to, but not including,
                // range[back]. Both ends narrow the same span.
                size_t front = 0, back = range.size();
                bool front_done = false, back_done = false;
                for (size_t step = 0; !front_done || !back_done; ++step) {
                  // Each step takes an item or finishes an end, so four items and two ends need at
                  // most 6 steps. The limit stops a decoder that never reports its end.
                  ASSERT_LT(step, 20u);
                  bool from_back = take[step % std::strlen(take)] == 'b';
                  // If the pattern names an end that is already done, the turn passes to the
                  // other, so "b" drains from the back and then asks the front once.
                  if (from_back ? back_done : front_done) from_back = !from_back;
                  auto r = from_back ? d->next_back() : d->next();
                  ASSERT_TRUE(r.ok());
                  // With the span empty, either end must report none, even if the last item was
                  // taken by the other end or was buffered by a seek.
                  if (front == back) {
                    EXPECT_FALSE(r->has_value()) << "step " << step;
                    (from_back ? back_done : front_done) = true;
                    continue;
                  }
                  // `back` points one past the last item and is lowered before the read; `front`
                  // points at the next item and is raised after it.
                  const Item& want = from_back ? range[--back] : range[front++];
                  expect_item(*r, want);
                  // The ASSERT in expect_item returns only from that helper, so the test has to
                  // stop itself here.
                  if (HasFatalFailure()) return;
                }
              }
            }
          }
        }
      }
    }
  }
}

TEST(DataBlock, LayoutFigures) {
  auto item = [](std::string key, SeqNo s, size_t value_len) {
    return Item{std::move(key), s, ValueType::kValue, std::string(value_len, 'v')};
  };
  std::vector<Item> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(item("k" + std::to_string(1000 + i), 1, 1));
  std::vector<Item> many;  // 300 restart intervals at R = 1
  for (int i = 0; i < 300; ++i) many.push_back(item("k" + std::to_string(1000 + i), 1, 1));
  // A first item of 7 + L bytes puts the second (restart) item at 7 + L.
  std::vector<Item> at65535 = {item("a", 1, 65528), item("b", 1, 0)};
  // Those 7 bytes are one each for type, seqno, key length and key, and three for the value
  // length. 65529 + 7 = 65536 no longer fits in a u16, so the index needs four-byte entries, while
  // 65528 + 7 = 65535 still does with two.
  std::vector<Item> at65536 = {item("a", 1, 65529), item("b", 1, 0)};
  struct Case {
    std::string name;
    std::vector<Item> items;
    uint8_t restart;
    float ratio;
    // Bytes per binary index entry, 2 or 4.
    uint8_t step;
    uint32_t hash_count;
    int64_t last_restart;  // -1: not checked
  };
  // For the hash counts, 0.75 x 100 gives 75 buckets, and 0.001 x 100 truncates to 0 and is raised
  // to 1. With 254 intervals the numbers run from 0 to 253, leaving 254 for a free bucket and 255
  // for a conflict; one interval more would collide with the free mark.
  const Case cases[] = {
      {"one item", {item("x", 3, 2)}, 16, 0.0f, 2, 0, 0},
      {"ratio 0.75 over 100", hundred, 16, 0.75f, 2, 75, -1},
      {"ratio 0.001 over 100", hundred, 16, 0.001f, 2, 1, -1},
      {"ratio 0", hundred, 16, 0.0f, 2, 0, -1},
      {"254 intervals keep the hash index", std::vector<Item>(many.begin(), many.begin() + 254), 1,
       1.0f, 2, 254, -1},
      {"255 or more intervals drop the hash index", many, 1, 1.0f, 2, 0, -1},
      {"last restart at 65535", at65535, 1, 0.0f, 2, 0, 65535},
      {"last restart at 65536", at65536, 1, 0.0f, 4, 0, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = encode(c.items, c.restart, c.ratio);
    Trailer t = trailer_of(p);
    EXPECT_EQ(t.step, c.step);
    EXPECT_EQ(t.hash_count, c.hash_count);
    // Offset 0 stands for a block without a hash index, so it must occur exactly when the bucket
    // count is 0.
    EXPECT_EQ(t.hash_offset == 0, c.hash_count == 0);
    EXPECT_EQ(t.items, c.items.size());
    // The byte just before the binary index must be 0xFF, which puts a marker between the items
    // and the index.
    EXPECT_EQ(static_cast<uint8_t>(p[t.bi_offset - 1]), 0xFF);
    // The last restart position is the last binary index entry.
    uint32_t last = t.step == 2 ? zv::coding::get_u16_le(p.data() + t.bi_offset + 2 * (t.restarts - 1))
                                : zv::coding::get_u32_le(p.data() + t.bi_offset + 4 * (t.restarts - 1));
    if (c.last_restart >= 0) {
      EXPECT_EQ(last, c.last_restart);
    }
    // Every item reads back by point read.
    DataBlock block(block_of(p));
    for (const Item& i : c.items) {
      // seqno + 1 is the lowest snapshot that can see the item, because visibility is strict.
      auto got = block.point_read(i.key, i.seqno + 1);
      ASSERT_TRUE(got.ok());
      expect_item(*got, i);
    }
  }
}

TEST(DataBlock, PointReadsWalkVersionsAndHashBuckets) {
  // Versions 9, 5, 2 of one key; at R = 2 they span two restart intervals, so
  // the key's bucket is a conflict and reads go through the binary search.
  std::vector<Item> items = {{"a", 1, ValueType::kValue, "a1"},
                             {"k", 9, ValueType::kValue, "v9"},
                             {"k", 5, ValueType::kTombstone, ""},
                             {"k", 2, ValueType::kValue, "v2"},
                             {"z", 4, ValueType::kWeakTombstone, ""}};
  // Without a hash index each read searches by key. Ratio 8 over five items gives 40 buckets, and
  // the same answers must come back through the conflict path.
  for (float ratio : {0.0f, 8.0f}) {
    SCOPED_TRACE(ratio);
    std::string p = encode(items, 2, ratio);
    DataBlock block(block_of(p));
    struct Case {
      SeqNo snapshot;
      int want;  // index into items, -1 for none
    };
    // Snapshot 10 sees version 9 and 6 sees the tombstone at 5. Snapshot 5 passes over that
    // tombstone to version 2, and snapshot 2 sees nothing, since a seqno must be strictly below
    // it.
    for (Case c : {Case{10, 1}, Case{6, 2}, Case{5, 3}, Case{2, -1}}) {
      auto got = block.point_read("k", c.snapshot);
      ASSERT_TRUE(got.ok());
      if (c.want < 0) {
        EXPECT_FALSE(got->has_value());
      } else {
        expect_item(*got, items[c.want]);
      }
    }
    if (ratio > 0) {
      Trailer t = trailer_of(p);
      uint64_t b = zv::xxh3_64("k", 1) % t.hash_count;
      // Version 9 shares the first interval with "a" and version 5 opens the second, so the bucket
      // has to hold the conflict mark, 255.
      EXPECT_EQ(static_cast<uint8_t>(p[t.hash_offset + b]), 255);
    }
  }
  // A key whose bucket is free is answered without decoding any item: damage
  // every item byte and the read still says none.
  std::string p = encode({{"only", 1, ValueType::kValue, "v"}}, 16, 64.0f);
  // One item at ratio 64 gives 64 buckets, of which 63 stay free, so the loop below soon finds an
  // absent key that hashes to a free one.
  Trailer t = trailer_of(p);
  std::string absent;
  for (int i = 0; absent.empty(); ++i) {
    std::string k = "miss" + std::to_string(i);
    if (static_cast<uint8_t>(p[t.hash_offset + zv::xxh3_64(k.data(), k.size()) % t.hash_count]) == 254)
      absent = k;
  }
  // Overwrites the item bytes but stops short of the marker before the binary index, leaving both
  // indexes and the trailer intact. 3 is not a valid value type, so decoding any item would turn
  // the read into an error.
  for (uint32_t i = 0; i + 1 < t.bi_offset; ++i) p[i] = 3;
  auto got = DataBlock(block_of(p)).point_read(absent, 100);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(DataBlock, EncoderRefusesBadArguments) {
  std::vector<InternalValue> one = {InternalValue::new_value(Slice("k"), Slice("v"), 1)};
  std::string out;
  // The interval is used as a divisor, so 0 has to come back as an error value before any item is
  // encoded.
  auto st = DataBlock::encode_into(&out, one, 0, 0.0f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), TervikErrorKind::kIo);
  EXPECT_EQ(st.error().io_error().kind(), zv::IoErrorKind::kInvalidInput);
  out.clear();
  // Keys built past the checked constructors are refused, not truncated.
  std::vector<InternalValue> bad = {
      InternalValue(InternalKey(Slice(std::string(65536, 'k')), 1, ValueType::kValue), Slice()),
  };
  // Starting from a filled string shows that a refused run leaves the caller's earlier bytes as
  // they were.
  out = "kept";
  st = DataBlock::encode_into(&out, bad, 16, 0.0f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().io_error().kind(), zv::IoErrorKind::kInvalidInput);
  EXPECT_EQ(out, "kept");
  out.clear();
  // -0.0f compares equal to 0.0f, so this case passes only if the encoder looks at the sign bit.
  // These two misuses panic, where the earlier ones return an error.
  EXPECT_THROW((void)DataBlock::encode_into(&out, one, 16, -0.0f), zv::PanicError);
  EXPECT_THROW((void)DataBlock::encode_into(&out, {}, 16, 0.0f), zv::PanicError);
}

TEST(DataBlock, DamagedBlocksAreErrorValues) {
  const std::vector<Item> items = {{"apple", 3, ValueType::kValue, "red"},
                                   {"apricot", 2, ValueType::kValue, "orange"},
                                   {"banana", 1, ValueType::kTombstone, ""}};
  // At interval 2, "apple" and "apricot" share the first interval and "banana" starts the second,
  // so the binary index has two entries.
  const std::string good = encode(items, 2, 1.0f);
  const Trailer t = trailer_of(good);
  // Start of the trailer; the cases below damage its fields at the offsets that trailer_of reads.
  const size_t tr = good.size() - 31;
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    TervikErrorKind kind;
  };
  // Multi-byte fields are little-endian, so F0 7F sets an offset of 32752, far past this small
  // payload. p[0] is the first item's type, and p[2], after a one-byte seqno, is its key length:
  // 127 is more than the whole payload holds.
  const Case cases[] = {
      {"stored restart interval 0", [&](std::string& p) { p[tr] = 0; },
       TervikErrorKind::kUnrecoverable},
      {"step size 3", [&](std::string& p) { p[tr + 1] = 3; }, TervikErrorKind::kUnrecoverable},
      {"binary index offset past the payload",
       [&](std::string& p) { p[tr + 6] = static_cast<char>(0xF0); p[tr + 7] = 0x7F; },
       TervikErrorKind::kUnrecoverable},
      {"binary index longer than the payload",
       [&](std::string& p) { p[tr + 2] = static_cast<char>(0xFF); p[tr + 3] = 0x7F; },
       TervikErrorKind::kUnrecoverable},
      {"hash index past the payload", [&](std::string& p) { p[tr + 14] = static_cast<char>(0xF0); },
       TervikErrorKind::kUnrecoverable},
      {"restart entry past the items",
       [&](std::string& p) { p[t.bi_offset + 2] = static_cast<char>(0xF0); },
       TervikErrorKind::kUnrecoverable},
      {"value type 3", [&](std::string& p) { p[0] = 3; }, TervikErrorKind::kInvalidTag},
      {"key length beyond the items",
       [&](std::string& p) { p[2] = 0x7F; }, TervikErrorKind::kUnrecoverable},
      {"payload shorter than a trailer", [&](std::string& p) { p.resize(20); },
       TervikErrorKind::kUnrecoverable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = good;
    c.damage(p);
    DataBlock block(block_of(p));
    // Whatever the damage, no path panics or reads outside the payload: each
    // either fails with the error or (for damage it never reaches) succeeds.
    bool failed = false;
    // Generic because point reads, decoder opening, steps and seeks return different result types.
    // Success passes unnoticed, but an error must be of the kind the case expects.
    auto check = [&](auto r) {
      if (!r.ok()) {
        failed = true;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
      }
    };
    check(block.point_read("apricot", 10));
    check(block.point_read("banana", 10));
    auto d = block.decoder();
    // Damage to the trailer can already stop the decoder from opening. That error is then the one
    // to check, and there is nothing to walk.
    if (!d.ok()) {
      check(std::move(d));
    } else {
      // Four steps over three items also take in the step that reports the end.
      for (int i = 0; i < 4; ++i) check(d->next());
      auto d2 = block.decoder();
      for (int i = 0; i < 4; ++i) check(d2->next_back());
      auto d3 = block.decoder();
      check(d3->seek("b"));
    }
    // At least one path must notice the damage, or the case would pass without testing anything.
    EXPECT_TRUE(failed);
  }
}

}  // namespace
}  // namespace tervik
