/*
 * Checks the stored text index against the entries that the engine's records should produce. The
 * expected entries are collected first, then the stored partition is read and sorted, and one
 * merge walk over both counts the differences in the report. A deep audit also compares values and
 * sorts each difference by kind. Without a snapshot, a write between the two reads can show up as
 * a difference. The index itself is not changed here; only the report and the global audit
 * counters are.
 */
#include "src/search/text_audit.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/elapsed_ms.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/record_index.h"
#include "src/text/index_check.h"
#include "src/text/text_codecs.h"
#include "src/text/text_keys.h"
#include "src/text/text_rebuild.h"
#include "src/text/text_tokenizer.h"

namespace zv::search {
namespace {

using ExpectedMap = std::map<std::string, std::string>;

// The partition's pairs that belong to the namespace (all without one), in
// ascending key order with equal keys collapsed to the first.
ZolvaResult<std::vector<KvPair>> stored_text_entries(StorageEngine& engine,
                                                     std::optional<std::string_view> ns) {
  // The whole partition is read even for a single namespace; the filter is applied afterwards.
  ZV_ASSIGN_OR_RETURN(std::vector<KvPair> pairs, engine.backend->scan_all(Partition::kTextIndex));
  if (ns) {
    std::erase_if(pairs, [&](const KvPair& p) { return !text::key_in_namespace(p.key, *ns); });
  }
  auto by_key = [](const KvPair& a, const KvPair& b) { return a.key < b.key; };
  // The merge walk needs ascending keys. A scan already in order costs only this check, and the
  // stable sort keeps equal keys in scan order, so the first one scanned survives below.
  if (!std::is_sorted(pairs.begin(), pairs.end(), by_key)) {
    std::stable_sort(pairs.begin(), pairs.end(), by_key);
  }
  // A repeated key would otherwise match once and then count as unexpected.
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const KvPair& a, const KvPair& b) { return a.key == b.key; }),
              pairs.end());
  return pairs;
}

// The typed comparison of an expected and a stored value whose bytes differ
// and whose stored side decodes as its key's kind.
void classify_value_difference(std::string_view key, std::string_view expected,
                               std::string_view stored, TextIndexAuditReport& r) {
  // The caller has already counted the value mismatch; this only adds the finer counter. If either
  // side fails to decode, nothing more is added.
  switch (text::classify_text_key(key)) {
    // Expected length 12 against a stored 10 is a length error. Equal lengths with differing bytes
    // count as a logical corruption.
    case text::TextKeyKind::kDocStats: {
      auto e = text::decode_doc_stats(expected);
      auto s = text::decode_doc_stats(stored);
      if (!e.ok() || !s.ok()) return;
      (e->doc_len == s->doc_len ? r.logical_corruptions : r.doc_len_errors) += 1;
      return;
    }
    case text::TextKeyKind::kTermStats: {
      auto e = text::decode_term_stats(expected);
      auto s = text::decode_term_stats(stored);
      if (!e.ok() || !s.ok()) return;
      (e->df == s->df ? r.logical_corruptions : r.df_errors) += 1;
      return;
    }
    // These kinds are not decoded here: differing bytes alone make a logical corruption.
    case text::TextKeyKind::kNamespaceStats:
    case text::TextKeyKind::kOtherStats:
      r.logical_corruptions += 1;
      return;
    case text::TextKeyKind::kPosting: {
      auto e = text::decode_text_posting(expected);
      auto s = text::decode_text_posting(stored);
      if (!e.ok() || !s.ok()) return;
      // One posting can raise both counters: frequency 2 at positions 0 and 4 against frequency 3
      // at 0, 4 and 9 adds a frequency and a position error for a single value mismatch.
      const bool tf_differs = e->term_frequency != s->term_frequency;
      const bool positions_differ = e->positions != s->positions;
      if (tf_differs) r.tf_errors += 1;
      if (positions_differ) r.position_errors += 1;
      if (!tf_differs && !positions_differ) r.logical_corruptions += 1;
      return;
    }
  }
}

