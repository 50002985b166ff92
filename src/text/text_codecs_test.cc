#include "src/text/text_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "src/text/index_codec_error.h"

namespace zv::text {
namespace {

using namespace std::string_literals;

TEST(TextCodecs, GoldenBytes) {
  EXPECT_EQ(encode_text_posting(1, 2, {0, 300}), "\x01\x02\x02\x00\xAC\x02"s);
  EXPECT_EQ(encode_doc_stats(300, 3), "\xAC\x02\x03"s);
  EXPECT_EQ(encode_term_stats(5), "\x05"s);
  EXPECT_EQ(encode_namespace_stats(2, 7), "\x02\x07"s);
}

TEST(TextCodecs, RoundTripsAtTheLimits) {
  const NodeId big = ~NodeId{0};
  TextPosting p{big, 0xFFFFFFFFu, {0, 1, 0xFFFFFFFFu}};
  auto dp = decode_text_posting(encode_text_posting(p.node_id, p.term_frequency, p.positions));
  ASSERT_TRUE(dp.ok());
  EXPECT_EQ(*dp, p);
  auto head = decode_text_posting(encode_text_posting(p.node_id, p.term_frequency, p.positions), false);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, (TextPosting{big, 0xFFFFFFFFu, {}}));
  auto dd = decode_doc_stats(encode_doc_stats(big, 0xFFFFFFFFu));
  ASSERT_TRUE(dd.ok());
  EXPECT_EQ(*dd, (TextDocStats{big, 0xFFFFFFFFu}));
  auto dt = decode_term_stats(encode_term_stats(~uint64_t{0}));
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(dt->df, ~uint64_t{0});
  auto dn = decode_namespace_stats(encode_namespace_stats(~uint64_t{0}, 1));
  ASSERT_TRUE(dn.ok());
  EXPECT_EQ(*dn, (TextNamespaceStats{~uint64_t{0}, 1}));
  // Bytes after the last field are ignored.
  auto extra = decode_term_stats("\x07garbage"s);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->df, 7u);
}

TEST(TextCodecs, DecodeErrorsCarryTheirLabelAndText) {
  const std::string kEnd = "Hit the end of buffer, expected more data";
  const std::string kVarint =
      "Found a varint that didn't terminate. Is the usize too big for this platform?";
  struct Case {
    std::string name;
    ZolvaError error;
    std::string inner;
  };
  auto err = [](auto r) { return r.error(); };
  const Case cases[] = {
      {"posting cut after count", err(decode_text_posting("\x01\x02\x02"s)),
       "text posting decode error: " + kEnd},
      {"posting empty", err(decode_text_posting("")), "text posting decode error: " + kEnd},
      // A u32 whose fifth byte exceeds 0x0F.
      {"tf too wide", err(decode_text_posting("\x01\xFF\xFF\xFF\xFF\x10\x00"s)),
       "text posting decode error: " + kVarint},
      // Positions left out of the result are still read in full.
      {"positions dropped, cut after count", err(decode_text_posting("\x01\x02\x02\x00"s, false)),
       "text posting decode error: " + kEnd},
      {"positions dropped, position too wide",
       err(decode_text_posting("\x01\x01\x02\x00\xFF\xFF\xFF\xFF\x10"s, false)),
       "text posting decode error: " + kVarint},
      {"u128 too long", err(decode_doc_stats(std::string(19, '\xFF') + "\x00"s)),
       "text doc stats decode error: " + kVarint},
      {"doc stats cut", err(decode_doc_stats("\xAC\x02"s)), "text doc stats decode error: " + kEnd},
      {"term stats empty", err(decode_term_stats("")), "text term stats decode error: " + kEnd},
      {"u64 too long", err(decode_term_stats(std::string(10, '\xFF') + "\x01"s)),
       "text term stats decode error: " + kVarint},
      {"ns stats cut", err(decode_namespace_stats("\x02"s)),
       "text namespace stats decode error: " + kEnd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), ZolvaErrorKind::kSerialization) << c.name;
    EXPECT_EQ(c.error.message(), "Serialization error: " + c.inner) << c.name;
  }
}

