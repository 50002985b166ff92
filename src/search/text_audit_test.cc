/*
 * Damages the text index of small databases by writing straight to the engine's backend, then
 * checks what the plain and the deep audit report through the database handle. The table tests
 * open a fresh database for each case, fill it with the same three records, apply one damage and
 * run both audits; the damage table then also repairs and audits again. The remaining tests cover
 * the empty database, an over-long word, refused calls, the repair report and the snippet call.
 * The operational counters are shared by the whole process, so every check of them is made against
 * a value read earlier in the same test.
 */
#include "src/search/text_audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/runtime/operational_counters.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/sdk/testing/probe_backend.h"
#include "src/search/snippet.h"
#include "src/text/text_codecs.h"
#include "src/text/text_index_state.h"
#include "src/text/text_keys.h"

namespace zv::search {
namespace {

using sdk_testing::make_record;
using sdk_testing::put_indexed;

// The counts of a report that the cases compare, plain and deep side by side.
struct Counts {
  // The defaults describe a clean report, so a case names only the counters it expects to differ.
  uint64_t missing = 0, unexpected = 0, value_mismatches = 0, unreadable = 0, mismatches = 0;
  uint64_t position = 0, tf = 0, df = 0, doc_len = 0, logical = 0;
  bool passed = true;
  bool operator==(const Counts&) const = default;
};

// The values are given by position, and all but the last have the same type, so a swap would still
// compile. The order here must follow the declaration order of Counts.
Counts counts_of(const TextIndexAuditReport& r) {
  return Counts{r.missing_entries, r.unexpected_entries, r.value_mismatches,
                r.unreadable_entries, r.mismatches, r.position_errors, r.tf_errors,
                r.df_errors, r.doc_len_errors, r.logical_corruptions, r.passed};
}

// GoogleTest prints both sides of a failed comparison through this operator, which it finds
// because it sits in the namespace of Counts.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "missing " << c.missing << " unexpected " << c.unexpected << " values "
            << c.value_mismatches << " unreadable " << c.unreadable << " mismatches "
            << c.mismatches << " pos " << c.position << " tf " << c.tf << " df " << c.df
            << " doc_len " << c.doc_len << " logical " << c.logical << " passed " << c.passed;
}

const Counts kClean{};

class TextAudit : public sdk_testing::DbFixture {
 protected:
  // Two records of "ns" ("k1" holds alpha twice) and one of "other".
  void fill(StorageEngine& engine) {
    // Word positions count from 0: in "k1" alpha stands at 0 and 2 and beta at 1. Together the
    // three records imply 5 postings, 3 doc stats, 4 term stats and 2 namespace stats, and the
    // expected numbers further down build on this.
    ASSERT_TRUE(put_indexed(engine, make_record("ns", "k1", "alpha beta alpha")).ok());
    ASSERT_TRUE(put_indexed(engine, make_record("ns", "k2", "beta gamma")).ok());
    ASSERT_TRUE(put_indexed(engine, make_record("other", "k1", "delta")).ok());
  }
  static std::string stored(StorageEngine& engine, const std::string& key) {
    auto v = engine.backend->get(Partition::kTextIndex, key);
    EXPECT_TRUE(v.ok() && v->has_value());
    return v.ok() && *v ? **v : std::string();
  }
  // Writes the raw value past the indexing path, so no statistics and no state record follow the
  // change. A failed assertion leaves only this helper; the calling test goes on.
  static void put(StorageEngine& engine, const std::string& key, const std::string& value) {
    ASSERT_TRUE(engine.backend->put(Partition::kTextIndex, key, value).ok());
  }
  // Keeps the fixture's other settings and changes only the directory, so that the cases of a
  // table do not see each other's damage.
  Config config_in(const zv::testing::TempDir& d) const {
    Config c = config;
    c.storage_path = d.path();
    return c;
  }
  // The payload is left empty because the cases count on an id that depends on namespace and key
  // alone. If the text played a part, the "doc length" case would write a foreign id and be
  // counted as logical.
  static NodeId id_of(const std::string& ns, const std::string& key) {
    return make_record(ns, key, "").node_id;
  }
};

TEST_F(TextAudit, DamageTablePlainAndDeep) {
  // The damages of this posting start from its true value: the node of "k1", a term frequency of 2
  // and the positions 0 and 2.
  const std::string k1_alpha = text::posting_key("ns", "alpha", "k1");
  struct Case {
    const char* name;
    std::function<void(StorageEngine&)> damage;
    Counts plain;
    Counts deep;
  };
  // The plain audit compares keys only, so every case that just replaces the value of an expected
  // key stays clean there. A key that is missing or unexpected has no pair of values to compare
  // and therefore leaves value_mismatches at 0, even in the deep audit.
  const std::vector<Case> cases = {
      {"consistent", [](StorageEngine&) {}, kClean, kClean},
      {"extra posting",
       [](StorageEngine& e) {
         // The value decodes well, though no record implies the key, so nothing but unexpected
         // rises. The last case puts an undecodable value under such a key and gets unreadable in
         // addition, still with a single mismatch.
         put(e, text::posting_key("ns", "zzz", "k9"), text::encode_text_posting(7, 1, {0}));
       },
       Counts{.unexpected = 1, .mismatches = 1, .passed = false},
       Counts{.unexpected = 1, .mismatches = 1, .passed = false}},
      {"missing posting",
       [&](StorageEngine& e) { ASSERT_TRUE(e.backend->del(Partition::kTextIndex, k1_alpha).ok()); },
       Counts{.missing = 1, .mismatches = 1, .passed = false},
       Counts{.missing = 1, .mismatches = 1, .passed = false}},
      {"doc length",
       [](StorageEngine& e) {
         // The node id is right and only the length is wrong, 9 instead of the two words of "beta
         // gamma", which keeps the difference in doc_len.
         put(e, text::doc_stats_key("ns", "k2"), text::encode_doc_stats(id_of("ns", "k2"), 9));
       },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .doc_len = 1, .passed = false}},
      {"doc stats of another node",
       [](StorageEngine& e) {
         // Here the length of 2 is right and the node is not. A value that belongs to another node
         // counts as logical, not as a length error.
         put(e, text::doc_stats_key("ns", "k2"), text::encode_doc_stats(12345, 2));
       },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .logical = 1, .passed = false}},
      {"df",
       [](StorageEngine& e) { put(e, text::term_stats_key("ns", "beta"), text::encode_term_stats(5)); },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .df = 1, .passed = false}},
      {"tf",
       [&](StorageEngine& e) {
         // The positions are the true ones, so a frequency of 3 instead of 2 is the only
         // difference.
         put(e, k1_alpha, text::encode_text_posting(id_of("ns", "k1"), 3, {0, 2}));
       },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .tf = 1, .passed = false}},
      {"positions",
       [&](StorageEngine& e) {
         // The frequency stays 2 and only the second position moves from 2 to 1.
         put(e, k1_alpha, text::encode_text_posting(id_of("ns", "k1"), 2, {0, 1}));
       },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .position = 1, .passed = false}},
      {"fewer positions",
       [&](StorageEngine& e) {
         // A list that is too short counts as a position error. The frequency is compared by its
         // stored number, which is still 2, and not by the length of the list.
         put(e, k1_alpha, text::encode_text_posting(id_of("ns", "k1"), 2, {0}));
       },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .position = 1, .passed = false}},
      {"tf and positions",
       [&](StorageEngine& e) {
         // One value with two faults raises both class counters, while value_mismatches and
         // mismatches count the key once. The class counters can therefore add up to more than
         // mismatches.
         put(e, k1_alpha, text::encode_text_posting(id_of("ns", "k1"), 1, {2}));
       },
       kClean,
       Counts{.value_mismatches = 1, .mismatches = 1, .position = 1, .tf = 1, .passed = false}},
      {"posting of another node",
       [&](StorageEngine& e) { put(e, k1_alpha, text::encode_text_posting(999, 2, {0, 2})); },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .logical = 1, .passed = false}},
      {"namespace stats",
       [](StorageEngine& e) {
         // The record count of 2 is right and the other number is not. Namespace statistics have
         // no counter of their own, so the difference goes to logical.
         put(e, text::namespace_stats_key("ns"), text::encode_namespace_stats(2, 99));
       },
       kClean, Counts{.value_mismatches = 1, .mismatches = 1, .logical = 1, .passed = false}},
      {"garbage posting",
       [&](StorageEngine& e) { put(e, k1_alpha, std::string("\xff\xff\xff", 3)); }, kClean,
       Counts{.value_mismatches = 1, .unreadable = 1, .mismatches = 1, .passed = false}},
      {"garbage doc stats",
       [](StorageEngine& e) { put(e, text::doc_stats_key("ns", "k1"), "x"); }, kClean,
       Counts{.value_mismatches = 1, .unreadable = 1, .mismatches = 1, .passed = false}},
      {"garbage under an unexpected key",
       [](StorageEngine& e) { put(e, text::posting_key("ns", "zzz", "k1"), "x"); },
       Counts{.unexpected = 1, .mismatches = 1, .passed = false},
       Counts{.unexpected = 1, .unreadable = 1, .mismatches = 1, .passed = false}},
  };
  for (const Case& c : cases) {
    const std::string sub = c.name;
    // Declared before the database, so the directory is destroyed after it and outlives the open
    // storage.
    zv::testing::TempDir case_dir;
    EmbeddedDb db = open_ok(config_in(case_dir));
    auto engine = engine_of(db);
    fill(*engine);
    c.damage(*engine);
    // Both audits see the same damage, as neither of them heals anything; the repair has to come
    // after them.
    auto plain = db.audit_text_index(std::nullopt);
    auto deep = db.audit_text_index_deep(std::nullopt);
    ASSERT_TRUE(plain.ok() && deep.ok()) << sub;
    EXPECT_EQ(counts_of(*plain), c.plain) << sub;
    EXPECT_EQ(counts_of(*deep), c.deep) << sub;
    EXPECT_FALSE(plain->deep_audit);
    EXPECT_TRUE(deep->deep_audit);
    EXPECT_EQ(plain->status, c.plain.passed ? "ok" : "repair_recommended") << sub;
    EXPECT_EQ(deep->status, c.deep.passed ? "ok" : "repair_recommended") << sub;
    EXPECT_EQ(plain->records_scanned, 3u);
    EXPECT_EQ(plain->namespaces_audited, (std::vector<std::string>{"ns", "other"}));
    // This holds even with a posting missing or added, so the counts in the state record are
    // compared with what the stored records imply, not with the keys found in the partition.
    EXPECT_EQ(plain->state_status, "current") << sub;
    EXPECT_EQ(plain->expected_entries, deep->expected_entries);
    // A repair heals every damage.
    auto repaired = db.repair_text_index();
    ASSERT_TRUE(repaired.ok()) << sub;
    auto after = db.audit_text_index_deep(std::nullopt);
    ASSERT_TRUE(after.ok());
    // The deep audit is the one to ask after the repair, since the plain one would pass over a
    // wrong value that was left behind.
    EXPECT_EQ(counts_of(*after), kClean) << sub;
    EXPECT_EQ(after->actual_entries, after->expected_entries) << sub;
    engine.reset();
    ASSERT_TRUE(db.close().ok());
  }
}

