#include "morva/src/batch.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "morva/src/db.h"
#include "morva/src/lock.h"
#include "platform/log.h"
#include "platform/panic.h"

namespace morva {
namespace {

constexpr const char* kLogTarget = "morva::batch";

tervik::Memtable::Finger& finger_of(std::vector<std::pair<uint64_t, tervik::Memtable::Finger>>& fingers,
                                    uint64_t keyspace_id) {
  for (auto& [id, finger] : fingers) {
    if (id == keyspace_id) return finger;
  }
  return fingers.emplace_back(keyspace_id, tervik::Memtable::Finger()).second;
}

// The entries of one batch have their search paths walked together before
// the inserts (Memtable::warm of the keyspaces' active memtables), which then
// start from them, when they are few enough per keyspace to lie far apart in
// its memtable, as the entries of one record's write do: each insert would
// otherwise wait on its own cache misses in turn. The walks of all those
// keyspaces share their groups, so that the one or two keys a record writes
// to a keyspace overlap their misses with the others' too. A keyspace's run
// of many entries comes in key order, and its fingered inserts walk along
// neighbouring keys that a first walk would only repeat.
constexpr size_t kWarmFrom = 8;
constexpr size_t kWarmUpTo = 256;

void warm_trees(const std::vector<BatchItem>& items, const std::vector<Keyspace>& keyspaces, tervik::SeqNo seqno,
                std::vector<std::pair<uint64_t, tervik::Memtable::Finger>>& fingers) {
  if (items.size() < kWarmFrom) return;
  // The keys grouped by keyspace, each group in batch order, in one buffer:
  // a count per keyspace first, then each key at its group's next place.
  struct Run {
    const Keyspace* keyspace;
    size_t count = 0;
    size_t at = 0;
    size_t filled = 0;
  };
  std::vector<Run> runs;
  runs.reserve(8);
  std::vector<uint32_t> run_of(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Keyspace& keyspace = keyspaces[items[i].keyspace];
    const uint64_t id = keyspace.id();
    size_t r = 0;
    while (r < runs.size() && runs[r].keyspace->id() != id) ++r;
    if (r == runs.size()) runs.push_back(Run{&keyspace});
    ++runs[r].count;
    run_of[i] = static_cast<uint32_t>(r);
  }
  size_t keys = 0;
  for (Run& run : runs) {
    run.at = keys;
    keys += run.count;
  }
  std::vector<std::string_view> grouped(keys);
  for (size_t i = 0; i < items.size(); ++i) {
    Run& run = runs[run_of[i]];
    grouped[run.at + run.filled++] = items[i].key_bytes();
  }
  std::erase_if(runs, [](const Run& r) { return r.count > kWarmUpTo; });
  keys = 0;
  for (const Run& run : runs) keys += run.count;
  if (keys < kWarmFrom) return;
  // Every finger first: the ones handed to the warm must not move.
  fingers.reserve(fingers.size() + runs.size());
  for (const Run& run : runs) finger_of(fingers, run.keyspace->id());
  // Held until the walks are done; a rotation meanwhile only leaves the
  // warmed paths unused (a finger of another memtable is reset).
  std::vector<std::shared_ptr<tervik::Memtable>> tables;
  std::vector<tervik::Memtable::WarmRun> warm;
  tables.reserve(runs.size());
  warm.reserve(runs.size());
  for (const Run& run : runs) {
    tables.push_back(run.keyspace->tree().index().active_memtable());
    warm.push_back({tables.back().get(), std::span<const std::string_view>(grouped).subspan(run.at, run.count),
                    &finger_of(fingers, run.keyspace->id())});
  }
  tervik::Memtable::warm(warm, seqno);
}

}  // namespace

uint32_t Batch::find_slot(const Keyspace& keyspace) {
  for (uint32_t i = 0; i < keyspaces_.size(); ++i) {
    if (keyspaces_[i] == keyspace) return last_slot_ = i;
  }
  // A record's write reaches a handful of keyspaces: room for them at once.
  if (keyspaces_.empty()) keyspaces_.reserve(8);
  keyspaces_.push_back(keyspace);
  return last_slot_ = static_cast<uint32_t>(keyspaces_.size() - 1);
}

bool Batch::admit_checked(size_t key_size, size_t value_size) {
  if (MorvaStatus st = check_write_lengths(key_size, value_size); !st.ok()) {
    if (!refused_) refused_ = std::move(st).error();
    return false;
  }
  return true;
}

Batch& Batch::add_owned(const Keyspace& keyspace, std::string key, std::string value,
                        tervik::ValueType value_type) {
  if (admit(key.size(), value.size())) {
    items_.emplace_back(slot_of(keyspace), std::move(key), std::move(value), value_type);
  }
  return *this;
}

Batch& Batch::add_borrowed(const Keyspace& keyspace, std::string_view key, std::string_view value,
                           tervik::ValueType value_type) {
  // Built in place: a batch of many small items pays no result and no move
  // per item.
  if (admit(key.size(), value.size())) {
    items_.emplace_back(BatchItem::Borrow{}, slot_of(keyspace), key, value, value_type);
  }
  return *this;
}

Batch& Batch::insert(const Keyspace& keyspace, std::string_view key, std::string_view value) {
  return add_owned(keyspace, std::string(key), std::string(value), tervik::ValueType::kValue);
}

Batch& Batch::remove(const Keyspace& keyspace, std::string_view key) {
  return add_owned(keyspace, std::string(key), {}, tervik::ValueType::kTombstone);
}

Batch& Batch::remove_weak(const Keyspace& keyspace, std::string_view key) {
  return add_owned(keyspace, std::string(key), {}, tervik::ValueType::kWeakTombstone);
}

Batch& Batch::insert_owned(const Keyspace& keyspace, std::string key, std::string value) {
  return add_owned(keyspace, std::move(key), std::move(value), tervik::ValueType::kValue);
}

Batch& Batch::remove_owned(const Keyspace& keyspace, std::string key) {
  return add_owned(keyspace, std::move(key), {}, tervik::ValueType::kTombstone);
}

Batch& Batch::insert_borrowed(const Keyspace& keyspace, std::string_view key, std::string_view value) {
  return add_borrowed(keyspace, key, value, tervik::ValueType::kValue);
}

Batch& Batch::remove_borrowed(const Keyspace& keyspace, std::string_view key) {
  return add_borrowed(keyspace, key, {}, tervik::ValueType::kTombstone);
}

MorvaStatus Batch::commit() {
  if (refused_) {
    MorvaError e = std::move(*refused_);
    refused_.reset();
    items_.clear();
    keyspaces_.clear();
    return zv::make_unexpected(std::move(e));
  }
  const std::vector<BatchItem> items = std::move(items_);
  const std::vector<Keyspace> keyspaces = std::move(keyspaces_);
  items_.clear();
  keyspaces_.clear();
  last_slot_ = 0;
  if (items.empty()) return {};
  DatabaseState& db = *db_;
  WorkerContext& ctx = *db.ctx;
  uint64_t batch_size = 0;
  // The rotation and stall checks run once per keyspace, in name order.
  std::vector<std::pair<std::string_view, const Keyspace*>> touched;
  touched.reserve(keyspaces.size());
  {
    ZV_LOG(zv::log::Level::kTrace, kLogTarget, "batch: Acquiring journal writer");
    ZV_ASSIGN_OR_RETURN(Journal::Locked writer, ctx.journal->lock());
    if (db.poisoned->load()) return zv::make_unexpected(MorvaError::poisoned());
    const tervik::SeqNo seqno = ctx.seqno.next();
    std::vector<JournalWriteItem> journal_items;
    journal_items.reserve(items.size());
    for (const BatchItem& item : items) {
      journal_items.push_back(
          JournalWriteItem{keyspaces[item.keyspace].id(), item.key_bytes(), item.value_bytes(), item.value_type});
    }
    if (auto w = writer->write_batch(journal_items, seqno); !w.ok()) {
      ZV_ERROR(kLogTarget, kPersistFailedMessage + w.error().debug_string());
      db.poisoned->store(true);
      return zv::make_unexpected(std::move(w).error());
    }
    if (auto st = writer->persist(durability_); !st.ok()) {
      ZV_ERROR(kLogTarget, kPersistFailedMessage + st.error().debug_string());
      db.poisoned->store(true);
      return zv::make_unexpected(std::move(st).error());
    }
    auto map_guard = read_unpoisoned(ctx.keyspaces->lock);
    ZV_LOG(zv::log::Level::kTrace, kLogTarget,
           "Applying batch (size=" + std::to_string(items.size()) + ") to memtable(s)");
    // One finger per keyspace: a batch in key order walks each memtable
    // along neighbouring keys instead of searching it from the top each time.
    std::vector<std::pair<uint64_t, tervik::Memtable::Finger>> fingers;
    fingers.reserve(keyspaces.size());
    warm_trees(items, keyspaces, seqno, fingers);
    // Each run of consecutive items of one keyspace goes into its memtable
    // at once, in batch order: one version read and one size update a run.
    std::vector<tervik::SkipList::EntryView> run;
    run.reserve(items.size());
    for (size_t at = 0; at < items.size();) {
      const Keyspace& keyspace = keyspaces[items[at].keyspace];
      run.clear();
      size_t end = at;
      for (; end < items.size() && keyspaces[items[end].keyspace].id() == keyspace.id(); ++end) {
        const BatchItem& item = items[end];
        switch (item.value_type) {
          case tervik::ValueType::kValue:
          case tervik::ValueType::kTombstone:
          case tervik::ValueType::kWeakTombstone:
            break;
          default: zv::panic("internal error: entered unreachable code");
        }
        // The memtable copies the bytes next to its node: no heap buffer per
        // key and value, which its flush would read and free one by one.
        const std::string_view value =
            item.value_type == tervik::ValueType::kValue ? item.value_bytes() : std::string_view();
        run.push_back(tervik::SkipList::EntryView{item.key_bytes(), value, seqno, item.value_type});
      }
      batch_size += keyspace.tree().index().append_run(run, &finger_of(fingers, keyspace.id()));
      touched.emplace_back(keyspace.name(), &keyspace);
      at = end;
    }
    ctx.visible_seqno.raise_to(seqno + 1);
    ZV_LOG(zv::log::Level::kTrace, kLogTarget, "batch: Freed journal writer");
  }
  ctx.write_buffer_size->fetch_add(batch_size);
  // The first item of each name stands for it.
  std::stable_sort(touched.begin(), touched.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  touched.erase(std::unique(touched.begin(), touched.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                touched.end());
  for (const auto& [name, keyspace] : touched) {
    keyspace->after_write(keyspace->tree().index().active_memtable()->size());
  }
  return {};
}

}  // namespace morva
