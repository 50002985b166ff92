#include "morva/src/keyspace.h"

#include <chrono>
#include <thread>

#include "morva/src/db.h"
#include "morva/src/lock.h"
#include "platform/fs.h"
#include "platform/fs_durable.h"
#include "platform/log.h"
#include "tervik/blob/resolve_indirection.h"

namespace morva {
namespace {

using Clock = std::chrono::steady_clock;

zv::IoError invalid_length(const std::string& what) {
  return zv::IoError(zv::IoErrorKind::kInvalidInput, what);
}

}  // namespace

MorvaStatus check_write_lengths(size_t key_length, uint64_t value_length) {
  if (key_length == 0 || key_length > kMaxKeyLength) {
    return zv::make_unexpected(MorvaError::io(invalid_length(
        "key of " + std::to_string(key_length) + " bytes: keys must be 1 to 65535 bytes long")));
  }
  if (value_length > kMaxValueLength) {
    return zv::make_unexpected(MorvaError::io(invalid_length(
        "value of " + std::to_string(value_length) + " bytes: values must be below 4 GiB")));
  }
  return {};
}

tervik::TreeConfig keyspace_tree_config(const DatabaseState& db, const std::string& folder) {
  tervik::TreeConfig config = tervik::TreeConfig::create(folder, db.seqno, db.visible_seqno)
                                  .use_cache(db.config.cache)
                                  .use_descriptor_table(db.config.descriptor_cache);
  // A writer takes its number and raises the visible one under the journal
  // lock: a number drawn under it is above every write still being applied,
  // so the install raising the visible number past it exposes no half batch.
  config.draw_install_seqno = [journal = std::weak_ptr<Journal>(db.ctx->journal), seqno = db.seqno] {
    std::shared_ptr<Journal> j = journal.lock();
    if (!j) return seqno.next();
    auto locked = j->lock();  // a poisoned lock: no writer gets past it
    return seqno.next();
  };
  return config;
}

KeyspaceInner::KeyspaceInner(uint64_t keyspace_id, std::string keyspace_name, KeyspaceCreateOptions opts,
                             tervik::TreeHandle t, const DatabaseState& db)
    : options(std::move(opts)),
      poisoned(db.poisoned),
      ctx(db.ctx),
      bookkeeping(db.bookkeeping),
      sender(db.pool.sender()),
      lock_file(db.lock_file),
      running_workers(db.running),
      id(keyspace_id),
      name_(std::move(keyspace_name)),
      tree(std::move(t)) {}

KeyspaceInner::~KeyspaceInner() {
  ZV_LOG(zv::log::Level::kTrace, kKeyspaceLogTarget, "Dropping KeyspaceInner: " + name_);
}

MorvaResult<Keyspace> Keyspace::create_new(uint64_t id, const DatabaseState& db, std::string name,
                                           KeyspaceCreateOptions options) {
  ZV_LOG(zv::log::Level::kDebug, kKeyspaceLogTarget,
         "Creating keyspace " + name + "->" + std::to_string(id));
  const std::string folder = zv::fs::join(zv::fs::join(db.config.path, kKeyspacesFolderName), std::to_string(id));
  ZV_TRY(zv::fs::create_dir_all_durably(folder));
  tervik::TreeConfig config = options.apply_to_tree_config(keyspace_tree_config(db, folder));
  ZV_ASSIGN_OR_RETURN(tervik::TreeHandle tree, tervik::open_tree(std::move(config)));
  return Keyspace(std::make_shared<KeyspaceInner>(id, std::move(name), std::move(options), std::move(tree), db));
}

MorvaStatus Keyspace::insert(std::string_view key, std::string_view value) const {
  return write(key, value, tervik::ValueType::kValue);
}

MorvaStatus Keyspace::remove(std::string_view key) const {
  return write(key, {}, tervik::ValueType::kTombstone);
}

MorvaStatus Keyspace::write(std::string_view key, std::string_view value, tervik::ValueType type) const {
  // Checked before the journal: a bad key must never be journaled, where it
  // would stop every replay.
  ZV_TRY(check_write_lengths(key.size(), value.size()));
  KeyspaceInner& in = *inner_;
  WorkerContext& ctx = *in.ctx;
  uint64_t memtable_size = 0;
  {
    ZV_ASSIGN_OR_RETURN(Journal::Locked writer, ctx.journal->lock());
    if (in.poisoned->load()) return zv::make_unexpected(MorvaError::poisoned());
    const tervik::SeqNo seqno = ctx.seqno.next();
    if (auto w = writer->write_single_item(in.id, key, value, type, seqno); !w.ok()) {
      in.poisoned->store(true);
      return zv::make_unexpected(std::move(w).error());
    }
    if (!in.options.manual_journal_persist) {
      if (auto st = writer->persist(PersistMode::kBuffer); !st.ok()) {
        ZV_ERROR(kKeyspaceLogTarget, kPersistFailedMessage + st.error().debug_string());
        in.poisoned->store(true);
        return zv::make_unexpected(std::move(st).error());
      }
    }
    const tervik::Tree& tree = in.tree.index();
    const auto [item_size, new_size] =
        type == tervik::ValueType::kValue
            ? tree.append_entry(tervik::InternalValue::new_value(tervik::Slice(key), tervik::Slice(value), seqno))
            : tree.remove(key, seqno);
    ctx.visible_seqno.raise_to(seqno + 1);
    ctx.write_buffer_size->fetch_add(item_size);
    memtable_size = new_size;
  }
  after_write(memtable_size);
  return {};
}

void Keyspace::after_write(uint64_t memtable_size) const {
  if (memtable_size > inner_->options.max_memtable_size) request_rotation();
  check_write_stall();
}

MorvaResult<std::optional<std::string>> Keyspace::get(std::string_view key, tervik::SeqNo snapshot) const {
  return get_from(inner_->tree.index().get_version_for_snapshot(snapshot), key, snapshot);
}

MorvaResult<std::optional<std::string>> Keyspace::get_from(const tervik::SuperVersion& sv, std::string_view key,
                                                           tervik::SeqNo snapshot) const {
  const tervik::TreeHandle& handle = inner_->tree;
  ZV_ASSIGN_OR_RETURN(std::optional<tervik::InternalValue> item,
                      tervik::Tree::get_from_version(sv, key, snapshot));
  if (!item) return std::optional<std::string>();
  if (item->key.value_type == tervik::ValueType::kIndirection) {
    ZV_ASSIGN_OR_RETURN(auto resolved,
                        tervik::vlog::resolve_indirection(handle.index().id(), sv.version.blob_files(),
                                                          sv.version.id(), *inner_->ctx->config.cache, *item));
    return std::optional<std::string>(std::string(resolved.second.view()));
  }
  return std::optional<std::string>(std::string(item->value.view()));
}

MorvaResult<std::optional<std::string>> Keyspace::get(std::string_view key) const {
  // No snapshot pins the number read here, so the super version that serves
  // it is taken first: looked up after, by the number, it may already have
  // been collected by maintenance that raised the visible number meanwhile.
  // A version taken before the number holds every version a read there
  // needs, as long as no rotation came between (a batch meeting a rotation
  // puts its items into both memtables): then both are taken again.
  const tervik::Tree& tree = inner_->tree.index();
  for (;;) {
    tervik::SuperVersion sv = tree.latest_super_version();
    const tervik::SeqNo seqno = inner_->ctx->visible_seqno.get();
    if (tree.active_memtable() == sv.active_memtable) return get_from(sv, key, seqno);
  }
}

void Keyspace::request_rotation() const {
  tervik::TreeInner& tree = *inner_->tree.index().inner();
  auto guard = write_unpoisoned(tree.version_history);
  const uint64_t memtable_id = tree.versions.latest().active_memtable->id();
  // A full channel drops the request; the next write over the limit offers
  // it again.
  (void)inner_->sender.try_send(WorkerMessage::rotate(memtable_id, inner_));
}

void Keyspace::check_write_stall() const {
  const KeyspaceInner& in = *inner_;
  const tervik::Tree& tree = in.tree.index();
  // Nobody will flush or compact once the database is poisoned or every
  // worker has ended: the stall ends then (the write has succeeded).
  auto hopeless = [&] { return in.poisoned->load() || in.running_workers->load() == 0; };
  const uint64_t max = in.options.max_memtable_size;
  const uint64_t active_limit =
      max > UINT64_MAX / kStallActiveMemtableFactor ? UINT64_MAX : max * kStallActiveMemtableFactor;
  auto active_overdue = [&] { return tree.active_memtable()->size() > active_limit; };
  // Level 0 holds writers back only while a compaction may still bring it
  // down: once a run in the current version chose nothing (a FIFO limit not
  // reached, a leveled threshold above the stall), writes go on.
  auto l0_overloaded = [&](size_t runs) { return runs >= kStallL0Spin && !tree.compaction_idle(); };
  const size_t runs = tree.l0_run_count();
  if (!l0_overloaded(runs) && tree.sealed_memtable_count() < kStallSealedMemtables && !active_overdue()) return;
  const Clock::time_point stall_start = Clock::now();
  if (l0_overloaded(runs)) {
    if (runs < kStallL0Sleep) {
      for (uint64_t i = 0; i < (runs - kStallL0Spin) * kStallSpinPerRun; ++i) {
        asm volatile("" ::: "memory");
      }
    }
    // A compaction may never have been queued (offers after a flush are
    // dropped when the channel is full): the stalled writer offers one.
    Clock::time_point last_offer{};
    bool offered = false;
    for (size_t now_runs = runs; now_runs >= kStallL0Sleep && l0_overloaded(now_runs) && !hopeless();
         now_runs = tree.l0_run_count()) {
      const Clock::time_point now = Clock::now();
      if (!offered || now - last_offer >= std::chrono::milliseconds(100)) {
        (void)in.sender.try_send(WorkerMessage::compact(inner_));
        last_offer = now;
        offered = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The rotation request went out with the write that passed the limit; a
  // full worker channel dropped it, so the stalled writer offers it again.
  for (Clock::time_point last_offer = Clock::now(); active_overdue() && !hopeless();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (Clock::now() - last_offer >= std::chrono::milliseconds(10)) {
      request_rotation();
      last_offer = Clock::now();
    }
  }
  while (tree.sealed_memtable_count() >= kStallSealedMemtables && !hopeless()) {
    ZV_LOG(zv::log::Level::kDebug, kKeyspaceLogTarget,
           "Halting writes because we have 4+ sealed memtables in " + in.name_ + " queued up");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  in.stall_nanos.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stall_start).count());
}

}  // namespace morva
