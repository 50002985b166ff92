#include "tervik/block/block_index.h"

#include <atomic>
#include <mutex>

#include "platform/panic.h"

namespace tervik {

namespace {
constexpr const char* kFatalTwoLevelFullReader = "full_reader of a two-level block index";
}  // namespace

// The fences of an index block that is fetched again for every point read
// instead of pinned: built once, from the first copy that reaches a seek, and
// kept for the life of the table, whose bytes never change. They cost eight
// bytes per restart of the block, a small part of the block they stand for.
// A block that allows none is remembered as such and searched whole.
// Safe between threads.
class LazyIndexFences {
 public:
  // The fences of `block` (a copy of this index's block), or null.
  const IndexFences* get(const Block& block) {
    State s = state_.load(std::memory_order_acquire);
    if (s == State::kUnbuilt) {
      std::lock_guard<std::mutex> lock(mu_);
      s = state_.load(std::memory_order_relaxed);
      if (s == State::kUnbuilt) {
        fences_ = IndexFences::build(block);
        s = fences_ ? State::kBuilt : State::kNone;
        state_.store(s, std::memory_order_release);
      }
    }
    return s == State::kBuilt ? &*fences_ : nullptr;
  }

 private:
  enum class State : uint8_t { kUnbuilt, kBuilt, kNone };
  std::mutex mu_;  // serialises the one build
  std::atomic<State> state_{State::kUnbuilt};
  std::optional<IndexFences> fences_;  // written once, before state_ leaves kUnbuilt
};

BlockIndex::BlockIndex(Kind kind, std::optional<IndexBlock> block, BlockHandle handle,
                       IndexBlockFetch fetch)
    : kind_(kind),
      block_(std::move(block)),
      handle_(handle),
      fetch_(std::make_shared<const IndexBlockFetch>(std::move(fetch))) {
  if (kind_ == Kind::kFullVolatile) lazy_fences_ = std::make_shared<LazyIndexFences>();
}

BlockIndex BlockIndex::full_pinned(IndexBlock block) {
  std::optional<IndexFences> fences = IndexFences::build(block.block());
  BlockIndex index(Kind::kFullPinned, std::move(block), BlockHandle{}, nullptr);
  if (fences) index.fences_ = std::make_shared<const IndexFences>(std::move(*fences));
  return index;
}

BlockIndex BlockIndex::full_volatile(BlockHandle handle, IndexBlockFetch fetch) {
  return BlockIndex(Kind::kFullVolatile, std::nullopt, handle, std::move(fetch));
}

BlockIndex BlockIndex::two_level(IndexBlock top_level, IndexBlockFetch fetch) {
  return BlockIndex(Kind::kTwoLevel, std::move(top_level), BlockHandle{}, std::move(fetch));
}

TervikResult<BlockIndexIter> BlockIndex::iter() const {
  BlockIndexIter it(*this);
  if (kind_ == Kind::kFullPinned) {
    ZV_ASSIGN_OR_RETURN(IndexBlockDecoder d, block_->decoder());
    it.decoder_.emplace(std::move(d));
  }
  return it;
}

TervikResult<std::optional<BlockIndexIter>> BlockIndex::forward_reader(std::string_view key,
                                                                       SeqNo seqno) const {
  ZV_ASSIGN_OR_RETURN(BlockIndexIter it, iter());
  ZV_ASSIGN_OR_RETURN(bool found, it.seek_lower(key, seqno));
  if (!found) return std::optional<BlockIndexIter>();
  return std::optional<BlockIndexIter>(std::move(it));
}

TervikResult<std::optional<IndexBlockDecoder>> BlockIndex::full_reader(std::string_view key,
                                                                       SeqNo seqno) const {
  if (kind_ == Kind::kTwoLevel) zv::panic(kFatalTwoLevelFullReader);
  if (kind_ != Kind::kFullVolatile) return seek_full(nullptr, key, seqno);
  ZV_ASSIGN_OR_RETURN(Block fetched, (*fetch_)(handle_));
  return seek_full(&fetched, key, seqno);
}

TervikStatus BlockIndex::full_readers(std::span<const std::string_view> keys, SeqNo seqno,
                                      std::span<std::optional<IndexBlockDecoder>> out) const {
  if (kind_ == Kind::kTwoLevel) zv::panic(kFatalTwoLevelFullReader);
  std::optional<Block> fetched;
  if (kind_ == Kind::kFullVolatile) {
    ZV_ASSIGN_OR_RETURN(Block b, (*fetch_)(handle_));
    fetched.emplace(std::move(b));
  }
  const Block* block = fetched ? &*fetched : nullptr;
  const IndexFences* fences = fetched ? lazy_fences_->get(*fetched) : fences_.get();
  if (fences == nullptr || keys.size() < 2) {
    for (size_t i = 0; i < keys.size(); ++i) {
      ZV_ASSIGN_OR_RETURN(out[i], seek_full(block, keys[i], seqno));
    }
    return {};
  }
  // Every key's range first, their searches side by side, then the seeks.
  constexpr size_t kInline = 32;
  FenceRange inline_ranges[kInline];
  std::vector<FenceRange> spilled;
  std::span<FenceRange> ranges(inline_ranges, std::min(keys.size(), kInline));
  if (keys.size() > kInline) {
    spilled.resize(keys.size());
    ranges = spilled;
  }
  fences->narrow_many(keys, ranges);
  for (size_t i = 0; i < keys.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(out[i], seek_full_within(block, keys[i], seqno, ranges[i]));
  }
  return {};
}

TervikResult<std::optional<IndexBlockDecoder>> BlockIndex::seek_full(const Block* fetched,
                                                                     std::string_view key,
                                                                     SeqNo seqno) const {
  // The fences leave the whole keys only the entries that share the key's
  // first eight bytes to compare.
  const IndexFences* fences = fetched ? lazy_fences_->get(*fetched) : fences_.get();
  return seek_full_within(fetched, key, seqno,
                          fences ? std::optional<FenceRange>(fences->narrow(key)) : std::nullopt);
}

TervikResult<std::optional<IndexBlockDecoder>> BlockIndex::seek_full_within(
    const Block* fetched, std::string_view key, SeqNo seqno, std::optional<FenceRange> range) const {
  // The decoder is built in the result and stays there: every path returns
  // `out`, so it is not moved on its way to the caller.
  TervikResult<std::optional<IndexBlockDecoder>> out = std::optional<IndexBlockDecoder>();
  std::optional<IndexBlockDecoder>& d = *out;
  if (TervikStatus opened = IndexBlockDecoder::open_into(fetched ? *fetched : block_->block(), d);
      !opened.ok()) {
    out = zv::make_unexpected(std::move(opened).error());
    return out;
  }
  TervikResult<bool> found = range ? d->seek_within(key, seqno, *range) : d->seek(key, seqno);
  if (!found.ok()) {
    out = zv::make_unexpected(std::move(found).error());
  } else if (!*found) {
    d.reset();
  }
  return out;
}

TervikResult<bool> BlockIndexIter::seek_lower(std::string_view key, SeqNo seqno) {
  lower_.emplace(std::string(key), seqno);
  if (index_.kind_ == BlockIndex::Kind::kFullPinned) return decoder_->seek(key, seqno);
  return true;
}

TervikResult<bool> BlockIndexIter::seek_upper(std::string_view key, SeqNo /*seqno*/) {
  upper_.emplace(key);
  if (index_.kind_ == BlockIndex::Kind::kFullPinned) return decoder_->seek_upper(key);
  return true;
}

TervikResult<bool> BlockIndexIter::apply_bounds(IndexBlockDecoder& d) const {
  if (lower_) {
    ZV_ASSIGN_OR_RETURN(bool ok, d.seek(lower_->first, lower_->second));
    if (!ok) return false;
  }
  if (upper_) {
    ZV_ASSIGN_OR_RETURN(bool ok, d.seek_upper(*upper_));
    if (!ok) return false;
  }
  return true;
}

TervikResult<std::optional<IndexBlockDecoder>> BlockIndexIter::open_bounded(
    const Block& block) const {
  ZV_ASSIGN_OR_RETURN(IndexBlockDecoder d, IndexBlockDecoder::open(block));
  ZV_ASSIGN_OR_RETURN(bool ok, apply_bounds(d));
  if (!ok) return std::optional<IndexBlockDecoder>();
  return std::optional<IndexBlockDecoder>(std::move(d));
}

BlockIndexIter::Step BlockIndexIter::next() {
  switch (index_.kind_) {
    case BlockIndex::Kind::kFullPinned: return decoder_->next();
    case BlockIndex::Kind::kFullVolatile: return volatile_step(false);
    case BlockIndex::Kind::kTwoLevel: return two_level_checked(false);
  }
  return std::optional<IndexBlockEntry>();
}

BlockIndexIter::Step BlockIndexIter::next_back() {
  switch (index_.kind_) {
    case BlockIndex::Kind::kFullPinned: return decoder_->next_back();
    case BlockIndex::Kind::kFullVolatile: return volatile_step(true);
    case BlockIndex::Kind::kTwoLevel: return two_level_checked(true);
  }
  return std::optional<IndexBlockEntry>();
}

BlockIndexIter::Step BlockIndexIter::volatile_step(bool back) {
  if (ended_) return std::optional<IndexBlockEntry>();
  if (!decoder_) {
    // A failed fetch stores nothing: the next step fetches again.
    ZV_ASSIGN_OR_RETURN(Block block, (*index_.fetch_)(index_.handle_));
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockDecoder> d, open_bounded(block));
    if (!d) {
      ended_ = true;
      return std::optional<IndexBlockEntry>();
    }
    decoder_ = std::move(d);
  }
  return back ? decoder_->next_back() : decoder_->next();
}

