#include "src/sdk/namespaces.h"

#include <cmath>
#include <set>
#include <unordered_set>

#include "platform/log.h"
#include "platform/saturating.h"
#include "platform/utf8.h"
#include "src/record/filter_debug.h"
#include "src/record/node_key.h"
#include "src/record/validation.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/index_walker.h"
#include "src/sdk/span_fields.h"
#include "src/sdk/traced.h"
#include "src/storage/scalar_index.h"
#include "src/storage/stored_record.h"
#include "src/text/derived_index.h"

namespace zv {

namespace {

constexpr std::string_view kNamespacesLog = "zolva::sdk";

ZolvaStatus validate_list_request(std::string_view ns, const MemoryListOptions& o) {
  ZV_TRY(validate_namespace(ns));
  ZV_TRY(validate_metadata_keys(&o.filters));
  if (o.valid_window && o.valid_window->from_ms >= o.valid_window->to_ms) {
    return make_unexpected(ZolvaError::invalid_input(
        "valid_window.from_ms (" + std::to_string(o.valid_window->from_ms) +
        ") must be < valid_window.to_ms (" + std::to_string(o.valid_window->to_ms) + ")"));
  }
  if (o.min_confidence) {
    const float m = *o.min_confidence;
    if (!std::isfinite(m) || m < 0.0f || m > 1.0f) {
      return make_unexpected(ZolvaError::invalid_input(
          "SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"));
    }
  }
  return {};
}

// The record a node holds when it is live, unexpired, of the namespace byte
// for byte and matching the filters (filter_ops when present).
std::optional<MemoryRecord> matching_record(const EngineNode& node, std::string_view ns,
                                            const MemoryListOptions& o) {
  std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/true);
  if (!r || r->ns != ns) return std::nullopt;
  const bool match = o.filter_ops ? matches_filter_items(r->metadata, *o.filter_ops)
                                  : matches_equality_filters(r->metadata, o.filters);
  if (!match) return std::nullopt;
  return r;
}

std::vector<MemoryRecord> matching_records(const std::vector<EngineNode>& nodes,
                                           std::string_view ns, const MemoryListOptions& o) {
  std::vector<MemoryRecord> out;
  out.reserve(nodes.size());
  for (const EngineNode& node : nodes) {
    if (std::optional<MemoryRecord> r = matching_record(node, ns, o)) out.push_back(std::move(*r));
  }
  return out;
}

// Repeated ids are dropped on the first page only, keeping the first.
std::vector<NodeId> page_ids(std::vector<NodeId> ids, uint64_t offset) {
  if (offset != 0) return ids;
  std::unordered_set<NodeId, NodeIdHash> seen;
  std::erase_if(ids, [&](NodeId id) { return !seen.insert(id).second; });
  return ids;
}

// The lifecycle switches; each only removes records.
void apply_switches(const MemoryListOptions& o, std::vector<MemoryRecord>& records) {
  const uint64_t now = record_now_ms();
  std::erase_if(records, [&](const MemoryRecord& r) {
    if (o.exclude_superseded && (r.superseded_by || (r.invalid_at_ms && now >= *r.invalid_at_ms)))
      return true;
    if (o.as_of_ms && (r.valid_at_ms > *o.as_of_ms || (r.invalid_at_ms && *r.invalid_at_ms <= *o.as_of_ms)))
      return true;
    if (o.valid_window && (r.valid_at_ms >= o.valid_window->to_ms ||
                           (r.invalid_at_ms && *r.invalid_at_ms <= o.valid_window->from_ms)))
      return true;
    if (!o.include_quarantined && r.quarantined_at_ms) return true;
    if (o.min_confidence && !(r.confidence >= *o.min_confidence)) return true;
    return false;
  });
}

// The page of a fallback scan: the records at [offset, offset + limit) of
// the kept scan records.
std::vector<MemoryRecord> scan_page(const std::vector<EngineNode>& nodes, std::string_view ns,
                                    const MemoryListOptions& o, uint64_t offset, uint64_t limit) {
  std::vector<MemoryRecord> out;
  for (const EngineNode& node : nodes) {
    std::optional<MemoryRecord> r = matching_record(node, ns, o);
    if (!r) continue;
    if (offset > 0) {
      --offset;
      continue;
    }
    out.push_back(std::move(*r));
    if (out.size() >= limit) break;
  }
  return out;
}

ZolvaResult<ZolvaListResult> list_page(StorageEngine& engine, std::string_view ns,
                                       const MemoryListOptions& o) {
  ZolvaListResult page;
  if (o.limit == 0) return page;
  const uint64_t offset = o.cursor.value_or(0);
  const CandidateSource source = choose_candidate_source(ns, o);
  ZV_ASSIGN_OR_RETURN(text::DerivedLookup lookup,
                      lookup_candidates(*engine.backend, ns, source, offset, o.limit,
                                        &engine.list_resume));
  const bool full_lookup = lookup.ids.size() >= o.limit;
  {
    const std::vector<NodeId> ids = page_ids(std::move(lookup.ids), offset);
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.get_many(ids));
    page.records = matching_records(nodes, ns, o);
  }
  // A page continues whenever its lookup was full, however many of its
  // candidates the later steps removed: stopping at the first short page
  // would end a listing at any expired or non-matching candidate.
  bool more = full_lookup;
  if (page.records.empty() && !lookup.state_exists) {
    OperationalCounters::global().derived_full_scan_fallbacks.add(1);
    ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.scan_all_nodes());
    page.records = scan_page(nodes, ns, o, offset, o.limit);
    more = page.records.size() >= o.limit;
  }
  apply_switches(o, page.records);
  if (more) page.next_cursor = sat_add_u64(offset, o.limit);
  return page;
}

}  // namespace

