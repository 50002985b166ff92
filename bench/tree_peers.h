// The LSM tree's peers as its benchmarks set them up, so that every tree
// benchmark compares against the same settings: RocksDB with no compression,
// 4 KiB blocks, 10-bit Bloom filters, a 256 MiB block cache and one memtable
// that holds a whole load; LMDB with a map large enough for any load and no
// sync of its own (the loads sync once at the end). Built in when the build
// found both (ZV_BENCH_PEERS).
#pragma once

#ifdef ZV_BENCH_PEERS

#include <lmdb.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>

#include <cstdlib>
#include <string>

#include "platform/fs.h"

namespace zv::bench {

inline rocksdb::Options rocks_options() {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.compression = rocksdb::kNoCompression;
  o.write_buffer_size = 1ull << 30;  // one memtable holds everything
  rocksdb::BlockBasedTableOptions t;
  t.block_size = 4096;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  t.block_cache = rocksdb::NewLRUCache(256ull << 20);
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

// An LMDB environment in a fresh folder `path` with its unnamed database.
struct LmdbEnv {
  explicit LmdbEnv(const std::string& path) {
    MDB_txn* txn = nullptr;
    if (!zv::fs::create_dir_all(path).ok() || mdb_env_create(&env) != 0 ||
        mdb_env_set_mapsize(env, 8ull << 30) != 0 || mdb_env_open(env, path.c_str(), MDB_NOSYNC, 0644) != 0 ||
        mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
        mdb_txn_commit(txn) != 0) {
      std::abort();
    }
  }
  ~LmdbEnv() { mdb_env_close(env); }
  LmdbEnv(const LmdbEnv&) = delete;
  LmdbEnv& operator=(const LmdbEnv&) = delete;

  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

}  // namespace zv::bench

#endif  // ZV_BENCH_PEERS
