/*
 * Turns a list of data block handles into an index block payload and reads it back. Encoding
 * appends each entry as a marker, varint fields and the raw key, noting where it starts, and the
 * shared block code finishes the payload from those positions. Decoding leaves parsing and
 * searching to a BlockCursor and converts its items into entries or bare handles.
 */
#include "tervik/block/index_block.h"

#include <vector>

#include "platform/coding.h"
#include "platform/panic.h"
#include "tervik/block/data_block.h"
#include "tervik/core/internal_value.h"

namespace tervik {

namespace {
constexpr uint8_t kIndexItemMarker = 0;
}  // namespace

TervikStatus IndexBlock::encode_into(std::string* out, std::span<const IndexBlockEntry> entries) {
  if (entries.empty()) zv::panic(kFatalEmptyChunk);
  const size_t base = out->size();
  std::vector<uint64_t> restarts;
  restarts.reserve(entries.size());
  for (const IndexBlockEntry& e : entries) {
    // This check comes before the length is narrowed to u16 below. Resizing to base drops entries
    // already appended, so the caller's earlier bytes stay as they were.
    if (e.end_key.size() > kMaxUserKeyLength) {
      out->resize(base);
      return zv::make_unexpected(key_length_error(e.end_key.size()));
    }
    // Positions count from base, not from the start of out, so the payload can follow other bytes.
    restarts.push_back(out->size() - base);
    zv::coding::put_u8(out, kIndexItemMarker);
    varint::write_u64(out, e.handle.offset);
    varint::write_u32(out, e.handle.size);
    varint::write_u64(out, e.seqno);
    varint::write_u16(out, static_cast<uint16_t>(e.end_key.size()));
    out->append(e.end_key.view());
    if (out->size() - base > kMaxBlockLength) break;  // refused below
  }
  // A restart interval of 1 matches the loop, which records one position per entry.
  return finish_block_payload(out, base, restarts, 1, nullptr, entries.size());
}

TervikResult<IndexBlockDecoder> IndexBlock::decoder() const {
  return IndexBlockDecoder::open(block_);
}

TervikResult<IndexBlockDecoder> IndexBlockDecoder::open(const Block& block) {
  ZV_ASSIGN_OR_RETURN(BlockCursor cursor, BlockCursor::open(block.data, BlockLayout::kIndex));
  return IndexBlockDecoder(std::move(cursor));
}

TervikStatus IndexBlockDecoder::open_into(const Block& block, std::optional<IndexBlockDecoder>& out) {
  ZV_ASSIGN_OR_RETURN(BlockTrailer trailer, BlockTrailer::parse(block.data.view(), BlockLayout::kIndex));
  // Parts only holds references, one of them to the local trailer, so it must be used up within
  // this call. A failed parse returns earlier and leaves out untouched.
  out.emplace(Parts{block.data, trailer});
  return {};
}

IndexBlockDecoder::Step IndexBlockDecoder::materialize(
    TervikResult<std::optional<BlockItem>> item) const {
  if (!item.ok()) return zv::make_unexpected(std::move(item).error());
  // The end of the block is an empty optional, kept apart from an error.
  if (!*item) return std::optional<IndexBlockEntry>();
  const BlockItem& it = **item;
  return std::optional<IndexBlockEntry>(IndexBlockEntry{
      cursor_.key_of(it), it.seqno, BlockHandle{it.handle_offset, it.handle_size}});
}

IndexBlockDecoder::Step IndexBlockDecoder::next() { return materialize(cursor_.next()); }

TervikResult<std::optional<BlockHandle>> IndexBlockDecoder::next_handle() {
  ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, cursor_.next());
  if (!item) return std::optional<BlockHandle>();
  // Only this method updates last_. At the end or on an error it keeps the previous item, and
  // next() does not change what compare_end_key looks at.
  last_ = *item;
  return std::optional<BlockHandle>(BlockHandle{item->handle_offset, item->handle_size});
}

IndexBlockDecoder::Step IndexBlockDecoder::next_back() {
  return materialize(cursor_.next_back());
}

TervikResult<bool> IndexBlockDecoder::seek(std::string_view key, SeqNo seqno) {
  return cursor_.seek_index(key, seqno);
}

TervikResult<bool> IndexBlockDecoder::seek_within(std::string_view key, SeqNo seqno,
                                                  FenceRange range) {
  return cursor_.seek_index_within(key, seqno, range.lo, range.hi);
}

TervikResult<bool> IndexBlockDecoder::seek_upper(std::string_view key) {
  return cursor_.seek_index_upper(key);
}

}  // namespace tervik