namespace {

// The walk over a namespace's pages that listing through them and counting
// them share. Each group of candidate ids from the index goes to `read`,
// which keeps its records and returns how many it kept; then `done` is
// called once for the group: with the fallback scan's records at the
// group's position when the group kept none and the derived index state is
// missing (they replace the group's), else with null. Stops after the first
// group that ends the paging.
using GroupRead = std::function<ZolvaResult<uint64_t>(const std::vector<NodeId>& ids)>;
using GroupDone = std::function<ZolvaStatus(std::vector<MemoryRecord>* scanned)>;

ZolvaStatus walk_groups(StorageEngine& engine, std::string_view ns, const MemoryListOptions& options,
                        const GroupRead& read, const GroupDone& done) {
  const uint64_t limit = options.limit;
  if (limit == 0) return {};
  ZV_ASSIGN_OR_RETURN(IndexIdWalker walker,
                      IndexIdWalker::open(*engine.backend, ns,
                                          choose_candidate_source(ns, options), limit));
  // The fallback scan's kept records, read once for every page that needs
  // them.
  std::optional<std::vector<MemoryRecord>> scanned;
  uint64_t offset = 0;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::vector<NodeId> group, walker.next_group());
    bool more = group.size() >= limit;
    ZV_ASSIGN_OR_RETURN(const uint64_t kept, read(page_ids(std::move(group), offset)));
    if (kept == 0 && !walker.state_exists()) {
      if (!scanned) {
        OperationalCounters::global().derived_full_scan_fallbacks.add(1);
        ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.scan_all_nodes());
        scanned = matching_records(nodes, ns, options);
      }
      const uint64_t begin = std::min<uint64_t>(offset, scanned->size());
      const uint64_t end = std::min<uint64_t>(sat_add_u64(begin, limit), scanned->size());
      std::vector<MemoryRecord> records(
          std::make_move_iterator(scanned->begin() + static_cast<ptrdiff_t>(begin)),
          std::make_move_iterator(scanned->begin() + static_cast<ptrdiff_t>(end)));
      more = end - begin >= limit;
      ZV_TRY(done(&records));
    } else {
      ZV_TRY(done(nullptr));
    }
    if (!more) return {};
    offset = sat_add_u64(offset, limit);
  }
}

