// MorvaBackend: the default persistent StorageBackend, one key-value engine
// database in the database directory with one keyspace per Partition (named
// as partition_name gives them). Writes go straight to the engine; every read
// sees one consistent state: a point read or a multi_get reads the newest
// super version at the visible sequence number, and scans hold a registered
// snapshot, so no reader ever sees part of an atomic batch. Engine errors come
// back as the core's Io error ("MorvaError: ..."). Keys must be 1 to 65,535
// bytes; others are refused before anything is written. Thread-safe; holds no
// lock of its own.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "morva/src/db.h"
#include "morva/src/db_config.h"
#include "morva/src/error.h"
#include "morva/src/keyspace.h"
#include "platform/function_ref.h"
#include "src/backends/storage_backend.h"
#include "src/runtime/config.h"
#include "tervik/core/key_range.h"

namespace zv {

inline constexpr uint64_t kMorvaLimitHint = 65'536;
inline constexpr const char* kMorvaOpenedPrefix = "Morva database opened at '";

// The core's Io error for an engine error: "MorvaError: " + its debug form,
// then " in file " + the file it is about when the engine says which. Paths
// under `folder` (the database folder, when given) are shown relative to it.
ZolvaError from_morva(const morva::MorvaError& e, std::string_view folder = {});

class MorvaBackend final : public StorageBackend {
 public:
  // Opens (or creates) the engine database in `path` with every engine
  // setting at its default; `config` is not consulted.
  static ZolvaResult<std::shared_ptr<MorvaBackend>> open(std::string_view path, const Config& config);
  // The same over chosen engine settings (tests inject failures and keyspace
  // options through them).
  static ZolvaResult<std::shared_ptr<MorvaBackend>> open_with(morva::DatabaseConfig engine_config);

  MorvaBackend(morva::Database db, std::array<morva::Keyspace, kPartitionCount> keyspaces)
      : db_(std::move(db)), keyspaces_(std::move(keyspaces)) {}
  ~MorvaBackend() override;

  ZolvaResult<std::vector<KvPair>> scan_all(Partition p) override;
  ZolvaResult<std::unique_ptr<PrefixIter>> prefix_iter(Partition p, std::string_view prefix) override;
  ZolvaResult<std::unique_ptr<PrefixIter>> prefix_iter_after(Partition p, std::string_view prefix,
                                                            std::string_view after) override;
  // The engine's visible sequence number: every committed write raises it.
  std::optional<uint64_t> visible_generation() const override;
  // The pairs prefix_iter would hand out, read at one snapshot over the
  // stored bytes: `visit` gets each as views valid during the call (a value
  // kept in a blob file is read out first), and returns false to stop.
  // With `keep_blocks` the blocks it reads stay in the block cache while it
  // has room (see tervik::scan_entries).
  ZolvaStatus for_each_pair(Partition p, std::string_view prefix,
                            FunctionRef<bool(std::string_view, std::string_view)> visit,
                            bool keep_blocks = false) const;
  // The keys alone, as for_each_pair would hand them out: no value is read.
  ZolvaStatus for_each_key(Partition p, std::string_view prefix,
                           FunctionRef<bool(std::string_view)> visit) const;
  ZolvaStatus put(Partition p, std::string_view key, std::string_view value) override;
  ZolvaResult<std::optional<std::string>> get(Partition p, std::string_view key) override;
  ZolvaResult<std::optional<tervik::Slice>> get_held(Partition p, std::string_view key) override;
  ZolvaResult<std::vector<KvPair>> multi_get(Partition p, std::span<const std::string> keys) override;
  ZolvaStatus multi_get_packed(Partition p, std::span<const std::string_view> keys,
                               PackedValues* out) override;
  ZolvaStatus del(Partition p, std::string_view key) override;
  ZolvaStatus write_batch(std::vector<BatchOp> ops) override;
  // The packed entries go to the engine as views of the batch's buffer: no
  // string per key and value on the way to the memtable.
  ZolvaStatus write_packed(const PackedBatch& batch) override;
  ZolvaStatus flush() override;
  ZolvaStatus release_journals() override;
  // Every table of the partition's keyspace merged into one run of its last
  // level (a keyspace whose strategy only drops whole tables is left alone).
  ZolvaStatus drop_dead_entries(Partition p) override;
  uint64_t memtable_bytes() const override;
  uint64_t limit_hint() const override { return kMorvaLimitHint; }

  const morva::Database& database() const { return *db_; }
  const morva::Keyspace& keyspace(Partition p) const { return keyspaces_[static_cast<size_t>(p)]; }

 private:
  // The database folder, which error texts show paths relative to.
  const std::string& folder() const;
  // The pairs of the prefix from `start` on, read at one snapshot.
  ZolvaResult<std::unique_ptr<PrefixIter>> prefix_iter_from(Partition p, std::string_view prefix,
                                                            tervik::Bound start);

  std::optional<morva::Database> db_;
  std::array<morva::Keyspace, kPartitionCount> keyspaces_;
};

}  // namespace zv
