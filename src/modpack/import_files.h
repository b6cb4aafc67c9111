// Writing files from an archive into a server folder (internal to the imports).
#pragma once

#include <string>

#include "modpack/pack.h"
#include "util/result.h"

namespace th::modpack {

// Writes `content` to `dir`/`rel` (a clean relative path that must stay inside `dir`):
// parent folders made (0755), the file created or truncated (0666, never through a
// link) and filled; the copy error, else the close error.
Status writeEntryFile(const std::string& dir, const std::string& rel, EntryReader& content);

}  // namespace th::modpack
