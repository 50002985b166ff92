#include "src/backends/morva_backend.h"

#include "morva/src/tree_compaction.h"
#include "platform/log.h"
#include "platform/short_bytes.h"
#include "src/backends/morva_read_view.h"
#include "tervik/compaction/fifo.h"
#include "tervik/core/key_range.h"
#include "tervik/tree/tree_iter.h"
#include "tervik/tree/tree_walk.h"

namespace zv {
namespace {

constexpr const char* kLogTarget = "zivir::backends::morva";

ZolvaError from_tervik(const tervik::TervikError& e, std::string_view folder) {
  return from_morva(morva::MorvaError::storage(e), folder);
}

ZolvaStatus converted(const morva::MorvaStatus& st, std::string_view folder) {
  if (!st.ok()) return make_unexpected(from_morva(st.error(), folder));
  return {};
}

// A lazy prefix scan over one super version at its snapshot's number. Holds
// no handle of the database: once the backend is gone it goes on reading the
// tables and memtables of its super version, which it keeps alive.
class MorvaPrefixIter final : public PrefixIter {
 public:
  MorvaPrefixIter(std::string prefix, tervik::TreeIter iter, morva::Snapshot snapshot, uint64_t tree_id,
                  std::shared_ptr<tervik::BlockCache> cache, std::string folder)
      : prefix_(std::move(prefix)),
        iter_(std::move(iter)),
        snapshot_(std::move(snapshot)),
        tree_id_(tree_id),
        cache_(std::move(cache)),
        folder_(std::move(folder)) {}

  std::optional<ZolvaResult<KvPair>> next() override {
    auto item = advance();
    if (!item) return std::nullopt;
    if (!item->ok()) return ZolvaResult<KvPair>(make_unexpected(std::move(*item).error()));
    auto pair = resolve_pair(tree_id_, iter_.state(), *cache_, current_);
    if (!pair.ok()) return ZolvaResult<KvPair>(make_unexpected(from_tervik(pair.error(), folder_)));
    return ZolvaResult<KvPair>(std::move(pair).value());
  }

  // The pair in place: the entry's bytes are shared with the tree's blocks
  // and memtables, so holding the entry keeps them; only a value kept in a
  // blob file is copied out.
  std::optional<ZolvaResult<View>> next_view() override {
    auto item = advance();
    if (!item) return std::nullopt;
    if (!item->ok()) return ZolvaResult<View>(make_unexpected(std::move(*item).error()));
    const std::string_view key = current_.key.user_key.view();
    if (current_.key.value_type != tervik::ValueType::kIndirection) {
      return ZolvaResult<View>(View{key, current_.value.view()});
    }
    auto value = resolve_value(tree_id_, iter_.state(), *cache_, current_);
    if (!value.ok()) return ZolvaResult<View>(make_unexpected(from_tervik(value.error(), folder_)));
    resolved_ = std::move(value).value();
    return ZolvaResult<View>(View{key, resolved_});
  }

 private:
  // Moves to the next entry of the prefix and holds it in current_; none at
  // the end, or the read's error.
  std::optional<ZolvaStatus> advance() {
    if (done_) return std::nullopt;
    tervik::ReadItem item = iter_.next();
    if (!item) return end();
    if (!item->ok()) return ZolvaStatus(make_unexpected(from_tervik(item->error(), folder_)));
    current_ = std::move(*item).value();
    // Keys come in ascending order: the first one outside the prefix ends it.
    if (!current_.key.user_key.view().starts_with(prefix_)) return end();
    return ZolvaStatus();
  }

  std::nullopt_t end() {
    done_ = true;
    return std::nullopt;
  }

  std::string prefix_;
  tervik::TreeIter iter_;
  morva::Snapshot snapshot_;
  uint64_t tree_id_;
  std::shared_ptr<tervik::BlockCache> cache_;
  std::string folder_;  // error texts show paths relative to it
  tervik::InternalValue current_;
  std::string resolved_;
  bool done_ = false;
};

}  // namespace

ZolvaError from_morva(const morva::MorvaError& e, std::string_view folder) {
  std::string text = e.debug_string();
  if (!e.file().empty()) text += " in file " + e.file();
  if (!folder.empty()) {
    const std::string prefix = folder.ends_with('/') ? std::string(folder) : std::string(folder) + "/";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
    }
  }
  return ZolvaError::from_engine(text);
}

const std::string& MorvaBackend::folder() const { return db_->state()->config.path; }

ZolvaResult<std::shared_ptr<MorvaBackend>> MorvaBackend::open(std::string_view path, const Config&) {
  // The engine takes an empty path for a broken invariant; here it is bad input.
  if (path.empty()) {
    return make_unexpected(
        ZolvaError::io(IoError(IoErrorKind::kInvalidInput, "the database directory path is empty")));
  }
  return open_with(morva::DatabaseConfig(std::string(path)));
}

