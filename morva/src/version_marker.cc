/*
 * Builds the marker bytes in one place for both writers, and splits the check in two: one function
 * judges bytes alone, the other reads the file and adds its path to whatever error results.
 */
#include "morva/src/version_marker.h"

#include "morva/src/format_version.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace morva {
namespace {

constexpr const char* kVersionMarkerLog = "morva::version";

std::string marker_bytes() {
  std::string out(kVersionMagic);
  out.push_back(static_cast<char>(kCurrentFormatVersion));
  return out;
}

}  // namespace

zv::IoStatus write_version_marker(zv::FsFile& file) {
  const std::string bytes = marker_bytes();
  return file.write_at(bytes.data(), bytes.size(), 0);
}

MorvaStatus write_version_marker_file(zv::FileSystem& fs, const std::string& folder) {
  ZV_TRY(zv::replace_file_durably(fs, zv::fs::join(folder, kVersionFileName), marker_bytes()));
  return {};
}

MorvaStatus check_version_marker(std::string_view content) {
  // The size test comes first so that content[3] exists: a bare "MRV" of three bytes is refused
  // here, with no version in the error.
  if (content.size() < 4 || content.substr(0, 3) != kVersionMagic) {
    return zv::make_unexpected(MorvaError::invalid_version(std::nullopt));
  }
  const std::optional<FormatVersion> v = parse_format_version(static_cast<uint8_t>(content[3]));
  // The accepted version is named apart from the one marker_bytes() writes; change both together,
  // or newly created folders would fail this check. An empty `v` equals neither version and falls
  // through to the error.
  if (v == FormatVersion::kV3) return {};
  if (v == FormatVersion::kV2) ZV_ERROR(kVersionMarkerLog, kV2RefusalMessage);
  return zv::make_unexpected(MorvaError::invalid_version(v));
}

MorvaStatus read_version_marker(zv::FileSystem& fs, const std::string& folder) {
  const std::string path = zv::fs::join(folder, kVersionFileName);
  auto content = zv::read_whole_file(fs, path);
  if (!content.ok()) return zv::make_unexpected(MorvaError(std::move(content).error()).in_file(path));
  if (auto checked = check_version_marker(*content); !checked.ok())
    return zv::make_unexpected(std::move(checked).error().in_file(path));
  return {};
}

}  // namespace morva
