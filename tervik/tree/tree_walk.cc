#include "tervik/tree/tree_walk.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/short_bytes.h"
#include "tervik/block/block_cursor.h"
#include "tervik/core/key_range.h"
#include "tervik/memtable/memtable.h"
#include "tervik/table/load_block.h"
#include "tervik/table/table_inner.h"
#include "tervik/version/level.h"
#include "tervik/version/run.h"
#include "tervik/version/table_attributes.h"

namespace tervik {

namespace {

// Lower bounds reach the block index as (key, the largest seqno): every
// version of the key qualifies.
constexpr SeqNo kAllVersions = ~SeqNo{0};

// Writes the key of `item`, whose bytes lie in `payload`, to `out` by whole
// eight-byte words at offsets 0, 8, ...: the walk and its visitor read a key
// by words from its start, and a word read back across two stores (the end
// of the shared prefix and the start of the suffix) waits until both reach
// the cache, where a word stored whole is handed on at once. `out` has room
// for the key's length rounded up to eight; the bytes past the key are left
// unspecified. False, with nothing written, when a word would be read from
// outside the payload: the caller then copies the two pieces.
bool assemble_key_by_words(char* out, std::string_view payload, const BlockItem& item) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const size_t p = item.prefix_len;
  const size_t len = item.key_len();
  const size_t size = payload.size();
  if (size_t{item.suffix_pos} + item.suffix_len + 7 > size) return false;
  if (p > 0 && (size_t{item.prefix_pos} + p + 7 > size || item.suffix_pos < 7)) return false;
  const char* prefix = payload.data() + item.prefix_pos;
  const char* suffix = payload.data() + item.suffix_pos;
  const auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  const auto put = [&](size_t at, uint64_t w) { std::memcpy(out + at, &w, sizeof w); };
  size_t o = 0;
  for (; o + 8 <= p; o += 8) put(o, word(prefix + o));
  if (o < p) {
    // The word holding the prefix's end and the suffix's start: the
    // suffix's first bytes are read from `m` bytes before it, in place.
    const size_t m = p - o;
    const uint64_t low = (uint64_t{1} << (8 * m)) - 1;
    put(o, (word(prefix + o) & low) | (word(suffix - m) & ~low));
    o += 8;
  }
  for (; o < len; o += 8) put(o, word(suffix + (o - p)));
  return true;
}

// One sorted source of the walk, holding its current entry: the versions
// below the snapshot, in internal key order, from `start` on. The entry's
// key stays valid through the next advance(), so the walk remembers the
// last key it decided as a view instead of copying it.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Moves to the next entry; false at the end.
  virtual TervikResult<bool> advance() = 0;

  EntryView entry;
};

// The entries of one run's tables, read block by block in place: each key
// is assembled in one buffer, overwritten by the next.
class RunEntries final : public EntrySource {
 public:
  RunEntries(RunHandle run, std::string_view start, SeqNo snapshot, bool keep_blocks)
      : run_(std::move(run)), start_(start), snapshot_(snapshot), keep_blocks_(keep_blocks) {}

  TervikResult<bool> advance() override {
    for (;;) {
      if (cursor_) {
        ZV_ASSIGN_OR_RETURN(const bool any, cursor_->next_into(item_));
        if (any) {
          const BlockItem* item = &item_;
          const SeqNo s = item->seqno + global_seqno_;
          if (s >= snapshot_) continue;
          const std::string_view payload = cursor_->payload();
          const uint8_t* bytes = reinterpret_cast<const uint8_t*>(payload.data());
          std::string& key = keys_[flip_ ^= 1];
          const size_t len = item->key_len();
          if (const size_t room = (len + 7) & ~size_t{7}; key.size() < room) key.resize(room);
          if (!assemble_key_by_words(key.data(), payload, *item)) {
            // Two pieces of a few bytes each: moved in registers.
            zv::copy_short(key.data(), bytes + item->prefix_pos, item->prefix_len);
            zv::copy_short(key.data() + item->prefix_len, bytes + item->suffix_pos, item->suffix_len);
          }
          entry.key = std::string_view(key.data(), len);
          entry.value = std::string_view(reinterpret_cast<const char*>(bytes) + item->value_pos,
                                         item->value_len);
          entry.type = item->value_type;
          entry.seqno = s;
          return true;
        }
        cursor_.reset();
      }
      if (index_) {
        ZV_ASSIGN_OR_RETURN(std::optional<IndexBlockEntry> entry, index_->next());
        if (entry) {
          const TableInner& inner = *(*run_)[table_].inner();
          ZV_ASSIGN_OR_RETURN(Block block, util::load_block_once(*inner.ctx, entry->handle, BlockType::kData,
                                                                 inner.meta.data_compression, keep_blocks_,
                                                                 &ahead_));
          // The cursor holds the block's bytes for as long as it reads them.
          ZV_ASSIGN_OR_RETURN(BlockCursor cursor, BlockCursor::open(block.data, BlockLayout::kData));
          cursor_.emplace(std::move(cursor));
          // A sought item is also the next one handed out from the front.
          if (!start_.empty()) ZV_TRY(cursor_->seek(start_, false));
          continue;
        }
        index_.reset();
        ++table_;
      }
      if (table_ >= run_->size()) return false;
      const Table& table = (*run_)[table_];
      if (table_max_key(table).compare(start_) < 0) {
        ++table_;
        continue;
      }
      const TableInner& inner = *table.inner();
      ZV_ASSIGN_OR_RETURN(BlockIndexIter index, inner.block_index.iter());
      global_seqno_ = inner.global_seqno;
      if (!start_.empty()) {
        ZV_ASSIGN_OR_RETURN(bool any, index.seek_lower(start_, kAllVersions));
        if (!any) {
          ++table_;
          continue;
        }
      }
      index_.emplace(std::move(index));
    }
  }