ZolvaResult<std::shared_ptr<MorvaBackend>> MorvaBackend::open_with(morva::DatabaseConfig engine_config) {
  const std::string path = engine_config.path;
  auto db = morva::Database::open(std::move(engine_config));
  if (!db.ok()) return make_unexpected(from_morva(db.error(), path));
  std::array<morva::Keyspace, kPartitionCount> keyspaces;
  for (uint8_t p = 0; p < kPartitionCount; ++p) {
    auto ks = db->keyspace(partition_name(static_cast<Partition>(p)));
    if (!ks.ok()) return make_unexpected(from_morva(ks.error(), path));
    keyspaces[p] = std::move(ks).value();
  }
  ZV_LOG(log::Level::kInfo, kLogTarget, kMorvaOpenedPrefix + path + "'");
  return std::make_shared<MorvaBackend>(std::move(db).value(), std::move(keyspaces));
}

MorvaBackend::~MorvaBackend() {
  // The database handle goes first, then the keyspaces in partition order;
  // the engine shuts down with the last of them.
  db_.reset();
  for (morva::Keyspace& ks : keyspaces_) ks = morva::Keyspace();
}

ZolvaResult<std::vector<KvPair>> MorvaBackend::scan_all(Partition p) {
  const morva::Keyspace& ks = keyspace(p);
  const tervik::Tree& tree = ks.tree().index();
  auto& tracker = *db_->state()->ctx->snapshots;
  auto [sv, snapshot] = pinned_view(tree, [&] { return tracker.open(); });
  tervik::BlockCache& cache = *db_->state()->config.cache;
  tervik::TreeIter iter = tervik::TreeIter::create_range(sv, tervik::KeyRange::all(), snapshot.seqno());
  std::vector<KvPair> out;
  while (tervik::ReadItem item = iter.next()) {
    if (!item->ok()) return make_unexpected(from_tervik(item->error(), folder()));
    auto pair = resolve_pair(tree.id(), sv, cache, item->value());
    if (!pair.ok()) return make_unexpected(from_tervik(pair.error(), folder()));
    out.push_back(std::move(pair).value());
  }
  return out;
}

ZolvaResult<std::unique_ptr<PrefixIter>> MorvaBackend::prefix_iter(Partition p, std::string_view prefix) {
  return prefix_iter_from(p, prefix, tervik::Bound::included(tervik::Slice(prefix)));
}

ZolvaResult<std::unique_ptr<PrefixIter>> MorvaBackend::prefix_iter_after(Partition p,
                                                                         std::string_view prefix,
                                                                         std::string_view after) {
  // A key before the prefix would start the walk early; the prefix bounds it.
  if (after < prefix) return prefix_iter(p, prefix);
  return prefix_iter_from(p, prefix, tervik::Bound::excluded(tervik::Slice(after)));
}

std::optional<uint64_t> MorvaBackend::visible_generation() const { return db_->visible_seqno(); }

ZolvaResult<std::unique_ptr<PrefixIter>> MorvaBackend::prefix_iter_from(Partition p,
                                                                        std::string_view prefix,
                                                                        tervik::Bound start) {
  const morva::Keyspace& ks = keyspace(p);
  const tervik::Tree& tree = ks.tree().index();
  auto& tracker = *db_->state()->ctx->snapshots;
  auto [sv, snapshot] = pinned_view(tree, [&] { return tracker.open(); });
  // The range is read where the iteration is created; `start` may view the
  // caller's bytes until then.
  const tervik::KeyRange range{std::move(start), tervik::Bound::unbounded()};
  tervik::TreeIter iter = tervik::TreeIter::create_range(std::move(sv), range, snapshot.seqno());
  return std::unique_ptr<PrefixIter>(std::make_unique<MorvaPrefixIter>(
      std::string(prefix), std::move(iter), std::move(snapshot), tree.id(),
      db_->state()->config.cache, folder()));
}