// Leaves the partition whole and changes only the state record. Any status but "current" fails the
// verdict of both audits, yet it adds one to mismatches in the deep audit alone.
TEST_F(TextAudit, StateTable) {
  // The error text comes from the decoder itself, so the last case checks that the audit passes it
  // on and does not depend on its wording.
  auto garbage_message = text::TextIndexState::decode("garbage");
  ASSERT_FALSE(garbage_message.ok());
  struct Case {
    const char* name;
    std::function<void(StorageEngine&)> change;
    std::optional<std::string> ns;
    std::string status;
    uint64_t plain_mismatches;
    uint64_t deep_mismatches;
  };
  // Edits one field of the decoded record and stores it again. The result still decodes, which
  // separates these cases from the undecodable one.
  auto write_state = [](StorageEngine& e, const std::function<void(text::TextIndexState&)>& edit) {
    auto s = text::TextIndexState::read(*e.backend);
    ASSERT_TRUE(s.ok() && s->has_value());
    text::TextIndexState state = **s;
    edit(state);
    ASSERT_TRUE(e.backend->put(Partition::kInternalMetadata, text::kTextIndexStateKey,
                               state.encode()).ok());
  };
  // The counts in the state record cover the whole database, so they are compared only when no
  // namespace is given: 77 records go unnoticed in an audit of "ns". The tokenizer version is
  // checked in either form, which is why that case fails despite its filter.
  const std::vector<Case> cases = {
      {"missing",
       [](StorageEngine& e) {
         ASSERT_TRUE(e.backend->del(Partition::kInternalMetadata, text::kTextIndexStateKey).ok());
       },
       std::nullopt, "missing", 0, 1},
      {"count mismatch",
       [&](StorageEngine& e) { write_state(e, [](auto& s) { s.posting_entries += 1; }); },
       std::nullopt, "count_mismatch", 0, 1},
      {"counts of one namespace are not compared",
       [&](StorageEngine& e) { write_state(e, [](auto& s) { s.record_count = 77; }); },
       std::string("ns"), "current", 0, 0},
      {"tokenizer version 2",
       [&](StorageEngine& e) { write_state(e, [](auto& s) { s.tokenizer_version = 2; }); },
       std::string("ns"), "incompatible", 0, 1},
      {"undecodable",
       [](StorageEngine& e) {
         ASSERT_TRUE(
             e.backend->put(Partition::kInternalMetadata, text::kTextIndexStateKey, "garbage").ok());
       },
       std::nullopt, "decode_error: " + garbage_message.error().message(), 0, 1},
  };
  for (const Case& c : cases) {
    zv::testing::TempDir case_dir;
    EmbeddedDb db = open_ok(config_in(case_dir));
    auto engine = engine_of(db);
    fill(*engine);
    c.change(*engine);
    auto plain = db.audit_text_index(c.ns);
    auto deep = db.audit_text_index_deep(c.ns);
    ASSERT_TRUE(plain.ok() && deep.ok()) << c.name;
    for (const TextIndexAuditReport* r : {&*plain, &*deep}) {
      EXPECT_EQ(r->state_status, c.status) << c.name;
      EXPECT_EQ(r->state_valid, c.status == "current") << c.name;
      // For the plain report this can be false with mismatches at 0, so a caller must read passed
      // or status and not derive the verdict from the counter.
      EXPECT_EQ(r->passed, c.status == "current") << c.name;
      EXPECT_EQ(r->namespace_filter, c.ns) << c.name;
    }
    EXPECT_EQ(plain->mismatches, c.plain_mismatches) << c.name;
    EXPECT_EQ(deep->mismatches, c.deep_mismatches) << c.name;
    engine.reset();
    ASSERT_TRUE(db.close().ok());
  }
}

