#include "src/sdk/index_check.h"

#include <optional>
#include <shared_mutex>
#include <vector>

#include "platform/clock.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/index_rebuild.h"
#include "src/storage/run_together.h"
#include "src/storage/stored_entries_scan.h"
#include "src/text/derived_index.h"
#include "src/text/index_check.h"
#include "src/text/index_digest.h"
#include "src/text/sparse_index.h"
#include "src/text/text_index_state.h"

namespace zv {

namespace {

// Which indexes the digests prove to hold exactly what the stored records
// imply. Without a replay the counts alone are trusted, as writers keep
// them in the same batches as the entries.
struct Trusted {
  bool derived = true;
  bool sparse = true;
  bool text = true;
};

Trusted prove_by_digests(StorageBackend& backend, const text::ExpectedIndexDigests& want,
                         const text::IndexDigests& held) {
  auto proves = [&](Partition p, uint64_t live, uint64_t got) {
    return text::digest_proves(backend, p, live, got, want.optional);
  };
  Trusted out;
  out.derived = !want.derived_unprovable &&
                proves(Partition::kNamespaceIndex, want.live.ns, held.ns) &&
                proves(Partition::kPayloadIndex, want.live.payload, held.payload);
  out.sparse = !want.sparse_unprovable &&
               proves(Partition::kSparseIndex, want.live.sparse, held.sparse);
  out.text = want.live.text == held.text;
  return out;
}

// `nodes`: every stored node for a rebuild to take, else null (it scans).
// True when it rebuilt the index.
// `trusted`: the partitions' entries are proven, so that equal counts show
// the index current. True when it rebuilt the index.
ZolvaResult<bool> check_derived(const EmbeddedDb& db, StorageEngine& e,
                                const text::ExpectedIndexCounts& want, bool trusted,
                                const HeldIndexCounts& held) {
  auto state = text::DerivedIndexState::read(*e.backend);
  bool current = false;
  if (state.ok()) {
    ZV_ASSIGN_OR_RETURN(uint64_t ns_entries, held.ns_entries);
    ZV_ASSIGN_OR_RETURN(uint64_t payload_entries, held.payload_entries);
    if (!*state) {
      if (want.live_records == 0 && ns_entries == 0 && payload_entries == 0) {
        ZV_TRY(text::DerivedIndexState::write(e, text::DerivedIndexState::create(0, 0, 0)));
        return false;
      }
    } else {
      const text::DerivedIndexState& s = **state;
      current = trusted && s.schema_version == text::kDerivedIndexSchemaVersion &&
                s.record_count == want.live_records && s.namespace_entries == ns_entries &&
                s.payload_entries == payload_entries && ns_entries >= want.live_records;
    }
  }
  if (current) return false;
  ZV_TRY(rebuild_derived_index(db));
  return true;
}

ZolvaStatus check_text(const EmbeddedDb& db, StorageEngine& e,
                       const text::ExpectedIndexCounts& want, bool trusted,
                       const HeldIndexCounts& held) {
  auto state = text::TextIndexState::read(*e.backend);
  bool current = false;
  if (state.ok()) {
    ZV_ASSIGN_OR_RETURN(text::StoredTextCounts got, held.text);
    if (!*state) {
      if (want.text_records == 0 && got.postings == 0 && got.doc_stats == 0 &&
          got.term_stats == 0 && got.namespace_stats == 0 && got.other_stats == 0) {
        ZV_TRY(text::TextIndexState::write(e, text::TextIndexState::create(0, 0, 0, 0, 0)));
        return {};
      }
    } else {
      const text::TextIndexState& s = **state;
      current = trusted && s.is_compatible() && s.record_count == want.text_records &&
                s.posting_entries == got.postings && got.postings == want.postings &&
                s.doc_stats_entries == got.doc_stats && got.doc_stats == want.text_records &&
                s.term_stats_entries == got.term_stats && got.term_stats == want.term_stats &&
                s.namespace_stats_entries == got.namespace_stats &&
                got.namespace_stats == want.namespace_stats && got.other_stats == 0;
    }
  }
  if (current) return {};
  OperationalCounters::global().text_index_repairs.add(1);
  ZV_TRY(rebuild_text_index(db));
  return {};
}

ZolvaStatus check_sparse(const EmbeddedDb& db, StorageEngine& e,
                          const text::ExpectedIndexCounts& want, bool trusted,
                          const HeldIndexCounts& held) {
  auto state = text::SparseIndexState::read(*e.backend);
  bool current = false;
  if (state.ok()) {
    ZV_ASSIGN_OR_RETURN(uint64_t postings, held.sparse_postings);
    if (!*state) {
      if (want.live_records == 0 && want.sparse_postings == 0 && postings == 0) {
        ZV_TRY(text::SparseIndexState::write(e, text::SparseIndexState::create(0, 0)));
        return {};
      }
    } else {
      const text::SparseIndexState& s = **state;
      current = trusted && s.schema_version == text::kSparseIndexSchemaVersion &&
                s.record_count == want.live_records && s.posting_entries == postings &&
                postings == want.sparse_postings;
    }
  }
  if (current) return {};
  ZV_TRY(rebuild_sparse_index(db));
  return {};
}

// The most a read through the store's mapping can map around its place:
// a large page-cache folio (2 MiB), or two when the read's bytes cross
// into the next one.
constexpr uint64_t kFolioBytes = uint64_t{2} << 20;

// The pairs of a partition, counted; with `digest`, also summed into it by
// index_entry_digest (which reads their values).
ZolvaResult<uint64_t> read_partition(StorageBackend& backend, Partition p, uint64_t* digest) {
  if (digest == nullptr) return text::count_pairs(backend, p);
  ZV_ASSIGN_OR_RETURN(const text::PartitionDigest d, text::digest_partition(backend, p));
  *digest = d.digest;
  return d.entries;
}

// Lets go of the store's pages that a read of the record at `offset` (a
// store offset, its segment in the low bits) mapped. A read maps the pages
// around it too: as many as the page cache holds in one folio, up to
// 2 MiB when the writer that left the file wrote it moments ago.
void release_pages_around(StorageEngine& e, uint64_t offset) {
  const uint64_t seg = offset & kSegmentMask;
  if (seg >= e.segments.size()) return;
  const uint64_t at = (offset & ~kSegmentMask) / kFolioBytes * kFolioBytes;
  std::shared_lock lock(e.segments[seg]->lock);
  e.segments[seg]->file.release_resident_pages(at, at + 2 * kFolioBytes);
}

// The pass over the stored records reads each record's header through the
// vector store's mappings, which leaves the whole store in the process's
// resident set. Nothing needs it there (searches score from the index's
// own values; a read, or a search over a mapped index, maps the pages it
// touches again, from the page cache), so those pages go. A shared mapping
// keeps every write; in-memory segments have no mapping.
void release_store_pages(StorageEngine& e) {
  for (const auto& seg : e.segments) {
    std::shared_lock lock(seg->lock);
    seg->file.release_resident_pages();
  }
}

}  // namespace

OpenRecordCount::OpenRecordCount() : counter_(record_now_ms()) {
  pass_.visit = [this](NodeId id, uint32_t flags, float confidence,
                       std::span<const FieldEntryView> fields) {
    counter_.add_stored(fields, id, flags, confidence);
  };
}

std::function<void(StorageBackend&)> OpenRecordCount::held_reads() {
  return [this](StorageBackend& backend) {
    read_held_index_counts(backend, /*digests=*/false, held_);
    held_read_ = true;
  };
}

void read_held_index_counts(StorageBackend& backend, bool digests, HeldIndexCounts& out) {
  run_together(
      [&] {
        ZolvaResult<text::NamespaceEntryCounts> ns = text::count_namespace_entries(backend);
        if (ns.ok()) {
          out.ns_entries = ns->entries;
          out.ns_digest = ns->digest;
          out.digests.ns = ns->digest;
        } else {
          out.ns_entries = make_unexpected(std::move(ns).error());
        }
        out.payload_entries =
            read_partition(backend, Partition::kPayloadIndex, digests ? &out.digests.payload : nullptr);
      },
      [&] { out.text = text::count_stored_text_entries(backend, digests ? &out.digests.text : nullptr); },
      [&] {
        out.sparse_postings =
            read_partition(backend, Partition::kSparseIndex, digests ? &out.digests.sparse : nullptr);
      });
}

ZolvaStatus ensure_derived_indexes(const EmbeddedDb& db, OpenRecordCount* counted) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<StorageEngine> engine, db.engine());
  StorageBackend& backend = *engine->backend;
  // Counts cannot tell a replaced record whose index change was lost from
  // one whose change landed when both versions index the same number of
  // entries; after a replay each index is therefore proven by the digests
  // of its entries, and rebuilt only when they differ.
  const bool replayed = engine->wal_records_replayed != 0;
  // One streamed pass over the stored nodes (their vectors unread) beside
  // the reads of the four index partitions, on the data-parallel pool.
  // Without a replay the open's own walk may have made the pass already.
  const bool open_counted = !replayed && counted != nullptr && counted->done();
  std::optional<text::ExpectedIndexCounter> own;
  text::ExpectedIndexCounter& counter =
      open_counted ? counted->counter() : own.emplace(record_now_ms());
  std::optional<text::ExpectedIndexDigester> digester;
  if (replayed) digester.emplace(record_now_ms());
  ZolvaStatus scanned;
  // Without a replay the open may have read the partitions beside its walk.
  const HeldIndexCounts* open_held = !replayed && counted != nullptr ? counted->held() : nullptr;
  HeldIndexCounts own_held;
  run_together(
      [&] {
        // After a replay each record is taken whole for the digests, as a
        // rebuild would take it, and let go; otherwise only counts are
        // wanted, read from the stored entries in place.
        if (open_counted) return;
        if (replayed) {
          const std::shared_ptr<VectorIndexPort> index = engine->vector_index();
          scanned = engine->for_each_stored_node(
              [&](EngineNode&& node) {
                // Each record's header is read through the store's
                // mapping, in key order, which is no order of the store,
                // and each read maps its neighbours too: those pages go
                // record by record, so that this pass holds no more than
                // the open's other steps.
                if (const std::optional<uint64_t> at = index->storage_offset(node.id))
                  release_pages_around(*engine, *at);
                std::optional<MemoryRecord> r =
                    MemoryRecord::from_node(std::move(node), /*exclude_expired=*/false);
                if (!r) return;
                counter.add(*r);
                digester->add(*r);
              },
              // At a million nodes a list of every offset would add 32 MB
              // to the open's high point, where a lookup per node adds a
              // fraction of a second to a replay of minutes.
              /*vectors=*/false, /*bulk_offsets=*/false);
        } else {
          scanned = for_each_stored_entries(
              *engine, [&](NodeId id, uint32_t flags, float confidence,
                           std::span<const FieldEntryView> fields) {
                counter.add_stored(fields, id, flags, confidence);
              });
        }
      },
      [&] {
        if (open_held == nullptr) read_held_index_counts(backend, replayed, own_held);
      });
  const HeldIndexCounts& held = open_held != nullptr ? *open_held : own_held;
  ZV_TRY(scanned);
  auto at_step = [&](std::string_view step) {
    if (engine->maintenance_seams.at_step) engine->maintenance_seams.at_step(step);
  };
  at_step(kOpenIndexesScannedStep);
  release_store_pages(*engine);
  const text::ExpectedIndexCounts want = counter.finish();
  const Trusted trusted =
      replayed ? prove_by_digests(backend, digester->finish(), held.digests) : Trusted{};
  digester.reset();
  ZV_ASSIGN_OR_RETURN(const bool rebuilt, check_derived(db, *engine, want, trusted.derived, held));
  at_step(kOpenDerivedCheckedStep);
  // Rebuilt from the stored nodes just now, or holding the very entries
  // they imply: the namespace index names each record once. (Counts alone
  // would take a record written around the record writers for one deleted
  // around them.)
  if (rebuilt || text::namespace_index_names_records(backend, want, held.ns_digest))
    engine->index_locks.namespace_index_proven.store(true, std::memory_order_release);
  ZV_TRY(check_sparse(db, *engine, want, trusted.sparse, held));
  at_step(kOpenSparseCheckedStep);
  ZV_TRY(check_text(db, *engine, want, trusted.text, held));
  at_step(kOpenTextCheckedStep);
  // A rebuild after a replay read every record again through the store's
  // mappings.
  if (replayed) release_store_pages(*engine);
  return {};
}

}  // namespace zv
