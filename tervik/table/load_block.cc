#include "tervik/table/load_block.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/log.h"

namespace tervik {

TervikResult<TableFileHandle> table_file_handle(const TableReadContext& ctx) {
  if (ctx.pinned_set.load(std::memory_order_acquire)) return TableFileHandle{ctx.pinned, false};
  if (!ctx.descriptor_cache) return TableFileHandle{ctx.own_file, false};
  if (auto cached = ctx.descriptor_cache->get(ctx.tree_id, ctx.table_id, FileKind::kTable)) {
    return TableFileHandle{std::move(cached), false};
  }
  ZV_ASSIGN_OR_RETURN(zv::File f, zv::File::open_read(ctx.path));
  return TableFileHandle{std::make_shared<const zv::File>(std::move(f)), true};
}

void pin_table_file(const TableReadContext& ctx) {
  std::lock_guard<std::mutex> guard(ctx.pin_mu);
  if (ctx.pinned_set.load(std::memory_order_relaxed)) return;
  auto file = keepable_handle(ctx.own_file, ctx.descriptor_cache.get(), ctx.tree_id, ctx.table_id, FileKind::kTable,
                              ctx.path);
  if (!file.ok()) {
    ZV_WARN(kUtilLogTarget, "Failed to keep a handle of table at " + ctx.path + ": " + file.error().to_string());
    return;
  }
  ctx.pinned = std::move(file).value();
  ctx.pinned_set.store(true, std::memory_order_release);
}

void keep_table_file_handle(const TableReadContext& ctx, const TableFileHandle& handle) {
  if (handle.fresh && ctx.descriptor_cache) {
    ctx.descriptor_cache->insert(ctx.tree_id, ctx.table_id, FileKind::kTable, handle.file);
  }
}

TervikStatus check_within_file(uint64_t offset, uint64_t size, uint64_t file_length) {
  if (offset <= file_length && file_length - offset >= size) return {};
  // The error the read itself would have met at the end of the file.
  const uint64_t got = offset > file_length ? 0 : file_length - offset;
  return zv::make_unexpected(TervikError::io(zv::IoError(
      zv::IoErrorKind::kUnexpectedEof,
      "read_exact(" + std::to_string(got) + ") at " + std::to_string(offset) +
          " did not read enough bytes " + std::to_string(size) + "; file has length " +
          std::to_string(file_length))));
}

namespace util {

namespace {

// Whether a block read from the file enters the block cache.
enum class Keep : uint8_t { kNo, kYes, kIfRoom };

// A block read from the table's file (or from bytes read ahead of it) as
// the caller may use it: of type `type`, or else an error naming the file.
TervikResult<Block> checked(const TableReadContext& ctx, TervikResult<Block> read, BlockType type) {
  // A block that cannot be read is damage in this table's file: say which.
  auto in_table = [&](TervikError e) { return zv::make_unexpected(std::move(e).in_file(ctx.path)); };
  if (!read.ok()) return in_table(std::move(read).error());
  if (read->header.block_type != type) {
    return in_table(TervikError::invalid_tag(kBlockTypeTagName, static_cast<uint8_t>(read->header.block_type)));
  }
  return read;
}

// Puts a block read from the file in the block cache as `keep` says.
void keep_block(const TableReadContext& ctx, BlockHandle handle, const Block& block, Keep keep) {
  if (keep == Keep::kYes) ctx.block_cache->insert_block(ctx.tree_id, ctx.table_id, handle.offset, block);
  if (keep == Keep::kIfRoom)
    (void)ctx.block_cache->insert_block_if_room(ctx.tree_id, ctx.table_id, handle.offset, block);
}

// The block read from the table's file, and put in the block cache as
// `keep` says; the caller has looked in the cache already.
TervikResult<Block> read_block(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                               CompressionType compression, Keep keep) {
  if (auto within = check_within_file(handle.offset, handle.size, ctx.file_length); !within.ok())
    return zv::make_unexpected(std::move(within).error().in_file(ctx.path));
  auto fh = table_file_handle(ctx);
  if (!fh.ok()) return zv::make_unexpected(std::move(fh).error().in_file(ctx.path));
  ZV_ASSIGN_OR_RETURN(Block block, checked(ctx, Block::from_file(*fh->file, handle, compression), type));
  keep_table_file_handle(ctx, *fh);
  keep_block(ctx, handle, block, keep);
  return block;
}

void log_load(BlockHandle handle, BlockType type) {
  ZV_LOG(zv::log::Level::kTrace, kUtilLogTarget,
         "load " + std::string(block_type_name(type)) + " block " + handle.debug_string());
}

// The block at `handle` from the block cache, or else from `read`.
template <class Read>
TervikResult<Block> fetch_block(const TableReadContext& ctx, BlockHandle handle, BlockType type, Read&& read) {
  log_load(handle, type);
  if (auto hit = ctx.block_cache->get_block(ctx.tree_id, ctx.table_id, handle.offset)) {
    return std::move(*hit);
  }
  return read();
}

// load_block, with `keep`: whether a block read from the file enters the
// block cache.
TervikResult<Block> fetch_block(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                                CompressionType compression, Keep keep) {
  return fetch_block(ctx, handle, type, [&] { return read_block(ctx, handle, type, compression, keep); });
}

}  // namespace

TervikResult<Block> load_block(const TableReadContext& ctx, BlockHandle handle, BlockType type,
                               CompressionType compression) {
  return fetch_block(ctx, handle, type, compression, Keep::kYes);
}

TervikResult<Block> load_block_once(const TableReadContext& ctx, BlockHandle handle,
                                    BlockType type, CompressionType compression,
                                    bool keep_while_room) {
  return fetch_block(ctx, handle, type, compression, keep_while_room ? Keep::kIfRoom : Keep::kNo);
}

TervikResult<Block> load_block_once(const TableReadContext& ctx, BlockHandle handle,
                                    BlockType type, CompressionType compression,
                                    bool keep_while_room, ReadAhead* ahead) {
  const Keep keep = keep_while_room ? Keep::kIfRoom : Keep::kNo;
  if (ahead == nullptr) return fetch_block(ctx, handle, type, compression, keep);
  ReadAhead& ra = *ahead;
  if (ra.table_ != &ctx) {
    ra.table_ = &ctx;
    ra.len_ = 0;
    ra.chunk_ = 0;
    ra.next_ = ~uint64_t{0};
  }
  // Blocks found in the cache count too: the walk still goes in file order.
  const bool follows = handle.offset == ra.next_;
  ra.next_ = handle.offset + handle.size;
  return fetch_block(ctx, handle, type, [&]() -> TervikResult<Block> {
    if (!ra.holds(handle)) {
      // A block out of order, or one past the file's recorded end, is read
      // by itself, as without read-ahead (and fails as that read fails).
      if (!follows || !check_within_file(handle.offset, handle.size, ctx.file_length).ok()) {
        ra.len_ = 0;
        ra.chunk_ = 0;
        return read_block(ctx, handle, type, compression, keep);
      }
      const uint64_t want = ra.chunk_ == 0 ? ReadAhead::kFirst : std::min(2 * ra.chunk_, ReadAhead::kMost);
      const uint64_t n = std::max<uint64_t>(handle.size, std::min(want, ctx.file_length - handle.offset));
      if (n > ra.room_) {
        ra.bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
        ra.room_ = n;
      }
      ra.len_ = 0;
      auto fh = table_file_handle(ctx);
      if (!fh.ok()) return read_block(ctx, handle, type, compression, keep);
      zv::IoResult<size_t> got = fh->file->read_at(ra.bytes_.get(), n, handle.offset);
      // A failed or short read leaves the block to a read of its own, which
      // reports what it meets.
      if (!got.ok() || *got < handle.size) return read_block(ctx, handle, type, compression, keep);
      keep_table_file_handle(ctx, *fh);
      ra.start_ = handle.offset;
      ra.len_ = *got;
      ra.chunk_ = n;
    }
    const uint8_t* at = ra.bytes_.get() + (handle.offset - ra.start_);
    Slice frame = Slice::build(handle.size, [&](uint8_t* dst) { std::memcpy(dst, at, handle.size); });
    ZV_ASSIGN_OR_RETURN(Block block, checked(ctx, Block::from_frame(frame, compression, handle), type));
    keep_block(ctx, handle, block, keep);
    return block;
  });
}

TervikStatus load_blocks(const TableReadContext& ctx, std::span<const BlockHandle> handles,
                         BlockType type, CompressionType compression, std::span<Block> out) {
  constexpr size_t kInline = 16;
  const size_t n = handles.size();
  uint64_t inline_offsets[kInline];
  std::optional<Block> inline_found[kInline];
  std::vector<uint64_t> spilled_offsets;
  std::vector<std::optional<Block>> spilled_found;
  std::span<uint64_t> offsets(inline_offsets, n <= kInline ? n : 0);
  std::span<std::optional<Block>> found(inline_found, n <= kInline ? n : 0);
  if (n > kInline) {
    spilled_offsets.resize(n);
    spilled_found.resize(n);
    offsets = spilled_offsets;
    found = spilled_found;
  }
  for (size_t i = 0; i < n; ++i) offsets[i] = handles[i].offset;
  ctx.block_cache->get_blocks(ctx.tree_id, ctx.table_id, offsets, found);
  // A block the lookups missed is read from the file at once: a second
  // lookup would find it only if another reader put it there meanwhile, and
  // that reader's copy and this one hold the same bytes.
  for (size_t i = 0; i < n; ++i) {
    log_load(handles[i], type);
    if (!found[i]) {
      ZV_ASSIGN_OR_RETURN(out[i], read_block(ctx, handles[i], type, compression, Keep::kYes));
      continue;
    }
    out[i] = std::move(*found[i]);
  }
  return {};
}

}  // namespace util
}  // namespace tervik
