// Canonical paths: the one text the file system uses for an existing file or folder
// (symbolic links resolved, "." and ".." gone), so that one folder reached through
// different paths is recognised as one. Stateless; any thread may call it.
#pragma once

#include <string>

#include "util/result.h"

namespace th::platform {

// The canonical absolute path of an existing entry. Fails (with the system's reason)
// when the entry or a link on the way does not exist or cannot be followed.
Result<std::string> CanonicalPath(const std::string& path);

// Whether `child` is `parent` or lies inside it, judged on the paths' text: the
// relative path from `parent` to `child` can be formed and does not climb out. Names
// are compared as this platform's file system does (exactly here).
bool PathWithin(const std::string& child, const std::string& parent);

}  // namespace th::platform
