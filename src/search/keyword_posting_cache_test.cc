// The posting lists the engine holds for keyword scoring change nothing a
// query returns: every query run through the lists equals the same query
// with every held structure bypassed (hits, score bits, counters, errors),
// across puts, batches, deletes and rebuilds; the lists follow each write,
// and a fill that raced a write is never kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/backends/backend_factory.h"
#include "src/backends/morva_backend.h"
#include "src/record/node_key.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/index_rebuild.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/search/keyword_stage.h"
#include "src/text/posting_cache.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"

namespace zv::search {
namespace {

struct Outcome {
  std::string error;  // empty on success
  std::vector<std::pair<std::string, uint32_t>> hits;  // key, score bits
  uint64_t queries = 0;  // the counters' moves
  uint64_t scored = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "error '" << o.error << "' queries " << o.queries << " scored " << o.scored << " hits";
  for (const auto& [k, s] : o.hits) os << ' ' << k << ':' << s;
  return os;
}

Outcome query(StorageEngine& engine, std::string_view ns, std::string_view text, bool bypass,
              const FieldMap& filters = {}, uint64_t limit = 100, TextQueryHooks hooks = {}) {
  OperationalCounters& c = OperationalCounters::global();
  const uint64_t q0 = c.text_lexical_queries.read(), s0 = c.text_candidates_scored.read();
  hooks.bypass_caches = bypass;
  auto r = text_query(engine, ns, text, filters, limit, &hooks);
  Outcome out;
  out.queries = c.text_lexical_queries.read() - q0;
  out.scored = c.text_candidates_scored.read() - s0;
  if (!r.ok()) {
    out.error = r.error().message();
    return out;
  }
  for (const SearchHit& h : *r) out.hits.emplace_back(h.record.key, std::bit_cast<uint32_t>(h.score));
  return out;
}

// The query through the lists equals the query that bypasses them, on
// every road.
void expect_equivalent(StorageEngine& engine, std::string_view ns, std::string_view text,
                       const FieldMap& filters = {}, uint64_t limit = 100) {
  const Outcome cached = query(engine, ns, text, false, filters, limit);
  const Outcome plain = query(engine, ns, text, true, filters, limit);
  EXPECT_EQ(cached, plain) << "query '" << text << "' in " << ns;
  EXPECT_EQ(query(engine, ns, text, false, filters, limit), plain) << "again: '" << text << "'";
  TextQueryHooks merged;  // the merge in entry order on lists of any length
  merged.merge_short_lists = true;
  EXPECT_EQ(query(engine, ns, text, false, filters, limit, merged), plain) << "merged: '" << text << "'";
}

void expect_coherent(StorageEngine& engine, const std::string& where) {
  auto checked = text::check_posting_cache(*engine.backend, engine.text_stats.postings);
  EXPECT_TRUE(checked.ok()) << where << ": " << checked.error().message();
}

std::shared_ptr<const text::PostingList> cached_list(StorageEngine& engine, std::string_view ns,
                                                     std::string_view token) {
  for (const auto& e : engine.text_stats.postings.entries()) {
    if (e.ns == ns && e.token == token) return e.list;
  }
  return nullptr;
}

MemoryInput input(std::string ns, std::string key, std::string payload) {
  MemoryInput in;
  in.ns = std::move(ns);
  in.key = std::move(key);
  in.payload = std::move(payload);
  return in;
}

class KeywordPostingCache : public sdk_testing::DbFixture {
 protected:
  void SetUp() override {
    db_.emplace(open_ok());
    engine_ = engine_of(*db_);
  }
  void put(std::string ns, std::string key, std::string payload) {
    auto r = db_->put(input(std::move(ns), std::move(key), std::move(payload)));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  StorageEngine& engine() { return *engine_; }

  std::optional<EmbeddedDb> db_;
  std::shared_ptr<StorageEngine> engine_;
};

// The words and record keys a random model run draws from.
struct Vocabulary {
  std::vector<std::string> common;
  std::vector<std::string> rare;
  std::vector<std::string> keys;
};

Vocabulary plain_vocabulary() {
  Vocabulary v;
  v.common = {"the", "and", "memory"};
  for (int i = 0; i < 30; ++i) v.rare.push_back("w" + std::to_string(i));
  for (int i = 0; i < 30; ++i) v.keys.push_back("k" + std::to_string(i));
  return v;
}

// Words whose bytes break careless code: a token that prefixes another,
// letters that change length when lower-cased, combining marks, a ligature,
// NUL and control bytes inside a word, a long token; and record keys of the
// same kind, one the prefix of another.
Vocabulary hostile_vocabulary() {
  Vocabulary v;
  v.common = {"w1", "\xC4\xB0stanbul", "caf\xC3\xA9"};
  v.rare = {"w10", "w1w", "cafe\xCC\x81", "\xE6\x97\xA5\xE6\x9C\xAC", "na\xC3\xAFve", "\xE1\xBA\x9E" "ig",
            "x\x01y", "\xEF\xAC\x81", std::string("nul\0byte", 8), "\xF0\x9F\x98\x80", "ZZ", "zz",
            "\xE2\x80\x8Bjoin", std::string(300, 'q'), "\"quoted\"", "tab\tword", "\xEF\xBF\xBD"};
  v.keys = {"k1", "k10", "k1\x01", "\xF0\x9F\x98\x80", "caf\xC3\xA9", "cafe\xCC\x81", "/slash", "k 1", "K\xC4\xB0",
            std::string(200, 'k'), "\xE6\x97\xA5", "K1"};
  return v;
}

class KeywordPostingCacheModel : public KeywordPostingCache,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(KeywordPostingCacheModel, EqualsTheBypassedStageOnRandomCorporaAndWrites) {
  const Vocabulary vocabulary = GetParam() ? hostile_vocabulary() : plain_vocabulary();
  const std::vector<std::string>& common = vocabulary.common;
  const std::vector<std::string>& rare = vocabulary.rare;
  const std::vector<std::string>& keys = vocabulary.keys;
  int expired = 0;
  for (const uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    const auto word = [&] {
      return rng() % 3 == 0 ? common[rng() % common.size()] : rare[rng() % rare.size()];
    };
    const auto payload = [&] {
      std::string p;
      const size_t n = 1 + rng() % 12;
      for (size_t i = 0; i < n; ++i) p += word() + (rng() % 7 == 0 ? ". " : " ");
      return p;
    };
    // Expired records go under keys of their own: a put onto an expired
    // record is refused as a collision.
    const auto random_input = [&](bool batch) {
      MemoryInput in = input(rng() % 4 == 0 ? "other" : "ns", keys[rng() % keys.size()], payload());
      if (rng() % 3 == 0) in.metadata = {{"tag", FieldValue::integer(int64_t(rng() % 2))}};
      if (!batch && rng() % 12 == 0) {
        in.key = "e" + std::to_string(expired++);
        in.ttl_ms = 0;  // expired at once
      }
      return in;
    };
    // A record stored with a time to live of 0 is live through its own
    // millisecond: the next query waits it out, so both runs see it expired.
    const auto put_one = [&] {
      MemoryInput in = random_input(false);
      const bool expires = in.ttl_ms.has_value();
      auto stored = db_->put(std::move(in));
      ASSERT_TRUE(stored.ok()) << stored.error().message();
      if (expires) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    for (int i = 0; i < 30; ++i) put_one();
    for (int step = 0; step < 250; ++step) {
      const uint32_t op = rng() % 20;
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (op < 11) {
        std::string q;
        const size_t words = 1 + rng() % 3;
        for (size_t i = 0; i < words; ++i) q += word() + " ";
        if (rng() % 4 == 0) q += "\"" + word() + " " + word() + "\"";
        FieldMap filters;
        if (rng() % 4 == 0) filters = {{"tag", FieldValue::integer(1)}};
        SCOPED_TRACE(where);
        expect_equivalent(engine(), rng() % 4 == 0 ? "other" : "ns", q, filters,
                          rng() % 3 == 0 ? 3 : 100);
        continue;
      }
      if (op < 15) {
        put_one();
        where += " put";
      } else if (op < 17) {
        std::vector<MemoryInput> batch;
        const size_t n = 2 + rng() % 5;
        for (size_t i = 0; i < n; ++i) {
          MemoryInput in = random_input(true);
          // One input per record in a batch: a key twice is refused.
          const bool again = std::any_of(batch.begin(), batch.end(), [&](const MemoryInput& b) {
            return b.ns == in.ns && b.key == in.key;
          });
          if (!again) batch.push_back(std::move(in));
        }
        auto r = db_->put_batch(std::move(batch));
        ASSERT_TRUE(r.ok()) << r.error().message();
        where += " put_batch";
      } else if (op < 19) {
        ASSERT_TRUE(db_->del(rng() % 4 == 0 ? "other" : "ns", keys[rng() % keys.size()]).ok());
        where += " del";
      } else {
        ASSERT_TRUE(rebuild_text_index(*db_).ok());
        where += " rebuild";
      }
      expect_coherent(engine(), where);
    }
    EXPECT_GT(engine().text_stats.postings.counts().hits, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Words, KeywordPostingCacheModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "HostileBytes" : "Plain";
                         });

// The two roads that pick a page's best candidates from held lists without
// scoring every posting: lists naming held lengths merged in their order
// (true), or cut by the bounds of the terms taken rarest first (false).
class KeywordPostingCacheRoads : public KeywordPostingCache,
                                 public ::testing::WithParamInterface<bool> {
 protected:
  // The hooks that send the cached queries down this road and count how
  // often each road skipped work.
  TextQueryHooks road_hooks() {
    TextQueryHooks hooks;
    hooks.no_entry_merge = !GetParam();
    hooks.merge_short_lists = GetParam();
    hooks.held_only_from = [this](std::string_view) { ++cuts_; };
    hooks.last_list_apart = [this](std::string_view) { ++apart_; };
    hooks.looked_up_only_from = [this](std::string_view) { ++looked_up_only_; };
    return hooks;
  }
  // Each road skipped work often enough to be the road tested.
  void expect_road_taken() {
    if (GetParam()) {
      EXPECT_GT(looked_up_only_, 5);
    } else {
      EXPECT_GT(cuts_, 20);
      EXPECT_GT(apart_, 20);
    }
  }

  int cuts_ = 0;
  int apart_ = 0;
  int looked_up_only_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Roads, KeywordPostingCacheRoads, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "MergedInEntryOrder" : "CutByBounds";
                         });

// Past a page's best candidates, the later terms of a query only add to the
// records already held once those outscore all the later terms could give.
// Every order of rare and common words, pages of every size, filters that
// empty the best candidates' page, expired records and writes between the
// queries: the hits, score bits and counters stay those of the bypassed stage.
TEST_P(KeywordPostingCacheRoads, TermsThatCannotChangeTheBestAddOnlyToThemAndChangeNothing) {
  std::mt19937 rng(7);
  std::vector<std::string> vocabulary;
  // Word i appears in about one record in (i + 1), and the rarer words sort
  // first ("w99" is in every record, "w60" in few).
  for (int i = 0; i < 40; ++i) vocabulary.push_back("w" + std::to_string(99 - i));
  const auto payload = [&] {
    std::string p;
    for (size_t w = 0; w < vocabulary.size(); ++w) {
      const uint32_t copies = rng() % (w + 1) == 0 ? 1 + rng() % 3 : 0;
      for (uint32_t c = 0; c < copies; ++c) p += vocabulary[w] + " ";
    }
    return p.empty() ? vocabulary[rng() % vocabulary.size()] : p;
  };
  std::vector<std::string> live;  // an expired key cannot be stored again
  const auto store = [&](std::string key, bool may_expire) {
    MemoryInput in = input("ns", key, payload());
    in.metadata = {{"tag", FieldValue::integer(int64_t(rng() % 50 == 0))}};
    if (may_expire && rng() % 40 == 0) {
      in.ttl_ms = 0;  // expired at once
    } else if (may_expire) {
      live.push_back(key);
    }
    auto stored = db_->put(std::move(in));
    ASSERT_TRUE(stored.ok()) << stored.error().message();
  };
  for (int i = 0; i < 400; ++i) store("r" + std::to_string(i), true);
  // Short records of common words alone, said again and again: they score
  // close to those words' bounds, and only a cut made too early loses them.
  for (int i = 0; i < 40; ++i) {
    std::string p;
    for (uint32_t w = 0, n = 1 + rng() % 3; w < n; ++w) {
      const std::string& word = vocabulary[rng() % 12];
      for (uint32_t c = 0, copies = 1 + rng() % 6; c < copies; ++c) p += word + " ";
    }
    put("ns", "s" + std::to_string(i), p);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the expired ones lapse
  const TextQueryHooks hooks = road_hooks();
  for (int step = 0; step < 300; ++step) {
    // Any words, or a few rarer words first and a few of the short records'
    // words after them.
    std::string q;
    if (rng() % 2 == 0) {
      for (size_t i = 0, n = 2 + rng() % 6; i < n; ++i) q += vocabulary[rng() % vocabulary.size()] + " ";
    } else {
      for (size_t i = 0, n = 1 + rng() % 2; i < n; ++i) q += vocabulary[12 + rng() % 28] + " ";
      for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i) q += vocabulary[rng() % 12] + " ";
    }
    const uint64_t limit = std::vector<uint64_t>{1, 3, 10, 17, 40, 100}[rng() % 6];
    FieldMap filters;
    if (rng() % 5 == 0) filters = {{"tag", FieldValue::integer(1)}};
    const Outcome cached = query(engine(), "ns", q, false, filters, limit, hooks);
    EXPECT_EQ(cached, query(engine(), "ns", q, true, filters, limit)) << q << " limit " << limit;
    if (step % 10 == 9) store(live[rng() % live.size()], false);
  }
  expect_road_taken();
}

// Each road's cut checked against the exhaustive stage on hostile words and
// keys: word w of the vocabulary is in
// about one record in (w + 1), runs of records share one text (ties that
// straddle the page's edge, broken by key), short records of common words
// score at those words' bounds, and the same records go into
// five namespaces in five orders (forward, reversed, shuffled), which must
// answer alike.
TEST_P(KeywordPostingCacheRoads, TheCutEqualsTheExhaustiveStageInEveryInsertionOrder) {
  const Vocabulary hostile = hostile_vocabulary();
  std::vector<std::string> words = hostile.common;
  words.insert(words.end(), hostile.rare.begin(), hostile.rare.end());
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::string>> records;  // key, payload
  std::string shared;
  for (int i = 0; i < 240; ++i) {
    std::string p;
    if (i % 40 < 12 && !shared.empty()) {
      p = shared;  // a run of equal texts
    } else if (i % 40 < 20) {
      // Common words alone at the most copies any record has: these score
      // at those words' bounds, and only a cut made too early loses them.
      for (uint32_t w = 0, n = 1 + rng() % 3; w < n; ++w) {
        const std::string& word = words[rng() % 6];
        p += word + " " + word + " " + word + " ";
      }
    } else {
      for (size_t w = 0; w < words.size(); ++w) {
        if (rng() % (w + 1) != 0) continue;
        for (uint32_t c = 0, copies = 1 + rng() % 3; c < copies; ++c) p += words[w] + " ";
      }
      if (p.empty()) p = words[rng() % words.size()];
      if (i % 40 == 11) shared = p;
    }
    records.emplace_back(hostile.keys[i % hostile.keys.size()] + std::to_string(i), p);
  }
  std::vector<std::string> namespaces;
  for (int order = 0; order < 5; ++order) {
    std::vector<std::pair<std::string, std::string>> in = records;
    if (order == 1) std::reverse(in.begin(), in.end());
    if (order >= 2) std::shuffle(in.begin(), in.end(), rng);
    namespaces.push_back("o" + std::to_string(order));
    // One record in four tagged: a filter on the tag makes a page reach
    // four times as deep into the ranking, to the edge of what the cut keeps.
    const auto record = [&](const std::pair<std::string, std::string>& r) {
      MemoryInput m = input(namespaces.back(), r.first, r.second);
      m.metadata = {{"tag", FieldValue::integer(int64_t(r.first.back() % 4 == 0))}};
      return m;
    };
    for (size_t i = 0; i < in.size(); i += 1 + i % 5) {
      std::vector<MemoryInput> batch;
      for (size_t j = i; j < std::min(in.size(), i + 1 + i % 5); ++j) batch.push_back(record(in[j]));
      if (i % 3 != 0) {
        ASSERT_TRUE(db_->put_batch(std::move(batch)).ok());
        continue;
      }
      for (MemoryInput& m : batch) ASSERT_TRUE(db_->put(std::move(m)).ok());
    }
  }
  const TextQueryHooks hooks = road_hooks();
  for (int step = 0; step < 80; ++step) {
    std::string q;
    if (step % 2 == 0) {
      for (size_t i = 0, n = 2 + rng() % 5; i < n; ++i) q += words[rng() % words.size()] + " ";
    } else {
      q = words[6 + rng() % (words.size() - 6)] + " ";
      for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i) q += words[rng() % 6] + " ";
    }
    if (step % 6 == 0) q = shared;
    if (step % 5 == 4) q = words[rng() % 8];  // one word, often in half the records
    const uint64_t limit = std::vector<uint64_t>{1, 2, 10, 13, 70}[rng() % 5];
    FieldMap filters;
    if (step % 3 != 0) filters = {{"tag", FieldValue::integer(1)}};
    std::optional<Outcome> first;
    for (const std::string& ns : namespaces) {
      const Outcome cut = query(engine(), ns, q, false, filters, limit, hooks);
      const Outcome exhaustive = query(engine(), ns, q, true, filters, limit);
      EXPECT_EQ(cut, exhaustive) << ns << " '" << q << "' limit " << limit;
      if (first) {
        EXPECT_EQ(cut, *first) << ns << " '" << q << "' limit " << limit;
      } else {
        first = cut;
      }
    }
  }
  expect_road_taken();
}

TEST_F(KeywordPostingCache, WritesDropOnlyTheirTokensLists) {
  for (int i = 0; i < 8; ++i) {
    put("ns", "r" + std::to_string(i), "alpha beta " + std::string(size_t(i) + 1, 'x'));
  }
  put("ns", "g", "gamma alpha");
  expect_equivalent(engine(), "ns", "alpha beta gamma");
  ASSERT_NE(cached_list(engine(), "ns", "alpha"), nullptr);

  // An update that only adds a word: r1's length moves in every list of it.
  put("ns", "r1", "alpha beta xx delta");
  expect_coherent(engine(), "update");
  EXPECT_NE(cached_list(engine(), "ns", "gamma"), nullptr);  // r1 holds no gamma
  expect_equivalent(engine(), "ns", "alpha beta gamma");
  auto alpha = cached_list(engine(), "ns", "alpha");
  ASSERT_NE(alpha, nullptr);
  bool seen = false;
  for (size_t i = 0; i < alpha->size(); ++i) {
    if (alpha->key(i) == "r1") {
      EXPECT_EQ(alpha->doc_len(i), 4u);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  // A delete leaves no list naming the record.
  ASSERT_TRUE(db_->del("ns", "r2").ok());
  expect_coherent(engine(), "delete");
  expect_equivalent(engine(), "ns", "alpha beta gamma");
  for (const auto& e : engine().text_stats.postings.entries()) {
    for (size_t i = 0; i < e.list->size(); ++i) EXPECT_NE(e.list->key(i), "r2") << e.token;
  }

  // A put of other words keeps the namespace's lists: hits, no refill.
  const auto before = engine().text_stats.postings.counts();
  put("ns", "z", "zeta");
  expect_coherent(engine(), "other words");
  EXPECT_EQ(query(engine(), "ns", "alpha beta gamma", false).error, "");
  const auto after = engine().text_stats.postings.counts();
  EXPECT_EQ(after.hits, before.hits + 3);
  EXPECT_EQ(after.misses, before.misses);

  // A batch and a rebuild: the check holds after each; the rebuild drops all.
  std::vector<MemoryInput> batch = {input("ns", "r3", "beta only"), input("ns", "n1", "alpha new")};
  ASSERT_TRUE(db_->put_batch(std::move(batch)).ok());
  expect_coherent(engine(), "put_batch");
  expect_equivalent(engine(), "ns", "alpha beta gamma");
  ASSERT_GT(engine().text_stats.postings.counts().lists, 0u);
  ASSERT_TRUE(rebuild_text_index(*db_).ok());
  EXPECT_EQ(engine().text_stats.postings.counts().lists, 0u);
  expect_equivalent(engine(), "ns", "alpha beta gamma");
  expect_coherent(engine(), "rebuild");
  ASSERT_GT(engine().text_stats.postings.counts().lists, 0u);
  ASSERT_TRUE(rebuild_all_indexes(*db_, engine()).ok());
  EXPECT_EQ(engine().text_stats.postings.counts().lists, 0u);
  expect_equivalent(engine(), "ns", "alpha beta gamma");
  expect_coherent(engine(), "all rebuilds");
}

// Lists filled beside the held lengths name their records by entry in that
// table. In every insertion order, with a word repeated past a byte's worth
// of frequency and phrases over it, they answer as the bypassed stage; once a
// write drops the table, the untouched lists still answer from it and count
// its bytes once against the budget.
TEST_F(KeywordPostingCache, ListsNamingHeldLengthsAnswerAsReadsBeforeAndAfterTheirTableGoes) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 40; ++i) {
    std::string payload = "alpha " + std::string(i % 3 == 0 ? "beta " : "") + "w" + std::to_string(i);
    if (i % 5 == 0) payload += " beta alpha";
    records.emplace_back("r" + std::to_string(i), payload);
  }
  std::string repeated;
  for (int i = 0; i < 300; ++i) repeated += "beta ";
  records.emplace_back("many", repeated + "alpha beta");
  const std::vector<std::string> queries = {"alpha", "alpha beta", "beta", "\"alpha beta\"",
                                            "\"beta beta\" alpha", "w3 \"beta alpha\""};
  for (const uint32_t order : {0u, 1u, 2u, 3u}) {
    const std::string ns = "ns" + std::to_string(order);
    SCOPED_TRACE(ns);
    std::vector<size_t> at(records.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    if (order == 1) std::reverse(at.begin(), at.end());
    if (order >= 2) std::shuffle(at.begin(), at.end(), std::mt19937(order));
    for (const size_t i : at) put(ns, records[i].first, records[i].second);
    for (const std::string& q : queries) expect_equivalent(engine(), ns, q);
    for (const char* w : {"alpha", "beta"}) {
      const auto list = cached_list(engine(), ns, w);
      ASSERT_NE(list, nullptr) << w;
      EXPECT_TRUE(list->names_by_entry()) << w;
    }
    // Every list's bytes, and once each table the length cache has dropped.
    const auto expected_bytes = [&] {
      size_t sum = 0;
      std::vector<const text::DocLenTable*> seen;
      for (const auto& e : engine().text_stats.postings.entries()) {
        sum += e.list->bytes();
        const text::DocLenTable* t = e.list->table().get();
        if (t == nullptr || engine().text_stats.doc_len.holds(e.ns, t) ||
            std::find(seen.begin(), seen.end(), t) != seen.end()) {
          continue;
        }
        seen.push_back(t);
        sum += t->bytes();
      }
      return sum;
    };
    EXPECT_EQ(engine().text_stats.postings.counts().bytes, expected_bytes());

    // A write of other words drops the table, not the lists.
    const auto table = cached_list(engine(), ns, "alpha")->table();
    put(ns, "z", "zeta");
    ASSERT_NE(cached_list(engine(), ns, "alpha"), nullptr);
    EXPECT_FALSE(engine().text_stats.doc_len.holds(ns, table.get()));
    EXPECT_EQ(engine().text_stats.postings.counts().bytes, expected_bytes());
    for (const std::string& q : queries) expect_equivalent(engine(), ns, q);
    expect_coherent(engine(), "after the table went");

    // A delete and an update of the repeated record refill from a new table.
    ASSERT_TRUE(db_->del(ns, records[at[0]].first).ok());
    put(ns, "many", repeated + repeated + "alpha");
    for (const std::string& q : queries) expect_equivalent(engine(), ns, q);
    expect_coherent(engine(), "after a delete and an update");
  }
}

// A fill reads the stored postings in one walk over the tables and the
// memory tables at once. Records written in every order, each flushed into a
// table of its own, then overwritten and deleted in later tables and in the
// memory table above them: every list filled from that layering equals the
// bypassed reads, whose versions the tree merges one posting at a time.
class KeywordPostingCacheOnTables : public KeywordPostingCache {
 protected:
  // The key-value engine's own backend, whose tables a fill walks.
  void SetUp() override {
    seams.factories = factory_registry();
    KeywordPostingCache::SetUp();
    ASSERT_NE(dynamic_cast<MorvaBackend*>(engine().backend.get()), nullptr);
  }
};

TEST_F(KeywordPostingCacheOnTables, FillsOverLayeredTablesEqualTheReadsInEveryWriteOrder) {
  const std::vector<std::string> keys = {"k1", "k1\x01", "\xF0\x9F\x98\x80", std::string(200, 'k')};
  const std::vector<std::string> words = {"w1", "w10", "caf\xC3\xA9", "shared"};
  const std::vector<std::string> queries = {"w1", "w10", "caf\xC3\xA9", "shared", "w1 shared",
                                            "w10 caf\xC3\xA9 shared", "\"shared w1\""};
  std::vector<size_t> order = {0, 1, 2, 3};
  int round = 0;
  do {
    const std::string ns = "o" + std::to_string(round++);
    const auto expect_reads = [&](const std::string& where) {
      SCOPED_TRACE(ns + " " + where);
      engine().text_stats.clear();  // every list is filled again
      for (const std::string& q : queries) expect_equivalent(engine(), ns, q);
      expect_coherent(engine(), ns + " " + where);
    };
    // Each record in its own table, in this order.
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t r = order[k];
      put(ns, keys[r], "shared " + words[r] + " shared " + words[(r + 1) % words.size()]);
      ASSERT_TRUE(db_->compact_wal().ok());
    }
    expect_reads("written");
    // The first two overwritten with other words and the third deleted, in a
    // later table.
    put(ns, keys[order[0]], words[order[1]]);
    put(ns, keys[order[1]], "shared shared " + words[order[0]]);
    ASSERT_TRUE(db_->del(ns, keys[order[2]]).ok());
    ASSERT_TRUE(db_->compact_wal().ok());
    expect_reads("overwritten and deleted");
    // Then in the memory table above them: the deleted record back, the
    // last one gone and the first one changed again.
    put(ns, keys[order[2]], words[order[3]] + " shared");
    ASSERT_TRUE(db_->del(ns, keys[order[3]]).ok());
    put(ns, keys[order[0]], "shared " + words[order[0]]);
    expect_reads("changed over the tables");
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(KeywordPostingCache, FailedFillsFailAsBeforeAndCacheNothing) {
  put("ns", "a", "word one");
  put("ns", "b", "word two");
  put("ns", "c", "other one");
  StorageBackend& backend = *engine().backend;
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"garbage posting",
       [&] { ASSERT_TRUE(backend.put(Partition::kTextIndex, text::posting_key("ns", "word", "b"), "\x01\x02").ok()); }},
      {"missing document statistics",
       [&] { ASSERT_TRUE(backend.del(Partition::kTextIndex, text::doc_stats_key("ns", "b")).ok()); }},
      // A fill reads a few postings ahead of their lengths: the earlier
      // posting's fault is still the one reported, either way round.
      {"missing statistics before a garbage posting",
       [&] {
         ASSERT_TRUE(backend.del(Partition::kTextIndex, text::doc_stats_key("ns", "a")).ok());
         ASSERT_TRUE(backend.put(Partition::kTextIndex, text::posting_key("ns", "word", "b"), "\x01\x02").ok());
       }},
      {"a garbage posting before missing statistics",
       [&] {
         ASSERT_TRUE(backend.put(Partition::kTextIndex, text::posting_key("ns", "word", "a"), "\x01\x02").ok());
         ASSERT_TRUE(backend.del(Partition::kTextIndex, text::doc_stats_key("ns", "b")).ok());
       }},
  };
  for (const Damage& d : damages) {
    ASSERT_TRUE(rebuild_text_index(*db_).ok());
    d.apply();
    engine().text_stats.clear();  // a value written around the write path
    for (const char* q : {"word", "word \"word two\"", "one word"}) {
      const Outcome cached = query(engine(), "ns", q, false);
      EXPECT_FALSE(cached.error.empty()) << d.name << ": " << q;
      EXPECT_EQ(cached, query(engine(), "ns", q, true)) << d.name << ": " << q;
      EXPECT_EQ(cached_list(engine(), "ns", "word"), nullptr) << d.name;
    }
    // Lists of undamaged words still fill.
    expect_equivalent(engine(), "ns", "other");
    EXPECT_NE(cached_list(engine(), "ns", "other"), nullptr) << d.name;
  }
}

// The held lengths are looked up in the postings' key order. Statistics
// that name one node under two keys (the first key's entry is then unknown
// to the table, the second one absent), that name a node no key has, or
// that sit under keys no posting has, leave every query as the reads alone
// answer it: the same hits or the same error.
TEST_F(KeywordPostingCache, DamagedStatisticsAnswerAsTheReads) {
  StorageBackend& backend = *engine().backend;
  const auto stats_of = [&](const char* key, const char* node_of, uint32_t len) {
    const std::string value = text::encode_doc_stats(record_node_id("ns", node_of), len);
    ASSERT_TRUE(backend.put(Partition::kTextIndex, text::doc_stats_key("ns", key), value).ok());
  };
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"the last key's node under a later key", [&] { stats_of("k9", "k8", 3); }},
      {"a middle key's node under the next key", [&] { stats_of("k4", "k3", 2); }},
      {"the first key's node under a later key", [&] { stats_of("k5", "k0", 7); }},
      {"a key's statistics naming a node no key has", [&] { stats_of("k6", "elsewhere", 5); }},
      {"statistics without postings around the keys",
       [&] {
         stats_of("a", "a", 1);
         stats_of("k35", "k35", 4);
         stats_of("z", "z", 9);
       }},
  };
  for (const Damage& d : damages) {
    for (int i = 0; i < 10; ++i) {
      put("ns", "k" + std::to_string(i), i % 2 == 0 ? "word even word" : "word odd");
    }
    ASSERT_TRUE(rebuild_text_index(*db_).ok());
    d.apply();
    engine().text_stats.clear();  // a value written around the write path
    for (const char* q : {"word", "even", "odd word", "even \"word even\""}) {
      const Outcome cached = query(engine(), "ns", q, false);
      EXPECT_EQ(cached, query(engine(), "ns", q, true)) << d.name << ": " << q;
      EXPECT_EQ(query(engine(), "ns", q, false), cached) << d.name << ": " << q << " again";
    }
    ASSERT_TRUE(backend.del(Partition::kTextIndex, text::doc_stats_key("ns", "a")).ok());
    ASSERT_TRUE(backend.del(Partition::kTextIndex, text::doc_stats_key("ns", "k35")).ok());
    ASSERT_TRUE(backend.del(Partition::kTextIndex, text::doc_stats_key("ns", "z")).ok());
  }
}

TEST_F(KeywordPostingCache, AFillThatRacedAWriteIsNotKept) {
  for (int i = 0; i < 5; ++i) put("ns", "r" + std::to_string(i), "shared word " + std::to_string(i));
  put("elsewhere", "e", "shared");
  TextQueryHooks hooks;
  int writes = 0;
  hooks.after_list_fill = [&](std::string_view) {
    if (writes++ == 0) put("ns", "late", "unrelated text");
  };
  Outcome first = query(engine(), "ns", "shared", false, {}, 100, hooks);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(cached_list(engine(), "ns", "shared"), nullptr);
  const auto before = engine().text_stats.postings.counts();
  expect_equivalent(engine(), "ns", "shared");
  EXPECT_EQ(engine().text_stats.postings.counts().misses, before.misses + 1);  // read again
  EXPECT_NE(cached_list(engine(), "ns", "shared"), nullptr);

  // A write in another namespace does not keep the list out.
  ASSERT_TRUE(rebuild_text_index(*db_).ok());
  hooks.after_list_fill = [&](std::string_view) { put("elsewhere", "f", "shared more"); };
  EXPECT_EQ(query(engine(), "ns", "shared", false, {}, 100, hooks).error, "");
  EXPECT_NE(cached_list(engine(), "ns", "shared"), nullptr);
  expect_coherent(engine(), "other namespace");
}

TEST_F(KeywordPostingCache, ManyWordsAndNamespacesStayWithinTheBudget) {
  for (int n = 0; n < 4; ++n) {
    for (int i = 0; i < 40; ++i) {
      put("ns" + std::to_string(n), "k" + std::to_string(i),
          "w" + std::to_string(i % 13) + " w" + std::to_string(i % 7) + " common");
    }
  }
  for (int n = 0; n < 4; ++n) {
    for (int w = 0; w < 13; ++w) {
      expect_equivalent(engine(), "ns" + std::to_string(n), "w" + std::to_string(w) + " common");
    }
  }
  const auto counts = engine().text_stats.postings.counts();
  EXPECT_EQ(counts.lists, 4u * 14u);
  EXPECT_LE(counts.bytes, engine().text_stats.postings.budget());
  expect_coherent(engine(), "budget");
}

}  // namespace
}  // namespace zv::search
