// The file moves of uploaded jars: into the staging area and from there into a server,
// never over a file that is already there. Errors are in the "<op> <path>: <reason>"
// form that noPath shortens. Any thread; callers serialise moves of one file.
#pragma once

#include <string>

#include "util/result.h"

namespace th::modcart {

// Moves `from` to `to` (replacing nothing: `to` must not exist): a rename, or across
// volumes a copy and the removal of `from`. A failed copy leaves no partial `to`.
Status moveFile(const std::string& from, const std::string& to);

// Copies `from` into a new file `to` (which must not exist), flushed to disk, and
// returns the lower-case hex SHA-1 of the bytes copied. A failure may leave a partial
// `to` for the caller to remove.
Result<std::string> copyFile(const std::string& from, const std::string& to);

// Puts `from` at `to` unless something is already there. Returns whether `to` existed
// (then both files stay as they are); otherwise `from` is gone and `to` holds it. Never
// replaces `to`, not even when the file system has no hard links.
Result<bool> placeNoReplace(const std::string& from, const std::string& to);

// The last element of a folder's path ("mods" for "/srv/a/mods/"), as messages name it.
std::string lastElement(const std::string& folder);

}  // namespace th::modcart