BlockIndexIter::Step BlockIndexIter::two_level_checked(bool back) {
  // A partition's top-level entry is taken before the partition is fetched:
  // going on after a failure would pass over its entries without a trace, so
  // an error ends the walk at both ends.
  Step s = two_level_step(back);
  if (!s.ok()) ended_ = true;
  return s;
}

BlockIndexIter::Step BlockIndexIter::two_level_step(bool back) {
  if (ended_) return std::optional<IndexBlockEntry>();
  std::optional<IndexBlockDecoder>& mine = back ? back_partition_ : front_partition_;
  std::optional<IndexBlockDecoder>& other = back ? front_partition_ : back_partition_;
  auto step = [back](IndexBlockDecoder& d) { return back ? d.next_back() : d.next(); };

  if (mine) {
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockEntry> e, step(*mine));
    if (e) return e;
  }
  if (!decoder_) {
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockDecoder> top,
                        open_bounded(index_.block_->block()));
    if (!top) {
      ended_ = true;
      return std::optional<IndexBlockEntry>();
    }
    decoder_ = std::move(top);
  }
  ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockEntry> part, step(*decoder_));
  if (part) {
    ZV_ASSIGN_OR_RETURN(Block block, (*index_.fetch_)(part->handle));
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockDecoder> d, open_bounded(block));
    if (!d) {
      ended_ = true;
      return std::optional<IndexBlockEntry>();
    }
    mine = std::move(d);
    ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockEntry> e, step(*mine));
    if (e) return e;
  }
  // The top level is used up: both ends now share the other end's partition.
  if (other) return step(*other);
  return std::optional<IndexBlockEntry>();
}

}  // namespace tervik
