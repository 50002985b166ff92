// EmbeddedDb::purge_expired and the one-record purge of a writer of an
// expired key.
#include "src/sdk/purge.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "src/record/node_codec.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/record/version_history.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/record_index.h"
#include "src/text/index_locks.h"
#include "src/text/record_change.h"
#include "src/text/text_postings.h"

namespace zv {

namespace {

constexpr std::string_view kPurgeLogTarget = "zolva::sdk::purge";

// One record to purge. Its namespace, key and node id are always set; when
// its stored node decodes as a memory record, `record` is that record as
// every writer and rebuild indexed it (payload, user metadata, sparse
// vector), and the cleanup removes those entries. A node that does not
// decode as a record was never indexed, so only the node and its history go.
struct ExpiredRecord {
  MemoryRecord record;
  bool indexed = false;
};

// The expiry rule of reads: a positive expiry strictly before now.
bool expired_at(std::optional<uint64_t> expires_at_ms, uint64_t now) {
  return expires_at_ms && *expires_at_ms != 0 && *expires_at_ms < now;
}

// The ids listed under an expiry value up to now, each once, in the order
// first listed. A record rewritten by a batch insert (which skips the
// stored-version lookup) stays listed under its earlier expiry as well as
// its current one; taken twice, its statistics would fall twice. Repeats go
// by sorting (id, place) pairs: a node per id in a hash set costs an
// allocation each, and the allocator is slow on the heap of a large store.
std::vector<NodeId> expiry_candidates(const StorageEngine& engine, uint64_t now) {
  std::vector<NodeId> ids;
  if (!engine.scalar_index) return ids;
  const int64_t limit = now > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max()
                            : static_cast<int64_t>(now);
  // Only the lists of expiries already reached are copied, not those of
  // every live record that carries a later one.
  const std::vector<NodeId> listed = engine.scalar_index->ids_of_ints_at_most(kZolvaExpiresAt, limit);
  std::vector<std::pair<NodeId, size_t>> listed_at;
  listed_at.reserve(listed.size());
  for (const NodeId id : listed) listed_at.emplace_back(id, listed_at.size());
  std::sort(listed_at.begin(), listed_at.end());
  std::vector<std::pair<size_t, NodeId>> first;
  first.reserve(listed_at.size());
  for (size_t i = 0; i < listed_at.size(); ++i) {
    if (i == 0 || listed_at[i].first != listed_at[i - 1].first) {
      first.emplace_back(listed_at[i].second, listed_at[i].first);
    }
  }
  std::sort(first.begin(), first.end());
  ids.reserve(first.size());
  for (const auto& [place, id] : first) ids.push_back(id);
  return ids;
}

// The record of a stored node's fields when it names a namespace and key
// and has expired by now; none otherwise.
std::optional<ExpiredRecord> expired_record(NodeId id, FieldMap fields, uint64_t now) {
  const std::optional<std::string> ns = metadata_string(fields, kZolvaNamespace);
  const std::optional<std::string> key = metadata_string(fields, kZolvaKey);
  if (!ns || !key) return std::nullopt;
  auto expiry = fields.find(kZolvaExpiresAt);
  if (expiry == fields.end()) return std::nullopt;
  const int64_t* at = expiry->second.if_int();
  if (at == nullptr || *at <= 0 || !expired_at(static_cast<uint64_t>(*at), now)) {
    return std::nullopt;
  }
  ExpiredRecord e;
  EngineNode node;
  node.id = id;
  node.fields = std::move(fields);
  if (std::optional<MemoryRecord> r = MemoryRecord::from_node(std::move(node), false)) {
    e.record = std::move(*r);
    e.indexed = true;
  } else {
    e.record.ns = *ns;
    e.record.key = *key;
    e.record.node_id = id;
  }
  return e;
}

// The candidates' stored records that have expired, read straight from the
// backend; a read error ends the call before anything is deleted.
ZolvaResult<std::vector<ExpiredRecord>> read_expired(StorageEngine& engine,
                                                     std::span<const NodeId> ids, uint64_t now) {
  std::vector<ExpiredRecord> out;
  for (const NodeId id : ids) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                        engine.backend->get(Partition::kDefault, node_key(id)));
    if (!stored) continue;
    ZolvaResult<NodeMetadata> meta = decode_node_metadata(*stored);
    if (!meta.ok()) continue;
    if (std::optional<ExpiredRecord> e = expired_record(id, std::move(meta->fields), now)) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

// The derived, text and sparse entries of deleted records, with their
// statistics and state records, as one batched record change; the caches
// follow only a written batch. Any failure leaves entries of records that
// are gone, so it sets the repair mark.
ZolvaStatus remove_index_entries(StorageEngine& engine, std::span<const ExpiredRecord> records) {
  std::vector<text::RecordPair> pairs;
  pairs.reserve(records.size());
  uint64_t postings = 0;
  for (const ExpiredRecord& e : records) {
    if (!e.indexed) continue;
    pairs.push_back({&e.record, nullptr});
    postings += text::indexed_tokens(e.record.ns, e.record.key, e.record.payload).terms.size();
  }
  if (pairs.empty()) return {};
  ZolvaStatus changed = text::apply_record_changes(index_target(engine), pairs);
  if (!changed.ok()) {
    engine.index_locks.repair_mark.set();
    return changed;
  }
  if (postings != 0) OperationalCounters::global().text_postings_written.add(postings);
  return {};
}

// Deletes the records' nodes in order, then the version histories of those
// deleted (one batch; its errors are dropped, as a history is best-effort),
// then their index entries. A node delete that fails stops the deletes;
// the records deleted before it are still cleaned, then its error returns.
ZolvaResult<uint64_t> purge_records(StorageEngine& engine, std::span<const ExpiredRecord> records) {
  size_t deleted = 0;
  std::optional<ZolvaError> failed;
  std::vector<BatchOp> history;
  for (const ExpiredRecord& e : records) {
    ZolvaStatus gone = engine.delete_node(e.record.node_id, kPurgeReason);
    if (!gone.ok()) {
      failed = std::move(gone).error();
      break;
    }
    ++deleted;
    (void)append_version_deletes(engine, e.record.ns, e.record.key, &history);
    if (engine.maintenance_seams.at_step) engine.maintenance_seams.at_step(kPurgeNodeDeletedStep);
  }
  if (!history.empty()) (void)engine.kv_write_batch(std::move(history));
  ZolvaStatus cleaned = remove_index_entries(engine, records.first(deleted));
  if (failed) return make_unexpected(std::move(*failed));
  ZV_TRY(cleaned);
  return static_cast<uint64_t>(deleted);
}

}  // namespace

namespace memory {

ZolvaResult<std::optional<MemoryRecord>> stored_record_for_write(StorageEngine& engine,
                                                                 std::string_view ns,
                                                                 std::string_view key,
                                                                 EngineNode node) {
  const NodeId id = node.id;
  std::optional<MemoryRecord> stored = MemoryRecord::from_node(std::move(node), false);
  if (!stored || stored->ns != ns || stored->key != key) {
    return make_unexpected(ZolvaError::node_id_collision(id));
  }
  if (!expired_at(stored->expires_at_ms, record_now_ms())) return stored;
  // The caller holds the key's stripe and the gate shared: no purge and no
  // other writer of the key runs until its own write is done.
  const ExpiredRecord expired{std::move(*stored), true};
  ZV_TRY(purge_records(engine, std::span<const ExpiredRecord>(&expired, 1)));
  return std::optional<MemoryRecord>();
}

}  // namespace memory

ZolvaResult<uint64_t> EmbeddedDb::purge_expired() const {
  log::Span span("purge_expired");
  auto result = [&]() -> ZolvaResult<uint64_t> {
    ZV_TRY(ensure_writable());
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    const uint64_t now = record_now_ms();
    // Held exclusively from the candidate lookup to the last state update:
    // record writers hold it shared from their read to the end of their
    // index change, so a put of a key being purged neither sees the expired
    // node nor has its fresh entries removed by the cleanup batch, and the
    // statistics the cleanup reads are the ones it replaces. The gate alone:
    // the record change takes the text-index mutex itself.
    std::unique_lock<text::IndexGate> gate(engine->index_locks.gate);
    const std::vector<NodeId> ids = expiry_candidates(*engine, now);
    ZV_ASSIGN_OR_RETURN(std::vector<ExpiredRecord> expired, read_expired(*engine, ids, now));
    if (expired.empty()) return uint64_t{0};
    return purge_records(*engine, expired);
  }();
  if (!result.ok()) {
    ZV_ERROR(kPurgeLogTarget, "operation failed", {"error", result.error().message()});
  }
  return result;
}

}  // namespace zv
