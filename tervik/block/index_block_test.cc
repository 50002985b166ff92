/*
 * Checks the index block encoder and decoder against fixed bytes, simple models and damaged
 * payloads. Most tests encode a list of entries, open a fresh decoder, seek and compare what
 * iteration yields with the list. Two models give the expected answers: a linear scan over the
 * entries, and a binary search over the encoded bytes that parses every probed item. Random data
 * comes from fixed seeds, so failures repeat.
 */
#include "tervik/block/index_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/coding.h"
#include "tervik/block/block_layout.h"

namespace tervik {
namespace {

IndexBlockEntry entry(std::string key, SeqNo s, uint64_t offset = 0, uint32_t size = 0) {
  return IndexBlockEntry{Slice(key), s, BlockHandle{offset, size}};
}

IndexBlock block_of(const std::vector<IndexBlockEntry>& entries) {
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(IndexBlock::encode_into(&out, entries).ok());
  return IndexBlock(Block{BlockHeader{}, Slice(out)});
}

// Collects everything left between the decoder's two ends. A backward drain is reversed, so both
// directions compare against the same file-order list.
std::vector<IndexBlockEntry> drain(IndexBlockDecoder& d, bool back) {
  std::vector<IndexBlockEntry> out;
  for (;;) {
    auto r = back ? d.next_back() : d.next();
    EXPECT_TRUE(r.ok());
    // Leaving on an error as well keeps a failing decoder from looping forever.
    if (!r.ok() || !*r) break;
    out.push_back(**r);
  }
  if (back) std::reverse(out.begin(), out.end());
  return out;
}

TEST(IndexBlock, SeeksMatchTheTableOfCases) {
  const std::vector<IndexBlockEntry> entries = {entry("b", 7, 0, 40), entry("d", 3, 40, 50)};
  const IndexBlock block = block_of(entries);
  struct Case {
    std::string name;
    std::string key;
    SeqNo seqno;
    bool upper;  // seek_upper instead of seek
    bool result;
    std::vector<size_t> forward;  // entries yielded from the front afterwards
  };
  // An equal key qualifies only when its seqno is below the one sought: (b, 8) accepts the entry
  // at 7, while (b, 7) moves on to d. For (a, 0) the key b is already greater, so the seqno plays
  // no part.
  const Case cases[] = {
      {"seek (b, 8)", "b", 8, false, true, {0, 1}},
      {"seek (b, 7)", "b", 7, false, true, {1}},
      {"seek (d, 3)", "d", 3, false, false, {}},
      {"seek (a, 0)", "a", 0, false, true, {0, 1}},
      {"seek_upper c", "c", 0, true, true, {0, 1}},
      {"seek_upper z", "z", 0, true, true, {0, 1}},
      {"seek_upper a", "a", 0, true, true, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeks move the decoder, so each case starts with its own.
    auto d = block.decoder();
    ASSERT_TRUE(d.ok());
    auto r = c.upper ? d->seek_upper(c.key) : d->seek(c.key, c.seqno);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.result);
    std::vector<IndexBlockEntry> want;
    for (size_t i : c.forward) want.push_back(entries[i]);
    EXPECT_EQ(drain(*d, false), want);
    // After a failed seek the back end must be closed too, not just the front.
    if (!c.result) {
      EXPECT_TRUE(drain(*d, true).empty());
    }
  }
}

TEST(IndexBlock, OneEntryLayout) {
  std::string out;
  ASSERT_TRUE(IndexBlock::encode_into(&out, std::vector{entry("k", 5, 300, 77)}).ok());
  // marker 0, offset 300 (0xAC 0x02), size 77, seqno 5, key length 1, "k"
  const std::string items("\x00\xAC\x02\x4D\x05\x01k\xFF", 8);
  ASSERT_EQ(out.substr(0, 8), items);
  // Seven bytes of item and the 0xFF end marker, one two-byte binary index entry, then a trailer
  // of 31 bytes.
  ASSERT_EQ(out.size(), 8 + 2 + 31u);
  EXPECT_EQ(zv::coding::get_u16_le(out.data() + 8), 0u);
  const char* t = out.data() + 10;
  EXPECT_EQ(t[0], 1);  // restart interval
  EXPECT_EQ(t[1], 2);  // step size
  EXPECT_EQ(zv::coding::get_u32_le(t + 2), 1u);
  // The binary index starts at 8, right behind the item bytes.
  EXPECT_EQ(zv::coding::get_u32_le(t + 6), 8u);
  EXPECT_EQ(zv::coding::get_u32_le(t + 10), 0u);
  EXPECT_EQ(zv::coding::get_u32_le(t + 14), 0u);
  EXPECT_EQ(std::string(t + 18, 9), std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9));
  EXPECT_EQ(zv::coding::get_u32_le(t + 27), 1u);
  // Appended after other bytes, the payload is the same: positions count from
  // its own start.
  std::string after = "frame header stand-in";
  ASSERT_TRUE(IndexBlock::encode_into(&after, std::vector{entry("k", 5, 300, 77)}).ok());
  // The text already in the string is 21 bytes long.
  EXPECT_EQ(after.substr(21), out);
}

TEST(IndexBlock, MatchesAModelInBothWidths) {
  std::mt19937 rng(77);
  for (size_t n : {size_t{1}, size_t{2}, size_t{9}, size_t{300}, size_t{5000}}) {
    SCOPED_TRACE(n);
    // Distinct end keys (one version each is how tables end blocks); large
    // counts push positions past 65535.
    std::vector<IndexBlockEntry> entries;
    uint64_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
      char key[32];
      // Zero padding makes byte order equal numeric order, so the entries are sorted as generated.
      // Using i * 2 keeps the numbers distinct whatever the random suffix.
      std::snprintf(key, sizeof(key), "key-%08zu-%06u", i * 2, static_cast<unsigned>(rng() % 1000000));
      uint32_t size = 33 + rng() % 5000;
      entries.push_back(entry(key, rng() % 1000, offset, size));
      offset += size;
    }
    IndexBlock block = block_of(entries);
    std::string_view p = block.block().data.view();
    // This is the second trailer byte, the step size. An item here takes 24 bytes or more, so 5000
    // of them pass 65,535 and need four-byte positions; 300 items stay under 9,000 bytes and fit
    // in two.
    EXPECT_EQ(static_cast<uint8_t>(p[p.size() - 30]), n == 5000 ? 4 : 2);
    auto d = block.decoder();
    EXPECT_EQ(drain(*d, false), entries);
    auto d2 = block.decoder();
    EXPECT_EQ(drain(*d2, true), entries);
    for (int probe = 0; probe < 50; ++probe) {
      const IndexBlockEntry& e = entries[rng() % n];
      std::string k(e.end_key.view());
      // Raising the last character, '9' to ':' at most, gives a key above this entry but below the
      // next, whose number already differs.
      if (probe % 3 == 1) k.back() = static_cast<char>(k.back() + 1);  // between entries
      // Stored seqnos run from 0 to 999, so 0 rejects every exact match and 1000 accepts every
      // one.
      SeqNo s = rng() % 1001;
      auto first = std::find_if(entries.begin(), entries.end(), [&](const IndexBlockEntry& x) {
        int c = x.end_key.compare(std::string_view(k));
        return c > 0 || (c == 0 && x.seqno < s);
      });
      std::string hi(entries[rng() % n].end_key.view());
      auto upper = std::find_if(entries.begin(), entries.end(),
                                [&](const IndexBlockEntry& x) { return x.end_key.compare(std::string_view(hi)) > 0; });
      // With no greater end key the bound is the last entry, as seek_upper promises. The list is
      // never empty, so stepping back is valid.
      if (upper == entries.end()) --upper;
      auto dec = block.decoder();
      auto r = dec->seek(k, s);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, first != entries.end());
      // Both bounds are set on one decoder, front first, and the upper seek must succeed even when
      // the front seek found nothing.
      ASSERT_TRUE(dec->seek_upper(hi).ok());
      std::vector<IndexBlockEntry> want;
      // The range includes the upper entry itself. It is empty when the front landed beyond the
      // back.
      if (first != entries.end() && first <= upper) want.assign(first, upper + 1);
      EXPECT_EQ(drain(*dec, probe % 2 == 0), want) << k << " " << s << " .. " << hi;
    }
  }
}