// Walks the expected and the stored entries side by side (both in key
// order): counts missing and unexpected keys and, when deep, compares the
// values of the keys on both sides.
void compare_entries(const ExpectedMap& expected, const std::vector<KvPair>& stored, bool deep,
                     TextIndexAuditReport& r) {
  // Expected a, b, d against stored b, c, d gives a missing, c unexpected, and b and d compared.
  auto e = expected.begin();
  auto s = stored.begin();
  while (e != expected.end() || s != stored.end()) {
    // The end of the stored side is tested first, so that s is not dereferenced there; the loop
    // condition then guarantees that e is valid.
    if (s == stored.end() || (e != expected.end() && e->first < s->key)) {
      r.missing_entries += 1;
      ++e;
    } else if (e == expected.end() || s->key < e->first) {
      r.unexpected_entries += 1;
      // Counted in addition to the unexpected entry, not instead of it.
      if (deep && !text::value_decodes_for_key(s->key, s->value)) r.unreadable_entries += 1;
      ++s;
    } else {
      // Equal bytes are accepted without decoding.
      if (deep && e->second != s->value) {
        r.value_mismatches += 1;
        if (!text::value_decodes_for_key(s->key, s->value)) {
          r.unreadable_entries += 1;
        } else {
          classify_value_difference(s->key, e->second, s->value, r);
        }
      }
      ++e;
      ++s;
    }
  }
}

}  // namespace

// A failed collection or scan returns its error at once, before any counter moves.
ZolvaResult<TextIndexAuditReport> audit_text_index(StorageEngine& engine,
                                                   std::optional<std::string_view> ns, bool deep) {
  const uint64_t start_ns = monotonic_ns();
  ZV_ASSIGN_OR_RETURN(text::TextIndexExpectedEntries expected,
                      collect_text_index_entries(engine, ns));
  TextIndexAuditReport r;
  r.schema_version = text::kTextIndexSchemaVersion;
  r.tokenizer = std::string(text::kTokenizerName);
  r.tokenizer_version = text::kTokenizerVersion;
  r.key_format = std::string(text::kTextKeyFormat);
  if (ns) r.namespace_filter = std::string(*ns);
  r.deep_audit = deep;
  text::TextIndexStatus state;
  // The plain audit reads the state before the partition, the deep one
  // after; either way without a snapshot.
  if (!deep) {
    state = text::text_index_state_status(*engine.backend, expected, ns.has_value());
  }
  ZV_ASSIGN_OR_RETURN(std::vector<KvPair> stored, stored_text_entries(engine, ns));
  compare_entries(expected.expected_entries, stored, deep, r);
  if (deep) state = text::text_index_state_status(*engine.backend, expected, ns.has_value());

  r.records_scanned = expected.records_scanned;
  r.expected_entries = expected.expected_entries.size();
  // Counted after the namespace filter and the removal of repeated keys.
  r.actual_entries = stored.size();
  r.namespaces_audited.assign(expected.namespaces.begin(), expected.namespaces.end());
  // A namespace without expected entries is still named when it was asked for.
  if (r.namespaces_audited.empty() && ns) r.namespaces_audited.emplace_back(*ns);
  r.state_valid = state.state_valid;
  r.state_status = std::move(state.state_status);
  r.duration_ms = whole_ms_since(start_ns);
  if (deep) {
    // An invalid state adds one mismatch in a deep audit. In a plain one it fails the audit but
    // leaves the count: with all entries matching, deep reports 1 and plain 0, and neither passes.
    // The unreadable and per-kind counters stay out of the sum, because their entries are already
    // in it.
    r.mismatches = r.missing_entries + r.value_mismatches + r.unexpected_entries +
                   (r.state_valid ? 0 : 1);
    r.passed = r.mismatches == 0;
  } else {
    r.mismatches = r.missing_entries + r.unexpected_entries;
    r.passed = r.mismatches == 0 && r.state_valid;
  }
  r.status = r.passed ? "ok" : "repair_recommended";

  OperationalCounters& counters = OperationalCounters::global();
  // Failed audits count here too, so the failure counter is a subset of this one.
  counters.text_consistency_audits.add(1);
  if (!r.passed) counters.text_consistency_audit_failures.add(1);
  return r;
}

}  // namespace zv::search
