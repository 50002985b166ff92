#include "src/search/held_length_cursor.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace zv::search {
namespace {

// The answer a lookup by id alone gives: the entry of `id` when it is held
// once and under `record_key`.
std::optional<uint32_t> by_lookup(const text::DocLenTable& t, NodeId id, std::string_view record_key) {
  const std::optional<uint32_t> at = t.ordinal(id);
  if (!at || t.key(*at) != record_key) return std::nullopt;
  return at;
}

// Postings read in key order over a table of hostile keys (bytes 0x00 and
// 0xFF, lengths around the size an entry holds in place), at steps short
// and past the cursor's run, mixed with postings naming another node, a
// key the table does not hold, or an id held twice: the cursor answers
// every one as a lookup by id and key does.
TEST(HeldLengthCursor, AnswersAsALookupByIdAndKey) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    constexpr size_t kEntries = 3000;
    std::vector<std::string> keys;
    for (size_t i = 0; i < kEntries; ++i) {
      // Ascending: a big-endian number, then hostile bytes of any length.
      std::string k = {static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
      const size_t tail = rng() % 15;
      for (size_t j = 0; j < tail; ++j) k.push_back("\0\xFF~"[rng() % 3]);
      keys.push_back(k);
    }
    std::vector<NodeId> ids(kEntries);
    for (size_t i = 0; i < kEntries; ++i) ids[i] = (NodeId{rng()} << 64) | rng();
    // Some ids share their low word with the next entry's: the tags match.
    for (size_t i = 0; i + 1 < kEntries; i += 97) ids[i + 1] = (ids[i + 1] >> 64 << 64) | (ids[i] & ~uint64_t{0});
    text::DocLenTable table(kEntries);
    for (size_t i = 0; i < kEntries; ++i) table.add(ids[i], keys[i], static_cast<uint32_t>(i));
    table.add(ids[500], "twice", 1);  // entry 500's id is held twice

    // Each posting checked at once, and checked `lag` postings after it
    // was located, as a fill reading ahead checks it.
    for (size_t lag : {0u, 1u, 8u}) {
      for (size_t step : {1u, 2u, 10u, 47u, 49u, 191u, 193u, 300u}) {
        SCOPED_TRACE("lag " + std::to_string(lag) + " step " + std::to_string(step));
        HeldLengthCursor cursor(table);
        struct Located {
          NodeId id;
          std::string key;
          std::optional<uint32_t> guess;
        };
        std::deque<Located> waiting;
        const auto check_oldest = [&] {
          const Located& p = waiting.front();
          ASSERT_EQ(cursor.confirm(p.guess, p.id, p.key), by_lookup(table, p.id, p.key)) << p.key;
          waiting.pop_front();
        };
        for (size_t i = rng() % step; i < kEntries; i += 1 + rng() % (2 * step)) {
          NodeId id = ids[i];
          std::string key = keys[i];
          switch (rng() % 8) {
            case 0: id = ids[(i + 1) % kEntries]; break;  // another node's id
            case 1: key.push_back('\0'); break;           // a key the table lacks
            case 2: id ^= NodeId{1} << 100; break;          // an id the table lacks, its tag held
            default: break;
          }
          if (lag == 0) {
            ASSERT_EQ(cursor.find_ordinal(id, key), by_lookup(table, id, key)) << "entry " << i;
            continue;
          }
          waiting.push_back(Located{id, key, cursor.locate(id)});
          if (waiting.size() > lag) check_oldest();
        }
        while (!waiting.empty()) check_oldest();
      }
    }
  }
}

}  // namespace
}  // namespace zv::search
