// The report dicts fed with reports Python cannot produce: a failing deep
// audit, hits with and without ranks and snippets, a fusion report, metrics
// at the ends of their range.
#include <gtest/gtest.h>

#include <limits>

#include "python/src/embedded_python_testing.h"
#include "python/src/report_dicts.h"

namespace zv::py {
namespace {

// The cases bind each finished dict to the Python global d and judge it with Python expressions,
// so key order, None and the difference between False and 0 are tested by Python's own rules.
class ReportDictsTest : public testing::EmbeddedPython {};

TEST_F(ReportDictsTest, FailingAuditKeepsEveryCountInOrder) {
  TextIndexAuditReport r;
  r.tokenizer = "lowercase-ascii-alnum";
  // The doubled backslashes put a backslash and a zero digit into the string, not a NUL byte, so
  // its length is 9 + 2 + 5 + 2 + 3 = 21.
  r.key_format = "namespace\\0token\\0key";
  r.namespace_filter = "docs";
  r.namespaces_audited = {"docs"};
  r.records_scanned = 3;
  r.expected_entries = 9;
  r.actual_entries = 8;
  r.missing_entries = 1;
  r.mismatches = 1;
  r.deep_audit = true;
  r.tf_errors = 2;
  // The largest 64-bit value shows up a conversion through a signed type, which would turn it into
  // -1.
  r.logical_corruptions = std::numeric_limits<uint64_t>::max();
  r.state_valid = true;
  r.state_status = "current";
  r.status = "repair_recommended";
  PyResult<PyRef> dict = audit_report_to_dict(r);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  // Iterating a dict yields its keys in insertion order, so this one comparison catches a missing,
  // extra or misplaced key.
  EXPECT_TRUE(truth(
      "list(d) == ['schema_version', 'tokenizer', 'tokenizer_version', 'key_format', 'namespace_filter', "
      "'namespaces_audited', 'records_scanned', 'expected_entries', 'actual_entries', 'missing_entries', "
      "'unexpected_entries', 'value_mismatches', 'unreadable_entries', 'mismatches', 'deep_audit', "
      "'position_errors', 'tf_errors', 'df_errors', 'doc_len_errors', 'logical_corruptions', 'state_valid', "
      "'state_status', 'duration_ms', 'passed', 'status']"));
  // passed is not assigned above, so the dict shows what the report gives by itself; the test with
  // "is" demands a real bool, where == would also accept 0.
  EXPECT_TRUE(truth("d['missing_entries'] == 1 and d['mismatches'] == 1 and d['passed'] is False"));
  EXPECT_TRUE(truth("d['status'] == 'repair_recommended' and d['deep_audit'] is True"));
  EXPECT_TRUE(truth("d['tf_errors'] == 2 and d['logical_corruptions'] == 2**64 - 1"));
  // The text is unescaped twice: C++ turns four backslashes into two, and Python turns those into
  // one, which matches the single backslash in the report.
  EXPECT_TRUE(truth("d['key_format'] == 'namespace\\\\0token\\\\0key' and len(d['key_format']) == 21"));
  EXPECT_TRUE(truth("d['namespace_filter'] == 'docs' and d['schema_version'] == 3"));
  // An absent filter keeps its key and reads as None, so callers can index it without a membership
  // test.
  r.namespace_filter.reset();
  dict = audit_report_to_dict(r);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("d['namespace_filter'] is None"));
}

TEST_F(ReportDictsTest, ExplanationRanksSnippetsAndFusion) {
  SearchExplanation e;
  e.route = "hybrid";
  HitExplanation ranked;
  // The explicit length 4 keeps the embedded NUL; built from the bare literal, the string would
  // end after ns.
  ranked.identity = std::string("ns\0k", 4);
  ranked.score = 0.5f;
  // The byte 0xFF cannot occur in UTF-8, so the snippet must come out with U+FFFD in its place
  // instead of raising.
  ranked.snippet = "a \xFF snippet";
  ranked.matched_tokens = {"paris"};
  // 1.25 and the score 0.5 are exact in binary, so widening float to double leaves them equal to
  // Python's literals.
  ranked.bm25_terms = {{"paris", 2, 7, 10, 1.25f}};
  ranked.rrf_text_rank = 1;
  ranked.rrf_vector_rank = 3;
  e.hits = {ranked, HitExplanation{}};
  e.fusion_report = fusion::FusionReport{4, 5, 7, 60};
  PyResult<PyRef> dict = explain_to_dict(e);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("list(d) == ['route', 'hits', 'fusion_report'] and d['route'] == 'hybrid'"));
  EXPECT_TRUE(truth("d['fusion_report'] == {'text_candidates': 4, 'vector_candidates': 5, "
                    "'fused_candidates': 7, 'rrf_k': 60}"));
  EXPECT_TRUE(truth("d['hits'][0]['identity'] == 'ns\\x00k' and d['hits'][0]['score'] == 0.5"));
  EXPECT_TRUE(truth("d['hits'][0]['snippet'] == 'a \\ufffd snippet'"));
  EXPECT_TRUE(truth("d['hits'][0]['bm25_terms'] == [{'token': 'paris', 'tf': 2, 'df': 7, 'doc_len': 10, "
                    "'contribution': 1.25}]"));
  EXPECT_TRUE(truth("(d['hits'][0]['rrf_text_rank'], d['hits'][0]['rrf_vector_rank']) == (1, 3)"));
  EXPECT_TRUE(truth("d['hits'][1]['snippet'] is None and d['hits'][1]['rrf_text_rank'] is None "
                    "and d['hits'][1]['rrf_vector_rank'] is None and d['hits'][1]['bm25_terms'] == []"));
  e.fusion_report.reset();
  e.hits.clear();
  dict = explain_to_dict(e);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("d == {'route': 'hybrid', 'hits': [], 'fusion_report': None}"));
}

TEST_F(ReportDictsTest, MetricsRebuildRepairAndExport) {
  sdk::OperationalMetrics m;
  m.startup_ms = std::numeric_limits<uint64_t>::max();
  m.mmap_resident_bytes = 4096;
  PyResult<PyRef> dict = metrics_to_dict(m);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("len(d) == 37 and d['startup_ms'] == 2**64 - 1 and d['mmap_resident_bytes'] == 4096"));
  EXPECT_TRUE(truth("all(v is None for k, v in d.items() if k.startswith('jemalloc_'))"));

  // Distinct numbers make two swapped fields visible. success gets a separate identity test
  // because a list comparison would accept 0 for False.
  sdk::RebuildReport rebuild{1, 2, 3, 4, 5, "idx", false};
  dict = rebuild_report_to_dict(rebuild);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("list(d.values()) == [1, 2, 3, 4, 5, 'idx', False] and d['success'] is False"));

  TextIndexRepairReport repair{1, 2, 3, 4, 5, 6, true};
  dict = repair_report_to_dict(repair);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("list(d.items()) == [('record_count', 1), ('posting_entries', 2), "
                    "('doc_stats_entries', 3), ('term_stats_entries', 4), ('namespace_stats_entries', 5), "
                    "('duration_ms', 6), ('success', True)]"));

  ExportReport exported{2, {"a", "b"}, "/tmp/x", 9};
  dict = export_report_to_dict(exported);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("list(d.items()) == [('records_exported', 2), ('namespaces', ['a', 'b']), "
                    "('path', '/tmp/x'), ('duration_ms', 9)]"));
}

}  // namespace
}  // namespace zv::py