TEST_F(TextAudit, EmptyDatabaseNamespacesAndScannedNodes) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  auto empty = db.audit_text_index(std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  // The whole report is compared, so each field not set here is checked to have its default, among
  // them the empty list of namespaces and the absent filter.
  TextIndexAuditReport want;
  want.tokenizer = "lowercase-ascii-alnum";
  // The doubled backslash puts the two characters backslash and zero into the text, not a null
  // byte. That gives 9 + 2 + 5 + 2 + 3 = 21 characters.
  want.key_format = "namespace\\0token\\0key";
  want.state_valid = true;
  want.state_status = "current";
  want.passed = true;
  want.status = "ok";
  // The time differs from run to run, so it is copied from the result to take it out of the
  // comparison.
  want.duration_ms = empty->duration_ms;
  EXPECT_EQ(*empty, want);
  EXPECT_EQ(want.schema_version, 3u);
  EXPECT_EQ(want.tokenizer_version, 1u);
  EXPECT_EQ(want.key_format.size(), 21u);

  fill(*engine);
  // A graph node without record fields is scanned but implies nothing.
  ASSERT_TRUE(engine->insert(EngineNode::create(424242)).ok());
  // A valid name without records is no error: the audit lists it as audited, expects nothing and
  // passes.
  auto none = db.audit_text_index_deep("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->namespaces_audited, std::vector<std::string>{"nobody"});
  EXPECT_EQ(none->namespace_filter, "nobody");
  // The three records and the bare node. The filter does not narrow this count, since it covers
  // every stored node.
  EXPECT_EQ(none->records_scanned, 4u);
  EXPECT_EQ(none->expected_entries, 0u);
  EXPECT_EQ(none->actual_entries, 0u);
  EXPECT_TRUE(none->passed);
  auto ns = db.audit_text_index("ns");
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->namespaces_audited, std::vector<std::string>{"ns"});
  EXPECT_EQ(ns->records_scanned, 4u);
  // alpha, beta, gamma postings; two doc stats; three term stats; one ns stats.
  EXPECT_EQ(ns->expected_entries, 4u + 2u + 3u + 1u);
  EXPECT_EQ(ns->actual_entries, ns->expected_entries);
  EXPECT_TRUE(ns->passed);
}

