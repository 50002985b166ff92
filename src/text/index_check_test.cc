#include "src/text/index_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <utility>

#include "platform/log.h"
#include "src/backends/testing/morva_factory.h"
#include "src/record/memory_record.h"
#include "src/record/node_codec.h"
#include "src/text/key_limit.h"
#include "src/text/text_keys.h"
#include "src/text/text_postings.h"
#include "src/text/text_rebuild.h"

namespace zv::text {
namespace {

MemoryRecord record(std::string ns, std::string key, std::string payload) {
  MemoryRecord r;
  r.ns = std::move(ns);
  r.key = std::move(key);
  r.payload = std::move(payload);
  r.node_id = make_node_id(std::hash<std::string>{}(r.ns), std::hash<std::string>{}(r.key));
  return r;
}

// The entries a record change would write, counted from the postings it
// builds: what the check's expected counts must equal.
ExpectedIndexCounts written(const std::vector<MemoryRecord>& records) {
  ExpectedIndexCounts out;
  std::set<std::pair<std::string, std::string>> terms;
  std::set<std::string> namespaces;
  for (const MemoryRecord& r : records) {
    ++out.text_records;
    ++out.live_records;
    namespaces.insert(r.ns);
    const IndexedTokens tokens = indexed_tokens(r.ns, r.key, r.payload);
    out.postings += tokens.terms.size();
    for (const IndexedTokens::Term& t : tokens.terms) terms.emplace(r.ns, std::string(tokens.token(t)));
  }
  out.term_stats = terms.size();
  out.namespace_stats = namespaces.size();
  return out;
}

// Repeated tokens within and across records and namespaces, case and the
// characters that lower-case into a token, and a key so long that only the
// shortest tokens of its record fit an index key (the same tokens fit under
// another record's short key).
TEST(ExpectedIndexCounts, EqualTheEntriesTheRecordsWriteInEveryOrder) {
  const std::string long_key(kMaxIndexKeyBytes - 6, 'k');
  std::vector<MemoryRecord> records = {
      record("a", "k1", "the cat the CAT tHe dog"),
      record("a", "k2", "dog bird the \xE2\x84\xAA" "elvin kelvin"),
      record("b", "k1", "the the the"),
      record("a", long_key, "ab abc ab abcd zz the"),
      record("b", "k3", "abc abcd \xC4\xB0stanbul i\xCC\x87" "x ,,, "),
      record("a", "k4", ""),
  };
  std::sort(records.begin(), records.end(),
            [](const MemoryRecord& x, const MemoryRecord& y) { return x.key < y.key || (x.key == y.key && x.ns < y.ns); });
  const ExpectedIndexCounts want = written(records);
  ASSERT_GT(want.postings, 0u);
  int orders = 0;
  do {
    std::vector<EngineNode> nodes;
    for (const MemoryRecord& r : records) nodes.push_back(r.into_node());
    const ExpectedIndexCounts got = count_expected_entries(nodes, 0);
    SCOPED_TRACE(orders);
    EXPECT_EQ(got.text_records, want.text_records);
    EXPECT_EQ(got.live_records, want.live_records);
    EXPECT_EQ(got.postings, want.postings);
    EXPECT_EQ(got.term_stats, want.term_stats);
    EXPECT_EQ(got.namespace_stats, want.namespace_stats);
    ++orders;
  } while (std::next_permutation(records.begin(), records.end(), [](const MemoryRecord& x, const MemoryRecord& y) {
    return x.key < y.key || (x.key == y.key && x.ns < y.ns);
  }));
  EXPECT_EQ(orders, 720);
}

// Counting a stored node from its scanned entries gives what counting its
// record gives, and the token counts equal the entries the record change
// writes: over NULs and non-ASCII in namespaces, keys and payloads, more
// distinct tokens than a namespace's first table holds, expired, dead and
// sparse records, and values whose reading warns.
TEST(ExpectedIndexCounts, StoredEntriesCountWhatTheRecordsCount) {
  std::mt19937_64 rng(74);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string namespaces[] = {"a", std::string("n\0\xC3\xBF", 4), "\xEF\xBF\xBF", std::string(300, 'z')};
  const std::string words[] = {"the", "THE", "\xE2\x84\xAA" "elvin", std::string("x\0y", 3), "\xEF\xBF\xBF" "ab",
                               "\xC4\xB0i", std::string(kMaxIndexKeyBytes, 'q'), "ab", "a1b2"};
  auto payload = [&] {
    std::string out;
    for (size_t i = pick(40); i > 0; --i) {
      out += pick(4) == 0 ? "w" + std::to_string(pick(3000)) : words[pick(std::size(words))];
      out += pick(4) == 0 ? std::string("\xC3\xBF") : std::string(1, " ,\n"[pick(3)]);
    }
    return out;
  };
  const uint64_t now = 1'000'000;
  ExpectedIndexCounter stored(now);
  ExpectedIndexCounter decoded(now);
  std::vector<MemoryRecord> texts;
  for (int i = 0; i < 3000; ++i) {
    MemoryRecord r = record(namespaces[pick(std::size(namespaces))],
                            pick(8) == 0 ? std::string(pick(600), 'k') + std::to_string(i) : "k" + std::to_string(i),
                            payload());
    r.created_at_ms = r.updated_at_ms = r.version = 1;
    if (pick(5) == 0) r.expires_at_ms = pick(2) ? now - 1 : now + 1;
    if (pick(7) == 0) r.sparse_vector = SparseVector{{1, 0.5f}, {9, 2.0f}};
    EngineNode node = r.into_node();
    if (pick(9) == 0) node.fields.insert_or_assign(std::string(kZolvaConfidenceClass), FieldValue::string("odd"));
    if (pick(9) == 0) node.fields.insert_or_assign(std::string(kZolvaSparseVector), FieldValue::list_float({1}));
    if (pick(15) == 0) node.fields.erase(std::string(kZolvaCreatedAt));
    if (pick(15) == 0) node.flags = kNodeFlagAlive | kNodeFlagDeleted;
    std::string bytes;
    encode_node_metadata(NodeMetadata{node.fields, {}, 0, std::nullopt}, &bytes);
    std::vector<FieldEntryView> entries;
    ASSERT_TRUE(scan_node_metadata(bytes, &entries).ok());
    log::CaptureSink quiet(log::Level::kWarn);
    stored.add_stored(entries, node.id, node.flags, node.confidence_score);
    decoded.add(node);
    if (std::optional<MemoryRecord> t = MemoryRecord::from_node(node, false)) texts.push_back(std::move(*t));
  }
  const ExpectedIndexCounts got = stored.finish();
  const ExpectedIndexCounts want = decoded.finish();
  const ExpectedIndexCounts written_counts = written(texts);
  ASSERT_GT(got.expired_entries.size(), 0u);
  ASSERT_GT(got.sparse_postings, 0u);
  ASSERT_GT(got.term_stats, 3000u);
  EXPECT_EQ(got.text_records, written_counts.text_records);
  EXPECT_EQ(got.postings, written_counts.postings);
  EXPECT_EQ(got.term_stats, written_counts.term_stats);
  EXPECT_EQ(got.namespace_stats, written_counts.namespace_stats);
  EXPECT_EQ(got.text_records, want.text_records);
  EXPECT_EQ(got.live_records, want.live_records);
  EXPECT_EQ(got.postings, want.postings);
  EXPECT_EQ(got.term_stats, want.term_stats);
  EXPECT_EQ(got.namespace_stats, want.namespace_stats);
  EXPECT_EQ(got.sparse_postings, want.sparse_postings);
  EXPECT_EQ(got.live_entry_digest, want.live_entry_digest);
  EXPECT_EQ(got.expired_entries, want.expired_entries);
  EXPECT_EQ(got.expired_overflow, want.expired_overflow);
}

// Tokens that differ in one byte only, at every place of tokens of 1 to 40
// bytes, and tokens that are prefixes of one another: each is a distinct
// term, however its bytes fall into words, and a repeat within a record
// (upper-cased, or spelled by a character that lower-cases into a token
// byte) is counted once. Hundreds of terms per namespace, so the tally
// grows while records reuse its terms.
TEST(ExpectedIndexCounts, TokensDifferingInOneByteAreDistinctTerms) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> tokens;
  for (size_t len = 1; len <= 40; ++len) {
    std::string base;
    for (size_t i = 0; i < len; ++i) base.push_back(alphabet[(i * 7) % alphabet.size()]);
    tokens.push_back(base);
    for (size_t at = 0; at < len; ++at) {
      std::string one_off = base;
      one_off[at] = one_off[at] == 'q' ? 'r' : 'q';
      tokens.push_back(one_off);
    }
  }
  std::mt19937_64 rng(16);
  std::vector<MemoryRecord> records;
  for (int i = 0; i < 60; ++i) {
    std::string payload;
    for (int k = 0; k < 40; ++k) {
      std::string t = tokens[rng() % tokens.size()];
      if (const size_t at = t.find('k'); at != std::string::npos && rng() % 2 == 0)
        t.replace(at, 1, "\xE2\x84\xAA");
      if (rng() % 4 == 0) {
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      payload += t;
      payload += " ,."[rng() % 3];
    }
    records.push_back(record(i % 3 == 0 ? "b" : "a", "k" + std::to_string(i), payload));
  }
  const ExpectedIndexCounts want = written(records);
  ASSERT_GT(want.term_stats, 700u);
  std::vector<EngineNode> nodes;
  for (const MemoryRecord& r : records) nodes.push_back(r.into_node());
  const ExpectedIndexCounts got = count_expected_entries(nodes, 0);
  EXPECT_EQ(got.postings, want.postings);
  EXPECT_EQ(got.term_stats, want.term_stats);
  EXPECT_EQ(got.namespace_stats, want.namespace_stats);
}

// The counts of the index partitions over the key-value engine's backend
// (read by walking the stored blocks) equal those of a full read of every
// pair, through overwrites and deletes of keys and values with hostile
// bytes (0x00, 0xFF, long shared prefixes), flushes into tables (several
// runs, which its compactions merge) and reopens.
TEST(IndexPartitionCounts, EqualAFullReadOfThePairs) {
  zv::testing::TempDir dir;
  std::shared_ptr<MorvaBackend> b = zv::testing::open_morva(dir.path());
  ASSERT_NE(b, nullptr);
  std::mt19937_64 rng(7);
  const std::string hostile[] = {std::string("a\0b", 3), "\xFF\xFE", std::string(40, 'n'), "\xC3\xA9t\xC3\xA9"};
  auto word = [&] { return hostile[rng() % 4] + std::to_string(rng() % 50); };
  auto text_key = [&] {
    switch (rng() % 4) {
      case 0: return doc_stats_key(word(), word());
      case 1: return term_stats_key(word(), word());
      case 2: return namespace_stats_key(word());
      default: return posting_key(word(), word(), word());
    }
  };
  auto value = [&] { return std::string(rng() % 300, "\0x\xFF"[rng() % 3]); };
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 300; ++i) {
      const uint64_t r = rng() % 10;
      if (r < 6) {
        ASSERT_TRUE(b->put(Partition::kTextIndex, text_key(), value()).ok());
        ASSERT_TRUE(b->put(Partition::kNamespaceIndex, word() + std::string(1, '\0') + word(), value()).ok());
        ASSERT_TRUE(b->put(Partition::kPayloadIndex, word(), value()).ok());
      } else {
        // Keys drawn again: some exist and leave, some never did.
        ASSERT_TRUE(b->del(Partition::kTextIndex, text_key()).ok());
        ASSERT_TRUE(b->del(Partition::kNamespaceIndex, word() + std::string(1, '\0') + word()).ok());
        ASSERT_TRUE(b->del(Partition::kPayloadIndex, word()).ok());
      }
    }
    if (round % 3 != 2) {
      ASSERT_TRUE(b->flush().ok());
    }
    if (round % 4 == 3) {
      b.reset();
      b = zv::testing::open_morva(dir.path());
      ASSERT_NE(b, nullptr);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    StoredTextCounts want_text;
    const std::vector<KvPair> text_pairs = b->scan_all(Partition::kTextIndex).value();
    for (const KvPair& kv : text_pairs) {
      switch (classify_text_key(kv.key)) {
        case TextKeyKind::kPosting: ++want_text.postings; break;
        case TextKeyKind::kDocStats: ++want_text.doc_stats; break;
        case TextKeyKind::kTermStats: ++want_text.term_stats; break;
        case TextKeyKind::kNamespaceStats: ++want_text.namespace_stats; break;
        case TextKeyKind::kOtherStats: ++want_text.other_stats; break;
      }
    }
    const StoredTextCounts got_text = count_stored_text_entries(*b).value();
    EXPECT_EQ(got_text.postings, want_text.postings);
    EXPECT_EQ(got_text.doc_stats, want_text.doc_stats);
    EXPECT_EQ(got_text.term_stats, want_text.term_stats);
    EXPECT_EQ(got_text.namespace_stats, want_text.namespace_stats);
    EXPECT_EQ(got_text.other_stats, want_text.other_stats);
    EXPECT_EQ(count_pairs(*b, Partition::kPayloadIndex).value(), b->scan_all(Partition::kPayloadIndex)->size());
    NamespaceEntryCounts want_ns;
    const std::vector<KvPair> ns_pairs = b->scan_all(Partition::kNamespaceIndex).value();
    for (const KvPair& kv : ns_pairs) {
      ++want_ns.entries;
      want_ns.digest += namespace_entry_digest(kv.key, kv.value);
    }
    const NamespaceEntryCounts got_ns = count_namespace_entries(*b).value();
    EXPECT_EQ(got_ns.entries, want_ns.entries);
    EXPECT_EQ(got_ns.digest, want_ns.digest);
  }
}

}  // namespace
}  // namespace zv::text
