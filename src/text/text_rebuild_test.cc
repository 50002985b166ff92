/*
 * Exercises the full rebuild and the in-memory collection of the text index against an in-memory
 * backend. Tests turn records into engine nodes, run the rebuild, and then compare the whole
 * text-index partition byte for byte with entries encoded by hand or with the collection's result.
 * The state record and the two statistics caches are checked separately, since neither shows up in
 * that comparison. A random sequence of single record changes ties the incremental path to the
 * same expected bytes. A last table test covers decoding a stored value by the kind of its key.
 */
#include "src/text/text_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "platform/clock.h"
#include "src/backends/backend_kv_service.h"
#include "src/backends/in_memory_backend.h"
#include "src/record/node_key.h"
#include "src/runtime/operational_counters.h"
#include "src/text/text_codecs.h"
#include "src/text/text_index_state.h"
#include "src/text/text_keys.h"
#include "src/text/testing/index_testing.h"

namespace zv::text {
namespace {

using namespace std::string_literals;

using CountingKv = testing::RecordingKv;

MemoryRecord rec(std::string ns, std::string key, std::string payload) {
  return testing::index_record(std::move(ns), std::move(key), std::move(payload));
}

// Each test gets its own empty backend, caches and locks. Seeds and checks go straight to the
// backend, while the rebuild also receives the recording wrapper around that same backend, so both
// see one store.
class TextRebuildTest : public ::testing::Test {
 protected:
  TextIndexTarget target() { return TextIndexTarget{*backend, kv, caches, locks}; }
  // Passes the nodes as an lvalue, which selects the overload that only reads them; the overload
  // that takes them is tested separately below.
  ZolvaResult<TextRebuildStats> rebuild(const std::vector<MemoryRecord>& records) {
    std::vector<EngineNode> nodes;
    for (const auto& r : records) nodes.push_back(r.into_node());
    return rebuild_text_index_from_nodes(target(), nodes, monotonic_ns());
  }
  // Returns the text-index partition alone, in an ordered map, so comparisons don't depend on the
  // scan order. The loop variable hides the fixture's kv member.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    auto pairs = backend->scan_all(Partition::kTextIndex);
    for (auto& kv : *pairs) out.emplace(kv.key, kv.value);
    return out;
  }
  std::shared_ptr<InMemoryBackend> backend = std::make_shared<InMemoryBackend>();
  // Must stay declared after the backend: members are initialised in declaration order, and this
  // one copies the pointer.
  CountingKv kv{backend};
  TextStatsCaches caches;
  IndexLocks locks;
};

TEST_F(TextRebuildTest, EmptyDatabaseWritesOnlyAZeroState) {
  auto s = rebuild({});
  ASSERT_TRUE(s.ok());
  // Nothing to delete and nothing to put means that no batch is sent at all, yet the state is
  // still written, as the read below shows.
  EXPECT_EQ(kv.batches, 0);
  const TextIndexState t = **TextIndexState::read(*backend);
  EXPECT_TRUE(t.is_compatible());
  // The counts are unsigned, so none can cancel another and a zero sum means that each is zero.
  EXPECT_EQ(t.record_count + t.posting_entries + t.doc_stats_entries + t.term_stats_entries +
                t.namespace_stats_entries,
            0u);
}

TEST_F(TextRebuildTest, RebuildReplacesThePartition) {
  // The counter is shared by the whole process, so the test compares the growth since this reading
  // and not the absolute value.
  OperationalCounters& c = OperationalCounters::global();
  const uint64_t written = c.text_postings_written.read();
  // A posting for a token and a record that none of the rebuilt records has; it must be deleted.
  ASSERT_TRUE(backend->put(Partition::kTextIndex, posting_key("ns", "stale", "gone"), "x").ok());
  // Stored bytes before, between and after every rebuilt key, one of them
  // under a rebuilt key with other bytes, and one already current.
  for (const std::string& k : {"\x00"s, "\xff\xff"s, posting_key("ns", "a", "a"), posting_key("ns", "az", "a")}) {
    ASSERT_TRUE(backend->put(Partition::kTextIndex, k, "stale\xff"s).ok());
  }
  // Both a and b contain the token "b", so a df of 2 is exactly what the rebuild derives, and this
  // entry is already right.
  ASSERT_TRUE(backend->put(Partition::kTextIndex, term_stats_key("ns", "b"), encode_term_stats(2)).ok());
  // Both caches start with numbers the records contradict, so a rebuild that failed to empty them
  // would be caught by the lookups at the end.
  caches.term.upsert(term_cache_key("ns", "b"), 99);
  caches.ns.upsert("ns", TextNamespaceStats{9, 9});
  MemoryRecord expired = rec("ns", "old", "");
  expired.expires_at_ms = 1;
  const MemoryRecord a = rec("ns", "a", "a b");
  const MemoryRecord b = rec("ns", "b", "b");
  auto s = rebuild({a, b, expired});
  ASSERT_TRUE(s.ok());
  // The records are a, b and old, hence 3 records and 3 document statistics. Postings are "a" in
  // a, "b" in a and "b" in b; the distinct terms are "a" and "b"; there is one namespace.
  EXPECT_EQ(std::vector<uint64_t>({s->record_count, s->posting_entries, s->doc_stats_entries,
                                   s->term_stats_entries, s->namespace_stats_entries}),
            std::vector<uint64_t>({3, 3, 3, 2, 1}));
  // None of the three postings was stored with its right bytes before, so all three count as
  // written.
  EXPECT_EQ(c.text_postings_written.read(), written + 3);
  // In "a b" the token "b" sits at position 1, counted from 0. Document lengths are token counts,
  // so the namespace holds 3 documents with a total length of 2 + 1 + 0 = 3.
  const std::map<std::string, std::string> want = {
      {posting_key("ns", "a", "a"), encode_text_posting(a.node_id, 1, {0})},
      {posting_key("ns", "b", "a"), encode_text_posting(a.node_id, 1, {1})},
      {posting_key("ns", "b", "b"), encode_text_posting(b.node_id, 1, {0})},
      {doc_stats_key("ns", "a"), encode_doc_stats(a.node_id, 2)},
      {doc_stats_key("ns", "b"), encode_doc_stats(b.node_id, 1)},
      {doc_stats_key("ns", "old"), encode_doc_stats(expired.node_id, 0)},  // expired, empty payload
      {term_stats_key("ns", "a"), encode_term_stats(1)},
      {term_stats_key("ns", "b"), encode_term_stats(2)},
      {namespace_stats_key("ns"), encode_namespace_stats(3, 3)},
  };
  // Equality of the full maps also proves that every stale key is gone, and that the state record
  // lives outside this partition.
  EXPECT_EQ(stored(), want);
  EXPECT_FALSE(caches.term.lookup(term_cache_key("ns", "b")).value);
  EXPECT_FALSE(caches.ns.lookup("ns").value);
  const TextIndexState t = **TextIndexState::read(*backend);
  EXPECT_EQ(t.posting_entries, 3u);
  EXPECT_EQ(t.term_stats_entries, 2u);
}

TEST_F(TextRebuildTest, CollectionWithAFilter) {
  const std::vector<EngineNode> nodes = {rec("ns", "a", "x y").into_node(),
                                         rec("other", "b", "x").into_node()};
  // No node has this namespace: both are still scanned, but nothing is collected.
  auto none = collect_text_index_entries_from_nodes(nodes, "empty");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->records_scanned, 2u);
  EXPECT_EQ(none->record_count + none->posting_entries + none->term_stats_entries, 0u);
  EXPECT_TRUE(none->expected_entries.empty());
  auto one = collect_text_index_entries_from_nodes(nodes, "other");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->record_count, 1u);
  EXPECT_EQ(one->term_stats_entries, 1u);
  EXPECT_EQ(one->namespace_stats_entries, 1u);
  EXPECT_EQ(one->namespaces, (std::set<std::string>{"other"}));
  for (const auto& [k, v] : one->expected_entries) EXPECT_TRUE(key_in_namespace(k, "other"));
}