TEST(IndexBlock, DamagedBlocksAreErrorValues) {
  std::string good;
  ASSERT_TRUE(IndexBlock::encode_into(&good, std::vector{entry("a", 1, 0, 40), entry("b", 2, 40, 40)}).ok());
  // The trailer is the last 31 bytes, so tr is its first byte and tr - 1 the last byte of the
  // binary index.
  const size_t tr = good.size() - 31;
  struct Case {
    std::string name;
    size_t at;
    char byte;
  };
  // Offset 4 is the first item's key length, after the marker and three one-byte varints; 0x7F
  // claims 127 bytes. At tr - 1 the high byte of the second position changes, turning 6 into
  // 0x7F06.
  const Case cases[] = {
      {"restart interval 2", tr, 2},
      {"restart interval 0", tr, 0},
      {"key length past the items", 4, 0x7F},
      {"restart entry past the items", tr - 1, 0x7F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = good;
    p[c.at] = c.byte;
    IndexBlock block(Block{BlockHeader{}, Slice(p)});
    auto d = block.decoder();
    // Damage may be caught on opening or only when an item is read, and both are accepted as long
    // as the error kind is right.
    if (!d.ok()) {
      EXPECT_EQ(d.error().kind(), TervikErrorKind::kUnrecoverable);
      continue;
    }
    auto s = d->seek("a", 5);
    auto f = d->next();
    // A second decoder lets the backward step start from an untouched back end.
    auto d2 = block.decoder();
    auto b = d2->next_back();
    // A given damaged byte need not lie on every path, so one failure among the three is enough.
    EXPECT_TRUE(!s.ok() || !f.ok() || !b.ok());
    for (auto* e : {s.ok() ? nullptr : &s.error(), f.ok() ? nullptr : &f.error(),
                    b.ok() ? nullptr : &b.error()}) {
      if (e) {
        EXPECT_EQ(e->kind(), TervikErrorKind::kUnrecoverable);
      }
    }
  }
}


// The seek as a plain binary search that parses every probed item in full:
// the first entry with key > k, or key == k and seqno < s, as its index; the
// error of the first damaged probe otherwise.
TervikResult<std::optional<uint32_t>> reference_seek(std::string_view p, std::string_view key,
                                                     SeqNo seqno) {
  ZV_ASSIGN_OR_RETURN(BlockTrailer t, BlockTrailer::parse(p, BlockLayout::kIndex));
  uint32_t lo = 0;
  uint32_t hi = t.restart_count;
  // Everything before lo fails the condition and everything from hi on meets it. With (b, 7) and
  // (d, 3), seeking (b, 7) probes d and sets hi to 1, then probes b, where 7 >= 7 sets lo to 1, so
  // the answer is entry 1.
  while (lo < hi) {
    // Tests compare error texts as well, so the probe order matters: another midpoint could meet a
    // different damaged item first.
    const uint32_t mid = lo + (hi - lo) / 2;
    const char* at = p.data() + t.binary_index_offset + size_t{mid} * t.step_size;
    const uint32_t pos = t.step_size == 2 ? zv::coding::get_u16_le(at) : zv::coding::get_u32_le(at);
    // Checked before parsing, since a damaged index entry can point anywhere.
    if (pos >= t.items_end()) return zv::make_unexpected(corrupt_block("restart position past the items"));
    BlockItem item;
    const char* reason = nullptr;
    ItemParse st = parse_block_item(p, t.items_end(), pos, BlockLayout::kIndex, nullptr, &item, &reason);
    // The end marker is a normal stop for iteration, but a restart position must lead to an item,
    // so here it counts as damage.
    if (st == ItemParse::kEnd) reason = "end marker at a restart position";
    if (st != ItemParse::kItem) return zv::make_unexpected(item_parse_error(st, p, pos, reason));
    const int c = compare_item_key(p, item, key);
    if (c < 0 || (c == 0 && item.seqno >= seqno)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == t.restart_count) return std::optional<uint32_t>();
  return std::optional<uint32_t>(lo);
}

// What a seek answered: the error's text, or whether an entry qualified.
std::string outcome(const TervikResult<bool>& r) {
  return r.ok() ? (*r ? "found" : "none") : r.error().to_string();
}
// The index is reduced to presence so that both result types compare as text; which entry was
// found has to be checked separately.
std::string outcome(const TervikResult<std::optional<uint32_t>>& r) {
  return r.ok() ? (r->has_value() ? "found" : "none") : r.error().to_string();
}

// Entries whose fields sit on every varint width the seek reads past
// (offsets and seqnos of 1 to 10 bytes, sizes of 1 to 5, key lengths of 1 to
// 3), with shared prefixes and several versions of one key.
std::vector<IndexBlockEntry> wide_entries(std::mt19937_64& rng, size_t n) {
  // Neighbouring values straddle varint widths: 127 takes one byte and 128 two, 2^56 - 1 takes
  // eight and 2^56 nine, and the largest takes ten.
  const uint64_t edges[] = {0, 127, 128, 16383, 16384, (1ull << 28) - 1, 1ull << 28,
                            (1ull << 56) - 1, 1ull << 56, (1ull << 63) - 1, ~0ull};
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    // Drawing from about n / 2 numbers makes repeated keys likely, which gives several versions of
    // one key.
    std::string k = "shared/prefix/" + std::to_string(rng() % (n / 2 + 1));
    if (i % 17 == 0) k.append(rng() % 2 ? 16384 : 127, 'x');  // 3- and 1-byte lengths
    if (i % 23 == 0) k.append(128, 'y');
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<IndexBlockEntry> entries;
  SeqNo s = ~0ull;
  for (size_t i = 0; i < n; ++i) {
    // Versions of one key go newest first; a new key starts over.
    if (i > 0 && keys[i] != keys[i - 1]) s = ~0ull;
    // The seqno never rises within a key: it is either capped by an edge value or lowered by up to
    // 999, and the inner min stops it at 0 instead of wrapping.
    s = rng() % 3 == 0 ? std::min(s, edges[rng() % 11]) : s - std::min<SeqNo>(s, rng() % 1000);
    // Taking 1 from the edge 0 wraps to the largest u64, which is still a valid ten-byte offset.
    const uint64_t offset = edges[rng() % 11] - rng() % 2;
    // Only the first seven edges are used, up to 2^28, so the size fits in 32 bits and still
    // reaches five varint bytes.
    const uint32_t size = static_cast<uint32_t>(edges[rng() % 7] + rng() % 2);
    entries.push_back(entry(keys[i], s, offset, size));
  }
  return entries;
}

TEST(IndexBlock, SeekOverEveryFieldWidthMatchesAFullParse) {
  std::mt19937_64 rng(91);
  for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{700}}) {
    SCOPED_TRACE(n);
    const std::vector<IndexBlockEntry> entries = wide_entries(rng, n);
    const IndexBlock block = block_of(entries);
    const std::string_view p = block.block().data.view();
    for (int probe = 0; probe < 400; ++probe) {
      const IndexBlockEntry& e = entries[rng() % n];
      std::string k(e.end_key.view());
      // Appending a zero byte gives the smallest key greater than k.
      if (probe % 4 == 1) k.push_back('\0');        // just above
      if (probe % 4 == 2) k.back() = static_cast<char>(k.back() - 1);  // below
      // On an exact key, the entry's own seqno must skip it, while one more lets it qualify,
      // except that the largest seqno wraps to 0. The other probes use any 64-bit value.
      const SeqNo s = probe % 4 == 3 ? e.seqno + rng() % 2 : rng();
      auto want = reference_seek(p, k, s);
      ASSERT_TRUE(want.ok());
      auto d = block.decoder();
      auto got = d->seek(k, s);
      // The message shows only 40 characters because keys can exceed 16,384 bytes.
      ASSERT_EQ(outcome(got), outcome(want)) << k.substr(0, 40) << " " << s;
      // Presence alone would miss a seek that stops at the wrong entry, so the next entry is
      // compared in full, handle included.
      if (*want) {
        auto first = d->next();
        ASSERT_TRUE(first.ok() && first->has_value());
        EXPECT_EQ(**first, entries[**want]);
      }
    }
  }
}

