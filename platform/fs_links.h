// Directory entries seen without following symbolic links: whether an entry
// is itself a folder (a link to a folder is not one) or a link, a link's
// target text, making a link, and the canonical form of an existing path.
// Used by clean-ups that remove links like files, by the export path rule,
// and by their tests. Stateless; safe from any thread.
#pragma once

#include <string>

#include "platform/io_error.h"

namespace zv::fs {

// True only when the entry at `path` is a folder itself; false for a link
// (to anything), a file, or a missing entry.
bool is_dir_entry(const std::string& path);

// True only when the entry at `path` is itself a symbolic link (dangling or
// not); the link is not followed.
bool is_symlink_entry(const std::string& path);

// The target text stored in the link at `path`, unresolved.
IoResult<std::string> read_link(const std::string& path);

// The absolute path of an existing entry with every link, "." and ".."
// resolved; an error when some component is missing.
IoResult<std::string> canonical_path(const std::string& path);

// Creates the symbolic link `link` pointing at `target`.
IoStatus create_symlink(const std::string& target, const std::string& link);

}  // namespace zv::fs
