// The handle's search diagnostics: the explanation report, the text index
// audits and repair, and the snippet builder for any text.
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/index_rebuild.h"
#include "src/sdk/span_fields.h"
#include "src/search/explain_report.h"
#include "src/search/handle_search.h"
#include "src/search/snippet.h"
#include "src/search/text_audit.h"

namespace zv {
namespace {

constexpr const char* kDiagnosticsLogTarget = "zolva::sdk::search";
constexpr std::string_view kRepairReadOnlyReason =
    "repair_text_index is not available when ZivirOR is opened read-only";

// An absent namespace is logged as the text "None", so in the span it looks the same as a
// namespace of that name.
log::Fields namespace_span_fields(std::optional<std::string_view> ns) {
  return span_fields([&] {
    return log::Fields{{"namespace", ns ? std::string(*ns) : std::string("None")}};
  });
}

// Shared body of both audits. The engine is fetched before the namespace is checked, so when both
// would fail the caller sees the engine's error. The local shared_ptr keeps the engine alive until
// the audit returns. Without a namespace the check is skipped and the empty optional is passed on.
ZolvaResult<TextIndexAuditReport> audit_through(const EmbeddedDb& db,
                                                std::optional<std::string_view> ns, bool deep) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
  if (ns) ZV_TRY(validate_namespace(*ns));
  return search::audit_text_index(*engine, ns, deep);
}

}  // namespace

// Hands over the context's engine getter, not an engine, so explain_search decides whether and
// when to ask for one. The lambda moves req out of this frame, so it is good for a single run.
ZolvaResult<SearchExplanation> EmbeddedDb::explain_memory_search(SearchRequest req) const {
  log::Span span("explain_memory_search");
  return run_traced(kDiagnosticsLogTarget, "explain_memory_search", [&] {
    return search::explain_search(search::context_of(*this).engine, std::move(req));
  });
}

ZolvaResult<TextIndexAuditReport> EmbeddedDb::audit_text_index(
    std::optional<std::string_view> ns) const {
  log::Span span("audit_text_index", namespace_span_fields(ns));
  return run_traced(kDiagnosticsLogTarget, "audit_text_index",
                    [&] { return audit_through(*this, ns, false); });
}

ZolvaResult<TextIndexAuditReport> EmbeddedDb::audit_text_index_deep(
    std::optional<std::string_view> ns) const {
  log::Span span("audit_text_index_deep", namespace_span_fields(ns));
  return run_traced(kDiagnosticsLogTarget, "audit_text_index_deep",
                    [&] { return audit_through(*this, ns, true); });
}

// Rebuilds the text index through this handle and copies the rebuild's statistics into a report.
// The method is const, yet it changes what is stored, hence the read-only check ahead of
// everything else.
ZolvaResult<TextIndexRepairReport> EmbeddedDb::repair_text_index() const {
  log::Span span("repair_text_index");
  return run_traced(kDiagnosticsLogTarget, "repair_text_index",
                    [&]() -> ZolvaResult<TextIndexRepairReport> {
                      if (config().read_only) {
                        return make_unexpected(ZolvaError::validation(
                            std::string(kReadOnlyHandleField), std::string(kRepairReadOnlyReason)));
                      }
                      // Counted after the read-only refusal but before the rebuild: a refused call
                      // leaves the counter alone, while a rebuild that fails still counts.
                      OperationalCounters::global().text_index_repairs.add(1);
                      ZV_ASSIGN_OR_RETURN(text::TextRebuildStats stats,
                                          zv::rebuild_text_index(*this));
                      TextIndexRepairReport r;
                      r.record_count = stats.record_count;
                      r.posting_entries = stats.posting_entries;
                      r.doc_stats_entries = stats.doc_stats_entries;
                      r.term_stats_entries = stats.term_stats_entries;
                      r.namespace_stats_entries = stats.namespace_stats_entries;
                      r.duration_ms = stats.elapsed_ms;
                      // Reached only when the rebuild succeeded; a failure has already left
                      // through the macro as an error, so no report comes back with success false.
                      r.success = true;
                      return r;
                    });
}

// Uses neither the engine nor the handle's configuration, only the arguments. An empty optional is
// build_snippet's own answer, passed on unchanged. The span records the query and the flag, but
// not the payload.
std::optional<std::string> EmbeddedDb::generate_snippet(std::string_view payload,
                                                        std::string_view text_query,
                                                        bool with_highlighting) const {
  log::Span span("generate_snippet", span_fields([&] {
                   return log::Fields{{"text_query", std::string(text_query)},
                                      {"with_highlighting", with_highlighting ? "true" : "false"}};
                 }));
  return snippet::build_snippet(payload, text_query, with_highlighting);
}

}  // namespace zv
