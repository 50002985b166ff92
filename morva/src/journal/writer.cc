/*
 * Appends encoded batches to a numbered journal file and makes them durable on request. A writer
 * comes out of create or open_existing; write_batch encodes into buf_, flush_buffer moves those
 * bytes to the file at buf_offset_, and persist adds the sync its mode asks for. The next byte's
 * place is buf_offset_ plus the buffered length, so the two have to change together. rotate
 * persists the current file, creates the one with the next number and then replaces the whole
 * object with that file's writer.
 */
#include "morva/src/journal/writer.h"

#include <charconv>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/panic.h"

namespace morva {
namespace {

constexpr const char* kJournalWriterLog = "morva::journal::writer";

}  // namespace

std::string_view persist_mode_name(PersistMode m) {
  switch (m) {
    case PersistMode::kBuffer: return "Buffer";
    case PersistMode::kSyncData: return "SyncData";
    case PersistMode::kSyncAll: return "SyncAll";
  }
  // Reached only when m holds a value outside the enum, since the switch covers every enumerator.
  return "SyncAll";
}

// Cuts off the extension and one leading '+', then wants nothing but digits. "++4.jnl" still has a
// '+' after the first is dropped and fails. Leading zeros are accepted, so "007.jnl" gives 7
// although journal_file_name(7) is "7.jnl".
MorvaResult<uint64_t> journal_file_number(std::string_view name) {
  const auto bad = [] { return zv::make_unexpected(MorvaError::journal_recovery(JournalRecoveryKind::kInvalidFileName)); };
  // The size test comes first because it keeps the subtraction in substr from wrapping; with <= it
  // also refuses a bare ".jnl".
  if (name.size() <= kJournalExtension.size() ||
      name.substr(name.size() - kJournalExtension.size()) != kJournalExtension) {
    return bad();
  }
  std::string_view digits = name.substr(0, name.size() - kJournalExtension.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return bad();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
  }
  // Only digits are left by now, so what can still fail is a number too large for uint64_t.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
  return n;
}

std::string journal_file_name(uint64_t number) {
  return std::to_string(number) + std::string(kJournalExtension);
}

JournalWriter::JournalWriter(zv::FileSystem* fs, std::string path, std::unique_ptr<zv::FsFile> file)
    : fs_(fs), path_(std::move(path)), file_(std::move(file)) {
  buf_.reserve(kJournalWriteBufferSize);
}

JournalWriter::JournalWriter(JournalWriter&&) noexcept = default;
// Memberwise: the target's own buffer is replaced, not written out, so it has to be flushed
// beforehand, as rotate does through persist.
JournalWriter& JournalWriter::operator=(JournalWriter&&) noexcept = default;

JournalWriter::~JournalWriter() {
  // A moved-from writer has a null file_, and its bytes belong to the new owner.
  if (file_ != nullptr) (void)flush_buffer();
}

MorvaResult<JournalWriter> JournalWriter::create(zv::FileSystem& fs, std::string path,
                                                 uint64_t preallocate) {
  auto file = fs.open(path, zv::FsOpenMode::kCreateNew);
  if (!file.ok()) {
    ZV_ERROR(kJournalWriterLog, "Failed to create journal file at " + path + ": " + file.error().to_string());
    return zv::make_unexpected(std::move(file).error());
  }
  if (auto st = (*file)->set_len(preallocate); !st.ok()) {
    ZV_ERROR(kJournalWriterLog, "Failed to set journal file size to " +
                             std::to_string(preallocate) + "B at " + path + ": " +
                             st.error().to_string());
    return zv::make_unexpected(std::move(st).error());
  }
  // The length just set is metadata, so this takes the full sync and not the data-only one.
  if (auto st = (*file)->sync_all(); !st.ok()) {
    ZV_ERROR(kJournalWriterLog, "Failed to fsync journal file at " + path + ": " + st.error().to_string());
    return zv::make_unexpected(std::move(st).error());
  }
  // The new name must survive a power loss as well as the bytes a later
  // SyncAll persist promises to keep.
  if (auto st = fs.sync_dir(zv::dir_of(path)); !st.ok()) {
    ZV_ERROR(kJournalWriterLog, "Failed to fsync journal folder of " + path + ": " + st.error().to_string());
    return zv::make_unexpected(std::move(st).error());
  }
  JournalWriter w(&fs, std::move(path), std::move(file).value());
  // Kept so that rotate can give the next file the same length. buf_offset_ stays 0: appends
  // overwrite the preallocated bytes from the start and do not follow them.
  w.preallocate_ = preallocate;
  return w;
}

MorvaResult<JournalWriter> JournalWriter::open_existing(zv::FileSystem& fs, std::string path,
                                                        uint64_t preallocate) {
  if (!fs.exists(path)) return create(fs, std::move(path), preallocate);
  auto file = fs.open(path, zv::FsOpenMode::kReadWrite);
  if (!file.ok()) {
    ZV_ERROR(kJournalWriterLog, "Failed to open journal file at " + path + ": " + file.error().to_string());
    return zv::make_unexpected(std::move(file).error());
  }
  JournalWriter w(&fs, std::move(path), std::move(file).value());
  w.preallocate_ = preallocate;
  // Takes the length as it is now. If the file is shortened later, this offset would leave a gap,
  // so it has to be taken again.
  ZV_TRY(w.move_to_end());
  return w;
}

MorvaStatus JournalWriter::move_to_end() {
  // buf_offset_ is the file position of the first buffered byte; changing it now would send the
  // waiting bytes to the wrong place.
  if (!buf_.empty()) zv::panic("journal writer moved while bytes are buffered");
  ZV_ASSIGN_OR_RETURN(buf_offset_, file_->size());
  return {};
}

MorvaStatus JournalWriter::flush_buffer() {
  if (buf_.empty()) return {};
  // Offset and buffer change only after a successful write, so a retry sends the same bytes to the
  // same place. With 157 bytes buffered at offset 0, success leaves offset 157 and an empty
  // buffer, and position() stays 157.
  ZV_TRY(file_->write_at(buf_.data(), buf_.size(), buf_offset_));
  buf_offset_ += buf_.size();
  buf_.clear();
  return {};
}

MorvaResult<size_t> JournalWriter::write_single_item(uint64_t keyspace_id, std::string_view key,
                                                     std::string_view value,
                                                     tervik::ValueType value_type, uint64_t seqno) {
  const JournalWriteItem item{keyspace_id, key, value, value_type};
  return write_batch(std::span<const JournalWriteItem>(&item, 1), seqno);
}

MorvaResult<size_t> JournalWriter::write_batch(std::span<const JournalWriteItem> items,
                                               uint64_t seqno) {
  // Every length is checked before the first byte: a wrapped length would
  // make the reader cut the journal at this batch and drop every later one.
  if (items.size() > kJournalMaxBatchEntries) ZV_TRY(check_journal_batch_size(items.size()));
  for (const JournalWriteItem& item : items) {
    if (item.key.size() <= kJournalMaxKeyLength && item.value.size() <= kJournalMaxPlainValueCheck) {
      continue;  // fits whether compressed or not
    }
    // Beyond the simple limits the answer depends on whether the value gets compressed, so this
    // asks the same question as the encoding below.
    ZV_TRY(check_journal_item(item.key.size(), item.value.size(),
                              journal_compresses(compression_, threshold_, item.value.size())));
  }
  // Set only after the checks, so a refused batch leaves a clean writer clean.
  dirty_ = true;
  // The batch is encoded straight into the write buffer (which may pass its
  // nominal size for one batch) and handed on whole.
  const size_t start = buf_.size();
  encode_journal_start(&buf_, static_cast<uint32_t>(items.size()), seqno);
  // The checksum covers the bytes from here to the last item, without the start entry.
  const size_t body = buf_.size();
  // Room for the whole batch at once (as if no value were compressed, which
  // a compressed one mostly undercuts): no reallocation and copy of the
  // buffer part way through its items.
  size_t items_bytes = 0;
  bool any_compressed = false;
  for (const JournalWriteItem& item : items) {
    items_bytes += journal_plain_item_size(item.key.size(), item.value.size());
    any_compressed = any_compressed || journal_compresses(compression_, threshold_, item.value.size());
  }
  buf_.reserve(body + items_bytes + kJournalEndSize);
  if (!any_compressed) {
    // Every item's size is known: each is written in place rather than
    // appended piece by piece.
    buf_.resize(body + items_bytes);
    // Taken after the resize, which may move the buffer.
    char* at = buf_.data() + body;
    for (const JournalWriteItem& item : items) {
      at = write_plain_journal_item(at, item.keyspace_id, item.key, item.value, item.value_type);
    }
  } else {
    for (const JournalWriteItem& item : items) {
      const bool compress = journal_compresses(compression_, threshold_, item.value.size());
      if (auto st = encode_journal_item(&buf_, item.keyspace_id, item.key, item.value,
                                        item.value_type, compress, &lz4_scratch_);
          !st.ok()) {
        // Drops the start entry and the items already encoded; earlier batches in the buffer stay.
        buf_.resize(start);
        return zv::make_unexpected(std::move(st).error());
      }
    }
  }
  encode_journal_end(&buf_, zv::xxh3_64(buf_.data() + body, buf_.size() - body));
  // Computed before the flush, which empties the buffer.
  const size_t written = buf_.size() - start;
  // With 8,100 bytes waiting, a batch of 157 makes 8,257, so all of it goes out in one write.
  if (buf_.size() >= kJournalWriteBufferSize) ZV_TRY(flush_buffer());
  return written;
}

MorvaStatus JournalWriter::persist(PersistMode mode) {
  ZV_LOG(zv::log::Level::kTrace, kJournalWriterLog,
         "Persisting journal at " + path_ + " with mode=" + std::string(persist_mode_name(mode)));
  if (dirty_) {
    if (auto st = flush_buffer(); !st.ok()) {
      ZV_ERROR(kJournalWriterLog, "Failed to flush journal IO buffers at " + path_ + ": " +
                               st.error().to_string());
      return zv::make_unexpected(std::move(st).error());
    }
    // Cleared before the sync: the flag tells whether bytes still have to reach the operating
    // system, not whether they are on disk. The syncs below do not look at it, so persisting again
    // after a failed sync does sync again.
    dirty_ = false;
  }
  if (mode == PersistMode::kSyncData) {
    if (auto st = file_->sync(); !st.ok()) {
      ZV_ERROR(kJournalWriterLog, "Failed to fsyncdata journal file at " + path_ + ": " + st.error().to_string());
      return zv::make_unexpected(std::move(st).error());
    }
  } else if (mode == PersistMode::kSyncAll) {
    if (auto st = file_->sync_all(); !st.ok()) {
      ZV_ERROR(kJournalWriterLog, "Failed to fsync journal file at " + path_ + ": " + st.error().to_string());
      return zv::make_unexpected(std::move(st).error());
    }
  }
  return {};
}

MorvaResult<RotatedJournal> JournalWriter::rotate() {
  // Parsed before anything is touched, so a name without a number leaves the writer as it was.
  ZV_ASSIGN_OR_RETURN(uint64_t number, journal_file_number(zv::fs::file_name(path_)));
  // number + 1 would wrap to 0.
  if (number == UINT64_MAX) {
    return zv::make_unexpected(MorvaError::journal_recovery(JournalRecoveryKind::kInvalidFileName));
  }
  // Makes the old file durable before a successor exists, and empties the buffer for the move
  // assignment below.
  ZV_TRY(persist(PersistMode::kSyncAll));
  // From "41.jnl" this creates "42.jnl" in the same folder. If it fails, this writer still holds
  // the old file.
  ZV_ASSIGN_OR_RETURN(JournalWriter next,
                      create(*fs_, zv::fs::join(zv::fs::parent(path_), journal_file_name(number + 1)), preallocate_));
  next.set_compression(compression_, threshold_);
  // The file's length, not position(): it includes preallocated bytes that were never overwritten.
  ZV_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  RotatedJournal sealed{path_, size};
  // The old writer's buffer is empty after the persist; it closes here.
  *this = std::move(next);
  ZV_LOG(zv::log::Level::kDebug, kJournalWriterLog, "Rotated journal to " + path_, {"sealed", sealed.path});
  return sealed;
}

}  // namespace morva