// Values on both sides of every varint width, so that the short forms read
// in place and the long ones read by the general loop give the same
// postings, and every cut of their bytes fails the same way.
TEST(TextCodecs, EveryVarintWidthRoundTripsAndEveryCutFails) {
  const std::vector<NodeId> ids = {0, 127, 128, 16383, 16384, ~uint64_t{0}, NodeId{1} << 64, ~NodeId{0}};
  const std::vector<uint32_t> values = {0, 127, 128, 16383, 16384, 0xFFFFFFFFu};
  for (NodeId id : ids) {
    for (uint32_t v : values) {
      const TextPosting p{id, v, {v, 0, v, 300}};
      const std::string bytes = encode_text_posting(p.node_id, p.term_frequency, p.positions);
      auto full = decode_text_posting(bytes);
      ASSERT_TRUE(full.ok());
      EXPECT_EQ(*full, p);
      auto head = decode_text_posting(bytes, false);
      ASSERT_TRUE(head.ok());
      EXPECT_EQ(*head, (TextPosting{id, v, {}}));
      const std::string stats = encode_doc_stats(id, v);
      auto ds = decode_doc_stats(stats);
      ASSERT_TRUE(ds.ok());
      EXPECT_EQ(*ds, (TextDocStats{id, v}));
      for (size_t n = 0; n < bytes.size(); ++n) {
        for (bool keep : {true, false}) {
          auto cut = decode_text_posting(bytes.substr(0, n), keep);
          ASSERT_FALSE(cut.ok()) << n;
          EXPECT_EQ(cut.error().message(),
                    "Serialization error: text posting decode error: Hit the end of buffer, expected "
                    "more data");
        }
      }
      for (size_t n = 0; n < stats.size(); ++n) EXPECT_FALSE(decode_doc_stats(stats.substr(0, n)).ok()) << n;
    }
  }
}

// Ids are read eight bytes at a time when enough bytes follow (by each
// reader of postings and of statistics, with the processor's bit extraction
// where it has it). Every varint width of a 128-bit id, a 19th byte at and past
// the two bits it may hold, and varints that run on past 19 bytes, each
// followed by short and long tails, read as a byte-by-byte model of the
// varint reads them.
TEST(TextCodecs, IdsOfEveryWidthReadAsTheByteModelReadsThem) {
  // The id at the front of `bytes`, or none where it does not read.
  const auto model_id = [](const std::string& bytes) -> std::optional<NodeId> {
    NodeId v = 0;
    for (size_t i = 0; i < 19 && i < bytes.size(); ++i) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      if (i == 18 && b > 0x03) return std::nullopt;
      v |= NodeId{b & 0x7Fu} << (7 * i);
      if (b < 0x80) return v;
    }
    return std::nullopt;
  };
  std::mt19937_64 rng(19);
  std::vector<std::string> fronts;
  for (unsigned width = 1; width <= 19; ++width) {
    for (int round = 0; round < 40; ++round) {
      NodeId id = (NodeId{rng()} << 64) | rng();
      if (width < 19) id >>= 128 - 7 * width;
      id |= NodeId{1} << (std::min(127u, 7 * width - 1));  // the last byte holds a bit
      fronts.push_back(encode_text_posting(id, 0, {}).substr(0, width));
    }
  }
  for (unsigned last = 0; last < 0x100; last += 1 + last / 8) {
    fronts.push_back(std::string(18, '\xFF') + static_cast<char>(last));
  }
  fronts.push_back(std::string(24, '\x80'));
  for (const std::string& front : fronts) {
    const std::optional<NodeId> want = model_id(front);
    const std::string tails[] = {"\x02\x02\x05\x07", "\x01\x01\x09" + std::string(30, '\0')};
    for (const std::string& tail : tails) {
      auto got = decode_text_posting(front + tail);
      ASSERT_EQ(got.ok(), want.has_value()) << ::testing::PrintToString(front) << " +" << tail.size();
      auto stats = decode_doc_stats(front + tail);
      ASSERT_EQ(stats.ok(), want.has_value()) << ::testing::PrintToString(front);
      if (!want) continue;
      EXPECT_TRUE(stats->node_id == *want) << ::testing::PrintToString(front);
      EXPECT_EQ(stats->doc_len, static_cast<uint8_t>(tail[0]));
      EXPECT_TRUE(got->node_id == *want) << ::testing::PrintToString(front);
      EXPECT_EQ(got->term_frequency, static_cast<uint8_t>(tail[0]));
      auto head = decode_posting_head(front + tail);
      ASSERT_TRUE(head.ok());
      EXPECT_TRUE(head->node_id == *want);
      uint32_t room[4];
      NodeId id = 0;
      uint32_t tf = 0;
      size_t count = 0;
      ASSERT_TRUE(decode_posting_in_place(front + tail, &id, &tf, room, &count));
      EXPECT_TRUE(id == *want) << ::testing::PrintToString(front);
      EXPECT_EQ(std::vector<uint32_t>(room, room + count), got->positions);
      // Cut inside the id, with bytes that would end it lying right past
      // the cut in memory (as the next entry of a block does): a reader
      // looking past its value would find an id there; every one refuses.
      const std::string whole = front + tail;
      const size_t width = whole.size() - tail.size();
      for (size_t n = 0; n < width; ++n) {
        const std::string memory = whole.substr(0, n) + std::string(24, '\x01');
        const std::string_view cut(memory.data(), n);
        EXPECT_FALSE(decode_text_posting(cut).ok()) << ::testing::PrintToString(front) << " cut " << n;
        EXPECT_FALSE(decode_posting_head(cut).ok()) << n;
        EXPECT_FALSE(decode_doc_stats(cut).ok()) << n;
        EXPECT_FALSE(decode_posting_in_place(cut, &id, &tf, room, &count)) << n;
      }
    }
  }
}

