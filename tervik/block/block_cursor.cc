/*
 * Decodes the items of one block payload from both ends and positions either end by binary search
 * over the restart keys. The front parses one item at a time and remembers its interval's restart
 * key, while the back parses a whole interval forward into a stack and pops it. front_pos_ and
 * back_cut_ mark how far each end has come, and comparing them is how the ends notice that they
 * have met. A seek parks the item it found in its end's buffer, from which next() or next_back()
 * hands it out first. find_visible and item_at parse with local state instead, so they can run
 * without moving either end.
 */
#include "tervik/block/block_cursor.h"

#include <algorithm>
#include <cstring>

#include "platform/coding.h"
#include "platform/prefetch.h"

namespace tervik {

namespace {

// Bytewise order of stored bytes against a key, a proper prefix first.
int compare_bytes(const uint8_t* stored, uint32_t len, std::string_view key) {
  const size_t n = std::min<size_t>(len, key.size());
  // An empty string_view may carry a null pointer, which memcmp must not be given even for zero
  // bytes.
  if (n != 0) {
    const int c = std::memcmp(stored, key.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // The shared bytes are equal, so length decides: stored "ab" against key "abc" gives -1, "abc"
  // against "ab" gives 1.
  if (len == key.size()) return 0;
  return len < key.size() ? -1 : 1;
}

}  // namespace

// The back starts one past the last interval with its cut at the end of the items: it owns nothing
// yet, and the first back_step fills interval restart_count - 1.
BlockCursor::BlockCursor(Slice block, BlockLayout layout, BlockTrailer trailer)
    : block_(std::move(block)),
      layout_(layout),
      trailer_(trailer),
      items_end_(trailer.items_end()),
      back_interval_(trailer.restart_count),
      back_cut_(trailer.items_end()) {}

TervikResult<BlockCursor> BlockCursor::open(Slice payload, BlockLayout layout) {
  // The trailer is parsed from a view of the payload, so this must come before the payload is
  // moved into the cursor.
  ZV_ASSIGN_OR_RETURN(BlockTrailer trailer, BlockTrailer::parse(payload.view(), layout));
  return BlockCursor(std::move(payload), layout, trailer);
}

Slice BlockCursor::key_of(const BlockItem& item) const {
  // Any item without a shared prefix lies in one piece, so it needs no copy even when it is not a
  // restart item.
  if (item.prefix_len == 0) return block_.sub(item.suffix_pos, item.suffix_len);
  const uint8_t* base = block_.data();
  return Slice::build(item.key_len(), [&](uint8_t* dst) {
    std::memcpy(dst, base + item.prefix_pos, item.prefix_len);
    std::memcpy(dst + item.prefix_len, base + item.suffix_pos, item.suffix_len);
  });
}

TervikResult<uint32_t> BlockCursor::restart_position(uint32_t k) const {
  // Entries are step_size bytes wide, so with 2-byte entries restart 3 is read 6 bytes into the
  // index. k is not checked here, and the callers keep it below restart_count.
  const uint8_t* at = block_.data() + trailer_.binary_index_offset +
                      static_cast<size_t>(k) * trailer_.step_size;
  uint32_t pos = trailer_.step_size == 2 ? zv::coding::get_u16_le(at) : zv::coding::get_u32_le(at);
  // A position equal to items_end_ is refused too, since no item can begin there.
  if (pos >= items_end_) {
    return zv::make_unexpected(corrupt_block("restart position past the items"));
  }
  return pos;
}

TervikResult<BlockItem> BlockCursor::restart_head(uint32_t k) const {
  ZV_ASSIGN_OR_RETURN(uint32_t pos, restart_position(k));
  BlockItem item;
  const char* reason = nullptr;
  // No restart key is passed because a restart item stores its key whole.
  ItemParse st = parse_block_item(block_.view(), items_end_, pos, layout_, nullptr, &item, &reason);
  if (st == ItemParse::kItem) return item;
  // An end marker normally just finishes a walk, but a restart entry must point at an item, so
  // here it becomes an error.
  if (st == ItemParse::kEnd) reason = "end marker at a restart position";
  return zv::make_unexpected(item_parse_error(st, block_.view(), pos, reason));
}

// Restarts below lo are known to count and those from hi on are known not to. With restart keys b,
// d, d, f and key d, the result is 1, or 3 when inclusive.
TervikResult<uint32_t> BlockCursor::count_restart_keys(std::string_view key,
                                                       bool inclusive) const {
  uint32_t lo = 0;
  uint32_t hi = trailer_.restart_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    ZV_ASSIGN_OR_RETURN(BlockItem head, restart_head(mid));
    int c = compare_key(head, key);
    if (c < 0 || (inclusive && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

BlockCursor::Step BlockCursor::front_step() {
  // The front has passed the back's cut, so an item still buffered at the back lies behind it and
  // is dropped.
  if (front_pos_ > back_cut_) {
    back_buf_.reset();
    return std::optional<BlockItem>();
  }
  // The next item is the back's buffered one, if it still has one. Taking it moves front_pos_
  // beyond the cut, so the following call ends the walk.
  if (front_pos_ == back_cut_) {
    std::optional<BlockItem> item = std::move(back_buf_);
    back_buf_.reset();
    if (item) front_pos_ = item->next;
    return item;
  }
  std::optional<BlockItem> item(std::in_place);
  const char* reason = nullptr;
  const ItemParse st = parse_front(&*item, &reason);
  if (st == ItemParse::kEnd) return std::optional<BlockItem>();
  if (st != ItemParse::kItem) {
    return zv::make_unexpected(item_parse_error(st, block_.view(), front_pos_, reason));
  }
  return item;
}

// Front state changes only once an item has parsed, so an end or a fault leaves the front where it
// was and the position can still go into the error.
ItemParse BlockCursor::parse_front(BlockItem* item, const char** reason) {
  const RestartKey* restart = front_left_ == 0 ? nullptr : &front_restart_;
  const ItemParse st =
      parse_block_item(block_.view(), items_end_, front_pos_, layout_, restart, item, reason);
  if (st != ItemParse::kItem) return st;
  if (restart == nullptr) {
    front_restart_ = RestartKey{item->suffix_pos, item->suffix_len};
    // With an interval of 16, the restart item leaves 15 items to read against its key before
    // front_left_ is 0 and a restart item is due again.
    front_left_ = trailer_.restart_interval - 1u;
  } else {
    --front_left_;
  }
  front_pos_ = item->next;
  return st;
}

TervikResult<bool> BlockCursor::next_into(BlockItem& out) {
  // A buffered item or a front that has reached the cut needs the handling in next(); otherwise
  // the item is parsed straight into the caller's storage.
  if (front_buf_ || front_pos_ >= back_cut_) {
    ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, next());
    if (!item) return false;
    out = *item;
    return true;
  }
  // The previous item is gone from here on, even if the parse then ends or fails.
  out = BlockItem{};
  const char* reason = nullptr;
  const ItemParse st = parse_front(&out, &reason);
  if (st == ItemParse::kEnd) return false;
  if (st != ItemParse::kItem) {
    return zv::make_unexpected(item_parse_error(st, block_.view(), front_pos_, reason));
  }
  return true;
}

TervikStatus BlockCursor::fill_back(uint32_t interval) {
  back_stack_.clear();
  ZV_ASSIGN_OR_RETURN(BlockItem head, restart_head(interval));
  back_stack_.push_back(head);
  // Prefixes refer to the restart key, not to the item before, so this one key serves the whole
  // interval.
  const RestartKey restart{head.suffix_pos, head.suffix_len};
  uint32_t pos = head.next;
  // The head is item 0, so at most restart_interval - 1 more follow. A shorter interval stops at
  // the end marker.
  for (uint32_t i = 1; i < trailer_.restart_interval; ++i) {
    BlockItem item;
    const char* reason = nullptr;
    ItemParse st = parse_block_item(block_.view(), items_end_, pos, layout_, &restart, &item, &reason);
    if (st == ItemParse::kEnd) break;
    if (st != ItemParse::kItem) {
      return zv::make_unexpected(item_parse_error(st, block_.view(), pos, reason));
    }
    back_stack_.push_back(item);
    pos = item.next;
  }
  return {};
}

// Intervals are filled from last to first and popped from the top of the stack, which yields items
// in descending order. Each item handed out lowers back_cut_ to its position, which is what stops
// the front before it.
BlockCursor::Step BlockCursor::back_step() {
  for (;;) {
    if (back_stack_.empty()) {
      if (back_interval_ == 0) return std::optional<BlockItem>();
      --back_interval_;
      ZV_TRY(fill_back(back_interval_));
      continue;
    }
    BlockItem item = back_stack_.back();
    back_stack_.pop_back();
    if (item.pos >= front_pos_) {
      back_cut_ = item.pos;
      return std::optional<BlockItem>(item);
    }
    // front_pos_ is already past the front's buffered item, though next() has not handed it out,
    // so the back may still take it. Restoring the origin puts the front exactly at the new cut,
    // where front_step finds nothing.
    if (front_buf_ && front_buf_->pos == item.pos) {
      front_buf_.reset();
      front_pos_ = front_buf_origin_.pos;
      front_left_ = front_buf_origin_.left;
      front_restart_ = front_buf_origin_.restart;
      back_cut_ = item.pos;
      return std::optional<BlockItem>(item);
    }
    // The ends have met: whatever the front holds lies beyond the back.
    front_buf_.reset();
    // With the stack empty and no interval left, later calls return none without parsing anything
    // again.
    back_stack_.clear();
    back_interval_ = 0;
    // item.pos is below front_pos_, so the cut now is as well, and front_step ends too.
    back_cut_ = std::min(back_cut_, item.pos);
    return std::optional<BlockItem>();
  }
}

BlockCursor::Step BlockCursor::next() {
  // The seek that filled the buffer already moved front_pos_ past this item, so nothing is parsed
  // here.
  if (front_buf_) {
    std::optional<BlockItem> item = std::move(front_buf_);
    front_buf_.reset();
    // Both ends may hold the same item after seeks from both sides.
    if (back_buf_ && back_buf_->pos == item->pos) back_buf_.reset();
    return item;
  }
  return front_step();
}

BlockCursor::Step BlockCursor::next_back() {
  if (back_buf_) {
    std::optional<BlockItem> item = std::move(back_buf_);
    // back_cut_ already sits at this item, so once the buffer is empty the front stops right
    // before it.
    back_buf_.reset();
    if (front_buf_ && front_buf_->pos == item->pos) front_buf_.reset();
    return item;
  }
  return back_step();
}

BlockCursor::Step BlockCursor::seek(std::string_view key, bool exclusive) {
  front_buf_.reset();
  front_left_ = 0;
  if (trailer_.restart_count == 0) {
    front_pos_ = items_end_;
    return std::optional<BlockItem>();
  }
  // Only restart keys strictly below the key count, because entries of the key may begin in the
  // interval before the first restart key equal to it. With restart keys b, f, k and key g, p is 2
  // and the scan starts at f.
  ZV_ASSIGN_OR_RETURN(uint32_t p, count_restart_keys(key, false));
  if (p == 0) {
    front_pos_ = 0;
  } else {
    ZV_ASSIGN_OR_RETURN(front_pos_, restart_position(p - 1));
  }
  for (;;) {
    // Saved before each step, since front_step moves past the item that may end up buffered;
    // back_step needs the state from just before it.
    FrontState origin{front_pos_, front_left_, front_restart_};
    if (front_pos_ == back_cut_ && back_buf_) {
      // The back buffered this item: both ends hold it until one hands it
      // out, so the back still returns it when the front never does. Below
      // the key it is outside the range and neither end may return it.
      BlockItem item = *back_buf_;
      // This puts front_pos_ above back_cut_, so the front has nothing further after this item,
      // whichever branch follows.
      front_pos_ = item.next;
      int c = compare_key(item, key);
      if (c < 0 || (exclusive && c == 0)) {
        back_buf_.reset();
        return std::optional<BlockItem>();
      }
      front_buf_ = item;
      front_buf_origin_ = origin;
      return std::optional<BlockItem>(item);
    }
    ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, front_step());
    if (!item) return item;
    int c = compare_key(*item, key);
    if (c < 0 || (exclusive && c == 0)) continue;
    front_buf_ = item;
    front_buf_origin_ = origin;
    return item;
  }
}

BlockCursor::Step BlockCursor::seek_upper(std::string_view key, bool exclusive) {
  back_stack_.clear();
  back_buf_.reset();
  back_cut_ = items_end_;
  if (trailer_.restart_count == 0) {
    back_interval_ = 0;
    return std::optional<BlockItem>();
  }
  ZV_ASSIGN_OR_RETURN(uint32_t p, count_restart_keys(key, true));
  // back_step fills interval back_interval_ - 1, so p selects the last interval whose restart key
  // is <= key. When p is 0 the first interval is still scanned: popping its items, all above the
  // key, lowers the cut and leaves the front nothing either.
  back_interval_ = p == 0 ? 1 : p;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<BlockItem> item, back_step());
    if (!item) return item;
    int c = compare_key(*item, key);
    // Skipped items have already lowered back_cut_, so the front will not return them.
    if (c > 0 || (exclusive && c == 0)) continue;
    back_buf_ = item;
    return item;
  }
}

TervikResult<bool> BlockCursor::seek_index(std::string_view key, SeqNo seqno) {
  return seek_index_within(key, seqno, 0, trailer_.restart_count);
}

// Each restart is treated as one entry, ordered by key and then by descending seqno. With entries
// (a,5), (c,9), (c,4), (f,2), seeking (c,5) stops at (c,4), while seeking (c,4) goes on to (f,2),
// because an equal seqno still counts as before.
TervikResult<bool> BlockCursor::seek_index_within(std::string_view key, SeqNo seqno, uint32_t lo,
                                                  uint32_t hi) {
  hi = std::min(hi, trailer_.restart_count);
  lo = std::min(lo, hi);
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    ZV_ASSIGN_OR_RETURN(uint32_t pos, restart_position(mid));
    // The key is compared where it lies; the seqno is decoded only on a tie.
    // An item the quick locator cannot vouch for takes the full parse, which
    // also reports its fault.
    IndexItemKey at;
    int c;
    bool before;
    if (locate_index_item_key(block_.view(), items_end_, pos, &at)) {
      c = compare_bytes(block_.data() + at.key_pos, at.key_len, key);
      before = c < 0 || (c == 0 && index_item_seqno(block_.view(), at.seqno_pos) >= seqno);
    } else {
      ZV_ASSIGN_OR_RETURN(BlockItem e, restart_head(mid));
      c = compare_key(e, key);
      before = c < 0 || (c == 0 && e.seqno >= seqno);
    }
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  front_buf_.reset();
  front_left_ = 0;
  // Reached only when the range extends to the last restart. With a smaller hi the search stops at
  // hi at the latest, and the front is placed there.
  if (lo == trailer_.restart_count) {
    front_pos_ = items_end_;
    back_stack_.clear();
    back_buf_.reset();
    back_interval_ = 0;
    return false;
  }
  ZV_ASSIGN_OR_RETURN(front_pos_, restart_position(lo));
  return true;
}

TervikResult<bool> BlockCursor::seek_index_upper(std::string_view key) {
  const uint32_t n = trailer_.restart_count;
  if (n == 0) return false;
  ZV_ASSIGN_OR_RETURN(uint32_t p, count_restart_keys(key, true));
  // With entry keys c, f, k, the key d gives p = 1 and selects f, while z gives p = 3 = n and
  // falls back to k.
  uint32_t idx = p == n ? n - 1 : p;
  back_stack_.clear();
  back_buf_.reset();
  back_cut_ = items_end_;
  back_interval_ = idx + 1;
  // This may leave the buffer empty when the front is already past that entry. The result is still
  // true, and next_back() then gives none.
  ZV_ASSIGN_OR_RETURN(back_buf_, back_step());
  return true;
}

TervikStatus BlockCursor::start_front_at_interval(uint32_t k) {
  // restart_position reads its entry unchecked, so k has to be tested first.
  if (k >= trailer_.restart_count) {
    return zv::make_unexpected(corrupt_block("hash bucket names a missing restart interval"));
  }
  ZV_ASSIGN_OR_RETURN(front_pos_, restart_position(k));
  front_left_ = 0;
  front_buf_.reset();
  return {};
}

}  // namespace tervik

namespace tervik {

TervikStatus BlockCursor::start_front_before(std::string_view key) {
  front_left_ = 0;
  front_buf_.reset();
  if (trailer_.restart_count == 0) {
    front_pos_ = items_end_;
    return {};
  }
  // The strict count keeps the key's newest entries in reach when they lie in the interval before
  // a restart key equal to it. Unlike seek, nothing is scanned or buffered here.
  ZV_ASSIGN_OR_RETURN(uint32_t p, count_restart_keys(key, false));
  if (p == 0) {
    front_pos_ = 0;
    return {};
  }
  ZV_ASSIGN_OR_RETURN(front_pos_, restart_position(p - 1));
  return {};
}

void BlockCursor::prefetch_front() const {
  if (front_pos_ >= items_end_) return;
  // The items' bytes over the intervals: an interval's usual length.
  const size_t interval = trailer_.restart_count == 0 ? items_end_ : items_end_ / trailer_.restart_count;
  // With 4000 bytes of items in 10 intervals the span is 464 bytes, but from position 3900 only
  // the remaining 100.
  const size_t span = std::min<size_t>(items_end_ - front_pos_, interval + 64);
  zv::prefetch_lines(block_.data() + front_pos_, span);
}

BlockCursor::Step BlockCursor::find_visible(std::string_view key, SeqNo snapshot,
                                            Place* place) const {
  const std::string_view payload = block_.view();
  // Copies of the front state, advanced the way parse_front does, so the method stays const and
  // can be repeated from the same position.
  uint32_t pos = front_pos_;
  uint32_t left = front_left_;
  RestartKey restart = front_restart_;
  BlockItem item;
  // The restart item of the interval being read, once one is parsed; and
  // whether an item ordered before the key was seen in this block, so that
  // no entry of the key precedes the first one met (a key that opens the
  // block may have newer entries at the end of the block before).
  std::optional<uint32_t> restart_pos;
  bool from_below = false;
  for (;;) {
    const char* reason = nullptr;
    ItemParse st = parse_block_item(payload, items_end_, pos, layout_,
                                    left == 0 ? nullptr : &restart, &item, &reason);
    if (st == ItemParse::kEnd) return std::optional<BlockItem>();
    if (st != ItemParse::kItem) {
      return zv::make_unexpected(item_parse_error(st, payload, pos, reason));
    }
    if (left == 0) {
      restart = RestartKey{item.suffix_pos, item.suffix_len};
      // Stays unset if the search began inside an interval and finds its item before the next
      // restart; the place then reports newest as false.
      restart_pos = item.pos;
      left = trailer_.restart_interval - 1u;
    } else {
      --left;
    }
    pos = item.next;
    int c = compare_key(item, key);
    if (c < 0) {
      from_below = true;
      continue;
    }
    if (c > 0) return std::optional<BlockItem>();
    // Entries of one key run from newest to oldest, so the first one below the snapshot is the
    // newest visible. For seqnos 9, 6, 3 and snapshot 7, 9 is passed over and 6 returned, with
    // newest false. A seqno equal to the snapshot is not visible.
    if (item.seqno < snapshot) {
      if (place != nullptr) {
        *place = Place{restart_pos.value_or(0), item.pos, from_below && restart_pos.has_value()};
      }
      return std::optional<BlockItem>(item);
    }
    // A newer entry of the key, not visible: what follows is not the newest.
    from_below = false;
  }
}

std::optional<BlockItem> BlockCursor::item_at(uint32_t restart_pos, uint32_t item_pos) const {
  const std::string_view payload = block_.view();
  const char* reason = nullptr;
  BlockItem head;
  if (parse_block_item(payload, items_end_, restart_pos, layout_, nullptr, &head, &reason) !=
      ItemParse::kItem) {
    return std::nullopt;
  }
  if (item_pos == restart_pos) return head;
  // A position before head.next lies inside the restart item or ahead of it, so it cannot be a
  // later item of this interval.
  if (item_pos < head.next) return std::nullopt;
  const RestartKey restart{head.suffix_pos, head.suffix_len};
  BlockItem item;
  // The restart key is all an item needs for its prefix, so the items in between are not read. A
  // parse failure gives none rather than an error.
  if (parse_block_item(payload, items_end_, item_pos, layout_, &restart, &item, &reason) !=
      ItemParse::kItem) {
    return std::nullopt;
  }
  return item;
}

}  // namespace tervik