// The pages of for_each_list_page, reading of each group of candidates
// only the ids `narrow` keeps, in order (every id without it): the pages
// are the same as long as it drops only candidates that no page would hold.
ZolvaStatus walk_list_pages(
    StorageEngine& engine, std::string_view ns, const MemoryListOptions& options,
    const std::function<void(const std::vector<NodeId>& ids, std::vector<NodeId>* read)>& narrow,
    const std::function<ZolvaStatus(std::vector<MemoryRecord>&)>& visit) {
  std::vector<MemoryRecord> records;
  std::vector<NodeId> read;
  return walk_groups(
      engine, ns, options,
      [&](const std::vector<NodeId>& ids) -> ZolvaResult<uint64_t> {
        if (narrow) narrow(ids, &read);
        // The nodes of a subset come in the order they would among all:
        // cached ones first, each part in request order.
        ZV_ASSIGN_OR_RETURN(std::vector<EngineNode> nodes, engine.get_many(narrow ? read : ids));
        records = matching_records(nodes, ns, options);
        return records.size();
      },
      [&](std::vector<MemoryRecord>* scanned) -> ZolvaStatus {
        std::vector<MemoryRecord>& page = scanned != nullptr ? *scanned : records;
        apply_switches(options, page);
        return visit(page);
      });
}

}  // namespace

ZolvaStatus for_each_list_page(StorageEngine& engine, std::string_view ns,
                               const MemoryListOptions& options,
                               const std::function<ZolvaStatus(std::vector<MemoryRecord>&)>& visit) {
  return walk_list_pages(engine, ns, options, nullptr, visit);
}

namespace {

// Per id of `ids`: 1 when it makes a record of `ns` passing the items, 0
// when it does not, -1 when that cannot be decided from what the engine
// holds in memory: the scalar index's fields of a node that the vector index
// places in the store. Undecided are the ids with fields of no single
// version, a node the index does not place, and every id while the index is
// out of step after a failed write.
void held_verdicts(StorageEngine& engine, const std::vector<NodeId>& ids, std::string_view ns,
                   const std::vector<MemoryFilterItem>* items, std::vector<int8_t>& verdict) {
  verdict.assign(ids.size(), -1);
  const std::shared_ptr<ScalarIndex> scalars = engine.scalar_index;
  if (!scalars || !scalars->in_step()) return;
  const uint64_t now = record_now_ms();
  if (items == nullptr || items->empty()) {
    // Without items the index's kept verdict of each node decides: no field
    // is read.
    scalars->held_live_verdicts(ids, ns, now, verdict);
  } else {
    scalars->visit_node_entries(ids, [&](size_t i, const ScalarIndex::Entries* fields) {
      if (fields != nullptr) verdict[i] = held_record_matches(*fields, ns, items, now) ? 1 : 0;
    });
  }
  std::vector<uint8_t> placed(ids.size());
  engine.vector_index()->contains_many(ids, placed);
  for (size_t i = 0; i < ids.size(); ++i)
    if (placed[i] == 0) verdict[i] = -1;
}

// How many of `ids` held_verdicts counts; the ids it leaves undecided go to
// *unsure, in order, for a read.
uint64_t held_record_count(StorageEngine& engine, const std::vector<NodeId>& ids,
                           std::string_view ns, const std::vector<MemoryFilterItem>* items,
                           std::vector<NodeId>* unsure) {
  std::vector<int8_t> verdict;
  held_verdicts(engine, ids, ns, items, verdict);
  unsure->clear();
  uint64_t kept = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (verdict[i] >= 0)
      kept += static_cast<uint64_t>(verdict[i]);
    else
      unsure->push_back(ids[i]);
  }
  return kept;
}

