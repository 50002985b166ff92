// The engine's posting lists under queries, writers and text rebuilds at
// once: no query fails, and once the writers stop every cached list equals a
// fresh scan and every query equals the one that bypasses the lists.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "src/backends/backend_factory.h"
#include "src/sdk/index_rebuild.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/search/keyword_stage.h"
#include "src/text/posting_cache.h"

namespace zv::search {
namespace {

using HitBits = std::vector<std::pair<std::string, uint32_t>>;

// Returns nullopt on failure, so that callers can tell it from a query without hits. Scores are
// kept as bits to make the comparison exact. The limit of 40 equals the number of keys, k0 to k39,
// so no match is cut off.
std::optional<HitBits> query_bits(StorageEngine& engine, std::string_view text, bool bypass) {
  TextQueryHooks hooks;
  hooks.bypass_caches = bypass;
  auto hits = text_query(engine, "ns", text, {}, 40, &hooks);
  if (!hits.ok()) {
    ADD_FAILURE() << text << ": " << hits.error().message();
    return std::nullopt;
  }
  HitBits out;
  for (const SearchHit& h : *hits) out.emplace_back(h.record.key, std::bit_cast<uint32_t>(h.score));
  return out;
}

class KeywordPostingCacheConcurrent : public sdk_testing::DbFixture {
 protected:
  // Queries beside two writers that never pause and text rebuilds; with
  // `flushes`, a thread also moves the memory tables into tables, so that
  // fills walk tables and memory tables that change under them.
  void queries_beside_writers(bool flushes);
};

TEST_F(KeywordPostingCacheConcurrent, QueriesBesideWritersAndRebuilds) { queries_beside_writers(false); }

TEST_F(KeywordPostingCacheConcurrent, QueriesBesideWritersAndFlushesOverTables) {
  // Set before queries_beside_writers opens the database, since the open is what uses the seams.
  seams.factories = factory_registry();
  queries_beside_writers(true);
}

void KeywordPostingCacheConcurrent::queries_beside_writers(bool flushes) {
  EmbeddedDb db = open_ok();
  std::shared_ptr<StorageEngine> engine = engine_of(db);
  const char* words[] = {"red", "green", "blue", "cyan", "gold", "teal"};
  const auto payload = [&](std::mt19937& rng) {
    std::string p;
    // The bound is drawn again at each check: j = 0 always passes, so there is at least one word,
    // and j = 6 never does, so there are at most six.
    for (int j = 0; j < 1 + static_cast<int>(rng() % 6); ++j) {
      p += words[rng() % 6];
      p += ' ';
    }
    return p;
  };
  const auto input = [](std::string key, std::string payload) {
    MemoryInput in;
    in.ns = "ns";
    in.key = std::move(key);
    in.payload = std::move(payload);
    return in;
  };
  std::mt19937 seed_rng(7);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(db.put(input("k" + std::to_string(i), payload(seed_rng))).ok());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> queries{0};
  // Between here and the joins a fatal assertion must not be used: it would return from the
  // function and destroy joinable threads, which terminates the process.
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // A generator per writer, seeded 1 and 2, because std::mt19937 may not be shared between
      // threads without a lock.
      std::mt19937 rng(w + 1);
      while (!stop.load()) {
        const uint32_t op = rng() % 3;
        std::string error;
        if (op == 0) {
          auto r = db.put(input("k" + std::to_string(rng() % 40), payload(rng)));
          if (!r.ok()) error = r.error().message();
        } else if (op == 1) {
          std::vector<MemoryInput> batch;
          // At most 35, so the four keys end at k39 and stay within the 40 seeded ones.
          // Consecutive numbers also keep a key from appearing twice in the batch.
          const uint32_t first = rng() % 36;
          for (uint32_t k = first; k < first + 4; ++k) {
            batch.push_back(input("k" + std::to_string(k), payload(rng)));
          }
          auto r = db.put_batch(std::move(batch));
          if (!r.ok()) error = r.error().message();
        } else {
          // The key may already be gone through an earlier delete; an error counts as a failure
          // here, so deleting an absent key has to succeed.
          auto r = db.del("ns", "k" + std::to_string(rng() % 40));
          if (!r.ok()) error = r.error().message();
        }
        if (!error.empty()) {
          failures.fetch_add(1);
          ADD_FAILURE() << error;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto r = rebuild_text_index(db);
      if (!r.ok()) {
        failures.fetch_add(1);
        ADD_FAILURE() << r.error().message();
      }
      // A rebuild drops the held lists; the pause gives queries time to fill and use them again
      // before the next one.
      sleep_ms(5);
    }
  });
  if (flushes) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = db.compact_wal();
        if (!r.ok()) {
          failures.fetch_add(1);
          ADD_FAILURE() << r.error().message();
        }
        sleep_ms(2);
      }
    });
  }
  const char* texts[] = {"red", "green blue", "\"red green\"", "gold cyan red", "teal", "blue teal gold"};
  for (int r = 0; r < 8; ++r) {
    threads.emplace_back([&, r] {
      int i = r;
      while (!stop.load()) {
        // i picks both the text (mod 6) and the bypass (mod 5). As 5 and 6 share no factor, 30
        // turns pair each text with both ways: i = 5 bypasses for text 5, i = 10 for text 4.
        ++i;
        if (!query_bits(*engine, texts[i % 6], /*bypass=*/i % 5 == 0)) failures.fetch_add(1);
        queries.fetch_add(1);
      }
    });
  }
  const uint64_t start = monotonic_ns();
  while (monotonic_ns() - start < 1500000000ull && failures.load() == 0) sleep_ms(20);
  stop.store(true);
  // The checks below compare separate reads, which can be equal only once no writer changes the
  // records between them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(queries.load(), 100u);

  // Runs before the final queries, so that it sees the lists the concurrent phase left and not
  // ones filled afterwards.
  auto checked = text::check_posting_cache(*engine->backend, engine->text_stats.postings);
  EXPECT_TRUE(checked.ok()) << checked.error().message();
  for (const char* text : texts) {
    const auto cached = query_bits(*engine, text, false);
    EXPECT_EQ(cached, query_bits(*engine, text, true)) << text;
    // Asked a second time because the first cached query may have had to fill its lists; this one
    // can answer from them.
    EXPECT_EQ(query_bits(*engine, text, false), cached) << text;
  }
  // With no list held at the end, the cached queries would have tested nothing beyond the plain
  // reads.
  EXPECT_GT(engine->text_stats.postings.counts().lists, 0u);
}

}  // namespace
}  // namespace zv::search
