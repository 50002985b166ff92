// The open of a database: the seams a caller may replace (the backend
// factory table and the log's options, used by tests to inject a durable
// test backend, a fault-injecting file layer or a small rotation size) and
// the names of the files the open creates or reads. StorageEngine::open is
// declared with the engine; it runs on the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "src/backends/backend_factory.h"
#include "src/storage/stored_entries_scan.h"
#include "src/wal/sharded_wal.h"

namespace zv {

inline constexpr const char* kLockFileName = ".zolva.lock";
inline constexpr const char* kDataDirName = "data";
inline constexpr const char* kIndexFileName = "vector_index.bin";
inline constexpr const char* kLegacyStoreName = "vector_store.zolva";
inline constexpr const char* kWalFileName = "zolva.wal";
// Room the open keeps below the database folder's path for the longest path
// the database makes inside it (a keyspace's table or blob file, a log
// shard's quarantine copy, a temporary file beside the index), with margin.
inline constexpr size_t kLongestInnerPath = 96;
inline constexpr uint64_t kMapBelowMemoryBytes = uint64_t{16} << 30;
inline constexpr uint64_t kMemoryWarningMinNodes = 10001;
// Debug event at the end of an open: one field per step, its milliseconds.
inline constexpr const char* kOpenStepTimesEvent = "Storage open step times";

struct EngineOpenSeams {
  BackendFactoryTable factories = factory_registry();
  // None: the configuration's settings.
  std::optional<wal::ShardedWalOptions> wal_options;
  // Becomes the engine's maintenance pause, also called at the named steps
  // of the handle's index checks at open (crash tests copy the folder there).
  std::function<void(std::string_view step)> at_step;
  // A pass over the stored entries made within the open's own walk of the
  // stored nodes when no log record was replayed (see OpenEntriesPass).
  OpenEntriesPass* entries_pass = nullptr;
  // Reads of the index partitions (which no step of the open writes) that
  // the open runs on the data-parallel pool beside its own steps, at most
  // once: beside the index load when the pool has a second thread, else
  // beside the pass over the stored nodes and only when no log record was
  // replayed. A caller that finds them not run reads the partitions itself.
  std::function<void(StorageBackend&)> index_partition_reads;
};

// Whether the open warns that the index is large against the memory limit:
// from 10,001 nodes on, when the estimate exceeds half the limit.
bool index_memory_warning_due(uint64_t nodes, uint64_t estimate, uint64_t memory_limit);

// "vstore_L0.zolva" .. "vstore_L3.zolva".
std::string tier_file_name(uint32_t tier);

}  // namespace zv