TEST(IndexBlock, SeekOverDamagedItemsGivesTheFullParsesAnswer) {
  // Every byte of the items, and of the binary index, overwritten with values
  // that end, continue or break a varint and that mark the end.
  std::mt19937_64 rng(5);
  // With twelve entries only one key, that of i = 0, gets the long suffixes, which limits the
  // number of bytes to sweep.
  const std::vector<IndexBlockEntry> entries = wide_entries(rng, 12);
  std::string good;
  ASSERT_TRUE(IndexBlock::encode_into(&good, entries).ok());
  // The bound leaves out the 31-byte trailer, so the stored counts and offsets stay intact.
  for (size_t at = 0; at + 31 < good.size(); ++at) {
    for (char byte : {'\x00', '\x01', '\x7F', '\x80', '\xFF'}) {
      std::string p = good;
      p[at] = byte;
      IndexBlock block(Block{BlockHeader{}, Slice(p)});
      auto d = block.decoder();
      if (!d.ok()) continue;  // the trailer check, not the seek
      // The first, a middle and the last entry send the binary search down different paths, so
      // damage in different items gets probed.
      for (const IndexBlockEntry& e : {entries[0], entries[5], entries[11]}) {
        auto fresh = block.decoder();
        auto got = fresh->seek(e.end_key.view(), e.seqno + 1);
        // Damage that no probe touches must leave the answer unchanged, and damage that one does
        // touch must give the same error text as the full parse.
        ASSERT_EQ(outcome(got), outcome(reference_seek(p, e.end_key.view(), e.seqno + 1)))
            << "byte " << at << " = " << int(static_cast<uint8_t>(byte));
      }
    }
  }
}

}  // namespace
}  // namespace tervik