// The indexed write, the audit and the rebuild must all treat a word of 70000 bytes alike, or the
// audit would report it as missing or unexpected. The first round checks what the write left
// behind, the second what the repair rebuilt.
TEST_F(TextAudit, OverLongWordAuditsCleanAndRepairKeepsIt) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  ASSERT_TRUE(put_indexed(*engine, make_record("ns", "long", "short " + std::string(70000, 'w'))).ok());
  for (int round = 0; round < 2; ++round) {
    auto plain = db.audit_text_index(std::nullopt);
    auto deep = db.audit_text_index_deep(std::nullopt);
    ASSERT_TRUE(plain.ok() && deep.ok());
    EXPECT_TRUE(plain->passed) << round;
    EXPECT_EQ(counts_of(*deep), kClean) << round;
    ASSERT_TRUE(db.repair_text_index().ok());
  }
}

TEST_F(TextAudit, Counters) {
  OperationalCounters& c = OperationalCounters::global();
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  fill(*engine);
  // Reads the audit count and the failure count as a pair, so one comparison also shows that the
  // other counter did not move.
  auto snap = [&] {
    return std::make_pair(c.text_consistency_audits.read(),
                          c.text_consistency_audit_failures.read());
  };
  auto before = snap();
  ASSERT_TRUE(db.audit_text_index(std::nullopt).ok());
  EXPECT_EQ(snap(), std::make_pair(before.first + 1, before.second));
  // From here on the verdict fails. The two audits that follow raise both counters by two, which
  // with the passed audit before makes three audits and two failures.
  put(*engine, text::posting_key("ns", "zzz", "k9"), text::encode_text_posting(7, 1, {0}));
  ASSERT_TRUE(db.audit_text_index_deep(std::nullopt).ok());
  ASSERT_TRUE(db.audit_text_index(std::nullopt).ok());
  EXPECT_EQ(snap(), std::make_pair(before.first + 3, before.second + 2));
  // An audit that fails before its verdict counts nothing.
  EXPECT_FALSE(db.audit_text_index("bad ns").ok());
  EXPECT_FALSE(db.audit_text_index_deep("").ok());
  EXPECT_EQ(snap(), std::make_pair(before.first + 3, before.second + 2));

  // Repairs have their own counter; the final comparison shows that the repair left both audit
  // counters as they were.
  const uint64_t repairs = c.text_index_repairs.read();
  ASSERT_TRUE(db.repair_text_index().ok());
  EXPECT_EQ(c.text_index_repairs.read(), repairs + 1);
  ASSERT_TRUE(db.close().ok());
  // A closed database refuses the call before any verdict, so this adds nothing either.
  EXPECT_FALSE(db.audit_text_index(std::nullopt).ok());
  EXPECT_EQ(snap(), std::make_pair(before.first + 3, before.second + 2));
}

