// How a table's blocks are fetched on demand: through the tree's block cache
// first, then from the table file, reached through the tree's descriptor
// cache when it has one or else through the handle the table opened at
// recovery. Used by the block index, table iterators and point reads.
// A TableReadContext is shared and immutable but for the handle pinned once
// the table has left its tree; load_block is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "platform/file.h"
#include "tervik/block/block.h"
#include "tervik/cache/block_cache.h"
#include "tervik/config/descriptor_cache.h"
#include "tervik/core/error.h"

namespace tervik {

inline constexpr const char* kUtilLogTarget = "tervik::table::util";

// Everything a block load needs of its table.
struct TableReadContext {
  uint64_t tree_id = 0;
  uint64_t table_id = 0;
  std::string path;
  uint64_t file_length = 0;  // known from recovery; bounds every stored size
  std::shared_ptr<BlockCache> block_cache;
  // Set: reads go through this cache. Unset: through `own_file`.
  std::shared_ptr<FileDescriptorCache> descriptor_cache;
  std::shared_ptr<const zv::File> own_file;

  // Once the table has left its tree, a handle of its own (see
  // pin_table_file), so that reads no longer open the path: a view held past
  // its tree's close still reads the table after the next open of the tree
  // swept the file as an orphan. Written once, before `pinned_set`.
  mutable std::shared_ptr<const zv::File> pinned;
  mutable std::atomic<bool> pinned_set{false};
  mutable std::mutex pin_mu;
};

// A handle to read the table file with; `fresh` when opened for this call
// (to be put into the descriptor cache once a read through it succeeded).
struct TableFileHandle {
  std::shared_ptr<const zv::File> file;
  bool fresh = false;
};
TervikResult<TableFileHandle> table_file_handle(const TableReadContext& ctx);
// Pins a handle to the table's file (from the descriptor cache when it holds
// one); a file that cannot be opened is logged and left unpinned.
void pin_table_file(const TableReadContext& ctx);
// Puts a fresh handle into the descriptor cache.
void keep_table_file_handle(const TableReadContext& ctx, const TableFileHandle& handle);

// The short-read error of reading `size` bytes at `offset` from a file of
// `file_length` bytes when they do not all lie inside it; success otherwise.
// Checked before a buffer of a stored size is allocated.
TervikStatus check_within_file(uint64_t offset, uint64_t size, uint64_t file_length);

namespace util {

// The block at `handle`: from the block cache (returned as cached), or read,
// checked to be of type `type` (else InvalidTag "BlockType"), cached and
// returned. A failed read keeps no fresh handle.
TervikResult<Block> load_block(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                               CompressionType compression);
// The same block for a walk that reads each block once: taken from the
// block cache when it holds it, but a block read from the file does not
// enter it (a walk over a whole tree would only push out the blocks that
// reads come back to), unless `keep_while_room` is set and it fits beside
// what the cache holds, pushing nothing out.
TervikResult<Block> load_block_once(const TableReadContext& ctx, BlockHandle handle,
                                    BlockType type, CompressionType compression,
                                    bool keep_while_room = false);
// The file bytes a walk of one table has read ahead. A walk that misses the
// block cache block after block would make one file read per block; the
// bytes past the block it asks for are read with it, in chunks growing from
// kFirst to kMost while the walk keeps asking for the block right after the
// one before, and the blocks within them are taken from here. Each block is
// still checked as a read from the file checks it. Belongs to one walk; the
// walk's next table starts it afresh.
class ReadAhead {
 public:
  static constexpr uint64_t kFirst = 16 * 1024;
  static constexpr uint64_t kMost = 256 * 1024;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  friend TervikResult<Block> load_block_once(const TableReadContext& ctx, BlockHandle handle,
                                             BlockType type, CompressionType compression,
                                             bool keep_while_room, ReadAhead* ahead);
  bool holds(BlockHandle h) const {
    return h.offset >= start_ && h.offset - start_ <= len_ && len_ - (h.offset - start_) >= h.size;
  }

  const TableReadContext* table_ = nullptr;  // whose bytes these are
  uint64_t start_ = 0;                       // file offset of bytes_[0]
  uint64_t len_ = 0;
  uint64_t room_ = 0;
  std::unique_ptr<uint8_t[]> bytes_;
  uint64_t next_ = 0;                 // where the block after the last one asked for starts
  uint64_t chunk_ = 0;                // the last read's length; 0 before the first
};

// load_block_once, for a walk that reads a table's blocks in file order:
// with `ahead`, a block the cache lacks comes from the bytes read ahead, or
// from a read that takes the next blocks' bytes too.
TervikResult<Block> load_block_once(const TableReadContext& ctx, BlockHandle handle,
                                    BlockType type, CompressionType compression,
                                    bool keep_while_room, ReadAhead* ahead);
// load_block of every handle, into out[i] (as large as handles): the cached
// blocks in one batched lookup, the others read one by one. The first
// failed read is the result; out is then partly filled.
TervikStatus load_blocks(const TableReadContext& ctx, std::span<const BlockHandle> handles,
                         BlockType type, CompressionType compression, std::span<Block> out);

}  // namespace util
}  // namespace tervik
