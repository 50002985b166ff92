// Index blocks: one entry per data block (its last key and seqno and its
// handle), every item a full restart item, no hash index. Written by the index
// writers; read through IndexBlockDecoder by the block index iterators and the
// point read of a table. Blocks are immutable and shared; a decoder belongs to
// one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tervik/block/block.h"
#include "tervik/block/block_cursor.h"
#include "tervik/block/index_fences.h"
#include "tervik/core/error.h"
#include "tervik/core/seqno.h"
#include "tervik/core/slice.h"

namespace tervik {

struct IndexBlockEntry {
  UserKey end_key;   // user key of the data block's last item
  SeqNo seqno = 0;   // seqno of that item
  BlockHandle handle;

  bool operator==(const IndexBlockEntry&) const = default;
};

class IndexBlock {
 public:
  explicit IndexBlock(Block block) : block_(std::move(block)) {}

  // Appends the payload of `entries` (non-empty, in file order) to `out`.
  // An end key over 65,535 bytes or a payload beyond the
  // u32 fields is an error.
  static TervikStatus encode_into(std::string* out, std::span<const IndexBlockEntry> entries);

  TervikResult<class IndexBlockDecoder> decoder() const;
  const Block& block() const { return block_; }

 private:
  Block block_;
};

// Double-ended iteration over an index block's entries (keys are views into
// the block), with the two seeks that bound a table walk.
class IndexBlockDecoder {
 public:
  using Step = TervikResult<std::optional<IndexBlockEntry>>;

  static TervikResult<IndexBlockDecoder> open(const Block& block);
  // open() into `out`, built where it lies: a decoder is large, and a point
  // read would otherwise move it through several results on its way.
  static TervikStatus open_into(const Block& block, std::optional<IndexBlockDecoder>& out);

  Step next();
  Step next_back();
  // next() without building the entry: the data block's handle, its end
  // key left in the block. A point read that finds its key in that block
  // never looks at the key; compare_end_key reads it where it lies.
  TervikResult<std::optional<BlockHandle>> next_handle();
  // The end key of the entry next_handle() gave last, against `key`: <0, 0, >0.
  int compare_end_key(std::string_view key) const { return cursor_.compare_key(last_, key); }

  // Front at the first entry whose data block can hold a version of `key`
  // visible below `seqno` (key > k, or key == k and seqno < s). False when
  // none qualifies; the decoder then yields nothing from either end.
  TervikResult<bool> seek(std::string_view key, SeqNo seqno);
  // The same seek over a block whose fences placed the answer in `range`.
  TervikResult<bool> seek_within(std::string_view key, SeqNo seqno, FenceRange range);
  // Back at the first entry whose end key is > `key`, or the last entry:
  // forward iteration stops after it. False only for an empty block.
  TervikResult<bool> seek_upper(std::string_view key);

 private:
  explicit IndexBlockDecoder(BlockCursor cursor) : cursor_(std::move(cursor)) {}
  // Lets open_into emplace a decoder while the constructors stay private.
  struct Parts {
    const Slice& block;
    const BlockTrailer& trailer;
  };

 public:
  explicit IndexBlockDecoder(const Parts& p) : cursor_(p.block, BlockLayout::kIndex, p.trailer) {}

 private:
  Step materialize(TervikResult<std::optional<BlockItem>> item) const;

  BlockCursor cursor_;
  BlockItem last_;  // the item of the last next_handle()
};

}  // namespace tervik
