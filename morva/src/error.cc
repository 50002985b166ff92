/*
 * Builds the engine's errors and turns them into text. A constructor or factory fixes the kind and
 * fills the payload belonging to it; debug_string later switches on that kind and reads the same
 * payload back. The two sides must agree, because the other payload fields hold only defaults.
 * to_string puts the display prefix before the debug form.
 */
#include "morva/src/error.h"

#include "platform/debug_quote.h"

namespace morva {

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The return behind it serves only values outside the enum.
std::string_view journal_recovery_kind_name(JournalRecoveryKind k) {
  switch (k) {
    case JournalRecoveryKind::kInsufficientLength: return "InsufficientLength";
    case JournalRecoveryKind::kTooManyItems: return "TooManyItems";
    case JournalRecoveryKind::kChecksumMismatch: return "ChecksumMismatch";
    case JournalRecoveryKind::kInvalidFileName: return "InvalidFileName";
  }
  return "InvalidFileName";
}

// These names open the debug form, so changing one changes the text of errors.
std::string_view morva_error_kind_name(MorvaErrorKind k) {
  switch (k) {
    case MorvaErrorKind::kStorage: return "Storage";
    case MorvaErrorKind::kIo: return "Io";
    case MorvaErrorKind::kJournalRecovery: return "JournalRecovery";
    case MorvaErrorKind::kInvalidVersion: return "InvalidVersion";
    case MorvaErrorKind::kDecompress: return "Decompress";
    case MorvaErrorKind::kInvalidTrailer: return "InvalidTrailer";
    case MorvaErrorKind::kInvalidTag: return "InvalidTag";
    case MorvaErrorKind::kPoisoned: return "Poisoned";
    case MorvaErrorKind::kLocked: return "Locked";
    case MorvaErrorKind::kUnrecoverable: return "Unrecoverable";
  }
  return "Unrecoverable";
}

// The file is read from storage_, as e has been moved from by then. This relies on storage_ being
// declared before file_, since members are initialised in that order.
MorvaError::MorvaError(tervik::TervikError e)
    : kind_(MorvaErrorKind::kStorage), storage_(std::move(e)), file_(storage_->file()) {}

// The file stays empty here until in_file supplies a path.
MorvaError::MorvaError(zv::IoError e) : kind_(MorvaErrorKind::kIo), io_(std::move(e)) {}

MorvaError MorvaError::journal_recovery(JournalRecoveryKind k) {
  MorvaError e(MorvaErrorKind::kJournalRecovery);
  e.recovery_ = k;
  return e;
}

// An empty version stands for a marker that matches no known format; it prints as
// "InvalidVersion(None)".
MorvaError MorvaError::invalid_version(std::optional<FormatVersion> v) {
  MorvaError e(MorvaErrorKind::kInvalidVersion);
  e.version_ = v;
  return e;
}

MorvaError MorvaError::decompress(tervik::CompressionType t) {
  MorvaError e(MorvaErrorKind::kDecompress);
  e.compression_ = t;
  return e;
}

MorvaError MorvaError::invalid_trailer() { return MorvaError(MorvaErrorKind::kInvalidTrailer); }

// The name is copied, so the caller's view need not outlive the error.
MorvaError MorvaError::invalid_tag(std::string_view enum_name, uint8_t byte) {
  MorvaError e(MorvaErrorKind::kInvalidTag);
  e.tag_name_ = std::string(enum_name);
  e.tag_byte_ = byte;
  return e;
}

MorvaError MorvaError::poisoned() { return MorvaError(MorvaErrorKind::kPoisoned); }
MorvaError MorvaError::locked() { return MorvaError(MorvaErrorKind::kLocked); }
MorvaError MorvaError::unrecoverable() { return MorvaError(MorvaErrorKind::kUnrecoverable); }

std::string MorvaError::debug_string() const {
  std::string name(morva_error_kind_name(kind_));
  switch (kind_) {
    // Dereferencing is sound here because the only constructor that sets kStorage also fills
    // storage_.
    case MorvaErrorKind::kStorage: return name + "(" + storage_->debug_string() + ")";
    case MorvaErrorKind::kIo: return name + "(" + tervik::io_error_debug_string(io_) + ")";
    case MorvaErrorKind::kJournalRecovery:
      return name + "(" + std::string(journal_recovery_kind_name(recovery_)) + ")";
    case MorvaErrorKind::kInvalidVersion:
      if (!version_) return name + "(None)";
      return name + "(Some(" + std::string(format_version_name(*version_)) + "))";
    case MorvaErrorKind::kDecompress:
      return name + "(" + std::string(tervik::compression_type_name(compression_)) + ")";
    case MorvaErrorKind::kInvalidTag:
      // The inner parentheses form a pair: name "ValueType" and byte 3 print as
      // InvalidTag(("ValueType", 3)).
      return name + "((" + zv::debug_quote(tag_name_) + ", " + std::to_string(tag_byte_) + "))";
    case MorvaErrorKind::kInvalidTrailer:
    case MorvaErrorKind::kPoisoned:
    case MorvaErrorKind::kLocked:
    case MorvaErrorKind::kUnrecoverable:
      return name;
  }
  return name;
}

// The file path is in neither form; callers that want it ask file().
std::string MorvaError::to_string() const {
  return std::string(kMorvaErrorDisplayPrefix) + debug_string();
}

}  // namespace morva