TEST(TextCodecs, HugePositionCountReservesNothing) {
  // A count of 2^64 - 1 with two positions present: trusting it would throw
  // from the reservation; it fails at the end of input instead.
  auto r = decode_text_posting("\x01\x02"s + std::string(9, '\xFF') + "\x01\x00\x01"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Serialization error: text posting decode error: Hit the end of buffer, expected more "
            "data");
}

// The id-and-frequency reader skips positions a word at a time; it must
// accept and refuse exactly what the full reader does. The reader into
// fixed room may refuse more (too many positions for the room), but what it
// reads is what the full reader reads. Postings of every position width (a
// fifth byte past 32 bits included), counts above and below what is there,
// trailing bytes, and random bytes flipped or cut.
TEST(TextCodecs, HeadAndInPlaceReadersAgreeWithTheFullReader) {
  std::mt19937_64 rng(7);
  auto varint = [](std::string* out, uint64_t v) {
    while (v >= 0x80) {
      out->push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out->push_back(static_cast<char>(v));
  };
  const uint64_t widths[] = {0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFFF};
  size_t accepted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string b;
    varint(&b, rng() % 3 == 0 ? rng() : rng() % 300);
    varint(&b, rng() % 50);
    const uint64_t count = rng() % 40;
    const uint64_t present = rng() % 4 == 0 ? rng() % 45 : count;
    varint(&b, count);
    for (uint64_t i = 0; i < present; ++i) {
      // Mostly short positions, now and then a wide one.
      const uint64_t w = rng() % 8 == 0 ? widths[rng() % 6] : widths[rng() % 2];
      varint(&b, rng() % (w + 1));
    }
    for (uint64_t t = rng() % 12; t > 0 && rng() % 2 == 0; --t) b.push_back(static_cast<char>(rng()));
    if (rng() % 3 == 0 && !b.empty()) b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
    if (rng() % 5 == 0) b.resize(rng() % (b.size() + 1));
    auto head = decode_posting_head(b);
    auto full = decode_text_posting(b, /*keep_positions=*/false);
    ASSERT_EQ(head.ok(), full.ok()) << round;
    // Room for fewer, as many and more positions than most postings hold;
    // the room past the count read stays untouched.
    for (const size_t room : {size_t{0}, size_t{8}, size_t{45}}) {
      std::vector<uint32_t> held(room + 1, 0xABABABABu);
      NodeId id = 0;
      uint32_t tf = 0;
      size_t count = 0;
      const bool read =
          decode_posting_in_place(b, &id, &tf, std::span<uint32_t>(held.data(), room), &count);
      auto positions = decode_text_posting(b);
      ASSERT_EQ(positions.ok(), full.ok()) << round;
      if (!full.ok() || positions->positions.size() > room) {
        EXPECT_FALSE(read) << round << " room " << room;
        continue;
      }
      // Within the room, only a posting the full reader refuses is refused.
      ASSERT_TRUE(read) << round << " room " << room;
      EXPECT_TRUE(id == full->node_id) << round;
      EXPECT_EQ(tf, full->term_frequency) << round;
      EXPECT_EQ(held[room], 0xABABABABu) << round;
      held.resize(count);
      EXPECT_EQ(held, positions->positions) << round;
    }
    if (full.ok()) {
      EXPECT_EQ(head->node_id, full->node_id);
      EXPECT_EQ(head->term_frequency, full->term_frequency);
      ++accepted;
    } else {
      EXPECT_EQ(head.error().message(), full.error().message());
      ++refused;
    }
  }
  // Both roads were taken often.
  EXPECT_GT(accepted, 5000u);
  EXPECT_GT(refused, 2000u);
}

}  // namespace
}  // namespace zv::text