// The records for_each_list_page would hand out under count's options
// (quarantined included, no other switch, so none of them removes a
// record), counted on their stored fields without building the records.
ZolvaResult<uint64_t> count_list_records(StorageEngine& engine, std::string_view ns,
                                         const MemoryListOptions& options) {
  const std::vector<MemoryFilterItem>* items = options.filter_ops ? &*options.filter_ops : nullptr;
  uint64_t sum = 0;
  uint64_t kept_now = 0;
  std::vector<NodeId> unsure;
  ZV_TRY(walk_groups(
      engine, ns, options,
      [&](const std::vector<NodeId>& ids) -> ZolvaResult<uint64_t> {
        kept_now = held_record_count(engine, ids, ns, items, &unsure);
        if (!unsure.empty()) {
          ZV_ASSIGN_OR_RETURN(StoredBatch batch, engine.get_many_stored(unsure, /*vectors=*/false));
          for (size_t i = 0; i < batch.size(); ++i) kept_now += stored_record_matches(batch, i, ns, items);
        }
        return kept_now;
      },
      [&](std::vector<MemoryRecord>* scanned) -> ZolvaStatus {
        sum += scanned != nullptr ? scanned->size() : kept_now;
        return {};
      }));
  return sum;
}

// An unfiltered count taken from the scalar index's verdicts over every
// node it holds, without the walk over the namespace index. The two give
// the same sum while the namespace index names each record of the stored
// nodes once, under the record's own key (proven at open, no repair
// pending, no record fields written around the record writers, every
// record held at the id its namespace and key derive) and the scalar index
// stands for the stored nodes, and the derived index state record exists
// (else a group that keeps nothing turns to the fallback scan). A node
// whose held fields may mix versions
// is read. None when the count must walk the index instead.
ZolvaResult<std::optional<uint64_t>> count_held_namespace(StorageEngine& engine, std::string_view ns) {
  const std::shared_ptr<ScalarIndex> scalars = engine.scalar_index;
  const text::IndexLocks& locks = engine.index_locks;
  if (!scalars || !scalars->in_step() || locks.repair_mark.is_set() ||
      !locks.namespace_index_proven.load(std::memory_order_acquire)) {
    return std::optional<uint64_t>();
  }
  // Without the state record the walk's fallback scan may answer instead.
  ZV_ASSIGN_OR_RETURN(std::optional<text::DerivedIndexState> state,
                      text::DerivedIndexState::read(*engine.backend));
  if (!state) return std::optional<uint64_t>();
  const ScalarIndex::HeldCount held = scalars->count_held_records(ns, record_now_ms());
  if (held.foreign) return std::optional<uint64_t>();
  uint64_t sum = held.live;
  if (!held.undecided.empty()) {
    ZV_ASSIGN_OR_RETURN(StoredBatch batch, engine.get_many_stored(held.undecided, /*vectors=*/false));
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::optional<MemoryRecord> r = batch.record(i, /*exclude_expired=*/true);
      if (!r || r->ns != ns) continue;
      if (record_node_id(r->ns, r->key) != batch.id(i)) return std::optional<uint64_t>();
      ++sum;
    }
  }
  return std::optional<uint64_t>(sum);
}

}  // namespace

ZolvaResult<ZolvaListResult> EmbeddedDb::list(std::string_view ns,
                                              const MemoryListOptions& options) const {
  log::Span span("list", span_fields([&] {
                   return log::Fields{{"namespace", std::string(ns)},
                                      {"limit", std::to_string(options.limit)},
                                      {"cursor", options.cursor ? std::to_string(*options.cursor) : "none"},
                                      {"filter_ops", filter_items_debug(options.filter_ops)}};
                 }));
  return traced("list", [&]() -> ZolvaResult<ZolvaListResult> {
    ZV_TRY(validate_list_request(ns, options));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    return list_page(*engine, ns, options);
  });
}

ZolvaResult<uint64_t> EmbeddedDb::count(
    std::string_view ns, const std::optional<std::vector<MemoryFilterItem>>& items) const {
  log::Span span("count", span_fields([&] {
                   return log::Fields{{"namespace", std::string(ns)}, {"filters", filter_items_debug(items)}};
                 }));
  return traced("count", [&]() -> ZolvaResult<uint64_t> {
    ZV_TRY(validate_namespace(ns));
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    if (!items || items->empty()) {
      ZV_ASSIGN_OR_RETURN(std::optional<uint64_t> held, count_held_namespace(*engine, ns));
      if (held) return *held;
    }
    MemoryListOptions o;
    o.limit = 1000;
    o.filter_ops = items;
    o.include_quarantined = true;
    return count_list_records(*engine, ns, o);
  });
}

