// The point read of one table: the filter first, then the data blocks that
// the block index names for the key, usually one. A batched read first tries
// the places earlier batched reads kept for its keys.
#include <algorithm>
#include <vector>

#include "platform/panic.h"
#include "platform/prefetch.h"
#include "tervik/block/bloom_filter.h"
#include "tervik/table/table.h"
#include "tervik/table/table_inner.h"

namespace tervik {

namespace {

constexpr const char* kFatalUnpinnedFilterTli = "not implemented: unpinned filter TLI not supported";

using Get = TervikResult<std::optional<InternalValue>>;

// The filter block that may rule the key out, or none when the table has no
// filter (or no partition can hold the key).
TervikResult<std::optional<Block>> filter_for(const TableInner& t, std::string_view key,
                                              SeqNo seqno) {
  using Out = std::optional<Block>;
  if (t.pinned_filter) return Out(*t.pinned_filter);
  if (t.pinned_filter_index) {
    ZV_ASSIGN_OR_RETURN(IndexBlockDecoder d, t.pinned_filter_index->decoder());
    ZV_ASSIGN_OR_RETURN(bool any, d.seek(key, seqno));
    if (!any) return Out();
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockEntry> e, d.next());
    if (!e) return Out();
    ZV_ASSIGN_OR_RETURN(Block b, util::load_block(*t.ctx, e->handle, BlockType::kFilter,
                                                  CompressionType::kNone));
    return Out(std::move(b));
  }
  if (t.regions.filter_tli) zv::panic(kFatalUnpinnedFilterTli);
  if (t.regions.filter) {
    ZV_ASSIGN_OR_RETURN(Block b, util::load_block(*t.ctx, *t.regions.filter, BlockType::kFilter,
                                                  CompressionType::kNone));
    return Out(std::move(b));
  }
  return Out();
}

// The visible version of `key` in one data block, if it holds one.
Get read_data_block(const TableInner& t, BlockHandle handle, std::string_view key, SeqNo seqno) {
  ZV_ASSIGN_OR_RETURN(Block block, util::load_block(*t.ctx, handle, BlockType::kData,
                                                    t.meta.data_compression));
  ZV_ASSIGN_OR_RETURN(std::optional<InternalValue> hit, DataBlock(std::move(block)).point_read(key, seqno));
  if (hit) hit->key.seqno += t.global_seqno;
  return hit;
}

// Walks the data blocks that `reader` names, in order, until one holds a
// visible version of `key` or the versions of the key cannot go on. `Reader`
// is a block index iterator (or any reader of whole entries).
template <class Reader>
Get read_data_blocks(const TableInner& t, Reader& reader, std::string_view key, SeqNo seqno) {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockEntry> entry, reader.next());
    if (!entry) return std::optional<InternalValue>();
    ZV_ASSIGN_OR_RETURN(std::optional<InternalValue> hit, read_data_block(t, entry->handle, key, seqno));
    if (hit) return hit;
    // Versions of the key may go on in the next block only when this block
    // ends with the key (or before it).
    if (entry->end_key.compare(key) > 0) return std::optional<InternalValue>();
  }
}

// The same over one index block's decoder, where the end key is only read
// when the data block does not hold the key.
Get read_data_blocks(const TableInner& t, IndexBlockDecoder& reader, std::string_view key, SeqNo seqno) {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<BlockHandle> handle, reader.next_handle());
    if (!handle) return std::optional<InternalValue>();
    ZV_ASSIGN_OR_RETURN(std::optional<InternalValue> hit, read_data_block(t, *handle, key, seqno));
    if (hit) return hit;
    if (reader.compare_end_key(key) > 0) return std::optional<InternalValue>();
  }
}

// A key of a batched read and its first data block, named by the index; the
// decoder stays positioned for a key whose versions go on past that block.
struct Pending {
  uint32_t i;
  IndexBlockDecoder decoder;
  IndexBlockEntry entry;
};