ZolvaStatus MorvaBackend::for_each_pair(
    Partition p, std::string_view prefix,
    FunctionRef<bool(std::string_view, std::string_view)> visit, bool keep_blocks) const {
  const tervik::Tree& tree = keyspace(p).tree().index();
  auto& tracker = *db_->state()->ctx->snapshots;
  // The snapshot stays open for the walk, as a prefix iterator holds its own.
  auto view = pinned_view(tree, [&] { return tracker.open(); });
  const tervik::SuperVersion& sv = view.first;
  tervik::BlockCache& cache = *db_->state()->config.cache;
  std::optional<tervik::TervikError> failed;
  std::string resolved;
  tervik::TervikStatus walked =
      tervik::scan_entries(sv, prefix, view.second.seqno(), [&](const tervik::EntryView& e) {
        // Keys come in ascending order: the first one outside the prefix ends it.
        if (!zv::starts_with_short(e.key, prefix)) return false;
        if (e.type != tervik::ValueType::kIndirection) return visit(e.key, e.value);
        const tervik::InternalValue item(
            tervik::InternalKey(tervik::Slice(e.key), e.seqno, e.type), tervik::Slice(e.value));
        auto value = resolve_value(tree.id(), sv, cache, item);
        if (!value.ok()) {
          failed = std::move(value).error();
          return false;
        }
        resolved = std::move(value).value();
        return visit(e.key, resolved);
      }, keep_blocks);
  if (!walked.ok()) return make_unexpected(from_tervik(walked.error(), folder()));
  if (failed) return make_unexpected(from_tervik(*failed, folder()));
  return {};
}

ZolvaStatus MorvaBackend::for_each_key(Partition p, std::string_view prefix,
                                       FunctionRef<bool(std::string_view)> visit) const {
  const tervik::Tree& tree = keyspace(p).tree().index();
  auto& tracker = *db_->state()->ctx->snapshots;
  auto view = pinned_view(tree, [&] { return tracker.open(); });
  // A key needs no value read: each entry goes straight to the visit.
  tervik::TervikStatus walked =
      tervik::scan_entries(view.first, prefix, view.second.seqno(), [&](const tervik::EntryView& e) {
        return e.key.starts_with(prefix) && visit(e.key);
      });
  if (!walked.ok()) return make_unexpected(from_tervik(walked.error(), folder()));
  return {};
}

ZolvaStatus MorvaBackend::put(Partition p, std::string_view key, std::string_view value) {
  return converted(keyspace(p).insert(key, value), folder());
}

ZolvaStatus MorvaBackend::del(Partition p, std::string_view key) {
  return converted(keyspace(p).remove(key), folder());
}

ZolvaResult<std::optional<std::string>> MorvaBackend::get(Partition p, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::optional<tervik::Slice> value, get_held(p, key));
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, value->view());
}

ZolvaResult<std::optional<tervik::Slice>> MorvaBackend::get_held(Partition p, std::string_view key) {
  using Out = std::optional<tervik::Slice>;
  const tervik::Tree& tree = keyspace(p).tree().index();
  const tervik::SeqNoCounter& visible = db_->state()->visible_seqno;
  auto [sv, seqno] = pinned_view(tree, [&] { return visible.get(); });
  auto item = tervik::Tree::get_from_version(sv, key, seqno);
  if (!item.ok()) return make_unexpected(from_tervik(item.error(), folder()));
  if (!item->has_value()) return Out();
  auto value = resolve_held(tree.id(), sv, *db_->state()->config.cache, std::move(**item));
  if (!value.ok()) return make_unexpected(from_tervik(value.error(), folder()));
  return Out(std::move(value).value());
}

ZolvaResult<std::vector<KvPair>> MorvaBackend::multi_get(Partition p, std::span<const std::string> keys) {
  std::vector<KvPair> out;
  if (keys.empty()) return out;
  const tervik::Tree& tree = keyspace(p).tree().index();
  const tervik::SeqNoCounter& visible = db_->state()->visible_seqno;
  // One view for every key: the answer is one state of the partition.
  auto [sv, seqno] = pinned_view(tree, [&] { return visible.get(); });
  tervik::BlockCache& cache = *db_->state()->config.cache;
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<std::optional<tervik::InternalValue>> items(keys.size());
  if (tervik::Tree::multi_get_from_version(sv, views, seqno, items).ok()) {
    std::vector<KvPair> found;
    bool resolved = true;
    for (size_t i = 0; i < keys.size() && resolved; ++i) {
      if (!items[i]) continue;
      auto value = resolve_value(tree.id(), sv, cache, *items[i]);
      resolved = value.ok();
      if (resolved) found.push_back(KvPair{keys[i], std::move(value).value()});
    }
    if (resolved) return found;
  }
  // An error: the keys again one at a time, so that the error is the one the
  // first failing read meets.
  for (const std::string& key : keys) {
    auto item = tervik::Tree::get_from_version(sv, key, seqno);
    if (!item.ok()) return make_unexpected(from_tervik(item.error(), folder()));
    if (!item->has_value()) continue;
    auto value = resolve_value(tree.id(), sv, cache, **item);
    if (!value.ok()) return make_unexpected(from_tervik(value.error(), folder()));
    out.push_back(KvPair{key, std::move(value).value()});
  }
  return out;
}