ZolvaResult<std::vector<std::string>> EmbeddedDb::list_namespaces() const {
  log::Span span("list_namespaces");
  return traced("list_namespaces", [&]() -> ZolvaResult<std::vector<std::string>> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
    ZV_ASSIGN_OR_RETURN(std::vector<KvPair> entries,
                        engine->backend->scan_all(Partition::kNamespaceIndex));
    std::set<std::string> names;
    if (!entries.empty()) {
      for (const KvPair& kv : entries) {
        const size_t nul = kv.key.find('\0');
        if (nul == std::string::npos) continue;
        std::string_view prefix = std::string_view(kv.key).substr(0, nul);
        if (!is_valid_utf8(prefix)) continue;
        names.emplace(prefix);
      }
    } else {
      // Without index entries the stored records speak: expired ones (not
      // yet purged) name no namespace here.
      ZV_ASSIGN_OR_RETURN(auto scanned, engine->scan_nodes_page("", -1));
      for (const EngineNode& node : scanned.first) {
        if (std::optional<MemoryRecord> r = MemoryRecord::from_node(node, /*exclude_expired=*/true))
          names.insert(std::move(r->ns));
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  });
}

// Only the candidates held_verdicts does not rule out are read, as the
// listing reads them: a filter that keeps few records of a large namespace
// reads few.
ZolvaResult<std::vector<std::string>> keys_matching_items(StorageEngine& engine,
                                                          std::string_view ns,
                                                          const std::vector<MemoryFilterItem>& items) {
  MemoryListOptions options;
  options.limit = 500;
  options.filter_ops = items;
  options.include_quarantined = true;
  std::vector<std::string> keys;
  std::vector<int8_t> verdict;
  ZV_TRY(walk_list_pages(
      engine, ns, options,
      [&](const std::vector<NodeId>& ids, std::vector<NodeId>* read) {
        held_verdicts(engine, ids, ns, &items, verdict);
        read->clear();
        for (size_t i = 0; i < ids.size(); ++i)
          if (verdict[i] != 0) read->push_back(ids[i]);
      },
      [&](std::vector<MemoryRecord>& page) -> ZolvaStatus {
        for (MemoryRecord& r : page) keys.push_back(std::move(r.key));
        return {};
      }));
  return keys;
}

ZolvaResult<uint64_t> EmbeddedDb::delete_by_filter(std::string_view ns,
                                                   const std::vector<MemoryFilterItem>& items) const {
  log::Span span("delete_by_filter", span_fields([&] {
                   return log::Fields{{"namespace", std::string(ns)}, {"filters", filter_items_debug(items)}};
                 }));
  return traced("delete_by_filter", [&]() -> ZolvaResult<uint64_t> {
    ZV_TRY(ensure_writable());
    ZV_TRY(validate_namespace(ns));
    if (items.empty()) {
      return make_unexpected(ZolvaError::invalid_input(
          "delete_by_filter requires at least one filter item to prevent accidental "
          "full-namespace deletion. Use delete() to remove individual records."));
    }
    // Every matching key is gathered before the first deletion, so the
    // deletions never shift the walk over the index.
    std::vector<std::string> keys;
    {
      ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, this->engine());
      ZV_ASSIGN_OR_RETURN(keys, keys_matching_items(*engine, ns, items));
    }
    uint64_t deleted = 0;
    for (const std::string& key : keys) {
      ZV_ASSIGN_OR_RETURN(bool found, del(ns, key));
      if (!found) continue;  // deleted meanwhile
      ++deleted;
      if (deleted % 1000 == 0) {
        ZV_LOG(log::Level::kInfo, kNamespacesLog, "delete_by_filter: progress checkpoint",
               {"namespace", std::string(ns)}, {"deleted", std::to_string(deleted)});
      }
    }
    record_audit(AuditRecord::create("delete_by_filter", ns, "N/A", "ok",
                                     std::to_string(deleted) + " records"));
    return deleted;
  });
}

}  // namespace zv