// The keys of a batch whose places the table kept, each read at its place
// when that block is still cached and the entry there is the key's, visible
// at `seqno` (into `out`); every other key, by position and in order, into
// `search`.
void read_kept_places(const TableInner& t, std::span<const std::string_view> keys,
                      std::span<const uint64_t> hashes, SeqNo seqno,
                      std::span<std::optional<InternalValue>> out, std::vector<uint32_t>& search) {
  const PointPlaces& places = t.point_places;
  if (!places.any()) {
    for (uint32_t i = 0; i < keys.size(); ++i) search.push_back(i);
    return;
  }
  for (uint64_t h : hashes) places.prefetch(h);
  // Sized for every key at once: grown key by key, the three lists took
  // four or five allocations each for a search's page.
  std::vector<uint32_t> placed;
  std::vector<PointPlaces::Place> at;
  std::vector<uint64_t> offsets;
  placed.reserve(keys.size());
  at.reserve(keys.size());
  offsets.reserve(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    if (std::optional<PointPlaces::Place> p = places.find(hashes[i])) {
      placed.push_back(i);
      at.push_back(*p);
      offsets.push_back(p->block_offset);
    }
  }
  if (placed.empty()) {
    for (uint32_t i = 0; i < keys.size(); ++i) search.push_back(i);
    return;
  }
  std::vector<std::optional<Block>> blocks(placed.size());
  t.ctx->block_cache->get_blocks(t.ctx->tree_id, t.ctx->table_id, offsets, blocks);
  std::vector<char> answered(keys.size(), 0);
  for (size_t j = 0; j < placed.size(); ++j) {
    std::optional<Block>& block = blocks[j];
    if (!block || block->header.block_type != BlockType::kData) continue;
    const uint32_t i = placed[j];
    std::optional<InternalValue> hit =
        DataBlock(std::move(*block)).read_at(at[j].restart_pos, at[j].item_pos, keys[i], seqno);
    if (!hit) continue;
    hit->key.seqno += t.global_seqno;
    out[i] = std::move(hit);
    answered[i] = 1;
  }
  for (uint32_t i = 0; i < keys.size(); ++i) {
    if (!answered[i]) search.push_back(i);
  }
}

}  // namespace

Get Table::get(std::string_view key, SeqNo snapshot, uint64_t key_hash) const {
  const TableInner& t = *inner_;
  const SeqNo seqno = snapshot > t.global_seqno ? snapshot - t.global_seqno : 0;
  if (t.meta.seqno_min >= seqno) return std::optional<InternalValue>();

  ZV_ASSIGN_OR_RETURN(std::optional<Block> filter, filter_for(t, key, seqno));
  if (filter) {
    ZV_ASSIGN_OR_RETURN(bool may_contain, BloomFilter::contains_hash(filter->data.view(), key_hash));
    if (!may_contain) return std::optional<InternalValue>();
  }

  // A full index is one block: its decoder alone, without the iterator that
  // a walk across partitions needs.
  if (t.block_index.kind() != BlockIndex::Kind::kTwoLevel) {
    // Read where the index built it: a decoder is large to move.
    TervikResult<std::optional<IndexBlockDecoder>> decoder = t.block_index.full_reader(key, seqno);
    if (!decoder.ok()) return zv::make_unexpected(std::move(decoder).error());
    if (!*decoder) return std::optional<InternalValue>();
    return read_data_blocks(t, **decoder, key, seqno);
  }
  ZV_ASSIGN_OR_RETURN(std::optional<BlockIndexIter> reader, t.block_index.forward_reader(key, seqno));
  if (!reader) return std::optional<InternalValue>();
  return read_data_blocks(t, *reader, key, seqno);
}