ZolvaStatus MorvaBackend::multi_get_packed(Partition p, std::span<const std::string_view> keys,
                                           PackedValues* out) {
  out->clear(keys.size(), 0);
  if (keys.empty()) return {};
  const tervik::Tree& tree = keyspace(p).tree().index();
  const tervik::SeqNoCounter& visible = db_->state()->visible_seqno;
  auto [sv, seqno] = pinned_view(tree, [&] { return visible.get(); });
  tervik::BlockCache& cache = *db_->state()->config.cache;
  // Every key's entry first, in one batch whose steps overlap across keys.
  std::vector<std::optional<tervik::InternalValue>> items(keys.size());
  if (tervik::Tree::multi_get_from_version(sv, keys, seqno, items).ok()) {
    // Room for every inline value at once: appended one by one, the buffer
    // grew through a run of copies.
    size_t inline_bytes = 0;
    for (const std::optional<tervik::InternalValue>& item : items) {
      if (item && item->key.value_type != tervik::ValueType::kIndirection) {
        inline_bytes += item->value.size();
      }
    }
    out->clear(keys.size(), inline_bytes);
    bool resolved = true;
    for (size_t i = 0; i < keys.size() && resolved; ++i) {
      if (!items[i]) {
        out->append_absent();
      } else if (items[i]->key.value_type != tervik::ValueType::kIndirection) {
        // An inline value goes straight into the buffer, without a copy of its own.
        out->append(items[i]->value.view());
      } else {
        auto value = resolve_value(tree.id(), sv, cache, *items[i]);
        resolved = value.ok();
        if (resolved) out->append(*value);
      }
    }
    if (resolved) return {};
    out->clear(keys.size(), 0);
  }
  // An error: the keys again one at a time, so that the error is the one the
  // first failing read meets.
  for (std::string_view key : keys) {
    auto item = tervik::Tree::get_from_version(sv, key, seqno);
    if (!item.ok()) return make_unexpected(from_tervik(item.error(), folder()));
    if (!item->has_value()) {
      out->append_absent();
    } else if ((*item)->key.value_type != tervik::ValueType::kIndirection) {
      out->append((*item)->value.view());
    } else {
      auto value = resolve_value(tree.id(), sv, cache, **item);
      if (!value.ok()) return make_unexpected(from_tervik(value.error(), folder()));
      out->append(*value);
    }
  }
  return {};
}

ZolvaStatus MorvaBackend::write_batch(std::vector<BatchOp> ops) {
  if (ops.empty()) return {};
  morva::Batch batch = db_->batch();
  batch.reserve(ops.size());
  // The ops are this call's own: their strings move into the batch.
  for (BatchOp& op : ops) {
    const morva::Keyspace& ks = keyspace(op.partition);
    if (op.kind == BatchOp::Kind::kPut) {
      batch.insert_owned(ks, std::move(op.key), std::move(op.value));
    } else {
      batch.remove_owned(ks, std::move(op.key));
    }
  }
  ops.clear();
  ops.shrink_to_fit();
  return converted(batch.commit(), folder());
}

ZolvaStatus MorvaBackend::write_packed(const PackedBatch& packed) {
  if (packed.empty()) return {};
  morva::Batch batch = db_->batch();
  batch.reserve(packed.size());
  // The packed bytes outlive the commit below, which copies them into the
  // journal and the memtable.
  for (size_t i = 0; i < packed.size(); ++i) {
    const PackedBatch::Entry& e = packed.entry(i);
    const morva::Keyspace& ks = keyspace(e.partition);
    if (e.kind == BatchOp::Kind::kPut) {
      batch.insert_borrowed(ks, packed.key_of(e), packed.value_of(e));
    } else {
      batch.remove_borrowed(ks, packed.key_of(e));
    }
  }
  return converted(batch.commit(), folder());
}

ZolvaStatus MorvaBackend::flush() {
  return converted(db_->persist(morva::PersistMode::kSyncAll), folder());
}

ZolvaStatus MorvaBackend::release_journals() {
  return converted(db_->flush_memtables(), folder());
}

ZolvaStatus MorvaBackend::drop_dead_entries(Partition p) {
  const morva::Keyspace& ks = keyspace(p);
  if (ks.options().compaction_strategy->name() == tervik::compaction::Fifo::kName) return {};
  morva::SnapshotTracker& tracker = *db_->state()->ctx->snapshots;
  // The watermark trails the snapshots closed since the last collection:
  // raised first, so that what every reader has let go of is dropped now.
  tracker.gc();
  const tervik::TervikStatus merged = morva::merge_tree_to_bottom(ks.tree().index(), tracker.watermark());
  if (!merged.ok()) return make_unexpected(from_tervik(merged.error(), folder()));
  return {};
}

uint64_t MorvaBackend::memtable_bytes() const { return db_->write_buffer_size(); }

}  // namespace zv