// Two stored nodes that claim one namespace and key (never written so; a
// crafted node): both count, and on a key both write, the later node in scan
// order wins, whichever way their keys sort.
TEST_F(TextRebuildTest, NodesSharingAKeyLaterWins) {
  // The second pass rebuilds over the entries of the first, because the fixture lives through the
  // whole loop. Swapping the records puts the higher node id first in scan order, so a rule based
  // on ids would fail one pass.
  for (const bool swapped : {false, true}) {
    MemoryRecord first = rec("ns", "k", "a b");
    MemoryRecord second = rec("ns", "k", "b c");
    first.node_id = 7;
    second.node_id = 9;
    if (swapped) std::swap(first, second);
    auto s = rebuild({rec("ns", "j", "b"), first, rec("ns", "l", "b"), second});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->record_count, 4u);
    // One posting each for j and l and two for each k node make 6, although the partition ends up
    // with only five distinct posting keys: both k nodes write the one for "b".
    EXPECT_EQ(s->posting_entries, 6u);
    std::map<std::string, std::string> got = stored();
    // The winner's position of "b" tells the two payloads apart: 0 in "b c", 1 in "a b".
    const uint32_t b_at = second.payload == "b c" ? 0 : 1;
    EXPECT_EQ(got[posting_key("ns", "b", "k")], encode_text_posting(second.node_id, 1, {b_at}))
        << swapped;
    EXPECT_EQ(got[doc_stats_key("ns", "k")], encode_doc_stats(second.node_id, 2)) << swapped;
    // All four nodes contain "b", and their lengths 1 + 2 + 1 + 2 give the total of 6 below.
    // Statistics add up over both k nodes even though one document entry replaces the other.
    EXPECT_EQ(got[term_stats_key("ns", "b")], encode_term_stats(4)) << swapped;
    EXPECT_EQ(got[namespace_stats_key("ns")], encode_namespace_stats(4, 6)) << swapped;
  }
}

