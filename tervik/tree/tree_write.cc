// The write path and the installs of derived versions.
#include <algorithm>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "tervik/core/fatal.h"
#include "tervik/tree/tree.h"
#include "tervik/tree/version_install.h"
#include "tervik/version/recovery.h"

namespace tervik {

namespace {

using LogLevel = zv::log::Level;

void trace(const char* target, const std::string& message) { ZV_LOG(LogLevel::kTrace, target, message); }

}  // namespace

// Takes ownership of a finished entry, and is the path that remove and remove_weak use. The pair
// it returns is whatever the memtable's insert reports.
std::pair<uint64_t, uint64_t> Tree::append_entry(InternalValue entry, Memtable::Finger* finger) const {
  // The read side of version_history keeps a rotation from sealing the
  // memtable while this insert is under way.
  auto read = inner_->version_history.read();
  return inner_->versions.latest().active_memtable->insert(std::move(entry), finger);
}

std::pair<uint64_t, uint64_t> Tree::append_entry(const SkipList::EntryView& entry,
                                                 Memtable::Finger* finger) const {
  // Both key checks run before the lock is taken, so a refused key panics without version_history
  // held and without touching the memtable. A key of exactly kMaxUserKeyLength bytes passes.
  if (entry.key.size() > kMaxUserKeyLength) zv::panic(kFatalKeyTooLong);
  if (entry.key.empty()) zv::panic(kFatalKeyEmpty);
  auto read = inner_->version_history.read();
  return inner_->versions.latest().active_memtable->insert(entry, finger);
}

uint64_t Tree::append_run(std::span<const SkipList::EntryView> run, Memtable::Finger* finger) const {
  // The whole run is checked before its first entry is inserted. A bad key in the middle therefore
  // panics with none of the run in the memtable.
  for (const SkipList::EntryView& entry : run) {
    if (entry.key.size() > kMaxUserKeyLength) zv::panic(kFatalKeyTooLong);
    if (entry.key.empty()) zv::panic(kFatalKeyEmpty);
  }
  // One read lock spans the whole run, so a rotation cannot split it: all its entries land in the
  // same memtable.
  auto read = inner_->version_history.read();
  return inner_->versions.latest().active_memtable->insert_run(run, finger);
}

// A removal is itself an insert: the tombstone goes into the active memtable under its own seqno,
// and older entries of the key stay where they are.
std::pair<uint64_t, uint64_t> Tree::remove(std::string_view key, SeqNo seqno) const {
  return append_entry(InternalValue::new_tombstone(Slice(key), seqno));
}

std::pair<uint64_t, uint64_t> Tree::remove_weak(std::string_view key, SeqNo seqno) const {
  return append_entry(InternalValue::new_weak_tombstone(Slice(key), seqno));
}

// Returns a copy that stays usable after later rotations and installs, but it may no longer be the
// latest once the lock is released.
SuperVersion Tree::latest_super_version() const {
  auto read = inner_->version_history.read();
  return inner_->versions.latest();
}

// Compares identity, not contents. A caller holding an older view can use it to learn whether a
// rotation or a clear has since replaced its memtable.
bool Tree::is_active_memtable(const Memtable* memtable) const {
  auto read = inner_->version_history.read();
  return inner_->versions.latest().active_memtable.get() == memtable;
}

// Installs add a super version, while rotations replace the latest one and leave this count as it
// is.
size_t Tree::super_version_count() const {
  auto read = inner_->version_history.read();
  return inner_->versions.size();
}

// The accessors below read the newest super version where it stands, under
// the read lock, and copy only what they return: a whole copy moves the
// counts of its memtable, its sealed set and its version twice each, and a
// write asks several of these per keyspace it touches.
std::shared_ptr<Memtable> Tree::active_memtable() const {
  auto read = inner_->version_history.read();
  return inner_->versions.latest().active_memtable;
}

Version Tree::current_version() const {
  auto read = inner_->version_history.read();
  return inner_->versions.latest().version;
}

// True while the id stored in idle_version is still that of the latest version. An install changes
// the latest id and so ends the idle state without a reset of idle_version; a rotation keeps the
// version and does not disturb it.
bool Tree::compaction_idle() const {
  const uint64_t idle = inner_->shared->idle_version.load(std::memory_order_acquire);
  auto read = inner_->version_history.read();
  return idle == inner_->versions.latest().version.id();
}

size_t Tree::sealed_memtable_count() const {
  auto read = inner_->version_history.read();
  return inner_->versions.latest().sealed_memtables->size();
}

size_t Tree::l0_run_count() const {
  auto read = inner_->version_history.read();
  const Version& v = inner_->versions.latest().version;
  // A version without levels has no level 0 to ask, so it is answered before l0() is called. Runs
  // are counted, not tables: two tables registered together add one.
  return v.level_count() == 0 ? 0 : v.l0().run_count();
}

// Moves the active memtable to the sealed set and puts an empty one in its place, or returns null
// when there is nothing to seal. The write lock waits for inserts under way, so the sealed
// memtable gets no more entries through append_entry or append_run.
std::shared_ptr<Memtable> Tree::rotate_memtable() const {
  auto write = inner_->version_history.write();
  const SuperVersion& latest = inner_->versions.latest();
  if (latest.active_memtable->is_empty()) return nullptr;
  // Keeps its own reference, because `latest` refers into the list whose newest element
  // replace_latest swaps out; nothing after that call may go through `latest`.
  auto sealed = latest.active_memtable;
  // The version and seqno are carried over unchanged, so nothing has to be persisted and the
  // latest super version can be replaced in place.
  SuperVersion next{Memtable::create(inner_->memtable_id_counter.next()),
                    latest.sealed_memtables->with_added(sealed), latest.version, latest.seqno};
  inner_->versions.replace_latest(std::move(next));
  trace(kTreeTarget, "rotate: added memtable id=" + std::to_string(sealed->id()) + " to sealed memtables");
  return sealed;
}

// Discards the active memtable instead of sealing it, so its entries never reach a table through a
// flush. Sealed memtables and the version stay, and copies of the super version taken earlier
// still hold the old memtable.
void Tree::clear_active_memtable() const {
  auto write = inner_->version_history.write();
  const SuperVersion& latest = inner_->versions.latest();
  if (latest.active_memtable->is_empty()) return;
  SuperVersion next{Memtable::create(inner_->memtable_id_counter.next()), latest.sealed_memtables,
                    latest.version, latest.seqno};
  inner_->versions.replace_latest(std::move(next));
  trace(kTreeTarget, "cleared active memtable");
}

// Empties the tree by installing a version without tables. No watermark is passed, so the super
// versions before it stay available to older snapshots until a later collection.
TervikStatus Tree::clear() const {
  TreeInner& in = *inner_;
  auto installing = in.install_lock.lock();
  const TreeType type = in.config.kv_separation_opts ? TreeType::kBlob : TreeType::kStandard;
  return install_version(
      *in.shared,
      [&](const SuperVersion& latest, SeqNo) -> TervikResult<Version> {
        // Ids go on from the latest version, 4 giving 5. After a failed persist the latest is
        // unchanged, so the next install derives the same id again.
        return Version::create(latest.version.id() + 1, type);
      },
      [&](const SuperVersion&, Version v, SeqNo s) {
        // Ignores the super version it is given, so writes and rotations made while the empty
        // version was being persisted are dropped as well.
        return SuperVersion{Memtable::create(in.memtable_id_counter.next()),
                            std::make_shared<const SealedMemtables>(), std::move(v), s};
      },
      std::nullopt);
}

// Takes collectable super versions off the list under the write lock, then deletes their files
// with only install_lock held, so readers and writers do not wait for the file system. A failed
// deletion is returned here, whereas install_version only logs it.
TervikStatus Tree::collect_versions(SeqNo watermark) const {
  TreeInner& in = *inner_;
  auto installing = in.install_lock.lock();
  std::vector<uint64_t> collected;
  {
    auto write = in.version_history.write();
    collected = in.versions.take_collectable(watermark);
  }
  return SuperVersions::delete_version_files(in.config.path, collected, in.fs);
}

// Publishes the tables of a flush as one level-0 run and releases the sealed memtables they came
// from in the same super version, so a reader finds the entries in one place or the other at each
// moment.
TervikStatus Tree::register_tables(std::vector<Table> tables,
                                   std::optional<std::vector<BlobFileHandle>> blob_files,
                                   std::optional<FragmentationMap> gc_diff,
                                   const std::vector<uint64_t>& sealed_ids, SeqNo watermark) const {
  TreeInner& in = *inner_;
  trace(kTreeTarget, "Registering " + std::to_string(tables.size()) + " tables, " +
                         std::to_string(blob_files ? blob_files->size() : 0) + " blob files");
  // The order of locks is hidden_tables, install_lock, then version_history. Code that takes
  // several of them has to keep to it, or two threads can block each other.
  auto hidden = in.hidden_tables.lock();
  auto installing = in.install_lock.lock();
  {
    // Only installs remove sealed memtables, and they are serialised with
    // this one by install_lock: what is found here is still there at publish.
    auto read = in.version_history.read();
    const SealedMemtables& sealed = *in.versions.latest().sealed_memtables;
    // One missing id turns down the whole call, before a seqno is drawn or a file written. With
    // ids {0, 77} and only 0 sealed, memtable 0 stays sealed and success is returned.
    for (uint64_t id : sealed_ids) {
      if (!sealed.contains(id)) {
        ZV_LOG(LogLevel::kDebug, kTreeTarget,
               "Not registering tables because flush task processed some sealed memtables which do "
               "not exist (anymore)");
        return {};
      }
    }
  }
  if (gc_diff && gc_diff->empty()) gc_diff.reset();
  return install_version(
      *in.shared,
      [&](const SuperVersion& latest, SeqNo) -> TervikResult<Version> {
        // Moves the captured arguments out, so this may run only once per call; install_version
        // calls it once.
        return latest.version.with_new_l0_run(std::move(tables), std::move(blob_files), std::move(gc_diff));
      },
      [&](const SuperVersion& latest, Version v, SeqNo s) {
        // Starts from the set at the moment of publishing. If memtable 1 was sealed while the
        // tables of memtable 0 were being persisted, {0, 1} becomes {1}.
        SealedMemtablesHandle remaining = latest.sealed_memtables;
        for (uint64_t id : sealed_ids) {
          trace(kTreeTarget, "releasing sealed memtable #" + std::to_string(id));
          remaining = remaining->without(id);
        }
        return SuperVersion{latest.active_memtable, std::move(remaining), std::move(v), s};
      },
      watermark);
}

// Reads the active and sealed memtables from one super version, so a rotation in between cannot
// hide entries. Empty on both sides gives nullopt.
std::optional<SeqNo> Tree::get_highest_memtable_seqno() const {
  const SuperVersion sv = latest_super_version();
  std::optional<SeqNo> out = sv.active_memtable->get_highest_seqno();
  if (auto sealed = sv.sealed_memtables->highest_seqno(); sealed && (!out || *sealed > *out)) out = sealed;
  return out;
}

std::optional<SeqNo> Tree::get_lowest_memtable_seqno() const {
  const SuperVersion sv = latest_super_version();
  std::optional<SeqNo> out = sv.active_memtable->get_lowest_seqno();
  // With 13 as the lowest active seqno and 12 as the lowest sealed one, the result is 12.
  if (auto sealed = sv.sealed_memtables->lowest_seqno(); sealed && (!out || *sealed < *out)) out = sealed;
  return out;
}

std::optional<SeqNo> Tree::get_highest_persisted_seqno() const { return current_version().highest_seqno(); }

std::optional<SeqNo> Tree::get_highest_seqno() const {
  // Memtables are read before tables on purpose. A flush between the two reads moves entries from
  // the first place to the second, where they are still found; in the opposite order they could be
  // missed in both.
  const std::optional<SeqNo> memtable = get_highest_memtable_seqno();
  const std::optional<SeqNo> persisted = get_highest_persisted_seqno();
  if (memtable && (!persisted || *persisted < *memtable)) return memtable;
  return persisted;
}

std::string Tree::tables_folder() const {
  return zv::fs::join(inner_->config.path, std::string(kTablesFolderName));
}

}  // namespace tervik
