/*
 * Writes a keyspace's sealed memtables into tables and afterwards drops tree versions that no
 * snapshot needs. A flush merges the sealed memtables into one stream, lets the tree pull items
 * from it, and registers the new tables in exchange for exactly those memtables. Blob trees take a
 * detour that moves large values into blob files. Releasing history is a separate pass over the
 * keyspaces, which only logs its failures, whereas a failed flush is returned to the caller.
 */
#include "morva/src/flush.h"

#include <memory>
#include <vector>

#include "morva/src/lock.h"
#include "platform/log.h"
#include "tervik/blob/blob_file_multi_writer.h"
#include "tervik/core/blob_indirection.h"
#include "tervik/memtable/memtable.h"
#include "tervik/merge/compaction_stream.h"
#include "tervik/merge/merger.h"
#include "tervik/table/multi_writer.h"

namespace morva {
namespace {

using Box = std::unique_ptr<tervik::DoubleEndedSource>;
using Stream = tervik::CompactionStream<tervik::Merger<Box>>;

// The tables of a blob tree's flush: values of at least the threshold go to
// blob files, the table gets an indirection to each.
tervik::TervikResult<std::vector<tervik::Table>> write_separated(
    const tervik::BlobTree& blob_tree, Stream& stream, std::vector<tervik::BlobFileHandle>* blob_files) {
  const tervik::Tree& tree = blob_tree.index();
  const tervik::TreeConfig& config = tree.config();
  if (!config.kv_separation_opts) zv::panic("kv separation options should exist");
  const tervik::KvSeparationOptions& opts = *config.kv_separation_opts;
  ZV_ASSIGN_OR_RETURN(tervik::BlobFileMultiWriter blobs,
                      tervik::BlobFileMultiWriter::create(blob_tree.blobs_folder(), tree.inner()->blob_file_id_counter,
                                                          tree.id(), config.descriptor_table));
  // Size and compression are set before the first value is written, so they hold for all the blob
  // files of this flush.
  blobs.set_target_size(opts.file_target_size);
  blobs.set_compression(opts.compression);
  // Held in an optional so that the finishing hook can move the writer out and leave nothing
  // behind.
  std::optional<tervik::BlobFileMultiWriter> writer(std::move(blobs));
  tervik::Tree::FlushHooks hooks;
  hooks.separates_values = true;
  hooks.write_item = [&](tervik::MultiWriter& tables, tervik::InternalValue item) -> tervik::TervikStatus {
    // Tombstones and small values stay in the table. With a threshold of 1024, a value of 1023
    // bytes is written inline and one of 1024 goes to a blob file.
    if (item.is_tombstone() || item.value.size() < opts.separation_threshold) return tables.write(std::move(item));
    const std::string_view value = item.value.view();
    ZV_ASSIGN_OR_RETURN(tervik::ValueHandle handle,
                        writer->write(item.key.user_key.view(), item.key.seqno, value,
                                      static_cast<uint32_t>(value.size())));
    const tervik::BlobIndirection indirection{handle, static_cast<uint32_t>(value.size())};
    // The indirection keeps the key and sequence number of the value it replaces, so it takes the
    // same place in the table's order.
    ZV_TRY(tables.write(
        tervik::InternalValue::new_indirection(item.key.user_key, indirection.encode(), item.key.seqno)));
    // Reached only once both writes have succeeded, so a failed entry is never registered.
    tables.register_blob(indirection);
    return {};
  };
  hooks.before_finish = [&]() -> tervik::TervikStatus {
    // finish consumes the writer, hence the move. Its files reach the caller's list only if
    // finishing succeeds; an error goes back to the tree's flush.
    tervik::BlobFileMultiWriter w = std::move(*writer);
    writer.reset();
    ZV_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<tervik::BlobFile>> files, std::move(w).finish());
    for (auto& f : files) blob_files->push_back(std::move(f));
    return {};
  };
  return tree.flush_to_tables([&] { return stream.next(); }, hooks);
}

}  // namespace