TervikStatus Table::multi_get(std::span<const std::string_view> keys,
                              std::span<const uint64_t> hashes, SeqNo snapshot,
                              std::span<std::optional<InternalValue>> out) const {
  const TableInner& t = *inner_;
  for (std::optional<InternalValue>& o : out) o.reset();
  const SeqNo seqno = snapshot > t.global_seqno ? snapshot - t.global_seqno : 0;
  if (keys.empty() || t.meta.seqno_min >= seqno) return {};

  // The keys a kept place does not answer, by position; of them, the keys
  // the filter lets through.
  std::vector<uint32_t> search;
  search.reserve(keys.size());
  read_kept_places(t, keys, hashes, seqno, out, search);
  if (search.empty()) return {};
  std::vector<uint32_t> asked;
  asked.reserve(search.size());
  // A whole filter is one block for every key: loaded once when not pinned.
  std::optional<Block> whole;
  if (!t.pinned_filter && !t.pinned_filter_index && !t.regions.filter_tli && t.regions.filter) {
    ZV_ASSIGN_OR_RETURN(whole, filter_for(t, keys[search[0]], seqno));
  }
  const Block* one_filter = t.pinned_filter ? &*t.pinned_filter : whole ? &*whole : nullptr;
  if (one_filter != nullptr) {
    ZV_ASSIGN_OR_RETURN(BloomFilterReader bloom, BloomFilterReader::parse(one_filter->data.view()));
    for (uint32_t i : search) bloom.prefetch(hashes[i]);
    for (uint32_t i : search) {
      if (bloom.contains_hash(hashes[i])) asked.push_back(i);
    }
  } else {
    for (uint32_t i : search) {
      ZV_ASSIGN_OR_RETURN(std::optional<Block> filter, filter_for(t, keys[i], seqno));
      if (filter) {
        ZV_ASSIGN_OR_RETURN(bool may_contain, BloomFilter::contains_hash(filter->data.view(), hashes[i]));
        if (!may_contain) continue;
      }
      asked.push_back(i);
    }
  }
  if (asked.empty()) return {};

  if (t.block_index.kind() == BlockIndex::Kind::kTwoLevel) {
    for (uint32_t i : asked) {
      ZV_ASSIGN_OR_RETURN(std::optional<BlockIndexIter> reader,
                          t.block_index.forward_reader(keys[i], seqno));
      if (!reader) continue;
      ZV_ASSIGN_OR_RETURN(out[i], read_data_blocks(t, *reader, keys[i], seqno));
    }
    return {};
  }

  std::vector<Pending> pending;
  pending.reserve(asked.size());
  std::vector<std::string_view> asked_keys;
  asked_keys.reserve(asked.size());
  for (uint32_t i : asked) asked_keys.push_back(keys[i]);
  std::vector<std::optional<IndexBlockDecoder>> decoders(asked.size());
  ZV_TRY(t.block_index.full_readers(asked_keys, seqno, decoders));
  for (size_t a = 0; a < asked.size(); ++a) {
    std::optional<IndexBlockDecoder>& decoder = decoders[a];
    if (!decoder) continue;
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockEntry> entry, decoder->next());
    if (!entry) continue;
    pending.push_back(Pending{asked[a], std::move(*decoder), std::move(*entry)});
  }
  if (pending.empty()) return {};
  std::vector<BlockHandle> handles;
  handles.reserve(pending.size());
  for (const Pending& p : pending) handles.push_back(p.entry.handle);
  std::vector<Block> blocks(pending.size());
  ZV_TRY(util::load_blocks(*t.ctx, handles, BlockType::kData, t.meta.data_compression, blocks));
  // A point read starts from the block's end: its trailer and restart index.
  constexpr size_t kTail = 128;
  for (const Block& b : blocks) {
    const size_t tail = std::min(b.data.size(), kTail);
    zv::prefetch_lines(b.data.data() + b.data.size() - tail, tail);
  }
  // Every key positioned in its block (which asks for the lines of its
  // interval) before any interval is read.
  std::vector<std::optional<BlockCursor>> cursors(pending.size());
  for (size_t j = 0; j < pending.size(); ++j) {
    ZV_ASSIGN_OR_RETURN(cursors[j], DataBlock(std::move(blocks[j])).point_seek(keys[pending[j].i]));
  }
  for (size_t j = 0; j < pending.size(); ++j) {
    Pending& p = pending[j];
    const std::string_view key = keys[p.i];
    std::optional<InternalValue> hit;
    BlockCursor::Place place;
    if (cursors[j]) {
      ZV_ASSIGN_OR_RETURN(hit, DataBlock::point_find(*cursors[j], key, seqno, &place));
    }
    if (hit) {
      // The first block the index names for the key: an entry that is the
      // key's first in it is the table's newest of the key.
      if (place.newest) {
        t.point_places.keep(hashes[p.i], PointPlaces::Place{p.entry.handle.offset, place.restart_pos,
                                                            place.item_pos});
      }
      hit->key.seqno += t.global_seqno;
      out[p.i] = std::move(hit);
      continue;
    }
    // As read_data_blocks: the versions may go on only when the block ends
    // with the key or before it.
    if (p.entry.end_key.compare(key) > 0) continue;
    ZV_ASSIGN_OR_RETURN(out[p.i], read_data_blocks(t, p.decoder, key, seqno));
  }
  return {};
}

}  // namespace tervik
