// Unpacking a downloaded Java archive (a zip or a tar.gz: whatever libarchive reads)
// into a runtime folder.
//
// Entry names are normalised (backslashes become slashes, one leading slash goes);
// when every entry lies under one top folder, that folder is stripped. Every entry is
// checked before anything is written for it: its path, a hard link's source and a
// symbolic link's target must stay inside the folder, no entry is written through a
// link the archive made, and after unpacking every symbolic link must resolve inside
// the folder. Executable bits are kept when the platform has them.
//
// Stateless; any thread may call it for different folders.
#pragma once

#include <string>
#include <string_view>

#include "java/java_platform.h"
#include "util/result.h"

namespace th::java {

// Whether `path` lies strictly below `root` (both cleaned, "/"-separated).
bool IsBelow(std::string_view root, std::string_view path);

// Removes `target` with everything in it, creates it again and unpacks `archive`
// into it. Errors: "打开 <word> 失败: %w" when the archive cannot be read,
// "<word> 内含非法路径: %s" (the entry's name as stored) for an entry that would
// lead outside; writing stops at the first error and what was written stays.
Status extractArchive(const std::string& archive, const std::string& target,
                      const JavaPlatform& platform);

}  // namespace th::java