TEST_F(TextAudit, RepairCountsEvenWhenItsRebuildFails) {
  std::weak_ptr<sdk_testing::ProbeBackend> probe;
  // Must be set before the database is opened, because the backend is made during the open. The
  // weak pointer lets the test reach that backend without keeping it alive.
  seams.factories = sdk_testing::probe_factory_table(&probe);
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  fill(*engine);
  put(*engine, text::posting_key("ns", "zzz", "k9"), text::encode_text_posting(7, 1, {0}));
  // Set only after the fill and the extra posting, which write to the same partition and would be
  // refused too.
  probe.lock()->refuse_writes_of = Partition::kTextIndex;
  OperationalCounters& c = OperationalCounters::global();
  const uint64_t repairs = c.text_index_repairs.read();
  auto r = db.repair_text_index();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kBackend);
  // The attempt is counted, not the success; the second repair below makes it two.
  EXPECT_EQ(c.text_index_repairs.read(), repairs + 1);
  // With writes allowed again, the next repair has to succeed from whatever state the failed one
  // left.
  probe.lock()->refuse_writes_of.reset();
  auto healed = db.repair_text_index();
  ASSERT_TRUE(healed.ok());
  EXPECT_EQ(c.text_index_repairs.read(), repairs + 2);
}

TEST_F(TextAudit, ErrorsClosedAndReadOnly) {
  {
    // The first database gets a scope of its own because the read-only one below opens the same
    // storage.
    EmbeddedDb db = open_ok();
    fill(*engine_of(db));
    struct NsCase {
      std::string ns;
      std::string message;
    };
    // The names break one rule each: empty, one byte over the limit of 128, and a space. Both
    // audits must give the same message.
    for (const NsCase& n :
         {NsCase{"", "namespace must not be empty"},
          NsCase{std::string(129, 'a'), "namespace must be at most 128 bytes"},
          NsCase{"a b", "namespace may contain only A-Z, a-z, 0-9, '.', '_', '/', '-'"}}) {
      for (bool deep : {false, true}) {
        auto r = deep ? db.audit_text_index_deep(n.ns) : db.audit_text_index(n.ns);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Validation error on namespace: " + n.message);
      }
    }
    ASSERT_TRUE(db.close().ok());
    // "a b" is an invalid name as well, so the error kind shows that the closed handle is noticed
    // before the name is checked.
    for (bool deep : {false, true}) {
      auto r = deep ? db.audit_text_index_deep("a b") : db.audit_text_index("a b");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ZolvaErrorKind::kNotInitialized);
    }
    EXPECT_EQ(db.repair_text_index().error().kind(), ZolvaErrorKind::kNotInitialized);
    // The snippet builder needs no engine.
    EXPECT_EQ(db.generate_snippet("We met in Paris.", "paris?", true),
              snippet::build_snippet("We met in Paris.", "paris?", true));
  }
  Config ro = config;
  ro.read_only = true;
  // Audits stay available in read-only mode, where the repair is refused. They see the three
  // records stored above and must pass.
  EmbeddedDb db = open_ok(ro);
  auto plain = db.audit_text_index(std::nullopt);
  auto deep = db.audit_text_index_deep("ns");
  ASSERT_TRUE(plain.ok() && deep.ok());
  EXPECT_TRUE(plain->passed);
  EXPECT_TRUE(deep->passed);
  OperationalCounters& c = OperationalCounters::global();
  const uint64_t repairs = c.text_index_repairs.read();
  auto refused = db.repair_text_index();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Validation error on read_only: repair_text_index is not available when ZivirOR is "
            "opened read-only");
  // A refused repair never starts and is not counted, unlike one whose rebuild fails.
  EXPECT_EQ(c.text_index_repairs.read(), repairs);
}