// Random changes applied one by one leave exactly the entries a collection
// (and so a rebuild) derives from the final records, over-long tokens too.
TEST_F(TextRebuildTest, IncrementalChangesEqualTheCollectionByteForByte) {
  // A zero state over an empty partition, so that the counts compared later come from the changes
  // alone.
  ASSERT_TRUE(TextIndexState::write(kv, TextIndexState::create(0, 0, 0, 0, 0)).ok());
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"red", "green", "blue", "sky", "sea", "Sky",
                                          std::string(65600, 'w'), "a1", "zz"};
  std::map<std::string, MemoryRecord> live;  // key -> record
  for (int step = 0; step < 400; ++step) {
    // "n" is a prefix of the others: its keys sort between theirs by bytes.
    const std::string ns = std::array<const char*, 4>{"n1", "n", "n2", "n1"}[rng() % 4];
    const std::string key = "k" + std::to_string(rng() % 25);
    const std::string id = ns + '\0' + key;
    auto it = live.find(id);
    // Points into the map, so the map may be altered only after the change has been applied. A
    // null old record means an insert, a null new one a delete.
    MemoryRecord* old = it == live.end() ? nullptr : &it->second;
    if (old != nullptr && rng() % 4 == 0) {
      ASSERT_TRUE(apply_record_change(target(), old, nullptr).ok());
      live.erase(it);
      continue;
    }
    std::string payload;
    // Zero to five words, repeats allowed, so empty payloads and several positions in one posting
    // both occur.
    for (int i = rng() % 6; i > 0; --i) payload += words[rng() % words.size()] + " ";
    MemoryRecord r = rec(ns, key, payload);
    ASSERT_TRUE(apply_record_change(target(), old, &r).ok());
    live.insert_or_assign(id, std::move(r));
  }
  std::vector<EngineNode> nodes;
  for (const auto& [id, r] : live) nodes.push_back(r.into_node());
  // A scan hands records over in id order, not key order.
  std::shuffle(nodes.begin(), nodes.end(), rng);
  auto collected = collect_text_index_entries_from_nodes(nodes, std::nullopt);
  ASSERT_TRUE(collected.ok());
  EXPECT_EQ(stored(), collected->expected_entries);
  const TextIndexState incremental = **TextIndexState::read(*backend);
  EXPECT_EQ(incremental.record_count, collected->record_count);
  EXPECT_EQ(incremental.posting_entries, collected->posting_entries);
  EXPECT_EQ(incremental.term_stats_entries, collected->term_stats_entries);
  EXPECT_EQ(incremental.namespace_stats_entries, collected->namespace_stats_entries);
  // A rebuild right after changes nothing but the build time.
  ASSERT_TRUE(rebuild_text_index_from_nodes(target(), nodes, monotonic_ns()).ok());
  EXPECT_EQ(stored(), collected->expected_entries);
  TextIndexState rebuilt = **TextIndexState::read(*backend);
  // The build time is the one field allowed to differ, so it is levelled before the states are
  // compared whole.
  rebuilt.built_at_ms = incremental.built_at_ms;
  EXPECT_EQ(rebuilt, incremental);
  // Into an emptied partition the rebuild writes every entry, the same bytes.
  std::vector<BatchOp> clear;
  // Deletes the index entries only; the state record stays, and the rebuild must refill the
  // partition regardless of it.
  for (const auto& [k, v] : stored()) clear.push_back(BatchOp::del(Partition::kTextIndex, k));
  ASSERT_TRUE(backend->write_batch(std::move(clear)).ok());
  ASSERT_TRUE(rebuild_text_index_from_nodes(target(), nodes, monotonic_ns()).ok());
  EXPECT_EQ(stored(), collected->expected_entries);
  rebuilt = **TextIndexState::read(*backend);
  rebuilt.built_at_ms = incremental.built_at_ms;
  EXPECT_EQ(rebuilt, incremental);
  // A rebuild that takes the nodes writes the same, and leaves none held.
  clear.clear();
  for (const auto& [k, v] : stored()) clear.push_back(BatchOp::del(Partition::kTextIndex, k));
  ASSERT_TRUE(backend->write_batch(std::move(clear)).ok());
  std::vector<EngineNode> taken = nodes;
  ASSERT_TRUE(rebuild_text_index_from_nodes(target(), std::move(taken), monotonic_ns()).ok());
  // Reading the vector after the move is deliberate: the move is only a cast, so it is empty only
  // if the rebuild really took the contents.
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(stored(), collected->expected_entries);
  rebuilt = **TextIndexState::read(*backend);
  rebuilt.built_at_ms = incremental.built_at_ms;
  EXPECT_EQ(rebuilt, incremental);
}

TEST(ValueDecodesForKey, ByKeyKind) {
  const std::string marker(kStatsMarker);
  struct Case {
    std::string key;
    std::string value;
    bool want;
  };
  // The key alone picks the decoder. "short" lacks the statistics marker and so counts as a
  // posting key, while the marker followed by "xyz" is no known kind and fails with either value.
  const Case cases[] = {
      {posting_key("ns", "t", "k"), encode_text_posting(1, 1, {0}), true},
      {posting_key("ns", "t", "k"), "", false},
      {"short", encode_text_posting(1, 1, {}), true},
      {doc_stats_key("ns", "k"), encode_doc_stats(1, 2), true},
      {doc_stats_key("ns", "k"), "\x80", false},
      {term_stats_key("ns", "t"), encode_term_stats(3), true},
      {namespace_stats_key("ns"), encode_namespace_stats(1, 2), true},
      {namespace_stats_key("ns"), encode_term_stats(1), false},
      {marker + "xyz", encode_term_stats(1), false},
      {marker + "xyz", encode_text_posting(1, 1, {}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(value_decodes_for_key(c.key, c.value), c.want) << c.key;
}

}  // namespace
}  // namespace zv::text
