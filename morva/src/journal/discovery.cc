/*
 * Turns a folder listing into one writable journal and an ordered list of sealed ones. Names are
 * filtered by extension, checked for being real files and parsed to numbers; the first bad name
 * ends the run with an error, before any journal is opened or created. The highest number is then
 * opened for writing, or journal 1 is created if nothing was found, and compression is set on the
 * result in both cases.
 */
#include "morva/src/journal/discovery.h"

#include <algorithm>
#include <optional>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace morva {
namespace {

using zv::log::Level;
constexpr const char* kJournalDiscoveryLog = "morva::journal::recovery";

// Logs the offending name here because the returned error carries only the kind.
MorvaError invalid_name(std::string_view name) {
  ZV_ERROR(kJournalDiscoveryLog, "Invalid journal file name: " + std::string(name));
  return MorvaError::journal_recovery(JournalRecoveryKind::kInvalidFileName);
}

// Folds only A to Z, independent of locale. The four-iterator form of std::equal also compares
// lengths, so a mere prefix does not match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

MorvaResult<JournalWriter> create_journal(const DatabaseConfig& config, uint64_t number) {
  const std::string path = zv::fs::join(config.path, journal_file_name(number));
  ZV_LOG(Level::kTrace, kJournalDiscoveryLog, "Creating new journal at " + path);
  if (auto st = zv::fs::create_dir_all(config.path); !st.ok()) {
    ZV_ERROR(kJournalDiscoveryLog, "Failed to create journal folder at " + path + ": " + st.error().to_string());
    return zv::make_unexpected(std::move(st).error());
  }
  return JournalWriter::create(*config.journal_fs, path, config.journal_preallocated_size);
}

}  // namespace

std::string RecoveryResult::debug_string() const {
  std::string out = "RecoveryResult { active: ";
  // A result without an active journal prints an empty path; a path that cannot be had prints as
  // "?".
  auto path = active ? active->active_path() : MorvaResult<std::string>(std::string());
  out += path.ok() ? *path : std::string("?");
  out += ", sealed: [";
  for (size_t i = 0; i < sealed.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(sealed[i].number);
  }
  out += "], was_active_created: ";
  out += was_active_created ? "true" : "false";
  return out + " }";
}

std::string_view file_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot at position 0 gives no extension, so ".jnl" is not taken for a journal, while "a.b.jnl"
  // yields "jnl".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

MorvaResult<RecoveryResult> discover_journals(const DatabaseConfig& config) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, config.journal_fs->list_dir(config.path));
  std::vector<SealedJournalFile> found;
  for (const std::string& name : names) {
    // Every entry, journal or not: a name that is not text is damage.
    if (!zv::is_valid_utf8(name)) return zv::make_unexpected(invalid_name(name));
    // Case is ignored so that "7.JNL" gets as far as the number check below and is refused there,
    // instead of being passed over as a foreign file.
    if (!equals_ignoring_ascii_case(file_extension(name), "jnl")) continue;
    const std::string path = zv::fs::join(config.path, name);
    // Comes before the name is parsed, so a folder called "5.jnl" is skipped with a warning and
    // neither fails the open nor takes part in choosing the active journal.
    if (!zv::fs::is_file(path)) {
      ZV_WARN(kJournalDiscoveryLog, "Skipping " + path + ": named like a journal but not a file");
      continue;
    }
    auto number = journal_file_number(name);
    if (!number.ok()) return zv::make_unexpected(invalid_name(name));
    found.push_back({*number, path});
  }
  // Order is by number, not text: 2, 3, 10. Should two names give the same number, they keep their
  // listing order.
  std::stable_sort(found.begin(), found.end(),
                   [](const SealedJournalFile& a, const SealedJournalFile& b) { return a.number < b.number; });
  RecoveryResult result;
  std::optional<JournalWriter> writer;
  if (found.empty()) {
    result.was_active_created = true;
    ZV_ASSIGN_OR_RETURN(writer, create_journal(config, 1));
  } else {
    // The path is copied because pop_back destroys the element it came from; what remains in the
    // list is exactly the sealed journals.
    const std::string path = found.back().path;
    found.pop_back();
    ZV_ASSIGN_OR_RETURN(writer, JournalWriter::open_existing(*config.journal_fs, path,
                                                            config.journal_preallocated_size));
  }
  result.sealed = std::move(found);
  // The writer is set by now, since either branch above returns early on failure.
  result.active = std::make_shared<Journal>(*config.journal_fs, std::move(*writer));
  result.active->with_compression(config.journal_compression, config.journal_compression_threshold);
  return result;
}

}  // namespace morva
