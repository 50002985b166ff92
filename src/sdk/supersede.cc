// EmbeddedDb::supersede.
#include "src/sdk/supersede.h"

#include <mutex>
#include <string>

#include "platform/log.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/record/version_history.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/memory.h"
#include "src/sdk/span_fields.h"
#include "src/text/index_locks.h"

namespace zv {

namespace memory {

// Marks one stored record as replaced by another: it reads the old record, changes its lifecycle
// fields in memory and inserts it again under the same key. Writability, name validation and the
// equal-keys test run before any lock is taken; both records are then read under the locks, and
// the clock is read last. A refusal returns before the insert, so a refused call writes nothing.
// The not-found error joins its parts, so "ns" and "k/1" give the id "ns/k/1".
ZolvaError record_not_found(std::string_view ns, std::string_view key) {
  std::string id;
  id.reserve(ns.size() + 1 + key.size());
  id.append(ns).append("/").append(key);
  return ZolvaError::not_found(std::string(kRecordKind), std::move(id));
}

}  // namespace memory

namespace {

constexpr std::string_view kSupersedeLogTarget = "zolva::sdk::supersede";

std::string already_superseded(std::string_view old_key, std::string_view successor) {
  return "record '" + std::string(old_key) + "' is already superseded by '" +
         std::string(successor) + "'";
}

std::string validity_in_future(uint64_t valid_at_ms, uint64_t now) {
  return "cannot supersede a record whose validity starts in the future (valid_at_ms " +
         std::to_string(valid_at_ms) + " > now " + std::to_string(now) + ")";
}

}  // namespace

ZolvaStatus EmbeddedDb::supersede(std::string_view ns, std::string_view old_key,
                                  std::string_view new_key) const {
  log::Span span("supersede", span_fields([&] {
                   return log::Fields{{"namespace", std::string(ns)},
                                      {"old_key", std::string(old_key)},
                                      {"new_key", std::string(new_key)}};
                 }));
  // The body is a lambda so that an early return leaves only the lambda, and each failure still
  // reaches the one error log below.
  ZolvaStatus result = [&]() -> ZolvaStatus {
    ZV_TRY(ensure_writable());
    ZV_TRY(validate_namespace(ns));
    ZV_TRY(validate_key(old_key));
    ZV_TRY(validate_key(new_key));
    if (old_key == new_key) {
      return make_unexpected(ZolvaError::invalid_input(std::string(kSupersedeSameKeys)));
    }
    std::lock_guard supersede_guard(supersede_lock());
    // The engine is taken before the read: the old key's stripe and the
    // gate live in it, and are held from the read to the rewrite so that a
    // put or delete of the old key waits instead of being overwritten or
    // undone by the older content read here.
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    const NodeId old_id = record_node_id(ns, old_key);
    text::RecordWriteGuard guard(engine->index_locks, old_id);

    ZV_ASSIGN_OR_RETURN(std::optional<MemoryRecord> old, get(ns, old_key));
    if (!old) return make_unexpected(memory::record_not_found(ns, old_key));
    if (engine->maintenance_seams.at_step) engine->maintenance_seams.at_step(kSupersedeReadStep);
    // Tested before the successor is read, so an old record that is already replaced is reported
    // as such even when new_key does not exist.
    if (old->superseded_by) {
      return make_unexpected(
          ZolvaError::invalid_input(already_superseded(old_key, *old->superseded_by)));
    }
    ZV_ASSIGN_OR_RETURN(std::optional<MemoryRecord> successor, get(ns, new_key));
    if (!successor) return make_unexpected(memory::record_not_found(ns, new_key));

    const uint64_t now = record_now_ms();
    // Equality passes: with now at 1700000000010, a start of 1700000000010 is accepted and
    // 1700000000011 refused. This keeps invalid_at_ms, set to now below, from falling before
    // valid_at_ms.
    if (old->valid_at_ms > now) {
      return make_unexpected(ZolvaError::validation(std::string(memory::kFieldValidAt),
                                                    validity_in_future(old->valid_at_ms, now)));
    }
    MemoryRecord& r = *old;
    r.superseded_by = std::string(new_key);
    // One clock reading serves all three times, so they are equal in the stored record.
    r.superseded_at_ms = now;
    r.invalid_at_ms = now;
    r.updated_at_ms = now;
    r.version = memory::next_version(r.version);

    // The insert precedes the history entry, so a failed insert returns with no new version
    // recorded. The history result is discarded, so a failure there does not fail the call.
    ZV_TRY(engine->insert(r.into_node()));
    (void)record_version(*engine, r, config_->version_history_limit);
    return {};
  }();
  if (!result.ok()) {
    ZV_ERROR(kSupersedeLogTarget, "operation failed", {"error", result.error().message()});
  }
  return result;
}

}  // namespace zv