MorvaStatus flush_sealed_memtables(const Keyspace& keyspace, std::atomic<uint64_t>& write_buffer_size,
                                   const SnapshotTracker& snapshots) {
  ZV_LOG(zv::log::Level::kDebug, kFlushLogTarget, "Flushing keyspace " + keyspace.name());
  const tervik::SeqNo watermark = snapshots.watermark();
  const tervik::TreeHandle& handle = keyspace.tree();
  const tervik::Tree& tree = handle.index();
  // Taken before the sealed memtables are read and held until the function returns, so two flushes
  // of one tree cannot pick the same memtables and write them twice.
  auto flushing = tree.lock_flush();
  const tervik::SealedMemtablesHandle sealed = tree.latest_super_version().sealed_memtables;
  if (sealed->empty()) {
    ZV_LOG(zv::log::Level::kTrace, kFlushLogTarget, "Flush did not return a table");
    return {};
  }
  // The ids name exactly the memtables merged here. One sealed while the tables are being written
  // is not among them and waits for the next flush.
  std::vector<uint64_t> ids;
  std::vector<Box> sources;
  for (const auto& m : sealed->memtables()) {
    ids.push_back(m->id());
    sources.push_back(std::make_unique<tervik::MemtableRange>(m->iter()));
  }
  const uint64_t size = sealed->approximate_size();
  tervik::CompactionStreamOptions options;
  // The same watermark bounds what the stream may drop and is passed on to the registration.
  options.gc_seqno_threshold = watermark;
  Stream stream(tervik::Merger<Box>(std::move(sources)), options);

  // Logs the tree's error before it is moved into the returned one.
  auto fail = [](tervik::TervikError e) -> MorvaStatus {
    ZV_ERROR(kFlushLogTarget, "Flush error: " + e.to_string());
    return zv::make_unexpected(MorvaError::storage(std::move(e)));
  };
  std::vector<tervik::BlobFileHandle> blob_files;
  auto tables = handle.is_blob()
                    ? write_separated(std::get<tervik::BlobTree>(handle.tree), stream, &blob_files)
                    : tree.flush_to_tables([&] { return stream.next(); });
  if (!tables.ok()) return fail(std::move(tables).error());
  // A plain tree passes no list at all, while a blob tree passes its list even when no value was
  // large enough to fill it.
  std::optional<std::vector<tervik::BlobFileHandle>> blobs;
  if (handle.is_blob()) blobs = std::move(blob_files);
  if (auto st = tree.register_tables(std::move(tables).value(), std::move(blobs), std::nullopt, ids, watermark);
      !st.ok()) {
    return fail(std::move(st).error());
  }
  uint64_t current = write_buffer_size.load();
  // The counter is lowered only after a successful registration, and stops at zero instead of
  // wrapping: 100 less 30 gives 70, 100 less 130 gives 0. When the exchange fails, current is
  // reloaded and the difference is worked out anew.
  while (!write_buffer_size.compare_exchange_weak(current, current > size ? current - size : 0)) {
  }
  ZV_LOG(zv::log::Level::kDebug, kFlushLogTarget, "Flush completed");
  return {};
}

void release_version_history(const WorkerContext& ctx) {
  // The map's lock is let go first: a collection waits for the install in
  // progress, which may wait for the journal, whose holder may be waiting
  // to change the map.
  std::vector<Keyspace> keyspaces;
  {
    auto map_guard = read_unpoisoned(ctx.keyspaces->lock);
    for (const auto& [name, keyspace] : ctx.keyspaces->map) keyspaces.push_back(keyspace);
  }
  release_version_history(ctx, keyspaces);
}

void release_version_history(const WorkerContext& ctx, const std::vector<Keyspace>& keyspaces) {
  {
    // The writer lock keeps writes out while the visible number is raised, so none can hold a
    // number that becomes visible before its data. It is released before the collection starts.
    auto writer = ctx.journal->lock();
    if (!writer.ok()) {
      ZV_WARN(kFlushLogTarget, "Version history GC failed: " + writer.error().to_string());
      return;
    }
    // If next gives 41, everything below 42 becomes visible.
    ctx.visible_seqno.raise_to(ctx.seqno.next() + 1);
  }
  ctx.snapshots->pullup();
  ctx.snapshots->gc();
  // Read after pullup and gc, so that the collection works with the watermark they leave.
  const tervik::SeqNo watermark = ctx.snapshots->watermark();
  // A tree that fails keeps its history; the others are still collected.
  for (const Keyspace& keyspace : keyspaces) {
    if (auto st = keyspace.tree().index().collect_versions(watermark); !st.ok()) {
      ZV_WARN(kFlushLogTarget,
              "Version history GC failed for keyspace " + keyspace.name() + ": " + st.error().to_string());
    }
  }
}

}  // namespace morva
