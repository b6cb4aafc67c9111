// Small file helpers shared by every package.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::util {

namespace fs = std::filesystem;

// Reads a whole file. A missing file is an error whose text names the path.
Result<std::string> ReadFile(const fs::path& path);

// Replaces `path` with `data` safely: writes a temporary file beside it, flushes it
// to disk, then renames it over the target, so a crash leaves either the old or the
// new content. `mode` is applied to the new file.
Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Truncates and rewrites `path` in place (created with `mode` when missing).
Status WriteFile(const fs::path& path, std::string_view data, unsigned mode = 0644);

// The lexically cleaned form of a path, like Go's filepath.Clean: no "." parts,
// ".." resolved lexically, no trailing separator (except the root), "" → ".".
std::string CleanPath(std::string_view path);

// A system error as text ("No such file or directory" style, from errno).
std::string ErrnoText(int err);

}  // namespace th::util