TEST_F(TextAudit, RepairReportKeepsTheRepairMark) {
  EmbeddedDb db = open_ok();
  auto engine = engine_of(db);
  fill(*engine);
  // Two records of "ns" hold beta, so a stored 9 is wrong and the deep audit at the end passes
  // only if the repair rewrote it.
  put(*engine, text::term_stats_key("ns", "beta"), text::encode_term_stats(9));
  engine->index_locks.repair_mark.set();
  auto r = db.repair_text_index();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // In order: 3 records, 5 postings, 3 doc stats, 4 term stats (alpha, beta, gamma, delta) and 2
  // namespace stats. The duration is taken from the result because it varies.
  EXPECT_EQ(*r, (TextIndexRepairReport{3, 5, 3, 4, 2, r->duration_ms, true}));
  // A successful repair leaves a mark that was set before it in place, so the mark cannot serve as
  // a sign that no repair has run.
  EXPECT_TRUE(sdk_testing::repair_marked(*engine));
  auto deep = db.audit_text_index_deep(std::nullopt);
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(deep->passed);
}

TEST_F(TextAudit, GenerateSnippetIsTheSnippetBuilder) {
  EmbeddedDb db = open_ok();
  // The inputs cover highlighting on and off, a match with 300 bytes on either side, and a query
  // of blanks only.
  for (const auto& [text, query, hl] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"We met in Paris. It rained.", "paris?", true},
           {"We met in Paris. It rained.", "paris?", false},
           {std::string(300, 'x') + " needle " + std::string(300, 'y'), "needle", true},
           {"nothing", "   ", false}}) {
    EXPECT_EQ(db.generate_snippet(text, query, hl), snippet::build_snippet(text, query, hl));
  }
  auto marked = db.generate_snippet("We met in Paris.", "paris?", true);
  ASSERT_TRUE(marked);
  // The highlight keeps the spelling of the text, not that of the query, and the full stop stays
  // outside the tags.
  EXPECT_NE(marked->find("<strong>Paris</strong>."), std::string::npos);
}

}  // namespace
}  // namespace zv::search
