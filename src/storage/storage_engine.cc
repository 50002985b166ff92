/*
 * Builds the shared engine from the parts an open hands over and gives out its locks and segments.
 * assemble moves the parts into the private constructor, and memory_mode_parts supplies a set that
 * needs no files. The locking functions return guards that own the lock, so a caller holds it for
 * as long as it keeps the result; segment_for takes no lock and leaves that to its caller.
 */
#include "src/storage/storage_engine.h"

#include <chrono>
#include <limits>
#include <thread>

#include "src/backends/in_memory_backend.h"
#include "src/index/hnsw_index.h"
#include "src/runtime/hardware.h"

namespace zv {

// Members are initialised in the order the class declares them, so config is already in place when
// MemoryBudget::limit_for reads it, while parts.config has been moved from. The cache capacity is
// total memory divided by 6144: 6 GiB gives 1048576 nodes.
StorageEngine::StorageEngine(EngineParts parts)
    : config(std::move(parts.config)),
      lock_file(std::move(parts.lock_file)),
      data_dir(std::move(parts.data_dir)),
      tier_slots(parts.tier_slots),
      tier_files(std::move(parts.tier_files)),
      backend(std::move(parts.backend)),
      access_tracker(std::make_shared<AccessTracker>()),
      scalar_index(std::move(parts.scalar_index)),
      wal(std::move(parts.wal)),
      memory_budget(std::make_shared<MemoryBudget>(MemoryBudget::limit_for(config))),
      wal_records_replayed(parts.wal_records_replayed),
      node_cache_capacity(HardwareCapabilities::init_global().total_memory_bytes / 6144),
      vector_index_(std::move(parts.vector_index)) {
  segments.reserve(parts.segments.size());
  // A mutex cannot be moved, so each segment lives behind a pointer, and its address stays put.
  for (VFile& f : parts.segments) segments.push_back(std::make_unique<VectorStoreSegment>(std::move(f)));
  // Neither lock is taken here, as no other thread can know the engine yet.
  field_stats.value = std::move(parts.field_stats);
  labels.value = std::move(parts.labels);
}

std::shared_ptr<StorageEngine> StorageEngine::assemble(EngineParts parts) {
  return std::shared_ptr<StorageEngine>(new StorageEngine(std::move(parts)));
}

EngineParts StorageEngine::memory_mode_parts(Config config) {
  EngineParts parts;
  parts.config = std::move(config);
  parts.segments.push_back(VFile::in_memory(kDefaultSegmentBytes));
  parts.backend = std::make_shared<InMemoryBackend>();
  parts.vector_index = std::make_shared<HnswIndex>(HnswConfig{}, IndexBacking::in_memory());
  parts.scalar_index = std::make_shared<ScalarIndex>();
  return parts;
}

ZolvaResult<StorageEngine::InsertGuard> StorageEngine::lock_insert(std::string_view caller) {
  InsertGuard guard(insert_lock_, std::try_to_lock);
  if (guard.owns_lock()) return guard;
  const uint64_t ms = config.insert_lock_timeout_ms;
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // The milliseconds left before the clock's largest value; adding more than that to now would
  // overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(room.count())) {
    guard.lock();  // a deadline past the clock's range: wait without limit
    return guard;
  }
  // Polled rather than a timed wait on the mutex: the clock-based timed lock
  // of the C library escapes the thread checker, which then reports every
  // later unlock as foreign. Backs off from yields to sleeps of 200 us.
  const auto deadline = now + std::chrono::milliseconds(ms);
  for (unsigned round = 0;; ++round) {
    // The try comes before the deadline test, so the lock is tried once more after the last sleep,
    // and even a timeout of 0 gets a try here.
    if (guard.try_lock()) return guard;
    const auto t = Clock::now();
    if (t >= deadline) break;
    if (round < 64) {
      std::this_thread::yield();
    } else {
      const auto pause = std::min<Clock::duration>(std::chrono::microseconds(200), deadline - t);
      std::this_thread::sleep_for(pause);
    }
  }
  return make_unexpected(
      ZolvaError::timeout("acquire insert_lock in " + std::string(caller), ms));
}

namespace {

ZolvaError no_segment0() {
  return ZolvaError::generic("corrupt storage: vector_store has no segment 0");
}

}  // namespace

ZolvaResult<std::unique_lock<std::shared_mutex>> StorageEngine::lock_segment0() {
  if (segments.empty()) return make_unexpected(no_segment0());
  return std::unique_lock<std::shared_mutex>(segments[0]->lock);
}

ZolvaResult<std::shared_lock<std::shared_mutex>> StorageEngine::lock_segment0_shared() const {
  if (segments.empty()) return make_unexpected(no_segment0());
  return std::shared_lock<std::shared_mutex>(segments[0]->lock);
}

ZolvaResult<const VectorStoreSegment*> StorageEngine::segment_for(uint64_t offset,
                                                                  NodeId id) const {
  // The low six bits name the segment: offset 130 is 2 * 64 + 2, so segment 2.
  const uint64_t seg = offset & kSegmentMask;
  if (seg >= segments.size())
    return make_unexpected(ZolvaError::generic("corrupt storage: segment " + std::to_string(seg) +
                                               " out of range for node " + node_id_to_string(id)));
  return static_cast<const VectorStoreSegment*>(segments[seg].get());
}

std::optional<NodeId> parse_scan_cursor(std::string_view cursor) {
  if (cursor.empty()) return std::nullopt;
  return parse_node_id_text(cursor).value_or(NodeId{0});
}

}  // namespace zv
