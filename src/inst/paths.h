// Canonical folder paths of the instance package: the same server folder reached
// through different paths (links, "..", doubled separators) yields one text, also for
// folders that do not exist yet. Stateless; any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::inst {

// The canonical path of the nearest existing ancestor joined with the rest of the
// cleaned path. Never fails: a path that cannot be resolved at all comes back cleaned.
std::string realPath(std::string_view path);

// Like realPath, but fails with "查不清这个路径实际指到哪里" when a part of the path
// exists and cannot be resolved (a dangling or looping link, no access), or when
// nothing up to the root resolves. Callers refuse the file operation then.
Result<std::string> RealPathStrict(std::string_view path);

// Paths need no long-path prefix on this platform: the path unchanged.
inline std::string longPath(std::string_view path) { return std::string(path); }

}  // namespace th::inst