 private:
  RunHandle run_;
  std::string_view start_;
  SeqNo snapshot_;
  bool keep_blocks_;
  size_t table_ = 0;  // the table being read
  SeqNo global_seqno_ = 0;
  std::optional<BlockIndexIter> index_;
  std::optional<BlockCursor> cursor_;
  BlockItem item_;  // the cursor's current item
  util::ReadAhead ahead_;
  // The keys assembled, taken in turn: the entry before the current one
  // keeps its key.
  std::string keys_[2];
  unsigned flip_ = 0;
};

// The entries of one memtable, which already hold their keys.
class MemtableEntries final : public EntrySource {
 public:
  explicit MemtableEntries(MemtableRange range) : range_(std::move(range)) {}

  TervikResult<bool> advance() override {
    ReadItem item = range_.next();
    if (!item) return false;
    if (!item->ok()) return zv::make_unexpected(std::move(*item).error());
    InternalValue& current = held_[flip_ ^= 1];
    current = std::move(*item).value();
    entry.key = current.key.user_key.view();
    entry.value = current.value.view();
    entry.type = current.key.value_type;
    entry.seqno = current.key.seqno;
    return true;
  }

 private:
  MemtableRange range_;
  // The entries read, held in turn as a run's keys are.
  InternalValue held_[2];
  unsigned flip_ = 0;
};

// Whether a's entry comes before b's: user key ascending, then the newer
// version first.
bool before(const EntrySource& a, const EntrySource& b) {
  const int c = zv::compare_short(a.entry.key, b.entry.key);
  return c != 0 ? c < 0 : a.entry.seqno > b.entry.seqno;
}

// The live source holding the first entry (the earliest of equal ones) and
// the first of the others' entries (none when it is alone), in one pass.
void pick_first(const std::vector<EntrySource*>& live, EntrySource** first, EntrySource** second) {
  EntrySource* a = live[0];
  EntrySource* b = nullptr;
  for (size_t i = 1; i < live.size(); ++i) {
    EntrySource* c = live[i];
    if (before(*c, *a)) {
      b = a;
      a = c;
    } else if (b == nullptr || before(*c, *b)) {
      b = c;
    }
  }
  *first = a;
  *second = b;
}

// Whether two keys are equal, their last bytes compared first: keys taken
// one after another mostly share a long head and differ near the end.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() >= sizeof(uint64_t)) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a.data() + a.size() - sizeof x, sizeof x);
    std::memcpy(&y, b.data() + b.size() - sizeof y, sizeof y);
    if (x != y) return false;
  }
  return a == b;
}

}  // namespace

TervikStatus scan_entries(const SuperVersion& state, std::string_view start, SeqNo seqno,
                          zv::FunctionRef<bool(const EntryView&)> visit, bool keep_blocks) {
  std::vector<std::unique_ptr<EntrySource>> sources;
  for (const LevelHandle& level : state.version.levels()) {
    for (const RunHandle& run : level->runs()) {
      if (run->size() == 0 || run->max_key().compare(start) < 0) continue;
      sources.push_back(std::make_unique<RunEntries>(run, start, seqno, keep_blocks));
    }
  }
  const KeyRange range{Bound::included(Slice(start)), Bound::unbounded()};
  for (const auto& sealed : state.sealed_memtables->memtables())
    if (!sealed->is_empty()) sources.push_back(std::make_unique<MemtableEntries>(sealed->range(range, seqno)));
  if (!state.active_memtable->is_empty())
    sources.push_back(std::make_unique<MemtableEntries>(state.active_memtable->range(range, seqno)));

  // The sources still holding an entry; the few a tree has are compared
  // in a plain loop.
  std::vector<EntrySource*> live;
  for (const auto& s : sources) {
    ZV_ASSIGN_OR_RETURN(bool any, s->advance());
    if (any) live.push_back(s.get());
  }
  // The last key decided, viewed in the entry of the source that held it;
  // the view moves to every entry taken, even an older version of the same
  // key, so that it always names a source's current entry, which stays
  // valid through that source's one advance below.
  std::string_view last;
  bool decided = false;
  // The source the next entry comes from, and the one holding the first of
  // the others' entries. The others stand still while `first` advances, so
  // `first` is taken from again after one comparison, with `second`, for as
  // long as its entry still comes before: runs flushed one after another
  // interleave in long stretches, and a walk over several of them costs
  // about one comparison per entry rather than one per source.
  EntrySource* first = nullptr;
  EntrySource* second = nullptr;
  while (!live.empty()) {
    if (first == nullptr) pick_first(live, &first, &second);
    EntrySource& s = *first;
    // Versions of one key come newest first: the first visible one decides.
    const bool newest = !decided || !same_key(s.entry.key, last);
    last = s.entry.key;
    decided = true;
    if (newest && !is_tombstone(s.entry.type) && !visit(s.entry)) return {};
    ZV_ASSIGN_OR_RETURN(bool more, s.advance());
    if (!more) {
      live.erase(std::find(live.begin(), live.end(), &s));
      first = nullptr;
    } else if (second != nullptr && !before(s, *second)) {
      first = nullptr;
    }
  }
  return {};
}

}  // namespace tervik
