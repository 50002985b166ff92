#include "src/text/index_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "src/record/memory_record.h"
#include "src/text/key_limit.h"
#include "src/text/text_postings.h"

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

}  // namespace
}  // namespace zv::text
